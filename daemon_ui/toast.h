#pragma once
// The toast library: desktop notifications through the notification service
// of the session bus (libnotify), with a launcher entry that carries the
// application id (a desktop entry whose StartupWMClass is the id).
//
// One WinToast per thread (getInstance); its calls come from that thread.
// Only the map of shown toasts is shared with the service's events, under
// one lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _NotifyNotification NotifyNotification;

namespace WinToastLib {

class IWinToastHandler {
public:
    enum WinToastDismissalReason { UserCanceled = 0, ApplicationHidden = 1, TimedOut = 2 };
    virtual ~IWinToastHandler() = default;
    virtual void toastActivated(int actionIndex) const = 0;
    virtual void toastActivated() const = 0;
    virtual void toastDismissed(WinToastDismissalReason state) const = 0;
    virtual void toastFailed() const = 0;
};

class WinToastTemplate {
public:
    enum WinToastTemplateType {
        ImageAndText01 = 0,
        ImageAndText02,
        ImageAndText03,
        ImageAndText04,
        Text01,
        Text02,
        Text03,
        Text04,  // Text04: three text lines, no image
    };
    enum TextField { FirstLine = 0, SecondLine, ThirdLine };

    explicit WinToastTemplate(WinToastTemplateType type = Text04);

    void setTextField(const std::string& text, TextField pos);
    const std::string& textField(TextField pos) const;
    std::size_t textFieldsCount() const { return textFields_.size(); }
    WinToastTemplateType type() const { return type_; }
    void setScenario(const std::string& scenario) { scenario_ = scenario; }
    const std::string& scenario() const { return scenario_; }
    // Milliseconds; 0: none (the server's default).
    void setExpiration(int64_t ms) { expiration_ = ms; }
    int64_t expiration() const { return expiration_; }

private:
    WinToastTemplateType type_;
    std::vector<std::string> textFields_;
    std::string scenario_ = "Default";
    int64_t expiration_ = 0;
};

class WinToast {
public:
    enum WinToastError {
        NoError = 0,
        NotInitialized,
        SystemNotSupported,
        ShellLinkNotCreated,
        InvalidAppUserModelID,
        InvalidParameters,
        InvalidHandler,
        NotDisplayed,
        UnknownError,
    };
    enum ShortcutResult {
        SHORTCUT_UNCHANGED = 0,
        SHORTCUT_WAS_CHANGED = 1,
        SHORTCUT_WAS_CREATED = 2,
        SHORTCUT_MISSING_PARAMETERS = -1,
        SHORTCUT_INCOMPATIBLE_OS = -2,
        SHORTCUT_COM_INIT_FAILURE = -3,  // never produced here
        SHORTCUT_CREATE_FAILED = -4,
    };
    enum ShortcutPolicy {
        SHORTCUT_POLICY_IGNORE = 0,
        SHORTCUT_POLICY_REQUIRE_NO_CREATE = 1,
        SHORTCUT_POLICY_REQUIRE_CREATE = 2
    };

    // The calling thread's instance.
    static WinToast* getInstance();
    // A notification server answers on the session bus.
    static bool isCompatible();
    static std::string strerror(WinToastError error);

    WinToast();
    virtual ~WinToast();
    WinToast(const WinToast&) = delete;
    WinToast& operator=(const WinToast&) = delete;

    virtual bool initialize(WinToastError* error = nullptr);
    virtual bool isInitialized() const { return isInitialized_; }
    virtual bool hideToast(int64_t id);
    // The toast's id, or -1 (error says why).
    virtual int64_t showToast(const WinToastTemplate& toast, std::shared_ptr<IWinToastHandler> handler,
                              WinToastError* error = nullptr);
    virtual void clear();
    virtual ShortcutResult createShortcut();

    void setAppName(const std::string& name) { appName_ = name; }
    const std::string& appName() const { return appName_; }
    void setAppUserModelId(const std::string& aumi) { aumi_ = aumi; }
    const std::string& appUserModelId() const { return aumi_; }
    void setShortcutPolicy(ShortcutPolicy policy) { shortcutPolicy_ = policy; }
    // Ids of the toasts kept (shown, not yet cleaned up), in order.
    std::vector<int64_t> shownToastIds() const;

private:
    struct NotifyData {
        NotifyNotification* notification = nullptr;
        unsigned long closedHandler = 0;
        std::shared_ptr<IWinToastHandler> handler;
        bool readyForDeletion = false;
        bool handlersRemoved = false;
    };
    static void OnClosed(NotifyNotification* notification, void* self);
    void markAsReadyForDeletion(int64_t id);
    static void removeHandlers(NotifyData& data);

    bool isCompatible_;
    bool isInitialized_ = false;
    ShortcutPolicy shortcutPolicy_ = SHORTCUT_POLICY_REQUIRE_CREATE;
    std::string appName_;
    std::string aumi_;
    mutable std::mutex lock_;
    std::map<int64_t, NotifyData> buffer_;
};

}  // namespace WinToastLib
