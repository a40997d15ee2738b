#pragma once
// A notification server on the session bus for tests: it owns
// "org.freedesktop.Notifications" on a connection and thread of its own,
// records every Notify and CloseNotification, and emits NotificationClosed
// when told.
#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

class FakeNotificationServer {
public:
    struct Notification {
        uint32_t id = 0;
        std::string appName;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> stringHints;
        int32_t timeout = 0;
    };

    // address: the bus's address; the name is owned when this returns
    // (Ok() false when it could not be).
    explicit FakeNotificationServer(const std::string& address);
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    bool Ok() const { return ok_; }
    std::vector<Notification> Notifications() const;
    std::vector<uint32_t> CloseCalls() const;
    // Notify answers with an error from now on (or again normally).
    void SetRefuse(bool refuse);
    void EmitClosed(uint32_t id, uint32_t reason);

private:
    static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    void Run(const std::string& address);

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool ok_ = false;
    bool refuse_ = false;
    uint32_t nextId_ = 1;
    std::vector<Notification> notifications_;
    std::vector<uint32_t> closeCalls_;
};

}  // namespace qmtest
