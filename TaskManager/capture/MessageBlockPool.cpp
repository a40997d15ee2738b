/*
 * Allocates 64-byte-aligned blocks, each with a small header naming its pool state and capacity,
 * and lends them out as zero-copy ZeroMQ messages whose free callback returns the block to an idle
 * list. The shared State is reference-counted: the pool and each outstanding block hold one
 * reference. A message freed after the pool's destructor therefore still finds its state, sees it
 * closed and frees its block, and the last release deletes State. take reuses the most recently
 * returned idle block when it is large enough, and wait_out lets a sender block until few enough
 * messages are outstanding.
 */
#include "TaskManager/capture/MessageBlockPool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "common/happens_before.h"

namespace qm_capture {

namespace {

constexpr std::size_t kAlign = 64;
constexpr std::size_t kGranule = 4096;  // capacities are rounded up to it

struct Block {
    MessageBlockPool::State* pool;
    std::size_t capacity;
};
// The data starts kAlign bytes after the block's header.
static_assert(sizeof(Block) <= kAlign);

}  // namespace

struct MessageBlockPool::State {
    State(std::size_t k, std::size_t kb) : keep(k), keep_bytes(kb) {}
    ~State()
    {
        for (Block* b : idle)
            Free(b);
    }

    static Block* Allocate(State* s, std::size_t n)
    {
        // Rounds up to 4096: n = 5000 gives 8192, n = 4096 stays 4096.
        const std::size_t capacity = (n + kGranule - 1) / kGranule * kGranule;
        // The header fills the first kAlign bytes, so the data behind it is 64-byte aligned as
        // well.
        void* raw = ::operator new (kAlign + capacity, std::align_val_t{kAlign});
        return new (raw) Block{s, capacity};
    }
    static void Free(Block* b) { ::operator delete (static_cast<void*>(b), std::align_val_t{kAlign}); }
    static void* DataOf(Block* b) { return reinterpret_cast<unsigned char*>(b) + kAlign; }

    void Release()
    {
        // acq_rel makes every earlier use of the state visible to whichever thread deletes it.
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // ZeroMQ's free function: hint is the block.
    static void Return(void* data, void* hint) noexcept
    {
        // Often on ZeroMQ's own thread: after the sender handed the block over.
        QM_HAPPENS_AFTER(data);
        Block* b = static_cast<Block*>(hint);
        State* s = b->pool;
        {
            std::lock_guard lock(s->mutex);
            // out is lowered under the mutex, so wait_out cannot test its predicate and start
            // waiting between this decrement and the notify.
            const std::size_t out = s->out.fetch_sub(1, std::memory_order_relaxed) - 1;
            if (s->waiting && out <= s->wait_level) s->returned.notify_one();
            // A block is kept while the count is below keep or its bytes still fit keep_bytes.
            // With keep = 2 and keep_bytes = 0, a third idle block is freed.
            if (s->open && (s->idle.size() < s->keep || s->idle_bytes + b->capacity <= s->keep_bytes)) {
                try {
                    s->idle.push_back(b);
                    s->idle_bytes += b->capacity;
                    b = nullptr;
                } catch (...) {
                    // No room to note it: free it below.
                }
            }
        }
        if (b) Free(b);
        // Drops this block's reference; once the pool is destroyed, the last returning block
        // deletes State.
        s->Release();
    }

    mutable std::mutex mutex;
    std::vector<Block*> idle;
    std::size_t keep;
    std::size_t keep_bytes;
    std::size_t idle_bytes = 0;  // capacity of the idle blocks
    bool open = true;
    // Blocks out in messages; lowered under the mutex, for wait_out.
    std::atomic<std::size_t> out{0};
    bool waiting = false;
    std::size_t wait_level = 0;
    std::condition_variable returned;
    // The pool object and every block out in a message hold one.
    std::atomic<std::size_t> refs{1};
};

MessageBlockPool::MessageBlockPool(std::size_t keep, std::size_t keep_bytes) : state_(new State(keep, keep_bytes))
{
    state_->idle.reserve(keep);
}

MessageBlockPool::~MessageBlockPool()
{
    std::vector<Block*> idle;
    {
        std::lock_guard lock(state_->mutex);
        // Closing first makes blocks returned from now on be freed instead of queued. The idle
        // list is freed outside the lock.
        state_->open = false;
        idle.swap(state_->idle);
        state_->idle_bytes = 0;
    }
    for (Block* b : idle)
        State::Free(b);
    state_->Release();
}

zmq::message_t MessageBlockPool::take(std::size_t n)
{
    Block* b = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->idle.empty()) {
            b = state_->idle.back();
            state_->idle.pop_back();
            state_->idle_bytes -= b->capacity;
        }
    }
    // A too-small idle block is freed rather than put back, and a fresh block of n is allocated.
    if (b && b->capacity < n) {
        State::Free(b);
        b = nullptr;
    }
    if (!b) b = State::Allocate(state_, n);
    // Both counts rise before the message exists; if its constructor throws, Return is never
    // called, so the catch undoes them.
    state_->refs.fetch_add(1, std::memory_order_relaxed);
    state_->out.fetch_add(1, std::memory_order_relaxed);
    try {
        return zmq::message_t(State::DataOf(b), n, &State::Return, b);
    } catch (...) {
        State::Free(b);
        state_->out.fetch_sub(1, std::memory_order_relaxed);
        state_->Release();
        throw;
    }
}

std::size_t MessageBlockPool::out() const
{
    return state_->out.load(std::memory_order_relaxed);
}

bool MessageBlockPool::wait_out(std::size_t n, std::chrono::microseconds timeout)
{
    State& s = *state_;
    // Fast path without the lock; the predicate is checked again under it.
    if (s.out.load(std::memory_order_relaxed) <= n) return true;
    std::unique_lock lock(s.mutex);
    s.waiting = true;
    s.wait_level = n;
    const bool done = s.returned.wait_for(lock, timeout, [&] { return s.out.load(std::memory_order_relaxed) <= n; });
    s.waiting = false;
    return done;
}

std::size_t MessageBlockPool::idle() const
{
    std::lock_guard lock(state_->mutex);
    return state_->idle.size();
}

}  // namespace qm_capture
