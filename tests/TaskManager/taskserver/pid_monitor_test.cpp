// The client-process watch: a "TaskPidTerminate" event for every watched
// process that ends, and at once for a pid that names no process.
#include "TaskManager/taskserver/PidMonitor.h"
#include "common/global_task_event.h"
#include "tests/fixtures/test_contexts.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

using namespace qm_test;

namespace {

// Child processes that wait until killed; all are killed and reaped at the end.
class Children {
public:
    // Each forked child loops in pause() until a signal ends it. A failed fork stops the loop
    // early, so pids() can hold fewer than count entries, which is why each test asserts the size.
    explicit Children(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (;;) {
                    ::pause();
                }
            }
            if (pid < 0) {
                break;
            }
            pids_.push_back(pid);
        }
    }
    // Killing before reaping keeps waitpid from blocking on a child that is still paused. The reap
    // leaves no zombie, including for children a test already killed.
    ~Children()
    {
        KillAll();
        for (const pid_t pid : pids_) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    void KillAll()
    {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
    }
    const std::vector<pid_t>& pids() const { return pids_; }

private:
    std::vector<pid_t> pids_;
};

// Reads the pid from event_data as text, so tests compare it with std::to_string of a pid_t.
std::string PidOf(const std::string& event)
{
    return EventData(event).get<std::string>("pid");
}

// The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t Occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(TaskServerPidMonitor, EveryOneOfAHundredEndedProcessesIsReported)
{
    EventCapture capture;
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    PidMonitor monitor(reporter);
    Children children(100);
    ASSERT_EQ(children.pids().size(), 100u);
    for (const pid_t pid : children.pids()) {
        monitor.AddPid(pid);
    }
    children.KillAll();

    // A guard only: the events come as the processes end.
    const auto events = capture.Collect(100, 60s);
    ASSERT_EQ(events.size(), 100u);
    std::set<std::string> reported;
    for (const auto& event : events) {
        EXPECT_EQ(EventType(event), "TaskPidTerminate");
        reported.insert(PidOf(event));
    }
    // With exactly 100 events, equality with the 100 distinct child pids means each child was
    // reported once, since a duplicate would shrink the reported set below 100.
    std::set<std::string> expected;
    for (const pid_t pid : children.pids()) {
        expected.insert(std::to_string(pid));
    }
    EXPECT_EQ(reported, expected);
}

TEST(TaskServerPidMonitor, EventTextAndLogLines)
{
    EventCapture capture;
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    PidMonitor monitor(reporter);
    Children child(1);
    ASSERT_EQ(child.pids().size(), 1u);
    const std::string pid = std::to_string(child.pids()[0]);
    monitor.AddPid(child.pids()[0]);
    // The added line is awaited before the kill, so the watch is logged before the child dies.
    EXPECT_TRUE(WaitForLogLine("pid added to monitor, pid = \"" + pid + "\""));
    child.KillAll();

    const auto event = capture.Next(30s);
    ASSERT_TRUE(event);
    // The event text is compared byte for byte: four-space indentation, the pid as a quoted string
    // and a trailing newline.
    EXPECT_EQ(*event,
              "{\n"
              "    \"event_type\": \"TaskPidTerminate\",\n"
              "    \"event_data\": {\n"
              "        \"pid\": \"" +
                  pid +
                  "\"\n"
                  "    }\n"
                  "}\n");
    // Only the handle's 0x prefix is checked, since its value varies.
    EXPECT_TRUE(WaitForLogLine("pid terminated, pid = \"" + pid + "\", handle = \"0x"));
}

TEST(TaskServerPidMonitor, APidIsWatchedOnce)
{
    EventCapture capture;
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    PidMonitor monitor(reporter);
    Children child(1);
    ASSERT_EQ(child.pids().size(), 1u);
    const pid_t pid = child.pids()[0];
    monitor.AddPid(pid);
    // Adding the same pid again must neither add a second watch nor log again; the count of the
    // added line below checks the log.
    monitor.AddPid(pid);
    // A living process is not reported.
    monitor.AddPid(static_cast<int>(::getpid()));
    EXPECT_FALSE(capture.Next(600ms));

    child.KillAll();
    const auto event = capture.Next(30s);
    ASSERT_TRUE(event);
    EXPECT_EQ(PidOf(*event), std::to_string(pid));
    // No second event comes for the pid added twice.
    EXPECT_FALSE(capture.Next(600ms));
    EXPECT_EQ(Occurrences(ReadDaemonLog(), "pid added to monitor, pid = \"" + std::to_string(pid) + "\""), 1u);
}

TEST(TaskServerPidMonitor, APidWithoutProcessIsReportedAtOnce)
{
    EventCapture capture;
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    PidMonitor monitor(reporter);
    // The child exits at once and is reaped below, so when AddPid runs the pid names no process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

    monitor.AddPid(pid);
    const auto event = capture.Next(30s);
    ASSERT_TRUE(event);
    EXPECT_EQ(PidOf(*event), std::to_string(pid));
    // The missing process is reported as ended, not logged as an open failure.
    EXPECT_EQ(ReadDaemonLog().find("open process failed"), std::string::npos);
}

TEST(TaskServerPidMonitor, AnInvalidPidIsLoggedAndNotReported)
{
    EventCapture capture;
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    PidMonitor monitor(reporter);
    // A negative pid names no process; the failure is logged with EINVAL and, unlike a reaped pid,
    // yields no event.
    monitor.AddPid(-5);
    EXPECT_TRUE(WaitForLogLine("open process failed, pid = \"-5\", error = \"" + std::to_string(EINVAL) + "\""));
    EXPECT_FALSE(capture.Next(600ms));
}
