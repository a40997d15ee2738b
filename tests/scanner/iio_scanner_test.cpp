// The scanner's threads: USB keys through the merger, ageing with an
// injected clock, re-probes of quiet network devices, and discovery end to
// end inside a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "common/endpoints.h"
#include "common/error_codes.h"
#include "iio/iiopp_error.h"
#include "common/zmq_requestor.h"
#include "tests/common/private_network.h"
#include "scanner/iio_scanner.h"
#include "test_support.h"
#include "tools/simdev/mdns_responder.h"

namespace {

using namespace scanner_test;
using qmtest::RunInPrivateNetwork;

constexpr int64_t kSec = 1'000'000'000;

bool Visible(const IioScanner& s, const std::string& key)
{
    for (const auto& [k, v] : s.LastSeen().Snapshot())
        if (k == key) return true;
    return false;
}

struct FakeUsb {
    std::mutex mutex;
    std::vector<UsbScanEntry> entries;
    std::atomic<int> scans{0};
    std::function<void()> fail;
    UsbScanSource Source()
    {
        return [this] {
            ++scans;
            std::lock_guard lock(mutex);
            if (fail) fail();
            return entries;
        };
    }
    void Set(std::vector<UsbScanEntry> e)
    {
        std::lock_guard lock(mutex);
        entries = std::move(e);
    }
};

IioScannerConfig Config(FakeUsb& usb, std::atomic<int64_t>& now)
{
    IioScannerConfig c;
    c.browse_network = false;  // never browse the host's network
    c.usb_scan = usb.Source();
    c.heartbeat_wait_ticks = 1'000'000;
    c.replier_endpoint = "";
    c.clock = [&now] { return now.load(); };
    // A jump of the clock stands for time that the scanner ran through.
    c.pause_gap = 0;
    return c;
}

TEST(IioScanner, UsbKeysComeAndGoByTheirAge)
{
    FakeUsb usb;
    std::atomic<int64_t> now{1000 * kSec};
    usb.Set({{"0456:b671 (QM_DAQ) Model=qm100 MachineId=0123abcd", "usb:1.5.0"},
             {"0456:b671 (QM_DAQ) Model=qm100 MachineId=0123abcd", "ip:127.0.0.1"},
             {"0456:b671 (other)", "usb:1.6.0"}});
    IioScanner scanner(Config(usb, now));
    const std::string key = "qm100,0123abcd,usb,1.5.0";
    ASSERT_TRUE(WaitUntil([&] { return Visible(scanner, key); }));
    EXPECT_EQ(scanner.LastSeen().Size(), 1u);

    scanner.ResetLastSeen();
    EXPECT_TRUE(scanner.LastSeen().Snapshot().empty());
    ASSERT_TRUE(WaitUntil([&] { return Visible(scanner, key); }));  // seen again at the next scan

    usb.Set({});
    const int scans = usb.scans;
    ASSERT_TRUE(WaitUntil([&] { return usb.scans >= scans + 2; }));  // the last key is stamped by now
    now += 3 * kSec + 1;
    ASSERT_TRUE(WaitUntil([&] { return scanner.LastSeen().Size() == 0; }));
}

TEST(IioScanner, ManyUsbKeysAreAllTaken)
{
    FakeUsb usb;
    std::atomic<int64_t> now{1000 * kSec};
    std::vector<UsbScanEntry> many;
    for (int i = 0; i < 300; ++i)
        many.push_back({"0456:b671 (QM_DAQ) Model=qm100 MachineId=" + std::to_string(1000 + i),
                        "usb:1." + std::to_string(i) + ".0"});
    usb.Set(many);
    IioScanner scanner(Config(usb, now));
    ASSERT_TRUE(WaitUntil([&] { return scanner.LastSeen().Size() == 300; }));
}

TEST(IioScanner, UsbScanFailuresAreLoggedOnce)
{
    FakeUsb usb;
    std::atomic<int64_t> now{1000 * kSec};
    usb.fail = [] { throw std::runtime_error("boom"); };
    {
        IioScanner scanner(Config(usb, now));
        ASSERT_TRUE(WaitUntil([&] { return usb.scans >= 3; }));
        std::lock_guard lock(usb.mutex);
        usb.fail = [] { throw iiopp::error(EIO, "iio_scan_context_get_info_list"); };  // nothing found
    }
    const std::string log = DaemonLog();
    EXPECT_EQ(Count(log, "std::exception, msg = \"boom\""), 1u) << log;
    EXPECT_EQ(Count(log, "iio_scan_context_get_info_list"), 0u) << log;
}

TEST(IioScanner, QuietNetworkKeysAreReprobedThenDropped)
{
    simdev::SimDevice dev;
    const std::string address = StartOnGetIdPort(dev);
    ASSERT_FALSE(address.empty());
    simdev::Faults f;
    f.getid = simdev::GetIdFault::Silent;
    dev.SetFaults(f);
    FakeUsb usb;
    std::atomic<int64_t> now{1000 * kSec};
    auto cfg = Config(usb, now);
    // Every merger pass reads the clock: the reads tell that passes went by.
    std::atomic<int> clock_reads{0};
    cfg.clock = [&] {
        ++clock_reads;
        return now.load();
    };
    cfg.probe_timeout = 1.0;  // quiet after 1.5 s, probes end within 1 s
    cfg.device_name = [](const std::string& model, const std::string& id, std::string& name) {
        if (model != "qm100") return false;
        name = "Dev1";
        return true;
    };
    IioScanner scanner(cfg);
    const std::string key = "qm100,0123456789abcdef0123456789abcdef,ip," + address;
    const std::string odd = "odd,ip," + RandomLoopback();  // three fields: never probed
    scanner.Stamp(key);
    scanner.Stamp(odd);
    now += 1 * kSec + kSec / 2 + 1;
    ASSERT_TRUE(WaitUntil([&] { return dev.stats().getid == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return !scanner.IsProbePending(address); }));
    EXPECT_TRUE(Visible(scanner, key));
    // The clock stands still: passes after the probe ended do not probe again
    // before a probe time-out went by.
    const int reads = clock_reads;
    ASSERT_TRUE(WaitUntil([&] { return clock_reads >= reads + 20; }));
    EXPECT_EQ(dev.stats().getid, 1u);
    EXPECT_FALSE(scanner.IsProbePending(address));
    EXPECT_TRUE(WaitUntil([&] {
        return DaemonLog().find("mdnsQueryTimeout, device = \"Dev1,ip:" + address + "\", value = \"1.500000001\"") !=
               std::string::npos;
    }));
    EXPECT_EQ(DaemonLog().find("device = \"ip:"), std::string::npos);  // the odd key is never logged
    // Still quiet over many passes: logged once when it began, not per pass.
    const auto probes = dev.stats().getid;
    now += 2 * kSec;
    ASSERT_TRUE(WaitUntil([&] { return dev.stats().getid > probes; }));
    ASSERT_TRUE(WaitUntil([&] { return !scanner.IsProbePending(address); }));
    EXPECT_EQ(Count(DaemonLog(), "mdnsQueryTimeout, device"), 1u) << DaemonLog();
    now += 9 * kSec;
    ASSERT_TRUE(WaitUntil([&] { return scanner.LastSeen().Size() == 0; }));
    ASSERT_TRUE(WaitUntil([&] {
        return Count(DaemonLog(), "mdnsQueryTimeout ended, device = \"Dev1,ip:" + address + "\", removed") == 1;
    }));
    EXPECT_EQ(Count(DaemonLog(), "mdnsQueryTimeout, device"), 1u);
}

TEST(IioScanner, AQuietKeySeenAgainEndsItsQuietSpell)
{
    FakeUsb usb;
    std::atomic<int64_t> now{1000 * kSec};
    auto cfg = Config(usb, now);
    IioScanner scanner(cfg);
    const std::string address = RandomLoopback();  // nothing answers there
    const std::string key = "qm100,0123456789abcdef0123456789abcdef,ip," + address;
    scanner.Stamp(key);
    now += 7 * kSec;
    ASSERT_TRUE(WaitUntil([&] { return Count(DaemonLog(), "mdnsQueryTimeout, device = \"ip:" + address) == 1; }));
    scanner.Stamp(key);  // an announcement came
    ASSERT_TRUE(WaitUntil([&] {
        return Count(DaemonLog(), "mdnsQueryTimeout ended, device = \"ip:" + address + "\", seen again") == 1;
    }));
    EXPECT_EQ(Count(DaemonLog(), "mdnsQueryTimeout, device"), 1u);
}

// The process stopped for 20 s: the clock jumps with no merger pass between.
// No entry ages by the pause; afterwards they age as before, by the time the
// scanner runs.
TEST(IioScanner, APauseOfTheProcessAgesNoEntry)
{
    FakeUsb usb;
    std::atomic<int64_t> now{1000 * kSec};
    auto cfg = Config(usb, now);
    std::atomic<int> clock_reads{0};
    cfg.clock = [&] {
        ++clock_reads;
        return now.load();
    };
    cfg.pause_gap = 1.0;
    const std::string usb_key = "qm100,0123abcd,usb,1.5.0";
    usb.Set({{"0456:b671 (QM_DAQ) Model=qm100 MachineId=0123abcd", "usb:1.5.0"}});
    IioScanner scanner(cfg);
    ASSERT_TRUE(WaitUntil([&] { return Visible(scanner, usb_key); }));
    usb.Set({});
    const int scans = usb.scans;
    ASSERT_TRUE(WaitUntil([&] { return usb.scans >= scans + 2; }));  // the last USB stamp is in
    const std::string address = RandomLoopback();                    // nothing answers there
    const std::string ip_key = "qm100,0123456789abcdef0123456789abcdef,ip," + address;
    scanner.Stamp(ip_key);
    // Passes go by, each reads the clock: waits for a few.
    const auto passes = [&](int n) {
        const int reads = clock_reads;
        return WaitUntil([&] { return clock_reads >= reads + n; });
    };
    ASSERT_TRUE(passes(3));
    const int64_t before = now;

    now += 20 * kSec;
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(DaemonLog(), "the scanner did not run for 20.0 s: that time ages no device") == 1; }));
    ASSERT_TRUE(passes(5));
    EXPECT_TRUE(Visible(scanner, usb_key));
    EXPECT_TRUE(Visible(scanner, ip_key));
    EXPECT_EQ(Count(DaemonLog(), "mdnsQueryTimeout"), 0u) << DaemonLog();
    // Moved on by the pause less one pass's wait.
    EXPECT_EQ(scanner.LastSeen().Value(ip_key), before + 20 * kSec - kSec / 10);

    // The scanner runs on: steps below the gap, a few passes each.
    const auto run_for = [&](int64_t ns) {
        for (int64_t done = 0; done < ns; done += kSec / 2) {
            now += std::min<int64_t>(kSec / 2, ns - done);
            if (!passes(2)) return false;
        }
        return true;
    };
    ASSERT_TRUE(run_for(3 * kSec));
    EXPECT_TRUE(WaitUntil([&] { return !scanner.LastSeen().Value(usb_key).has_value(); }));
    EXPECT_TRUE(Visible(scanner, ip_key));
    ASSERT_TRUE(run_for(7 * kSec));
    EXPECT_TRUE(WaitUntil([&] { return !scanner.LastSeen().Value(ip_key).has_value(); }));
    EXPECT_EQ(Count(DaemonLog(), "mdnsQueryTimeout, device = \"ip:" + address), 1u) << DaemonLog();
}

// An address that accepts and never answers, beside a healthy device, both
// added by hand. Its probe lasts the probe time-out (2 s) and the heartbeat
// period is 1.2 s: probed together, the healthy device would be stamped only
// every 3.2 s and turn quiet (older than 3 s) at every pass.
TEST(IioScanner, ADeadAddressNeverDelaysTheHeartbeatOfAHealthyOne)
{
    simdev::SimDevice healthy, dead;
    const std::string healthy_address = StartOnGetIdPort(healthy);
    const std::string dead_address = StartOnGetIdPort(dead);
    ASSERT_FALSE(healthy_address.empty());
    ASSERT_FALSE(dead_address.empty());
    simdev::Faults f;
    f.getid = simdev::GetIdFault::Silent;
    dead.SetFaults(f);
    FakeUsb usb;
    std::atomic<int64_t> unused{0};
    auto cfg = Config(usb, unused);
    cfg.clock = {};  // the steady clock: ages follow the probes' real time
    cfg.probe_timeout = 2.0;
    cfg.heartbeat_wait_ticks = 12;
    IioScanner scanner(cfg);
    const std::string key = healthy.config().model + "," + healthy.config().machine_id + ",ip," + healthy_address;
    ASSERT_EQ(scanner.AddRemoteDevice(healthy_address), key);
    ASSERT_EQ(scanner.AddRemoteDevice(dead_address), "-125");
    const std::string log = DaemonLog();
    EXPECT_EQ(Count(log, "GETID probe of \"" + dead_address + "\": no answer to GETID"), 1u) << log;
    EXPECT_EQ(Count(log, "GETID probe of \"" + healthy_address + "\": answered"), 1u) << log;

    // Four heartbeat probes of the dead address.
    const auto probes = dead.stats().getid;
    ASSERT_TRUE(WaitUntil([&] { return dead.stats().getid >= probes + 4; }, 120s));
    EXPECT_TRUE(Visible(scanner, key));
    EXPECT_GE(healthy.stats().getid, 4u);
    // Nothing more was logged: no quiet spell of the healthy device, no line per probe.
    EXPECT_EQ(DaemonLog(), log);
}

// An address that only the window's Add made user-required is dropped when
// asked (its probe found no device); one a program's request asked for,
// before or after the Add, stays; a probe that is not the user's keeps none.
TEST(IioScanner, OnlyAnAddressTheWindowAloneAddedIsForgotten)
{
    RunInPrivateNetwork({}, [] {
        std::string failures;
        FakeUsb usb;
        std::atomic<int64_t> unused{0};
        auto cfg = Config(usb, unused);
        cfg.clock = {};
        IioScanner scanner(cfg);
        const auto user = [&](const std::string& a) {
            const auto all = scanner.UserAddresses();
            return std::find(all.begin(), all.end(), a) != all.end();
        };
        const auto addAsync = [&](const std::string& a, bool byUser) {
            scanner.AddRemoteDeviceAsync(a, byUser);
            NS_CHECK(WaitUntil([&] { return !scanner.IsProbePending(a); }, 60s));
        };
        // Nothing listens on these: every probe is refused at once.
        addAsync("127.0.0.11", true);
        NS_CHECK(user("127.0.0.11"));
        NS_CHECK(scanner.ForgetAddedAddress("127.0.0.11"));
        NS_CHECK(!user("127.0.0.11"));
        NS_CHECK(!scanner.ForgetAddedAddress("127.0.0.11"));
        // Added again by the window: forgotten again.
        addAsync("127.0.0.11", true);
        NS_CHECK(scanner.ForgetAddedAddress("127.0.0.11"));

        scanner.AddRemoteDevice("127.0.0.12");  // a program's request first
        addAsync("127.0.0.12", true);
        NS_CHECK(!scanner.ForgetAddedAddress("127.0.0.12"));
        NS_CHECK(user("127.0.0.12"));

        addAsync("127.0.0.13", true);
        scanner.AddRemoteDevice("127.0.0.13");  // a program's request after
        NS_CHECK(!scanner.ForgetAddedAddress("127.0.0.13"));
        NS_CHECK(user("127.0.0.13"));

        addAsync("127.0.0.14", false);  // a re-probe
        NS_CHECK(!user("127.0.0.14"));
        NS_CHECK(!scanner.ForgetAddedAddress("127.0.0.14"));
        return failures;
    });
}

// A browse that cannot run (no interface but lo) fails at every cycle: one
// line when that begins, one when it ends.
TEST(IioScanner, ANetworkScanFailureIsLoggedWhenItBeginsAndWhenItEnds)
{
    FakeUsb usb;
    std::atomic<int64_t> now{1000 * kSec};
    auto cfg = Config(usb, now);
    cfg.browse_network = true;
    cfg.scan_wait_ticks = 1;
    std::atomic<int> browses{0};
    std::atomic<bool> failing{true};
    cfg.browse = [&](const std::string&, int, const std::function<bool()>&,
                     const std::function<void(const MdnsRecord&)>&) {
        ++browses;
        if (failing) throw std::runtime_error("Failed to open any client sockets");
    };
    IioScanner scanner(cfg);
    ASSERT_TRUE(WaitUntil([&] { return browses >= 10; }));
    failing = false;
    const int at = browses;
    ASSERT_TRUE(WaitUntil([&] { return browses >= at + 10; }));
    failing = true;
    const int again = browses;
    ASSERT_TRUE(WaitUntil([&] { return browses >= again + 10; }));
    const std::string log = DaemonLog();
    EXPECT_EQ(Count(log, "[error] : std::exception, msg = \"Failed to open any client sockets\""), 2u) << log;
    EXPECT_EQ(Count(log,
                    "the network scan works again, after \"std::exception, msg = \"Failed to open any client "
                    "sockets\"\""),
              1u)
        << log;
}

// ---- end to end, in a private network namespace ----

const char kLocal[] = "127.1.2.3";
const char kAnnounced[] = "127.1.2.4";
const char kAdded[] = "127.1.2.5";
const std::string kIdA = "0123456789abcdef0123456789abcdef";
const std::string kIdB = "fedcba9876543210fedcba9876543210";

TEST(IioScannerDiscovery, AnnouncedAndAddedDevicesAreFoundAndAgeOut)
{
    RunInPrivateNetwork({kLocal, kAnnounced, kAdded}, [] {
        std::string failures;
        simdev::SimDevice a(simdev::MakeConfig(simdev::Profile::Default, "qm1234", kIdA));
        simdev::SimDevice b(simdev::MakeConfig(simdev::Profile::Default, "qm200", kIdB));
        NS_CHECK(a.Start(kAnnounced, 30431) == 30431);
        NS_CHECK(b.Start(kAdded, 30431) == 30431);
        simdev::MdnsResponderConfig rc;
        rc.address = kAnnounced;
        rc.model = "qm1234";
        rc.machine_id = kIdA;
        simdev::MdnsResponder responder(rc);
        NS_CHECK(responder.Start() == 0);

        IioScannerConfig cfg;
        cfg.probe_timeout = 1.0;  // 1 s browses, quiet after 1.5 s
        cfg.ip_drop_age = 4.0;
        cfg.scan_wait_ticks = 2;
        cfg.heartbeat_wait_ticks = 5;
        cfg.usb_scan = [] { return std::vector<UsbScanEntry>{}; };
        IioScanner scanner(cfg);
        const std::string keyA = "qm1234," + kIdA + ",ip," + kAnnounced;
        const std::string keyB = "qm200," + kIdB + ",ip," + kAdded;
        NS_CHECK(WaitUntil([&] { return Visible(scanner, keyA); }));
        NS_CHECK(a.stats().getid == 0);  // found by its announcement alone

        ZmqRequestor requestor(QmDaqIioDevicesEndpoint, "test", {}, kAddDeviceRequestTimeoutMs);
        const invoke_result r = requestor.DoRequestAndGetReplyMsg(std::string("QmDaqAddDevice,") + kAdded);
        NS_CHECK(r.code == Code(ErrorCode::Success));
        NS_CHECK(Visible(scanner, keyB));
        NS_CHECK(!Visible(scanner, "qm200," + kIdB + ",ip," + kAnnounced));

        responder.Stop();
        a.Stop();
        b.Stop();
        NS_CHECK(WaitUntil([&] { return !Visible(scanner, keyA) && !Visible(scanner, keyB); }));
        NS_CHECK(scanner.LastSeen().Size() == 0);
        return failures;
    });
}

}  // namespace
