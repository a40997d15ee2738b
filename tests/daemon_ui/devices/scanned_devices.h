// The daemon's parts with the real scanner and device manager over them, as
// the application joins them behind its main dialog.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "TaskManager/device/QmDaqDeviceManager.h"
#include "scanner/iio_scanner.h"
#include "tests/fixtures/daemon_parts.h"

namespace paneltest {

// A scanner that probes the addresses a test adds, quickly, and nothing
// else: no network browse, no USB, no replier of its own.
inline IioScannerConfig ProbingScanner()
{
    IioScannerConfig sc;
    sc.probe_timeout = 1.0;
    sc.scan_wait_ticks = 2;
    sc.heartbeat_wait_ticks = 5;
    sc.browse_network = false;
    sc.replier_endpoint = "";
    sc.usb_scan = [] { return std::vector<UsbScanEntry>{}; };
    return sc;
}

// Declare it after the parts it uses. The manager's table is the scanner's
// unless `manager` brings one.
struct ScannedDevices {
    ScannedDevices(qm_test::DaemonParts& parts, IioScannerConfig scanner_config,
                   QmDaqDeviceManager::Config manager_config = {})
        : scanner(std::move(scanner_config)), manager(Joined(parts, std::move(manager_config)))
    {
    }

    IioScanner scanner;
    QmDaqDeviceManager manager;

private:
    QmDaqDeviceManager::Config Joined(qm_test::DaemonParts& parts, QmDaqDeviceManager::Config c)
    {
        c.names = &parts.names;
        c.events = &parts.events;
        c.bus = &parts.bus;
        c.contexts = &parts.contexts;
        if (!c.table) c.table = [this] { return scanner.LastSeen().Entries(); };
        return c;
    }
};

}  // namespace paneltest
