// Sending and posting, the message loop on the GLib main context, timers,
// modal loops, and the exception boundary around every window procedure.
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "platform/ui/input.h"
#include "wm_internal.h"

namespace win {

namespace {

// SetTimer raises shorter periods to this; internal timers are raised only to 1 ms.
constexpr UINT kMinTimerMs = 10;

// A filter window accepts itself and its descendants, and a range of 0 to 0 accepts every message.
bool Matches(HWND msgHwnd, UINT message, HWND filter, UINT min, UINT max)
{
    if (filter && msgHwnd != filter && !IsChild(filter, msgHwnd)) return false;
    if (min == 0 && max == 0) return true;
    return message >= min && message <= max;
}

// The message's answer after its procedure threw.
LRESULT FailedResult(HWND hwnd, UINT msg)
{
    switch (msg) {
    case WM_CREATE: return -1;  // creation fails
    case WM_NCCREATE: return 0;
    case WM_PAINT: ValidateRect(hwnd, nullptr); return 0;  // no endless repaint
    default: return 0;
    }
}

// Runs SendMessage calls from other threads on this thread in arrival order. The lock is released
// while the procedure runs so it can post or send; the result is stored under the lock before
// waiters are woken.
void RunSent()
{
    auto& st = S();
    for (;;) {
        std::shared_ptr<SentRecord> rec;
        {
            std::lock_guard lock(st.queueMutex);
            if (st.sent.empty()) return;
            rec = st.sent.front();
            st.sent.pop_front();
        }
        LRESULT r = SendNow(rec->msg.hwnd, rec->msg.message, rec->msg.wParam, rec->msg.lParam);
        {
            std::lock_guard lock(st.queueMutex);
            rec->result = r;
            rec->done = true;
        }
        st.sentDone.notify_all();
    }
}

// Depth first, a parent before its children. A hidden window hides its whole subtree; children are
// searched even when the parent is outside the filter.
HWND FindPaint(Window& w, HWND filter)
{
    if (!(w.style & WS_VISIBLE)) return nullptr;
    if (!cairo_region_is_empty(w.update) && (!filter || w.hwnd == filter || IsChild(filter, w.hwnd))) return w.hwnd;
    for (HWND c : w.children)
        if (Window* k = Find(c))
            if (HWND h = FindPaint(*k, filter)) return h;
    return nullptr;
}

TimerRecord* FindTimer(HWND hwnd, UINT_PTR id)
{
    for (auto& t : S().timers)
        if (t.hwnd == hwnd && t.id == id) return &t;
    return nullptr;
}

// The earliest due time of all timers of all windows, or nothing when there are none.
std::optional<uint64_t> NextDue()
{
    std::optional<uint64_t> due;
    for (auto& t : S().timers)
        if (!due || t.due < *due) due = t.due;
    return due;
}

// Only wakes the context, and is removed after firing once.
gboolean WakeOnly(gpointer) { return G_SOURCE_REMOVE; }

// Waits until something may be ready: a post, a due timer or `limit`.
void Wait(std::optional<uint64_t> limit)
{
    auto& st = S();
    auto due = NextDue();
    // The caller's limit wins when it comes before the next timer.
    if (limit && (!due || *limit < *due)) due = limit;
    {
        std::lock_guard lock(st.queueMutex);
        if (!st.posted.empty() || !st.sent.empty() || st.quit) return;
    }
    // No timer and no limit: blocks until a post, a send or PostQuitMessage wakes the context.
    if (!due) {
        g_main_context_iteration(st.context, TRUE);
        return;
    }
    Clock& clock = st.backend->GetClock();
    uint64_t now = clock.NowMs();
    // Already due: one non-blocking iteration runs pending GLib sources without waiting.
    if (*due <= now) {
        g_main_context_iteration(st.context, FALSE);
        return;
    }
    // When the clock's IdleUntil answers true, no real waiting follows.
    if (clock.IdleUntil(*due)) {
        g_main_context_iteration(st.context, FALSE);
        return;
    }
    // The timeout is capped at 2^30 ms; the source is destroyed after the iteration, also when a
    // post woke it early, so no old timeouts pile up.
    GSource* src = g_timeout_source_new(static_cast<guint>(std::min<uint64_t>(*due - now, 1u << 30)));
    g_source_set_callback(src, WakeOnly, nullptr, nullptr);
    g_source_attach(src, st.context);
    g_main_context_iteration(st.context, TRUE);
    g_source_destroy(src);
    g_source_unref(src);
}

// Letters with Ctrl give control codes 1 to 26 (Ctrl+C gives 3), otherwise Shift or Caps Lock (but
// not both) gives the capital. Shift with a digit indexes the string, so Shift+2 gives '@'; keys
// not listed give 0, and no WM_CHAR is made.
UINT VkToChar(UINT vk)
{
    auto& st = S();
    const bool shift = st.keys[VK_SHIFT] & 0x80;
    const bool ctrl = st.keys[VK_CONTROL] & 0x80;
    const bool caps = st.keys[VK_CAPITAL] & 1;
    if (vk >= 'A' && vk <= 'Z') {
        if (ctrl) return vk - 'A' + 1;
        return (shift != caps) ? vk : vk - 'A' + 'a';
    }
    if (vk >= '0' && vk <= '9') return shift ? static_cast<UINT>(")!@#$%^&*("[vk - '0']) : vk;
    switch (vk) {
    case VK_SPACE: return ' ';
    case VK_RETURN: return '\r';
    case VK_BACK: return 8;
    case VK_TAB: return '\t';
    case VK_ESCAPE: return 0x1B;
    default: return 0;
    }
}

}  // namespace

// No exception leaves a procedure: it is reported with the message and window id, and FailedResult
// gives the answer. A null procedure answers 0.
LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (!proc) return 0;
    try {
        return proc(hwnd, msg, wParam, lParam);
    } catch (const std::exception& e) {
        ReportError(fmt::format("window procedure failed on message 0x{:04X} of window {:016X}: {}", msg, hwnd.id,
                                e.what()));
    } catch (...) {
        ReportError(fmt::format("window procedure failed on message 0x{:04X} of window {:016X}: unknown exception",
                                msg, hwnd.id));
    }
    return FailedResult(hwnd, msg);
}

// The record FindShared returns is held for the whole call; an unknown handle answers 0.
LRESULT SendNow(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto keep = FindShared(hwnd);
    if (!keep) return 0;
    return CallProc(keep->proc, hwnd, msg, wParam, lParam);
}

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    return CallProc(proc, hwnd, msg, wParam, lParam);
}

// On the owner thread the procedure runs at once. From another thread the request is queued, the
// owner's context woken, and the caller blocks until RunSent on the owner thread marks it done;
// the window is checked under the same lock that queues the request.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (!IsInitialized()) return 0;
    if (OnOwnerThread()) return SendNow(hwnd, msg, wParam, lParam);
    auto& st = S();
    auto rec = std::make_shared<SentRecord>();
    rec->msg = {hwnd, msg, wParam, lParam, 0, {}};
    std::unique_lock lock(st.queueMutex);
    if (!st.live.count(hwnd.id)) return 0;
    st.sent.push_back(rec);
    g_main_context_wakeup(st.context);
    st.sentDone.wait(lock, [&] { return rec->done; });
    return rec->result;
}

// A null hwnd makes a thread message; a window that is gone makes the post fail. Posts keep their
// order.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (!IsInitialized()) return false;
    auto& st = S();
    {
        std::lock_guard lock(st.queueMutex);
        if (hwnd && !st.live.count(hwnd.id)) return false;
        st.posted.push_back({hwnd, msg, wParam, lParam, 0, {}});
    }
    g_main_context_wakeup(st.context);
    return true;
}

// Stamps the time and cursor at posting and does not check the window; PeekMessage drops the
// message if the window is gone by then.
void PostInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto& st = S();
    MSG m{hwnd, msg, wParam, lParam, GetTickCount(), st.cursor};
    {
        std::lock_guard lock(st.queueMutex);
        st.posted.push_back(m);
    }
    g_main_context_wakeup(st.context);
}

// A flag, not a queued message, so posts sent before and after it are still handled first; a
// second call replaces the exit code.
void PostQuitMessage(int exitCode)
{
    auto& st = S();
    {
        std::lock_guard lock(st.queueMutex);
        st.quit = true;
        st.quitCode = exitCode;
    }
    g_main_context_wakeup(st.context);
}

// Order: cross-thread sends run, then posts in order (skipping ones outside the filter), then
// WM_QUIT whatever the filter, then WM_PAINT, then WM_TIMER. Paint and timer messages are made on
// demand, so they never overtake a post.
bool PeekMessage(MSG* out, HWND filter, UINT min, UINT max, UINT remove)
{
    auto& st = S();
    RunSent();
    {
        std::lock_guard lock(st.queueMutex);
        for (auto it = st.posted.begin(); it != st.posted.end();) {
            if (it->hwnd && !st.live.count(it->hwnd.id)) {
                it = st.posted.erase(it);  // its window is gone
                continue;
            }
            if (Matches(it->hwnd, it->message, filter, min, max)) {
                *out = *it;
                // Messages from PostMessage carry no time or point and get those of retrieval; an
                // input posted at (0, 0) also gets the current cursor.
                if (out->time == 0) out->time = static_cast<DWORD>(st.backend->GetClock().NowMs());
                if (out->pt == POINT{}) out->pt = st.cursor;
                if (remove & PM_REMOVE) st.posted.erase(it);
                return true;
            }
            ++it;
        }
        if (st.quit) {
            *out = {nullptr, WM_QUIT, static_cast<WPARAM>(st.quitCode), 0, GetTickCount(), st.cursor};
            if (remove & PM_REMOVE) st.quit = false;
            return true;
        }
    }
    // WM_PAINT is never removed: it comes back until the procedure validates the window's update
    // region.
    if ((min == 0 && max == 0) || (WM_PAINT >= min && WM_PAINT <= max)) {
        for (HWND t : st.topLevels)
            if (Window* w = Find(t))
                if (HWND h = FindPaint(*w, filter)) {
                    *out = {h, WM_PAINT, 0, 0, GetTickCount(), st.cursor};
                    return true;
                }
    }
    // The most overdue timer is chosen, the first in the list on a tie, and lParam carries its
    // TIMERPROC. Example: period 100 and due at 1000, read at 1350, gives one WM_TIMER with the
    // next due at 1450.
    if ((min == 0 && max == 0) || (WM_TIMER >= min && WM_TIMER <= max)) {
        const uint64_t now = st.backend->GetClock().NowMs();
        TimerRecord* best = nullptr;
        for (auto& t : st.timers)
            if (t.due <= now && (!best || t.due < best->due) &&
                (!filter || t.hwnd == filter || IsChild(filter, t.hwnd)))
                best = &t;
        if (best) {
            *out = {best->hwnd, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc), static_cast<DWORD>(now),
                    st.cursor};
            // One message however late it is: the next is a period after this one.
            if (remove & PM_REMOVE) best->due = now + best->period;
            return true;
        }
    }
    return false;
}

// Answers false only for WM_QUIT, waiting whenever nothing is ready.
bool GetMessage(MSG* msg, HWND filter, UINT min, UINT max)
{
    for (;;) {
        if (PeekMessage(msg, filter, min, max, PM_REMOVE)) return msg->message != WM_QUIT;
        Wait(std::nullopt);
    }
}

// WM_CHAR goes to the front of the queue, so it is the next message read, ahead of older posts.
// Only the low 32 bits of lParam are kept, dropping kKeyCharGiven and the character.
bool TranslateMessage(const MSG* msg)
{
    if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return false;
    const bool given = msg->lParam & input::kKeyCharGiven;
    const UINT ch = given ? static_cast<UINT>((msg->lParam >> 32) & 0x1FFFFF) : VkToChar(static_cast<UINT>(msg->wParam));
    if (!ch) return false;
    auto& st = S();
    {
        std::lock_guard lock(st.queueMutex);
        st.posted.push_front({msg->hwnd, WM_CHAR, ch, msg->lParam & 0xFFFFFFFF, msg->time, msg->pt});
    }
    return true;
}

// The current message is saved and restored, so a nested loop inside a handler leaves
// GetMessageTime and GetMessagePos of the outer message intact. The timer's callback is copied
// before the call, since the callback may remove timers and with them the record t points at.
LRESULT DispatchMessage(const MSG* msg)
{
    if (!msg) return 0;
    auto& st = S();
    const MSG saved = st.current;
    st.current = *msg;
    LRESULT r = 0;
    if (msg->message == WM_TIMER) {
        TimerRecord* t = FindTimer(msg->hwnd, msg->wParam);
        if (t && t->internal) {
            auto fn = t->internal;
            try {
                fn();
            } catch (...) {
                ReportError("layer timer failed");
            }
        } else if (t && t->proc) {
            auto proc = t->proc;
            try {
                proc(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
            } catch (const std::exception& e) {
                ReportError(fmt::format("timer procedure failed: {}", e.what()));
            } catch (...) {
                ReportError("timer procedure failed: unknown exception");
            }
        } else if (msg->hwnd && (t || msg->wParam <= 0x7FFF0000)) {
            r = SendNow(msg->hwnd, WM_TIMER, msg->wParam, msg->lParam);
        }
    } else if (msg->hwnd) {
        // Tooltips see the mouse message before the target window does.
        RelayMouseToTips(*msg);
        r = SendNow(msg->hwnd, msg->message, msg->wParam, msg->lParam);
    }
    st.current = saved;
    return r;
}

DWORD GetMessageTime() { return S().current.time; }
POINT GetMessagePos() { return S().current.pt; }

// Answers the exit code carried by WM_QUIT.
int RunMessageLoop()
{
    MSG m;
    while (GetMessage(&m)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    return static_cast<int>(m.wParam);
}

// Ends on EndModalLoop with its result, on the window's destruction with whenDestroyed, or on
// WM_QUIT, which is posted again so the outer loop also stops. The frame lives on this stack and
// is unregistered before returning.
LRESULT RunModalLoop(HWND hwnd, LRESULT whenDestroyed)
{
    auto& st = S();
    ModalFrame frame{hwnd};
    st.modal.push_back(&frame);
    LRESULT result = whenDestroyed;
    MSG m;
    for (;;) {
        if (frame.ended) {
            result = frame.result;
            break;
        }
        if (!Find(hwnd)) break;
        if (!GetMessage(&m)) {
            PostQuitMessage(static_cast<int>(m.wParam));  // for the outer loop
            break;
        }
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
    std::erase(st.modal, &frame);
    return result;
}

// Ends the innermost frame of that window not yet ended, so nested loops on one window end one at
// a time.
bool EndModalLoop(HWND hwnd, LRESULT result)
{
    auto& st = S();
    for (auto it = st.modal.rbegin(); it != st.modal.rend(); ++it)
        if ((*it)->hwnd == hwnd && !(*it)->ended) {
            (*it)->ended = true;
            (*it)->result = result;
            return true;
        }
    return false;
}

// Handles everything ready now without waiting; WM_QUIT is put back and stops the pump.
void PumpPending()
{
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));  // left for the loop that owns it
            return;
        }
        TranslateMessage(&m);
        DispatchMessage(&m);
    }
}

// The deadline uses the back end's clock. A pending quit returns done() at once. Example:
// timeoutMs 0 pumps once, checks done() and otherwise answers false.
bool PumpUntil(const std::function<bool()>& done, uint64_t timeoutMs)
{
    Clock& clock = S().backend->GetClock();
    const uint64_t deadline = clock.NowMs() + timeoutMs;
    for (;;) {
        PumpPending();
        if (done()) return true;
        if (clock.NowMs() >= deadline) return false;
        {
            std::lock_guard lock(S().queueMutex);
            if (S().quit) return done();
        }
        Wait(deadline);
    }
}

// ---- timers ----

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc)
{
    // Window timers are keyed by (hwnd, id); setting one again replaces its period, due time and
    // procedure. A null hwnd takes a fresh id each call. Example: SetTimer(w, 5, 3) gets a 10 ms
    // period and is due 10 ms from now.
    auto& st = S();
    if (hwnd && !Find(hwnd)) return 0;
    if (!hwnd) id = ++st.nextInternalTimer;  // thread timers get an id of their own
    const UINT period = std::max(elapseMs, kMinTimerMs);
    const uint64_t due = st.backend->GetClock().NowMs() + period;
    if (TimerRecord* t = FindTimer(hwnd, id)) {
        t->period = period;
        t->due = due;
        t->proc = proc;
        return hwnd && id == 0 ? 1 : id;
    }
    TimerRecord t;
    t.hwnd = hwnd;
    t.id = id;
    t.period = period;
    t.due = due;
    t.proc = proc;
    st.timers.push_back(t);
    return hwnd && id == 0 ? 1 : id;
}

bool KillTimer(HWND hwnd, UINT_PTR id)
{
    auto& v = S().timers;
    // Internal timers of the window are left alone.
    auto n = std::erase_if(v, [&](const TimerRecord& t) { return t.hwnd == hwnd && t.id == id && !t.internal; });
    return n > 0;
}

// Draws its id from the same counter as thread timers; DispatchMessage runs fn instead of sending
// WM_TIMER.
UINT_PTR SetInternalTimer(HWND hwnd, UINT elapseMs, std::function<void()> fn)
{
    auto& st = S();
    TimerRecord t;
    t.hwnd = hwnd;
    t.id = ++st.nextInternalTimer;
    t.period = std::max<UINT>(elapseMs, 1);
    t.due = st.backend->GetClock().NowMs() + t.period;
    t.internal = std::move(fn);
    st.timers.push_back(t);
    return t.id;
}

void KillInternalTimer(UINT_PTR id)
{
    // Id 0 is ignored.
    if (!id) return;
    std::erase_if(S().timers, [&](const TimerRecord& t) { return t.id == id && t.internal; });
}

void KillWindowTimers(HWND hwnd)
{
    // Removes internal timers of the window too.
    std::erase_if(S().timers, [&](const TimerRecord& t) { return t.hwnd == hwnd; });
}

std::optional<uint64_t> NextTimerDue() { return NextDue(); }

// Cut to 32 bits, so it wraps where GetTickCount64 does not.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
uint64_t GetTickCount64() { return S().backend->GetClock().NowMs(); }

}  // namespace win
