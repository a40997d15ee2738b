// The device list cache against scripted daemon endpoints: records read once
// per appearance, the list publication, failures of the list request, the
// request texts and the argument checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "client/online_device_manager.h"
#include "client/zmq_subscriber.h"
#include "common/error_codes.h"
#include "fake_daemon.h"

namespace {

using namespace std::chrono_literals;
using qm_module::device_endpoints;
using qm_module::online_device_manager;
using qm_test::FakeDeviceEndpoint;
using qm_test::FakeDeviceManager;
using qm_test::Text;
using qm_test::TwoPartDevice;

// The fake device manager is built first, so its endpoints exist before any cache. The offline
// callback may run on the subscriber's thread, so the names it records are guarded by the mutex.
class DeviceCache : public ::testing::Test {
protected:
    // Each call builds a fresh cache on the data-folder endpoints, which reads the device list
    // during construction.
    std::unique_ptr<online_device_manager> MakeCache()
    {
        return std::make_unique<online_device_manager>(device_endpoints::of_data_folder(),
                                                       [this](const std::string& d) {
                                                           std::lock_guard lock(mutex_);
                                                           offline_.push_back(d);
                                                       });
    }
    // Returns a copy under the lock, so a test never reads the vector while the callback appends
    // to it.
    std::vector<std::string> Offline()
    {
        std::lock_guard lock(mutex_);
        return offline_;
    }

    FakeDeviceManager manager_;
    std::mutex mutex_;
    std::vector<std::string> offline_;
};

TEST_F(DeviceCache, RecordsAreReadOnceAndFixedAttributesAnsweredFromMemory)
{
    // The names are set before the cache is made, so the requests checked right after MakeCache
    // come from the constructor.
    manager_.SetNames("dev1,dev2");
    FakeDeviceEndpoint dev1("dev1", TwoPartDevice("ip:127.0.0.5"));
    FakeDeviceEndpoint dev2("dev2", {{"Address", Text("usb:1.2.3")}});
    auto cache = MakeCache();

    // Each device was asked in this order, once.
    EXPECT_EQ(dev1.Requests(),
              (std::vector<std::string>{"QmDaqGetDeviceAttribute,Address", "QmDaqGetDeviceAttribute,Channels",
                                        "QmDaqGetDeviceAttribute,Attributes", "QmDaqGetDeviceAttribute,AoutChannels",
                                        "QmDaqGetDeviceAttribute,AoutAttributes"}));
    // Channels gets each name prefixed with the device, and Address comes from memory. Each
    // result's code is the length of its text.
    const struct {
        std::string device, attribute, text;
    } cases[] = {
        {"dev1", "Channels", "dev1/AIN0,dev1/AIN1,dev1/AOUT0"},
        {"dev1", "Attributes", "Attributes,Channels,Address,SamplingFrequency,BufferSize,OutputRate"},
        {"dev1", "Address", "ip:127.0.0.5"},
        // Failed parts stay empty.
        {"dev2", "Channels", ""},
        {"dev2", "Attributes", "Attributes,Channels,Address"},
        {"dev2", "Address", "usb:1.2.3"},
    };
    for (const auto& c : cases) {
        const invoke_result r = cache->get_device_attribute(c.device, c.attribute);
        EXPECT_EQ(r.code, static_cast<int>(c.text.size())) << c.device << " " << c.attribute;
        EXPECT_EQ(r.message, c.text) << c.device << " " << c.attribute;
    }
    // Still five: none of the six lookups above sent a request.
    EXPECT_EQ(dev1.Requests().size(), 5u);
    // Another letter case is the device's to answer.
    EXPECT_EQ(cache->get_device_attribute("dev1", "attributes").code, Code(ErrorCode::NoSuchDeviceAttribute));
    EXPECT_EQ(dev1.Count("QmDaqGetDeviceAttribute,attributes"), 1u);
    // A device that is not listed is reported offline rather than asked.
    EXPECT_EQ(cache->get_device_attribute("dev3", "Channels").code, Code(ErrorCode::DeviceOffline));
    EXPECT_EQ(cache->find_device_by_address("usb:1.2.3")->name, "dev2");
    // Addresses match only in full; a prefix of "usb:1.2.3" finds nothing.
    EXPECT_EQ(cache->find_device_by_address("usb:1.2"), nullptr);

    // Listing the same devices again asks nothing.
    EXPECT_EQ(cache->get_devices().message, "dev1,dev2");
    // Six is the five record reads plus the forwarded "attributes" request; listing again added
    // none.
    EXPECT_EQ(dev1.Requests().size(), 6u);
}

TEST_F(DeviceCache, OutputOnlyDeviceTakesItsAddressFromTheOutputPart)
{
    manager_.SetNames("dac");
    FakeDeviceEndpoint dac("dac", {{"AoutAddress", Text("ip:127.0.0.9")}, {"AoutChannels", Text("AOUT0,AOUT1")}});
    auto cache = MakeCache();
    // With no Address attribute, the address comes from AoutAddress, and the output channels still
    // get the "dac/" prefix.
    EXPECT_EQ(cache->get_device_attribute("dac", "Address").message, "ip:127.0.0.9");
    EXPECT_EQ(cache->get_device_attribute("dac", "Channels").message, "dac/AOUT0,dac/AOUT1");
}

TEST_F(DeviceCache, ADeviceWhoseAddressFailedIsAskedAgainWhileListed)
{
    manager_.SetNames("dev1");
    FakeDeviceEndpoint dev1("dev1", {});
    auto cache = MakeCache();
    // Both address attributes fail, so no record is kept and nothing further is asked.
    EXPECT_EQ(dev1.Requests(),
              (std::vector<std::string>{"QmDaqGetDeviceAttribute,Address", "QmDaqGetDeviceAttribute,AoutAddress"}));
    EXPECT_EQ(cache->find_device("dev1"), nullptr);
    EXPECT_EQ(cache->get_device_attribute("dev1", "Address").code, Code(ErrorCode::DeviceOffline));

    // Still listed, now answering: the next list brings its record.
    dev1.Set("Address", Text("ip:127.0.0.7"));
    // The code is the length of the list text, "dev1", and this listing reads the record the first
    // one could not.
    EXPECT_EQ(cache->get_devices().code, 4);
    ASSERT_NE(cache->find_device("dev1"), nullptr);
    EXPECT_EQ(cache->find_device("dev1")->address, "ip:127.0.0.7");
}

TEST_F(DeviceCache, PublicationsBringDevicesAndTakeThemAway)
{
    FakeDeviceEndpoint dev1("dev1", TwoPartDevice("ip:127.0.0.5"));
    FakeDeviceEndpoint dev2("dev2", TwoPartDevice("ip:127.0.0.6"));
    // No names were set, so the cache starts empty; devices appear only through publications.
    auto cache = MakeCache();
    EXPECT_EQ(cache->find_device("dev1"), nullptr);

    // Asserted, so the test stops if the cache never shows dev2.
    ASSERT_TRUE(manager_.PublishUntil("dev1,dev2", [&] { return cache->find_device("dev2") != nullptr; }));
    EXPECT_NE(cache->find_device("dev1"), nullptr);
    ASSERT_NE(cache->get_device_requestor("dev1"), nullptr);
    const auto requestor = cache->get_device_requestor("dev1");
    // The requestor is kept per device: asking again returns the same pointer.
    EXPECT_EQ(cache->get_device_requestor("dev1"), requestor);  // made once

    // dev1 leaves: its record goes and the invoker hears of it once.
    ASSERT_TRUE(manager_.PublishUntil("dev2", [&] { return cache->find_device("dev1") == nullptr; }));
    EXPECT_EQ(cache->get_device_attribute("dev1", "Address").code, Code(ErrorCode::DeviceOffline));
    EXPECT_EQ(cache->get_device_requestor("dev1"), nullptr);
    // Removing dev1 ran the offline callback exactly once.
    EXPECT_EQ(Offline(), std::vector<std::string>{"dev1"});

    // The same list again changes nothing.
    const std::size_t asked = dev2.Requests().size();
    manager_.Publish("dev2");
    EXPECT_EQ(cache->get_devices().message, "dev2");
    // A publication equal to the current list reads no records and reports no device offline.
    EXPECT_EQ(dev2.Requests().size(), asked);
    EXPECT_EQ(Offline(), std::vector<std::string>{"dev1"});

    // dev1 comes back and is read again; "" takes everything away.
    ASSERT_TRUE(manager_.PublishUntil("dev1,dev2", [&] { return cache->find_device("dev1") != nullptr; }));
    // A device that comes back is read again from the start: its Address was asked twice over the
    // test.
    EXPECT_EQ(dev1.Count("QmDaqGetDeviceAttribute,Address"), 2u);
    ASSERT_TRUE(manager_.PublishUntil("", [&] { return !cache->find_device("dev1") && !cache->find_device("dev2"); }));
    // The empty list removes both devices, one callback each, appended after the earlier dev1.
    EXPECT_EQ(Offline(), (std::vector<std::string>{"dev1", "dev1", "dev2"}));
}

TEST_F(DeviceCache, ADaemonThatDoesNotAnswerLeavesTheRecordsAlone)
{
    manager_.SetNames("dev1");
    FakeDeviceEndpoint dev1("dev1", TwoPartDevice("ip:127.0.0.5"));
    auto cache = MakeCache();
    ASSERT_NE(cache->find_device("dev1"), nullptr);

    const std::size_t before = manager_.Requests();
    // From here on, every list request gets this failure.
    manager_.SetFailure(invoke_result{Code(ErrorCode::StdException), "std::exception, busy"});
    const invoke_result r = cache->get_devices();
    EXPECT_EQ(r.code, Code(ErrorCode::StdException));
    EXPECT_EQ(r.message, "std::exception, busy");
    // One failed listing makes three list requests before it gives up, then returns the last
    // failure and keeps the records.
    EXPECT_EQ(manager_.Requests() - before, 3u);
    EXPECT_NE(cache->find_device("dev1"), nullptr);
    EXPECT_TRUE(Offline().empty());

    // The second try answers: one more request, its reply returned.
    manager_.SetFailure(std::nullopt);
    // With the failure cleared, the next listing succeeds and returns the manager's list.
    EXPECT_EQ(cache->get_devices().message, "dev1");
}

TEST_F(DeviceCache, ConcurrentListUpdatesQueryANewDeviceOnce)
{
    FakeDeviceEndpoint dev1("dev1", TwoPartDevice("ip:127.0.0.5"));
    auto cache = MakeCache();
    // The names are set after the cache is made, so dev1 is new to all eight threads racing below.
    manager_.SetNames("dev1");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { cache->get_devices(); });
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { cache->on_device_list_update("dev1"); });
    for (auto& t : threads)
        t.join();
    // However the eight updates interleave, the new device's record is read once.
    EXPECT_EQ(dev1.Count("QmDaqGetDeviceAttribute,Address"), 1u);
    EXPECT_NE(cache->find_device("dev1"), nullptr);
}

TEST_F(DeviceCache, DeviceRequestTextsAndCommasInArguments)
{
    manager_.SetNames("dev1");
    FakeDeviceEndpoint dev1("dev1", TwoPartDevice("ip:127.0.0.5"));
    auto cache = MakeCache();
    const std::size_t first = dev1.Requests().size();

    // SamplingFrequency is listed in Attributes but is not kept in memory, so it is forwarded; the
    // fake device has no such value.
    EXPECT_EQ(cache->get_device_attribute("dev1", "SamplingFrequency").code, Code(ErrorCode::NoSuchDeviceAttribute));
    // A comma is allowed in the value, the last field, because the device puts the split fields
    // back together.
    EXPECT_EQ(cache->set_device_attribute("dev1", "Comment", "a,b").code, 0);  // the device joins the fields again
    EXPECT_EQ(cache->get_device_channel_attribute("dev1", "AIN0", "Range").code, 0);
    EXPECT_EQ(cache->set_device_channel_attribute("dev1", "AIN0", "Range", "10").code, 0);
    EXPECT_EQ(cache->set_device_channel_attribute("dev1", "AIN0", "Label", "1,2").code, 0);
    const auto all = dev1.Requests();
    // Only the requests made after the record reads.
    const std::vector<std::string> sent(all.begin() + static_cast<long>(first), all.end());
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "QmDaqGetDeviceAttribute,SamplingFrequency", "QmDaqSetDeviceAttribute,Comment,a,b",
                        "QmDaqGetDeviceChannelAttribute,AIN0,Range", "QmDaqSetDeviceChannelAttribute,AIN0,Range,10",
                        "QmDaqSetDeviceChannelAttribute,AIN0,Label,1,2"}));

    // A comma anywhere else would split an argument: refused, nothing sent.
    const invoke_result refused[] = {
        cache->get_device_attribute("dev1", "A,B"),
        cache->set_device_attribute("dev1", "A,B", "1"),
        cache->get_device_channel_attribute("dev1", "AIN0,AIN1", "Range"),
        cache->get_device_channel_attribute("dev1", "AIN0", "Range,x"),
        cache->set_device_channel_attribute("dev1", "AIN0,", "Range", "1"),
    };
    // A comma in an attribute or channel name would shift the fields, so these are refused before
    // sending.
    for (const auto& r : refused)
        EXPECT_EQ(r.code, Code(ErrorCode::InvalidArgument)) << r.message;
    EXPECT_EQ(dev1.Requests().size(), first + sent.size());

    // Devices without a record: not online.
    EXPECT_EQ(cache->get_device_attribute("dev1,dev2", "Address").code, Code(ErrorCode::DeviceOffline));
    EXPECT_EQ(cache->set_device_attribute("nodev", "A", "1").code, Code(ErrorCode::DeviceOffline));
    EXPECT_EQ(cache->get_device_channel_attribute("nodev", "AIN0", "Range").code, Code(ErrorCode::DeviceOffline));
    EXPECT_EQ(cache->set_device_channel_attribute("nodev", "AIN0", "Range", "1").code, Code(ErrorCode::DeviceOffline));
}

TEST_F(DeviceCache, AddDeviceChecksTheAddressBeforeAsking)
{
    // The scanner answers every request with IioError and "-16", so an address that passes the
    // checks returns that reply.
    qm_test::FakeScanner scanner({Code(ErrorCode::IioError), "-16"});
    auto cache = MakeCache();
    // Refused: wrong number of parts, leading zeros, parts above 255, spaces or a newline,
    // letters, empty parts, host names and IPv6.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4", "1.2.3.a",
                            "1..2.3", "1.2.3.4\n", "localhost", "300.1.1.1", "::1"})
        EXPECT_EQ(cache->add_device(bad).code, Code(ErrorCode::InvalidIpv4Address)) << '"' << bad << '"';
    // None of the refused addresses reached the scanner.
    EXPECT_TRUE(scanner.Requests().empty());
    for (const char* good : {"0.0.0.0", "255.255.255.255", "192.168.10.9"}) {
        const invoke_result r = cache->add_device(good);
        EXPECT_EQ(r.code, Code(ErrorCode::IioError)) << good;
        EXPECT_EQ(r.message, "-16");
    }
    // Valid addresses are forwarded unchanged, in the order given.
    EXPECT_EQ(scanner.Requests(), (std::vector<std::string>{"QmDaqAddDevice,0.0.0.0", "QmDaqAddDevice,255.255.255.255",
                                                            "QmDaqAddDevice,192.168.10.9"}));
}

TEST(Subscriber, DeliversMessagesSurvivesAThrowingHandlerAndStopsPromptly)
{
    auto context = qm_test::FakeContext();
    zmq::socket_t pub(*context, zmq::socket_type::pub);
    // With linger 0, closing the publisher does not wait on unsent messages.
    pub.set(zmq::sockopt::linger, 0);
    const std::string endpoint = "inproc://subscriber_test";
    // An inproc endpoint is reachable only within one context, so the subscriber is given the same
    // one.
    pub.bind(endpoint);
    std::mutex mutex;
    std::vector<std::string> got;
    auto subscriber = std::make_unique<ZmqSubscriber>(
        endpoint, "", "test",
        [&](const std::string& m) {
            if (m == "throw") throw std::runtime_error("handler failed");
            std::lock_guard lock(mutex);
            got.push_back(m);
        },
        context);
    subscriber->Start();
    // A second Start on a running subscriber does nothing.
    subscriber->Start();  // already running: nothing happens
    const auto received = [&](const std::string& m) {
        std::lock_guard lock(mutex);
        return std::find(got.begin(), got.end(), m) != got.end();
    };
    // A PUB socket drops messages sent before a subscriber has joined, so "first" is resent until
    // one arrives.
    ASSERT_TRUE(qm_test::WaitUntil([&] {
        pub.send(zmq::str_buffer("first"), zmq::send_flags::none);
        std::this_thread::sleep_for(10ms);
        return received("first");
    }));
    // The message after the throwing one must still arrive, and the empty message must be
    // delivered too.
    pub.send(zmq::str_buffer("throw"), zmq::send_flags::none);
    pub.send(zmq::str_buffer(""), zmq::send_flags::none);
    pub.send(zmq::str_buffer("after"), zmq::send_flags::none);
    ASSERT_TRUE(qm_test::WaitUntil([&] { return received("after"); }));
    EXPECT_TRUE(received(""));

    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the subscriber stops its thread; waiting 10 s or more fails the test.
    subscriber.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // Building a subscriber with no context throws std::logic_error.
    EXPECT_THROW(ZmqSubscriber("inproc://x", "", "no context", nullptr), std::logic_error);
}

}  // namespace
