/*
 * Keeps one Topic per name in a map under the bus mutex; each Topic has its own mutex over its
 * list of subscriptions, and each subscription has its own mutex over its queue. Locks are taken
 * in the order bus, topic, subscription. A Binding publishes by offering the shared block to every
 * listed subscription under the topic lock. A name is dropped from the map once it is neither
 * bound nor subscribed. ChannelBlockReader waits by popping, arming, then polling the eventfd
 * until the deadline.
 */
#include "TaskManager/capture/ChannelDataBus.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qm_capture {

// Held by shared_ptr from the map, bindings and subscriptions, so a Topic outlives its map entry.
struct ChannelDataBus::Topic {
    // Held while a block is handed out, and while the list changes.
    std::mutex mutex;
    std::vector<Subscription*> subscriptions;
    bool bound = false;  // under the bus's lock
};

ChannelDataBus::ChannelDataBus() = default;

ChannelDataBus::~ChannelDataBus() = default;

std::unique_ptr<ChannelDataBus::Binding> ChannelDataBus::bind(const std::string& name)
{
    std::lock_guard lock(mutex_);
    auto& topic = topics_[name];
    if (!topic) topic = std::make_shared<Topic>();
    // One binding per name at a time; the entry stays, since the existing binding keeps it bound.
    if (topic->bound) throw std::system_error(EADDRINUSE, std::generic_category(), "channel data \"" + name + "\"");
    topic->bound = true;
    return std::unique_ptr<Binding>(new Binding(*this, topic, name));
}

std::unique_ptr<ChannelDataBus::Subscription> ChannelDataBus::subscribe(const std::string& name, std::size_t bound,
                                                                        int wake_fd)
{
    std::lock_guard lock(mutex_);
    auto& slot = topics_[name];
    if (!slot) slot = std::make_shared<Topic>();
    const std::shared_ptr<Topic> topic = slot;
    try {
        {
            std::lock_guard topic_lock(topic->mutex);
            // The list changes only under the bus lock held here, so this capacity holds and the
            // push_back below cannot reallocate. A throw after the Subscription is built would run
            // its destructor, which takes the bus lock this call already holds.
            topic->subscriptions.reserve(topic->subscriptions.size() + 1);
        }
        std::unique_ptr<Subscription> subscription(new Subscription(*this, topic, name, bound, wake_fd));
        std::lock_guard topic_lock(topic->mutex);
        topic->subscriptions.push_back(subscription.get());  // reserved: does not throw
        return subscription;
    } catch (...) {
        // A topic made only for this call is forgotten again when reserve or construction throws.
        release(topic, name);
        throw;
    }
}

std::size_t ChannelDataBus::names() const
{
    std::lock_guard lock(mutex_);
    return topics_.size();
}

void ChannelDataBus::release(const std::shared_ptr<Topic>& topic, const std::string& name) noexcept
{
    // Under the bus's lock: a name nobody binds or reads is forgotten.
    bool unused = false;
    {
        std::lock_guard topic_lock(topic->mutex);
        unused = topic->subscriptions.empty() && !topic->bound;
    }
    if (!unused) return;
    auto it = topics_.find(name);
    // Erased only while the entry is still this topic.
    if (it != topics_.end() && it->second == topic) topics_.erase(it);
}

// ---------------------------------------------------------------------------

ChannelDataBus::Binding::Binding(ChannelDataBus& bus, std::shared_ptr<Topic> topic, std::string name)
    : bus_(bus), topic_(std::move(topic)), name_(std::move(name))
{
}

ChannelDataBus::Binding::~Binding()
{
    std::lock_guard lock(bus_.mutex_);
    // Cleared under the bus lock so a bind of the same name sees either the old binding or none.
    topic_->bound = false;
    bus_.release(topic_, name_);
}

std::size_t ChannelDataBus::Binding::publish(const SharedChannelBlock& block) noexcept
{
    std::size_t taken = 0;
    std::lock_guard lock(topic_->mutex);
    // The topic lock is held across every offer, so no subscription can leave the list or be
    // destroyed mid-offer.
    for (Subscription* subscription : topic_->subscriptions) {
        if (subscription->offer(block)) ++taken;
    }
    return taken;
}

// ---------------------------------------------------------------------------

ChannelDataBus::Subscription::Subscription(ChannelDataBus& bus, std::shared_ptr<Topic> topic, std::string name,
                                           std::size_t bound, int wake_fd)
    : bus_(bus),
      topic_(std::move(topic)),
      name_(std::move(name)),
      bound_(std::max<std::size_t>(bound, 1)),
      wake_fd_(wake_fd)
{
}

// Once removed under both locks, no publisher holds a pointer to this subscription.
ChannelDataBus::Subscription::~Subscription()
{
    {
        std::lock_guard lock(bus_.mutex_);
        {
            std::lock_guard topic_lock(topic_->mutex);
            auto& list = topic_->subscriptions;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
        bus_.release(topic_, name_);
    }
    // No publisher reaches it any more: the blocks go back here.
    std::deque<SharedChannelBlock> blocks;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so the blocks are let go at scope end, after the queue lock is released.
        blocks.swap(blocks_);
    }
}

bool ChannelDataBus::Subscription::offer(const SharedChannelBlock& block) noexcept
{
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        // Example: with bound 2 and two blocks queued, a third block is refused here and counted
        // in dropped_.
        if (blocks_.size() < bound_) {
            try {
                blocks_.push_back(block);
                taken = true;
            } catch (...) {
                // No memory for the queue's node: dropped like a block that
                // does not fit.
            }
        }
    }
    if (!taken) dropped_.fetch_add(1);
    // Armed before the subscriber looked at the queue: it sleeps, or is
    // about to.
    if (wake_fd_ >= 0 && armed_.load() && armed_.exchange(false)) WakeSignal::Notify(wake_fd_);
    return taken;
}

bool ChannelDataBus::Subscription::pop(SharedChannelBlock& out)
{
    std::lock_guard lock(mutex_);
    if (blocks_.empty()) return false;
    out = std::move(blocks_.front());
    blocks_.pop_front();
    return true;
}

std::size_t ChannelDataBus::Subscription::queued() const
{
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

bool ChannelDataBus::Subscription::arm()
{
    // Armed first, the queue looked at after: a block that comes in between
    // is either seen here or signalled.
    armed_.store(true);
    return queued() != 0;
}

// ---------------------------------------------------------------------------

ChannelBlockReader::ChannelBlockReader(ChannelDataBus& bus, const std::string& name, std::size_t bound)
    : subscription_(bus.subscribe(name, bound, wake_.fd()))
{
}

ChannelBlockReader::~ChannelBlockReader() = default;

SharedChannelBlock ChannelBlockReader::next(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SharedChannelBlock block;
    for (;;) {
        if (subscription_->pop(block)) return block;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With a zero timeout only one pop is tried before an empty block is returned.
        if (left.count() <= 0) return block;
        // Blocks came in while arming: loop and pop them without sleeping.
        if (subscription_->arm()) continue;
        pollfd item{wake_.fd(), POLLIN, 0};
        // One millisecond added because the remaining time was truncated down; the cap keeps the
        // value inside int.
        const int ready = ::poll(&item, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
        // The eventfd is cleared only when it was written.
        if (ready > 0) wake_.clear();
        // After a timeout the subscription may still be armed; it is disarmed before the next pop.
        subscription_->disarm();
    }
}

}  // namespace qm_capture
