// The iiopp wrapper: error numbers and texts, attribute objects, buffers and
// the lifetime of what they hold.
#include "iio/iiopp.h"

#include "slot_backend.h"
#include "iio_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// Text of the generic category for err. Expected messages are built from it, so the checks follow
// the platform's wording instead of a fixed string.
std::string message(int err) { return std::generic_category().message(err); }

// Runs f, which must throw iiopp::error with err and "<function>: <message>".
template <typename F> void expect_error(F &&f, int err, const std::string &function) {
  // If f returns normally, a failure is recorded and the test goes on. Any exception other than
  // iiopp::error escapes this helper.
  try {
    f();
    ADD_FAILURE() << "no error thrown, expected " << function;
  } catch (const iiopp::error &e) {
    // The code must hold the positive number, ENOSYS for example, never its negative.
    EXPECT_EQ(e.code().value(), err) << e.what();
    EXPECT_EQ(e.code().category(), std::generic_category());
    // what() must be exactly the function name, ": " and message(err), for example
    // "iio_buffer_refill2: " followed by the EPIPE text.
    EXPECT_EQ(std::string(e.what()), function + ": " + message(err));
  }
}

// Each test gets a fresh context parsed from kDaqXml, with SlotBackend installed into it and adc
// bound to the "qm2001_adc" device.
class IioppTest : public ::testing::Test {
protected:
  void SetUp() override {
    ctx = iiopp::impl::new_ctx(xml_create_context_mem(kDaqXml, strlen(kDaqXml)));
    ASSERT_NE(ctx, nullptr);
    // The backend is installed before any device is touched, so every later attribute and buffer
    // call in the tests reaches its slots and records.
    backend.install(ctx->get());
    auto adc_dev = ctx->find_device("qm2001_adc");
    ASSERT_TRUE(adc_dev);
    // adc stays empty if the lookup fails, but the ASSERT above ends SetUp first.
    adc = *adc_dev;
  }

  // Members are destroyed in reverse order (adc, ctx, then backend), so the backend outlives the
  // context it was installed into.
  SlotBackend backend;
  std::shared_ptr<iiopp::Context> ctx;
  std::optional<iiopp::Device> adc;
};

TEST(IioppError, CarriesThePositiveNumberAndTheFunction) {
  // An unknown URI scheme gives ENOSYS; a missing XML file gives EINVAL.
  expect_error([] { iiopp::create_context_from_uri("foo:bar"); }, ENOSYS,
               "iio_create_context_from_uri");
  expect_error([] { iiopp::create_context_from_uri("xml:/nonexistent/qm.xml"); }, EINVAL,
               "iio_create_context_from_uri");
  // No device is found by the scan: an I/O error by code, whatever the text.
  expect_error([] { iiopp::create_scan_context(iiopp::cstr("usb"), 0)->info_list(); }, EIO,
               "iio_scan_context_get_info_list");
  // throw_error takes the positive number and the function name and builds the same error the
  // wrappers throw.
  expect_error([] { iiopp::impl::throw_error(EPIPE, "iio_buffer_refill2"); }, EPIPE,
               "iio_buffer_refill2");
  iiopp::error copy(EIO, "f");
  iiopp::error again = copy;
  EXPECT_EQ(again.code(), copy.code());
}

// Needs QMDAQ_TEST_DIR set. It writes kDaqXml to daq.xml there and opens it through an "xml:" URI.
TEST(IioppContext, FromAnXmlFile) {
  const char *dir = getenv("QMDAQ_TEST_DIR");
  ASSERT_NE(dir, nullptr);
  std::string path = std::string(dir) + "/daq.xml";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(kDaqXml, f);
  fclose(f);
  auto ctx = iiopp::create_context_from_uri("xml:" + path);
  ASSERT_NE(ctx, nullptr);
  EXPECT_STREQ(ctx->name(), "xml");
  EXPECT_STREQ(ctx->description(), "qm2001 data acquisition");
  EXPECT_NE(std::string(ctx->xml()).find("qm2001_dac"), std::string::npos);
  ASSERT_TRUE(ctx->device(0));
  EXPECT_EQ(ctx->device(0)->channels_count(), 6u);
}

TEST_F(IioppTest, ContextDeviceAndChannelLookups) {
  EXPECT_STREQ(ctx->name(), "xml");
  EXPECT_STREQ(ctx->attr_value("hw_model"), "qm2001");
  EXPECT_EQ(ctx->attr_value("nope"), nullptr);
  // Three devices, so index 3 is one past the end and yields an empty result.
  EXPECT_EQ(ctx->devices_count(), 3u);
  EXPECT_FALSE(ctx->device(3));
  EXPECT_FALSE(ctx->find_device("nope"));
  EXPECT_STREQ(ctx->device(1)->name(), "qm2001_dac");
  EXPECT_STREQ(adc->id(), "iio:device0");
  // context() gives back a pointer equal to the one the fixture holds.
  EXPECT_EQ(adc->context(), ctx);

  // The second argument selects output channels. AIN2 exists only as an input, so the output
  // lookup comes back empty.
  auto ain2 = adc->find_channel("AIN2", false);
  ASSERT_TRUE(ain2);
  EXPECT_STREQ(ain2->id(), "voltage1");
  EXPECT_EQ(ain2->index(), 1);
  EXPECT_EQ(ain2->data_format().length, 32u);
  EXPECT_FALSE(adc->find_channel("AIN2", true));
  EXPECT_FALSE(adc->channel(adc->channels_count()));
  EXPECT_STREQ(ain2->device().id(), "iio:device0");
  EXPECT_FALSE(ain2->is_enabled());
  ain2->enable();
  EXPECT_TRUE(ain2->is_enabled());
  // With only the 32-bit AIN2 enabled, a sample is 32 / 8 = 4 bytes.
  EXPECT_EQ(adc->sample_size(), 4u);
  ain2->disable();

  // Without a set_timeout slot the call fails with ENOSYS. A slot returning -ETIMEDOUT makes it
  // fail with ETIMEDOUT.
  expect_error([&] { ctx->set_timeout(0); }, ENOSYS, "iio_context_set_timeout");
  backend.ops.set_timeout = [](iio_context *, unsigned int) { return -ETIMEDOUT; };
  expect_error([&] { ctx->set_timeout(0); }, ETIMEDOUT, "iio_context_set_timeout");
  // A positive answer is no error number.
  backend.ops.set_timeout = [](iio_context *, unsigned int ms) { return static_cast<int>(ms); };
  EXPECT_NO_THROW(ctx->set_timeout(2500));
}

TEST_F(IioppTest, AttributeObjects) {
  // Lookups by name or by index give an empty result for unknown names, for buffer attributes and
  // for index == attrs_count.
  EXPECT_FALSE(adc->attr("Nope"));
  EXPECT_FALSE(adc->attr("watermark")); // a buffer attribute, not a device one
  EXPECT_FALSE(adc->attr(adc->attrs_count()));
  auto size = adc->attr("BufferSize");
  ASSERT_TRUE(size);
  EXPECT_STREQ(size->name(), "BufferSize");
  // The pointers are compared, not the texts, so BufferSize is stored as attribute 0.
  EXPECT_EQ(size->name(), adc->attr_name(0)); // the stored name
  EXPECT_EQ(size->read_longlong(), 65536);
  char text[16];
  // read returns the text length without the terminator: "65536" gives 5.
  EXPECT_EQ(size->read(text, sizeof(text)), 5u);
  EXPECT_STREQ(text, "65536");

  // Writes through the interface.
  auto freq = adc->attr("SamplingFrequency");
  ASSERT_TRUE(freq);
  // Through the IAttr reference, the argument type picks the write overload. Each value is sent
  // with its NUL, so write returns length plus one: "1" gives 2 and "1000" gives 5.
  const iiopp::IAttr &attr = *freq;
  EXPECT_EQ(attr.write(true), 2u);
  EXPECT_EQ(backend.written["SamplingFrequency"], std::string("1\0", 2));
  attr.write(false);
  EXPECT_EQ(backend.written["SamplingFrequency"], std::string("0\0", 2));
  attr.write(2.5);
  EXPECT_EQ(backend.written["SamplingFrequency"], std::string("2.500000\0", 9));
  attr.write(-42LL);
  EXPECT_EQ(backend.written["SamplingFrequency"], std::string("-42\0", 4));
  EXPECT_EQ(attr.write("1000"), 5u);
  EXPECT_EQ(backend.written["SamplingFrequency"], std::string("1000\0", 5));

  // Read failures and values that do not parse.
  backend.attrs["SamplingFrequency"] = "fast";
  expect_error([&] { attr.read_longlong(); }, EINVAL, "iio_device_attr_read_longlong");
  expect_error([&] { attr.read_double(); }, EINVAL, "iio_device_attr_read_double");
  expect_error([&] { attr.read_bool(); }, EINVAL, "iio_device_attr_read_bool");
  // A negative entry in attr_errors makes even the raw read fail with that number.
  backend.attr_errors["SamplingFrequency"] = -EIO;
  expect_error([&] { attr.read(text, sizeof(text)); }, EIO, "iio_device_attr_read");
  expect_error([&] { attr.write(static_cast<const char *>(nullptr)); }, EINVAL,
               "iio_device_attr_write");

  // Channel attributes, also by the channel name and "_" in front.
  auto ain1 = adc->find_channel("AIN1", false);
  ASSERT_TRUE(ain1);
  EXPECT_FALSE(ain1->attr("Nope"));
  // A channel attribute is also found as the channel name, "_" and the attribute name. The result
  // keeps the stored name "Range", and the backend keys it as "<channel id>/<name>", here
  // "voltage0/Range".
  auto range = ain1->attr("AIN1_Range");
  ASSERT_TRUE(range);
  EXPECT_STREQ(range->name(), "Range");
  backend.attrs["voltage0/Range"] = "2.5";
  EXPECT_DOUBLE_EQ(range->read_double(), 2.5);
  // The unsigned literal selects the index overload rather than the name one.
  EXPECT_TRUE(ain1->attr(0u));
  backend.attr_errors["voltage0/Range"] = -ENODEV;
  expect_error([&] { range->read_double(); }, ENODEV, "iio_channel_attr_read_double");
  range->write(7LL);
  EXPECT_EQ(backend.written["voltage0/Range"], std::string("7\0", 2));

  // Without the back end's slots.
  backend.ops.read_device_attr = nullptr;
  backend.ops.write_channel_attr = nullptr;
  expect_error([&] { size->read_longlong(); }, ENOSYS, "iio_device_attr_read_longlong");
  expect_error([&] { range->write(true); }, ENOSYS, "iio_channel_attr_write_bool");
}

TEST_F(IioppTest, BufferOperationsThrowWithTheirFunction) {
  // No channel is enabled yet, so creating a buffer is refused with EINVAL.
  expect_error([&] { adc->create_buffer2(16, false); }, EINVAL, "iio_device_create_buffer2");
  auto ain1 = adc->find_channel("AIN1", false);
  auto ain2 = adc->find_channel("AIN2", false);
  ain1->enable();
  ain2->enable();
  // With AIN1 and AIN2 enabled a sample is 8 bytes. A BufferSize of 65536 then holds 8192 samples,
  // so 8193 is refused.
  expect_error([&] { adc->create_buffer2(65536 / 8 + 1, false); }, EINVAL,
               "iio_device_create_buffer2");
  backend.open2_result = -EBUSY;
  expect_error([&] { adc->create_buffer2(16, true); }, EBUSY, "iio_device_create_buffer2");
  backend.open2_result = 0;

  auto buf = adc->create_buffer2(16, true);
  ASSERT_NE(buf, nullptr);
  // length is 16 samples × 8 bytes = 128. buffer_size reports the device's BufferSize.
  EXPECT_EQ(buf->length(), 128u);
  EXPECT_EQ(buf->buffer_size(), 65536u);
  EXPECT_EQ(buf->sample_size(), 8u);
  EXPECT_STREQ(buf->device().id(), "iio:device0");
  // Within a sample, AIN2 follows AIN1's 4 bytes.
  EXPECT_EQ(static_cast<char *>(buf->first(*ain2)) - static_cast<char *>(buf->start()), 4);
  EXPECT_EQ(buf->first(ain2->get()), buf->first(*ain2));

  EXPECT_EQ(buf->push2(), 128u);
  backend.write2_results = {-EPIPE};
  // data_length is set to 8 on the raw struct before the failing push, yet it reads 128
  // afterwards.
  buf->get()->data_length = 8;
  expect_error([&] { buf->push2(); }, EPIPE, "iio_buffer_push2");
  EXPECT_EQ(buf->data_length(), 128u);

  std::string chunk(40, 'z');
  // A 40-byte chunk whose mask covers both enabled channels. The refill result, data_length and
  // end − start all follow the chunk, not the 128-byte length.
  backend.chunks.push_back({chunk, {0b11}});
  EXPECT_EQ(buf->refill2(), 40u);
  EXPECT_EQ(buf->data_length(), 40u);
  EXPECT_EQ(static_cast<char *>(buf->end()) - static_cast<char *>(buf->start()), 40);
  backend.chunks.push_back({"", {}, -ECONNRESET});
  expect_error([&] { buf->refill2(); }, ECONNRESET, "iio_buffer_refill2");

  // cancel reaches the backend once, and dropping the only buffer handle closes it exactly once.
  buf->cancel();
  EXPECT_EQ(backend.cancel_calls, 1);
  buf.reset();
  EXPECT_EQ(backend.close_calls, 1);
}

// Buffer, attribute and channel handles each keep the context alive after the caller's ctx and adc
// are gone. The context expires only when the last handle, the copied Channel, lets go.
TEST_F(IioppTest, HandlesKeepTheContextAlive) {
  auto ain1 = adc->find_channel("AIN1", false);
  ain1->enable();
  auto buf = adc->create_buffer2(4, false);
  auto attr = adc->attr("BufferSize");
  auto chn_attr = ain1->attr("Range");
  std::weak_ptr<iiopp::Context> watch = ctx;
  ctx.reset();
  adc.reset();
  EXPECT_FALSE(watch.expired());
  // Still usable after the caller let go of the context.
  backend.chunks.push_back({std::string(16, 'q'), {0b1}});
  EXPECT_EQ(buf->refill2(), 16u);
  EXPECT_EQ(attr->read_longlong(), 65536);
  auto channel = *ain1;
  ain1.reset();
  buf.reset();
  EXPECT_EQ(backend.close_calls, 1);
  attr.reset();
  chn_attr.reset();
  EXPECT_FALSE(watch.expired());
  // Assigning a Channel built from two nulls drops the copy's hold, which is the last one left.
  channel = iiopp::Channel(nullptr, nullptr);
  EXPECT_TRUE(watch.expired());
}

} // namespace
