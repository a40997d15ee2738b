// The simulated device, driven over loopback with raw socket bytes.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "raw_client.h"
#include "tools/simdev/simdev.h"

using namespace simdev;
using namespace std::chrono_literals;

namespace {

// The input part of the default configuration, which is the one with the 11 scan channels that
// buffer reads use.
constexpr const char *kAdc = "iio:device0";
// The output part, whose AOUT channels take WRITEBUF data.
constexpr const char *kDac = "iio:device1";

// Holds at most one SimDevice; StartDev replaces it, so a test can loop over configurations and
// restart the device each time.
class simdevServer : public ::testing::Test {
protected:
  // Port 0 lets the device bind any free port; Start returns the bound port or a negative errno,
  // hence the assertion that it is positive.
  void StartDev(SimDeviceConfig cfg = MakeConfig()) {
    dev_ = std::make_unique<SimDevice>(std::move(cfg));
    port_ = dev_->Start("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
  }
  // EXPECT rather than ASSERT, since ASSERT cannot return a value; a client that failed to connect
  // is still returned and its later calls fail.
  std::unique_ptr<RawClient> Connect() {
    auto c = std::make_unique<RawClient>();
    EXPECT_TRUE(c->Connect("127.0.0.1", port_));
    return c;
  }
  // Reads one READBUF2 chunk: returns its length (or the negative reply),
  // the mask line and the bytes.
  long long Chunk(RawClient &c, uint64_t bytes, std::string *mask, std::string *data) {
    // A buffer read answers a length line, then, only for a positive length, the mask line and
    // exactly that many bytes; -1000 marks no reply at all and cannot be mistaken for a negative
    // errno.
    auto n = c.Exec("READBUF2 iio:device0 " + std::to_string(bytes) + "\r\n");
    if (!n)
      return -1000;
    // Zero or an error has nothing after it, so nothing more is read and the connection stays in
    // step.
    if (*n <= 0)
      return *n;
    *mask = c.Line().value_or("?");
    *data = c.Exact(static_cast<size_t>(*n)).value_or("");
    return *n;
  }

  std::unique_ptr<SimDevice> dev_;
  int port_ = 0;
};

// Little-endian 32-bit value at byte offset off, whatever the host's byte order: bytes 01 02 00 00
// give 0x0201; the caller keeps off + 4 within d.
uint32_t Le32(const std::string &d, size_t off) {
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b)
    v |= uint32_t{static_cast<unsigned char>(d[off + b])} << (8 * b);
  return v;
}

// Two little-endian bytes per value, taken from its 16-bit two's complement: -1 gives ff ff, 16384
// gives 00 40, -32768 gives 00 80.
std::string Le16s(std::initializer_list<int16_t> values) {
  std::string s;
  for (int16_t v : values) {
    s += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    s += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return s;
}

// ---------------------------------------------------------------- description

struct ProfileCase {
  // The profile the device is built with; adc and dac say whether a device named after the model
  // with the _adc or _dac suffix appears in the description.
  Profile profile;
  bool adc;
  bool dac;
  // Compared with the format of the last AIN0 scan element seen, which stays empty when the
  // description has none.
  const char *ain_format; // "" when no adc
};

// Makes gtest print a case as the profile's number instead of the struct's raw bytes.
void PrintTo(const ProfileCase &pc, std::ostream *os) { *os << static_cast<int>(pc.profile); }

class simdevProfile : public simdevServer, public ::testing::WithParamInterface<ProfileCase> {};

// PRINT answers a length line, then that many bytes of description plus one line feed, which is
// why n + 1 bytes are read but only n are parsed.
TEST_P(simdevProfile, PrintSendsAValidDescription) {
  const ProfileCase &pc = GetParam();
  StartDev(MakeConfig(pc.profile, "qm42", "00112233445566778899aabbccddeeff"));
  auto c = Connect();
  auto n = c->Exec("PRINT\r\n");
  ASSERT_TRUE(n);
  ASSERT_GT(*n, 0);
  auto xml = c->Exact(static_cast<size_t>(*n) + 1);
  ASSERT_TRUE(xml);
  ASSERT_EQ(xml->back(), '\n');

  // Only the n description bytes go to libxml2, with its error and warning output turned off; a
  // null document fails the test and shows the received text.
  xmlDocPtr doc = xmlReadMemory(xml->data(), static_cast<int>(*n), "ctx.xml", nullptr,
                                XML_PARSE_DTDVALID | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr) << *xml;
  // Frees the document on every way out of the test, including an ASSERT that fails below.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> guard(doc, xmlFreeDoc);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  ASSERT_STREQ(reinterpret_cast<const char *>(root->name), "context");
  // xmlGetProp hands back an allocated copy or null; the lambda turns a missing attribute into ""
  // and releases the copy.
  auto prop = [](xmlNodePtr node, const char *name) {
    xmlChar *v = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    std::string s = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return s;
  };
  // The default git tag of MakeConfig, which VERSION reports in another test as the tail of its
  // reply.
  EXPECT_EQ(prop(root, "version-git"), "abc1234");

  bool adc = false, dac = false;
  std::string ain_format;
  // Whitespace text between elements is skipped; every element child of the root has to be a
  // device.
  for (xmlNodePtr d = root->children; d; d = d->next) {
    if (d->type != XML_ELEMENT_NODE)
      continue;
    ASSERT_STREQ(reinterpret_cast<const char *>(d->name), "device");
    const std::string name = prop(d, "name");
    adc |= name == "qm42_adc";
    dac |= name == "qm42_dac";
    // Scan indexes ascend from 0 in document order, so order = number = mask bit.
    long expect = 0;
    for (xmlNodePtr ch = d->children; ch; ch = ch->next) {
      if (ch->type != XML_ELEMENT_NODE || std::strcmp((const char *)ch->name, "channel"))
        continue;
      for (xmlNodePtr s = ch->children; s; s = s->next) {
        if (s->type != XML_ELEMENT_NODE || std::strcmp((const char *)s->name, "scan-element")) {
          continue;
        }
        // A missing index attribute gives "", on which stol throws, and gtest reports the
        // exception as a failure.
        EXPECT_EQ(std::stol(prop(s, "index")), expect++);
        if (prop(ch, "id") == "AIN0")
          ain_format = prop(s, "format");
      }
    }
  }
  // NoParts expects neither device, OutputOnly only the output one and InputOnly only the input
  // one.
  EXPECT_EQ(adc, pc.adc);
  EXPECT_EQ(dac, pc.dac);
  EXPECT_EQ(ain_format, pc.ain_format);
}

// The expected AIN0 formats follow the profile's sample width, e.g. Res12 keeps 12 significant
// bits in 16-bit storage and Res64 has 64 of 64.
INSTANTIATE_TEST_SUITE_P(
    Profiles, simdevProfile,
    ::testing::Values(ProfileCase{Profile::Default, true, true, "le:S24/32>>0"},
                      ProfileCase{Profile::Res8, true, true, "le:S8/8>>0"},
                      ProfileCase{Profile::Res12, true, true, "le:S12/16>>0"},
                      ProfileCase{Profile::Res16, true, true, "le:S16/16>>0"},
                      ProfileCase{Profile::Res64, true, true, "le:S64/64>>0"},
                      ProfileCase{Profile::InputOnly, true, false, "le:S24/32>>0"},
                      ProfileCase{Profile::OutputOnly, false, true, ""},
                      ProfileCase{Profile::NoParts, false, false, ""},
                      ProfileCase{Profile::UnnamedChannel, true, true, "le:S24/32>>0"},
                      ProfileCase{Profile::WithTrigger, true, true, "le:S24/32>>0"}),
    [](const ::testing::TestParamInfo<ProfileCase> &param_info) {
      // The test name comes from the profile name that parses back to this case's profile; if
      // several match, the last wins.
      std::string name;
      for (auto n : ProfileNames()) {
        if (ProfileFromName(n) == param_info.param.profile)
          name = n;
      }
      // gtest accepts only letters, digits and underscores in names, so hyphens are removed.
      std::erase(name, '-');
      return name;
    });

// Each listed name has to parse back and build a non-empty description, and an unknown name has to
// give an empty result.
TEST(simdevProfiles, NamesRoundTrip) {
  for (auto name : ProfileNames()) {
    auto p = ProfileFromName(name);
    ASSERT_TRUE(p) << name;
    EXPECT_FALSE(MakeXml(MakeConfig(*p)).empty());
  }
  EXPECT_FALSE(ProfileFromName("nope"));
}

// ----------------------------------------------------------------- attributes

TEST_F(simdevServer, AttributeCommandsAreParsedByTokenCount) {
  // In this profile AIN2's ScaleDivisor reads as "0" and AIN3's fails with -EIO, as the cases
  // below expect.
  StartDev(MakeConfig(Profile::BadScale));
  auto c = Connect();
  struct Case {
    const char *cmd;
    const char *reply;
  };
  // A READ names the device by id or by name, then the attribute, with an optional DEBUG or BUFFER
  // word or a direction and channel before it; an unknown device gives -ENODEV, an unknown
  // attribute or the wrong direction -ENOENT, an unknown word before the attribute or too many
  // tokens -EINVAL.
  const Case cases[] = {
      {"READ iio:device0 BufferSize\r\n", "0x100000"},
      {"READ qm100_adc SamplingSizeAvailable\r\n", "1~1000000"},
      {"READ iio:device0 TriggerMode\r\n", "Default"},
      {"READ iio:device0 Dio1.3Mode\r\n", "DigitalInput"},
      {"READ iio:device0 Network\r\n", "192.168.1.10,255.255.255.0"},
      {"READ iio:device0 Model\r\n", "qm100"},
      {"READ iio:device0 MachineId\r\n", "0123456789abcdef0123456789abcdef"},
      {"READ iio:device0 Attributes\r\n", "real attribute"},
      {"READ iio:device0 DEBUG direct_reg_access\r\n", "0x0"},
      {"READ iio:device0 BUFFER watermark\r\n", "1"},
      {"READ iio:device0 INPUT AIN0 ScaleMultiplier\r\n", "10"},
      {"READ iio:device0 INPUT AIN0 ScaleDivisor\r\n", "8388608"},
      {"READ iio:device0 INPUT AIN2 ScaleDivisor\r\n", "0"},
      {"READ iio:device0 INPUT AIN3 ScaleDivisor\r\n", "ERR-5"},
      {"READ iio:device0 INPUT MIN1 Source\r\n", "Counter"},
      {"READ iio:device1 OUTPUT AOUT1 ScaleDivisor\r\n", "32768"},
      {"READ iio:device1 AoutResolution\r\n", "16"},
      {"READ iio:device0 OUTPUT AIN0 ScaleDivisor\r\n", "ERR-2"}, // wrong direction
      {"READ iio:device0 Nope\r\n", "ERR-2"},
      {"READ iio:device0 \r\n", "ERR-2"}, // empty attribute name
      {"READ iio:device9 BufferSize\r\n", "ERR-19"},
      {"READ iio:device0 SIDEWAYS BufferSize\r\n", "ERR-22"},
      {"READ iio:device0 a b c d\r\n", "ERR-22"},
  };
  // ReadValue turns a negative reply into "ERR" plus the number, so the table can state errnos; a
  // reply left half read would spoil every later case.
  for (const auto &k : cases)
    EXPECT_EQ(c->ReadValue(k.cmd), k.reply) << k.cmd;
  // The connection is still in step after all of that.
  EXPECT_EQ(c->Exec("TIMEOUT 2500\r\n"), 0);
  EXPECT_EQ(c->Exec("TIMEOUT 0\r\n"), 0);
  EXPECT_EQ(c->Exec("TIMEOUT x\r\n"), -EINVAL);
  EXPECT_EQ(c->Exec("FROB\r\n"), -EINVAL);
  // VERSION replies with a bare line and no length, so it is read with Line and not with
  // ReadValue.
  ASSERT_TRUE(c->Send("VERSION\r\n"));
  EXPECT_EQ(c->Line(), "0.25.abc1234");
}

// A WRITE line carries the byte count, then the raw value bytes follow; the reply is the count on
// success or a negative errno, and the value is read back after each case.
TEST_F(simdevServer, WritesAreStoredAndReadBack) {
  StartDev();
  auto c = Connect();
  struct Case {
    std::string cmd;   // WRITE line without the count
    std::string value; // bytes sent, NUL included
    long long reply;
    std::string read; // READ line
    std::string after;
  };
  using namespace std::string_literals;
  // Counts include the NUL, e.g. "1000.000000" plus NUL is 12 bytes and the reply is 12; a refused
  // write keeps the old value, as "Sideways" keeps "Posedge", "Voltage" keeps "Current" and the
  // read-only Resolution stays "24".
  const Case cases[] = {
      {"WRITE iio:device0 SamplingFrequency", "1000.000000\0"s, 12,
       "READ iio:device0 SamplingFrequency", "1000.000000"},
      {"WRITE iio:device0 Network", "10.0.0.2,255.0.0.0\0"s, 19, "READ iio:device0 Network",
       "10.0.0.2,255.0.0.0"},
      // Continuous sampling is written as the largest 32-bit number and reads back clamped.
      {"WRITE iio:device0 SamplingSize", "4294967295\0"s, 11, "READ iio:device0 SamplingSize",
       "1000000"},
      {"WRITE iio:device0 SamplingSize", "5000\0"s, 5, "READ iio:device0 SamplingSize", "5000"},
      {"WRITE iio:device0 TriggerMode", "Posedge\0"s, 8, "READ iio:device0 TriggerMode", "Posedge"},
      {"WRITE iio:device0 TriggerMode", "Sideways\0"s, -EINVAL, "READ iio:device0 TriggerMode",
       "Posedge"},
      {"WRITE iio:device0 Resolution", "16\0"s, -EACCES, "READ iio:device0 Resolution", "24"},
      {"WRITE iio:device0 INPUT AIN1 InputRange", "5V\0"s, 3,
       "READ iio:device0 INPUT AIN1 InputRange", "5V"},
      // What the client library's channel functions write.
      {"WRITE iio:device0 INPUT AIN2 InputRange", "2500.000000\0"s, 12,
       "READ iio:device0 INPUT AIN2 InputRange", "2500.000000"},
      {"WRITE iio:device0 INPUT AIN2 InputType", "Differential\0"s, 13,
       "READ iio:device0 INPUT AIN2 InputType", "Differential"},
      {"WRITE iio:device0 INPUT AIN2 InputType", "Current\0"s, 8,
       "READ iio:device0 INPUT AIN2 InputType", "Current"},
      {"WRITE iio:device0 INPUT AIN2 InputType", "Voltage\0"s, -EINVAL,
       "READ iio:device0 INPUT AIN2 InputType", "Current"},
      {"WRITE iio:device0 INPUT MIN1 Source", "VirtualCounter\0"s, 15,
       "READ iio:device0 INPUT MIN1 Source", "VirtualCounter"},
      {"WRITE iio:device0 VirtualCounterMax", "1000\0"s, 5, "READ iio:device0 VirtualCounterMax",
       "1000"},
      {"WRITE iio:device1 OUTPUT AOUT0 Waveout", "Enable\0"s, 7,
       "READ iio:device1 OUTPUT AOUT0 Waveout", "Enable"},
      {"WRITE iio:device0 DEBUG direct_reg_access", "0x10\0"s, 5,
       "READ iio:device0 DEBUG direct_reg_access", "0x10"},
      {"WRITE iio:device0 Nope", "1\0"s, -ENOENT, "READ iio:device0 Nope", "ERR-2"},
  };
  // The ""s literals keep the embedded NUL, so value.size() is the count sent on the line and the
  // bytes sent match it.
  for (const auto &k : cases) {
    ASSERT_TRUE(c->Send(k.cmd + " " + std::to_string(k.value.size()) + "\r\n" + k.value));
    EXPECT_EQ(c->Int(), k.reply) << k.cmd;
    EXPECT_EQ(c->ReadValue(k.read + "\r\n"), k.after) << k.read;
  }
  // Values written by the client are seen by the device's own accessors, here with the device
  // given by its name rather than its id.
  EXPECT_EQ(dev_->Attr("qm100_adc", "Network"), "10.0.0.2,255.0.0.0");
  EXPECT_EQ(dev_->ChannelAttr(kAdc, "AIN1", "InputRange"), "5V");
  // The reverse path: a value set on the device side is what the client reads.
  ASSERT_TRUE(dev_->SetAttr(kAdc, "PretriggerSampleSize", "128"));
  EXPECT_EQ(c->ReadValue("READ iio:device0 PretriggerSampleSize\r\n"), "128");
}

// GETTRIG returns the trigger's name as a value; with no trigger it replies 0, an empty value, so
// Exec reads just the count line.
TEST_F(simdevServer, TriggerCommands) {
  StartDev(MakeConfig(Profile::WithTrigger));
  auto c = Connect();
  EXPECT_EQ(c->ReadValue("GETTRIG iio:device0\r\n"), "qm100_trigger");
  EXPECT_EQ(c->Exec("GETTRIG iio:device1\r\n"), 0);
  // SETTRIG without a name detaches the trigger, naming a device that is not a trigger gives
  // -ENOENT, and naming the trigger attaches it again.
  EXPECT_EQ(c->Exec("SETTRIG iio:device0\r\n"), 0);
  EXPECT_EQ(c->Exec("GETTRIG iio:device0\r\n"), 0);
  EXPECT_EQ(c->Exec("SETTRIG iio:device0 iio:device1\r\n"), -ENOENT);
  EXPECT_EQ(c->Exec("SETTRIG iio:device0 trigger0\r\n"), 0);
  EXPECT_EQ(c->ReadValue("GETTRIG iio:device0\r\n"), "qm100_trigger");
  EXPECT_EQ(c->Exec("SET iio:device0 BUFFERS_COUNT 4\r\n"), 0);
  // BUFFERS_COUNT takes 4 but refuses 0.
  EXPECT_EQ(c->Exec("SET iio:device0 BUFFERS_COUNT 0\r\n"), -EINVAL);
}

// ---------------------------------------------------------------------- GETID

TEST_F(simdevServer, GetIdAnswersOneLineAndCloses) {
  // The id keeps the case it was given: the reply is the model, a hyphen and the id exactly as
  // configured.
  StartDev(MakeConfig(Profile::Default, "qm1234", "0123456789abcdef0123456789ABCDEF"));
  auto c = Connect();
  ASSERT_TRUE(c->Send("GETID\n"));
  EXPECT_EQ(c->Line(), "qm1234-0123456789abcdef0123456789ABCDEF");
  // 0 means an orderly end of stream after the single line, not a reset.
  EXPECT_EQ(c->WaitEnd(), 0);
  EXPECT_EQ(dev_->IdLine(), "qm1234-0123456789abcdef0123456789ABCDEF");
  // The GETID connection counts in its own statistic.
  EXPECT_EQ(dev_->stats().getid, 1u);
}

// -------------------------------------------------------------------- buffers

TEST_F(simdevServer, ReadbufChunksFollowTheRampAcrossChunks) {
  // The mask 00000509 has bits 0, 3, 8 and 10 set, and the slots in each sample follow ascending
  // bit order.
  StartDev();
  auto c = Connect();
  // AIN0, AIN3, DIN1 (8), MIN1 (10): four 32-bit channels, 16 bytes a sample.
  const std::vector<std::pair<std::string, size_t>> chans = {
      {"AIN0", 0}, {"AIN3", 1}, {"DIN1", 2}, {"MIN1", 3}};
  // The whole check runs on one connection: open, three chunks, CLOSE, EXIT.
  ASSERT_EQ(c->Exec("OPEN2 iio:device0 480 00000509 CYCLIC\r\n"), 0);
  // index runs on across the three chunks, so the second chunk has to start at sample 100 and the
  // third at 200.
  uint64_t index = 0;
  for (int k = 0; k < 3; ++k) {
    std::string mask, data;
    // 1607 bytes are asked for and 1600 come back: the 7 bytes short of a 16-byte sample are left
    // out.
    ASSERT_EQ(Chunk(*c, 100 * 16 + 7, &mask, &data), 100 * 16); // whole samples only
    EXPECT_EQ(mask, "00000509");
    for (uint64_t s = 0; s < 100; ++s, ++index) {
      for (const auto &[name, slot] : chans) {
        ASSERT_EQ(Le32(data, s * 16 + slot * 4), dev_->ExpectedRaw(name, index))
            << name << " sample " << index;
      }
    }
  }
  EXPECT_EQ(c->Exec("CLOSE iio:device0\r\n"), 0);
  // An empty line before EXIT must be ignored; EXIT then ends the connection with an orderly
  // close.
  ASSERT_TRUE(c->Send("\r\nEXIT\r\n"));
  EXPECT_EQ(c->WaitEnd(), 0);
  // Only the explicit CLOSE counts here; a buffer lost with its connection counts as dropped
  // instead.
  EXPECT_EQ(dev_->stats().buffers_closed, 1u);
}

// Every element of every scan channel, for each storage width, junk width,
// DIN1 pattern and a negative ramp offset, over chunks that start at odd
// places of the junk and DIN1 periods.
TEST_F(simdevServer, ChunksHoldTheExpectedRawValuesInEveryProfile) {
  // bytes is the storage width of one element in the profile: 1 for Res8, 2 for Res12 and Res16, 4
  // for the default and 8 for Res64.
  struct Case {
    Profile profile;
    unsigned bytes;
    Din1Pattern din1;
    int64_t offset;
  };
  const Case cases[] = {{Profile::Default, 4, Din1Pattern::Square, 1000},
                        {Profile::Res8, 1, Din1Pattern::HeldHigh, 1000},
                        {Profile::Res12, 2, Din1Pattern::Square, -1234},
                        {Profile::Res16, 2, Din1Pattern::HeldLow, 7},
                        {Profile::Res64, 8, Din1Pattern::Square, -1}};
  const char *names[] = {"AIN0", "AIN1", "AIN2", "AIN3", "AIN4", "AIN5",
                         "AIN6", "AIN7", "DIN1", "DIN2", "MIN1"};
  for (const Case &k : cases) {
    SimDeviceConfig cfg = MakeConfig(k.profile);
    cfg.din1 = k.din1;
    // DIN1 rises at sample 5 and then every 7 samples, high for 3 of them, so edges fall at many
    // places inside the chunks below.
    cfg.din1_first_rise = 5;
    cfg.din1_period = 7;
    cfg.din1_high = 3;
    cfg.ramp_channel_offset = k.offset;
    StartDev(cfg);
    auto c = Connect();
    // 000007ff enables bits 0 to 10, all 11 channels; with equal widths nothing is padded, so a
    // sample takes 11 * bytes.
    ASSERT_EQ(c->Exec("OPEN2 iio:device0 1000 000007ff CYCLIC\r\n"), 0);
    const size_t ss = 11 * k.bytes;
    uint64_t index = 0;
    // Chunks of 3, 300 and 701 samples start at sample 0, 3 and 303, which are 0, 3 and 2 within
    // DIN1's period of 7.
    for (const uint64_t samples : {3u, 300u, 701u}) {
      std::string mask, data;
      ASSERT_EQ(Chunk(*c, samples * ss, &mask, &data), static_cast<long long>(samples * ss));
      for (uint64_t s = 0; s < samples; ++s, ++index) {
        for (size_t n = 0; n < 11; ++n) {
          uint64_t v = 0;
          // Copying bytes into a zeroed 64-bit value gives the zero-extended raw element on a
          // little-endian host, which is what ExpectedRaw is compared with.
          std::memcpy(&v, data.data() + s * ss + n * k.bytes, k.bytes);
          ASSERT_EQ(v, dev_->ExpectedRaw(names[n], index))
              << "profile " << static_cast<int>(k.profile) << " " << names[n] << " sample "
              << index;
        }
      }
    }
    // Stopped before the next case's StartDev replaces the device.
    dev_->Stop();
  }
}

TEST_F(simdevServer, ChunksNeverExceedBufferSizeOrTheConfiguredChunk) {
  SimDeviceConfig cfg = MakeConfig();
  // chunk_samples caps a chunk at 30 samples, 120 bytes for AIN0 alone, whatever the request asks
  // for.
  cfg.chunk_samples = 30;
  StartDev(cfg);
  auto c = Connect();
  ASSERT_EQ(c->Exec("OPEN2 iio:device0 10 00000001\r\n"), 0);
  std::string mask, data;
  EXPECT_EQ(Chunk(*c, 4000, &mask, &data), 30 * 4);
  // BufferSize counts bytes and applies to the buffer that is already open: the next chunk is 40
  // bytes, 10 samples, starting at sample 30 after the first chunk's 30.
  ASSERT_TRUE(dev_->SetAttr(kAdc, "BufferSize", "40"));
  EXPECT_EQ(Chunk(*c, 4000, &mask, &data), 40);
  EXPECT_EQ(Le32(data, 0), dev_->ExpectedRaw("AIN0", 30));
  // 3 bytes are less than one 4-byte sample, which is refused rather than answered with 0.
  EXPECT_EQ(Chunk(*c, 3, &mask, &data), -EINVAL); // less than one sample
}

TEST_F(simdevServer, LayoutAlignsEachElementToItsSize) {
  SimDeviceConfig cfg = MakeConfig(Profile::InputOnly);
  auto &chans = cfg.devices[0].channels;
  chans[0].storage = 16; // AIN0: 16-bit, AIN1: 32-bit -> 2 + pad 2 + 4 = 8 bytes
  chans[0].bits = 16;
  StartDev(cfg);
  auto c = Connect();
  // Mask 3 enables AIN0 and AIN1; 4 samples of 8 bytes make the 32 bytes asked for.
  ASSERT_EQ(c->Exec("OPEN2 iio:device0 4 00000003\r\n"), 0);
  std::string mask, data;
  ASSERT_EQ(Chunk(*c, 32, &mask, &data), 32);
  for (uint64_t s = 0; s < 4; ++s) {
    // AIN0's 16-bit element is read from the first two bytes of each sample; the two padding bytes
    // after it are skipped.
    const uint16_t a0 = static_cast<uint16_t>(static_cast<unsigned char>(data[s * 8]) |
                                              static_cast<unsigned char>(data[s * 8 + 1]) << 8);
    EXPECT_EQ(a0, dev_->ExpectedRaw("AIN0", s));
    EXPECT_EQ(Le32(data, s * 8 + 4), dev_->ExpectedRaw("AIN1", s));
  }
}

// With the plain commands one READBUF for 40 bytes is answered as several chunks of at most 4
// samples: 16, 16 and 8 bytes.
TEST_F(simdevServer, PlainReadbufSendsChunksUpToTheTotal) {
  SimDeviceConfig cfg = MakeConfig();
  cfg.chunk_samples = 4;
  StartDev(cfg);
  auto c = Connect();
  ASSERT_EQ(c->Exec("OPEN iio:device0 10 00000001\r\n"), 0);
  ASSERT_TRUE(c->Send("READBUF iio:device0 40\r\n"));
  std::string all;
  for (int k = 0; k < 3; ++k) {
    auto n = c->Int();
    ASSERT_TRUE(n);
    // Only the first chunk's length line is followed by a mask line; the later ones are followed
    // by data at once.
    if (k == 0) {
      EXPECT_EQ(c->Line(), "00000001");
    }
    all += c->Exact(static_cast<size_t>(*n)).value();
  }
  ASSERT_EQ(all.size(), 40u);
  for (uint64_t s = 0; s < 10; ++s)
    EXPECT_EQ(Le32(all, s * 4), dev_->ExpectedRaw("AIN0", s));
}

TEST_F(simdevServer, ValuesAreMaskedSignedAndDin1HasEdgesWhereConfigured) {
  SimDeviceConfig cfg = MakeConfig();
  cfg.din1_first_rise = 5;
  cfg.din1_period = 20;
  cfg.din1_high = 8;
  StartDev(cfg);
  // AIN1 starts at 1000; bits above 24 carry junk that masking removes.
  EXPECT_EQ(dev_->ExpectedValue("AIN1", 7), 1007);
  // The low 24 bits hold the value, while the byte above them is expected to carry junk, so
  // readers have to mask it off.
  EXPECT_EQ(dev_->ExpectedRaw("AIN1", 7) & 0xffffff, 1007u);
  EXPECT_NE(dev_->ExpectedRaw("AIN1", 7) >> 24, 0u);
  // MIN1 has no offset: its value is the sample index.
  EXPECT_EQ(dev_->ExpectedValue("MIN1", 123), 123);
  // DIN1: rising at 5, 25, …; falling at 13, 33, …; bit 31 is the edge bit.
  for (uint64_t i = 0; i < 60; ++i) {
    // High while i is at least 5 and (i - 5) mod 20 is below 8: i = 12 is high, i = 13 is low.
    const bool high = i >= 5 && (i - 5) % 20 < 8;
    EXPECT_EQ(dev_->Din1High(i), high) << i;
    EXPECT_EQ(dev_->ExpectedRaw("DIN1", i) >> 31, high ? 1u : 0u) << i;
    // Below the level bit DIN1 carries the sample index itself.
    EXPECT_EQ(dev_->ExpectedRaw("DIN1", i) & 0x7fffffff, i);
  }
  // A ramp wrapped to 8 significant bits is sign-extended.
  SimDeviceConfig c8 = MakeConfig(Profile::Res8);
  c8.din1 = Din1Pattern::HeldHigh;
  SimDevice d8(c8);
  // The 8-bit ramp runs up to 127 and wraps to -128 at index 128.
  EXPECT_EQ(d8.ExpectedValue("AIN0", 127), 127);
  EXPECT_EQ(d8.ExpectedValue("AIN0", 128), -128);
  // In 8-bit storage the level sits in bit 7 with the index below it: held high at index 3 gives
  // 0x80 | 3 = 0x83.
  EXPECT_EQ(d8.ExpectedRaw("DIN1", 3), 0x83u);
}

TEST_F(simdevServer, SineChunksMatchTheExpectedValues) {
  SimDeviceConfig cfg = MakeConfig(Profile::Res16);
  cfg.waveform = Waveform::Sine;
  StartDev(cfg);
  auto c = Connect();
  // Mask 6 enables AIN1 and AIN2, 2 bytes each, so 480 samples fill 1920 bytes.
  ASSERT_EQ(c->Exec("OPEN2 iio:device0 480 00000006\r\n"), 0); // AIN1, AIN2: 16-bit
  std::string mask, data;
  ASSERT_EQ(Chunk(*c, 480 * 4, &mask, &data), 480 * 4);
  // Both bounds start at 0, which a sine covering a whole period passes through.
  int64_t lo = 0, hi = 0;
  for (uint64_t s = 0; s < 480; ++s) {
    for (int k = 0; k < 2; ++k) {
      const size_t off = s * 4 + k * 2;
      const uint16_t raw = static_cast<uint16_t>(static_cast<unsigned char>(data[off]) |
                                                 static_cast<unsigned char>(data[off + 1]) << 8);
      ASSERT_EQ(raw, dev_->ExpectedRaw(k ? "AIN2" : "AIN1", s));
    }
    lo = std::min(lo, dev_->ExpectedValue("AIN1", s));
    hi = std::max(hi, dev_->ExpectedValue("AIN1", s));
  }
  // One period of 80 % full scale.
  EXPECT_NEAR(static_cast<double>(hi), 0.8 * 32767, 2);
  EXPECT_NEAR(static_cast<double>(lo), -0.8 * 32767, 2);
}

TEST_F(simdevServer, DescriptionWithoutGitTagStillAnswersVersion) {
  SimDeviceConfig cfg = MakeConfig();
  // The git tag is left out of the description, yet VERSION still reports version_git.
  cfg.xml_version_git = false;
  cfg.version_git = "deadbeef";
  StartDev(cfg);
  EXPECT_EQ(MakeXml(cfg).find("version-git=\""), std::string::npos);
  auto c = Connect();
  ASSERT_TRUE(c->Send("VERSION\r\n"));
  EXPECT_EQ(c->Line(), "0.25.deadbeef");
}

TEST_F(simdevServer, WritebufValuesLandInTheOutputCapture) {
  StartDev();
  auto c = Connect();
  // Mask 3 enables AOUT0 and AOUT1, whose 16-bit samples interleave: 3 samples * 2 channels * 2
  // bytes = 12 bytes.
  ASSERT_EQ(c->Exec("OPEN2 iio:device1 3 00000003 CYCLIC\r\n"), 0);
  const std::string block = Le16s({100, -1, 16384, -32768, 32767, 0});
  // A buffer write first gets a non-negative integer before any bytes are sent, then a second
  // integer with the count taken.
  ASSERT_TRUE(c->Send("WRITEBUF2 iio:device1 12\r\n"));
  ASSERT_GE(c->Int().value_or(-1), 0);
  ASSERT_TRUE(c->Send(block));
  EXPECT_EQ(c->Int(), 12);
  // The plain form, one channel only, after reopening.
  EXPECT_EQ(c->Exec("CLOSE iio:device1\r\n"), 0);
  // Mask 2 is AOUT1 alone, so the 4 bytes are two samples that are added after AOUT1's earlier
  // three.
  ASSERT_EQ(c->Exec("OPEN2 iio:device1 2 00000002\r\n"), 0);
  ASSERT_TRUE(c->Send("WRITEBUF iio:device1 4\r\n"));
  ASSERT_GE(c->Int().value_or(-1), 0);
  ASSERT_TRUE(c->Send(Le16s({7, -7})));
  EXPECT_EQ(c->Int(), 4);

  EXPECT_EQ(dev_->OutputSamples("AOUT0"), (std::vector<int64_t>{100, 16384, 32767}));
  EXPECT_EQ(dev_->OutputSamples("AOUT1"), (std::vector<int64_t>{-1, -32768, 0, 7, -7}));
  // Each buffer write is recorded with its cyclic flag, its sample count and the channels it fed.
  auto pushes = dev_->OutputPushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_TRUE(pushes[0].cyclic);
  EXPECT_EQ(pushes[0].samples, 3u);
  EXPECT_EQ(pushes[1].channels, std::vector<std::string>{"AOUT1"});
  // One line per channel: its name, a colon and its samples separated by spaces.
  EXPECT_EQ(dev_->DumpOutput(), "AOUT0: 100 16384 32767\nAOUT1: -1 -32768 0 7 -7\n");
  dev_->ClearOutput();
  EXPECT_TRUE(dev_->OutputSamples("AOUT0").empty());
}

TEST_F(simdevServer, BadBufferCommandsAreRefused) {
  StartDev();
  auto c = Connect();
  struct Case {
    const char *cmd;
    long long reply;
  };
  // On a part whose buffer is not open, READBUF2, WRITEBUF2 and CLOSE all answer -EBADF.
  const Case before_open[] = {
      {"OPEN2 iio:device0 10 0000000\r\n", -EINVAL},  // mask too short
      {"OPEN2 iio:device0 10 00000800\r\n", -EINVAL}, // bit beyond the 11 channels
      {"OPEN2 iio:device0 10 00000000\r\n", -EINVAL}, // nothing enabled
      {"OPEN2 iio:device0 0 00000001\r\n", -EINVAL},  // no samples
      {"OPEN2 iio:device0 10 0000000g\r\n", -EINVAL},
      {"OPEN2 iio:device0 10 00000001 LOOP\r\n", -EINVAL},
      {"OPEN2 iio:device7 10 00000001\r\n", -ENODEV},
      {"READBUF2 iio:device0 64\r\n", -EBADF}, // not open
      {"WRITEBUF2 iio:device1 4\r\n", -EBADF},
      {"CLOSE iio:device0\r\n", -EBADF},
  };
  for (const auto &k : before_open)
    EXPECT_EQ(c->Exec(k.cmd), k.reply) << k.cmd;
  ASSERT_EQ(c->Exec("OPEN2 iio:device0 10 00000001\r\n"), 0);
  // A second OPEN2 on an open part is busy, even from the connection holding it.
  EXPECT_EQ(c->Exec("OPEN2 iio:device0 10 00000001\r\n"), -EBUSY);
  // Each part takes only its own direction: writes to the input part and reads from the output
  // part are refused with -EINVAL.
  EXPECT_EQ(c->Exec("WRITEBUF2 iio:device0 4\r\n"), -EINVAL); // input part
  EXPECT_EQ(c->Exec("CLOSE iio:device0\r\n"), 0);
  ASSERT_EQ(c->Exec("OPEN2 iio:device1 10 00000001\r\n"), 0);
  EXPECT_EQ(c->Exec("READBUF2 iio:device1 64\r\n"), -EINVAL); // output part
  ASSERT_TRUE(dev_->SetAttr(kDac, "BufferSize", "8"));
  // BufferSize 8 is in bytes, so a 10-byte write is refused.
  EXPECT_EQ(c->Exec("WRITEBUF2 iio:device1 10\r\n"), -EINVAL); // above BufferSize
}

class simdevDrop : public simdevServer, public ::testing::WithParamInterface<bool> {};

// The capture's stop: cancel (the socket goes without CLOSE), then at once a
// 1-sample non-cyclic buffer on a new connection.
TEST_P(simdevDrop, DroppedConnectionCountsAsClose) {
  // true ends the first connection with a reset through a zero linger, false with an orderly
  // close.
  const bool reset = GetParam();
  SimDeviceConfig cfg = MakeConfig();
  cfg.pacing = Pacing::RealTime; // the old connection sits in a paced wait
  StartDev(cfg);
  ASSERT_TRUE(dev_->SetAttr(kAdc, "SamplingFrequency", "10.000000"));
  auto a = Connect();
  ASSERT_EQ(a->Exec("OPEN2 iio:device0 480 00000101 CYCLIC\r\n"), 0);
  ASSERT_TRUE(a->Send("READBUF2 iio:device0 8000\r\n")); // 1000 samples: 100 s at 10 Hz
  // Waiting until the device has taken the READBUF2 makes sure the connection is dropped while
  // that read is being served.
  ASSERT_TRUE(SimDevice::WaitFor([&] { return dev_->CommandCount("READBUF2") == 1; }));

  auto b = Connect();
  // The open buffer still belongs to the first connection, so a second opener is refused.
  EXPECT_EQ(b->Exec("OPEN2 iio:device0 1 00000101\r\n"), -EBUSY); // holder still there
  if (reset)
    a->Abort();
  else
    a->Close();
  // No wait between the drop and this OPEN2: the device is expected to have released the dropped
  // connection's buffer by the time it handles it.
  EXPECT_EQ(b->Exec("OPEN2 iio:device0 1 00000101\r\n"), 0);
  EXPECT_EQ(b->Exec("CLOSE iio:device0\r\n"), 0);
  // Only the second connection is left; the first one's buffer counts as dropped and the second
  // one's as closed.
  EXPECT_TRUE(SimDevice::WaitFor([&] { return dev_->stats().active == 1; }));
  EXPECT_EQ(dev_->stats().buffers_dropped, 1u);
  EXPECT_EQ(dev_->stats().buffers_closed, 1u);
}

INSTANTIATE_TEST_SUITE_P(ResetOrFin, simdevDrop, ::testing::Bool());

TEST_F(simdevServer, ContextAndBothBuffersServeAtOnce) {
  StartDev();
  auto ctx = Connect();
  auto in = Connect();
  auto out = Connect();
  ASSERT_EQ(in->Exec("OPEN2 iio:device0 480 00000001 CYCLIC\r\n"), 0);
  ASSERT_EQ(out->Exec("OPEN2 iio:device1 2 00000001 CYCLIC\r\n"), 0);
  // An ASSERT that fails in the thread only leaves the lambda; the failure is still recorded
  // before join.
  std::thread reader([&] {
    std::string mask, data;
    // 400 bytes are 100 samples of AIN0 alone per chunk.
    for (int k = 0; k < 50; ++k)
      ASSERT_EQ(Chunk(*in, 400, &mask, &data), 400);
  });
  for (int k = 0; k < 50; ++k) {
    // 48000.000000 is the default SamplingFrequency, read back on the third connection between
    // writes.
    ASSERT_EQ(ctx->ReadValue("READ iio:device0 SamplingFrequency\r\n"), "48000.000000");
    ASSERT_TRUE(out->Send("WRITEBUF2 iio:device1 4\r\n"));
    ASSERT_GE(out->Int().value_or(-1), 0);
    // Mask 1 is AOUT0 alone, so each write adds two samples, k and -k, and 50 writes leave 100.
    ASSERT_TRUE(out->Send(Le16s({static_cast<int16_t>(k), static_cast<int16_t>(-k)})));
    ASSERT_EQ(out->Int(), 4);
  }
  reader.join();
  EXPECT_EQ(dev_->OutputSamples("AOUT0").size(), 100u);
  // All three connections are still counted at the end.
  EXPECT_EQ(dev_->stats().active, 3u);
}

TEST_F(simdevServer, RealTimePacingWaitsForTheSamples) {
  SimDeviceConfig cfg = MakeConfig();
  cfg.pacing = Pacing::RealTime;
  StartDev(cfg);
  // At 1000 Hz with real-time pacing, sample n is not sent before n milliseconds have passed.
  ASSERT_TRUE(dev_->SetAttr(kAdc, "SamplingFrequency", "1000.000000"));
  auto c = Connect();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(c->Exec("OPEN2 iio:device0 50 00000001\r\n"), 0);
  std::string mask, data;
  ASSERT_EQ(Chunk(*c, 200, &mask, &data), 200);
  // The second chunk of 50 samples starts at sample 50, as checked below; 95 ms leaves slack under
  // the 100 ms due.
  ASSERT_EQ(Chunk(*c, 200, &mask, &data), 200);
  // 100 samples at 1 kHz cannot exist before 100 ms have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 95ms);
  EXPECT_EQ(Le32(data, 0), dev_->ExpectedRaw("AIN0", 50));
}

// Data segments the client's socket received so far.
uint32_t DataSegmentsIn(const RawClient &c) {
  // Linux TCP_INFO reports data-carrying segments received; 0 is returned when the query fails.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return 0;
  return info.tcpi_data_segs_in;
}

// A device with split answers sends a buffer read's length line on its own,
// then the mask line with the samples; the one-write device sends the whole
// answer in one segment. The answer itself is the same.
TEST_F(simdevServer, SplitAnswersSendTheLengthLineOnItsOwn) {
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "one write");
    SimDeviceConfig cfg = MakeConfig();
    cfg.split_answers = split;
    StartDev(cfg);
    auto c = Connect();
    ASSERT_EQ(c->Exec("OPEN2 iio:device0 100 00000001\r\n"), 0);
    // The difference is taken after Chunk has read every byte, so it counts the segments of one
    // whole answer: one when written in one go, two when the length line goes first.
    for (uint64_t k = 0; k < 2; ++k) {
      const uint32_t before = DataSegmentsIn(*c);
      std::string mask, data;
      ASSERT_EQ(Chunk(*c, 400, &mask, &data), 400);
      EXPECT_EQ(DataSegmentsIn(*c) - before, split ? 2u : 1u);
      EXPECT_EQ(mask, "00000001");
      for (uint64_t i = 0; i < 100; ++i)
        ASSERT_EQ(Le32(data, i * 4), dev_->ExpectedRaw("AIN0", k * 100 + i)) << i;
    }
    dev_->Stop();
  }
}

// The congestion control of the device's end of a client's connection
// (both ends are in this process), or "" when not found.
std::string DeviceCongestionControl(const RawClient &c) {
  // Both ends live in this process, so the device's socket is the one whose peer port is the
  // client's local port.
  sockaddr_in client{};
  socklen_t len = sizeof client;
  if (getsockname(c.fd(), reinterpret_cast<sockaddr *>(&client), &len) != 0)
    return {};
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Entry names under /proc/self/fd are descriptor numbers; files, pipes and unconnected sockets
    // fail getpeername and are skipped.
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    // The size and family checks keep only IPv4 peers, and the client's own descriptor is passed
    // over since its peer is the listening port.
    if (fd == c.fd() || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 ||
        peer_len != sizeof peer || peer.sin_family != AF_INET || peer.sin_port != client.sin_port)
      continue;
    char name[32] = {};
    // One byte is kept back so the name stays NUL-terminated in the zeroed array.
    socklen_t name_len = sizeof name - 1;
    // Once the matching socket is found, a failed query gives "" instead of searching on.
    if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &name_len) != 0)
      return {};
    return name;
  }
  return {};
}

// The device's connections use a congestion control that does not pace (a
// pacing one would pace loopback at its estimate of the bandwidth), with
// split answers or without.
TEST_F(simdevServer, ConnectionsAreNotPaced) {
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "one write");
    SimDeviceConfig cfg = MakeConfig();
    cfg.split_answers = split;
    StartDev(cfg);
    auto c = Connect();
    ASSERT_EQ(c->Exec("OPEN2 iio:device0 100 00000001\r\n"), 0);
    const std::string cc = DeviceCongestionControl(*c);
    // Both of these are accepted whether or not answers are split.
    EXPECT_TRUE(cc == "cubic" || cc == "reno") << cc;
    dev_->Stop();
  }
}

// --------------------------------------------------------------------- faults

using simdevFaults = simdevServer;

TEST_F(simdevFaults, ResetAndCloseOnReadbuf) {
  StartDev();
  // Each pass opens the buffer again on a new connection, which works only if the dropped
  // connection of the pass before released it.
  for (Drop how : {Drop::Reset, Drop::Close}) {
    auto ctx = Connect();
    auto c = Connect();
    ASSERT_EQ(c->Exec("OPEN2 iio:device0 10 00000001\r\n"), 0);
    Faults f;
    f.on_readbuf = how;
    dev_->SetFaults(f);
    ASSERT_TRUE(c->Send("READBUF2 iio:device0 40\r\n"));
    // A reset drop shows as ECONNRESET, a close drop as an orderly end.
    EXPECT_EQ(c->WaitEnd(), how == Drop::Reset ? ECONNRESET : 0);
    // Cleared before the context connection is used, so its READ is served normally.
    dev_->SetFaults({});
    EXPECT_EQ(ctx->ReadValue("READ iio:device0 Resolution\r\n"), "24"); // others unaffected
  }
}

TEST_F(simdevFaults, DropConnectionsPicksBufferOrContextConnections) {
  StartDev();
  auto ctx = Connect();
  auto buf = Connect();
  ASSERT_EQ(buf->Exec("OPEN2 iio:device0 10 00000001\r\n"), 0);
  // A command answered on the context connection makes sure the device has taken it before any
  // drop.
  ASSERT_EQ(ctx->Exec("TIMEOUT 0\r\n"), 0);
  dev_->DropConnections(Drop::Reset, Which::Buffer);
  // Only the connection holding a buffer is reset; the context one still answers after it.
  EXPECT_EQ(buf->WaitEnd(), ECONNRESET);
  EXPECT_EQ(ctx->Exec("TIMEOUT 0\r\n"), 0);
  dev_->DropConnections(Drop::Close, Which::Context);
  EXPECT_EQ(ctx->WaitEnd(), 0);
  EXPECT_TRUE(SimDevice::WaitFor([&] { return dev_->stats().active == 0; }));
  // Only the buffer connection's buffer counts as dropped; the context connection had none.
  EXPECT_EQ(dev_->stats().buffers_dropped, 1u);
}

TEST_F(simdevFaults, ResetOnAnyCommand) {
  StartDev();
  Faults f;
  // With on_command set, every command resets the connection, yet GETID on a new connection still
  // gets its line.
  f.on_command = Drop::Reset;
  dev_->SetFaults(f);
  auto c = Connect();
  ASSERT_TRUE(c->Send("READ iio:device0 Resolution\r\n"));
  EXPECT_EQ(c->WaitEnd(), ECONNRESET);
  auto g = Connect(); // GETID is still answered
  ASSERT_TRUE(g->Send("GETID\n"));
  EXPECT_EQ(g->Line(), dev_->IdLine());
}

TEST_F(simdevFaults, ScopedFaultsSpareTheOtherConnections) {
  StartDev();
  auto ctx = Connect();
  auto buf = Connect();
  ASSERT_EQ(buf->Exec("OPEN2 iio:device0 10 00000001\r\n"), 0);
  Faults f;
  f.integers = IntFault::Garbage;
  // Scoped to buffer connections: the context connection's integers stay valid while the buffer
  // connection's length line becomes "abc".
  f.integers_on = Which::Buffer;
  dev_->SetFaults(f);
  EXPECT_EQ(ctx->Exec("TIMEOUT 0\r\n"), 0);
  ASSERT_TRUE(buf->Send("READBUF2 iio:device0 40\r\n"));
  EXPECT_EQ(buf->Line(), "abc");
  ASSERT_EQ(buf->Line(), "00000001"); // the chunk itself still follows
  ASSERT_TRUE(buf->Exact(40));

  f = {};
  f.on_command = Drop::Reset;
  // Now only context connections are reset on a command, while buffer reads go on unharmed before
  // and after.
  f.on_command_on = Which::Context;
  dev_->SetFaults(f);
  std::string mask, data;
  EXPECT_EQ(Chunk(*buf, 40, &mask, &data), 40);
  ASSERT_TRUE(ctx->Send("TIMEOUT 0\r\n"));
  EXPECT_EQ(ctx->WaitEnd(), ECONNRESET);
  EXPECT_EQ(Chunk(*buf, 40, &mask, &data), 40);
}

TEST_F(simdevFaults, StalledWritebufHoldsItsFinalAnswer) {
  StartDev();
  auto c = Connect();
  ASSERT_EQ(c->Exec("OPEN2 iio:device1 1 00000001\r\n"), 0);
  Faults f;
  // The first integer still arrives and the samples are taken, but the final count waits until the
  // faults are cleared.
  f.stall_writebuf = true;
  dev_->SetFaults(f);
  ASSERT_TRUE(c->Send("WRITEBUF2 iio:device1 2\r\n"));
  EXPECT_EQ(c->Int(), 2);
  ASSERT_TRUE(c->Send(Le16s({42})));
  EXPECT_TRUE(c->Silent(100));
  EXPECT_EQ(dev_->OutputSamples("AOUT0"), std::vector<int64_t>{42}); // taken already
  dev_->SetFaults({});
  EXPECT_EQ(c->Int(), 2);
}

TEST_F(simdevFaults, StalledAnswersComeWhenReleased) {
  StartDev();
  auto c = Connect();
  ASSERT_EQ(c->Exec("OPEN2 iio:device0 10 00000001\r\n"), 0);
  auto ctx = Connect();
  Faults f;
  f.stall_readbuf = true;
  // Both stalled replies come once the faults are cleared; ctx waits only 1 ms since 150 ms have
  // already passed.
  f.stall_attr_read = true;
  dev_->SetFaults(f);
  ASSERT_TRUE(c->Send("READBUF2 iio:device0 40\r\n"));
  ASSERT_TRUE(ctx->Send("READ iio:device0 Resolution\r\n"));
  EXPECT_TRUE(c->Silent(150));
  EXPECT_TRUE(ctx->Silent(1));
  dev_->SetFaults({});
  EXPECT_EQ(c->Int(), 40);
  // 2 is the length line of the Resolution value "24".
  EXPECT_EQ(ctx->Int(), 2);
  // A stalled connection whose peer leaves ends, and its buffer with it.
  dev_->SetFaults(f);
  ASSERT_TRUE(c->Send("READBUF2 iio:device0 40\r\n"));
  // The count reaching 2 shows the second READBUF2 has been taken and is stalled before the client
  // resets.
  ASSERT_TRUE(SimDevice::WaitFor([&] { return dev_->CommandCount("READBUF2") == 2; }));
  c->Abort();
  EXPECT_TRUE(SimDevice::WaitFor([&] { return dev_->stats().buffers_dropped == 1; }));
}

TEST_F(simdevFaults, MalformedIntegerLines) {
  StartDev();
  struct Case {
    IntFault fault;
    std::string line;
  };
  // Each case sends a bad integer for the TIMEOUT reply: letters, 30 digits beyond any 64-bit
  // integer, or 2000 digits with no line end.
  const Case cases[] = {{IntFault::Garbage, "abc"},
                        {IntFault::Overflow, "123456789012345678901234567890"},
                        {IntFault::LongLine, std::string(2000, '7')}};
  for (const auto &k : cases) {
    Faults f;
    f.integers = k.fault;
    dev_->SetFaults(f);
    // A new connection per case keeps a half-read reply from spilling into the next one.
    auto c = Connect();
    ASSERT_TRUE(c->Send("TIMEOUT 0\r\n"));
    if (k.fault == IntFault::LongLine) {
      EXPECT_EQ(c->Exact(2000), k.line);
      EXPECT_TRUE(c->Silent(50)); // no line end follows
    } else {
      EXPECT_EQ(c->Line(), k.line);
    }
  }
}

TEST_F(simdevFaults, ChunkFaults) {
  StartDev();
  // 400 bytes, so an oversized chunk of 412 exceeds both the 120 bytes asked for and BufferSize.
  ASSERT_TRUE(dev_->SetAttr(kAdc, "BufferSize", "400"));
  struct Case {
    ChunkFault fault;
    int drop;
    long long length; // announced
    const char *mask;
  };
  // Mask 00000103 enables AIN0, AIN1 and DIN1, 12 bytes a sample, so the 120 bytes asked for are
  // 10 samples; with -1 the mask loses DIN1, with 0 it loses AIN0.
  const Case cases[] = {
      {ChunkFault::Zero, -1, 0, ""},
      {ChunkFault::Oversized, -1, 400 + 12, "00000103"}, // above request and BufferSize
      {ChunkFault::Unaligned, -1, 10 * 12 - 1, "00000103"},
      // DIN1 (bit 8) missing; the data follows the reduced mask: 15 samples of 8 bytes.
      {ChunkFault::MaskLacksChannel, -1, 15 * 8, "00000003"},
      {ChunkFault::MaskLacksChannel, 0, 15 * 8, "00000102"},
      // A bit of no channel (the adc has 11) on top; the data keeps the real layout.
      {ChunkFault::MaskForeign, -1, 10 * 12, "00000903"},
  };
  for (const auto &k : cases) {
    auto c = Connect();
    ASSERT_EQ(c->Exec("OPEN2 iio:device0 10 00000103\r\n"), 0);
    Faults f;
    f.chunk = k.fault;
    f.mask_drop_channel = k.drop;
    dev_->SetFaults(f);
    auto n = c->Exec("READBUF2 iio:device0 120\r\n");
    ASSERT_TRUE(n);
    // Zero announces no data; the others announce their length and then really send that many
    // bytes.
    EXPECT_EQ(*n, k.length);
    if (*n > 0) {
      EXPECT_EQ(c->Line(), k.mask);
      auto data = c->Exact(static_cast<size_t>(*n));
      ASSERT_TRUE(data); // the announced bytes really follow
      // Nothing may follow the announced bytes.
      EXPECT_TRUE(c->Silent(20));
    }
    dev_->SetFaults({});
  }
  // A chunk that announces more than it sends: one sample less, then nothing.
  auto c = Connect();
  ASSERT_EQ(c->Exec("OPEN2 iio:device0 10 00000103\r\n"), 0);
  Faults f;
  f.chunk = ChunkFault::Short;
  dev_->SetFaults(f);
  // 120 bytes are announced, but only 9 samples, 108 bytes, follow before silence.
  EXPECT_EQ(c->Exec("READBUF2 iio:device0 120\r\n"), 120);
  EXPECT_EQ(c->Line(), "00000103");
  EXPECT_TRUE(c->Exact(9 * 12));
  EXPECT_TRUE(c->Silent(50));
  dev_->SetFaults({});
}

TEST_F(simdevFaults, GetIdVariants) {
  StartDev(MakeConfig(Profile::Default, "qm7", "ffffffffffffffffffffffffffffffff"));
  struct Case {
    GetIdFault fault;
    std::optional<std::string> line; // nullopt: no line, see end
    // -1 means the connection stays open and silent, checked with Silent instead of WaitEnd.
    int end;                         // 0 EOF, ECONNRESET, -1 still open
  };
  const Case cases[] = {
      {GetIdFault::None, "qm7-ffffffffffffffffffffffffffffffff", 0},
      {GetIdFault::Empty, "", 0},
      {GetIdFault::CrLf, "qm7-ffffffffffffffffffffffffffffffff\r", 0},
      {GetIdFault::Garbage, "hello, world", 0},
      {GetIdFault::WrongModel, "xx100-ffffffffffffffffffffffffffffffff", 0},
      {GetIdFault::Silent, std::nullopt, -1},
      {GetIdFault::LongLine, std::nullopt, -1},
      {GetIdFault::Reset, std::nullopt, ECONNRESET},
  };
  for (const auto &k : cases) {
    Faults f;
    f.getid = k.fault;
    dev_->SetFaults(f);
    auto c = Connect();
    ASSERT_TRUE(c->Send("GETID\n"));
    if (k.line) {
      // Line strips only the line feed, so the CrLf variant keeps its carriage return.
      EXPECT_EQ(c->Line(), *k.line);
    } else if (k.fault == GetIdFault::LongLine) {
      // 64 KiB of 'q' with no line end, after which the connection stays open.
      EXPECT_EQ(c->Exact(64 * 1024), std::string(64 * 1024, 'q'));
    }
    if (k.end >= 0) {
      EXPECT_EQ(c->WaitEnd(), k.end);
    } else {
      EXPECT_TRUE(c->Silent(50));
    }
  }
}

TEST_F(simdevFaults, OversizedPrintLength) {
  StartDev();
  Faults f;
  // 2^40 bytes are announced while the reply still starts with the real description.
  f.print_length = 1ull << 40;
  dev_->SetFaults(f);
  auto c = Connect();
  EXPECT_EQ(c->Exec("PRINT\r\n"), 1ll << 40);
  auto head = c->Exact(5);
  EXPECT_EQ(head, "<?xml");
}

TEST_F(simdevFaults, PausedAcceptHoldsNewConnections) {
  StartDev();
  Faults f;
  f.pause_accept = true;
  dev_->SetFaults(f);
  // The connection completes in the kernel's queue, but nothing is read while accepting is paused.
  auto c = Connect(); // completes in the kernel's queue
  ASSERT_TRUE(c->Send("GETID\n"));
  EXPECT_TRUE(c->Silent(100));
  dev_->SetFaults({});
  EXPECT_EQ(c->Line(), dev_->IdLine());
}

// listen(0) with the one queue slot taken: further connects never complete.
TEST_F(simdevFaults, FullAcceptQueueLeavesConnectsPending) {
  SimDeviceConfig cfg = MakeConfig();
  // With a backlog of 0 the one queue slot is taken by the first connection once accepting pauses.
  cfg.listen_backlog = 0;
  StartDev(cfg);
  Faults f;
  f.pause_accept = true;
  dev_->SetFaults(f);
  auto first = Connect();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // A non-blocking connect returns EINPROGRESS, and no POLLOUT within 300 ms means it never
  // completed.
  int r = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  ASSERT_TRUE(r < 0 && errno == EINPROGRESS);
  pollfd p{fd, POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(fd);
  // Once accepting resumes, the queued first connection is still served.
  dev_->SetFaults({});
  ASSERT_TRUE(first->Send("GETID\n"));
  EXPECT_EQ(first->Line(), dev_->IdLine());
}

TEST(simdevStart, OnlyLoopbackAddresses) {
  SimDevice d;
  // Any non-loopback or unparsable address is refused with -EADDRNOTAVAIL.
  EXPECT_EQ(d.Start("10.1.2.3", 0), -EADDRNOTAVAIL);
  EXPECT_EQ(d.Start("not-an-address", 0), -EADDRNOTAVAIL);
  int port = d.Start("127.3.4.5", 0);
  ASSERT_GT(port, 0);
  // A second Start on a running device gives -EALREADY; Stop may be called twice.
  EXPECT_EQ(d.Start("127.3.4.5", 0), -EALREADY);
  RawClient c("127.3.4.5", port);
  ASSERT_TRUE(c.Send("GETID\n"));
  EXPECT_EQ(c.Line(), d.IdLine());
  d.Stop();
  d.Stop();
}

TEST(simdevStart, ServesAStreamSocketItIsHanded) {
  SimDevice d; // no listener needed
  int sv[2];
  // A socketpair stands in for a listener: one end is served by the device and the client adopts
  // the other.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_TRUE(d.ServeStream(sv[0]));
  RawClient c;
  c.Adopt(sv[1]);
  EXPECT_EQ(c.ReadValue("READ iio:device0 Resolution\r\n"), "24");
  ASSERT_EQ(c.Exec("OPEN2 iio:device0 4 00000001\r\n"), 0);
  auto n = c.Exec("READBUF2 iio:device0 16\r\n");
  ASSERT_EQ(n, 16);
  EXPECT_EQ(c.Line(), "00000001");
  auto data = c.Exact(16);
  ASSERT_TRUE(data);
  // Offset 12 is the fourth 4-byte sample, index 3.
  EXPECT_EQ(Le32(*data, 12), d.ExpectedRaw("AIN0", 3));
  d.Stop();
  // Stop closes the served end, so the client sees an orderly end of stream.
  EXPECT_EQ(c.WaitEnd(), 0);
  // A stopped device cannot start again or serve a new stream.
  EXPECT_EQ(d.Start(), -ESHUTDOWN);
  int sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  EXPECT_FALSE(d.ServeStream(sv2[0]));
  ::close(sv2[1]);
}

TEST(simdevStart, StopEndsBusyConnections) {
  SimDevice d;
  int port = d.Start();
  ASSERT_GT(port, 0);
  RawClient a("127.0.0.1", port), b("127.0.0.1", port);
  ASSERT_EQ(a.Exec("OPEN2 iio:device0 10 00000001\r\n"), 0);
  Faults f;
  f.stall_readbuf = true;
  d.SetFaults(f);
  ASSERT_TRUE(a.Send("READBUF2 iio:device0 40\r\n"));
  ASSERT_TRUE(b.Send("READ iio:device0 Resolution\r\n"));
  // The READ's length line shows the other connection is served while a READBUF2 is stalled.
  EXPECT_EQ(b.Int(), 2);
  // Stop has to end the stalled connection too, which then closes in an orderly way.
  d.Stop(); // must not hang on the stalled connection
  EXPECT_EQ(a.WaitEnd(), 0);
  EXPECT_EQ(d.stats().active, 0u);
}

} // namespace

// ------------------------------------------------------------------- program

namespace {

// A missing file gives "", so the port stays 0 and WaitFor keeps polling.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(simdevProgram, ServesUntilSigtermAndDumpsTheCapture) {
  const char *tmp = std::getenv("QMDAQ_TEST_DIR");
  const std::string dir = tmp ? tmp : "/tmp";
  // The program writes its chosen port to port_file because it is started with port 0.
  const std::string port_file = dir + "/port", capture = dir + "/capture.txt";
  std::vector<std::string> args = {QM_SIMDEV_PROGRAM,
                                   "--address",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--port-file",
                                   port_file,
                                   "--model",
                                   "qm55",
                                   "--id",
                                   "abcdefabcdefabcdefabcdefabcdefab",
                                   "--profile",
                                   "output-only",
                                   "--capture-file",
                                   capture,
                                   "--quiet"};
  // argv points into args, which stay alive until the spawn, and ends with the null that exec
  // needs.
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Removes a port file left by an earlier run so an old port is never read.
  std::remove(port_file.c_str());
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Whatever fails below, the program does not outlive the test.
  std::unique_ptr<pid_t, void (*)(pid_t *)> reaper(&pid, [](pid_t *p) {
    if (*p > 0 && kill(*p, SIGKILL) == 0)
      waitpid(*p, nullptr, 0);
  });

  int port = 0;
  ASSERT_TRUE(SimDevice::WaitFor(
      [&] {
        port = std::atoi(ReadFile(port_file).c_str());
        return port > 0;
      },
      10s));
  {
    // The block closes the GETID connection before the buffer connection opens.
    RawClient g("127.0.0.1", port);
    ASSERT_TRUE(g.Send("GETID\n"));
    EXPECT_EQ(g.Line(), "qm55-abcdefabcdefabcdefabcdefabcdefab");
  }
  RawClient c("127.0.0.1", port);
  // In the output-only profile the first part is the output one, so mask 1 feeds AOUT0.
  ASSERT_EQ(c.Exec("OPEN2 iio:device0 2 00000001\r\n"), 0);
  ASSERT_TRUE(c.Send("WRITEBUF2 iio:device0 4\r\n"));
  ASSERT_GE(c.Int().value_or(-1), 0);
  ASSERT_TRUE(c.Send(Le16s({-5, 9})));
  EXPECT_EQ(c.Int(), 4);

  // SIGUSR1 makes the program write its capture in the DumpOutput format to the capture file;
  // SIGTERM then ends it with status 0 and closes the connection.
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(SimDevice::WaitFor([&] { return ReadFile(capture) == "AOUT0: -5 9\n"; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  pid = 0;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(c.WaitEnd(), 0);
}

TEST(simdevProgram, RefusesBadOptions) {
  for (std::vector<std::string> extra : {std::vector<std::string>{"--profile", "nope"},
                                         {"--fault", "chunk=huge"},
                                         {"--address", "192.0.2.1", "--port", "0"},
                                         {"--set", "iio:device0:Nope=1"}}) {
    // Each run has one bad option; stderr goes to /dev/null and the expected exit status is 2.
    std::vector<std::string> args = {QM_SIMDEV_PROGRAM, "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << extra[0] << " " << extra[1];
  }
}

} // namespace
