// The scaled data exports of libqmdaq.so against a scripted daemon: values
// read converted per channel in both layouts, values written converted to
// device units, argument errors (NaN and infinite values too) that send
// nothing, a daemon task whose channels are not those created here; and
// numbers written to devices the same under a comma-decimal locale.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "task_layer_fixture.h"
#include "tests/common/output_block.h"

namespace {

using namespace std::chrono_literals;
using qm_test::Collector;
using qm_test::StartReply;
using qm_test::Text;

constexpr double kTwo63 = 9223372036854775808.0;

std::string SetChannel(const std::string& channel, const std::string& attribute, const std::string& value)
{
    return "QmDaqSetDeviceChannelAttribute," + channel + "," + attribute + "," + value;
}

class DataExports : public qm_test::TaskLayer {
protected:
    // AIN0, AIN1 in millivolts (-10 V..10 V) and DIN1 with mask 0x0F, started
    // continuous with the channels the daemon lists.
    void StartInputTask(const std::string& listed)
    {
        Create("in");
        ASSERT_EQ(QmDaqCreateAIVoltageChan("in", "dev0/ain0:1", "", 0, -10000, 10000, 1, ""), 0);
        ASSERT_EQ(QmDaqCreateDIChan("in", "dev0/din1", "", 0x0F), 0);
        Reply("QmDaqStartTask", {0, StartReply({{"dev0", listed}}, {}, 1000000, 1000000)});
        ASSERT_EQ(QmDaqStartTask("in"), 0) << QmDaqGetLastErrorInfo();
    }
    // AOUT0, AOUT1 in millivolts, -5 V..5 V.
    void StartOutputTask(const std::string& listed)
    {
        Create("out");
        ASSERT_EQ(QmDaqCreateAOVoltageChan("out", "dev0/aout0:1", "", -5000, 5000, 1, ""), 0);
        Reply("QmDaqStartTask", {0, StartReply({}, {{"dev0", listed}})});
        ASSERT_EQ(QmDaqStartTask("out"), 0) << QmDaqGetLastErrorInfo();
        Mark();
    }
};

TEST_F(DataExports, ReadValuesAreScaledPerChannelInBothLayouts)
{
    double data[9];
    EXPECT_EQ(QmDaqGetTaskData("never", data, 1, 0, 0), Code(ErrorCode::TaskHasNoChannel));
    Create("bare");
    EXPECT_EQ(QmDaqGetTaskData("bare", data, 1, 0, 0), Code(ErrorCode::TaskHasNoChannel));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "the task did not specify any channel.");

    Collector collector("in", "dev0", {"AIN0", "AIN1", "DIN1"});
    StartInputTask("AIN0,AIN1,DIN1");
    EXPECT_EQ(QmDaqGetTaskData("in", data, 1, 2, 0), Code(ErrorCode::InvalidFillMode));
    EXPECT_EQ(QmDaqGetTaskData("in", data, -1, 0, 0), Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(QmDaqGetTaskData("in", nullptr, 1, 0, 0), Code(ErrorCode::InvalidArgument));

    collector.Send(0, 0, 0, {0.5, 1.5, -20});
    collector.Send(1, 0, 0, {0.001, 0.002, 0.003});
    collector.Send(2, 0, 0, {255.9, -1, kTwo63});
    // Interleaved: sample i of channel c at data[i * 3 + c].
    std::fill(std::begin(data), std::end(data), -7.0);
    ASSERT_EQ(QmDaqGetTaskData("in", data, 2, 0, 5.0), 2) << QmDaqGetLastErrorInfo();
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "success.");
    const double interleaved[] = {500, 1, 15, 1500, 2, 15, -7};
    for (int i = 0; i < 7; ++i)
        EXPECT_DOUBLE_EQ(data[i], interleaved[i]) << i;

    // Grouped, a short read: the delivered count is the stride.
    collector.Send(0, 1, 0, {0.25});
    collector.Send(1, 1, 0, {-0.25});
    collector.Send(2, 1, 0, {3});
    std::fill(std::begin(data), std::end(data), -7.0);
    ASSERT_EQ(QmDaqGetTaskData("in", data, 3, 1, 0.5), 2);
    const double grouped[] = {-10000, 250, 3, -250, 0, 3, -7};
    for (int i = 0; i < 7; ++i)
        EXPECT_DOUBLE_EQ(data[i], grouped[i]) << i;

    // Nothing more: 0 and the array untouched.
    data[0] = -7.0;
    EXPECT_EQ(QmDaqGetTaskData("in", data, 3, 1, 0.05), 0);
    EXPECT_EQ(data[0], -7.0);
}

// The daemon's task lists other channels than were created here (its
// "Channels" were changed through the lower layer): values cannot be laid
// out, and none are written.
TEST_F(DataExports, AStartedTaskWithOtherChannelsIsRefused)
{
    for (const char* listed : {"AIN1,AIN0,DIN1", "AIN0,AIN1", "AIN0,AIN1,DIN1,AIN2"}) {
        SCOPED_TRACE(listed);
        StartInputTask(listed);
        double data[12];
        std::fill(std::begin(data), std::end(data), -7.0);
        EXPECT_EQ(QmDaqGetTaskData("in", data, 3, 0, 0.05), Code(ErrorCode::InvalidArgument));
        EXPECT_STREQ(QmDaqGetLastErrorInfo(),
                     "the channels of task \"in\" in the daemon are not those created for it here.");
        EXPECT_EQ(data[0], -7.0);
        ASSERT_EQ(QmDaqClearTask("in"), 0);
    }
    StartOutputTask("AOUT1,AOUT0");
    const double values[2] = {1, 2};
    EXPECT_EQ(QmDaqSetTaskData("out", values, 1, 0, 1, 1.0), Code(ErrorCode::InvalidArgument));
    EXPECT_TRUE(NothingSent());
}

TEST_F(DataExports, WriteArgumentErrorsSendNothing)
{
    const double values[4] = {1, 2, 3, 4};
    EXPECT_EQ(QmDaqSetTaskData("never", values, 1, 0, 1, 1.0), Code(ErrorCode::TaskHasNoChannel));
    StartOutputTask("AOUT0,AOUT1");
    const struct {
        const double* data;
        int n;
        int fill;
        int waveout;
        double timeout;
    } cases[] = {
        {values, 1, 0, 2, 1.0},
        {values, 1, 0, -1, 1.0},
        {values, 1, 2, 1, 1.0},
        {values, 1, -1, 1, 1.0},
        {values, -1, 0, 1, 1.0},
        {nullptr, 1, 0, 1, 1.0},
        {values, 1, 0, 1, std::numeric_limits<double>::quiet_NaN()},
        {values, 1, 0, 1, -1.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QmDaqSetTaskData("out", c.data, c.n, c.fill, c.waveout, c.timeout), Code(ErrorCode::InvalidArgument))
            << c.n << " " << c.fill << " " << c.waveout << " " << c.timeout;
    EXPECT_TRUE(NothingSent());
}

// NaN and the infinities are no output values: both layers refuse them
// before anything is sent (no "Waveout" write, no block), naming the array
// index, the sample and the channel; the blocks the readers get first are
// those of the next write.
TEST_F(DataExports, NonFiniteOutputValuesAreRefusedBeforeAnythingIsSent)
{
    StartOutputTask("AOUT0,AOUT1");
    zmq::context_t context;
    std::vector<zmq::socket_t> readers;
    for (const char* channel : {"AOUT0", "AOUT1"}) {
        readers.emplace_back(context, zmq::socket_type::pull);
        readers.back().set(zmq::sockopt::linger, 0);
        readers.back().set(zmq::sockopt::rcvtimeo, 10000);
        readers.back().connect(FormatEndpoint(QmDaqTaskDacEndpoint, "out", "dev0", channel));
    }
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const struct {
        bool lower;  // QmDaqL1SetTaskData
        int fill;
        int index;
        double value;
        const char* named;
    } cases[] = {
        {false, 0, 0, kNaN, "data[0] (sample 0 of channel \"dev0/AOUT0\") is nan"},
        {false, 0, 3, kInf, "data[3] (sample 1 of channel \"dev0/AOUT1\") is inf"},
        {false, 1, 1, -kInf, "data[1] (sample 1 of channel \"dev0/AOUT0\") is -inf"},
        {true, 0, 2, -kNaN, "data[2] (sample 1 of channel \"dev0/AOUT0\") is"},
        {true, 1, 2, kInf, "data[2] (sample 0 of channel \"dev0/AOUT1\") is inf"},
    };
    for (const auto& c : cases) {
        double values[4] = {1000, 2000, 3000, 4000};
        values[c.index] = c.value;
        const int rc = c.lower ? QmDaqL1SetTaskData("out", values, 2, c.fill, 1.0)
                               : QmDaqSetTaskData("out", values, 2, c.fill, 1, 1.0);
        EXPECT_EQ(rc, Code(ErrorCode::InvalidArgument)) << c.named << ": " << QmDaqGetLastErrorInfo();
        EXPECT_NE(std::string(QmDaqGetLastErrorInfo()).find(c.named), std::string::npos) << QmDaqGetLastErrorInfo();
    }
    EXPECT_TRUE(NothingSent());

    std::vector<std::vector<double>> received;
    std::promise<void> returned;  // the write took its result
    std::thread daemon([&, done = returned.get_future()] {
        for (auto& r : readers) {
            qmtest::OutputBlock block;
            if (!qmtest::ReceiveOutputBlock(r, block)) return;
            received.push_back(block.values);
        }
        zmq::socket_t push(context, zmq::socket_type::push);
        push.set(zmq::sockopt::sndtimeo, 10000);
        push.bind(FormatEndpoint(QmDaqTaskResultDacEndpoint, "out", "dev0"));
        (void)push.send(zmq::buffer(to_json_format_string({0, "success."})));
        done.wait();
    });
    const double finite[4] = {1, 2, 3, 4};
    EXPECT_EQ(QmDaqL1SetTaskData("out", finite, 2, 1, 10.0), 0) << QmDaqGetLastErrorInfo();
    returned.set_value();
    daemon.join();
    EXPECT_EQ(received, (std::vector<std::vector<double>>{{1, 2}, {3, 4}}));
}

// The daemon's output side: a reader per channel, then the device's result.
TEST_F(DataExports, WrittenValuesReachTheDeviceInDeviceUnits)
{
    StartOutputTask("AOUT0,AOUT1");
    zmq::context_t context;
    std::vector<zmq::socket_t> readers;
    for (const char* channel : {"AOUT0", "AOUT1"}) {
        readers.emplace_back(context, zmq::socket_type::pull);
        readers.back().set(zmq::sockopt::linger, 0);
        readers.back().set(zmq::sockopt::rcvtimeo, 10000);
        readers.back().connect(FormatEndpoint(QmDaqTaskDacEndpoint, "out", "dev0", channel));
    }
    // Serves one write; the result's socket stays until the write returned.
    const auto serve = [&](std::vector<std::vector<double>>& received, std::future<void> returned) {
        return std::thread([&, done = std::move(returned)] {
            for (auto& r : readers) {
                qmtest::OutputBlock block;
                if (!qmtest::ReceiveOutputBlock(r, block)) return;
                received.push_back(block.values);
            }
            zmq::socket_t push(context, zmq::socket_type::push);
            push.set(zmq::sockopt::sndtimeo, 10000);
            push.bind(FormatEndpoint(QmDaqTaskResultDacEndpoint, "out", "dev0"));
            (void)push.send(zmq::buffer(to_json_format_string({0, "success."})));
            done.wait();
        });
    };

    // A failing "Waveout" switch ends the write with its result: no data goes.
    dev0_.SetReply(SetChannel("AOUT1", "Waveout", "Enable"), make_invoke_result(ErrorCode::NoSuchChannelAttribute));
    const double refused[4] = {1, 2, 3, 4};
    EXPECT_EQ(QmDaqSetTaskData("out", refused, 2, 0, 1, 10.0), Code(ErrorCode::NoSuchChannelAttribute));
    EXPECT_STREQ(QmDaqGetLastErrorInfo(), "channel has no such attribute.");
    for (auto& r : readers) {
        zmq::message_t nothing;
        EXPECT_FALSE(r.recv(nothing, zmq::recv_flags::dontwait));
    }
    dev0_.SetReply(SetChannel("AOUT1", "Waveout", "Enable"), {0, "success."});
    const std::size_t switched = Dev0Since().size();

    std::vector<std::vector<double>> received;
    std::promise<void> returned;
    auto daemon = serve(received, returned.get_future());
    // Interleaved: 2500 mV, 7000 mV (clamped) on AOUT0; -7000, 100 on AOUT1.
    const double interleaved[4] = {2500, -7000, 7000, 100};
    EXPECT_EQ(QmDaqSetTaskData("out", interleaved, 2, 0, 1, 10.0), 0) << QmDaqGetLastErrorInfo();
    returned.set_value();
    daemon.join();
    EXPECT_EQ(received, (std::vector<std::vector<double>>{{2.5, 5.0}, {-5.0, 0.1}}));
    EXPECT_EQ(interleaved[0], 2500);  // the caller's array is left as it was

    received.clear();
    returned = {};
    daemon = serve(received, returned.get_future());
    const double grouped[4] = {2500, 7000, -7000, 100};
    EXPECT_EQ(QmDaqSetTaskData("out", grouped, 2, 1, 0, 10.0), 0) << QmDaqGetLastErrorInfo();
    returned.set_value();
    daemon.join();
    EXPECT_EQ(received, (std::vector<std::vector<double>>{{2.5, 5.0}, {-5.0, 0.1}}));
    EXPECT_EQ(Dev0Since(), (std::vector<std::string>{
                               SetChannel("AOUT0", "Waveout", "Enable"), SetChannel("AOUT1", "Waveout", "Enable"),
                               SetChannel("AOUT0", "Waveout", "Enable"), SetChannel("AOUT1", "Waveout", "Enable"),
                               SetChannel("AOUT0", "Waveout", "Disable"), SetChannel("AOUT1", "Waveout", "Disable")}));
    EXPECT_EQ(switched, 2u);
}

// Switches the process to a locale that writes "0,5"; false when none can
// be had (an installed one, or one built into this test's folder).
bool UseCommaDecimalLocale()
{
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "ru_RU.UTF-8"})
        if (std::setlocale(LC_ALL, name)) return true;
    const char* dir = std::getenv("QMDAQ_TEST_DIR");
    if (!dir) return false;
    const std::string path = std::string(dir) + "/locale";
    std::filesystem::create_directories(path);
    const std::string command = "localedef -c -i de_DE -f UTF-8 " + path + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(command.c_str()) == -1) return false;
    ::setenv("LOCPATH", path.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST_F(DataExports, NumbersAreWrittenWithAPointUnderACommaDecimalLocale)
{
    if (!UseCommaDecimalLocale()) GTEST_SKIP() << "no comma-decimal locale on this machine";
    char probe[32];
    std::snprintf(probe, sizeof probe, "%f", 0.5);
    ASSERT_STREQ(probe, "0,500000") << "the locale is not in force";

    Create("t");
    dev0_.SetReply("QmDaqGetDeviceChannelAttribute,AIN2,Rsense", Text("12.5"));
    ASSERT_EQ(QmDaqCreateAIVoltageChan("t", "dev0/ain0", "", 0, -500, 500, 1, ""), 0) << QmDaqGetLastErrorInfo();
    ASSERT_EQ(QmDaqCreateAIAccelChan("t", "dev0/ain1", "", 0, -1, 1, 0, 0.25, 1, ""), 0) << QmDaqGetLastErrorInfo();
    ASSERT_EQ(QmDaqCreateAICurrentChan("t", "dev0/ain2", "", 0, 0, 20, 1, ""), 0) << QmDaqGetLastErrorInfo();
    ASSERT_EQ(QmDaqCfgSampClkTiming("t", 0, 1000.5, 0, 1, 10), 0);
    ASSERT_EQ(QmDaqCfgAnlgEdgeRefTrig("t", "dev0/AIN0", 1, 100, 0), 0);
    const std::string sent = StartSettings("t");
    for (const char* want :
         {"dev0/AIN0/InputRange=0.500000", "dev0/AIN1/AccelSensitivity=0.250000", "dev0/AIN2/InputRange=0.250000",
          "dev0//SamplingFrequency=1000.500000", "dev0/AIN0/TriggerLevel=0.100000"})
        EXPECT_NE(sent.find(want), std::string::npos) << want << " in " << sent;
}

}  // namespace
