// The item model on a fake host: numbering, inserts, deletes, expands, the
// deferred queue, next-item codes, sorts, moves, search and the clamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "daemon_ui/treelist/tree_model.h"
#include "failing_allocation.h"

namespace {

using namespace treelist;

// Drives a TreeModel through a FakeHost that records every notification the model sends, counts
// requests to run deferred work and edit cancellations, and can answer notifications through a
// hook. ModelTest wraps the common calls: Add builds an insert struct with text and data, Text
// reads one cell through GetItem, Children walks a child chain with TVGN_CHILD then TVGN_NEXT, and
// ExpectSound asks the model to check its own invariants. Most tests build a small tree, act on
// it, then compare notification order, item numbers, child order or clamped values with fixed
// expectations. Tests that loop over cases build a fresh host and model per case, so numbering and
// notes start from nothing each time.
struct Note {
    UINT code;
    UINT action;
    HTREEITEM oldItem;
    HTREEITEM newItem;
    UINT oldState;
};

class FakeHost : public Host {
public:
    // Stores the code for every notification; for any code but TVN_GETDISPINFOW the header is read
    // as NMTREEVIEWW to keep action, old and new items and the old state. The hook's answer is
    // passed back to the model, which is how tests refuse an expand; with no hook the answer is 0.
    LRESULT Notify(NMHDR& hdr) override
    {
        // Display-info requests have a different layout, so their notes keep only the code and
        // zeros.
        Note n{hdr.code, 0, 0, 0, 0};
        if (hdr.code != TVN_GETDISPINFOW) {
            auto& nm = reinterpret_cast<NMTREEVIEWW&>(hdr);
            n = {hdr.code, nm.action, nm.itemOld.hItem, nm.itemNew.hItem, nm.itemOld.state};
        }
        notes.push_back(n);
        return hook ? hook(hdr) : 0;
    }
    // Only counted: nothing here runs the queue, so tests call RunDeferred themselves and can
    // observe the state before it runs.
    void PostDeferred() override { ++posts; }
    // DeletionClearsEveryReference expects exactly one call when the edited item lies inside a
    // deleted branch.
    void CancelEdit() override { ++cancels; }
    // Codes alone, in arrival order, so a whole notification sequence can be compared in one
    // check.
    std::vector<UINT> Codes() const
    {
        std::vector<UINT> r;
        for (auto& n : notes)
            r.push_back(n.code);
        return r;
    }
    std::vector<Note> notes;
    std::function<LRESULT(NMHDR&)> hook;
    int posts = 0;
    int cancels = 0;
};

class ModelTest : public ::testing::Test {
protected:
    // Returns the model's answer: the new item's number, or 0 when the insert is refused. The
    // default position TVI_LAST appends under the parent.
    HTREEITEM Add(HTREEITEM parent, const char* text, HTREEITEM after = TVI_LAST, LPARAM data = 0)
    {
        TVINSERTSTRUCTW ins;
        ins.hParent = parent;
        ins.hInsertAfter = after;
        ins.item.mask = TVIF_TEXT | TVIF_PARAM;
        ins.item.pszText = const_cast<char*>(text);
        ins.item.lParam = data;
        return m.Insert(ins);
    }
    std::string Text(HTREEITEM h, int column = 0)
    {
        char buf[64] = {};
        TVITEMW it;
        it.mask = TVIF_TEXT | TVIF_SUBITEM;
        it.hItem = h;
        it.cChildren = column;
        it.pszText = buf;
        it.cchTextMax = sizeof buf;
        return m.GetItem(it) ? buf : "<none>";
    }
    std::vector<std::string> Children(HTREEITEM parent)
    {
        std::vector<std::string> r;
        // GetNextItem answers 0 after the last child, which ends the walk; Children(TVI_ROOT)
        // lists the top level.
        for (LRESULT c = m.GetNextItem(TVGN_CHILD, parent); c; c = m.GetNextItem(TVGN_NEXT, c))
            r.push_back(Text(c));
        return r;
    }
    void Expand(HTREEITEM h) { m.Expand(TVE_EXPAND | TVE_NONOTIFY, h); }
    // An empty string means every check passed; any other text is printed by the failing
    // expectation.
    void ExpectSound() { EXPECT_EQ(m.CheckInvariants(), ""); }

    FakeHost host;
    // Declared after host, so host is already constructed when the model is bound to it.
    TreeModel m{host};
};

TEST_F(ModelTest, InsertsInEveryFormWithTheirNumbers)
{
    auto root = Add(TVI_ROOT, "root");
    EXPECT_EQ(root, 1);
    auto b = Add(root, "b");
    auto a = Add(root, "a", TVI_FIRST);
    auto d = Add(root, "d", TVI_LAST);
    // Numbers follow creation order, not position: b=2, a=3, d=4, c=5, while the children read a,
    // b, c, d.
    auto c = Add(root, "c", b);  // after a sibling
    EXPECT_EQ((std::vector<HTREEITEM>{b, a, d, c}), (std::vector<HTREEITEM>{2, 3, 4, 5}));
    EXPECT_EQ(Children(root), (std::vector<std::string>{"a", "b", "c", "d"}));

    auto other = Add(TVI_ROOT, "other");
    Add(other, "x");
    // The position names a child of "other", not of root, so the new item goes last under root.
    Add(root, "e", m.GetNextItem(TVGN_CHILD, other));  // another parent's child: appended
    EXPECT_EQ(Children(root).back(), "e");
    Add(root, "top", TVI_ROOT);  // TVI_ROOT as position: last top-level item whatever the parent
    EXPECT_EQ(Text(m.LastTopLevel()), "top");

    // A number above the capacity is a position; with fewer children the item goes last.
    auto cap = static_cast<HTREEITEM>(m.Capacity());
    // Capacity is 64 here, so 65 cannot be an item number; root has fewer than 65 children, so
    // "pos" is appended.
    Add(root, "pos", cap + 1);
    EXPECT_EQ(Children(root).back(), "pos");

    // With TVI_AFTER and TVI_BEFORE the parent field names the reference sibling b, and the new
    // item lands beside b under root.
    Add(b, "after-b", TVI_AFTER);
    Add(b, "before-b", TVI_BEFORE);
    auto kids = Children(root);
    auto at = std::find(kids.begin(), kids.end(), "b") - kids.begin();
    EXPECT_EQ(kids[at - 1], "before-b");
    EXPECT_EQ(kids[at + 1], "after-b");

    // An unknown parent number and a null parent are both refused with 0.
    EXPECT_EQ(Add(12345, "bad parent"), 0);
    EXPECT_EQ(Add(0, "null parent"), 0);
    ExpectSound();
}

TEST_F(ModelTest, SortedInsertsKeepCaseInsensitiveOrderAndEqualTextsInInsertionOrder)
{
    // Comparison ignores case, and "Alpha", "alpha" and "ALPHA" compare equal, so they keep the
    // order they were inserted in.
    for (const char* t : {"delta", "Alpha", "charlie", "alpha", "Bravo", "ALPHA"})
        Add(TVI_ROOT, t, TVI_SORT);
    EXPECT_EQ(Children(TVI_ROOT), (std::vector<std::string>{"Alpha", "alpha", "ALPHA", "Bravo", "charlie", "delta"}));

    // The caller's comparison: negative puts the new item before the sibling.
    auto p = Add(TVI_ROOT, "p");
    // Worked example: inserting "a" beside "ccc" gives 1 - 3 = -2, negative, so "a" goes before
    // "ccc".
    TreeListInsertCompare byLength = [](HWND, HTREEITEM, const char* sib, const char* mine, LPARAM, LPARAM) {
        return static_cast<int>(std::strlen(mine)) - static_cast<int>(std::strlen(sib));
    };
    for (const char* t : {"ccc", "a", "bb", "dddd"}) {
        TVINSERTSTRUCTW ins;
        ins.hParent = p;
        ins.hInsertAfter = TVI_SORTEX;
        ins.item.mask = TVIF_TEXT;
        // For TVI_SORTEX the comparison function is passed through item.hItem, hence the cast.
        ins.item.hItem = reinterpret_cast<HTREEITEM>(byLength);
        ins.item.pszText = const_cast<char*>(t);
        EXPECT_NE(m.Insert(ins), 0);
    }
    EXPECT_EQ(Children(p), (std::vector<std::string>{"a", "bb", "ccc", "dddd"}));
}

TEST_F(ModelTest, NumbersAreReusedOnlyAfterAWrap)
{
    std::vector<HTREEITEM> items;
    for (int i = 0; i < 10; ++i)
        items.push_back(Add(TVI_ROOT, "x"));
    // Delete answers 1 on success; the freed number 5 is not handed out at once, so the next
    // insert gets 11.
    EXPECT_EQ(m.Delete(0, 5), 1);
    EXPECT_EQ(Add(TVI_ROOT, "y"), 11);
    // After the loop every number from 1 to the capacity is used except 5, so the count is one
    // below the capacity.
    while (m.LastNumber() < m.Capacity())
        Add(TVI_ROOT, "fill");
    EXPECT_EQ(m.Count(), m.Capacity() - 1);
    // Once numbering reaches the capacity it wraps and takes the freed 5.
    EXPECT_EQ(Add(TVI_ROOT, "wrapped"), 5);
    EXPECT_EQ(m.Capacity(), 64u);
    Add(TVI_ROOT, "grow");
    // With every number in use, the next insert makes the capacity grow from 64 to 160.
    EXPECT_EQ(m.Capacity(), 64u + 32 + 64);
    // Unknown and free numbers answer 0 and change nothing.
    EXPECT_EQ(m.GetItemData(100000), 0);
    EXPECT_EQ(m.Delete(0, 100000), 0);
    // A negative number is treated like any other unknown one.
    EXPECT_EQ(m.SetItemData(-3, 1), 0);
    ExpectSound();
}

TEST_F(ModelTest, InsertFailsCleanlyWhenAnAllocationFails)
{
    Add(TVI_ROOT, "a");
    // The item allocation for this insert is made to fail; the model must answer 0 and keep its
    // count at 1.
    treelist_test::FailNextAllocationOf(sizeof(TreeListItem));
    EXPECT_EQ(Add(TVI_ROOT, "b"), 0);
    // Called with 0 before the next inserts, which are expected to succeed.
    treelist_test::FailNextAllocationOf(0);
    EXPECT_EQ(m.Count(), 1u);
    EXPECT_NE(Add(TVI_ROOT, "c"), 0);
    ExpectSound();
}

TEST_F(ModelTest, DeleteSendsSelectionThenDeleteChildrenFirstLastChildFirst)
{
    auto p = Add(TVI_ROOT, "p");
    auto c1 = Add(p, "c1");
    auto c2 = Add(p, "c2");
    auto g = Add(c1, "g");
    Expand(p);
    m.SelectItem(TVGN_CARET, p);
    host.notes.clear();
    // Children go last first and each child's own children before it: c2, then g, then c1. The
    // caret leaves p after its descendants are gone but before p's own delete notice.
    EXPECT_EQ(m.Delete(0, p), 1);
    std::vector<std::pair<UINT, HTREEITEM>> seen;
    for (auto& n : host.notes)
        seen.push_back({n.code, n.oldItem});
    EXPECT_EQ(seen, (std::vector<std::pair<UINT, HTREEITEM>>{{TVN_DELETEITEMW, c2},
                                                             {TVN_DELETEITEMW, g},
                                                             {TVN_DELETEITEMW, c1},
                                                             {TVN_SELCHANGEDW, p},
                                                             {TVN_DELETEITEMW, p}}));
    // The selection-changed note reports p's old state with the selected bit already cleared.
    EXPECT_EQ(host.notes[3].oldState & TVIS_SELECTED, 0u);
    EXPECT_EQ(m.Count(), 0u);
    // With nothing left the caret is 0.
    EXPECT_EQ(m.Caret(), 0u);
    ExpectSound();
}

TEST_F(ModelTest, DeleteModes)
{
    struct Case {
        WPARAM mode;
        uint32_t left;  // items left of p + 2 children
        size_t deleteNotes;
        bool selChangeNow;
    };
    // Expected per mode: 0, 135 and the unknown 99 delete all three items with three notices and
    // an immediate selection change; 136 keeps p and sends two notices; 137 deletes all silently;
    // 138 keeps p silently. For 137 and 138 the selection change waits for the queue.
    for (Case c : {Case{0, 0, 3, true}, Case{135, 0, 3, true}, Case{136, 1, 2, false}, Case{137, 0, 0, false},
                   Case{138, 1, 0, false}, Case{99, 0, 3, true}}) {
        SCOPED_TRACE(c.mode);
        FakeHost h;
        TreeModel t(h);
        TVINSERTSTRUCTW ins;
        ins.hParent = TVI_ROOT;
        ins.hInsertAfter = TVI_LAST;
        auto p = t.Insert(ins);
        ins.hParent = p;
        auto k1 = t.Insert(ins);
        t.Insert(ins);
        t.Expand(TVE_EXPAND, p);
        // Modes 136 and 138 keep p, so the caret goes on child k1; only then does the deletion
        // force a selection change.
        t.SelectItem(TVGN_CARET, c.mode == 136 || c.mode == 138 ? k1 : p);
        h.notes.clear();
        EXPECT_EQ(t.Delete(c.mode, p), 1);
        EXPECT_EQ(t.Count(), c.left);
        size_t deletes = 0, selChanges = 0;
        for (auto& n : h.notes) {
            deletes += n.code == TVN_DELETEITEMW;
            selChanges += n.code == TVN_SELCHANGEDW;
        }
        EXPECT_EQ(deletes, c.deleteNotes);
        // Mode 136 sends its selection change at once even though its row marks selChangeNow
        // false.
        EXPECT_EQ(selChanges, c.selChangeNow || c.mode == 136 ? 1u : 0u);
        if (c.mode == 137 || c.mode == 138) {
            // The selection change arrives when the queue runs.
            EXPECT_EQ(h.posts, 1);
            h.notes.clear();
            // A positive answer is expected once the queued selection change has run.
            EXPECT_GE(t.RunDeferred(), 1);
            ASSERT_EQ(h.notes.size(), 1u);
            EXPECT_EQ(h.notes[0].code, TVN_SELCHANGEDW);
        }
        EXPECT_EQ(t.CheckInvariants(), "");
    }
}

TEST_F(ModelTest, DeleteRootAndBelowFixedRows)
{
    for (int i = 0; i < 5; ++i)
        Add(TVI_ROOT, "x");
    // With two fixed rows, TVI_BELOWFIXED removes the top-level items after the first two: 5
    // becomes 2.
    m.fixedRows = 2;
    EXPECT_EQ(m.Delete(0, TVI_BELOWFIXED), 1);
    EXPECT_EQ(m.Count(), 2u);
    EXPECT_EQ(m.Delete(0, TVI_ROOT), 1);
    EXPECT_EQ(m.Count(), 0u);
    // Deleting the root of an empty tree answers 0.
    EXPECT_EQ(m.Delete(0, TVI_ROOT), 0);
    ExpectSound();
}

TEST_F(ModelTest, ReentrantDeletesFromInsideTheDeleteNotificationAreSafe)
{
    struct Case {
        const char* name;
        int target;  // 0 the item itself, 1 its parent, 2 TVI_ROOT, 3 a sibling
    };
    for (Case c : {Case{"self", 0}, Case{"parent", 1}, Case{"root", 2}, Case{"sibling", 3}}) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        TreeModel t(h);
        TVINSERTSTRUCTW ins;
        ins.hParent = TVI_ROOT;
        ins.hInsertAfter = TVI_LAST;
        auto p = t.Insert(ins);
        ins.hParent = p;
        auto a = t.Insert(ins);
        auto b = t.Insert(ins);
        t.Expand(TVE_EXPAND, p);
        int nested = 0;
        // On the first delete notice for b the hook deletes the chosen target from inside the
        // notification. The nested counter stops a second run, since the inner delete can send b's
        // notice again.
        h.hook = [&](NMHDR& hdr) -> LRESULT {
            auto& nm = reinterpret_cast<NMTREEVIEWW&>(hdr);
            if (hdr.code != TVN_DELETEITEMW || nm.itemOld.hItem != b || nested++) return 0;
            HTREEITEM target = c.target == 0 ? b : c.target == 1 ? p : c.target == 2 ? TVI_ROOT : a;
            t.Delete(0, target);
            return 0;
        };
        t.Delete(0, b);
        EXPECT_EQ(t.CheckInvariants(), "");
        // b must be fully gone afterwards: its data reads 0 and it has no row.
        EXPECT_EQ(t.GetItemData(b), 0);
        EXPECT_EQ(t.RowOfItem(b), -1);
        // Everything left can still be deleted.
        h.hook = nullptr;
        t.Delete(0, TVI_ROOT);
        EXPECT_EQ(t.Count(), 0u);
        EXPECT_EQ(t.CheckInvariants(), "");
    }
}

TEST_F(ModelTest, DeletionClearsEveryReferenceAndCancelsAnEditInside)
{
    auto p = Add(TVI_ROOT, "p");
    auto c = Add(p, "c");
    Expand(p);
    m.SelectItem(TVGN_CARET, c);
    // Every per-item reference is pointed at c, so the deletion must clear each one of them.
    m.hotItem = m.markItem = m.pressedItem = m.dragItem = m.dropTarget = m.dropMarkItem = m.tipItem =
        static_cast<uint32_t>(c);
    m.editItem = static_cast<uint32_t>(c);
    TVITEMW st;
    // TVIF_DEFERRED queues the expand-state change instead of applying it now.
    st.mask = TVIF_STATE | TVIF_DEFERRED;
    st.hItem = c;
    st.state = st.stateMask = TVIS_EXPANDED;
    m.SetItem(st);  // deferred work naming the item
    m.Delete(0, p);
    EXPECT_EQ(host.cancels, 1);
    for (uint32_t r : {m.Caret(), m.Anchor(), m.hotItem, m.markItem, m.pressedItem, m.dragItem, m.dropTarget,
                       m.dropMarkItem, m.tipItem, m.editItem})
        EXPECT_EQ(r, 0u);
    // A new item takes no stale reference, and the queue skips the deleted item.
    host.notes.clear();
    // Numbers are not reused before a wrap, so the new item gets a fresh number, not c's.
    Add(TVI_ROOT, "new");
    m.RunDeferred();
    // The new top-level item has no expanded bit, so the queued entry for the deleted c was
    // skipped and not applied elsewhere.
    EXPECT_EQ(m.GetItemState(m.FirstTopLevel()) & TVIS_EXPANDED, 0u);
    ExpectSound();
}

TEST_F(ModelTest, ExpandNotifiesAndCanBeRefused)
{
    auto p = Add(TVI_ROOT, "p");
    auto c = Add(p, "c");
    // Only p is shown while it is collapsed; expanding adds c's row.
    EXPECT_EQ(m.RowCount(), 1u);
    EXPECT_EQ(m.Expand(TVE_EXPAND, p), 1);
    EXPECT_EQ(host.Codes(), (std::vector<UINT>{TVN_ITEMEXPANDINGW, TVN_ITEMEXPANDEDW}));
    EXPECT_EQ(host.notes[0].action, TVE_EXPAND);
    EXPECT_EQ(m.RowCount(), 2u);
    // The expanded-once bit is set by the first expand.
    EXPECT_TRUE(m.GetItemState(p) & TVIS_EXPANDEDONCE);
    EXPECT_EQ(m.Expand(TVE_EXPAND, p), 0);  // nothing changes

    // The caret inside a collapsed branch goes to the nearest shown ancestor.
    m.SelectItem(TVGN_CARET, c);
    // A nonzero answer to the expanding notice refuses the change, so the collapse answers 0.
    host.hook = [](NMHDR& hdr) -> LRESULT { return hdr.code == TVN_ITEMEXPANDINGW; };
    EXPECT_EQ(m.Expand(TVE_COLLAPSE, p), 0);
    host.hook = nullptr;
    // TOGGLE collapses p, and the caret, which was on the now hidden c, moves to p.
    EXPECT_EQ(m.Expand(TVE_TOGGLE, p), 1);
    EXPECT_EQ(m.Caret(), static_cast<uint32_t>(p));
    EXPECT_EQ(m.RowCount(), 1u);

    // Collapse-reset deletes the children; a leaf without a button cannot expand.
    EXPECT_EQ(m.Expand(TVE_EXPAND | TVE_NONOTIFY, p), 1);
    // After the reset p has no children and no button, so the next expand answers 0.
    EXPECT_EQ(m.Expand(TVE_COLLAPSE | TVE_COLLAPSERESET, p), 1);
    EXPECT_EQ(m.GetNextItem(TVGN_CHILD, p), 0);
    EXPECT_EQ(m.Expand(TVE_EXPAND, p), 0);

    // All descendants, and the deferred form.
    auto a = Add(p, "a");
    Add(a, "a1");
    // All-descendants expands a as well: rows p, a, a1 make 3.
    EXPECT_EQ(m.Expand(TVE_EXPAND | TVE_ALLDESCENDANTS | TVE_NONOTIFY, p), 1);
    EXPECT_EQ(m.RowCount(), 3u);
    host.notes.clear();
    // The deferred collapse answers 1 but changes no rows until RunDeferred.
    EXPECT_EQ(m.Expand(TVE_COLLAPSE | TVE_DEFERRED, p), 1);
    EXPECT_EQ(m.RowCount(), 3u);
    m.RunDeferred();
    EXPECT_EQ(m.RowCount(), 1u);
    ExpectSound();
}

TEST_F(ModelTest, NextItemCodes)
{
    // root1 (expanded: a, b (expanded: b1)), root2
    auto r1 = Add(TVI_ROOT, "r1");
    auto a = Add(r1, "a");
    auto b = Add(r1, "b");
    auto b1 = Add(b, "b1");
    auto r2 = Add(TVI_ROOT, "r2");
    Expand(r1);
    Expand(b);
    m.SelectItem(TVGN_CARET, a);
    TVITEMW chk;
    chk.mask = TVIF_STATE;
    chk.hItem = b1;
    // State image 2 is what TVGN_NEXTCHECKED finds, so b1 becomes the checked item.
    chk.state = INDEXTOSTATEIMAGEMASK(2);
    chk.stateMask = TVIS_STATEIMAGEMASK;
    m.SetItem(chk);
    // Shown rows are r1, a, b, b1, r2; with one fixed row r1 stays pinned, so FIRSTSCROLLED and
    // FIXEDROW give a.
    m.fixedRows = 1;
    struct Case {
        UINT code;
        HTREEITEM item;
        LRESULT want;
    };
    // Worked values: b1's level is 2 because r1 is level 0; CHILDAT counts from 0, so +1 is b and
    // +2 is past the end; NEXTITEM walks tree order across levels, from b1 to r2; unknown items
    // and code 23 answer 0.
    for (Case c : {Case{TVGN_ROOT, 0, r1},
                   Case{TVGN_NEXT, a, b},
                   Case{TVGN_PREVIOUS, b, a},
                   Case{TVGN_PARENT, b1, b},
                   Case{TVGN_CHILD, r1, a},
                   Case{TVGN_CHILD, TVI_ROOT, r1},
                   Case{TVGN_FIRSTVISIBLE, 0, r1},
                   Case{TVGN_NEXTVISIBLE, b, b1},
                   Case{TVGN_PREVIOUSVISIBLE, a, r1},
                   Case{TVGN_CARET, 0, a},
                   Case{TVGN_LASTVISIBLE, 0, r2},
                   Case{TVGN_NEXTSELECTED, TVI_ROOT, a},
                   Case{TVGN_NEXTSELECTED, a, 0},
                   Case{TVGN_CARETCOLUMN, 0, 0},
                   Case{TVGN_FIRSTSCROLLED, 0, a},
                   Case{TVGN_MARK, 0, a},
                   Case{TVGN_NEXTSELECTEDCHILD, r1, a},
                   Case{TVGN_LASTCHILD, r1, b},
                   Case{TVGN_NEXTITEM, a, b},
                   Case{TVGN_NEXTITEM, b1, r2},
                   Case{TVGN_FIXEDROW, 0, a},
                   Case{TVGN_NEXTCHECKED, TVI_ROOT, b1},
                   Case{TVGN_LEVEL, b1, 2},
                   Case{TVGN_CHILDAT + 1, r1, b},
                   Case{TVGN_CHILDAT + 2, r1, 0},
                   Case{TVGN_SIBLINGAT + 0, a, a},
                   Case{TVGN_SIBLINGAT + 1, a, b},
                   Case{TVGN_NEXT, 999, 0},
                   Case{23, a, 0}}) {
        SCOPED_TRACE(testing::Message() << "code " << std::hex << c.code << " item " << c.item);
        EXPECT_EQ(m.GetNextItem(c.code, c.item), c.want);
    }
}

TEST_F(ModelTest, TheThreeSorts)
{
    auto p = Add(TVI_ROOT, "p");
    const char* texts[] = {"pear", "Apple", "fig", "apple", "Banana"};
    for (int i = 0; i < 5; ++i)
        Add(p, texts[i], TVI_LAST, 10 - i);
    // CHILDAT + 2 is the third child, "fig".
    auto q = m.GetNextItem(TVGN_CHILDAT + 2, p);  // "fig" gets children, for the recursive sort
    Add(q, "z");
    Add(q, "y");
    // A non-recursive sort leaves fig's own children as inserted, z before y.
    EXPECT_EQ(m.SortChildren(false, p), 1);
    EXPECT_EQ(Children(p), (std::vector<std::string>{"Apple", "apple", "Banana", "fig", "pear"}));
    EXPECT_EQ(Children(q), (std::vector<std::string>{"z", "y"}));
    // The recursive sort from the root reaches fig's children too.
    EXPECT_EQ(m.SortChildren(true, TVI_ROOT), 1);
    EXPECT_EQ(Children(q), (std::vector<std::string>{"y", "z"}));

    // Compares item data times the direction 1, so ascending data: Banana 6, apple 7, fig 8, Apple
    // 9, pear 10.
    TVSORTCB cb{p, [](LPARAM a, LPARAM b, LPARAM dir) { return static_cast<int>((a - b) * dir); }, 1};
    EXPECT_EQ(m.SortChildrenCB(false, cb), 1);
    EXPECT_EQ(Children(p), (std::vector<std::string>{"Banana", "apple", "fig", "Apple", "pear"}));

    static HWND seenHwnd;
    TreeListSortEx ex{p,
                      [](HWND h, HTREEITEM i1, HTREEITEM i2, LPARAM, LPARAM, LPARAM) {
                          seenHwnd = h;
                          // Larger item numbers come first, so walking the children gives
                          // descending numbers, checked by reading the order backwards.
                          return static_cast<int>(i2 - i1);
                      },
                      0};
    EXPECT_EQ(m.SortChildrenEx(false, ex), 1);
    std::vector<LRESULT> order;
    for (LRESULT c = m.GetNextItem(TVGN_CHILD, p); c; c = m.GetNextItem(TVGN_NEXT, c))
        order.push_back(c);
    EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
    // An unknown parent answers 0.
    EXPECT_EQ(m.SortChildren(false, 4242), 0);
    ExpectSound();
}

TEST_F(ModelTest, ASortRefusesStructuralChangesAndSurvivesABadComparison)
{
    auto p = Add(TVI_ROOT, "p");
    for (int i = 0; i < 40; ++i)
        Add(p, "c", TVI_LAST, i);
    // Statics, because the comparison lambda has no captures and must convert to a plain function
    // pointer.
    static TreeModel* model;
    static HTREEITEM victim;
    static std::mt19937 rng(7);
    model = &m;
    victim = m.GetNextItem(TVGN_CHILD, p);
    TVSORTCB cb{p,
                [](LPARAM, LPARAM, LPARAM) {
                    // Deletions, inserts and moves are refused while the sort runs.
                    EXPECT_EQ(model->Delete(0, victim), 0);
                    EXPECT_EQ(model->Move(3, TVI_ROOT, victim), 0);
                    TVINSERTSTRUCTW ins;
                    ins.hParent = TVI_ROOT;
                    ins.hInsertAfter = TVI_LAST;
                    EXPECT_EQ(model->Insert(ins), 0);
                    // Random -1, 0 or 1 breaks any ordering; the sort must still finish with all
                    // 40 children and clear the sorting flag.
                    return static_cast<int>(rng() % 3) - 1;  // not a consistent order
                },
                0};
    EXPECT_EQ(m.SortChildrenCB(false, cb), 1);
    EXPECT_EQ(Children(p).size(), 40u);
    EXPECT_FALSE(m.Sorting());
    ExpectSound();
}

TEST_F(ModelTest, MoveResults)
{
    auto a = Add(TVI_ROOT, "a");
    auto b = Add(TVI_ROOT, "b");
    auto a1 = Add(a, "a1");
    auto a11 = Add(a1, "a11");
    struct Case {
        UINT how;
        HTREEITEM target;
        HTREEITEM item;
        LRESULT want;
    };
    // Cases run in order on the same tree, each starting from the previous result. 0 marks a
    // refused move: an item under its own descendant, null or unknown numbers, and the TVI_ROOT
    // target with mode 0.
    for (Case c : {Case{0, b, a, 1}, Case{1, a, b, 1}, Case{3, a, a, 1}, Case{2, a1, a, 0}, Case{1, a11, a, 0},
                   Case{0, b, 0, 0}, Case{0, b, 999, 0}, Case{0, 999, a, 0}, Case{0, TVI_ROOT, a, 0}, Case{3, b, a1, 2},
                   Case{2, TVI_ROOT, a11, 2}, Case{0, TVI_LAST, a, 2}}) {
        SCOPED_TRACE(testing::Message() << c.how << " " << c.target << " " << c.item);
        EXPECT_EQ(m.Move(c.how, c.target, c.item), c.want);
        ExpectSound();
    }
    // Final state after all cases: root holds a11, b, a, and a1 sits under b one level down.
    EXPECT_EQ(Children(TVI_ROOT), (std::vector<std::string>{"a11", "b", "a"}));
    EXPECT_EQ(Children(b), (std::vector<std::string>{"a1"}));
    EXPECT_EQ(m.GetNextItem(TVGN_LEVEL, a1), 1);
}

TEST_F(ModelTest, LevelsBeyondTheLimitAreRefusedAndDeepChainsDeleteWithoutRecursion)
{
    HTREEITEM last = TVI_ROOT;
    // kMaxLevel + 1 items form one chain from level 0 to level kMaxLevel.
    for (uint32_t i = 0; i <= kMaxLevel; ++i) {
        last = Add(last, "d");
        ASSERT_NE(last, 0) << i;
    }
    EXPECT_EQ(m.GetNextItem(TVGN_LEVEL, last), static_cast<LRESULT>(kMaxLevel));
    EXPECT_EQ(Add(last, "too deep"), 0);
    auto other = Add(TVI_ROOT, "other");
    Add(other, "child");
    // "child" would end up at level kMaxLevel + 2.
    EXPECT_EQ(m.Move(2, last, other), 0);  // would push "child" past the limit
    // Deleting the chain's top removes every item in it, leaving only "other" and its child.
    EXPECT_EQ(m.Delete(0, m.FirstTopLevel()), 1);
    EXPECT_EQ(m.Count(), 2u);
}

TEST_F(ModelTest, SetAndGetTextsAndCells)
{
    m.columnCount = 3;
    auto h = Add(TVI_ROOT, "hello");
    TVITEMW it;
    // Own pointer for an empty cell: a valid empty text, not null.
    it.mask = TVIF_TEXT | TVIF_SUBITEM | TVIF_TEXTPTR;
    it.hItem = h;
    // Column 1 has no text set; cchTextMax comes back as length plus one, so 1 here and 6 for
    // "hello".
    it.cChildren = 1;
    ASSERT_EQ(m.GetItem(it), 1);
    ASSERT_NE(it.pszText, nullptr);
    EXPECT_STREQ(it.pszText, "");
    EXPECT_EQ(it.cchTextMax, 1);
    it.cChildren = 0;
    m.GetItem(it);
    EXPECT_STREQ(it.pszText, "hello");
    EXPECT_EQ(it.cchTextMax, 6);

    // Copies: nothing written without room; cut to capacity - 1 at a character edge.
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    it = {};
    it.mask = TVIF_TEXT;
    it.hItem = h;
    it.pszText = buf + 1;
    // With no room nothing is written, not even a terminator, so both guard bytes stay 'X'.
    it.cchTextMax = 0;
    EXPECT_EQ(m.GetItem(it), 1);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(buf[1], 'X');
    // Room 4 holds three characters and the terminator: "hel".
    it.cchTextMax = 4;
    m.GetItem(it);
    EXPECT_STREQ(buf + 1, "hel");
    // A null buffer still answers 1.
    it.pszText = nullptr;
    it.cchTextMax = 10;
    EXPECT_EQ(m.GetItem(it), 1);
    TVITEMW set;
    set.mask = TVIF_TEXT;
    set.hItem = h;
    // The text is four bytes; room 4 fits three, and the cut falls back to the end of the first
    // character instead of splitting the second.
    set.pszText = const_cast<char*>("\xC3\xA4\xC3\xB6");  // two 2-byte characters
    m.SetItem(set);
    it.pszText = buf;
    it.cchTextMax = 4;
    m.GetItem(it);
    EXPECT_STREQ(buf, "\xC3\xA4");

    // Cells: text and state; the item's selection bits come from the item.
    set = {};
    set.mask = TVIF_TEXT | TVIF_STATE | TVIF_SUBITEM;
    set.hItem = h;
    // With TVIF_SUBITEM, cChildren 2 selects the third column.
    set.cChildren = 2;
    set.pszText = const_cast<char*>("cell");
    set.state = TVIS_BOLD | TVIS_SELECTED;
    set.stateMask = TVIS_BOLD | TVIS_SELECTED;
    EXPECT_EQ(m.SetItem(set), 1);
    EXPECT_EQ(Text(h, 2), "cell");
    EXPECT_TRUE(m.GetItemState(h) & TVIS_SELECTED);
    EXPECT_EQ(m.Caret(), static_cast<uint32_t>(h));
    // Three columns are numbered 0 to 2, so 3 is refused.
    set.cChildren = 3;  // past the columns
    EXPECT_EQ(m.SetItem(set), 0);

    // Callback text: -1; the parent's answer is used for searching.
    set = {};
    set.mask = TVIF_TEXT;
    set.hItem = h;
    set.pszText = LPSTR_TEXTCALLBACK;
    m.SetItem(set);
    it = {};
    it.mask = TVIF_TEXT;
    it.hItem = h;
    m.GetItem(it);
    EXPECT_EQ(it.pszText, LPSTR_TEXTCALLBACK);
    // Answers the display-info request with a null text.
    host.hook = [](NMHDR& hdr) -> LRESULT {
        if (hdr.code == TVN_GETDISPINFOW) reinterpret_cast<NMTVDISPINFOW&>(hdr).item.pszText = nullptr;
        return 0;
    };
    TreeListFind f;
    f.flags = TVFI_TEXT;
    f.text = "";
    EXPECT_EQ(m.Find(TVI_ROOT, f), h);  // a null answer reads as an empty text
}

TEST_F(ModelTest, FindCountAndRelated)
{
    auto p = Add(TVI_ROOT, "Parent", TVI_LAST, 1);
    auto a = Add(p, "alpha", TVI_LAST, 7);
    auto b = Add(p, "beta", TVI_LAST, 7);
    auto b1 = Add(b, "Beta", TVI_LAST, 9);
    TreeListFind f;
    f.flags = TVFI_TEXT | TVFI_NOCASE | TVFI_SUBTREE;
    f.text = "BETA";
    // Matching ignores case; b comes before b1 in the search, so b is found first.
    EXPECT_EQ(m.Find(TVI_ROOT, f), b);
    // TVFI_AFTER starts past b and reaches b1.
    EXPECT_EQ(m.Find(b, TreeListFind{TVFI_TEXT | TVFI_NOCASE | TVFI_SUBTREE | TVFI_AFTER, 0, 0, 0, 0, "BETA"}), b1);
    f = {};
    f.flags = TVFI_DATA | TVFI_FIRSTCHILD;
    f.data = 7;
    // a and b both carry 7; a is the first child, so it wins.
    EXPECT_EQ(m.Find(p, f), a);
    f.flags = TVFI_DATA | TVFI_SHOWNONLY | TVFI_FIRSTCHILD;
    // p is collapsed, so none of its children count as shown.
    EXPECT_EQ(m.Find(p, f), 0);  // collapsed

    TVITEMW rel;
    rel.mask = TVRI_DESCENDANTS | TVRI_ALWAYS;
    rel.hItem = p;
    // Descendants of p: a, b, b1.
    EXPECT_EQ(m.CountRelated(rel), 3);
    rel.mask = TVRI_SIBLINGS | TVRI_SELF | TVIF_PARAM;
    rel.hItem = a;
    rel.lParam = 7;
    // a itself and its sibling b both carry 7, so 2.
    EXPECT_EQ(m.CountRelated(rel), 2);
    rel.mask = TVRI_ANCESTORS | TVIF_PARAM;
    rel.hItem = b1;
    rel.lParam = 1;
    // Of b1's ancestors only p carries 1; b carries 7.
    EXPECT_EQ(m.CountRelated(rel), 1);

    rel = {};
    rel.mask = TVRI_DESCENDANTS | TVIF_STATE | TVRI_ONLYDIFFERENT;
    rel.hItem = p;
    rel.state = TVIS_BOLD;
    rel.stateMask = TVIS_BOLD;
    // The first call turns bold on three descendants; the second finds nothing different and
    // answers 0.
    EXPECT_EQ(m.SetRelated(rel), 3);
    EXPECT_EQ(m.SetRelated(rel), 0);
    EXPECT_TRUE(m.GetItemState(b1) & TVIS_BOLD);
}

TEST_F(ModelTest, InsertMarkIsARealRowColouredAsSlotTen)
{
    m.columnCount = 3;
    m.insertMarkColour = 0x123456;
    auto a = Add(TVI_ROOT, "a");
    auto b = Add(TVI_ROOT, "b");
    // True places the mark before b, so it becomes a's next sibling.
    LRESULT mark = m.SetInsertMark(true, b);
    ASSERT_NE(mark, 0);
    EXPECT_EQ(m.GetNextItem(TVGN_NEXT, a), mark);
    EXPECT_EQ(m.GetCellColour(mark, 2, false), 0x123456);
    // False places a new mark after b and removes the first one.
    LRESULT mark2 = m.SetInsertMark(false, b);
    EXPECT_EQ(m.GetNextItem(TVGN_NEXT, b), mark2);
    EXPECT_EQ(m.GetItemData(mark), 0);  // the old mark row is gone
    EXPECT_EQ(m.SetInsertMark(false, 0), 0);
    // The count stays 2, so mark rows are not counted as items.
    EXPECT_EQ(m.Count(), 2u);
    ExpectSound();
}

TEST_F(ModelTest, ExtraBytes)
{
    // An oversized request answers -1.
    EXPECT_EQ(m.SetExtraSize(0x1000001), -1);
    EXPECT_EQ(m.SetExtraSize(16), 16);
    auto h = Add(TVI_ROOT, "x");
    auto* extra = static_cast<uint8_t*>(m.GetItemExtra(h));
    ASSERT_NE(extra, nullptr);
    // New items get zeroed extra bytes.
    EXPECT_EQ(std::count(extra, extra + 16, 0), 16);
    extra[15] = 1;
    // With an item present, asking for 8 answers 0.
    EXPECT_EQ(m.SetExtraSize(8), 0);
    EXPECT_EQ(m.GetItemExtra(999), nullptr);
}

TEST_F(ModelTest, ScrollClampsWithFewRowsAndManyRows)
{
    m.SetItemHeight(16);
    m.SetListHeight(160);  // 10 full rows
    for (int i = 0; i < 3; ++i)
        Add(TVI_ROOT, "x");
    // Three rows fit in ten full rows, so the top row stays 0 whatever is asked.
    EXPECT_EQ(m.MaxTopRow(), 0u);
    m.SetTopRow(5);
    EXPECT_EQ(m.TopRow(), 0u);
    m.VScroll(win::SB_PAGEDOWN, 0);
    m.VScroll(win::SB_BOTTOM, 0);
    EXPECT_EQ(m.TopRow(), 0u);
    for (int i = 0; i < 17; ++i)
        Add(TVI_ROOT, "y");
    // Worked: 20 rows - 10 full rows + 1 = 11.
    EXPECT_EQ(m.MaxTopRow(), 11u);  // rowCount - fullRows + 1
    // Code 12 with position 100 is clamped to the highest top row, 11.
    m.VScroll(12, 100);
    EXPECT_EQ(m.TopRow(), 11u);
    m.VScroll(win::SB_PAGEUP, 0);
    // A page up from 11 lands on 2, moving nine rows.
    EXPECT_EQ(m.TopRow(), 2u);
    m.SetTopRow(11);
    m.Delete(0, TVI_ROOT);  // the top row is pulled back
    EXPECT_EQ(m.TopRow(), 0u);
    // A negative height gives no full rows rather than a wrapped count.
    m.SetListHeight(-20);
    EXPECT_EQ(m.FullRows(), 0u);
    ExpectSound();
}

TEST_F(ModelTest, RowHeightAndIndentClamps)
{
    struct Case {
        int in;
        UINT ex;
        int want;
    };
    // Heights clamp to 1..256, and an odd height drops to even unless TVS_EX_EDITARROWS is set: 17
    // gives 16 without it and 17 with it.
    for (Case c : {Case{0, 0, 1}, Case{300, 0, 256}, Case{17, 0, 16}, Case{17, TVS_EX_EDITARROWS, 17}, Case{1, 0, 1},
                   Case{257, TVS_EX_EDITARROWS, 256}}) {
        m.exStyle = c.ex;
        m.SetItemHeight(c.in);
        EXPECT_EQ(m.RowHeight(), c.want) << c.in;
    }
    m.exStyle = 0;
    m.SetFontHeight(15);
    m.SetItemHeight(-1);
    EXPECT_EQ(m.RowHeight(), 18);  // font + 3
    // A 20-high image raises the height from 18 to 21.
    m.SetImageHeights({0, 0, 0, 20});
    m.RecomputeRowHeight();
    EXPECT_EQ(m.RowHeight(), 21);
    // The grid adds two: 23.
    m.SetExtendedStyle(TVS_EX_GRID, TVS_EX_GRID);
    EXPECT_EQ(m.RowHeight(), 23);
    m.style = TVS_CHECKPARTNER;
    m.SetExtendedStyle(TVS_EX_GRID, 0);
    EXPECT_EQ(m.RowHeight(), 22);  // 21 made even
    // A minimum of 40 overrides the computed height.
    m.minRowHeight = 40;
    m.RecomputeRowHeight();
    EXPECT_EQ(m.RowHeight(), 40);

    // Answers 19 here, and the stored indent is raised to its lowest value, 5.
    EXPECT_EQ(m.SetIndent(2), 19);
    EXPECT_EQ(m.Indent(), 5);
    m.SetIndent(100);
    // 100 is clamped to 64.
    EXPECT_EQ(m.Indent(), 64);
    EXPECT_EQ(m.ButtonCentre(), 7);
    EXPECT_EQ(m.SetExtendedStyle(0x2, 0x2), static_cast<LRESULT>(0x2 | TVS_EX_GRID * 0));
}

TEST_F(ModelTest, EnsureVisibleExpandsAndScrollsWithAMargin)
{
    m.SetItemHeight(10);
    m.SetListHeight(100);  // 10 full rows
    HTREEITEM p = 0, deep = 0;
    // 30 top-level rows; c and g go under the last one, so g will be row 31 once shown.
    for (int i = 0; i < 30; ++i)
        p = Add(TVI_ROOT, "r");
    deep = Add(Add(p, "c"), "g");
    EXPECT_EQ(m.EnsureVisible(deep, 3), 0);  // ancestors had to be expanded
    EXPECT_EQ(m.RowOfItem(deep), 31);
    // Worked: a three-row margin asks for top 31 - 10 + 1 + 3 = 25; with 32 rows the highest top
    // is 23, so 23.
    EXPECT_EQ(m.TopRow(), 31u - 10 + 1 + 3 > m.MaxTopRow() ? m.MaxTopRow() : 31u - 10 + 1 + 3);
    auto first = m.GetNextItem(TVGN_ROOT, 0);
    EXPECT_EQ(m.EnsureVisible(first, 3), 1);
    EXPECT_EQ(m.TopRow(), 0u);
    auto mid = m.ItemOfRow(15);
    m.SetTopRow(20);
    m.EnsureVisible(mid, 3);
    // Row 15 above the top 20 gives a top three rows above it: 15 - 3 = 12.
    EXPECT_EQ(m.TopRow(), 12u);
    EXPECT_EQ(m.EnsureVisible(TVI_MARK, 3), 0);  // no mark item
}

TEST_F(ModelTest, SelectSubtreeNeedsMultiSelection)
{
    auto p = Add(TVI_ROOT, "p");
    auto c = Add(p, "c");
    auto g = Add(c, "g");
    // Without multi-selection the request answers 0.
    EXPECT_EQ(m.SelectSubtree(3, p), 0);
    m.SetExtendedStyle(TVS_EX_MULTISELECT, TVS_EX_MULTISELECT);
    EXPECT_EQ(m.SelectSubtree(3, p), 1);
    EXPECT_EQ(m.SelectedCount(), 3u);
    // Two notices for each of p, c and g.
    EXPECT_EQ(host.Codes().size(), 6u);     // changing and changed for each
    EXPECT_EQ(m.SelectSubtree(0x2, c), 1);  // already selected: nothing sent
    EXPECT_EQ(host.Codes().size(), 6u);
    // Mode 1 on the root leaves nothing selected, g included.
    m.SelectSubtree(1, TVI_ROOT);
    EXPECT_EQ(m.SelectedCount(), 0u);
    EXPECT_EQ(m.GetItemState(g) & TVIS_SELECTED, 0u);
    ExpectSound();
}

TEST_F(ModelTest, RandomSequencesKeepTheInvariants)
{
    // Fixed seed, so a failing step can be replayed.
    std::mt19937 rng(20240611);
    m.exStyle = TVS_EX_HOTTRACK;
    std::vector<HTREEITEM> live;
    auto pick = [&]() -> HTREEITEM {
        // Drops items that no longer exist, then picks at random, or TVI_ROOT when none are left.
        live.erase(std::remove_if(live.begin(), live.end(), [&](HTREEITEM h) { return !m.ItemAt(h); }), live.end());
        if (live.empty()) return TVI_ROOT;
        return live[rng() % live.size()];
    };
    for (int step = 0; step < 3000; ++step) {
        int op = static_cast<int>(rng() % 10);
        switch (op) {
        case 0:
        case 1:
        case 2: {
            HTREEITEM p = rng() % 4 == 0 ? TVI_ROOT : pick();
            HTREEITEM where[] = {TVI_LAST, TVI_FIRST, TVI_SORT, pick(), TVI_AFTER, TVI_BEFORE};
            HTREEITEM w = where[rng() % 6];
            TVINSERTSTRUCTW ins;
            // For TVI_AFTER and TVI_BEFORE the parent field names the reference sibling, so an
            // existing item is picked.
            ins.hParent = (w == TVI_AFTER || w == TVI_BEFORE) ? pick() : p;
            ins.hInsertAfter = w;
            std::string t(1, static_cast<char>('a' + rng() % 26));
            ins.item.mask = TVIF_TEXT | TVIF_STATE;
            ins.item.pszText = t.data();
            ins.item.state = rng() % 5 == 0 ? TVIS_SELECTED : (rng() % 7 == 0 ? TVIS_HIDDEN : 0);
            ins.item.stateMask = 0xFFFF;
            if (auto h = m.Insert(ins)) live.push_back(h);
            break;
        }
        case 3:
            // Either the plain delete or one of modes 136 to 138.
            m.Delete(rng() % 2 ? 0 : 136 + rng() % 3, pick());
            break;
        case 4:
            m.Move(static_cast<UINT>(rng() % 4), pick(), pick());
            break;
        case 5:
        case 6:
            m.Expand(static_cast<UINT>(1 + rng() % 3) | TVE_NONOTIFY, pick());
            break;
        case 7:
            m.SortChildren(rng() % 2, pick());
            break;
        case 8: {
            TVITEMW s;
            s.mask = TVIF_STATE;
            s.hItem = pick();
            s.state = static_cast<UINT>(rng());
            s.stateMask = TVIS_SELECTED | TVIS_EXPANDED | TVIS_HIDDEN | TVIS_BOLD;
            m.SetItem(s);
            break;
        }
        default:
            m.RunDeferred();
            break;
        }
        // Stops at the first step that breaks an invariant and reports the step and operation.
        ASSERT_EQ(m.CheckInvariants(), "") << "step " << step << " op " << op;
    }
}

}  // namespace
