#include "fake_notification_server.h"

namespace qmtest {

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// GDBus checks each incoming call's arguments against these in-args before OnMethodCall runs, so
// the handler's g_variant_get formats can rely on the signatures given here.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

FakeNotificationServer::FakeNotificationServer(const std::string& address)
{
    // address is captured by value, so the thread keeps its own copy after the constructor's
    // reference is gone.
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(mutex_);
    // Returns once Run has called finish, whether or not the name was obtained; Ok() then tells
    // which.
    ready_.wait(lock, [this] { return started_; });
}

FakeNotificationServer::~FakeNotificationServer()
{
    {
        std::lock_guard lock(mutex_);
        // loop_ is null before Run creates it and after Run releases it; holding mutex_ keeps Run
        // from freeing it between this check and the invoke.
        if (loop_)
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    // Ends g_main_loop_run in Run so its teardown can proceed; G_SOURCE_REMOVE
                    // makes this a one-shot.
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
    }
    // Waits for Run's teardown, so the connection and context are released before the members go
    // away.
    thread_.join();
}

void FakeNotificationServer::Run(const std::string& address)
{
    // A private context made thread-default here means the connection and the exported object
    // dispatch on this thread, so the server answers without the test thread iterating anything.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    // Called once, after loop_ exists, to publish the outcome and wake the constructor.
    auto finish = [this](bool ok) {
        std::lock_guard lock(mutex_);
        started_ = true;
        ok_ = ok;
        ready_.notify_all();
    };
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION makes GDBus register with the bus so the connection has a unique name
    // before RequestName; on failure connection_ stays null and error is set.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Only the method handler is filled in; the trailing braces zero the padding.
    static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::OnMethodCall, nullptr, nullptr, {}};
    guint registration = 0;
    bool owned = false;
    if (connection_) {
        // this is the user data that OnMethodCall casts back; a registration of 0 is skipped on
        // teardown.
        registration =
            g_dbus_connection_register_object(connection_, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kInterface, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        // A null reply, from an error or the 5000 ms time-out, leaves owned false.
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned = result == 1;  // primary owner
            g_variant_unref(reply);
        }
    } else if (error) {
        g_error_free(error);
    }
    {
        std::lock_guard lock(mutex_);
        // Created even when the name is not owned, so teardown treats both cases alike; under the
        // lock because the destructor reads loop_.
        loop_ = g_main_loop_new(context_, FALSE);
    }
    finish(owned);
    // Without the name, the thread goes straight to teardown instead of waiting for the
    // destructor.
    if (owned) g_main_loop_run(loop_);
    {
        std::lock_guard lock(mutex_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }
    // Unregistered before closing so no further call reaches this object.
    if (registration) g_dbus_connection_unregister_object(connection_, registration);
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

void FakeNotificationServer::OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                          gpointer data)
{
    // Runs on the server thread, so every field shared with the test thread is touched only under
    // mutex_.
    auto* self = static_cast<FakeNotificationServer*>(data);
    const std::string name = method;
    if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "qmdaq-tests", "1.0", "1.2"));
        return;
    }
    if (name == "GetCapabilities") {
        const gchar* caps[] = {"body", "body-markup", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        return;
    }
    if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        {
            std::lock_guard lock(self->mutex_);
            // Recorded before replying, so a caller whose CloseNotification has returned already
            // finds the id in CloseCalls.
            self->closeCalls_.push_back(id);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Reason 3 is sent after the reply; the library maps it to ApplicationHidden.
        self->EmitClosed(id, 3);
        return;
    }
    if (name == "Notify") {
        Notification n;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        gint32 timeout = 0;
        // The &s strings borrow from parameters and are copied into n before returning; the as and
        // a{sv} parts come back as iterators that must be freed, and icon is read but not kept.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        n.appName = app;
        n.summary = summary;
        n.body = body;
        n.timeout = timeout;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action))
            n.actions.push_back(action);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // Only string-valued hints are kept; each value is a new reference and is released
        // whatever its type.
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                n.stringHints[key] = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        // One lock covers the refuse check, the id choice and the append, so SetRefuse and the id
        // count stay consistent.
        std::unique_lock lock(self->mutex_);
        if (self->refuse_) {
            lock.unlock();
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                       "refused by the test");
            return;
        }
        // A nonzero replaces id is reused without consuming nextId_, and the entry is appended
        // again rather than updated: fresh calls get 1, 2, then one replacing 1 gets 1 and the
        // next fresh call gets 3.
        n.id = replaces ? replaces : self->nextId_++;
        self->notifications_.push_back(n);
        const guint32 id = n.id;
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::Notifications() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy so the caller reads it without the lock.
    return notifications_;
}

std::vector<uint32_t> FakeNotificationServer::CloseCalls() const
{
    std::lock_guard lock(mutex_);
    return closeCalls_;
}

void FakeNotificationServer::SetRefuse(bool refuse)
{
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

void FakeNotificationServer::EmitClosed(uint32_t id, uint32_t reason)
{
    // A null destination broadcasts the signal to every listener on the bus.
    if (connection_)
        g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "NotificationClosed",
                                      g_variant_new("(uu)", id, reason), nullptr);
}

}  // namespace qmtest
