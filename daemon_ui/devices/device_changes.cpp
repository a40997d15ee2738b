/*
 * Turns the device arrivals and departures recorded during a tick into notifications at the tick's
 * end. Record fills the tick's list and EndTick drains it, giving one notification per change, or
 * one summary when there are more than kOneByOne. After Refreshed, changes are held across ticks
 * instead, and each departure cancels against the same device's return.
 */
#include "daemon_ui/devices/device_changes.h"

#include <algorithm>
#include <utility>

namespace daemon_ui {

namespace {

bool SameDevice(const DeviceChange& a, const DeviceChange& b)
{
    return a.model == b.model && a.id == b.id && a.kind == b.kind && a.address == b.address;
}

}  // namespace

void DeviceChangeNotes::Refreshed()
{
    // The devices drop on the next tick: that one and kRefreshTicks more.
    ticksLeft_ = kRefreshTicks + 1;
}

void DeviceChangeNotes::Record(DeviceChange change)
{
    tick_.push_back(std::move(change));
}

std::vector<std::vector<DeviceChange>> DeviceChangeNotes::EndTick()
{
    std::vector<std::vector<DeviceChange>> out;
    std::vector<DeviceChange> changes = std::exchange(tick_, {});
    if (ticksLeft_ > 0) {
        // A device that left and came back (or came and left) did not change.
        bool cameBack = false;
        for (auto& c : changes) {
            auto it = std::find_if(held_.begin(), held_.end(),
                                   [&](const DeviceChange& h) { return SameDevice(h, c) && h.appeared != c.appeared; });
            if (it != held_.end()) {
                cameBack = cameBack || c.appeared;
                held_.erase(it);
            } else {
                held_.push_back(std::move(c));
            }
        }
        const bool missing = std::any_of(held_.begin(), held_.end(), [](const DeviceChange& h) { return !h.appeared; });
        --ticksLeft_;
        // Waiting goes on while a departure is unmatched or nothing returned this tick. With
        // ticksLeft_ at 6 after Refreshed, whatever is still held is told on the sixth tick at the
        // latest.
        if (ticksLeft_ > 0 && (missing || !cameBack)) return out;
        ticksLeft_ = 0;
        if (!held_.empty()) out.push_back(std::exchange(held_, {}));
        return out;
    }
    if (changes.size() > kOneByOne) {
        out.push_back(std::move(changes));
        return out;
    }
    for (auto& c : changes)
        out.push_back({std::move(c)});
    return out;
}

}  // namespace daemon_ui
