#include <gtest/gtest.h>

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "TaskManager/capture/MessageBlockPool.h"

using qm_capture::MessageBlockPool;

namespace {

bool AlignedForDoubles(const zmq::message_t& m)
{
    return reinterpret_cast<std::uintptr_t>(m.data()) % 64 == 0;
}

}  // namespace

// A freed message's block comes back and is handed out again; a request
// larger than the idle block gets a fresh one.
TEST(CaptureBlockPool, FreedBlocksAreReusedAndLargerRequestsGetAFreshOne)
{
    MessageBlockPool pool(4);
    const void* first = nullptr;
    {
        auto m = pool.take(8192 * sizeof(double));
        ASSERT_EQ(m.size(), 8192 * sizeof(double));
        EXPECT_TRUE(AlignedForDoubles(m));
        std::memset(m.data(), 0xAB, m.size());
        first = m.data();
        EXPECT_EQ(pool.idle(), 0u);
    }
    EXPECT_EQ(pool.idle(), 1u);
    {
        auto m = pool.take(100 * sizeof(double));  // a smaller one fits the idle block
        EXPECT_EQ(m.data(), first);
        EXPECT_EQ(m.size(), 100 * sizeof(double));
    }
    auto big = pool.take(1 << 20);
    EXPECT_EQ(big.size(), 1u << 20);
    EXPECT_TRUE(AlignedForDoubles(big));
    std::memset(big.data(), 0, big.size());
    EXPECT_EQ(pool.idle(), 0u);
}

// At most `keep` idle blocks stay, or more while they hold at most
// keep_bytes; the rest go back to the heap.
TEST(CaptureBlockPool, KeepsAtMostTheGivenNumberOfIdleBlocks)
{
    struct Case {
        std::size_t keep, keep_bytes, blocks, idle;
    };
    for (const Case c :
         {Case{2, 0, 5, 2}, Case{2, 3 * 4096, 5, 3}, Case{4, 3 * 4096, 5, 4}, Case{2, 64 * 4096, 5, 5}}) {
        SCOPED_TRACE(::testing::Message() << "keep " << c.keep << ", bytes " << c.keep_bytes);
        MessageBlockPool pool(c.keep, c.keep_bytes);
        for (int round = 0; round < 2; ++round) {  // the byte count follows takes and returns
            std::vector<zmq::message_t> out;
            for (std::size_t i = 0; i < c.blocks; ++i)
                out.push_back(pool.take(4096));
            EXPECT_EQ(pool.idle(), 0u);
        }
        EXPECT_EQ(pool.idle(), c.idle);
    }
}

// Blocks travel through sockets and are freed on other threads, also after
// the pool itself is gone (the sanitizers check the memory).
TEST(CaptureBlockPool, BlocksOutliveThePoolAndReturnFromOtherThreads)
{
    zmq::context_t context;
    zmq::socket_t push(context, zmq::socket_type::push), pull(context, zmq::socket_type::pull);
    push.bind("inproc://blocks");
    pull.connect("inproc://blocks");
    std::vector<zmq::message_t> kept;
    {
        MessageBlockPool pool(4);
        for (int i = 0; i < 20; ++i) {
            auto m = pool.take(64 * 1024);
            static_cast<double*>(m.data())[0] = i;
            ASSERT_TRUE(push.send(m, zmq::send_flags::none));
        }
        std::thread reader([&] {
            for (int i = 0; i < 20; ++i) {
                zmq::message_t m;
                ASSERT_TRUE(pull.recv(m));
                EXPECT_EQ(static_cast<const double*>(m.data())[0], i);
                if (i % 2 == 0) kept.push_back(std::move(m));  // freed after the pool
            }
        });
        reader.join();
        EXPECT_LE(pool.idle(), 4u);
    }
    for (std::size_t k = 0; k < kept.size(); ++k)
        EXPECT_EQ(static_cast<const double*>(kept[k].data())[0], 2.0 * k);
    kept.clear();
}

// The pool counts the blocks out in messages; a wait for that count to fall
// ends when another thread frees enough of them, or at its time-out.
TEST(CaptureBlockPool, WaitsForBlocksOutToComeBack)
{
    MessageBlockPool pool(2);
    std::vector<zmq::message_t> out;
    for (int i = 0; i < 5; ++i)
        out.push_back(pool.take(4096));
    EXPECT_EQ(pool.out(), 5u);
    EXPECT_TRUE(pool.wait_out(5, std::chrono::microseconds(0)));
    EXPECT_FALSE(pool.wait_out(4, std::chrono::microseconds(1000)));

    // Freed on another thread, before or during the wait: either way the
    // wait sees the count fall, long before its time-out.
    std::thread reader([&] {
        for (int i = 0; i < 3; ++i)
            out.pop_back();
    });
    EXPECT_TRUE(pool.wait_out(2, std::chrono::microseconds(std::chrono::minutes(5))));
    reader.join();
    EXPECT_EQ(pool.out(), 2u);
    out.clear();
    EXPECT_EQ(pool.out(), 0u);
    EXPECT_EQ(pool.idle(), 2u);
}
