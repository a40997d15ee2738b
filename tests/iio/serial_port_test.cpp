// The serial back end through the real libserialport, on a port emulated by
// umockdev, with the simulated device on the other end of the line.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iio/iio-private.h"
#include "iio/iio.h"
#include "tools/simdev/simdev.h"
#include "umockdev_port.h"

namespace {

class SerialPort : public ::testing::Test {
protected:
  void SetUp() override {
    if (!port_.Available())
      GTEST_SKIP() << "emulated serial port unavailable: " << port_.Why();
  }
  void TearDown() override {
    if (ctx_)
      iio_context_destroy(ctx_);
    dev_.Stop();
  }

  void ServeLine() { ASSERT_TRUE(dev_.ServeStream(port_.DupMaster())); }
  iio_context *Open(const std::string &settings = "") {
    std::string uri = "serial:" + port_.Path() + (settings.empty() ? "" : "," + settings);
    ctx_ = iio_create_context_from_uri(uri.c_str());
    return ctx_;
  }
  iio_device *Adc() { return iio_context_find_device(ctx_, "qm100_adc"); }
  std::string ReadAttr(const char *attr) {
    char buf[256];
    ssize_t n = iio_device_attr_read(Adc(), attr, buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf);
  }

  qm_test::UmockdevPort port_; // outlives the device and the context
  simdev::SimDevice dev_;
  iio_context *ctx_ = nullptr;
};

TEST_F(SerialPort, ContextAnswersAttributeReadsAndWrites) {
  ServeLine();
  ASSERT_NE(Open(), nullptr) << "errno " << errno;
  EXPECT_STREQ(iio_context_get_name(ctx_), "serial");
  EXPECT_EQ(iio_context_get_attr_value(ctx_, "uri"), "serial:" + port_.Path() + ",115200,8n1n");
  EXPECT_EQ(iio_context_get_attr_value(ctx_, "serial,port"), port_.Path());
  ASSERT_NE(Adc(), nullptr);

  EXPECT_EQ(ReadAttr("Resolution"), "24");
  EXPECT_EQ(iio_device_attr_write_longlong(Adc(), "SamplingFrequency", 1000), 5);
  EXPECT_EQ(dev_.Attr("qm100_adc", "SamplingFrequency"), "1000");
  EXPECT_EQ(ReadAttr("NoSuchAttr"), "error " + std::to_string(-ENOENT));

  iio_channel *ain0 = iio_device_find_channel(Adc(), "AIN0", false);
  ASSERT_NE(ain0, nullptr);
  long long mult = 0;
  EXPECT_EQ(iio_channel_attr_read_longlong(ain0, "ScaleMultiplier", &mult), 0);
  EXPECT_EQ(mult, 10);
  EXPECT_GT(iio_channel_attr_write(ain0, "ScaleMultiplier", "7", 2), 0);
  EXPECT_EQ(dev_.ChannelAttr("qm100_adc", "AIN0", "ScaleMultiplier"), "7");

  unsigned major = 9, minor = 9;
  char tag[8];
  EXPECT_EQ(iio_context_get_version(ctx_, &major, &minor, tag), 0);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 25u);
}

// The settings reach the uri attribute as letters, in a fixed form.
TEST_F(SerialPort, UriAttributeNamesTheSettings) {
  ServeLine();
  const std::pair<const char *, const char *> cases[] = {
      {"9600", ",9600,8n1n"},
      {"115200,8,e,2,r", ",115200,8e2r"},
      {"57600,8O1", ",57600,8o1n"}, // a pty knows no other data bits than 8
  };
  for (const auto &[settings, tail] : cases) {
    SCOPED_TRACE(settings);
    ASSERT_NE(Open(settings), nullptr) << "errno " << errno;
    EXPECT_EQ(iio_context_get_attr_value(ctx_, "uri"), "serial:" + port_.Path() + tail);
    EXPECT_EQ(ReadAttr("Resolution"), "24");
    iio_context_destroy(ctx_);
    ctx_ = nullptr;
  }
}

// Whatever the device sent before the port was opened is not read as the
// reply to "PRINT".
TEST_F(SerialPort, StaleInputIsDrainedBeforePrint) {
  ASSERT_TRUE(
      port_.DeviceSends("-5\n17\nstale bytes of an earlier session, longer than sixteen\n"));
  ServeLine();
  ASSERT_NE(Open(), nullptr) << "errno " << errno;
  EXPECT_EQ(ReadAttr("Resolution"), "24");
  auto log = dev_.CommandLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "PRINT");
}

TEST_F(SerialPort, CreateBuffer2IsNotOffered) {
  ServeLine();
  ASSERT_NE(Open(), nullptr) << "errno " << errno;
  iio_channel *ain0 = iio_device_find_channel(Adc(), "AIN0", false);
  ASSERT_NE(ain0, nullptr);
  iio_channel_enable(ain0);
  errno = 0;
  EXPECT_EQ(iio_device_create_buffer2(Adc(), 16, false), nullptr);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(dev_.CommandCount("OPEN2"), 0u);
}

// The plain slots: "open" sends OPEN2 (open only on 0), "read" READBUF2,
// "close" CLOSE; all on the one line.
TEST_F(SerialPort, PlainBufferSlotsUseTheLine) {
  ServeLine();
  ASSERT_NE(Open(), nullptr) << "errno " << errno;
  const iio_backend_ops *ops = ctx_->ops;
  ASSERT_EQ(ops->open2, nullptr);
  ASSERT_EQ(ops->read2, nullptr);
  ASSERT_EQ(ops->cancel, nullptr);
  ASSERT_EQ(ops->clone, nullptr);
  iio_device *adc = Adc();
  iio_channel_enable(iio_device_find_channel(adc, "AIN0", false));

  EXPECT_EQ(ops->close(adc), -EBADF);
  ASSERT_EQ(ops->open(adc, 4, false), 0);
  EXPECT_EQ(ops->open(adc, 4, false), -EBUSY);
  std::vector<uint32_t> mask(adc->mask.size());
  uint32_t data[4] = {};
  ASSERT_EQ(ops->read(adc, data, sizeof data, mask.data(), mask.size()), 16);
  EXPECT_EQ(mask[0], 1u);
  EXPECT_EQ(data[3], dev_.ExpectedRaw("AIN0", 3));
  EXPECT_EQ(ReadAttr("Resolution"), "24"); // attribute traffic between buffer commands
  EXPECT_EQ(ops->close(adc), 0);
  EXPECT_EQ(ops->close(adc), -EBADF);

  EXPECT_EQ(dev_.CommandCount("OPEN2"), 1u);
  EXPECT_EQ(dev_.CommandCount("OPEN"), 0u);
  EXPECT_EQ(dev_.CommandCount("READBUF2"), 1u);
  EXPECT_EQ(dev_.CommandCount("CLOSE"), 1u);

  // A device that refuses the open (no channel) leaves it closed.
  iio_channel_disable(iio_device_find_channel(adc, "AIN0", false));
  EXPECT_EQ(ops->open(adc, 4, false), -EINVAL);
  EXPECT_EQ(ops->close(adc), -EBADF);
}

// A device that stops answering: the read ends with -ETIMEDOUT after the
// context's time-out, and the line, now out of step, refuses later commands.
TEST_F(SerialPort, SilentDeviceTimesOut) {
  ServeLine();
  ASSERT_NE(Open(), nullptr) << "errno " << errno;
  EXPECT_EQ(iio_context_set_timeout(ctx_, 200), 0);
  EXPECT_EQ(dev_.CommandCount("TIMEOUT"), 0u); // the server is not told
  simdev::Faults f;
  f.stall_attr_read = true;
  dev_.SetFaults(f);
  EXPECT_EQ(ReadAttr("Resolution"), "error " + std::to_string(-ETIMEDOUT));
  dev_.SetFaults({});
  EXPECT_EQ(ReadAttr("Resolution"), "error " + std::to_string(-EPIPE));
  EXPECT_EQ(iio_device_attr_write_longlong(Adc(), "SamplingFrequency", 1000), -EPIPE);
}

TEST_F(SerialPort, MissingPortIsAClearError) {
  errno = 0;
  EXPECT_EQ(iio_create_context_from_uri("serial:/dev/ttyQMmissing"), nullptr);
  EXPECT_EQ(errno, ENOENT) << strerror(errno);
}

// Nobody on the line: "PRINT" goes unanswered and the creation fails.
TEST_F(SerialPort, NoDeviceOnTheLine) {
  errno = 0;
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT) << strerror(errno);
}

} // namespace
