// The toast library and the device notifier on a private session bus with
// a fake notification server: the three lines, escaping, toasts switched
// off, the error codes and their log lines, closed events with the lazy
// clean-up, and the check when there is no bus or no server.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon_ui/desktop_entry.h"
#include "daemon_ui/device_notifier.h"
#include "daemon_ui/toast.h"
#include "fake_notification_server.h"
#include "tests/common/test_util.h"

namespace {

using namespace WinToastLib;
using qmtest::FakeNotificationServer;

std::string BusAddress()
{
    // Empty when unset, which the tests assert against before using the bus.
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return a ? a : "";
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Counts non-overlapping matches: Count("abab", "ab") finds 0, then 2 from position 2, then
    // nothing from 4, giving 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Runs the main context until done() or the time-out.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        // done() is checked first, so a condition that already holds returns true without pumping.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Dispatches every ready source of the default context without blocking, which is where
        // the NotificationClosed events these tests wait for reach the handlers, then sleeps 2 ms
        // instead of spinning.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
    return true;
}

// Records only dismissal reasons; reasons is mutable because the interface's callbacks are const.
class RecordingHandler : public IWinToastHandler {
public:
    void toastActivated(int) const override {}
    void toastActivated() const override {}
    void toastDismissed(WinToastDismissalReason state) const override { reasons.push_back(state); }
    void toastFailed() const override {}
    mutable std::vector<WinToastDismissalReason> reasons;
};

WinToastTemplate Lines(const std::string& a, const std::string& b, const std::string& c)
{
    // Text04 takes three text lines, matching the three-field count checked in ErrorTexts.
    WinToastTemplate t(WinToastTemplate::Text04);
    t.setTextField(a, WinToastTemplate::FirstLine);
    t.setTextField(b, WinToastTemplate::SecondLine);
    t.setTextField(c, WinToastTemplate::ThirdLine);
    return t;
}

class ToastTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own server, which the fixture destroys afterwards, releasing the name
        // for the next test.
        ASSERT_FALSE(BusAddress().empty()) << "runs on a private session bus";
        server = std::make_unique<FakeNotificationServer>(BusAddress());
        ASSERT_TRUE(server->Ok());
    }
    std::unique_ptr<FakeNotificationServer> server;
};

TEST_F(ToastTest, DevicesArrivingAndLeavingGiveOneToastEachWithTheExactLines)
{
    DeviceNotifier notifier;
    // True here because a server owns the name; ToastWithoutServer checks the opposite.
    ASSERT_TRUE(notifier.compatible());
    notifier.Init("QmDaqAssistant");
    // The last argument picks the summary: true gives "Discover devices on", false "Missing
    // devices on", as the table below shows.
    notifier.ShowDeviceNotificationTip("qm2108", "0123456789ABCDEF0123456789ABCDEF", "usb", "3.7.5", true);
    notifier.ShowDeviceNotificationTip("qm2108", "FEDCBA9876543210FEDCBA9876543210", "ip", "127.0.0.9", true);
    notifier.ShowDeviceNotificationTip("qm4404", "00000000000000000000000000000001", "ip", "127.0.0.10", true);
    notifier.ShowDeviceNotificationTip("qm2108", "0123456789ABCDEF0123456789ABCDEF", "usb", "3.7.5", false);

    // Read without pumping: every Notify has been recorded by the time ShowDeviceNotificationTip
    // returns.
    const auto shown = server->Notifications();
    ASSERT_EQ(shown.size(), 4u);
    // The body is "<transport>:<address>\n<model>-<id>" for each device, in call order.
    const struct {
        const char* summary;
        const char* body;
    } expected[] = {
        {"Discover devices on", "usb:3.7.5\nqm2108-0123456789ABCDEF0123456789ABCDEF"},
        {"Discover devices on", "ip:127.0.0.9\nqm2108-FEDCBA9876543210FEDCBA9876543210"},
        {"Discover devices on", "ip:127.0.0.10\nqm4404-00000000000000000000000000000001"},
        {"Missing devices on", "usb:3.7.5\nqm2108-0123456789ABCDEF0123456789ABCDEF"},
    };
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].summary, expected[i].summary) << i;
        EXPECT_EQ(shown[i].body, expected[i].body) << i;
        EXPECT_EQ(shown[i].appName, "QmDaqAssistant");
        // at() throws when the hint is missing, so an absent desktop-entry hint fails the test
        // too.
        EXPECT_EQ(shown[i].stringHints.at("desktop-entry"), "QmDaqAssistant");
        EXPECT_TRUE(shown[i].actions.empty());
        EXPECT_EQ(shown[i].timeout, -1);  // the server's default
    }
    // The launcher entry was made under the application's name.
    const std::string entry = daemon_ui::DesktopEntryPath("QmDaqAssistant");
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_NE(qmtest::ReadFile(entry).find("StartupWMClass=QmDaqAssistant"), std::string::npos);
    EXPECT_EQ(qmtest::AllLogText().find("WinToast"), std::string::npos);
}

TEST_F(ToastTest, DeviceTextsAreEscapedInTheBodyAndLongTextsArriveWhole)
{
    DeviceNotifier notifier;
    notifier.Init("QmDaqAssistant");
    // 10000 characters show that long addresses are not cut.
    const std::string longAddress(10000, '7');
    notifier.ShowDeviceNotificationTip("A&B<b>x</b>", "'id\"", "usb", "1<2>", true);
    notifier.ShowDeviceNotificationTip("qm1", "ID", "ip", longAddress, false);
    const auto shown = server->Notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].summary, "Discover devices on");
    // Every body part is escaped, the address "1<2>" as much as the model and id: & becomes &amp;,
    // < &lt;, > &gt;, ' &apos; and " &quot;.
    EXPECT_EQ(shown[0].body, "usb:1&lt;2&gt;\nA&amp;B&lt;b&gt;x&lt;/b&gt;-&apos;id&quot;");
    EXPECT_EQ(shown[1].body, "ip:" + longAddress + "\nqm1-ID");
}

TEST_F(ToastTest, ToastsSwitchedOffGiveNoToastAndNoLogLine)
{
    DeviceNotifier notifier;
    notifier.Init("QmDaqAssistant");
    // The flag is read on every call, so switching it back on restores toasts at once.
    notifier.enabled.store(false);
    notifier.ShowDeviceNotificationTip("qm1", "ID", "usb", "1.2", true);
    notifier.ShowDeviceNotificationTip("qm1", "ID", "usb", "1.2", false);
    EXPECT_TRUE(server->Notifications().empty());
    // Switched-off toasts are skipped silently, without even an error line.
    EXPECT_EQ(qmtest::AllLogText().find("ShowDeviceNotificationTip"), std::string::npos);
    notifier.enabled.store(true);
    notifier.ShowDeviceNotificationTip("qm1", "ID", "usb", "1.2", true);
    EXPECT_EQ(server->Notifications().size(), 1u);
}

TEST_F(ToastTest, AFailedInitializeIsLoggedAndEveryToastThenFailsWithItsCode)
{
    // The launcher entry cannot be written: a file stands where its folder goes.
    const std::string home = std::string(std::getenv("QMDAQ_TEST_DIR")) + "/blocked";
    std::filesystem::create_directories(home);
    // A plain file named applications stops the launcher entry's folder from being created, so
    // Init fails with ShellLinkNotCreated.
    std::ofstream(home + "/applications") << "x";
    setenv("XDG_DATA_HOME", home.c_str(), 1);

    DeviceNotifier notifier;
    notifier.Init("QmDaqAssistant");
    notifier.ShowDeviceNotificationTip("qm1", "ID", "usb", "1.2", true);
    notifier.ShowDeviceNotificationTip("qm1", "ID", "usb", "1.2", false);
    EXPECT_TRUE(server->Notifications().empty());
    const std::string log = qmtest::AllLogText();
    // Logged once at Init, then each of the two toasts logs the NotInitialized text.
    EXPECT_EQ(Count(log, "WinToast init failed, msg = \"The library was not able to create a Shell Link for the app\""),
              1u);
    EXPECT_EQ(Count(log, "ShowDeviceNotificationTip, error = \"The library has not been initialized\""), 2u);
}

TEST_F(ToastTest, LibraryErrorCodes)
{
    WinToast toast;
    // Preset to a value no step expects, so each check shows the call wrote the error.
    WinToast::WinToastError error = WinToast::UnknownError;
    // Not initialised.
    EXPECT_EQ(toast.showToast(Lines("a", "b", "c"), std::make_shared<RecordingHandler>(), &error), -1);
    EXPECT_EQ(error, WinToast::NotInitialized);
    // Name or id missing.
    toast.setAppName("");
    toast.setAppUserModelId("QmDaqAssistant");
    EXPECT_FALSE(toast.initialize(&error));
    EXPECT_EQ(error, WinToast::InvalidParameters);
    // createShortcut checks the name and id on its own, without initialize.
    EXPECT_EQ(toast.createShortcut(), WinToast::SHORTCUT_MISSING_PARAMETERS);
    toast.setAppName("QmDaqAssistant");
    toast.setAppUserModelId("");
    EXPECT_FALSE(toast.initialize(&error));
    EXPECT_EQ(error, WinToast::InvalidParameters);
    // Initialised: created, then the same entry found unchanged.
    toast.setAppUserModelId("QmDaqAssistant");
    // The first successful initialize writes the entry, so createShortcut then finds it unchanged;
    // another id rewrites it, and the original id is restored for the toasts below.
    EXPECT_TRUE(toast.initialize(&error));
    EXPECT_EQ(error, WinToast::NoError);
    EXPECT_EQ(toast.createShortcut(), WinToast::SHORTCUT_UNCHANGED);
    toast.setAppUserModelId("Another");
    EXPECT_EQ(toast.createShortcut(), WinToast::SHORTCUT_WAS_CHANGED);
    toast.setAppUserModelId("QmDaqAssistant");
    // No handler.
    EXPECT_EQ(toast.showToast(Lines("a", "b", "c"), nullptr, &error), -1);
    EXPECT_EQ(error, WinToast::InvalidHandler);
    // The server refuses.
    server->SetRefuse(true);
    // A Notify answered with an error maps to NotDisplayed.
    EXPECT_EQ(toast.showToast(Lines("a", "b", "c"), std::make_shared<RecordingHandler>(), &error), -1);
    EXPECT_EQ(error, WinToast::NotDisplayed);
    server->SetRefuse(false);
    const int64_t id = toast.showToast(Lines("a", "b", "c"), std::make_shared<RecordingHandler>(), &error);
    EXPECT_GT(id, 0);
    EXPECT_EQ(error, WinToast::NoError);
    // Hiding sends one CloseNotification with the toast's id; hiding it again returns false.
    EXPECT_TRUE(toast.hideToast(id));
    EXPECT_EQ(server->CloseCalls(), std::vector<uint32_t>{static_cast<uint32_t>(id)});
    EXPECT_FALSE(toast.hideToast(id));
}

TEST_F(ToastTest, ClosedEventsReachTheHandlerAndRecordsGoOnTheNextEvent)
{
    // Held by pointer so reset() can destroy the library before the test ends.
    auto toast = std::make_unique<WinToast>();
    toast->setAppName("QmDaqAssistant");
    toast->setAppUserModelId("QmDaqAssistant");
    ASSERT_TRUE(toast->initialize());
    auto handler = std::make_shared<RecordingHandler>();
    const int64_t a = toast->showToast(Lines("a", "1", "1"), handler);
    const int64_t b = toast->showToast(Lines("b", "2", "2"), handler);
    const int64_t c = toast->showToast(Lines("c", "3", "3"), handler);
    const int64_t d = toast->showToast(Lines("d", "4", "4"), handler);
    const int64_t e = toast->showToast(Lines("e", "5", "5"), handler);
    ASSERT_GT(a, 0);
    EXPECT_EQ(toast->shownToastIds(), (std::vector<int64_t>{a, b, c, d, e}));

    // Expired: the handler hears of it; the record stays until the next event.
    server->EmitClosed(static_cast<uint32_t>(a), 1);
    // Reason 1 maps to TimedOut; a's record is kept until the next event arrives.
    ASSERT_TRUE(PumpUntil([&] { return handler->reasons.size() == 1; }));
    EXPECT_EQ(handler->reasons[0], IWinToastHandler::TimedOut);
    EXPECT_EQ(toast->shownToastIds(), (std::vector<int64_t>{a, b, c, d, e}));

    // Dismissed by the user: a's record goes now.
    server->EmitClosed(static_cast<uint32_t>(b), 2);
    // Reason 2 maps to UserCanceled, and handling this event drops a, closed at the previous
    // event.
    ASSERT_TRUE(PumpUntil([&] { return handler->reasons.size() == 2; }));
    EXPECT_EQ(handler->reasons[1], IWinToastHandler::UserCanceled);
    EXPECT_EQ(toast->shownToastIds(), (std::vector<int64_t>{b, c, d, e}));

    // Closed by a call.
    server->EmitClosed(static_cast<uint32_t>(c), 3);
    // Reason 3 maps to ApplicationHidden; b's record goes now.
    ASSERT_TRUE(PumpUntil([&] { return handler->reasons.size() == 3; }));
    EXPECT_EQ(handler->reasons[2], IWinToastHandler::ApplicationHidden);
    EXPECT_EQ(toast->shownToastIds(), (std::vector<int64_t>{c, d, e}));

    // An id nobody knows changes nothing: the event after it (e expired)
    // is the next one the handler hears of.
    server->EmitClosed(9999, 1);
    server->EmitClosed(static_cast<uint32_t>(e), 1);
    // Waits for at least four and then checks exactly four, so a call made for 9999 would not pass
    // unseen; after this event c goes, leaving d and e.
    ASSERT_TRUE(PumpUntil([&] { return handler->reasons.size() >= 4; }));
    EXPECT_EQ(handler->reasons.size(), 4u);
    EXPECT_EQ(handler->reasons[3], IWinToastHandler::TimedOut);
    EXPECT_EQ(toast->shownToastIds(), (std::vector<int64_t>{d, e}));

    // The library going hides what is still shown (d), not what was closed.
    toast.reset();
    // Only d gets a CloseNotification: e is already closed, and a, b and c are no longer recorded.
    EXPECT_EQ(server->CloseCalls(), std::vector<uint32_t>{static_cast<uint32_t>(d)});
}

TEST_F(ToastTest, TheCheckWantsAServerOnTheBus)
{
    // Passes because the fixture's server owns the name on the bus.
    EXPECT_TRUE(WinToast::isCompatible());
}

TEST(ToastWithoutServer, ABusWithoutServerIsNotCompatible)
{
    ASSERT_FALSE(BusAddress().empty());
    DeviceNotifier notifier;
    // The bus is reachable but nobody owns the name, so every check reports incompatible.
    EXPECT_FALSE(notifier.compatible());
    WinToast toast;
    toast.setAppName("QmDaqAssistant");
    toast.setAppUserModelId("QmDaqAssistant");
    WinToast::WinToastError error = WinToast::NoError;
    EXPECT_FALSE(toast.initialize(&error));
    EXPECT_EQ(error, WinToast::SystemNotSupported);
    EXPECT_EQ(toast.createShortcut(), WinToast::SHORTCUT_INCOMPATIBLE_OS);
}

TEST(ToastWithoutBus, IncompatibleIsLoggedOnceAndNoToastIsAttempted)
{
    // A server runs on the bus, but the process does not know the bus.
    const std::string address = BusAddress();
    ASSERT_FALSE(address.empty());
    // The server connects with the address before the variable is removed, so it keeps running
    // while the notifier finds no bus.
    FakeNotificationServer server(address);
    ASSERT_TRUE(server.Ok());
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    DeviceNotifier notifier;
    EXPECT_FALSE(notifier.compatible());
    notifier.Init("QmDaqAssistant");
    for (int i = 0; i < 3; ++i)
        notifier.ShowDeviceNotificationTip("qm1", "ID", "usb", "1.2", i % 2 == 0);
    EXPECT_TRUE(server.Notifications().empty());
    const std::string log = qmtest::AllLogText();
    // Expected here, not an error; said in the terms of this desktop.
    EXPECT_EQ(Count(log, "[info] : no desktop notification service: devices that come and go are not notified."), 1u)
        << log;
    EXPECT_EQ(log.find("WinToast"), std::string::npos) << log;
    EXPECT_EQ(log.find("ShowDeviceNotificationTip"), std::string::npos);
    EXPECT_EQ(log.find("WinToast init failed"), std::string::npos);
    // No launcher entry is written when toasts are not supported.
    EXPECT_FALSE(std::filesystem::exists(daemon_ui::DesktopEntryPath("QmDaqAssistant")));
}

TEST(ToastTexts, ErrorTexts)
{
    const struct {
        WinToast::WinToastError code;
        const char* text;
    } cases[] = {
        {WinToast::NoError, "No error. The process was executed correctly"},
        {WinToast::NotInitialized, "The library has not been initialized"},
        {WinToast::SystemNotSupported, "The OS does not support WinToast"},
        {WinToast::ShellLinkNotCreated, "The library was not able to create a Shell Link for the app"},
        {WinToast::InvalidAppUserModelID, "The AUMI is not a valid one"},
        {WinToast::InvalidParameters, "Invalid parameters, please double-check the AUMI or App Name"},
        {WinToast::InvalidHandler, "The handler of the toast is missing"},
        {WinToast::NotDisplayed, "The toast was created correctly but WinToast was not able to display the toast"},
        {WinToast::UnknownError, "Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WinToast::strerror(c.code), c.text) << c.code;
    // The numeric values are fixed as well as the texts.
    EXPECT_EQ(static_cast<int>(WinToast::NotDisplayed), 7);
    EXPECT_EQ(static_cast<int>(WinToast::UnknownError), 8);
    EXPECT_EQ(WinToastTemplate(WinToastTemplate::Text04).textFieldsCount(), 3u);
    EXPECT_EQ(static_cast<int>(WinToastTemplate::Text04), 7);
    // A default template's scenario is the string "Default".
    EXPECT_EQ(WinToastTemplate().scenario(), "Default");
}

}  // namespace
