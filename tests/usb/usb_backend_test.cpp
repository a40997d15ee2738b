// The USB back end through the real libusb, against simulated devices on an
// emulated bus: URIs, the product scan, contexts and buffers over pipes,
// cancel, a vanished device and the framing of reply lines.
#include "iio/iio-private.h"
#include "tools/simdev/simdev.h"
#include "tools/simdev/usb.h"
#include "usb_bed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>

namespace {

// Lets the unique_ptr free a context through iio_context_destroy, so each test releases its
// context even when an ASSERT leaves the test early.
struct ContextDeleter {
  void operator()(iio_context *ctx) const { iio_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<iio_context, ContextDeleter>;

// A failed creation gives a null ContextPtr, and the tests then print strerror(errno) for it.
ContextPtr Open(const std::string &uri) { return ContextPtr(iio_create_context_from_uri(uri.c_str())); }

class Usb : public ::testing::Test {
 protected:
  // When UsbBed reports the preload missing, every test of this fixture is skipped rather than
  // failed.
  void SetUp() override {
    if (!UsbBed::Available())
      GTEST_SKIP() << "umockdev's preload is not active: run the test under umockdev-wrapper";
  }
  // A simulated device plugged in at bus.address.
  simdev::UsbDevice &Plug(int bus, int address, simdev::UsbDeviceConfig cfg = {},
                          simdev::SimDeviceConfig sc = simdev::MakeConfig()) {
    // std::list keeps each element at a fixed address as more are added, so the references
    // returned here and handed to the UsbDevice and the bed stay valid for later plugs.
    simdev::SimDevice &sim = sims.emplace_back(std::move(sc));
    simdev::UsbDevice &dev = usbs.emplace_back(sim, std::move(cfg));
    // EXPECT rather than ASSERT lets Plug still return the device; a refused Add only marks the
    // test failed.
    EXPECT_TRUE(bed.Add(dev, bus, address));
    return dev;
  }

  std::list<simdev::SimDevice> sims;
  std::list<simdev::UsbDevice> usbs;
  // Declared after the lists, so it is destroyed before the devices it was given.
  UsbBed bed;
};

// The context is opened as "usb:1.5", and its "uri" attribute reads back as "usb:1.5.0".
TEST_F(Usb, ContextAnswersPrintAndAttributes) {
  Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  EXPECT_STREQ(iio_context_get_name(ctx.get()), "usb");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "uri"), "usb:1.5.0");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,idVendor"), "1234");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,idProduct"), "abcd");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,release"), "2.1");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,vendor"), "QmSim");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,product"), "qm100");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,serial"), "0123456789abcdef0123456789abcdef");
  EXPECT_NE(iio_context_get_attr_value(ctx.get(), "usb,libusb"), nullptr);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  ASSERT_NE(adc, nullptr);
  char buf[64];
  ASSERT_GT(iio_device_attr_read(adc, "SamplingFrequency", buf, sizeof buf), 0);
  // The attribute read through the back end must equal the value held by the only simulated device
  // plugged.
  EXPECT_EQ(std::string(buf), sims.front().Attr("qm100_adc", "SamplingFrequency"));
}

}  // namespace
