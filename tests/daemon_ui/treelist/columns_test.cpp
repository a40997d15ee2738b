// Column widths: weighted sharing, locks, minimums, order and positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>

#include "daemon_ui/treelist/column_layout.h"

namespace {

using namespace treelist;

TreeListColumnInfo Weighted(int weight = 1)
{
    TreeListColumnInfo ci;
    ci.mask = 0x9000000D;  // the dialog's mask: fmt, text, weight, marked, owner-draw
    ci.width = weight;
    return ci;
}

int Sum(const ColumnLayout& l)
{
    int s = 0;
    for (uint32_t c = 0; c < l.Count(); ++c)
        s += l.Column(c).width;
    return s;
}

TEST(ColumnLayout, SixWeightedColumnsStayEqualAndFillTheWidth)
{
    ColumnLayout l;
    l.SetClientWidth(600);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(l.Insert(i, Weighted()), i);
    for (int w : {600, 601, 605, 599, 500, 333, 1000, 97, 1283, 777, 778, 779, 600}) {
        SCOPED_TRACE(w);
        l.SetClientWidth(w);
        int lo = INT_MAX, hi = 0;
        for (uint32_t c = 0; c < 6; ++c) {
            lo = std::min<int>(lo, l.Column(c).width);
            hi = std::max<int>(hi, l.Column(c).width);
            EXPECT_EQ(l.Column(c).ownerDraw, 0);
        }
        EXPECT_LE(hi - lo, 1);
        EXPECT_EQ(Sum(l), w);
        // Positions: the columns cover the client width exactly.
        EXPECT_EQ(l.Left()[l.Count()], w);
        EXPECT_EQ(l.Left()[l.Count() + 1], w + 1);
    }
}

TEST(ColumnLayout, ThirtyThirdColumnAndDeletion)
{
    ColumnLayout l;
    l.SetClientWidth(2000);
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(l.Insert(i, Weighted()), i);
    EXPECT_EQ(l.Insert(32, Weighted()), -1);
    EXPECT_EQ(l.Left()[32], 2000);
    EXPECT_EQ(l.Left()[33], 2001);  // past a 33-entry table
    EXPECT_FALSE(l.Delete(0));      // column 0 only when it is the last
    EXPECT_FALSE(l.Delete(32));
    EXPECT_TRUE(l.Delete(5));
    EXPECT_EQ(l.Count(), 31u);
    EXPECT_EQ(Sum(l), 2000);  // its width went to the variable columns
    while (l.Count() > 1)
        ASSERT_TRUE(l.Delete(l.Count() - 1));
    EXPECT_TRUE(l.Delete(0));
    EXPECT_EQ(l.Count(), 0u);
}

TEST(ColumnLayout, FixedLockedAndAllLockedWidths)
{
    ColumnLayout l;
    l.SetClientWidth(500);
    TreeListColumnInfo fixed;
    fixed.mask = TVCF_WIDTH;
    fixed.width = 100;
    l.Insert(0, fixed);
    l.Insert(1, Weighted(1));
    l.Insert(2, Weighted(3));
    EXPECT_EQ(l.Column(0).width, 100);
    EXPECT_EQ(l.Column(1).width, 100);
    EXPECT_EQ(l.Column(2).width, 300);
    l.SetClientWidth(900);
    EXPECT_EQ(l.Column(0).width, 100);
    EXPECT_EQ(l.Column(1).width, 200);
    EXPECT_EQ(l.Column(2).width, 600);
    l.Lock(2, true);
    l.SetClientWidth(700);
    EXPECT_EQ(l.Column(2).width, 600);
    EXPECT_EQ(l.Column(1).width, 16);  // nominal 0, raised to its minimum
    // Every variable column locked: nothing is shared, nothing divides by zero.
    l.Lock(1, true);
    l.SetClientWidth(300);
    l.SetClientWidth(1300);
    EXPECT_EQ(l.Column(2).width, 600);
    l.Refit();
    EXPECT_EQ(l.Column(2).width, 600);
}

TEST(ColumnLayout, WidthsAndMinimumsAreClamped)
{
    EXPECT_EQ(ClampWidth(-5), 0);
    EXPECT_EQ(ClampWidth(70000), 32767);
    EXPECT_EQ(MinimumOf(INT_MIN), 32767);
    EXPECT_EQ(MinimumOf(-50), 50);
    ColumnLayout l;
    l.SetClientWidth(400);
    TreeListColumnInfo ci;
    ci.mask = TVCF_WIDTH;
    ci.width = INT_MAX;
    l.Insert(0, ci);
    EXPECT_EQ(l.Column(0).width, 32767);
}

TEST(ColumnLayout, TrackingKeepsBindingMinimumsAndTheConstantTotal)
{
    ColumnLayout l;
    l.SetClientWidth(400);
    TreeListColumnInfo ci = Weighted();
    ci.mask |= TVCF_MINWIDTH;
    ci.minWidth = -50;  // starts at least 50 wide, may be dragged narrower
    l.Insert(0, Weighted());
    l.Insert(1, ci);
    ci.minWidth = 50;
    l.Insert(2, ci);
    l.Insert(3, Weighted());
    EXPECT_GE(l.Column(1).width, 50);
    l.Track(1, 10);
    EXPECT_EQ(l.Column(1).width, 10);
    l.Track(2, 10);
    EXPECT_EQ(l.Column(2).width, 50);
    EXPECT_EQ(Sum(l), 400);

    l.exStyle = TVS_EX_CONSTANTWIDTH;
    int before = Sum(l);
    auto changed = l.Track(0, l.Column(0).width + 30);
    EXPECT_EQ(changed.size(), 2u);
    EXPECT_EQ(Sum(l), before);
    l.Track(1, 5000);  // the next column stops at its binding minimum
    EXPECT_EQ(l.Column(2).width, 50);
    EXPECT_EQ(Sum(l), before);
}

// The dialog's six weighted columns: maximize, drag a divider, restore. The
// columns fill the client on every step and none is below its minimum.
TEST(ColumnLayout, TrackAndShareKeepTheTotal)
{
    const int weights[] = {8, 5, 3, 2, 2, 4};
    const struct {
        const char* what;
        uint32_t column;
        int width;
    } drags[] = {
        {"Address narrowed", 1, 20},         {"Device narrowed", 0, 30},     {"Device widened past all", 0, 5000},
        {"Status widened", 2, 600},          {"EXE (last) narrowed", 5, 10}, {"Address to nothing", 1, 0},
        {"Timeout widened a little", 3, 90},
    };
    for (const auto& drag : drags) {
        SCOPED_TRACE(drag.what);
        ColumnLayout l;
        l.SetClientWidth(600);
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(l.Insert(i, Weighted(weights[i])), i);
        const auto check = [&](const char* step) {
            SCOPED_TRACE(step);
            EXPECT_EQ(Sum(l), l.ClientWidth());
            EXPECT_EQ(l.Left()[l.Count()], l.ClientWidth());  // the header filled
        };
        check("inserted");
        l.SetClientWidth(1260);  // maximized
        check("maximized");
        const int before = l.Column(drag.column).width;
        l.Track(drag.column, drag.width);
        check("dragged");
        if (drag.column == 5) {
            EXPECT_EQ(l.Column(5).width, before);  // nothing to its right: stays
        }
        for (uint32_t c = 0; c < 6; ++c) {
            if (c != drag.column) {
                EXPECT_GE(l.Column(c).width, l.Column(c).minWidth) << c;
            }
        }
        for (int w : {600, 1260, 333, 601, 600}) {
            l.SetClientWidth(w);  // restored, and again
            check("restored");
            for (uint32_t c = 0; c < 6; ++c)
                EXPECT_GE(l.Column(c).width, l.Column(c).minWidth) << c << " at " << w;
        }
    }
}

// Any mix of window sizes and drags: whenever the minimums fit, the columns
// fill the client exactly and none is below its (binding) minimum; when they
// do not fit, every column sits at its minimum.
TEST(ColumnLayout, WidthsFillTheClientWhateverTheOrderOfSizesAndDrags)
{
    ColumnLayout l;
    l.SetClientWidth(500);
    TreeListColumnInfo fixed;
    fixed.mask = TVCF_WIDTH;
    fixed.width = 60;
    for (int i = 0; i < 5; ++i) {
        TreeListColumnInfo ci = Weighted(i + 1);
        ci.mask |= TVCF_MINWIDTH;
        ci.minWidth = 20 + 5 * i;
        l.Insert(i, ci);
    }
    l.Insert(5, fixed);
    uint32_t seed = 12345;
    const auto next = [&](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    int mins = 60;
    for (uint32_t c = 0; c < 5; ++c)
        mins += l.Column(c).minWidth;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        if (next(3) == 0)
            l.SetClientWidth(static_cast<int>(next(1500)));
        else
            l.Track(next(6), static_cast<int>(next(900)));
        const int client = l.ClientWidth();
        for (uint32_t c = 0; c < 5; ++c)
            ASSERT_GE(l.Column(c).width, l.Column(c).minWidth) << c;
        if (client >= mins)
            ASSERT_EQ(Sum(l), client);
        else
            for (uint32_t c = 0; c < 5; ++c)
                ASSERT_EQ(l.Column(c).width, l.Column(c).minWidth) << c;
    }
}

TEST(ColumnLayout, BeginTrackRules)
{
    ColumnLayout l;
    l.SetClientWidth(300);
    l.Insert(0, Weighted());
    l.Insert(1, Weighted());
    EXPECT_TRUE(l.BeginTrackAllowed(0));
    l.exStyle = TVS_EX_NOCOLUMNRESIZE;
    EXPECT_FALSE(l.BeginTrackAllowed(0));
    l.exStyle = TVS_EX_CONSTANTWIDTH;
    l.Lock(1, true);
    EXPECT_FALSE(l.BeginTrackAllowed(0));  // everything to its right is locked
    EXPECT_FALSE(l.BeginTrackAllowed(1));  // locked with a width
    EXPECT_FALSE(l.BeginTrackAllowed(7));
}

TEST(ColumnLayout, OrderArrayRejectionsAndPositions)
{
    ColumnLayout l;
    l.SetClientWidth(300);
    for (int i = 0; i < 3; ++i)
        l.Insert(i, Weighted());
    const uint32_t repeated[] = {0, 1, 1}, outOfRange[] = {0, 1, 3}, notZero[] = {1, 0, 2}, good[] = {0, 2, 1};
    EXPECT_EQ(l.SetOrder(repeated, 3), 0);
    EXPECT_EQ(l.SetOrder(outOfRange, 3), 0);
    EXPECT_EQ(l.SetOrder(notZero, 3), 0);
    EXPECT_EQ(l.SetOrder(good, 2), 0);  // the count must match
    EXPECT_EQ(l.SetOrder(nullptr, 3), 0);
    EXPECT_EQ(l.Order()[1], 1);
    EXPECT_EQ(l.SetOrder(good, 3), 1);
    EXPECT_EQ(l.SetOrder(good, 3), 1);
    EXPECT_EQ(l.Order()[1], 2);
    EXPECT_EQ(l.Column(0).nextDisplayed, 2);
    EXPECT_EQ(l.Column(1).nextDisplayed, 3);
    // Column 0 is one pixel narrower; column 2 now comes before column 1.
    EXPECT_EQ(l.Left()[0], 0);
    EXPECT_EQ(l.Left()[2], l.Column(0).width - 1);
    EXPECT_EQ(l.Left()[1], l.Left()[2] + l.Column(2).width);
}

}  // namespace
