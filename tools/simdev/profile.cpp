// Ready-made profiles and the context description.
#include <cerrno>

#include <fmt/format.h>

#include "iio/xml_escape.h"
#include "internal.h"
#include "tools/simdev/simdev.h"

namespace simdev {
namespace {

// Pairs a profile with the name used on the command line.
struct ProfileName {
  Profile profile;
  std::string_view name;
};

// The order of this table is the order --list-profiles prints. Lookup returns the first exact
// match.
constexpr ProfileName kProfileNames[] = {
    {Profile::Default, "default"},
    {Profile::Res8, "res8"},
    {Profile::Res12, "res12"},
    {Profile::Res16, "res16"},
    {Profile::Res32, "res32"},
    {Profile::Res64, "res64"},
    {Profile::Res65, "res65"},
    {Profile::Res0, "res0"},
    {Profile::InputOnly, "input-only"},
    {Profile::OutputOnly, "output-only"},
    {Profile::NoParts, "no-parts"},
    {Profile::RangeNoTilde, "range-no-tilde"},
    {Profile::RangeGarbage, "range-garbage"},
    {Profile::NoResolution, "no-resolution"},
    {Profile::NoFrequency, "no-frequency"},
    {Profile::BadScale, "bad-scale"},
    {Profile::NoAoutResolution, "no-aout-resolution"},
    {Profile::UnnamedChannel, "unnamed-channel"},
    {Profile::WithTrigger, "with-trigger"},
};

// A builds a plain attribute. Choice adds the list of allowed values, and ReadOnly sets read_only;
// both start from A.
AttrSpec A(std::string name, std::string value) {
  AttrSpec a;
  a.name = std::move(name);
  a.value = std::move(value);
  return a;
}

AttrSpec Choice(std::string name, std::string value, std::vector<std::string> allowed) {
  AttrSpec a = A(std::move(name), std::move(value));
  a.allowed = std::move(allowed);
  return a;
}

AttrSpec ReadOnly(std::string name, std::string value) {
  AttrSpec a = A(std::move(name), std::move(value));
  a.read_only = true;
  return a;
}

// Storage bits the daemon's element width picks for a resolution.
unsigned StorageFor(int resolution) {
  // Rounds a resolution up to 8, 16, 32 or 64 bits. For example 12 gives 16, 24 gives 32, 65 gives
  // 64, and 0 or negative gives 8.
  if (resolution <= 8)
    return 8;
  if (resolution <= 16)
    return 16;
  if (resolution <= 32)
    return 32;
  return 64;
}

// Builds device "iio:device0", named "<model>_adc". It has eight signed AIN channels, DIN1 and
// DIN2, and MIN1; only the AIN channels and MIN1 carry attributes. The AIN channels take the
// resolution clamped into their storage.
DeviceSpec MakeAdc(const std::string &model, const std::string &id, int resolution) {
  DeviceSpec d;
  d.id = "iio:device0";
  d.name = model + "_adc";
  const unsigned storage = StorageFor(resolution);
  // A resolution of 0 uses the full storage. res0 gives 8 of 8 bits, 24 gives 24 of 32, and 65 is
  // clamped to 64 of 64.
  unsigned bits = resolution <= 0 ? storage : static_cast<unsigned>(resolution);
  if (bits > storage)
    bits = storage;

  for (int k = 0; k < 8; ++k) {
    ChannelSpec c;
    c.id = fmt::format("AIN{}", k);
    c.name = c.id;
    c.is_signed = true;
    c.bits = bits;
    c.storage = storage;
    c.attrs = {A("ScaleMultiplier", "10"),
               A("ScaleDivisor", fmt::format("{}", uint64_t{1} << (bits - 1))),
               // The input types the channel functions write; the range as
               // the client writes it ("10.000000") or in volts ("5V").
               Choice("InputType", "SingleEnded",
                      {"SingleEnded", "Differential", "Current", "IEPE", "PE"}),
               A("InputRange", "10V"), A("Rsense", "250"), A("AccelSensitivity", "100.000000"),
               A("TriggerLevel", "0.000000"), A("CalibrationGain", "1.000000"), A("Save", "0"),
               A("raw", "0")};
    d.channels.push_back(std::move(c));
  }
  for (const char *name : {"DIN1", "DIN2"}) {
    ChannelSpec c;
    c.id = name;
    c.name = name;
    c.is_signed = false;
    // Digital and counter channels use all of their storage bits.
    c.bits = storage;
    c.storage = storage;
    d.channels.push_back(std::move(c));
  }
  {
    ChannelSpec c;
    c.id = "MIN1";
    c.name = "MIN1";
    c.is_signed = false;
    c.bits = storage;
    c.storage = storage;
    c.attrs = {Choice("Source", "Counter", {"Counter", "Timer", "VirtualCounter"})};
    d.channels.push_back(std::move(c));
  }

  d.attrs = {
      A("BufferSize", "0x100000"),
      ReadOnly("Resolution", fmt::format("{}", resolution)),
      A("SamplingFrequency", "48000.000000"),
      A("SamplingSize", "1000000"),
      ReadOnly("SamplingSizeAvailable", "1~1000000"),
      Choice("TriggerMode", "Default", {"Default", "Posedge", "Negedge"}),
      A("PretriggerSampleSize", "0"),
      A("TriggerSource", "DIN1.0"),
  };
  for (int k = 0; k < 8; ++k) {
    d.attrs.push_back(
        Choice(fmt::format("Dio1.{}Mode", k), "DigitalInput", {"DigitalInput", "DigitalOutput"}));
  }
  d.attrs.push_back(Choice("TransferMode", "Online", {"Online", "Offline"}));
  d.attrs.push_back(Choice("DeviceMode", "Master", {"Master", "Slave"}));
  d.attrs.push_back(A("VirtualCounter", "0"));
  d.attrs.push_back(A("VirtualCounterMax", "4294967295"));
  d.attrs.push_back(A("Network", "192.168.1.10,255.255.255.0"));
  d.attrs.push_back(ReadOnly("Model", model));
  d.attrs.push_back(ReadOnly("MachineId", id));
  d.attrs.push_back(A("sampling_frequency", "48000"));
  d.attrs.push_back(A("Foo.Bar.Baz", "1"));
  d.attrs.push_back(A("Attributes", "real attribute"));
  d.buffer_attrs = {A("watermark", "1")};
  d.debug_attrs = {A("direct_reg_access", "0x0")};
  return d;
}

// Builds "iio:device1", named "<model>_dac", with two signed 16-bit output channels. ScaleDivisor
// 32768 is 2^15.
DeviceSpec MakeDac(const std::string &model) {
  DeviceSpec d;
  d.id = "iio:device1";
  d.name = model + "_dac";
  for (int k = 0; k < 2; ++k) {
    ChannelSpec c;
    c.id = fmt::format("AOUT{}", k);
    c.name = c.id;
    c.output = true;
    c.is_signed = true;
    c.bits = 16;
    c.storage = 16;
    c.attrs = {A("ScaleMultiplier", "1"), A("ScaleDivisor", "32768"),
               A("SamplingSize", "4294967295"),
               Choice("Waveout", "Disable", {"Enable", "Disable"})};
    d.channels.push_back(std::move(c));
  }
  d.attrs = {A("BufferSize", "0x100000"), ReadOnly("AoutResolution", "16"),
             A("AoutSamplingFrequency", "48000.000000")};
  return d;
}

// Removes every attribute with this name; nothing happens when there is none.
void EraseAttr(std::vector<AttrSpec> &attrs, std::string_view name) {
  std::erase_if(attrs, [&](const AttrSpec &a) { return a.name == name; });
}

// Returns the first attribute with this name, or nullptr.
AttrSpec *FindAttr(std::vector<AttrSpec> &attrs, std::string_view name) {
  for (auto &a : attrs) {
    if (a.name == name)
      return &a;
  }
  return nullptr;
}

} // namespace

// Starts from the ADC at 24 bits plus the DAC, then changes one detail according to the profile.
SimDeviceConfig MakeConfig(Profile profile, std::string model, std::string machine_id) {
  SimDeviceConfig cfg;
  cfg.model = std::move(model);
  cfg.machine_id = std::move(machine_id);
  int resolution = 24;
  switch (profile) {
  case Profile::Res8:
    resolution = 8;
    break;
  case Profile::Res12:
    resolution = 12;
    break;
  case Profile::Res16:
    resolution = 16;
    break;
  case Profile::Res32:
    resolution = 32;
    break;
  case Profile::Res64:
    resolution = 64;
    break;
  case Profile::Res65:
    resolution = 65;
    break;
  case Profile::Res0:
    resolution = 0;
    break;
  default:
    break;
  }
  // Only OutputOnly and NoParts drop the ADC, and only InputOnly and NoParts drop the DAC. So
  // every case below that uses in or out has that device. NoParts yields no devices at all.
  const bool adc = profile != Profile::OutputOnly && profile != Profile::NoParts;
  const bool dac = profile != Profile::InputOnly && profile != Profile::NoParts;
  if (adc)
    cfg.devices.push_back(MakeAdc(cfg.model, cfg.machine_id, resolution));
  if (dac)
    cfg.devices.push_back(MakeDac(cfg.model));
  // With the ADC absent, the DAC is the only device and takes the id "iio:device0".
  if (!adc && dac)
    cfg.devices[0].id = "iio:device0";

  DeviceSpec *in = adc ? &cfg.devices[0] : nullptr;
  DeviceSpec *out = dac ? &cfg.devices.back() : nullptr;
  switch (profile) {
  case Profile::RangeNoTilde:
    FindAttr(in->attrs, "SamplingSizeAvailable")->value = "1000000";
    break;
  case Profile::RangeGarbage:
    FindAttr(in->attrs, "SamplingSizeAvailable")->value = "abc";
    break;
  case Profile::NoResolution:
    EraseAttr(in->attrs, "Resolution");
    break;
  case Profile::NoFrequency:
    EraseAttr(in->attrs, "SamplingFrequency");
    break;
  case Profile::BadScale:
    // Channels 2 and 3 are AIN2 and AIN3. One gets a zero divisor, and reading the other's divisor
    // returns -EIO.
    FindAttr(in->channels[2].attrs, "ScaleDivisor")->value = "0";
    FindAttr(in->channels[3].attrs, "ScaleDivisor")->read_error = -EIO;
    break;
  case Profile::NoAoutResolution:
    EraseAttr(out->attrs, "AoutResolution");
    break;
  case Profile::UnnamedChannel:
    // Channel 7 is AIN7; an empty name drops its name attribute from the XML.
    in->channels[7].name.clear();
    break;
  case Profile::WithTrigger: {
    DeviceSpec t;
    t.id = "trigger0";
    t.name = cfg.model + "_trigger";
    t.attrs = {A("sampling_frequency", "48000")};
    cfg.devices.push_back(std::move(t));
    // adc_trigger holds the trigger device's name, not its id "trigger0".
    cfg.adc_trigger = cfg.model + "_trigger";
    break;
  }
  default:
    break;
  }
  return cfg;
}

std::optional<Profile> ProfileFromName(std::string_view name) {
  for (const auto &p : kProfileNames) {
    if (p.name == name)
      return p.profile;
  }
  return std::nullopt;
}

// The views refer to the literals in kProfileNames, so they stay valid for the whole run.
std::vector<std::string_view> ProfileNames() {
  std::vector<std::string_view> names;
  for (const auto &p : kProfileNames)
    names.push_back(p.name);
  return names;
}

// Renders the context description. Names and values are XML-escaped. Only attribute names are
// listed, never their values.
std::string MakeXml(const SimDeviceConfig &cfg) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  // Without version-git the document would not satisfy the declaration, so
  // it goes without one.
  if (cfg.xml_version_git)
    x += "<!DOCTYPE context [<!ELEMENT context (device | "
         "context-attribute)*><!ELEMENT context-attribute EMPTY><!ELEMENT device (channel | "
         "attribute "
         "| debug-attribute | buffer-attribute)*><!ELEMENT channel (scan-element?, attribute*)>"
         "<!ELEMENT attribute EMPTY><!ELEMENT scan-element EMPTY><!ELEMENT debug-attribute EMPTY>"
         "<!ELEMENT buffer-attribute EMPTY><!ATTLIST context name CDATA #REQUIRED version-major "
         "CDATA #REQUIRED version-minor CDATA #REQUIRED version-git CDATA #REQUIRED description "
         "CDATA #IMPLIED><!ATTLIST context-attribute name CDATA #REQUIRED value CDATA #REQUIRED>"
         "<!ATTLIST device id CDATA #REQUIRED name CDATA #IMPLIED label CDATA #IMPLIED><!ATTLIST "
         "channel id CDATA #REQUIRED type (input|output) #REQUIRED name CDATA #IMPLIED><!ATTLIST "
         "scan-element index CDATA #REQUIRED format CDATA #REQUIRED scale CDATA #IMPLIED><!ATTLIST "
         "attribute name CDATA #REQUIRED filename CDATA #IMPLIED><!ATTLIST debug-attribute name "
         "CDATA #REQUIRED><!ATTLIST buffer-attribute name CDATA #REQUIRED>]>";
  x += fmt::format("<context name=\"network\" version-major=\"{}\" version-minor=\"{}\" ",
                   cfg.version_major, cfg.version_minor);
  // Without xml_version_git both this attribute and the DOCTYPE are left out, since the DOCTYPE
  // declares version-git as #REQUIRED.
  if (cfg.xml_version_git)
    x += fmt::format("version-git=\"{}\" ", XmlEscaped(cfg.version_git));
  if (!cfg.description.empty()) {
    x += fmt::format("description=\"{}\" ", XmlEscaped(cfg.description));
  }
  x += ">";
  for (const auto &[name, value] : cfg.context_attrs) {
    x += fmt::format("<context-attribute name=\"{}\" value=\"{}\" />", XmlEscaped(name),
                     XmlEscaped(value));
  }
  for (const auto &d : cfg.devices) {
    x += fmt::format("<device id=\"{}\"", XmlEscaped(d.id));
    if (!d.name.empty())
      x += fmt::format(" name=\"{}\"", XmlEscaped(d.name));
    if (!d.label.empty())
      x += fmt::format(" label=\"{}\"", XmlEscaped(d.label));
    x += " >";
    // The scan index restarts at 0 for each device and counts only channels that have a scan
    // element.
    int index = 0;
    for (const auto &c : d.channels) {
      x += fmt::format("<channel id=\"{}\"", XmlEscaped(c.id));
      if (!c.name.empty())
        x += fmt::format(" name=\"{}\"", XmlEscaped(c.name));
      x += fmt::format(" type=\"{}\" >", c.output ? "output" : "input");
      if (c.scan) {
        const char sign = c.is_signed ? 'S' : 'U'; // fully defined
        // For example, a little-endian signed channel with 24 significant bits in 32 gives
        // "le:S24/32&gt;&gt;0", where the escaped ">>0" is a shift of zero. The bit count comes
        // from detail::SignificantBits.
        x += fmt::format("<scan-element index=\"{}\" format=\"{}e:{}{}/{}&gt;&gt;0\" />", index++,
                         c.big_endian ? 'b' : 'l', sign, detail::SignificantBits(c), c.storage);
      }
      for (const auto &a : c.attrs)
        x += fmt::format("<attribute name=\"{}\" />", XmlEscaped(a.name));
      x += "</channel>";
    }
    for (const auto &a : d.attrs)
      x += fmt::format("<attribute name=\"{}\" />", XmlEscaped(a.name));
    for (const auto &a : d.buffer_attrs) {
      x += fmt::format("<buffer-attribute name=\"{}\" />", XmlEscaped(a.name));
    }
    for (const auto &a : d.debug_attrs) {
      x += fmt::format("<debug-attribute name=\"{}\" />", XmlEscaped(a.name));
    }
    x += "</device>";
  }
  x += "</context>";
  return x;
}

} // namespace simdev
