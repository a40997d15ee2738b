// In-place editing: the dialog's rename flow, the end of an edit and its
// masks, column edit modes with value lists and check boxes, TVM_EDITLABELW
// flags, the clipboard, and an item deleted while it is being edited.
#include <cstdlib>
#include <cstring>

#include "treelist_fixture.h"

namespace {

using namespace tltest;
using treelist::NM_DBLCLK;

class TreeListEditTest : public TreeListFixture {
protected:
    HWND Editor() { return HwndFrom(Send(TVM_GETEDITCONTROL)); }
    bool Editing() { return D().editing; }
    POINT TextPoint(HTREEITEM item, int column = 0)
    {
        const RECT r = column ? CellRect(item, column, true) : ItemRect(item, TVIR_TEXTONLY);
        return POINT{r.left + 4, (r.top + r.bottom) / 2};
    }
    void Select(HTREEITEM item, int column = 0)
    {
        Send(TVM_SELECTCELL, static_cast<WPARAM>(column), item);
        SetFocus(hwnd);
    }
    // The dialog's rows: model / id / name, the name row carrying user data 1.
    void DialogRows()
    {
        DialogColumns();
        Send(TVM_SETEXTENDEDSTYLE, 0, 0x400F0400);
        model = Add(TVI_ROOT, "qm2400");
        id = Add(model, "0123abcd");
        name = Add(id, "bench", 0, 1);
        SetCell(name, 1, "ip:127.0.0.1");
        Send(TVM_EXPAND, TVE_EXPAND, model);
        Send(TVM_EXPAND, TVE_EXPAND, id);
        // Column 0 wide enough for the name to show.
        Send(TVM_SETCOLUMNWIDTH, 0, 160);
        // The dialog's answer: an aligned edit box for a name row without tasks.
        g_answers[TVN_BEGINEDITREQUEST] = [this](NMHDR& hdr) -> LRESULT {
            auto& rq = reinterpret_cast<TreeListEditRequest&>(hdr);
            if (rq.item.cChildren != 0 || !Send(TVM_GETITEMDATA, 0, rq.item.hItem)) return 0;
            if (Send(TVM_GETNEXTITEM, TVGN_CHILD, rq.item.hItem)) return 0;
            return 0x80000001;
        };
    }
    HTREEITEM model = 0, id = 0, name = 0;
};

TEST_F(TreeListEditTest, TheRenameFlowStartsEditsEndsAndStores)
{
    DialogRows();
    DoubleClick(TextPoint(name));
    ASSERT_TRUE(Editing());
    const HWND ed = Editor();
    ASSERT_TRUE(ed);
    EXPECT_EQ(GetClassName(ed), WC_EDIT);
    EXPECT_EQ(GetDlgCtrlID(ed), 3);
    EXPECT_TRUE(IsWindowVisible(ed));
    EXPECT_EQ(GetFocus(), ed);
    EXPECT_EQ(GetWindowText(ed), "bench");
    DWORD from = 9, to = 9;
    SendMessage(ed, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, 5u);
    // Aligned like the column: it covers the cell's text part.
    RECT er;
    GetWindowRect(ed, &er);
    POINT tl{er.left, er.top};
    ScreenToClient(hwnd, &tl);
    const RECT text = ItemRect(name, TVIR_CELL | TVIR_TEXTONLY);
    EXPECT_EQ(tl.x, text.left);
    EXPECT_EQ(er.right - er.left, text.right - text.left);
    EXPECT_EQ(Codes({TVN_BEGINEDITREQUEST, TVN_BEGINLABELEDITW, NM_DBLCLK}),
              (std::vector<UINT>{TVN_BEGINEDITREQUEST, TVN_BEGINLABELEDITW, NM_DBLCLK}));
    const Note rq = Of(TVN_BEGINEDITREQUEST).front();
    EXPECT_EQ(rq.startKey, TVSK_DBLCLK);
    EXPECT_EQ(rq.mask, 0x801Cu);
    EXPECT_EQ(rq.text, "bench");
    const Note begin = Of(TVN_BEGINLABELEDITW).front();
    EXPECT_EQ(begin.mask, 0x801Du);
    EXPECT_EQ(begin.text, "bench");

    Type("renamed");
    Press(VK_RETURN);
    EXPECT_FALSE(Editing());
    EXPECT_FALSE(IsWindowVisible(ed));
    EXPECT_EQ(GetFocus(), hwnd);
    ASSERT_EQ(Of(TVN_ENDLABELEDITW).size(), 1u);
    const Note end = Of(TVN_ENDLABELEDITW).front();
    EXPECT_EQ(end.mask, 0x801Du | TVIF_EDITCHANGED | TVIF_EDITRETURN);
    EXPECT_EQ(end.text, "renamed");
    EXPECT_EQ(end.other, 2051);
    EXPECT_EQ(end.item, name);
    EXPECT_EQ(Text(name), "renamed");

    // Escape cancels: a null text, nothing stored.
    g_notes.clear();
    headless::Advance(1000);
    Send(TVM_EDITLABELW, TVEL_REQUEST | 0, name);
    ASSERT_TRUE(Editing());
    EXPECT_EQ(Of(TVN_BEGINEDITREQUEST).back().startKey, TVSK_RETURN);
    Type("other");
    Press(VK_ESCAPE);
    EXPECT_FALSE(Editing());
    const Note cancel = Of(TVN_ENDLABELEDITW).back();
    EXPECT_EQ(cancel.mask, 0x0100801Cu);
    EXPECT_TRUE(cancel.textNull);
    EXPECT_EQ(cancel.other, 0);
    EXPECT_EQ(Text(name), "renamed");

    // The record offers 2051 characters: a parent may fill them all.
    g_answers[TVN_ENDLABELEDITW] = [](NMHDR& hdr) -> LRESULT {
        auto& di = reinterpret_cast<NMTVDISPINFOW&>(hdr);
        if (di.item.pszText) std::memset(di.item.pszText, 'z', static_cast<size_t>(di.item.cchTextMax));
        return 1;
    };
    Send(TVM_EDITLABELW, TVEL_REQUEST | 0, name);
    Type("x");
    Press(VK_RETURN);
    EXPECT_EQ(Text(name), "renamed");
    // An answer of 1 keeps the old text; Return without a change has no 0x20000000.
    g_answers[TVN_ENDLABELEDITW] = [](NMHDR&) -> LRESULT { return 1; };
    Send(TVM_EDITLABELW, TVEL_REQUEST | 0, name);
    Press(VK_RETURN);
    EXPECT_EQ(Of(TVN_ENDLABELEDITW).back().mask, 0x801Du | TVIF_EDITRETURN);
    Send(TVM_EDITLABELW, TVEL_REQUEST | 0, name);
    Type("refused");
    Press(VK_RETURN);
    EXPECT_EQ(Text(name), "renamed");
    // Rows the parent refuses (with children, other columns) get no editor.
    EXPECT_EQ(Send(TVM_EDITLABELW, TVEL_REQUEST | 0, id), 0);
    EXPECT_EQ(Send(TVM_EDITLABELW, TVEL_REQUEST | 1, name), 0);
    EXPECT_FALSE(Editing());
}

// TA8: a click on the selected row edits on its release; the second press of
// a double click then lands on the editor.
TEST_F(TreeListEditTest, AClickOnTheSelectedRowEditsOnRelease)
{
    DialogRows();
    Click(TextPoint(name));
    EXPECT_FALSE(Editing());
    headless::Advance(1000);
    g_notes.clear();
    DoubleClick(TextPoint(name));
    ASSERT_TRUE(Editing());
    ASSERT_EQ(Of(TVN_BEGINEDITREQUEST).size(), 1u);
    EXPECT_EQ(Of(TVN_BEGINEDITREQUEST).front().startKey, TVSK_CLICKSELECTED);
    EXPECT_TRUE(Of(NM_DBLCLK).empty());
    EXPECT_EQ(GetFocus(), Editor());
    // Click editing places the caret at the click, not a whole selection.
    DWORD from = 0, to = 0;
    SendMessage(Editor(), EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, to);
    Press(VK_ESCAPE);
}

TEST_F(TreeListEditTest, TypedCharactersStartModeEditsButNeverASpace)
{
    AddColumn("tree", 120);
    AddColumn("mode 1", 120);
    HTREEITEM a = Add(TVI_ROOT, "a");
    SetCell(a, 1, "old");
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_CELLSELECT, TVS_EX_CELLSELECT);
    Send(TVM_SETCOLUMNEDIT, TVCOLUMNEDIT(1, TVCE_EDIT, 0), 0);
    Select(a, 1);
    Type(" ");
    EXPECT_FALSE(Editing());
    ASSERT_EQ(Of(TVN_BEGINEDITREQUEST).size(), 1u);  // a space goes to the parent instead
    EXPECT_EQ(Of(TVN_BEGINEDITREQUEST).front().startKey, TVSK_CHAR + ' ');
    Type("x");
    ASSERT_TRUE(Editing());
    EXPECT_EQ(GetWindowText(Editor()), "x");
    EXPECT_EQ(Of(TVN_BEGINEDITREQUEST).size(), 1u);
    Type("yz");
    Press(VK_RETURN);
    EXPECT_EQ(Text(a, 1), "xyz");
    // Flag 0x10: typed characters do not start the mode.
    Send(TVM_SETCOLUMNEDIT, TVCOLUMNEDIT(1, TVCE_EDIT, TVCEF_NOCHARS), 0);
    headless::Advance(2000);
    Type("q");
    EXPECT_FALSE(Editing());
    EXPECT_EQ(Of(TVN_BEGINEDITREQUEST).back().startKey, TVSK_CHAR + 'q');
}

// T4: the edited item (or its parent) deleted during the edit: the edit is
// cancelled first, while the item still exists, and nothing is stored.
TEST_F(TreeListEditTest, DeletingTheEditedItemCancelsTheEditFirst)
{
    HTREEITEM p = Add(TVI_ROOT, "parent");
    HTREEITEM a = Add(p, "edited");
    Send(TVM_EXPAND, TVE_EXPAND, p);
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR&) -> LRESULT { return 1; };
    bool existedAtEnd = false;
    g_hook = [&](const Note& n, NMHDR&) {
        if (n.code == TVN_ENDLABELEDITW)
            existedAtEnd = Send(TVM_GETITEMSTATE, static_cast<WPARAM>(a)) != 0 || Send(TVM_GETROWOFITEM, 0, a) >= 0;
    };
    for (HTREEITEM doomed : {a, p}) {
        if (doomed == p) {
            a = Add(p, "edited again");
            existedAtEnd = false;
        }
        g_notes.clear();
        ASSERT_NE(Send(TVM_EDITLABELW, TVEL_REQUEST, a), 0);
        ASSERT_TRUE(Editing());
        Type("unsaved");
        EXPECT_EQ(Send(TVM_DELETEITEM, 0, doomed), 1);
        EXPECT_FALSE(Editing());
        EXPECT_FALSE(IsWindowVisible(Editor()));
        const auto order = Codes({TVN_ENDLABELEDITW, TVN_DELETEITEMW});
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order.front(), TVN_ENDLABELEDITW);
        EXPECT_EQ(Of(TVN_ENDLABELEDITW).front().mask, 0x0100801Cu);
        EXPECT_TRUE(existedAtEnd);
        EXPECT_EQ(M().editItem, 0u);
    }
    // Nothing arrives later from the hidden editor into another item.
    HTREEITEM fresh = Add(TVI_ROOT, "fresh");
    PumpPending();
    EXPECT_EQ(Text(fresh), "fresh");
    EXPECT_EQ(M().CheckInvariants(), "");
}

TEST_F(TreeListEditTest, ABeginLabelEditAnswerCancelsAndAParentDeletionStopsQuietly)
{
    HTREEITEM a = Add(TVI_ROOT, "a");
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR&) -> LRESULT { return 1; };
    g_answers[TVN_BEGINLABELEDITW] = [](NMHDR&) -> LRESULT { return 1; };
    EXPECT_EQ(Send(TVM_EDITLABELW, TVEL_REQUEST, a), 0);
    EXPECT_FALSE(Editing());
    EXPECT_EQ(Codes({TVN_BEGINLABELEDITW, TVN_ENDLABELEDITW}),
              (std::vector<UINT>{TVN_BEGINLABELEDITW, TVN_ENDLABELEDITW}));
    EXPECT_EQ(Of(TVN_ENDLABELEDITW).front().mask, 0x0100801Cu);
    // The parent deletes the item inside TVN_BEGINLABELEDITW.
    g_answers[TVN_BEGINLABELEDITW] = [this, a](NMHDR&) -> LRESULT {
        Send(TVM_DELETEITEM, 0, a);
        return 0;
    };
    g_notes.clear();
    EXPECT_EQ(Send(TVM_EDITLABELW, TVEL_REQUEST, a), 0);
    EXPECT_FALSE(Editing());
    EXPECT_EQ(Send(TVM_GETCOUNT), 0);
    EXPECT_EQ(M().CheckInvariants(), "");
}

TEST_F(TreeListEditTest, EditLabelFlagsPickTheEditorAndTheStartSelection)
{
    HTREEITEM a = Add(TVI_ROOT, "abcdef");
    DWORD from = 0, to = 0;
    auto sel = [&] {
        SendMessage(Editor(), EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
        return std::make_pair(from, to);
    };
    ASSERT_NE(Send(TVM_EDITLABELW, 0, a), 0);
    EXPECT_EQ(sel(), std::make_pair(DWORD{0}, DWORD{6}));
    Send(TVM_ENDEDITLABELNOW, 1);
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_CARETAT(2), a), 0);
    EXPECT_EQ(sel(), std::make_pair(DWORD{2}, DWORD{2}));
    Send(TVM_ENDEDITLABELNOW, 1);
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_SELECT(1, 3), a), 0);
    EXPECT_EQ(sel(), std::make_pair(DWORD{1}, DWORD{3}));
    Send(TVM_ENDEDITLABELNOW, 1);
    // Caret nearest to a pixel: just past the width of "abc", rounding at half a character.
    HDC dc = GetDC(hwnd);
    SelectObject(dc, D().font);
    SIZE abc, abcd;
    GetTextExtentPoint32(dc, "abc", &abc);
    GetTextExtentPoint32(dc, "abcd", &abcd);
    ReleaseDC(hwnd, dc);
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_CARETATX(abc.cx + 1), a), 0);
    EXPECT_EQ(sel(), std::make_pair(DWORD{3}, DWORD{3}));
    Send(TVM_ENDEDITLABELNOW, 1);
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_CARETATX((abc.cx + abcd.cx + 1) / 2), a), 0);
    EXPECT_EQ(sel(), std::make_pair(DWORD{4}, DWORD{4}));
    // TVM_ENDEDITLABELNOW with FALSE ends and keeps the text.
    Type("XY");
    EXPECT_EQ(Send(TVM_ENDEDITLABELNOW, 0), 0);
    EXPECT_EQ(Text(a), "abcdXYef");
    // The editor kinds: an editable combo and a drop-down list.
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_COMBO, a), 0);
    EXPECT_EQ(GetClassName(Editor()), WC_COMBOBOX);
    EXPECT_EQ(GetWindowLongPtr(Editor(), GWL_STYLE) & 3, static_cast<LONG_PTR>(CBS_DROPDOWN));
    Send(TVM_ENDEDITLABELNOW, 1);
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_LIST, a), 0);
    EXPECT_EQ(GetWindowLongPtr(Editor(), GWL_STYLE) & 3, static_cast<LONG_PTR>(CBS_DROPDOWNLIST));
    Send(TVM_ENDEDITLABELNOW, 1);
    // Only with TVS_EDITLABELS.
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) & ~TVS_EDITLABELS);
    EXPECT_EQ(Send(TVM_EDITLABELW, 0, a), 0);
}

TEST_F(TreeListEditTest, NextValueAndCheckBoxModes)
{
    AddColumn("tree", 100);
    AddColumn("next", 100);
    AddColumn("check", 100);
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    static const char kList[] = "one|two|three";
    Send(TVM_SETCOLUMNEDIT, TVCOLUMNEDIT(1, TVCE_NEXT, 0, '|'), reinterpret_cast<LPARAM>(kList));
    Send(TVM_SETCOLUMNEDITPARAM, 1, 10);
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_CELLSELECT, TVS_EX_CELLSELECT);
    Select(a, 1);
    for (const char* want : {"one", "two", "three", "one"}) {
        Press(VK_RETURN);
        EXPECT_EQ(Text(a, 1), want);
    }
    ASSERT_FALSE(Of(TVN_CELLVALUECHANGED).empty());
    const Note v = Of(TVN_CELLVALUECHANGED).back();
    EXPECT_EQ(v.action, TVSK_RETURN);
    EXPECT_EQ(v.mask, 0x801Du);
    EXPECT_EQ(v.column, 1u);
    EXPECT_EQ(v.text, "one");
    TVITEMW it;
    it.mask = TVIF_IMAGE | TVIF_SUBITEM;
    it.hItem = a;
    it.cChildren = 1;
    Send(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    EXPECT_EQ(it.iImage, 10);  // the image base plus the entry's index

    // Mode 6 with flag 0x40: a click on the box toggles even without TVS_EDITLABELS.
    SetWindowLongPtr(hwnd, GWL_STYLE, GetWindowLongPtr(hwnd, GWL_STYLE) & ~TVS_EDITLABELS);
    Send(TVM_SETCOLUMNEDIT, TVCOLUMNEDIT(2, TVCE_CHECK, TVCEF_IMAGECLICK), 0);
    ASSERT_NE(D().images[3], nullptr);  // the first check-box column made the images
    const CellLayout L = LayoutCell(D(), static_cast<uint32_t>(b), 2);
    ASSERT_GT(L.imageW, 0);
    const RECT rb = ItemRect(b);
    g_notes.clear();
    Click(L.imageX + 3, (rb.top + rb.bottom) / 2);
    it.mask = TVIF_STATE | TVIF_SUBITEM | TVIF_CELLSTATEASIS;
    it.hItem = b;
    it.cChildren = 2;
    it.stateMask = 0xFFFFFFFF;
    Send(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    EXPECT_EQ(it.state & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
    ASSERT_EQ(Of(TVN_CHECKCHANGED).size(), 1u);
    EXPECT_EQ(Of(TVN_CHECKCHANGED).front().action, TVCC_CELL);
    EXPECT_EQ(Of(TVN_CHECKCHANGED).front().column, 2u);
    headless::Advance(1000);
    Click(L.imageX + 3, (rb.top + rb.bottom) / 2);
    Send(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    EXPECT_EQ(it.state & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
}

TEST_F(TreeListEditTest, ListModesAndReturnMovingDown)
{
    AddColumn("tree", 100);
    AddColumn("list", 140);
    HTREEITEM a = Add(TVI_ROOT, "a");
    HTREEITEM b = Add(TVI_ROOT, "b");
    SetCell(a, 1, "green");
    const char* const entries[] = {"red", "green", "blue", nullptr};
    Send(TVM_SETCOLUMNEDIT, TVCOLUMNEDIT(1, TVCE_LIST, TVCEF_ARRAY | TVCEF_RETURNMOVES),
         reinterpret_cast<LPARAM>(entries));
    Send(TVM_SETCOLUMNEDITPARAM, 1, 0);
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_CELLSELECT, TVS_EX_CELLSELECT);
    Select(a, 1);
    Press(VK_RETURN);
    ASSERT_TRUE(Editing());
    const HWND ed = Editor();
    EXPECT_EQ(GetClassName(ed), WC_COMBOBOX);
    EXPECT_EQ(SendMessage(ed, CB_GETCOUNT), 3);
    EXPECT_EQ(SendMessage(ed, CB_GETCURSEL), 1);  // the current text's entry
    // Return without a change stores nothing and keeps the caret.
    Press(VK_RETURN);
    EXPECT_FALSE(Editing());
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARET), a);
    EXPECT_EQ(Text(a, 1), "green");
    // A changed entry is stored with its image and the caret moves down.
    Press(VK_RETURN);
    ASSERT_TRUE(Editing());
    Press(VK_DOWN);  // the list picks the next entry
    Press(VK_RETURN);
    EXPECT_FALSE(Editing());
    EXPECT_EQ(Text(a, 1), "blue");
    TVITEMW it;
    it.mask = TVIF_IMAGE | TVIF_SUBITEM;
    it.hItem = a;
    it.cChildren = 1;
    Send(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    EXPECT_EQ(it.iImage, 2);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARET), b);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARETCOLUMN), 1);
}

// The parent's list: a separated text it allocated (freed by the control with
// bit 7) and an array stopping at its first null (T13).
TEST_F(TreeListEditTest, TheParentsListFillsTheComboBox)
{
    HTREEITEM a = Add(TVI_ROOT, "beta");
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR& hdr) -> LRESULT {
        auto& rq = reinterpret_cast<TreeListEditRequest&>(hdr);
        EXPECT_EQ(rq.listCount, 255u);
        rq.listText = static_cast<char*>(std::malloc(32));
        std::strcpy(rq.listText, "alpha;beta;gamma");
        rq.listCount = 3;
        rq.dropWidth = 200;
        return TVER_COMBO | TVER_FREETEXT | (';' << 8) | 1;
    };
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_REQUEST, a), 0);
    HWND ed = Editor();
    EXPECT_EQ(SendMessage(ed, CB_GETCOUNT), 3);
    EXPECT_EQ(SendMessage(ed, CB_GETCURSEL), 1);
    EXPECT_EQ(SendMessage(ed, CB_GETDROPPEDWIDTH), 200);
    EXPECT_EQ(GetWindowText(ed), "beta");
    Send(TVM_ENDEDITLABELNOW, 1);
    static const char* const array[] = {"x", "y", nullptr, "never"};
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR& hdr) -> LRESULT {
        auto& rq = reinterpret_cast<TreeListEditRequest&>(hdr);
        rq.listArray = array;
        rq.listCount = 4;
        return TVER_COMBO | TVER_LIST | TVER_OPENLIST | 1;
    };
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_REQUEST, a), 0);
    ed = Editor();
    EXPECT_EQ(SendMessage(ed, CB_GETCOUNT), 2);
    EXPECT_EQ(SendMessage(ed, CB_GETDROPPEDSTATE), 1);
    Send(TVM_ENDEDITLABELNOW, 1);
}

TEST_F(TreeListEditTest, ACallbackTextEndsWithSetDispInfo)
{
    TVINSERTSTRUCTW ins;
    ins.hParent = TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT;
    ins.item.pszText = treelist::LPSTR_TEXTCALLBACK;
    HTREEITEM a = Send(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins));
    g_answers[TVN_GETDISPINFOW] = [](NMHDR& hdr) -> LRESULT {
        auto& di = reinterpret_cast<NMTVDISPINFOW&>(hdr);
        if (di.item.mask & TVIF_TEXT) std::strcpy(di.item.pszText, "from parent");
        return 0;
    };
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR&) -> LRESULT { return 1; };
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_REQUEST, a), 0);
    EXPECT_EQ(GetWindowText(Editor()), "from parent");
    Type("new");
    Press(VK_RETURN);
    ASSERT_EQ(Of(TVN_SETDISPINFOW).size(), 1u);
    const Note sd = Of(TVN_SETDISPINFOW).front();
    EXPECT_EQ(sd.mask, 0x801Du);
    EXPECT_EQ(sd.text, "new");
    TVITEMW it;
    it.mask = TVIF_TEXT;
    it.hItem = a;
    char buf[8];
    it.pszText = buf;
    it.cchTextMax = sizeof buf;
    Send(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    EXPECT_EQ(it.pszText, treelist::LPSTR_TEXTCALLBACK);  // still a callback
}

TEST_F(TreeListEditTest, PasteStartsAnEditAndClipboardMessagesReachTheEditor)
{
    HTREEITEM a = Add(TVI_ROOT, "a");
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR&) -> LRESULT { return 1; };
    Select(a);
    OpenClipboard(hwnd);
    SetClipboardText("pasted");
    CloseClipboard();
    Chord(VK_CONTROL, 'V');
    ASSERT_TRUE(Editing());
    EXPECT_EQ(Of(TVN_BEGINEDITREQUEST).back().startKey, TVSK_PASTE);
    EXPECT_EQ(GetWindowText(Editor()), "pasted");
    // With an editor the control passes the clipboard messages on.
    Send(WM_PASTE);
    PumpPending();
    EXPECT_EQ(GetWindowText(Editor()), "pastedpasted");
    Press(VK_ESCAPE);
    Send(WM_PASTE);
    ASSERT_TRUE(Editing());
    Press(VK_ESCAPE);
}

TEST_F(TreeListEditTest, ArrowsAtTheEdgeLeaveTheEditorWithExtendedStyle4000)
{
    HTREEITEM a = Add(TVI_ROOT, "ab");
    HTREEITEM b = Add(TVI_ROOT, "cd");
    Send(TVM_SETEXTENDEDSTYLE, TVS_EX_EDITARROWS, TVS_EX_EDITARROWS);
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR&) -> LRESULT { return 1; };
    Select(a);
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_CARETAT(1), a), 0);
    Press(VK_LEFT);  // caret 1 -> 0: still inside
    EXPECT_TRUE(Editing());
    Press(VK_DOWN);
    EXPECT_FALSE(Editing());
    EXPECT_EQ(Of(TVN_ENDLABELEDITW).back().mask & TVIF_EDITRETURN, TVIF_EDITRETURN);
    EXPECT_EQ(Send(TVM_GETNEXTITEM, TVGN_CARET), b);  // the arrow went on to the control
}

TEST_F(TreeListEditTest, TheWheelAndScrollBarsWaitWhileEditing)
{
    for (int i = 0; i < 60; ++i)
        Add(TVI_ROOT, "row");
    const HTREEITEM first = M().Rows()[0];
    g_answers[TVN_BEGINEDITREQUEST] = [](NMHDR&) -> LRESULT { return 1; };
    ASSERT_NE(Send(TVM_EDITLABELW, TVEL_REQUEST, first), 0);
    Send(WM_VSCROLL, SB_LINEDOWN);
    Send(WM_MOUSEWHEEL, MAKEWPARAM(0, -120));
    EXPECT_EQ(M().TopRow(), 0u);
    Press(VK_ESCAPE);
    Send(WM_VSCROLL, SB_LINEDOWN);
    EXPECT_EQ(M().TopRow(), 1u);
}

// A cell whose state has 0x40 is pressed by a click on its box: on the
// release TVN_CHECKCHANGED comes first, and only a 0 answer lets the mode act.
TEST_F(TreeListEditTest, APressedCellAsksBeforeItsModeActs)
{
    AddColumn("tree", 100);
    AddColumn("check", 100);
    HTREEITEM a = Add(TVI_ROOT, "a");
    Send(TVM_SETCOLUMNEDIT, TVCOLUMNEDIT(1, TVCE_CHECK, TVCEF_IMAGECLICK), 0);
    TVITEMW it;
    it.mask = TVIF_STATE | TVIF_SUBITEM | TVIF_CELLSTATEASIS;
    it.hItem = a;
    it.cChildren = 1;
    it.state = 0x40 | INDEXTOSTATEIMAGEMASK(1);
    it.stateMask = 0x40 | TVIS_STATEIMAGEMASK;
    Send(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&it));
    auto checkState = [&] {
        TVITEMW g;
        g.mask = TVIF_STATE | TVIF_SUBITEM | TVIF_CELLSTATEASIS;
        g.hItem = a;
        g.cChildren = 1;
        g.stateMask = TVIS_STATEIMAGEMASK;
        Send(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&g));
        return g.state >> 12;
    };
    const CellLayout L = LayoutCell(D(), static_cast<uint32_t>(a), 1);
    const RECT r = ItemRect(a);
    const POINT box = headless::sim::ToScreen(hwnd, L.imageX + 3, (r.top + r.bottom) / 2);
    g_answers[TVN_CHECKCHANGED] = [](NMHDR&) -> LRESULT { return 1; };
    headless::sim::Down(input::Button::Left, box);
    EXPECT_EQ(M().pressedItem, static_cast<uint32_t>(a));
    EXPECT_TRUE(Of(TVN_CHECKCHANGED).empty());
    headless::sim::Up(input::Button::Left, box);
    EXPECT_EQ(M().pressedItem, 0u);
    ASSERT_EQ(Of(TVN_CHECKCHANGED).size(), 1u);
    EXPECT_EQ(Of(TVN_CHECKCHANGED).front().action, TVCC_CELL);
    EXPECT_EQ(Of(TVN_CHECKCHANGED).front().mask, 0x801Du);
    EXPECT_EQ(checkState(), 1u);
    g_answers.clear();
    headless::Advance(1000);
    headless::sim::Down(input::Button::Left, box);
    headless::sim::Up(input::Button::Left, box);
    EXPECT_EQ(checkState(), 2u);
    EXPECT_EQ(Of(TVN_CHECKCHANGED).size(), 3u);  // before the release's edit, and the toggle's own
    // Pressed and moved off the box: released without a notification.
    headless::Advance(1000);
    g_notes.clear();
    headless::sim::Down(input::Button::Left, box);
    headless::sim::Move(POINT{box.x + 40, box.y});
    EXPECT_EQ(M().pressedItem, 0u);
    headless::sim::Up(input::Button::Left, POINT{box.x + 40, box.y});
    EXPECT_TRUE(Of(TVN_CHECKCHANGED).empty());
}

}  // namespace
