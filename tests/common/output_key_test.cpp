// The key of an output start: its form, the endpoints it names, and how the
// start replies carry it (and read a reply without one).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/endpoints.h"
#include "common/output_write.h"
#include "common/start_reply.h"

namespace {

// Each call yields kOutputKeyDigits lowercase hex digits, and all 64 keys must differ.
TEST(OutputKey, HexDigitsOfItsOwnForEveryStart)
{
    std::set<std::string> keys;
    for (int i = 0; i < 64; ++i) {
        const std::string key = qm_protocol::MakeOutputKey();
        ASSERT_EQ(key.size(), qm_protocol::kOutputKeyDigits);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 64u);
}

// A key is appended as one more comma-separated field after the channel or device, and an empty
// key leaves the name without it. A key that is not a plain path name, such as "../x" or 200
// characters, gives no endpoint at all.
TEST(OutputKey, NamesBothEndpointsOrNeither)
{
    // Everything up to and including the last '/' of the DAC endpoint, so the expected names share
    // its folder.
    const std::string folder = QmDaqTaskDacEndpoint.substr(0, QmDaqTaskDacEndpoint.rfind('/') + 1);
    EXPECT_EQ(qm_protocol::OutputDataEndpoint("t", "dev1", "AOUT0", "0123456789ab"),
              folder + "QmDaqTaskDac,t,dev1,AOUT0,0123456789ab");
    EXPECT_EQ(qm_protocol::OutputResultEndpoint("t", "dev1", "0123456789ab"),
              folder + "QmDaqTaskResultDac,t,dev1,0123456789ab");
    EXPECT_EQ(qm_protocol::OutputDataEndpoint("t", "dev1", "AOUT0", ""), folder + "QmDaqTaskDac,t,dev1,AOUT0");
    EXPECT_EQ(qm_protocol::OutputResultEndpoint("t", "dev1", ""), folder + "QmDaqTaskResultDac,t,dev1");
    // The key is a name of the path like the others.
    EXPECT_EQ(qm_protocol::OutputDataEndpoint("t", "dev1", "AOUT0", "../x"), std::nullopt);
    EXPECT_EQ(qm_protocol::OutputResultEndpoint("t", "dev1", std::string(200, 'a')), std::nullopt);
}

// The key is a third member of the device reply and of each entry in the compact dac_info JSON; an
// entry with an empty key writes none.
TEST(OutputKey, StartRepliesCarryIt)
{
    DeviceStartReply device{"dev1", "AOUT0"};
    device.key = "00ff00ff00ff";
    EXPECT_EQ(WriteDeviceStartReply(device),
              "{\n    \"device\": \"dev1\",\n    \"channels\": \"AOUT0\",\n    \"key\": \"00ff00ff00ff\"\n}\n");
    EXPECT_EQ(ReadDeviceStartReply(WriteDeviceStartReply(device)).key, device.key);

    const DacStartInfo dac{{{"dev0", "AOUT0,AOUT1", "0123456789ab"}, {"dev1", "AOUT0"}}};
    EXPECT_EQ(WriteDacInfo(dac), R"({"device_channels":[{"device":"dev0","channels":"AOUT0,AOUT1",)"
                                 R"("key":"0123456789ab"},{"device":"dev1","channels":"AOUT0"}]})");
    // A task reply with no adc part must survive writing and reading unchanged.
    const TaskStartReply reply{std::nullopt, dac};
    EXPECT_EQ(ReadTaskStartReply(WriteTaskStartReply(reply)), reply);

    // A daemon that gives no key: the entries read as before.
    const TaskStartReply old = ReadTaskStartReply(
        "{\"adc_info\": \"\", \"dac_info\": "
        "\"{\\\"device_channels\\\":[{\\\"device\\\":\\\"dev1\\\",\\\"channels\\\":\\\"AOUT0\\\"}]}\"}");
    ASSERT_TRUE(old.dac.has_value());
    ASSERT_EQ(old.dac->device_channels.size(), 1u);
    // A missing key reads as an empty string, so an older reply equals an entry built with "".
    EXPECT_EQ(old.dac->device_channels[0], (DeviceChannelList{"dev1", "AOUT0", ""}));
}

}  // namespace
