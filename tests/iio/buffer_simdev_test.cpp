// Buffers through iiopp and the network back end against the simulated
// device on an ephemeral loopback port: capture of the ramp, cyclic output,
// cancel of a blocked refill and the device's faults.
#include "iio/iiopp.h"
#include "tools/simdev/simdev.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t load32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

int16_t load16s(const void *p) {
  int16_t v;
  memcpy(&v, p, 2);
  return v;
}

class BufferSimDevice : public ::testing::Test {
protected:
  void start(simdev::SimDeviceConfig config = simdev::MakeConfig()) {
    sim = std::make_unique<simdev::SimDevice>(std::move(config));
    port = sim->Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    ctx = iiopp::create_context_from_uri("ip:127.0.0.1:" + std::to_string(port));
    auto a = ctx->find_device("qm100_adc");
    auto d = ctx->find_device("qm100_dac");
    ASSERT_TRUE(a && d);
    adc.emplace(*a);
    dac.emplace(*d);
  }
  void TearDown() override {
    buf.reset();
    adc.reset();
    dac.reset();
    ctx.reset();
    if (sim)
      sim->Stop();
  }
  iiopp::Channel enable(const iiopp::Device &dev, const char *name, bool output) {
    auto c = dev.find_channel(name, output);
    EXPECT_TRUE(c) << name;
    c->enable();
    return *c;
  }
  // Makes an input buffer of AIN0 and DIN1.
  void open_input(uint64_t samples) {
    enable(*adc, "AIN0", false);
    enable(*adc, "DIN1", false);
    buf = adc->create_buffer2(samples, true);
    ASSERT_NE(buf, nullptr);
  }
  // Refills once more and returns the error the wrapper threw (0: none).
  int refill_error() {
    try {
      buf->refill2();
      return 0;
    } catch (const iiopp::error &e) {
      EXPECT_NE(std::string(e.what()).find("iio_buffer_refill2: "), std::string::npos) << e.what();
      return e.code().value();
    }
  }

  std::unique_ptr<simdev::SimDevice> sim;
  int port = 0;
  std::shared_ptr<iiopp::Context> ctx;
  std::optional<iiopp::Device> adc, dac;
  std::shared_ptr<iiopp::Buffer> buf;
};

TEST_F(BufferSimDevice, FiftyRefillsCarryTheRamp) {
  auto config = simdev::MakeConfig();
  config.chunk_samples = 96; // chunks shorter than the buffer
  start(config);
  if (HasFatalFailure())
    return;
  auto ain0 = enable(*adc, "AIN0", false);
  auto ain3 = enable(*adc, "AIN3", false);
  auto din1 = enable(*adc, "DIN1", false);
  buf = adc->create_buffer2(256, true);
  ASSERT_EQ(buf->sample_size(), 12u);

  uint64_t sample = 0;
  for (int refill = 0; refill < 50; ++refill) {
    size_t bytes = buf->refill2();
    ASSERT_EQ(bytes, 96u * 12u) << "refill " << refill;
    ASSERT_EQ(buf->data_length(), bytes);
    const size_t step = buf->sample_size();
    const char *end = static_cast<const char *>(buf->end());
    struct Walk {
      iiopp::Channel *chn;
      const char *name;
    } walks[] = {{&ain0, "AIN0"}, {&ain3, "AIN3"}, {&din1, "DIN1"}};
    for (const auto &w : walks) {
      uint64_t i = sample;
      for (const char *p = static_cast<const char *>(buf->first(*w.chn)); p < end; p += step, ++i) {
        ASSERT_EQ(load32(p), static_cast<uint32_t>(sim->ExpectedRaw(w.name, i)))
            << w.name << " sample " << i << " refill " << refill;
      }
      ASSERT_EQ(i, sample + 96);
    }
    sample += 96;
  }
  // One read each, and one more when the next was requested ahead.
  EXPECT_GE(sim->CommandCount("READBUF2"), 50u);
  EXPECT_LE(sim->CommandCount("READBUF2"), 51u);
}

TEST_F(BufferSimDevice, CyclicPushIsRecorded) {
  start();
  if (HasFatalFailure())
    return;
  auto aout0 = enable(*dac, "AOUT0", true);
  auto aout1 = enable(*dac, "AOUT1", true);
  const size_t n = 500;
  buf = dac->create_buffer2(n, true);
  ASSERT_EQ(buf->sample_size(), 4u);
  std::vector<int64_t> want0, want1;
  auto *p0 = static_cast<char *>(buf->first(aout0));
  auto *p1 = static_cast<char *>(buf->first(aout1));
  for (size_t i = 0; i < n; ++i) {
    int16_t v0 = static_cast<int16_t>(i * 37 - 9000);
    int16_t v1 = static_cast<int16_t>(-static_cast<int>(i));
    memcpy(p0 + i * buf->sample_size(), &v0, 2);
    memcpy(p1 + i * buf->sample_size(), &v1, 2);
    want0.push_back(v0);
    want1.push_back(v1);
  }
  EXPECT_EQ(load16s(p1), 0);
  EXPECT_EQ(buf->push2(), n * 4);
  EXPECT_EQ(sim->OutputSamples("AOUT0"), want0);
  EXPECT_EQ(sim->OutputSamples("AOUT1"), want1);
  auto pushes = sim->OutputPushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(pushes[0].cyclic);
  EXPECT_EQ(pushes[0].samples, n);
  EXPECT_EQ(pushes[0].channels, (std::vector<std::string>{"AOUT0", "AOUT1"}));

  // Released: the device's buffer is closed.
  buf.reset();
  EXPECT_TRUE(simdev::SimDevice::WaitFor([&] { return sim->stats().buffers_closed == 1; }));
}

TEST_F(BufferSimDevice, CancelEndsABlockedRefill) {
  start();
  if (HasFatalFailure())
    return;
  open_input(64);
  ASSERT_EQ(buf->refill2(), 64u * 8u);
  simdev::Faults f;
  f.stall_readbuf = true;
  sim->SetFaults(f);

  auto refill = std::async(std::launch::async, [&] { return refill_error(); });
  ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sim->CommandCount("READBUF2") == 2; }));
  EXPECT_EQ(refill.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  buf->cancel();
  EXPECT_EQ(refill.get(), EBADF);
  // After a cancel the buffer only fails, and its release sends nothing.
  EXPECT_NE(refill_error(), 0);
  buf.reset();
  sim->SetFaults({});
  // The device can be used again at once, as the capture's stop does.
  buf = adc->create_buffer2(1, false);
  EXPECT_EQ(buf->refill2(), 8u);
}

TEST_F(BufferSimDevice, DeviceFaultsGiveClearErrors) {
  struct Case {
    const char *what;
    simdev::Faults faults;
    std::vector<int> errors; // any of these
    bool recovers;           // the next refill succeeds
  };
  auto faults = [](auto set) {
    simdev::Faults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"reset", faults([](auto &f) { f.on_readbuf = simdev::Drop::Reset; }), {ECONNRESET}, false},
      {"close", faults([](auto &f) { f.on_readbuf = simdev::Drop::Close; }), {EPIPE}, false},
      {"oversized chunk",
       faults([](auto &f) { f.chunk = simdev::ChunkFault::Oversized; }),
       {EIO},
       true},
      {"unaligned chunk",
       faults([](auto &f) { f.chunk = simdev::ChunkFault::Unaligned; }),
       {EIO},
       true},
      // AIN0 missing from the chunk: DIN1's bytes would be read as AIN0.
      {"mask lacks a channel",
       faults([](auto &f) {
         f.chunk = simdev::ChunkFault::MaskLacksChannel;
         f.mask_drop_channel = 0;
       }),
       {EIO},
       true},
      // A bit of no channel in the mask: not the buffer's layout.
      {"mask names no channel",
       faults([](auto &f) { f.chunk = simdev::ChunkFault::MaskForeign; }),
       {EIO},
       true},
      {"garbage length",
       faults([](auto &f) { f.integers = simdev::IntFault::Garbage; }),
       {EINVAL, EIO},
       false},
      {"over-long length",
       faults([](auto &f) { f.integers = simdev::IntFault::LongLine; }),
       {EIO, EINVAL},
       false},
  };
  start();
  if (HasFatalFailure())
    return;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim->SetFaults({});
    buf.reset();
    open_input(32);
    ASSERT_EQ(buf->refill2(), 32u * 8u);
    sim->SetFaults(c.faults);
    // A read requested ahead before the faults were set may still be sound.
    int err = refill_error();
    if (err == 0)
      err = refill_error();
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), err), c.errors.end()) << "error " << err;
    EXPECT_EQ(buf->data_length(), 0u);
    sim->SetFaults({});
    // A chunk read whole keeps the stream in step (a read requested ahead
    // while the faults were on may still carry them); a lost stream says so.
    int after = refill_error();
    if (c.recovers && after == EIO)
      after = refill_error();
    EXPECT_EQ(after, c.recovers ? 0 : EPIPE);
  }
  // An empty chunk is no error: nothing to walk.
  sim->SetFaults({});
  buf.reset();
  open_input(32);
  simdev::Faults zero;
  zero.chunk = simdev::ChunkFault::Zero;
  sim->SetFaults(zero);
  EXPECT_EQ(buf->refill2(), 0u);
  EXPECT_EQ(buf->first(*adc->find_channel("AIN0", false)), buf->end());
}

TEST_F(BufferSimDevice, PushToADroppedDeviceFails) {
  start();
  if (HasFatalFailure())
    return;
  enable(*dac, "AOUT0", true);
  buf = dac->create_buffer2(100, true);
  sim->DropConnections(simdev::Drop::Reset, simdev::Which::Buffer);
  ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sim->stats().buffers_dropped == 1; }));
  try {
    buf->push2();
    ADD_FAILURE() << "push to a reset connection succeeded";
  } catch (const iiopp::error &e) {
    EXPECT_TRUE(e.code().value() == ECONNRESET || e.code().value() == EPIPE) << e.what();
  }
  EXPECT_EQ(buf->data_length(), buf->length());
}

TEST_F(BufferSimDevice, BufferSizeBoundsTheRequest) {
  start();
  if (HasFatalFailure())
    return;
  sim->SetAttr("qm100_adc", "BufferSize", "64");
  enable(*adc, "AIN0", false);
  enable(*adc, "DIN1", false);
  EXPECT_NE(adc->create_buffer2(8, false), nullptr);
  try {
    adc->create_buffer2(9, false);
    ADD_FAILURE() << "9 samples of 8 bytes fit 64 bytes";
  } catch (const iiopp::error &e) {
    EXPECT_EQ(e.code().value(), EINVAL);
  }
}

} // namespace
