// The device manager: the refresh's diff of the scanner's table against the
// previous snapshot (with a stand-in opener for the table rules, and with
// simulated devices on private 127.x addresses for the real opening and
// closing), the "QmDaqGetDevices" reply, the "QmDaqDeviceUpdate"
// publication, the drop-once reopen and the task rows.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "TaskManager/device/QmDaqDeviceManager.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/invoke_result.h"
#include "common/zmq_requestor.h"
#include "tests/fixtures/daemon_parts.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/loopback_device.h"
#include "tests/fixtures/test_env.h"
#include "scanner/last_seen_table.h"
#include "tools/simdev/simdev.h"

namespace {

using namespace std::chrono_literals;
using SeenMap = QmDaqDeviceManager::SeenMap;

const std::string kId1 = "0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210";
const std::string kId3 = "00112233445566778899aabbccddeeff";

// The scanner's table as a test sets it.
class FakeTable {
public:
    void Set(std::map<std::string, int64_t> entries)
    {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }
    QmDaqDeviceManager::TableSource Source()
    {
        return [this] {
            std::lock_guard lock(mutex_);
            return std::vector<std::pair<std::string, int64_t>>(entries_.begin(), entries_.end());
        };
    }

private:
    std::mutex mutex_;
    std::map<std::string, int64_t> entries_;
};

// A SUB socket on the publication, subscribed to everything.
class UpdateListener {
public:
    UpdateListener() : socket_(context_, zmq::socket_type::sub)
    {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::subscribe, "");
        // Publications sent before the connection is made are not seen: wait
        // for its handshake (the subscription goes with it).
        const char* monitor_endpoint = "inproc://update-listener-monitor";
        if (zmq_socket_monitor(socket_.handle(), monitor_endpoint, ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0)
            ADD_FAILURE() << "no socket monitor";
        zmq::socket_t monitor(context_, zmq::socket_type::pair);
        monitor.set(zmq::sockopt::rcvtimeo, 60000);
        monitor.connect(monitor_endpoint);
        socket_.connect(QmDaqDeviceUpdateEndpoint);
        zmq::message_t event;
        EXPECT_TRUE(monitor.recv(event)) << "the subscription was never connected";
        zmq_socket_monitor(socket_.handle(), nullptr, 0);
    }
    // The next frame, or nothing after timeout.
    std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s)
    {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) <= 0) return std::nullopt;
        zmq::message_t message;
        (void)socket_.recv(message);
        EXPECT_FALSE(message.more()) << "the publication is one frame";
        return message.to_string();
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

invoke_result GetDevices(const std::string& request = "QmDaqGetDevices", int timeout_ms = 5000)
{
    return ZmqRequestor(QmDaqDeviceManagerEndpoint, "test", {}, timeout_ms).DoRequestAndGetReplyMsg(request);
}

std::vector<std::string> Keys(const SeenMap& map)
{
    std::vector<std::string> keys;
    for (const auto& entry : map)
        keys.push_back(entry.first);
    return keys;
}

// A manager missing a part it needs is refused before it binds anything.
TEST(DeviceManagerConfig, AMissingPartIsRefused)
{
    qm_test::DaemonParts parts;
    const QmDaqDeviceManager::TableSource table = [] { return std::vector<std::pair<std::string, int64_t>>{}; };
    const struct {
        DeviceNameManager* names;
        GlobalTaskEventReporter* events;
        QmDaqDeviceManager::TableSource table;
        qm_capture::ChannelDataBus* bus;  // bus and contexts: needed by the default opener
        const DaemonContexts* contexts;
    } cases[] = {{nullptr, &parts.events, table, &parts.bus, &parts.contexts},
                 {&parts.names, nullptr, table, &parts.bus, &parts.contexts},
                 {&parts.names, &parts.events, {}, &parts.bus, &parts.contexts},
                 {&parts.names, &parts.events, table, nullptr, &parts.contexts},
                 {&parts.names, &parts.events, table, &parts.bus, nullptr}};
    for (const auto& c : cases) {
        QmDaqDeviceManager::Config config;
        config.names = c.names;
        config.events = c.events;
        config.table = c.table;
        config.bus = c.bus;
        config.contexts = c.contexts;
        EXPECT_THROW(QmDaqDeviceManager{config}, std::invalid_argument);
    }
}

// ---- the table rules, with a stand-in opener ----

// Makes device objects without opening them and records each opening; keys
// listed in failing do not open.
class RulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QmDaqDeviceManager::Config config;
        config.names = &parts.names;
        config.events = &parts.events;
        config.table = table.Source();
        config.opener = [this](const std::string& key, QmDaqDevice::ReopenRequest reopen) {
            opened.push_back(key);
            if (failing.count(key)) throw std::runtime_error("refused");
            return std::make_shared<QmDaqDevice>(key, parts.devices(), std::move(reopen));
        };
        manager = std::make_unique<QmDaqDeviceManager>(std::move(config));
    }
    void Refresh() { manager->UpdateOnlineDevices(added, kept, removed); }

    qm_test::DaemonParts parts;
    FakeTable table;
    std::vector<std::string> opened;
    std::set<std::string> failing;
    std::unique_ptr<QmDaqDeviceManager> manager;
    SeenMap added, kept, removed;
};

TEST_F(RulesTest, AddedKeptRemovedWithThePreviousTimes)
{
    const std::string a = "qm100," + kId1 + ",ip,127.0.0.2";
    const std::string b = "qm100," + kId2 + ",ip,127.0.0.3";
    table.Set({{a, 10}, {b, 20}});
    Refresh();
    EXPECT_EQ(added, (SeenMap{{a, 10}, {b, 20}}));
    EXPECT_TRUE(kept.empty());
    EXPECT_TRUE(removed.empty());

    table.Set({{a, 11}});
    Refresh();
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(kept, (SeenMap{{a, 10}}));  // the time of the previous snapshot
    EXPECT_EQ(removed, (SeenMap{{b, 20}}));
    EXPECT_EQ(manager->Device(b), nullptr);
    ASSERT_NE(manager->Device(a), nullptr);
    EXPECT_EQ(opened, (std::vector<std::string>{a, b}));

    // Dropped entries count as absent.
    table.Set({{a, kDroppedMark}});
    Refresh();
    EXPECT_EQ(removed, (SeenMap{{a, 11}}));
    EXPECT_EQ(manager->OnlineNames(), "");
}

TEST_F(RulesTest, ADeviceSeenOnUsbAndIpIsOpenedOnceThroughIp)
{
    const std::string ip = "qm100," + kId1 + ",ip,127.0.0.2";
    const std::string usb = "qm100," + kId1 + ",usb,1.2.0";
    table.Set({{usb, 1}, {ip, 1}});
    for (int tick = 0; tick < 3; ++tick) {
        Refresh();
        EXPECT_FALSE(added.count(usb) || kept.count(usb)) << "tick " << tick;
    }
    EXPECT_EQ(opened, std::vector<std::string>{ip});
    EXPECT_EQ(Keys(kept), std::vector<std::string>{ip});
    EXPECT_EQ(manager->NameToUri(), (std::map<std::string, std::string>{{"dev1", "ip:127.0.0.2"}}));
}

// Two addresses that answer with one model and id: one is opened, the
// other is logged once while the conflict lasts (again when it comes back).
// A device seen on USB and on the network is one device, no conflict.
TEST_F(RulesTest, TwoAddressesWithOneMachineIdAreLoggedOnceAsAConflict)
{
    const std::string a = "qm100," + kId1 + ",ip,127.0.0.2";
    const std::string b = "qm100," + kId1 + ",ip,127.0.0.3";
    const std::string usb = "qm100," + kId1 + ",usb,1.2.0";
    auto conflicts = [](const std::string& key) {
        const std::string log = qm_test::ReadDaemonLog();
        const std::string line = "device \"" + key + "\" is not opened";
        std::size_t n = 0;
        for (auto p = log.find(line); p != std::string::npos; p = log.find(line, p + 1))
            ++n;
        return n;
    };
    table.Set({{a, 1}, {b, 1}, {usb, 1}});
    for (int tick = 0; tick < 4; ++tick)
        Refresh();
    EXPECT_EQ(opened, std::vector<std::string>{a});
    EXPECT_EQ(conflicts(b), 1u) << qm_test::ReadDaemonLog();
    EXPECT_NE(qm_test::ReadDaemonLog().find("\"" + a + "\" has the same model and machine id and is open"),
              std::string::npos);
    EXPECT_EQ(conflicts(usb), 0u);

    // a goes: b is opened; a back: now a is the one logged, once.
    table.Set({{b, 2}});
    Refresh();
    EXPECT_EQ(Keys(added), std::vector<std::string>{b});
    table.Set({{a, 3}, {b, 3}});
    for (int tick = 0; tick < 3; ++tick)
        Refresh();
    EXPECT_EQ(conflicts(a), 1u);
    EXPECT_EQ(conflicts(b), 1u);
    EXPECT_EQ(opened, (std::vector<std::string>{a, b}));
}

TEST_F(RulesTest, ADeviceOpenThroughUsbStaysSoAndMovesWhenThatKeyGoes)
{
    const std::string ip = "qm100," + kId1 + ",ip,127.0.0.2";
    const std::string usb = "qm100," + kId1 + ",usb,1.2.0";
    table.Set({{usb, 1}});
    Refresh();
    table.Set({{usb, 2}, {ip, 2}});
    Refresh();
    Refresh();
    EXPECT_EQ(opened, std::vector<std::string>{usb});
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(Keys(kept), std::vector<std::string>{usb});

    // The open key vanishes: closed and opened through the other at once.
    table.Set({{ip, 3}});
    Refresh();
    EXPECT_EQ(Keys(removed), std::vector<std::string>{usb});
    EXPECT_EQ(Keys(added), std::vector<std::string>{ip});
    EXPECT_EQ(opened, (std::vector<std::string>{usb, ip}));
    EXPECT_EQ(manager->NameToUri(), (std::map<std::string, std::string>{{"dev1", "ip:127.0.0.2"}}));
}

// A model and id that begin another device's are another device: neither
// taken as already open nor closed by the other's drop.
TEST_F(RulesTest, ModelAndIdAreComparedWholeNotAsPrefix)
{
    const std::string longer = "qm1,ABCD,usb,1.2.0";
    const std::string shorter = "qm1,AB,usb,1.3.0";
    table.Set({{longer, 1}});
    Refresh();
    table.Set({{longer, 1}, {shorter, 1}});
    Refresh();
    EXPECT_EQ(Keys(added), std::vector<std::string>{shorter});
    EXPECT_EQ(opened, (std::vector<std::string>{longer, shorter}));

    manager->SetDropOnceKey("qm1,AB");
    Refresh();
    EXPECT_EQ(Keys(removed), std::vector<std::string>{shorter});
    EXPECT_EQ(Keys(kept), std::vector<std::string>{longer});
    EXPECT_EQ(manager->DropOnceKey(), "");
}

// A drop of a device open through USB and also seen on the network leaves
// out both keys, so the open one is closed; it comes back through the
// network key.
TEST_F(RulesTest, ADropClosesATwoWayDeviceWhicheverKeyItIsOpenThrough)
{
    const std::string ip = "qm100," + kId1 + ",ip,127.0.0.2";
    const std::string usb = "qm100," + kId1 + ",usb,1.2.0";
    table.Set({{usb, 1}});
    Refresh();
    table.Set({{usb, 1}, {ip, 1}});
    Refresh();
    manager->SetDropOnceKey("qm100," + kId1);
    Refresh();
    EXPECT_EQ(Keys(removed), std::vector<std::string>{usb});
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(manager->OnlineNames(), "");
    Refresh();
    EXPECT_EQ(Keys(added), std::vector<std::string>{ip});
    EXPECT_EQ(opened, (std::vector<std::string>{usb, ip}));
}

TEST_F(RulesTest, AFailedOpeningIsRetriedAndNeverReportedAsAdded)
{
    const std::string a = "qm100," + kId1 + ",ip,127.0.0.2";
    failing.insert(a);
    table.Set({{a, 1}});
    Refresh();
    Refresh();
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_TRUE(qm_test::WaitForLogLine("while AddDevice, std::exception, msg = \"refused\""));
    failing.clear();
    Refresh();
    EXPECT_EQ(Keys(added), std::vector<std::string>{a});
    Refresh();
    EXPECT_EQ(Keys(kept), std::vector<std::string>{a});
}

TEST_F(RulesTest, AKeyWithoutFourFieldsIsListedButNeverOpened)
{
    table.Set({{"qm100,x,ip", 1}});
    Refresh();
    EXPECT_EQ(Keys(added), std::vector<std::string>{"qm100,x,ip"});
    Refresh();
    EXPECT_EQ(Keys(kept), std::vector<std::string>{"qm100,x,ip"});
    EXPECT_TRUE(opened.empty());
}

// ---- the replier and the publication ----

TEST_F(RulesTest, GetDevicesAndEveryPublication)
{
    ASSERT_TRUE(manager->IsServing());
    UpdateListener listener;
    // Nothing open: code 0 and an empty text; nothing is published by a
    // refresh that opens and closes nothing.
    invoke_result reply = GetDevices("QmDaqGetDevices,ignored,args");
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.message, "");
    EXPECT_EQ(GetDevices("QmDaqGetDevice").code, Code(ErrorCode::NoSuchApi));
    // A refresh without changes sends nothing.
    Refresh();
    EXPECT_FALSE(listener.Next(300ms));

    const std::string a = "qm100," + kId1 + ",ip,127.0.0.2";
    const std::string b = "qm200," + kId2 + ",ip,127.0.0.3";
    const std::string c = "qm100," + kId3 + ",ip,127.0.0.4";
    table.Set({{a, 1}, {b, 1}, {c, 1}});
    Refresh();
    std::string dev_a, dev_b, dev_c;
    auto& names = parts.names;
    ASSERT_TRUE(names.GetDeviceName("qm100", kId1, dev_a));
    ASSERT_TRUE(names.GetDeviceName("qm200", kId2, dev_b));
    ASSERT_TRUE(names.GetDeviceName("qm100", kId3, dev_c));
    // One publication per opening, names in key order (c < a < b).
    EXPECT_EQ(listener.Next(), dev_c);
    EXPECT_EQ(listener.Next(), dev_c + "," + dev_a);
    const std::string all = dev_c + "," + dev_a + "," + dev_b;
    EXPECT_EQ(listener.Next(), all);
    reply = GetDevices();
    EXPECT_EQ(reply.code, static_cast<int>(all.size()));
    EXPECT_EQ(reply.message, all);
    EXPECT_EQ(manager->NameToUri(), (std::map<std::string, std::string>{
                                        {dev_a, "ip:127.0.0.2"}, {dev_b, "ip:127.0.0.3"}, {dev_c, "ip:127.0.0.4"}}));

    // One publication per closing, in key order.
    table.Set({{b, 2}});
    Refresh();
    EXPECT_EQ(listener.Next(), dev_a + "," + dev_b);
    EXPECT_EQ(listener.Next(), dev_b);
    table.Set({});
    Refresh();
    EXPECT_EQ(listener.Next(), "");  // an empty frame when none is open
    EXPECT_EQ(GetDevices().message, "");
    EXPECT_TRUE(qm_test::WaitForLogLine("online devices list changed, new list : \"\""));

    // Also repeated when the list did not change.
    manager->RemoveDevice(a);
    EXPECT_EQ(listener.Next(), "");
}

// ---- simulated devices ----

class DeviceManagerSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QmDaqDeviceManager::Config config;
        config.names = &parts.names;
        config.events = &parts.events;
        config.bus = &parts.bus;
        config.contexts = &parts.contexts;
        config.table = table.Source();
        manager = std::make_unique<QmDaqDeviceManager>(std::move(config));
    }
    // Starts a simulated device on a private address; its key, in the table.
    qm_test::LoopbackDevice StartDevice(const std::string& id)
    {
        auto config = simdev::MakeConfig();
        config.machine_id = id;
        sims.push_back(std::make_unique<simdev::SimDevice>(config));
        qm_test::LoopbackDevice listed = qm_test::StartListedDevice(*sims.back(), parts.names);
        EXPECT_GT(listed.port, 0);
        return listed;
    }
    void Refresh() { manager->UpdateOnlineDevices(added, kept, removed); }
    invoke_result Task(const std::string& name, const std::string& request) const
    {
        return ZmqRequestor(FormatEndpoint(DeviceTaskRequestInprocEndpoint, name), "test",
                            qm_test::TestContexts().device_requests, 8000)
            .DoRequestAndGetReplyMsg(request);
    }
    invoke_result Config(const std::string& name, const std::string& request, int timeout_ms = 3000) const
    {
        return ZmqRequestor(FormatEndpoint(DeviceConfigInprocEndpoint, name), "test",
                            qm_test::TestContexts().device_requests, timeout_ms)
            .DoRequestAndGetReplyMsg(request);
    }

    qm_test::DaemonParts parts;
    qm_test::EventCapture events;  // stands in for the task server
    FakeTable table;
    std::vector<std::unique_ptr<simdev::SimDevice>> sims;
    std::unique_ptr<QmDaqDeviceManager> manager;
    SeenMap added, kept, removed;
};

TEST_F(DeviceManagerSimTest, OpensAndClosesRealDevices)
{
    UpdateListener listener;
    const auto one = StartDevice(kId1);
    const auto two = StartDevice(kId2);
    table.Set({{one.key, 1}, {two.key, 1}});
    Refresh();
    EXPECT_EQ(Keys(added).size(), 2u);
    EXPECT_GE(Config(one.name, "QmDaqGetDeviceAttribute,SamplingFrequency").code, 0);
    const std::string both = one.key < two.key ? one.name + "," + two.name : two.name + "," + one.name;
    EXPECT_EQ(GetDevices().message, both);
    EXPECT_EQ(manager->NameToUri().at(one.name), one.uri);
    (void)listener.Next();
    EXPECT_EQ(listener.Next(), both);

    table.Set({{two.key, 2}});
    Refresh();
    EXPECT_EQ(Keys(removed), std::vector<std::string>{one.key});
    EXPECT_EQ(listener.Next(), two.name);
    EXPECT_EQ(manager->Device(one.key), nullptr);
    EXPECT_EQ(Config(one.name, "QmDaqGetDeviceAttribute,SamplingFrequency", 500).code, Code(ErrorCode::RequestTimeout));
    EXPECT_GE(Config(two.name, "QmDaqGetDeviceAttribute,SamplingFrequency").code, 0);

    // Closed at shutdown, each with its "DeviceRemove".
    manager->Shutdown();
    EXPECT_EQ(GetDevices("QmDaqGetDevices", 500).code, Code(ErrorCode::RequestTimeout));
    bool removed_two = false;
    for (auto e = events.Next(3s); e && !removed_two; e = events.Next(3s))
        removed_two = qm_test::EventType(*e) == "DeviceRemove" &&
                      qm_test::EventData(*e).get<std::string>("device_name", "") == two.name;
    EXPECT_TRUE(removed_two);
    Refresh();
    EXPECT_TRUE(added.empty());
}

// A connection reset seen by the capture closes the device on the next
// refresh and opens it again, under the same name, on the one after.
TEST_F(DeviceManagerSimTest, ACaptureThatLostItsConnectionReopensTheDevice)
{
    const auto one = StartDevice(kId1);
    table.Set({{one.key, 1}});
    Refresh();
    ASSERT_EQ(Keys(added), std::vector<std::string>{one.key});
    ASSERT_EQ(Task(one.name, "SetTaskAdcAttribute,a,100,prog,AIN1").code, 0);
    ASSERT_EQ(Task(one.name, "StartAdcTask,a").code, 0);
    // A collector's synchronisation lets the capture run.
    EXPECT_EQ(ZmqRequestor(FormatEndpoint(ChannelDataSyncInprocEndpoint, one.name), "sync",
                           qm_test::TestContexts().channel_data, 3000)
                  .DoRequestAndGetReplyMsg("channel_data_sync_request")
                  .message,
              "channel_data_sync_response_ok");
    ASSERT_TRUE(simdev::SimDevice::WaitFor([&] { return sims[0]->stats().buffers_opened == 1; }));
    sims[0]->DropConnections(simdev::Drop::Reset, simdev::Which::Buffer);
    ASSERT_TRUE(qm_test::WaitUntil([&] { return manager->DropOnceKey() == "qm100," + kId1; }));

    Refresh();
    EXPECT_EQ(Keys(removed), std::vector<std::string>{one.key});
    EXPECT_EQ(manager->OnlineNames(), "");
    EXPECT_EQ(manager->DropOnceKey(), "");
    Refresh();
    EXPECT_EQ(Keys(added), std::vector<std::string>{one.key});
    EXPECT_EQ(manager->OnlineNames(), one.name);
    // The reopened device has no task records of the old one.
    EXPECT_LT(Task(one.name, "StartAdcTask,a").code, 0);
}

// The window's refresh drops every entry of the table: a device with tasks
// stays open through it (and its tasks with it), one without is closed; a lost
// connection still closes a device with tasks.
TEST_F(DeviceManagerSimTest, ARefreshKeepsADeviceWithTasksOpen)
{
    const auto busy = StartDevice(kId1);
    const auto idle = StartDevice(kId2);
    table.Set({{busy.key, 5}, {idle.key, 5}});
    Refresh();
    ASSERT_EQ(Keys(added).size(), 2u);
    ASSERT_EQ(Task(busy.name, "SetTaskAdcAttribute,a,100,prog,AIN1").code, 0);
    ASSERT_EQ(Task(busy.name, "StartAdcTask,a").code, 0);
    const auto device = manager->Device(busy.key);

    table.Set({{busy.key, kDroppedMark}, {idle.key, kDroppedMark}});
    for (int tick = 0; tick < 2; ++tick) {
        Refresh();
        EXPECT_TRUE(added.empty());
        EXPECT_EQ(kept, (SeenMap{{busy.key, 5}}));
        EXPECT_EQ(Keys(removed), tick == 0 ? std::vector<std::string>{idle.key} : std::vector<std::string>{});
        EXPECT_EQ(manager->Device(busy.key), device);
        EXPECT_EQ(manager->OnlineNames(), busy.name);
    }
    EXPECT_TRUE(qm_test::WaitForLogLine("device \"" + busy.key + "\" has tasks: it stays open until it is seen again"));
    // Still its task: stopping it works.
    EXPECT_EQ(Task(busy.name, "StopAdcTask,a").code, 0);

    // Seen again: kept with the new time.
    table.Set({{busy.key, 9}});
    Refresh();
    EXPECT_EQ(kept, (SeenMap{{busy.key, 5}}));
    Refresh();
    EXPECT_EQ(kept, (SeenMap{{busy.key, 9}}));

    // A lost connection closes it even with tasks, and a dropped entry does
    // not bring it back.
    table.Set({{busy.key, kDroppedMark}});
    manager->SetDropOnceKey("qm100," + kId1);
    Refresh();
    EXPECT_EQ(Keys(removed), std::vector<std::string>{busy.key});
    Refresh();
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(manager->Device(busy.key), nullptr);
}

TEST_F(DeviceManagerSimTest, TaskRowsFollowTheInputSide)
{
    const auto one = StartDevice(kId1);
    table.Set({{one.key, 1}});
    Refresh();
    ASSERT_EQ(Task(one.name, "SetTaskAdcAttribute,in,100,reader,AIN1").code, 0);
    ASSERT_EQ(Task(one.name, "SetTaskDacAttribute,out,101,writer,AOUT1").code, 0);
    QmDaqDeviceManager::TaskRows fresh, changed, gone;
    manager->UpdateTasks(fresh, changed, gone);
    const std::string in = one.key + ",in";
    const std::string out = one.key + ",out";
    EXPECT_EQ(fresh,
              (QmDaqDeviceManager::TaskRows{{in, {"reader", "100", "Stopped"}}, {out, {"writer", "101", "Stopped"}}}));

    ASSERT_EQ(Task(one.name, "StartAdcTask,in").code, 0);
    ASSERT_EQ(Task(one.name, "StartDacTask,out").code, 0);
    manager->UpdateTasks(fresh, changed, gone);
    EXPECT_TRUE(fresh.empty());
    // An output task shows "Stopped" while it runs: status follows the input side.
    EXPECT_EQ(changed, (QmDaqDeviceManager::TaskRows{{in, {"reader", "100", "Running"}}}));

    table.Set({});
    Refresh();
    manager->UpdateTasks(fresh, changed, gone);
    EXPECT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone.at(in).status, "Running");
}

}  // namespace
