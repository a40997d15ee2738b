/*
 * Keeps a map from device key to an atomic nanosecond stamp behind a shared mutex. Stamping,
 * resetting, shifting and ageing change values through the atomics under the shared lock, while
 * only insertion and erasure take the exclusive lock. Age first marks stale entries with
 * kDroppedMark during a shared walk, then erases them under the exclusive lock only if they still
 * hold the mark, so a stamp landing in between saves the entry. Shift and Age take an entry's age
 * as the unsigned difference of now and the stamp, read back as signed nanoseconds.
 */
#include "scanner/last_seen_table.h"

#include <chrono>
#include <mutex>

int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Several scan threads can stamp a known key at once, because they only store into its atomic
// under the shared lock. An unknown key needs the exclusive lock for insertion, and operator[]
// also covers a key that another thread inserted between the two locks.
void LastSeenTable::Stamp(const std::string& key, int64_t now)
{
    {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            it->second.store(now);
            return;
        }
    }
    std::unique_lock lock(mutex_);
    entries_[key].store(now);
}

void LastSeenTable::Clear()
{
    std::unique_lock lock(mutex_);
    entries_.clear();
}

// Only values change, not the map, so the shared lock suffices. A marked entry is hidden from
// Snapshot and skipped by Age until a later Stamp revives it, so ageing never removes it.
void LastSeenTable::ResetAll()
{
    std::shared_lock lock(mutex_);
    for (auto& [key, value] : entries_)
        value.store(kDroppedMark);
}

std::vector<std::pair<std::string, int64_t>> LastSeenTable::Snapshot() const
{
    std::vector<std::pair<std::string, int64_t>> out;
    std::shared_lock lock(mutex_);
    for (const auto& [key, value] : entries_) {
        const int64_t v = value.load();
        if (v != kDroppedMark) out.emplace_back(key, v);
    }
    return out;
}

std::vector<std::pair<std::string, int64_t>> LastSeenTable::Entries() const
{
    std::vector<std::pair<std::string, int64_t>> out;
    std::shared_lock lock(mutex_);
    for (const auto& [key, value] : entries_)
        out.emplace_back(key, value.load());
    return out;
}

std::optional<int64_t> LastSeenTable::Value(const std::string& key) const
{
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.load();
}

std::size_t LastSeenTable::Size() const
{
    std::shared_lock lock(mutex_);
    return entries_.size();
}

// Example: with now 20 s and seen 15 s, the age is 5 s. A shift of 3 s moves seen to 18 s, while a
// shift of 7 s exceeds the age, so seen becomes now rather than a time past it.
void LastSeenTable::Shift(int64_t by, int64_t now)
{
    if (by <= 0) return;
    std::shared_lock lock(mutex_);
    for (auto& [key, value] : entries_) {
        int64_t seen = value.load();
        for (;;) {
            if (seen == kDroppedMark) break;
            // Wrap-around difference, as signed 64-bit nanoseconds.
            const auto age = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(seen));
            // A moved value that happens to equal kDroppedMark is not written, since it would read
            // as dropped.
            const int64_t moved =
                age <= by ? now : static_cast<int64_t>(static_cast<uint64_t>(seen) + static_cast<uint64_t>(by));
            // A stamp that came meanwhile is newer: the exchange fails and it is looked at again.
            if (moved == kDroppedMark || value.compare_exchange_weak(seen, moved)) break;
        }
    }
}

// Example with the default limits: a network key last seen 7 s ago is quiet (6 < 7 ≤ 10) and is
// re-probed, one seen 11 s ago is marked and collected, and a USB key seen 3.5 s ago is collected.
// Keys holding neither ",ip," nor ",usb," are never aged.
std::vector<std::string> LastSeenTable::Age(int64_t now, const AgeingLimits& limits, const ReprobeFn& reprobe)
{
    std::vector<std::string> collected;
    std::vector<std::pair<std::string, double>> quiet;
    {
        std::shared_lock lock(mutex_);
        for (auto& [key, value] : entries_) {
            const int64_t seen = value.load();
            if (seen == kDroppedMark) continue;
            // Wrap-around difference, as signed 64-bit nanoseconds.
            const auto diff = static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(seen));
            const double age = static_cast<double>(diff) / 1e9;
            if (key.find(",ip,") != std::string::npos) {
                if (age > limits.ip_drop_age) {
                    value.store(kDroppedMark);
                    collected.push_back(key);
                } else if (age > limits.quiet_age) {
                    quiet.emplace_back(key, age);
                }
            } else if (key.find(",usb,") != std::string::npos) {
                if (age > limits.usb_drop_age) {
                    value.store(kDroppedMark);
                    collected.push_back(key);
                }
            }
        }
    }
    // Outside the lock: a re-probe may stamp.
    if (reprobe)
        for (const auto& [key, age] : quiet)
            reprobe(key, age);
    std::vector<std::string> removed;
    // With nothing collected, the exclusive lock is never taken.
    if (collected.empty()) return removed;
    std::unique_lock lock(mutex_);
    for (const auto& key : collected) {
        auto it = entries_.find(key);
        // A sighting between the walk and here keeps its entry.
        if (it != entries_.end() && it->second.load() == kDroppedMark) {
            entries_.erase(it);
            removed.push_back(key);
        }
    }
    return removed;
}
