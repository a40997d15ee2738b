// GETID probe against simulated devices on private 127.x.y.z addresses, the
// scanner's probe records, the throttled asynchronous probe, the heartbeat
// and the "QmDaqAddDevice" request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "common/endpoints.h"
#include "common/error_codes.h"
#include "common/zmq_requestor.h"
#include "scanner/device_key.h"
#include "scanner/heartbeat_client.h"
#include "scanner/iio_scanner.h"
#include "test_support.h"

namespace {

using namespace scanner_test;

// Builds the key a successful probe of the device at that address should return, in the field
// order model, machine id, "ip", address.
std::string Key(const simdev::SimDevice& dev, const std::string& address)
{
    return dev.config().model + "," + dev.config().machine_id + ",ip," + address;
}

TEST(GetIdProbe, AnswersOfTheDevice)
{
    struct Case {
        simdev::GetIdFault fault;
        const char* want;  // "key": the device key
    };
    // "key" stands for the device's own key. Every other result is text: "" for an empty answer,
    // or a negative errno for a failure.
    const Case cases[] = {
        {simdev::GetIdFault::None, "key"},       {simdev::GetIdFault::CrLf, "key"},  // the "\r" never reaches the key
        {simdev::GetIdFault::Empty, ""},         {simdev::GetIdFault::Garbage, "-22"},
        {simdev::GetIdFault::WrongModel, "-22"}, {simdev::GetIdFault::LongLine, "-22"},  // read bounded, not a device
        {simdev::GetIdFault::Reset, "-104"},                                             // ECONNRESET
        {simdev::GetIdFault::Silent, "-125"},  // answer deadline: the read is aborted
    };
    // A daemon logs its probes; nothing goes to standard output.
    testing::internal::CaptureStdout();
    // Each case gets a fresh device on its own address, so the fault of one case never reaches the
    // next.
    for (const auto& c : cases) {
        simdev::SimDevice dev;
        const std::string address = StartOnGetIdPort(dev);
        ASSERT_FALSE(address.empty());
        simdev::Faults f;
        f.getid = c.fault;
        dev.SetFaults(f);
        std::vector<std::string> stamped;
        // The second argument is the deadline in seconds. The callback receives each key the probe
        // stamps.
        const std::string result = ProbeGetId(address, 1, [&](const std::string& k) { stamped.push_back(k); });
        const std::string want = std::string(c.want) == "key" ? Key(dev, address) : c.want;
        EXPECT_EQ(result, want) << static_cast<int>(c.fault);
        // Only a key is stamped: an empty result or a negative error code must leave the callback
        // uncalled.
        EXPECT_EQ(stamped,
                  want.empty() || want[0] == '-' ? std::vector<std::string>{} : std::vector<std::string>{want});
    }
    // Ends the capture begun before the loop; any output a probe wrote would show up here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(GetIdProbe, FailureTextsSayWhatHappened)
{
    const std::string a = "127.0.6.99";
    // Each result maps to a text naming the address with port 30431 and the given 4 s. A key gives
    // no text, and "-138" (connect unanswered) is worded apart from ECANCELED (GETID unanswered).
    // An unlisted errno falls back to the system's message, and a result that is not a number is
    // echoed after address:port.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"qm100,0123456789abcdef0123456789abcdef,ip," + a, std::nullopt},
        {"", "no device id from 127.0.6.99:30431: it answered GETID with an empty line"},
        {"-138", "no answer from 127.0.6.99:30431 within 4 s"},
        {"-" + std::to_string(ECANCELED), "no answer to GETID from 127.0.6.99:30431 within 4 s"},
        {"-" + std::to_string(ECONNREFUSED), "connection refused by 127.0.6.99:30431"},
        {"-" + std::to_string(EBUSY), "a probe of 127.0.6.99 is already running"},
        {kProbeCutShort, "the probe of 127.0.6.99:30431 was cut short: the daemon stops"},
        {"-" + std::to_string(EINVAL), "the answer of 127.0.6.99:30431 to GETID is not a device id"},
        {"-" + std::to_string(ENETUNREACH), "probe of 127.0.6.99:30431 failed: Network is unreachable"},
        {"-x", "127.0.6.99:30431: -x"},
    };
    for (const auto& [result, text] : cases)
        EXPECT_EQ(ProbeFailureText(a, result, 4), text) << result;
}

TEST(GetIdProbe, RefusedConnectDeadlineAndBadAddress)
{
    // Nothing listens on a random loopback address, so the connect is refused at once.
    EXPECT_EQ(ProbeGetId(RandomLoopback(), 1, {}), "-" + std::to_string(ECONNREFUSED));

    // A listener that accepts nothing with a full queue: the connect hangs.
    auto cfg = simdev::MakeConfig();
    // A backlog of 0 and a paused accept let the device's listen queue fill, so the probe's own
    // connect gets no answer and runs into its deadline.
    cfg.listen_backlog = 0;
    simdev::SimDevice dev(cfg);
    const std::string address = StartOnGetIdPort(dev);
    ASSERT_FALSE(address.empty());
    simdev::Faults f;
    f.pause_accept = true;
    dev.SetFaults(f);
    std::vector<int> fillers;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(30431);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // Non-blocking connects return before they finish, so their results are left unchecked; the
    // poll below checks the first one instead.
    for (int i = 0; i < 4; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers.push_back(s);
    }
    // The first is connected, in the queue nobody takes from: the queue is full.
    pollfd first{fillers[0], POLLOUT, 0};
    // Writable with SO_ERROR 0 proves the first filler connected and sits in the queue before the
    // probe starts.
    ASSERT_EQ(poll(&first, 1, 30000), 1);
    int error = -1;
    socklen_t error_len = sizeof error;
    ASSERT_EQ(getsockopt(fillers[0], SOL_SOCKET, SO_ERROR, &error, &error_len), 0);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(ProbeGetId(address, 1, {}), "-138");
    // Closing the fillers frees the queue so the device can stop cleanly.
    for (int s : fillers)
        close(s);

    // A host name is rejected by throwing, not resolved.
    EXPECT_THROW(ProbeGetId("localhost", 1, {}), std::invalid_argument);
}

// A probe whose I/O context is stopped (the daemon stops) is cut short, not
// an address that answered an empty line.
TEST(GetIdProbe, AProbeCutShortByTheStopSaysSo)
{
    auto cfg = simdev::MakeConfig();
    simdev::SimDevice dev(cfg);
    const std::string address = StartOnGetIdPort(dev);
    ASSERT_FALSE(address.empty());
    simdev::Faults f;
    f.pause_accept = true;
    dev.SetFaults(f);
    // The fourth argument receives the probe's I/O context, which may be null. Stopping it while
    // the accept is paused ends the probe with no answer read, and the result must be
    // kProbeCutShort, not "".
    const std::string result = ProbeGetId(address, 30, {}, [](boost::asio::io_context* io) {
        if (io) io->stop();
    });
    EXPECT_EQ(result, kProbeCutShort);
    EXPECT_EQ(ProbeFailureText(address, result, 30),
              "the probe of " + address + ":30431 was cut short: the daemon stops");
}

// Keeps the scanner off the host: no network browse, an empty USB scan, and a heartbeat wait so
// long that no heartbeat probe runs during a test.
IioScannerConfig QuietScanner()
{
    IioScannerConfig c;
    c.probe_timeout = 1.0;
    c.browse_network = false;  // never browse the host's network
    c.usb_scan = [] { return std::vector<UsbScanEntry>{}; };
    c.heartbeat_wait_ticks = 1'000'000;
    return c;
}

TEST(ScannerProbe, RecordsStampsAndUserAddresses)
{
    simdev::SimDevice dev;
    const std::string address = StartOnGetIdPort(dev);
    ASSERT_FALSE(address.empty());
    IioScanner scanner(QuietScanner());
    // A synchronous add returns the key, stamps it in LastSeen, records the result under the
    // address and keeps the address as user-required.
    EXPECT_EQ(scanner.AddRemoteDevice(address), Key(dev, address));
    EXPECT_TRUE(scanner.LastSeen().Value(Key(dev, address)).has_value());
    EXPECT_EQ(scanner.LastResult(address), Key(dev, address));
    EXPECT_EQ(scanner.UserAddresses(), std::vector<std::string>{address});

    // An empty answer leaves an empty result and stamps nothing.
    simdev::SimDevice empty;
    const std::string empty_address = StartOnGetIdPort(empty);
    simdev::Faults f;
    f.getid = simdev::GetIdFault::Empty;
    empty.SetFaults(f);
    // An empty answer stamps nothing, so LastSeen still holds one key, but the address is still
    // kept; the user-address count below is 2.
    EXPECT_EQ(scanner.AddRemoteDevice(empty_address), "");
    EXPECT_EQ(scanner.LastSeen().Size(), 1u);

    // Not an address: no probe, nothing recorded.
    EXPECT_EQ(scanner.AddRemoteDevice("example.com"), "-22");
    EXPECT_EQ(scanner.LastResult("example.com"), std::nullopt);
    EXPECT_EQ(scanner.UserAddresses().size(), 2u);
}

TEST(ScannerProbe, ConcurrentFirstProbeAnswersBusyAndRunningNeverSticks)
{
    simdev::SimDevice dev;
    const std::string address = StartOnGetIdPort(dev);
    ASSERT_FALSE(address.empty());
    simdev::Faults f;
    f.getid = simdev::GetIdFault::Silent;
    dev.SetFaults(f);
    IioScanner scanner(QuietScanner());
    std::string first;
    std::thread t([&] { first = scanner.AddRemoteDevice(address); });
    // While the first probe waits on the silent device, its result reads "Running". A second add
    // of the same address answers "-16" (EBUSY) without probing.
    ASSERT_TRUE(WaitUntil([&] { return scanner.LastResult(address) == "Running"; }));
    EXPECT_EQ(scanner.AddRemoteDevice(address), "-16");
    t.join();
    EXPECT_EQ(first, "-125");
    // The final result replaces "Running", so a busy mark never outlives its probe.
    EXPECT_EQ(scanner.LastResult(address), "-125");
    // Later probes run again, also while another one runs.
    dev.SetFaults({});
    // With the fault cleared, the same address can be probed again.
    EXPECT_EQ(scanner.AddRemoteDevice(address), Key(dev, address));
}

TEST(ScannerProbe, AsyncProbesAreThrottledByTheProbeTimeout)
{
    simdev::SimDevice dev;
    const std::string address = StartOnGetIdPort(dev);
    ASSERT_FALSE(address.empty());
    simdev::Faults f;
    f.getid = simdev::GetIdFault::Silent;  // each probe stays pending for its 1 s deadline
    dev.SetFaults(f);
    // The injected clock counts nanoseconds, so 3'999'999'999 plus 1 is exactly the 4.0 s
    // throttle.
    std::atomic<int64_t> now{1'000'000'000'000};
    auto cfg = QuietScanner();
    cfg.probe_timeout = 4.0;  // throttle 4.0 s of the injected clock
    cfg.clock = [&] { return now.load(); };
    IioScanner scanner(cfg);
    // The second call at the same instant and the third 1 ns short of 4 s are dropped. The fourth,
    // at exactly 4.0 s, runs, so the throttle lets through a probe once the elapsed time reaches
    // the time-out; hence two connections.
    scanner.AddRemoteDeviceAsync(address, false);
    EXPECT_TRUE(scanner.IsProbePending(address));
    scanner.AddRemoteDeviceAsync(address, false);
    now += 3'999'999'999;
    scanner.AddRemoteDeviceAsync(address, false);
    // Waiting for the first connection before moving the clock makes it count before the fourth
    // call.
    ASSERT_TRUE(WaitUntil([&] { return dev.stats().connections >= 1; }));
    now += 1;  // exactly 4.0 s after the first
    scanner.AddRemoteDeviceAsync(address, false);
    ASSERT_TRUE(WaitUntil([&] { return !scanner.IsProbePending(address); }));
    EXPECT_EQ(dev.stats().connections, 2u);
    // A probe with byUser false keeps no user address, and text that is not an address is never
    // kept, even with byUser true.
    EXPECT_TRUE(scanner.UserAddresses().empty());
    EXPECT_EQ(scanner.LastResult(address), std::nullopt);  // async probes keep no record
    scanner.AddRemoteDeviceAsync("not an address", true);
    EXPECT_TRUE(scanner.UserAddresses().empty());
}

TEST(ScannerProbe, HeartbeatProbesUserAddresses)
{
    simdev::SimDevice dev;
    const std::string address = StartOnGetIdPort(dev);
    ASSERT_FALSE(address.empty());
    auto cfg = QuietScanner();
    // One tick between heartbeats, so heartbeats run at once and keep probing the user address.
    // Two further GETIDs show the probing repeats.
    cfg.heartbeat_wait_ticks = 1;
    IioScanner scanner(cfg);
    scanner.AddRemoteDeviceAsync(address, true);  // the window's Add button
    EXPECT_EQ(scanner.UserAddresses(), std::vector<std::string>{address});
    // Only the heartbeat's synchronous probes keep a record.
    ASSERT_TRUE(WaitUntil([&] { return scanner.LastResult(address) == Key(dev, address); }));
    const auto probes = dev.stats().getid;
    ASSERT_TRUE(WaitUntil([&] { return dev.stats().getid >= probes + 2; }));
}

TEST(ScannerProbe, StopCutsRunningProbesShort)
{
    simdev::SimDevice dev;
    const std::string address = StartOnGetIdPort(dev);
    ASSERT_FALSE(address.empty());
    simdev::Faults f;
    f.getid = simdev::GetIdFault::Silent;
    dev.SetFaults(f);
    auto cfg = QuietScanner();
    // A 60 s time-out means only the scanner's stop can end the probe within the test. Destroying
    // the scanner must stop it rather than wait out the deadline; the test passes by not hanging.
    cfg.probe_timeout = 60.0;
    auto scanner = std::make_unique<IioScanner>(cfg);
    scanner->AddRemoteDeviceAsync(address, false);
    ASSERT_TRUE(WaitUntil([&] { return dev.stats().getid >= 1; }));
    scanner.reset();  // waits for the detached probe, which the stop ends
    SUCCEED();
}

TEST(ScannerRequest, QmDaqAddDeviceOverItsEndpoint)
{
    // Every device starts on its own loopback address; twin answers with good's model and machine
    // id.
    simdev::SimDevice good, empty, silent, garbage, twin;  // twin: good's model and id
    const std::string good_address = StartOnGetIdPort(good);
    const std::string twin_address = StartOnGetIdPort(twin);
    ASSERT_FALSE(twin_address.empty());
    const std::string empty_address = StartOnGetIdPort(empty);
    const std::string silent_address = StartOnGetIdPort(silent);
    const std::string garbage_address = StartOnGetIdPort(garbage);
    ASSERT_FALSE(good_address.empty());
    ASSERT_FALSE(empty_address.empty());
    ASSERT_FALSE(silent_address.empty());
    ASSERT_FALSE(garbage_address.empty());
    simdev::Faults f;
    f.getid = simdev::GetIdFault::Empty;
    empty.SetFaults(f);
    f.getid = simdev::GetIdFault::Silent;
    silent.SetFaults(f);
    f.getid = simdev::GetIdFault::Garbage;
    garbage.SetFaults(f);
    const std::string refused = RandomLoopback();

    IioScanner scanner(QuietScanner());
    // The scanner is built first so its replier serves this endpoint before any request is sent.
    ZmqRequestor requestor(QmDaqIioDevicesEndpoint, "test", {}, kAddDeviceRequestTimeoutMs);
    struct Case {
        std::string request;
        int code;
        std::string message;
    };
    // The order matters: good is added first, so twin is reported as a duplicate of good. A field
    // after the address is ignored, and the request name is matched case-sensitively.
    const Case cases[] = {
        {"QmDaqAddDevice," + good_address, Code(ErrorCode::Success), "success."},
        {"QmDaqAddDevice," + good_address + ",extra", Code(ErrorCode::Success), "success."},
        // Two devices with one machine id: only one can be listed.
        {"QmDaqAddDevice," + twin_address, Code(ErrorCode::IioError),
         twin_address + ":30431 answers with the model and machine id of the device at " + good_address + " (" +
             good.config().model + "-" + good.config().machine_id + "): only one of them is listed while both answer"},
        // A failed add says what happened, never a bare number.
        {"QmDaqAddDevice," + empty_address, Code(ErrorCode::IioError),
         "no device id from " + empty_address + ":30431: it answered GETID with an empty line"},
        {"QmDaqAddDevice," + refused, Code(ErrorCode::IioError), "connection refused by " + refused + ":30431"},
        {"QmDaqAddDevice," + silent_address, Code(ErrorCode::IioError),
         "no answer to GETID from " + silent_address + ":30431 within 1 s"},
        {"QmDaqAddDevice," + garbage_address, Code(ErrorCode::IioError),
         "the answer of " + garbage_address + ":30431 to GETID is not a device id"},
        {"QmDaqAddDevice", Code(ErrorCode::ArgumentEmpty), "argument is empty."},
        {"QmDaqAddDevice,localhost", Code(ErrorCode::InvalidIpv4Address), "it is not a valid IPv4 address."},
        {"QmDaqAddDevice,127.0.0.256", Code(ErrorCode::InvalidIpv4Address), "it is not a valid IPv4 address."},
        {"QmDaqAddDevice,", Code(ErrorCode::InvalidIpv4Address), "it is not a valid IPv4 address."},
        {"qmdaqadddevice," + good_address, Code(ErrorCode::NoSuchApi), "no such api."},
    };
    for (const auto& c : cases) {
        const invoke_result r = requestor.DoRequestAndGetReplyMsg(c.request);
        EXPECT_EQ(r.code, c.code) << c.request;
        EXPECT_EQ(r.message, c.message) << c.request;
    }
    // Only a key that was answered is stamped: good appears in LastSeen, empty does not.
    EXPECT_TRUE(scanner.LastSeen().Value(Key(good, good_address)).has_value());
    EXPECT_FALSE(scanner.LastSeen().Value(Key(empty, empty_address)).has_value());
    // Refused addresses stay user-required; invalid texts are never kept.
    EXPECT_EQ(scanner.UserAddresses().size(), 6u);
    for (const auto& a : scanner.UserAddresses())
        EXPECT_TRUE(IsIpv4AddressText(a)) << a;
}

}  // namespace
