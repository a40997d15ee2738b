#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zmq.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TaskManager/capture/OutputConversion.h"
#include "TaskManager/capture/SetData.h"
#include "common/coded_error.h"
#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "common/output_write.h"
#include "tools/testsupport/sim_fixture.h"
#include "tools/simdev/simdev.h"

using namespace std::chrono_literals;

namespace {

// The client side of an output task: one PUSH per channel bound on the
// task's "QmDaqTaskDac" endpoints and a PULL on its result endpoint.
class OutputClient {
public:
    OutputClient(const std::string& task, const std::string& device, const std::vector<std::string>& channels)
        : result_(ctx_, zmq::socket_type::pull)
    {
        for (const auto& c : channels) {
            pushes_.emplace_back(ctx_, zmq::socket_type::push);
            pushes_.back().set(zmq::sockopt::linger, 1000);
            pushes_.back().bind(FormatEndpoint(QmDaqTaskDacEndpoint, task, device, c));
        }
        result_.set(zmq::sockopt::rcvtimeo, 10000);
        result_.set(zmq::sockopt::reconnect_ivl, 2);
        result_.connect(FormatEndpoint(QmDaqTaskResultDacEndpoint, task, device));
    }
    void Send(std::size_t channel, const std::vector<double>& values)
    {
        pushes_[channel].send(zmq::buffer(values.data(), values.size() * sizeof(double)), zmq::send_flags::none);
    }
    void SendBytes(std::size_t channel, const void* data, std::size_t n)
    {
        pushes_[channel].send(zmq::buffer(data, n), zmq::send_flags::none);
    }
    // One block of write `number`: the number, then the values.
    void SendNumbered(std::size_t channel, std::uint64_t number, const std::vector<double>& values)
    {
        const auto head = qm_protocol::EncodeWriteNumber(number);
        pushes_[channel].send(zmq::buffer(head), zmq::send_flags::sndmore);
        Send(channel, values);
    }
    invoke_result Result() { return NumberedResult().first; }
    // The result and the write number it carries (none for unnumbered values).
    std::pair<invoke_result, std::optional<std::uint64_t>> NumberedResult()
    {
        zmq::message_t m;
        if (!result_.recv(m)) return {invoke_result{Code(ErrorCode::OperationTimeout), "operation timeout."}, {}};
        std::optional<std::uint64_t> number;
        if (m.more()) {
            zmq::message_t tag;
            if (result_.recv(tag)) number = qm_protocol::DecodeWriteNumber(tag.data(), tag.size());
        }
        return {from_json_format_string(m.to_string()), number};
    }

private:
    zmq::context_t ctx_;
    std::vector<zmq::socket_t> pushes_;
    zmq::socket_t result_;
};

std::int64_t Raw16(double v)
{
    bool nan = false;
    return qm_capture::ConvertOutputValue<16>(v, 1.0, 32768.0, &nan);
}

std::unique_ptr<SetData> StartOutput(SimFixture& sim, const std::string& channels, const std::string& task = "t1")
{
    auto out = std::make_unique<SetData>(task, "dev1", sim.uri, channels, sim.context, sim.dac_index);
    out->prepare();
    out->start();
    return out;
}

}  // namespace

// Every write gets its own result, and the device holds exactly the
// converted values (clamped at the ends of the 16-bit range).
TEST(SetDataEndToEnd, EveryWriteGetsItsResultAndTheDeviceTheValues)
{
    SimFixture sim(simdev::MakeConfig());
    auto out = StartOutput(sim, "AOUT0,AOUT1");
    OutputClient client("t1", "dev1", {"AOUT0", "AOUT1"});
    std::vector<std::int64_t> want0, want1;
    const int writes = 250;
    for (int w = 0; w < writes; ++w) {
        std::vector<double> a, b;
        for (int j = 0; j < 4; ++j) {
            a.push_back(std::sin(w * 0.37 + j) * 1.25);  // beyond +-1: clamped
            b.push_back((w % 7 - 3) * 0.4 + j * 1e-5);
        }
        client.Send(0, a);
        client.Send(1, b);
        for (double v : a)
            want0.push_back(Raw16(v));
        for (double v : b)
            want1.push_back(Raw16(v));
        const auto r = client.Result();
        ASSERT_EQ(r.code, 0) << "write " << w << ": " << r.message;
        ASSERT_EQ(r.message, "success.");
    }
    out.reset();
    EXPECT_EQ(sim.dev.OutputSamples("AOUT0"), want0);
    EXPECT_EQ(sim.dev.OutputSamples("AOUT1"), want1);
    EXPECT_NE(std::find(want0.begin(), want0.end(), 32767), want0.end());
    EXPECT_NE(std::find(want0.begin(), want0.end(), -32768), want0.end());
}

TEST(SetDataEndToEnd, ValuesOfTheFullerChannelWaitForTheOthers)
{
    SimFixture sim(simdev::MakeConfig());
    auto out = StartOutput(sim, "AOUT0,AOUT1");
    OutputClient client("t1", "dev1", {"AOUT0", "AOUT1"});
    std::vector<double> a(100), b(60);
    for (int j = 0; j < 100; ++j)
        a[j] = j / 1000.0;
    for (int j = 0; j < 60; ++j)
        b[j] = -j / 1000.0;
    client.Send(0, a);
    client.Send(1, b);
    auto r = client.Result();
    ASSERT_EQ(r.code, 0) << r.message;
    ASSERT_EQ(sim.dev.OutputPushes().size(), 1u);
    EXPECT_EQ(sim.dev.OutputPushes()[0].samples, 60u);
    std::vector<double> rest(40, 0.5);
    client.Send(1, rest);
    r = client.Result();
    ASSERT_EQ(r.code, 0) << r.message;
    ASSERT_EQ(sim.dev.OutputPushes().size(), 2u);
    EXPECT_EQ(sim.dev.OutputPushes()[1].samples, 40u);
    std::vector<std::int64_t> want;
    for (double v : a)
        want.push_back(Raw16(v));
    EXPECT_EQ(sim.dev.OutputSamples("AOUT0"), want);
}

// Numbered writes: a block is written only together with the same write's
// blocks of the other channels, whatever order they arrive in; a write that
// reached one channel only is dropped once a later write came on all of them.
TEST(SetDataEndToEnd, NumberedWritesReachTheDeviceWholeAndInStep)
{
    SimFixture sim(simdev::MakeConfig());
    auto out = StartOutput(sim, "AOUT0,AOUT1");
    OutputClient client("t1", "dev1", {"AOUT0", "AOUT1"});
    // Write k: +k/1000 on AOUT0, -k/1000 on AOUT1, three values each.
    auto block = [](int k, int sign) { return std::vector<double>(3, sign * k / 1000.0); };
    struct Step {
        std::size_t channel;
        int write;
    };
    // Write 1 reaches AOUT0 only; 2 and 3 arrive on their channels in either
    // order; 4 and 5 queue on AOUT0 before AOUT1 gets them; 6 reaches AOUT1
    // only, after 7 came on AOUT0.
    const std::vector<Step> steps = {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {0, 3}, {0, 4},
                                     {0, 5}, {1, 4}, {1, 5}, {0, 7}, {1, 6}, {1, 7}};
    for (const auto& step : steps)
        client.SendNumbered(step.channel, static_cast<std::uint64_t>(step.write),
                            block(step.write, step.channel == 0 ? 1 : -1));
    std::vector<std::int64_t> want0, want1;
    for (int k : {2, 3, 4, 5, 7}) {
        const auto [r, number] = client.NumberedResult();
        ASSERT_EQ(r.code, 0) << "write " << k << ": " << r.message;
        ASSERT_EQ(number, std::optional<std::uint64_t>(k));
        for (double v : block(k, 1))
            want0.push_back(Raw16(v));
        for (double v : block(k, -1))
            want1.push_back(Raw16(v));
    }
    EXPECT_EQ(sim.dev.OutputPushes().size(), 5u);
    EXPECT_EQ(sim.dev.OutputSamples("AOUT0"), want0);
    EXPECT_EQ(sim.dev.OutputSamples("AOUT1"), want1);
}

TEST(SetDataEndToEnd, PartialDoublesAndEmptyMessages)
{
    SimFixture sim(simdev::MakeConfig());
    auto out = StartOutput(sim, "AOUT0");
    OutputClient client("t1", "dev1", {"AOUT0"});
    const double v[3] = {0.5, 0.25, 0.125};
    client.SendBytes(0, v, 20);  // two values and 4 stray bytes
    auto r = client.Result();
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(sim.dev.OutputSamples("AOUT0"), (std::vector<std::int64_t>{16384, 8192}));
}

// A NaN cannot be written: the write is refused and its values dropped, so
// the next one goes through.
TEST(SetDataEndToEnd, NotANumberIsRefusedAndDropped)
{
    SimFixture sim(simdev::MakeConfig());
    auto out = StartOutput(sim, "AOUT0");
    OutputClient client("t1", "dev1", {"AOUT0"});
    client.Send(0, {0.5, std::nan("")});
    auto r = client.Result();
    EXPECT_EQ(r.code, Code(ErrorCode::StdException));
    EXPECT_EQ(r.message, "channel<AOUT0>, a value is not a number.");
    client.Send(0, {0.25});
    r = client.Result();
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(sim.dev.OutputSamples("AOUT0"), (std::vector<std::int64_t>{8192}));
}

// More samples than the device buffer holds: IioError, and those values are
// dropped instead of blocking every later write.
TEST(SetDataEndToEnd, OversizedWriteFailsOnceAndLaterWritesSucceed)
{
    SimFixture sim(simdev::MakeConfig());
    ASSERT_TRUE(sim.dev.SetAttr(sim.dac_name, "BufferSize", "64"));
    auto out = StartOutput(sim, "AOUT0,AOUT1");
    OutputClient client("t1", "dev1", {"AOUT0", "AOUT1"});
    std::vector<double> big(17, 0.1);  // 17 x 4 bytes > 64
    client.Send(0, big);
    client.Send(1, big);
    auto r = client.Result();
    EXPECT_EQ(r.code, Code(ErrorCode::IioError));
    EXPECT_TRUE(r.message.starts_with("iio_device_create_buffer2")) << r.message;
    client.Send(0, {0.5});
    client.Send(1, {0.5});
    r = client.Result();
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(sim.dev.OutputSamples("AOUT1"), (std::vector<std::int64_t>{16384}));
}

TEST(SetDataPrepare, RefusesWhatCouldNeverBeWritten)
{
    SimFixture sim(simdev::MakeConfig());
    {
        SetData out("t1", "dev1", sim.uri, "AOUT0,AOUT9", sim.context, sim.dac_index);
        try {
            out.prepare();
            FAIL() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "channel<AOUT9> can not found.");
        }
    }
    {
        SetData out("t/../x", "dev1", sim.uri, "AOUT0", sim.context, sim.dac_index);
        EXPECT_THROW(out.prepare(), std::logic_error);
    }
    {
        ASSERT_TRUE(sim.dev.SetChannelAttr(sim.dac_name, "AOUT1", "ScaleMultiplier", "0"));
        SetData out("t1", "dev1", sim.uri, "AOUT1", sim.context, sim.dac_index);
        EXPECT_THROW(out.prepare(), std::runtime_error);
    }
    {
        ASSERT_TRUE(sim.dev.SetAttr(sim.dac_name, "AoutResolution", "65"));
        SetData out("t1", "dev1", sim.uri, "AOUT0", sim.context, sim.dac_index);
        try {
            out.prepare();
            FAIL() << "accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "resolution is too big, value = \"65\"");
        }
    }
    SimFixture nores(simdev::MakeConfig(simdev::Profile::NoAoutResolution));
    EXPECT_THROW(SetData("t1", "dev1", nores.uri, "AOUT0", nores.context, nores.dac_index), coded_error);
}
