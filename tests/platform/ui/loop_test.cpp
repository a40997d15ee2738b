// Sent and posted order, timers on virtual time, posts and sends from other
// threads, and nested modal loops.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "tests/common/thread_state.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

using LoopTest = UiTest;

TEST_F(LoopTest, SentMessagesRunAtOnceAndPostedOnesAfterTheCurrentMessage)
{
    HWND h = Top();
    // Dispatches whatever creating the window queued, so the queue is empty before the test
    // starts.
    PumpPending();
    std::vector<std::string> order;
    g_hook = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER + 1) {
            order.push_back("1 begin");
            PostMessage(w, WM_USER + 2);
            SendMessage(w, WM_USER + 3);
            order.push_back("1 end");
        } else if (m == WM_USER + 2) {
            order.push_back("2 posted");
        } else if (m == WM_USER + 3) {
            order.push_back("3 sent");
        }
        return std::nullopt;
    };
    PostMessage(h, WM_USER + 1);
    EXPECT_TRUE(order.empty());  // nothing runs until the loop turns
    PumpPending();
    // The sent message runs inside WM_USER + 1's handler. The posted one waits until that handler
    // returns.
    EXPECT_EQ(order, (std::vector<std::string>{"1 begin", "3 sent", "1 end", "2 posted"}));
}

TEST_F(LoopTest, TimersFireInVirtualTimeOrder)
{
    HWND h = Top();
    PumpPending();
    const uint64_t t0 = GetTickCount64();
    std::vector<std::pair<UINT_PTR, uint64_t>> ticks;
    g_hook = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_TIMER) ticks.emplace_back(w, GetTickCount64() - t0);
        return std::nullopt;
    };
    SetTimer(h, 1, 30);
    SetTimer(h, 2, 50);
    headless::Advance(150);
    // Multiples of 30 and of 50 up to 150. At 150 both timers are due, and id 1 comes first.
    const std::vector<std::pair<UINT_PTR, uint64_t>> want{{1, 30},  {2, 50},  {1, 60},  {1, 90},
                                                          {2, 100}, {1, 120}, {1, 150}, {2, 150}};
    EXPECT_EQ(ticks, want);

    ticks.clear();
    EXPECT_TRUE(KillTimer(h, 1));
    EXPECT_FALSE(KillTimer(h, 1));
    SetTimer(h, 2, 100);  // the same id again: period and due time start over
    headless::Advance(150);
    // Timer 2 was re-set at time 150, so it is due at 250. The advance ends at 300, before the
    // next tick at 350.
    EXPECT_EQ(ticks, (std::vector<std::pair<UINT_PTR, uint64_t>>{{2, 250}}));
    DestroyWindow(h);
    EXPECT_FALSE(NextTimerDue());  // a window's timers go with it
}

TEST_F(LoopTest, ALateTimerFiresOnceAndNeverCatchesUp)
{
    HWND h = Top();
    PumpPending();
    const uint64_t t0 = GetTickCount64();
    std::vector<uint64_t> ticks;
    bool slow = true;
    g_hook = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_TIMER) return std::nullopt;
        ticks.push_back(GetTickCount64() - t0);
        // Only the first tick moves the clock, from 100 to 450, which skips the due times 200, 300
        // and 400.
        if (std::exchange(slow, false)) backend->Virtual()->Set(GetTickCount64() + 350);  // a slow handler
        return 0;
    };
    SetTimer(h, 9, 100);
    headless::Advance(500);
    // Three periods passed during the slow one: a single late tick, then a period after it.
    EXPECT_EQ(ticks, (std::vector<uint64_t>{100, 450}));
    headless::Advance(100);
    // The next tick is one period after the late one: 450 + 100.
    EXPECT_EQ(ticks, (std::vector<uint64_t>{100, 450, 550}));

    // Three periods late without a pump: still one message.
    ticks.clear();
    backend->Virtual()->Set(GetTickCount64() + 1000);
    PumpPending();
    EXPECT_EQ(ticks.size(), 1u);
}

TEST_F(LoopTest, APostFromAnotherThreadWakesTheLoop)
{
    HWND h = Top();
    std::thread::id handledOn;
    // Set by the WM_USER + 3 handler, so it only turns true once RunMessageLoop is dispatching.
    std::atomic<bool> looping{false};
    g_hook = [&](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER + 1) PostQuitMessage(static_cast<int>(w));
        if (m == WM_USER + 2) {
            handledOn = std::this_thread::get_id();
            return 42;
        }
        if (m == WM_USER + 3) looping = true;
        return std::nullopt;
    };
    LRESULT sent = 0;
    bool deadPost = true;
    const pid_t loopThread = qmtest::ThisThread();
    PostMessage(h, WM_USER + 3);  // handled once the loop runs
    std::thread other([&] {
        // The loop runs and waits in GLib for what comes next.
        while (!looping.load() || !qmtest::Sleeping(loopThread))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sent = SendMessage(h, WM_USER + 2);  // handled on the window thread
        // A handle no window has: the post fails and returns false.
        deadPost = PostMessage(HWND(999999), WM_USER);
        // The handler quits with wParam 7, which becomes RunMessageLoop's return value.
        PostMessage(h, WM_USER + 1, 7);
    });
    const int code = RunMessageLoop();  // blocks in the GLib loop until the post
    other.join();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(sent, 42);
    // The cross-thread send was handled on the loop's thread, not on the sender's.
    EXPECT_EQ(handledOn, std::this_thread::get_id());
    EXPECT_FALSE(deadPost);
}

TEST_F(LoopTest, PostsToAWindowDestroyedBeforeTheyRunAreDropped)
{
    HWND h = Top();
    ASSERT_TRUE(PostMessage(h, WM_USER + 5));
    DestroyWindow(h);
    g_seen.clear();
    PumpPending();
    // The post was accepted, but destroying the window removes it before it can be dispatched.
    EXPECT_TRUE(Of(WM_USER + 5).empty());
}

TEST_F(LoopTest, ANestedModalLoopKeepsDispatchingTimersAndPosts)
{
    HWND h = Top();
    HWND dlg = Top(10, 10, 50, 50);
    PumpPending();
    int ticks = 0;
    bool postSeenInside = false;
    bool inModal = false;
    LRESULT modalResult = 0;
    g_hook = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (w == h && m == WM_USER) {
            PostMessage(h, WM_USER + 1);
            SetTimer(dlg, 1, 100);
            inModal = true;
            // The nested loop must still dispatch h's posted WM_USER + 1 and dlg's timer until
            // EndModalLoop is called.
            modalResult = RunModalLoop(dlg);
            inModal = false;
            PostQuitMessage(3);
        } else if (w == h && m == WM_USER + 1) {
            postSeenInside = inModal;
        } else if (w == dlg && m == WM_TIMER) {
            // The third tick, at 300 virtual ms, ends the modal loop with 99.
            if (++ticks == 3) EndModalLoop(dlg, 99);
        }
        return std::nullopt;
    };
    const uint64_t t0 = GetTickCount64();
    PostMessage(h, WM_USER);
    // Quit code 3 is posted only after the modal loop returns.
    EXPECT_EQ(RunMessageLoop(), 3);
    EXPECT_EQ(modalResult, 99);
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(postSeenInside);
    EXPECT_EQ(GetTickCount64() - t0, 300u);  // the virtual clock moved to each timer
}

TEST_F(LoopTest, AModalLoopEndsWhenItsWindowIsDestroyedOrOnQuit)
{
    HWND dlg = Top();
    g_hook = [&](HWND w, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_USER) DestroyWindow(w);
        return std::nullopt;
    };
    PostMessage(dlg, WM_USER);
    // The second argument is returned when the loop's window is destroyed before the loop ends.
    EXPECT_EQ(RunModalLoop(dlg, -5), -5);

    HWND other = Top();
    PostQuitMessage(4);
    // A pending quit ends the modal loop with its given value and stays in the queue.
    EXPECT_EQ(RunModalLoop(other, -6), -6);
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));  // the quit is left for the outer loop
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 4u);
}

TEST(LoopRealClockTest, TimersWakeTheLoopOnTheRealClock)
{
    // This test has no fixture: the backend runs on the real clock, and Shutdown tears it down at
    // the end.
    headless::Install({.virtualClock = false});
    WNDCLASS wc;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        // Quits with the timer id, so RunMessageLoop returns 6.
        if (m == WM_TIMER) PostQuitMessage(static_cast<int>(w));
        return DefWindowProc(h, m, w, l);
    };
    wc.lpszClassName = "T";
    RegisterClass(wc);
    HWND h = CreateWindowEx(0, "T", "", WS_POPUP, 0, 0, 10, 10, nullptr, 0, nullptr);
    const uint64_t t0 = GetTickCount64();
    SetTimer(h, 6, 30);
    EXPECT_EQ(RunMessageLoop(), 6);
    // The real clock must have moved at least the 30 ms period.
    EXPECT_GE(GetTickCount64() - t0, 30u);
    Shutdown();
}

TEST_F(LoopTest, PumpUntilWaitsOnTheClock)
{
    HWND h = Top();
    bool fired = false;
    g_hook = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m == WM_TIMER) fired = true;
        return std::nullopt;
    };
    SetTimer(h, 1, 200);
    // The timer is due at 200 ms, so a 100 ms limit ends before it fires and the call returns
    // false.
    EXPECT_FALSE(PumpUntil([&] { return fired; }, 100));
    // With a 1000 ms limit the timer fires and the predicate turns true.
    EXPECT_TRUE(PumpUntil([&] { return fired; }, 1000));
}

}  // namespace
}  // namespace uitest
