// The whole road as real processes: qm-simdev on port 30431 of a private
// loopback address, QmDaqAssistant in the test's own data folder (headless,
// no mDNS browse), the device added by address as "QmDaqAddDevice" asks,
// and the C client (e2e_client.c) run with a list of steps. A simulated
// device object with the same configuration, never started, tells the
// values the device sends and how it scales them.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/invoke_result.h"
#include "common/zmq_requestor.h"
#include "tests/common/child_process.h"
#include "tools/simdev/simdev.h"

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct DeviceOptions {
    std::string profile = "default";
    std::string model;  // "--model" and "--id" when given
    std::string id;
    std::string waveform = "ramp";
    std::string din1 = "high";  // square | high | low
    std::uint64_t din1_first = 10;
    std::uint64_t din1_period = 100;
    std::uint64_t din1_high = 50;
    std::string pacing = "realtime";
    std::vector<std::string> sets;    // "DEV:ATTR=VALUE" or "DEV:CHANNEL:ATTR=VALUE"
    bool keep_sampling_size = false;  // "SamplingSize" kept as written, not capped
    bool split_answers = false;       // a buffer read answered in two writes, Nagle on
    std::vector<std::string> faults;  // "--fault" values, from the start
};

// One step's report from the client.
struct Step {
    std::string name;
    int rc = 0;
    std::string message;
    std::vector<double> values;                 // "v" lines before it
    std::map<std::string, std::string> fields;  // "names ...", "value ...", ...
};

struct ClientRun {
    int status = -1;
    std::string output;
    std::vector<Step> steps;

    // The first step of that name (a failed test when there is none).
    const Step& operator[](const std::string& name) const
    {
        for (const auto& s : steps)
            if (s.name == name) return s;
        ADD_FAILURE() << "no step " << name << " in\n" << output;
        static const Step none{"", -99999, "", {}, {}};
        return none;
    }
};

inline ClientRun ParseClient(const std::string& output)
{
    ClientRun run;
    run.output = output;
    Step pending;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("v ", 0) == 0) {
            const auto space = line.find(' ', 2);
            pending.values.push_back(std::strtod(line.c_str() + space + 1, nullptr));
        } else if (line.rfind("= ", 0) == 0) {
            std::istringstream in(line.substr(2));
            in >> pending.name >> pending.rc;
            std::getline(in, pending.message);
            if (!pending.message.empty() && pending.message[0] == ' ') pending.message.erase(0, 1);
            run.steps.push_back(std::move(pending));
            pending = Step{};
        } else if (const auto space = line.find(' '); space != std::string::npos) {
            pending.fields[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return run;
}

// The next "= <step>" report of a client that runs on, with the values and
// fields printed before it; a failed test (rc -99999) when none comes.
inline Step NextStep(qmtest::Child& child, const std::string& step, int timeout_ms = 90000)
{
    std::string out;
    const bool found = qmtest::ReadUntil(child, "= " + step + " ", timeout_ms, out, qmtest::Match::AtStart);
    EXPECT_TRUE(found) << out;
    ClientRun run = ParseClient(out);
    if (!found || run.steps.empty()) return Step{step, -99999, out, {}, {}};
    return run.steps.back();
}

inline void Append(std::vector<std::string>& steps, const std::vector<std::string>& more)
{
    steps.insert(steps.end(), more.begin(), more.end());
}

// The client's steps, part after part.
inline std::vector<std::string> Steps(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> steps;
    for (const auto& part : parts)
        Append(steps, part);
    return steps;
}

// The steps that make task `task` of voltage inputs `channels` (-10 to 10 V).
inline std::vector<std::string> AinTask(const std::string& task, const std::string& channels)
{
    return {"create", task, "aivoltage", task, channels, "", "0", "-10", "10", "0"};
}

// The steps that make task `task` of AIN0 and DIN1 (raw) on dev1.
inline std::vector<std::string> Ain0AndDin1Task(const std::string& task)
{
    return Steps({AinTask(task, "dev1/ain0"), {"di", task, "dev1/din1", "", "-1"}});
}

// The task's sample clock: `rate` Hz, sample mode `mode` (0 finite), `samples`.
inline std::vector<std::string> Timing(const std::string& task, const std::string& rate, const std::string& mode,
                                       const std::string& samples)
{
    return {"timing", task, "0", rate, "0", mode, samples};
}

// A square DIN1 whose first rising edge is at device sample `edge` and that
// stays high far beyond every read.
inline DeviceOptions OneEdgeAt(std::uint64_t edge)
{
    DeviceOptions o;
    o.din1 = "square";
    o.din1_first = edge;
    o.din1_period = 200000000;
    o.din1_high = 100000000;
    return o;
}

class Road : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Guards only: a stop takes a few seconds, more on a sanitizer build.
        if (daemon_) {
            ::kill(daemon_->Pid(), SIGTERM);
            EXPECT_EQ(daemon_->Wait(60000), 0) << "the daemon did not stop cleanly";
        }
        if (device_) {
            ::kill(device_->Pid(), SIGTERM);
            EXPECT_EQ(device_->Wait(60000), 0);
        }
    }

    static std::string TestDir() { return std::getenv("QMDAQ_TEST_DIR"); }
    static std::string DataFolder() { return TestDir() + "/qmdaqdaemon/"; }

    static simdev::SimDeviceConfig ConfigOf(const DeviceOptions& o)
    {
        simdev::SimDeviceConfig c = simdev::MakeConfig(simdev::ProfileFromName(o.profile).value());
        c.waveform = o.waveform == "sine" ? simdev::Waveform::Sine : simdev::Waveform::Ramp;
        c.din1 = o.din1 == "high"  ? simdev::Din1Pattern::HeldHigh
                 : o.din1 == "low" ? simdev::Din1Pattern::HeldLow
                                   : simdev::Din1Pattern::Square;
        c.din1_first_rise = o.din1_first;
        c.din1_period = o.din1_period;
        c.din1_high = o.din1_high;
        return c;
    }

    // A loopback address of its own for a test's device.
    static std::string RandomLoopbackAddress()
    {
        std::mt19937 rng(std::random_device{}());
        return "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 256) + "." +
               std::to_string(2 + rng() % 252);
    }

    // Starts the device and the daemon; unless add_device is false, adds the
    // device by its address and waits until the daemon lists it as dev1.
    void StartRoad(const DeviceOptions& o = {}, bool add_device = true)
    {
        address_ = RandomLoopbackAddress();
        model_ = std::make_unique<simdev::SimDevice>(ConfigOf(o));
        std::vector<std::string> args = {"--address",      address_,
                                         "--port",         "30431",
                                         "--profile",      o.profile,
                                         "--waveform",     o.waveform,
                                         "--din1",         o.din1,
                                         "--din1-first",   std::to_string(o.din1_first),
                                         "--din1-period",  std::to_string(o.din1_period),
                                         "--din1-high",    std::to_string(o.din1_high),
                                         "--pacing",       o.pacing,
                                         "--capture-file", CaptureFile()};
        for (const auto& s : o.sets) {
            args.push_back("--set");
            args.push_back(s);
        }
        if (!o.model.empty()) args.insert(args.end(), {"--model", o.model});
        if (!o.id.empty()) args.insert(args.end(), {"--id", o.id});
        if (o.keep_sampling_size) args.push_back("--keep-sampling-size");
        if (o.split_answers) args.push_back("--split-answers");
        for (const auto& f : o.faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        device_ = std::make_unique<qmtest::Child>(QM_SIMDEV, args, std::vector<std::string>{});
        bool found = false;
        std::string listening;
        found = qmtest::ReadUntil(*device_, "qm-simdev", 120000, listening, qmtest::Match::AtStart);
        ASSERT_TRUE(found) << listening;
        ASSERT_NO_FATAL_FAILURE(StartDaemon(add_device));
    }

    // Starts the daemon in the test's data folder; unless add_device is
    // false, adds the device by its address and waits until the daemon lists
    // it as dev1.
    void StartDaemon(bool add_device = true)
    {
        bool found = false;
        std::vector<std::string> daemon_args = {"--no-mdns"};
        if (headless_) daemon_args.insert(daemon_args.begin(), "--headless");
        daemon_args.insert(daemon_args.end(), daemon_options_.begin(), daemon_options_.end());
        daemon_ = std::make_unique<qmtest::Child>(QM_DAEMON, daemon_args, std::vector<std::string>{});
        std::string out;
        found = qmtest::ReadUntil(*daemon_, "QmDaqAssistant: running", 120000, out, qmtest::Match::AtStart);
        ASSERT_TRUE(found) << out;
        if (!add_device) return;

        const invoke_result added = Request("QmDaqIioDevices", "QmDaqAddDevice," + address_, 12000);
        ASSERT_EQ(added.code, 0) << added.message;
        ASSERT_EQ(WaitForDevices("dev1"), "dev1");
    }

    // Asks for the daemon's device list until it is `want` (the wait is a
    // guard); the last list seen.
    std::string WaitForDevices(const std::string& want, std::chrono::seconds guard = 60s) const
    {
        std::string devices;
        const auto deadline = Clock::now() + guard;
        while (Clock::now() < deadline) {
            devices = Request("QmDaqDeviceManager", "QmDaqGetDevices").message;
            if (devices == want) break;
            std::this_thread::sleep_for(100ms);
        }
        return devices;
    }

    // One request to a daemon endpoint of the data folder.
    invoke_result Request(const std::string& endpoint, const std::string& text, int timeout_ms = 5000) const
    {
        return ZmqRequestor("ipc://" + DataFolder() + endpoint, "e2e", {}, timeout_ms).DoRequestAndGetReplyMsg(text);
    }

    // The daemon's task list.
    std::vector<std::string> Tasks() const
    {
        const invoke_result r = Request("QmDaqGlobalTask", "QmDaqGetTasks");
        std::vector<std::string> names;
        std::istringstream in(r.code >= 0 ? r.message : "");
        for (std::string name; std::getline(in, name, ',');)
            if (!name.empty()) names.push_back(name);
        return names;
    }

    // Runs the client with these steps to its end.
    ClientRun RunClient(const std::vector<std::string>& steps, int timeout_ms = 90000)
    {
        qmtest::Child client(QM_E2E_CLIENT, steps, {});
        std::string output;
        int status = -1;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (status < 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            const std::string line = client.ReadLine(static_cast<int>(std::min<long long>(left, 500)));
            if (line.empty())
                status = client.Wait(0);
            else
                output += line + "\n";
        }
        // What the pipe still holds after the end.
        for (std::string line; !(line = client.ReadLine(100)).empty();)
            output += line + "\n";
        ClientRun run = ParseClient(output);
        run.status = status;
        return run;
    }

    // Lets a client that waits at its "waitfile" `go` on and reads it to its
    // end, adding to out what it prints.
    static ClientRun FinishClient(qmtest::Child& client, std::string& out, const std::string& go,
                                  int line_timeout_ms = 90000)
    {
        std::ofstream(go).close();
        for (std::string line; !(line = client.ReadLine(line_timeout_ms)).empty();)
            out += line + "\n";
        ClientRun run = ParseClient(out);
        run.status = client.Wait(15000);
        return run;
    }

    // AIN0's scale as the device gives it, read through the library.
    void ReadScale()
    {
        const ClientRun run =
            RunClient({"getchattr", "dev1/AIN0", "ScaleMultiplier", "getchattr", "dev1/AIN0", "ScaleDivisor"});
        ASSERT_EQ(run.status, 0) << run.output;
        ASSERT_EQ(run.steps.size(), 2u) << run.output;
        multiplier_ = std::stod(run.steps[0].fields.at("value"));
        divisor_ = std::stod(run.steps[1].fields.at("value"));
    }

    // Row `row` of an interleaved read (AIN0, DIN1) is device sample index,
    // DIN1 as read through din1_mask_.
    ::testing::AssertionResult RowIs(const std::vector<double>& v, std::size_t row, std::uint64_t index) const
    {
        const double ain0 = static_cast<double>(Value("AIN0", index)) * multiplier_ / divisor_;
        const double din1 = static_cast<double>(model_->ExpectedRaw("DIN1", index) & din1_mask_);
        if (v[2 * row] == ain0 && v[2 * row + 1] == din1) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "row " << row << ": AIN0 " << v[2 * row] << ", DIN1 " << v[2 * row + 1]
                                             << "; sample " << index << " is " << ain0 << ", " << din1;
    }

    std::string CaptureFile() const { return TestDir() + "/capture.txt"; }

    // The device's output capture, channel by channel (raw integers, as
    // written), fetched by SIGUSR1.
    std::map<std::string, std::vector<std::int64_t>> Capture()
    {
        std::filesystem::remove(CaptureFile());
        ::kill(device_->Pid(), SIGUSR1);
        std::map<std::string, std::vector<std::int64_t>> out;
        const auto deadline = Clock::now() + 10s;
        while (!std::filesystem::exists(CaptureFile()) && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::ifstream in(CaptureFile());
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string channel;
            fields >> channel;
            if (!channel.empty() && channel.back() == ':') channel.pop_back();
            auto& values = out[channel];
            for (std::int64_t v; fields >> v;)
                values.push_back(v);
        }
        return out;
    }

    // What the device sends: the significant value of sample i of a channel.
    std::int64_t Value(const std::string& channel, std::uint64_t i) const { return model_->ExpectedValue(channel, i); }

    // Given to the daemon after "--headless --no-mdns".
    std::vector<std::string> daemon_options_;
    // Without it the daemon runs its window unseen (no display in the tests),
    // and a stop signal takes the window's "Exit".
    bool headless_ = true;
    std::string address_;
    std::unique_ptr<simdev::SimDevice> model_;
    std::unique_ptr<qmtest::Child> device_;
    std::unique_ptr<qmtest::Child> daemon_;
    // AIN0's scale, once ReadScale() read it.
    double multiplier_ = 0;
    double divisor_ = 1;
    std::uint64_t din1_mask_ = 0xFFFFFFFFu;
};

}  // namespace e2e
