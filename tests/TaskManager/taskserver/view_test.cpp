// The online device view: records from device events, free channels, and
// sampling settings read from a device's configuration endpoint.
#include "tests/fixtures/test_contexts.h"
#include "TaskManager/taskserver/QmDaqOnlineDeviceInfoManager.h"
#include "common/coded_error.h"
#include "common/global_task_event.h"
#include "common/invoke_result.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_reply_server.h"
#include "tests/fixtures/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

using namespace qm_test;

namespace {

// Builds a device-add event at the loopback URI with id "abc123". A part given as nullopt is left
// out of the event. The input part carries 1 and 1000000, which the first test reads back as
// sampling_size_min and sampling_size_max.
DeviceAddEvent AddEvent(const std::string& name, std::optional<std::string> adc, std::optional<std::string> dac,
                        const std::string& model = "qm2000")
{
    std::optional<AdcEventInfo> adc_info;
    if (adc) {
        adc_info = AdcEventInfo{*adc, 1, 1000000};
    }
    std::optional<DacEventInfo> dac_info;
    if (dac) {
        dac_info = DacEventInfo{*dac};
    }
    return {name, "ip:127.0.0.1", model, "abc123", adc_info, dac_info};
}

DeviceChannelEvent ChannelEvent(const std::string& name, const std::string& channels)
{
    return {name, "ip:127.0.0.1", channels};
}

DeviceRemoveEvent RemoveEvent(const std::string& name)
{
    return {name, "ip:127.0.0.1"};
}

// Builds the fake configuration server's replies as length plus text, so "1000" becomes {4,
// "1000"}. The map is keyed by the attribute names that the update requests.
std::map<std::string, invoke_result> Settings(const std::string& size, const std::string& frequency,
                                              const std::string& trigger, const std::string& pretrigger)
{
    return {{"SamplingSize", {static_cast<int>(size.size()), size}},
            {"SamplingFrequency", {static_cast<int>(frequency.size()), frequency}},
            {"TriggerMode", {static_cast<int>(trigger.size()), trigger}},
            {"PretriggerSampleSize", {static_cast<int>(pretrigger.size()), pretrigger}}};
}

// gtest builds a new fixture for each test, so each test gets an empty view on the shared
// device-request context and no record carries over between tests.
class TaskServerView : public ::testing::Test {
protected:
    QmDaqOnlineDeviceInfoManager& View() { return view_; }

private:
    QmDaqOnlineDeviceInfoManager view_{qm_test::TestContexts().device_requests};
};

}  // namespace

// Right after an add, the free inputs equal the hardware inputs, and the sampling frequency stays
// 0 until UpdateAdcDeviceInfo reads it.
TEST_F(TaskServerView, DeviceAddStoresBothPartsAndListsFreeChannels)
{
    View().DeviceAdd(AddEvent("dev1", "AIN1,AIN2,DIN1", "AOUT1,AOUT2"));
    const auto info = View().GetDeviceInfo("dev1");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->device_name, "dev1");
    EXPECT_EQ(info->device_uri, "ip:127.0.0.1");
    EXPECT_EQ(info->device_model, "qm2000");
    EXPECT_EQ(info->device_id, "abc123");
    ASSERT_TRUE(info->adc);
    EXPECT_EQ(info->adc->hardware_channels, "AIN1,AIN2,DIN1");
    EXPECT_EQ(info->adc->available_channels, "AIN1,AIN2,DIN1");
    EXPECT_EQ(info->adc->sampling_size_min, 1u);
    EXPECT_EQ(info->adc->sampling_size_max, 1000000u);
    EXPECT_EQ(info->adc->sampling_frequency, 0u);
    ASSERT_TRUE(info->dac);
    EXPECT_EQ(info->dac->hardware_channels, "AOUT1,AOUT2");
    // The listing puts free inputs first, then output hardware channels, each written as
    // device/channel and joined by commas.
    EXPECT_EQ(View().GetChannelsAvailable(), "dev1/AIN1,dev1/AIN2,dev1/DIN1,dev1/AOUT1,dev1/AOUT2");
    EXPECT_TRUE(WaitForLogLine("DeviceAdd : \"dev1,ip:127.0.0.1\""));
}

TEST_F(TaskServerView, PartsGivenAsEmptyTextAreAbsent)
{
    View().DeviceAdd(AddEvent("out", std::nullopt, "AOUT1"));
    View().DeviceAdd(AddEvent("none", std::nullopt, std::nullopt));
    EXPECT_FALSE(View().GetDeviceInfo("out")->adc);
    // With no input part, even an empty request is refused, so the check needs the part itself and
    // not only the channels.
    EXPECT_FALSE(View().AreChannelsAvailable("out", {}, true));
    EXPECT_TRUE(View().AreChannelsAvailable("out", {"AOUT1"}, false));
    const auto none = View().GetDeviceInfo("none");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->adc);
    EXPECT_FALSE(none->dac);
    // Neither the device without parts nor the missing input part of "out" adds anything to the
    // listing.
    EXPECT_EQ(View().GetChannelsAvailable(), "out/AOUT1");
}

TEST_F(TaskServerView, AreChannelsAvailableChecksTheRightSet)
{
    View().DeviceAdd(AddEvent("dev1", "AIN1,AIN2,DIN1", "AOUT1"));
    // Narrows dev1's free inputs to AIN1 and DIN1 while its hardware set stays AIN1,AIN2,DIN1, so
    // the cases below can tell the two sets apart.
    View().DeviceAvailableChannelChanged(ChannelEvent("dev1", "AIN1,DIN1"));
    View().DeviceAdd(AddEvent("inonly", "AIN1", std::nullopt));
    struct Case {
        const char* device;
        std::vector<std::string> channels;
        bool adc;
        bool expected;
    };
    // adc=true checks the free input set and adc=false checks the output hardware set. A missing
    // part or a missing record gives false even for an empty channel list.
    const Case cases[] = {
        {"dev1", {"AIN1", "DIN1"}, true, true},
        {"dev1", {"AIN2"}, true, false},   // in the hardware set, taken by a running capture
        {"dev1", {"ain1"}, true, false},   // exact case
        {"dev1", {}, true, true},          // an empty request
        {"dev1", {"AOUT1"}, false, true},  // outputs: the hardware set
        {"dev1", {"AOUT2"}, false, false},
        {"dev1", {"AIN1"}, false, false},
        {"inonly", {}, false, false},  // no output part
        {"ghost", {}, true, false},    // no record
        {"ghost", {}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(View().AreChannelsAvailable(c.device, c.channels, c.adc), c.expected)
            << c.device << " adc=" << c.adc << " first=" << (c.channels.empty() ? "" : c.channels[0]);
    }
}

TEST_F(TaskServerView, SecondDeviceAddReplacesTheRecord)
{
    View().DeviceAdd(AddEvent("dev1", "AIN1,AIN2", "AOUT1"));
    // The fake server answers dev1 from Settings, so the update below stores a sampling frequency
    // of 50000.
    FakeDeviceConfigServer config("dev1", Settings("1000", "50000", "Default", "10"));
    View().UpdateAdcDeviceInfo("dev1");
    View().DeviceAvailableChannelChanged(ChannelEvent("dev1", "AIN1"));
    const auto before = View().GetDeviceInfo("dev1");
    ASSERT_EQ(before->adc->sampling_frequency, 50000u);

    // A second add under the same name drops what was learned since the first. The free list goes
    // back to the new hardware set, the read settings return to 0 and "", and the output part is
    // gone because this event has none.
    View().DeviceAdd(AddEvent("dev1", "AIN1,AIN2,AIN3", std::nullopt, "qm3000"));
    const auto after = View().GetDeviceInfo("dev1");
    EXPECT_EQ(after->device_model, "qm3000");
    EXPECT_EQ(after->adc->available_channels, "AIN1,AIN2,AIN3");
    EXPECT_EQ(after->adc->sampling_frequency, 0u);
    EXPECT_EQ(after->adc->trigger_mode, "");
    EXPECT_FALSE(after->dac);
    EXPECT_EQ(View().GetChannelsAvailable(), "dev1/AIN1,dev1/AIN2,dev1/AIN3");
    // A reader's copy is a snapshot.
    EXPECT_EQ(before->adc->sampling_frequency, 50000u);
    // before still shows the free list as narrowed to AIN1 before the replace.
    EXPECT_EQ(before->adc->available_channels, "AIN1");
    View().DeviceAvailableChannelChanged(ChannelEvent("dev1", "AIN2"));
    // A change after after was taken reaches the stored record but not this earlier copy.
    EXPECT_EQ(after->adc->available_channels, "AIN1,AIN2,AIN3");
}

TEST_F(TaskServerView, RemoveAndChannelEvents)
{
    View().DeviceAdd(AddEvent("a", "AIN1,AIN2", std::nullopt));
    View().DeviceAdd(AddEvent("b", "AIN1", "AOUT1"));
    EXPECT_EQ(View().GetChannelsAvailable(), "a/AIN1,a/AIN2,b/AIN1,b/AOUT1");

    // An empty channel text leaves device a with no free inputs, so all of its entries drop out of
    // the listing.
    View().DeviceAvailableChannelChanged(ChannelEvent("a", ""));
    EXPECT_FALSE(View().AreChannelsAvailable("a", {"AIN1"}, true));
    EXPECT_EQ(View().GetChannelsAvailable(), "b/AIN1,b/AOUT1");
    // The log line shows the old and the new free list.
    EXPECT_TRUE(
        WaitForLogLine("DeviceAvailableChannelChanged : \"device<a,ip:127.0.0.1>\" : { \"AIN1,AIN2\" } -> { \"\" }"));

    // Unknown device, and a device without input part: nothing changes, both
    // texts logged empty.
    View().DeviceAvailableChannelChanged(ChannelEvent("ghost", "AIN1"));
    EXPECT_TRUE(
        WaitForLogLine("DeviceAvailableChannelChanged : \"device<ghost,ip:127.0.0.1>\" : { \"\" } -> { \"\" }"));
    // A channel event for an unknown device creates no record.
    EXPECT_FALSE(View().GetDeviceInfo("ghost"));

    View().DeviceRemoved(RemoveEvent("b"));
    EXPECT_FALSE(View().GetDeviceInfo("b"));
    // With b removed and every input of a taken, nothing is listed, and the result is an empty
    // text.
    EXPECT_EQ(View().GetChannelsAvailable(), "");
    // Removing a device that was never added is still logged.
    View().DeviceRemoved(RemoveEvent("never"));
    EXPECT_TRUE(WaitForLogLine("DeviceRemoved : \"never,ip:127.0.0.1\""));
}

TEST_F(TaskServerView, UpdateAdcDeviceInfoReadsTheFourSettings)
{
    View().DeviceAdd(AddEvent("dev1", "AIN1", std::nullopt));
    // Worked values: "1000.5" reads as 1000, "-1" wraps to UINT64_MAX as stoull does, and
    // "4294967297" (2^32 + 1) kept in 32 bits is 1.
    FakeDeviceConfigServer config("dev1", Settings("1000.5", "-1", "Rising", "4294967297"));
    View().UpdateAdcDeviceInfo("dev1");
    const auto info = View().GetDeviceInfo("dev1");
    EXPECT_EQ(info->adc->sampling_size, 1000u);
    EXPECT_EQ(info->adc->sampling_frequency, UINT64_MAX);
    EXPECT_EQ(info->adc->trigger_mode, "Rising");
    EXPECT_EQ(info->adc->pretrigger_sample_size, 1u);  // cut to 32 bits
    // One request per setting, in this fixed order, each sent as the operation name, a comma, then
    // the attribute.
    EXPECT_EQ(config.Requests(),
              (std::vector<std::string>{
                  "QmDaqGetDeviceAttribute,SamplingSize", "QmDaqGetDeviceAttribute,SamplingFrequency",
                  "QmDaqGetDeviceAttribute,TriggerMode", "QmDaqGetDeviceAttribute,PretriggerSampleSize"}));

    // Without the frequency: not asked for, the stored one stays.
    config.SetAttribute("SamplingFrequency", {3, "abc"});
    // With false as the third argument the frequency is not requested, so the "abc" reply is never
    // parsed and cannot throw. That makes 4 + 3 = 7 requests, with the frequency asked only once.
    View().UpdateAdcDeviceInfo("dev1", QmDaqOnlineDeviceInfoManager::kAttributeRequestTimeoutMs, false);
    EXPECT_EQ(View().GetDeviceInfo("dev1")->adc->sampling_frequency, UINT64_MAX);
    const auto requests = config.Requests();
    EXPECT_EQ(requests.size(), 7u);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "QmDaqGetDeviceAttribute,SamplingFrequency"), 1);
}

TEST_F(TaskServerView, UpdateAdcDeviceInfoFailedRepliesGiveZero)
{
    View().DeviceAdd(AddEvent("dev1", "AIN1", std::nullopt));
    FakeDeviceConfigServer config("dev1", Settings("1000", "5000", "Rising", "10"));
    View().UpdateAdcDeviceInfo("dev1");
    // An error reply counts as empty, giving 0 for a number and "" for the trigger mode, while the
    // other settings in the same update are still stored.
    config.SetAttribute("SamplingFrequency", make_invoke_result(ErrorCode::NoSuchDeviceAttribute));
    config.SetAttribute("TriggerMode", make_invoke_result(ErrorCode::DeviceAttributeEmpty));
    View().UpdateAdcDeviceInfo("dev1");
    const auto info = View().GetDeviceInfo("dev1");
    EXPECT_EQ(info->adc->sampling_size, 1000u);
    EXPECT_EQ(info->adc->sampling_frequency, 0u);
    EXPECT_EQ(info->adc->trigger_mode, "");
    EXPECT_EQ(info->adc->pretrigger_sample_size, 10u);

    // No one answering: every setting times out to 0 / "".
    config.Stop();
    // After Stop nothing answers, and the 50 ms limit per request keeps the four time-outs short.
    View().UpdateAdcDeviceInfo("dev1", 50);
    EXPECT_EQ(View().GetDeviceInfo("dev1")->adc->sampling_size, 0u);
}

TEST_F(TaskServerView, UpdateAdcDeviceInfoNonNumberThrowsAndKeepsTheRecord)
{
    View().DeviceAdd(AddEvent("dev1", "AIN1", std::nullopt));
    FakeDeviceConfigServer config("dev1", Settings("1000", "5000", "Rising", "10"));
    View().UpdateAdcDeviceInfo("dev1");

    // The error names the device, the attribute and the value.
    config.SetAttribute("SamplingFrequency", {3, "abc"});
    // A reply that is not a number throws coded_error InvalidArgument. Its text carries the
    // device, the attribute, the value and the stoull message.
    try {
        View().UpdateAdcDeviceInfo("dev1");
        ADD_FAILURE() << "no exception";
    } catch (const coded_error& e) {
        EXPECT_EQ(e.code(), ErrorCode::InvalidArgument);
        EXPECT_STREQ(e.what(),
                     "device<dev1>, attribute \"SamplingFrequency\" = \"abc\", not a number "
                     "(invalid stoull argument)");
    }
    config.SetAttribute("SamplingFrequency", {5, "5000"});
    // Twenty-one nines exceed 64 bits, so stoull fails as out of range. The test checks only the
    // attribute-and-value part of the message.
    config.SetAttribute("PretriggerSampleSize", {21, "999999999999999999999"});
    try {
        View().UpdateAdcDeviceInfo("dev1");
        ADD_FAILURE() << "no exception";
    } catch (const coded_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"PretriggerSampleSize\" = \"999999999999999999999\""), std::string::npos)
            << e.what();
    }
    // These are the values from the first full update, so both throwing updates left the stored
    // settings as they were.
    const auto info = View().GetDeviceInfo("dev1");
    EXPECT_EQ(info->adc->sampling_size, 1000u);
    EXPECT_EQ(info->adc->sampling_frequency, 5000u);
    EXPECT_EQ(info->adc->pretrigger_sample_size, 10u);
}

TEST_F(TaskServerView, UpdateAdcDeviceInfoSkipsUnknownAndOutputOnlyDevices)
{
    View().DeviceAdd(AddEvent("out", std::nullopt, "AOUT1"));
    FakeDeviceConfigServer config("out", Settings("1", "2", "Default", "3"));
    FakeDeviceConfigServer ghost("ghost", Settings("1", "2", "Default", "3"));
    View().UpdateAdcDeviceInfo("out");
    View().UpdateAdcDeviceInfo("ghost");
    // Neither an output-only device nor a name without a record is asked anything.
    EXPECT_TRUE(config.Requests().empty());
    EXPECT_TRUE(ghost.Requests().empty());
}

TEST_F(TaskServerView, NoLockIsHeldWhileADeviceIsAsked)
{
    View().DeviceAdd(AddEvent("slow", "AIN1", std::nullopt));
    FakeDeviceConfigServer config("slow", Settings("1", "2", "Default", "3"));
    // A silent server holds back its reply, so the update thread blocks inside its first request.
    config.SetSilent(true);
    std::atomic<bool> done{false};
    std::thread update([&] {
        View().UpdateAdcDeviceInfo("slow", 3000);
        done = true;
    });
    // While the device holds the first request, the event handlers and the
    // readers go on.
    ASSERT_TRUE(WaitUntil([&] { return !config.Requests().empty(); }));
    View().DeviceAdd(AddEvent("other", "AIN9", std::nullopt));
    // The add, the channel event and the listing all complete while the update waits, which shows
    // no lock is held on the records during the request.
    View().DeviceAvailableChannelChanged(ChannelEvent("slow", ""));
    EXPECT_EQ(View().GetChannelsAvailable(), "other/AIN9");
    EXPECT_FALSE(done.load());
    config.SetSilent(false);
    // Release answers the held request, letting the update finish.
    config.Release();
    update.join();
    // The update's result lands on the record that the channel event changed while the update was
    // waiting.
    EXPECT_EQ(View().GetDeviceInfo("slow")->adc->sampling_frequency, 2u);
}
