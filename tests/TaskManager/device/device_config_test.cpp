// Attribute catalogue and attribute servers of a device's input and output
// parts, served over "inproc://adc_config,{}" / "inproc://dac_config,{}".
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/CollectData.h"
#include "TaskManager/device/QmDeviceConfiger.h"
#include "TaskManager/device/QmDeviceInfo.h"
#include "tests/fixtures/test_contexts.h"
#include "common/invoke_result.h"
#include "iio/iio.h"
#include "iio/iiopp.h"
#include "tests/fixtures/task_server_client.h"
#include "tests/fixtures/test_env.h"
#include "tools/simdev/simdev.h"
#include "tools/testsupport/sim_fixture.h"

namespace {

// Only name and value are set. Callers change allowed, read_error or read_only on the returned
// spec afterwards.
simdev::AttrSpec Attr(std::string name, std::string value)
{
    simdev::AttrSpec a;
    a.name = std::move(name);
    a.value = std::move(value);
    return a;
}

simdev::ChannelSpec Channel(std::string name, bool output, std::vector<simdev::AttrSpec> attrs)
{
    simdev::ChannelSpec c;
    // The id is copied before the name is moved from, so both fields hold the channel name.
    // Swapping these two lines would leave the id empty.
    c.id = name;
    c.name = std::move(name);
    c.output = output;
    c.attrs = std::move(attrs);
    return c;
}

// A device whose parts hold every kind of name the catalogue sorts.
simdev::SimDeviceConfig TestConfig()
{
    // The configuration from MakeConfig is kept, but its parts are replaced by the two built
    // below.
    simdev::SimDeviceConfig config = simdev::MakeConfig(simdev::Profile::Default, "qm100");
    config.devices.clear();

    simdev::DeviceSpec adc;
    adc.id = "iio:device0";
    // PartIndex finds parts by the "_adc" and "_dac" substrings, so the names must keep them.
    adc.name = "qm100_adc";
    // With this allowed list, writing "5V" succeeds, while "2V" and the whole value "5V,1V" are
    // refused by the device with Invalid argument.
    simdev::AttrSpec range = Attr("InputRange", "10V");
    range.allowed = {"10V", "5V", "1V"};
    // AIN0 mixes names the catalogue lists (ScaleMultiplier, InputRange), one it accepts but does
    // not list (CalibrationGain), and ones it refuses (Save, raw, Scale.Divisor). AIN1's Comment
    // takes values with commas, and DIN1 has no attributes at all.
    adc.channels = {
        Channel("AIN0", false,
                {Attr("ScaleMultiplier", "10"), range, Attr("CalibrationGain", "1.000000"), Attr("Save", "0"),
                 Attr("raw", "0"), Attr("Scale.Divisor", "2")}),
        Channel("AIN1", false, {Attr("ScaleMultiplier", "20"), Attr("Comment", "none")}),
        Channel("DIN1", false, {}),
    };
    simdev::AttrSpec fails = Attr("ReadFails", "x");
    // A read of this attribute fails with EIO, which the configer passes on as IioError
    // "Input/output error".
    fails.read_error = -EIO;
    simdev::AttrSpec read_only = Attr("ReadOnlyThing", "7");
    // A write to this attribute fails with "Permission denied".
    read_only.read_only = true;
    // Only six of these eleven names end up in the catalogue, in this order. BufferSize, A.B.C,
    // sampling_frequency, 9Lives and Lower_Case are left out. "Attributes" is a real attribute
    // whose name is also a catalogue request, and Network's value holds a comma.
    adc.attrs = {Attr("BufferSize", "0x100000"),
                 Attr("SamplingSize", "1000"),
                 Attr("Dio1.0Mode", "DigitalInput"),
                 Attr("A.B.C", "1"),
                 Attr("sampling_frequency", "48000"),
                 Attr("Network", "192.168.1.10,255.255.255.0"),
                 Attr("Attributes", "real attribute"),
                 fails,
                 read_only,
                 Attr("9Lives", "1"),
                 Attr("Lower_Case", "1")};

    simdev::DeviceSpec dac;
    dac.id = "iio:device1";
    dac.name = "qm100_dac";
    // There is one 16-bit output channel. Of the part's attributes, only AoutResolution is listed.
    simdev::ChannelSpec aout = Channel("AOUT0", true, {Attr("ScaleDivisor", "32768"), Attr("Waveout", "Disable")});
    aout.bits = 16;
    aout.storage = 16;
    dac.channels = {aout};
    dac.attrs = {Attr("BufferSize", "0x100000"), Attr("AoutResolution", "16")};

    config.devices = {adc, dac};
    return config;
}

// This is the adc part's expected catalogue text, 66 characters long, which is the code its
// catalogue requests carry.
const char kAdcAttributes[] = "SamplingSize,Dio1.0Mode,Network,Attributes,ReadFails,ReadOnlyThing";

// First IIO device whose name contains part.
unsigned PartIndex(const std::shared_ptr<iiopp::Context>& context, const char* part)
{
    // Devices are searched in index order and the first name containing part wins; devices without
    // a name are skipped.
    for (unsigned i = 0; i < context->devices_count(); ++i) {
        const char* name = context->device(i)->name();
        if (name && std::string(name).find(part) != std::string::npos) return i;
    }
    // The failure is recorded and 0 is returned, so the test goes on and fails on its own checks.
    ADD_FAILURE() << "no part " << part;
    return 0;
}

std::shared_ptr<QmDeviceInfo> MakeInfo(const std::shared_ptr<iiopp::Context>& context, unsigned index)
{
    // Builds the catalogue straight from the IIO device: its attributes first, then its channels.
    auto info = std::make_shared<QmDeviceInfo>();
    auto device = context->device(index);
    info->SetDeviceAttributes(*device);
    info->SetChannels(*device);
    return info;
}

// The reply text to one request, as it came ("" for none).
std::string Request(const std::string& endpoint, const std::string& request)
{
    // The configers bind inproc endpoints, so the request must use the same device_requests
    // context.
    return qm_test::RawRequest(*qm_test::TestContexts().device_requests, endpoint, request);
}

std::string Json(int code, const std::string& message)
{
    // Serialized the same way as the servers' replies, so string equality compares both the code
    // and the message exactly.
    return to_json_format_string({code, message});
}

// Both parts of a simulated device on loopback, each behind its configer.
class DeviceConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        device_ = std::make_unique<simdev::SimDevice>(TestConfig());
        // Port 0 lets the simulator pick a free port, which Start returns; a non-positive value
        // means it did not start.
        int port = device_->Start("127.0.0.1", 0);
        ASSERT_GT(port, 0);
        uri_ = "ip:127.0.0.1:" + std::to_string(port);
        context_ = iiopp::create_context_from_uri(uri_);
        adc_index_ = PartIndex(context_, "_adc");
        dac_index_ = PartIndex(context_, "_dac");
        adc_info_ = MakeInfo(context_, adc_index_);
        dac_info_ = MakeInfo(context_, dac_index_);
        adc_ = std::make_unique<QmDeviceConfiger>(qm_test::TestContexts().device_requests, "dev1", uri_, context_,
                                                  adc_index_, adc_info_, QmDeviceConfiger::kInputPart);
        dac_ = std::make_unique<QmDeviceConfiger>(qm_test::TestContexts().device_requests, "dev1", uri_, context_,
                                                  dac_index_, dac_info_, QmDeviceConfiger::kOutputPart);
        adc_->Start();
        dac_->Start();
    }
    // The configers are stopped and freed before the context they read through is dropped, and the
    // simulated device is stopped last.
    void TearDown() override
    {
        if (adc_) adc_->Stop();
        if (dac_) dac_->Stop();
        adc_.reset();
        dac_.reset();
        context_.reset();
        if (device_) device_->Stop();
    }

    // What the IIO library itself answers for a read: the count the configer passes on.
    int LibraryReadCount(unsigned part, const char* channel, const char* attr)
    {
        // Uses the C API directly and returns its byte count for the read, or its negative error.
        char buffer[4096] = {};
        iio_device* dev = iio_context_get_device(context_->get(), part);
        if (!channel) return static_cast<int>(iio_device_attr_read(dev, attr, buffer, sizeof buffer));
        // The third argument looks up an output channel, true only for the dac part.
        iio_channel* ch = iio_device_find_channel(dev, channel, part == dac_index_);
        return static_cast<int>(iio_channel_attr_read(ch, attr, buffer, sizeof buffer));
    }

    std::unique_ptr<simdev::SimDevice> device_;
    std::string uri_;
    std::shared_ptr<iiopp::Context> context_;
    unsigned adc_index_ = 0;
    unsigned dac_index_ = 0;
    std::shared_ptr<QmDeviceInfo> adc_info_;
    std::shared_ptr<QmDeviceInfo> dac_info_;
    std::unique_ptr<QmDeviceConfiger> adc_;
    std::unique_ptr<QmDeviceConfiger> dac_;
};

// A case with this code has it replaced by the library's own count before the comparison.
constexpr int kReadCount = 1 << 30;  // stands for "the library's byte count of this read"

// output_part selects the dac endpoint instead of the adc one. code and message are the reply
// expected for request.
struct RequestCase {
    bool output_part;
    std::string request;
    int code;
    std::string message;
};

}  // namespace

TEST(DeviceConfigFilter, NameFilterIsTheProductsCamelCase)
{
    // One or more capitals, then any run of a lowercase letter or digit, each optionally followed
    // by capitals. "Dio10Mode" matches this pattern, while "Dio1.0Mode", "a", "" and "Ab-c" do
    // not.
    const std::regex reference("^[A-Z]+([a-z0-9][A-Z]*)*$");
    for (const std::string name :
         {"SamplingSize", "A", "AB", "InputRange", "Dio10Mode", "X9", "AOUT0", "a", "", "9Lives", "Lower_Case",
          "sampling_frequency", "Dio1.0Mode", "Ab-c", "Ab c", "\xC3\x84rger", "Abc\n"}) {
        // regex_match must cover the whole name, so a trailing newline or a leading non-ASCII byte
        // also fails.
        EXPECT_EQ(PassesAttributeNameFilter(name), std::regex_match(name, reference)) << name;
    }
    // Only the filter is checked here. A run of 100000 capitals is accepted, as the pattern
    // allows.
    EXPECT_TRUE(PassesAttributeNameFilter(std::string(100000, 'A')));  // long names are no problem
}

TEST_F(DeviceConfig, CatalogueListsTheProductNames)
{
    EXPECT_EQ(adc_info_->attributes_text, kAdcAttributes);
    EXPECT_EQ(adc_info_->attributes.size(), 6u);
    // The catalogue holds "Dio1.0Mode" although that name fails the filter as written, while
    // "A.B.C" and "BufferSize" are not held.
    EXPECT_TRUE(adc_info_->HasAttribute("Dio1.0Mode"));
    EXPECT_FALSE(adc_info_->HasAttribute("BufferSize"));
    EXPECT_FALSE(adc_info_->HasAttribute("A.B.C"));
    EXPECT_EQ(adc_info_->channels_text, "AIN0,AIN1,DIN1");
    EXPECT_EQ(adc_info_->channels, (std::vector<std::string>{"AIN0", "AIN1", "DIN1"}));
    // The index is the channel's position in the list. The lookup is case-sensitive and gives -1
    // for an unknown name.
    EXPECT_EQ(adc_info_->GetChannelIndex("AIN1"), 1);
    EXPECT_EQ(adc_info_->GetChannelIndex("ain1"), -1);
    EXPECT_EQ(adc_info_->GetChannelAttributes("AIN0"), "ScaleMultiplier,InputRange");
    // An empty text means both a channel with no listed attributes and an unknown channel.
    EXPECT_EQ(adc_info_->GetChannelAttributes("DIN1"), "");
    EXPECT_EQ(adc_info_->GetChannelAttributes("AIN7"), "");
    // CalibrationGain can be used though it is not in AIN0's list.
    EXPECT_TRUE(adc_info_->ChannelHasAttribute("AIN0", "CalibrationGain"));
    EXPECT_FALSE(adc_info_->ChannelHasAttribute("AIN0", "Save"));
    EXPECT_FALSE(adc_info_->ChannelHasAttribute("AIN0", "Scale.Divisor"));  // no dot removal for channels
    EXPECT_FALSE(adc_info_->ChannelHasAttribute("AIN9", "ScaleMultiplier"));
    // The dac part leaves BufferSize out as well, so its catalogue is just AoutResolution.
    EXPECT_EQ(dac_info_->attributes_text, "AoutResolution");
    EXPECT_EQ(dac_info_->channels_text, "AOUT0");
    EXPECT_EQ(dac_info_->GetChannelAttributes("AOUT0"), "ScaleDivisor,Waveout");
}

// The cases run in order, so later reads see earlier writes. Catalogue answers carry the text's
// length: "AIN0,AIN1,DIN1" gives 14. Successful writes carry the value's length plus one: "2000"
// gives 5, "5V" gives 3, "Enable" gives 7.
TEST_F(DeviceConfig, RequestsAnswerTheirCodesAndValues)
{
    const std::string net = "192.168.1.10,255.255.255.0";
    // A value is every field after the name, joined back with their commas. It is refused as empty
    // only when its first field is empty: "Comment,a,,b," is written whole, but "SamplingSize,,5"
    // and "Comment,,x" are refused. "Attributes" and the "Aout" forms answer from the catalogue,
    // and extra fields after a read's name are ignored.
    const std::vector<RequestCase> cases = {
        // device attribute reads
        {false, "QmDaqGetDeviceAttribute", Code(ErrorCode::ArgumentEmpty), "argument is empty."},
        {false, "QmDaqGetDeviceAttribute,Attributes", 66, kAdcAttributes},  // the catalogue wins
        {false, "QmDaqGetDeviceAttribute,AoutAttributes", 66, kAdcAttributes},
        {false, "QmDaqGetDeviceAttribute,Channels", 14, "AIN0,AIN1,DIN1"},
        {false, "QmDaqGetDeviceAttribute,AoutChannels", 14, "AIN0,AIN1,DIN1"},
        {false, "QmDaqGetDeviceAttribute,Address", static_cast<int>(uri_.size()), uri_},
        {false, "QmDaqGetDeviceAttribute,attributes", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {false, "QmDaqGetDeviceAttribute,BufferSize", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {false, "QmDaqGetDeviceAttribute,A.B.C", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {false, "QmDaqGetDeviceAttribute,sampling_frequency", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {false, "QmDaqGetDeviceAttribute,SamplingSize", kReadCount, "1000"},
        {false, "QmDaqGetDeviceAttribute,SamplingSize,extra", kReadCount, "1000"},
        {false, "QmDaqGetDeviceAttribute,Dio1.0Mode", kReadCount, "DigitalInput"},
        {false, "QmDaqGetDeviceAttribute,Network", kReadCount, net},
        {false, "QmDaqGetDeviceAttribute,ReadFails", Code(ErrorCode::IioError),
         "iiopp::error, iio_device_attr_read: Input/output error"},
        // device attribute writes
        {false, "QmDaqSetDeviceAttribute", Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {false, "QmDaqSetDeviceAttribute,SamplingSize", Code(ErrorCode::ArgumentCountMismatch),
         "argument number not match."},
        {false, "QmDaqSetDeviceAttribute,Nope,1", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {false, "QmDaqSetDeviceAttribute,BufferSize,1", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {false, "QmDaqSetDeviceAttribute,Channels,1", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {false, "QmDaqSetDeviceAttribute,Nope,", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {false, "QmDaqSetDeviceAttribute,SamplingSize,", Code(ErrorCode::DeviceAttributeEmpty),
         "device attribute is empty."},
        {false, "QmDaqSetDeviceAttribute,SamplingSize,,5", Code(ErrorCode::DeviceAttributeEmpty),
         "device attribute is empty."},
        {false, "QmDaqSetDeviceAttribute,Network,10.0.0.2,255.0.0.0", 19, "success"},
        {false, "QmDaqGetDeviceAttribute,Network", kReadCount, "10.0.0.2,255.0.0.0"},
        {false, "QmDaqSetDeviceAttribute,SamplingSize,2000", 5, "success"},
        {false, "QmDaqGetDeviceAttribute,SamplingSize", kReadCount, "2000"},
        {false, "QmDaqSetDeviceAttribute,ReadOnlyThing,1", Code(ErrorCode::IioError),
         "iiopp::error, iio_device_attr_write: Permission denied"},
        // channel attribute reads
        {false, "QmDaqGetDeviceChannelAttribute", Code(ErrorCode::ArgumentCountMismatch), "argument number not match."},
        {false, "QmDaqGetDeviceChannelAttribute,AIN0", Code(ErrorCode::ArgumentCountMismatch),
         "argument number not match."},
        {false, "QmDaqGetDeviceChannelAttribute,CHANNELS,anything", 14, "AIN0,AIN1,DIN1"},
        {false, "QmDaqGetDeviceChannelAttribute,AOUTCHANNELS,", 14, "AIN0,AIN1,DIN1"},
        {false, "QmDaqGetDeviceChannelAttribute,Channels,Attributes", Code(ErrorCode::NoSuchChannel),
         "device has no such channel."},
        {false, "QmDaqGetDeviceChannelAttribute,ain0,ScaleMultiplier", Code(ErrorCode::NoSuchChannel),
         "device has no such channel."},
        {false, "QmDaqGetDeviceChannelAttribute,AOUT0,Attributes", Code(ErrorCode::NoSuchChannel),
         "device has no such channel."},
        {false, "QmDaqGetDeviceChannelAttribute,AIN0,Attributes", 26, "ScaleMultiplier,InputRange"},
        {false, "QmDaqGetDeviceChannelAttribute,DIN1,Attributes", 0, ""},
        {false, "QmDaqGetDeviceChannelAttribute,AIN0,Save", Code(ErrorCode::NoSuchChannelAttribute),
         "channel has no such attribute."},
        {false, "QmDaqGetDeviceChannelAttribute,AIN0,raw", Code(ErrorCode::NoSuchChannelAttribute),
         "channel has no such attribute."},
        {false, "QmDaqGetDeviceChannelAttribute,AIN0,scalemultiplier", Code(ErrorCode::NoSuchChannelAttribute),
         "channel has no such attribute."},
        {false, "QmDaqGetDeviceChannelAttribute,AIN1,InputRange", Code(ErrorCode::NoSuchChannelAttribute),
         "channel has no such attribute."},
        {false, "QmDaqGetDeviceChannelAttribute,AIN0,ScaleMultiplier", kReadCount, "10"},
        {false, "QmDaqGetDeviceChannelAttribute,AIN0,CalibrationGain", kReadCount, "1.000000"},
        // channel attribute writes
        {false, "QmDaqSetDeviceChannelAttribute,AIN0,InputRange", Code(ErrorCode::ArgumentCountMismatch),
         "argument number not match."},
        {false, "QmDaqSetDeviceChannelAttribute,AIN9,InputRange,5V", Code(ErrorCode::NoSuchChannel),
         "device has no such channel."},
        {false, "QmDaqSetDeviceChannelAttribute,AIN0,Save,1", Code(ErrorCode::NoSuchChannelAttribute),
         "channel has no such attribute."},
        {false, "QmDaqSetDeviceChannelAttribute,AIN0,Attributes,1", Code(ErrorCode::NoSuchChannelAttribute),
         "channel has no such attribute."},
        {false, "QmDaqSetDeviceChannelAttribute,AIN0,InputRange,", Code(ErrorCode::ChannelAttributeEmpty),
         "channel attribute is empty."},
        {false, "QmDaqSetDeviceChannelAttribute,AIN0,InputRange,5V", 3, "success"},
        {false, "QmDaqGetDeviceChannelAttribute,AIN0,InputRange", kReadCount, "5V"},
        // a value that holds commas is written whole
        {false, "QmDaqSetDeviceChannelAttribute,AIN0,InputRange,5V,1V", Code(ErrorCode::IioError),
         "iiopp::error, iio_channel_attr_write: Invalid argument"},
        {false, "QmDaqSetDeviceChannelAttribute,AIN1,Comment,a,,b,", 6, "success"},
        {false, "QmDaqGetDeviceChannelAttribute,AIN1,Comment", kReadCount, "a,,b,"},
        {false, "QmDaqSetDeviceChannelAttribute,AIN1,Comment,,x", Code(ErrorCode::ChannelAttributeEmpty),
         "channel attribute is empty."},
        {false, "QmDaqSetDeviceChannelAttribute,AIN0,CalibrationGain,1.5", 4, "success"},
        {false, "QmDaqSetDeviceChannelAttribute,AIN0,InputRange,2V", Code(ErrorCode::IioError),
         "iiopp::error, iio_channel_attr_write: Invalid argument"},
        {false, "QmDaqNoSuchRequest,AIN0", Code(ErrorCode::NoSuchApi), "no such api."},
        {false, "qmdaqgetdeviceattribute,Address", Code(ErrorCode::NoSuchApi), "no such api."},
        // the output part answers the same forms with its own data
        {true, "QmDaqGetDeviceAttribute,AoutAttributes", 14, "AoutResolution"},
        {true, "QmDaqGetDeviceAttribute,Attributes", 14, "AoutResolution"},
        {true, "QmDaqGetDeviceAttribute,AoutChannels", 5, "AOUT0"},
        {true, "QmDaqGetDeviceAttribute,AoutAddress", static_cast<int>(uri_.size()), uri_},
        {true, "QmDaqGetDeviceAttribute,AoutResolution", kReadCount, "16"},
        {true, "QmDaqGetDeviceAttribute,SamplingSize", Code(ErrorCode::NoSuchDeviceAttribute),
         "device has no such attribute."},
        {true, "QmDaqGetDeviceChannelAttribute,AOUTCHANNELS,x", 5, "AOUT0"},
        {true, "QmDaqGetDeviceChannelAttribute,CHANNELS,x", 5, "AOUT0"},
        {true, "QmDaqGetDeviceChannelAttribute,AOUT0,Attributes", 20, "ScaleDivisor,Waveout"},
        {true, "QmDaqGetDeviceChannelAttribute,AIN0,Attributes", Code(ErrorCode::NoSuchChannel),
         "device has no such channel."},
        {true, "QmDaqSetDeviceChannelAttribute,AOUT0,Waveout,Enable", 7, "success"},
    };
    // These are the names the configers bound for device "dev1".
    const std::string adc_endpoint = "inproc://adc_config,dev1";
    const std::string dac_endpoint = "inproc://dac_config,dev1";
    for (const auto& c : cases) {
        int code = c.code;
        // The request is split into fields, so
        // "QmDaqGetDeviceChannelAttribute,AIN0,ScaleMultiplier" reads channel AIN0's
        // ScaleMultiplier through the library. The read happens at this point in the loop, so it
        // sees the same value as the configer.
        if (code == kReadCount) {
            // the request text's fields: operation, (channel,) attribute
            std::vector<std::string> f;
            std::stringstream s(c.request);
            for (std::string field; std::getline(s, field, ',');)
                f.push_back(field);
            unsigned part = c.output_part ? dac_index_ : adc_index_;
            code = f[0] == "QmDaqGetDeviceAttribute" ? LibraryReadCount(part, nullptr, f[1].c_str())
                                                     : LibraryReadCount(part, f[1].c_str(), f[2].c_str());
            // A failed library read would leave no count to expect, so the case stops here.
            ASSERT_GT(code, 0) << c.request;
        }
        EXPECT_EQ(Request(c.output_part ? dac_endpoint : adc_endpoint, c.request), Json(code, c.message)) << c.request;
    }

    // What the writes left on the device: the values with their commas.
    EXPECT_EQ(device_->Attr("qm100_adc", "Network"), "10.0.0.2,255.0.0.0");
    EXPECT_EQ(device_->ChannelAttr("qm100_adc", "AIN0", "InputRange"), "5V");
    EXPECT_EQ(device_->ChannelAttr("qm100_adc", "AIN1", "Comment"), "a,,b,");
    EXPECT_EQ(device_->ChannelAttr("qm100_adc", "AIN0", "CalibrationGain"), "1.5");
    EXPECT_EQ(device_->ChannelAttr("qm100_dac", "AOUT0", "Waveout"), "Enable");
    // The catalogue answered every "Attributes" request, and the real attribute of that name keeps
    // its value.
    EXPECT_EQ(device_->Attr("qm100_adc", "Attributes"), "real attribute");
}

TEST_F(DeviceConfig, LogsNamedAfterTheDeviceAndPart)
{
    // Each request covers one log form: a read of an unknown name, a write of one, a failing read
    // and a refused channel write. The last is the dac part's received-request line.
    Request("inproc://adc_config,dev1", "QmDaqGetDeviceAttribute,Nope");
    Request("inproc://adc_config,dev1", "QmDaqSetDeviceAttribute,Nope2,1");
    Request("inproc://adc_config,dev1", "QmDaqGetDeviceAttribute,ReadFails");
    Request("inproc://adc_config,dev1", "QmDaqSetDeviceChannelAttribute,AIN0,InputRange,2V");
    Request("inproc://dac_config,dev1", "QmDaqGetDeviceAttribute,Address");
    const std::string log = qm_test::ReadDaemonLog();
    const std::string dev = "device<dev1," + uri_ + ">";
    EXPECT_NE(log.find(dev + ", attrName<Nope>, read, device has no such attribute."), std::string::npos);
    EXPECT_EQ(log.find("attrName<Nope2>"), std::string::npos);  // writes of unknown names are not logged
    EXPECT_NE(log.find(dev + ", attrName<ReadFails>, read, iiopp::error, msg = \"iio_device_attr_read: "
                             "Input/output error\""),
              std::string::npos);
    EXPECT_NE(log.find(dev + ", channel<AIN0>, attrName<InputRange>, write, iiopp::error, msg = "
                             "\"iio_channel_attr_write: Invalid argument\""),
              std::string::npos);
    // The dac configer's received-request line names the part with ",dac" inside the quoted device
    // text.
    EXPECT_NE(log.find("\"device<dev1," + uri_ + ",dac>\" recv request : \"QmDaqGetDeviceAttribute,Address\""),
              std::string::npos);
}

TEST_F(DeviceConfig, ServesSeveralClientsAtOnce)
{
    std::vector<std::thread> clients;
    // Each thread writes only its own slot, so the counts need no locking.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                if (Request("inproc://adc_config,dev1", "QmDaqGetDeviceAttribute,SamplingSize") ==
                    Json(LibraryReadCount(adc_index_, nullptr, "SamplingSize"), "1000"))
                    ++good[t];
            }
        });
    }
    for (auto& c : clients)
        c.join();
    // All 40 requests must get the full, correct reply.
    EXPECT_EQ(good, std::vector<int>(4, 10));
}

TEST(DeviceConfigSetUp, RefusesAnInvalidPartTypeAndAnUnnamedChannel)
{
    simdev::SimDevice device(simdev::MakeConfig(simdev::Profile::UnnamedChannel));
    int port = device.Start("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    const std::string uri = "ip:127.0.0.1:" + std::to_string(port);
    auto context = iiopp::create_context_from_uri(uri);
    unsigned adc = PartIndex(context, "_adc");
    auto info = std::make_shared<QmDeviceInfo>();
    iiopp::Device part = *context->device(adc);
    // Device attributes are read without trouble; only the unnamed channel makes SetChannels
    // throw.
    info->SetDeviceAttributes(part);
    EXPECT_ANY_THROW(info->SetChannels(part));

    // Neither type is accepted as a part type; the constructor refuses it with this exact message.
    for (int type : {-1, 2}) {
        try {
            QmDeviceConfiger configer(qm_test::TestContexts().device_requests, "dev1", uri, context, adc, info, type);
            ADD_FAILURE() << "type " << type << " accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "invalid device type");
        }
    }
    // A name that cannot be part of an endpoint is refused before anything is bound.
    EXPECT_THROW(QmDeviceConfiger(qm_test::TestContexts().device_requests, "a,b", uri, context, adc, info,
                                  QmDeviceConfiger::kInputPart),
                 std::invalid_argument);
}

TEST(DeviceConfigSetUp, DescriptionWithoutDeviceAccessAnswersFromTheCatalogue)
{
    // A context read from its description has no attribute access: the
    // catalogue still answers, reads fail with the IIO error.
    const std::string path = std::string(std::getenv("QMDAQ_TEST_DIR")) + "/device.xml";
    simdev::SimDeviceConfig config = TestConfig();
    // The output part gets only attributes the catalogue leaves out, so its list is empty.
    config.devices[1].attrs = {Attr("BufferSize", "0x100000"), Attr("lower_case", "1")};
    std::ofstream(path) << simdev::MakeXml(config);
    auto context = iiopp::create_context_from_uri("xml:" + path);
    unsigned adc = PartIndex(context, "_adc");
    auto info = MakeInfo(context, adc);
    EXPECT_EQ(info->attributes_text, kAdcAttributes);
    QmDeviceConfiger configer(qm_test::TestContexts().device_requests, "dev2", "xml:" + path, context, adc, info,
                              QmDeviceConfiger::kInputPart);

    // A part without product attributes lists none.
    unsigned dac = PartIndex(context, "_dac");
    QmDeviceConfiger output(qm_test::TestContexts().device_requests, "dev2", "xml:" + path, context, dac,
                            MakeInfo(context, dac), QmDeviceConfiger::kOutputPart);
    // OnRequestMsg answers directly without any socket. The empty list comes back with code 0, its
    // length.
    EXPECT_EQ(output.OnRequestMsg("QmDaqGetDeviceAttribute", {"AoutAttributes"}), Json(0, ""));
    EXPECT_EQ(output.OnRequestMsg("QmDaqGetDeviceAttribute", {"BufferSize"}),
              Json(Code(ErrorCode::NoSuchDeviceAttribute), "device has no such attribute."));
    // The channel list comes from the catalogue, so it works without attribute access.
    EXPECT_EQ(configer.OnRequestMsg("QmDaqGetDeviceAttribute", {"Channels"}), Json(14, "AIN0,AIN1,DIN1"));
    EXPECT_EQ(configer.OnRequestMsg("QmDaqGetDeviceAttribute", {"SamplingSize"}),
              Json(Code(ErrorCode::IioError), "iiopp::error, iio_device_attr_read: Function not implemented"));
    EXPECT_EQ(configer.OnRequestMsg("QmDaqGetDeviceChannelAttribute", {"AIN0", "ScaleMultiplier"}),
              Json(Code(ErrorCode::IioError), "iiopp::error, iio_channel_attr_read: Function not implemented"));
}

// A "Resolution" write is taken exactly when a capture of the part's
// channels can use it afterwards: 16 on a device whose inputs are stored in
// 32 bits is refused (-10004) before it reaches the device, which would have
// taken it; every value the write takes lets a capture be made.
TEST(DeviceConfigResolution, AWriteIsTakenExactlyWhenACaptureCanUseIt)
{
    // One bus serves every capture made in the loop.
    qm_capture::ChannelDataBus bus;
    for (const auto profile : {simdev::Profile::Default, simdev::Profile::Res16}) {
        // A device that takes any value it is given.
        simdev::SimDeviceConfig config = simdev::MakeConfig(profile);
        // Resolution is made writable so the device would take any value, and any refusal must
        // come from the configer.
        for (auto& device : config.devices)
            for (auto& attr : device.attrs)
                if (attr.name == "Resolution") attr.read_only = false;
        SimFixture sim(config);
        // The configer is not started; its requests are made through OnRequestMsg directly.
        QmDeviceConfiger configer(qm_test::TestContexts().device_requests, "dev1", sim.uri, sim.context, sim.adc_index,
                                  MakeInfo(sim.context, sim.adc_index), QmDeviceConfiger::kInputPart);
        int taken = 0;
        for (const int bits : {1, 8, 9, 12, 16, 17, 24, 32, 33, 64}) {
            const std::string value = std::to_string(bits);
            SCOPED_TRACE(value);
            // The value before the write is kept, to check that a refused write leaves the device
            // unchanged.
            const std::string before = sim.dev.Attr(sim.adc_name, "Resolution").value_or("");
            const invoke_result written =
                from_json_format_string(configer.OnRequestMsg("QmDaqSetDeviceAttribute", {"Resolution", value}));
            // A negative code means refused: it must be InvalidArgument, and the message must
            // quote the name and value.
            if (written.code < 0) {
                EXPECT_EQ(written.code, Code(ErrorCode::InvalidArgument));
                EXPECT_NE(written.message.find("\"Resolution\" = \"" + value + "\""), std::string::npos)
                    << written.message;
                EXPECT_EQ(sim.dev.Attr(sim.adc_name, "Resolution"), before);
            } else {
                ++taken;
                EXPECT_EQ(sim.dev.Attr(sim.adc_name, "Resolution"), value);
            }
            // What a start makes of the value, whatever the write did.
            ASSERT_TRUE(sim.dev.SetAttr(sim.adc_name, "Resolution", value));
            bool captured = false;
            try {
                // Constructing the capture is what fails when it cannot use the part's resolution.
                CollectData capture(bus, qm_test::TestContexts().channel_data, "dev1", sim.uri, "AIN1,DIN1",
                                    sim.context, sim.adc_index);
                captured = true;
            } catch (const std::exception& e) {
                EXPECT_LT(written.code, 0) << e.what();
            }
            // A write must be taken exactly when a capture with that resolution can be
            // constructed.
            EXPECT_EQ(written.code >= 0, captured);
        }
        EXPECT_EQ(taken, 3);  // 17, 24, 32 on 32-bit storage; 9, 12, 16 on 16-bit
    }
}
