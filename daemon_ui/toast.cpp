/*
 * Shows desktop notifications through libnotify while keeping a toast-style interface.
 * WinToastTemplate holds the text lines, and the line count depends on the template type. WinToast
 * checks once, when it is built, that a notification server answers. Callers set the app name and
 * id, then call initialize, which may create or check a desktop entry, before showToast. Each
 * shown toast is stored in buffer_ under the server's id, with its "closed" signal wired to
 * OnClosed. OnClosed tells the handler why the toast closed and marks the record, and marked
 * records are dropped at the next mark, by hideToast or by clear.
 */
#include "daemon_ui/toast.h"

#include <libnotify/notify.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/log.h"
#include "daemon_ui/desktop_entry.h"

namespace WinToastLib {

namespace {

// The name libnotify knows us by until initialize sets the application id.
constexpr const char* kCheckName = "QmDaqAssistant";

std::string Escaped(const std::string& text)
{
    // A null result from the escape becomes an empty string.
    gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = e ? e : "";
    g_free(e);
    return out;
}

void SetError(WinToast::WinToastError* error, WinToast::WinToastError value)
{
    // Callers may pass a null error pointer, and then nothing is reported.
    if (error) *error = value;
}

}  // namespace

// ---- template ----

WinToastTemplate::WinToastTemplate(WinToastTemplateType type) : type_(type)
{
    // One entry per template type, in enum order; for example Text04 (index 7) gets three text
    // fields.
    static const std::size_t kLines[] = {1, 2, 2, 3, 1, 2, 2, 3};
    textFields_.resize(kLines[type]);
}

void WinToastTemplate::setTextField(const std::string& text, TextField pos)
{
    // A position past the template's field count is ignored; for example SecondLine on Text01 is
    // dropped.
    if (static_cast<std::size_t>(pos) < textFields_.size()) textFields_[pos] = text;
}

const std::string& WinToastTemplate::textField(TextField pos) const
{
    // Out-of-range positions read this shared empty string, so the returned reference always stays
    // valid.
    static const std::string kNone;
    return static_cast<std::size_t>(pos) < textFields_.size() ? textFields_[pos] : kNone;
}

// ---- library ----

WinToast* WinToast::getInstance()
{
    // Each thread builds its own instance on its first call, and building it runs the
    // compatibility check.
    thread_local WinToast instance;
    return &instance;
}

bool WinToast::isCompatible()
{
    // libnotify is initialised under the fallback name if needed; only whether the server answered
    // matters, so the returned strings are freed at once.
    if (!notify_is_initted() && !notify_init(kCheckName)) return false;
    gchar* name = nullptr;
    gchar* vendor = nullptr;
    gchar* version = nullptr;
    gchar* spec = nullptr;
    const bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok;
}

std::string WinToast::strerror(WinToastError error)
{
    switch (error) {
    case NoError:
        return "No error. The process was executed correctly";
    case NotInitialized:
        return "The library has not been initialized";
    case SystemNotSupported:
        return "The OS does not support WinToast";
    case ShellLinkNotCreated:
        return "The library was not able to create a Shell Link for the app";
    case InvalidAppUserModelID:
        return "The AUMI is not a valid one";
    case InvalidParameters:
        return "Invalid parameters, please double-check the AUMI or App Name";
    case InvalidHandler:
        return "The handler of the toast is missing";
    case NotDisplayed:
        return "The toast was created correctly but WinToast was not able to display the toast";
    case UnknownError:
        return "Unknown error";
    }
    // Reached only for values outside the enum.
    return "Unknown error";
}

WinToast::WinToast() : isCompatible_(isCompatible()) {}

WinToast::~WinToast()
{
    // Closes and releases every toast still kept.
    clear();
}

bool WinToast::initialize(WinToastError* error)
{
    // Cleared first, so a failed re-initialization leaves the instance unusable until initialize
    // succeeds.
    isInitialized_ = false;
    SetError(error, NoError);
    if (!isCompatible_) {
        SetError(error, SystemNotSupported);
        return false;
    }
    if (aumi_.empty() || appName_.empty()) {
        SetError(error, InvalidParameters);
        return false;
    }
    // Negative ShortcutResult values are failures; the IGNORE policy skips the desktop entry
    // entirely.
    if (shortcutPolicy_ != SHORTCUT_POLICY_IGNORE && createShortcut() < 0) {
        SetError(error, ShellLinkNotCreated);
        return false;
    }
    // Sets the process-wide libnotify name to the id, replacing the fallback name.
    notify_set_app_name(aumi_.c_str());
    isInitialized_ = true;
    return true;
}

WinToast::ShortcutResult WinToast::createShortcut()
{
    if (aumi_.empty() || appName_.empty()) return SHORTCUT_MISSING_PARAMETERS;
    if (!isCompatible_) return SHORTCUT_INCOMPATIBLE_OS;
    const std::string path = daemon_ui::DesktopEntryPath(appName_);
    if (path.empty()) {
        LogError("WinToast, no folder for the desktop entry \"{}\"", appName_);
        return SHORTCUT_CREATE_FAILED;
    }
    daemon_ui::DesktopEntry entry{appName_, aumi_, daemon_ui::CurrentExecutablePath(), appName_};
    // The helper's int is read directly as a ShortcutResult, so its values must match that enum.
    const int r = daemon_ui::CreateOrCheckDesktopEntry(path, entry, shortcutPolicy_ == SHORTCUT_POLICY_REQUIRE_CREATE);
    return static_cast<ShortcutResult>(r);
}

int64_t WinToast::showToast(const WinToastTemplate& toast, std::shared_ptr<IWinToastHandler> handler,
                            WinToastError* error)
{
    SetError(error, NoError);
    if (!isInitialized_) {
        SetError(error, NotInitialized);
        return -1;
    }
    if (!handler) {
        SetError(error, InvalidHandler);
        return -1;
    }
    // First line the summary (plain text); the others the body, which
    // servers read as markup: escaped, since device texts are not markup.
    std::string body;
    // Fields from the second one onward form the body, joined by newlines. With "A","B","C" the
    // summary is "A" and the body is "B\nC". A one-field template gets a null body.
    for (std::size_t i = 1; i < toast.textFieldsCount(); ++i) {
        if (i > 1) body += '\n';
        body += Escaped(toast.textField(static_cast<WinToastTemplate::TextField>(i)));
    }
    NotifyNotification* n = notify_notification_new(toast.textField(WinToastTemplate::FirstLine).c_str(),
                                                    body.empty() ? nullptr : body.c_str(), nullptr);
    if (!n) {
        SetError(error, UnknownError);
        return -1;
    }
    notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(aumi_.c_str()));
    notify_notification_set_app_name(n, aumi_.c_str());
    // Positive expirations are capped at G_MAXINT milliseconds; zero or a negative value uses the
    // server's default.
    notify_notification_set_timeout(n, toast.expiration() > 0
                                           ? static_cast<gint>(std::min<int64_t>(toast.expiration(), G_MAXINT))
                                           : NOTIFY_EXPIRES_DEFAULT);
    // Connected before showing. On failure the handler is disconnected and the reference dropped,
    // so nothing stays behind.
    const gulong closed = g_signal_connect(n, "closed", G_CALLBACK(&WinToast::OnClosed), this);
    GError* gerror = nullptr;
    if (!notify_notification_show(n, &gerror)) {
        LogError("WinToast, the notification service refused the toast, {}", gerror ? gerror->message : "");
        if (gerror) g_error_free(gerror);
        g_signal_handler_disconnect(n, closed);
        g_object_unref(n);
        SetError(error, NotDisplayed);
        return -1;
    }
    gint id = 0;
    // The id is assigned by the server during show, so it is read only after a successful show.
    g_object_get(n, "id", &id, nullptr);
    // OnClosed reads buffer_ from the main loop, so every access to the map takes lock_.
    std::lock_guard lock(lock_);
    auto found = buffer_.find(id);
    if (found != buffer_.end()) {
        // The server handed out the id again: the old toast is gone.
        removeHandlers(found->second);
        buffer_.erase(found);
    }
    // The record keeps the reference from notify_notification_new, and removeHandlers releases it.
    buffer_[id] = NotifyData{n, closed, std::move(handler), false, false};
    return id;
}

bool WinToast::hideToast(int64_t id)
{
    if (!isInitialized_) return false;
    std::lock_guard lock(lock_);
    auto it = buffer_.find(id);
    if (it == buffer_.end()) return false;
    bool ok = true;
    // A toast that has already closed is not closed again; the result reports only the close call.
    if (!it->second.readyForDeletion) ok = notify_notification_close(it->second.notification, nullptr);
    removeHandlers(it->second);
    buffer_.erase(it);
    return ok;
}

void WinToast::clear()
{
    std::map<int64_t, NotifyData> all;
    {
        std::lock_guard lock(lock_);
        // The map is taken out under the lock, so closing and unreferencing run without holding
        // it.
        all.swap(buffer_);
    }
    for (auto& [id, data] : all) {
        if (!data.readyForDeletion && !data.handlersRemoved) notify_notification_close(data.notification, nullptr);
        removeHandlers(data);
    }
}

std::vector<int64_t> WinToast::shownToastIds() const
{
    std::lock_guard lock(lock_);
    std::vector<int64_t> ids;
    for (const auto& entry : buffer_)
        ids.push_back(entry.first);
    return ids;
}

void WinToast::removeHandlers(NotifyData& data)
{
    // Makes a second call harmless, so the reference is released exactly once.
    if (data.handlersRemoved) return;
    data.handlersRemoved = true;
    if (data.notification) {
        g_signal_handler_disconnect(data.notification, data.closedHandler);
        g_object_unref(data.notification);
        data.notification = nullptr;
    }
}

void WinToast::markAsReadyForDeletion(int64_t id)
{
    std::lock_guard lock(lock_);
    // Toasts marked before are done with: their records go now.
    for (auto it = buffer_.begin(); it != buffer_.end();) {
        if (it->second.readyForDeletion) {
            removeHandlers(it->second);
            it = buffer_.erase(it);
        } else {
            ++it;
        }
    }
    if (auto it = buffer_.find(id); it != buffer_.end()) it->second.readyForDeletion = true;
}

void WinToast::OnClosed(NotifyNotification* notification, void* self)
{
    auto* toast = static_cast<WinToast*>(self);
    gint id = 0;
    g_object_get(notification, "id", &id, nullptr);
    std::shared_ptr<IWinToastHandler> handler;
    {
        std::lock_guard lock(toast->lock_);
        auto it = toast->buffer_.find(id);
        // Ignores ids that are not kept, and ids the server has already reused for a newer
        // notification object.
        if (it == toast->buffer_.end() || it->second.notification != notification) return;
        // The handler is copied out so it runs without the lock and outlives a concurrent erase.
        handler = it->second.handler;
    }
    // 1 expired, 2 dismissed by the user, 3 closed by a call. Nothing a
    // handler throws may leave this callback of the main loop.
    try {
        // Every reason other than 1 and 3, including 2, is reported as UserCanceled.
        switch (notify_notification_get_closed_reason(notification)) {
        case 1:
            handler->toastDismissed(IWinToastHandler::TimedOut);
            break;
        case 3:
            handler->toastDismissed(IWinToastHandler::ApplicationHidden);
            break;
        default:
            handler->toastDismissed(IWinToastHandler::UserCanceled);
            break;
        }
    } catch (const std::exception& e) {
        LogError("WinToast, the toast handler failed, {}", e.what());
    } catch (...) {
        LogError("WinToast, the toast handler failed, unknown exception");
    }
    // Runs after the handler whether or not it threw.
    toast->markAsReadyForDeletion(id);
}

}  // namespace WinToastLib
