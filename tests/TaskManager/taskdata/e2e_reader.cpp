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
#include "common/task_data_header.h"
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

// What the capture and the collector make of blocks [k B, (k + 1) B): a task
// without trigger gets every block whole; a triggered one (no pretrigger)
// gets each segment from DIN1's rising edge (the stream's first sample is
// none) to its next falling edge, its first piece from the fall before the
// rise (or the block's start) with the trigger's offset, then a piece per
// block that goes on with it.
std::vector<Expected> ExpectedSegments(const simdev::SimDevice& device, std::uint64_t block, std::uint64_t blocks,
                                       bool triggered)
{
    std::vector<Expected> out;
    std::uint64_t counter = 0;
    const auto high = [&](std::uint64_t i) { return device.Din1High(i); };
    const auto rises = [&](std::uint64_t i) { return i > 0 && high(i) && !high(i - 1); };
    const auto falls = [&](std::uint64_t i) { return i > 0 && !high(i) && high(i - 1); };
    bool open = false;  // a segment whose rise was seen runs on
    for (std::uint64_t k = 0; k < blocks; ++k) {
        const std::uint64_t a = k * block;
        const std::uint64_t b = a + block;
        if (!triggered) {
            out.push_back({counter++, 0, a, block});
            continue;
        }
        // One past the last value of the segment at p: DIN1's next fall, or b.
        const auto fall_after = [&](std::uint64_t p) {
            std::uint64_t e = p + 1;
            while (e < b && !falls(e))
                ++e;
            return e;
        };
        std::uint64_t i = a;
        std::uint64_t low_from = a;  // where the values before the next rise begin
        const bool goes_on = open && !falls(a);
        open = false;
        if (goes_on) {
            const std::uint64_t e = fall_after(a);
            out.push_back({counter++, qm_protocol::kSegmentContinues, a, e - a});
            open = e == b;
            i = low_from = e;
        }
        for (; i < b; ++i) {
            if (falls(i)) low_from = i;
            if (rises(i)) {
                const std::uint64_t e = fall_after(i);
                out.push_back({counter++, i - low_from, low_from, e - low_from});
                open = e == b;
                low_from = e;
                i = e - 1;
            }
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

    const auto expected = ExpectedSegments(device, block, blocks, pattern == "square");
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
