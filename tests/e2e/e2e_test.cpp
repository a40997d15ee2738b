// End to end: the real daemon program, the simulated device program and a C
// program built from qmdaq.h against libqmdaq.so. Values are checked against
// the device's waveform and the scales read back from the device.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <cmath>
#include <string>
#include <vector>

#include "common/error_codes.h"
#include "road.h"

namespace {

using namespace std::chrono_literals;
using e2e::ClientRun;
using e2e::DeviceOptions;
using e2e::Road;

std::string Hex(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

class EndToEnd : public Road {
protected:
    // ScaleMultiplier and ScaleDivisor of a channel, read back through the
    // library.
    std::pair<double, double> Scales(const std::string& channel)
    {
        const ClientRun run = RunClient(
            {"getchattr", "dev1/" + channel, "ScaleMultiplier", "getchattr", "dev1/" + channel, "ScaleDivisor"});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.steps.size(), 2u) << run.output;
        if (run.steps.size() != 2 || run.steps[0].rc < 0 || run.steps[1].rc < 0) return {0.0, 0.0};
        return {std::stod(run.steps[0].fields.at("value")), std::stod(run.steps[1].fields.at("value"))};
    }

    // The sample index whose value on channel (device units, m / d) is v.
    std::uint64_t IndexOf(const std::string& channel, double v, double m, double d)
    {
        for (std::uint64_t i = 0; i < 4000000; ++i)
            if (static_cast<double>(Value(channel, i)) * m / d == v) return i;
        ADD_FAILURE() << channel << " never carries " << v;
        return 0;
    }
};

// The lower layer reads device units: the daemon's scaling of the ramp, every
// channel in step, no sample missing.
TEST_F(EndToEnd, LowerLayerReadsTheDaemonsScaledRampWithoutAGap)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::vector<std::string> channels = {"AIN0", "AIN3"};
    std::vector<std::pair<double, double>> scales;
    for (const auto& c : channels)
        scales.push_back(Scales(c));
    constexpr int kSamples = 3000;
    const ClientRun run = RunClient({"l1create",
                                     "t",
                                     "l1set",
                                     "t",
                                     "Channels",
                                     "dev1/ain0,dev1/AIN3",
                                     "l1start",
                                     "t",
                                     "l1read",
                                     "t",
                                     std::to_string(kSamples),
                                     "2",
                                     "0",
                                     "10",
                                     "l1read",
                                     "t",
                                     "500",
                                     "2",
                                     "1",
                                     "10",
                                     "l1stop",
                                     "t",
                                     "l1clear",
                                     "t"});
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* step : {"l1create", "l1set", "l1start", "l1stop", "l1clear"})
        EXPECT_EQ(run[step].rc, 0) << step << ": " << run[step].message;
    const auto& first = run.steps.at(3);
    const auto& second = run.steps.at(4);
    ASSERT_EQ(first.rc, kSamples) << first.message;
    ASSERT_EQ(second.rc, 500) << second.message;
    ASSERT_EQ(first.values.size(), 2u * kSamples);

    const std::uint64_t i0 = IndexOf("AIN0", first.values[0], scales[0].first, scales[0].second);
    auto expected = [&](std::size_t c, std::uint64_t i) {
        return static_cast<double>(Value(channels[c], i)) * scales[c].first / scales[c].second;
    };
    // Interleaved, then grouped (channel 0's 500 samples, then channel 1's).
    for (std::uint64_t i = 0; i < kSamples; ++i)
        for (std::size_t c = 0; c < 2; ++c)
            ASSERT_EQ(first.values[2 * i + c], expected(c, i0 + i)) << "sample " << i << " " << channels[c];
    for (std::uint64_t i = 0; i < 500; ++i)
        for (std::size_t c = 0; c < 2; ++c)
            ASSERT_EQ(second.values[c * 500 + i], expected(c, i0 + kSamples + i)) << "sample " << i;
}

// Device units written through the lower layer arrive as the integers
// trunc(clamp(divisor x value / multiplier)) of the 16-bit output.
TEST_F(EndToEnd, LowerLayerOutputIsRecordedAsTheDevicesRawIntegers)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const auto s0 = Scales("AOUT0");
    const auto s1 = Scales("AOUT1");
    const std::vector<double> aout0 = {0.5, -0.25, 1.5, -2.0, 0.00003, 0.123456};
    const std::vector<double> aout1 = {-0.5, 0.999, -1.0, 1.0, -0.00003, 0.0};
    std::vector<std::string> steps = {"l1create",
                                      "o",
                                      "l1set",
                                      "o",
                                      "Channels",
                                      "dev1/aout0:1",
                                      "l1start",
                                      "o",
                                      "l1write",
                                      "o",
                                      std::to_string(aout0.size()),
                                      "2",
                                      "0",
                                      "10"};
    for (std::size_t i = 0; i < aout0.size(); ++i) {
        steps.push_back(Hex(aout0[i]));
        steps.push_back(Hex(aout1[i]));
    }
    for (const char* s : {"l1stop", "o", "l1clear", "o"})
        steps.push_back(s);
    const ClientRun run = RunClient(steps);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& step : run.steps)
        EXPECT_EQ(step.rc, 0) << step.name << ": " << step.message;

    auto raw = [](double v, std::pair<double, double> s) {
        return static_cast<std::int64_t>(std::trunc(std::clamp(s.second * v / s.first, -32768.0, 32767.0)));
    };
    std::vector<std::int64_t> want0, want1;
    for (std::size_t i = 0; i < aout0.size(); ++i) {
        want0.push_back(raw(aout0[i], s0));
        want1.push_back(raw(aout1[i], s1));
    }
    const auto captured = Capture();
    EXPECT_EQ(captured.count("AOUT0") ? captured.at("AOUT0") : std::vector<std::int64_t>{}, want0);
    EXPECT_EQ(captured.count("AOUT1") ? captured.at("AOUT1") : std::vector<std::int64_t>{}, want1);
}

// A client that dies while its task runs: the daemon's process watch takes
// the task off as the process ends; another program's task stays.
TEST_F(EndToEnd, KilledClientsRunningTaskGoesWithTheProcess)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    // A task of this (live) test process.
    const invoke_result kept = Request("QmDaqGlobalTask", "QmDaqCreateTask,kept," + std::to_string(::getpid()) + "," +
                                                              std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_EQ(kept.code, 0) << kept.message;

    qmtest::Child client(
        QM_E2E_CLIENT, {"l1create", "victim", "l1set", "victim", "Channels", "dev1/ain0", "l1start", "victim", "hold"},
        {});
    bool found = false;
    std::string out;
    found = qmtest::ReadUntil(client, "holding", 60000, out, qmtest::Match::AtStart);
    ASSERT_TRUE(found) << out;
    const ClientRun started = e2e::ParseClient(out);
    for (const auto& step : started.steps)
        ASSERT_EQ(step.rc, 0) << step.name << ": " << step.message;
    const auto before = Tasks();
    ASSERT_NE(std::find(before.begin(), before.end(), "victim"), before.end());

    ::kill(client.Pid(), SIGKILL);
    const auto t0 = e2e::Clock::now();
    std::vector<std::string> now = Tasks();
    while (std::find(now.begin(), now.end(), "victim") != now.end() && e2e::Clock::now() - t0 < 60s) {
        std::this_thread::sleep_for(10ms);
        now = Tasks();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - t0);
    EXPECT_EQ(std::find(now.begin(), now.end(), "victim"), now.end());
    // The watch wakes on the process's end; a poll of some seconds would be
    // a fault (the margin is for a loaded machine).
    EXPECT_LE(took.count(), 10000) << "the task stayed " << took.count() << " ms";
    EXPECT_NE(std::find(now.begin(), now.end(), "kept"), now.end());
}

// The device functions against the real daemon (the scripted endpoints of
// the client suite stand in for it where a case needs what it cannot do).
TEST_F(EndToEnd, DeviceFunctionsAgainstTheRealDaemon)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const std::string address = "ip:" + address_;
    const std::string size = std::to_string(address.size() + 1);  // the longer text and its NUL
    const std::string too_small = std::to_string(address.size());
    constexpr int kCopied = 1;  // any size >= 0
    const struct {
        std::vector<std::string> step;
        int rc;
        std::string field;
        std::string value;
    } cases[] = {
        {{"devices"}, static_cast<int>(address.size()) + 1, "names", "dev1"},
        {{"devices"}, kCopied, "addresses", address},
        {{"devicesize", too_small}, Code(ErrorCode::BufferTooSmall), "", ""},
        {{"devicesize", size}, static_cast<int>(address.size()) + 1, "", ""},
        {{"getattr", "dev1/AIN0", "Address"}, static_cast<int>(address.size()) + 1, "value", address},
        {{"getattr", "dev1", "SamplingFrequency"}, kCopied, "value", "48000.000000"},
        {{"setattr", "dev1", "SamplingFrequency", "1000.000000"}, kCopied, "", ""},
        {{"getattr", "dev1", "SamplingFrequency"}, kCopied, "value", "1000.000000"},
        {{"getchattr", "dev1/ain0", "ScaleDivisor"}, kCopied, "value", "8388608"},
        {{"setchattr", "dev1/ain1", "InputRange", "5V"}, kCopied, "", ""},
        {{"getchattr", "dev1/AIN1", "InputRange"}, kCopied, "value", "5V"},
        {{"getchattr", "dev1/aout1", "ScaleDivisor"}, kCopied, "value", "32768"},
        {{"getattr", "dev1", "NoSuchThing"}, Code(ErrorCode::NoSuchDeviceAttribute), "", ""},
        {{"getchattr", "dev1/AIN9", "InputRange"}, Code(ErrorCode::NoSuchChannel), "", ""},
        {{"getchattr", "dev1/AIN0", "NoSuchThing"}, Code(ErrorCode::NoSuchChannelAttribute), "", ""},
        {{"getchattr", "dev1//ain0", "InputRange"}, Code(ErrorCode::InvalidArgument), "", ""},
        // a value that holds commas is written whole
        {{"setchattr", "dev1/AIN0", "InputRange", "1,,2,"}, kCopied, "", ""},
        {{"getchattr", "dev1/AIN0", "InputRange"}, kCopied, "value", "1,,2,"},
        {{"getattr", "nodev", "Address"}, Code(ErrorCode::DeviceOffline), "", ""},
        {{"channels", "nodev"}, Code(ErrorCode::DeviceOffline), "", ""},
    };
    std::vector<std::string> steps;
    for (const auto& c : cases)
        steps.insert(steps.end(), c.step.begin(), c.step.end());
    // The channel lists of all devices, of one device and of its address.
    for (const std::string device : {"", "dev1", address.c_str()}) {
        steps.push_back("channels");
        steps.push_back(device);
    }
    const ClientRun run = RunClient(steps);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), std::size(cases) + 3) << run.output;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& got = run.steps[i];
        SCOPED_TRACE(c.step[0] + " " + (c.step.size() > 1 ? c.step[1] : "") + ": " + got.message);
        if (c.rc == kCopied) {
            EXPECT_GE(got.rc, 0);
        } else {
            EXPECT_EQ(got.rc, c.rc);
        }
        if (!c.field.empty()) {
            EXPECT_EQ(got.fields.count(c.field) ? got.fields.at(c.field) : "(none)", c.value);
        }
    }
    const auto& all = run.steps[std::size(cases)];
    ASSERT_GT(all.rc, 0) << all.message;
    const std::string list = all.fields.at("channels");
    for (const char* channel : {"dev1/AIN0", "dev1/AIN7", "dev1/DIN1", "dev1/MIN1", "dev1/AOUT1"})
        EXPECT_NE(("," + list + ",").find("," + std::string(channel) + ","), std::string::npos)
            << channel << " in " << list;
    for (std::size_t k = 1; k < 3; ++k)
        EXPECT_EQ(run.steps[std::size(cases) + k].fields.at("channels"), list);
}

// A device that goes away: the daemon drops it from its list, the library's
// device list follows, its attributes are refused, and the task that read
// from it hands out what came before, then says that the device left.
TEST_F(EndToEnd, ADeviceThatVanishesLeavesTheListAndItsTaskIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    qmtest::Child client(
        QM_E2E_CLIENT,
        e2e::Steps(
            {e2e::AinTask("t", "dev1/ain0"),
             {"start", "t",       "read",          "t", "100",    "1", "0", "10",  "waitgone", "dev1", "60", "getattr",
              "dev1",  "Address", "readuntilfail", "t", "100000", "1", "0", "2.0", "devices"}}),
        {});
    bool found = false;
    std::string out;
    found = qmtest::ReadUntil(client, "= read", 60000, out, qmtest::Match::AtStart);
    ASSERT_TRUE(found) << out;
    ::kill(device_->Pid(), SIGKILL);
    EXPECT_EQ(device_->Wait(10000), 128 + SIGKILL);
    device_.reset();
    found = qmtest::ReadUntil(client, "= devices", 90000, out, qmtest::Match::AtStart);
    ASSERT_TRUE(found) << out;
    EXPECT_EQ(client.Wait(10000), 0);
    const ClientRun run = e2e::ParseClient(out);
    ASSERT_EQ(run.steps.size(), 8u) << out;
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(run.steps[k].rc, 0) << run.steps[k].name << ": " << run.steps[k].message;
    EXPECT_EQ(run.steps[3].rc, 100) << run.steps[3].message;
    EXPECT_EQ(run.steps[4].rc, 0) << "the device stayed in the list";
    EXPECT_EQ(run.steps[5].rc, Code(ErrorCode::DeviceOffline)) << run.steps[5].message;
    EXPECT_EQ(run.steps[6].rc, Code(ErrorCode::DeviceOffline)) << run.steps[6].message;
    EXPECT_EQ(run.steps[6].message, "task \"t\" is gone: device \"dev1\" left.");
    EXPECT_EQ(run.steps[7].fields.at("names"), "");
}

// "QmDaqAddDevice" through the library: a bad address is refused before the
// daemon is asked, an address without a device passes the probe's failure
// on, and the simulated device's address brings it into the device list.
TEST_F(EndToEnd, AddDeviceThroughTheLibraryBringsTheDeviceOnline)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad({}, false));
    std::string nobody = RandomLoopbackAddress();
    while (nobody == address_)
        nobody = RandomLoopbackAddress();
    const ClientRun run = RunClient({"devices", "adddevice", "10.0.0.01", "adddevice", nobody, "adddevice", address_,
                                     "waitdevice", "dev1", "30", "devices"});
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), 6u) << run.output;
    EXPECT_EQ(run.steps[0].fields.at("names"), "");
    EXPECT_EQ(run.steps[1].rc, Code(ErrorCode::InvalidIpv4Address));
    EXPECT_EQ(run.steps[1].message, "it is not a valid IPv4 address.");
    EXPECT_EQ(run.steps[2].rc, Code(ErrorCode::IioError));
    EXPECT_EQ(run.steps[2].message, "connection refused by " + nobody + ":30431");
    EXPECT_EQ(run.steps[3].rc, 0) << run.steps[3].message;
    EXPECT_EQ(run.steps[4].rc, 0) << run.output;
    EXPECT_EQ(run.steps[5].fields.at("addresses"), "ip:" + address_);
}

// The user's view of one value: the library's scaling of what the daemon
// sends, in the same order of operations.
double Clamp(double y, double lo, double hi)
{
    return y < lo ? lo : (y > hi ? hi : y);
}

double Digital(double device, std::uint32_t mask)
{
    return static_cast<double>(static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(device))) & mask);
}

// Voltage (volts and millivolts, one of them clamped), current (milliamperes
// through the device's "Rsense"), digital inputs with masks and a
// miscellaneous input, in one continuous task read interleaved and grouped:
// every value is the device's waveform scaled by the scales read back, then
// by the channel's units and range.
TEST_F(EndToEnd, InputsReachTheUserScaledToTheChannelsUnitsAndRanges)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    std::vector<std::pair<double, double>> scales;
    for (const char* c : {"AIN0", "AIN1", "AIN2", "AIN3"})
        scales.push_back(Scales(c));
    const ClientRun rsense = RunClient({"getchattr", "dev1/AIN3", "Rsense"});
    ASSERT_EQ(rsense.steps.size(), 1u) << rsense.output;
    const double r = std::stod(rsense.steps[0].fields.at("value"));

    constexpr int C = 7;
    constexpr int kFirst = 2000;
    constexpr int kSecond = 300;
    const ClientRun run = RunClient(e2e::Steps({{"create",
                                                 "in",
                                                 "aivoltage",
                                                 "in",
                                                 "dev1/ain0",
                                                 "volts",
                                                 "0",
                                                 "-10",
                                                 "10",
                                                 "0",
                                                 "aivoltage",
                                                 "in",
                                                 "dev1/ain1",
                                                 "millivolts",
                                                 "1",
                                                 "-10000",
                                                 "10000",
                                                 "1",
                                                 "aivoltage",
                                                 "in",
                                                 "dev1/ain2",
                                                 "clamped",
                                                 "0",
                                                 "-1",
                                                 "0.001",
                                                 "2",
                                                 "aicurrent",
                                                 "in",
                                                 "dev1/ain3",
                                                 "milliamperes",
                                                 "0",
                                                 "-20",
                                                 "20",
                                                 "1",
                                                 "di",
                                                 "in",
                                                 "dev1/din2",
                                                 "low8",
                                                 "0xFF",
                                                 "di",
                                                 "in",
                                                 "dev1/din1",
                                                 "all",
                                                 "-1",
                                                 "mi",
                                                 "in",
                                                 "dev1/min1",
                                                 "counter",
                                                 "VirtualCounter",
                                                 "1000"},
                                                e2e::Timing("in", "48000", "0", "1000"),
                                                {"start",
                                                 "in",
                                                 "read",
                                                 "in",
                                                 std::to_string(kFirst),
                                                 std::to_string(C),
                                                 "0",
                                                 "10",
                                                 "read",
                                                 "in",
                                                 std::to_string(kSecond),
                                                 std::to_string(C),
                                                 "1",
                                                 "10",
                                                 "stop",
                                                 "in",
                                                 "getchattr",
                                                 "dev1/AIN0",
                                                 "InputRange",
                                                 "getchattr",
                                                 "dev1/AIN1",
                                                 "InputRange",
                                                 "getchattr",
                                                 "dev1/AIN2",
                                                 "InputRange",
                                                 "getchattr",
                                                 "dev1/AIN3",
                                                 "InputRange",
                                                 "getchattr",
                                                 "dev1/AIN1",
                                                 "InputType",
                                                 "getchattr",
                                                 "dev1/AIN3",
                                                 "InputType",
                                                 "getchattr",
                                                 "dev1/MIN1",
                                                 "Source",
                                                 "getattr",
                                                 "dev1",
                                                 "VirtualCounterMax",
                                                 "getattr",
                                                 "dev1",
                                                 "SamplingSize",
                                                 "clear",
                                                 "in"}}));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), 23u) << run.output;
    for (std::size_t k = 0; k < 10; ++k)
        ASSERT_EQ(run.steps[k].rc, 0) << run.steps[k].name << ": " << run.steps[k].message;
    const auto& first = run.steps[10];
    const auto& second = run.steps[11];
    ASSERT_EQ(first.rc, kFirst) << first.message;
    ASSERT_EQ(second.rc, kSecond) << second.message;
    EXPECT_EQ(run.steps[12].rc, 0) << run.steps[12].message;
    EXPECT_EQ(run.steps[22].rc, 0) << run.steps[22].message;
    const char* attributes[] = {"10.000000", "10.000000",      "1.000000", nullptr,  "Differential",
                                "Current",   "VirtualCounter", "1000",     "1000000"};
    for (std::size_t k = 0; k < std::size(attributes); ++k)
        if (attributes[k]) {
            EXPECT_EQ(run.steps[13 + k].fields.at("value"), attributes[k]) << "attribute step " << k;
        }
    // The current range: the largest magnitude in amperes across the shunt.
    EXPECT_EQ(std::stod(run.steps[16].fields.at("value")), 20 * r / 1000);

    const char* channels[] = {"AIN0", "AIN1", "AIN2", "AIN3", "DIN2", "DIN1", "MIN1"};
    auto device = [&](int c, std::uint64_t i) {
        if (c < 4) return static_cast<double>(Value(channels[c], i)) * scales[c].first / scales[c].second;
        return static_cast<double>(model_->ExpectedRaw(channels[c], i) & 0xFFFFFFFFu);
    };
    auto user = [&](int c, std::uint64_t i) {
        const double d = device(c, i);
        switch (c) {
        case 0:
            return Clamp(d, -10, 10);
        case 1:
            return Clamp(d * 1000, -10000, 10000);
        case 2:
            return Clamp(d, -1, 0.001);
        case 3:
            return Clamp(d * 1000, -20, 20);
        case 4:
            return Digital(d, 0xFF);
        case 5:
            return Digital(d, 0xFFFFFFFFu);
        default:
            return d;
        }
    };
    const std::uint64_t i0 = IndexOf("AIN0", first.values[0], scales[0].first, scales[0].second);
    for (std::uint64_t i = 0; i < kFirst; ++i)
        for (int c = 0; c < C; ++c)
            ASSERT_EQ(first.values[i * C + c], user(c, i0 + i)) << "sample " << i << " " << channels[c];
    // Grouped: the channel of value j is j div (samples delivered).
    for (std::uint64_t i = 0; i < kSecond; ++i)
        for (int c = 0; c < C; ++c)
            ASSERT_EQ(second.values[c * kSecond + i], user(c, i0 + kFirst + i)) << "sample " << i << " " << channels[c];
    // The clamps did cut: AIN2 sits at its maximum, the ramp runs on elsewhere.
    EXPECT_EQ(first.values[2], 0.001);
    EXPECT_NE(first.values[0], first.values[C]);
}

// A finite task with a rising edge on DIN1.0 as reference trigger: the value
// at the pretrigger count is the trigger sample, the first sample whose DIN1
// edge bit is set. With more pretrigger samples than the device had before
// the edge the read begins with NaN; with fewer it begins later.
TEST_F(EndToEnd, DigitalReferenceTriggerPutsTheTriggerSampleAtThePretriggerCount)
{
    DeviceOptions o;
    o.din1 = "square";  // rising at 10, 110, ...; falling at 60, 160, ...
    ASSERT_NO_FATAL_FAILURE(StartRoad(o));
    const auto scale = Scales("AIN0");
    for (const int pretrigger : {25, 5}) {
        SCOPED_TRACE("pretrigger " + std::to_string(pretrigger));
        constexpr int kSamples = 40;
        const ClientRun run = RunClient(e2e::Steps({e2e::Ain0AndDin1Task("trig"),
                                                    e2e::Timing("trig", "48000", "1", std::to_string(kSamples)),
                                                    {"digtrigger",
                                                     "trig",
                                                     "dev1/DIN1.0",
                                                     "1",
                                                     std::to_string(pretrigger),
                                                     "start",
                                                     "trig",
                                                     "read",
                                                     "trig",
                                                     std::to_string(kSamples),
                                                     "2",
                                                     "0",
                                                     "10",
                                                     "stop",
                                                     "trig",
                                                     "clear",
                                                     "trig",
                                                     "getattr",
                                                     "dev1",
                                                     "TriggerMode",
                                                     "getattr",
                                                     "dev1",
                                                     "PretriggerSampleSize",
                                                     "getattr",
                                                     "dev1",
                                                     "TriggerSource",
                                                     "getattr",
                                                     "dev1",
                                                     "Dio1.0Mode"}}));
        ASSERT_EQ(run.status, 0) << run.output;
        ASSERT_EQ(run.steps.size(), 13u) << run.output;
        for (std::size_t k = 0; k < 6; ++k)
            ASSERT_EQ(run.steps[k].rc, 0) << run.steps[k].name << ": " << run.steps[k].message;
        EXPECT_EQ(run.steps[9].fields.at("value"), "Posedge");
        EXPECT_EQ(run.steps[10].fields.at("value"), std::to_string(pretrigger));
        EXPECT_EQ(run.steps[11].fields.at("value"), "DIN1.0");
        EXPECT_EQ(run.steps[12].fields.at("value"), "DigitalInput");
        const auto& read = run.steps[6];
        ASSERT_EQ(read.rc, kSamples) << read.message;
        const auto& v = read.values;
        // The trigger sample: DIN1's edge bit set, the sample before it low.
        const double at = v[2 * pretrigger];
        const std::uint64_t trigger = IndexOf("AIN0", at, scale.first, scale.second);
        EXPECT_TRUE(model_->Din1High(trigger));
        ASSERT_GT(trigger, 0u);
        EXPECT_FALSE(model_->Din1High(trigger - 1));
        EXPECT_EQ(trigger, 10u);
        EXPECT_GE(v[2 * pretrigger + 1], 2147483648.0);  // edge bit of the DIN1 value
        // Before the trigger: NaN for what the device did not have, then
        // the samples before the edge, each one later than the one before.
        const int missing = pretrigger > 10 ? pretrigger - 10 : 0;
        for (int i = 0; i < kSamples; ++i) {
            const std::int64_t index = static_cast<std::int64_t>(trigger) - pretrigger + i;
            if (i < missing) {
                EXPECT_TRUE(std::isnan(v[2 * i])) << i;
                EXPECT_TRUE(std::isnan(v[2 * i + 1])) << i;
            } else {
                EXPECT_EQ(v[2 * i], static_cast<double>(Value("AIN0", index)) * scale.first / scale.second) << i;
                EXPECT_EQ(v[2 * i + 1], static_cast<double>(model_->ExpectedRaw("DIN1", index) & 0xFFFFFFFFu)) << i;
            }
        }
    }
}

// An output task: the user's values (millivolts on one channel, volts on the
// other, written grouped) reach the device as trunc(clamp(divisor x value /
// multiplier)) after the library's clamps; the outputs are switched on.
TEST_F(EndToEnd, OutputTaskWritesTheUsersValuesAsTheDevicesRawIntegers)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const auto s0 = Scales("AOUT0");
    const auto s1 = Scales("AOUT1");
    // AOUT0: -1000 to 500 mV; AOUT1: -2 to 2 V.
    const std::vector<double> aout0 = {250, 700, -2000, 0.03, -1000, 123.456};
    const std::vector<double> aout1 = {0.5, 1.5, -3, 0.25, 2, -0.0001};
    const std::string n = std::to_string(aout0.size());
    std::vector<std::string> steps = e2e::Steps({{"create", "out", "aovoltage", "out", "dev1/aout0", "", "-1000", "500",
                                                  "1", "aovoltage", "out", "dev1/aout1", "", "-2", "2", "0"},
                                                 e2e::Timing("out", "1000", "1", n),
                                                 {"start", "out", "write", "out", n, "2", "1", "1", "10"}});
    for (double v : aout0)
        steps.push_back(Hex(v));
    for (double v : aout1)
        steps.push_back(Hex(v));
    for (const char* s : {"getchattr", "dev1/AOUT0", "Waveout", "getchattr", "dev1/AOUT1", "SamplingSize", "getattr",
                          "dev1/AOUT0", "AoutSamplingFrequency", "stop", "out", "clear", "out"})
        steps.push_back(s);
    const ClientRun run = RunClient(steps);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), 11u) << run.output;
    for (const auto& step : run.steps)
        EXPECT_GE(step.rc, 0) << step.name << ": " << step.message;
    EXPECT_EQ(run.steps[6].fields.at("value"), "Enable");
    EXPECT_EQ(run.steps[7].fields.at("value"), n);
    EXPECT_EQ(run.steps[8].fields.at("value"), "1000.000000");

    auto raw = [](double device, std::pair<double, double> s) {
        return static_cast<std::int64_t>(std::trunc(Clamp(s.second * device / s.first, -32768.0, 32767.0)));
    };
    std::vector<std::int64_t> want0, want1;
    for (double v : aout0)
        want0.push_back(raw(Clamp(v * 0.001, 0.001 * -1000, 0.001 * 500), s0));
    for (double v : aout1)
        want1.push_back(raw(Clamp(v, -2, 2), s1));
    const auto captured = Capture();
    EXPECT_EQ(captured.count("AOUT0") ? captured.at("AOUT0") : std::vector<std::int64_t>{}, want0);
    EXPECT_EQ(captured.count("AOUT1") ? captured.at("AOUT1") : std::vector<std::int64_t>{}, want1);
}

// Writes that time out never split: 40 writes of 10 samples, +k mV on AOUT0
// and -k mV on AOUT1 for write k. Some run while the daemon is paused (no
// channel can take its block: nothing may reach the device) and some while
// the device is paused (the blocks go, the result cannot come in time). On
// the device every sample pair belongs to one write, every write is there
// whole or not at all, and every write that returned 0 is there.
TEST_F(EndToEnd, TimedOutOutputWritesNeverSplitAcrossChannels)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const auto s0 = Scales("AOUT0");
    const auto s1 = Scales("AOUT1");
    constexpr int kWrites = 40;
    constexpr int kSamples = 10;
    const std::string daemon = std::to_string(daemon_->Pid());
    const std::string device = std::to_string(device_->Pid());
    enum class Force { None, DaemonPaused, DevicePaused };
    auto force = [](int k) {
        return k % 4 == 1 ? Force::DaemonPaused : k % 4 == 3 ? Force::DevicePaused : Force::None;
    };
    // The lower layer: a write sends only the data (no "Waveout" requests
    // that would wait for the paused daemon).
    std::vector<std::string> steps = {"l1create", "out", "l1set", "out", "Channels", "dev1/aout0:1", "l1start", "out"};
    for (int k = 1; k <= kWrites; ++k) {
        const Force f = force(k);
        if (f != Force::None) steps.insert(steps.end(), {"pause", f == Force::DaemonPaused ? daemon : device});
        steps.insert(steps.end(), {"l1write", "out", std::to_string(kSamples), "2", "0",
                                   f == Force::None           ? "10"
                                   : f == Force::DaemonPaused ? "0.05"
                                                              : "0.2"});
        for (int j = 0; j < kSamples; ++j) {
            steps.push_back(Hex(k * 0.001));
            steps.push_back(Hex(-k * 0.001));
        }
        if (f != Force::None) steps.insert(steps.end(), {"resume", f == Force::DaemonPaused ? daemon : device});
    }
    steps.insert(steps.end(), {"l1stop", "out", "l1clear", "out"});
    const ClientRun run = RunClient(steps);
    ::kill(daemon_->Pid(), SIGCONT);
    ::kill(device_->Pid(), SIGCONT);
    ASSERT_EQ(run.status, 0) << run.output;

    std::map<int, int> rc;  // write -> its return code
    int k = 0;
    for (const auto& step : run.steps) {
        if (step.name == "l1write") {
            rc[++k] = step.rc;
        } else {
            ASSERT_GE(step.rc, 0) << step.name << ": " << step.message << "\n" << run.output;
        }
    }
    ASSERT_EQ(k, kWrites) << run.output;
    for (const auto& [write, code] : rc)
        EXPECT_EQ(code, force(write) == Force::None ? 0 : Code(ErrorCode::OperationTimeout)) << "write " << write;

    auto raw = [](double v, std::pair<double, double> s) {
        return static_cast<std::int64_t>(std::trunc(Clamp(s.second * v / s.first, -32768.0, 32767.0)));
    };
    std::map<std::int64_t, int> write0, write1;  // raw value -> write
    for (int w = 1; w <= kWrites; ++w) {
        write0[raw(w * 0.001, s0)] = w;
        write1[raw(-w * 0.001, s1)] = w;
    }
    ASSERT_EQ(write0.size(), static_cast<std::size_t>(kWrites)) << "the scale does not tell the writes apart";
    ASSERT_EQ(write1.size(), static_cast<std::size_t>(kWrites));

    auto captured = Capture();
    // The device may still be finishing the last paused write's block.
    for (int i = 0; i < 100 && captured["AOUT0"].size() % kSamples != 0; ++i) {
        std::this_thread::sleep_for(50ms);
        captured = Capture();
    }
    const auto& a0 = captured["AOUT0"];
    const auto& a1 = captured["AOUT1"];
    ASSERT_EQ(a0.size(), a1.size());
    ASSERT_EQ(a0.size() % kSamples, 0u);
    std::vector<int> on_device;
    for (std::size_t i = 0; i < a0.size(); ++i) {
        ASSERT_TRUE(write0.count(a0[i]) && write1.count(a1[i])) << "sample " << i;
        const int w0 = write0[a0[i]];
        const int w1 = write1[a1[i]];
        ASSERT_EQ(w0, w1) << "sample pair " << i << " mixes writes " << w0 << " and " << w1;
        if (i % kSamples == 0) {
            on_device.push_back(w0);
        } else {
            ASSERT_EQ(w0, on_device.back()) << "write " << on_device.back() << " is not whole at sample " << i;
        }
    }
    ASSERT_TRUE(std::is_sorted(on_device.begin(), on_device.end()));
    ASSERT_EQ(std::adjacent_find(on_device.begin(), on_device.end()), on_device.end()) << "a write came twice";
    for (const auto& [write, code] : rc) {
        const bool there = std::binary_search(on_device.begin(), on_device.end(), write);
        if (code == 0) {
            EXPECT_TRUE(there) << "write " << write << " returned 0 but is not on the device";
        }
        // With the daemon paused no channel could take its block.
        if (force(write) == Force::DaemonPaused) {
            EXPECT_FALSE(there) << "write " << write;
        }
    }
}

// No written number can stop a channel for the programs that come after: a
// value that a start, a capture or an output would refuse is refused at the
// write, -10004 naming the attribute and the value, on input and output
// channels and on the device; the normal sequence then reads and writes on
// those channels with their scales as they were.
TEST_F(EndToEnd, WritesOfNumbersThatWouldStopAChannelAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartRoad());
    const auto ain1 = Scales("AIN1");
    const auto aout0 = Scales("AOUT0");
    const struct {
        const char* step;
        const char* target;
        const char* attribute;
        const char* value;
    } bad[] = {
        {"setchattr", "dev1/ain1", "ScaleDivisor", "0"},
        {"setchattr", "dev1/ain1", "ScaleDivisor", "-0"},
        {"setchattr", "dev1/ain1", "ScaleDivisor", "0.000e5"},
        {"setchattr", "dev1/ain1", "ScaleDivisor", "1e999"},
        {"setchattr", "dev1/ain1", "ScaleMultiplier", "0"},
        {"setchattr", "dev1/ain1", "ScaleMultiplier", "nan"},
        {"setchattr", "dev1/ain1", "Rsense", "-0"},
        {"setchattr", "dev1/aout0", "ScaleDivisor", "0"},
        {"setchattr", "dev1/aout0", "ScaleDivisor", "-inf"},
        {"setchattr", "dev1/aout0", "ScaleMultiplier", "-0"},
        {"setattr", "dev1", "SamplingFrequency", "-1"},
        {"setattr", "dev1", "PretriggerSampleSize", "4294967296"},
        {"setattr", "dev1", "SamplingSize", "1.5"},
        {"setattr", "dev1", "Resolution", "0"},
        {"setattr", "dev1", "Resolution", "65"},
        {"setattr", "dev1", "AoutResolution", "65"},
        {"setattr", "dev1", "SamplingSizeAvailable", "9~3"},
    };
    std::vector<std::string> steps;
    for (const auto& b : bad)
        steps.insert(steps.end(), {b.step, b.target, b.attribute, b.value});
    // The normal sequence: a continuous read of AIN1, a write to AOUT0.
    const std::vector<std::vector<std::string>> sequence = {
        {"create", "in"},
        {"aivoltage", "in", "dev1/ain1", "", "0", "-10", "10", "0"},
        e2e::Timing("in", "1000", "0", "1000"),
        {"start", "in"},
        {"read", "in", "100", "1", "0", "10.0"},
        {"stop", "in"},
        {"clear", "in"},
        {"create", "out"},
        {"aovoltage", "out", "dev1/aout0", "", "-1", "1", "0"},
        e2e::Timing("out", "1000", "1", "4"),
        {"start", "out"},
        {"write", "out", "4", "1", "0", "1", "10", "0.1", "0.2", "0.3", "0.4"},
        {"stop", "out"},
        {"clear", "out"},
    };
    for (const auto& step : sequence)
        steps.insert(steps.end(), step.begin(), step.end());
    const ClientRun run = RunClient(steps);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.steps.size(), std::size(bad) + sequence.size()) << run.output;
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        const auto& step = run.steps[i];
        const std::string quoted = std::string("\"") + bad[i].attribute + "\" = \"" + bad[i].value + "\"";
        EXPECT_EQ(step.rc, Code(ErrorCode::InvalidArgument)) << quoted << ": " << step.message;
        EXPECT_NE(step.message.find(quoted), std::string::npos) << step.message;
    }
    for (std::size_t i = std::size(bad); i < run.steps.size(); ++i)
        EXPECT_GE(run.steps[i].rc, 0) << run.steps[i].name << ": " << run.steps[i].message;
    EXPECT_EQ(run["read"].rc, 100) << run.output;
    EXPECT_EQ(Scales("AIN1"), ain1);
    EXPECT_EQ(Scales("AOUT0"), aout0);
}

}  // namespace
