// Object model: URI dispatch, attributes through each kind, typed values,
// channel types, sorting, sample sizes and the scan front end.
#include "iio_fixtures.h"

#include <cmath>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// ---- URI dispatch ----

std::vector<std::string> g_calls;

// Logs "tag|text" to g_calls so each case can see which fake factory ran and what text it got, and
// sets errno as a mark; returning null makes the dispatcher report a failed context.
iio_context *record(const char *tag, const char *text) {
  g_calls.push_back(std::string(tag) + "|" + text);
  errno = EADDRINUSE; // a mark that this back end was reached
  return nullptr;
}
// The four fakes stand in for back-end factories; only the tag differs, so the recorded text shows
// whether the dispatcher stripped the prefix before the call.
iio_context *fake_xml(const char *t) { return record("xml", t); }
iio_context *fake_ip(const char *t) { return record("ip", t); }
iio_context *fake_usb(const char *t) { return record("usb", t); }
iio_context *fake_serial(const char *t) { return record("serial", t); }

const iio_uri_backend fake_table[] = {
    {"xml:", false, fake_xml},
    {"ip:", false, fake_ip},
    {"usb:", true, fake_usb},
    {"serial:", false, fake_serial},
};

// Prefix matching is case-sensitive ("XML:" reaches nothing), an empty URI reaches nothing, and a
// bare prefix still calls its factory with an empty or full text.
TEST(iioUri, DispatchByPrefix) {
  struct Case {
    const char *uri;
    const char *call; // nullptr: no back end
  } cases[] = {
      {"xml:/tmp/ctx.xml", "xml|/tmp/ctx.xml"},
      {"ip:192.168.1.20", "ip|192.168.1.20"},
      {"ip:192.168.1.20:8000", "ip|192.168.1.20:8000"},
      {"ip:", "ip|"},
      {"usb:3.7.1", "usb|usb:3.7.1"},
      {"usb:", "usb|usb:"},
      {"serial:COM3", "serial|COM3"},
      {"serial:COM3,115200,8n1", "serial|COM3,115200,8n1"},
      {"foo:bar", nullptr},
      {"XML:/tmp/a", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    g_calls.clear();
    errno = 0;
    // Every case returns null, because the fakes fail too; errno and g_calls tell the reached back
    // end from no match.
    EXPECT_EQ(iio_create_context_from_uri_table(c.uri, fake_table, std::size(fake_table)), nullptr);
    if (c.call) {
      ASSERT_EQ(g_calls.size(), 1u) << c.uri;
      EXPECT_EQ(g_calls[0], c.call);
      // The fake's EADDRINUSE must survive, so the dispatcher does not overwrite errno after a
      // factory fails; with no match errno is ENOSYS and no factory runs.
      EXPECT_EQ(errno, EADDRINUSE) << c.uri;
    } else {
      EXPECT_TRUE(g_calls.empty()) << c.uri;
      EXPECT_EQ(errno, ENOSYS) << c.uri;
    }
  }
}

// Goes through the library's own table: an unknown prefix gives ENOSYS, a missing XML file gives
// EINVAL, and a written file with kDaqXml loads as a context named "xml" with three devices.
TEST(iioUri, LibraryTable) {
  errno = 0;
  EXPECT_EQ(iio_create_context_from_uri("foo:bar"), nullptr);
  EXPECT_EQ(errno, ENOSYS);
  errno = 0;
  EXPECT_EQ(iio_create_context_from_uri("xml:/nonexistent/qm/ctx.xml"), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // QMDAQ_TEST_DIR is used when set, so parallel test processes can write ctx.xml into separate
  // folders; otherwise /tmp.
  std::string path =
      std::string(getenv("QMDAQ_TEST_DIR") ? getenv("QMDAQ_TEST_DIR") : "/tmp") + "/ctx.xml";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(kDaqXml, f);
  fclose(f);
  ContextPtr ctx(iio_create_context_from_uri(("xml:" + path).c_str()));
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  EXPECT_STREQ(iio_context_get_name(ctx.get()), "xml");
  EXPECT_EQ(iio_context_get_devices_count(ctx.get()), 3u);
  remove(path.c_str());
}

// ---- attributes through a fake back end ----

struct Call {
  std::string what; // "rd", "wd", "rc", "wc"
  std::string attr; // "(null)" for none
  // For device slots this is the iio_attr_type the library passed; the channel slots in fake_ops
  // have no type and record -1.
  int type;
  std::string bytes; // what was written, including any NUL
};

// One instance per iioAttr test, reached by the slot functions through g_backend; calls keeps
// their order so tests can compare the whole sequence.
struct FakeBackend {
  std::vector<Call> calls;
  std::string reply = "42";
  ssize_t result = 0; // overrides the reply when negative
};
// Set in iioAttr::SetUp; the fake slots dereference it, so it must point at a live FakeBackend
// before any attribute call through fake_ops.
FakeBackend *g_backend;

const char *name_or_null(const char *a) { return a ? a : "(null)"; }

// A negative result wins; otherwise the reply is copied with its NUL only if reply plus NUL fits
// len, and the length without the NUL is returned. Example: reply "42" with len 64 copies 3 bytes
// and returns 2; with len 2 it returns -EIO.
ssize_t fake_read(const char *what, const char *attr, int type, char *dst, size_t len) {
  g_backend->calls.push_back({what, name_or_null(attr), type, ""});
  if (g_backend->result < 0)
    return g_backend->result;
  if (g_backend->reply.size() + 1 > len)
    return -EIO;
  memcpy(dst, g_backend->reply.c_str(), g_backend->reply.size() + 1);
  return static_cast<ssize_t>(g_backend->reply.size());
}

// Keeps the exact bytes, NUL included, so the typed-write test can check the terminating zero;
// success returns len unchanged.
ssize_t fake_write(const char *what, const char *attr, int type, const char *src, size_t len) {
  g_backend->calls.push_back({what, name_or_null(attr), type, std::string(src, len)});
  return g_backend->result < 0 ? g_backend->result : static_cast<ssize_t>(len);
}

// Built by an immediately invoked lambda so the const table starts value-initialized and only the
// four attribute slots are set; every other slot stays null. The lambdas capture nothing, so they
// convert to the plain function pointers the table holds.
const iio_backend_ops fake_ops = [] {
  iio_backend_ops ops{};
  ops.read_device_attr = [](const iio_device *, const char *a, char *d, size_t l, iio_attr_type t) {
    return fake_read("rd", a, t, d, l);
  };
  ops.write_device_attr = [](const iio_device *, const char *a, const char *s, size_t l,
                             iio_attr_type t) { return fake_write("wd", a, t, s, l); };
  ops.read_channel_attr = [](const iio_channel *, const char *a, char *d, size_t l) {
    return fake_read("rc", a, -1, d, l);
  };
  ops.write_channel_attr = [](const iio_channel *, const char *a, const char *s, size_t l) {
    return fake_write("wc", a, -1, s, l);
  };
  return ops;
}();

class iioAttr : public ::testing::Test {
protected:
  // The XML context's name and ops are swapped for the fake before iio_context_init, so every
  // attribute call made in the tests lands in fake_ops and is logged in backend.
  void SetUp() override {
    g_backend = &backend;
    ctx.reset(xml_read_context_mem(kDaqXml, strlen(kDaqXml)));
    ASSERT_NE(ctx, nullptr);
    ctx->name = "fake";
    ctx->ops = &fake_ops;
    ASSERT_EQ(iio_context_init(ctx.get()), 0);
    adc = iio_context_find_device(ctx.get(), "qm2001_adc");
    ASSERT_NE(adc, nullptr);
    ain2 = iio_device_find_channel(adc, "AIN2", false);
    ASSERT_NE(ain2, nullptr);
  }
  FakeBackend backend;
  ContextPtr ctx;
  iio_device *adc = nullptr;
  iio_channel *ain2 = nullptr;
};

// The expected log shows normal, debug and buffer device attributes reaching one slot with types
// 0, 1 and 2, and both "Range" and "AIN2_Range" reaching the channel slot as "Range".
TEST_F(iioAttr, EachKindReachesItsSlot) {
  char buf[64];
  EXPECT_EQ(iio_device_attr_read(adc, "SamplingFrequency", buf, sizeof(buf)), 2);
  EXPECT_STREQ(buf, "42");
  EXPECT_EQ(iio_device_debug_attr_read(adc, "direct_reg_access", buf, sizeof(buf)), 2);
  EXPECT_EQ(iio_device_buffer_attr_read(adc, "watermark", buf, sizeof(buf)), 2);
  EXPECT_EQ(iio_device_attr_write(adc, "SamplingFrequency", "1000", 5), 5);
  EXPECT_EQ(iio_device_debug_attr_write(adc, "direct_reg_access", "0x10", 5), 5);
  EXPECT_EQ(iio_device_buffer_attr_write(adc, "watermark", "8", 2), 2);
  EXPECT_EQ(iio_channel_attr_read(ain2, "Range", buf, sizeof(buf)), 2);
  EXPECT_EQ(iio_channel_attr_read(ain2, "AIN2_Range", buf, sizeof(buf)), 2);
  EXPECT_EQ(iio_channel_attr_write(ain2, "Coupling", "AC", 3), 3);
  // A null attribute name is passed on to the back end, logged as "(null)", instead of being
  // refused.
  EXPECT_EQ(iio_channel_attr_read(ain2, nullptr, buf, sizeof(buf)), 2);

  std::vector<std::string> got;
  for (const auto &c : backend.calls)
    got.push_back(c.what + " " + c.attr + " " + std::to_string(c.type));
  std::vector<std::string> want = {
      "rd SamplingFrequency 0",
      "rd direct_reg_access 1",
      "rd watermark 2",
      "wd SamplingFrequency 0",
      "wd direct_reg_access 1",
      "wd watermark 2",
      "rc Range -1",
      "rc Range -1",
      "wc Coupling -1",
      "rc (null) -1",
  };
  EXPECT_EQ(got, want);
}

// Names the channel does not own, including another channel's prefixed form and near-misses of the
// prefix, fail with -ENOENT before any back-end call.
TEST_F(iioAttr, ChannelNamesAreResolvedBeforeTheBackEnd) {
  char buf[16];
  EXPECT_EQ(iio_channel_attr_read(ain2, "Gain", buf, sizeof(buf)), -ENOENT);
  EXPECT_EQ(iio_channel_attr_read(ain2, "AIN1_Range", buf, sizeof(buf)), -ENOENT);
  EXPECT_EQ(iio_channel_attr_read(ain2, "AIN2_", buf, sizeof(buf)), -ENOENT);
  EXPECT_EQ(iio_channel_attr_write(ain2, "AIN2Range", "1", 2), -ENOENT);
  EXPECT_TRUE(backend.calls.empty());
  // The stored name comes back, so callers keep a stable pointer.
  const char *stored = iio_channel_find_attr(ain2, "AIN2_Range");
  EXPECT_EQ(stored, iio_channel_get_attr(ain2, 0));
  // "Range" maps to its file name, while "Coupling" comes back as its own name; device attribute
  // lookup is case-sensitive, so "buffersize" is not found.
  EXPECT_STREQ(iio_channel_get_attr_filename(ain2, "Range"), "in_voltage1_Range");
  EXPECT_STREQ(iio_channel_get_attr_filename(ain2, "Coupling"), "Coupling");
  EXPECT_EQ(iio_device_find_attr(adc, "BufferSize"), iio_device_get_attr(adc, 0));
  EXPECT_EQ(iio_device_find_attr(adc, "buffersize"), nullptr);
}

// Typed writes send the decimal text plus its NUL, so the length is strlen + 1: -42 goes out as 4
// bytes. Doubles get six decimals, so -0.0000004 is written as "-0.000000".
TEST_F(iioAttr, TypedWritesCountTheTerminatingZero) {
  struct Case {
    std::function<int()> call;
    std::string bytes;
  } cases[] = {
      {[&] { return iio_device_attr_write_longlong(adc, "SamplingSize", -42); },
       std::string("-42\0", 4)},
      {[&] { return iio_device_attr_write_longlong(adc, "SamplingSize", 9223372036854775807LL); },
       std::string("9223372036854775807\0", 20)},
      {[&] { return iio_device_attr_write_bool(adc, "TriggerMode", true); }, std::string("1\0", 2)},
      {[&] { return iio_device_attr_write_bool(adc, "TriggerMode", false); },
       std::string("0\0", 2)},
      {[&] { return iio_device_attr_write_double(adc, "SamplingFrequency", 2.5); },
       std::string("2.500000\0", 9)},
      {[&] { return iio_device_attr_write_double(adc, "SamplingFrequency", -0.0000004); },
       std::string("-0.000000\0", 10)},
      {[&] { return iio_channel_attr_write_longlong(ain2, "Range", 10); }, std::string("10\0", 3)},
      {[&] { return iio_channel_attr_write_bool(ain2, "Range", true); }, std::string("1\0", 2)},
      {[&] { return iio_channel_attr_write_double(ain2, "Range", 1234567.125); },
       std::string("1234567.125000\0", 15)},
  };
  for (const auto &c : cases) {
    backend.calls.clear();
    // Only a non-negative return is checked; the exact count is covered by the bytes the fake
    // recorded.
    EXPECT_GE(c.call(), 0);
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_EQ(backend.calls[0].bytes, c.bytes);
  }
}

// Integers parse with base 0 ("0x10" is 16, "010" is 8), skip leading space and ignore trailing
// text, while no digits or an out-of-range value give -EINVAL. Doubles follow strtod: "1e999"
// overflows to -EINVAL, but "inf" is accepted as HUGE_VAL.
TEST_F(iioAttr, TypedReadsParseLocaleFree) {
  struct Case {
    const char *reply;
    int ret;
    long long ll;
  } lls[] = {
      {"42", 0, 42},       {"0x10", 0, 16},
      {"010", 0, 8},       {"-7", 0, -7},
      {" 12\n", 0, 12},    {"12 Hz", 0, 12},
      {"abc", -EINVAL, 0}, {"", -EINVAL, 0},
      {"-", -EINVAL, 0},   {"99999999999999999999", -EINVAL, 0},
  };
  for (const auto &c : lls) {
    backend.reply = c.reply;
    long long v = 0;
    EXPECT_EQ(iio_device_attr_read_longlong(adc, "SamplingSize", &v), c.ret) << c.reply;
    if (c.ret == 0) {
      EXPECT_EQ(v, c.ll) << c.reply;
    }
    // The channel variant must return the same code for each reply; its value is not compared.
    EXPECT_EQ(iio_channel_attr_read_longlong(ain2, "Range", &v), c.ret) << c.reply;
  }
  struct DCase {
    const char *reply;
    int ret;
    double d;
  } ds[] = {{"2.5", 0, 2.5},
            {"-0.25", 0, -0.25},
            {"1e3", 0, 1000.0},
            {"3", 0, 3.0},
            {"x", -EINVAL, 0},
            {"1e999", -EINVAL, 0},
            // The C library's reading: hexadecimal with an optional binary exponent.
            {"0x100000", 0, 1048576.0},
            {"-0X1.8p1", 0, -3.0},
            {" 0x10 Hz", 0, 16.0},
            {"0x", 0, 0.0},
            {"0xg", 0, 0.0},
            {"inf", 0, HUGE_VAL}};
  for (const auto &c : ds) {
    backend.reply = c.reply;
    double v = 0;
    EXPECT_EQ(iio_device_attr_read_double(adc, "SamplingFrequency", &v), c.ret) << c.reply;
    if (c.ret == 0) {
      EXPECT_DOUBLE_EQ(v, c.d) << c.reply;
    }
    EXPECT_EQ(iio_channel_attr_read_double(ain2, "Range", &v), c.ret) << c.reply;
  }
  bool b = false;
  // Any nonzero number reads as true ("2" gives true); "0" gives false.
  backend.reply = "2";
  EXPECT_EQ(iio_device_attr_read_bool(adc, "TriggerMode", &b), 0);
  EXPECT_TRUE(b);
  backend.reply = "0";
  EXPECT_EQ(iio_channel_attr_read_bool(ain2, "Range", &b), 0);
  EXPECT_FALSE(b);
  // Back-end errors pass through unchanged.
  backend.result = -ETIMEDOUT;
  long long v;
  EXPECT_EQ(iio_device_attr_read_longlong(adc, "SamplingSize", &v), -ETIMEDOUT);
  EXPECT_EQ(iio_channel_attr_write_double(ain2, "Range", 1.0), -ETIMEDOUT);
}

TEST(iioAttrSlots, EmptySlotsAnswerEnosys) {
  // The xml back end's ops leave the attribute, trigger, kernel-buffer and timeout slots null, and
  // each call answers -ENOSYS instead of crashing.
  ContextPtr ctx = make_xml_context(kDaqXml); // "xml" back end: only clone
  ASSERT_NE(ctx, nullptr);
  iio_device *dev = iio_context_get_device(ctx.get(), 0);
  iio_channel *chn = iio_device_get_channel(dev, 0);
  char buf[16];
  long long ll;
  const iio_device *trig;
  EXPECT_EQ(iio_device_attr_read(dev, "BufferSize", buf, sizeof(buf)), -ENOSYS);
  EXPECT_EQ(iio_device_attr_write_longlong(dev, "BufferSize", 1), -ENOSYS);
  EXPECT_EQ(iio_channel_attr_read_longlong(chn, "Range", &ll), -ENOSYS);
  EXPECT_EQ(iio_device_get_trigger(dev, &trig), -ENOSYS);
  EXPECT_EQ(iio_device_set_trigger(dev, nullptr), -ENOSYS);
  EXPECT_EQ(iio_device_set_kernel_buffers_count(dev, 4), -ENOSYS);
  EXPECT_EQ(iio_context_set_timeout(ctx.get(), 0), -ENOSYS);
}

// ---- context records ----

TEST(iioContext, AttributesAndLookups) {
  ContextPtr ctx = make_xml_context(kDaqXml);
  ASSERT_NE(ctx, nullptr);
  EXPECT_STREQ(iio_context_get_attr_value(ctx.get(), "hw_model"), "qm2001");
  // Adding "hw_model" again replaces its value in place, so index 0 still names hw_model with
  // "qm3000"; with "uri" added the count is 3, and index 3 is out of range with -EINVAL.
  EXPECT_EQ(iio_context_add_attr(ctx.get(), "hw_model", "qm3000"), 0);
  EXPECT_EQ(iio_context_add_attr(ctx.get(), "uri", "ip:127.0.0.1"), 0);
  EXPECT_EQ(iio_context_get_attrs_count(ctx.get()), 3u);
  const char *name, *value;
  ASSERT_EQ(iio_context_get_attr(ctx.get(), 0, &name, &value), 0);
  EXPECT_STREQ(name, "hw_model");
  EXPECT_STREQ(value, "qm3000");
  EXPECT_EQ(iio_context_get_attr(ctx.get(), 3, &name, &value), -EINVAL);

  EXPECT_EQ(iio_context_get_device(ctx.get(), 3), nullptr);
  // Device lookup accepts the id or the name; per kDaqXml, "out" also resolves to device 1 and
  // device 2 is a trigger.
  EXPECT_STREQ(iio_device_get_id(iio_context_find_device(ctx.get(), "qm2001_dac")), "iio:device1");
  EXPECT_STREQ(iio_device_get_name(iio_context_find_device(ctx.get(), "iio:device0")),
               "qm2001_adc");
  EXPECT_EQ(iio_context_find_device(ctx.get(), "out"), iio_context_get_device(ctx.get(), 1));
  EXPECT_EQ(iio_context_find_device(ctx.get(), "nope"), nullptr);
  EXPECT_TRUE(iio_device_is_trigger(iio_context_get_device(ctx.get(), 2)));
  EXPECT_FALSE(iio_device_is_trigger(iio_context_get_device(ctx.get(), 0)));

  unsigned major, minor;
  char tag[8];
  // Major 0, minor 25 and the tag come from the XML's version fields; tag is the caller's 8-byte
  // buffer.
  EXPECT_EQ(iio_context_get_version(ctx.get(), &major, &minor, tag), 0);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 25u);
  EXPECT_STREQ(tag, "a1b2c3d");
}

// ---- channel types and modifiers ----

TEST(iioChannelType, TablesAndModifiers) {
  struct Case {
    const char *device;
    const char *id;
    int type;
    iio_modifier mod;
  } cases[] = {
      {"iio:device0", "voltage0", IIO_VOLTAGE, IIO_NO_MOD},
      {"iio:device0", "voltage", IIO_VOLTAGE, IIO_NO_MOD},
      {"iio:device0", "voltagex", IIO_CHAN_TYPE_UNKNOWN, IIO_NO_MOD},
      {"iio:device0", "altvoltage3", IIO_ALTVOLTAGE, IIO_NO_MOD},
      {"iio:device0", "accel_x", IIO_ACCEL, IIO_MOD_X},
      {"iio:device0", "anglvel_z", IIO_ANGL_VEL, IIO_MOD_Z},
      {"iio:device0", "temp_ambient", IIO_TEMP, IIO_MOD_TEMP_AMBIENT},
      {"iio:device0", "intensity_both", IIO_INTENSITY, IIO_MOD_LIGHT_BOTH},
      {"iio:device0", "rot_from_north_true_tilt_comp", IIO_ROT, IIO_MOD_NORTH_TRUE},
      {"iio:device0", "accel_roll", IIO_ACCEL, IIO_MOD_ROLL},
      {"iio:device0", "massconcentration_pm2p5", IIO_MASSCONCENTRATION, IIO_MOD_PM2P5},
      {"iio:device0", "timestamp", IIO_TIMESTAMP, IIO_NO_MOD},
      {"iio:device0", "AIN1", IIO_CHAN_TYPE_UNKNOWN, IIO_NO_MOD},
      {"iio:device0", "in0", IIO_CHAN_TYPE_UNKNOWN, IIO_NO_MOD},
      {"iio:device0", "voltage0_abc", IIO_VOLTAGE, IIO_NO_MOD},
      {"hwmon0", "in0", HWMON_VOLTAGE, IIO_NO_MOD},
      {"hwmon0", "curr1", HWMON_CURRENT, IIO_NO_MOD},
      {"hwmon0", "intrusion0_alarm", HWMON_INTRUSION, IIO_NO_MOD},
      {"hwmon0", "voltage0", HWMON_CHAN_TYPE_UNKNOWN, IIO_NO_MOD},
  };
  // iio_channel_init_type reads the type from the id's prefix, optionally followed by digits, and
  // a modifier after an underscore; an unknown suffix leaves IIO_NO_MOD ("voltage0_abc") while a
  // non-digit tail makes the type unknown ("voltagex"). Device ids starting "hwmon" use another
  // table, where "in0" is voltage but "voltage0" is unknown.
  for (const auto &c : cases) {
    iio_channel chn;
    chn.id = c.id;
    iio_channel_init_type(&chn, c.device);
    EXPECT_EQ(static_cast<int>(chn.type), c.type) << c.device << " " << c.id;
    EXPECT_EQ(chn.modifier, c.mod) << c.device << " " << c.id;
  }
}

// ---- sorting and sample sizes ----

iio_channel *add_channel(iio_device *dev, const char *id, long index, unsigned length,
                         unsigned shift = 0, unsigned repeat = 1) {
  // Builds a channel by hand, bits equal to length; only a non-negative index makes a scan
  // element. Its number is left for iio_context_init to assign.
  auto chn = std::make_unique<iio_channel>();
  chn->dev = dev;
  chn->id = id;
  chn->index = index;
  chn->is_scan_element = index >= 0;
  chn->format.length = length;
  chn->format.bits = length;
  chn->format.shift = shift;
  chn->format.repeat = repeat;
  dev->channels.push_back(std::move(chn));
  return dev->channels.back().get();
}

// A context with one device "dev0"; channels are added before finish(), whose iio_context_init
// sorts them, numbers them and sizes the mask.
struct DeviceFixture {
  iio_context ctx;
  iio_device *dev;
  DeviceFixture() {
    ctx.devices.push_back(std::make_unique<iio_device>());
    dev = ctx.devices.back().get();
    dev->ctx = &ctx;
    dev->id = "dev0";
  }
  void finish() { ASSERT_EQ(iio_context_init(&ctx), 0); }
  std::string order() const {
    std::string s;
    for (const auto &c : dev->channels)
      s += c->id + (c->number == static_cast<unsigned>(&c - &dev->channels[0]) ? "" : "!") + " ";
    return s;
  }
};

// Expected order: index ascending, equal indices by shift ascending (c with shift 0 before b with
// 8), then the negative indices with n1 ahead of n2. Six channels fit one mask word.
TEST(iioSort, ByIndexThenShiftNegativesLast) {
  DeviceFixture f;
  add_channel(f.dev, "a", 3, 32);
  add_channel(f.dev, "n1", -2, 0);
  add_channel(f.dev, "b", 1, 32, 8);
  add_channel(f.dev, "c", 1, 32, 0);
  add_channel(f.dev, "n2", -1, 0);
  add_channel(f.dev, "d", 0, 16);
  f.finish();
  EXPECT_EQ(f.order(), "d c b a n1 n2 ");
  EXPECT_EQ(f.dev->mask.size(), 1u);
}

// Each stored element is aligned to its own size before it is added, and channels sharing an index
// are stored once; the "none" channel has no scan index and never counts.
TEST(iioSampleSize, Layouts) {
  DeviceFixture f;
  iio_channel *c16 = add_channel(f.dev, "c16", 0, 16);
  iio_channel *c32 = add_channel(f.dev, "c32", 1, 32);
  iio_channel *shared = add_channel(f.dev, "shared", 1, 32, 16);
  iio_channel *rep = add_channel(f.dev, "rep", 2, 16, 0, 3);
  add_channel(f.dev, "none", -2, 0);
  f.finish();

  EXPECT_EQ(iio_device_get_sample_size(f.dev), 0); // empty mask
  iio_channel_enable(c16);
  EXPECT_EQ(iio_device_get_sample_size(f.dev), 2);
  iio_channel_enable(c32);
  EXPECT_EQ(iio_device_get_sample_size(f.dev), 8); // 2, padded to 4, plus 4
  iio_channel_enable(shared);
  EXPECT_EQ(iio_device_get_sample_size(f.dev), 8); // same index counts once
  iio_channel_enable(rep);
  EXPECT_EQ(iio_device_get_sample_size(f.dev), 18); // 8 padded to 12 (a multiple of 6), plus 6
  iio_channel_disable(c32);
  iio_channel_disable(shared);
  EXPECT_EQ(iio_device_get_sample_size(f.dev), 12); // 2 padded to 6, plus 6
  EXPECT_TRUE(iio_channel_is_enabled(c16));
  EXPECT_FALSE(iio_channel_is_enabled(c32));

  uint32_t words[2] = {0xffffffff, 0};
  // The word count must equal the device's mask size, here 1, so 2 and 0 words give -EINVAL.
  EXPECT_EQ(iio_device_get_sample_size_mask(f.dev, words, 2), -EINVAL);
  EXPECT_EQ(iio_device_get_sample_size_mask(f.dev, words, 0), -EINVAL);
  // Bits of channels without a scan index add nothing.
  EXPECT_EQ(iio_device_get_sample_size_mask(f.dev, words, 1), 18);
}

// A 4-bit element needs 0 whole bytes, so the size would divide by zero in alignment; the call
// reports -EINVAL instead.
TEST(iioSampleSize, ImpossibleStorageNeverDividesByZero) {
  DeviceFixture f;
  iio_channel *c = add_channel(f.dev, "c", 0, 4);
  f.finish();
  iio_channel_enable(c);
  EXPECT_EQ(iio_device_get_sample_size(f.dev), -EINVAL);
}

// 40 channels need two 32-bit mask words; channel 33 is bit 1 of word 1 and channel 1 bit 1 of
// word 0. Both are 32-bit, so a sample is 8 bytes.
TEST(iioMask, FortyChannelsUseTwoWords) {
  ContextPtr ctx = make_xml_context(device_with_channels(40));
  ASSERT_NE(ctx, nullptr);
  iio_device *dev = iio_context_get_device(ctx.get(), 0);
  ASSERT_EQ(dev->mask.size(), 2u);
  iio_channel_enable(iio_device_get_channel(dev, 33));
  iio_channel_enable(iio_device_get_channel(dev, 1));
  EXPECT_EQ(dev->mask[0], 0x2u);
  EXPECT_EQ(dev->mask[1], 0x2u);
  EXPECT_EQ(iio_device_get_sample_size(dev), 8);
  EXPECT_EQ(iio_channel_get_number(iio_device_get_channel(dev, 33)), 33u);
}

// ---- scan front end ----

TEST(iioScan, OptionText) {
  // Normalization turns ':' separators into ',' and null into "usb,ip". In a "usb=" filter up to
  // two colon-separated fields stay ("usb=1:2"), and the next colon starts another back end
  // ("usb=1234:abcd:ip" gives "usb=1234:abcd,ip").
  struct Case {
    const char *in;
    std::string out;
  } cases[] = {
      {nullptr, "usb,ip"},
      {"usb:ip", "usb,ip"},
      {"usb", "usb"},
      {"usb=1234:abcd", "usb=1234:abcd"},
      {"usb=1234:abcd:ip", "usb=1234:abcd,ip"},
      {"ip:usb=1234:*", "ip,usb=1234:*"},
      {"usb=", "usb="},
      {"usb=1", "usb=1"},
      {"usb=1:2", "usb=1:2"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(iio_scan_normalize_options(c.in), c.out) << (c.in ? c.in : "(null)");
  std::string longer(5000, 'u');
  // The result is cut to 4096 characters: 5000 'u's come back as 4096.
  EXPECT_EQ(iio_scan_normalize_options(longer.c_str()).size(), 4096u);
}

// Scripted replies for the fake usb and ip scanners, plus a log of the filter each scan got ("ip"
// for the ip scan); g_scan must point at it before a scan.
struct ScanScript {
  std::vector<std::string> filters;
  int usb_ret = 0;
  int ip_ret = 0;
  std::vector<std::pair<const char *, const char *>> usb_records; // uri, description
  std::vector<std::pair<const char *, const char *>> ip_records;
};
ScanScript *g_scan;

// Appends one entry per record; a null uri or description is left unset so listing shows it as
// missing.
void add_records(iio_scan_result *scan,
                 const std::vector<std::pair<const char *, const char *>> &records) {
  for (const auto &[uri, desc] : records) {
    iio_context_info *info = iio_scan_result_add(scan);
    if (uri)
      info->uri = uri;
    if (desc)
      info->description = desc;
  }
}

// The first lambda is the usb scanner and gets the text after "usb=", or null when there is no
// filter; the second is the ip scanner.
const iio_scan_backends fake_scan = {
    [](iio_scan_result *scan, const char *filter) {
      g_scan->filters.push_back(filter ? filter : "(none)");
      add_records(scan, g_scan->usb_records);
      return g_scan->usb_ret;
    },
    [](iio_scan_result *scan) {
      g_scan->filters.push_back("ip");
      add_records(scan, g_scan->ip_records);
      return g_scan->ip_ret;
    },
};

// Renders each entry as "uri description" with "-" for a missing part, and checks the list is
// null-terminated right after count entries.
std::vector<std::string> listed(iio_context_info **info, ssize_t count) {
  std::vector<std::string> out;
  for (ssize_t i = 0; i < count; ++i) {
    const char *u = iio_context_info_get_uri(info[i]);
    const char *d = iio_context_info_get_description(info[i]);
    out.push_back(std::string(u ? u : "-") + " " + (d ? d : "-"));
  }
  EXPECT_EQ(info[count], nullptr);
  return out;
}

// Seven records give five: the repeated "usb:3.7.0 b" and "usb:1.2.0 a", the latter found by both
// scanners, are dropped. Entries sort by uri, then by description, with no uri last; ip's -ENXIO
// still keeps its records.
TEST(iioScan, SortsAndDropsDuplicates) {
  ScanScript s;
  g_scan = &s;
  s.usb_records = {{"usb:3.7.0", "b"},
                   {nullptr, "z"},
                   {"usb:1.2.0", "a"},
                   {"usb:3.7.0", "b"},
                   {"usb:3.7.0", "a"}};
  s.ip_records = {{"ip:qm.local", "x"}, {"usb:1.2.0", "a"}};
  s.ip_ret = -ENXIO; // records made before "no host" still count
  iio_context_info **info = nullptr;
  ssize_t n = iio_scan_get_info_list_with(iio_scan_normalize_options("usb=1234:abcd:ip").c_str(),
                                          &fake_scan, &info);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(listed(info, n), (std::vector<std::string>{"ip:qm.local x", "usb:1.2.0 a",
                                                       "usb:3.7.0 a", "usb:3.7.0 b", "- z"}));
  // The usb scanner gets only the filter "1234:abcd", and the ip scan also ran.
  EXPECT_EQ(s.filters, (std::vector<std::string>{"1234:abcd", "ip"}));
  iio_context_info_list_free(info);
}

TEST(iioScan, ErrorsAndEmptyResults) {
  ScanScript s;
  g_scan = &s;
  // info starts as a non-null value so the test sees that an empty result writes null into it.
  iio_context_info **info = reinterpret_cast<iio_context_info **>(1);
  EXPECT_EQ(iio_scan_get_info_list_with("usb", &fake_scan, &info), 0);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(iio_scan_get_info_list_with("ip", &fake_scan, &info), 0);
  s.ip_ret = -ENXIO;
  // -ENXIO from ip counts as finding nothing, not as an error.
  EXPECT_EQ(iio_scan_get_info_list_with("ip", &fake_scan, &info), 0);
  // An unknown back end name, "usbx" or an empty option string gives -ENODEV, even beside a known
  // one.
  EXPECT_EQ(iio_scan_get_info_list_with("usb,serial", &fake_scan, &info), -ENODEV);
  EXPECT_EQ(iio_scan_get_info_list_with("usbx", &fake_scan, &info), -ENODEV);
  EXPECT_EQ(iio_scan_get_info_list_with("", &fake_scan, &info), -ENODEV);
  s.usb_records = {{"usb:1.2.0", "a"}};
  s.ip_ret = -EIO;
  // Any other scanner error is returned, the records already collected are freed, and info is set
  // to null.
  EXPECT_EQ(iio_scan_get_info_list_with("usb,ip", &fake_scan, &info), -EIO); // nothing leaks
  EXPECT_EQ(info, nullptr);
}

TEST(iioScan, PublicFrontEnd) {
  // An unknown option is accepted when the scan context is made; the -ENODEV comes from the list
  // call.
  iio_scan_context *scan = iio_create_scan_context("foo", 0);
  ASSERT_NE(scan, nullptr);
  iio_context_info **info = nullptr;
  EXPECT_EQ(iio_scan_context_get_info_list(scan, &info), -ENODEV);
  iio_scan_context_destroy(scan);
}

} // namespace
