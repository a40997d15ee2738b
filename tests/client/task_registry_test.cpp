// The task registry: entries made only by installation, lookups that never
// insert, the used-channel check over every task, the joined channel list,
// and the per-task lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "client/task_registry.h"

namespace {

// Builds a channel handle from a "device/channel" address; AddChannels reads its device(), and
// DevicesAreKeptInNameOrder shows that this is the part before the slash.
ChannelHandle Din(const std::string& address)
{
    return std::make_shared<qm_module::functional_din_channel>(address, "", 1);
}

// Adds the channels through Update, so an uninstalled task fails the ASSERT_TRUE instead of being
// created, and it sets the task's function kind.
void AddChannels(TaskRegistry& registry, const std::string& task, ChannelList added, int kind)
{
    ASSERT_TRUE(registry.Update(task, [&](TaskDefinition& d) {
        // A new shared list is built from a copy of the old one instead of pushing into it, so a
        // definition copied earlier by Lookup keeps its own shorter list; the checks under "A copy
        // shares" depend on this.
        auto list = std::make_shared<ChannelList>(d.channels ? *d.channels : ChannelList{});
        for (const auto& c : added) {
            list->push_back(c);
            // The device set is created on the first added channel, so a task with no channels has
            // no devices at all.
            if (!d.devices) d.devices.emplace();
            d.devices->insert(c->device());
        }
        d.channels = list;
        d.function_kind = kind;
    }));
}

// Lookup, Channels, Update and Contains on an unknown name all report absence and never create an
// entry; only Install does.
TEST(ClientTaskRegistry, LookupNeverInsertsAndInstallingStartsAfresh)
{
    TaskRegistry registry;
    EXPECT_FALSE(registry.Lookup("t").has_value());
    EXPECT_EQ(registry.Channels("t"), nullptr);
    // Update on a name that was never installed returns false, and the Contains check after it
    // shows no entry was made.
    EXPECT_FALSE(registry.Update("t", [](TaskDefinition&) {}));
    EXPECT_FALSE(registry.Contains("t"));

    registry.Install("t");
    ASSERT_TRUE(registry.Contains("t"));
    EXPECT_EQ(registry.Lookup("t")->function_kind, kFunctionNone);
    EXPECT_EQ(registry.Channels("t"), nullptr);  // no channel yet
    AddChannels(registry, "t", {Din("dev0/DIN1")}, kFunctionInput);
    // Timing is set here so that the later reinstall can be seen clearing it along with the
    // trigger and devices.
    registry.Update("t", [](TaskDefinition& d) { d.timing = SampleClockTiming{0, 1000, 0, 1, 100}; });
    ASSERT_NE(registry.Channels("t"), nullptr);
    EXPECT_EQ(registry.Channels("t")->size(), 1u);

    // A copy shares the channel objects; a later addition leaves it as it was.
    const auto copy = registry.Lookup("t");
    AddChannels(registry, "t", {Din("dev0/DIN2")}, kFunctionInput);
    EXPECT_EQ(copy->channels->size(), 1u);
    EXPECT_EQ(registry.Channels("t")->size(), 2u);
    // Both lists hold the same first pointer, so only the list is copied and the channel objects
    // are shared.
    EXPECT_EQ(registry.Channels("t")->front(), copy->channels->front());

    // A task made again by the daemon gets a fresh definition.
    registry.Install("t");
    const auto fresh = registry.Lookup("t");
    EXPECT_EQ(fresh->function_kind, kFunctionNone);
    EXPECT_EQ(fresh->channels, nullptr);
    EXPECT_FALSE(fresh->timing || fresh->trigger || fresh->devices);
    // The channel of the replaced definition no longer counts as used, because the used-channel
    // check only looks at the current definitions.
    EXPECT_FALSE(registry.IsChannelUsed("dev0/DIN1"));

    // Erase reports true only when an entry existed, so a second erase of the same name gives
    // false.
    EXPECT_TRUE(registry.Erase("t"));
    EXPECT_FALSE(registry.Erase("t"));
    EXPECT_FALSE(registry.Contains("t"));
}

// Channel addresses match whole and case-sensitive, across every installed task; a different case
// or a bare prefix never counts.
TEST(ClientTaskRegistry, UsedChannelsAreMatchedExactlyOverEveryTask)
{
    TaskRegistry registry;
    registry.Install("a");
    registry.Install("b");
    AddChannels(registry, "a", {Din("dev0/AIN0")}, kFunctionInput);
    AddChannels(registry, "b", {Din("dev0/AIN1")}, kFunctionInput);
    EXPECT_TRUE(registry.IsChannelUsed("dev0/AIN0"));
    EXPECT_TRUE(registry.IsChannelUsed("dev0/AIN1"));
    EXPECT_FALSE(registry.IsChannelUsed("dev0/AIN2"));
    EXPECT_FALSE(registry.IsChannelUsed("Dev0/AIN0"));
    EXPECT_FALSE(registry.IsChannelUsed("dev0/ain0"));
    EXPECT_FALSE(registry.IsChannelUsed("dev0/AIN"));
}

// Names are joined with commas, the definition's existing channels first and then the added ones;
// no channels at all gives "".
TEST(ClientTaskRegistry, JoinedChannelNamesKeepOldChannelsFirst)
{
    TaskDefinition definition;
    EXPECT_EQ(JoinChannelNames(definition, {}), "");
    EXPECT_EQ(JoinChannelNames(definition, {Din("dev0/AIN1")}), "dev0/AIN1");
    definition.channels = std::make_shared<ChannelList>(ChannelList{Din("dev0/AIN0")});
    EXPECT_EQ(JoinChannelNames(definition, {}), "dev0/AIN0");
    EXPECT_EQ(JoinChannelNames(definition, {Din("dev0/AIN1"), Din("dev0/AIN2")}), "dev0/AIN0,dev0/AIN1,dev0/AIN2");
}

// Devices are kept sorted by name: devB was added first, but devA comes first.
TEST(ClientTaskRegistry, DevicesAreKeptInNameOrder)
{
    TaskRegistry registry;
    registry.Install("t");
    AddChannels(registry, "t", {Din("devB/DIN1"), Din("devA/DIN1"), Din("devC/DIN1")}, kFunctionInput);
    const auto definition = registry.Lookup("t");
    ASSERT_TRUE(definition->HasDevices());
    EXPECT_EQ(*definition->devices->begin(), "devA");
}

// While a handle is held, the same name gives back the same lock object, and another name gives a
// different one.
TEST(ClientTaskRegistry, OneTaskLockPerNameWhileHeld)
{
    TaskRegistry registry;
    auto a = registry.TaskLock("a");
    EXPECT_EQ(registry.TaskLock("a"), a);
    EXPECT_NE(registry.TaskLock("b"), a);

    // A second thread finds the task's lock held and waits for the holder;
    // another task's lock it takes at once.
    std::promise<bool> tried;  // whether it got the held lock
    std::atomic<bool> entered{false};
    // The main thread holds task "a" for the whole first part, so the other thread must find it
    // taken.
    std::unique_lock held(*a);
    std::thread other([&] {
        // Taking "b" first shows that another task's lock is not blocked; if it were, tried would
        // never be set and the 60-second wait would fail.
        std::lock_guard other_task(*registry.TaskLock("b"));
        std::unique_lock same_task(*registry.TaskLock("a"), std::try_to_lock);
        tried.set_value(same_task.owns_lock());
        // After the failed try, the thread blocks until the main thread releases "a"; only then is
        // entered set.
        if (!same_task.owns_lock()) same_task.lock();
        entered = true;
    });
    auto got_held = tried.get_future();
    const bool came = got_held.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(came) << "another task's lock held the thread up";
    if (came) {
        EXPECT_FALSE(got_held.get());
    }
    // entered must still be false, because "a" is still held here.
    EXPECT_FALSE(entered);
    held.unlock();
    other.join();
    EXPECT_TRUE(entered);
}

}  // namespace
