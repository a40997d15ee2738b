// Descriptions and helpers shared by the IIO tests.
#pragma once

#include "iio/iio-private.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// An input device (AIN, DIN, MIN channels) and an output device (AOUT
// channels), as a data-acquisition device describes itself. Channels are
// listed out of index order on purpose.
inline const char kDaqXml[] =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<context name="network" version-major="0" version-minor="25" version-git="a1b2c3d" description="qm2001 data acquisition">)"
    R"(<context-attribute name="hw_model" value="qm2001" />)"
    R"(<context-attribute name="hw_serial" value="0123456789abcdef0123456789abcdef" />)"
    R"(<device id="iio:device0" name="qm2001_adc">)"
    R"(<channel id="voltage1" name="AIN2" type="input">)"
    R"(<scan-element index="1" format="le:S32/32&gt;&gt;0" scale="0.000152587890625" />)"
    R"(<attribute name="Range" filename="in_voltage1_Range" /><attribute name="Coupling" /></channel>)"
    R"(<channel id="voltage0" name="AIN1" type="input">)"
    R"(<scan-element index="0" format="le:S32/32&gt;&gt;0" scale="0.000152587890625" />)"
    R"(<attribute name="Range" filename="in_voltage0_Range" /></channel>)"
    R"(<channel id="voltage2" name="DIN1" type="input"><scan-element index="2" format="le:u1/32&gt;&gt;0" /></channel>)"
    R"(<channel id="voltage3" name="DIN2" type="input"><scan-element index="3" format="le:u1/32&gt;&gt;1" /></channel>)"
    R"(<channel id="voltage4" name="MIN1" type="input"><scan-element index="4" format="be:s24/32X2&gt;&gt;8" /></channel>)"
    R"(<channel id="temp" name="Temperature" type="input"><attribute name="raw" /></channel>)"
    R"(<attribute name="BufferSize" /><attribute name="SamplingFrequency" /><attribute name="SamplingSize" />)"
    R"(<attribute name="SamplingSizeAvailable" /><attribute name="TriggerMode" /><attribute name="PretriggerSampleSize" />)"
    R"(<attribute name="Model" /><attribute name="MachineId" />)"
    R"(<buffer-attribute name="watermark" /><debug-attribute name="direct_reg_access" />)"
    R"(</device>)"
    R"(<device id="iio:device1" name="qm2001_dac" label="out">)"
    R"(<channel id="voltage0" name="AOUT1" type="output"><scan-element index="0" format="le:S16/16&gt;&gt;0" scale="0.5" />)"
    R"(<attribute name="ScaleMultiplier" /></channel>)"
    R"(<channel id="voltage1" name="AOUT2" type="output"><scan-element index="1" format="le:S16/16&gt;&gt;0" scale="0.5" /></channel>)"
    R"(<attribute name="BufferSize" /><attribute name="SamplingFrequency" />)"
    R"(</device>)"
    R"(<device id="trigger0" name="sysfstrig0" />)"
    R"(</context>)";

// Lets a unique_ptr release a context through iio_context_destroy, so a test that stops early on a
// failed ASSERT still frees the context it built.
struct ContextDeleter {
  void operator()(iio_context *ctx) const { iio_context_destroy(ctx); }
};
using ContextPtr = std::unique_ptr<iio_context, ContextDeleter>;

// Parses the XML description from memory, with the length taken from xml.size(); if parsing fails
// the result is an empty ContextPtr, which callers check with ASSERT_NE against nullptr.
inline ContextPtr make_xml_context(const std::string &xml) {
  return ContextPtr(xml_create_context_mem(xml.data(), xml.size()));
}

// A device with n input channels of 32-bit storage, indices 0..n-1.
inline std::string device_with_channels(int n, const char *format = "le:S32/32&gt;&gt;0") {
  // Every channel gets the same format; the default is the escaped form of le:S32/32>>0, four
  // bytes of storage per sample.
  std::string xml = R"(<?xml version="1.0"?><context><device id="dev0" name="adc">)";
  // Channel i gets id voltage<i> and scan index i, so n = 40 gives indices 0 to 39, which need two
  // 32-bit mask words; n of zero or less leaves the device without channels.
  for (int i = 0; i < n; ++i)
    xml += "<channel id=\"voltage" + std::to_string(i) +
           "\" type=\"input\"><scan-element index=\"" + std::to_string(i) + "\" format=\"" +
           format + "\" /></channel>";
  // BufferSize is the only device attribute, and there are no buffer or debug attributes, so any
  // other attribute name is unknown to this device.
  xml += R"(<attribute name="BufferSize" /></device></context>)";
  return xml;
}
