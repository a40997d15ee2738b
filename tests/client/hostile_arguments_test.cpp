// Every export that takes text, called through libqmdaq.so with 1 MB texts on
// a thread with a small stack: each ends with a code and a text naming the
// argument, sends nothing, and the host goes on. And the null task name of
// QmDaqClearTask is not the empty one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "qmdaq.h"
#include "small_stack.h"

namespace {

using qm_test::FakeReplyServer;

// Fixture for the hostile-argument tests. The members are built in declaration order before SetUp
// runs: a device manager, the dev1 endpoint, and two reply servers that answer every request with
// ReplyJson(0), whatever its name and arguments.
class HostileArguments : public ::testing::Test {
protected:
    // Fails the whole test with the library's last error text unless listing devices through a
    // null buffer returns a positive value, so every test starts with the library up.
    void SetUp() override
    {
        // dev1 is listed before the first export is called, so the device cache that call builds
        // already holds it.
        manager_.SetNames("dev1");
        // The first call waits for the launcher; later ones go straight on.
        ASSERT_GT(QmDaqGetDevices(nullptr, nullptr, 0), 0) << QmDaqGetLastErrorInfo();
    }

    qm_test::FakeDeviceManager manager_;
    qm_test::FakeDeviceEndpoint dev1_{"dev1", qm_test::TwoPartDevice("ip:127.0.0.5")};
    // The request log of this server is what the tests count to show that a refused argument sent
    // nothing to the task endpoint.
    FakeReplyServer tasks_{QmDaqGlobalTaskEndpoint, qm_test::FakeContext(),
                           [](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> {
                               return qm_test::ReplyJson(0);
                           }};
    FakeReplyServer display_{QmDaqDaemonShowEndpoint, qm_test::FakeContext(),
                             [](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> {
                                 return qm_test::ReplyJson(0);
                             }};
};

// One row of the table. It holds the export and the argument name that the error text must quote,
// and a callable that passes the big text in that one argument with small fixed values everywhere
// else.
struct Call {
    const char* export_name;
    const char* argument;
    std::function<int(const char* big)> call;
};

TEST_F(HostileArguments, EveryTextArgumentOfAMegabyteIsRefusedByName)
{
    // The getter lambdas share this 64-byte buffer by reference; its contents are never checked,
    // since every call here must fail first.
    char buffer[64];
    double data[4] = {};
    // A one-letter task name, used wherever the task is not the argument under test.
    const char* t = "t";
    // Each export appears once per text argument it takes, so every argument of that export is
    // checked separately.
    const std::vector<Call> calls = {
        {"QmDaqAddDevice", "address", [](const char* b) { return QmDaqAddDevice(b); }},
        {"QmDaqGetChannels", "device", [&](const char* b) { return QmDaqGetChannels(b, buffer, 64); }},
        {"QmDaqGetDeviceAttribute", "device",
         [&](const char* b) { return QmDaqGetDeviceAttribute(b, "x", buffer, 64); }},
        {"QmDaqGetDeviceAttribute", "attribute",
         [&](const char* b) { return QmDaqGetDeviceAttribute("dev1", b, buffer, 64); }},
        {"QmDaqSetDeviceAttribute", "device", [](const char* b) { return QmDaqSetDeviceAttribute(b, "x", "1"); }},
        {"QmDaqSetDeviceAttribute", "attribute", [](const char* b) { return QmDaqSetDeviceAttribute("dev1", b, "1"); }},
        {"QmDaqSetDeviceAttribute", "value", [](const char* b) { return QmDaqSetDeviceAttribute("dev1", "x", b); }},
        {"QmDaqL1GetDeviceChannelAttribute", "device",
         [&](const char* b) { return QmDaqL1GetDeviceChannelAttribute(b, "AIN0", "x", buffer, 64); }},
        {"QmDaqL1GetDeviceChannelAttribute", "channel",
         [&](const char* b) { return QmDaqL1GetDeviceChannelAttribute("dev1", b, "x", buffer, 64); }},
        {"QmDaqL1GetDeviceChannelAttribute", "attribute",
         [&](const char* b) { return QmDaqL1GetDeviceChannelAttribute("dev1", "AIN0", b, buffer, 64); }},
        {"QmDaqL1SetDeviceChannelAttribute", "device",
         [](const char* b) { return QmDaqL1SetDeviceChannelAttribute(b, "AIN0", "x", "1"); }},
        {"QmDaqL1SetDeviceChannelAttribute", "channel",
         [](const char* b) { return QmDaqL1SetDeviceChannelAttribute("dev1", b, "x", "1"); }},
        {"QmDaqL1SetDeviceChannelAttribute", "attribute",
         [](const char* b) { return QmDaqL1SetDeviceChannelAttribute("dev1", "AIN0", b, "1"); }},
        {"QmDaqL1SetDeviceChannelAttribute", "value",
         [](const char* b) { return QmDaqL1SetDeviceChannelAttribute("dev1", "AIN0", "x", b); }},
        {"QmDaqGetChannelAttribute", "channelAddress",
         [&](const char* b) { return QmDaqGetChannelAttribute(b, "x", buffer, 64); }},
        {"QmDaqGetChannelAttribute", "attribute",
         [&](const char* b) { return QmDaqGetChannelAttribute("dev1/ain0", b, buffer, 64); }},
        {"QmDaqSetChannelAttribute", "channelAddress",
         [](const char* b) { return QmDaqSetChannelAttribute(b, "x", "1"); }},
        {"QmDaqSetChannelAttribute", "attribute",
         [](const char* b) { return QmDaqSetChannelAttribute("dev1/ain0", b, "1"); }},
        {"QmDaqSetChannelAttribute", "value",
         [](const char* b) { return QmDaqSetChannelAttribute("dev1/ain0", "x", b); }},
        {"QmDaqAssistantDisplay", "tray", [](const char* b) { return QmDaqAssistantDisplay(b, "Hide"); }},
        {"QmDaqAssistantDisplay", "toast", [](const char* b) { return QmDaqAssistantDisplay("Hide", b); }},
        {"QmDaqL1CreateTask", "task", [](const char* b) { return QmDaqL1CreateTask(b); }},
        {"QmDaqL1ClearTask", "task", [](const char* b) { return QmDaqL1ClearTask(b); }},
        {"QmDaqL1StartTask", "task", [](const char* b) { return QmDaqL1StartTask(b); }},
        {"QmDaqL1StopTask", "task", [](const char* b) { return QmDaqL1StopTask(b); }},
        {"QmDaqGetTaskAttribute", "task", [&](const char* b) { return QmDaqGetTaskAttribute(b, "PID", buffer, 64); }},
        {"QmDaqGetTaskAttribute", "attribute", [&](const char* b) { return QmDaqGetTaskAttribute(t, b, buffer, 64); }},
        {"QmDaqL1SetTaskAttribute", "task",
         [](const char* b) { return QmDaqL1SetTaskAttribute(b, "Channels", "d/AIN0"); }},
        {"QmDaqL1SetTaskAttribute", "attribute",
         [&](const char* b) { return QmDaqL1SetTaskAttribute(t, b, "d/AIN0"); }},
        {"QmDaqL1SetTaskAttribute", "value", [&](const char* b) { return QmDaqL1SetTaskAttribute(t, "Channels", b); }},
        {"QmDaqL1GetTaskData", "task", [&](const char* b) { return QmDaqL1GetTaskData(b, data, 1, 0, 0.0); }},
        {"QmDaqL1SetTaskData", "task", [&](const char* b) { return QmDaqL1SetTaskData(b, data, 1, 0, 0.0); }},
        {"QmDaqCreateTask", "task", [](const char* b) { return QmDaqCreateTask(b); }},
        {"QmDaqStartTask", "task", [](const char* b) { return QmDaqStartTask(b); }},
        {"QmDaqStopTask", "task", [](const char* b) { return QmDaqStopTask(b); }},
        {"QmDaqClearTask", "task", [](const char* b) { return QmDaqClearTask(b); }},
        {"QmDaqCfgSampClkTiming", "task", [](const char* b) { return QmDaqCfgSampClkTiming(b, 0, 1000.0, 0, 0, 10); }},
        {"QmDaqCfgDigEdgeRefTrig", "task",
         [](const char* b) { return QmDaqCfgDigEdgeRefTrig(b, "dev1/DIN1.0", 1, 0); }},
        {"QmDaqCfgDigEdgeRefTrig", "source", [&](const char* b) { return QmDaqCfgDigEdgeRefTrig(t, b, 1, 0); }},
        {"QmDaqCfgAnlgEdgeRefTrig", "task",
         [](const char* b) { return QmDaqCfgAnlgEdgeRefTrig(b, "dev1/AIN0", 1, 0.5, 0); }},
        {"QmDaqCfgAnlgEdgeRefTrig", "source", [&](const char* b) { return QmDaqCfgAnlgEdgeRefTrig(t, b, 1, 0.5, 0); }},
        {"QmDaqGetTaskData", "task", [&](const char* b) { return QmDaqGetTaskData(b, data, 1, 0, 0.0); }},
        {"QmDaqSetTaskData", "task", [&](const char* b) { return QmDaqSetTaskData(b, data, 1, 0, 0, 0.0); }},
    };
    // The six channel creators, each text argument in turn.
    using Creator = std::function<int(const char*, const char*, const char*, const char*)>;
    // Every creator lambda takes the four texts in one order: task, channels, names, scale. Its
    // numeric arguments are fixed, so one loop can put the big text in any slot.
    const std::vector<std::pair<const char*, Creator>> creators = {
        {"QmDaqCreateAIVoltageChan", [](const char* a, const char* c, const char* n,
                                        const char* s) { return QmDaqCreateAIVoltageChan(a, c, n, 0, -10, 10, 0, s); }},
        {"QmDaqCreateAICurrentChan", [](const char* a, const char* c, const char* n,
                                        const char* s) { return QmDaqCreateAICurrentChan(a, c, n, 0, -10, 10, 0, s); }},
        {"QmDaqCreateAIAccelChan",
         [](const char* a, const char* c, const char* n, const char* s) {
             // Besides the range and units, the acceleration creator takes a sensitivity and its
             // unit before the scale name.
             return QmDaqCreateAIAccelChan(a, c, n, 0, -10, 10, 0, 1.0, 0, s);
         }},
        {"QmDaqCreateDIChan",
         [](const char* a, const char* c, const char* n, const char*) { return QmDaqCreateDIChan(a, c, n, 1); }},
        {"QmDaqCreateMIChan",
         [](const char* a, const char* c, const char* n, const char* s) { return QmDaqCreateMIChan(a, c, n, s, 10); }},
        {"QmDaqCreateAOVoltageChan", [](const char* a, const char* c, const char* n,
                                        const char* s) { return QmDaqCreateAOVoltageChan(a, c, n, -10, 10, 0, s); }},
    };
    // Indexed by the slot holding the big text; the name must match the argument name the library
    // prints.
    const char* text_names[] = {"task", "channels", "names", "scaleName"};
    // The generated creator rows are appended after the table rows, giving 6 × 4 − 1 = 23 more
    // calls.
    std::vector<Call> all = calls;
    for (const auto& [name, creator] : creators) {
        for (int big_at = 0; big_at < 4; ++big_at) {
            // QmDaqCreateDIChan ignores its fourth parameter, so a big text there would test
            // nothing.
            if (big_at == 3 && std::string(name) == "QmDaqCreateDIChan") continue;  // no fourth text
            // The fourth text of QmDaqCreateMIChan is reported as "source", not "scaleName".
            const char* argument =
                std::string(name) == "QmDaqCreateMIChan" && big_at == 3 ? "source" : text_names[big_at];
            // creator is copied into the closure because the loop's structured binding does not
            // outlive the iteration; big_at is copied for the same reason.
            all.push_back({name, argument, [creator = creator, big_at](const char* b) {
                               // Small defaults: task "t", the two-channel list "dev1/ain0:1", and
                               // empty names and scale. Only the slot at big_at is replaced.
                               const char* args[4] = {"t", "dev1/ain0:1", "", ""};
                               args[big_at] = b;
                               return creator(args[0], args[1], args[2], args[3]);
                           }});
        }
    }

    // 1 << 20 = 1,048,576 bytes, sixteen times the 65536-byte bound quoted in the expected
    // message.
    const std::string megabyte(std::size_t{1} << 20, 'A');
    // This total includes whatever SetUp already sent, so the closing check counts only requests
    // made inside the loop.
    const std::size_t sent_before = tasks_.Requests().size() + dev1_.Requests().size();
    // Runs every call on a thread with a small stack; an export that copied or recursed over the
    // megabyte on its stack would fail there.
    ASSERT_TRUE(qm_test::RunOnSmallStack([&] {
        for (const auto& c : all) {
            // The streamed names tell which row and argument broke when a code differs.
            EXPECT_EQ(c.call(megabyte.c_str()), Code(ErrorCode::InvalidArgument)) << c.export_name << " " << c.argument;
            // The exact text shows the length check fired, and fired for the right argument,
            // before any other check could report something else.
            EXPECT_EQ(std::string(QmDaqGetLastErrorInfo()),
                      std::string("the argument \"") + c.argument + "\" is longer than 65536 bytes.")
                << c.export_name;
        }
        // A channel list within the bound but with a 40,000-letter name is
        // read without recursion; its two names are longer than a request
        // argument: refused as a channel list, the host goes on.
        const std::string long_channel = "dev1/" + std::string(40000, 'A') + "0:1";
        // Expanded, "dev1/" plus 40,000 letters plus "0" is 40,006 bytes per name; two names
        // joined by a comma make 80,013 bytes, above 65536. Only a negative code is required here.
        EXPECT_LT(QmDaqCreateAIVoltageChan("t", long_channel.c_str(), "", 0, -10, 10, 0, ""), 0);
        // The same list set as a task's Channels attribute goes through the same expansion and
        // must also be refused.
        EXPECT_LT(QmDaqL1SetTaskAttribute("t", "Channels", long_channel.c_str()), 0);
    }));
    // Checked outside the small-stack thread, after every call has returned.
    EXPECT_EQ(tasks_.Requests().size() + dev1_.Requests().size(), sent_before);
}

// The null pointer and the empty text must be told apart, because "" is a valid task name meaning
// all tasks.
TEST_F(HostileArguments, ClearTaskRefusesTheNullNameAndKeepsTheEmptyOne)
{
    const auto before = tasks_.Requests().size();
    // A null name is refused with InvalidArgument, the error text mentions a null pointer, and the
    // task server receives nothing.
    EXPECT_EQ(QmDaqClearTask(nullptr), Code(ErrorCode::InvalidArgument));
    EXPECT_NE(std::string(QmDaqGetLastErrorInfo()).find("null pointer"), std::string::npos) << QmDaqGetLastErrorInfo();
    EXPECT_EQ(tasks_.Requests().size(), before);
    // "" still means every task of the daemon: the list is asked for.
    EXPECT_GE(QmDaqClearTask(""), 0) << QmDaqGetLastErrorInfo();
    // Fails the test before indexing if no request was made, so Requests()[before] is never read
    // out of range.
    ASSERT_GT(tasks_.Requests().size(), before);
    EXPECT_EQ(tasks_.Requests()[before], "QmDaqGetTasks");
}

}  // namespace
