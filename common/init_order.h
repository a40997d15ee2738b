#pragma once
// Order of the process-wide values built before main: endpoint names,
// logging, daemon constants, error table. Lower runs first.
#define QM_INIT_ENDPOINTS __attribute__((init_priority(1000)))
#define QM_INIT_LOGGING __attribute__((init_priority(1020)))
#define QM_INIT_CONSTANTS __attribute__((init_priority(1030)))
#define QM_INIT_ERROR_TABLE __attribute__((init_priority(1040)))

#include <utility>

// A process-wide value that is built before main and never destroyed, so
// threads still running while the process exits can read it.
template <class T>
union NeverDestroyed {
    T value;
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) : value(std::forward<Args>(args)...)
    {
    }
    ~NeverDestroyed() {}
};
