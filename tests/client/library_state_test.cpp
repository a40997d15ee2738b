// The library's process-wide state: one object, made once whichever thread
// asks first, whose device cache is built once at its first use and not
// before.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "client/library_state.h"

namespace {

// Runs body on threads that all start at once; what each returned.
template <class Body>
auto OnManyThreadsAtOnce(Body body)
{
    constexpr int kThreads = 8;
    std::vector<decltype(body())> results(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = body();
        });
    for (auto& t : threads)
        t.join();
    return results;
}

TEST(LibraryState, IsMadeOnceAndBuildsItsDeviceCacheOnceAtItsFirstUse)
{
    const auto states = OnManyThreadsAtOnce([] { return &LibraryState::Get(); });
    for (auto* state : states)
        EXPECT_EQ(state, states[0]);
    LibraryState& library = Library();
    EXPECT_EQ(&library, states[0]);
    EXPECT_NE(library.Context(), nullptr);

    // Making the state (as the load-time kick does) fetches nothing.
    EXPECT_EQ(library.BuiltDevices(), nullptr);
    // No daemon answers here: the cache is built all the same, once.
    const auto caches = OnManyThreadsAtOnce([] { return &Library().Devices(); });
    for (auto* cache : caches)
        EXPECT_EQ(cache, caches[0]);
    EXPECT_EQ(library.BuiltDevices(), caches[0]);
    EXPECT_TRUE(caches[0]->find_device("dev1") == nullptr);
}

}  // namespace
