#pragma once
// Ordering that ThreadSanitizer cannot see by itself: a hand-over through a
// library that is not built with it (a message passed through ZeroMQ, a task
// run by oneTBB). QM_HAPPENS_BEFORE(p) on the handing side, then
// QM_HAPPENS_AFTER(p) with the same address on the taking side: what the first
// thread did before is ordered before what the second does after. Empty in
// other builds.
#if defined(__SANITIZE_THREAD__)
#define QM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_THREAD_SANITIZER 1
#endif
#endif

#ifdef QM_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#define QM_HAPPENS_BEFORE(p) __tsan_release(const_cast<void*>(static_cast<const volatile void*>(p)))
#define QM_HAPPENS_AFTER(p) __tsan_acquire(const_cast<void*>(static_cast<const volatile void*>(p)))
#else
#define QM_HAPPENS_BEFORE(p) static_cast<void>(sizeof(p))
#define QM_HAPPENS_AFTER(p) static_cast<void>(sizeof(p))
#endif

// A ZeroMQ message passed by pointer on an "inproc://" endpoint: the reader
// gets the very bytes the writer filled. Small messages live inside the
// message object and are copied by value; they need nothing.
template <class Message>
inline void MessageHandedOver([[maybe_unused]] Message& message) noexcept
{
#ifdef QM_THREAD_SANITIZER
    const auto* bytes = static_cast<const char*>(message.data());
    const auto* self = reinterpret_cast<const char*>(&message);
    if (message.size() > 0 && (bytes < self || bytes >= self + sizeof(Message))) QM_HAPPENS_BEFORE(bytes);
#endif
}
