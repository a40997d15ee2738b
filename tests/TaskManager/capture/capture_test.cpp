#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zmq.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/CollectData.h"
#include "common/coded_error.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/happens_before.h"
#include "common/invoke_result.h"
#include "tests/common/test_util.h"
#include "tests/common/thread_state.h"
#include "tools/testsupport/sim_fixture.h"
#include "tools/simdev/simdev.h"

using namespace std::chrono_literals;
using qm_capture::TriggerInfo;

namespace {

// A task collector's view of the capture: one bus subscription per channel,
// made before the synchronisation, and the sync REQ.
class TestCollector {
public:
    struct Block {
        std::size_t header_size = 0;
        qm_capture::ChannelDataHeaderFields header;
        std::vector<double> values;
        std::vector<TriggerInfo> records;
        std::size_t parts = 0;
    };

    TestCollector(qm_capture::ChannelDataBus& bus, const std::string& device, const std::vector<std::string>& channels)
        : device_(device)
    {
        for (const auto& c : channels)
            readers_.push_back(std::make_unique<qm_capture::ChannelBlockReader>(
                bus, FormatEndpoint(ChannelDataInprocEndpoint, device, c), 100000));
    }

    invoke_result Sync(const std::string& text = "channel_data_sync_request")
    {
        zmq::socket_t req(*qm_test::TestContexts().channel_data, zmq::socket_type::req);
        req.set(zmq::sockopt::rcvtimeo, 5000);
        req.set(zmq::sockopt::linger, 0);
        req.connect(FormatEndpoint(ChannelDataSyncInprocEndpoint, device_));
        req.send(zmq::buffer(text), zmq::send_flags::none);
        zmq::message_t reply;
        if (!req.recv(reply)) return invoke_result{Code(ErrorCode::RequestTimeout), "timed out"};
        return from_json_format_string(reply.to_string());
    }

    // With `queued`, only a block already there. parts: the frames the block
    // stands for (header, values, and records on "DIN1").
    std::optional<Block> Next(std::size_t channel, bool queued = false)
    {
        auto block = readers_[channel]->next(queued ? 0ms : 5000ms);
        if (!block) return std::nullopt;
        Block b;
        b.header_size = block->header.size();
        qm_capture::ParseChannelDataHeader(block->header.data(), block->header.size(), b.header);
        b.values.resize(block->values.size() / 8);
        std::memcpy(b.values.data(), block->values.data(), b.values.size() * 8);
        b.records = block->records;
        b.parts = block->with_records ? 3 : 2;
        return b;
    }

private:
    std::string device_;
    std::vector<std::unique_ptr<qm_capture::ChannelBlockReader>> readers_;
};

// Records expected for samples [from, from + count) of the simulated DIN1,
// read from its first sample on: the level carries from the sample before,
// and the first sample is no edge.
std::vector<TriggerInfo> ExpectedRecords(const simdev::SimDevice& dev, std::uint64_t from, std::uint64_t count)
{
    std::vector<TriggerInfo> r;
    bool level = dev.Din1High(from > 0 ? from - 1 : 0);
    std::uint64_t start = 0, trigger = qm_capture::kNoTrigger;
    for (std::uint64_t j = 0; j < count; ++j) {
        const bool top = dev.Din1High(from + j);
        if (top != level) {
            if (top)
                trigger = j;
            else {
                r.push_back({start, trigger, j});
                start = j;
            }
            level = top;
        }
    }
    r.push_back({start, level ? trigger : qm_capture::kNoTrigger, count});
    return r;
}

// Counts the capture's reopen requests.
struct ReopenRecorder {
    std::function<void()> Callback()
    {
        return [this] { ++count; };
    }
    int Count() const { return count.load(); }
    std::atomic<int> count{0};
};

// A simulated device, a capture of its channels counting its reopen
// requests, and a collector reading them: made step by step.
class DeviceCapture : public ::testing::Test {
protected:
    void MakeDevice(simdev::SimDeviceConfig config = simdev::MakeConfig())
    {
        collector_.reset();
        capture_.reset();
        sim_ = std::make_unique<SimFixture>(std::move(config));
    }
    // A capture of `channels` on the device (made first when there is none).
    CollectData& MakeCapture(const std::string& channels = "AIN1,DIN1")
    {
        if (!sim_) MakeDevice();
        collector_.reset();
        capture_.reset();  // its names are free again
        capture_ = std::make_unique<CollectData>(bus_, qm_test::TestContexts().channel_data, "dev1", sim_->uri,
                                                 channels, sim_->context, sim_->adc_index, reopen_.Callback());
        return *capture_;
    }
    void Start()
    {
        capture_->enable_channels();
        capture_->start();
    }
    // Starts the capture (made with the defaults when there is none); a
    // collector of `read` synchronises with it and receives the first block
    // of read[0].
    std::optional<TestCollector::Block> StartAndReadFirst(const std::vector<std::string>& read = {"AIN1", "DIN1"})
    {
        if (!capture_) MakeCapture();
        Start();
        collector_ = std::make_unique<TestCollector>(bus_, "dev1", read);
        const invoke_result sync = collector_->Sync();
        EXPECT_EQ(sync.code, 0) << sync.message;
        EXPECT_EQ(sync.message, "channel_data_sync_response_ok");
        return collector_->Next(0);
    }

    simdev::SimDevice& dev() { return sim_->dev; }
    SimFixture& sim() { return *sim_; }
    CollectData& capture() { return *capture_; }
    TestCollector& collector() { return *collector_; }
    int Reopens() const { return reopen_.Count(); }
    // The device stops answering buffer and attribute reads; its
    // connections stay open.
    void Freeze()
    {
        simdev::Faults f;
        f.stall_readbuf = true;
        f.stall_attr_read = true;
        dev().SetFaults(f);
    }

    qm_capture::ChannelDataBus bus_;

private:
    ReopenRecorder reopen_;
    std::unique_ptr<SimFixture> sim_;
    std::unique_ptr<CollectData> capture_;
    std::unique_ptr<TestCollector> collector_;
};

class CaptureFaults : public DeviceCapture {};
class CaptureEndToEnd : public DeviceCapture {};
class CaptureStall : public DeviceCapture {};
class CaptureResolution : public DeviceCapture {};
class CaptureConstruction : public DeviceCapture {};
class CaptureBuffer : public DeviceCapture {};

}  // namespace

// The whole road: header, exact scaled ramp, raw channels, trigger records,
// and a continuous sampling index; small blocks at the device's pace
// (converted at once, plain messages) and large ones in free run (reused
// blocks, the channels shared out over tasks that run while the next chunk
// is read).
struct BlockCase {
    const char* name;
    simdev::Pacing pacing;
    std::uint64_t frequency;  // 0: the device's own
    std::uint64_t block;      // samples per block
    std::uint64_t cycles;
};

void PrintTo(const BlockCase& c, std::ostream* os)
{
    *os << c.name;
}

class CaptureBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(CaptureBlocks, CarryTheScaledRampWithoutGaps)
{
    qm_capture::ChannelDataBus bus;
    const BlockCase& bc = GetParam();
    auto cfg = simdev::MakeConfig();
    cfg.pacing = bc.pacing;
    SimFixture sim(cfg);
    if (bc.frequency) sim.dev.SetAttr(sim.adc_name, "SamplingFrequency", std::to_string(bc.frequency));
    const std::vector<std::string> channels{"AIN0", "AIN5", "DIN1", "MIN1", "DIN2"};
    CollectData capture(bus, qm_test::TestContexts().channel_data, "dev1", sim.uri, "AIN0,AIN5,DIN1,MIN1,DIN2",
                        sim.context, sim.adc_index);
    capture.enable_channels();
    capture.start();
    TestCollector collector(bus, "dev1", channels);
    const auto sync = collector.Sync();
    EXPECT_EQ(sync.code, 0);
    EXPECT_EQ(sync.message, "channel_data_sync_response_ok");

    for (std::size_t c = 0; c < channels.size(); ++c) {
        std::uint64_t position = 0;  // sample index at the simulated device
        for (std::uint64_t k = 0; k < bc.cycles; ++k) {
            auto b = collector.Next(c);
            ASSERT_TRUE(b) << channels[c] << " block " << k;
            ASSERT_EQ(b->header_size, 144u);
            ASSERT_EQ(b->header.sampling_index, position) << channels[c];
            EXPECT_EQ(b->header.device, "dev1," + sim.uri);
            EXPECT_EQ(b->header.channel, channels[c]);
            ASSERT_EQ(b->values.size(), b->header.sample_count);
            ASSERT_EQ(b->parts, channels[c] == "DIN1" ? 3u : 2u);
            if (k == 0) {
                EXPECT_EQ(b->header.sample_count, bc.block);
            }
            for (std::uint64_t j = 0; j < b->values.size(); ++j) {
                const std::uint64_t i = position + j;
                double want;
                if (channels[c].starts_with("AIN"))
                    want = static_cast<double>(sim.dev.ExpectedValue(channels[c], i)) * 10.0 / 8388608.0;
                else
                    want = static_cast<double>(sim.dev.ExpectedRaw(channels[c], i));
                ASSERT_EQ(b->values[j], want) << channels[c] << " sample " << i;
            }
            if (channels[c] == "DIN1") {
                ASSERT_EQ(b->records, ExpectedRecords(sim.dev, position, b->values.size())) << "block " << k;
            }
            position += b->values.size();
        }
    }
    capture.stop();
    EXPECT_TRUE(capture.ended());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CaptureBlocks,
                         ::testing::Values(BlockCase{"PacedOnePeriod", simdev::Pacing::RealTime, 0,
                                                     ValuesPerCycle(48000), 150},
                                           BlockCase{"FreeRun30000", simdev::Pacing::FreeRun, 3000000, 30000, 10}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every chunk read before the device fails is published, in order, by the
// time the capture counts as ended: the blocks are there without waiting.
TEST_F(CaptureFaults, BlocksReadBeforeAFailureArePublishedBeforeTheEnd)
{
    auto cfg = simdev::MakeConfig();
    cfg.pacing = simdev::Pacing::FreeRun;
    MakeDevice(cfg);
    dev().SetAttr(sim().adc_name, "SamplingFrequency", "1000000");
    ASSERT_TRUE(StartAndReadFirst());
    ASSERT_TRUE(collector().Next(1));
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return dev().CommandCount("READBUF2") >= 6; }));
    simdev::Faults f;
    f.on_readbuf = simdev::Drop::Reset;
    dev().SetFaults(f);
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return capture().ended(); }, 5000ms));
    const std::uint64_t good = dev().CommandCount("READBUF2") - 1;  // the last one was not answered
    ASSERT_GE(good, 5u);
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::uint64_t k = 1; k < good; ++k) {
            auto b = collector().Next(c, true);
            ASSERT_TRUE(b) << "channel " << c << " block " << k << " of " << good;
            ASSERT_EQ(b->header.sampling_index, k * 10000);
            ASSERT_EQ(b->values.size(), 10000u);
        }
    }
    capture().stop();
}

TEST_F(CaptureEndToEnd, LaterCollectorsAreAnsweredAlready)
{
    ASSERT_TRUE(StartAndReadFirst());
    TestCollector second(bus_, "dev1", {"AIN1", "DIN1"});
    EXPECT_EQ(second.Sync().message, "channel_data_sync_response_already");
    EXPECT_EQ(second.Sync("hello").message, "channel_data_sync_response_bad_request");
    ASSERT_TRUE(second.Next(0));
}

// A collector's subscriptions outlive a capture: the device's next capture
// (the same names) reaches them. A capture whose names are bound already is
// refused, and the running one goes on.
TEST_F(CaptureEndToEnd, SubscriptionsReachTheNextCaptureAndBoundNamesAreRefused)
{
    MakeDevice();
    TestCollector collector(bus_, "dev1", {"AIN1", "DIN1"});  // before any capture
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        MakeCapture();
        try {
            CollectData second(bus_, qm_test::TestContexts().channel_data, "dev1", sim().uri, "AIN1,DIN1",
                               sim().context, sim().adc_index);
            ADD_FAILURE() << "bound twice";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EADDRINUSE);
        }
        Start();
        EXPECT_EQ(collector.Sync().message, "channel_data_sync_response_ok");
        for (std::size_t c = 0; c < 2; ++c) {
            auto b = collector.Next(c);
            ASSERT_TRUE(b);
            EXPECT_EQ(b->header.sampling_index, 0u);  // the new capture's first block
        }
        capture().stop();
        for (std::size_t c = 0; c < 2; ++c) {
            while (collector.Next(c, true)) {
            }
        }
    }
}

// No collector ever synchronises: stop must still end the capture.
TEST_F(CaptureEndToEnd, StopBeforeAnySynchronisationReturns)
{
    MakeCapture();
    Start();
    // The capture's thread waits for a collector's synchronisation.
    ASSERT_TRUE(simdev::SimDevice::WaitFor([] { return qmtest::Sleeping(qmtest::ThreadNamed("qm-capture")); }));
    EXPECT_EQ(dev().CommandCount("READBUF2"), 0u);
    auto stopped = std::async(std::launch::async, [&] { capture().stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(capture().ended());
    // The endpoints are free again at once.
    EXPECT_NO_THROW(MakeCapture());
}

class CaptureConnectionLoss : public DeviceCapture, public ::testing::WithParamInterface<simdev::Drop> {};

// A reset (and, on Linux, a plain close) by the device ends the capture and
// asks for the device to be reopened.
TEST_P(CaptureConnectionLoss, EndsTheCaptureAndRequestsAReopen)
{
    ASSERT_TRUE(StartAndReadFirst());
    dev().DropConnections(GetParam(), simdev::Which::Buffer);
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return capture().ended(); }, 5000ms));
    EXPECT_EQ(Reopens(), 1);
    capture().stop();
}

INSTANTIATE_TEST_SUITE_P(Drops, CaptureConnectionLoss, ::testing::Values(simdev::Drop::Reset, simdev::Drop::Close),
                         [](const auto& param_info) {
                             return param_info.param == simdev::Drop::Reset ? "Reset" : "Close";
                         });

// The stall limit: 5000 ms plus three block periods (a period counts at
// most 60 s).
TEST_F(CaptureStall, LimitFollowsTheBlockPeriod)
{
    EXPECT_EQ(CollectData::StallLimit(ValuesPerCycle(48000), 48000.0), 5000ms + 3 * kCapturePeriod);
    EXPECT_EQ(CollectData::StallLimit(1, 10.0), 5300ms);
    EXPECT_EQ(CollectData::StallLimit(1, 0.5), 11000ms);
    EXPECT_EQ(CollectData::StallLimit(1, 0.0), 185000ms);
    EXPECT_EQ(CollectData::StallLimit(1, 1e-9), 185000ms);
}

// A device that stops answering without closing its connection: the refill
// ends after the stall limit, the capture ends and asks for the reopen, as
// for a reset connection; the stop then exchanges nothing with the device.
TEST_F(CaptureStall, AFrozenDeviceEndsTheCaptureAndRequestsAReopen)
{
    ASSERT_TRUE(StartAndReadFirst());
    EXPECT_EQ(capture().stall_limit(), 5000ms + 3 * kCapturePeriod);  // 48000 Hz: blocks of a period
    Freeze();
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return capture().ended(); }, 15000ms));
    EXPECT_TRUE(capture().connection_lost());
    EXPECT_EQ(Reopens(), 1);
    const auto opened = dev().stats().buffers_opened;
    capture().stop();
    EXPECT_EQ(dev().stats().buffers_opened, opened);  // no one-sample buffer
    dev().SetFaults({});
}

// A stop while the device is frozen (its refill still waiting, attribute
// reads unanswered) ends within the stop's budget of device exchanges,
// well inside a request's 5 s, and asks for the reopen.
TEST_F(CaptureStall, AStopWhileTheDeviceIsFrozenKeepsToTheBudget)
{
    ASSERT_TRUE(StartAndReadFirst());
    Freeze();
    // The capture waits on an answer the device holds.
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return dev().stats().held > 0; }));
    const auto begin = std::chrono::steady_clock::now();
    capture().stop();
    // Within its 2 s budget, and clear of a 5 s device time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4800ms);
    EXPECT_TRUE(capture().ended());
    EXPECT_FALSE(capture().connection_lost());  // stopped, not lost
    EXPECT_EQ(Reopens(), 1);
    dev().SetFaults({});
}

// A device that takes new connections but serves none of them (the buffer
// reset's connection is never answered): the stop still keeps to its budget
// of device exchanges and asks for the reopen.
TEST_F(CaptureStall, AStopWhoseBufferResetIsNotAnsweredKeepsToTheBudget)
{
    ASSERT_TRUE(StartAndReadFirst());
    simdev::Faults f;
    f.pause_accept = true;
    dev().SetFaults(f);
    const auto begin = std::chrono::steady_clock::now();
    capture().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 4800ms);
    EXPECT_TRUE(capture().ended());
    EXPECT_EQ(Reopens(), 1);
    dev().SetFaults({});
}

TEST_F(CaptureEndToEnd, NormalStopRequestsNoReopen)
{
    ASSERT_TRUE(StartAndReadFirst());
    capture().stop();
    EXPECT_TRUE(capture().ended());
    EXPECT_EQ(Reopens(), 0);
}

// Element width by resolution, exact values in each width.
TEST_F(CaptureResolution, EachWidthConvertsTheRamp)
{
    const struct {
        simdev::Profile profile;
        unsigned width;
    } cases[] = {{simdev::Profile::Res8, 8},
                 {simdev::Profile::Res12, 16},
                 {simdev::Profile::Res16, 16},
                 {simdev::Profile::Res32, 32},
                 {simdev::Profile::Res64, 64}};
    for (const auto& c : cases) {
        MakeDevice(simdev::MakeConfig(c.profile));
        const double m = std::stod(*dev().ChannelAttr(sim().adc_name, "AIN3", "ScaleMultiplier"));
        const double d = std::stod(*dev().ChannelAttr(sim().adc_name, "AIN3", "ScaleDivisor"));
        EXPECT_EQ(MakeCapture("AIN3,DIN1,MIN1").element_width(), c.width);
        auto ain = StartAndReadFirst({"AIN3", "DIN1", "MIN1"});
        auto din = collector().Next(1);
        auto min = collector().Next(2);
        ASSERT_TRUE(ain && din && min);
        ASSERT_GT(ain->values.size(), 0u);
        for (std::size_t j = 0; j < ain->values.size(); ++j) {
            ASSERT_EQ(ain->values[j], static_cast<double>(dev().ExpectedValue("AIN3", j)) * m / d) << c.width;
            ASSERT_EQ(din->values[j], static_cast<double>(dev().ExpectedRaw("DIN1", j))) << c.width;
            ASSERT_EQ(min->values[j], static_cast<double>(dev().ExpectedRaw("MIN1", j))) << c.width;
        }
        EXPECT_EQ(din->records, ExpectedRecords(dev(), 0, din->values.size()));
    }
}

TEST_F(CaptureResolution, ZeroAndAbove64AreRefused)
{
    const struct {
        simdev::Profile profile;
        const char* refusal;
    } cases[] = {{simdev::Profile::Res65, "resolution is too big, value = \"65\""},
                 {simdev::Profile::Res0, "invalid resolution, value = \"0\""}};
    for (const auto& c : cases) {
        MakeDevice(simdev::MakeConfig(c.profile));
        try {
            MakeCapture();
            ADD_FAILURE() << "accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.refusal);
        }
    }
}

TEST_F(CaptureConstruction, MissingPiecesAreRefused)
{
    EXPECT_THROW(MakeCapture("AIN1,AIN99"), iiopp::error);
    EXPECT_THROW(MakeCapture("AIN1,,DIN1"), iiopp::error);
    SimFixture nores(simdev::MakeConfig(simdev::Profile::NoResolution));
    EXPECT_THROW(CollectData(bus_, qm_test::TestContexts().channel_data, "dev1", nores.uri, "AIN1", nores.context,
                             nores.adc_index),
                 coded_error);
    // Nothing stays bound after a refusal.
    EXPECT_NO_THROW(MakeCapture());
}

// AIN2 has divisor 0, AIN3's divisor cannot be read: raw counts published as
// volts would be wrong data, so the capture is refused, naming the channel.
TEST_F(CaptureConstruction, ChannelsWithoutAValidScaleAreRefused)
{
    MakeDevice(simdev::MakeConfig(simdev::Profile::BadScale));
    try {
        MakeCapture("AIN2,DIN1");
        FAIL() << "accepted";
    } catch (const coded_error& e) {
        EXPECT_EQ(e.code(), ErrorCode::InvalidArgument);
        EXPECT_NE(std::string(e.what()).find("channel<AIN2>, attribute \"ScaleDivisor\" = \"0\""), std::string::npos)
            << e.what();
    }
    try {
        MakeCapture("AIN3,DIN1");
        FAIL() << "accepted";
    } catch (const iiopp::error& e) {
        EXPECT_EQ(e.code().value(), EIO);
        EXPECT_NE(std::string(e.what()).find("channel<AIN3>, attribute \"ScaleDivisor\""), std::string::npos)
            << e.what();
    }
    // Channels with a valid scale still capture.
    EXPECT_NO_THROW(MakeCapture());
}

// A block is a period of samples: the fraction of a hertz dropped, at least one.
TEST_F(CaptureBuffer, SizeIsOneCapturePeriodOfSamples)
{
    MakeDevice();
    const struct {
        const char* frequency;
        std::uint64_t samples;
    } cases[] = {{"48000.000000", 48 * kCapturePeriod.count()}, {"199.9", 1}, {"0", 1}, {"250.7", 2}};
    for (const auto& c : cases) {
        ASSERT_TRUE(dev().SetAttr(sim().adc_name, "SamplingFrequency", c.frequency));
        MakeCapture("MIN1,DIN1");
        auto b = StartAndReadFirst({"MIN1"});
        ASSERT_TRUE(b);
        EXPECT_EQ(b->header.sample_count, c.samples) << c.frequency;
    }
}

// Empty chunks publish nothing and carry no samples: the sampling index
// runs on without a jump, so that a collector sees no loss.
TEST_F(CaptureFaults, EmptyChunksDoNotMoveTheSamplingIndex)
{
    auto first = StartAndReadFirst({"AIN1"});
    ASSERT_TRUE(first);
    simdev::Faults f;
    f.chunk = simdev::ChunkFault::Zero;
    dev().SetFaults(f);
    const auto before = dev().CommandCount("READBUF2");
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return dev().CommandCount("READBUF2") > before + 3; }));
    dev().SetFaults({});
    // Every block, before and after the empty chunks, follows on from the
    // one before it.
    std::uint64_t next = first->header.sampling_index + first->header.sample_count;
    const auto after = dev().CommandCount("READBUF2") + 3;
    while (dev().CommandCount("READBUF2") < after) {
        auto b = collector().Next(0);
        ASSERT_TRUE(b);
        ASSERT_EQ(b->header.sampling_index, next);
        next += b->header.sample_count;
    }
}

// A device that answers with nothing but empty chunks, or with chunks that
// do not fit the buffer (a mask without a captured channel or with a bit of
// no channel, a length inside a sample or past the area, fewer bytes than
// announced): nothing of them is published, the capture waits a block
// period between such answers instead of asking again at once, and once the
// stall limit passed without a sample it ends as a lost device (one error
// line) and asks for the reopen.
class CaptureNoSamples : public DeviceCapture, public ::testing::WithParamInterface<simdev::ChunkFault> {};

TEST_P(CaptureNoSamples, EndsAsALostDeviceAfterTheStallLimit)
{
    MakeCapture().limit_stall(1000ms);
    auto first = StartAndReadFirst({"AIN1"});
    EXPECT_EQ(capture().stall_limit(), 1000ms);
    ASSERT_TRUE(first);
    simdev::Faults f;
    f.chunk = GetParam();
    dev().SetFaults(f);
    const auto faulty = std::chrono::steady_clock::now();
    const auto before = dev().CommandCount("READBUF2");
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return capture().ended(); }, 60000ms));
    const auto took = std::chrono::steady_clock::now() - faulty;
    EXPECT_TRUE(capture().connection_lost());
    EXPECT_EQ(Reopens(), 1);
    // (The stall counts from the last sample, which came before the fault was
    // set, so no lower bound on the time from here holds.)
    // No spinning: a block period (10 ms here) between answers without samples.
    const auto asked = dev().CommandCount("READBUF2") - before;
    EXPECT_LE(asked, static_cast<std::uint64_t>(took / kCapturePeriod) + 5) << asked << " reads";
    // Every block carries the device's samples in order: nothing read out of
    // a refused chunk.
    std::uint64_t next = 0;
    for (auto b = std::optional(*first); b; b = collector().Next(0, true)) {
        ASSERT_EQ(b->header.sampling_index, next);
        for (std::uint64_t j = 0; j < b->values.size(); ++j)
            ASSERT_EQ(b->values[j], static_cast<double>(dev().ExpectedValue("AIN1", next + j)) * 10.0 / 8388608.0)
                << "sample " << next + j;
        next += b->values.size();
    }
    const std::string log = qmtest::AllLogText();
    const auto lost = log.find("the device is taken as lost");
    ASSERT_NE(lost, std::string::npos);
    EXPECT_EQ(log.find("the device is taken as lost", lost + 1), std::string::npos);
    capture().stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, CaptureNoSamples,
                         ::testing::Values(simdev::ChunkFault::Zero, simdev::ChunkFault::MaskLacksChannel,
                                           simdev::ChunkFault::MaskForeign, simdev::ChunkFault::Unaligned,
                                           simdev::ChunkFault::Oversized, simdev::ChunkFault::Short),
                         [](const auto& param_info) {
                             switch (param_info.param) {
                             case simdev::ChunkFault::Zero:
                                 return "Empty";
                             case simdev::ChunkFault::MaskLacksChannel:
                                 return "MaskLacksChannel";
                             case simdev::ChunkFault::MaskForeign:
                                 return "MaskForeign";
                             case simdev::ChunkFault::Unaligned:
                                 return "Unaligned";
                             case simdev::ChunkFault::Short:
                                 return "Short";
                             default:
                                 return "Oversized";
                             }
                         });
