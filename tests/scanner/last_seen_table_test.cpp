// The last-seen table: ageing at the exact boundaries, dropped marks, and
// removal racing with stamping and reading.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "scanner/last_seen_table.h"

namespace {

constexpr int64_t kT0 = 1'000'000'000'000;  // any start, ns
constexpr int64_t kSec = 1'000'000'000;

struct AgeCase {
    const char* key;
    int64_t age_ns;
    bool removed;
    bool reprobed;
};

TEST(LastSeenTable, AgesAtTheExactBoundaries)
{
    const AgeCase cases[] = {
        {"M,1,usb,1.2.0", 3 * kSec, false, false},      {"M,1,usb,1.2.0", 3 * kSec + 1, true, false},
        {"qm1,a,ip,127.0.0.9", 6 * kSec, false, false}, {"qm1,a,ip,127.0.0.9", 6 * kSec + 1, false, true},
        {"qm1,a,ip,127.0.0.9", 10 * kSec, false, true}, {"qm1,a,ip,127.0.0.9", 10 * kSec + 1, true, false},
        {"odd,ip,127.0.0.9", 7 * kSec, false, true},  // any network key is aged; the scanner checks the fields
        {"odd,ip,127.0.0.9", 11 * kSec, true, false},   {"neither,kind", 1'000'000 * kSec, false, false},
        {"M,1,usbx,1", 1'000 * kSec, false, false},
    };
    for (const auto& c : cases) {
        LastSeenTable table;
        table.Stamp(c.key, kT0);
        std::vector<std::pair<std::string, double>> probes;
        auto removed = table.Age(kT0 + c.age_ns, AgeingLimits{},
                                 [&](const std::string& k, double age) { probes.emplace_back(k, age); });
        EXPECT_EQ(removed.size(), c.removed ? 1u : 0u) << c.key << " " << c.age_ns;
        EXPECT_EQ(table.Value(c.key).has_value(), !c.removed) << c.key << " " << c.age_ns;
        ASSERT_EQ(probes.size(), c.reprobed ? 1u : 0u) << c.key << " " << c.age_ns;
        if (c.reprobed) {
            EXPECT_EQ(probes[0].second, static_cast<double>(c.age_ns) / 1e9);
        }
    }
}

TEST(LastSeenTable, DroppedMarksHideEntriesThatStay)
{
    LastSeenTable table;
    table.Stamp("M,1,usb,1.2.0", kT0);
    table.Stamp("qm1,a,ip,127.0.0.9", kT0);
    ASSERT_EQ(table.Snapshot().size(), 2u);
    table.ResetAll();
    EXPECT_TRUE(table.Snapshot().empty());
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_EQ(table.Value("M,1,usb,1.2.0"), kDroppedMark);
    // A marked entry has no age: never re-probed, never removed.
    int probes = 0;
    EXPECT_TRUE(table.Age(kT0 + 1000 * kSec, AgeingLimits{}, [&](const std::string&, double) { ++probes; }).empty());
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(table.Size(), 2u);
    // The next sighting brings it back.
    table.Stamp("M,1,usb,1.2.0", kT0 + 5 * kSec);
    auto snap = table.Snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].second, kT0 + 5 * kSec);
}

TEST(LastSeenTable, SameDeviceOnTwoKindsAgesByItsOwnRules)
{
    LastSeenTable table;
    table.Stamp("qm1,a,usb,1.2.0", kT0);
    table.Stamp("qm1,a,ip,127.0.0.9", kT0);
    auto removed = table.Age(kT0 + 4 * kSec, AgeingLimits{}, {});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], "qm1,a,usb,1.2.0");
    EXPECT_TRUE(table.Value("qm1,a,ip,127.0.0.9").has_value());
}

TEST(LastSeenTable, FailedReprobeLeavesCollectedKeysMarked)
{
    LastSeenTable table;
    table.Stamp("a,1,ip,127.0.0.1", kT0);             // removed
    table.Stamp("b,1,ip,127.0.0.2", kT0 + 4 * kSec);  // quiet: its re-probe throws
    EXPECT_THROW(table.Age(kT0 + 11 * kSec, AgeingLimits{},
                           [](const std::string&, double) { throw std::runtime_error("probe"); }),
                 std::runtime_error);
    EXPECT_EQ(table.Value("a,1,ip,127.0.0.1"), kDroppedMark);
    EXPECT_EQ(table.Snapshot().size(), 1u);
}

// A pause the scanner slept through moves live entries on by it: they keep
// the age they had, one seen during it is at most as new as now, and a
// dropped mark stays.
TEST(LastSeenTable, AShiftLeavesAPauseOutOfEveryAge)
{
    LastSeenTable table;
    table.Stamp("qm1,a,ip,127.0.0.9", kT0 - 5 * kSec);
    table.Stamp("M,1,usb,1.2.0", kT0 - 2 * kSec);
    table.Stamp("qm2,b,ip,127.0.0.8", kT0 + 15 * kSec);  // seen after the pause began
    table.Stamp("qm3,c,ip,127.0.0.7", kT0);
    table.Stamp("qm4,d,ip,127.0.0.6", kT0);
    table.ResetAll();
    table.Stamp("qm1,a,ip,127.0.0.9", kT0 - 5 * kSec);
    table.Stamp("M,1,usb,1.2.0", kT0 - 2 * kSec);
    table.Stamp("qm2,b,ip,127.0.0.8", kT0 + 15 * kSec);
    table.Stamp("qm3,c,ip,127.0.0.7", kT0);
    const int64_t now = kT0 + 20 * kSec;
    table.Shift(20 * kSec, now);
    EXPECT_EQ(table.Value("qm1,a,ip,127.0.0.9"), kT0 + 15 * kSec);
    EXPECT_EQ(table.Value("M,1,usb,1.2.0"), kT0 + 18 * kSec);
    EXPECT_EQ(table.Value("qm2,b,ip,127.0.0.8"), now);
    EXPECT_EQ(table.Value("qm3,c,ip,127.0.0.7"), now);
    EXPECT_EQ(table.Value("qm4,d,ip,127.0.0.6"), kDroppedMark);
    // Nothing is quiet or goes at once; the ages go on from there.
    int probes = 0;
    const auto count = [&](const std::string&, double) { ++probes; };
    EXPECT_TRUE(table.Age(now, AgeingLimits{}, count).empty());
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(table.Age(now + 1 * kSec + 1, AgeingLimits{}, count), std::vector<std::string>{"M,1,usb,1.2.0"});
    EXPECT_EQ(probes, 1);  // the first, quiet after 6 s
    table.Shift(0, now);
    table.Shift(-5, now);
    EXPECT_EQ(table.Value("qm3,c,ip,127.0.0.7"), now);
}

// Removal while other threads stamp, reset and read: no reader ever meets a
// removed entry (the sanitizer build catches any use after free).
TEST(LastSeenTable, RemovalRacesWithStampsAndReads)
{
    LastSeenTable table;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> now{kT0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = 0; !stop; ++i)
                table.Stamp("qm" + std::to_string((i * 7 + static_cast<unsigned>(t)) % 64) + ",x," +
                                (i % 2 ? "ip,127.0.0.1" : "usb,1.1.0"),
                            now.load() - static_cast<int64_t>(i % 20) * kSec);
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            for (const auto& [key, value] : table.Snapshot())
                EXPECT_NE(value, kDroppedMark) << key;
            table.ResetAll();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        now += kSec / 10;
        table.Age(now, AgeingLimits{}, [](const std::string&, double) {});
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    // Once quiet long enough, every visible entry goes.
    table.Age(now + 1000 * kSec, AgeingLimits{}, {});
    EXPECT_TRUE(table.Snapshot().empty());
}

}  // namespace
