// Picking the back end at start: headless when no display opens, with one
// log line saying so; the layer then runs on the real clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ui/gtk/start.h"
#include "platform/ui/window.h"

namespace {

using namespace win;

TEST(StartWindowLayer, FallsBackToHeadlessWithOneLineSayingWhy)
{
    struct Case {
        const char* display;  // null: unset
        const char* says;
    };
    for (const Case& c : {Case{nullptr, "headless"}, Case{"", "headless"}, Case{":65000", "headless"}}) {
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        std::vector<std::string> lines;
        EXPECT_EQ(StartWindowLayer([&](const std::string& l) { lines.push_back(l); }), "headless");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        // A real clock: a timer fires after real time.
        const uint64_t t0 = GetTickCount64();
        bool fired = false;
        HWND none;
        static bool* s_fired;
        s_fired = &fired;
        SetTimer(none, 0, 30, [](HWND, UINT, UINT_PTR, DWORD) { *s_fired = true; });
        EXPECT_TRUE(PumpUntil([&] { return fired; }, 5000));
        EXPECT_GE(GetTickCount64() - t0, 25u);
        Shutdown();
    }
    unsetenv("DISPLAY");
}

}  // namespace
