// The iiod client against the simulated device over loopback TCP, with a
// minimal blocking transport (one connection for the context, one for a
// buffer, as the network back end does).
#include "iio/iiod-client.h"
#include "iio_fixtures.h"
#include "tools/simdev/simdev.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Returns a connected socket fd, or a negative errno on failure. The 5-second send and receive
// timeouts stop a silent simulator from hanging a test. TCP_NODELAY stops short command lines from
// being held back by Nagle's algorithm.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -errno;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

// Turns a send/recv result into the client's convention. Positive byte counts pass through. 0,
// meaning the peer closed, becomes -EPIPE. EAGAIN/EWOULDBLOCK, which the SO_RCVTIMEO/SO_SNDTIMEO
// timeouts produce, becomes -ETIMEDOUT. Any other failure becomes -errno. It must run straight
// after the call so errno still belongs to it.
ssize_t errno_or(ssize_t n) {
  if (n > 0)
    return n;
  if (n == 0)
    return -EPIPE;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? -ETIMEDOUT : -errno;
}

// stream points at the int fd. MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead
// of raising SIGPIPE and killing the test process.
ssize_t tcp_write(void *, void *stream, const char *src, size_t len) {
  return errno_or(send(*static_cast<int *>(stream), src, len, MSG_NOSIGNAL));
}

ssize_t tcp_read(void *, void *stream, char *dst, size_t len) {
  return errno_or(recv(*static_cast<int *>(stream), dst, len, 0));
}

// Reads one byte per recv, so nothing past the newline is taken from the socket and the following
// payload is left for tcp_read. Leading newlines are stored but do not end the line; only a
// newline after some other character does. For example, "\n5\n" returns 3. Filling len bytes
// without such a newline gives -EIO, and dst is never NUL-terminated here.
ssize_t tcp_read_line(void *, void *stream, char *dst, size_t len) {
  size_t n = 0;
  bool seen = false;
  while (n < len) {
    ssize_t r = errno_or(recv(*static_cast<int *>(stream), dst + n, 1, 0));
    if (r < 0)
      return r;
    char c = dst[n++];
    if (c == '\n' && seen)
      return static_cast<ssize_t>(n);
    // seen turns true at the first non-newline byte and stays true.
    seen = seen || c != '\n';
  }
  return -EIO;
}

// shutdown instead of close keeps the fd number valid for TearDown's close, while every later read
// or write on it fails.
void tcp_discard(void *, void *stream) { shutdown(*static_cast<int *>(stream), SHUT_RDWR); }

// Positional initializer, so the order must match the fields of iiod_client_ops.
const iiod_client_ops tcp_ops = {tcp_write, tcp_read, tcp_read_line, tcp_discard};

// Each test gets a fresh simulator, one context connection read through the client, and the two
// devices looked up by name. Buffer tests add a second connection with open_buffer_connection.
class iioSimDevice : public ::testing::Test {
protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; Start returns the one chosen.
    port = sim.Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    ctx_fd = connect_to(port);
    ASSERT_GE(ctx_fd, 0);
    client = iiod_client_new(nullptr, &tcp_ops);
    ASSERT_NE(client, nullptr);
    // The stream handle is a pointer to the fd, which the ops above cast back to int.
    ctx.reset(iiod_client_create_context(client, &ctx_fd));
    ASSERT_NE(ctx, nullptr) << strerror(errno);
    ctx->name = "network";
    ASSERT_EQ(iio_context_init(ctx.get()), 0);
    adc = iio_context_find_device(ctx.get(), "qm100_adc");
    dac = iio_context_find_device(ctx.get(), "qm100_dac");
    ASSERT_TRUE(adc && dac);
  }
  // The client is destroyed before its fds are closed. ctx is released later, when the fixture
  // members are destroyed after TearDown.
  void TearDown() override {
    iiod_client_destroy(client);
    if (ctx_fd >= 0)
      close(ctx_fd);
    if (buf_fd >= 0)
      close(buf_fd);
  }
  void open_buffer_connection() {
    buf_fd = connect_to(port);
    ASSERT_GE(buf_fd, 0);
  }
  // memcpy avoids an unaligned uint32_t load at area + offset; the value is read in host byte
  // order.
  uint32_t element(const char *area, size_t offset) {
    uint32_t v;
    memcpy(&v, area + offset, 4);
    return v;
  }

  simdev::SimDevice sim;
  int port = 0;
  int ctx_fd = -1;
  int buf_fd = -1;
  iiod_client *client = nullptr;
  ContextPtr ctx;
  iio_device *adc = nullptr, *dac = nullptr;
};

TEST_F(iioSimDevice, DescriptionVersionAndAttributes) {
  EXPECT_EQ(iio_device_get_channels_count(adc), 11u);
  unsigned major, minor;
  char tag[8];
  ASSERT_EQ(iiod_client_get_version(client, &ctx_fd, &major, &minor, tag), 0);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 25u);
  EXPECT_STREQ(tag, "abc1234");

  char buf[1024];
  // The return value equals strlen of "0x100000", which is 8.
  EXPECT_EQ(iiod_client_read_attr(client, &ctx_fd, adc, nullptr, "BufferSize", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEVICE),
            8);
  EXPECT_STREQ(buf, "0x100000");
  // The length 5 includes the NUL after "1000".
  EXPECT_GE(iiod_client_write_attr(client, &ctx_fd, adc, nullptr, "SamplingFrequency", "1000", 5,
                                   IIO_ATTR_TYPE_DEVICE),
            0);
  EXPECT_EQ(sim.Attr("qm100_adc", "SamplingFrequency"), "1000");
  // A read-only attribute refuses the write with -EACCES.
  EXPECT_EQ(
      iiod_client_write_attr(client, &ctx_fd, adc, nullptr, "Model", "x", 2, IIO_ATTR_TYPE_DEVICE),
      -EACCES);
  iio_channel *ain3 = iio_device_find_channel(adc, "AIN3", false);
  ASSERT_NE(ain3, nullptr);
  EXPECT_GT(iiod_client_read_attr(client, &ctx_fd, adc, ain3, "AIN3_InputRange", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEVICE),
            0);
  EXPECT_STREQ(buf, "10V");
  EXPECT_GT(iiod_client_read_attr(client, &ctx_fd, adc, nullptr, "watermark", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_BUFFER),
            0);
  EXPECT_GT(iiod_client_read_attr(client, &ctx_fd, adc, nullptr, "direct_reg_access", buf,
                                  sizeof(buf), IIO_ATTR_TYPE_DEBUG),
            0);
  const iio_device *trig = adc;
  // trig starts non-null, so the null check proves the call wrote "no trigger".
  EXPECT_EQ(iiod_client_get_trigger(client, &ctx_fd, adc, &trig), 0);
  EXPECT_EQ(trig, nullptr);
  EXPECT_EQ(iiod_client_set_timeout(client, &ctx_fd, 2500), 0);
}

TEST_F(iioSimDevice, ThreadsShareTheContextConnection) {
  // Each exchange holds the client lock, so no thread reads another's reply.
  auto reader = [&](const char *attr, const char *want, int *bad) {
    char buf[64];
    for (int i = 0; i < 200; ++i) {
      ssize_t n = iiod_client_read_attr(client, &ctx_fd, adc, nullptr, attr, buf, sizeof(buf),
                                        IIO_ATTR_TYPE_DEVICE);
      if (n < 0 || strcmp(buf, want) != 0)
        ++*bad;
    }
  };
  // Each thread counts its own failures, and they are checked only after both joins.
  int bad1 = 0, bad2 = 0;
  std::thread t1(reader, "Model", "qm100", &bad1);
  std::thread t2(reader, "BufferSize", "0x100000", &bad2);
  t1.join();
  t2.join();
  EXPECT_EQ(bad1, 0);
  EXPECT_EQ(bad2, 0);
}

TEST_F(iioSimDevice, CaptureOneChunk) {
  iio_channel *ain0 = iio_device_find_channel(adc, "AIN0", false);
  iio_channel *ain1 = iio_device_find_channel(adc, "AIN1", false);
  iio_channel *din1 = iio_device_find_channel(adc, "DIN1", false);
  iio_channel_enable(ain0);
  iio_channel_enable(ain1);
  iio_channel_enable(din1);
  // Three enabled 4-byte channels give 12 bytes per sample, so 100 samples fill the 1200-byte
  // area.
  ASSERT_EQ(iio_device_get_sample_size(adc), 12);
  open_buffer_connection();
  // 100 is the sample count per buffer; false opens an input buffer, while OutputPush passes true
  // for the output device.
  ASSERT_EQ(iiod_client_open2_unlocked(client, &buf_fd, adc, 100, false), 0);
  std::vector<char> area(1200);
  uint32_t mask[1] = {0};
  ASSERT_EQ(
      iiod_client_read2_unlocked(client, &buf_fd, adc, area.data(), 1200, area.size(), mask, 1),
      1200);
  // The mask the server reports must equal the device's own enabled-channel mask.
  EXPECT_EQ(mask[0], adc->mask[0]);
  for (uint64_t i = 0; i < 100; ++i) {
    // Sample i's elements sit at i*12, i*12+4 and i*12+8, in channel index order.
    EXPECT_EQ(element(area.data(), i * 12), static_cast<uint32_t>(sim.ExpectedRaw("AIN0", i))) << i;
    EXPECT_EQ(element(area.data(), i * 12 + 4), static_cast<uint32_t>(sim.ExpectedRaw("AIN1", i)))
        << i;
    EXPECT_EQ(element(area.data(), i * 12 + 8), static_cast<uint32_t>(sim.ExpectedRaw("DIN1", i)))
        << i;
  }
  EXPECT_EQ(iiod_client_close_unlocked(client, &buf_fd, adc), 0);
}

TEST_F(iioSimDevice, HostileChunksKeepTheConnectionInStep) {
  iio_channel_enable(iio_device_find_channel(adc, "AIN0", false));
  open_buffer_connection();
  // One 4-byte channel times 16 samples gives the 64-byte reads below.
  ASSERT_EQ(iiod_client_open2_unlocked(client, &buf_fd, adc, 16, false), 0);
  std::vector<char> area(64);
  uint32_t mask[1];
  for (auto fault : {simdev::ChunkFault::Oversized, simdev::ChunkFault::Unaligned}) {
    simdev::Faults f;
    f.chunk = fault;
    sim.SetFaults(f);
    // The bad chunk fails with -EIO. The clean read that follows must still return all 64 bytes,
    // which shows the bad chunk was fully consumed and the stream did not drift.
    EXPECT_EQ(
        iiod_client_read2_unlocked(client, &buf_fd, adc, area.data(), 64, area.size(), mask, 1),
        -EIO);
    sim.SetFaults(simdev::Faults{});
    EXPECT_EQ(
        iiod_client_read2_unlocked(client, &buf_fd, adc, area.data(), 64, area.size(), mask, 1),
        64);
  }
  EXPECT_EQ(iiod_client_close_unlocked(client, &buf_fd, adc), 0);
}

TEST_F(iioSimDevice, OutputPush) {
  iio_channel *aout0 = iio_device_find_channel(dac, "AOUT0", true);
  iio_channel_enable(aout0);
  open_buffer_connection();
  ASSERT_EQ(iiod_client_open2_unlocked(client, &buf_fd, dac, 4, true), 0);
  // -32768 checks that the most negative int16 survives; four values make 8 bytes.
  const int16_t values[4] = {1, -2, 300, -32768};
  EXPECT_EQ(iiod_client_write2_unlocked(client, &buf_fd, dac, values, sizeof(values)), 8);
  EXPECT_EQ(sim.OutputSamples("AOUT0"), (std::vector<int64_t>{1, -2, 300, -32768}));
  EXPECT_EQ(iiod_client_close_unlocked(client, &buf_fd, dac), 0);
}

TEST_F(iioSimDevice, DroppedConnectionFailsLaterCommandsWithEpipe) {
  simdev::Faults f;
  f.on_command = simdev::Drop::Reset;
  sim.SetFaults(f);
  char buf[64];
  ssize_t first = iiod_client_read_attr(client, &ctx_fd, adc, nullptr, "Model", buf, sizeof(buf),
                                        IIO_ATTR_TYPE_DEVICE);
  EXPECT_LT(first, 0);
  // Once the reset is seen, the client marks the stream broken. Later commands fail with -EPIPE
  // even after the faults are cleared.
  EXPECT_TRUE(iiod_client_stream_broken(client, &ctx_fd));
  sim.SetFaults(simdev::Faults{});
  EXPECT_EQ(iiod_client_read_attr(client, &ctx_fd, adc, nullptr, "Model", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEVICE),
            -EPIPE);
}

TEST_F(iioSimDevice, MalformedIntegerLines) {
  const simdev::IntFault faults[] = {simdev::IntFault::Garbage, simdev::IntFault::Overflow,
                                     simdev::IntFault::LongLine};
  int fds[3]; // one stream handle per connection
  // Each malformed reply is tried on its own new connection, opened after the fault is set, so one
  // broken stream cannot spoil the next case.
  for (int i = 0; i < 3; ++i) {
    simdev::Faults f;
    f.integers = faults[i];
    sim.SetFaults(f);
    fds[i] = connect_to(port);
    ASSERT_GE(fds[i], 0);
    EXPECT_LT(iiod_client_set_timeout(client, &fds[i], 1000), 0) << i;
    EXPECT_TRUE(iiod_client_stream_broken(client, &fds[i])) << i;
    EXPECT_EQ(iiod_client_set_timeout(client, &fds[i], 1000), -EPIPE) << i;
    close(fds[i]);
  }
  sim.SetFaults(simdev::Faults{});
  // The untouched context connection must still work after the three broken ones.
  EXPECT_EQ(iiod_client_set_timeout(client, &ctx_fd, 1000), 0);
}

} // namespace
