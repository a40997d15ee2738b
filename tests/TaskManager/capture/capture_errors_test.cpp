// Failures of a capture's set-up name what was wrong: the device, the
// channel, the attribute and its value; a normal stop logs no error.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/CollectData.h"
#include "common/coded_error.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "tests/common/test_util.h"
#include "tools/simdev/simdev.h"
#include "tools/testsupport/sim_fixture.h"

namespace {

// Returns a pointer to the first attribute called name, or nullptr when none matches; the cases
// below dereference it unchecked, so the named attribute must exist in the config they edit.
simdev::AttrSpec* Find(std::vector<simdev::AttrSpec>& attrs, const std::string& name)
{
    auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.name == name; });
    return it == attrs.end() ? nullptr : &*it;
}

// Removes every attribute called name by erase-remove; an absent name leaves the vector as it was.
void Erase(std::vector<simdev::AttrSpec>& attrs, const std::string& name)
{
    attrs.erase(std::remove_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.name == name; }), attrs.end());
}

// Takes the first device spec with no bound check, so the config must hold at least one device.
simdev::DeviceSpec& Adc(simdev::SimDeviceConfig& c)
{
    return c.devices[0];
}
// AIN0..AIN7 come first, in order.
std::vector<simdev::AttrSpec>& AinAttrs(simdev::SimDeviceConfig& c, int n)
{
    // Index n is used unchecked and must be below the device's channel count; n = 1 gives AIN1.
    return Adc(c).channels[n].attrs;
}

// One set-up failure: change edits a fresh simulated-device config before the capture is built,
// and every text in mentions must appear in the error message.
struct SetUpCase {
    const char* name;
    std::function<void(simdev::SimDeviceConfig&)> change;
    int code;                           // the result code the start answers
    std::vector<std::string> mentions;  // texts the error names
};

}  // namespace

TEST(CaptureSetUpErrors, NameTheChannelTheAttributeAndTheValue)
{
    // One bus serves all cases; each case's capture lives only inside its try block, so it is gone
    // before the next case builds its own.
    qm_capture::ChannelDataBus bus;
    const SetUpCase cases[] = {
        {"scale divisor missing",
         [](auto& c) { Erase(AinAttrs(c, 1), "ScaleDivisor"); },
         Code(ErrorCode::NoSuchChannelAttribute),
         {"channel<AIN1>", "\"ScaleDivisor\"", "missing"}},
        {"scale multiplier missing",
         [](auto& c) { Erase(AinAttrs(c, 1), "ScaleMultiplier"); },
         Code(ErrorCode::NoSuchChannelAttribute),
         {"channel<AIN1>", "\"ScaleMultiplier\""}},
        {"scale divisor zero",
         [](auto& c) { Find(AinAttrs(c, 1), "ScaleDivisor")->value = "0"; },
         Code(ErrorCode::InvalidArgument),
         {"channel<AIN1>", "\"ScaleDivisor\" = \"0\""}},
        {"scale multiplier not a number",
         [](auto& c) { Find(AinAttrs(c, 1), "ScaleMultiplier")->value = "abc"; },
         Code(ErrorCode::InvalidArgument),
         {"channel<AIN1>", "\"ScaleMultiplier\" = \"abc\""}},
        {"scale divisor unreadable",
         [](auto& c) { Find(AinAttrs(c, 1), "ScaleDivisor")->read_error = -EIO; },
         Code(ErrorCode::IioError),
         {"channel<AIN1>", "\"ScaleDivisor\""}},
        {"resolution missing",
         [](auto& c) { Erase(Adc(c).attrs, "Resolution"); },
         Code(ErrorCode::NoSuchDeviceAttribute),
         {"\"Resolution\"", "missing"}},
        {"resolution not a number",
         [](auto& c) { Find(Adc(c).attrs, "Resolution")->value = "x24"; },
         Code(ErrorCode::InvalidArgument),
         {"\"Resolution\" = \"x24\""}},
        {"sampling frequency missing",
         [](auto& c) { Erase(Adc(c).attrs, "SamplingFrequency"); },
         Code(ErrorCode::NoSuchDeviceAttribute),
         {"\"SamplingFrequency\"", "missing"}},
        {"sampling frequency not a number",
         [](auto& c) { Find(Adc(c).attrs, "SamplingFrequency")->value = "abc"; },
         Code(ErrorCode::InvalidArgument),
         {"\"SamplingFrequency\" = \"abc\""}},
        {"buffer size missing",
         [](auto& c) { Erase(Adc(c).attrs, "BufferSize"); },
         Code(ErrorCode::NoSuchDeviceAttribute),
         {"\"BufferSize\"", "missing"}},
        {"buffer size not a number",
         [](auto& c) { Find(Adc(c).attrs, "BufferSize")->value = "big"; },
         Code(ErrorCode::InvalidArgument),
         {"\"BufferSize\" = \"big\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh config per case keeps one case's change from leaking into the next.
        auto config = simdev::MakeConfig();
        c.change(config);
        // The config is moved into the fixture and must not be used after this.
        SimFixture sim(std::move(config));
        // If nothing throws, code stays 0 and the check against the case's nonzero code fails, so
        // a change that breaks nothing is caught.
        invoke_result result{0, ""};
        try {
            // Construction, enable_channels and start all sit inside the try, so whichever step
            // first meets the bad attribute may throw; only code and message are checked. The
            // channel list includes AIN1, the channel each channel-attribute case breaks.
            CollectData capture(bus, qm_test::TestContexts().channel_data, "dev1", sim.uri, "AIN0,AIN1,DIN1",
                                sim.context, sim.adc_index);
            capture.enable_channels();
            capture.start();
        } catch (const coded_error& e) {
            result = make_exception_result(e.code(), e.what());
        } catch (const iiopp::error& e) {
            // An iiopp error carries no code of its own and is counted as IioError.
            result = make_exception_result(ErrorCode::IioError, e.what());
        }
        EXPECT_EQ(result.code, c.code) << result.message;
        // Every message must name the device by both name and URI, as device<dev1,uri>.
        EXPECT_NE(result.message.find("device<dev1," + sim.uri + ">"), std::string::npos) << result.message;
        for (const auto& m : c.mentions)
            EXPECT_NE(result.message.find(m), std::string::npos) << m << " in " << result.message;
    }
}

// The cancel that ends a normal stop's refill is no failure.
TEST(CaptureStop, CancelledRefillIsNoErrorLine)
{
    qm_capture::ChannelDataBus bus;
    auto config = simdev::MakeConfig();
    // Paced and slow: the stop finds the refill waiting for the device.
    config.pacing = simdev::Pacing::RealTime;
    // With 1000 samples per second in real time, blocks come slowly enough that the refill is
    // still waiting when stop arrives.
    Find(Adc(config).attrs, "SamplingFrequency")->value = "1000";
    SimFixture sim(std::move(config));
    CollectData capture(bus, qm_test::TestContexts().channel_data, "dev1", sim.uri, "AIN1,DIN1", sim.context,
                        sim.adc_index);
    capture.enable_channels();
    capture.start();
    qm_capture::ChannelBlockReader sub(bus, FormatEndpoint(ChannelDataInprocEndpoint, "dev1", "AIN1"), 100);
    // This plays a collector: the capture's sync server waits for a first request, and this
    // request releases it.
    zmq::socket_t req(*qm_test::TestContexts().channel_data, zmq::socket_type::req);
    req.set(zmq::sockopt::rcvtimeo, 5000);
    // Linger 0 lets the socket close at once at the test's end even if something is unsent.
    req.set(zmq::sockopt::linger, 0);
    req.connect(FormatEndpoint(ChannelDataSyncInprocEndpoint, "dev1"));
    req.send(zmq::str_buffer("channel_data_sync_request"), zmq::send_flags::none);
    zmq::message_t m;
    ASSERT_TRUE(req.recv(m));
    // One block has arrived, so the capture is running and its next refill is waiting on the
    // device when stop is called.
    ASSERT_TRUE(sub.next(std::chrono::milliseconds(5000)));
    capture.stop();
    const std::string log = qmtest::AllLogText();
    EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
}
