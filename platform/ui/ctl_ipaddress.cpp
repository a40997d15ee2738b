// "SysIPAddress32": four fields of 0-255 (or a set range); a blank field
// reads as 0. A field entered (focus from another control, click, arrow
// keys, moving on) is selected, so typed digits replace it; "." and a full
// field move on.
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "ctl_internal.h"

namespace win::ctl {

namespace {

// The state of one control: each field's digits as text, where an empty string is a blank field
// and a filled one never has a leading zero, since Parse and Clamp rewrite it through
// std::to_string.
struct Ip {
    std::array<std::string, 4> fields;
    // Inclusive per-field range, changed only by IPM_SETRANGE; Clamp pulls text into it whenever a
    // field is written.
    std::array<int, 4> lo{0, 0, 0, 0}, hi{255, 255, 255, 255};
    // The field that takes keys, kept in 0..3 by SetField.
    int field = 0;
    HFONT font = nullptr;
    bool focused = false;
    bool selected = false;  // the current field's text is selected: a digit replaces it
    bool advanced = false;  // the field was entered by a full one before it: a "." is swallowed
};

// Repaints, then tells the notify target which field changed; a blank field is reported as -1
// rather than 0.
void Changed(HWND h, int field)
{
    InvalidateRect(h, nullptr, false);
    Ip* s = Get<Ip>(h);
    if (!s) return;
    NMIPADDRESS nm;
    nm.iField = field;
    nm.iValue = s->fields[static_cast<size_t>(field)].empty() ? -1 : std::stoi(s->fields[static_cast<size_t>(field)]);
    Notify(h, nm.hdr, IPN_FIELDCHANGED);
    // The IPN_FIELDCHANGED handler may destroy the control, so EN_CHANGE is sent only while the
    // window still exists.
    if (IsWindow(h)) Command(h, EN_CHANGE);
}

// Keeps a field inside its range.
void Clamp(Ip& s, int f)
{
    // Blank fields stay blank; otherwise the text is rewritten from the clamped number, e.g. "300"
    // with range 0-255 becomes "255".
    auto& t = s.fields[static_cast<size_t>(f)];
    if (t.empty()) return;
    const int v = std::stoi(t);
    const int c = std::clamp(v, s.lo[static_cast<size_t>(f)], s.hi[static_cast<size_t>(f)]);
    t = std::to_string(c);
}

// Moving to a field always clears `advanced`, so a "." swallowed by Advance applies only to the
// very next key; indexes past either end stop at field 0 or 3.
void SetField(HWND h, Ip& s, int f, bool select = true)
{
    s.field = std::clamp(f, 0, 3);
    s.selected = select;
    s.advanced = false;
    InvalidateRect(h, nullptr, false);
}

// A full field moves on by itself; the "." a user types after it belongs to it.
void Advance(HWND h, Ip& s)
{
    SetField(h, s, s.field + 1);
    s.advanced = true;
}

// Blank fields give empty parts, so an all-blank control reads as "...".
std::string Text(const Ip& s)
{
    return s.fields[0] + "." + s.fields[1] + "." + s.fields[2] + "." + s.fields[3];
}

// "a.b.c.d" with blank or numeric fields; anything else is refused.
bool Parse(Ip& s, std::string_view in)
{
    // Fields are built in a local array, so a refused string leaves the control unchanged.
    std::array<std::string, 4> f;
    size_t k = 0;
    for (char c : in) {
        if (c == '.') {
            if (++k > 3) return false;
        } else if (c >= '0' && c <= '9' && f[k].size() < 3) {
            // A fourth digit in one field falls to the refusing branch below, as does any
            // character other than a digit or ".".
            f[k].push_back(c);
        } else {
            return false;
        }
    }
    for (auto& t : f)
        if (!t.empty()) t = std::to_string(std::stoi(t));
    s.fields = f;
    for (int i = 0; i < 4; ++i)
        Clamp(s, i);
    return true;
}

void OnChar(HWND h, Ip& s, uint32_t ch)
{
    // Both flags are consumed by every key, so each branch that keeps them must restore them
    // itself.
    auto& t = s.fields[static_cast<size_t>(s.field)];
    const bool selected = std::exchange(s.selected, false);
    const bool advanced = std::exchange(s.advanced, false);
    if (ch >= '0' && ch <= '9') {
        if (selected) {
            t.clear();
        } else if (t.size() >= 3 || t == "0") {
            if (s.field == 3) return;
            SetField(h, s, s.field + 1);
            return OnChar(h, s, ch);
        }
        t.push_back(static_cast<char>(ch));
        const int f = s.field;
        Clamp(s, f);
        const int v = std::stoi(t);
        // Moves on once no further digit could stay in range: with the range 0-255, "3" stays but
        // "30" advances since 300 > 255, and "25" stays since 250 <= 255.
        if ((t.size() >= 3 || v * 10 > s.hi[static_cast<size_t>(f)]) && f < 3) Advance(h, s);
        Changed(h, f);
        return;
    }
    if (ch == '.' || ch == ' ') {
        // The "." typed right after an automatic move is swallowed and the new field keeps its
        // selection.
        if (advanced) {
            s.selected = selected;
            return;
        }
        // A "." or space moves on only from a filled field before the last; otherwise it is
        // ignored and the selection survives.
        if (!t.empty() && s.field < 3) return SetField(h, s, s.field + 1);
        s.selected = selected;
        return;
    }
    if (ch == 8) {
        // Backspace on a selected field clears the whole field in one step.
        if (selected && !t.empty()) {
            t.clear();
            Changed(h, s.field);
            return;
        }
        if (t.empty()) {
            if (s.field == 0) return;
            // From a blank field, Backspace steps back unselected and deletes the previous field's
            // last digit in the same keystroke; in field 0 it does nothing.
            SetField(h, s, s.field - 1, false);
        }
        auto& cur = s.fields[static_cast<size_t>(s.field)];
        if (cur.empty()) return;
        cur.pop_back();
        Changed(h, s.field);
    }
}

void Paint(HWND h, Ip& s, HDC dc, RECT c)
{
    const bool enabled = IsWindowEnabled(h);
    FillColor(dc, c, GetSysColor(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
    SelectObject(dc, FontOr(s.font));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    // Each field gets a quarter of the width, with its dot drawn 6 px wide centred on the boundary
    // to the next slot.
    const int slot = c.right / 4;
    const int th = FontHeight(s.font);
    for (int i = 0; i < 4; ++i) {
        RECT r{i * slot, 0, (i + 1) * slot, c.bottom};
        DrawText(dc, s.fields[static_cast<size_t>(i)], &r, DT_CENTER | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        if (i < 3) {
            RECT d{(i + 1) * slot - 3, 0, (i + 1) * slot + 3, c.bottom};
            DrawText(dc, ".", &d, DT_CENTER | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        if (s.focused && i == s.field) {
            const std::string& t = s.fields[static_cast<size_t>(i)];
            const int w = MeasureText(s.font, t).cx;
            // The right edge of the centred text: with a slot of 40 px and text 16 px wide in
            // field 1, x is 40 + 28 = 68, the caret's column.
            const int x = i * slot + (slot + w) / 2;
            if (s.selected && !t.empty()) {
                // The selected field: highlighted, as typing replaces it.
                FillColor(dc, {x - w - 1, (c.bottom - th) / 2, x + 1, (c.bottom + th) / 2},
                          GetSysColor(COLOR_HIGHLIGHT));
                SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
                DrawText(dc, t, &r, DT_CENTER | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
                SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            } else {
                // Unselected, the focused field shows a 1 px caret after its text.
                FillColor(dc, {x, (c.bottom - th) / 2, x + 1, (c.bottom + th) / 2}, GetSysColor(COLOR_WINDOWTEXT));
            }
        }
    }
}

// The address is the control's own text.
constexpr CommonMessages<Ip> kCommon{
    .paint = Paint, .ownText = true, .creationText = [](Ip& s, const char* text) { Parse(s, text); }};

LRESULT IpProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Before WM_NCCREATE has made the state, every message goes to CommonProc, which creates it.
    Ip* s = Get<Ip>(h);
    if (!s) return CommonProc(h, msg, wParam, lParam, kCommon);
    switch (msg) {
    case WM_GETDLGCODE:
        return DLGC_WANTCHARS | DLGC_WANTARROWS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        s->focused = msg == WM_SETFOCUS;
        // Entering the control from another enters its first field; the
        // keyboard coming back from nowhere (the window active again, a box
        // ended) finds the field it left.
        if (s->focused && wParam) SetField(h, *s, 0);
        InvalidateRect(h, nullptr, false);
        Command(h, s->focused ? EN_SETFOCUS : EN_KILLFOCUS);
        return 0;
    case WM_LBUTTONDOWN: {
        if (GetFocus() != h) SetFocus(h);
        // SetFocus runs WM_SETFOCUS and its EN_SETFOCUS notification, which may destroy the
        // control, so the state is fetched again.
        if (!(s = Get<Ip>(h))) return 0;
        RECT c;
        GetClientRect(h, &c);
        // Picks the quarter under the pointer: width 160 and x 95 give 380 / 160 = field 2; a
        // zero-width control divides by 1 instead.
        SetField(h, *s, GET_X_LPARAM(lParam) * 4 / std::max(1, static_cast<int>(c.right)));
        return 0;
    }
    case WM_CHAR:
        OnChar(h, *s, static_cast<uint32_t>(wParam));
        return 0;
    case WM_KEYDOWN:
        switch (wParam) {
        case VK_LEFT:
            SetField(h, *s, s->field - 1);
            break;
        case VK_RIGHT:
            SetField(h, *s, s->field + 1);
            break;
        case VK_HOME:
            SetField(h, *s, 0);
            break;
        case VK_END:
            SetField(h, *s, 3);
            break;
        case VK_DELETE:
            if (!s->fields[static_cast<size_t>(s->field)].empty()) {
                s->fields[static_cast<size_t>(s->field)].clear();
                Changed(h, s->field);
            }
            break;
        default:
            break;
        }
        return 0;
    case WM_PASTE: {
        if (!OpenClipboard(h)) return 0;
        auto text = GetClipboardText();
        CloseClipboard();
        if (!text) return 0;
        std::string t = *text;
        // Spaces and line breaks are removed before parsing; anything else that Parse refuses
        // leaves the address as it was.
        t.erase(std::remove_if(t.begin(), t.end(), [](char ch) { return ch == ' ' || ch == '\r' || ch == '\n'; }),
                t.end());
        if (Parse(*s, t)) Changed(h, s->field);
        return 0;
    }
    case WM_SETTEXT: {
        // A null text sets all fields blank; the result is 1 only if the text parsed.
        const bool ok = Parse(*s, lParam ? reinterpret_cast<const char*>(lParam) : "");
        InvalidateRect(h, nullptr, false);
        return ok ? 1 : 0;
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(Text(*s).size());
    case WM_GETTEXT: {
        if (!wParam || !lParam) return 0;
        const std::string t = Text(*s);
        // Copies at most wParam - 1 bytes and a terminator, returning the count without it: 11
        // bytes of text into a buffer of 8 give 7 bytes and 7.
        const size_t n = std::min<size_t>(t.size(), wParam - 1);
        std::memcpy(reinterpret_cast<char*>(lParam), t.data(), n);
        reinterpret_cast<char*>(lParam)[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case IPM_CLEARADDRESS:
        for (auto& f : s->fields)
            f.clear();
        InvalidateRect(h, nullptr, false);
        return 0;
    case IPM_SETADDRESS: {
        const auto a = static_cast<DWORD>(lParam);
        const int v[4] = {FIRST_IPADDRESS(a), SECOND_IPADDRESS(a), THIRD_IPADDRESS(a), FOURTH_IPADDRESS(a)};
        for (int i = 0; i < 4; ++i) {
            // Each byte of the packed address fills a field, clamped to its range, so no field is
            // left blank.
            s->fields[static_cast<size_t>(i)] = std::to_string(v[i]);
            Clamp(*s, i);
        }
        InvalidateRect(h, nullptr, false);
        return 1;
    }
    case IPM_GETADDRESS: {
        int v[4] = {};
        int filled = 0;
        for (int i = 0; i < 4; ++i)
            if (!s->fields[static_cast<size_t>(i)].empty()) {
                // Blank fields contribute 0 to the packed address; the result counts only the
                // filled fields.
                v[i] = std::stoi(s->fields[static_cast<size_t>(i)]);
                ++filled;
            }
        if (lParam) *reinterpret_cast<DWORD*>(lParam) = MAKEIPADDRESS(v[0], v[1], v[2], v[3]);
        return filled;
    }
    case IPM_SETRANGE: {
        const int f = static_cast<int>(wParam);
        if (f < 0 || f > 3) return 0;
        // The low byte is the minimum and the next byte the maximum: 0x6414 gives 20-100, and a
        // field holding "150" becomes "100".
        const int lo = static_cast<int>(lParam & 0xFF), hi = static_cast<int>((lParam >> 8) & 0xFF);
        if (lo > hi) return 0;
        s->lo[static_cast<size_t>(f)] = lo;
        s->hi[static_cast<size_t>(f)] = hi;
        Clamp(*s, f);
        InvalidateRect(h, nullptr, false);
        return 1;
    }
    case IPM_SETFOCUS:
        SetFocus(h);
        if (!(s = Get<Ip>(h))) return 0;
        // A field number above 3 selects field 0.
        SetField(h, *s, static_cast<int>(wParam) > 3 ? 0 : static_cast<int>(wParam));
        return 0;
    case IPM_ISBLANK:
        return std::all_of(s->fields.begin(), s->fields.end(), [](const std::string& f) { return f.empty(); }) ? 1 : 0;
    default:
        return CommonProc(h, msg, wParam, lParam, kCommon);
    }
}

}  // namespace

void RegisterIpAddress()
{
    // Registered with no class style and an I-beam cursor.
    RegisterOne(WC_IPADDRESS, IpProc, 0, IDC_IBEAM);
}

}  // namespace win::ctl
