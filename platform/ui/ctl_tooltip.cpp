// "tooltips_class32": tracking tooltips whose text comes from the tool or
// from TTN_GETDISPINFOW, placed at the tracked point inside the work area;
// and hover tips, shown when the mouse rests on a tool (mouse messages come
// relayed by the owner or, for TTF_SUBCLASS tools, by the layer itself).
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ctl_internal.h"
#include "wm_internal.h"

namespace win::ctl {

namespace {

// Room between text and window edge on each side: a 50 x 14 text box becomes a 58 x 18 window
// through TTM_ADJUSTRECT.
constexpr int kBorder = 1, kPadX = 3, kPadY = 1;
// The most bytes read from a text pointer the owner supplies outside szText.
constexpr size_t kMaxForeignText = 65535;
constexpr UINT kInitialMs = 500;
// Added to the cursor's y so a hover tip does not cover the pointer.
constexpr int kCursorHeight = 20;  // a hover tip shows below the pointer
// kCheckTimer polls every kCheckMs whether the mouse is still on the hovered tool, since it may
// leave without a relayed move.
enum : UINT_PTR { kInitialTimer = 1, kPopTimer = 2, kCheckTimer = 3 };
constexpr UINT kCheckMs = 100;

// A tool is identified by hwnd and id together; hwnd also receives its notifications and rect is
// in hwnd's client coordinates.
struct Tool {
    UINT flags = 0;
    HWND hwnd;
    UINT_PTR id = 0;
    RECT rect;
    bool callback = false;
    std::string text;
    LPARAM lParam = 0;
};

// One tip window serves all its tools and shows one text at a time: that of the tracked tool or of
// the hovered one.
struct Tip {
    std::vector<Tool> tools;
    HFONT font = nullptr;
    // -1 keeps text on one line; zero or more wraps it at that width.
    int maxWidth = -1;
    bool active = true;
    bool tracking = false;
    HWND trackHwnd;
    UINT_PTR trackId = 0;
    POINT trackPos;
    std::string shown;
    HWND shownHwnd;  // the tool whose text is shown
    UINT_PTR shownId = 0;
    COLORREF bk = CLR_INVALID, fg = CLR_INVALID;
    // Hover: the tool under the mouse; `blocked` after a click or the
    // automatic pop, until the mouse leaves that tool.
    bool hovering = false, hoverShown = false, blocked = false;
    HWND hoverHwnd;
    UINT_PTR hoverId = 0;
    // Defaults of 500 ms before showing and 5000 ms before the automatic pop; TTM_SETDELAYTIME
    // changes them.
    UINT initialMs = kInitialMs, autopopMs = kInitialMs * 10;
};

// Tools with TTF_SUBCLASS: their window's mouse messages reach the tip.
std::multimap<uint64_t, uint64_t>& Subclassed()
{
    // A function-local static shared by every tip: window ids map to tip ids, and one window may
    // feed several tips.
    static std::multimap<uint64_t, uint64_t> m;  // tool window -> tooltip
    return m;
}

// Linear search; TTM_ADDTOOLW replaces a tool with the same pair, so at most one matches.
Tool* FindTool(Tip& s, HWND hwnd, UINT_PTR id)
{
    for (auto& t : s.tools)
        if (t.hwnd == hwnd && t.id == id) return &t;
    return nullptr;
}

// The window whose mouse messages tell when the mouse is on the tool.
HWND ToolWindow(const Tool& t)
{
    return (t.flags & TTF_IDISHWND) ? HWND(t.id) : t.hwnd;
}

bool IsOver(const Tool& t, HWND w, POINT client)
{
    // Tracking tools never count as hovered; a TTF_IDISHWND tool covers the whole window its id
    // names.
    if (t.flags & TTF_TRACK) return false;
    if (t.flags & TTF_IDISHWND) return w == HWND(t.id);
    return w == t.hwnd && PtInRect(&t.rect, client);
}

Tool* ToolAt(Tip& s, HWND w, POINT client)
{
    for (auto& t : s.tools)
        if (IsOver(t, w, client)) return &t;
    return nullptr;
}

void Unsubclass(HWND tip, const Tool& t)
{
    if (!(t.flags & TTF_SUBCLASS)) return;
    // Removes one entry for this tip only, matching the single entry TTM_ADDTOOLW adds per
    // subclassing tool.
    auto [from, to] = Subclassed().equal_range(ToolWindow(t).id);
    for (auto it = from; it != to; ++it)
        if (it->second == tip.id) {
            Subclassed().erase(it);
            return;
        }
}

// The tool's text now; asks the owner when it is a callback. Never trusts
// the owner's pointer beyond its terminator or a sane length.
std::string QueryText(HWND h, const Tool& tool)
{
    if (!tool.callback) return tool.text;
    NMTTDISPINFO di;
    di.hdr.hwndFrom = h;
    di.hdr.idFrom = tool.id;
    di.hdr.code = TTN_GETDISPINFOW;
    di.lpszText = di.szText;
    di.uFlags = tool.flags;
    di.lParam = tool.lParam;
    // The owner's handler may destroy the tip or change its tools, which is why callers pass a
    // copy of the tool and fetch the state again afterwards.
    if (tool.hwnd) SendMessage(tool.hwnd, WM_NOTIFY, tool.id, reinterpret_cast<LPARAM>(&di));
    if (!di.lpszText || di.lpszText == LPSTR_TEXTCALLBACK) return {};
    // Text left in the in-struct buffer is forced to end inside it; a pointer elsewhere is read up
    // to kMaxForeignText bytes.
    if (di.lpszText >= di.szText && di.lpszText < di.szText + sizeof di.szText) {
        di.szText[sizeof di.szText - 1] = '\0';
        return std::string(di.lpszText);
    }
    return std::string(di.lpszText, strnlen(di.lpszText, kMaxForeignText));
}

UINT TextFormat(const Tip& s, HWND h)
{
    UINT f = DT_LEFT | DT_NOPREFIX;
    f |= s.maxWidth >= 0 ? DT_WORDBREAK : DT_SINGLELINE;
    (void)h;
    return f;
}

SIZE TextBox(const Tip& s, HWND h, const std::string& text)
{
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, FontOr(s.font));
    // A width of 0 with DT_SINGLELINE measures the natural line; a maximum width of 0 is raised to
    // 1 so wrapping still has a width.
    RECT r{0, 0, s.maxWidth >= 0 ? std::max(s.maxWidth, 1) : 0, 0};
    DrawText(dc, text, &r, TextFormat(s, h) | DT_CALCRECT);
    DeleteDC(dc);
    return {r.right - r.left, r.bottom - r.top};
}

void Hide(HWND h)
{
    // Hiding a hidden tip sends no TTN_POP; the owner's handler may destroy the tip, hence the
    // IsWindow check.
    if (!IsWindowVisible(h)) return;
    Tip* s = Get<Tip>(h);
    if (s && s->shownHwnd) {
        NMHDR hdr{h, s->shownId, TTN_POP};
        SendMessage(s->shownHwnd, WM_NOTIFY, s->shownId, reinterpret_cast<LPARAM>(&hdr));
    }
    if (IsWindow(h)) ShowWindow(h, SW_HIDE);
}

// Keeps the tip inside the work area of the nearest monitor: right edge 1920, x 1900 and width 100
// give x 1820; a tip larger than the area ends up at its left or top edge, checked last.
POINT Place(const Tool& tool, POINT at, SIZE size)
{
    POINT p = at;
    (void)tool;
    MONITORINFO mi;
    if (GetMonitorInfo(MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &mi)) {
        const RECT& w = mi.rcWork;
        if (p.x + size.cx > w.right) p.x = w.right - size.cx;
        if (p.x < w.left) p.x = w.left;
        if (p.y + size.cy > w.bottom) p.y = w.bottom - size.cy;
        if (p.y < w.top) p.y = w.top;
    }
    return p;
}

// A tool's tip is shown only while it is still the tracked or the hovered tool.
bool Wanted(const Tip& s, const Tool& t)
{
    return (s.tracking && s.trackHwnd == t.hwnd && s.trackId == t.id) ||
           (s.hovering && s.hoverHwnd == t.hwnd && s.hoverId == t.id);
}

// Shows (or refreshes) a tool's tip at `at`; hides it when its text is empty.
void Show(HWND h, const Tool& copy, POINT at)
{
    Tip* s = Get<Tip>(h);
    // The text is asked for before anything else, since the owner's reply can change the state;
    // the tip is shown only if that tool is still wanted.
    std::string text = QueryText(h, copy);
    if (!(s = Get<Tip>(h)) || !Wanted(*s, copy)) return;
    if (text.empty()) return Hide(h);
    if (IsWindowVisible(h) && (s->shownHwnd != copy.hwnd || s->shownId != copy.id)) {
        Hide(h);  // another tool's tip goes first
        if (!(s = Get<Tip>(h))) return;
    }
    s->shown = std::move(text);
    s->shownHwnd = copy.hwnd;
    s->shownId = copy.id;
    const SIZE t = TextBox(*s, h, s->shown);
    RECT r{0, 0, t.cx, t.cy};
    // Grows the text box by the border and padding to the window's size.
    SendMessage(h, TTM_ADJUSTRECT, 1, reinterpret_cast<LPARAM>(&r));
    const SIZE size{r.right - r.left, r.bottom - r.top};
    const POINT p = Place(copy, at, size);
    const bool wasVisible = IsWindowVisible(h);
    NMHDR hdr{h, copy.id, TTN_SHOW};
    LRESULT placed = 0;
    // TTN_SHOW goes only when the tip becomes visible; a nonzero reply means the owner has moved
    // the tip itself, so it is not moved here.
    if (!wasVisible && copy.hwnd) placed = SendMessage(copy.hwnd, WM_NOTIFY, copy.id, reinterpret_cast<LPARAM>(&hdr));
    if (!IsWindow(h)) return;
    UINT flags = SWP_NOACTIVATE | SWP_SHOWWINDOW;
    if (placed) flags |= SWP_NOMOVE;  // the owner put it where it wants it
    // Shown topmost without taking activation from the owner's window.
    SetWindowPos(h, HWND_TOPMOST, p.x, p.y, size.cx, size.cy, flags);
    InvalidateRect(h, nullptr, true);
}

// Shows (or refreshes) the tracked tool's tip.
void Update(HWND h)
{
    // Only a tracking, active tip shows anything; a tracked tool that was deleted hides it.
    Tip* s = Get<Tip>(h);
    if (!s || !s->tracking || !s->active) return;
    Tool* tool = FindTool(*s, s->trackHwnd, s->trackId);
    if (!tool) return Hide(h);
    Show(h, *tool, s->trackPos);
}

void EndHover(HWND h)
{
    Tip* s = Get<Tip>(h);
    if (!s || !s->hovering) return;
    KillTimer(h, kInitialTimer);
    KillTimer(h, kPopTimer);
    KillTimer(h, kCheckTimer);
    const bool shown = s->hoverShown;
    // The tip is hidden only if the hover showed it, so a shown tracked tip is left alone.
    s->hovering = s->hoverShown = s->blocked = false;
    if (shown) Hide(h);
}

// Whether the mouse is still on the hovered tool.
bool StillOver(HWND h, Tip& s)
{
    Tool* t = FindTool(s, s.hoverHwnd, s.hoverId);
    if (!t) return false;
    POINT at;
    GetCursorPos(&at);
    const HWND under = WindowFromPoint(at);
    // A pointer resting on the tip's own window still counts as over the tool.
    if (under == h) return true;  // on the tip itself
    POINT c = at;
    ScreenToClient(under, &c);
    return IsOver(*t, under, c);
}

void Relay(HWND h, const MSG& m)
{
    Tip* s = Get<Tip>(h);
    // Mouse events are ignored while inactive or tracking.
    if (!s || !s->active || s->tracking) return;
    switch (m.message) {
    case WM_MOUSEMOVE: {
        const POINT c{GET_X_LPARAM(m.lParam), GET_Y_LPARAM(m.lParam)};
        Tool* t = ToolAt(*s, m.hwnd, c);
        if (!t) return EndHover(h);
        if (s->hovering && s->hoverHwnd == t->hwnd && s->hoverId == t->id) {
            // Resting counts from the last move.
            if (!s->hoverShown && !s->blocked) SetTimer(h, kInitialTimer, s->initialMs);
            return;
        }
        const HWND toolHwnd = t->hwnd;
        const UINT_PTR toolId = t->id;
        // EndHover may send TTN_POP to the owner, so the state is fetched again before the new
        // tool is taken.
        EndHover(h);
        if (!(s = Get<Tip>(h))) return;
        s->hovering = true;
        s->hoverHwnd = toolHwnd;
        s->hoverId = toolId;
        SetTimer(h, kInitialTimer, s->initialMs);
        SetTimer(h, kCheckTimer, kCheckMs);
        return;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MOUSEWHEEL:
        // A click or wheel hides a hover tip and blocks it until the mouse moves to another tool.
        if (!s->hovering) return;
        KillTimer(h, kInitialTimer);
        KillTimer(h, kPopTimer);
        s->blocked = true;
        if (s->hoverShown) {
            s->hoverShown = false;
            Hide(h);
        }
        return;
    default:
        return;
    }
}

void OnHoverTimer(HWND h, Tip& s, UINT_PTR id)
{
    if (!s.hovering) {
        KillTimer(h, id);
        return;
    }
    // The check timer keeps running while hovering; the other two fire once.
    if (id == kCheckTimer) {
        if (!StillOver(h, s)) EndHover(h);
        return;
    }
    KillTimer(h, id);
    if (id == kPopTimer) {
        s.blocked = true;
        if (s.hoverShown) {
            s.hoverShown = false;
            Hide(h);
        }
        return;
    }
    // With the defaults the tip shows 500 ms after the last move and pops 5000 ms after showing.
    if (id != kInitialTimer || s.blocked || s.hoverShown) return;
    if (!StillOver(h, s)) return EndHover(h);
    Tool* t = FindTool(s, s.hoverHwnd, s.hoverId);
    if (!t) return EndHover(h);
    // Copied because Show may let the owner change the tool list.
    const Tool copy = *t;
    POINT at;
    GetCursorPos(&at);
    at.y += kCursorHeight;
    Show(h, copy, at);
    Tip* now = Get<Tip>(h);
    // The pop timer starts only if this tool's tip really became visible.
    if (!now || !IsWindowVisible(h) || now->shownHwnd != copy.hwnd || now->shownId != copy.id) return;
    now->hoverShown = true;
    SetTimer(h, kPopTimer, now->autopopMs);
}

void Paint(HWND h, Tip& s, HDC dc, RECT c)
{
    // CLR_INVALID means the system tooltip colours; the frame is drawn in the text colour.
    const COLORREF bk = s.bk != CLR_INVALID ? s.bk : GetSysColor(COLOR_INFOBK);
    const COLORREF fg = s.fg != CLR_INVALID ? s.fg : GetSysColor(COLOR_INFOTEXT);
    FillColor(dc, c, bk);
    HBRUSH frame = CreateSolidBrush(fg);
    FrameRect(dc, &c, frame);
    DeleteObject(frame);
    SelectObject(dc, FontOr(s.font));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, fg);
    RECT t = c;
    // Shrinks the client area by the border and padding to the text box.
    SendMessage(h, TTM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&t));
    DrawText(dc, s.shown, &t, TextFormat(s, h));
}

// A tip is drawn when it shows: a new font or state repaints nothing.
constexpr CommonMessages<Tip> kCommon{.paint = Paint, .repaint = Repaint::None};

LRESULT TooltipProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Tip* s = Get<Tip>(h);
    if (!s) return CommonProc(h, msg, wParam, lParam, kCommon);
    switch (msg) {
    case WM_NCDESTROY:
        // Drops every subclass entry pointing at this tip before CommonProc deletes its state.
        std::erase_if(Subclassed(), [&](const auto& e) { return e.second == h.id; });
        return CommonProc(h, msg, wParam, lParam, kCommon);
    case WM_TIMER:
        OnHoverTimer(h, *s, wParam);
        return 0;
    case TTM_RELAYEVENT:
        if (const auto* m = reinterpret_cast<const MSG*>(lParam)) Relay(h, *m);
        return 0;
    case TTM_SETDELAYTIME: {
        // The low word is read signed; a negative value restores the defaults, and TTDT_AUTOMATIC
        // sets the pop to ten times the delay: 300 gives 300 and 3000 ms.
        const int v = static_cast<int16_t>(LOWORD(static_cast<uint64_t>(lParam)));
        const UINT ms = v < 0 ? kInitialMs : static_cast<UINT>(v);
        switch (wParam) {
        case TTDT_AUTOMATIC:
            s->initialMs = ms, s->autopopMs = ms * 10;
            break;
        case TTDT_INITIAL:
            s->initialMs = ms;
            break;
        case TTDT_AUTOPOP:
            s->autopopMs = v < 0 ? kInitialMs * 10 : ms;
            break;
        default:
            break;
        }
        return 0;
    }
    case TTM_GETDELAYTIME:
        // Kinds other than TTDT_AUTOPOP and TTDT_INITIAL read as 0.
        return wParam == TTDT_AUTOPOP ? s->autopopMs : wParam == TTDT_INITIAL ? s->initialMs : 0;
    case TTM_ADDTOOLW: {
        const auto* ti = reinterpret_cast<const TTTOOLINFO*>(lParam);
        if (!ti) return 0;
        Tool t;
        t.flags = ti->uFlags;
        t.hwnd = ti->hwnd;
        t.id = ti->uId;
        t.rect = ti->rect;
        t.callback = ti->lpszText == LPSTR_TEXTCALLBACK;
        if (!t.callback && ti->lpszText) t.text = ti->lpszText;
        t.lParam = ti->lParam;
        // An existing tool with the same hwnd and id is replaced after its subclass entry is
        // removed, so each tool has at most one entry.
        if (Tool* old = FindTool(*s, t.hwnd, t.id)) {
            Unsubclass(h, *old);
            *old = t;
        } else {
            s->tools.push_back(t);
        }
        if (t.flags & TTF_SUBCLASS) Subclassed().emplace(ToolWindow(t).id, h.id);
        return 1;
    }
    case TTM_DELTOOLW: {
        const auto* ti = reinterpret_cast<const TTTOOLINFO*>(lParam);
        if (!ti) return 0;
        if (Tool* old = FindTool(*s, ti->hwnd, ti->uId)) Unsubclass(h, *old);
        // Hover ends before the tool is erased so the hover state never names a missing tool.
        if (s->hovering && s->hoverHwnd == ti->hwnd && s->hoverId == ti->uId) {
            EndHover(h);
            if (!(s = Get<Tip>(h))) return 0;
        }
        std::erase_if(s->tools, [&](const Tool& t) { return t.hwnd == ti->hwnd && t.id == ti->uId; });
        if (s->tracking && s->trackHwnd == ti->hwnd && s->trackId == ti->uId) {
            s->tracking = false;
            Hide(h);
        }
        return 0;
    }
    case TTM_NEWTOOLRECTW:
    case TTM_UPDATETIPTEXTW: {
        const auto* ti = reinterpret_cast<const TTTOOLINFO*>(lParam);
        Tool* t = ti ? FindTool(*s, ti->hwnd, ti->uId) : nullptr;
        if (!t) return 0;
        if (msg == TTM_NEWTOOLRECTW) {
            t->rect = ti->rect;
            return 0;
        }
        t->callback = ti->lpszText == LPSTR_TEXTCALLBACK;
        t->text = !t->callback && ti->lpszText ? ti->lpszText : "";
        // A visible tracked tip is refreshed with the new text; a hovered one keeps its text until
        // shown again.
        if (s->tracking && s->trackHwnd == ti->hwnd && s->trackId == ti->uId && IsWindowVisible(h)) Update(h);
        return 0;
    }
    case TTM_GETTOOLCOUNT:
        return static_cast<LRESULT>(s->tools.size());
    case TTM_TRACKACTIVATE: {
        const auto* ti = reinterpret_cast<const TTTOOLINFO*>(lParam);
        if (!ti) return 0;
        if (wParam) {
            // Tracking starts only for a tool that exists; deactivating affects only the tool
            // being tracked.
            if (!FindTool(*s, ti->hwnd, ti->uId)) return 0;
            s->tracking = true;
            s->trackHwnd = ti->hwnd;
            s->trackId = ti->uId;
            Update(h);
        } else if (s->tracking && s->trackHwnd == ti->hwnd && s->trackId == ti->uId) {
            Hide(h);
            if ((s = Get<Tip>(h))) s->tracking = false;
        }
        return 0;
    }
    case TTM_TRACKPOSITION: {
        // Screen coordinates, stored for the next Update; a visible tracked tip moves at once and
        // keeps its size.
        s->trackPos = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (s->tracking && IsWindowVisible(h)) {
            Tool* t = FindTool(*s, s->trackHwnd, s->trackId);
            RECT wr;
            GetWindowRect(h, &wr);
            const POINT p = Place(t ? *t : Tool{}, s->trackPos, {wr.right - wr.left, wr.bottom - wr.top});
            SetWindowPos(h, HWND_TOPMOST, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
        }
        return 0;
    }
    case TTM_UPDATE:
        Update(h);
        return 0;
    case TTM_POP:
        Hide(h);
        if ((s = Get<Tip>(h))) {
            s->tracking = false;
            // A popped hover tip stays blocked until the mouse leaves its tool.
            if (s->hoverShown) s->hoverShown = false, s->blocked = true;
        }
        return 0;
    case TTM_ACTIVATE:
        s->active = wParam != 0;
        if (!s->active) {
            EndHover(h);
            Hide(h);
        }
        return 0;
    case TTM_SETMAXTIPWIDTH: {
        const int old = s->maxWidth;
        // Returns the previous width; the new one applies when the next text is measured.
        s->maxWidth = static_cast<int>(lParam);
        return old;
    }
    case TTM_GETMAXTIPWIDTH:
        return s->maxWidth;
    case TTM_SETTIPBKCOLOR:
        s->bk = static_cast<COLORREF>(wParam);
        return 0;
    case TTM_SETTIPTEXTCOLOR:
        s->fg = static_cast<COLORREF>(wParam);
        return 0;
    case TTM_ADJUSTRECT: {
        auto* r = reinterpret_cast<RECT*>(lParam);
        if (!r) return 0;
        const int dx = kBorder + kPadX, dy = kBorder + kPadY;
        // Nonzero wParam grows a text rectangle to the window's; zero shrinks a window rectangle
        // to the text's.
        if (wParam)
            InflateRect(r, dx, dy);
        else
            InflateRect(r, -dx, -dy);
        return 1;
    }
    default:
        return CommonProc(h, msg, wParam, lParam, kCommon);
    }
}

}  // namespace

void RegisterTooltip()
{
    // Registered with CS_DBLCLKS and the arrow cursor.
    RegisterOne(TOOLTIPS_CLASS, TooltipProc, CS_DBLCLKS, IDC_ARROW);
}

}  // namespace win::ctl

namespace win {

void RelayMouseToTips(const MSG& m)
{
    // Only mouse messages, from WM_MOUSEMOVE to WM_MOUSEWHEEL, on a real window are relayed.
    if (m.message < WM_MOUSEMOVE || m.message > WM_MOUSEWHEEL || !m.hwnd) return;
    auto& subclassed = ctl::Subclassed();
    if (subclassed.empty()) return;
    // The tips are collected first since a relayed event may reach foreign code that destroys a
    // tip and changes the map.
    std::vector<HWND> tips;
    auto [from, to] = subclassed.equal_range(m.hwnd.id);
    for (auto it = from; it != to; ++it)
        tips.push_back(HWND(it->second));
    for (HWND tip : tips)
        if (IsWindow(tip)) SendMessage(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
}

}  // namespace win
