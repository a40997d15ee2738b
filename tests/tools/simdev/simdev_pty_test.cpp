// The simulated device on a byte stream that is not a socket: the master side
// of a pty, as a serial line. The test talks on the slave side.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tools/simdev/simdev.h"

namespace {

using simdev::SimDevice;

// The master of a new pty (non-blocking, close-on-exec), or -1.
int OpenMaster() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0)
    return -1;
  if (::grantpt(m) < 0 || ::unlockpt(m) < 0) {
    ::close(m);
    return -1;
  }
  return m;
}

// The slave of `master` in raw mode, or -1.
int OpenSlave(int master) {
  const char *name = ::ptsname(master);
  if (!name)
    return -1;
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0)
    return -1;
  termios t{};
  if (::tcgetattr(s, &t) < 0) {
    ::close(s);
    return -1;
  }
  ::cfmakeraw(&t);
  ::tcsetattr(s, TCSANOW, &t);
  return s;
}

bool WriteAll(int fd, const std::string &s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

// Exactly n bytes within 5 s, or nullopt.
std::optional<std::string> ReadExact(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0)
      return std::nullopt;
    char buf[4096];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0)
      return std::nullopt;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// One line without its line feed.
std::optional<std::string> ReadLine(int fd) {
  std::string out;
  while (true) {
    auto c = ReadExact(fd, 1);
    if (!c)
      return std::nullopt;
    if ((*c)[0] == '\n')
      return out;
    out += *c;
  }
}

// READ of a device attribute: the value, or the error line.
std::string ReadAttr(int fd, const std::string &attr) {
  if (!WriteAll(fd, "READ iio:device0 " + attr + "\r\n"))
    return "<write failed>";
  auto n = ReadLine(fd);
  if (!n)
    return "<no reply>";
  int len = std::stoi(*n);
  if (len < 0)
    return *n;
  auto v = ReadExact(fd, static_cast<size_t>(len) + 1);
  return v ? v->substr(0, static_cast<size_t>(len)) : "<short reply>";
}

class SimdevPty : public ::testing::Test {
protected:
  void SetUp() override {
    master_ = OpenMaster();
    ASSERT_GE(master_, 0) << "no pty: " << errno;
    slave_ = OpenSlave(master_);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    dev_.Stop();
    if (slave_ >= 0)
      ::close(slave_);
  }

  SimDevice dev_;
  int master_ = -1; // handed to the device, which closes it
  int slave_ = -1;
};

TEST_F(SimdevPty, AnswersCommandsAndBuffersOnTheLine) {
  ASSERT_TRUE(dev_.ServeStream(master_));
  EXPECT_EQ(ReadAttr(slave_, "Resolution"), "24");
  EXPECT_EQ(ReadAttr(slave_, "NoSuchAttr"), std::to_string(-ENOENT));

  ASSERT_TRUE(WriteAll(slave_, "OPEN2 iio:device0 4 00000001\r\n"));
  EXPECT_EQ(ReadLine(slave_), "0");
  ASSERT_TRUE(WriteAll(slave_, "READBUF2 iio:device0 16\r\n"));
  EXPECT_EQ(ReadLine(slave_), "16");
  EXPECT_EQ(ReadLine(slave_), "00000001");
  auto data = ReadExact(slave_, 16);
  ASSERT_TRUE(data);
  uint32_t last = 0;
  std::memcpy(&last, data->data() + 12, 4); // little-endian host
  EXPECT_EQ(last, dev_.ExpectedRaw("AIN0", 3));
}

// A serial port closed by its user is not the end of the line: the device
// keeps serving whoever opens the port next, and stops while nobody holds it.
TEST_F(SimdevPty, OutlivesThePortBeingClosedAndOpenedAgain) {
  ASSERT_TRUE(dev_.ServeStream(master_));
  EXPECT_EQ(ReadAttr(slave_, "Resolution"), "24");
  ::close(slave_);
  slave_ = -1;
  ASSERT_TRUE(SimDevice::WaitFor([&] { return dev_.stats().far_end_closed == 1; }));
  EXPECT_EQ(dev_.stats().active, 1u);
  slave_ = OpenSlave(master_);
  ASSERT_GE(slave_, 0);
  EXPECT_EQ(ReadAttr(slave_, "Resolution"), "24");
  ::close(slave_);
  slave_ = -1;
  dev_.Stop();
  EXPECT_EQ(dev_.stats().active, 0u);
}

} // namespace
