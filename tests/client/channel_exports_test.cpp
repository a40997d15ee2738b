// The channel exports of libqmdaq.so against a scripted daemon: the settings
// each creator keeps for the task's start, in order, the task's "Channels",
// argument and channel errors that send nothing, and channel creation from
// two threads at once.
#include <clocale>
#include <cmath>
#include <limits>
#include <thread>

#include <unistd.h>

#include "task_layer_fixture.h"

namespace {

using qm_test::Item;
using qm_test::Settings;
using qm_test::Since;
using qm_test::Text;

// Builds the text the scripted device records for a device-attribute write, so expected request
// lists can be compared with what Dev0Since() and Dev1Since() return. The fields are joined with
// commas and nothing is escaped, so a value that holds a comma would shift the fields.
std::string SetDevice(const std::string& attribute, const std::string& value)
{
    return "QmDaqSetDeviceAttribute," + attribute + "," + value;
}

// Same comma-joined form for a per-channel write. The channel is given as the daemon sees it,
// upper case and without the device prefix, e.g. "MIN0", not "dev0/min0".
std::string SetChannel(const std::string& channel, const std::string& attribute, const std::string& value)
{
    return "QmDaqSetDeviceChannelAttribute," + channel + "," + attribute + "," + value;
}

// The read form of a channel attribute. It takes no value, and SetReply keys the scripted answer
// on this exact text.
std::string GetChannel(const std::string& channel, const std::string& attribute)
{
    return "QmDaqGetDeviceChannelAttribute," + channel + "," + attribute;
}

// What an untimed, untriggered input task of dev0 ends its settings with.
const std::vector<std::string> kUntimed = {Item("dev0", "", "TransferMode", "Online"),
                                           Item("dev0", "", "TriggerMode", "Default"),
                                           Item("dev0", "", "PretriggerSampleSize", "0")};

// a is taken by value, so the caller's list is copied and only that copy grows. Callers use it to
// append the fixed kUntimed tail after the per-channel settings.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using ChannelExports = qm_test::TaskLayer;

TEST_F(ChannelExports, VoltageChannelsOfARange)
{
    // Lower-case "ai0" is upper-cased to AI0 before the prefix check. It is refused because an
    // analog input needs the AIN prefix, and the message reports the upper-cased name.
    Create("t");
    EXPECT_EQ(QmDaqCreateAIVoltageChan("t", "dev0/ai0:2", "", 0, -10, 10, 0, ""),
              Code(ErrorCode::InvalidChannelFormat));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "channel dev0/AI0 is not an analog input channel");
    EXPECT_TRUE(NothingSent());

    // "ain0:2" is an inclusive range and expands to AIN0, AIN1 and AIN2. Null names and units
    // pointers are accepted here just like empty strings.
    EXPECT_EQ(QmDaqCreateAIVoltageChan("t", "dev0/ain0:2", nullptr, 0, -10, 10, 0, nullptr), 0)
        << QmDaqGetLastErrorInfo();
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "success.");
    // Nothing reaches the device before the task starts.
    EXPECT_TRUE(Dev0Since().empty());
    // The Channels request ends with the caller's process id, so the expected text is built from
    // getpid() at run time.
    EXPECT_EQ(TaskSince(), std::vector<std::string>{"QmDaqSetTaskAttributes,t,Channels,dev0/AIN0,dev0/AIN1,dev0/AIN2," +
                                                    std::to_string(::getpid())});

    // More channels: the daemon gets the whole list, old ones first.
    Mark();
    // Input type 1 becomes Differential. The range -500..200 with units 1 yields InputRange
    // 0.500000 at the start: the larger magnitude, 500, is divided by 1000.
    EXPECT_EQ(QmDaqCreateAIVoltageChan("t", "dev0/AIN3", "last", 1, -500, 200, 1, "mV"), 0);
    EXPECT_TRUE(Dev0Since().empty());
    EXPECT_EQ(TaskSince(),
              std::vector<std::string>{"QmDaqSetTaskAttributes,t,Channels,dev0/AIN0,dev0/AIN1,dev0/AIN2,dev0/AIN3," +
                                       std::to_string(::getpid())});
    // The start carries every channel's settings, in creation order.
    EXPECT_EQ(StartSettings("t"),
              Settings(Concat(
                  {Item("dev0", "AIN0", "InputType", "SingleEnded"), Item("dev0", "AIN0", "InputRange", "10.000000"),
                   Item("dev0", "AIN1", "InputType", "SingleEnded"), Item("dev0", "AIN1", "InputRange", "10.000000"),
                   Item("dev0", "AIN2", "InputType", "SingleEnded"), Item("dev0", "AIN2", "InputRange", "10.000000"),
                   Item("dev0", "AIN3", "InputType", "Differential"), Item("dev0", "AIN3", "InputRange", "0.500000")},
                  kUntimed)));
    // Even computing the start settings sends nothing to the device.
    EXPECT_TRUE(Dev0Since().empty());
}

TEST_F(ChannelExports, EveryCreatorsWrites)
{
    Create("in");
    // The shunt reply is scripted before the current channel is made, because creating it reads
    // Rsense from the device.
    dev0_.SetReply(GetChannel("AIN0", "Rsense"), Text("250"));
    // Range 0..0.02 at units 0 with Rsense 250 yields InputRange 5.000000, since 0.02 × 250 = 5.
    EXPECT_EQ(QmDaqCreateAICurrentChan("in", "dev0/ain0", "", 0, 0, 0.02, 0, ""), 0) << QmDaqGetLastErrorInfo();
    // Excitation 1 gives input type IEPE and excitation 0 (next line) gives PE. Each accel channel
    // keeps its sensitivity, printed with six decimals.
    EXPECT_EQ(QmDaqCreateAIAccelChan("in", "dev0/ain1", "", 0, -50, 50, 3, 0.1, 1, ""), 0) << QmDaqGetLastErrorInfo();
    EXPECT_EQ(QmDaqCreateAIAccelChan("in", "dev0/ain2", "", 0, -50, 50, 0, 2.5, 0, ""), 0) << QmDaqGetLastErrorInfo();
    // Names "a,b" pair one to one with the two listed digital channels. Digital and miscellaneous
    // channels add nothing to the start settings checked below.
    EXPECT_EQ(QmDaqCreateDIChan("in", "dev0/din1,dev0/din2", "a,b", 0x0F), 0) << QmDaqGetLastErrorInfo();
    EXPECT_EQ(QmDaqCreateMIChan("in", "dev0/min0", "", "VirtualCounter", 1000), 0) << QmDaqGetLastErrorInfo();
    // The shunt is read; a counter's source is written at its creation.
    EXPECT_EQ(Dev0Since(),
              (std::vector<std::string>{GetChannel("AIN0", "Rsense"), SetChannel("MIN0", "Source", "VirtualCounter"),
                                        SetDevice("VirtualCounter", "0"), SetDevice("VirtualCounterMax", "1000")}));
    // Only the last Channels request is checked. It lists every channel of every creator in
    // creation order, ending with the process id.
    EXPECT_EQ(TaskSince().back(),
              "QmDaqSetTaskAttributes,in,Channels,dev0/AIN0,dev0/AIN1,dev0/AIN2,dev0/DIN1,dev0/DIN2,dev0/MIN0," +
                  std::to_string(::getpid()));
    EXPECT_EQ(
        StartSettings("in"),
        Settings(Concat(
            {Item("dev0", "AIN0", "InputType", "Current"), Item("dev0", "AIN0", "InputRange", "5.000000"),
             Item("dev0", "AIN1", "InputType", "IEPE"), Item("dev0", "AIN1", "AccelSensitivity", "0.100000"),
             Item("dev0", "AIN1", "InputRange", "10.000000"), Item("dev0", "AIN2", "InputType", "PE"),
             Item("dev0", "AIN2", "AccelSensitivity", "2.500000"), Item("dev0", "AIN2", "InputRange", "10.000000")},
            kUntimed)));

    // Output channels: no device writes at all, and no settings with the start.
    Create("out");
    // Range -5000..5000 with units 1. An output task gets no device writes at creation and no
    // settings at its start, so StartSettings is empty.
    EXPECT_EQ(QmDaqCreateAOVoltageChan("out", "dev1/aout0:1", "", -5000, 5000, 1, ""), 0) << QmDaqGetLastErrorInfo();
    EXPECT_TRUE(Dev1Since().empty());
    EXPECT_EQ(TaskSince(), std::vector<std::string>{"QmDaqSetTaskAttributes,out,Channels,dev1/AOUT0,dev1/AOUT1," +
                                                    std::to_string(::getpid())});
    EXPECT_EQ(StartSettings("out"), "");

    // A maximum is written as an unsigned 32-bit number.
    Create("m");
    // A maximum of -1 reaches the device as 4294967295 (2^32 − 1), the same 32 bits read as
    // unsigned. The check looks only at the counter reset and the maximum, not the Source write
    // before them.
    EXPECT_EQ(QmDaqCreateMIChan("m", "dev1/min0", "", "Counter", -1), 0);
    EXPECT_EQ(Since(Dev1Since(), 1),
              (std::vector<std::string>{SetDevice("Counter", "0"), SetDevice("CounterMax", "4294967295")}));
}

TEST_F(ChannelExports, ArgumentAndChannelErrorsSendNothing)
{
    // NaN and infinity are used to show that non-finite bounds and sensitivities are refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The "out" task becomes an output task through its first channel. After that, any input
    // creator on it fails with InvalidArgument.
    Create("out");
    ASSERT_EQ(QmDaqCreateAOVoltageChan("out", "dev0/aout0", "", -10, 10, 0, ""), 0);
    // "used" holds dev0's AIN0 and DIN1, so any other task that names either one gets
    // ChannelInUse.
    Create("used");
    ASSERT_EQ(QmDaqCreateAIVoltageChan("used", "dev0/ain0", "", 0, -10, 10, 0, ""), 0);
    ASSERT_EQ(QmDaqCreateDIChan("used", "dev0/din1", "", 1), 0);
    Create("t");
    const struct {
        const char* what;
        int rc;
        ErrorCode code;
    } cases[] = {
        {"no entry", QmDaqCreateAIVoltageChan("never", "dev0/ain1", "", 0, -10, 10, 0, ""), ErrorCode::TaskNotFound},
        {"output task", QmDaqCreateAIVoltageChan("out", "dev0/ain1", "", 0, -10, 10, 0, ""),
         ErrorCode::InvalidArgument},
        {"input on output", QmDaqCreateDIChan("out", "dev0/din2", "", 1), ErrorCode::InvalidArgument},
        {"output on input", QmDaqCreateAOVoltageChan("used", "dev0/aout1", "", -1, 1, 0, ""),
         ErrorCode::InvalidArgument},
        {"empty list", QmDaqCreateAIVoltageChan("t", "", "", 0, -10, 10, 0, ""), ErrorCode::ArgumentEmpty},
        {"null list", QmDaqCreateDIChan("t", nullptr, "", 1), ErrorCode::ArgumentEmpty},
        {"two names for three", QmDaqCreateAIVoltageChan("t", "dev0/ain1:3", "a,b", 0, -10, 10, 0, ""),
         ErrorCode::ArgumentCountMismatch},
        {"range beyond the bound", QmDaqCreateAIVoltageChan("t", "dev0/ain0:99999", "", 0, -10, 10, 0, ""),
         ErrorCode::InvalidChannelFormat},
        {"bound beyond int32", QmDaqCreateAIVoltageChan("t", "dev0/ain0:4294967296", "", 0, -10, 10, 0, ""),
         ErrorCode::InvalidChannelFormat},
        {"used voltage", QmDaqCreateAIVoltageChan("t", "dev0/ain1,dev0/ain0", "", 0, -10, 10, 0, ""),
         ErrorCode::ChannelInUse},
        {"used current", QmDaqCreateAICurrentChan("t", "dev0/ain0", "", 0, 0, 1, 0, ""), ErrorCode::ChannelInUse},
        {"used digital", QmDaqCreateDIChan("t", "dev0/din1", "", 1), ErrorCode::ChannelInUse},
        {"used output", QmDaqCreateAOVoltageChan("t", "dev0/aout0", "", -1, 1, 0, ""), ErrorCode::ChannelInUse},
        {"used misc", QmDaqCreateMIChan("t", "dev0/ain0", "", "X", 1), ErrorCode::ChannelInUse},
        {"voltage input type 2", QmDaqCreateAIVoltageChan("t", "dev0/ain1", "", 2, -10, 10, 0, ""),
         ErrorCode::InvalidArgument},
        {"voltage input type -1", QmDaqCreateAIVoltageChan("t", "dev0/ain1", "", -1, -10, 10, 0, ""),
         ErrorCode::InvalidArgument},
        {"voltage min = max", QmDaqCreateAIVoltageChan("t", "dev0/ain1", "", 0, 10, 10, 0, ""),
         ErrorCode::InvalidArgument},
        {"voltage NaN min", QmDaqCreateAIVoltageChan("t", "dev0/ain1", "", 0, nan, 10, 0, ""),
         ErrorCode::InvalidArgument},
        {"voltage infinite max", QmDaqCreateAIVoltageChan("t", "dev0/ain1", "", 0, -10, inf, 0, ""),
         ErrorCode::InvalidArgument},
        {"voltage units 3", QmDaqCreateAIVoltageChan("t", "dev0/ain1", "", 0, -10, 10, 3, ""),
         ErrorCode::InvalidArgument},
        {"voltage units -1", QmDaqCreateAIVoltageChan("t", "dev0/ain1", "", 0, -10, 10, -1, ""),
         ErrorCode::InvalidArgument},
        {"current input type 1", QmDaqCreateAICurrentChan("t", "dev0/ain1", "", 1, 0, 1, 0, ""),
         ErrorCode::InvalidArgument},
        {"current min > max", QmDaqCreateAICurrentChan("t", "dev0/ain1", "", 0, 1, 0, 0, ""),
         ErrorCode::InvalidArgument},
        {"current units 3", QmDaqCreateAICurrentChan("t", "dev0/ain1", "", 0, 0, 1, 3, ""), ErrorCode::InvalidArgument},
        {"accel input type 1", QmDaqCreateAIAccelChan("t", "dev0/ain1", "", 1, -1, 1, 0, 1, 0, ""),
         ErrorCode::InvalidArgument},
        {"accel min = max", QmDaqCreateAIAccelChan("t", "dev0/ain1", "", 0, 1, 1, 0, 1, 0, ""),
         ErrorCode::InvalidArgument},
        {"accel excitation 2", QmDaqCreateAIAccelChan("t", "dev0/ain1", "", 0, -1, 1, 0, 1, 2, ""),
         ErrorCode::InvalidArgument},
        {"accel excitation -1", QmDaqCreateAIAccelChan("t", "dev0/ain1", "", 0, -1, 1, 0, 1, -1, ""),
         ErrorCode::InvalidArgument},
        {"accel units 4", QmDaqCreateAIAccelChan("t", "dev0/ain1", "", 0, -1, 1, 4, 1, 0, ""),
         ErrorCode::InvalidArgument},
        {"accel NaN sensitivity", QmDaqCreateAIAccelChan("t", "dev0/ain1", "", 0, -1, 1, 0, nan, 0, ""),
         ErrorCode::InvalidArgument},
        {"output min = max", QmDaqCreateAOVoltageChan("t", "dev0/aout1", "", 5, 5, 0, ""), ErrorCode::InvalidArgument},
        // An output's range is checked before the used channel.
        {"output range first", QmDaqCreateAOVoltageChan("t", "dev0/aout0", "", 5, 5, 0, ""),
         ErrorCode::InvalidArgument},
        {"output units 3", QmDaqCreateAOVoltageChan("t", "dev0/aout1", "", -5, 5, 3, ""), ErrorCode::InvalidArgument},
        {"misc without source", QmDaqCreateMIChan("t", "dev0/min0", "", "", 1), ErrorCode::InvalidArgument},
        {"misc source with comma", QmDaqCreateMIChan("t", "dev0/min0", "", "A,B", 1), ErrorCode::InvalidArgument},
        // Channel forms and prefixes, of any channel of the list.
        {"no device", QmDaqCreateAIVoltageChan("t", "ain1", "", 0, -10, 10, 0, ""), ErrorCode::InvalidChannelFormat},
        {"empty item", QmDaqCreateAIVoltageChan("t", "dev0/ain1,,dev0/ain2", "", 0, -10, 10, 0, ""),
         ErrorCode::InvalidChannelFormat},
        {"three fields", QmDaqCreateAIVoltageChan("t", "dev0/ain1/x", "", 0, -10, 10, 0, ""),
         ErrorCode::InvalidChannelFormat},
        {"digital as voltage", QmDaqCreateAIVoltageChan("t", "dev0/ain1,dev0/din2", "", 0, -10, 10, 0, ""),
         ErrorCode::InvalidChannelFormat},
        {"short name", QmDaqCreateAICurrentChan("t", "dev0/ai", "", 0, 0, 1, 0, ""), ErrorCode::InvalidChannelFormat},
        {"analog as digital", QmDaqCreateDIChan("t", "dev0/din2,dev0/ain1", "", 1), ErrorCode::InvalidChannelFormat},
        {"analog as misc", QmDaqCreateMIChan("t", "dev0/ain1", "", "X", 1), ErrorCode::InvalidArgument},
        {"input as output", QmDaqCreateAOVoltageChan("t", "dev0/ain1", "", -1, 1, 0, ""), ErrorCode::InvalidArgument},
        {"output prefix cut", QmDaqCreateAOVoltageChan("t", "dev0/aou", "", -1, 1, 0, ""), ErrorCode::InvalidArgument},
        // The task's whole list must pass the daemon's check: one device, no
        // channel twice.
        {"two devices", QmDaqCreateAIVoltageChan("t", "dev0/ain1,dev1/ain1", "", 0, -10, 10, 0, ""),
         ErrorCode::InvalidChannelFormat},
        {"one channel twice", QmDaqCreateAIAccelChan("t", "dev0/ain1,dev0/ain1", "", 0, -1, 1, 0, 1, 0, ""),
         ErrorCode::InvalidChannelFormat},
    };
    // Every case ran before this point; none of them reached the daemon.
    for (const auto& c : cases)
        EXPECT_EQ(c.rc, Code(c.code)) << c.what;
    // The streamed counts only appear on failure. They show how many requests slipped through to
    // each server.
    EXPECT_TRUE(NothingSent()) << Dev0Since().size() << " device requests, " << TaskSince().size() << " task requests";
}

// Each case is a lambda rather than a stored result, because the last-error text is overwritten by
// the next call and has to be read right after its own call.
TEST_F(ChannelExports, MessagesNameTheChannelAndTheTask)
{
    // "out" is made an output task first, so the first case can check the message naming a task
    // already used for another function.
    Create("out");
    ASSERT_EQ(QmDaqCreateAOVoltageChan("out", "dev0/aout0", "", -10, 10, 0, ""), 0);
    Create("t");
    const struct {
        std::function<int()> call;
        const char* message;
    } cases[] = {
        {[] { return QmDaqCreateAIVoltageChan("out", "dev0/ain1", "", 0, -10, 10, 0, ""); },
         "task \"out\" has been already used for another function"},
        {[] { return QmDaqCreateAIVoltageChan("t", "dev0/ain1,dev0/din2", "", 0, -10, 10, 0, ""); },
         "channel dev0/DIN2 is not an analog input channel"},
        {[] { return QmDaqCreateAICurrentChan("t", "dev0/ai", "", 0, 0, 1, 0, ""); },
         "channel dev0/AI is not an analog input channel"},
        {[] { return QmDaqCreateDIChan("t", "dev0/din2,dev0/ain1", "", 1); },
         "channel dev0/AIN1 is not a digital input channel"},
        {[] { return QmDaqCreateMIChan("t", "dev0/ain1", "", "X", 1); },
         "channel dev0/AIN1 is not a miscellaneous input channel"},
        {[] { return QmDaqCreateAOVoltageChan("t", "dev0/ain1", "", -1, 1, 0, ""); },
         "channel dev0/AIN1 is not a analog output channel"},
        {[] { return QmDaqCreateAOVoltageChan("t", "dev0/aout0", "", -1, 1, 0, ""); },
         "channel dev0/AOUT0 has been already used"},
        {[] { return QmDaqCreateAIVoltageChan("t", "ain1", "", 0, -10, 10, 0, ""); },
         "the format of the specified channels is incorrect."},
        {[] { return QmDaqCreateAIVoltageChan("t", "dev0/ain1:3", "a,b", 0, -10, 10, 0, ""); },
         "argument number not match."},
        {[] { return QmDaqCreateAIVoltageChan("t", "", "", 0, -10, 10, 0, ""); }, "argument is empty."},
        {[] { return QmDaqCreateAIVoltageChan("never", "dev0/ain1", "", 0, -10, 10, 0, ""); },
         "the task does not exist."},
    };
    for (const auto& c : cases) {
        // Only the sign of the code is checked here. The exact codes for these inputs are covered
        // by ArgumentAndChannelErrorsSendNothing.
        EXPECT_LT(c.call(), 0) << c.message;
        EXPECT_STREQ(QmDaqGetLastErrorInfo(), c.message);
    }
}

// The shunt resistance is read from every channel before anything is
// written; a text that is no resistance above 0 refuses the creation.
TEST_F(ChannelExports, CurrentChannelsNeedAUsableShuntResistance)
{
    // AIN0's shunt stays at 100 throughout. With 0..20 at units 1 this gives 20 / 1000 × 100 = 2,
    // i.e. InputRange 2.000000, while AIN1's shunt varies per case.
    Create("t");
    dev0_.SetReply(GetChannel("AIN0", "Rsense"), Text("100"));
    const struct {
        const char* text;
        // Accepted examples: 250 gives 0.02 × 250 = 5, " 12.5\n" gives 0.25, and "1e3" gives 20.
        // So surrounding whitespace and exponent form are accepted. Trailing units, hex, overflow,
        // zero, negatives, NaN and infinity are not.
        const char* range;  // of (0, 20 mA), units 1; nullptr: refused
    } cases[] = {
        {"250", "5.000000"}, {" 12.5\n", "0.250000"}, {"1e3", "20.000000"}, {"abc", nullptr},
        {"", nullptr},       {"0", nullptr},          {"-5", nullptr},      {"nan", nullptr},
        {"inf", nullptr},    {"1e999", nullptr},      {"12ohm", nullptr},   {"0x10", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dev0_.SetReply(GetChannel("AIN1", "Rsense"), Text(c.text));
        // Mark starts a fresh window, so Dev0Since and TaskSince only hold this case's requests.
        Mark();
        const int rc = QmDaqCreateAICurrentChan("t", "dev0/ain0:1", "", 0, 0, 20, 1, "");
        if (c.range) {
            EXPECT_EQ(rc, 0) << QmDaqGetLastErrorInfo();
            // Both shunt reads happen before anything else, in channel order.
            EXPECT_EQ(Dev0Since(),
                      (std::vector<std::string>{GetChannel("AIN0", "Rsense"), GetChannel("AIN1", "Rsense")}));
            EXPECT_EQ(StartSettings("t"),
                      Settings(Concat(
                          {Item("dev0", "AIN0", "InputType", "Current"), Item("dev0", "AIN0", "InputRange", "2.000000"),
                           Item("dev0", "AIN1", "InputType", "Current"), Item("dev0", "AIN1", "InputRange", c.range)},
                          kUntimed)));
            // Stop and clear then re-create "t" so AIN0 and AIN1 are free again. Otherwise the
            // next case would fail with ChannelInUse instead of testing the shunt text.
            ASSERT_EQ(QmDaqStopTask("t"), 0);
            ASSERT_EQ(QmDaqClearTask("t"), 0);
            Create("t");
        } else {
            EXPECT_EQ(rc, Code(ErrorCode::InvalidArgument));
            // The message quotes the reply exactly as received, including leading spaces and
            // newlines.
            EXPECT_EQ(std::string(QmDaqGetLastErrorInfo()), std::string("channel dev0/AIN1: \"Rsense\" is \"") +
                                                                c.text + "\", not a shunt resistance above 0.");
            EXPECT_EQ(Dev0Since(),
                      (std::vector<std::string>{GetChannel("AIN0", "Rsense"), GetChannel("AIN1", "Rsense")}));
            // A refused shunt stops the creation before the Channels request, so the task server
            // sees nothing.
            EXPECT_TRUE(TaskSince().empty());
        }
    }
    // A device without the attribute: its result.
    dev0_.SetReply(GetChannel("AIN1", "Rsense"), make_invoke_result(ErrorCode::NoSuchChannelAttribute));
    // After the loop "t" has no channels, because the last case was refused. The device's own
    // error code is returned unchanged as the creation's result.
    EXPECT_EQ(QmDaqCreateAICurrentChan("t", "dev0/ain1", "", 0, 0, 20, 1, ""), Code(ErrorCode::NoSuchChannelAttribute));
    // A text that does not fit 32 bytes.
    dev0_.SetReply(GetChannel("AIN1", "Rsense"), Text(std::string(32, '1')));
    // A 32-character reply is refused with BufferTooSmall rather than being parsed.
    EXPECT_EQ(QmDaqCreateAICurrentChan("t", "dev0/ain1", "", 0, 0, 20, 1, ""), Code(ErrorCode::BufferTooSmall));
}

// A request that fails ends the creation with its result; the definition
// stays as it was, so the channels are still free.
TEST_F(ChannelExports, AFailedWriteLeavesTheDefinitionUnchanged)
{
    // The failures are ordered by how far a creation gets. Each one is reset to success
    // afterwards, so the next case passes the earlier steps: the Source write, then the maximum
    // write, then the task server's Channels request.
    Create("t");
    const struct {
        std::string request;
        bool task_server;
    } failures[] = {
        {SetChannel("MIN0", "Source", "Counter"), false},
        {SetDevice("CounterMax", "5"), false},
        {"QmDaqSetTaskAttributes", true},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.request);
        // Task-server replies are set with Reply, and device replies on dev0_ through SetReply.
        if (f.task_server)
            Reply(f.request, {Code(ErrorCode::ChannelsUnavailable), "not all there"});
        else
            dev0_.SetReply(f.request, {Code(ErrorCode::NoSuchChannelAttribute), "not all there"});
        EXPECT_EQ(QmDaqCreateMIChan("t", "dev0/min0", "", "Counter", 5),
                  f.task_server ? Code(ErrorCode::ChannelsUnavailable) : Code(ErrorCode::NoSuchChannelAttribute));
        // The failing reply's own message becomes the last-error text.
        EXPECT_STREQ(QmDaqGetLastErrorInfo(), "not all there");
        if (f.task_server)
            Reply(f.request, {0, "success."});
        else
            dev0_.SetReply(f.request, {0, "success."});
    }
    // Nothing recorded: the task is still of no kind.
    EXPECT_EQ(QmDaqCreateAOVoltageChan("t", "dev0/aout0", "", -1, 1, 0, ""), 0) << QmDaqGetLastErrorInfo();
}

// Two threads adding channels to one task: the daemon's list and the
// library's end in the same order, every channel in both.
TEST_F(ChannelExports, ChannelsAddedFromTwoThreadsAtOnce)
{
    // Five rounds give the two threads several chances to interleave. Each round uses a new task
    // name and clears it at the end, so channels from the last round are not still in use.
    for (int round = 0; round < 5; ++round) {
        const std::string task = "t" + std::to_string(round);
        Create(task);
        std::thread a(
            [&] { EXPECT_EQ(QmDaqCreateAIVoltageChan(task.c_str(), "dev0/ain0:1", "", 0, -1, 1, 0, ""), 0); });
        std::thread b([&] { EXPECT_EQ(QmDaqCreateDIChan(task.c_str(), "dev0/din1:2", "", 1), 0); });
        a.join();
        b.join();
        const auto sent = TaskSince();
        // Each creation sends one Channels request, so exactly two arrive, and the second carries
        // all four channels.
        ASSERT_EQ(sent.size(), 2u);
        const std::string prefix = "QmDaqSetTaskAttributes," + task + ",Channels,";
        const std::string caller = "," + std::to_string(::getpid());
        // The size guard keeps the substr calls below from running past the start of a short
        // reply.
        ASSERT_TRUE(sent[0].size() > caller.size() && sent[1].size() > prefix.size() + caller.size());
        ASSERT_EQ(sent[1].substr(sent[1].size() - caller.size()), caller);
        // Strips the prefix and the trailing ",pid" to leave only the channel list.
        const std::string last = sent[1].substr(prefix.size(), sent[1].size() - prefix.size() - caller.size());
        EXPECT_TRUE(last == "dev0/AIN0,dev0/AIN1,dev0/DIN1,dev0/DIN2" ||
                    last == "dev0/DIN1,dev0/DIN2,dev0/AIN0,dev0/AIN1")
            << last;
        // Both two-channel halves are 19 characters long ("dev0/AIN0,dev0/AIN1"). The first
        // request must hold exactly the half that leads the final list, which shows the daemon
        // received the additions in the library's order.
        EXPECT_EQ(sent[0], prefix + last.substr(0, 19) + caller) << "the first list is the start of the second";
        // Clearing frees the four channels for the next round's task.
        ASSERT_EQ(QmDaqClearTask(task.c_str()), 0);
    }
}

}  // namespace
