// Dialogs from templates: placement in dialog units, the default button,
// Enter / Esc / Tab, modal runs and the dialog object.
#include <functional>

#include "platform/ui/dialog.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

// Control ids shared by MainTemplate and the tests that look controls up.
constexpr int kAdd = 1006, kAddress = 1002, kName = 1003;

// Positions and sizes are in dialog units. Items with id -1 (the label and the group box) are
// skipped by the placement test. Add is the default push button.
DialogTemplate MainTemplate()
{
    DialogTemplate t;
    t.caption = "QmDaqAssistant";
    t.cx = 220;
    t.cy = 100;
    t.items = {
        {-1, "Static", "IP Addresses:", 7, 9, 50, 8, WS_VISIBLE | SS_LEFT},
        {kAddress, "SysIPAddress32", "", 60, 7, 100, 12, WS_VISIBLE | WS_TABSTOP},
        {kName, "Edit", "", 60, 24, 100, 12, WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE},
        {kAdd, "Button", "Add", 165, 6, 50, 14, WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        {IDCANCEL, "Button", "Close", 165, 24, 50, 14, WS_VISIBLE | WS_TABSTOP},
        {-1, "Button", "Devices", 3, 44, 214, 50, WS_VISIBLE | BS_GROUPBOX},
    };
    return t;
}

// Runs `steps` from inside the dialog's modal loop, one per posted message.
class ScriptedDialog : public Dialog {
public:
    using Dialog::Dialog;
    // One step runs for each WM_APP, in order.
    std::vector<std::function<void()>> steps;
    // The ids of the BN_CLICKED commands, in the order they arrived.
    std::vector<int> commands;
    int ticks = 0;

protected:
    // The first WM_APP is posted rather than handled here, so steps run only once the modal loop
    // is pumping messages.
    bool OnInitDialog() override
    {
        PostMessage(Handle(), WM_APP);
        return true;
    }
    bool OnMessage(UINT msg, WPARAM, LPARAM, LRESULT*) override
    {
        // After each step another WM_APP is posted, but only if the window still exists, since a
        // step may have ended the dialog. Once every step has run, the next WM_APP falls through
        // unhandled and the chain stops.
        if (msg == WM_APP && next < steps.size()) {
            steps[next++]();
            if (IsWindow(Handle())) PostMessage(Handle(), WM_APP);
            return true;
        }
        if (msg == WM_TIMER) {
            ++ticks;
            return true;
        }
        return false;
    }
    // Every click is recorded, and Add ends the dialog with kAdd. Returning false leaves the click
    // to Dialog; the Esc case expects that to end the dialog with IDCANCEL.
    bool OnCommand(int id, int code, HWND) override
    {
        if (code != BN_CLICKED) return false;
        commands.push_back(id);
        if (id == kAdd) EndDialog(kAdd);
        return false;
    }

private:
    size_t next = 0;
};

using DialogTest = UiTest;

TEST_F(DialogTest, ControlsSitAtTheirDialogUnitPositions)
{
    const DialogTemplate t = MainTemplate();
    HWND d = CreateDialogIndirectParam(t, nullptr, nullptr, 0);
    ASSERT_TRUE(d);
    HFONT font = reinterpret_cast<HFONT>(SendMessage(d, WM_GETFONT));
    ASSERT_TRUE(font);
    const SIZE base = DialogBaseUnits(font);
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, font);
    TEXTMETRIC tm;
    GetTextMetrics(dc, &tm);
    SIZE letters;
    GetTextExtentPoint32(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", &letters);
    DeleteDC(dc);
    EXPECT_EQ(base.cy, tm.tmHeight);
    // The x unit is the average width of the 52 letters, halved with rounding. With letters.cx
    // 312: 312 / 26 is 12, and (12 + 1) / 2 is 6.
    EXPECT_EQ(base.cx, (letters.cx / 26 + 1) / 2);
    // Converts dialog units to pixels, rounding to the nearest pixel: base.cx / 4 across and
    // base.cy / 8 down. For x 165 with base.cx 6: (990 + 2) / 4 gives 248.
    auto px = [&](int v, int unit, int div) { return (v * unit + div / 2) / div; };
    for (const auto& item : t.items) {
        if (item.id < 0) continue;
        HWND c = GetDlgItem(d, item.id);
        ASSERT_TRUE(c) << item.id;
        RECT r;
        GetWindowRect(c, &r);
        POINT o{r.left, r.top};
        ScreenToClient(d, &o);
        EXPECT_EQ(o.x, px(item.x, base.cx, 4)) << item.id;
        EXPECT_EQ(o.y, px(item.y, base.cy, 8)) << item.id;
        // The width is the difference between the converted edges, not cx converted on its own, so
        // it matches the rounding of both edges.
        EXPECT_EQ(r.right - r.left, px(item.x + item.cx, base.cx, 4) - px(item.x, base.cx, 4)) << item.id;
        if (item.className != "ComboBox") {
            EXPECT_EQ(r.bottom - r.top, px(item.y + item.cy, base.cy, 8) - px(item.y, base.cy, 8)) << item.id;
        }
    }
    RECT cr;
    GetClientRect(d, &cr);
    EXPECT_EQ(cr.right, px(220, base.cx, 4));
    EXPECT_EQ(cr.bottom, px(100, base.cy, 8));
    RECT m{165, 6, 215, 20};
    MapDialogRect(d, &m);
    EXPECT_EQ(m.left, px(165, base.cx, 4));
    EXPECT_EQ(GetDefaultButtonId(d), kAdd);
    EXPECT_EQ(GetFocus(), GetDlgItem(d, kAddress));  // the first tab stop
    // The group box is behind the controls it surrounds.
    ShowWindow(d, SW_SHOW);
    RECT add;
    GetWindowRect(GetDlgItem(d, kAdd), &add);
    // The middle of Add also lies inside the group box. The hit test must still return Add, so the
    // group box has to sit below it in z-order.
    EXPECT_EQ(WindowFromPoint({(add.left + add.right) / 2, (add.top + add.bottom) / 2}), GetDlgItem(d, kAdd));
    DestroyWindow(d);
}

TEST_F(DialogTest, EnterPressesTheDefaultButtonAndEscCancels)
{
    HWND owner = Top(0, 0, 400, 300);
    ScriptedDialog dlg(MainTemplate());
    dlg.steps = {
        [&] { EXPECT_FALSE(IsWindowEnabled(owner)); },
        [&] { input::Key(VK_TAB, true); },  // to the edit
        [&] { input::Key(VK_TAB, false); },
        [&] {
            EXPECT_EQ(GetFocus(), dlg.Item(kName));
            for (char c : std::string("dev"))
                input::Char(static_cast<uint32_t>(c));
        },
        [&] { input::Key(VK_RETURN, true); },
        [&] { input::Key(VK_RETURN, false); },
    };
    // The result is the value passed to EndDialog. The owner is disabled during the loop and
    // enabled again afterwards, and the dialog's handle is cleared.
    EXPECT_EQ(dlg.DoModal(owner), kAdd);
    EXPECT_EQ(dlg.commands, (std::vector<int>{kAdd}));
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(dlg.Handle());

    ScriptedDialog esc(MainTemplate());
    esc.steps = {[] { input::Key(VK_ESCAPE, true); }, [] { input::Key(VK_ESCAPE, false); }};
    EXPECT_EQ(esc.DoModal(owner), IDCANCEL);
    EXPECT_EQ(esc.commands, (std::vector<int>{IDCANCEL}));

    // Enter on a focused push button presses that one.
    ScriptedDialog focused(MainTemplate());
    // Focus on Cancel overrides the default button for Enter. A key-down alone is enough to press
    // it.
    focused.steps = {[&] { SetFocus(focused.Item(IDCANCEL)); }, [] { input::Key(VK_RETURN, true); }};
    EXPECT_EQ(focused.DoModal(owner), IDCANCEL);
    EXPECT_EQ(focused.commands, (std::vector<int>{IDCANCEL}));
}

TEST_F(DialogTest, TimersKeepTickingInsideTheModalLoop)
{
    ScriptedDialog dlg(MainTemplate());
    // A 100 ms timer over 1000 ms of advanced time should tick about ten times; at least nine
    // ticks are required.
    dlg.steps = {[&] { SetTimer(dlg.Handle(), 1, 100); }, [&] { headless::Advance(1000); }, [&] { dlg.EndDialog(77); }};
    EXPECT_EQ(dlg.DoModal(), 77);
    EXPECT_GE(dlg.ticks, 9);
}

// A plain dialog procedure: it stores the WM_NOTIFY answer in DWLP_MSGRESULT and returns 1.
// SendMessage must then return the stored value, not the 1.
LRESULT RawProc(HWND h, UINT msg, WPARAM, LPARAM)
{
    if (msg == WM_NOTIFY) {
        SetWindowLongPtr(h, DWLP_MSGRESULT, 0x80000001);
        return 1;
    }
    return 0;
}

TEST_F(DialogTest, NotifyAnswersComeFromMsgResult)
{
    DialogTemplate t = MainTemplate();
    HWND d = CreateDialogIndirectParam(t, nullptr, RawProc, 0);
    ASSERT_TRUE(d);
    NMHDR hdr{GetDlgItem(d, kName), static_cast<UINT_PTR>(kName), 123};
    EXPECT_EQ(SendMessage(d, WM_NOTIFY, kName, reinterpret_cast<LPARAM>(&hdr)), 0x80000001);
    // A control class that does not exist fails the whole dialog, with a report.
    t.items.push_back({9, "NoSuchClass", "", 0, 0, 10, 10, WS_VISIBLE});
    EXPECT_FALSE(CreateDialogIndirectParam(t, nullptr, nullptr, 0));
    EXPECT_FALSE(errors.empty());
    EXPECT_EQ(DialogBoxIndirectParam(t, nullptr, nullptr, 0), -1);
}

}  // namespace
}  // namespace uitest
