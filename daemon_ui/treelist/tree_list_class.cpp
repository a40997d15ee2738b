// The window class, the shared resources, fonts and colour slots.
#include <algorithm>
#include <cstring>
#include <vector>

#include "daemon_ui/treelist/tree_list_window.h"

namespace treelist {

using namespace win;

namespace {

// Starts at -1 so the first TakeResources sees -1 and builds the shared objects; a count of 0
// means one holder, and ReturnResources frees them when the count falls from 0 back to -1.
std::atomic<int> g_resourceCount{-1};
// Pen, cursors and brush shared by every control in the process; TakeResources fills them and
// Resources hands them out read-only.
SharedResources g_resources;
// Serialises RegisterTreeListClass; g_registered records whether the last RegisterClass call
// succeeded.
std::mutex g_registerLock;
bool g_registered = false;

// Mixes two colours channel by channel: each channel is shifted right by shift, weighted by a or
// b, summed and capped at 255. Example with a=7, b=1, shift=3: channels 255 and 0 give 31*7 + 0 =
// 217.
COLORREF Blend(COLORREF x, int a, COLORREF y, int b, int shift)
{
    auto ch = [&](int xs, int ys) { return std::min(255, (xs >> shift) * a + (ys >> shift) * b); };
    return RGB(ch(GetRValue(x), GetRValue(y)), ch(GetGValue(x), GetGValue(y)), ch(GetBValue(x), GetBValue(y)));
}

// Lowers each channel by a fixed step; a channel below 16 has no bit in 0xF0 and stays as it is,
// so no channel can go negative. Example: RGB(255,255,255) becomes RGB(244,244,240).
COLORREF Darken(COLORREF c)
{
    int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    if (b & 0xF0) b -= 15;
    if (g & 0xF0) g -= 11;
    if (r & 0xF0) r -= 11;
    return RGB(r, g, b);
}

// Process-wide list of fonts made from LOGFONTs; the destructor deletes every cached font at exit,
// so callers of CachedFont must not delete the fonts they get.
struct FontCache {
    struct Entry {
        LOGFONT key;
        HFONT font;
    };
    std::vector<Entry> entries;
    std::mutex lock;
    ~FontCache()
    {
        for (auto& e : entries)
            DeleteObject(e.font);
    }
};
FontCache& Cache()
{
    static FontCache cache;
    return cache;
}

// Fields not compared here do not count, so two LOGFONTs that differ only in them share one font;
// the face name is compared for at most 31 characters.
bool SameFont(const LOGFONT& a, const LOGFONT& b)
{
    return a.lfHeight == b.lfHeight && a.lfWidth == b.lfWidth && a.lfWeight == b.lfWeight && a.lfItalic == b.lfItalic &&
           a.lfUnderline == b.lfUnderline && a.lfCharSet == b.lfCharSet && a.lfPitchAndFamily == b.lfPitchAndFamily &&
           std::strncmp(a.lfFaceName, b.lfFaceName, 31) == 0;
}

}  // namespace

int SharedResourceCount()
{
    return g_resourceCount.load();
}
const SharedResources& Resources()
{
    return g_resources;
}

// Only the caller that moves the count from -1 to 0 creates the objects; later callers just add
// one. It returns true even when a pen or brush could not be made.
bool TakeResources()
{
    if (g_resourceCount.fetch_add(1) == -1) {
        LOGBRUSH lb;
        lb.lbStyle = BS_SOLID;
        lb.lbColor = GetSysColor(COLOR_BTNSHADOW);
        // If the alternate-pixel cosmetic pen in the button-shadow colour cannot be made, a plain
        // black dotted pen takes its place.
        g_resources.dottedPen = ExtCreatePen(PS_COSMETIC | PS_ALTERNATE, 1, &lb, 0, nullptr);
        if (!g_resources.dottedPen) g_resources.dottedPen = CreatePen(PS_DOT, 1, RGB(0, 0, 0));
        g_resources.arrow = LoadCursor(IDC_ARROW);
        g_resources.hand = LoadCursor(IDC_HAND);
        g_resources.no = LoadCursor(IDC_NO);
        // CreateBitmap rows are word aligned, so each of the 8 rows is one pattern byte followed
        // by a zero pad byte, 16 bytes in all.
        static const uint16_t rows[8] = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA};
        uint8_t bits[16];
        for (int i = 0; i < 8; ++i) {
            bits[2 * i] = static_cast<uint8_t>(rows[i]);
            bits[2 * i + 1] = 0;
        }
        HBITMAP bm = CreateBitmap(8, 8, 1, 1, bits);
        g_resources.patternBrush = bm ? CreatePatternBrush(bm) : nullptr;
        if (bm) DeleteObject(bm);
    }
    return true;
}

// The holder that sees 0 before decrementing is the last; only then are the pen and brush deleted
// and nulled, so a later TakeResources rebuilds them. The cursors are not released.
void ReturnResources()
{
    if (g_resourceCount.fetch_sub(1) == 0) {
        if (g_resources.dottedPen) DeleteObject(g_resources.dottedPen);
        if (g_resources.patternBrush) DeleteObject(g_resources.patternBrush);
        g_resources.dottedPen = nullptr;
        g_resources.patternBrush = nullptr;
    }
}

// Returns a cached font equal to lf, or creates and stores a new one, all under the cache lock; if
// creation fails it returns null and stores nothing.
HFONT CachedFont(const LOGFONT& lf)
{
    auto& c = Cache();
    std::lock_guard<std::mutex> g(c.lock);
    for (auto& e : c.entries)
        if (SameFont(e.key, lf)) return e.font;
    HFONT f = CreateFontIndirect(&lf);
    if (!f) return nullptr;
    // When full, capacity grows by half plus 8: a full list of 8 entries gets room for 20.
    if (c.entries.size() == c.entries.capacity()) c.entries.reserve(c.entries.size() + c.entries.size() / 2 + 8);
    c.entries.push_back({lf, f});
    return f;
}

// The normal and bold forms of the system icon-title font, looked up once per process through the
// cache, so they live until exit.
HFONT DefaultFont(bool bold)
{
    static HFONT normal = nullptr, heavy = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        LOGFONT lf;
        SystemParametersInfo(SPI_GETICONTITLELOGFONT, sizeof lf, &lf, 0);
        lf.lfWeight = FW_NORMAL;
        normal = CachedFont(lf);
        lf.lfWeight = FW_BOLD;
        heavy = CachedFont(lf);
    });
    return bold ? heavy : normal;
}

// Default colour for slot 0 to 17; any other slot gives 0.
COLORREF DefaultColour(int slot)
{
    const COLORREF window = GetSysColor(COLOR_WINDOW);
    // The info-tip background, nudged away from the window colour when the two are close: if the
    // squared channel distance is below 64, blue drops by 8, floored at 0.
    auto slot1 = [&] {
        COLORREF c = GetSysColor(COLOR_INFOBK);
        int dr = GetRValue(c) - GetRValue(window), dg = GetGValue(c) - GetGValue(window),
            db = GetBValue(c) - GetBValue(window);
        if (dr * dr + dg * dg + db * db < 64) c = RGB(GetRValue(c), GetGValue(c), std::max(0, GetBValue(c) - 8));
        return c;
    };
    switch (slot) {
    case 0:
        return window;
    case 1:
        return slot1();
    case 2:
        return window;
    case 3:
        return GetSysColor(COLOR_BTNFACE);
    case 4:
    case 5:
        return GetSysColor(COLOR_WINDOWTEXT);
    case 6:
        return GetSysColor(COLOR_BTNSHADOW);
    case 7:
        // Flips the blue byte of the window text colour, since a COLORREF keeps blue in bits
        // 16-23.
        return GetSysColor(COLOR_WINDOWTEXT) ^ 0xFF0000;
    case 8:
        return Blend(slot1(), 7, GetSysColor(COLOR_HIGHLIGHT), 1, 3);
    case 9:
        return Blend(window, 7, GetSysColor(COLOR_HIGHLIGHT), 1, 3);
    case 10:
        return GetSysColor(COLOR_INFOBK);
    case 11:
        return window;
    case 12:
        return Darken(window);
    case 13:
        return Darken(slot1());
    case 14:
        return Darken(window);
    case 15:
        return Blend(GetSysColor(COLOR_SCROLLBAR), 1, window, 3, 2);
    case 16: {
        COLORREF m = GetSysColor(COLOR_MENU);
        return RGB(GetRValue(m) / 2, GetGValue(m) / 2, GetBValue(m) / 2);
    }
    case 17:
        return Blend(GetSysColor(COLOR_BTNFACE), 3, GetSysColor(COLOR_HIGHLIGHT), 1, 2);
    default:
        return 0;
    }
}

// Refills only slots without a colour set by the user, so it can run again without losing explicit
// colours; the insert mark colour always follows slot 10.
void ResetDefaultColours(ControlData& d)
{
    for (int s = 0; s < kColourSlots; ++s)
        if (!d.colourSet[s]) d.colours[s] = DefaultColour(s);
    d.model.insertMarkColour = d.colours[10];
}

// Once registered, a class that still exists is reused; otherwise registration is tried again, and
// a failure leaves g_registered false so the next call retries.
bool RegisterTreeListClass()
{
    std::lock_guard<std::mutex> g(g_registerLock);
    if (g_registered) {
        WNDCLASS existing;
        if (GetClassInfo(kClassName, &existing)) return true;
    }
    WNDCLASS wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = TreeListProc;
    wc.cbWndExtra = 8;
    wc.hCursor = LoadCursor(IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    wc.lpszClassName = kClassName;
    g_registered = RegisterClass(wc) != 0;
    return g_registered;
}

// Registers the class first; the rectangle's right and bottom are turned into width and height.
// Returns whether a window was created.
bool CTreeListCtrl::Create(const RECT& rect, HWND parent)
{
    if (!RegisterTreeListClass()) return false;
    hwnd_ = CreateWindowEx(WS_EX_CLIENTEDGE, kClassName, "", kDefaultStyle, rect.left, rect.top, rect.right - rect.left,
                           rect.bottom - rect.top, parent, kControlId, nullptr);
    return static_cast<bool>(hwnd_);
}

LRESULT CTreeListCtrl::Send(UINT msg, WPARAM w, LPARAM l) const
{
    return SendMessage(hwnd_, msg, w, l);
}

}  // namespace treelist
