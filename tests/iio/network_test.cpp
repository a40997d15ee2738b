// Network back end against the simulated device over loopback TCP: context
// creation, description, attributes, buffer connections, cancel and faults.
#include "network_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads errno at the moment of the call, so it has to be evaluated in the failure message that
// directly follows the call that set errno.
std::string ErrnoText() { return std::string(strerror(errno)); }

// Fixture shared by most tests: a simulated device on loopback, one network context to it, and the
// two devices looked up by name; a fatal assertion in SetUp keeps the test body from running.
class NetworkContext : public ::testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port; Start hands back the bound port, and the IPv6 test
    // shows a negative errno on failure.
    port = sim.Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    uri = "ip:127.0.0.1:" + std::to_string(port);
    ctx = OpenUri(uri);
    ASSERT_NE(ctx, nullptr) << ErrnoText();
    adc = iio_context_find_device(ctx.get(), "qm100_adc");
    dac = iio_context_find_device(ctx.get(), "qm100_dac");
    ASSERT_TRUE(adc && dac);
  }
  // Copies four bytes starting at a byte offset into a host-order 32-bit value; memcpy avoids an
  // unaligned load, and the offset plus 4 has to stay within the area.
  uint32_t Element(const std::vector<char> &area, size_t offset) {
    uint32_t v;
    memcpy(&v, area.data() + offset, 4);
    return v;
  }
  // Looks up an input channel by default, or an output channel when output is true, and enables it
  // so it takes part in the next buffer's layout.
  void Enable(iio_device *dev, const char *name, bool output = false) {
    iio_channel *chn = iio_device_find_channel(dev, name, output);
    ASSERT_NE(chn, nullptr) << name;
    iio_channel_enable(chn);
  }
  // Calls the back end's read2 slot directly: len is the number of bytes asked for, the vector's
  // full size is the capacity, and the mask gets as many words as the device mask; the result is a
  // byte count or a negative errno.
  ssize_t Read2(iio_device *dev, std::vector<char> *area, size_t len, uint32_t *mask) {
    return ctx->ops->read2(dev, area->data(), len, area->size(), mask, dev->mask.size());
  }

  // Declared before ctx, so members are destroyed in reverse order and the context closes its
  // connections while the simulated server is still running.
  simdev::SimDevice sim;
  int port = 0;
  std::string uri;
  ContextPtr ctx;
  iio_device *adc = nullptr, *dac = nullptr;
};

// StartOnIiodPort gives back the address text, empty on failure, and the uri then carries no port;
// the description is that address, one space, then the configured description.
TEST(NetworkCreate, DefaultPortOnItsOwnLoopbackAddress) {
  simdev::SimDeviceConfig cfg = simdev::MakeConfig();
  cfg.description = "qm100 simulated";
  simdev::SimDevice sim(cfg);
  std::string addr = StartOnIiodPort(sim);
  ASSERT_FALSE(addr.empty());
  ContextPtr ctx = OpenUri("ip:" + addr);
  ASSERT_NE(ctx, nullptr) << ErrnoText();
  EXPECT_STREQ(iio_context_get_name(ctx.get()), "network");
  EXPECT_EQ(std::string(iio_context_get_description(ctx.get())), addr + " qm100 simulated");
  EXPECT_EQ(std::string(iio_context_get_attr_value(ctx.get(), "ip,ip-addr")), addr);
  EXPECT_EQ(std::string(iio_context_get_attr_value(ctx.get(), "uri")), "ip:" + addr);
  EXPECT_EQ(iio_context_get_devices_count(ctx.get()), 2u);
  // The generated description carries the address text too.
  EXPECT_NE(std::string(iio_context_get_xml(ctx.get())).find(addr + " qm100 simulated"),
            std::string::npos);
  // WaitFor polls because the server thread may log the command after the client has already
  // returned; context creation sends exactly one TIMEOUT, carrying 2500.
  EXPECT_TRUE(simdev::SimDevice::WaitFor([&] { return sim.CommandCount("TIMEOUT") == 1; }));
  auto log = sim.CommandLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "TIMEOUT 2500"), log.end());
}

// The port is accepted in decimal and in "0x" hex; the uri attribute keeps the text as it was
// given, while ip,ip-addr and the description hold only the host.
TEST(NetworkCreate, AddressTextsOfPortsAndIpv6) {
  simdev::SimDevice sim;
  int port = sim.Start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  char hex[16];
  // Sixteen bytes is enough for "0x", at most four hex digits and the terminator; for example port
  // 40000 becomes "0x9c40".
  snprintf(hex, sizeof hex, "0x%x", port);
  for (std::string host : {"127.0.0.1:" + p, std::string("127.0.0.1:") + hex}) {
    ContextPtr ctx = OpenUri("ip:" + host);
    ASSERT_NE(ctx, nullptr) << host << ": " << ErrnoText();
    EXPECT_EQ(std::string(iio_context_get_attr_value(ctx.get(), "uri")), "ip:" + host);
    EXPECT_EQ(std::string(iio_context_get_attr_value(ctx.get(), "ip,ip-addr")), "127.0.0.1");
    EXPECT_EQ(std::string(iio_context_get_description(ctx.get())), "127.0.0.1");
  }

  simdev::SimDevice sim6;
  int port6 = sim6.Start("::1", 0);
  // A negative result is a negated errno, so the IPv6 half is skipped when no "::1" listener can
  // be bound.
  if (port6 < 0)
    GTEST_SKIP() << "no IPv6 loopback here: " << strerror(-port6);
  // The brackets set the IPv6 address apart from the colon that comes before the port.
  ContextPtr ctx = OpenUri("ip:[::1]:" + std::to_string(port6));
  ASSERT_NE(ctx, nullptr) << ErrnoText();
  EXPECT_EQ(std::string(iio_context_get_attr_value(ctx.get(), "ip,ip-addr")), "::1");
  // A clone reaches the same server, port included.
  ContextPtr copy(iio_context_clone(ctx.get()));
  ASSERT_NE(copy, nullptr) << ErrnoText();
  EXPECT_EQ(iio_context_get_devices_count(copy.get()), 2u);
}

TEST(NetworkCreate, BadHostTextsFailWithEnoent) {
  // Ports above 65535 (99999, 70000, 0x10000 = 65536), an empty port, letters, a negative number
  // and trailing junk are all rejected with ENOENT before any connect is tried.
  for (const char *uri :
       {"ip:127.0.0.1:99999", "ip:127.0.0.1:", "ip:127.0.0.1:abc", "ip:127.0.0.1:-1",
        "ip:127.0.0.1:80x", "ip:[::1]:70000", "ip:127.0.0.1:0x10000"}) {
    errno = 0;
    EXPECT_EQ(iio_create_context_from_uri(uri), nullptr) << uri;
    EXPECT_EQ(errno, ENOENT) << uri;
  }
}

TEST(NetworkCreate, RefusedAndTimedOutConnects) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // getsockname reads back the port the kernel assigned; closing the socket before it ever listens
  // leaves that port with nobody accepting, so a connect there is refused.
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  errno = 0;
  EXPECT_EQ(
      iio_create_context_from_uri(("ip:127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str()),
      nullptr);
  EXPECT_EQ(errno, ECONNREFUSED);

  // A listener that never accepts, its backlog full: the connect times out.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Reusing the loopback address with port 0 gets a second, fresh port for the listener.
  a.sin_port = 0;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // A backlog of 0 keeps the accept queue as short as the kernel allows, so a few connections fill
  // it.
  ASSERT_EQ(listen(lfd, 0), 0);
  len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so each filler connect returns at once whether or not its handshake completes.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(c);
  }
  // A connection waits in the listener's queue: the queue is full.
  pollfd queued{lfd, POLLIN, 0};
  // POLLIN on the listener means a completed connection is waiting to be accepted; the 30 s bound
  // only keeps a broken setup from hanging the test.
  ASSERT_EQ(poll(&queued, 1, 30000), 1);
  auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(
      iio_create_context_from_uri(("ip:127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str()),
      nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  auto took = Clock::now() - start;
  // The bounds bracket a connect time-out of about 5 s: at least 4.9 s and under 8 s.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  for (int c : fillers)
    close(c);
  close(lfd);
}

TEST(NetworkCreate, BrokenDescriptionFailsCleanly) {
  simdev::SimDevice sim;
  int port = sim.Start("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  simdev::Faults f;
  // 64u << 20 is 67,108,864 bytes, the length the PRINT reply announces.
  f.print_length = 64u << 20; // above what a description may hold
  sim.SetFaults(f);
  errno = 0;
  EXPECT_EQ(iio_create_context_from_uri(("ip:127.0.0.1:" + std::to_string(port)).c_str()), nullptr);
  EXPECT_NE(errno, 0);
  f = {};
  // With the connection reset on the first command, creation fails and errno reports ECONNRESET
  // rather than a generic error.
  f.on_command = simdev::Drop::Reset;
  sim.SetFaults(f);
  errno = 0;
  EXPECT_EQ(iio_create_context_from_uri(("ip:127.0.0.1:" + std::to_string(port)).c_str()), nullptr);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(NetworkContext, AttributesTriggerAndVersion) {
  char buf[1024];
  // The read returns 8, the length of "0x100000".
  EXPECT_EQ(iio_device_attr_read(adc, "BufferSize", buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "0x100000");
  long long value = 0;
  EXPECT_EQ(iio_device_attr_write_longlong(adc, "SamplingFrequency", 2000), 5);
  EXPECT_EQ(sim.Attr("qm100_adc", "SamplingFrequency"), "2000");
  EXPECT_EQ(iio_device_attr_read_longlong(adc, "SamplingFrequency", &value), 0);
  EXPECT_EQ(value, 2000);
  // Writing the Model attribute gives -EACCES, and reading an unknown name gives -ENOENT; both
  // come back as negative errno values instead of failing the connection.
  EXPECT_EQ(iio_device_attr_write(adc, "Model", "x", 2), -EACCES);
  EXPECT_EQ(iio_device_attr_read(adc, "NoSuchAttribute", buf, sizeof buf), -ENOENT);
  EXPECT_GT(iio_device_buffer_attr_read(adc, "watermark", buf, sizeof buf), 0);
  EXPECT_GT(iio_device_debug_attr_read(adc, "direct_reg_access", buf, sizeof buf), 0);

  iio_channel *ain3 = iio_device_find_channel(adc, "AIN3", false);
  ASSERT_NE(ain3, nullptr);
  EXPECT_GT(iio_channel_attr_read(ain3, "AIN3_InputRange", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "10V");
  EXPECT_GT(iio_channel_attr_write(ain3, "InputRange", "5V", 3), 0);
  EXPECT_EQ(sim.ChannelAttr("qm100_adc", "AIN3", "InputRange"), "5V");

  // trig is preset to a non-null value, so finding nullptr afterwards proves get_trigger wrote it.
  const iio_device *trig = adc;
  EXPECT_EQ(iio_device_get_trigger(adc, &trig), 0);
  EXPECT_EQ(trig, nullptr);
  EXPECT_EQ(iio_device_set_kernel_buffers_count(adc, 4), 0);
  // The 9s and the tag are overwritten only if get_version fills them in, so the checks show the
  // server's 0.25 and its tag.
  unsigned major = 9, minor = 9;
  char tag[8];
  EXPECT_EQ(ctx->ops->get_version(ctx.get(), &major, &minor, tag), 0);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 25u);
  EXPECT_STREQ(tag, "abc1234");
}

// The server gets half the client's time-out with integer division, so 3001 ms sends "TIMEOUT
// 1500" and 0 sends "TIMEOUT 0".
TEST_F(NetworkContext, TimeoutIsHalvedForTheServer) {
  EXPECT_EQ(iio_context_set_timeout(ctx.get(), 3001), 0);
  EXPECT_EQ(iio_context_set_timeout(ctx.get(), 0), 0);
  auto log = sim.CommandLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "TIMEOUT 1500"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "TIMEOUT 0"), log.end());
  // With 0 (none) asked for, attribute traffic still works.
  char buf[64];
  EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), 5);
}

// The clone opens its own connection; destroying the clone and then the original sends EXIT once
// on each, and the server ends up with no active connections.
TEST_F(NetworkContext, CloneKeepsThePortAndDestroySaysExit) {
  ContextPtr copy(iio_context_clone(ctx.get()));
  ASSERT_NE(copy, nullptr) << ErrnoText();
  EXPECT_EQ(std::string(iio_context_get_attr_value(copy.get(), "ip,ip-addr")), "127.0.0.1");
  char buf[64];
  EXPECT_EQ(iio_device_attr_read(iio_context_find_device(copy.get(), "qm100_adc"), "Model", buf,
                                 sizeof buf),
            5);
  copy.reset();
  ctx.reset();
  EXPECT_TRUE(simdev::SimDevice::WaitFor(
      [&] { return sim.CommandCount("EXIT") == 2 && sim.stats().active == 0; }));
}

// Three enabled 32-bit channels give 12 bytes per sample, so 256 samples are 3072 bytes; the
// buffer has a connection of its own beside the context's, and a second open2 on the same device
// is refused with -EBUSY.
TEST_F(NetworkContext, BufferConnectionCapturesTheRamp) {
  Enable(adc, "AIN0");
  Enable(adc, "AIN1");
  Enable(adc, "DIN1");
  ASSERT_EQ(ctx->ops->open2(adc, 256, false), 0);
  EXPECT_EQ(ctx->ops->open2(adc, 256, false), -EBUSY);
  EXPECT_EQ(sim.stats().active, 2u); // its own connection
  std::vector<char> area(0x100000);
  uint32_t mask[1] = {0};
  uint64_t sample = 0;
  // sample is not reset between refills, so each read has to continue the ramp where the previous
  // one stopped.
  for (int refill = 0; refill < 5; ++refill) {
    ssize_t n = Read2(adc, &area, 256 * 12, mask);
    ASSERT_EQ(n, 256 * 12);
    EXPECT_EQ(mask[0], adc->mask[0]);
    for (size_t i = 0; i < 256; ++i, ++sample) {
      // Inside each 12-byte sample the channels follow in enable order at offsets 0, 4 and 8.
      ASSERT_EQ(Element(area, i * 12), static_cast<uint32_t>(sim.ExpectedRaw("AIN0", sample)))
          << sample;
      ASSERT_EQ(Element(area, i * 12 + 4), static_cast<uint32_t>(sim.ExpectedRaw("AIN1", sample)))
          << sample;
      ASSERT_EQ(Element(area, i * 12 + 8), static_cast<uint32_t>(sim.ExpectedRaw("DIN1", sample)))
          << sample;
    }
  }
  // Attribute traffic runs beside the open buffer.
  char buf[64];
  EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), 5);
  // After the first close, closing again and reading both give -EBADF; the buffer connection's
  // EXIT leaves only the context connection active.
  EXPECT_EQ(ctx->ops->close(adc), 0);
  EXPECT_EQ(ctx->ops->close(adc), -EBADF);
  EXPECT_EQ(Read2(adc, &area, 12, mask), -EBADF);
  EXPECT_TRUE(simdev::SimDevice::WaitFor(
      [&] { return sim.CommandCount("EXIT") == 1 && sim.stats().active == 1; }));
  EXPECT_EQ(sim.stats().buffers_closed, 1u);
  // The device opens again.
  ASSERT_EQ(ctx->ops->open2(adc, 16, false), 0);
  // 16 samples × 12 bytes = 192 bytes, and the reopened buffer starts again at raw sample 0.
  EXPECT_EQ(Read2(adc, &area, 16 * 12, mask), 16 * 12);
  EXPECT_EQ(Element(area, 0), static_cast<uint32_t>(sim.ExpectedRaw("AIN0", 0)));
}

// Two 16-bit output channels are interleaved, so the eight values alternate AOUT0 and AOUT1 and
// give four samples each, 16 bytes in all; open2's last argument makes the push cyclic.
TEST_F(NetworkContext, CyclicOutputPush) {
  Enable(dac, "AOUT0", true);
  Enable(dac, "AOUT1", true);
  ASSERT_EQ(ctx->ops->open2(dac, 4, true), 0);
  const int16_t values[8] = {1, -1, 2, -2, 300, -300, 32767, -32768};
  EXPECT_EQ(ctx->ops->write2(dac, values, sizeof values), static_cast<ssize_t>(sizeof values));
  EXPECT_EQ(sim.OutputSamples("AOUT0"), (std::vector<int64_t>{1, 2, 300, 32767}));
  EXPECT_EQ(sim.OutputSamples("AOUT1"), (std::vector<int64_t>{-1, -2, -300, -32768}));
  auto pushes = sim.OutputPushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(pushes[0].cyclic);
  EXPECT_EQ(ctx->ops->close(dac), 0);
}

TEST_F(NetworkContext, CancelEndsABlockedReadAndCloseSendsNothing) {
  Enable(adc, "AIN0");
  ASSERT_EQ(ctx->ops->open2(adc, 64, false), 0);
  simdev::Faults f;
  f.stall_readbuf = true;
  sim.SetFaults(f);
  std::vector<char> area(0x100000);
  uint32_t mask[1];
  // The read runs on another thread; the future from std::async waits in its destructor, so the
  // read must end before the test does.
  auto blocked = std::async(std::launch::async, [&] { return Read2(adc, &area, 256, mask); });
  ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sim.CommandCount("READBUF2") == 1; }));
  // Still blocked 100 ms after READBUF2 reached the server shows that the read is waiting for the
  // stalled reply.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  // The context connection is not held up by the blocked buffer.
  char buf[64];
  EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), 5);
  // Cancel wakes the blocked read with -EBADF, and the buffer stays unusable until it is closed;
  // that close sends no CLOSE command.
  ctx->ops->cancel(adc);
  ASSERT_EQ(blocked.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), -EBADF);
  EXPECT_EQ(Read2(adc, &area, 256, mask), -EBADF); // stays cancelled until closed
  EXPECT_EQ(ctx->ops->close(adc), 0);
  EXPECT_EQ(sim.CommandCount("CLOSE"), 0u);
  sim.SetFaults({});
  // With faults cleared, a fresh open2 reads normally again, so the cancelled state ends with the
  // close.
  ASSERT_EQ(ctx->ops->open2(adc, 64, false), 0);
  EXPECT_EQ(Read2(adc, &area, 256, mask), 256);
  EXPECT_EQ(ctx->ops->close(adc), 0);
}

TEST_F(NetworkContext, CancelWithoutTransferAndWithoutBuffer) {
  // Cancel with no buffer open does nothing, and the open2 that follows still reads its full 256
  // bytes.
  ctx->ops->cancel(adc); // nothing open: harmless
  Enable(adc, "AIN0");
  ASSERT_EQ(ctx->ops->open2(adc, 64, false), 0); // a new buffer starts uncancelled
  std::vector<char> area(0x100000);
  uint32_t mask[1];
  EXPECT_EQ(Read2(adc, &area, 256, mask), 256);
}

// Each fault gives an error, and the streams it breaks stay broken (-EPIPE),
// without crash or signal.
struct BufferFault {
  // Used both as the printed parameter and as the instance name.
  const char *name;
  simdev::Faults faults;
  ssize_t first;  // first read2
  ssize_t second; // read2 after the fault was cleared
  friend void PrintTo(const BufferFault &f, std::ostream *os) { *os << f.name; }
};

// Reuses NetworkContext's setup, adding one BufferFault per test instance.
class NetworkFaults : public NetworkContext, public ::testing::WithParamInterface<BufferFault> {};

// A captureless lambda converts to this function pointer, so each table row builds its Faults in
// one expression.
simdev::Faults MakeFaults(void (*set)(simdev::Faults &)) {
  simdev::Faults f;
  set(f);
  return f;
}

// Two 32-bit channels give 8 bytes per sample, so 64 * 8 = 512 bytes; the fault shapes the first
// read, and the second read shows whether the stream recovered once the fault was cleared.
TEST_P(NetworkFaults, BufferReadGivesAClearError) {
  signal(SIGPIPE, SIG_DFL); // a send without MSG_NOSIGNAL would end the test
  Enable(adc, "AIN0");
  Enable(adc, "AIN1");
  ASSERT_EQ(ctx->ops->open2(adc, 64, false), 0);
  sim.SetFaults(GetParam().faults);
  std::vector<char> area(0x100000);
  uint32_t mask[1];
  EXPECT_EQ(Read2(adc, &area, 64 * 8, mask), GetParam().first);
  sim.SetFaults({});
  EXPECT_EQ(Read2(adc, &area, 64 * 8, mask), GetParam().second);
  // Writes on a dropped connection fail the same way, with no SIGPIPE.
  if (GetParam().second < 0) {
    // Repeating the write shows that the broken stream keeps returning -EPIPE on every call.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(ctx->ops->write2(adc, area.data(), 4096), -EPIPE);
  }
  ctx->ops->close(adc);
  // The context connection is unaffected.
  char buf[64];
  EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), 5);
}

// Reset and Garbage break the stream for good, Close gives -EPIPE at once, and the chunk faults
// give -EIO while leaving the stream in step for a full 512-byte read.
INSTANTIATE_TEST_SUITE_P(
    Network, NetworkFaults,
    ::testing::Values(
        BufferFault{"Reset",
                    MakeFaults([](simdev::Faults &f) { f.on_readbuf = simdev::Drop::Reset; }),
                    -ECONNRESET, -EPIPE},
        BufferFault{"Close",
                    MakeFaults([](simdev::Faults &f) { f.on_readbuf = simdev::Drop::Close; }),
                    -EPIPE, -EPIPE},
        BufferFault{"Oversized",
                    MakeFaults([](simdev::Faults &f) { f.chunk = simdev::ChunkFault::Oversized; }),
                    -EIO, 64 * 8},
        BufferFault{"Unaligned",
                    MakeFaults([](simdev::Faults &f) { f.chunk = simdev::ChunkFault::Unaligned; }),
                    -EIO, 64 * 8},
        BufferFault{"Garbage",
                    MakeFaults([](simdev::Faults &f) { f.integers = simdev::IntFault::Garbage; }),
                    -EINVAL, -EPIPE}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(NetworkContext, ForeignChunkMaskIsHandedBack) {
  // The chunk's own mask goes to the caller, which refuses a chunk that lacks
  // a requested channel.
  Enable(adc, "AIN0");
  Enable(adc, "AIN1");
  ASSERT_EQ(ctx->ops->open2(adc, 64, false), 0);
  simdev::Faults f;
  f.chunk = simdev::ChunkFault::MaskLacksChannel;
  // Dropping channel 1 (AIN1) leaves only AIN0, so the handed-back mask is 1 (bit 0) and the data
  // is made of 4-byte samples.
  f.mask_drop_channel = 1;
  sim.SetFaults(f);
  std::vector<char> area(0x100000);
  uint32_t mask[1] = {0};
  ssize_t n = Read2(adc, &area, 64 * 8, mask);
  EXPECT_GT(n, 0);
  EXPECT_EQ(n % 4, 0); // samples of the reduced layout
  EXPECT_EQ(mask[0], 1u);
  EXPECT_EQ(Element(area, 0), static_cast<uint32_t>(sim.ExpectedRaw("AIN0", 0)));
  EXPECT_EQ(ctx->ops->close(adc), 0);
}

// A reset on the context connection gives -ECONNRESET once; from then on that connection answers
// -EPIPE, even after the fault is cleared.
TEST_F(NetworkContext, ResetOnTheContextConnection) {
  signal(SIGPIPE, SIG_DFL);
  simdev::Faults f;
  f.on_command = simdev::Drop::Reset;
  sim.SetFaults(f);
  char buf[64];
  EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), -ECONNRESET);
  sim.SetFaults({});
  EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), -EPIPE);
  // A 1 << 20 = 1,048,576-byte value also fails with -EPIPE and raises no SIGPIPE under the
  // default handler.
  std::vector<char> big(1 << 20, 'x');
  EXPECT_EQ(iio_device_attr_write(adc, "SamplingFrequency", big.data(), big.size()), -EPIPE);
}

TEST_F(NetworkContext, StalledAttributeReadTimesOut) {
  // With 300 ms the stalled read ends well under 3 s, and the connection is then treated as
  // broken, so later commands get -EPIPE.
  ASSERT_EQ(iio_context_set_timeout(ctx.get(), 300), 0);
  simdev::Faults f;
  f.stall_attr_read = true;
  sim.SetFaults(f);
  char buf[64];
  auto start = Clock::now();
  EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), -EPIPE);
  EXPECT_LT(Clock::now() - start, 3s);
  sim.SetFaults({});
  // A late reply is never read as the answer to another command.
  EXPECT_EQ(iio_device_attr_read(adc, "BufferSize", buf, sizeof buf), -EPIPE);
}

TEST_F(NetworkContext, NoTimeoutStillEndsAStalledAttributeRead) {
  // The daemon asks for no time-out; attribute traffic keeps a finite one.
  ASSERT_EQ(iio_context_set_timeout(ctx.get(), 0), 0);
  simdev::Faults f;
  f.stall_attr_read = true;
  sim.SetFaults(f);
  char buf[64];
  auto start = Clock::now();
  EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), -EPIPE);
  EXPECT_GE(Clock::now() - start, 4900ms);
  EXPECT_LT(Clock::now() - start, 8s);
}

// The context plus two open buffers make three server connections; destroying the context closes
// both buffers and sends EXIT on all three.
TEST_F(NetworkContext, DestroyWithOpenBuffersClosesThem) {
  Enable(adc, "AIN0");
  Enable(dac, "AOUT0", true);
  ASSERT_EQ(ctx->ops->open2(adc, 64, false), 0);
  ASSERT_EQ(ctx->ops->open2(dac, 64, true), 0);
  EXPECT_EQ(sim.stats().active, 3u);
  ctx.reset();
  EXPECT_TRUE(simdev::SimDevice::WaitFor([&] { return sim.stats().active == 0; }));
  EXPECT_EQ(sim.stats().buffers_closed, 2u);
  EXPECT_EQ(sim.CommandCount("EXIT"), 3u);
}

// A scripted server: the description, then canned bytes for each READ.
TEST(NetworkTransport, RepliesInOneSegmentStayApartAndCloseIsBounded) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  const std::string xml = simdev::MakeXml(simdev::MakeConfig());
  // The first READ gets both replies at once, the first with leading line
  // feeds. A buffer opens, but its CLOSE is never answered.
  const std::vector<std::string> reads = {"\n\n5\nhello\n3\nabc\n", "", "\n\n-22\n"};
  std::atomic<int> closes{0};
  // Collects bytes up to each line feed and answers by command prefix: PRINT gets the length, the
  // XML and a line feed; READ gets the next scripted reply; TIMEOUT and OPEN2 get "0"; CLOSE is
  // counted but never answered; EXIT ends the connection.
  auto serve = [&](int fd) {
    std::string line;
    size_t read_no = 0;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      std::string reply;
      if (line.rfind("PRINT", 0) == 0)
        reply = std::to_string(xml.size()) + "\n" + xml + "\n";
      else if (line.rfind("READ", 0) == 0)
        reply = read_no < reads.size() ? reads[read_no++] : "";
      else if (line.rfind("TIMEOUT", 0) == 0 || line.rfind("OPEN2", 0) == 0)
        reply = "0\n";
      else if (line.rfind("CLOSE", 0) == 0)
        ++closes;
      else if (line.rfind("EXIT", 0) == 0)
        break;
      line.clear();
      // An empty reply sends no bytes, and MSG_NOSIGNAL keeps a closed client from raising
      // SIGPIPE.
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(fd);
  };
  // Accepts at most two connections, the context's and the buffer's, each served on its own
  // thread.
  std::thread server([&] {
    std::vector<std::thread> conns;
    for (int i = 0; i < 2; ++i) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
        conns.emplace_back(serve, fd);
    }
    for (auto &t : conns)
      t.join();
  });
  [&] { // ASSERTs leave only this part; the server is joined below
    ContextPtr ctx = OpenUri("ip:127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    ASSERT_NE(ctx, nullptr) << ErrnoText();
    iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
    ASSERT_NE(adc, nullptr);
    char buf[64];
    EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(iio_device_attr_read(adc, "Model", buf, sizeof buf), -22);

    iio_channel_enable(iio_device_find_channel(adc, "AIN0", false));
    ASSERT_EQ(ctx->ops->open2(adc, 16, false), 0);
    auto start = Clock::now();
    // The close still returns, with -EPIPE and in under 8 s, although its CLOSE is never answered;
    // the server counts exactly one CLOSE.
    EXPECT_EQ(ctx->ops->close(adc), -EPIPE);
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_EQ(closes.load(), 1);
  }();
  shutdown(lfd, SHUT_RDWR); // wakes an accept that waits for a buffer connection
  server.join();
  close(lfd);
}

} // namespace
