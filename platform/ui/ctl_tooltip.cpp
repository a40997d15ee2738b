// "tooltips_class32": tracking tooltips whose text comes from the tool or
// from TTN_GETDISPINFOW, placed at the tracked point inside the work area.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ctl_internal.h"

namespace win::ctl {

namespace {

constexpr int kBorder = 1, kPadX = 3, kPadY = 1;
constexpr size_t kMaxForeignText = 65535;

struct Tool {
    UINT flags = 0;
    HWND hwnd;
    UINT_PTR id = 0;
    RECT rect;
    bool callback = false;
    std::string text;
    LPARAM lParam = 0;
};

struct Tip {
    std::vector<Tool> tools;
    HFONT font = nullptr;
    int maxWidth = -1;
    bool active = true;
    bool tracking = false;
    HWND trackHwnd;
    UINT_PTR trackId = 0;
    POINT trackPos;
    std::string shown;
    COLORREF bk = CLR_INVALID, fg = CLR_INVALID;
};

Tool* FindTool(Tip& s, HWND hwnd, UINT_PTR id)
{
    for (auto& t : s.tools)
        if (t.hwnd == hwnd && t.id == id) return &t;
    return nullptr;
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
    if (tool.hwnd) SendMessage(tool.hwnd, WM_NOTIFY, tool.id, reinterpret_cast<LPARAM>(&di));
    if (!di.lpszText || di.lpszText == LPSTR_TEXTCALLBACK) return {};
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
    RECT r{0, 0, s.maxWidth >= 0 ? std::max(s.maxWidth, 1) : 0, 0};
    DrawText(dc, text, &r, TextFormat(s, h) | DT_CALCRECT);
    DeleteDC(dc);
    return {r.right - r.left, r.bottom - r.top};
}

void Hide(HWND h)
{
    if (!IsWindowVisible(h)) return;
    Tip* s = Get<Tip>(h);
    if (s && s->trackHwnd) {
        NMHDR hdr{h, s->trackId, TTN_POP};
        SendMessage(s->trackHwnd, WM_NOTIFY, s->trackId, reinterpret_cast<LPARAM>(&hdr));
    }
    if (IsWindow(h)) ShowWindow(h, SW_HIDE);
}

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

// Shows (or refreshes) the tracked tool's tip; hides it when its text is empty.
void Update(HWND h)
{
    Tip* s = Get<Tip>(h);
    if (!s || !s->tracking || !s->active) return;
    Tool* tool = FindTool(*s, s->trackHwnd, s->trackId);
    if (!tool) return Hide(h);
    const Tool copy = *tool;
    std::string text = QueryText(h, copy);
    if (!(s = Get<Tip>(h)) || !s->tracking) return;
    if (text.empty()) return Hide(h);
    s->shown = std::move(text);
    const SIZE t = TextBox(*s, h, s->shown);
    RECT r{0, 0, t.cx, t.cy};
    SendMessage(h, TTM_ADJUSTRECT, 1, reinterpret_cast<LPARAM>(&r));
    const SIZE size{r.right - r.left, r.bottom - r.top};
    const POINT p = Place(copy, s->trackPos, size);
    const bool wasVisible = IsWindowVisible(h);
    NMHDR hdr{h, copy.id, TTN_SHOW};
    LRESULT placed = 0;
    if (!wasVisible && copy.hwnd) placed = SendMessage(copy.hwnd, WM_NOTIFY, copy.id, reinterpret_cast<LPARAM>(&hdr));
    if (!IsWindow(h)) return;
    UINT flags = SWP_NOACTIVATE | SWP_SHOWWINDOW;
    if (placed) flags |= SWP_NOMOVE;  // the owner put it where it wants it
    SetWindowPos(h, HWND_TOPMOST, p.x, p.y, size.cx, size.cy, flags);
    InvalidateRect(h, nullptr, true);
}

void Paint(HWND h, Tip& s)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT c;
    GetClientRect(h, &c);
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
    SendMessage(h, TTM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&t));
    DrawText(dc, s.shown, &t, TextFormat(s, h));
    EndPaint(h, &ps);
}

LRESULT TooltipProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Tip* s = Get<Tip>(h);
    if (!s && msg != WM_NCCREATE) return DefWindowProc(h, msg, wParam, lParam);
    switch (msg) {
    case WM_NCCREATE:
        Attach<Tip>(h);
        return DefWindowProc(h, msg, wParam, lParam);
    case WM_NCDESTROY: Detach<Tip>(h); return 0;
    case WM_PAINT: Paint(h, *s); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT:
        s->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(s->font);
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
        if (Tool* old = FindTool(*s, t.hwnd, t.id))
            *old = t;
        else
            s->tools.push_back(t);
        return 1;
    }
    case TTM_DELTOOLW: {
        const auto* ti = reinterpret_cast<const TTTOOLINFO*>(lParam);
        if (!ti) return 0;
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
        if (s->tracking && s->trackHwnd == ti->hwnd && s->trackId == ti->uId && IsWindowVisible(h)) Update(h);
        return 0;
    }
    case TTM_GETTOOLCOUNT: return static_cast<LRESULT>(s->tools.size());
    case TTM_TRACKACTIVATE: {
        const auto* ti = reinterpret_cast<const TTTOOLINFO*>(lParam);
        if (!ti) return 0;
        if (wParam) {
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
    case TTM_UPDATE: Update(h); return 0;
    case TTM_POP:
        Hide(h);
        if ((s = Get<Tip>(h))) s->tracking = false;
        return 0;
    case TTM_ACTIVATE:
        s->active = wParam != 0;
        if (!s->active) Hide(h);
        return 0;
    case TTM_SETMAXTIPWIDTH: {
        const int old = s->maxWidth;
        s->maxWidth = static_cast<int>(lParam);
        return old;
    }
    case TTM_GETMAXTIPWIDTH: return s->maxWidth;
    case TTM_SETTIPBKCOLOR: s->bk = static_cast<COLORREF>(wParam); return 0;
    case TTM_SETTIPTEXTCOLOR: s->fg = static_cast<COLORREF>(wParam); return 0;
    case TTM_ADJUSTRECT: {
        auto* r = reinterpret_cast<RECT*>(lParam);
        if (!r) return 0;
        const int dx = kBorder + kPadX, dy = kBorder + kPadY;
        if (wParam)
            InflateRect(r, dx, dy);
        else
            InflateRect(r, -dx, -dy);
        return 1;
    }
    default: return DefWindowProc(h, msg, wParam, lParam);
    }
}

}  // namespace

void RegisterTooltip() { RegisterOne(TOOLTIPS_CLASS, TooltipProc, CS_DBLCLKS, IDC_ARROW); }

}  // namespace win::ctl
