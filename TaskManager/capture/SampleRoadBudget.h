// The memory budget of the sample road: one bound in bytes for the blocks
// that all running acquisition tasks hold together on their way from the
// captures to the client programs. Each running task gets an equal share,
// recomputed whenever a task starts or ends; a share is cut into equal parts
// for the road's hops: the collector's subscriptions to the capture, the
// collector's block queues, its pushes to the client, and the client
// library's sockets and queue. Socket and subscription queues count blocks,
// so their limits come from the block size (common/message_limits.h).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/message_limits.h"

namespace qm_capture {

inline constexpr std::uint64_t kMaxDefaultSampleRoadBudget = std::uint64_t{2} << 30;
// Hops a task's share is cut into.
inline constexpr std::uint64_t kSampleRoadHops = 4;

// A quarter of the physical memory, at most 2 GiB.
inline std::uint64_t DefaultSampleRoadBudget()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return kMaxDefaultSampleRoadBudget;
    const std::uint64_t quarter = static_cast<std::uint64_t>(pages) / 4 * static_cast<std::uint64_t>(page);
    return std::min(quarter, kMaxDefaultSampleRoadBudget);
}

namespace detail {
inline std::atomic<std::uint64_t> sample_road_budget{DefaultSampleRoadBudget()};
inline std::atomic<std::uint64_t> sample_road_tasks{0};
// Changes with every change of a share.
inline std::atomic<std::uint64_t> sample_road_generation{0};
// Set when a task gave its share back.
inline std::atomic<bool> sample_road_released{false};
}  // namespace detail

// The daemon-wide budget in bytes.
inline std::uint64_t SampleRoadByteBudget()
{
    return detail::sample_road_budget.load();
}
// At least 1 byte; shares follow at once.
inline void SetSampleRoadByteBudget(std::uint64_t bytes)
{
    detail::sample_road_budget.store(std::max<std::uint64_t>(bytes, 1));
    detail::sample_road_generation.fetch_add(1);
}

// A running task's claim on the budget, from construction to destruction.
class SampleRoadShare {
public:
    SampleRoadShare()
    {
        detail::sample_road_tasks.fetch_add(1);
        detail::sample_road_generation.fetch_add(1);
    }
    ~SampleRoadShare()
    {
        detail::sample_road_tasks.fetch_sub(1);
        detail::sample_road_generation.fetch_add(1);
        detail::sample_road_released.store(true);
    }
    SampleRoadShare(const SampleRoadShare&) = delete;
    SampleRoadShare& operator=(const SampleRoadShare&) = delete;

    // Bytes of each running task: the budget over the tasks that hold a share.
    static std::uint64_t Bytes()
    {
        return SampleRoadByteBudget() / std::max<std::uint64_t>(detail::sample_road_tasks.load(), 1);
    }
    // Bytes of one hop of each task.
    static std::uint64_t HopBytes() { return Bytes() / kSampleRoadHops; }
    static std::uint64_t Tasks() { return detail::sample_road_tasks.load(); }
    static std::uint64_t Generation() { return detail::sample_road_generation.load(); }
    // True once after a task gave its share back: the memory its blocks took
    // can go back to the system.
    static bool TakeRelease() { return detail::sample_road_released.exchange(false); }
};

}  // namespace qm_capture
