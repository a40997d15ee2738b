// The request invoker against a scripted task server: request texts, the
// task maps, the start reply in every form the daemon sends, reading and
// writing task data, and a device that leaves.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <zmq.hpp>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "client/api_invoker.h"
#include "client/last_result.h"
#include "client/start_reply.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/json_util.h"
#include "common/string_util.h"
#include "common/task_data_message.h"
#include "tests/common/output_block.h"
#include "tests/fixtures/fake_reply_server.h"

namespace {

using namespace std::chrono_literals;
namespace pt = boost::property_tree;

// A start reply as the task server writes it.
std::string StartReply(const std::string& adc, const std::string& dac)
{
    pt::ptree tree;
    tree.put("adc_info", adc);
    tree.put("dac_info", dac);
    return WritePrettyJson(tree);
}

// memory: the fields "sample_memory" and "block_size", when given.
std::string AdcInfo(const std::string& size_max, const std::string& size, const std::string& trigger,
                    const std::string& pretrigger,
                    const std::vector<std::pair<std::string, std::string>>& device_channels,
                    const std::pair<std::string, std::string>& memory = {})
{
    pt::ptree tree;
    tree.put("sampling_size_min", "1");
    tree.put("sampling_size_max", size_max);
    tree.put("sampling_size", size);
    tree.put("trigger_mode", trigger);
    tree.put("pretrigger_sample_size", pretrigger);
    if (!memory.first.empty()) tree.put("sample_memory", memory.first);
    if (!memory.second.empty()) tree.put("block_size", memory.second);
    pt::ptree array;
    for (const auto& [device, channels] : device_channels) {
        pt::ptree item;
        item.put("device", device);
        item.put("channels", channels);
        array.push_back({"", item});
    }
    tree.add_child("device_channels", array);
    return WriteCompactJson(tree);
}

std::string DacInfo(const std::vector<std::pair<std::string, std::string>>& device_channels)
{
    pt::ptree tree;
    pt::ptree array;
    for (const auto& [device, channels] : device_channels) {
        pt::ptree item;
        item.put("device", device);
        item.put("channels", channels);
        array.push_back({"", item});
    }
    tree.add_child("device_channels", array);
    return WriteCompactJson(tree);
}

std::vector<TaskChannelEntry> E(std::vector<TaskChannelEntry> e)
{
    return e;
}

TEST(ClientStartReply, ReadsEveryFormTheDaemonSends)
{
    StartTaskInfo info;
    ParseStartTaskResultJson(StartReply(AdcInfo("1000000", "1000000", "Default", "0", {{"dev0", "AIN0,AIN1"}}), ""),
                             info);
    EXPECT_EQ(info.sampling_mode, "Continuous");
    EXPECT_EQ(info.trigger_mode, "Default");
    EXPECT_EQ(info.adc_entries, E({{"AIN0", "dev0"}, {"AIN1", "dev0"}}));
    EXPECT_TRUE(info.dac_entries.empty());
    // Without the daemon's word on memory the library keeps its own bound.
    EXPECT_EQ(info.sample_memory, 0u);
    EXPECT_EQ(info.block_values, 0u);

    info = {};
    ParseStartTaskResultJson(
        StartReply(AdcInfo("1000000", "1000000", "Default", "0", {{"dev0", "AIN0"}}, {"134217728", "10000"}), ""),
        info);
    EXPECT_EQ(info.sample_memory, 134217728u);
    EXPECT_EQ(info.block_values, 10000u);

    info = {};
    ParseStartTaskResultJson(StartReply(AdcInfo("1000000", "1000", "Posedge", "4294967295", {{"dev0", "AIN3"}}),
                                        DacInfo({{"dev0", "AOUT0"}})),
                             info);
    EXPECT_EQ(info.sampling_mode, "Finite");
    EXPECT_EQ(info.trigger_mode, "Posedge");

    // A device that keeps the continuous size as written is continuous too.
    StartTaskInfo kept;
    ParseStartTaskResultJson(StartReply(AdcInfo("1000000", "4294967295", "Default", "0", {{"dev0", "AIN0"}}), ""),
                             kept);
    EXPECT_EQ(kept.sampling_mode, "Continuous");
    EXPECT_EQ(info.pretrigger, 4294967295u);
    EXPECT_EQ(info.adc_entries, E({{"AIN3", "dev0"}}));
    EXPECT_EQ(info.dac_entries, E({{"AOUT0", "dev0"}}));

    info = {};
    ParseStartTaskResultJson(StartReply("", DacInfo({{"dev0", "AOUT0,AOUT1"}, {"dev1", "AOUT0"}})), info);
    EXPECT_TRUE(info.adc_entries.empty());
    EXPECT_EQ(info.dac_entries, E({{"AOUT0", "dev0"}, {"AOUT1", "dev0"}, {"AOUT0", "dev1"}}));

    info = {};
    ParseStartTaskResultJson("", info);
    EXPECT_TRUE(info.adc_entries.empty() && info.dac_entries.empty());

    // An empty channel text gives no entry.
    info = {};
    ParseStartTaskResultJson(StartReply(AdcInfo("10", "10", "Default", "0", {{"dev0", ""}}), ""), info);
    EXPECT_TRUE(info.adc_entries.empty());
}

TEST(ClientStartReply, AReplyThatCannotBeReadIsAnError)
{
    const std::string bad[] = {
        "not json",
        StartReply(AdcInfo("x", "10", "Default", "0", {{"dev0", "AIN0"}}), ""),
        StartReply(AdcInfo("10", "10", "Default", "-1", {{"dev0", "AIN0"}}), ""),
        StartReply(AdcInfo("10", "10", "Default", "4294967296", {{"dev0", "AIN0"}}), ""),
        StartReply("{\"sampling_size\":\"1\"}", ""),
        StartReply(AdcInfo("10", "10", "Default", "0", {{"dev0", "AIN0"}}, {"-5", "100"}), ""),
        StartReply(AdcInfo("10", "10", "Default", "0", {{"dev0", "AIN0"}}, {"100", "lots"}), ""),
        StartReply("{broken", ""),
    };
    for (const auto& text : bad) {
        StartTaskInfo info;
        EXPECT_ANY_THROW(ParseStartTaskResultJson(text, info)) << text;
    }
}

// A scripted task server on the data folder's "QmDaqGlobalTask" endpoint.
class ClientInvoker : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_ = std::make_unique<qm_test::FakeReplyServer>(
            QmDaqGlobalTaskEndpoint, context_,
            [this](const std::string& op, const std::vector<std::string>&) -> std::optional<std::string> {
                std::lock_guard lock(mutex_);
                const auto it = replies_.find(op);
                return it == replies_.end() ? qm_test::ReplyJson(0) : to_json_format_string(it->second);
            });
        invoker_ = std::make_unique<ApiInvoker>(QmDaqGlobalTaskEndpoint, QmDaqDaemonShowEndpoint);
    }

    void Reply(const std::string& op, invoke_result r)
    {
        std::lock_guard lock(mutex_);
        replies_[op] = std::move(r);
    }

    // Creates task and starts it with the given start reply.
    void CreateAndStart(const std::string& task, const std::string& start_reply)
    {
        ASSERT_EQ(invoker_->InvokeQmDaqCreateTask(task), 0);
        Reply("QmDaqStartTask", {0, start_reply});
        ASSERT_EQ(invoker_->InvokeQmDaqStartTask(task), 0) << ThreadLastResult().message;
    }

    std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
    std::mutex mutex_;
    std::map<std::string, invoke_result> replies_;
    std::unique_ptr<qm_test::FakeReplyServer> server_;
    std::unique_ptr<ApiInvoker> invoker_;
};

TEST_F(ClientInvoker, CreateSendsPidAndPathAndOnlySuccessChangesTheMaps)
{
    EXPECT_EQ(invoker_->InvokeQmDaqCreateTask("a/b"), Code(ErrorCode::InvalidTaskName));
    EXPECT_TRUE(server_->Requests().empty());

    ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0);
    char path[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", path, sizeof path - 1), 0);
    EXPECT_EQ(server_->Requests().back(), BuildCommand("QmDaqCreateTask", "t", ::getpid(), path));
    EXPECT_TRUE(invoker_->HasTask("t"));
    EXPECT_EQ(ThreadLastResult().message, "success.");

    Reply("QmDaqCreateTask", make_invoke_result(ErrorCode::TaskExists));
    EXPECT_EQ(invoker_->InvokeQmDaqCreateTask("u"), Code(ErrorCode::TaskExists));
    EXPECT_FALSE(invoker_->HasTask("u"));

    ASSERT_EQ(invoker_->InvokeQmDaqClearTask("t"), 0);
    EXPECT_FALSE(invoker_->HasTask("t"));
}

TEST_F(ClientInvoker, SetAttributeSendsTheNormalisedChannelList)
{
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskAttribute("t", "channels", "dev0/AIN0"),
              Code(ErrorCode::TaskAttributeNotSettable));
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskAttribute("t", "Channels", "dev0/aout0,dev0/ain0"),
              Code(ErrorCode::InvalidChannelFormat));
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskAttribute("t", "Channels", "dev0/ain0:9999999999"),
              Code(ErrorCode::InvalidChannelFormat));
    EXPECT_TRUE(server_->Requests().empty());
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskAttribute("t", "Channels", "dev0/ain0:1"), 0);
    EXPECT_EQ(server_->Requests().back(),
              "QmDaqSetTaskAttributes,t,Channels,dev0/AIN0,dev0/AIN1," + std::to_string(::getpid()));

    Reply("QmDaqGetTaskAttributes", {14, "dev0/AIN0,dev0"});
    char buffer[15];
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskAttribute("t", "Channels", buffer, 15), 15);
    EXPECT_STREQ(buffer, "dev0/AIN0,dev0");
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskAttribute("t", "Channels", buffer, 14), Code(ErrorCode::BufferTooSmall));
}

TEST_F(ClientInvoker, ReadChecksComeInOrder)
{
    double data[4];
    const auto read = [&](const std::string& task, int n, int fill, double timeout, double* d) {
        return invoker_->InvokeQmDaqGetTaskData(task, d, n, fill, timeout);
    };
    EXPECT_EQ(read("", 1, 2, 0, data), Code(ErrorCode::InvalidTaskName));
    EXPECT_EQ(read("nope", 1, 2, 0, data), Code(ErrorCode::InvalidFillMode));
    EXPECT_EQ(read("nope", 1, 0, 0, data), Code(ErrorCode::TaskNotFound));
    EXPECT_EQ(read("nope", -1, 0, 0, data), Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(read("nope", 1, 0, 0, nullptr), Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(read("nope", 1, 0, std::nan(""), data), Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(read("nope", 1, 0, -0.5, data), Code(ErrorCode::InvalidArgument));
    ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0);
    EXPECT_EQ(read("t", 1, 0, 0, data), Code(ErrorCode::TaskNotStarted));
    EXPECT_EQ(ThreadLastResult().message,
              "the task has not been started yet, or one of the requested devices for the task is offline.");
}

// Pushes blocks as the daemon's collector does.
class Collector {
public:
    Collector(zmq::context_t& context, const std::string& task, const std::string& device,
              const std::vector<std::string>& channels)
    {
        for (const auto& c : channels) {
            sockets_.emplace_back(context, zmq::socket_type::push);
            sockets_.back().set(zmq::sockopt::linger, 0);
            sockets_.back().bind(FormatEndpoint(QmDaqTaskAdcEndpoint, task, device, c));
        }
    }
    void Send(std::size_t channel, std::uint64_t segment, std::uint64_t offset, const std::vector<double>& values)
    {
        qm_protocol::SendTaskData(sockets_[channel], {segment, offset}, values);
    }
    // The end of the task's data on every channel, as a stop sends it.
    void End(std::uint64_t segment)
    {
        for (auto& socket : sockets_)
            qm_protocol::SendTaskData(socket, qm_protocol::TaskDataEndHeader(segment), zmq::message_t());
    }

private:
    std::vector<zmq::socket_t> sockets_;
};

TEST_F(ClientInvoker, ReadLaysSamplesOutInterleavedOrGrouped)
{
    zmq::context_t context;
    Collector collector(context, "t", "dev0", {"AIN0", "AIN1"});
    CreateAndStart("t", StartReply(AdcInfo("100", "100", "Default", "0", {{"dev0", "AIN0,AIN1"}}), ""));
    ASSERT_NE(invoker_->QueueOf("t"), nullptr);
    collector.Send(0, 0, 0, {1, 2, 3});
    collector.Send(1, 0, 0, {11, 12, 13});

    double data[8];
    std::fill(std::begin(data), std::end(data), -1.0);
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 2, 0, 10.0), 2);
    EXPECT_EQ(ThreadLastResult().message, "success");
    EXPECT_EQ(std::vector<double>(data, data + 5), (std::vector<double>{1, 11, 2, 12, -1}));

    // A short read: one sample per channel left, grouped.
    std::fill(std::begin(data), std::end(data), -1.0);
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 4, 1, 0.2), 1);
    EXPECT_EQ(std::vector<double>(data, data + 3), (std::vector<double>{3, 13, -1}));

    // Nothing more: 0, the array untouched.
    std::fill(std::begin(data), std::end(data), -1.0);
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 4, 1, 0.05), 0);
    EXPECT_EQ(ThreadLastResult().message, "success.");
    EXPECT_EQ(data[0], -1.0);

    // A gap is reported once.
    collector.Send(0, 2, 0, {5});
    collector.Send(1, 2, 0, {15});
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 4, 1, 10.0), Code(ErrorCode::SamplesLost));
    EXPECT_EQ(ThreadLastResult().message, "samples were lost: the reader fell behind.");
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 4, 1, 0.2), 1);
    EXPECT_EQ(data[1], 15.0);

    // After a stop the queue stays with the task: nothing is left in it.
    ASSERT_EQ(invoker_->InvokeQmDaqStopTask("t"), 0);
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 1, 0, 0.0), 0);
}

// A stop keeps what the daemon delivered before it: the reads hand it out in
// order, across the blocks, and once the end of data has come on every
// channel a read that finds nothing more returns 0 at once. The next start
// and the clear let it go.
TEST_F(ClientInvoker, AStopKeepsWhatWasDeliveredUntilTheNextStartOrTheClear)
{
    zmq::context_t context;
    Collector collector(context, "t", "dev0", {"AIN0", "AIN1"});
    const std::string reply = StartReply(AdcInfo("100", "100", "Default", "0", {{"dev0", "AIN0,AIN1"}}), "");
    CreateAndStart("t", reply);
    const auto queue = invoker_->QueueOf("t");
    ASSERT_NE(queue, nullptr);
    collector.Send(0, 0, 0, {1, 2, 3});
    collector.Send(1, 0, 0, {11, 12, 13});
    double data[16];
    ASSERT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 1, 0, 30.0), 1);
    collector.Send(0, 1, 0, {4, 5});
    collector.Send(1, 1, 0, {14, 15});

    ASSERT_EQ(invoker_->InvokeQmDaqStopTask("t"), 0);
    EXPECT_EQ(invoker_->QueueOf("t"), queue);
    // Blocks still on their way when the stop returned come in behind it.
    collector.Send(0, 2, 0, {6});
    collector.Send(1, 2, 0, {16});
    collector.End(3);
    std::vector<double> rows;
    for (int k; (k = invoker_->InvokeQmDaqGetTaskData("t", data, 2, 0, 30.0)) > 0;)
        rows.insert(rows.end(), data, data + 2 * k);
    EXPECT_EQ(ThreadLastResult().code, 0);
    EXPECT_EQ(rows, (std::vector<double>{2, 12, 3, 13, 4, 14, 5, 15, 6, 16}));
    EXPECT_TRUE(queue->DataEnded());
    // Nothing more comes: no wait for it, and no question to the daemon.
    const std::size_t asked = server_->Requests().size();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 2, 0, 30.0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_EQ(server_->Requests().size(), asked);

    // A new start takes the place of the stopped queue; a stop and the clear
    // let the task's data go.
    ASSERT_EQ(invoker_->InvokeQmDaqStartTask("t"), 0);
    EXPECT_NE(invoker_->QueueOf("t"), queue);
    ASSERT_EQ(invoker_->InvokeQmDaqStopTask("t"), 0);
    ASSERT_EQ(invoker_->InvokeQmDaqClearTask("t"), 0);
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", data, 1, 0, 0.0), Code(ErrorCode::TaskNotFound));
}

// The sample mode the caller configured chooses the reader, whatever sizes
// the device reports; without one the reply's sizes do.
TEST_F(ClientInvoker, TheConfiguredSampleModeChoosesTheReader)
{
    struct Case {
        const char* size_max;
        const char* size;
        std::string configured;
        bool continuous;
    };
    const Case cases[] = {
        {"1000000", "1000000", "Finite", false},  // a finite count at the device's largest size
        {"1000000", "1000", "Continuous", true}, {"1000000", "1000000", "", true},
        {"1000000", "4294967295", "", true},  // the continuous size kept as written
        {"1000000", "1000", "", false},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string task = "m" + std::to_string(k++);
        SCOPED_TRACE(task);
        ASSERT_EQ(invoker_->InvokeQmDaqCreateTask(task), 0);
        Reply("QmDaqStartTask", {0, StartReply(AdcInfo(c.size_max, c.size, "Default", "0", {{"dev0", "AIN0"}}), "")});
        ASSERT_EQ(invoker_->InvokeQmDaqStartTask(task, c.configured), 0);
        const auto queue = invoker_->QueueOf(task);
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(dynamic_cast<ContinuousNonTriggerTaskDataGetter*>(&queue->Getter()) != nullptr, c.continuous);
        EXPECT_EQ(dynamic_cast<FinitNonTriggerTaskDataGetter*>(&queue->Getter()) != nullptr, !c.continuous);
    }
}

TEST_F(ClientInvoker, StartReplyThatCannotBeReadOrADaemonErrorLeavesNoQueue)
{
    ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0);
    Reply("QmDaqStartTask", {0, "{ not json"});
    EXPECT_EQ(invoker_->InvokeQmDaqStartTask("t"), Code(ErrorCode::StdException));
    EXPECT_NE(ThreadLastResult().message.find("start reply"), std::string::npos);
    EXPECT_EQ(invoker_->QueueOf("t"), nullptr);

    Reply("QmDaqStartTask", make_invoke_result(ErrorCode::ChannelsUnavailable));
    EXPECT_EQ(invoker_->InvokeQmDaqStartTask("t"), Code(ErrorCode::ChannelsUnavailable));
    EXPECT_EQ(invoker_->QueueOf("t"), nullptr);

    // A pretrigger of -1 as the daemon writes it starts a queue.
    Reply("QmDaqStartTask", {0, StartReply(AdcInfo("100", "10", "Posedge", "4294967295", {{"dev0", "AIN0"}}), "")});
    EXPECT_EQ(invoker_->InvokeQmDaqStartTask("t"), 0);
    EXPECT_NE(invoker_->QueueOf("t"), nullptr);
}

// A device that leaves the list makes the tasks that use it ask the daemon at
// their next wait, not a second later; the list alone ends nothing.
TEST_F(ClientInvoker, ADeviceThatLeavesTheListMakesItsTasksAskAtOnce)
{
    CreateAndStart("a",
                   StartReply(AdcInfo("100", "100", "Default", "0", {{"dev0", "AIN0"}}), DacInfo({{"dev0", "AOUT0"}})));
    CreateAndStart("b", StartReply(AdcInfo("100", "100", "Default", "0", {{"dev1", "AIN0"}}), ""));
    invoker_->OnDeviceOffline("dev0");
    EXPECT_NE(invoker_->QueueOf("a"), nullptr);
    EXPECT_NE(invoker_->OutputsOf("a"), nullptr);
    double d[2];
    // Still running there: nothing came, nothing is wrong.
    Reply("QmDaqGetTaskState", {7, "Running"});
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("a", d, 1, 0, 0.1), 0);
    EXPECT_EQ(server_->Count("QmDaqGetTaskState,a," + std::to_string(::getpid())), 1u);

    invoker_->OnDeviceOffline("dev0");
    const invoke_result left{Code(ErrorCode::DeviceOffline), "task \"a\" is gone: device \"dev0\" left."};
    Reply("QmDaqGetTaskState", left);
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("a", d, 1, 0, 0.1), left.code);
    EXPECT_EQ(ThreadLastResult().message, left.message);
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("a", d, 1, 0, 0.1), left.code);
    EXPECT_EQ(ThreadLastResult().message, left.message);
    // The other device's task did not ask.
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("b", d, 1, 0, 0.1), 0);
    EXPECT_EQ(server_->Count("QmDaqGetTaskState,b," + std::to_string(::getpid())), 0u);
}

// Once the daemon said the task is gone, every later call on it gets that
// answer at once and sends nothing; creating the name again starts afresh.
// What the daemon says becomes the verdict; a task of the name that this
// daemon never ran for this process means the daemon that ran it ended.
TEST_F(ClientInvoker, AGoneTaskIsAnsweredHereAndNothingIsSent)
{
    const struct {
        invoke_result state;
        invoke_result verdict;
    } cases[] = {
        {{Code(ErrorCode::TaskNotFound), "task \"t\" is gone: cleared by another program."},
         {Code(ErrorCode::TaskNotFound), "task \"t\" is gone: cleared by another program."}},
        {{Code(ErrorCode::DeviceOffline), "task \"t\" is gone: device \"dev0\" left."},
         {Code(ErrorCode::DeviceOffline), "task \"t\" is gone: device \"dev0\" left."}},
        {make_invoke_result(ErrorCode::TaskNotOwned),
         {Code(ErrorCode::TaskNotFound), "task \"t\" is gone: the daemon ended."}},
    };
    const std::string pid = std::to_string(::getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict.message);
        zmq::context_t context;
        Collector collector(context, "t", "dev0", {"AIN0"});
        CreateAndStart(
            "t", StartReply(AdcInfo("100", "100", "Default", "0", {{"dev0", "AIN0"}}), DacInfo({{"dev0", "AOUT0"}})));
        EXPECT_EQ(server_->Requests().back(), "QmDaqStartTask,t," + pid);
        collector.Send(0, 0, 0, {1, 2});
        Reply("QmDaqGetTaskState", c.state);
        double d[4];
        ASSERT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 10.0), 1);
        // The wait of a read that gets nothing finds out, within its time-out.
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t asked = server_->Count("QmDaqGetTaskState,t," + pid);
        EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 4, 0, 10.0), 1);
        EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 4, 0, 10.0), c.verdict.code);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
        EXPECT_EQ(ThreadLastResult().message, c.verdict.message);
        EXPECT_EQ(server_->Count("QmDaqGetTaskState,t," + pid), asked + 1);

        const std::size_t sent = server_->Requests().size();
        const auto calls = std::vector<std::function<int()>>{
            [&] { return invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 0.0); },
            [&] { return invoker_->InvokeQmDaqSetTaskData("t", d, 1, 0, 0.0); },
            [&] { return invoker_->InvokeQmDaqStopTask("t"); },
            [&] { return invoker_->InvokeQmDaqStartTask("t"); },
            [&] { return invoker_->InvokeQmDaqSetTaskAttribute("t", "Channels", "d/AIN0"); },
            [&] { return invoker_->InvokeQmDaqClearTask("t"); },
            [&] { return invoker_->InvokeQmDaqClearTask("t"); },
            [&] { return invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 0.0); },
        };
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i](), c.verdict.code) << i;
            EXPECT_EQ(ThreadLastResult().message, c.verdict.message) << i;
        }
        EXPECT_EQ(server_->Requests().size(), sent);
        EXPECT_EQ(invoker_->QueueOf("t"), nullptr);

        ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0);
        EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 0.0), Code(ErrorCode::TaskNotStarted));
        Reply("QmDaqClearTask", {0, "success."});
        ASSERT_EQ(invoker_->InvokeQmDaqClearTask("t"), 0);
        EXPECT_EQ(server_->Requests().back(), "QmDaqClearTask,t," + pid);
    }
}

// A task stopped there (by a request that named no caller) gives
// TaskNotStarted to the reads of that start; a new start reads again.
TEST_F(ClientInvoker, ATaskStoppedElsewhereIsNotStartedForThatStartOnly)
{
    CreateAndStart("t", StartReply(AdcInfo("100", "100", "Default", "0", {{"dev0", "AIN0"}}), ""));
    Reply("QmDaqGetTaskState", {7, "Stopped"});
    double d[1];
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 1.5), Code(ErrorCode::TaskNotStarted));
    EXPECT_EQ(ThreadLastResult().message, "task \"t\" is not running in the daemon any more: it was stopped there.");
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 0.0), Code(ErrorCode::TaskNotStarted));
    EXPECT_EQ(invoker_->Verdict("t"), std::nullopt);
    ASSERT_EQ(invoker_->InvokeQmDaqStartTask("t"), 0);
    EXPECT_EQ(invoker_->InvokeQmDaqGetTaskData("t", d, 1, 0, 0.0), 0);
}

// A stop or clear the daemon refuses or leaves unanswered asks why: the
// verdict, or the daemon's own answer for a task this library did not make.
TEST_F(ClientInvoker, ARefusedStopOrClearTellsWhyTheTaskIsGone)
{
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(invoker_->InvokeQmDaqCreateTask("t"), 0);
    Reply("QmDaqStopTask", make_invoke_result(ErrorCode::TaskNotOwned));
    Reply("QmDaqGetTaskState", make_invoke_result(ErrorCode::TaskNotOwned));
    EXPECT_EQ(invoker_->InvokeQmDaqStopTask("t"), Code(ErrorCode::TaskNotFound));
    EXPECT_EQ(ThreadLastResult().message, "task \"t\" is gone: the daemon ended.");
    EXPECT_EQ(server_->Requests().back(), "QmDaqGetTaskState,t," + pid);
    // Not made here: the daemon's answer as it is, and no verdict.
    EXPECT_EQ(invoker_->InvokeQmDaqStopTask("other"), Code(ErrorCode::TaskNotOwned));
    EXPECT_EQ(ThreadLastResult().message, make_invoke_result(ErrorCode::TaskNotOwned).message);
    EXPECT_EQ(server_->Requests().back(), "QmDaqStopTask,other," + pid);
    EXPECT_EQ(invoker_->Verdict("other"), std::nullopt);
}

TEST_F(ClientInvoker, WriteWithoutAReaderTimesOutWithinItsTimeOut)
{
    CreateAndStart("t", StartReply("", DacInfo({{"dev0", "AOUT0,AOUT1"}})));
    const double data[4] = {1, 2, 3, 4};
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("t", data, 2, 3, 0.1), Code(ErrorCode::InvalidFillMode));
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("t", nullptr, 2, 0, 0.1), Code(ErrorCode::InvalidArgument));
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("t", data, 0, 0, 0.1), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("t", data, 2, 0, 0.2), Code(ErrorCode::OperationTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(ThreadLastResult().message, "operation timeout.");
}

// One time-out for the whole write: readers that come late and a result that
// never comes end the write at its time-out, not one time-out after the
// readers came (the check whether the task is gone may add the library's
// margin).
TEST_F(ClientInvoker, AWriteHasOneTimeOutForItsReadersAndItsResults)
{
    CreateAndStart("t", StartReply("", DacInfo({{"dev0", "AOUT0"}})));
    Reply("QmDaqGetTaskState", {7, "Running"});
    zmq::context_t context;
    zmq::socket_t reader(context, zmq::socket_type::pull);
    reader.set(zmq::sockopt::linger, 0);
    std::thread late([&] {
        std::this_thread::sleep_for(2s);
        reader.connect(FormatEndpoint(QmDaqTaskDacEndpoint, "t", "dev0", "AOUT0"));
    });
    const double data[1] = {1};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("t", data, 1, 0, 3.0), Code(ErrorCode::OperationTimeout));
    const auto took = std::chrono::steady_clock::now() - t0;
    late.join();
    EXPECT_LT(took, 3s + std::chrono::milliseconds(kCallMarginMs) + 1s);
}

// The daemon's output side for one write: a reader per channel, then one
// result per device.
TEST_F(ClientInvoker, WriteSendsEachChannelAndTheFirstNegativeDeviceResultDecides)
{
    CreateAndStart("t", StartReply("", DacInfo({{"dev0", "AOUT0,AOUT1"}, {"dev1", "AOUT0"}})));
    zmq::context_t context;
    struct Reader {
        std::string device, channel;
        zmq::socket_t socket;
    };
    std::vector<Reader> readers;
    for (auto [d, c] :
         std::vector<std::pair<std::string, std::string>>{{"dev0", "AOUT0"}, {"dev0", "AOUT1"}, {"dev1", "AOUT0"}}) {
        readers.push_back({d, c, zmq::socket_t(context, zmq::socket_type::pull)});
        readers.back().socket.set(zmq::sockopt::linger, 0);
        readers.back().socket.set(zmq::sockopt::rcvtimeo, 10000);
        readers.back().socket.connect(FormatEndpoint(QmDaqTaskDacEndpoint, "t", d, c));
    }
    std::map<std::string, std::vector<double>> received;
    std::set<std::optional<std::uint64_t>> numbers;
    std::promise<void> returned;  // the write took its results
    std::thread daemon([&, done = returned.get_future()] {
        for (auto& r : readers) {
            qmtest::OutputBlock block;
            if (!qmtest::ReceiveOutputBlock(r.socket, block)) return;
            received[r.device + "/" + r.channel] = block.values;
            numbers.insert(block.number);
        }
        const std::map<std::string, invoke_result> results = {
            {"dev0", {0, "success."}}, {"dev1", {Code(ErrorCode::IioError), "iiopp::error, write failed"}}};
        std::vector<zmq::socket_t> pushes;
        for (const auto& [device, result] : results) {
            zmq::socket_t& push = pushes.emplace_back(context, zmq::socket_type::push);
            push.set(zmq::sockopt::sndtimeo, 10000);
            push.bind(FormatEndpoint(QmDaqTaskResultDacEndpoint, "t", device));
            (void)push.send(zmq::buffer(to_json_format_string(result)));
        }
        done.wait();
    });
    // Interleaved: sample j of channel c at data[c + j * 3].
    const double data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("t", data, 2, 0, 10.0), Code(ErrorCode::IioError));
    EXPECT_EQ(ThreadLastResult().message, "iiopp::error, write failed");
    returned.set_value();
    daemon.join();
    EXPECT_EQ(received["dev0/AOUT0"], (std::vector<double>{1, 4}));
    EXPECT_EQ(received["dev0/AOUT1"], (std::vector<double>{2, 5}));
    EXPECT_EQ(received["dev1/AOUT0"], (std::vector<double>{3, 6}));
    // Every block of one write carries the same number.
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_TRUE(numbers.begin()->has_value());
}

// A write goes to every channel or to none: with no reader on AOUT1 nothing
// reaches AOUT0 either. A result of an earlier write that arrives late is
// not taken for the current write's.
TEST_F(ClientInvoker, WriteIsAllOrNothingAndSkipsAnEarlierWritesResult)
{
    CreateAndStart("t", StartReply("", DacInfo({{"dev0", "AOUT0,AOUT1"}})));
    zmq::context_t context;
    std::vector<zmq::socket_t> readers;
    for (int c = 0; c < 2; ++c) {
        readers.emplace_back(context, zmq::socket_type::pull);
        readers.back().set(zmq::sockopt::linger, 0);
        readers.back().set(zmq::sockopt::rcvtimeo, 10000);
    }
    readers[0].connect(FormatEndpoint(QmDaqTaskDacEndpoint, "t", "dev0", "AOUT0"));
    const double first[4] = {1, 2, 3, 4};
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("t", first, 2, 0, 0.2), Code(ErrorCode::OperationTimeout));

    readers[1].connect(FormatEndpoint(QmDaqTaskDacEndpoint, "t", "dev0", "AOUT1"));
    std::vector<qmtest::OutputBlock> received(2);
    std::promise<void> returned;  // the write took its result
    std::thread daemon([&, done = returned.get_future()] {
        for (std::size_t c = 0; c < 2; ++c)
            if (!qmtest::ReceiveOutputBlock(readers[c], received[c])) return;
        zmq::socket_t push(context, zmq::socket_type::push);
        push.set(zmq::sockopt::sndtimeo, 10000);
        push.bind(FormatEndpoint(QmDaqTaskResultDacEndpoint, "t", "dev0"));
        const std::uint64_t number = received[0].number.value_or(1);
        for (const auto& [result, tag] : std::vector<std::pair<invoke_result, std::uint64_t>>{
                 {{Code(ErrorCode::IioError), "an earlier write's result"}, number - 1}, {{0, "success."}, number}}) {
            const auto head = qm_protocol::EncodeWriteNumber(tag);
            (void)push.send(zmq::buffer(to_json_format_string(result)), zmq::send_flags::sndmore);
            (void)push.send(zmq::buffer(head));
        }
        done.wait();
    });
    const double second[4] = {5, 6, 7, 8};
    EXPECT_EQ(invoker_->InvokeQmDaqSetTaskData("t", second, 2, 0, 10.0), 0) << ThreadLastResult().message;
    returned.set_value();
    daemon.join();
    // AOUT0's first block is the second write's: the first sent nothing.
    EXPECT_EQ(received[0].values, (std::vector<double>{5, 7}));
    EXPECT_EQ(received[1].values, (std::vector<double>{6, 8}));
    ASSERT_TRUE(received[0].number.has_value());
    EXPECT_EQ(received[0].number, received[1].number);
}

TEST(ClientTimeout, SecondsBecomeMillisecondsWithinRange)
{
    EXPECT_EQ(TimeoutMilliseconds(0.0005), 0);
    EXPECT_EQ(TimeoutMilliseconds(1.9999), 1999);
    EXPECT_EQ(TimeoutMilliseconds(1e12), INT_MAX);
    EXPECT_EQ(TimeoutMilliseconds(std::numeric_limits<double>::infinity()), INT_MAX);
    EXPECT_EQ(TimeoutMilliseconds(-0.001), -1);
    EXPECT_EQ(TimeoutMilliseconds(std::nan("")), -1);
}

// The requests of a call end before its bound (time-out plus margin) with
// the time to return left, however many it makes after its time-out: a
// 0 s write whose device switch and task check both go unanswered stays
// inside the margin.
TEST(ClientTimeout, RequestsEndBeforeTheCallsBound)
{
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const std::chrono::milliseconds margin(kCallMarginMs);
    const struct {
        Clock::time_point end;
        int cap;
    } cases[] = {
        {now, 5000},                                           // a 0 s call, first request
        {now - margin / 2, 5000},                              // its second, after the first waited
        {now - margin + std::chrono::milliseconds(10), 5000},  // almost at the bound
        {now - margin - 1ms, 5000},                            // past it
        {now + 3s, 5000},                                      // time-out still running
        {now + 3s, 100},                                       // a smaller cap
    };
    for (const auto& c : cases) {
        const CallTime time{c.end, c.end + margin};
        const auto before = Clock::now();
        const int ms = time.RequestMs(c.cap);
        EXPECT_GE(ms, 0);
        EXPECT_LE(ms, c.cap);
        // A request that may wait at all ends in time to return.
        if (ms > 0) {
            EXPECT_LE(before + std::chrono::milliseconds(ms), time.hard - std::chrono::milliseconds(kCallFinishMs));
        }
    }
    // At the bound, less the time to return, nothing is waited for.
    EXPECT_EQ((CallTime{now - margin, now + std::chrono::milliseconds(kCallFinishMs)}.RequestMs(5000)), 0);
    // Two requests of kMinRequestMs each after the time-out cannot both wait
    // their whole share.
    static_assert(2 * kMinRequestMs + kCallFinishMs > kCallMarginMs);
    const CallTime second{now - std::chrono::milliseconds(kMinRequestMs),
                          now + margin - std::chrono::milliseconds(kMinRequestMs)};
    EXPECT_LE(second.RequestMs(5000), kCallMarginMs - kMinRequestMs - kCallFinishMs);
}

}  // namespace
