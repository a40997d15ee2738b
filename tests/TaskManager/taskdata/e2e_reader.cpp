// The client's half of the end-to-end test, run as its own process: reads a
// started task's "QmDaqTaskAdc" endpoints and checks every segment against
// what the simulated device sent: the scaled ramp, the channels aligned, no
// gap, and the blocks cut at the "DIN1" edges as the capture cuts them.
//
//   collector_e2e_reader --task T --device D --channels AIN0,AIN1 --block B --blocks N --pattern high|square
//
// Prints "ok <segments>" and exits 0, or prints what differs and exits 1.
#include <zmq.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/SampleConversion.h"
#include "common/string_util.h"
#include "tests/TaskManager/taskdata/task_data_reader.h"
#include "tools/simdev/simdev.h"

using namespace std::chrono_literals;

namespace {

struct Expected {
    std::uint64_t segment;
    std::uint64_t offset;
    std::uint64_t first;  // absolute sample index of the segment's first value
    std::uint64_t count;
};

// What the capture and the collector make of blocks [k B, (k + 1) B).
std::vector<Expected> ExpectedSegments(const simdev::SimDevice& device, std::uint64_t block, std::uint64_t blocks)
{
    std::vector<Expected> out;
    std::uint64_t counter = 0;
    for (std::uint64_t k = 0; k < blocks; ++k) {
        std::vector<std::uint8_t> elements(block);
        for (std::uint64_t j = 0; j < block; ++j)
            elements[j] = device.Din1High(k * block + j) ? 0x80 : 0;
        std::vector<double> values(block);
        std::vector<qm_capture::TriggerInfo> records;
        qm_capture::ConvertDin1<8>(elements.data(), 1, block, values.data(), records);
        const auto last = records.back();
        if (last.trigger == qm_capture::kNoTrigger && last.end != last.start) records.pop_back();
        for (const auto& r : records) {
            out.push_back({counter++, r.trigger - r.start, k * block + r.start, r.end - r.start});
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string task, device_name, channel_text, pattern = "high";
    std::uint64_t block = 0, blocks = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--task")
            task = v;
        else if (a == "--device")
            device_name = v;
        else if (a == "--channels")
            channel_text = v;
        else if (a == "--block")
            block = std::stoull(v);
        else if (a == "--blocks")
            blocks = std::stoull(v);
        else if (a == "--pattern")
            pattern = v;
    }
    if (task.empty() || block == 0 || blocks == 0) {
        std::printf("usage: --task T --device D --channels C --block B --blocks N --pattern high|square\n");
        return 2;
    }

    // The same device description as the daemon side's; not started.
    auto config = simdev::MakeConfig();
    config.din1 = pattern == "square" ? simdev::Din1Pattern::Square : simdev::Din1Pattern::HeldHigh;
    simdev::SimDevice device(config);
    const auto channels = Split(channel_text, ",");
    const std::string adc = config.model + "_adc";
    std::vector<double> multiplier, divisor;
    for (const auto& c : channels) {
        multiplier.push_back(std::stod(device.ChannelAttr(adc, c, "ScaleMultiplier").value_or("1")));
        divisor.push_back(std::stod(device.ChannelAttr(adc, c, "ScaleDivisor").value_or("1")));
    }
    auto value = [&](std::size_t c, std::uint64_t i) {
        if (channels[c] == "DIN1") return static_cast<double>(device.ExpectedRaw("DIN1", i));
        return static_cast<double>(device.ExpectedValue(channels[c], i)) * multiplier[c] / divisor[c];
    };

    const auto expected = ExpectedSegments(device, block, blocks);
    zmq::context_t context;
    std::vector<std::unique_ptr<qm_test::TaskDataReader>> readers;
    for (const auto& c : channels) {
        readers.push_back(std::make_unique<qm_test::TaskDataReader>(context, task, device_name, c));
    }
    std::printf("ready\n");
    std::fflush(stdout);

    int failures = 0;
    auto fail = [&](const std::string& text) {
        if (failures++ < 10) std::printf("%s\n", text.c_str());
    };
    // Segments are read in turn over the channels, so no channel's queue
    // has to hold the whole run.
    for (const auto& want : expected) {
        for (std::size_t c = 0; c < channels.size() && failures == 0; ++c) {
            auto got = readers[c]->Next(10s);
            if (!got) {
                fail("channel " + channels[c] + ": no segment " + std::to_string(want.segment));
                break;
            }
            if (got->header.segment != want.segment || got->header.trigger_offset != want.offset ||
                got->values.size() != want.count) {
                fail("channel " + channels[c] + ": segment " + std::to_string(got->header.segment) + " offset " +
                     std::to_string(got->header.trigger_offset) + " values " + std::to_string(got->values.size()) +
                     ", expected segment " + std::to_string(want.segment) + " offset " + std::to_string(want.offset) +
                     " values " + std::to_string(want.count));
                break;
            }
            for (std::uint64_t j = 0; j < want.count; ++j) {
                const double v = value(c, want.first + j);
                if (got->values[j] != v) {
                    fail("channel " + channels[c] + ": segment " + std::to_string(want.segment) + " value " +
                         std::to_string(j) + " is " + std::to_string(got->values[j]) + ", expected " +
                         std::to_string(v));
                    break;
                }
            }
        }
        if (failures) break;
    }
    for (std::size_t c = 0; c < readers.size(); ++c) {
        if (readers[c]->bad() != 0) fail("channel " + channels[c] + ": badly framed messages");
    }
    if (failures) return 1;
    std::printf("ok %zu\n", expected.size());
    return 0;
}
