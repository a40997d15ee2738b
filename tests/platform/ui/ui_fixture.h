/*
 * Gives each test a fresh headless back end, two registered window classes ("Rec" and "RecPlain")
 * whose procedure logs every message, and helpers to create windows and search that log.
 * RecordingProc appends each message to g_seen before asking g_hook, so tests can both watch and
 * answer messages. SetUp clears the shared log and hook before installing the back end and
 * registering the classes, and routes layer errors into errors. TearDown clears the hook before
 * Shutdown.
 */
#pragma once
// A headless layer per test, a recording window class and a hook per test.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/gdi.h"
#include "platform/ui/headless/headless.h"
#include "platform/ui/window.h"

namespace uitest {

using namespace win;

// One delivered message, stored in g_seen in arrival order.
struct Seen {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

using Hook = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

// Shared by every window of both classes; tests clear it partway through to look only at what
// follows.
inline std::vector<Seen> g_seen;
// Returning a value answers the message and skips DefWindowProc; std::nullopt lets it fall
// through.
inline Hook g_hook;

inline LRESULT RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    // Logged before the hook runs, so messages the hook answers or throws on still appear.
    g_seen.push_back({h, m, w, l});
    if (g_hook)
        if (auto r = g_hook(h, m, w, l)) return *r;
    return DefWindowProc(h, m, w, l);
}

class UiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        g_hook = nullptr;
        backend = &headless::Install();
        SetErrorSink([this](const std::string& t) { errors.push_back(t); });
        WNDCLASS wc;
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = RecordingProc;
        // Eight extra bytes per window; the window tests expect offset 8 to read 0.
        wc.cbWndExtra = 8;
        wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
        wc.lpszClassName = "Rec";
        ASSERT_NE(RegisterClass(wc), 0);
        // Same procedure and brush, but without CS_DBLCLKS.
        wc.style = 0;
        wc.lpszClassName = "RecPlain";
        ASSERT_NE(RegisterClass(wc), 0);
    }
    void TearDown() override
    {
        g_hook = nullptr;  // it refers to the test's locals, gone by now
        Shutdown();
    }

    // The style argument is ORed in, so every window made here is a visible popup with no owner.
    HWND Top(int x = 100, int y = 100, int cx = 200, int cy = 150, DWORD ex = 0, DWORD style = 0,
             const char* cls = "Rec")
    {
        return CreateWindowEx(ex, cls, "top", WS_POPUP | WS_VISIBLE | style, x, y, cx, cy, nullptr, 0, nullptr);
    }
    // The id becomes the control id that GetDlgItem and GetDlgCtrlID report.
    HWND Child(HWND parent, int x, int y, int cx, int cy, UINT_PTR id = 0, const char* cls = "Rec")
    {
        return CreateWindowEx(0, cls, "", WS_CHILD | WS_VISIBLE, x, y, cx, cy, parent, id, nullptr);
    }
    // Copies of every logged message of one kind, across all windows, in arrival order.
    static std::vector<Seen> Of(UINT msg)
    {
        std::vector<Seen> r;
        for (auto& s : g_seen)
            if (s.msg == msg) r.push_back(s);
        return r;
    }
    // Keeps duplicates and order, so tests can compare exact sequences for one window.
    static std::vector<UINT> MessagesTo(HWND h, std::initializer_list<UINT> only)
    {
        std::vector<UINT> r;
        for (auto& s : g_seen)
            if (s.hwnd == h && std::find(only.begin(), only.end(), s.msg) != only.end()) r.push_back(s.msg);
        return r;
    }

    headless::HeadlessBackend* backend = nullptr;
    std::vector<std::string> errors;
};

}  // namespace uitest
