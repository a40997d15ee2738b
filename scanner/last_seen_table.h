#pragma once
// The scanner's last-seen table: device key -> steady-clock time (ns) of the
// last sighting, or the dropped mark. Stamping an existing key takes the
// shared lock; insertion and removal take the exclusive one, so no reader
// ever meets a removed entry.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

inline constexpr int64_t kDroppedMark = std::numeric_limits<int64_t>::min();

// Steady clock in signed 64-bit nanoseconds.
int64_t SteadyNowNs();

struct AgeingLimits {
    double quiet_age = 6.0;     // network entry older than this: re-probe
    double ip_drop_age = 10.0;  // network entry older than this: removed
    double usb_drop_age = 3.0;  // USB entry older than this: removed
};

class LastSeenTable {
public:
    // (key, age in seconds) of a quiet network entry.
    using ReprobeFn = std::function<void(const std::string& key, double age)>;

    void Stamp(const std::string& key, int64_t now);
    void Clear();
    // Every entry gets the dropped mark; the entries stay.
    void ResetAll();
    // The entries that do not hold the dropped mark, in key order.
    std::vector<std::pair<std::string, int64_t>> Snapshot() const;
    // Every entry in key order, the dropped ones with the dropped mark.
    std::vector<std::pair<std::string, int64_t>> Entries() const;
    // The raw value, the dropped mark included.
    std::optional<int64_t> Value(const std::string& key) const;
    std::size_t Size() const;

    // A pause of `by` ns that no scanner could see through (the process was
    // stopped): every live entry's time moves on by it, at most to now, so
    // that the pause counts towards no entry's age. Dropped marks stay.
    void Shift(int64_t by, int64_t now);

    // One ageing pass at `now`: network keys (",ip,") older than the drop age
    // and USB keys (",usb,") older than theirs get the dropped mark and are
    // removed after the walk (unless stamped again meanwhile); quiet network
    // keys go to reprobe (after the walk, outside the lock). Ages compare
    // strictly greater. An exception from
    // reprobe leaves the keys collected so far marked but not removed.
    // Returns the removed keys.
    std::vector<std::string> Age(int64_t now, const AgeingLimits& limits, const ReprobeFn& reprobe);

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::atomic<int64_t>, std::less<>> entries_;
};
