// "Button", "Static" and "SysIPAddress32", and icons.
#include <cairo.h>

#include "platform/ui/controls.h"
#include "platform/ui/resources.h"
#include "ui_fixture.h"

// Registers the icons compiled into the test binary; the embedded-icon test loads resource 901
// after calling it.
void RegisterTestIcons();

namespace uitest {
namespace {

// Fixture giving each test a 300x200 top-level parent at 100,100, plus helpers that read back
// notifications and addresses.
class ButtonStaticIpTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        parent = Top(100, 100, 300, 200);
    }
    // Collects, in order, the notification codes of the WM_COMMAND messages sent by ctl among
    // those the fixture recorded in g_seen.
    static std::vector<WORD> Codes(HWND ctl)
    {
        std::vector<WORD> r;
        for (auto& s : g_seen)
            if (s.msg == WM_COMMAND && HwndFrom(s.lParam) == ctl) r.push_back(HIWORD(s.wParam));
        return r;
    }
    // Reads the address through IPM_GETADDRESS. The variable starts as a marker value, so an
    // untouched result shows up. filled receives the call's result, the count of non-blank fields:
    // "10..3." gives 2.
    static DWORD Address(HWND ip, LRESULT* filled = nullptr)
    {
        DWORD a = 0xDEADBEEF;
        const LRESULT n = SendMessage(ip, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&a));
        if (filled) *filled = n;
        return a;
    }
    HWND parent;
};

TEST_F(ButtonStaticIpTest, ButtonClicksByMouseAndSpaceOnly)
{
    HWND b = CreateWindowEx(0, WC_BUTTON, "Add", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 10, 10, 80, 24, parent, 7,
                            nullptr);
    // Cleared so only this click's notifications count.
    g_seen.clear();
    headless::sim::Click(b, 10, 10);
    EXPECT_EQ(Codes(b), (std::vector<WORD>{BN_CLICKED}));
    // The low word of wParam carries the control id 7 given at creation.
    EXPECT_EQ(LOWORD(g_seen.back().wParam), 7);
    EXPECT_EQ(GetFocus(), b);
    g_seen.clear();
    backend->Virtual()->Set(backend->Virtual()->NowMs() + 1000);
    headless::sim::Down(input::Button::Left, headless::sim::ToScreen(b, 10, 10));
    headless::sim::Up(input::Button::Left, headless::sim::ToScreen(b, 150, 10));  // let go outside
    headless::sim::Press(VK_RETURN);  // Enter is the dialog's business, not the button's
    // Neither a press released outside the button nor Enter produces a click.
    EXPECT_TRUE(Codes(b).empty());
    headless::sim::Press(VK_SPACE);
    EXPECT_EQ(Codes(b), (std::vector<WORD>{BN_CLICKED}));
    // A BS_DEFPUSHBUTTON reports DLGC_DEFPUSHBUTTON in its dialog code.
    EXPECT_EQ(SendMessage(b, WM_GETDLGCODE) & DLGC_DEFPUSHBUTTON, DLGC_DEFPUSHBUTTON);
    // Once disabled, the button ignores the click entirely.
    EnableWindow(b, false);
    g_seen.clear();
    headless::sim::Click(b, 10, 10);
    EXPECT_TRUE(Codes(b).empty());
}

TEST_F(ButtonStaticIpTest, ButtonDrawsItsIconAndStaticItsTextAndFrame)
{
    // ARGB pixels: 0xFFFF0000 is alpha 255 with red 255.
    std::vector<uint32_t> red(16 * 16, 0xFFFF0000);
    red[0] = 0x00000000;  // one transparent pixel
    HICON icon = CreateIconFromPixels(16, 16, red.data());
    int alpha = -1;
    // The transparent pixel reads back as colour 0 with alpha 0.
    EXPECT_EQ(IconPixel(icon, 0, 0, &alpha), 0u);
    EXPECT_EQ(alpha, 0);
    EXPECT_EQ(IconPixel(icon, 5, 5, &alpha), 0xFF0000u);
    HWND b = CreateWindowEx(0, WC_BUTTON, "Install", WS_CHILD | WS_VISIBLE, 10, 10, 120, 30, parent, 8, nullptr);
    // BM_SETIMAGE returns the previous image, and there is none yet.
    EXPECT_EQ(SendMessage(b, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon)), 0);
    EXPECT_EQ(SendMessage(b, BM_GETIMAGE, IMAGE_ICON), reinterpret_cast<LRESULT>(icon));
    HWND s = CreateWindowEx(0, WC_STATIC, "IP Addresses:", WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 50, 150, 20, parent, 9,
                            nullptr);
    HWND f =
        CreateWindowEx(0, WC_STATIC, "", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 10, 80, 50, 20, parent, 10, nullptr);
    PumpPending();
    const auto img = headless::Snapshot(parent);
    int reds = 0;
    // The button covers x 10 to 130 and y 10 to 40. Every opaque icon pixel must appear there as
    // pure red: 16 * 16 - 1 = 255 pixels.
    for (int y = 10; y < 40; ++y)
        for (int x = 10; x < 130; ++x)
            reds += img.Pixel(x, y) == RGB(255, 0, 0) ? 1 : 0;
    EXPECT_EQ(reds, 16 * 16 - 1);
    int ink = 0;
    // The label is drawn dark: more than 20 pixels in its rectangle have a red channel under 100.
    for (int y = 50; y < 70; ++y)
        for (int x = 10; x < 160; ++x)
            ink += GetRValue(img.Pixel(x, y)) < 100 ? 1 : 0;
    EXPECT_GT(ink, 20);
    // SS_BLACKFRAME draws its edge in COLOR_WINDOWFRAME, and its inside at 30,90 shows
    // COLOR_BTNFACE.
    EXPECT_EQ(img.Pixel(10, 80), GetSysColor(COLOR_WINDOWFRAME));
    EXPECT_EQ(img.Pixel(30, 90), GetSysColor(COLOR_BTNFACE));
    DestroyWindow(b);
    DestroyWindow(s);
    DestroyWindow(f);
    DestroyIcon(icon);
}

TEST_F(ButtonStaticIpTest, IpAddressReadsBackWhatWasSetAndABlankFieldAsZero)
{
    HWND ip = CreateWindowEx(WS_EX_CLIENTEDGE, WC_IPADDRESS, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 10, 150, 22,
                             parent, 1002, nullptr);
    LRESULT filled = -1;
    // A blank control writes 0 over the marker and reports no field filled.
    EXPECT_EQ(Address(ip, &filled), 0u);
    EXPECT_EQ(filled, 0);
    EXPECT_EQ(SendMessage(ip, IPM_ISBLANK), 1);
    SendMessage(ip, IPM_SETADDRESS, 0, MAKEIPADDRESS(127, 0, 0, 1));
    EXPECT_EQ(Address(ip, &filled), MAKEIPADDRESS(127, 0, 0, 1));
    EXPECT_EQ(filled, 4);
    EXPECT_EQ(GetWindowText(ip), "127.0.0.1");
    SetWindowText(ip, "10..3.");
    // Empty fields read as zero, so fields 10, blank, 3, blank give 10.0.3.0.
    EXPECT_EQ(Address(ip, &filled), MAKEIPADDRESS(10, 0, 3, 0));
    EXPECT_EQ(filled, 2);
    EXPECT_EQ(SetWindowText(ip, "1.2.3.4.5"), false);  // refused, unchanged
    EXPECT_EQ(GetWindowText(ip), "10..3.");

    // Typing: digits fill a field and move on; '.' moves on; values past 255 stop at 255.
    SendMessage(ip, IPM_CLEARADDRESS);
    // IPM_SETFOCUS with 0 puts typing into the first field.
    SendMessage(ip, IPM_SETFOCUS, 0);
    g_seen.clear();
    headless::sim::Type("127.0.0.1");
    EXPECT_EQ(Address(ip), MAKEIPADDRESS(127, 0, 0, 1));
    auto codes = Codes(ip);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), EN_CHANGE), 6);
    SendMessage(ip, IPM_CLEARADDRESS);
    SendMessage(ip, IPM_SETFOCUS, 0);
    headless::sim::Type("256");
    // 256 is held at 255, which also fills the first field.
    EXPECT_EQ(FIRST_IPADDRESS(Address(ip)), 255);
    headless::sim::Type("9");  // the first field is full: the next one takes it
    EXPECT_EQ(SECOND_IPADDRESS(Address(ip)), 9);
    // The first backspace removes the 9. The second finds the second field empty, goes back to the
    // first and removes its last 5, leaving 25.
    headless::sim::Press(VK_BACK);
    headless::sim::Press(VK_BACK);  // an empty field goes back to the one before
    EXPECT_EQ(GetWindowText(ip), "25...");
    // A pasted address.
    OpenClipboard(nullptr);
    EmptyClipboard();
    // The surrounding space and the newline do not stop the paste.
    SetClipboardText(" 192.168.7.9\n");
    CloseClipboard();
    SendMessage(ip, WM_PASTE);
    EXPECT_EQ(Address(ip), MAKEIPADDRESS(192, 168, 7, 9));
}

// An address field as users know it: entering a part selects it, typed
// digits replace it, "." and a full part move to the next one.
TEST_F(ButtonStaticIpTest, IpAddressPartsAreSelectedOnEntryAndTypingReplacesThem)
{
    HWND ip = CreateWindowEx(WS_EX_CLIENTEDGE, WC_IPADDRESS, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 10, 160, 22,
                             parent, 1002, nullptr);
    HWND other =
        CreateWindowEx(0, WC_BUTTON, "Other", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 40, 80, 24, parent, 7, nullptr);
    struct Case {
        const char* name;
        int part;           // clicked; -1: the keyboard focus comes from another control, -2: from none
        const char* typed;  // '>' is the right arrow key, '\b' backspace
        const char* text;
    } cases[] = {
        {"a whole address over the first part", 0, "127.0.23.1", "127.0.23.1"},
        {"short parts, each ended by a dot", 0, "10.1.2.3", "10.1.2.3"},
        {"one part replaced", 2, "7", "192.168.7.199"},
        {"a full part moves on, the next is replaced", 1, "2545", "192.254.5.199"},
        {"the right arrow selects the next part", 0, ">9", "192.9.1.199"},
        {"backspace clears a selected part", 1, "\b", "192..1.199"},
        {"backspace after typing removes a digit", 3, "12\b", "192.168.1.1"},
        {"a dot in a blank part stays there", 1, "\b.5", "192.5.1.199"},
        {"focus from another control selects the part", -1, "8", "8.168.1.199"},
        // The window inactive and active again, or a message box that took
        // the keyboard: typing goes on in the part it left.
        {"focus back from nowhere keeps the part", -2, "7", "192.168.7.199"},
    };
    for (const auto& c : cases) {
        SendMessage(ip, IPM_SETADDRESS, 0, MAKEIPADDRESS(192, 168, 1, 199));
        SetFocus(other);
        if (c.part >= 0) {
            RECT r;
            GetClientRect(ip, &r);
            // Clicks the middle of one quarter of the client width w, at w * part / 4 + w / 8.
            // Were w 160, part 2 would be clicked at 80 + 20 = 100.
            headless::sim::Click(ip, r.right * c.part / 4 + r.right / 8, r.bottom / 2);
        } else if (c.part == -1) {
            SetFocus(ip);
        } else {
            SetFocus(ip);
            // Part 2 is made current, then focus goes to no window and comes back; typing must
            // continue in part 2.
            SendMessage(ip, IPM_SETFOCUS, 2);
            SetFocus(nullptr);
            SetFocus(ip);
        }
        ASSERT_EQ(GetFocus(), ip) << c.name;
        // '>' becomes the right arrow key. Every other character, backspace included, is typed.
        for (const char* k = c.typed; *k; ++k) {
            if (*k == '>')
                headless::sim::Press(VK_RIGHT);
            else
                headless::sim::Type(std::string(1, *k));
        }
        EXPECT_EQ(GetWindowText(ip), c.text) << c.name;
    }
    // The selected part is drawn highlighted.
    SendMessage(ip, IPM_SETADDRESS, 0, MAKEIPADDRESS(192, 168, 1, 199));
    SetFocus(other);
    // Entering from another control selects a part, so the snapshot must contain the highlight
    // colour.
    SetFocus(ip);
    PumpPending();
    const headless::Image picture = headless::Snapshot(ip);
    int highlighted = 0;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            highlighted += picture.Pixel(x, y) == GetSysColor(COLOR_HIGHLIGHT);
    EXPECT_GT(highlighted, 0);
}

TEST_F(ButtonStaticIpTest, IconResourcesFromPngBytes)
{
    // A PNG made here, registered as resource 128 and loaded back.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 3);
    // A 4x3 surface filled opaque blue is encoded to PNG bytes in memory through the stream
    // callback.
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, 0, 0, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::vector<unsigned char> png;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int n) {
            // Appends each chunk to the vector passed as the closure.
            auto* v = static_cast<std::vector<unsigned char>*>(closure);
            v->insert(v->end(), data, data + n);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(s);
    // The PNG bytes become icon resource 128, which LoadIcon then decodes at its own 4x3 size.
    AddIconResource(128, png.data(), png.size());
    HICON icon = LoadIcon(128);
    ASSERT_TRUE(icon);
    int cx = 0, cy = 0;
    GetIconSize(icon, &cx, &cy);
    EXPECT_EQ(cx, 4);
    EXPECT_EQ(cy, 3);
    EXPECT_EQ(IconPixel(icon, 1, 1, nullptr), 0x0000FFu);
    DestroyIcon(icon);
    // An id never registered loads nothing, and bytes that are not a PNG make no icon.
    EXPECT_FALSE(LoadIcon(129));
    const unsigned char junk[] = "not a png at all";
    EXPECT_FALSE(CreateIconFromPng(junk, sizeof junk));
    AddStringResource(101, "QmDaqAssistant");
    EXPECT_EQ(LoadString(101), "QmDaqAssistant");
    // An unknown string id gives an empty string.
    EXPECT_EQ(LoadString(102), "");
}

TEST_F(ButtonStaticIpTest, IconsEmbeddedByTheBuildLoadWithTheirPixels)
{
    // tests/platform/ui/data/probe.png, 3x2: red, green, blue / white, black at half
    // alpha, transparent; compiled in by qm_embed_resources.
    RegisterTestIcons();
    HICON icon = LoadIcon(901);
    ASSERT_TRUE(icon);
    int cx = 0, cy = 0;
    GetIconSize(icon, &cx, &cy);
    EXPECT_EQ(cx, 3);
    EXPECT_EQ(cy, 2);
    struct Px {
        int x, y;
        uint32_t rgb;
        int alpha;
    };
    // The expected pixels follow the probe layout described above. Half alpha reads as 128, and
    // the transparent pixel as colour 0 with alpha 0.
    for (const Px& p : {Px{0, 0, 0xFF0000, 255}, Px{1, 0, 0x00FF00, 255}, Px{2, 0, 0x0000FF, 255},
                        Px{0, 1, 0xFFFFFF, 255}, Px{1, 1, 0x000000, 128}, Px{2, 1, 0, 0}}) {
        int a = -1;
        EXPECT_EQ(IconPixel(icon, p.x, p.y, &a), p.rgb) << p.x << "," << p.y;
        EXPECT_EQ(a, p.alpha) << p.x << "," << p.y;
    }
    DestroyIcon(icon);
}

}  // namespace
}  // namespace uitest
