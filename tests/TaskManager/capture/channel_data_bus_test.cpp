#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "TaskManager/capture/ChannelDataBus.h"
#include "TaskManager/capture/MessageBlockPool.h"

using qm_capture::ChannelBlock;
using qm_capture::ChannelDataBus;
using qm_capture::SharedChannelBlock;

namespace {

SharedChannelBlock MakeBlock(std::uint64_t index, std::size_t values = 4)
{
    auto block = std::make_shared<ChannelBlock>();
    block->header = qm_capture::MakeChannelDataHeader("dev", "AIN1", values, index);
    block->values = zmq::message_t(values * sizeof(double));
    return block;
}

// An eventfd whose counter tells how often it was written.
class Counter {
public:
    Counter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { EXPECT_GE(fd_, 0); }
    ~Counter() { ::close(fd_); }
    int fd() const { return fd_; }
    // Writes since the last take.
    std::uint64_t Take()
    {
        std::uint64_t value = 0;
        if (::read(fd_, &value, sizeof value) < 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
        return value;
    }
    bool Readable() const
    {
        pollfd item{fd_, POLLIN, 0};
        return ::poll(&item, 1, 0) == 1;
    }

private:
    int fd_;
};

std::vector<std::uint64_t> Drain(ChannelDataBus::Subscription& s)
{
    std::vector<std::uint64_t> out;
    SharedChannelBlock block;
    while (s.pop(block))
        out.push_back(block->sampling_index());
    return out;
}

}  // namespace

// Every subscription of a name gets the same block; a full one drops what
// does not fit and counts it, without holding back the other.
TEST(ChannelDataBus, FanOutToSubscriptionsWithTheirOwnBounds)
{
    ChannelDataBus bus;
    auto small = bus.subscribe("dev,AIN1", 2);
    auto large = bus.subscribe("dev,AIN1", 100);
    auto other = bus.subscribe("dev,AIN2", 100);
    auto binding = bus.bind("dev,AIN1");
    std::vector<SharedChannelBlock> sent;
    for (std::uint64_t i = 0; i < 5; ++i) {
        sent.push_back(MakeBlock(i));
        EXPECT_EQ(binding->publish(sent.back()), i < 2 ? 2u : 1u) << i;
    }
    EXPECT_EQ(small->dropped(), 3u);
    EXPECT_EQ(large->dropped(), 0u);
    EXPECT_EQ(Drain(*small), (std::vector<std::uint64_t>{0, 1}));
    SharedChannelBlock block;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(large->pop(block));
        EXPECT_EQ(block.get(), sent[i].get()) << "shared, not copied";
    }
    EXPECT_FALSE(large->pop(block));
    EXPECT_EQ(other->queued(), 0u);
    // Room again: the next block is taken.
    EXPECT_EQ(binding->publish(MakeBlock(5)), 2u);
    EXPECT_EQ(Drain(*small), (std::vector<std::uint64_t>{5}));
}

// A subscription made before the name is bound gets the blocks; a publisher
// that goes and binds again reaches it; a second binding is refused.
TEST(ChannelDataBus, SubscriptionOutlivesPublishersAndNamesAreFreed)
{
    ChannelDataBus bus;
    auto subscription = bus.subscribe("dev,AIN1", 10);
    {
        auto binding = bus.bind("dev,AIN1");
        try {
            auto second = bus.bind("dev,AIN1");
            ADD_FAILURE() << "bound twice";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EADDRINUSE);
        }
        binding->publish(MakeBlock(0));
    }
    {
        auto again = bus.bind("dev,AIN1");
        again->publish(MakeBlock(1));
    }
    EXPECT_EQ(Drain(*subscription), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(bus.names(), 1u);
    subscription.reset();
    EXPECT_EQ(bus.names(), 0u);
    // A binding alone keeps its name; nobody gets its blocks.
    auto lonely = bus.bind("dev,AIN2");
    EXPECT_EQ(lonely->publish(MakeBlock(0)), 0u);
    EXPECT_EQ(bus.names(), 1u);
    lonely.reset();
    EXPECT_EQ(bus.names(), 0u);
}

// The values' block returns to its pool once every holder let go, however
// the subscriptions let go.
TEST(ChannelDataBus, ValuesReturnToThePoolAfterTheLastHolder)
{
    enum class LetGo { PopBoth, PopOneDropOther, DropBoth };
    for (const LetGo how : {LetGo::PopBoth, LetGo::PopOneDropOther, LetGo::DropBoth}) {
        SCOPED_TRACE(static_cast<int>(how));
        ChannelDataBus bus;
        qm_capture::MessageBlockPool pool(4);
        auto a = bus.subscribe("dev,AIN1", 4);
        auto b = bus.subscribe("dev,AIN1", 4);
        {
            auto binding = bus.bind("dev,AIN1");
            auto block = std::make_shared<ChannelBlock>();
            block->values = pool.take(8192 * sizeof(double));
            EXPECT_EQ(binding->publish(block), 2u);
        }
        EXPECT_EQ(pool.idle(), 0u);
        SharedChannelBlock held;
        if (how != LetGo::DropBoth) {
            ASSERT_TRUE(a->pop(held));
            held.reset();
        }
        if (how == LetGo::PopBoth) {
            ASSERT_TRUE(b->pop(held));
            EXPECT_EQ(pool.idle(), 0u) << "still held";
            held.reset();
        } else {
            a.reset();
            EXPECT_EQ(pool.idle(), 0u) << "still queued on the other subscription";
            b.reset();
        }
        EXPECT_EQ(pool.idle(), 1u);
    }
}

// Only an armed subscription writes its descriptor, once per arming; arm()
// says when blocks are there already.
TEST(ChannelDataBus, ArmedSubscriptionsWakeOnceAndOthersNot)
{
    ChannelDataBus bus;
    Counter armed_fd, idle_fd;
    auto armed = bus.subscribe("dev,DIN1", 10, armed_fd.fd());
    auto idle = bus.subscribe("dev,DIN1", 10, idle_fd.fd());
    auto binding = bus.bind("dev,DIN1");

    EXPECT_FALSE(armed->arm());
    binding->publish(MakeBlock(0));
    binding->publish(MakeBlock(1));
    EXPECT_EQ(armed_fd.Take(), 1u) << "one write, and the subscription is disarmed";
    EXPECT_FALSE(armed->armed());
    EXPECT_EQ(idle_fd.Take(), 0u);

    // Blocks queued: arming says so, and the caller does not sleep.
    EXPECT_TRUE(armed->arm());
    armed->disarm();
    binding->publish(MakeBlock(2));
    EXPECT_EQ(armed_fd.Take(), 0u);
}

// A block that comes after the arming but before the sleep leaves the
// descriptor readable: the sleep returns at once.
TEST(ChannelDataBus, NoLostWakeUpBetweenArmAndSleep)
{
    ChannelDataBus bus;
    Counter fd;
    auto subscription = bus.subscribe("dev,DIN1", 10, fd.fd());
    auto binding = bus.bind("dev,DIN1");
    ASSERT_FALSE(subscription->arm());  // looked: empty
    binding->publish(MakeBlock(0));     // comes before the sleep
    EXPECT_TRUE(fd.Readable());
    EXPECT_EQ(Drain(*subscription), (std::vector<std::uint64_t>{0}));
}

// A publisher thread and a reader that sleeps between blocks: every block
// arrives in order (a lost wake-up would leave the reader asleep).
TEST(ChannelDataBus, ReaderOnAnotherThreadGetsEveryBlock)
{
    ChannelDataBus bus;
    constexpr std::uint64_t kBlocks = 5000;
    qm_capture::ChannelBlockReader reader(bus, "dev,AIN1", kBlocks);
    auto binding = bus.bind("dev,AIN1");
    std::thread publisher([&] {
        for (std::uint64_t i = 0; i < kBlocks; ++i)
            binding->publish(MakeBlock(i));
    });
    std::uint64_t expected = 0;
    for (; expected < kBlocks; ++expected) {
        auto block = reader.next(std::chrono::seconds(60));
        if (!block) break;
        ASSERT_EQ(block->sampling_index(), expected);
    }
    publisher.join();
    EXPECT_EQ(expected, kBlocks);
    EXPECT_EQ(reader.subscription().dropped(), 0u);
}
