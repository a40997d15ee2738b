// The history of values a triggered task did not send: a ring of at most its
// capacity, oldest first, whatever sizes are appended.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "TaskManager/taskdata/SampleHistory.h"

namespace {

// Sizes the buffer from size() before copy_to fills it, so the comparison sees exactly the values
// the history holds.
std::vector<double> Contents(const qm_protocol::sample_history& history)
{
    std::vector<double> out(history.size());
    history.copy_to(out.data());
    return out;
}

}  // namespace

TEST(SampleHistory, KeepsTheLatestValuesUpToItsCapacity)
{
    // Appends of these sizes of a running count 0, 1, 2, ...
    const struct {
        std::size_t capacity;
        std::vector<std::size_t> appends;
    } cases[] = {
        {5, {3}}, {5, {3, 3}}, {5, {5}}, {5, {7}}, {5, {2, 2, 2, 2, 2}}, {5, {4, 0, 9, 1}}, {1, {3, 1}}, {0, {4}},
    };
    for (const auto& c : cases) {
        qm_protocol::sample_history history(c.capacity);
        double next = 0;
        for (const std::size_t n : c.appends) {
            std::vector<double> values(n);
            std::iota(values.begin(), values.end(), next);
            // next is where the following append starts, and after the last append it is the total
            // count of values appended.
            next += static_cast<double>(n);
            history.append(values.data(), n);
        }
        // Only the last capacity values survive. For example, capacity 5 with appends {4, 0, 9, 1}
        // gives next 14 and kept 5, so want is 9 to 13. Capacity 0 keeps nothing.
        const std::size_t kept = std::min(c.capacity, static_cast<std::size_t>(next));
        std::vector<double> want(kept);
        std::iota(want.begin(), want.end(), next - static_cast<double>(kept));
        EXPECT_EQ(Contents(history), want) << "capacity " << c.capacity << ", " << c.appends.size() << " appends";
    }
}

TEST(SampleHistory, ClearStartsAnew)
{
    qm_protocol::sample_history history(4);
    const std::vector<double> values = {1, 2, 3, 4, 5, 6};
    history.append(values.data(), 3);
    history.clear();
    EXPECT_TRUE(history.empty());
    // Without the clear, capacity 4 would hold 3, 4, 5, 6. Getting only 4, 5, 6 shows nothing from
    // before the clear remains.
    history.append(values.data() + 3, 3);
    EXPECT_EQ(Contents(history), (std::vector<double>{4, 5, 6}));
}
