/*
 * Hosts one tree-list control inside a recording parent window on the headless back end, so tests
 * can drive it and inspect what it told its parent. Every WM_NOTIFY is decoded into a Note and
 * appended to g_notes. The optional g_hook then runs, and the g_answers entry for that code, if
 * any, supplies the return value; otherwise the parent returns 0. WM_COMMAND codes and their
 * senders go to g_commands. SetUp resets all four globals before creating the control, and the
 * helpers wrap item and column messages, geometry, pixel reads, simulated input and filtering of
 * the log.
 */
#pragma once
// A tree-list control under a recording parent on the headless back end.
// The parent decodes every notification, answers from a per-code script and
// can run a hook; input goes through the simulator, time through Advance.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon_ui/treelist/tree_list_window.h"
#include "platform/ui/controls.h"
#include "platform/ui/headless/headless.h"
#include "platform/ui/window.h"

namespace tltest {

using namespace treelist;
using namespace win;
using treelist::LPSTR_TEXTCALLBACK;
using treelist::NM_CLICK;
using treelist::NM_DBLCLK;
using treelist::NM_RCLICK;
using treelist::NM_RDBLCLK;

// One notification as the parent saw it.
struct Note {
    UINT code = 0;
    int64_t item = 0;
    // Taken from the item's cChildren field for item records; for scroll requests it holds the
    // axis instead.
    uint32_t column = 0;
    // The action of tree-view records, or the reason of a scroll request.
    UINT action = 0;
    UINT mask = 0;
    UINT state = 0;
    std::string text;
    // Set only for display-info and label-edit records, so a missing buffer can be told apart from
    // empty text.
    bool textNull = false;
    uint32_t startKey = 0;  // edit requests; the key of TVN_KEYDOWN
    int64_t other = 0;      // itemOld.hItem, or the scroll request's row
    // ptDrag for tree-view records, the request's x and y for edit requests.
    POINT pt;
};

// Shared by RecorderProc and the fixture; SetUp clears them, so nothing carries over between
// tests.
inline std::vector<Note> g_notes;
inline std::vector<std::pair<WORD, HWND>> g_commands;
// Per-code replies: the parent returns the function's result, or 0 when no entry or an empty
// function is stored.
inline std::map<UINT, std::function<LRESULT(NMHDR&)>> g_answers;
inline std::function<void(const Note&, NMHDR&)> g_hook;

// Codes whose payload is laid out as NMTREEVIEWW, which lets Decode read the header as that
// record.
inline bool IsTreeViewRecord(UINT code)
{
    switch (code) {
    case NM_CLICK:
    case NM_DBLCLK:
    case NM_RCLICK:
    case NM_RDBLCLK:
    case TVN_SINGLEEXPAND:
    case TVN_GETTIPTEXT:
    case TVN_CHECKCHANGED:
    case TVN_CELLVALUECHANGED:
    case TVN_LBUTTONUP:
    case TVN_RBUTTONUP:
    case TVN_ITEMSDROPPED:
    case TVN_SELCHANGINGW:
    case TVN_SELCHANGEDW:
    case TVN_ITEMEXPANDINGW:
    case TVN_ITEMEXPANDEDW:
    case TVN_BEGINDRAGW:
    case TVN_DELETEITEMW:
        return true;
    default:
        return false;
    }
}

// Copies the fields of the record type that the code implies; for any code not handled below, only
// code is filled in.
inline Note Decode(NMHDR& hdr)
{
    Note n;
    n.code = hdr.code;
    if (IsTreeViewRecord(hdr.code)) {
        auto& nm = reinterpret_cast<NMTREEVIEWW&>(hdr);
        n.action = nm.action;
        n.item = nm.itemNew.hItem;
        n.column = static_cast<uint32_t>(nm.itemNew.cChildren);
        n.mask = nm.itemNew.mask;
        n.state = nm.itemNew.state;
        n.other = nm.itemOld.hItem;
        n.pt = nm.ptDrag;
        // A delete record carries the removed item in itemOld, not itemNew.
        if (hdr.code == TVN_DELETEITEMW) n.item = nm.itemOld.hItem;
        // The callback sentinel is not readable text, so text stays empty for it.
        if (nm.itemNew.pszText && nm.itemNew.pszText != LPSTR_TEXTCALLBACK) n.text = nm.itemNew.pszText;
    } else if (hdr.code == TVN_GETDISPINFOW || hdr.code == TVN_SETDISPINFOW || hdr.code == TVN_BEGINLABELEDITW ||
               hdr.code == TVN_ENDLABELEDITW) {
        auto& di = reinterpret_cast<NMTVDISPINFOW&>(hdr);
        n.item = di.item.hItem;
        n.column = static_cast<uint32_t>(di.item.cChildren);
        n.mask = di.item.mask;
        n.state = di.item.state;
        n.textNull = di.item.pszText == nullptr;
        // For TVN_GETDISPINFOW the buffer is the parent's to fill, so its content is not read.
        if (di.item.pszText && di.item.pszText != LPSTR_TEXTCALLBACK && hdr.code != TVN_GETDISPINFOW)
            n.text = di.item.pszText;
        // The offered buffer size is kept in other.
        n.other = di.item.cchTextMax;
    } else if (hdr.code == TVN_BEGINEDITREQUEST) {
        auto& rq = reinterpret_cast<TreeListEditRequest&>(hdr);
        n.item = rq.item.hItem;
        n.column = static_cast<uint32_t>(rq.item.cChildren);
        n.mask = rq.item.mask;
        n.startKey = rq.startKey;
        if (rq.item.pszText) n.text = rq.item.pszText;
        n.pt = {rq.x, rq.y};
    } else if (hdr.code == TVN_KEYDOWN) {
        n.startKey = reinterpret_cast<NMTVKEYDOWN&>(hdr).wVKey;
    } else if (hdr.code == TVN_SCROLLREQUEST) {
        auto& sr = reinterpret_cast<TreeListScrollRequest&>(hdr);
        n.action = sr.reason;
        n.column = sr.axis;
        n.other = sr.row;
        // The request's x is stored in item.
        n.item = sr.x;
    }
    return n;
}

inline LRESULT RecorderProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    if (m == WM_NOTIFY) {
        auto& hdr = *reinterpret_cast<NMHDR*>(l);
        Note n = Decode(hdr);
        g_notes.push_back(n);
        // The note is logged before the hook runs, so the hook already finds it in g_notes, and
        // the hook runs before the scripted answer is taken.
        if (g_hook) g_hook(n, hdr);
        auto it = g_answers.find(hdr.code);
        return it != g_answers.end() && it->second ? it->second(hdr) : 0;
    }
    // Records the notification code from the high word of wParam and the sender from lParam, then
    // falls through to default handling.
    if (m == WM_COMMAND) g_commands.push_back({HIWORD(w), HwndFrom(l)});
    return DefWindowProc(h, m, w, l);
}

class TreeListFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend = &headless::Install();
        g_notes.clear();
        g_commands.clear();
        g_answers.clear();
        // Without this reset, a previous test's scripts and hook could answer this test's
        // notifications.
        g_hook = nullptr;
        WNDCLASS wc;
        wc.lpfnWndProc = RecorderProc;
        wc.lpszClassName = "TreeRecorder";
        // ASSERT leaves SetUp at once, so no parent is created if registration fails.
        ASSERT_NE(RegisterClass(wc), 0);
        parent = CreateWindowEx(0, "TreeRecorder", "p", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, 0, nullptr);
        ASSERT_TRUE(ctrl.Create(RECT{10, 10, 410, 310}, parent));
        hwnd = ctrl.GetSafeHwnd();
        // Runs work queued during creation, so tests start with no deferred updates pending.
        PumpPending();
    }
    void TearDown() override
    {
        // A picture is taken only for a failed test, and only while the control still exists,
        // since a test may have destroyed it.
        if (HasFailure() && IsWindow(hwnd)) SaveSnapshot();
        g_hook = nullptr;
        g_answers.clear();
        // Scripts are dropped before Shutdown so notifications sent during teardown meet none of
        // them.
        Shutdown();
    }

    // A PNG of the control next to the test log, for a failed test.
    void SaveSnapshot()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::filesystem::create_directories(QM_TREELIST_PNG_DIR);
        std::string name = std::string(info->test_suite_name()) + "." + info->name() + ".png";
        // Written as Suite.Test.png under QM_TREELIST_PNG_DIR, which the build must define.
        Snapshot().WritePng(std::string(QM_TREELIST_PNG_DIR) + "/" + name);
    }

    // D and M read the control's internal data directly, without going through messages.
    ControlData& D() { return *DataOf(hwnd); }
    TreeModel& M() { return DataOf(hwnd)->model; }
    LRESULT Send(UINT msg, WPARAM w = 0, LPARAM l = 0) { return SendMessage(hwnd, msg, w, l); }

    // Appends text as the last child of p (TVI_ROOT for a top-level item); state bits go into both
    // state and stateMask, so only the named bits are set. Returns the new handle.
    HTREEITEM Add(HTREEITEM p, const char* text, UINT stateBits = 0, LPARAM data = 0)
    {
        TVINSERTSTRUCTW ins;
        ins.hParent = p;
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT | TVIF_PARAM | (stateBits ? TVIF_STATE : 0);
        ins.item.pszText = const_cast<char*>(text);
        ins.item.state = stateBits;
        ins.item.stateMask = stateBits;
        ins.item.lParam = data;
        return Send(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins));
    }
    void SetCell(HTREEITEM item, int column, const char* text)
    {
        TVITEMW it;
        it.mask = TVIF_TEXT | TVIF_SUBITEM;
        it.hItem = item;
        // The column travels in cChildren, together with TVIF_SUBITEM.
        it.cChildren = column;
        it.pszText = const_cast<char*>(text);
        Send(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    }
    std::string Text(HTREEITEM item, int column = 0)
    {
        // The buffer is zeroed, so a get that writes nothing yields an empty string.
        char buf[512] = {};
        TVITEMW it;
        it.mask = TVIF_TEXT | TVIF_SUBITEM;
        it.hItem = item;
        it.cChildren = column;
        it.pszText = buf;
        it.cchTextMax = sizeof buf;
        Send(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
        return buf;
    }
    // The item handle goes in wParam.
    UINT State(HTREEITEM item) { return static_cast<UINT>(Send(TVM_GETITEMSTATE, static_cast<WPARAM>(item))); }
    // A fixed-width column (weight columns would follow the width).
    LRESULT AddColumn(const char* text, int width, int fmt = 0)
    {
        TreeListColumnInfo ci;
        ci.mask = TVCF_TEXT | TVCF_WIDTH | TVCF_FMT;
        ci.text = const_cast<char*>(text);
        ci.width = width;
        ci.fmt = fmt;
        // Position 99 lies past the end, so the column is appended.
        return Send(TVM_INSERTCOLUMN, 99, reinterpret_cast<LPARAM>(&ci));
    }
    // The dialog's six weighted columns.
    void DialogColumns()
    {
        for (const char* t : {"Device", "Address", "Status", "Timeout", "Pid", "Exe"}) {
            TreeListColumnInfo ci;
            // The same mask that TreeListColumnsTest::AddColumn uses for the dialog's weighted
            // columns; width 1 is then the weight.
            ci.mask = 0x9000000D;
            ci.text = const_cast<char*>(t);
            ci.width = 1;
            Send(TVM_INSERTCOLUMN, 99, reinterpret_cast<LPARAM>(&ci));
        }
    }

    // Client rectangle of an item's row, of its text part, or of a cell.
    RECT ItemRect(HTREEITEM item, WPARAM flags = 0)
    {
        RECT r;
        // TVM_GETITEMRECT reads the item handle from the first bytes of the RECT and overwrites
        // them with the rectangle.
        std::memcpy(static_cast<void*>(&r), &item, sizeof item);
        Send(TVM_GETITEMRECT, flags, reinterpret_cast<LPARAM>(&r));
        return r;
    }
    RECT CellRect(HTREEITEM item, int column, bool textOnly = false)
    {
        // The column is shifted to bit 24 and up beside TVIR_CELL; column 2, for example, adds
        // 0x2000000.
        return ItemRect(item, TVIR_CELL | static_cast<WPARAM>(column) << 24 | (textOnly ? TVIR_TEXTONLY : 0));
    }
    // Integer midpoint: for {10, 10, 410, 310} it gives (210, 160).
    static POINT Mid(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

    // Pictures: the control as composed, read in client coordinates.
    headless::Image Snapshot()
    {
        PumpPending();
        return headless::Snapshot(hwnd);
    }
    POINT ClientOrigin()
    {
        RECT wr;
        GetWindowRect(hwnd, &wr);
        POINT p{0, 0};
        ClientToScreen(hwnd, &p);
        // Offset of the client area inside the window image, since snapshots cover the whole
        // window, border included.
        return POINT{p.x - wr.left, p.y - wr.top};
    }
    COLORREF Px(const headless::Image& img, int x, int y)
    {
        const POINT o = ClientOrigin();
        return img.Pixel(o.x + x, o.y + y);
    }
    // Pixels in `r` (client) that differ from `background`.
    int Ink(const headless::Image& img, RECT r, COLORREF background)
    {
        // Counts each pixel of r that is not background; InkOf below instead counts pixels equal
        // to colour.
        int n = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                n += Px(img, x, y) != background;
        return n;
    }
    int InkOf(const headless::Image& img, RECT r, COLORREF colour)
    {
        int n = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                n += Px(img, x, y) == colour;
        return n;
    }

    // Input in client coordinates of the control.
    void Click(int x, int y) { headless::sim::Click(hwnd, x, y); }
    void Click(POINT p) { Click(p.x, p.y); }
    void DoubleClick(POINT p) { headless::sim::DoubleClick(hwnd, p.x, p.y); }
    void Press(UINT vk) { headless::sim::Press(vk); }
    void Type(const std::string& text) { headless::sim::Type(text); }
    // Holds the modifier down around one press of vk.
    void Chord(UINT modifier, UINT vk)
    {
        headless::sim::KeyDown(modifier);
        headless::sim::Press(vk);
        headless::sim::KeyUp(modifier);
    }

    // With an empty list, every code in arrival order; otherwise only the listed codes, keeping
    // their order and repeats.
    std::vector<UINT> Codes(std::initializer_list<UINT> only = {}) const
    {
        std::vector<UINT> r;
        for (const auto& n : g_notes)
            if (only.size() == 0 || std::find(only.begin(), only.end(), n.code) != only.end()) r.push_back(n.code);
        return r;
    }
    std::vector<Note> Of(UINT code) const
    {
        std::vector<Note> r;
        for (const auto& n : g_notes)
            if (n.code == code) r.push_back(n);
        return r;
    }

    // Set from headless::Install in SetUp.
    headless::HeadlessBackend* backend = nullptr;
    HWND parent;
    HWND hwnd;
    CTreeListCtrl ctrl;
};

}  // namespace tltest
