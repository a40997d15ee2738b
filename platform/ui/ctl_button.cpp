// "Button" (push, default push, check box, group box; an icon by
// BM_SETIMAGE) and "Static" (text, icon, rectangles and frames).
#include <algorithm>
#include <string>

#include "ctl_internal.h"
#include "platform/ui/resources.h"

namespace win::ctl {

namespace {

// Pixels between an icon and its text, and between a check box square and its label.
constexpr int kIconGap = 4;
constexpr int kCheckBox = 13;

// Per-window button state, fetched with Get<Button>. Press and capture live apart: capturing lasts
// from mouse down to mouse up, while pressed shows whether the button is drawn sunken at that
// moment.
struct Button {
    HFONT font = nullptr;
    HICON icon = nullptr;  // not owned
    bool pressed = false;
    bool capturing = false;
    bool spaceDown = false;
    bool focused = false;
    UINT check = BST_UNCHECKED;
};

DWORD Style(HWND h)
{
    return static_cast<DWORD>(GetWindowLongPtr(h, GWL_STYLE));
}
DWORD Type(HWND h)
{
    return Style(h) & BS_TYPEMASK;
}
bool IsPush(HWND h)
{
    return Type(h) == BS_PUSHBUTTON || Type(h) == BS_DEFPUSHBUTTON;
}

// Centres icon and text as one block unless align is DT_LEFT. With a 16-pixel icon and 40-pixel
// text, total = 16 + 4 + 40 = 60; in a rect from 0 to 100, x = (0 + 100 - 60) / 2 = 20, so the
// icon is at 20 and the text starts at 40.
void DrawContent(HDC dc, RECT r, const std::string& text, HICON icon, HFONT font, bool enabled, UINT align)
{
    SelectObject(dc, FontOr(font));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    int iw = 0, ih = 0;
    if (icon) GetIconSize(icon, &iw, &ih);
    const SIZE ts = text.empty() ? SIZE{} : MeasureText(font, text);
    const int total = iw + (icon && !text.empty() ? kIconGap : 0) + ts.cx;
    int x = align == DT_LEFT ? r.left : (r.left + r.right - total) / 2;
    if (icon) {
        DrawIconEx(dc, x, (r.top + r.bottom - ih) / 2, icon, 0, 0);
        x += iw + kIconGap;
    }
    if (!text.empty()) {
        // The right edge is kept at least x, so a block wider than the rect never yields an
        // inverted text rectangle.
        RECT t{x, r.top, std::max(x, static_cast<int>(r.right)), r.bottom};
        DrawText(dc, text, &t, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
    }
}

void PaintButton(HWND h, Button& s, HDC dc, RECT c)
{
    const std::string text = GetWindowText(h);
    const bool enabled = IsWindowEnabled(h);
    FillColor(dc, c, GetSysColor(COLOR_BTNFACE));
    switch (Type(h)) {
    case BS_GROUPBOX: {
        SelectObject(dc, FontOr(s.font));
        const SIZE ts = MeasureText(s.font, text);
        // The frame starts half a text line down so the caption sits across its top edge. The
        // caption strip is then filled with the face colour to blank the line behind it.
        RECT frame{c.left, c.top + ts.cy / 2, c.right, c.bottom};
        DrawEdge3d(dc, frame, EDGE_ETCHED);
        if (!text.empty()) {
            RECT t{c.left + 8, c.top, c.left + 8 + ts.cx + 4, c.top + ts.cy};
            FillColor(dc, t, GetSysColor(COLOR_BTNFACE));
            t.left += 2;
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
            DrawText(dc, text, &t, DT_LEFT | DT_SINGLELINE);
        }
        break;
    }
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX: {
        // Centred from c.bottom alone, which relies on the client rectangle starting at 0.
        const int y = (c.bottom - kCheckBox) / 2;
        RECT box{c.left, y, c.left + kCheckBox, y + kCheckBox};
        FillColor(dc, box, GetSysColor(s.pressed ? COLOR_BTNFACE : COLOR_WINDOW));
        DrawEdge3d(dc, box, EDGE_SUNKEN);
        // The tick is seven one-pixel columns, each three pixels tall. Their centres run y+6, 7, 8
        // for i = 0..2, then y+7, 6, 5, 4 for i = 3..6: a short stroke down, then a longer one up.
        if (s.check == BST_CHECKED)
            for (int i = 0; i < 7; ++i) {
                const int cy = i < 3 ? y + 6 + i : y + 8 - (i - 2);
                FillColor(dc, {c.left + 3 + i, cy - 1, c.left + 4 + i, cy + 2}, GetSysColor(COLOR_WINDOWTEXT));
            }
        RECT t{box.right + kIconGap, c.top, c.right, c.bottom};
        DrawContent(dc, t, text, s.icon, s.font, enabled, DT_LEFT);
        if (s.focused) {
            InflateRect(&t, 1, -1);
            DrawFocusRect(dc, &t);
        }
        break;
    }
    default: {
        RECT r = c;
        // A default push button gets an extra one-pixel black frame, and the rest of its drawing
        // shrinks by one pixel to fit inside it.
        if (Type(h) == BS_DEFPUSHBUTTON) {
            FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            InflateRect(&r, -1, -1);
        }
        DrawEdge3d(dc, r, s.pressed ? EDGE_SUNKEN : EDGE_RAISED);
        RECT inner = r;
        InflateRect(&inner, -3, -3);
        if (s.pressed) OffsetRect(&inner, 1, 1);
        // With BS_ICON and an icon set, the text is dropped so only the icon shows. While pressed,
        // the content is already shifted one pixel down and right.
        DrawContent(dc, inner, (Style(h) & BS_ICON) && s.icon ? std::string() : text, s.icon, s.font, enabled,
                    DT_CENTER);
        if (s.focused) {
            RECT f = r;
            InflateRect(&f, -4, -4);
            DrawFocusRect(dc, &f);
        }
        break;
    }
    }
}

// An auto check box flips its check before BN_CLICKED goes out, so a parent that reads BM_GETCHECK
// sees the new value. Any value other than BST_CHECKED becomes BST_CHECKED.
void Click(HWND h)
{
    if (Button* s = Get<Button>(h); s && Type(h) == BS_AUTOCHECKBOX) {
        s->check = s->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        InvalidateRect(h, nullptr, false);
    }
    Command(h, BN_CLICKED);
}

// Repaints only on a real change, so repeated mouse moves inside the button cost nothing.
void SetPressed(HWND h, Button& s, bool on)
{
    if (s.pressed == on) return;
    s.pressed = on;
    InvalidateRect(h, nullptr, false);
}

constexpr CommonMessages<Button> kButton{.paint = PaintButton};

LRESULT ButtonProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Button* s = Get<Button>(h);
    // Messages that arrive while the window has no Button state go to CommonProc.
    if (!s) return CommonProc(h, msg, wParam, lParam, kButton);
    switch (msg) {
    case WM_STYLECHANGED:
        InvalidateRect(h, nullptr, false);
        return 0;
    case WM_GETDLGCODE:
        if (Type(h) == BS_GROUPBOX) return DLGC_STATIC;
        if (IsPush(h)) return DLGC_BUTTON | (Type(h) == BS_DEFPUSHBUTTON ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
        return DLGC_BUTTON;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        // Losing focus cancels a space-bar press without a click.
        if (!s->focused) {
            s->spaceDown = false;
            SetPressed(h, *s, false);
        }
        InvalidateRect(h, nullptr, false);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (Type(h) == BS_GROUPBOX) return 0;
        if (GetFocus() != h) SetFocus(h);
        // The state is fetched again after SetFocus, and handling stops if the window no longer
        // has one.
        if (!(s = Get<Button>(h))) return 0;
        s->capturing = true;
        SetCapture(h);
        SetPressed(h, *s, true);
        return 0;
    case WM_MOUSEMOVE:
        // While captured, pressed follows whether the pointer is inside the client area. Dragging
        // out and releasing therefore gives no click.
        if (s->capturing) {
            RECT c;
            GetClientRect(h, &c);
            SetPressed(h, *s, PtInRect(&c, {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}));
        }
        return 0;
    case WM_LBUTTONUP: {
        if (!s->capturing) return 0;
        // Only a release while still pressed counts as a click.
        const bool was = s->pressed;
        s->capturing = false;
        SetPressed(h, *s, false);
        ReleaseCapture();
        if (was) Click(h);
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Capture taken by another window ends the press without a click.
        if (HwndFrom(lParam) != h && s->capturing) {
            s->capturing = false;
            SetPressed(h, *s, false);
        }
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_SPACE && Type(h) != BS_GROUPBOX) {
            s->spaceDown = true;
            SetPressed(h, *s, true);
        }
        return 0;
    case WM_KEYUP:
        // A key up clicks only after a space down seen here. Focus loss clears spaceDown, so a key
        // up arriving after focus moves is ignored.
        if (wParam == VK_SPACE && s->spaceDown) {
            s->spaceDown = false;
            SetPressed(h, *s, false);
            Click(h);
        }
        return 0;
    case BM_CLICK:
        Click(h);
        return 0;
    case BM_GETCHECK:
        return s->check;
    case BM_SETCHECK:
        s->check = static_cast<UINT>(wParam);
        InvalidateRect(h, nullptr, false);
        return 0;
    case BM_GETSTATE:
        // Combines the check with state bits: checked, pressed and focused gives 1 | 4 | 8 = 13.
        return s->check | (s->pressed ? BST_PUSHED : 0) | (s->focused ? BST_FOCUS : 0);
    case BM_SETSTATE:
        SetPressed(h, *s, wParam != 0);
        return 0;
    case BM_SETSTYLE: {
        const DWORD st = Style(h);
        // Replaces only the low 16 style bits, where the BS_* values live, and keeps the upper
        // window-style bits. A non-zero lParam asks for a repaint.
        SetWindowLongPtr(h, GWL_STYLE, (st & ~0xFFFFu) | (static_cast<DWORD>(wParam) & 0xFFFF));
        if (lParam) InvalidateRect(h, nullptr, false);
        return 0;
    }
    case BM_SETIMAGE: {
        // Bitmaps are ignored and answer 0. The previous icon is returned, and neither icon is
        // owned by the button.
        if (wParam != IMAGE_ICON) return 0;
        HICON old = s->icon;
        s->icon = reinterpret_cast<HICON>(lParam);
        InvalidateRect(h, nullptr, false);
        return reinterpret_cast<LRESULT>(old);
    }
    case BM_GETIMAGE:
        return wParam == IMAGE_ICON ? reinterpret_cast<LRESULT>(s->icon) : 0;
    default:
        return CommonProc(h, msg, wParam, lParam, kButton);
    }
}

// ---- Static ----

struct Static {
    HFONT font = nullptr;
    HICON icon = nullptr;  // not owned
};

void PaintStatic(HWND h, Static& s, HDC dc, RECT c)
{
    const DWORD style = Style(h);
    const DWORD type = style & SS_TYPEMASK;
    // The face fill comes first, so rectangles, frames and text all draw over a cleared client
    // area.
    FillColor(dc, c, GetSysColor(COLOR_BTNFACE));
    switch (type) {
    case SS_BLACKRECT:
        FillColor(dc, c, GetSysColor(COLOR_WINDOWFRAME));
        break;
    case SS_GRAYRECT:
        FillColor(dc, c, GetSysColor(COLOR_BTNSHADOW));
        break;
    case SS_WHITERECT:
        FillColor(dc, c, GetSysColor(COLOR_BTNHIGHLIGHT));
        break;
    case SS_BLACKFRAME:
    case SS_GRAYFRAME:
    case SS_WHITEFRAME: {
        // The frame brush is made for this paint and deleted right after use.
        const int color = type == SS_BLACKFRAME  ? COLOR_WINDOWFRAME
                          : type == SS_GRAYFRAME ? COLOR_BTNSHADOW
                                                 : COLOR_BTNHIGHLIGHT;
        HBRUSH b = CreateSolidBrush(GetSysColor(color));
        FrameRect(dc, &c, b);
        DeleteObject(b);
        break;
    }
    case SS_ICON:
        if (s.icon) {
            int w = 0, hh = 0;
            GetIconSize(s.icon, &w, &hh);
            const bool centre = style & SS_CENTERIMAGE;
            // The icon is drawn at the top left unless SS_CENTERIMAGE is set. Centring uses
            // c.right and c.bottom as the size, again relying on a client origin of 0.
            DrawIconEx(dc, centre ? (c.right - w) / 2 : 0, centre ? (c.bottom - hh) / 2 : 0, s.icon, 0, 0);
        }
        break;
    default: {
        SelectObject(dc, FontOr(s.font));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(IsWindowEnabled(h) ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
        UINT f = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
        // SS_SIMPLE, SS_LEFTNOWORDWRAP or SS_CENTERIMAGE draw one line, centred vertically only
        // with SS_CENTERIMAGE. Every other text type wraps at words.
        if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP || (style & SS_CENTERIMAGE))
            f |= DT_SINGLELINE | ((style & SS_CENTERIMAGE) ? DT_VCENTER : 0);
        else
            f |= DT_WORDBREAK;
        if (style & SS_NOPREFIX) f |= DT_NOPREFIX;
        DrawText(dc, GetWindowText(h), &c, f);
        break;
    }
    }
    // The sunken edge is drawn last, over whatever content the type painted.
    if (style & SS_SUNKEN) DrawEdge3d(dc, c, EDGE_SUNKEN);
}

constexpr CommonMessages<Static> kStatic{.paint = PaintStatic};

LRESULT StaticProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Static* s = Get<Static>(h);
    if (!s) return CommonProc(h, msg, wParam, lParam, kStatic);
    switch (msg) {
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case WM_LBUTTONUP:
        // A click is reported only with SS_NOTIFY, and it fires on button up without any capture.
        if (Style(h) & SS_NOTIFY) Command(h, STN_CLICKED);
        return 0;
    case STM_SETICON:
    case STM_SETIMAGE: {
        if (msg == STM_SETIMAGE && wParam != IMAGE_ICON) return 0;
        HICON old = s->icon;
        // STM_SETICON carries the icon in wParam. STM_SETIMAGE carries it in lParam, with the
        // image type in wParam.
        s->icon = reinterpret_cast<HICON>(msg == STM_SETICON ? static_cast<LPARAM>(wParam) : lParam);
        InvalidateRect(h, nullptr, false);
        return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETICON:
    case STM_GETIMAGE:
        return reinterpret_cast<LRESULT>(s->icon);
    default:
        return CommonProc(h, msg, wParam, lParam, kStatic);
    }
}

}  // namespace

void RegisterButtonAndStatic()
{
    // Only Button asks for CS_DBLCLKS, so a fast second click arrives as WM_LBUTTONDBLCLK and
    // presses like a normal mouse down.
    RegisterOne(WC_BUTTON, ButtonProc, CS_DBLCLKS, IDC_ARROW);
    RegisterOne(WC_STATIC, StaticProc, 0, IDC_ARROW);
}

}  // namespace win::ctl
