// qm-demo-reader: a check of the sample road below the client library. It
// speaks the daemon's protocol itself: it creates a task on
// "QmDaqGlobalTask" with its process id, picks analog input channels of an
// online device from the task attribute "ChannelsAvailable",
// reads their scales on the device's "QmDaqDeviceConfig" endpoint, sets the
// channels, starts the task, reads the blocks of every channel on the task's
// "QmDaqTaskAdc" endpoints for a while, stops and clears the task.
//
//   qm-demo-reader [--task T] [--device D] [--channels AIN0,AIN1] [--count N]
//                  [--seconds S] [--wait S] [--profile P] [--waveform sine|ramp]
//
// Check: the task has no trigger (the device's trigger mode "Default"), so
// every capture block arrives as one segment with trigger offset 0. Every
// channel must get segments 0, 1, 2, ... without a gap, the first starting
// at sample 0, each value equal to the simulated device's waveform (of
// --profile and --waveform) times the channel's ScaleMultiplier divided by
// its ScaleDivisor, and every channel the same number of blocks (the stop
// may cut the last cycle short on some channels: one block less is allowed).
//
// Exit status: 0 when the check passed, 1 when it failed, 2 when the task
// could not be set up (usage, daemon or device not reached, request refused).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <fmt/format.h>
#include <zmq.hpp>

#include "common/task_data_header.h"
#include "common/endpoints.h"
#include "common/invoke_result.h"
#include "common/protocol.h"
#include "common/string_util.h"
#include "common/zmq_requestor.h"
#include "tools/simdev/simdev.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The number of values FirstValues prints for a block before it appends " ...".
constexpr int kFirstValuesShown = 4;

// Defaults used when a flag is absent; count only matters when channels is empty, and seconds and
// wait lie in (0, 3600] once parsed.
struct Options {
    std::string task = "demo";
    std::string device;
    std::vector<std::string> channels;
    std::size_t count = 4;
    double seconds = 3.0;
    double wait = 10.0;
    std::string profile = "default";
    std::string waveform = "sine";
};

// Per-channel state: SetUp fills the scale and connects the socket, Receive updates the counters,
// and Finish judges them.
struct Channel {
    std::string name;
    double multiplier = 1.0;
    double divisor = 1.0;
    std::unique_ptr<zmq::socket_t> socket;
    std::uint64_t blocks = 0;
    std::uint64_t samples = 0;  // also the sample index of the next value
    // The segment number expected next; Receive sets it to the received segment plus one, so a gap
    // or a repeat shows as a mismatch.
    std::uint64_t next_segment = 0;
    std::uint64_t missing = 0;  // segments skipped
    std::uint64_t wrong = 0;    // values that differ from the waveform
    std::uint64_t bad = 0;      // messages not framed as header + values
    std::uint64_t offsets = 0;  // segments whose trigger is not their first value
    std::string first_fault;
    // Start at the infinities so that the first value replaces both; Finish prints 0 for a channel
    // with no block.
    double min = INFINITY;
    double max = -INFINITY;
    // The time of the last printed block line, which limits Receive to about one line per second
    // per channel.
    Clock::time_point last_shown{};
};

// Thrown for any failure before reading starts; main prints its message and exits with 2.
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Flushing after each line lets a pipe or a test see the output while the program still runs.
void Print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int Usage()
{
    std::fputs(
        "usage: qm-demo-reader [--task T] [--device D] [--channels AIN0,AIN1] [--count N]\n"
        "                      [--seconds S] [--wait S] [--profile P] [--waveform sine|ramp]\n",
        stderr);
    return 2;
}

// Accepts only a whole string that is a finite number above 0 and at most 3600: "2.5" passes,
// while "0", "5s" and "nan" fail. out is left unchanged on failure.
bool ParsePositive(const char* text, double& out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 3600) return false;
    out = v;
    return true;
}

// Returns the result without judging it; the destructor and the daemon probe use it directly so
// that a refused request does not end them.
invoke_result Request(const ZmqRequestor& requestor, const std::string& text)
{
    return requestor.DoRequestAndGetReplyMsg(text);
}

// The request must succeed; its message otherwise ends the setup.
std::string Require(const ZmqRequestor& requestor, const std::string& text)
{
    // A negative code becomes a SetupError that carries the request text, the code and the reply
    // message.
    const invoke_result r = Request(requestor, text);
    if (r.code < 0) throw SetupError(fmt::format("{} -> {} \"{}\"", text, r.code, r.message));
    return r.message;
}

// The channels of "ChannelsAvailable" ("dev/AIN0,dev/AIN1,...") that belong
// to device (any device when empty, then the first one met) and begin with
// "AIN"; device is set to the one chosen.
std::vector<std::string> AnalogInputs(const std::string& available, std::string& device)
{
    // Example: with available "a/AIN0,b/AIN0,a/DIN1,a/AIN1" and device empty, the first item sets
    // device to "a". "b/AIN0" is then skipped for its device and DIN1 for its prefix, giving AIN0
    // and AIN1. Items without a slash are skipped.
    std::vector<std::string> out;
    for (const auto& item : Split(available, ",")) {
        const auto slash = item.find('/');
        if (slash == std::string::npos) continue;
        const std::string dev = item.substr(0, slash);
        const std::string channel = item.substr(slash + 1);
        if (!channel.starts_with("AIN") || (!device.empty() && dev != device)) continue;
        device = dev;
        out.push_back(channel);
    }
    return out;
}

// Reads the leading number and ignores any text after it, so "1.5V" gives 1.5. Zero is refused
// because Receive divides by the divisor.
double ParseScale(const std::string& text, const std::string& what)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v) || v == 0.0)
        throw SetupError(fmt::format("{} is \"{}\", not a usable scale", what, text));
    return v;
}

// Example: {0.5, -1, 2, 3, 4} gives " +0.500000 -1.000000 +2.000000 +3.000000 ...".
std::string FirstValues(const std::vector<double>& values)
{
    std::string text;
    for (std::size_t i = 0; i < values.size() && i < kFirstValuesShown; ++i)
        text += fmt::format(" {:+.6f}", values[i]);
    if (values.size() > kFirstValuesShown) text += " ...";
    return text;
}

// Used as SetUp, then Read, then Finish; created_ and started_ tell the destructor what to undo
// when an exception ends the run early.
class Reader {
public:
    // model must outlive the Reader because only a reference is kept; main's model does.
    Reader(Options options, const simdev::SimDevice& model)
        : options_(std::move(options)),
          model_(model),
          tasks_(QmDaqGlobalTaskEndpoint, "qm-demo-reader", {}, kDefaultRequestTimeoutMs)
    {
    }

    ~Reader()
    {
        // A task left behind would hold the device's channels until the
        // daemon sees this process end.
        if (created_) {
            // The task is stopped only if it was started but cleared whenever it was created; the
            // replies are not checked.
            if (started_) Request(tasks_, qm_protocol::kStopTask.Text(options_.task));
            Request(tasks_, qm_protocol::kClearTask.Text(options_.task));
        }
    }

    void SetUp();
    void Read();
    bool Finish();

private:
    void WaitForDaemon(Clock::time_point deadline);
    std::vector<std::string> WaitForChannels(Clock::time_point deadline);
    void Receive(Channel& channel);
    void Fault(Channel& channel, std::uint64_t& counter, const std::string& text);

    Options options_;
    const simdev::SimDevice& model_;
    ZmqRequestor tasks_;
    // channels_ is declared after context_, so every channel's socket is closed before the context
    // is destroyed, which a ZeroMQ context waits for.
    zmq::context_t context_;
    std::string device_;
    std::vector<Channel> channels_;
    bool created_ = false;
    bool started_ = false;
    // Both feed the sample rate printed by Finish.
    Clock::time_point read_start_{};
    double read_seconds_ = 0;
};

void Reader::WaitForDaemon(Clock::time_point deadline)
{
    // A separate requestor with a 500 ms timeout keeps each attempt short; kGetTasks serves only
    // to see that the daemon answers, retried every 100 ms.
    const ZmqRequestor probe(QmDaqGlobalTaskEndpoint, "qm-demo-reader probe", {}, 500);
    for (;;) {
        const invoke_result r = Request(probe, qm_protocol::kGetTasks.Text());
        if (r.code >= 0) return;
        if (Clock::now() >= deadline)
            throw SetupError(fmt::format("no task server on {} ({} \"{}\")", tasks_.Endpoint(), r.code, r.message));
        std::this_thread::sleep_for(100ms);
    }
}

std::vector<std::string> Reader::WaitForChannels(Clock::time_point deadline)
{
    for (;;) {
        // Re-read every 100 ms because the device may come online after the task was created; a
        // refused request still ends the setup at once.
        const std::string available =
            Require(tasks_, qm_protocol::kGetTaskAttributes.Text(options_.task, "ChannelsAvailable"));
        // A fresh copy each round, since AnalogInputs overwrites its device argument.
        std::string device = options_.device;
        const auto inputs = AnalogInputs(available, device);
        if (!inputs.empty()) {
            device_ = device;
            return inputs;
        }
        if (Clock::now() >= deadline)
            throw SetupError(fmt::format("no analog input of {} online (channels available: \"{}\")",
                                         options_.device.empty() ? "any device" : options_.device, available));
        std::this_thread::sleep_for(100ms);
    }
}

void Reader::SetUp()
{
    // One deadline from --wait covers both the daemon wait and the channel wait.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.wait));
    WaitForDaemon(deadline);

    // readlink does not terminate the text, so its length n builds the string; the program name
    // stands in when readlink fails.
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    const std::string exe_path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "qm-demo-reader";
    Require(tasks_, qm_protocol::kCreateTask.Text(options_.task, ::getpid(), exe_path));
    // Set right after the task exists, so any later throw still has the destructor clear it.
    created_ = true;
    Print(fmt::format("task \"{}\" created for process {}", options_.task, ::getpid()));

    const auto inputs = WaitForChannels(deadline);
    // Explicit --channels win; otherwise the first count inputs in the listed order are used. Each
    // name must be among the inputs, so --channels AIN7 fails when only AIN0 to AIN3 are free.
    std::vector<std::string> names = options_.channels;
    if (names.empty()) {
        for (std::size_t i = 0; i < inputs.size() && i < options_.count; ++i)
            names.push_back(inputs[i]);
    }
    for (const auto& name : names) {
        if (!name.starts_with("AIN") || std::find(inputs.begin(), inputs.end(), name) == inputs.end())
            throw SetupError(fmt::format("{} is not a free analog input of {}", name, device_));
    }

    // The device's own description of the channels, as a client reads it.
    const auto device_config = MakeCheckedEndpoint(QmDaqDeviceConfigEndpoint, device_);
    // MakeCheckedEndpoint gives an empty optional when the device name cannot form an endpoint.
    if (!device_config) throw SetupError(fmt::format("device name \"{}\" makes no endpoint", device_));
    const ZmqRequestor config(*device_config, "qm-demo-reader config", {}, kDefaultRequestTimeoutMs);
    // Frequency and resolution are only printed; the check does not use them.
    const std::string frequency = Require(config, qm_protocol::kGetDeviceAttribute.Text("SamplingFrequency"));
    const std::string resolution = Require(config, qm_protocol::kGetDeviceAttribute.Text("Resolution"));
    Print(fmt::format("device {}: SamplingFrequency {}, Resolution {} bits", device_, frequency, resolution));
    for (const auto& name : names) {
        Channel c;
        c.name = name;
        // Receive expects raw times multiplier divided by divisor; for example, raw 16384 with 10
        // / 32768 gives 5.0.
        const std::string m = Require(config, qm_protocol::kGetDeviceChannelAttribute.Text(name, "ScaleMultiplier"));
        const std::string d = Require(config, qm_protocol::kGetDeviceChannelAttribute.Text(name, "ScaleDivisor"));
        c.multiplier = ParseScale(m, name + " ScaleMultiplier");
        c.divisor = ParseScale(d, name + " ScaleDivisor");
        Print(fmt::format("  {}: value = raw * {} / {}", name, m, d));
        channels_.push_back(std::move(c));
    }

    // Builds "dev/AIN0,dev/AIN1", the same form that ChannelsAvailable uses.
    std::string items;
    for (const auto& c : channels_)
        items += fmt::format("{}{}/{}", items.empty() ? "" : ",", device_, c.name);
    Require(tasks_, qm_protocol::kSetTaskAttributes.Text(options_.task, "Channels", items));
    Print(fmt::format("task channels: {}", items));

    const std::string reply = Require(tasks_, qm_protocol::kStartTask.Text(options_.task));
    // Set before the reply is parsed, so a reply that is not understood still leads the destructor
    // to stop the task.
    started_ = true;
    // A parse error or a missing input part becomes a SetupError that shows the raw reply.
    try {
        const TaskStartReply started = qm_protocol::kStartTask.ReadReply(reply);
        if (!started.adc) throw std::invalid_argument("no input part");
        const AdcStartInfo& adc = *started.adc;
        std::string started_channels;
        for (const auto& list : adc.device_channels) {
            started_channels +=
                fmt::format("{}{}: {}", started_channels.empty() ? "" : "; ", list.device, list.channels);
        }
        Print(fmt::format("task status {}; {}; sampling size {} ({}~{}), trigger mode \"{}\", pretrigger {}",
                          Require(tasks_, qm_protocol::kGetTaskAttributes.Text(options_.task, "Status")),
                          started_channels, adc.sampling_size, adc.sampling_size_min, adc.sampling_size_max,
                          adc.trigger_mode, adc.pretrigger_sample_size));
    } catch (const std::exception& e) {
        throw SetupError(fmt::format("start reply not understood ({}): {}", e.what(), reply));
    }

    // Each channel gets its own PULL socket on an endpoint named by task, device and channel,
    // connected only after the start. A linger of 0 keeps closing from waiting on queued messages.
    for (auto& c : channels_) {
        const auto endpoint = MakeCheckedEndpoint(QmDaqTaskAdcEndpoint, options_.task, device_, c.name);
        if (!endpoint) throw SetupError(fmt::format("channel {} makes no data endpoint", c.name));
        c.socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pull);
        c.socket->set(zmq::sockopt::linger, 0);
        c.socket->connect(*endpoint);
    }
}

void Reader::Fault(Channel& channel, std::uint64_t& counter, const std::string& text)
{
    // first_fault holds the earliest fault of any kind, while each counter still counts every
    // fault of its own kind.
    if (counter++ == 0 && channel.first_fault.empty()) channel.first_fault = text;
}

void Reader::Receive(Channel& c)
{
    zmq::message_t head;
    // Non-blocking: it returns at once when nothing is queued, since it is called only after a
    // poll.
    if (!c.socket->recv(head, zmq::recv_flags::dontwait)) return;
    qm_protocol::TaskDataHeader header;
    // A message is a header frame followed by exactly one values frame. The rest of a bad message
    // is drained, so the next receive starts at a message boundary.
    if (!head.more() || !qm_protocol::ParseTaskDataHeader(head.data(), head.size(), header)) {
        Fault(c, c.bad, fmt::format("a message of {} bytes without a header", head.size()));
        while (head.more() && c.socket->recv(head, zmq::recv_flags::dontwait)) {
        }
        return;
    }
    zmq::message_t body;
    // The body must be the last frame and a whole number of doubles: 1000 bytes gives 125 values,
    // while 1001 bytes is bad.
    if (!c.socket->recv(body, zmq::recv_flags::dontwait) || body.more() || body.size() % sizeof(double) != 0) {
        Fault(c, c.bad, fmt::format("segment {}: values not framed as doubles", header.segment));
        while (body.more() && c.socket->recv(body, zmq::recv_flags::dontwait)) {
        }
        return;
    }
    // The stop's end of the task's data: nothing follows it.
    if (header.trigger_offset == qm_protocol::kTaskDataEnd) return;
    // The bytes are copied into a vector of doubles rather than read in place from the message
    // buffer.
    std::vector<double> values(body.size() / sizeof(double));
    if (!values.empty()) std::memcpy(values.data(), body.data(), body.size());

    if (header.segment != c.next_segment) {
        if (header.segment > c.next_segment)
            Fault(c, c.missing, fmt::format("segments {} to {} missing", c.next_segment, header.segment - 1));
        else
            Fault(c, c.missing, fmt::format("segment {} after {}", header.segment, c.next_segment - 1));
        c.missing += header.segment > c.next_segment ? header.segment - c.next_segment - 1 : 0;
    }
    if (header.trigger_offset != 0)
        Fault(c, c.offsets,
              fmt::format("segment {}: trigger at {}, not at its start", header.segment, header.trigger_offset));
    std::uint64_t wrong_here = 0;
    // The sample index runs on across blocks through c.samples, and each value must equal the
    // scaled model value exactly, with no tolerance.
    for (std::size_t j = 0; j < values.size(); ++j) {
        const std::uint64_t i = c.samples + j;
        const double want = static_cast<double>(model_.ExpectedValue(c.name, i)) * c.multiplier / c.divisor;
        if (values[j] != want) {
            // Only the first wrong value of a block is described; the rest are only counted.
            if (wrong_here++ == 0)
                Fault(c, c.wrong,
                      fmt::format("segment {} value {} (sample {}) is {:.9g}, expected {:.9g}", header.segment, j, i,
                                  values[j], want));
            else
                ++c.wrong;
        }
        c.min = std::min(c.min, values[j]);
        c.max = std::max(c.max, values[j]);
    }

    const auto now = Clock::now();
    // The first block is always shown; after that, a line appears at most once a second.
    if (c.blocks == 0 || now - c.last_shown >= 1s) {
        c.last_shown = now;
        Print(fmt::format("  {:<5} block {:>5}  {:>4} samples  first values{}  {}", c.name, header.segment,
                          values.size(), FirstValues(values), wrong_here == 0 ? "as expected" : "DIFFERENT"));
    }
    ++c.blocks;
    c.samples += values.size();
    // Taken from the header, so after a gap the expected numbering continues from the segment
    // actually received.
    c.next_segment = header.segment + 1;
}

void Reader::Read()
{
    Print(fmt::format("reading {} s ...", options_.seconds));
    // items[i] and channels_[i] share an index, which is how a ready socket finds its channel.
    std::vector<zmq::pollitem_t> items;
    for (auto& c : channels_)
        items.push_back({c.socket->handle(), 0, ZMQ_POLLIN, 0});
    read_start_ = Clock::now();
    const auto end =
        read_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds));
    // Returns once done() holds, until is reached, or quiet has passed since the last message (the
    // start counts as one). The extra 1 ms keeps a poll from ending just short of the limit.
    auto poll_until = [&](
                          Clock::time_point until, std::chrono::milliseconds quiet,
                          const std::function<bool()>& done = [] { return false; }) {
        auto last = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            if (done() || now >= until || now - last >= quiet) return;
            const auto left = std::min(until - now, std::chrono::duration_cast<Clock::duration>(quiet));
            zmq::poll(items.data(), items.size(), std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items[i].revents & ZMQ_POLLIN) {
                    Receive(channels_[i]);
                    last = Clock::now();
                }
            }
        }
    };
    // First phase: read for --seconds, or until 5 s pass without a message.
    poll_until(end, 5000ms);
    // A loaded machine may deliver some channels later than others: the task
    // runs on until every channel has the blocks the first one had by now.
    std::uint64_t target = 0;
    for (const auto& c : channels_)
        target = std::max(target, c.blocks);
    poll_until(Clock::now() + 60s, 5000ms, [&] {
        return std::all_of(channels_.begin(), channels_.end(), [&](const auto& c) { return c.blocks >= target; });
    });
    read_seconds_ = std::chrono::duration<double>(Clock::now() - read_start_).count();

    Require(tasks_, qm_protocol::kStopTask.Text(options_.task));
    // Cleared once the stop succeeds, so the destructor does not send it again.
    started_ = false;
    const std::string status = Require(tasks_, qm_protocol::kGetTaskAttributes.Text(options_.task, "Status"));
    // What was sent before the stop is still on its way. A loaded machine
    // may hold one channel back: a short quiet ends the wait only once no
    // channel is more than one block behind another (the stop may cut the
    // last cycle short).
    auto level = [&] {
        std::uint64_t most = 0;
        for (const auto& c : channels_)
            most = std::max(most, c.blocks);
        return std::all_of(channels_.begin(), channels_.end(), [&](const auto& c) { return c.blocks + 1 >= most; });
    };
    const auto guard = Clock::now() + 30s;
    // Waits for 300 ms of quiet; if the counts are not level, it waits up to 30 s more for them to
    // level, all within the 30 s guard.
    for (;;) {
        poll_until(guard, 300ms);
        if (level() || Clock::now() >= guard) break;
        poll_until(guard, 30s, level);
    }
    Require(tasks_, qm_protocol::kClearTask.Text(options_.task));
    // Cleared once the clear succeeds, leaving nothing for the destructor to undo.
    created_ = false;
    Print(fmt::format("task \"{}\" {} and cleared", options_.task, status));
}

bool Reader::Finish()
{
    Print("");
    Print(fmt::format("{:<7}{:>8}{:>10}{:>12}{:>12}{:>10}{:>10}{:>8}", "channel", "blocks", "samples", "min", "max",
                      "missing", "wrong", "bad"));
    bool ok = true;
    std::uint64_t blocks = 0;
    // Zero when there are no channels; otherwise it starts from the first channel's count.
    std::uint64_t fewest = channels_.empty() ? 0 : channels_.front().blocks;
    for (const auto& c : channels_) {
        blocks = std::max(blocks, c.blocks);
        fewest = std::min(fewest, c.blocks);
    }
    for (const auto& c : channels_) {
        Print(fmt::format("{:<7}{:>8}{:>10}{:>12.6f}{:>12.6f}{:>10}{:>10}{:>8}", c.name, c.blocks, c.samples,
                          c.blocks ? c.min : 0.0, c.blocks ? c.max : 0.0, c.missing, c.wrong, c.bad + c.offsets));
        if (!c.first_fault.empty()) Print(fmt::format("  {}: {}", c.name, c.first_fault));
        // A channel passes only with at least one block and no fault of any kind; trigger offsets
        // show in the "bad" column.
        ok = ok && c.blocks > 0 && c.missing == 0 && c.wrong == 0 && c.bad == 0 && c.offsets == 0;
    }
    // Example: 30 and 29 blocks pass, while 30 and 28 fail.
    ok = ok && blocks - fewest <= 1;
    // Example: the first channel's 30000 samples over a read_seconds_ of 3.0 print 10000; the time
    // covers the catch-up phase but nothing after the stop.
    if (!channels_.empty() && read_seconds_ > 0) {
        Print(fmt::format("rate: {:.0f} samples/s per channel",
                          static_cast<double>(channels_.front().samples) / read_seconds_));
    }
    if (ok) {
        Print(fmt::format("CHECK PASSED: {} channels, {} blocks each without a gap, every value the scaled {}",
                          channels_.size(), blocks, options_.waveform));
    } else if (blocks == 0) {
        Print("CHECK FAILED: no block arrived");
    } else {
        Print(
            "CHECK FAILED: see the rows above (missing blocks, wrong values, badly framed messages, or "
            "channels with different block counts)");
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    // Every option takes a value; a missing value or an unknown flag gives the usage text and
    // status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        const char* v = argv[++i];
        if (a == "--task") {
            options.task = v;
        } else if (a == "--device") {
            options.device = v;
        } else if (a == "--channels") {
            options.channels = Split(v, ",");
        } else if (a == "--count") {
            double n = 0;
            // Must be a whole number from 1 to 64: "2.5" and "65" are refused.
            if (!ParsePositive(v, n) || n != std::floor(n) || n > 64) return Usage();
            options.count = static_cast<std::size_t>(n);
        } else if (a == "--seconds") {
            if (!ParsePositive(v, options.seconds)) return Usage();
        } else if (a == "--wait") {
            if (!ParsePositive(v, options.wait)) return Usage();
        } else if (a == "--profile") {
            options.profile = v;
        } else if (a == "--waveform") {
            options.waveform = v;
        } else {
            return Usage();
        }
    }
    // The task name becomes part of endpoint names, so it must be a valid endpoint name.
    if (!platform::IsValidEndpointName(options.task)) return Usage();
    const auto profile = simdev::ProfileFromName(options.profile);
    if (!profile || (options.waveform != "sine" && options.waveform != "ramp")) return Usage();
    // Values are compared against this model, so its profile and waveform must match the device
    // that produces the data for the check to pass.
    auto config = simdev::MakeConfig(*profile);
    config.waveform = options.waveform == "sine" ? simdev::Waveform::Sine : simdev::Waveform::Ramp;
    config.din1 = simdev::Din1Pattern::HeldHigh;
    const simdev::SimDevice model(config);  // the waveform only; never started

    try {
        // Leaving the try by an exception runs the destructor, which stops and clears the task
        // before the status is returned; after a full run it has nothing left to do.
        Reader reader(options, model);
        reader.SetUp();
        reader.Read();
        return reader.Finish() ? 0 : 1;
    } catch (const SetupError& e) {
        Print(fmt::format("qm-demo-reader: {}", e.what()));
        return 2;
    } catch (const std::exception& e) {
        Print(fmt::format("qm-demo-reader: {}", e.what()));
        return 2;
    }
}
