// The lower layer of libqmdaq.so and its upper-layer names, called through
// the C interface against scripted daemon endpoints: the exact request
// texts, codes passed through, the buffer rules and the last-error text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "qmdaq.h"

namespace {

using qm_test::FakeReplyServer;
using qm_test::Text;

// Returns the elements from index first to the end. A first past the end is clamped to the size,
// so it gives an empty vector instead of an out-of-range iterator: with 3 elements and first 5,
// the result is empty.
std::vector<std::string> Since(const std::vector<std::string>& all, std::size_t first)
{
    return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
}

// The members are built in declaration order before SetUp runs, so the manager, both device
// endpoints, the scanner, the task server and the display endpoint are all answering before the
// first library call. Their replies are scripted and their requests are recorded for the tests to
// compare.
class Exports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These names must match the names the dev1_ and dev2_ endpoints are formatted from, or
        // reading the records would reach no endpoint.
        manager_.SetNames("dev1,dev2");
        // The first call lists the devices and reads their records.
        ASSERT_GT(QmDaqL1GetDevices(nullptr, nullptr, 0), 0) << QmDaqGetLastErrorInfo();
    }

    // Answers the task server by operation and ignores the arguments. The list reply is {4,
    // "a,bc"}, so a list read needs 5 bytes. Stop and attribute reads fail with TaskNotFound,
    // start fails with TaskAlreadyStarted, and everything else succeeds with 0.
    std::optional<std::string> TaskReply(const std::string& op, const std::vector<std::string>& args)
    {
        if (op == "QmDaqGetTasks") return to_json_format_string(Text("a,bc"));
        if (op == "QmDaqStopTask" || op == "QmDaqGetTaskAttributes")
            return qm_test::ReplyJson(Code(ErrorCode::TaskNotFound));
        if (op == "QmDaqStartTask") return qm_test::ReplyJson(Code(ErrorCode::TaskAlreadyStarted));
        return qm_test::ReplyJson(0);
    }

    qm_test::FakeDeviceManager manager_;
    qm_test::FakeDeviceEndpoint dev1_{"dev1", qm_test::TwoPartDevice("ip:127.0.0.5")};
    qm_test::FakeDeviceEndpoint dev2_{"dev2", {{"Address", Text("usb:1.2.3")}, {"Channels", Text("AIN0")}}};
    // Every add request gets IioError with the text "-16", which the add test expects to come back
    // unchanged.
    qm_test::FakeScanner scanner_{{Code(ErrorCode::IioError), "-16"}};
    FakeReplyServer tasks_{
        QmDaqGlobalTaskEndpoint, qm_test::FakeContext(),
        [this](const std::string& op, const std::vector<std::string>& args) { return TaskReply(op, args); }};
    // Answers 0 to any request, so only the recorded request texts tell the display calls apart.
    FakeReplyServer display_{QmDaqDaemonShowEndpoint, qm_test::FakeContext(),
                             [](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> {
                                 return qm_test::ReplyJson(0);
                             }};
};

TEST_F(Exports, DeviceListUsesOneSizeForBothBuffers)
{
    char addresses[64];
    char names[64];
    // Needed: the longer text ("ip:127.0.0.5,usb:1.2.3") and its NUL.
    EXPECT_EQ(QmDaqL1GetDevices(nullptr, names, 64), 23);
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "success.");
    std::memset(addresses, 'x', sizeof addresses);
    std::memset(names, 'x', sizeof names);
    // One size bounds both buffers and the longer text needs 23 bytes, so 22 fails. The 'x' checks
    // show that neither buffer is written on failure.
    EXPECT_EQ(QmDaqGetDevices(addresses, names, 22), Code(ErrorCode::BufferTooSmall));
    EXPECT_EQ(addresses[0], 'x');
    EXPECT_EQ(names[0], 'x');
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "the buffer size is too small.");
    EXPECT_EQ(QmDaqGetDevices(addresses, names, 23), 23);
    EXPECT_STREQ(addresses, "ip:127.0.0.5,usb:1.2.3");
    EXPECT_STREQ(names, "dev1,dev2");

    // No device: two empty texts.
    manager_.SetNames("");
    // An empty list returns 1, counting only the terminating NUL.
    EXPECT_EQ(QmDaqL1GetDevices(addresses, names, 64), 1);
    EXPECT_STREQ(addresses, "");
    EXPECT_STREQ(names, "");
}

TEST_F(Exports, DeviceAndChannelAttributesReachTheDeviceAsWritten)
{
    char buffer[128];
    // SetUp has already sent requests to dev1, so only requests from here on are compared.
    const std::size_t first = dev1_.Requests().size();
    // A channel address names its device; the fixed names come from memory.
    EXPECT_EQ(QmDaqGetDeviceAttribute("dev1/AIN0", "Attributes", buffer, sizeof buffer),
              static_cast<int>(std::strlen("Attributes,Channels,Address,SamplingFrequency,BufferSize,OutputRate")) + 1);
    EXPECT_STREQ(buffer, "Attributes,Channels,Address,SamplingFrequency,BufferSize,OutputRate");
    // The table has no SamplingFrequency yet, so the fake's NoSuchDeviceAttribute is passed
    // through.
    EXPECT_EQ(QmDaqL1GetDeviceAttribute("dev1", "SamplingFrequency", buffer, sizeof buffer),
              Code(ErrorCode::NoSuchDeviceAttribute));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "device has no such attribute.");
    dev1_.Set("SamplingFrequency", Text("48000"));
    // A getter returns the copied size, not the device's code.
    EXPECT_EQ(QmDaqL1GetDeviceAttribute("dev1", "SamplingFrequency", buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "48000");
    // The channel address selects dev1, and the comma in the value reaches the device unsplit as
    // "Comment,a,b".
    EXPECT_EQ(QmDaqSetDeviceAttribute("dev1/AOUT0", "Comment", "a,b"), 0);
    // The lower-case channel is sent as AIN0. The fake answers unscripted requests with {0,
    // "success."}, so the copied text is 8 characters plus the NUL.
    EXPECT_EQ(QmDaqL1GetDeviceChannelAttribute("dev1", "ain0", "Range", buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "success.");
    EXPECT_EQ(QmDaqL1SetDeviceChannelAttribute("dev1", "ain0", "Range", "10"), 0);
    // With no buffer the call still returns the size a buffer would need.
    EXPECT_EQ(QmDaqGetChannelAttribute("dev1/ain1", "Range", nullptr, 0), 9);
    EXPECT_EQ(QmDaqSetChannelAttribute("dev1/aout0", "Level", "1"), 0);
    // The name-list read sends nothing; the two SamplingFrequency reads are the failed one and the
    // later successful one.
    EXPECT_EQ(Since(dev1_.Requests(), first),
              (std::vector<std::string>{
                  "QmDaqGetDeviceAttribute,SamplingFrequency", "QmDaqGetDeviceAttribute,SamplingFrequency",
                  "QmDaqSetDeviceAttribute,Comment,a,b", "QmDaqGetDeviceChannelAttribute,AIN0,Range",
                  "QmDaqSetDeviceChannelAttribute,AIN0,Range,10", "QmDaqGetDeviceChannelAttribute,AIN1,Range",
                  "QmDaqSetDeviceChannelAttribute,AOUT0,Level,1"}));

    // Refused before anything is sent.
    const std::size_t sent = dev1_.Requests().size();
    const struct {
        int code;
        ErrorCode expected;
    } refused[] = {
        {QmDaqGetChannelAttribute("dev1//ain0", "Range", buffer, sizeof buffer), ErrorCode::InvalidArgument},
        {QmDaqGetChannelAttribute("dev1", "Range", buffer, sizeof buffer), ErrorCode::InvalidArgument},
        {QmDaqSetChannelAttribute("", "Range", "1"), ErrorCode::InvalidArgument},
        {QmDaqL1GetDeviceChannelAttribute("dev1", "AIN0,AIN1", "Range", buffer, sizeof buffer),
         ErrorCode::InvalidArgument},
        {QmDaqSetDeviceAttribute("dev1", "A,B", "1"), ErrorCode::InvalidArgument},
        {QmDaqGetDeviceAttribute("nodev", "Address", buffer, sizeof buffer), ErrorCode::DeviceOffline},
        {QmDaqSetChannelAttribute("nodev/AIN0", "Range", "1"), ErrorCode::DeviceOffline},
        {QmDaqGetDeviceAttribute("dev1", "Address", buffer, 5), ErrorCode::BufferTooSmall},
    };
    for (std::size_t i = 0; i < std::size(refused); ++i)
        EXPECT_EQ(refused[i].code, Code(refused[i].expected)) << "case " << i;
    EXPECT_EQ(dev1_.Requests().size(), sent);
}

// The codes are the text length plus the NUL: "dev2/AIN0" is 9 + 1 = 10, and the dev1 list is 30 +
// 1 = 31. dev2 has no output channels. A comma list or an unknown address gives DeviceOffline.
TEST_F(Exports, ChannelsOfOneDeviceAnAddressOrAll)
{
    char buffer[128];
    const struct {
        const char* device;
        int code;
        const char* text;
    } cases[] = {
        {"", 41, "dev1/AIN0,dev1/AIN1,dev1/AOUT0,dev2/AIN0"},
        {nullptr, 41, "dev1/AIN0,dev1/AIN1,dev1/AOUT0,dev2/AIN0"},
        {"ip:127.0.0.5", 31, "dev1/AIN0,dev1/AIN1,dev1/AOUT0"},
        {"usb:1.2.3", 10, "dev2/AIN0"},
        {"dev2", 10, "dev2/AIN0"},
        {"dev0,dev1", Code(ErrorCode::DeviceOffline), nullptr},
        {"ip:127.0.0.6", Code(ErrorCode::DeviceOffline), nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QmDaqGetChannels(c.device, buffer, sizeof buffer), c.code) << (c.device ? c.device : "null");
        // Failing cases carry no text, and the buffer is not checked for them.
        if (c.text) {
            EXPECT_STREQ(buffer, c.text);
        }
    }
}

TEST_F(Exports, AddDeviceChecksTheAddressAndPassesTheProbeResultOn)
{
    // The leading zero is refused locally; the scanner's single recorded request shows that it was
    // never asked.
    EXPECT_EQ(QmDaqAddDevice("10.0.0.01"), Code(ErrorCode::InvalidIpv4Address));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "it is not a valid IPv4 address.");
    EXPECT_EQ(QmDaqL1AddDevice("10.0.0.1"), Code(ErrorCode::IioError));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "-16");
    EXPECT_EQ(scanner_.Requests(), std::vector<std::string>{"QmDaqAddDevice,10.0.0.1"});
}

TEST_F(Exports, TaskServerRequestsAndTheDisplay)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // "a,bc" has 4 characters, plus the NUL, which gives 5.
    EXPECT_EQ(QmDaqL1GetTasks(nullptr, 0), 5);
    // 4 bytes cannot hold the NUL, and the 'x' check shows the buffer is left untouched.
    EXPECT_EQ(QmDaqGetTasks(buffer, 4), Code(ErrorCode::BufferTooSmall));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(QmDaqGetTasks(buffer, 5), 5);
    EXPECT_STREQ(buffer, "a,bc");

    EXPECT_EQ(QmDaqL1CreateTask("t"), 0);
    // "dev1/ain0:1" is sent as the two channels dev1/AIN0 and dev1/AIN1, in upper case.
    EXPECT_EQ(QmDaqL1SetTaskAttribute("t", "Channels", "dev1/ain0:1"), 0);
    EXPECT_EQ(QmDaqGetTaskAttribute("t", "Channels", buffer, sizeof buffer), Code(ErrorCode::TaskNotFound));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "the task does not exist.");
    EXPECT_EQ(QmDaqL1StartTask("t"), Code(ErrorCode::TaskAlreadyStarted));
    EXPECT_EQ(QmDaqL1StopTask("t"), Code(ErrorCode::TaskNotFound));
    EXPECT_EQ(QmDaqL1ClearTask("t"), 0);
    const auto texts = tasks_.Requests();
    // Indices 0 to 2 are the three list reads, so even the read refused for size asked the server.
    // Then come create, set, get, start, stop, the state query and clear.
    ASSERT_EQ(texts.size(), 10u);
    const std::string pid = std::to_string(::getpid());
    // Only the prefix is checked: the task name, the caller's process id and a slash.
    EXPECT_EQ(texts[3].rfind("QmDaqCreateTask,t," + pid + ",/", 0), 0u) << texts[3];
    // Channel settings, start, stop and clear name the caller; a task of this program that the
    // daemon does not have is asked after.
    EXPECT_EQ(Since(texts, 4), (std::vector<std::string>{"QmDaqSetTaskAttributes,t,Channels,dev1/AIN0,dev1/AIN1," + pid,
                                                         "QmDaqGetTaskAttributes,t,Channels", "QmDaqStartTask,t," + pid,
                                                         "QmDaqStopTask,t," + pid, "QmDaqGetTaskState,t," + pid,
                                                         "QmDaqClearTask,t," + pid}));

    EXPECT_EQ(QmDaqAssistantDisplay("Show", "Hide"), 0);
    // A null first argument is sent as an empty field.
    EXPECT_EQ(QmDaqL1AssistantDisplay(nullptr, "Show"), 0);
    // The comma makes the call fail before sending, so the display sees only two requests.
    EXPECT_EQ(QmDaqL1AssistantDisplay("Show,Hide", "Show"), Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(display_.Requests(),
              (std::vector<std::string>{"QmDaqAssistantDisplay,Show,Hide", "QmDaqAssistantDisplay,,Show"}));
}

TEST_F(Exports, LastErrorTextBelongsToTheCallingThread)
{
    EXPECT_EQ(QmDaqGetDeviceAttribute("nodev", "Address", nullptr, 0), Code(ErrorCode::DeviceOffline));
    // The pointer is kept and read again after the other thread's calls, so it must stay valid and
    // unchanged.
    const char* mine = QmDaqGetLastErrorInfo();
    EXPECT_STREQ(mine, "the device is not online.");
    std::string other;
    std::thread([&] {
        // A payload is not an error text.
        EXPECT_GT(QmDaqGetChannels("dev2", nullptr, 0), 0);
        other = QmDaqGetLastErrorInfo();
        // A failing call in the other thread must not overwrite this thread's text.
        EXPECT_EQ(QmDaqAddDevice("x"), Code(ErrorCode::InvalidIpv4Address));
        (void)QmDaqGetLastErrorInfo();
    }).join();
    EXPECT_EQ(other, "success.");
    // Another thread's calls leave this thread's text as it was.
    EXPECT_STREQ(mine, "the device is not online.");
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "the device is not online.");
}

}  // namespace
