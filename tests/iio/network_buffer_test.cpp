// Sample buffers over the network back end, against the simulated device:
// capture, output push, cancel from another thread and faults.
#include "network_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <signal.h>

namespace {

using namespace std::chrono_literals;

struct BufferDeleter {
  void operator()(iio_buffer *buf) const { iio_buffer_destroy(buf); }
};
using BufferPtr = std::unique_ptr<iio_buffer, BufferDeleter>;

class NetworkBuffer : public ::testing::Test {
protected:
  void SetUp() override {
    int port = sim.Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    ctx = OpenUri("ip:127.0.0.1:" + std::to_string(port));
    ASSERT_NE(ctx, nullptr) << strerror(errno);
    adc = iio_context_find_device(ctx.get(), "qm100_adc");
    dac = iio_context_find_device(ctx.get(), "qm100_dac");
    ASSERT_TRUE(adc && dac);
  }
  iio_channel *Enable(iio_device *dev, const char *name, bool output = false) {
    iio_channel *chn = iio_device_find_channel(dev, name, output);
    EXPECT_NE(chn, nullptr) << name;
    if (chn)
      iio_channel_enable(chn);
    return chn;
  }

  simdev::SimDevice sim;
  ContextPtr ctx;
  iio_device *adc = nullptr, *dac = nullptr;
};

TEST_F(NetworkBuffer, FiftyRefillsFollowTheRamp) {
  iio_channel *ain0 = Enable(adc, "AIN0");
  iio_channel *ain5 = Enable(adc, "AIN5");
  iio_channel *din1 = Enable(adc, "DIN1");
  BufferPtr buf(iio_device_create_buffer2(adc, 1000, false));
  ASSERT_NE(buf, nullptr) << strerror(errno);
  uint64_t sample = 0;
  for (int refill = 0; refill < 50; ++refill) {
    ssize_t n = iio_buffer_refill2(buf.get());
    ASSERT_GT(n, 0) << refill;
    const ptrdiff_t step = iio_buffer_step(buf.get());
    ASSERT_EQ(step, 12);
    const char *end = static_cast<const char *>(iio_buffer_end(buf.get()));
    const char *p0 = static_cast<const char *>(iio_buffer_first(buf.get(), ain0));
    const char *p5 = static_cast<const char *>(iio_buffer_first(buf.get(), ain5));
    const char *pd = static_cast<const char *>(iio_buffer_first(buf.get(), din1));
    for (; p0 < end; p0 += step, p5 += step, pd += step, ++sample) {
      uint32_t v0, v5, vd;
      memcpy(&v0, p0, 4);
      memcpy(&v5, p5, 4);
      memcpy(&vd, pd, 4);
      ASSERT_EQ(v0, static_cast<uint32_t>(sim.ExpectedRaw("AIN0", sample))) << sample;
      ASSERT_EQ(v5, static_cast<uint32_t>(sim.ExpectedRaw("AIN5", sample))) << sample;
      ASSERT_EQ(vd, static_cast<uint32_t>(sim.ExpectedRaw("DIN1", sample))) << sample;
    }
  }
  EXPECT_GE(sample, 50u * 1000u);
}

TEST_F(NetworkBuffer, CyclicPushIsRecorded) {
  Enable(dac, "AOUT1", true);
  BufferPtr buf(iio_device_create_buffer2(dac, 64, true));
  ASSERT_NE(buf, nullptr) << strerror(errno);
  std::vector<int64_t> want;
  auto *p = static_cast<int16_t *>(iio_buffer_start(buf.get()));
  for (int i = 0; i < 64; ++i) {
    p[i] = static_cast<int16_t>(i * 500 - 16000);
    want.push_back(p[i]);
  }
  EXPECT_EQ(iio_buffer_push2(buf.get()), 128);
  EXPECT_EQ(sim.OutputSamples("AOUT1"), want);
  auto pushes = sim.OutputPushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(pushes[0].cyclic);
  EXPECT_EQ(pushes[0].channels, std::vector<std::string>{"AOUT1"});
}

TEST_F(NetworkBuffer, CancelEndsABlockedRefill) {
  Enable(adc, "AIN0");
  BufferPtr buf(iio_device_create_buffer2(adc, 100, false));
  ASSERT_NE(buf, nullptr) << strerror(errno);
  // A refill that fell behind the device would request the next one early,
  // and that one may be answered before the fault.
  ASSERT_EQ(iio_buffer_set_read_ahead(buf.get(), false), 0);
  ASSERT_GT(iio_buffer_refill2(buf.get()), 0);
  simdev::Faults f;
  f.stall_readbuf = true;
  sim.SetFaults(f);
  auto refill = std::async(std::launch::async, [&] { return iio_buffer_refill2(buf.get()); });
  ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sim.CommandCount("READBUF2") == 2; }));
  EXPECT_EQ(refill.wait_for(100ms), std::future_status::timeout);
  iio_buffer_cancel(buf.get());
  ASSERT_EQ(refill.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(refill.get(), -EBADF);
  buf.reset();
  EXPECT_EQ(sim.CommandCount("CLOSE"), 0u);
  // The capture makes a new buffer after a cancel.
  sim.SetFaults({});
  buf.reset(iio_device_create_buffer2(adc, 100, false));
  ASSERT_NE(buf, nullptr) << strerror(errno);
  EXPECT_EQ(iio_buffer_refill2(buf.get()), 400);
}

// A device that stops answering without closing: with a stall limit the
// refill ends with ETIMEDOUT once no byte came for that long; a device that
// answers within it is read as usual.
TEST_F(NetworkBuffer, AStallLimitEndsARefillThatGetsNoData) {
  Enable(adc, "AIN0");
  BufferPtr buf(iio_device_create_buffer2(adc, 100, false));
  ASSERT_NE(buf, nullptr) << strerror(errno);
  ASSERT_EQ(iio_buffer_set_stall_limit(buf.get(), 300), 0);
  ASSERT_EQ(iio_buffer_set_read_ahead(buf.get(), false), 0); // as above
  for (int k = 0; k < 5; ++k)
    ASSERT_EQ(iio_buffer_refill2(buf.get()), 400) << k;
  simdev::Faults f;
  f.stall_readbuf = true;
  sim.SetFaults(f);
  auto refill = std::async(std::launch::async, [&] { return iio_buffer_refill2(buf.get()); });
  // Ends by itself, long before the 5 s of an attribute exchange.
  ASSERT_EQ(refill.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(refill.get(), -ETIMEDOUT);
  // The stream lost its place: the buffer is cancelled and released without
  // a word to the silent device.
  iio_buffer_cancel(buf.get());
  buf.reset();
  EXPECT_EQ(sim.CommandCount("CLOSE"), 0u);
  // A new buffer starts without a limit.
  sim.SetFaults({});
  buf.reset(iio_device_create_buffer2(adc, 100, false));
  ASSERT_NE(buf, nullptr) << strerror(errno);
  EXPECT_EQ(iio_buffer_refill2(buf.get()), 400);
}

TEST_F(NetworkBuffer, FaultsGiveClearErrors) {
  signal(SIGPIPE, SIG_DFL);
  Enable(adc, "AIN0");
  Enable(adc, "AIN1");
  struct Case {
    const char *what;
    simdev::Faults faults;
    ssize_t want;
  };
  simdev::Faults reset, closed, oversized, foreign;
  reset.on_readbuf = simdev::Drop::Reset;
  closed.on_readbuf = simdev::Drop::Close;
  oversized.chunk = simdev::ChunkFault::Oversized;
  foreign.chunk = simdev::ChunkFault::MaskLacksChannel;
  const Case cases[] = {{"reset", reset, -ECONNRESET},
                        {"close", closed, -EPIPE},
                        {"oversized chunk", oversized, -EIO},
                        {"foreign mask", foreign, -EIO}};
  for (const auto &c : cases) {
    BufferPtr buf(iio_device_create_buffer2(adc, 100, false));
    ASSERT_NE(buf, nullptr) << c.what << ": " << strerror(errno);
    sim.SetFaults(c.faults);
    EXPECT_EQ(iio_buffer_refill2(buf.get()), c.want) << c.what;
    sim.SetFaults({});
    buf.reset();
  }
  char text[64];
  EXPECT_EQ(iio_device_attr_read(adc, "Model", text, sizeof text), 5);
}

} // namespace
