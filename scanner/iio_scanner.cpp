/*
 * Keeps a live list of devices found on USB and by mDNS, and probes IPv4 addresses with GETID.
 * Four threads run until StopAll. The USB and network scanners send device keys over ZeroMQ pair
 * sockets to the merger, which passes each key to Stamp, ages lastSeen_ and re-probes keys gone
 * quiet. The heartbeat thread re-probes the user's addresses on a period. Each asynchronous probe
 * runs on a detached thread counted in liveAsync_, and its io_context is listed in running_ so
 * that StopAll can stop it; address bookkeeping lives in maps under state_mutex_.
 */
#include "scanner/iio_scanner.h"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "common/endpoints.h"
#include "common/protocol.h"
#include "common/request_table.h"
#include "iio/iiopp_error.h"
#include "common/log.h"
#include "common/thread_round.h"
#include "common/zmq_replier.h"
#include "iio/iiopp.h"
#include "iio/mdns.h"
#include "scanner/device_key.h"
#include "scanner/heartbeat_client.h"
#include "scanner/mdns_browser.h"

namespace {

// This is the step of every Pause: Pause(10) waits one second and Pause(1) a tenth.
constexpr auto kTick = std::chrono::milliseconds(100);
// Keys taken from one scan socket per merger cycle, at most.
constexpr int kMaxKeysPerCycle = 4096;

// This is the default USB scan; a null description or URI becomes an empty string.
std::vector<UsbScanEntry> IioUsbScan()
{
    std::vector<UsbScanEntry> entries;
    auto scan = iiopp::create_scan_context(iiopp::cstr("usb"), 0);
    auto list = scan->info_list();
    for (std::size_t i = 0; i < list->size(); ++i) {
        const char* d = list->description(i);
        const char* u = list->uri(i);
        entries.push_back({d ? d : "", u ? u : ""});
    }
    return entries;
}

// Non-blocking send of one key; a full queue drops it.
void SendKey(zmq::socket_t& socket, const std::string& key)
{
    (void)socket.send(zmq::buffer(key), zmq::send_flags::dontwait);
}

// An EIO error counts as a scan that found nothing when its message is exactly the function name
// or that name followed by ":". So "iio_scan_context_get_info_list: …" matches, but a longer name
// does not.
bool IsEmptyUsbScan(const iiopp::error& e)
{
    constexpr std::string_view function = "iio_scan_context_get_info_list";
    const std::string what = e.what();
    return e.code().value() == EIO && what.compare(0, function.size(), function) == 0 &&
           (what.size() == function.size() || what[function.size()] == ':');
}

}  // namespace

// The replier starts only after all four threads. If any start throws, StopAll joins the threads
// already started before the error is rethrown.
IioScanner::IioScanner(IioScannerConfig config) : config_(std::move(config))
{
    if (!config_.usb_scan) config_.usb_scan = IioUsbScan;
    const std::string endpoint = config_.replier_endpoint.value_or(QmDaqIioDevicesEndpoint);
    if (!endpoint.empty())
        replier_ = std::make_unique<ZmqReplier>(
            endpoint, "iioScanner", [this](const std::string& operation, const std::vector<std::string>& args) {
                return OnRequestMsg(operation, args);
            });
    // Cleared before any thread runs, so that no early stamp is lost.
    lastSeen_.Clear();
    try {
        usbThread_ = std::thread(&IioScanner::UsbDeviceListScanner, this);
        ipThread_ = std::thread(&IioScanner::IpDeviceListScanner, this);
        mergerThread_ = std::thread(&IioScanner::DeviceListMerger, this);
        heartbeatThread_ = std::thread(&IioScanner::UserRequiredIpDeviceHeartBeat, this);
        if (replier_) replier_->Start();
    } catch (...) {
        StopAll();
        throw;
    }
}

IioScanner::~IioScanner()
{
    StopAll();
}

// The order of steps matters. The flag is set under stop_mutex_ so that no Pause misses the
// wake-up, and running probe contexts are stopped so that their io.run returns. Then the loop
// threads are joined, and the ZeroMQ context is closed last, after every thread holding a socket
// on it has ended.
void IioScanner::StopAll()
{
    {
        std::lock_guard lock(stop_mutex_);
        stopRequested_ = true;
    }
    stop_cv_.notify_all();
    {
        // RunProbe registers its context under this same mutex and stops it itself if the flag is
        // already set, so no probe slips in between the flag and this loop.
        std::lock_guard lock(probes_mutex_);
        for (auto* io : running_)
            io->stop();
    }
    for (auto* t : {&usbThread_, &ipThread_, &mergerThread_, &heartbeatThread_})
        if (t->joinable()) t->join();
    if (replier_) replier_->Stop();
    // Detached probes use this object until they end; each was cut short above.
    std::unique_lock lock(probes_mutex_);
    probes_cv_.wait(lock, [this] { return liveAsync_ == 0; });
    lock.unlock();
    context_.close();
}

int64_t IioScanner::Now() const
{
    return config_.clock ? config_.clock() : SteadyNowNs();
}

// Returns true when the whole wait passed, and false as soon as a stop is requested.
bool IioScanner::Pause(int ticks)
{
    std::unique_lock lock(stop_mutex_);
    return !stop_cv_.wait_for(lock, kTick * ticks, [this] { return stopRequested_.load(); });
}

// ---- USB scan ----

void IioScanner::UsbDeviceListScanner()
{
    (void)RunLoggedRound("", [this] {
        zmq::socket_t socket(context_, zmq::socket_type::pair);
        socket.connect(UsbDeviceListScannerEndpoint);
        std::string lastError;
        while (!stopRequested_) {
            const RoundOutcome outcome = RunRound<iiopp::error>([&] {
                try {
                    for (const auto& entry : config_.usb_scan())
                        if (auto key = UsbDeviceKey(entry.description, entry.uri)) SendKey(socket, *key);
                } catch (const iiopp::error& e) {
                    // Other iiopp errors propagate to RunRound, whose failure text is logged
                    // below.
                    if (!IsEmptyUsbScan(e)) throw;
                }
            });
            // A failure that repeats every second is logged once.
            if (!outcome.failure.empty() && outcome.failure != lastError) LogError(outcome.failure);
            // A successful round resets the remembered failure, so the same error after a success
            // is logged again.
            lastError = outcome.failure;
            Pause(10);
        }
    });
}

// ---- network scan ----

namespace {

// The instance of an iiod service name "…iiod on qm<digits>-<32 hex>._iio._tcp.local."
// (the words at the start or after a space): "qm<digits>-<32 hex>".
std::optional<std::string> IiodInstance(const std::string& name)
{
    // Example: "iiod on qm3-<32 hex>._iio._tcp.local." gives "qm3-<32 hex>". "xiiod on …" is
    // refused, because the words neither start the label nor follow a space; rfind takes the last
    // occurrence.
    constexpr std::string_view suffix = "._iio._tcp.local.";
    constexpr std::string_view words = "iiod on ";
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const std::string label = name.substr(0, name.size() - suffix.size());
    const auto at = label.rfind(words);
    if (at == std::string::npos || (at > 0 && label[at - 1] != ' ')) return std::nullopt;
    std::string instance = label.substr(at + words.size());
    if (!IsModelAndMachineId(instance)) return std::nullopt;
    return instance;
}

}  // namespace

void IioScanner::ReadMdnsRecord(const MdnsRecord& record, std::map<std::string, std::string>& answers)
{
    // Only SRV records that carry a sender IPv4 address are used, and a later record of the same
    // instance replaces its address.
    if (record.type != mdns::kTypeSrv || record.sender_ipv4.empty()) return;
    if (auto instance = IiodInstance(record.name)) answers[*instance] = record.sender_ipv4;
}

void IioScanner::IpDeviceListScanner()
{
    (void)RunLoggedRound("", [this] {
        zmq::socket_t socket(context_, zmq::socket_type::pair);
        socket.connect(IpDeviceListScannerEndpoint);
        // Instance -> the address it was seen at, in one cycle.
        std::map<std::string, std::string> answers;
        MdnsBrowser browser;
        // The default browse uses the browser on this thread's stack, captured by reference;
        // config_.browse replaces it.
        const MdnsBrowse browse = config_.browse ? config_.browse
                                                 : [&browser](const std::string& service, int seconds,
                                                              const std::function<bool()>& keep_going,
                                                              const std::function<void(const MdnsRecord&)>& record) {
                                                       browser.SendQuery(service, seconds, {record, {}}, keep_going);
                                                   };
        // A failure that repeats every cycle (no interface to browse on) is
        // logged when it begins and when it ends.
        std::string failing;
        while (!stopRequested_) {
            const RoundOutcome outcome = RunRound([&] {
                answers.clear();
                if (config_.browse_network)
                    browse(
                        config_.service, static_cast<int>(config_.probe_timeout), [this] { return !stopRequested_; },
                        [&answers](const MdnsRecord& record) { ReadMdnsRecord(record, answers); });
                for (const auto& [instance, address] : answers)
                    if (auto key = IpDeviceKeyFromInstance(instance, address)) SendKey(socket, *key);
            });
            if (!outcome.failure.empty() && outcome.failure != failing)
                LogError(outcome.failure);
            else if (outcome.failure.empty() && !failing.empty())
                LogInfo("the network scan works again, after \"{}\"", failing);
            failing = outcome.failure;
            Pause(config_.scan_wait_ticks);
        }
    });
}

// ---- merger ----

std::string IioScanner::DeviceText(const std::string& key) const
{
    const auto fields = SplitDeviceKey(key);
    if (fields.size() != 4) return key;
    const std::string uri = fields[2] + ":" + fields[3];
    std::string name;
    const bool named = config_.device_name && config_.device_name(fields[0], fields[1], name) && !name.empty();
    return named ? name + "," + uri : uri;
}

void IioScanner::Reprobe(const std::string& key, double age, bool first)
{
    const auto fields = SplitDeviceKey(key);
    if (fields.size() != 4) return;
    // Logged when the key turns quiet, not at every pass while it stays so.
    if (first) LogError("mdnsQueryTimeout, device = \"{}\", value = \"{}\"", DeviceText(key), age);
    // The address field is re-probed as a non-user probe, so AddRemoteDeviceAsync starts at most
    // one probe per probe time-out for it.
    AddRemoteDeviceAsync(fields[3], false);
}

void IioScanner::DeviceListMerger()
{
    (void)RunLoggedRound("", [this] {
        zmq::socket_t ip(context_, zmq::socket_type::pair);
        zmq::socket_t usb(context_, zmq::socket_type::pair);
        // The merger binds both endpoints that the scanner threads connect their pair sockets to.
        ip.bind(IpDeviceListScannerEndpoint);
        usb.bind(UsbDeviceListScannerEndpoint);
        // Example: a probe_timeout of 4 s gives 6 s as the first limit; the two drop ages come
        // from the config unchanged.
        const AgeingLimits limits{config_.probe_timeout * 1.5, config_.ip_drop_age, config_.usb_drop_age};
        // The gap is converted from seconds to nanoseconds; a gap of zero or less turns the stall
        // correction off.
        const auto pause_gap = static_cast<int64_t>(config_.pause_gap * 1e9);
        std::optional<int64_t> last_pass;
        while (!stopRequested_) {
            (void)RunLoggedRound("", [&] {
                // Everything waiting, so that many keys never lag behind.
                for (auto* socket : {&ip, &usb}) {
                    // At most kMaxKeysPerCycle messages are taken per socket per pass, so a socket
                    // that keeps filling cannot keep the pass from ageing keys. The rest waits for
                    // the next pass.
                    for (int i = 0; i < kMaxKeysPerCycle; ++i) {
                        zmq::message_t message;
                        if (!socket->recv(message, zmq::recv_flags::dontwait)) break;
                        if (message.size() > 0) Stamp(message.to_string());
                    }
                }
                const int64_t now = Now();
                if (last_pass && pause_gap > 0) {
                    // The difference is taken in unsigned arithmetic, so it cannot overflow a
                    // signed type.
                    const auto gap =
                        static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(*last_pass));
                    if (gap > pause_gap) {
                        // Only the pass's own wait was time the scanners could use.
                        lastSeen_.Shift(gap - std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count(), now);
                        LogInfo("the scanner did not run for {:.1f} s: that time ages no device", gap / 1e9);
                    }
                }
                last_pass = now;
                std::set<std::string> quiet;
                // Age calls back for each key it reports. first is true only when the key was not
                // quiet on the previous pass, so the error is logged once per quiet spell while
                // the re-probe is requested on every pass.
                lastSeen_.Age(now, limits, [&](const std::string& key, double age) {
                    quiet.insert(key);
                    Reprobe(key, age, quietKeys_.count(key) == 0);
                });
                // Keys that were quiet last pass but not this one are logged as ended. They are
                // "seen again" when lastSeen_ still holds a live value, and "removed" when it
                // holds none or kDroppedMark.
                for (const auto& key : quietKeys_) {
                    if (quiet.count(key) || SplitDeviceKey(key).size() != 4) continue;
                    const auto value = lastSeen_.Value(key);
                    LogInfo("mdnsQueryTimeout ended, device = \"{}\", {}", DeviceText(key),
                            value && *value != kDroppedMark ? "seen again" : "removed");
                }
                quietKeys_ = std::move(quiet);
            });
            Pause(1);
        }
    });
}

// ---- probes ----

std::string IioScanner::RunProbe(const std::string& address)
{
    // mine remembers this probe's context so that the nullptr call erases exactly that one;
    // concurrent probes each hold their own entry in running_.
    boost::asio::io_context* mine = nullptr;
    return ProbeGetId(
        address, static_cast<int>(config_.probe_timeout), [this](const std::string& key) { Stamp(key); },
        [this, &mine](boost::asio::io_context* io) {
            std::lock_guard lock(probes_mutex_);
            if (io) {
                // A stop that was already requested stops the context before run, so the probe
                // returns kProbeCutShort at once.
                if (stopRequested_) io->stop();
                running_.insert(io);
                mine = io;
            } else {
                running_.erase(mine);
            }
        });
}

namespace {

// The last result of an address while its first probe runs.
constexpr char kProbeRunning[] = "Running";

}  // namespace

std::string IioScanner::AddRemoteDevice(const std::string& address)
{
    return ProbeAddress(address, true);
}

bool IioScanner::ForgetAddedAddress(const std::string& address)
{
    std::lock_guard lock(state_mutex_);
    // Only addresses added from the window can be forgotten. An address kept by AddRemoteDevice
    // has left windowOnlyAddresses_, so erase finds nothing and this returns false.
    if (!windowOnlyAddresses_.erase(address)) return false;
    userAddresses_.erase(address);
    return true;
}

std::string IioScanner::ProbeAddress(const std::string& address, bool keep)
{
    if (!IsIpv4AddressText(address)) return "-22";
    {
        std::lock_guard lock(state_mutex_);
        // Only the address's very first probe marks it kProbeRunning, so a second call while that
        // probe runs returns "-16". Later probes find the previous result and are not refused.
        auto it = lastResults_.find(address);
        if (it == lastResults_.end()) {
            lastResults_.emplace(address, kProbeRunning);
        } else if (it->second == kProbeRunning) {
            return "-16";
        }
        // A kept address becomes user-required and stops being window-only, so ForgetAddedAddress
        // keeps it.
        if (keep) {
            userAddresses_.insert(address);
            windowOnlyAddresses_.erase(address);
        }
    }
    // No lock is held during the probe, which can take a time-out for the connect and another for
    // the answer; state_mutex_ is taken again only to store the result.
    std::string result;
    try {
        result = RunProbe(address);
    } catch (const boost::system::system_error& e) {
        LogError("\"{}\" : std::exception, msg = \"{}\"", "AddRemoteDevice", e.what());
        result = "-" + std::to_string(e.code().value() > 0 ? e.code().value() : EIO);
    } catch (const std::invalid_argument& e) {
        LogError("\"{}\" : std::exception, msg = \"{}\"", "AddRemoteDevice", e.what());
        result = "-" + std::to_string(EINVAL);
    } catch (const std::exception& e) {
        LogError("\"{}\" : std::exception, msg = \"{}\"", "AddRemoteDevice", e.what());
        result = "-" + std::to_string(EIO);
    } catch (...) {
        LogError("\"{}\" : unknown exception. file : \"{}\", line : \"{}\"", "AddRemoteDevice", __FILE__, __LINE__);
        result = "-" + std::to_string(EIO);
    }
    NoteProbeResult(address, result);
    std::lock_guard lock(state_mutex_);
    lastResults_[address] = result;
    return result;
}

void IioScanner::NoteProbeResult(const std::string& address, const std::string& result)
{
    // A probe the stop cut short says nothing about the address.
    if (result == kProbeCutShort) return;
    {
        std::lock_guard lock(state_mutex_);
        // try_emplace lets the first result of an address be logged, and later results only when
        // they differ. Example: "-111" twice logs once, and a key after it logs again.
        auto [it, first] = loggedResults_.try_emplace(address, result);
        if (!first && it->second == result) return;
        it->second = result;
    }
    // Once when an address starts answering one way, not at every probe.
    const auto failure = ProbeFailureText(address, result, static_cast<int>(config_.probe_timeout));
    LogDebug("GETID probe of \"{}\": {}", address, failure ? *failure : "answered, key \"" + result + "\"");
}

bool IioScanner::Detach(std::function<void()> body)
{
    {
        std::lock_guard lock(probes_mutex_);
        // The stop check and the count share probes_mutex_. So every thread that starts is counted
        // before StopAll can wait for zero, and none starts after that.
        if (stopRequested_) return false;
        ++liveAsync_;
    }
    // The count drops only after body returns, so StopAll waits for the whole probe; the notify
    // happens under the lock that StopAll waits on.
    auto run = [this, body = std::move(body)] {
        body();
        std::lock_guard lock(probes_mutex_);
        --liveAsync_;
        probes_cv_.notify_all();
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (...) {
        // A thread that failed to start is uncounted again; otherwise StopAll would wait forever.
        std::lock_guard lock(probes_mutex_);
        --liveAsync_;
        probes_cv_.notify_all();
        throw;
    }
    return true;
}

void IioScanner::AddRemoteDeviceAsync(const std::string& address, bool user)
{
    if (!IsIpv4AddressText(address)) {
        LogError("addDevAsyncList error : \"{}\"", "not an IPv4 address: \"" + LogText(address) + "\"");
        return;
    }
    const int64_t start = Now();
    {
        std::lock_guard lock(state_mutex_);
        // A user's new address becomes both user-required and window-only; an address that is
        // already user-required keeps its state.
        if (user && userAddresses_.insert(address).second) windowOnlyAddresses_.insert(address);
        auto recent = [&](const std::map<std::string, int64_t>& starts) {
            auto it = starts.find(address);
            if (it == starts.end()) return false;
            const auto diff = static_cast<int64_t>(static_cast<uint64_t>(start) - static_cast<uint64_t>(it->second));
            // Example: with probe_timeout at 4 s, a probe begun 3 s ago blocks a new one, but one
            // begun 5 s ago does not. The subtraction is done unsigned so that it cannot overflow.
            return static_cast<double>(diff) / 1e9 < config_.probe_timeout;
        };
        // A re-probe waits a whole probe time-out after the last probe began,
        // also when that one ended early (a refused connection ends at
        // once); the user's Add waits only while a probe runs.
        if (user ? recent(pendingProbes_) : recent(probeStarts_)) return;
        // pendingProbes_ is cleared when the probe ends. probeStarts_ stays, which keeps re-probes
        // throttled after an early end.
        pendingProbes_[address] = start;
        probeStarts_[address] = start;
    }
    auto probe = [this, address, start, user] {
        std::string result = "-" + std::to_string(EIO);
        try {
            result = RunProbe(address);
        } catch (const std::exception& e) {
            LogError("addDevAsyncList error : \"{}\"", e.what());
        } catch (...) {
            LogError("addDevAsyncList error : \"{}\"", "unknown exception");
        }
        NoteProbeResult(address, result);
        std::lock_guard lock(state_mutex_);
        // The answer to the window's Add (a user's probe).
        if (user) userProbeResults_[address] = result;
        auto it = pendingProbes_.find(address);
        // The entry is erased only while it is still this probe's own: a later probe of the same
        // address, started after the time-out, keeps its entry.
        if (it != pendingProbes_.end() && it->second == start) pendingProbes_.erase(it);
    };
    bool started = false;
    try {
        started = Detach(std::move(probe));
    } catch (...) {
        // A failed thread start removes both marks, so the address is not throttled because of a
        // probe that never ran.
        std::lock_guard lock(state_mutex_);
        pendingProbes_.erase(address);
        probeStarts_.erase(address);
        throw;
    }
    // The probe was refused because a stop is under way: the pending mark goes, but the start time
    // stays.
    if (!started) {
        std::lock_guard lock(state_mutex_);
        pendingProbes_.erase(address);
    }
}

bool IioScanner::IsProbePending(const std::string& address) const
{
    std::lock_guard lock(state_mutex_);
    return pendingProbes_.count(address) > 0;
}

std::vector<std::string> IioScanner::UserAddresses() const
{
    std::lock_guard lock(state_mutex_);
    return {userAddresses_.begin(), userAddresses_.end()};
}

std::optional<std::string> IioScanner::LastUserProbeResult(const std::string& address) const
{
    std::lock_guard lock(state_mutex_);
    auto it = userProbeResults_.find(address);
    if (it == userProbeResults_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> IioScanner::LastResult(const std::string& address) const
{
    std::lock_guard lock(state_mutex_);
    auto it = lastResults_.find(address);
    if (it == lastResults_.end()) return std::nullopt;
    return it->second;
}

// ---- heartbeat ----

void IioScanner::UserRequiredIpDeviceHeartBeat()
{
    using Clock = std::chrono::steady_clock;
    // Example: heartbeat_wait_ticks at 50 gives 5 s between the end of one probe of an address and
    // the start of its next.
    const auto period = kTick * config_.heartbeat_wait_ticks;
    while (!stopRequested_) {
        // Each address is probed on a thread of its own and waits its period
        // after its own probe ended: one that never answers holds up no other.
        // A new address was just probed by its add: its period starts now.
        for (const auto& address : UserAddresses()) {
            {
                std::lock_guard lock(state_mutex_);
                const auto now = Clock::now();
                auto [beat, added] = beats_.try_emplace(address, Beat{false, now + period});
                // The address is skipped while its probe runs or before it is due. running is set
                // under the lock, so the next tick cannot start a second probe.
                if (added || beat->second.running || now < beat->second.due) continue;
                beat->second.running = true;
            }
            auto probe = [this, address, period] {
                try {
                    // Not made user-required again: the address may have
                    // been forgotten meanwhile.
                    ProbeAddress(address, false);
                } catch (const std::exception& e) {
                    LogError("\"{}\" : std::exception, msg = \"{}\"", "operator ()", e.what());
                } catch (...) {
                    LogError("\"{}\" : unknown exception, file : \"{}\", line : \"{}\"", "operator ()", __FILE__,
                             __LINE__);
                }
                std::lock_guard lock(state_mutex_);
                // running is cleared in the same write that sets the next due time.
                beats_[address] = Beat{false, Clock::now() + period};
            };
            bool started = false;
            try {
                started = Detach(std::move(probe));
            } catch (const std::exception& e) {
                LogError("\"{}\" : std::exception, msg = \"{}\"", "operator ()", e.what());
            }
            if (!started) {
                // Tried again at the next tick.
                std::lock_guard lock(state_mutex_);
                beats_[address].running = false;
            }
        }
        Pause(1);
    }
}

// ---- request ----

std::optional<std::string> IioScanner::SameIdElsewhere(const std::string& key) const
{
    const auto fields = SplitDeviceKey(key);
    if (fields.size() != 4) return std::nullopt;
    // The same device on USB is one device seen twice; two addresses are two.
    for (const auto& [other, seen] : lastSeen_.Snapshot()) {
        const auto o = SplitDeviceKey(other);
        if (o.size() == 4 && o[0] == fields[0] && o[1] == fields[1] && o[2] == "ip" && o[3] != fields[3])
            return fmt::format(
                "{}:{} answers with the model and machine id of the device at {} ({}-{}): only one "
                "of them is listed while both answer",
                fields[3], kGetIdPort, o[3], fields[0], fields[1]);
    }
    return std::nullopt;
}

std::string IioScanner::OnRequestMsg(const std::string& operation, const std::vector<std::string>& args)
{
    // A request without the address answers ArgumentEmpty.
    static constexpr RequestEntry<IioScanner> kRequests[] = {
        Serve(qm_protocol::kAddDevice, &IioScanner::InvokeQmDaqAddDevice, ErrorCode::ArgumentEmpty),
    };
    return DispatchRequestReply(kRequests, *this, operation, args);
}

invoke_result IioScanner::InvokeQmDaqAddDevice(const std::vector<std::string>& args)
{
    // Only a dotted IPv4 address is ever resolved, probed and kept.
    if (!IsIpv4AddressText(args[0])) return make_invoke_result(ErrorCode::InvalidIpv4Address);
    invoke_result result;
    try {
        // AddRemoteDevice keeps the address user-required whatever the probe returns. The reply is
        // then chosen in order: a failure text, a duplicate-id message, or success.
        const std::string text = AddRemoteDevice(args[0]);
        if (auto failure = ProbeFailureText(args[0], text, static_cast<int>(config_.probe_timeout)))
            result = {Code(ErrorCode::IioError), *failure};
        else if (auto other = SameIdElsewhere(text))
            result = {Code(ErrorCode::IioError), *other};
        else
            result = make_invoke_result(ErrorCode::Success);
    } catch (const iiopp::error& e) {
        LogError("\"{}\" : iiopp::error, msg = \"{}\"", "InvokeQmDaqAddDevice", e.what());
    } catch (const std::exception& e) {
        LogError("\"{}\" : std::exception, msg = \"{}\"", "InvokeQmDaqAddDevice", e.what());
    } catch (...) {
        LogError("\"{}\" : unknown error", "InvokeQmDaqAddDevice");
    }
    return result;
}
