// iiod client protocol, pinned byte for byte against a scripted transport,
// including hostile replies from a faulty or malicious device.
#include "fake_transport.h"
#include "iio_fixtures.h"

#include <functional>

namespace {

using Piece = FakeTransport::Piece;

std::string bytes(size_t n, char c) { return std::string(n, c); }

// Parses kDaqXml afresh for each test and looks up the devices and channels the cases address; t
// is the scripted transport, and each test sets its requests and replies with expect.
class iioProtocol : public ::testing::Test {
protected:
  void SetUp() override {
    ctx = make_xml_context(kDaqXml);
    ASSERT_NE(ctx, nullptr);
    adc = iio_context_find_device(ctx.get(), "qm2001_adc");
    dac = iio_context_find_device(ctx.get(), "qm2001_dac");
    trig = iio_context_find_device(ctx.get(), "trigger0");
    // The last argument selects output channels: AIN1 and AIN2 are searched among the inputs,
    // AOUT1 among the outputs.
    ain1 = iio_device_find_channel(adc, "AIN1", false);
    ain2 = iio_device_find_channel(adc, "AIN2", false);
    aout1 = iio_device_find_channel(dac, "AOUT1", true);
    ASSERT_TRUE(adc && dac && trig && ain1 && ain2 && aout1);
  }
  // Every scripted exchange must have been used by the end, so a test fails if the client skipped
  // one.
  void TearDown() override { EXPECT_TRUE(t.done()) << "script not consumed"; }

  iiod_client *c() { return t.client(); }
  void *s() { return t.stream(); }
  // A plain command after the case under test: it must read its own reply.
  void expect_in_step() {
    // The fake replies in script order, so this passes only when the previous call consumed its
    // whole reply; leftover bytes would be read as the reply to TIMEOUT.
    t.expect("TIMEOUT 0\r\n", "0\n");
    EXPECT_EQ(iiod_client_set_timeout(c(), s(), 0), 0);
  }

  // Each test gets its own transport; c() and s() pass its client and stream to the calls under
  // test.
  FakeTransport t;
  ContextPtr ctx;
  iio_device *adc = nullptr, *dac = nullptr, *trig = nullptr;
  iio_channel *ain1 = nullptr, *ain2 = nullptr, *aout1 = nullptr;
};

TEST_F(iioProtocol, CommandBytes) {
  // Enabling AIN1 (index 0) and AIN2 (index 1) gives the ADC mask 00000003, and AOUT1 (index 0)
  // gives the DAC mask 00000001, both seen in the OPEN lines below.
  iio_channel_enable(ain1);
  iio_channel_enable(ain2);
  iio_channel_enable(aout1);
  char buf[64] = "";
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each case pins the exact request bytes, supplies a reply, and checks the return value and, for
  // reads, the text left in buf.
  struct Case {
    std::string request;
    std::string reply;
    std::function<long long()> call;
    long long result;
    std::string value; // what the read left in buf
  } cases[] = {
      {"TIMEOUT 2500\r\n", "0\n", [&] { return iiod_client_set_timeout(c(), s(), 2500); }, 0, ""},
      {"SET iio:device0 BUFFERS_COUNT 4\r\n", "0\n",
       [&] { return iiod_client_set_kernel_buffers_count(c(), s(), adc, 4); }, 0, ""},
      {"SETTRIG iio:device0 trigger0\r\n", "0\n",
       [&] { return iiod_client_set_trigger(c(), s(), adc, trig); }, 0, ""},
      {"SETTRIG iio:device0\r\n", "-22\n",
       [&] { return iiod_client_set_trigger(c(), s(), adc, nullptr); }, -22, ""},
      {"READ iio:device0 SamplingFrequency\r\n", "5\n10000\n",
       [&] {
         // A read reply is a length line followed by the value line: length 5 and value 10000
         // return 5 and leave the five characters in buf.
         return iiod_client_read_attr(c(), s(), adc, nullptr, "SamplingFrequency", buf, sizeof(buf),
                                      IIO_ATTR_TYPE_DEVICE);
       },
       5, "10000"},
      {"READ iio:device0 DEBUG direct_reg_access\r\n", "3\n0x1\n",
       [&] {
         return iiod_client_read_attr(c(), s(), adc, nullptr, "direct_reg_access", buf, sizeof(buf),
                                      IIO_ATTR_TYPE_DEBUG);
       },
       3, "0x1"},
      {"READ iio:device0 BUFFER watermark\r\n", "1\n8\n",
       [&] {
         return iiod_client_read_attr(c(), s(), adc, nullptr, "watermark", buf, sizeof(buf),
                                      IIO_ATTR_TYPE_BUFFER);
       },
       1, "8"},
      {"READ iio:device0 INPUT voltage1 Range\r\n", "2\n10\n",
       [&] {
         // The request names the channel by its id voltage1 and the attribute as Range, not by the
         // AIN2_Range passed here.
         return iiod_client_read_attr(c(), s(), adc, ain2, "AIN2_Range", buf, sizeof(buf),
                                      IIO_ATTR_TYPE_DEVICE);
       },
       2, "10"},
      {"READ iio:device1 OUTPUT voltage0 ScaleMultiplier\r\n", "1\n3\n",
       [&] {
         return iiod_client_read_attr(c(), s(), dac, aout1, "ScaleMultiplier", buf, sizeof(buf),
                                      IIO_ATTR_TYPE_DEVICE);
       },
       1, "3"},
      {"READ iio:device0 \r\n", "0\n\n",
       [&] {
         // A null attribute name sends an empty name; a reply of length 0 returns 0 and leaves buf
         // empty.
         return iiod_client_read_attr(c(), s(), adc, nullptr, nullptr, buf, sizeof(buf),
                                      IIO_ATTR_TYPE_DEVICE);
       },
       0, ""},
      {"READ iio:device0 SamplingSize\r\n", "-2\n",
       [&] {
         // A negative reply is returned unchanged and nothing more is read; buf is not checked
         // because the result is below zero.
         return iiod_client_read_attr(c(), s(), adc, nullptr, "SamplingSize", buf, sizeof(buf),
                                      IIO_ATTR_TYPE_DEVICE);
       },
       -2, ""},
      {std::string("WRITE iio:device0 SamplingFrequency 5\r\n1000\0", 44), "5\n",
       [&] {
         // The length 5 counts the NUL after 1000, so the request string is built with an explicit
         // length of 44 to keep that NUL; the command line and the value bytes are scripted as one
         // request.
         return iiod_client_write_attr(c(), s(), adc, nullptr, "SamplingFrequency", "1000", 5,
                                       IIO_ATTR_TYPE_DEVICE);
       },
       5, ""},
      {std::string("WRITE iio:device0 DEBUG direct_reg_access 2\r\n1\0", 47), "2\n",
       [&] {
         return iiod_client_write_attr(c(), s(), adc, nullptr, "direct_reg_access", "1", 2,
                                       IIO_ATTR_TYPE_DEBUG);
       },
       2, ""},
      {std::string("WRITE iio:device0 BUFFER watermark 2\r\n8\0", 40), "-13\n",
       [&] {
         return iiod_client_write_attr(c(), s(), adc, nullptr, "watermark", "8", 2,
                                       IIO_ATTR_TYPE_BUFFER);
       },
       -13, ""},
      {std::string("WRITE iio:device1 OUTPUT voltage0 ScaleMultiplier 2\r\n4\0", 55), "2\n",
       [&] {
         return iiod_client_write_attr(c(), s(), dac, aout1, "ScaleMultiplier", "4", 2,
                                       IIO_ATTR_TYPE_DEVICE);
       },
       2, ""},
      {"OPEN iio:device0 4096 00000003\r\n", "0\n",
       [&] { return iiod_client_open_unlocked(c(), s(), adc, 4096, false); }, 0, ""},
      {"OPEN2 iio:device1 128 00000001 CYCLIC\r\n", "0\n",
       [&] { return iiod_client_open2_unlocked(c(), s(), dac, 128, true); }, 0, ""},
      {"CLOSE iio:device0\r\n", "0\n", [&] { return iiod_client_close_unlocked(c(), s(), adc); }, 0,
       ""},
  };
  // buf is cleared first, so each value check sees only what this case's read left there.
  for (auto &k : cases) {
    buf[0] = '\0';
    t.expect(k.request, k.reply);
    EXPECT_EQ(k.call(), k.result) << k.request;
    if (k.result >= 0) {
      EXPECT_EQ(std::string(buf), k.value) << k.request;
    }
  }

  // Each verb sends its command line and waits for the reply, then sends the eight data bytes and
  // takes their count from a second reply.
  for (const char *verb : {"WRITEBUF", "WRITEBUF2"}) {
    t.expect(std::string(verb) + " iio:device1 8\r\n", "8\n");
    t.expect(std::string(data, 8), "8\n");
    auto fn =
        std::string(verb) == "WRITEBUF" ? iiod_client_write_unlocked : iiod_client_write2_unlocked;
    EXPECT_EQ(fn(c(), s(), dac, data, 8), 8);
  }
  // A refusal before the data: nothing else is sent.
  t.expect("WRITEBUF2 iio:device1 8\r\n", "-16\n");
  // Only the command line is scripted, so sending the data after the -16 refusal would not match
  // the script.
  EXPECT_EQ(iiod_client_write2_unlocked(c(), s(), dac, data, 8), -16);
  // A refusal after the data.
  t.expect("WRITEBUF2 iio:device1 8\r\n", "8\n");
  t.expect(std::string(data, 8), "-5\n");
  // An error that arrives after the data is returned too, here the -5 from the second reply.
  EXPECT_EQ(iiod_client_write2_unlocked(c(), s(), dac, data, 8), -5);
}

TEST_F(iioProtocol, AttributeNamesAreCheckedBeforeSending) {
  char buf[16];
  EXPECT_EQ(
      iiod_client_read_attr(c(), s(), adc, nullptr, "Nope", buf, sizeof(buf), IIO_ATTR_TYPE_DEVICE),
      -ENOENT);
  // watermark exists only as a buffer attribute, so asking for it as a device attribute fails.
  EXPECT_EQ(iiod_client_read_attr(c(), s(), adc, nullptr, "watermark", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEVICE),
            -ENOENT);
  // BufferSize is a device attribute, not a debug one.
  EXPECT_EQ(iiod_client_read_attr(c(), s(), adc, nullptr, "BufferSize", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEBUG),
            -ENOENT);
  // Coupling belongs to AIN2, not to AIN1.
  EXPECT_EQ(iiod_client_write_attr(c(), s(), adc, ain1, "Coupling", "1", 2, IIO_ATTR_TYPE_DEVICE),
            -ENOENT);
  // An attribute type outside the enum gives -EINVAL rather than -ENOENT.
  EXPECT_EQ(iiod_client_read_attr(c(), s(), adc, nullptr, "BufferSize", buf, sizeof(buf),
                                  static_cast<iio_attr_type>(7)),
            -EINVAL);
  EXPECT_EQ(t.calls(), 0);
}

TEST_F(iioProtocol, TriggerLookup) {
  // found starts out non-null, so each successful reply must overwrite it.
  const iio_device *found = adc;
  // The length 10 matches sysfstrig0, the name of the trigger0 device.
  t.expect("GETTRIG iio:device0\r\n", "10\nsysfstrig0\n");
  EXPECT_EQ(iiod_client_get_trigger(c(), s(), adc, &found), 0);
  EXPECT_EQ(found, trig);
  // A zero-length name means no trigger is set, and found becomes null.
  t.expect("GETTRIG iio:device0\r\n", "0\n");
  EXPECT_EQ(iiod_client_get_trigger(c(), s(), adc, &found), 0);
  EXPECT_EQ(found, nullptr);
  // A name that no trigger device carries (qm2001_dac is no trigger).
  t.expect("GETTRIG iio:device0\r\n", "10\nqm2001_dac\n");
  EXPECT_EQ(iiod_client_get_trigger(c(), s(), adc, &found), -ENXIO);
  t.expect("GETTRIG iio:device0\r\n", "-19\n");
  // A negative reply is returned unchanged.
  EXPECT_EQ(iiod_client_get_trigger(c(), s(), adc, &found), -19);
}

TEST_F(iioProtocol, IntegerReplies) {
  // Each case builds its own FakeTransport with the chosen way of delivering lines and leaves the
  // fixture's t unused.
  struct Case {
    std::vector<Piece> reply;
    FakeTransport::Lines lines;
    int result;
  } cases[] = {
      {{{"\n\n-22\n"}}, FakeTransport::Lines::bytewise, -22},
      {{{"\n"}, {"\n"}, {"-22\n"}}, FakeTransport::Lines::per_piece, -22},
      {{{"\n\n-22\n"}}, FakeTransport::Lines::per_piece, -22},
      {{{"7\r\n"}}, FakeTransport::Lines::bytewise, 7},
      {{{"7"}}, FakeTransport::Lines::per_piece, 7}, // a transfer without a line feed
      {{{" +12\n"}}, FakeTransport::Lines::bytewise, 12},
      {{{"2147483647\n"}}, FakeTransport::Lines::bytewise, 2147483647},
      {{{"2147483648\n"}}, FakeTransport::Lines::bytewise, -EINVAL},
      {{{"-9223372036854775809\n"}}, FakeTransport::Lines::bytewise, -EINVAL},
  };
  // Blank lines before the number are skipped, and a trailing carriage return, a leading space or
  // a plus sign is accepted; 2147483647, the largest int, is kept, while 2147483648 and a value
  // below the signed 64-bit range both give -EINVAL.
  for (auto &k : cases) {
    FakeTransport f(k.lines);
    f.expect("TIMEOUT 1\r\n", k.reply);
    // The raw reply is printed on failure to tell the cases apart.
    EXPECT_EQ(iiod_client_set_timeout(f.client(), f.stream(), 1), k.result) << k.reply[0].bytes;
    EXPECT_TRUE(f.done());
  }
}

TEST_F(iioProtocol, Version) {
  // A version line is major.minor.tag, and the tag is cut to seven characters, so abcdef0123
  // leaves abcdef0 in the eight-byte tag.
  struct Case {
    const char *line;
    int result;
    unsigned major, minor;
    const char *tag;
  } cases[] = {
      {"0.25.abc1234\n", 0, 0, 25, "abc1234"},
      {"1.2.abcdef0123\n", 0, 1, 2, "abcdef0"},
      {"0.25.abc1234\r\n", 0, 0, 25, "abc1234"},
      {"0.25.abc\n", -EIO, 0, 0, ""},
      {"x.25.abc1234\n", -EIO, 0, 0, ""},
      {"0.y.abc1234\n", -EIO, 0, 0, ""},
      {"0\n", -EIO, 0, 0, ""},
  };
  // A tag shorter than seven characters, a major or minor that is not a number, or a line without
  // dots each give -EIO.
  for (const auto &k : cases) {
    t.expect("VERSION\r\n", k.line);
    // The outputs start at 99 and a dash, so a value the call failed to write would show; they are
    // checked only on success.
    unsigned major = 99, minor = 99;
    char tag[8] = "-";
    EXPECT_EQ(iiod_client_get_version(c(), s(), &major, &minor, tag), k.result) << k.line;
    if (k.result == 0) {
      EXPECT_EQ(major, k.major);
      EXPECT_EQ(minor, k.minor);
      EXPECT_STREQ(tag, k.tag);
    }
  }
  // Shows that each failed version line was consumed in full.
  expect_in_step();
}

TEST_F(iioProtocol, AttributeLongerThanTheBufferIsReadAway) {
  char buf[4] = "";
  // hello needs six bytes with its NUL, two more than buf holds, so the call fails with -EIO but
  // still reads the five bytes away, as the next in-step command shows.
  t.expect("READ iio:device0 Model\r\n", "5\nhello\n");
  EXPECT_EQ(iiod_client_read_attr(c(), s(), adc, nullptr, "Model", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEVICE),
            -EIO);
  expect_in_step();
  // n + 1 fitting exactly is fine.
  t.expect("READ iio:device0 Model\r\n", "3\nabc\n");
  EXPECT_EQ(iiod_client_read_attr(c(), s(), adc, nullptr, "Model", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEVICE),
            3);
  EXPECT_STREQ(buf, "abc");
  // A zero-length destination still drains.
  t.expect("READ iio:device0 Model\r\n", "1\nx\n");
  // With a destination size of 0, even one byte does not fit.
  EXPECT_EQ(iiod_client_read_attr(c(), s(), adc, nullptr, "Model", buf, 0, IIO_ATTR_TYPE_DEVICE),
            -EIO);
  expect_in_step();
}

TEST_F(iioProtocol, OpenMaskOfFortyChannels) {
  ContextPtr big = make_xml_context(device_with_channels(40));
  ASSERT_NE(big, nullptr);
  iio_device *dev = iio_context_get_device(big.get(), 0);
  // Forty channels need two mask words, and the OPEN line prints the higher word first, so mask[1]
  // = 0xff and mask[0] = 3 give 000000ff00000003.
  dev->mask[0] = 0x00000003;
  dev->mask[1] = 0x000000ff;
  t.expect("OPEN2 dev0 1024 000000ff00000003\r\n", "0\n");
  EXPECT_EQ(iiod_client_open2_unlocked(c(), s(), dev, 1024, false), 0);
  t.expect("OPEN2 dev0 1024 000000ff00000003 CYCLIC\r\n", "0\n");
  EXPECT_EQ(iiod_client_open2_unlocked(c(), s(), dev, 1024, true), 0);
  // The buffer size is printed in full decimal, here SIZE_MAX of a 64-bit size_t, and the -16
  // refusal is returned.
  t.expect("OPEN dev0 18446744073709551615 000000ff00000003\r\n", "-16\n");
  EXPECT_EQ(iiod_client_open_unlocked(c(), s(), dev, SIZE_MAX, false), -16);
}

TEST_F(iioProtocol, OpenLineThatDoesNotFitIsRefused) {
  // "OPEN2 <id> 1 " + 8 mask digits + "\r\n" fills 1020 bytes; " CYCLIC\r\n" does not fit.
  std::string id(1020 - 2 - 8 - 9, 'd');
  // The id is 1020 - 2 - 8 - 9 = 1001 bytes, where the 9 covers OPEN2 with its space and the
  // space, 1, space after the id, so the plain line is 1020 bytes and the cyclic one 1027.
  std::string xml =
      "<context><device id=\"" + id +
      "\"><channel id=\"voltage0\" type=\"input\">"
      "<scan-element index=\"0\" format=\"le:s16/16&gt;&gt;0\"/></channel></device></context>";
  ContextPtr big = make_xml_context(xml);
  ASSERT_NE(big, nullptr);
  iio_device *dev = iio_context_get_device(big.get(), 0);
  // The cyclic line is refused with -ENOMEM before anything is written.
  EXPECT_EQ(iiod_client_open2_unlocked(c(), s(), dev, 1, true), -ENOMEM);
  EXPECT_EQ(t.calls(), 0);
  t.expect("OPEN2 " + id + " 1 00000000\r\n", "0\n");
  // The channel is not enabled, so the mask is 00000000.
  EXPECT_EQ(iiod_client_open2_unlocked(c(), s(), dev, 1, false), 0);
}

// ---- READBUF2 and READBUF ----

class iioReadBuffer : public iioProtocol {
protected:
  // Enables AIN1 and AIN2, each with 32-bit storage, so a sample takes 8 bytes and the mask is
  // 00000003; the 64-byte area holds eight samples.
  void SetUp() override {
    iioProtocol::SetUp();
    iio_channel_enable(ain1);
    iio_channel_enable(ain2); // 8 bytes per sample
  }
  // Returns n letters cycling from a to z, so misplaced bytes show up in comparisons.
  std::string data(size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i)
      d += static_cast<char>('a' + i % 26);
    return d;
  }
  char area[64] = {};
  // One mask word covers the ADC's six channels.
  uint32_t mask[1] = {0};
};

TEST_F(iioReadBuffer, OneChunkWithItsMask) {
  // A READBUF2 reply is the chunk length, then the mask as eight hex digits, then the bytes.
  t.expect("READBUF2 iio:device0 32\r\n", "16\n00000003\n" + data(16));
  EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 32, sizeof(area), mask, 1), 16);
  EXPECT_EQ(std::string(area, 16), data(16));
  EXPECT_EQ(mask[0], 3u);
  // The chunk may be longer than asked for, within the area.
  t.expect("READBUF2 iio:device0 32\r\n", "48\n00000003\n" + data(48));
  // 48 is more than the 32 requested, but it fits the 64-byte area and is six whole samples.
  EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 32, sizeof(area), mask, 1), 48);
  // A length of 0: no mask line follows.
  t.expect("READBUF2 iio:device0 32\r\n", "0\n");
  EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 32, sizeof(area), mask, 1), 0);
  t.expect("READBUF2 iio:device0 32\r\n", "-32\n");
  EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 32, sizeof(area), mask, 1), -32);
  // Argument checks send nothing.
  int calls = t.calls();
  // A length of 0, two mask words where the device needs one, and a 16-byte area smaller than the
  // 32 requested are each refused.
  EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 0, sizeof(area), mask, 1), -EINVAL);
  EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 32, sizeof(area), mask, 2), -EINVAL);
  EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 32, 16, mask, 1), -EINVAL);
  EXPECT_EQ(t.calls(), calls);
  expect_in_step();
}

TEST_F(iioReadBuffer, OverlongLengthLineIsReadAgain) {
  // The first piece is 1024 digits without a line feed; the client drops it, reads the next line
  // and takes 0 from it without marking the stream broken.
  FakeTransport usb(FakeTransport::Lines::per_piece);
  usb.expect("READBUF2 iio:device0 32\r\n", std::vector<Piece>{{bytes(1024, '1')}, {"0\n"}});
  EXPECT_EQ(
      iiod_client_read2_unlocked(usb.client(), usb.stream(), adc, area, 32, sizeof(area), mask, 1),
      0);
  EXPECT_FALSE(iiod_client_stream_broken(usb.client(), usb.stream()));
  EXPECT_TRUE(usb.done());

  // A device that keeps sending such lines is given up on.
  FakeTransport wedged(FakeTransport::Lines::per_piece);
  // After four such pieces the call ends with -EIO and a broken stream, having consumed all four,
  // as done() confirms.
  wedged.expect("READBUF2 iio:device0 32\r\n", std::vector<Piece>{{bytes(1024, '1')},
                                                                  {bytes(1024, '1')},
                                                                  {bytes(1024, '1')},
                                                                  {bytes(1024, '1')}});
  EXPECT_EQ(iiod_client_read2_unlocked(wedged.client(), wedged.stream(), adc, area, 32,
                                       sizeof(area), mask, 1),
            -EIO);
  EXPECT_TRUE(iiod_client_stream_broken(wedged.client(), wedged.stream()));
  EXPECT_TRUE(wedged.done());
}

TEST_F(iioReadBuffer, TransportErrorsReturnAtOnce) {
  for (int err : {-EIO, -EBADF, -ENODEV}) {
    FakeTransport f(FakeTransport::Lines::per_piece);
    // The empty piece carries the transport error; the three bytes of the 16 line behind it stay
    // pending, and the stream is discarded once.
    f.expect("READBUF2 iio:device0 32\r\n", std::vector<Piece>{{"", err}, {"16\n"}});
    EXPECT_EQ(
        iiod_client_read2_unlocked(f.client(), f.stream(), adc, area, 32, sizeof(area), mask, 1),
        err);
    EXPECT_TRUE(iiod_client_stream_broken(f.client(), f.stream()));
    EXPECT_EQ(f.discards(), 1);
    EXPECT_EQ(f.pending_bytes(), 3u); // the next line was not read
    // Later commands on that stream do no I/O.
    int calls = f.calls();
    // Once marked, the stream answers -EPIPE without calling the transport.
    EXPECT_EQ(
        iiod_client_read2_unlocked(f.client(), f.stream(), adc, area, 32, sizeof(area), mask, 1),
        -EPIPE);
    EXPECT_EQ(f.calls(), calls);
  }
}

TEST_F(iioReadBuffer, MarksArePerStreamAndOpenClearsThem) {
  // A timeout while waiting for the reply marks only this stream.
  t.expect("TIMEOUT 1\r\n", std::vector<Piece>{{"", -ETIMEDOUT}});
  EXPECT_EQ(iiod_client_set_timeout(c(), s(), 1), -ETIMEDOUT);
  EXPECT_TRUE(iiod_client_stream_broken(c(), s()));
  EXPECT_FALSE(iiod_client_stream_broken(c(), t.other_stream()));
  // A fresh open (the back end made a new connection or pipe) clears the mark.
  t.expect("OPEN2 iio:device0 4 00000003\r\n", "0\n");
  EXPECT_EQ(iiod_client_open2_unlocked(c(), s(), adc, 4, false), 0);
  EXPECT_FALSE(iiod_client_stream_broken(c(), s()));
}

TEST_F(iioReadBuffer, HostileChunksAreBounded) {
  struct Case {
    const char *why;
    std::string reply;
  } cases[] = {
      {"longer than the area", "72\n00000003\n" + data(72)},
      {"not whole samples", "12\n00000003\n" + data(12)},
      {"mask without channels", "16\n00000000\n" + data(16)},
      {"mask not hexadecimal", "16\n0000000g\n" + data(16)},
  };
  // Each malformed chunk fails with -EIO, leaves mask as it was and is read away in full, so the
  // stream stays usable: 72 bytes exceed the 64-byte area, 12 is not a multiple of 8, a zero mask
  // selects no channel, and g is not a hex digit.
  for (const auto &k : cases) {
    std::memset(area, 0, sizeof(area));
    mask[0] = 0x55;
    t.expect("READBUF2 iio:device0 32\r\n", k.reply);
    EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 32, sizeof(area), mask, 1), -EIO)
        << k.why;
    EXPECT_EQ(mask[0], 0x55u) << k.why; // untouched on failure
    EXPECT_FALSE(iiod_client_stream_broken(c(), s())) << k.why;
    expect_in_step();
  }
  // A length nobody would send is not read away: the stream is given up.
  t.expect("READBUF2 iio:device0 32\r\n", "1099511627776\n00000003\n");
  EXPECT_EQ(iiod_client_read2_unlocked(c(), s(), adc, area, 32, sizeof(area), mask, 1), -EIO);
  EXPECT_TRUE(iiod_client_stream_broken(c(), s()));
  EXPECT_EQ(t.discards(), 1);
  t.expect("OPEN2 iio:device0 4 00000003\r\n", "0\n"); // a new connection
  EXPECT_EQ(iiod_client_open2_unlocked(c(), s(), adc, 4, false), 0);
}

TEST_F(iioReadBuffer, PlainReadCollectsChunks) {
  // READBUF sends the mask line only with the first chunk; the two 16-byte chunks add up to the 32
  // requested.
  t.expect("READBUF iio:device0 32\r\n", "16\n00000003\n" + data(16) + "16\n" + data(16));
  EXPECT_EQ(iiod_client_read_unlocked(c(), s(), adc, area, 32, mask, 1), 32);
  EXPECT_EQ(std::string(area, 16), data(16));
  EXPECT_EQ(mask[0], 3u);
  // A zero-length chunk ends the read early with the 16 bytes already collected.
  t.expect("READBUF iio:device0 32\r\n", "16\n00000003\n" + data(16) + "0\n");
  EXPECT_EQ(iiod_client_read_unlocked(c(), s(), adc, area, 32, mask, 1), 16);
  // A chunk beyond what is still wanted is read away.
  t.expect("READBUF iio:device0 32\r\n", "16\n00000003\n" + data(16) + "24\n" + data(24));
  // 16 bytes are still wanted but 24 arrive, so the call fails with -EIO after consuming them.
  EXPECT_EQ(iiod_client_read_unlocked(c(), s(), adc, area, 32, mask, 1), -EIO);
  expect_in_step();
}

// ---- the context connection ----

TEST_F(iioProtocol, GetTriggerReadsAwayAnOverlongName) {
  const iio_device *found;
  // The 1024 name bytes are read away before -EIO is returned, so the stream stays in step.
  t.expect("GETTRIG iio:device0\r\n", "1024\n" + bytes(1024, 'x') + "\n");
  EXPECT_EQ(iiod_client_get_trigger(c(), s(), adc, &found), -EIO);
  expect_in_step();
}

TEST_F(iioProtocol, FullLineWithoutLineFeed) {
  FakeTransport usb(FakeTransport::Lines::per_piece);
  // 1024 digits with no line feed and nothing after them give -EIO and break the stream.
  usb.expect("TIMEOUT 1\r\n", bytes(1024, '7'));
  EXPECT_EQ(iiod_client_set_timeout(usb.client(), usb.stream(), 1), -EIO);
  EXPECT_TRUE(iiod_client_stream_broken(usb.client(), usb.stream()));
  EXPECT_TRUE(usb.done());
}

TEST_F(iioProtocol, Description) {
  std::string xml = kDaqXml;
  // PRINT replies with the description's length, then the XML, then a line feed.
  t.expect("PRINT\r\n", std::to_string(xml.size()) + "\n" + xml + "\n");
  ContextPtr got(iiod_client_create_context(c(), s()));
  ASSERT_NE(got, nullptr);
  // The name is set before iio_context_init so that the generated XML starts with a context named
  // network.
  got->name = "network";
  ASSERT_EQ(iio_context_init(got.get()), 0);
  EXPECT_EQ(iio_context_get_devices_count(got.get()), 3u);
  EXPECT_NE(strstr(iio_context_get_xml(got.get()), "<context name=\"network\""), nullptr);

  // The negated reply becomes errno: -5 gives 5.
  t.expect("PRINT\r\n", "-5\n");
  errno = 0;
  EXPECT_EQ(iiod_client_create_context(c(), s()), nullptr);
  EXPECT_EQ(errno, 5);
  // Nine bytes of an unclosed context element fail to parse and set EINVAL.
  t.expect("PRINT\r\n", "9\n<context>\n");
  errno = 0;
  EXPECT_EQ(iiod_client_create_context(c(), s()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  expect_in_step();
}

TEST_F(iioProtocol, HugeDescriptionIsNotAllocated) {
  // The length is refused without allocating; errno is EIO and the stream is broken.
  t.expect("PRINT\r\n", "99999999999999\n<context/>");
  errno = 0;
  EXPECT_EQ(iiod_client_create_context(c(), s()), nullptr);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(iiod_client_stream_broken(c(), s()));
  // Drops the unread rest of the reply so that TearDown's done() check passes.
  t.drop_pending();
}

TEST_F(iioProtocol, TimeOutInsideAnExchangeBreaksTheStream) {
  char buf[64];
  // The reply to a READ comes too late: its length arrived, the value did not.
  t.expect("READ iio:device0 TriggerMode\r\n",
           std::vector<Piece>{{"1\n"}, {"", -ETIMEDOUT}, {"0\n"}});
  // The length line arrived but the value timed out, so the call returns -ETIMEDOUT and discards
  // the stream once.
  EXPECT_EQ(iiod_client_read_attr(c(), s(), adc, nullptr, "TriggerMode", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEVICE),
            -ETIMEDOUT);
  EXPECT_EQ(t.discards(), 1);
  int calls = t.calls();
  // The late "0\n" must never be taken as the answer to the next command.
  EXPECT_EQ(iiod_client_set_timeout(c(), s(), 0), -EPIPE);
  EXPECT_EQ(
      iiod_client_write_attr(c(), s(), adc, nullptr, "TriggerMode", "1", 2, IIO_ATTR_TYPE_DEVICE),
      -EPIPE);
  EXPECT_EQ(iiod_client_read_attr(c(), s(), adc, nullptr, "TriggerMode", buf, sizeof(buf),
                                  IIO_ATTR_TYPE_DEVICE),
            -EPIPE);
  unsigned major;
  // Even with null minor and tag pointers, the call is refused before any I/O.
  EXPECT_EQ(iiod_client_get_version(c(), s(), &major, nullptr, nullptr), -EPIPE);
  // create_context reports the broken stream through errno EPIPE.
  EXPECT_EQ(iiod_client_create_context(c(), s()), nullptr);
  EXPECT_EQ(errno, EPIPE);
  // No call reached the transport, and no second discard happened.
  EXPECT_EQ(t.calls(), calls);
  EXPECT_EQ(t.discards(), 1);
  t.drop_pending();
}

TEST_F(iioProtocol, WriteErrors) {
  // An interrupted write is retried.
  t.fail_next_write(-EINTR);
  // The in-step command still succeeds after the -EINTR, so the write was tried again.
  expect_in_step();
  // A failed write is returned and ends the stream.
  t.fail_next_write(-ECONNRESET);
  // -ECONNRESET is returned and marks the stream broken.
  EXPECT_EQ(iiod_client_set_timeout(c(), s(), 0), -ECONNRESET);
  EXPECT_TRUE(iiod_client_stream_broken(c(), s()));
}

TEST_F(iioProtocol, GarbageIntegerBreaksTheStream) {
  // A reply that is not a number gives -EINVAL and breaks the stream, unlike the bounded bad
  // chunks, which leave it usable.
  t.expect("TIMEOUT 0\r\n", "abc\n");
  EXPECT_EQ(iiod_client_set_timeout(c(), s(), 0), -EINVAL);
  EXPECT_TRUE(iiod_client_stream_broken(c(), s()));
}

} // namespace
