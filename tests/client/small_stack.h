// Runs a function on a thread with a small stack (256 KiB, as some hosts give
// their worker threads): whatever recurses with the length of its input
// overflows it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace qm_test {

inline constexpr std::size_t kSmallStackBytes = std::size_t{256} << 10;

// False when the thread cannot be made.
inline bool RunOnSmallStack(const std::function<void()>& body)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kSmallStackBytes);
    pthread_t thread;
    auto call = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    const bool made = pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    if (made) pthread_join(thread, nullptr);
    return made;
}

}  // namespace qm_test
