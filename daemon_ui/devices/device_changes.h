#pragma once
// Devices that came and went, as the desktop is told of them: one
// notification per device change, never one per row update. A tick with a
// few changes tells each; a tick with more tells them in one summary.
// Refresh makes every device leave and come back: what leaves in the ticks
// after it waits for its return, and once everything is back (or the wait
// is over) at most one notification tells what really changed.
#include <cstddef>
#include <string>
#include <vector>

namespace daemon_ui {

struct DeviceChange {
    std::string model, id, kind, address;
    bool appeared = false;
};

class DeviceChangeNotes {
public:
    // Ticks a Refresh waits for the devices it dropped to come back.
    static constexpr int kRefreshTicks = 5;
    // More changes than this in one tick are told in one summary.
    static constexpr size_t kOneByOne = 3;

    // Refresh was pressed.
    void Refreshed();
    // A device row added (appeared) or removed in the current tick.
    void Record(DeviceChange change);
    // The tick is over: the notifications to show now, each a list of
    // changes (one change: its own notification; several: one summary).
    std::vector<std::vector<DeviceChange>> EndTick();
    // A Refresh still waits for devices to come back.
    bool Waiting() const { return ticksLeft_ > 0; }

private:
    std::vector<DeviceChange> tick_;  // this tick's changes
    std::vector<DeviceChange> held_;  // since Refresh: what left and what arrived
    int ticksLeft_ = 0;
};

}  // namespace daemon_ui
