// A scripted daemon for the task and channel exports of libqmdaq.so: the
// device list (dev0, dev1), both devices' configuration endpoints and the
// task server, each recording the request texts it gets; start replies as the
// task server writes them, and a collector pushing sample blocks to a started
// task.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <zmq.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/start_reply.h"
#include "common/task_data_message.h"
#include "fake_daemon.h"
#include "qmdaq.h"

namespace qm_test {

// One item of a start's settings.
inline std::string Item(const std::string& device, const std::string& channel, const std::string& attribute,
                        const std::string& value)
{
    return device + "/" + channel + "/" + attribute + "=" + value;
}

// The items joined as the start request carries them.
inline std::string Settings(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ";") + item;
    return text;
}

inline std::vector<std::string> Since(const std::vector<std::string>& all, std::size_t first)
{
    return {all.begin() + static_cast<long>(std::min(first, all.size())), all.end()};
}

using DeviceChannels = std::vector<std::pair<std::string, std::string>>;

inline std::vector<DeviceChannelList> Lists(const DeviceChannels& device_channels)
{
    std::vector<DeviceChannelList> lists;
    for (const auto& [device, channels] : device_channels)
        lists.push_back({device, channels});
    return lists;
}

// The start reply of an input task ("Finite" unless size == size_max) and/or
// an output task.
inline std::string StartReply(const DeviceChannels& adc, const DeviceChannels& dac, std::uint64_t size = 100,
                              std::uint64_t size_max = 1000000, const std::string& trigger = "Default",
                              std::uint32_t pretrigger = 0)
{
    TaskStartReply reply;
    if (!adc.empty()) reply.adc = AdcStartInfo{1, size_max, size, trigger, pretrigger, Lists(adc)};
    if (!dac.empty()) reply.dac = DacStartInfo{Lists(dac)};
    return WriteTaskStartReply(reply);
}

// Pushes blocks as the daemon's collector does, one PUSH per channel.
class Collector {
public:
    Collector(const std::string& task, const std::string& device, const std::vector<std::string>& channels)
    {
        for (const auto& c : channels) {
            sockets_.emplace_back(context_, zmq::socket_type::push);
            sockets_.back().set(zmq::sockopt::linger, 0);
            sockets_.back().bind(FormatEndpoint(QmDaqTaskAdcEndpoint, task, device, c));
        }
    }
    void Send(std::size_t channel, std::uint64_t segment, std::uint64_t offset, const std::vector<double>& values)
    {
        qm_protocol::SendTaskData(sockets_[channel], {segment, offset}, values);
    }

private:
    zmq::context_t context_;
    std::vector<zmq::socket_t> sockets_;
};

// An input part AIN0..AIN3, DIN1, DIN2, MIN0 and an output part AOUT0, AOUT1.
inline std::map<std::string, invoke_result> FullDevice(const std::string& address)
{
    return {{"Address", Text(address)},
            {"Channels", Text("AIN0,AIN1,AIN2,AIN3,DIN1,DIN2,MIN0")},
            {"Attributes", Text("SamplingFrequency")},
            {"AoutChannels", Text("AOUT0,AOUT1")},
            {"AoutAttributes", Text("AoutSamplingFrequency")}};
}

class TaskLayer : public ::testing::Test {
protected:
    using Handler = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;

    void SetUp() override
    {
        manager_.SetNames("dev0,dev1");
        ASSERT_GT(QmDaqL1GetDevices(nullptr, nullptr, 0), 0) << QmDaqGetLastErrorInfo();
    }

    // The task server's answer to one operation, instead of {0, "success."}.
    void Reply(const std::string& op, invoke_result result)
    {
        std::lock_guard lock(mutex_);
        handlers_[op] = [r = std::move(result)](const std::vector<std::string>&) { return to_json_format_string(r); };
    }
    void Answer(const std::string& op, Handler handler)
    {
        std::lock_guard lock(mutex_);
        handlers_[op] = std::move(handler);
    }

    // Creates the task; the device and task requests recorded so far are
    // then left out of Dev0Since()/TaskSince().
    void Create(const std::string& task)
    {
        ASSERT_EQ(QmDaqCreateTask(task.c_str()), 0) << QmDaqGetLastErrorInfo();
        Mark();
    }
    void Mark()
    {
        dev0_mark_ = dev0_.Requests().size();
        dev1_mark_ = dev1_.Requests().size();
        task_mark_ = tasks_.Requests().size();
    }
    std::vector<std::string> Dev0Since() const { return Since(dev0_.Requests(), dev0_mark_); }
    std::vector<std::string> Dev1Since() const { return Since(dev1_.Requests(), dev1_mark_); }
    std::vector<std::string> TaskSince() const { return Since(tasks_.Requests(), task_mark_); }
    // Starts the task and gives the settings its start request carried (""
    // for none); the start's result goes to rc.
    std::string StartSettings(const std::string& task, int* rc = nullptr)
    {
        Mark();
        const int started = QmDaqStartTask(task.c_str());
        if (rc) *rc = started;
        std::string settings;
        const std::string prefix = "QmDaqStartTask," + task + "," + std::to_string(::getpid());
        for (const auto& request : TaskSince())
            if (request.rfind(prefix, 0) == 0)
                settings = request.size() > prefix.size() ? request.substr(prefix.size() + 1) : "";
        return settings;
    }
    // Nothing reached a device or the task server since the mark.
    bool NothingSent() const { return Dev0Since().empty() && Dev1Since().empty() && TaskSince().empty(); }

    FakeDeviceManager manager_;
    FakeDeviceEndpoint dev0_{"dev0", FullDevice("ip:127.0.0.5")};
    FakeDeviceEndpoint dev1_{"dev1", FullDevice("ip:127.0.0.6")};
    std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    FakeReplyServer tasks_{
        QmDaqGlobalTaskEndpoint, FakeContext(),
        [this](const std::string& op, const std::vector<std::string>& args) -> std::optional<std::string> {
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                const auto it = handlers_.find(op);
                if (it != handlers_.end()) handler = it->second;
            }
            return handler ? handler(args) : ReplyJson(0);
        }};
    std::size_t dev0_mark_ = 0;
    std::size_t dev1_mark_ = 0;
    std::size_t task_mark_ = 0;
};

}  // namespace qm_test
