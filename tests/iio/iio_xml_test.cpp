// XML context description: reader, writer, refusals and the "xml" back end.
#include "iio_fixtures.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

// A plain-text dump of everything the reader keeps, for comparisons.
std::string dump(const iio_context *ctx) {
  // Flattens everything the reader keeps into text: description, context attributes, then each
  // device's id, name and label. Each channel shows direction, index, scan flag and format as
  // length/bits>>shift x repeat, sign, F when fully defined, endianness, optional scale, type and
  // modifier, followed by its attributes with filenames. Device, buffer and debug attribute names
  // come last. Missing strings print "(none)". Two contexts with equal dumps hold the same parsed
  // content.
  std::string s;
  auto opt = [](const char *p) { return std::string(p ? p : "(none)"); };
  s += "desc=" + opt(iio_context_get_description(ctx)) + "\n";
  for (unsigned i = 0; i < iio_context_get_attrs_count(ctx); ++i) {
    const char *n, *v;
    iio_context_get_attr(ctx, i, &n, &v);
    s += std::string("cattr ") + n + "=" + v + "\n";
  }
  for (unsigned d = 0; d < iio_context_get_devices_count(ctx); ++d) {
    const iio_device *dev = iio_context_get_device(ctx, d);
    s += "dev " + std::string(iio_device_get_id(dev)) + " " + opt(iio_device_get_name(dev)) + " " +
         opt(iio_device_get_label(dev)) + "\n";
    for (unsigned c = 0; c < iio_device_get_channels_count(dev); ++c) {
      const iio_channel *chn = iio_device_get_channel(dev, c);
      const iio_data_format *f = iio_channel_get_data_format(chn);
      s += " chn " + std::string(iio_channel_get_id(chn)) + " " + opt(iio_channel_get_name(chn)) +
           (iio_channel_is_output(chn) ? " out" : " in") +
           " idx=" + std::to_string(iio_channel_get_index(chn)) +
           " scan=" + std::to_string(iio_channel_is_scan_element(chn)) +
           " fmt=" + std::to_string(f->length) + "/" + std::to_string(f->bits) + ">>" +
           std::to_string(f->shift) + "x" + std::to_string(f->repeat) + (f->is_signed ? "s" : "u") +
           (f->is_fully_defined ? "F" : "") + (f->is_be ? "be" : "le") +
           (f->with_scale ? " scale=" + iio_format_double_shortest(f->scale) : "") +
           " type=" + std::to_string(iio_channel_get_type(chn)) +
           " mod=" + std::to_string(iio_channel_get_modifier(chn)) + "\n";
      for (unsigned a = 0; a < iio_channel_get_attrs_count(chn); ++a) {
        const char *n = iio_channel_get_attr(chn, a);
        s += std::string("  attr ") + n + " -> " + iio_channel_get_attr_filename(chn, n) + "\n";
      }
    }
    for (unsigned a = 0; a < iio_device_get_attrs_count(dev); ++a)
      s += std::string(" attr ") + iio_device_get_attr(dev, a) + "\n";
    for (unsigned a = 0; a < iio_device_get_buffer_attrs_count(dev); ++a)
      s += std::string(" battr ") + iio_device_get_buffer_attr(dev, a) + "\n";
    for (unsigned a = 0; a < iio_device_get_debug_attrs_count(dev); ++a)
      s += std::string(" dattr ") + iio_device_get_debug_attr(dev, a) + "\n";
  }
  return s;
}

TEST(iioXml, ReadsAnAcquisitionDevice) {
  ContextPtr ctx = make_xml_context(kDaqXml);
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  EXPECT_STREQ(iio_context_get_name(ctx.get()), "xml");
  EXPECT_EQ(
      dump(ctx.get()),
      "desc=qm2001 data acquisition\n"
      "cattr hw_model=qm2001\n"
      "cattr hw_serial=0123456789abcdef0123456789abcdef\n"
      "dev iio:device0 qm2001_adc (none)\n"
      " chn voltage0 AIN1 in idx=0 scan=1 fmt=32/32>>0x1sFle scale=0.000152587890625 type=0 mod=0\n"
      "  attr Range -> in_voltage0_Range\n"
      " chn voltage1 AIN2 in idx=1 scan=1 fmt=32/32>>0x1sFle scale=0.000152587890625 type=0 mod=0\n"
      "  attr Range -> in_voltage1_Range\n"
      "  attr Coupling -> Coupling\n"
      " chn voltage2 DIN1 in idx=2 scan=1 fmt=32/1>>0x1ule type=0 mod=0\n"
      " chn voltage3 DIN2 in idx=3 scan=1 fmt=32/1>>1x1ule type=0 mod=0\n"
      " chn voltage4 MIN1 in idx=4 scan=1 fmt=32/24>>8x2sbe type=0 mod=0\n"
      " chn temp Temperature in idx=-2 scan=0 fmt=0/0>>0x1ule type=9 mod=0\n"
      "  attr raw -> raw\n"
      " attr BufferSize\n attr SamplingFrequency\n attr SamplingSize\n attr SamplingSizeAvailable\n"
      " attr TriggerMode\n attr PretriggerSampleSize\n attr Model\n attr MachineId\n"
      " battr watermark\n dattr direct_reg_access\n"
      "dev iio:device1 qm2001_dac out\n"
      " chn voltage0 AOUT1 out idx=0 scan=1 fmt=16/16>>0x1sFle scale=0.5 type=0 mod=0\n"
      "  attr ScaleMultiplier -> ScaleMultiplier\n"
      " chn voltage1 AOUT2 out idx=1 scan=1 fmt=16/16>>0x1sFle scale=0.5 type=0 mod=0\n"
      " attr BufferSize\n attr SamplingFrequency\n"
      "dev trigger0 sysfstrig0 (none)\n");
}

TEST(iioXml, WriterOutputReadsBackEqual) {
  ContextPtr a = make_xml_context(kDaqXml);
  ASSERT_NE(a, nullptr);
  // The stored XML is parsed again. Both the dumps and b's regenerated XML must match, so the
  // writer's output rewrites to itself byte for byte.
  const char *xml = iio_context_get_xml(a.get());
  ASSERT_NE(xml, nullptr);
  ContextPtr b = make_xml_context(xml);
  ASSERT_NE(b, nullptr) << strerror(errno);
  EXPECT_EQ(dump(a.get()), dump(b.get()));
  EXPECT_STREQ(iio_context_get_xml(b.get()), xml);

  // A clone is checked by content only, through dump.
  ContextPtr c(iio_context_clone(a.get()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dump(a.get()), dump(c.get()));

  // Two-pass use of the writer.
  ssize_t len = iio_context_create_xml(nullptr, 0, a.get());
  // With no buffer, the writer returns the needed length, excluding the NUL.
  EXPECT_EQ(len, static_cast<ssize_t>(strlen(xml)));
  std::string buf(static_cast<size_t>(len), '\0');
  // A buffer of exactly len bytes has no room for the NUL, so it is refused with -ERANGE; len + 1
  // succeeds and returns len.
  EXPECT_EQ(iio_context_create_xml(buf.data(), buf.size(), a.get()), -ERANGE);
  buf.resize(static_cast<size_t>(len) + 1);
  EXPECT_EQ(iio_context_create_xml(buf.data(), buf.size(), a.get()), len);
  EXPECT_STREQ(buf.c_str(), xml);
}

TEST(iioXml, WriterTextIsExact) {
  const char in[] =
      R"(<context version-git="0123456789" version-major="1" version-minor="2" description="a&amp;b&lt;c&quot;d">)"
      R"(<context-attribute name="k" value="v&amp;w" />)"
      R"(<device id="dev0" name="adc" label="L"><channel id="v&quot;0" name="AIN1" type="weird">)"
      R"(<scan-element index="0x3" format="be:s12/16X2&gt;&gt;4" scale="0.25" /><attribute name="a" /></channel>)"
      R"(<debug-attribute name="d" /><buffer-attribute name="b" /><attribute name="x" /></device></context>)";
  // The expected text shows the writer's rewrites. It adds name="xml", puts attributes in a fixed
  // order and shortens version-git "0123456789" to "0123456". It writes type "weird" as "input"
  // and index "0x3" as "3". It gives the channel attribute filename="a". It emits device
  // attributes, buffer attributes and debug attributes in that order whatever the input order was,
  // and it keeps every escape.
  ContextPtr ctx = make_xml_context(in);
  ASSERT_NE(ctx, nullptr) << strerror(errno);
  std::string xml = iio_context_get_xml(ctx.get());
  // The body starts after the "]>" that closes the inline DOCTYPE.
  std::string body = xml.substr(xml.find("]>") + 2);
  EXPECT_EQ(
      body,
      R"(<context name="xml" version-major="1" version-minor="2" version-git="0123456" )"
      R"(description="a&amp;b&lt;c&quot;d" >)"
      R"(<context-attribute name="k" value="v&amp;w" />)"
      R"(<device id="dev0" name="adc" label="L" >)"
      R"(<channel id="v&quot;0" name="AIN1" type="input" >)"
      R"(<scan-element index="3" format="be:s12/16X2&gt;&gt;4" scale="0.25" />)"
      R"(<attribute name="a" filename="a" /></channel>)"
      R"(<attribute name="x" /><buffer-attribute name="b" /><debug-attribute name="d" /></device></context>)");
  // rfind from position 0 returning 0 means the text begins with this prefix.
  EXPECT_EQ(
      xml.rfind(R"(<?xml version="1.0" encoding="utf-8"?><!DOCTYPE context [<!ELEMENT context)", 0),
      0u);
}

TEST(iioXml, FormatsAndFlags) {
  struct Case {
    const char *format;
    bool be, is_signed, defined;
    unsigned bits, length, repeat, shift;
  } cases[] = {
      {"le:S12/16&gt;&gt;4", false, true, true, 12, 16, 1, 4},
      {"be:u12/16X2&gt;&gt;0", true, false, false, 12, 16, 2, 0},
      {"le:s16/16&gt;&gt;0", false, true, true, 16, 16, 1, 0},
      {"xe:U8/8&gt;&gt;0", false, false, true, 8, 8, 1, 0},
      {"le:u64/64&gt;&gt;63", false, false, true, 64, 64, 1, 63},
  };
  // In these cases, an upper-case sign letter or bits equal to length yields is_fully_defined,
  // while "u12/16X2" does not. "xe" reads as little-endian, and "X2" sets repeat to 2.
  for (const auto &c : cases) {
    ContextPtr ctx = make_xml_context(device_with_channels(1, c.format));
    ASSERT_NE(ctx, nullptr) << c.format;
    const iio_data_format *f = iio_channel_get_data_format(
        iio_device_get_channel(iio_context_get_device(ctx.get(), 0), 0));
    EXPECT_EQ(f->is_be, c.be) << c.format;
    EXPECT_EQ(f->is_signed, c.is_signed) << c.format;
    EXPECT_EQ(f->is_fully_defined, c.defined) << c.format;
    EXPECT_EQ(f->bits, c.bits) << c.format;
    EXPECT_EQ(f->length, c.length) << c.format;
    EXPECT_EQ(f->repeat, c.repeat) << c.format;
    EXPECT_EQ(f->shift, c.shift) << c.format;
  }
}

TEST(iioXml, RefusesBadDescriptions) {
  const std::string head = R"(<?xml version="1.0"?>)";
  // Wraps one scan-element in an otherwise valid context, device and channel, so only that element
  // can cause the refusal.
  auto chan = [&](const std::string &scan) {
    return head + R"(<context><device id="d"><channel id="voltage0" type="input">)" + scan +
           "</channel></device></context>";
  };
  struct Case {
    const char *why;
    std::string xml;
  } cases[] = {
      {"not well-formed", head + "<context><device id=\"d\"></context>"},
      {"root not context", head + "<ctx/>"},
      {"device without id", head + "<context><device name=\"x\"/></context>"},
      {"channel without id",
       head + "<context><device id=\"d\"><channel type=\"input\"/></device></context>"},
      {"attribute without name",
       head + "<context><device id=\"d\"><attribute/></device></context>"},
      {"debug attribute without name",
       head + "<context><device id=\"d\"><debug-attribute/></device></context>"},
      {"context attribute without value",
       head + "<context><context-attribute name=\"a\"/></context>"},
      {"negative index", chan(R"(<scan-element index="-1" format="le:s16/16&gt;&gt;0"/>)")},
      {"index not a number", chan(R"(<scan-element index="abc" format="le:s16/16&gt;&gt;0"/>)")},
      {"index with junk", chan(R"(<scan-element index="1x" format="le:s16/16&gt;&gt;0"/>)")},
      {"index too large",
       chan(R"(<scan-element index="4294967296" format="le:s16/16&gt;&gt;0"/>)")},
      {"format without shift", chan(R"(<scan-element index="0" format="le:s16/16"/>)")},
      {"format X without repeat",
       chan(R"(<scan-element index="0" format="le:s16/16X&gt;&gt;0"/>)")},
      {"format garbage", chan(R"(<scan-element index="0" format="garbage"/>)")},
      {"storage below 8 bits", chan(R"(<scan-element index="0" format="le:u4/4&gt;&gt;0"/>)")},
      {"storage not whole bytes", chan(R"(<scan-element index="0" format="le:u12/12&gt;&gt;0"/>)")},
      {"storage above 64 bits", chan(R"(<scan-element index="0" format="le:u64/128&gt;&gt;0"/>)")},
      {"bits above storage", chan(R"(<scan-element index="0" format="le:u17/16&gt;&gt;0"/>)")},
      {"shift beyond storage", chan(R"(<scan-element index="0" format="le:u8/16&gt;&gt;16"/>)")},
      {"repeat of zero", chan(R"(<scan-element index="0" format="le:u8/16X0&gt;&gt;0"/>)")},
      {"scale not a number",
       chan(R"(<scan-element index="0" format="le:u8/16&gt;&gt;0" scale="half"/>)")},
      {"version not a number", head + R"(<context version-git="x" version-major="one"/>)"},
      {"external subset", head + R"(<!DOCTYPE context SYSTEM "file:///etc/passwd"><context/>)"},
      {"public external subset",
       head + R"(<!DOCTYPE context PUBLIC "-//x//y" "http://127.0.0.1:1/x.dtd"><context/>)"},
      {"entity declaration",
       head + R"(<!DOCTYPE context [<!ENTITY a "aaaa">]><context description="&a;"/>)"},
      {"external entity",
       head +
           R"(<!DOCTYPE context [<!ENTITY x SYSTEM "file:///etc/hostname">]><context description="&x;"/>)"},
      {"empty", ""},
  };
  // Every case must give nullptr with errno EINVAL. The cases cover malformed XML, a missing id,
  // name or value, and bad indexes, including 4294967296, which exceeds 32 bits. They cover
  // storage outside 8..64 bits or not whole bytes, bits above storage, and shift not below
  // storage. They also cover a zero repeat, non-numeric scale or version, any external subset or
  // entity declaration, and empty input.
  for (const auto &c : cases) {
    // errno is cleared so the check sees only what this call set.
    errno = 0;
    ContextPtr ctx = make_xml_context(c.xml);
    EXPECT_EQ(ctx, nullptr) << c.why;
    EXPECT_EQ(errno, EINVAL) << c.why;
  }
}

TEST(iioXml, RefusesOversizedDocuments) {
  std::string xml = R"(<?xml version="1.0"?><context description=")";
  // The description alone is IIO_XML_MAX_SIZE bytes, so the whole document is over the limit.
  xml.append(IIO_XML_MAX_SIZE, 'a');
  xml += "\"/>";
  errno = 0;
  EXPECT_EQ(make_xml_context(xml), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(iioXml, EscapesEveryAttributeValue) {
  // Names the device chose are written escaped, so the copy still parses.
  const char in[] =
      R"(<context><device id="a&quot;b" name="x&amp;y" label="&lt;l&gt;"><channel id="c" name="n&apos;m" type="output">)"
      R"(<attribute name="p&quot;q" filename="f&amp;g" /></channel><attribute name="r&lt;s" /></device></context>)";
  ContextPtr a = make_xml_context(in);
  ASSERT_NE(a, nullptr);
  ContextPtr b = make_xml_context(iio_context_get_xml(a.get()));
  ASSERT_NE(b, nullptr) << iio_context_get_xml(a.get());
  EXPECT_EQ(dump(a.get()), dump(b.get()));
  // The escaped id survives two passes as the plain string a"b.
  EXPECT_STREQ(iio_device_get_id(iio_context_get_device(b.get(), 0)), "a\"b");
}

TEST(iioXml, ScaleIsKeptExactly) {
  ContextPtr a = make_xml_context(device_with_channels(1));
  ASSERT_NE(a, nullptr);
  // The channel format is edited in place through the device's channels array, so each write below
  // sees the new scale.
  iio_data_format &f = iio_context_get_device(a.get(), 0)->channels[0]->format;
  // Exact equality after a round trip needs enough digits in the written scale, including the
  // smallest subnormal, 5e-324, and 1/3.
  const double scales[] = {0.000000123, 1.0 / 3.0, 1e-300, 5e-324, 12345678.9};
  for (double s : scales) {
    f.with_scale = true;
    f.scale = s;
    std::string xml;
    ASSERT_EQ(xml_write_context(a.get(), &xml), 0);
    ContextPtr b = make_xml_context(xml);
    ASSERT_NE(b, nullptr) << xml;
    EXPECT_EQ(
        iio_channel_get_data_format(iio_device_get_channel(iio_context_get_device(b.get(), 0), 0))
            ->scale,
        s);
  }
}

// Fake back end with a version slot, to see the writer's fall-back.
int g_version_calls;
int g_version_ret;
// Only get_version is set; all other slots stay zero. It counts calls, reports 0.31 with a
// 7-character tag that fits tag[8], and returns g_version_ret.
const iio_backend_ops version_ops = [] {
  iio_backend_ops ops{};
  ops.get_version = [](const iio_context *, unsigned *major, unsigned *minor, char tag[8]) {
    ++g_version_calls;
    *major = 0;
    *minor = 31;
    strcpy(tag, "1234567");
    return g_version_ret;
  };
  return ops;
}();

TEST(iioXml, VersionFallBacks) {
  const char bare[] = R"(<context version-major="3" version-minor="4"><device id="d"/></context>)";
  // No tag in the document and no version slot: 0.25 and "v0.25".
  ContextPtr plain = make_xml_context(bare);
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(
      strstr(iio_context_get_xml(plain.get()),
             R"(<context name="xml" version-major="0" version-minor="25" version-git="v0.25" >)"),
      nullptr);
  // major and minor start at 9, so the checks prove the call wrote them.
  unsigned major = 9, minor = 9;
  char tag[8];
  // The document's 3.4 is not what get_version reports here: the plain context yields 0, 0 and "".
  iio_context_get_version(plain.get(), &major, &minor, tag);
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 0u);
  EXPECT_STREQ(tag, "");

  // With a version slot: asked once, its answer is written.
  for (int ret : {0, -EPIPE}) {
    g_version_calls = 0;
    g_version_ret = ret;
    ContextPtr ctx(xml_read_context_mem(bare, strlen(bare)));
    ASSERT_NE(ctx, nullptr);
    // The name and ops are set before init, because init is the step that queries the version.
    ctx->name = "network";
    ctx->ops = &version_ops;
    EXPECT_EQ(iio_context_init(ctx.get()), ret);
    EXPECT_EQ(g_version_calls, 1);
    if (ret == 0) {
      EXPECT_NE(
          strstr(
              iio_context_get_xml(ctx.get()),
              R"(<context name="network" version-major="0" version-minor="31" version-git="1234567" >)"),
          nullptr);
    }
  }
}

TEST(iioXml, FileBackEnd) {
  // Files go in QMDAQ_TEST_DIR when it is set, otherwise in /tmp.
  std::string dir = getenv("QMDAQ_TEST_DIR") ? getenv("QMDAQ_TEST_DIR") : "/tmp";
  std::string file = dir + "/daq.xml";
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // read.
  std::ofstream(file) << kDaqXml;
  ContextPtr ctx(iio_create_xml_context(file.c_str()));
  ASSERT_NE(ctx, nullptr);
  // The file yields the same three devices as the in-memory kDaqXml dump.
  EXPECT_EQ(iio_context_get_devices_count(ctx.get()), 3u);
  remove(file.c_str());

  // A FIFO or a directory is refused at once instead of blocking.
  std::string fifo = dir + "/fifo.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  errno = 0;
  // Opening a FIFO for reading would block until a writer appears, so it must be refused at once
  // with EINVAL.
  EXPECT_EQ(iio_create_xml_context(fifo.c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  remove(fifo.c_str());
  errno = 0;
  // A directory path is refused with EINVAL as well.
  EXPECT_EQ(iio_create_xml_context(dir.c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

} // namespace
