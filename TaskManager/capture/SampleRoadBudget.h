// The memory budget of the sample road: one bound in bytes for the blocks
// that all running acquisition tasks hold together on their way from the
// captures to the client programs. Each running task gets an equal share,
// recomputed whenever a task starts or ends; a share is cut into equal parts
// for the road's hops: the collector's subscriptions to the capture, the
// collector's block queues, its pushes to the client, and the client
// library's sockets and queue. Socket and subscription queues count blocks,
// so their limits come from the block size (common/message_limits.h).
//
// The daemon's application object makes the one budget and hands it to the
// task server, which hands it to every collector it makes; a test makes its
// own.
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

// The budget and the shares the running tasks hold of it. Safe to use from
// any thread.
class SampleRoadBudget {
public:
    // At least 1 byte.
    explicit SampleRoadBudget(std::uint64_t bytes = DefaultSampleRoadBudget())
        : bytes_(std::max<std::uint64_t>(bytes, 1))
    {
    }
    SampleRoadBudget(const SampleRoadBudget&) = delete;
    SampleRoadBudget& operator=(const SampleRoadBudget&) = delete;

    // The bound of all tasks together, in bytes.
    std::uint64_t ByteBudget() const { return bytes_.load(); }
    // At least 1 byte; shares follow at once.
    void SetByteBudget(std::uint64_t bytes)
    {
        bytes_.store(std::max<std::uint64_t>(bytes, 1));
        generation_.fetch_add(1);
    }

    // Bytes of each running task: the budget over the tasks that hold a share.
    std::uint64_t TaskBytes() const { return ByteBudget() / std::max<std::uint64_t>(tasks_.load(), 1); }
    // Bytes of one hop of each task.
    std::uint64_t HopBytes() const { return TaskBytes() / kSampleRoadHops; }
    std::uint64_t Tasks() const { return tasks_.load(); }
    // Changes with every change of a share.
    std::uint64_t Generation() const { return generation_.load(); }
    // True once after a task gave its share back: the memory its blocks took
    // can go back to the system.
    bool TakeRelease() { return released_.exchange(false); }

private:
    friend class SampleRoadShare;

    std::atomic<std::uint64_t> bytes_;
    std::atomic<std::uint64_t> tasks_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> released_{false};
};

// A running task's claim on a budget, from construction to destruction. The
// budget outlives it.
class SampleRoadShare {
public:
    explicit SampleRoadShare(SampleRoadBudget& budget) : budget_(budget)
    {
        budget_.tasks_.fetch_add(1);
        budget_.generation_.fetch_add(1);
    }
    ~SampleRoadShare()
    {
        budget_.tasks_.fetch_sub(1);
        budget_.generation_.fetch_add(1);
        budget_.released_.store(true);
    }
    SampleRoadShare(const SampleRoadShare&) = delete;
    SampleRoadShare& operator=(const SampleRoadShare&) = delete;

    SampleRoadBudget& budget() const { return budget_; }

private:
    SampleRoadBudget& budget_;
};

}  // namespace qm_capture
