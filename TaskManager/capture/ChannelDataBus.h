// The in-process road of channel data from a device's capture to the task
// collectors. A capture publishes each channel's block of a cycle under a
// name; every subscription to that name gets the same immutable block, shared
// without a copy. A subscription queues at most its bound of blocks: a block
// that does not fit is dropped for that subscription alone and counted.
// A subscription may be made before the name is bound, and stays until it is
// dropped: a publisher that goes and binds the name again reaches it.
//
// Wake-ups: the subscriber arms the subscriptions it waits on (arm() also
// says whether blocks are there already) and then sleeps on its eventfd. A
// publish writes that eventfd only when it finds its subscription armed, and
// disarms it: a cycle costs at most one write per sleeping subscriber.
//
// Thread-safe: publishers and subscribers may run on any threads; one
// subscription is read by one thread at a time.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TaskManager/capture/ChannelDataMessage.h"
#include "common/wake_signal.h"

namespace qm_capture {

// One channel's block of one capture cycle.
struct ChannelBlock {
    ChannelDataHeader header{};
    zmq::message_t values;             // doubles
    std::vector<TriggerInfo> records;  // "DIN1" only
    bool with_records = false;         // a "DIN1" block, records or not

    std::uint64_t sampling_index() const { return LoadLe64(header.data() + kHeaderSamplingIndexOffset); }
    std::uint64_t sample_count() const { return LoadLe64(header.data() + kHeaderSampleCountOffset); }
};
using SharedChannelBlock = std::shared_ptr<const ChannelBlock>;

class ChannelDataBus {
    struct Topic;

public:
    class Binding;
    class Subscription;

    ChannelDataBus();
    ~ChannelDataBus();
    ChannelDataBus(const ChannelDataBus&) = delete;
    ChannelDataBus& operator=(const ChannelDataBus&) = delete;

    // The name is bound for publishing until the binding goes. Throws
    // std::system_error (EADDRINUSE) when it is bound already.
    std::unique_ptr<Binding> bind(const std::string& name);
    // Queues at most `bound` blocks (at least 1). wake_fd: an eventfd written
    // when a block comes to the armed subscription (-1: none); it must stay
    // open as long as the subscription.
    std::unique_ptr<Subscription> subscribe(const std::string& name, std::size_t bound, int wake_fd = -1);

    // Names bound or subscribed now.
    std::size_t names() const;

private:
    void release(const std::shared_ptr<Topic>& topic, const std::string& name) noexcept;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Topic>> topics_;
};

class ChannelDataBus::Binding {
public:
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // Hands the block to every subscription of the name; returns how many
    // took it (the others were full). Never throws.
    std::size_t publish(const SharedChannelBlock& block) noexcept;
    const std::string& name() const { return name_; }

private:
    friend class ChannelDataBus;
    Binding(ChannelDataBus& bus, std::shared_ptr<Topic> topic, std::string name);

    ChannelDataBus& bus_;
    std::shared_ptr<Topic> topic_;
    std::string name_;
};

class ChannelDataBus::Subscription {
public:
    // Leaves the name; queued blocks are let go.
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The oldest queued block, or false when none is queued.
    bool pop(SharedChannelBlock& out);
    std::size_t queued() const;
    // Asks for a write on the wake descriptor at the next block. True when
    // blocks are queued already: then the caller must not sleep on it.
    bool arm();
    void disarm() noexcept { armed_.store(false); }
    bool armed() const noexcept { return armed_.load(); }
    // Blocks that did not fit, since the subscription was made.
    std::uint64_t dropped() const noexcept { return dropped_.load(); }
    std::size_t bound() const noexcept { return bound_; }
    const std::string& name() const { return name_; }

private:
    friend class ChannelDataBus;
    Subscription(ChannelDataBus& bus, std::shared_ptr<Topic> topic, std::string name, std::size_t bound, int wake_fd);
    // From the publisher, under the topic's lock.
    bool offer(const SharedChannelBlock& block) noexcept;

    ChannelDataBus& bus_;
    std::shared_ptr<Topic> topic_;
    std::string name_;
    std::size_t bound_;
    int wake_fd_;
    std::atomic<bool> armed_{false};
    std::atomic<std::uint64_t> dropped_{0};
    mutable std::mutex mutex_;
    std::deque<SharedChannelBlock> blocks_;
};

// One subscription read with a time-out, for programs that wait for one
// channel at a time (tests, benchmarks).
class ChannelBlockReader {
public:
    // Throws std::system_error when no eventfd can be made.
    ChannelBlockReader(ChannelDataBus& bus, const std::string& name, std::size_t bound);
    ~ChannelBlockReader();
    ChannelBlockReader(const ChannelBlockReader&) = delete;
    ChannelBlockReader& operator=(const ChannelBlockReader&) = delete;

    // The next block, or empty after timeout (0: only one already queued).
    SharedChannelBlock next(std::chrono::milliseconds timeout);
    ChannelDataBus::Subscription& subscription() { return *subscription_; }

private:
    WakeSignal wake_;  // before the subscription, which writes it
    std::unique_ptr<ChannelDataBus::Subscription> subscription_;
};

}  // namespace qm_capture
