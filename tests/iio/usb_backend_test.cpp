// The USB back end through the real libusb, against simulated devices on an
// emulated bus: URIs, the product scan, contexts and buffers over pipes,
// cancel, a vanished device and the framing of reply lines.
#include "iio/iio-private.h"
#include "tools/simdev/simdev.h"
#include "tools/simdev/usb.h"
#include "usb_bed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr release a context through iio_context_destroy, so a failed ASSERT that returns
// early still tears the context down.
struct ContextDeleter {
  void operator()(iio_context *ctx) const { iio_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<iio_context, ContextDeleter>;

// A null result means the open failed; errno is left as the library set it, and the tests below
// read it right after.
ContextPtr Open(const std::string &uri) {
  return ContextPtr(iio_create_context_from_uri(uri.c_str()));
}

// A BufferPtr declared after its ContextPtr is destroyed first, because locals go in reverse
// order, so buffers are always freed before their context.
struct BufferDeleter {
  void operator()(iio_buffer *buf) const { iio_buffer_destroy(buf); }
};
using BufferPtr = std::unique_ptr<iio_buffer, BufferDeleter>;

using namespace std::chrono_literals;

// Records a test failure instead of crashing when the name is not found, and returns the channel
// or null.
iio_channel *Enable(iio_device *dev, const char *name, bool output = false) {
  iio_channel *chn = iio_device_find_channel(dev, name, output);
  EXPECT_NE(chn, nullptr) << name;
  if (chn)
    iio_channel_enable(chn);
  return chn;
}

// Refills once and checks every sample of `channel` against the simulated
// waveform from *sample on; the refill's result.
ssize_t RefillAndCheck(iio_buffer *buf, iio_channel *chn, const simdev::SimDevice &sim,
                       const char *channel, uint64_t *sample) {
  // An error or an empty refill goes back untouched, so the caller's ASSERT_GT reports the real
  // code.
  ssize_t n = iio_buffer_refill2(buf);
  if (n <= 0)
    return n;
  // The loop walks one step per sample from the channel's first sample to the buffer end,
  // advancing *sample each time, so across calls it counts the whole stream: 20 refills of 1000
  // samples end at 20000.
  const ptrdiff_t step = iio_buffer_step(buf);
  const char *end = static_cast<const char *>(iio_buffer_end(buf));
  for (const char *p = static_cast<const char *>(iio_buffer_first(buf, chn)); p < end;
       p += step, ++*sample) {
    uint32_t v;
    memcpy(&v, p, 4);
    EXPECT_EQ(v, static_cast<uint32_t>(sim.ExpectedRaw(channel, *sample))) << *sample;
    // EXPECT has already logged the mismatch with its index; returning -1 at the first bad sample
    // keeps one broken refill from logging thousands of failures.
    if (v != static_cast<uint32_t>(sim.ExpectedRaw(channel, *sample)))
      return -1;
  }
  return n;
}

// True when the (request, value) pair appears anywhere in the vendor-request log, regardless of
// position or repeats.
bool Has(const std::vector<std::pair<int, int>> &requests, int request, int value) {
  return std::find(requests.begin(), requests.end(), std::make_pair(request, value)) !=
         requests.end();
}

class Usb : public ::testing::Test {
protected:
  void SetUp() override {
    // Skips instead of failing, so the suite still passes where the preload library is absent.
    if (!UsbBed::Available())
      GTEST_SKIP() << "umockdev's preload is not active: run the test under umockdev-wrapper";
  }
  // A simulated device plugged in at bus.address.
  simdev::UsbDevice &Plug(int bus, int address, simdev::UsbDeviceConfig cfg = {},
                          simdev::SimDeviceConfig sc = simdev::MakeConfig()) {
    // std::list never moves its elements, so the references handed out here stay valid as later
    // devices are plugged.
    simdev::SimDevice &sim = sims.emplace_back(std::move(sc));
    simdev::UsbDevice &dev = usbs.emplace_back(sim, std::move(cfg));
    EXPECT_TRUE(bed.Add(dev, bus, address));
    return dev;
  }

  // Declared before bed, so bed is destroyed first, and the test body's contexts and buffers are
  // gone before any of them.
  std::list<simdev::SimDevice> sims;
  std::list<simdev::UsbDevice> usbs;
  UsbBed bed;
};

TEST_F(Usb, ContextAnswersPrintAndAttributes) {
  Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  EXPECT_STREQ(iio_context_get_name(ctx.get()), "usb");
  // The short URI comes back with the interface number appended.
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "uri"), "usb:1.5.0");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,idVendor"), "1234");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,idProduct"), "abcd");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,release"), "2.1");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,vendor"), "QmSim");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,product"), "qm100");
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "usb,serial"),
               "0123456789abcdef0123456789abcdef");
  EXPECT_NE(iio_context_get_attr_value(ctx.get(), "usb,libusb"), nullptr);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  ASSERT_NE(adc, nullptr);
  char buf[64];
  ASSERT_GT(iio_device_attr_read(adc, "SamplingFrequency", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), sims.front().Attr("qm100_adc", "SamplingFrequency"));
}

TEST_F(Usb, UriForms) {
  Plug(1, 5);
  // With a single device plugged, the short form, the full form and a bare "usb:" all resolve to
  // the same bus.address.interface.
  for (const char *uri : {"usb:1.5", "usb:1.5.0", "usb:"}) {
    ContextPtr ctx = Open(uri);
    ASSERT_NE(ctx, nullptr) << uri << ": " << strerror(errno);
    EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "uri"), "usb:1.5.0") << uri;
  }
  struct Bad {
    const char *uri;
    int err;
  };
  // Malformed text gives EINVAL, while the well-formed "usb:2.9" naming an empty address gives
  // ENODEV; "usb:1.5.1" names an interface the default device does not offer and also gives
  // EINVAL.
  for (const Bad &b : {Bad{"usb:1.256", EINVAL}, Bad{"usb:1.5.", EINVAL}, Bad{"usb:1", EINVAL},
                       Bad{"usb:x.5", EINVAL}, Bad{"usb:1.5.0.0", EINVAL},
                       Bad{"usb:1.5.256", EINVAL}, Bad{"usb: 1.5", EINVAL}, Bad{"usb:+1.5", EINVAL},
                       Bad{"usb:1.5x", EINVAL}, Bad{"usb:2.9", ENODEV}, Bad{"usb:1.5.1", EINVAL}}) {
    // Cleared so a value left by an earlier call cannot make the errno check pass.
    errno = 0;
    EXPECT_EQ(Open(b.uri), nullptr) << b.uri;
    EXPECT_EQ(errno, b.err) << b.uri;
  }
}

// Zero devices and two devices both give ENXIO: the bare URI needs exactly one match.
TEST_F(Usb, BareUriNeedsExactlyOneProductDevice) {
  errno = 0;
  EXPECT_EQ(Open("usb:"), nullptr);
  EXPECT_EQ(errno, ENXIO);
  Plug(1, 5);
  Plug(1, 6);
  errno = 0;
  EXPECT_EQ(Open("usb:"), nullptr);
  EXPECT_EQ(errno, ENXIO);
}

TEST_F(Usb, ScanListsProductDevicesByTheirInterfaceString) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  Plug(1, 2); // 1234:abcd, "QM_DAQ" on interface 0
  simdev::UsbDeviceConfig second;
  second.product = 0x0002;
  second.interfaces = {{0, 0, "Other", 1, false}, {1, 0, "QM_DAQ", 3, false}};
  Plug(1, 3, second);
  simdev::UsbDeviceConfig alt_only; // only a later setting is named
  alt_only.product = 0x0003;
  alt_only.interfaces = {{0, 0, "", 1, false}, {0, 1, "QM_DAQ", 3, false}};
  Plug(1, 4, alt_only);
  simdev::UsbDeviceConfig other_vendor; // no serial number; a code unit above 127
  other_vendor.vendor = 0x5678;
  other_vendor.product = 0x0001;
  other_vendor.serial = "";
  other_vendor.manufacturer = "Mak\xe9r";
  Plug(1, 6, other_vendor);
  simdev::UsbDeviceConfig longer_name; // "QM_DAQX" is not "QM_DAQ"
  longer_name.product = 0x0004;
  longer_name.interfaces = {{0, 0, "QM_DAQX", 3, false}};
  Plug(1, 7, longer_name);
  simdev::UsbDeviceConfig long_strings; // strings cut at 63, the description at 214
  long_strings.vendor = 0x9999;
  long_strings.manufacturer = std::string(100, 'M');
  long_strings.product_name = std::string(70, 'P');
  long_strings.serial = std::string(70, 'a');
  Plug(1, 8, long_strings);

  // Each description reads "vid:pid (manufacturer) Model=product MachineId=serial".
  const std::string first = "1234:abcd (QmSim) Model=qm100 MachineId=" + id;
  const std::string second_text = "1234:0002 (QmSim) Model=qm100 MachineId=" + id;
  // The byte 0xE9 shows as '?', and the empty serial leaves MachineId with nothing after it.
  const std::string third = "5678:0001 (Mak?r) Model=qm100 MachineId=";
  // Each string is cut to 63 characters: 11 + 63 + 8 + 63 + 11 + 63 = 219 characters, then cut to
  // 214.
  const std::string fourth =
      ("9999:abcd (" + std::string(63, 'M') + ") Model=" + std::string(63, 'P') +
       " MachineId=" + std::string(63, 'a'))
          .substr(0, 214);
  struct Case {
    const char *filter;
    int ret;
    std::vector<std::pair<std::string, std::string>> found;
  };
  // Without a filter, devices of any vendor are listed, but only where an interface's first
  // setting is named exactly "QM_DAQ", so 1.4 and 1.7 are absent; 1.3's URI ends in .1 because its
  // named interface is number 1. "5678:0" still matches product 0001 and ":0002" matches with no
  // vendor, while trailing text, five hex digits, a missing colon or a non-hex digit give -EINVAL.
  const std::vector<Case> cases = {
      {nullptr,
       0,
       {{"usb:1.2.0", first},
        {"usb:1.3.1", second_text},
        {"usb:1.6.0", third},
        {"usb:1.8.0", fourth}}},
      {"1234:*", 0, {{"usb:1.2.0", first}, {"usb:1.3.1", second_text}}},
      {"1234:abcd", 0, {{"usb:1.2.0", first}}},
      {"5678:0", 0, {{"usb:1.6.0", third}}},
      {":0002", 0, {{"usb:1.3.1", second_text}}},
      {"4321:*", 0, {}},
      {"1234:*x", -EINVAL, {}},
      {"12345:1", -EINVAL, {}},
      {"1234", -EINVAL, {}},
      {"1234:abcdg", -EINVAL, {}},
  };
  for (const Case &c : cases) {
    iio_scan_result scan;
    EXPECT_EQ(usb_context_scan(&scan, c.filter), c.ret) << (c.filter ? c.filter : "none");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto &info : scan.info)
      got.push_back({*info->uri, *info->description});
    // Sorting by URI makes the comparison independent of the order the bus reports devices in.
    std::sort(got.begin(), got.end()); // the bus's order
    EXPECT_EQ(got, c.found) << (c.filter ? c.filter : "none");
  }

  // Through the scan front end: "usb=vid:pid" keeps its filter.
  iio_scan_context *sc = iio_create_scan_context("usb=1234:abcd", 0);
  ASSERT_NE(sc, nullptr);
  iio_context_info **list = nullptr;
  // Only the device at 1.2 matches the filter passed through the front end.
  ASSERT_EQ(iio_scan_context_get_info_list(sc, &list), 1);
  EXPECT_STREQ(iio_context_info_get_uri(list[0]), "usb:1.2.0");
  EXPECT_EQ(iio_context_info_get_description(list[0]), first);
  iio_context_info_list_free(list);
  iio_scan_context_destroy(sc);
}

TEST_F(Usb, InterfaceWithoutEndpointPairsIsRefused) {
  simdev::UsbDeviceConfig odd;
  // The product interface here has no endpoint pairs; opening refuses it with EINVAL instead of
  // giving a context.
  odd.interfaces = {{0, 0, "QM_DAQ", 1, true}};
  Plug(1, 5, odd);
  errno = 0;
  EXPECT_EQ(Open("usb:1.5"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Usb, AttributesWriteAndVersionOverPipeZero) {
  Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  ASSERT_NE(adc, nullptr);
  // The write goes to the device and the read back proves it stored the new value.
  ASSERT_GE(iio_device_attr_write_longlong(adc, "SamplingFrequency", 1000), 0);
  long long value = 0;
  ASSERT_EQ(iio_device_attr_read_longlong(adc, "SamplingFrequency", &value), 0);
  EXPECT_EQ(value, 1000);
  // Seeded with 9 so the check proves the call wrote them.
  unsigned major = 9, minor = 9;
  char tag[8];
  ASSERT_EQ(iio_context_get_version(ctx.get(), &major, &minor, tag), 0);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 25u);
  EXPECT_STREQ(tag, "abc1234");
  ASSERT_EQ(iio_context_set_timeout(ctx.get(), 3000), 0);
  // Setting the time-out sends one TIMEOUT command to the device.
  EXPECT_EQ(sims.front().CommandCount("TIMEOUT"), 1u);
  // All of it on pipe 0, opened after a reset.
  const auto requests = usbs.front().VendorRequests();
  // The size check first keeps the indexing safe; the exact-size check then rules out any other
  // request, such as opening another pipe.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::make_pair(0, 0));
  EXPECT_EQ(requests[1], std::make_pair(1, 0));
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(Usb, BufferStreamsTheWaveformOverItsOwnPipe) {
  simdev::UsbDevice &dev = Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  iio_channel *ain3 = Enable(adc, "AIN3");
  Enable(adc, "DIN1");
  {
    // Creating the buffer opens pipe 1 on the device.
    BufferPtr buf(iio_device_create_buffer2(adc, 1000, false));
    ASSERT_NE(buf, nullptr) << strerror(errno);
    EXPECT_TRUE(dev.PipeOpen(1));
    uint64_t sample = 0;
    // The sample counter carries over between refills, so a gap or a repeat at a refill boundary
    // also fails.
    for (int i = 0; i < 20; ++i)
      ASSERT_GT(RefillAndCheck(buf.get(), ain3, sims.front(), "AIN3", &sample), 0) << i;
    EXPECT_GE(sample, 20000u);
  }
  // "TIMEOUT" with half the context's time-out followed "OPEN2"; CLOSE and
  // the pipe's release ended it.
  const auto log = sims.front().CommandLog();
  // rfind with position 0 is a starts-with test on each logged command.
  auto open = std::find_if(log.begin(), log.end(),
                           [](const std::string &l) { return l.rfind("OPEN2 ", 0) == 0; });
  ASSERT_NE(open, log.end());
  ASSERT_NE(open + 1, log.end());
  // 2500 as half of the context's time-out means that time-out was 5000 here.
  EXPECT_EQ(*(open + 1), "TIMEOUT 2500");
  EXPECT_EQ(sims.front().CommandCount("CLOSE"), 1u);
  // Request 1 with value 1 opened pipe 1, request 2 with value 1 released it, and the device no
  // longer reports the pipe open.
  EXPECT_TRUE(Has(dev.VendorRequests(), 1, 1));
  EXPECT_TRUE(Has(dev.VendorRequests(), 2, 1));
  EXPECT_FALSE(dev.PipeOpen(1));
}

TEST_F(Usb, TwoBuffersOnTwoPipes) {
  simdev::UsbDevice &dev = Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  iio_device *dac = iio_context_find_device(ctx.get(), "qm100_dac");
  iio_channel *ain0 = Enable(adc, "AIN0");
  Enable(dac, "AOUT0", true);
  // The input buffer takes pipe 1 and the output buffer pipe 2.
  BufferPtr in(iio_device_create_buffer2(adc, 500, false));
  ASSERT_NE(in, nullptr) << strerror(errno);
  BufferPtr out(iio_device_create_buffer2(dac, 64, true));
  ASSERT_NE(out, nullptr) << strerror(errno);
  EXPECT_TRUE(dev.PipeOpen(1));
  EXPECT_TRUE(dev.PipeOpen(2));
  auto *p = static_cast<int16_t *>(iio_buffer_start(out.get()));
  std::vector<int64_t> want;
  for (int i = 0; i < 64; ++i) {
    // 64 samples from -9000 in steps of 300, so the last is 63 * 300 - 9000 = 9900.
    p[i] = static_cast<int16_t>(i * 300 - 9000);
    want.push_back(p[i]);
  }
  uint64_t sample = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_GT(RefillAndCheck(in.get(), ain0, sims.front(), "AIN0", &sample), 0);
    if (i == 2) {
      // 64 samples of 2 bytes give 128 bytes pushed, in the middle of the refills, so both pipes
      // work interleaved.
      ASSERT_EQ(iio_buffer_push2(out.get()), 128);
    }
  }
  // The device received exactly the 64 values on AOUT0, in order.
  EXPECT_EQ(sims.front().OutputSamples("AOUT0"), want);
}

TEST_F(Usb, NoFreePipeIsBusy) {
  simdev::UsbDeviceConfig two;
  // With 2 here instead of the default 3, pipe 0 and the ADC buffer's pipe leave none for the DAC
  // buffer.
  two.interfaces = {{0, 0, "QM_DAQ", 2, false}};
  Plug(1, 5, two);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  iio_device *dac = iio_context_find_device(ctx.get(), "qm100_dac");
  Enable(adc, "AIN0");
  Enable(dac, "AOUT0", true);
  BufferPtr in(iio_device_create_buffer2(adc, 500, false));
  ASSERT_NE(in, nullptr) << strerror(errno);
  errno = 0;
  EXPECT_EQ(BufferPtr(iio_device_create_buffer2(dac, 64, true)), nullptr);
  EXPECT_EQ(errno, EBUSY);
}

TEST_F(Usb, CancelGivesEbadfUntilTheNextOpen) {
  simdev::UsbDevice &dev = Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  ASSERT_EQ(iio_context_set_timeout(ctx.get(), 0), 0); // transfers wait without limit
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  iio_channel *ain0 = Enable(adc, "AIN0");
  simdev::Faults f;
  // Stalling the device's buffer reads makes the refill block.
  f.stall_readbuf = true;
  sims.front().SetFaults(f);
  BufferPtr buf(iio_device_create_buffer2(adc, 100, false));
  ASSERT_NE(buf, nullptr) << strerror(errno);
  auto refill = std::async(std::launch::async, [&] { return iio_buffer_refill2(buf.get()); });
  // Still pending after 300 ms shows the refill is blocked, not finished.
  ASSERT_EQ(refill.wait_for(300ms), std::future_status::timeout);
  // Cancelled from the main thread while the other thread waits inside the refill.
  iio_buffer_cancel(buf.get());
  ASSERT_EQ(refill.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(refill.get(), -EBADF);
  // Cancel persists: a later refill on the same buffer gives -EBADF at once.
  EXPECT_EQ(iio_buffer_refill2(buf.get()), -EBADF);
  buf.reset();
  // The device dropped the buffer with the pipe.
  EXPECT_TRUE(Has(dev.VendorRequests(), 2, 1));
  sims.front().SetFaults({});
  // With faults cleared a new buffer streams correct samples, so cancel affected only the
  // cancelled buffer.
  BufferPtr again(iio_device_create_buffer2(adc, 100, false));
  ASSERT_NE(again, nullptr) << strerror(errno);
  uint64_t sample = 0;
  EXPECT_GT(RefillAndCheck(again.get(), ain0, sims.front(), "AIN0", &sample), 0);
}

TEST_F(Usb, DeviceThatVanishesMidTransferGivesACodedError) {
  simdev::UsbDevice &dev = Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  ASSERT_EQ(iio_context_set_timeout(ctx.get(), 0), 0);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  Enable(adc, "AIN0");
  simdev::Faults f;
  f.stall_readbuf = true;
  sims.front().SetFaults(f);
  BufferPtr buf(iio_device_create_buffer2(adc, 100, false));
  ASSERT_NE(buf, nullptr) << strerror(errno);
  auto refill = std::async(std::launch::async, [&] { return iio_buffer_refill2(buf.get()); });
  ASSERT_EQ(refill.wait_for(300ms), std::future_status::timeout);
  // Unplugging wakes the blocked refill with -ENODEV, and later attribute reads report -ENODEV too
  // instead of waiting.
  bed.Unplug(dev);
  ASSERT_EQ(refill.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(refill.get(), -ENODEV);
  char value[64];
  EXPECT_EQ(iio_device_attr_read(adc, "SamplingFrequency", value, sizeof value), -ENODEV);
  // The buffer and context are released explicitly after the device is gone.
  buf.reset();
  ctx.reset();
}

TEST_F(Usb, ReplyLinesOfWholePacketsEndWithAZeroLengthPacket) {
  simdev::SimDeviceConfig sc = simdev::MakeConfig();
  sc.version_git = std::string(58, 'f'); // "0.25." + 58 + "\n": 64 bytes
  simdev::UsbDeviceConfig cfg;
  cfg.max_packet = 64;
  Plug(1, 5, cfg, sc);
  // The version line and this value are both sized against max_packet 64.
  sims.front().SetAttr("qm100_adc", "SamplingFrequency", std::string(64, '7'));
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  char tag[8];
  // Null major and minor pointers are accepted; the tag keeps the first 7 of the 58 characters
  // plus its terminator.
  ASSERT_EQ(iio_context_get_version(ctx.get(), nullptr, nullptr, tag), 0);
  EXPECT_STREQ(tag, "fffffff");
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  char value[128];
  ASSERT_EQ(iio_device_attr_read(adc, "SamplingFrequency", value, sizeof value), 64);
  EXPECT_EQ(std::string(value), std::string(64, '7'));
  // A second read of the same value proves the first left the stream aligned for the next
  // exchange.
  ASSERT_EQ(iio_device_attr_read(adc, "SamplingFrequency", value, sizeof value), 64);
}

// A time-out inside an exchange leaves the late reply behind: the context's
// stream is then broken and says so, instead of reading that reply as the
// answer to the next command.
TEST_F(Usb, TimeOutBreaksTheStreamInsteadOfReadingALateReply) {
  simdev::UsbDevice &dev = Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  // A short time-out makes the stalled read fail quickly.
  ASSERT_EQ(iio_context_set_timeout(ctx.get(), 400), 0);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  simdev::Faults f;
  f.stall_attr_read = true;
  sims.front().SetFaults(f);
  char value[64];
  EXPECT_EQ(iio_device_attr_read(adc, "SamplingFrequency", value, sizeof value), -ETIMEDOUT);
  sims.front().SetFaults({});
  // Even with faults cleared, every later command gives -EPIPE instead of consuming the late
  // reply.
  EXPECT_EQ(iio_device_attr_read(adc, "Resolution", value, sizeof value), -EPIPE);
  EXPECT_EQ(iio_device_attr_write_longlong(adc, "SamplingFrequency", 5), -EPIPE);
  // Request 2 with value 0 releases pipe 0.
  EXPECT_TRUE(Has(dev.VendorRequests(), 2, 0));
}

// "OPEN2" accepted and then "TIMEOUT" failed: the device must not keep the
// buffer open behind the released pipe.
TEST_F(Usb, OpenThatFailsAfterOpen2LeavesNoBufferOpen) {
  simdev::UsbDevice &dev = Plug(1, 5);
  ContextPtr ctx = Open("usb:1.5");
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  iio_device *adc = iio_context_find_device(ctx.get(), "qm100_adc");
  Enable(adc, "AIN0");
  simdev::Faults f;
  f.integers = simdev::IntFault::Garbage; // the TIMEOUT answer, once a buffer is open
  f.integers_on = simdev::Which::Buffer;
  sims.front().SetFaults(f);
  errno = 0;
  // Buffer creation fails and reports an error through errno.
  EXPECT_EQ(BufferPtr(iio_device_create_buffer2(adc, 100, false)), nullptr);
  EXPECT_NE(errno, 0);
  // The pipe taken for the failed buffer is released.
  EXPECT_FALSE(dev.PipeOpen(1));
  // Polls because the device side may finish asynchronously: the one buffer opened must also end
  // up dropped or closed, once.
  EXPECT_TRUE(simdev::SimDevice::WaitFor([&] {
    return sims.front().stats().buffers_opened == 1 &&
           sims.front().stats().buffers_dropped + sims.front().stats().buffers_closed == 1;
  }));
  sims.front().SetFaults({});
  // A fresh buffer then opens normally, so nothing was left holding the buffer.
  BufferPtr buf(iio_device_create_buffer2(adc, 100, false));
  EXPECT_NE(buf, nullptr) << strerror(errno);
}

} // namespace
