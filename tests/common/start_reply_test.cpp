// The start replies: the exact text the writers give, every reply read back
// as written, and the texts the reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/start_reply.h"

namespace {

// The sampling size maximum and the sampling size are 4294967295, the largest 32-bit unsigned
// value. Sample memory and block size are left unset, and the writer then omits their keys;
// compare the two WriteAdcInfo cases.
const AdcStartInfo kAdc{1, 4294967295ull, 4294967295ull, "Default", 0, {{"dev1", "AIN1,AIN2"}}};

// The device reply is indented JSON with every number written as a string, and block_values is
// omitted when not given. The ADC and DAC descriptions are compact one-line JSON.
TEST(StartReply, WritersGiveTheDaemonsText)
{
    EXPECT_EQ(WriteDeviceStartReply({"dev1", "AIN1,AIN2"}),
              "{\n    \"device\": \"dev1\",\n    \"channels\": \"AIN1,AIN2\"\n}\n");
    EXPECT_EQ(WriteDeviceStartReply({"dev1", "AIN1", 480}),
              "{\n    \"device\": \"dev1\",\n    \"channels\": \"AIN1\",\n    \"block_values\": \"480\"\n}\n");
    EXPECT_EQ(WriteAdcInfo(kAdc), R"({"sampling_size_min":"1","sampling_size_max":"4294967295",)"
                                  R"("sampling_size":"4294967295","trigger_mode":"Default",)"
                                  R"("pretrigger_sample_size":"0",)"
                                  R"("device_channels":[{"device":"dev1","channels":"AIN1,AIN2"}]})");
    EXPECT_EQ(WriteAdcInfo({1, 10, 10, "Posedge", 5, {{"dev1", "AIN1"}}, 1048576, 100}),
              R"({"sampling_size_min":"1","sampling_size_max":"10","sampling_size":"10",)"
              R"("trigger_mode":"Posedge","pretrigger_sample_size":"5","sample_memory":"1048576","block_size":"100",)"
              R"("device_channels":[{"device":"dev1","channels":"AIN1"}]})");
    // adc_info holds the compact ADC JSON as a string value, so its quotes are escaped again. A
    // missing part is written as "".
    EXPECT_EQ(WriteTaskStartReply({kAdc, std::nullopt}),
              "{\n"
              R"(    "adc_info": "{\"sampling_size_min\":\"1\",\"sampling_size_max\":\"4294967295\",)"
              R"(\"sampling_size\":\"4294967295\",\"trigger_mode\":\"Default\",\"pretrigger_sample_size\":\"0\",)"
              R"(\"device_channels\":[{\"device\":\"dev1\",\"channels\":\"AIN1,AIN2\"}]}",)"
              "\n"
              R"(    "dac_info": "")"
              "\n}\n");
    // The "/" in the device name "a/b" is written as "\/".
    EXPECT_EQ(WriteDacInfo({{{"a/b", "AOUT1"}, {"c", "AOUT1,AOUT2"}}}),
              R"({"device_channels":[{"device":"a\/b","channels":"AOUT1"},{"device":"c","channels":"AOUT1,AOUT2"}]})");
    EXPECT_EQ(WriteTaskStartReply({}), "{\n    \"adc_info\": \"\",\n    \"dac_info\": \"\"\n}\n");
}

// Every reply written must read back equal, including an empty reply, each part alone, and values
// at their numeric limits.
TEST(StartReply, WhatIsWrittenReadsBack)
{
    const std::vector<TaskStartReply> replies = {
        {},
        {kAdc, std::nullopt},
        {std::nullopt, DacStartInfo{{{"dev0", "AOUT0,AOUT1"}, {"dev1", "AOUT0"}}}},
        // Texts the writer escapes twice, limits of the numbers, an empty
        // channel text.
        {AdcStartInfo{
             0, UINT64_MAX, 7, "Po\"s\\edge/\n", UINT32_MAX, {{"d\"ev", ""}, {"\xC3\xA4/x", "AIN0"}}, 1, UINT64_MAX},
         DacStartInfo{{{"dev0", "AOUT0"}}}},
    };
    // The trace prints the written text, so a failure shows exactly what the reader was given.
    for (const auto& reply : replies) {
        const std::string text = WriteTaskStartReply(reply);
        SCOPED_TRACE(text);
        EXPECT_EQ(ReadTaskStartReply(text), reply);
    }
    // A device reply with an empty channel text, and one with the largest 64-bit block_values,
    // must also read back.
    for (const DeviceStartReply& device : {DeviceStartReply{"dev0", "AIN1,DIN1", 1}, DeviceStartReply{"a\"/b", ""},
                                           DeviceStartReply{"dev0", "AOUT1", UINT64_MAX}}) {
        const DeviceStartReply read = ReadDeviceStartReply(WriteDeviceStartReply(device));
        EXPECT_EQ(read.device, device.device);
        EXPECT_EQ(read.channels, device.channels);
        EXPECT_EQ(read.block_values, device.block_values);
    }
}

// The reader throws on any text that differs from what the writers produce.
TEST(StartReply, ReaderRefusesWhatTheWriterNeverGives)
{
    const std::string good_adc = WriteAdcInfo(kAdc);
    // Builds a task reply from the empty one and splices each description between the two quotes
    // of its empty value. The offset 13 is the length of '"adc_info": "' (and of '"dac_info": "'),
    // so the text lands right after the opening quote. Only quotes are escaped, which is enough
    // for the spliced texts used here.
    const auto outer = [](const std::string& adc, const std::string& dac) {
        TaskStartReply none;
        std::string text = WriteTaskStartReply(none);
        // Put the descriptions in as the writer would have escaped them.
        const auto escape = [](const std::string& s) {
            std::string out;
            for (char c : s)
                out += c == '"' ? std::string("\\\"") : std::string(1, c);
            return out;
        };
        text.replace(text.find("\"adc_info\": \"\"") + 13, 0, escape(adc));
        text.replace(text.find("\"dac_info\": \"\"") + 13, 0, escape(dac));
        return text;
    };
    // The spliced good text must read back as kAdc, so the refusals below come from their edits
    // and not from the splicing.
    ASSERT_EQ(ReadTaskStartReply(outer(good_adc, "")), (TaskStartReply{kAdc, std::nullopt}));
    // Replaces the first occurrence of from in the good ADC text and then splices the result in.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good_adc;
        text.replace(text.find(from), from.size(), to);
        return outer(text, "");
    };
    // Refused: a non-number, a negative size, a pretrigger of 4294967296 (one past the 32-bit
    // limit), a number with a trailing space, a missing trigger_mode, and a bad block_size.
    const std::vector<std::string> bad = {
        "not json",
        "{\"adc_info\":\"\"}",  // no "dac_info"
        outer("{broken", ""),
        outer("", "{\"device_channels\":[{\"device\":\"d\"}]}"),  // no "channels"
        with("\"sampling_size_min\":\"1\"", "\"sampling_size_min\":\"x\""),
        with("\"sampling_size\":\"4294967295\"", "\"sampling_size\":\"-1\""),
        with("\"pretrigger_sample_size\":\"0\"", "\"pretrigger_sample_size\":\"4294967296\""),
        with("\"sampling_size_max\":\"4294967295\"", "\"sampling_size_max\":\"12 \""),
        with("\"trigger_mode\":\"Default\",", ""),
        with("\"pretrigger_sample_size\":\"0\",", "\"pretrigger_sample_size\":\"0\",\"block_size\":\"x\","),
    };
    for (const auto& text : bad)
        EXPECT_ANY_THROW(ReadTaskStartReply(text)) << text;

    // Nothing, or a description without members, is no part.
    EXPECT_EQ(ReadTaskStartReply(""), TaskStartReply{});
    // Empty descriptions "{}" count as absent parts, just like an empty text.
    EXPECT_EQ(ReadTaskStartReply(outer("{}", "{}")), TaskStartReply{});

    // The device reader refuses plain text, a missing device or channels field, and a negative
    // block_values.
    for (const std::string text : {"success.", "{\"device\":\"d\"}", "{\"channels\":\"AIN1\"}",
                                   "{\"device\":\"d\",\"channels\":\"AIN1\",\"block_values\":\"-1\"}"})
        EXPECT_ANY_THROW(ReadDeviceStartReply(text)) << text;
}

}  // namespace
