// QmDaqAssistant with its window, as a child process without a display: it
// runs on the headless back end with the same display request, logs the
// missing notification service once, and ends cleanly on a stop signal
// through the window's Exit. And what `cmake --install` puts in place.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/error_codes.h"
#include "common/invoke_result.h"
#include "common/zmq_requestor.h"
#include "tests/common/child_process.h"
#include "tests/common/test_util.h"

namespace {

std::string TestDir()
{
    const char* dir = std::getenv("QMDAQ_TEST_DIR");
    return dir ? dir : "/tmp";
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

TEST(WindowedProgram, RunsWithoutDisplayServesTheDisplayRequestAndStopsThroughExit)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::string pub = TestDir() + "/p" + std::to_string(signal);
        ::mkdir(pub.c_str(), 0700);
        const std::string folder = pub + "/qmdaqdaemon/";
        qmtest::Child daemon(QM_DAEMON, {"--no-mdns"}, {"PUBLIC=" + pub});
        std::string out;
        ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: running", 120000, out)) << out;

        // Served by the dialog from the moment "running" is printed.
        ZmqRequestor requestor("ipc://" + folder + "QmDaqDaemonShow", "test", {}, 5000);
        invoke_result r = requestor.DoRequestAndGetReplyMsg("QmDaqAssistantDisplay,Hide,Hide");
        EXPECT_EQ(r.code, 0);
        r = requestor.DoRequestAndGetReplyMsg("QmDaqAssistantDisplay,Show,show");
        EXPECT_EQ(r.code, Code(ErrorCode::InvalidArgument));
        r = requestor.DoRequestAndGetReplyMsg("QmDaqAssistantDisplay,Show,Show");
        EXPECT_EQ(r.code, 0);

        ::kill(daemon.Pid(), signal);
        ASSERT_TRUE(qmtest::ReadUntil(daemon, "QmDaqAssistant: stopped", 120000, out)) << out;
        EXPECT_EQ(daemon.Wait(60000), 0);

        const std::string log = qmtest::AllLogText(folder);
        EXPECT_NE(log.find("the window runs on the \"headless\" back end"), std::string::npos) << log;
        EXPECT_EQ(Count(log, "no desktop notification service: devices that come and go are not notified."), 1u) << log;
        EXPECT_EQ(log.find("ShowDeviceNotificationTip"), std::string::npos);
        EXPECT_NE(log.find("stop requested"), std::string::npos);
        EXPECT_NE(log.find("display request, tray icon : \"Show\", notifications : \"Show\""), std::string::npos);
        EXPECT_NE(log.find("QmDaqAssistant, stopped"), std::string::npos);
        EXPECT_EQ(log.find("window procedure failed"), std::string::npos) << log;
        // No notification service: no launcher entry was written either.
        EXPECT_FALSE(std::filesystem::exists(std::string(std::getenv("XDG_DATA_HOME")) +
                                             "/applications/QmDaqAssistant.desktop"));
    }
}

// With the configured prefix and with another one given to the install: the
// launcher entry's Exec= and the polkit action's exec path name the program
// and the helper under the prefix the install ran with.
TEST(Install, PutsTheProgramItsLauncherEntryAndItsIcon)
{
    const std::string tool = QM_DESKTOP_FILE_VALIDATE;
    for (const std::string given : {"", "/opt/q m"}) {
        SCOPED_TRACE(given);
        const std::string root = TestDir() + "/root" + std::to_string(given.size());
        const std::string command = "DESTDIR='" + root + "' '" QM_CMAKE "' --install '" QM_BINARY_DIR "'" +
                                    (given.empty() ? "" : " --prefix '" + given + "'") + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::string prefix;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.path().filename() == "QmDaqAssistant.desktop")
                prefix = e.path().parent_path().parent_path().parent_path().string();
        ASSERT_FALSE(prefix.empty());
        if (!given.empty()) {
            EXPECT_EQ(prefix, root + given);
        }
        const std::string entry = prefix + "/share/applications/QmDaqAssistant.desktop";
        EXPECT_TRUE(std::filesystem::exists(prefix + "/share/icons/hicolor/48x48/apps/QmDaqAssistant.png"));
        EXPECT_TRUE(std::filesystem::exists(prefix + "/bin/QmDaqAssistant"));
        const std::string text = qmtest::ReadFile(entry);
        const std::string installed = prefix.substr(root.size()) + "/bin/QmDaqAssistant";
        EXPECT_NE(text.find("\nExec=\"" + installed + "\"\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nStartupWMClass=QmDaqAssistant\n"), std::string::npos);
        EXPECT_NE(text.find("\nIcon=QmDaqAssistant\n"), std::string::npos);
        const std::string action =
            qmtest::ReadFile(root + std::getenv("QMDAQ_POLKIT_ACTIONS_DIR") + "/org.qmdaq.usb-setup.policy");
        EXPECT_NE(action.find("\"org.freedesktop.policykit.exec.path\">" + prefix.substr(root.size()) +
                              "/libexec/qmdaq/qmdaq-usb-setup<"),
                  std::string::npos)
            << action;
        ASSERT_FALSE(tool.empty()) << "desktop-file-validate is not installed";
        EXPECT_EQ(std::system((tool + " '" + entry + "'").c_str()), 0);
    }
}

}  // namespace
