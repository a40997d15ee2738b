// The rename flow on a real (private, virtual) X display with the GTK back
// end: the X server's own double click opens the editor, its key events type
// the new name, Return stores it, Escape cancels; the screen shows exactly the
// composed surface, and one screenshot is kept.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "tests/displaysupport/display_support.h"
#include "platform/ui/gtk/start.h"
#include "platform/ui/headless/headless.h"
#include "platform/ui/window.h"

namespace {

using namespace treelist;
using namespace win;

// Upper bound in milliseconds for each wait in this file: helper tools finishing, windows
// appearing, focus moving and notifications arriving.
constexpr uint64_t kWaitMs = 15000;

using display_test::Child;
using display_test::WaitFor;

// Starts argv as a child process and polls until it finishes. Returns true only if it finished
// within kWaitMs with exit code 0, so a hung or failing tool makes the calling ASSERT fail.
bool RunTool(std::vector<std::string> argv)
{
    Child tool(std::move(argv));
    if (!WaitFor([&] { return tool.Done(); }, kWaitMs)) return false;
    return tool.ExitCode() == 0;
}

// One WM_NOTIFY as ParentProc records it. code is always set, startKey only for
// TVN_BEGINEDITREQUEST, and mask and text only for TVN_ENDLABELEDITW.
struct Seen {
    UINT code;
    UINT mask;
    uint32_t startKey;
    std::string text;
};
// Global because ParentProc is a plain window procedure with no link to the fixture. SetUp clears
// it, and so does the test before its second edit.
std::vector<Seen> g_seen;
// Lets ParentProc query the control while it answers an edit request.
HWND g_control;

// Window procedure of the host window. It records every WM_NOTIFY from kControlId and returns 0
// for other senders' notifications. Messages other than WM_NOTIFY go to DefWindowProc.
LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    if (m == WM_NOTIFY) {
        auto& hdr = *reinterpret_cast<NMHDR*>(l);
        if (hdr.idFrom != kControlId) return 0;
        Seen s{hdr.code, 0, 0, {}};
        // The request is recorded and answered here and the branch returns early, so it is pushed
        // once and not again at the end.
        if (hdr.code == TVN_BEGINEDITREQUEST) {
            auto& rq = reinterpret_cast<TreeListEditRequest&>(hdr);
            s.startKey = rq.startKey;
            g_seen.push_back(s);
            // The dialog's answer: an aligned edit box for a name row without tasks.
            const bool nameRow = rq.item.cChildren == 0 && SendMessage(g_control, TVM_GETITEMDATA, 0, rq.item.hItem) &&
                                 !SendMessage(g_control, TVM_GETNEXTITEM, TVGN_CHILD, rq.item.hItem);
            // In this tree, model and id carry item data 0, so both are refused. The name row
            // carries 1 and has no child, so it gets 0x80000001, provided the request's cChildren
            // is 0.
            return nameRow ? 0x80000001 : 0;
        }
        if (hdr.code == TVN_ENDLABELEDITW) {
            auto& di = reinterpret_cast<NMTVDISPINFOW&>(hdr);
            // A null pszText leaves text empty, so a cancelled edit shows up only through its
            // mask.
            s.mask = di.item.mask;
            if (di.item.pszText) s.text = di.item.pszText;
        }
        g_seen.push_back(s);
        return 0;
    }
    return DefWindowProc(h, m, w, l);
}

// Linear scan of everything recorded since the last clear.
bool Saw(UINT code)
{
    for (const auto& s : g_seen)
        if (s.code == code) return true;
    return false;
}

class TreeListDisplayTest : public ::testing::Test {
protected:
    // The display must come from the wrapper script, and the window layer must choose the gtk back
    // end. Any error the layer reports is collected and checked in TearDown.
    void SetUp() override
    {
        setenv("FONTCONFIG_FILE", QM_UI_FONTS_CONF, 1);
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/platform/ui/with_display.sh";
        ASSERT_EQ(StartWindowLayer([](const std::string&) {}), "gtk");
        SetErrorSink([this](const std::string& t) { errors.push_back(t); });
        g_seen.clear();
        WNDCLASS wc;
        wc.lpfnWndProc = ParentProc;
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = "RenameHost";
        ASSERT_NE(RegisterClass(wc), 0);
        // The top-level window is 620x300 at (40,40). The control is inset 8 pixels on every side,
        // giving a 600x280 client area.
        top = CreateWindowEx(0, "RenameHost", "Rename", WS_POPUP | WS_CAPTION | WS_VISIBLE, 40, 40, 620, 300, nullptr,
                             0, nullptr);
        ASSERT_TRUE(top);
        ASSERT_TRUE(ctrl.Create(RECT{8, 8, 608, 288}, top));
        g_control = ctrl.GetSafeHwnd();
        // Each column has width 1 under the weighted mask, so the six share the client width
        // equally, as the column-layout tests check.
        for (const char* t : {"Device", "Address", "Status", "Timeout", "Pid", "Exe"}) {
            TreeListColumnInfo ci;
            ci.mask = 0x9000000D;
            ci.text = const_cast<char*>(t);
            ci.width = 1;
            ctrl.Send(TVM_INSERTCOLUMN, 99, reinterpret_cast<LPARAM>(&ci));
        }
        ctrl.Send(TVM_SETEXTENDEDSTYLE, 0, 0x400F0400);
        model = Add(TVI_ROOT, "qm2400", 0);
        id = Add(model, "0123abcd", 0);
        name = Add(id, "bench", 1);
        TVITEMW cell;
        cell.mask = TVIF_TEXT | TVIF_SUBITEM;
        cell.hItem = name;
        // With TVIF_SUBITEM, cChildren names the cell's column, so this writes column 1 of the
        // name row.
        cell.cChildren = 1;
        cell.pszText = const_cast<char*>("ip:127.0.0.1");
        ctrl.Send(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&cell));
        // Both ancestors are expanded so the name row is shown and can be clicked.
        ctrl.Send(TVM_EXPAND, TVE_EXPAND, model);
        ctrl.Send(TVM_EXPAND, TVE_EXPAND, id);
    }
    void TearDown() override
    {
        Shutdown();
        // The message is streamed only when the check fails, so front() is read only when errors
        // is not empty.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    // Appends a row under parent with its text and item data, and returns the new handle.
    HTREEITEM Add(HTREEITEM parent, const char* text, LPARAM data)
    {
        TVINSERTSTRUCTW ins;
        ins.hParent = parent;
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT | TVIF_PARAM;
        ins.item.pszText = const_cast<char*>(text);
        ins.item.lParam = data;
        return ctrl.Send(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins));
    }
    std::string Text(HTREEITEM item)
    {
        char buf[256] = {};
        TVITEMW it;
        it.mask = TVIF_TEXT;
        it.hItem = item;
        it.pszText = buf;
        it.cchTextMax = sizeof buf;
        ctrl.Send(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
        return buf;
    }
    // The name row's text in screen coordinates.
    POINT NameOnScreen()
    {
        RECT r;
        // Following the TVM_GETITEMRECT convention, the item handle is passed in the first bytes
        // of the RECT that receives the result.
        std::memcpy(static_cast<void*>(&r), &name, sizeof name);
        ctrl.Send(TVM_GETITEMRECT, TVIR_TEXTONLY, reinterpret_cast<LPARAM>(&r));
        // The point is 8 pixels into the text at its vertical middle. It is converted to screen
        // coordinates because xdotool moves the pointer in screen coordinates.
        POINT p{r.left + 8, (r.top + r.bottom) / 2};
        ClientToScreen(ctrl.GetSafeHwnd(), &p);
        return p;
    }
    bool DoubleClickName()
    {
        const POINT p = NameOnScreen();
        // Moves the pointer, pauses 0.2 s, then clicks button 1 twice 60 ms apart. The X server,
        // not the layer, turns this into a double click.
        return RunTool({"xdotool", "mousemove", std::to_string(p.x), std::to_string(p.y), "sleep", "0.2", "click",
                        "--repeat", "2", "--delay", "60", "1"});
    }
    // Counts the pixels where the real screen differs from the layer's own composed image of the
    // window. A size mismatch returns -1, so it can never read as zero differences.
    int ScreenDifferences()
    {
        RECT r;
        GetWindowRect(top, &r);
        const std::vector<uint32_t> screen = gtk::GrabScreen(r);
        const headless::Image composed = headless::Snapshot(top);
        if (screen.size() != composed.pixels.size()) return -1;
        int diff = 0;
        for (size_t i = 0; i < screen.size(); ++i)
            diff += screen[i] != composed.pixels[i];
        return diff;
    }

    std::vector<std::string> errors;
    HWND top;
    CTreeListCtrl ctrl;
    HTREEITEM model = 0, id = 0, name = 0;
};

TEST_F(TreeListDisplayTest, RenameWithRealMouseAndKeyEvents)
{
    // xdotool needs the native window id, so the test waits until the window exists and is shown
    // before focusing it.
    ASSERT_TRUE(WaitFor([&] { return gtk::NativeWindowId(top) != 0 && IsWindowVisible(top); }, kWaitMs));
    ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", std::to_string(gtk::NativeWindowId(top))}));
    ASSERT_TRUE(WaitFor([&] { return gtk::HasDesktopFocus(top); }, kWaitMs));

    // The X server's double click: the request with start key 0x10000, the
    // editor, and only then NM_DBLCLK.
    ASSERT_TRUE(DoubleClickName());
    // NM_DBLCLK is expected last, so once it arrives the two earlier notifications must already be
    // recorded.
    ASSERT_TRUE(WaitFor([&] { return Saw(treelist::NM_DBLCLK); }, kWaitMs));
    std::vector<UINT> order;
    for (const auto& s : g_seen)
        if (s.code == TVN_BEGINEDITREQUEST || s.code == TVN_BEGINLABELEDITW || s.code == treelist::NM_DBLCLK)
            order.push_back(s.code);
    EXPECT_EQ(order, (std::vector<UINT>{TVN_BEGINEDITREQUEST, TVN_BEGINLABELEDITW, treelist::NM_DBLCLK}));
    const HWND editor = HwndFrom(ctrl.Send(TVM_GETEDITCONTROL));
    ASSERT_TRUE(editor);
    ASSERT_TRUE(WaitFor([&] { return GetFocus() == editor; }, kWaitMs));
    EXPECT_EQ(GetWindowText(editor), "bench");

    // Typed by the X server, then Return.
    ASSERT_TRUE(RunTool({"sh", "-c", "xdotool type --delay 30 'lab-7' && xdotool key --delay 30 Return"}));
    ASSERT_TRUE(WaitFor([&] { return Saw(TVN_ENDLABELEDITW); }, kWaitMs));
    Seen end{};
    for (const auto& s : g_seen)
        if (s.code == TVN_ENDLABELEDITW) end = s;
    EXPECT_EQ(end.mask, 0x801Du | TVIF_EDITCHANGED | TVIF_EDITRETURN);
    EXPECT_EQ(end.text, "lab-7");
    EXPECT_EQ(Text(name), "lab-7");
    EXPECT_FALSE(IsWindowVisible(editor));

    // The screen shows what the layer composed; one picture is kept.
    ASSERT_TRUE(gtk::WaitDrawn(top, kWaitMs));
    EXPECT_EQ(ScreenDifferences(), 0);
    // The PNG is written from the composed image, which was just shown to match the screen pixel
    // for pixel.
    std::filesystem::create_directories(QM_TREELIST_PNG_DIR);
    EXPECT_TRUE(headless::Snapshot(top).WritePng(std::string(QM_TREELIST_PNG_DIR) + "/TreeListDisplayTest.png"));

    // Escape cancels the next edit: the cancel mask, the name kept.
    g_seen.clear();
    ASSERT_TRUE(WaitFor([&] { return gtk::HasDesktopFocus(top); }, kWaitMs));
    RunTool({"sleep", "0.6"});  // not a double click with the last one
    ASSERT_TRUE(DoubleClickName());
    // The test waits for the begin notification, not NM_DBLCLK, because the editor is already open
    // at that point.
    ASSERT_TRUE(WaitFor([&] { return Saw(TVN_BEGINLABELEDITW); }, kWaitMs));
    const HWND again = HwndFrom(ctrl.Send(TVM_GETEDITCONTROL));
    ASSERT_TRUE(WaitFor([&] { return GetFocus() == again; }, kWaitMs));
    ASSERT_TRUE(RunTool({"sh", "-c", "xdotool type --delay 30 'nope' && xdotool key --delay 30 Escape"}));
    ASSERT_TRUE(WaitFor([&] { return Saw(TVN_ENDLABELEDITW); }, kWaitMs));
    for (const auto& s : g_seen)
        if (s.code == TVN_ENDLABELEDITW) end = s;
    // Same cancel mask as in the headless edit tests, and the name typed in the first edit stays.
    EXPECT_EQ(end.mask, 0x0100801Cu);
    EXPECT_EQ(Text(name), "lab-7");
}

}  // namespace
