#pragma once
// IioScanner: the daemon's device discovery. It keeps the last-seen table
// (device key -> steady-clock ns of the last sighting) current from four
// threads: the USB scan (about once a second), the network scan (an mDNS
// browse every ~5 s), the merger (stamps the keys both scans report, ages
// entries, re-probes quiet network devices) and the heartbeat (GETID probe
// of every address added by hand, each address on its own schedule, so that
// one that never answers delays no other). It serves "QmDaqAddDevice" on the
// "QmDaqIioDevices" endpoint.
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/invoke_result.h"
#include "scanner/last_seen_table.h"
#include "scanner/mdns_browser.h"

class ZmqReplier;
namespace boost::asio {
class io_context;
}

struct UsbScanEntry {
    std::string description;
    std::string uri;
};
// One USB scan; throws on failure (iiopp::error as the IIO library does).
using UsbScanSource = std::function<std::vector<UsbScanEntry>()>;
// Fills name for a known (model, id).
using DeviceNameLookup = std::function<bool(const std::string& model, const std::string& id, std::string& name)>;
// One mDNS browse for service, up to seconds; keep_going is asked while it
// waits, record is given every record received. Throws std::runtime_error
// when it cannot browse at all.
using MdnsBrowse = std::function<void(const std::string& service, int seconds, const std::function<bool()>& keep_going,
                                      const std::function<void(const MdnsRecord&)>& record)>;

struct IioScannerConfig {
    double probe_timeout = 4.0;     // s: browse and probe time-outs (whole seconds), probe throttle; 1.5x: quiet age
    double ip_drop_age = 10.0;      // s
    double usb_drop_age = 3.0;      // s
    int scan_wait_ticks = 10;       // 100 ms ticks between scan cycles
    int heartbeat_wait_ticks = 35;  // after each address's own probe
    bool browse_network = true;     // mDNS browse in the network scan cycle
    std::string service = "_iio._tcp.local.";
    std::optional<std::string> replier_endpoint;  // unset: "QmDaqIioDevices"; "": no replier
    UsbScanSource usb_scan;                       // unset: the IIO library's "usb" scan
    MdnsBrowse browse;                            // unset: MdnsBrowser
    DeviceNameLookup device_name;                 // unset: log lines name the URI only
    std::function<int64_t()> clock;               // unset: steady clock, ns
    // s: merger passes further apart than this on the clock mean that the
    // process was stopped (or starved): the time between them ages no entry,
    // since no scanner could see a device meanwhile. 0: every gap ages.
    double pause_gap = 1.0;
};

// The daemon's application object makes the one scanner and hands it to
// whoever needs it.
class IioScanner {
public:
    // Starts the four threads, then the replier.
    explicit IioScanner(IioScannerConfig config = {});
    // Stops the threads, the replier and every probe still running.
    ~IioScanner();
    IioScanner(const IioScanner&) = delete;
    IioScanner& operator=(const IioScanner&) = delete;

    // Read side of the table (the device manager's snapshot skips dropped entries).
    const LastSeenTable& LastSeen() const { return lastSeen_; }
    void ResetLastSeen() { lastSeen_.ResetAll(); }
    void Stamp(const std::string& key) { lastSeen_.Stamp(key, Now()); }

    // Synchronous GETID probe with its record: the key, "" (empty answer),
    // "-16" (the first probe of the address still runs), "-138", "-22" (not
    // an IPv4 address, or no valid answer) or "-" + code. The address becomes
    // user-required.
    std::string AddRemoteDevice(const std::string& address);
    // Drops an address that only the window's Add made user-required (its
    // probe found no device): true when it was dropped. An address a
    // "QmDaqAddDevice" request asked for stays.
    bool ForgetAddedAddress(const std::string& address);
    // Throttled probe on a thread of its own: one per address per probe
    // time-out (a user's request waits only while a probe runs).
    void AddRemoteDeviceAsync(const std::string& address, bool user);
    bool IsProbePending(const std::string& address) const;

    std::string OnRequestMsg(const std::string& operation, const std::vector<std::string>& args);
    invoke_result InvokeQmDaqAddDevice(const std::vector<std::string>& args);

    std::vector<std::string> UserAddresses() const;
    std::optional<std::string> LastResult(const std::string& address) const;
    // The record of the last asynchronous probe a user asked for (the
    // window's Add), in the form of AddRemoteDevice's.
    std::optional<std::string> LastUserProbeResult(const std::string& address) const;

    // The browse's record reader: an SRV record of an "iiod on qm…-…"
    // instance from an IPv4 sender sets answers[instance] to the sender's
    // address.
    static void ReadMdnsRecord(const MdnsRecord& record, std::map<std::string, std::string>& answers);

private:
    int64_t Now() const;
    bool Pause(int ticks);  // false once stopping
    void UsbDeviceListScanner();
    void IpDeviceListScanner();
    void DeviceListMerger();
    void UserRequiredIpDeviceHeartBeat();
    // Runs body on a detached thread that the stop waits for; false when
    // stopping (body not run). Throws what std::thread throws.
    bool Detach(std::function<void()> body);
    // Logs a probe's result at debug level when it differs from the last one
    // logged for the address.
    void NoteProbeResult(const std::string& address, const std::string& result);
    // A quiet network key: logged when it turns quiet (first), probed again.
    void Reprobe(const std::string& key, double age, bool first);
    std::string DeviceText(const std::string& key) const;
    // Why a probed key cannot be listed: another address answers with its
    // model and machine id. nullopt when none does.
    std::optional<std::string> SameIdElsewhere(const std::string& key) const;
    std::string RunProbe(const std::string& address);
    // AddRemoteDevice's probe; keep: the address becomes user-required.
    std::string ProbeAddress(const std::string& address, bool keep);
    void StopAll();

    IioScannerConfig config_;
    LastSeenTable lastSeen_;

    mutable std::mutex state_mutex_;                // pendingProbes, probeStarts, userAddresses, lastResults
    std::map<std::string, int64_t> pendingProbes_;  // running asynchronous probes: address -> start
    std::map<std::string, int64_t> probeStarts_;    // start of the last asynchronous probe of an address
    std::set<std::string> userAddresses_;
    std::set<std::string> windowOnlyAddresses_;  // user-required through the window's Add alone
    std::map<std::string, std::string> lastResults_;
    std::map<std::string, std::string> userProbeResults_;  // under state_mutex_
    std::map<std::string, std::string> loggedResults_;     // under state_mutex_: last result logged
    // Heartbeat of each user address: running, or due again at (steady clock).
    struct Beat {
        bool running = false;
        std::chrono::steady_clock::time_point due{};
    };
    std::map<std::string, Beat> beats_;  // under state_mutex_

    zmq::context_t context_;
    std::set<std::string> quietKeys_;  // merger thread only: quiet in the last pass

    std::atomic<bool> stopRequested_{false};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;

    std::mutex probes_mutex_;  // running probes, so that a stop can cut them short
    std::condition_variable probes_cv_;
    std::set<boost::asio::io_context*> running_;
    int liveAsync_ = 0;

    std::thread usbThread_, ipThread_, mergerThread_, heartbeatThread_;
    std::unique_ptr<ZmqReplier> replier_;
};
