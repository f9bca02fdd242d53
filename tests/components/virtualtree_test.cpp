// The result grid over a real found-items collection: lazy nodes, sorting with its pass
// estimate, check propagation, group navigation, filters, the posted click and painting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/talvoVirtualTreeView.h"
#include "components_test_support.h"
#include "platform/current_machine.h"
#include "platform/main_loop.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/filetools/talvoFileTool.h"

namespace nimbrel {
namespace {

using test::qtApp;
using Node = TtalvoVirtualTree::Node;

// Column 0 shows the name, and the other columns show the size as text. Sorting compares the size
// as a number, so 10 KB comes after 2 KB, which a comparison of the texts would turn round.
class Finding : public TtalvoItemFound {
 public:
  using TtalvoItemFound::TtalvoItemFound;
  std::string name;
  int32_t size = 0;
  std::string GetTextData(int32_t column) override {
    return column == 0 ? name : std::to_string(size) + " KB";
  }
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override {
    // A cast to a reference throws when the other item is of a different class, so a list must not
    // mix its item types.
    auto& o = dynamic_cast<Finding&>(with);
    if (column == 0) return name.compare(o.name);
    // Compares instead of subtracting, as a difference of two large sizes could overflow.
    return size < o.size ? -1 : (size > o.size ? 1 : 0);
  }
};

// The two-level list most tests use. The two flags stand behind option methods, so a test can
// switch a mode while the grid is already bound.
class Findings : public TtalvoItemsFound {
 public:
  Findings() : TtalvoItemsFound(ItemClass<Finding>()) {}
  bool groupMode = false;
  bool multiCheck = true;
  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t c) override { return c == 0 ? "Problem" : "Size"; }
  TtalvoCellKindSet GetColumnType(int32_t) override { return CellKindBit(TtalvoCellKind::ck_Text); }
  int32_t GetColumnWidth(int32_t c) override { return c == 0 ? 260 : 100; }
  std::string GetGroupName(int32_t id) override { return "Group " + std::to_string(id); }
  std::string GetTextItem(int32_t level, int32_t p, int32_t i, int32_t c) override {
    // On level 0 the index i counts group rows. It has to be translated first, since group ids may
    // have gaps.
    if (level == 0 && c == 0) return GetGroupName(TranslateIndexToGroupID(i));
    return TtalvoItemsFound::GetTextItem(level, p, i, c);
  }
  bool voDoNotDrawSelection1() override { return groupMode; }
  bool voMultiCheck() override { return multiCheck; }

  // The item enters the list before it has its name and group, so a grid already bound hears of an
  // add first and of a change of group after it.
  Finding* add(int32_t group, std::string name, int32_t size) {
    auto* f = AddItem<Finding>();
    f->name = std::move(name);
    f->size = size;
    f->SetGroupID(group);
    return f;
  }
};

// Base classes are constructed before members, so the application exists by the time Grid builds
// its tree.
struct AppFirst {
  AppFirst() { qtApp(); }
};
// The tests declare it after the list it shows, so the tree is destroyed while its list still
// exists.
struct Grid : AppFirst {
  TtalvoVirtualTree tree;
};

//! A point on a level-0 row's check box (after the expand button's indent).
constexpr int kCheckBoxX = 18 + 5;

// Reads the names in the order of the nodes, which after a sort is not the order of the list. Each
// child must hold a Finding.
std::vector<std::string> childNames(TtalvoVirtualTree& tree, Node* group) {
  std::vector<std::string> out;
  for (int32_t k = 0; k < group->childCount; ++k)
    out.push_back(dynamic_cast<Finding*>(tree.ChildAt(group, k)->item)->name);
  return out;
}

TEST(VirtualTree, SortPassEstimatesAndFillerPasses) {
  EXPECT_EQ(TtalvoVirtualTree::EstimateSortPasses(0), 0);
  // Groups of 1, 2, 10, 11 and 100 findings, in reverse order so sorting has work to do.
  const std::vector<int32_t> sizes{1, 2, 10, 11, 100};
  // The estimate for each group size. A group of one needs no compare, yet it still raises the
  // begin event, with a maximum of 0.
  const std::vector<int32_t> expected{0, 1, 10, 56, 700};
  Findings list;
  for (size_t g = 0; g < sizes.size(); ++g)
    for (int32_t k = sizes[g]; k > 0; --k) list.add(static_cast<int32_t>(g), "f", k);
  Grid g;
  g.tree.SettalvoCollection(&list);
  std::vector<int32_t> maxima;
  int32_t ends = 0;
  g.tree.OnSortBegin = [&](TtalvoVirtualTree*, int32_t max) { maxima.push_back(max); };
  g.tree.OnSortEnd = [&](TtalvoVirtualTree*) { ++ends; };
  for (int32_t i = 0; i < 5; ++i) {
    Node* group = g.tree.Level0NodeAtIndex(i);
    g.tree.Sort(group, 1, TtalvoSortDirection::sdAscending);
    // A sort may need more compares than were announced, but not fewer: missing ones are made up,
    // so that a progress display reaches its end.
    EXPECT_GE(g.tree.PerformedSortPasses(), expected[static_cast<size_t>(i)]);
    // Because a finished sort sets the flag too, it cannot tell a stopped sort from a complete
    // one.
    EXPECT_TRUE(g.tree.IsSortCancelled()) << "the flag is set after a finished sort";
    const auto names = childNames(g.tree, group);
    std::vector<int32_t> order;
    for (int32_t k = 0; k < group->childCount; ++k)
      order.push_back(dynamic_cast<Finding*>(g.tree.ChildAt(group, k)->item)->size);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  EXPECT_EQ(maxima, expected);
  EXPECT_EQ(ends, 5);
  // A group already marked sorted returns at once, without progress events.
  g.tree.Sort(g.tree.Level0NodeAtIndex(4), 1, TtalvoSortDirection::sdDescending);
  // The opposite direction was asked for, and the sorted mark ended the call all the same. To
  // reverse a group, the marks have to be reset first, as happens next.
  EXPECT_EQ(maxima.size(), 5u);
  // The 11 group needs fewer compares than its estimate: filler passes top it up exactly.
  list.ResetSortedForAll();
  g.tree.Sort(g.tree.Level0NodeAtIndex(3), 1, TtalvoSortDirection::sdDescending);
  EXPECT_EQ(g.tree.PerformedSortPasses(), 56);
  // Descending order puts the largest of the sizes 1 to 11 first.
  EXPECT_EQ(dynamic_cast<Finding*>(g.tree.ChildAt(g.tree.Level0NodeAtIndex(3), 0)->item)->size, 11);
}

TEST(VirtualTree, SortColumnFlipsAndSortsExpandedGroups) {
  Findings list;
  // Names and sizes rise together in both groups, so a sort by either column gives the same order
  // and the later checks can switch columns.
  for (int32_t k = 0; k < 4; ++k) list.add(0, std::string(1, static_cast<char>('a' + k)), k);
  for (int32_t k = 0; k < 3; ++k) list.add(1, std::string(1, static_cast<char>('x' + k)), k);
  Grid g;
  g.tree.SettalvoCollection(&list);
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  g.tree.SetExpanded(g0, true);
  int32_t begins = 0;
  g.tree.OnSortBegin = [&](TtalvoVirtualTree*, int32_t) { ++begins; };
  // The first choice of a column sorts ascending. Only the expanded group is sorted, which is the
  // first of the three begin events counted below.
  g.tree.SetLastSortColumn(0);
  EXPECT_TRUE(g.tree.FullSortPassed());
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"a", "b", "c", "d"}));
  g.tree.SetLastSortColumn(0);  // the same column: descending, every expanded group again
  EXPECT_EQ(g.tree.SortDirection(), TtalvoSortDirection::sdDescending);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"d", "c", "b", "a"}));
  // A collapsed group is not sorted until it is expanded.
  Node* g1 = g.tree.Level0NodeAtIndex(1);
  // The collapsed group still shows the order of the list, although the grid is already set to
  // descending.
  EXPECT_EQ(childNames(g.tree, g1), (std::vector<std::string>{"x", "y", "z"}));
  // Expanding applies the current column and direction to the group that was left out.
  g.tree.SetExpanded(g1, true);
  EXPECT_EQ(childNames(g.tree, g1), (std::vector<std::string>{"z", "y", "x"}));
  // Group 0 was sorted twice and group 1 once, on expanding.
  EXPECT_EQ(begins, 3);

  // SortTree on one column twice sorts in opposite directions.
  g.tree.SortTree(1);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"a", "b", "c", "d"}));
  g.tree.SortTree(1);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"d", "c", "b", "a"}));

  // In a sorted group node order differs from the collection's: removal finds the right node.
  g.tree.SetLastSortColumn(0);
  // The arguments are level 0, no parent and row 0: the list keeps the sorted mark of the group
  // itself. Without it the removal below would not test a sorted group.
  ASSERT_TRUE(list.GetSorted(0, -1, 0));
  // Index 1 counts in the order of the list, where "b" is second whatever order the grid shows.
  list.Delete(1);  // "b"
  EXPECT_EQ(g0->childCount, 3);
  for (int32_t k = 0; k < 3; ++k)
    EXPECT_NE(dynamic_cast<Finding*>(g.tree.ChildAt(g0, k)->item)->name, "b");
}

TEST(VirtualTree, StoppedSortLeavesItemsUntouchedAndComparesAnswerNothing) {
  Findings list;
  for (int32_t k = 5; k > 0; --k) list.add(0, "f", k);
  Grid g;
  g.tree.SettalvoCollection(&list);
  Node* group = g.tree.Level0NodeAtIndex(0);
  // The stop comes from the begin event, before the first compare, so no item may have moved.
  g.tree.OnSortBegin = [&](TtalvoVirtualTree* t, int32_t) { t->StopSort(); };
  g.tree.Sort(group, 1, TtalvoSortDirection::sdAscending);
  // The list was filled from 5 down to 1; the 5 in first place shows that the order is the old
  // one.
  EXPECT_EQ(dynamic_cast<Finding*>(g.tree.ChildAt(group, 0)->item)->size, 5);
  EXPECT_EQ(g.tree.PerformedSortPasses(), 0) << "no filler passes after a stop";
}

TEST(VirtualTree, NodesAreInitialisedLazilyFromTheCollection) {
  Findings list;
  for (int32_t gi = 0; gi < 50; ++gi) list.add(gi, "f", gi);
  // Checked before the grid is bound, so the node has to pick the state up when it is initialised.
  list.Items(7)->SetChecked(true);
  Grid g;
  g.tree.SettalvoCollection(&list);
  EXPECT_EQ(g.tree.RootNodeCount(), 50);
  // Binding only counts the 50 groups; their nodes are filled when they are first asked for.
  EXPECT_EQ(g.tree.PerformedInitPasses(), 0);
  Node* n = g.tree.Level0NodeAtIndex(7);
  // Asking for one row initialises that row and leaves the other 49 alone.
  EXPECT_EQ(g.tree.PerformedInitPasses(), 1);
  EXPECT_EQ(n->item, nullptr) << "group rows carry no item";
  EXPECT_EQ(n->childCount, 1);
  EXPECT_EQ(n->checkType, TtalvoCheckType::ctTriStateCheckBox);
  EXPECT_EQ(g.tree.ChildAt(n, 0)->item, list.Items(7));
  EXPECT_EQ(g.tree.ChildAt(n, 0)->check, TtalvoCheckState::csChecked);
  // This lookup finds the node of an item without initialising anything, as the unchanged count
  // after it shows.
  EXPECT_EQ(g.tree.GetNodeByItemNoInit(list.Items(7)), g.tree.ChildAt(n, 0));
  EXPECT_EQ(g.tree.PerformedInitPasses(), 1);

  // Collection changes reach the grid: a new item in group 7, a removed one, a clear.
  Finding* extra = list.add(7, "extra", 1);
  EXPECT_EQ(n->childCount, 2);
  EXPECT_EQ(g.tree.GetNodeByItem(extra)->parent, n);
  // Delete() takes an index, so the item has to be looked up in the list first.
  list.Delete(list.IndexOfItem(extra));
  EXPECT_EQ(n->childCount, 1);
  list.Clear();
  EXPECT_EQ(g.tree.RootNodeCount(), 0);
  list.add(3, "after", 1);
  EXPECT_EQ(g.tree.RootNodeCount(), 0) << "unhooked after the clear";
}

TEST(VirtualTree, RemovalsReachGroupsNotYetInitialised) {
  Findings list;
  for (int32_t k = 0; k < 3; ++k) list.add(0, "a" + std::to_string(k), k);
  list.add(1, "b", 1);
  Grid g;
  g.tree.SettalvoCollection(&list);
  // The grid has no child nodes to remove here. The group must still lose the item, and must not
  // bring it back when its children are made.
  list.Delete(1);  // group 0 has not been shown yet
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"a0", "a2"}));
  list.Delete(list.IndexOfItem(list.Items(list.Count() - 1)));  // the last item of group 1
  // A group row goes with its last item, so one of the two rows is left.
  EXPECT_EQ(g.tree.RootNodeCount(), 1);
}

TEST(VirtualTree, DeletingAGroupRowDeletesTheGroupOnce) {
  Findings list;
  for (int32_t k = 0; k < 3; ++k) list.add(0, "a", k);
  list.add(1, "b", 1);
  Grid g;
  g.tree.SettalvoCollection(&list);
  // Deleting the row deletes the group's three items from the list, and the list reports these
  // removals back to the grid. The row must still be taken away once, so that group 1 stays.
  g.tree.DeleteNode(g.tree.Level0NodeAtIndex(0));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(g.tree.RootNodeCount(), 1);
  EXPECT_EQ(g.tree.Level0NodeAtIndex(0)->childCount, 1);
}

TEST(VirtualTree, ChecksPropagateAndWriteBack) {
  Findings list;
  for (int32_t k = 0; k < 3; ++k) list.add(0, "a", k);
  list.add(1, "b", 1);
  // Findings start out checked, so they are cleared first to make the counts below begin at 0.
  list.UnCheckAll();
  Grid g;
  g.tree.SettalvoCollection(&list);
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  // A check on the group goes down to its children and from there into the items of the list.
  g.tree.SetCheckState(g0, TtalvoCheckState::csChecked);
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(g.tree.ChildAt(g0, k)->check, TtalvoCheckState::csChecked);
    EXPECT_TRUE(g.tree.ChildAt(g0, k)->item->GetChecked());
  }
  EXPECT_TRUE(list.GetChecked(0, -1, 0));
  // One of three children unchecked makes the group mixed. The list's own record of the group
  // stays checked until the last child is unchecked, as the checks below show.
  g.tree.SetCheckState(g.tree.ChildAt(g0, 1), TtalvoCheckState::csUnchecked);
  EXPECT_EQ(g0->check, TtalvoCheckState::csMixed);
  EXPECT_FALSE(g.tree.ChildAt(g0, 1)->item->GetChecked());
  EXPECT_TRUE(list.GetChecked(0, -1, 0));
  g.tree.SetCheckState(g.tree.ChildAt(g0, 0), TtalvoCheckState::csUnchecked);
  g.tree.SetCheckState(g.tree.ChildAt(g0, 2), TtalvoCheckState::csUnchecked);
  EXPECT_EQ(g0->check, TtalvoCheckState::csUnchecked);
  EXPECT_FALSE(list.GetChecked(0, -1, 0));

  // A mixed group goes to checked, by a click on its box as by InvertChecked; checked groups go
  // to unchecked.
  g.tree.SetCheckState(g.tree.ChildAt(g0, 1), TtalvoCheckState::csChecked);
  // The click must start from a mixed group, since a checked one would go to unchecked.
  ASSERT_EQ(g0->check, TtalvoCheckState::csMixed);
  const TRect box = g.tree.NodeRect(g0);
  g.tree.MouseDown(kCheckBoxX, box.top + 3, false);
  g.tree.MouseUp();
  EXPECT_EQ(g0->check, TtalvoCheckState::csChecked);
  EXPECT_EQ(list.CheckedCount(), 3);
  g.tree.SetCheckState(g.tree.ChildAt(g0, 2), TtalvoCheckState::csUnchecked);
  ASSERT_EQ(g0->check, TtalvoCheckState::csMixed);
  g.tree.InvertChecked();  // group 1 was unchecked
  EXPECT_EQ(g0->check, TtalvoCheckState::csChecked);
  // Group 0 goes from mixed to checked with 3 items and group 1 from unchecked to checked with 1,
  // which makes 4.
  EXPECT_EQ(list.CheckedCount(), 4);
  // Now both groups are fully checked, so the second call clears them all.
  g.tree.InvertChecked();
  EXPECT_EQ(g0->check, TtalvoCheckState::csUnchecked);
  EXPECT_EQ(list.CheckedCount(), 0);

  g.tree.CheckAll();
  EXPECT_EQ(list.CheckedCount(), 4);
  g.tree.UnCheckAll();
  EXPECT_EQ(list.CheckedCount(), 0);

  // A check made in the collection reaches an initialised node.
  list.Items(3)->SetChecked(true);
  EXPECT_EQ(g.tree.ChildAt(g.tree.Level0NodeAtIndex(1), 0)->check, TtalvoCheckState::csChecked);
}

TEST(VirtualTree, SingleCheckModeUnchecksTheOthers) {
  TtalvoExtendedItems flat;
  for (int32_t k = 0; k < 3; ++k) flat.Add()->SetChecked(false);
  // The same flat list with multiple checks switched off, so that a new check has to replace the
  // old one.
  class OneCheck : public TtalvoExtendedItems {
   public:
    bool voMultiCheck() override { return false; }
  } one;
  for (int32_t k = 0; k < 3; ++k) one.Add()->SetChecked(false);
  Grid g;
  g.tree.SettalvoCollection(&one);
  EXPECT_EQ(g.tree.RootNodeCount(), 3);
  // A row without children has no mixed state and gets the plain check box, not the tri-state one
  // of group rows.
  EXPECT_EQ(g.tree.Level0NodeAtIndex(0)->checkType, TtalvoCheckType::ctCheckBox);
  g.tree.SetCheckState(g.tree.Level0NodeAtIndex(0), TtalvoCheckState::csChecked);
  // Checking the third row has to uncheck the first, in the list as well as in the grid.
  g.tree.SetCheckState(g.tree.Level0NodeAtIndex(2), TtalvoCheckState::csChecked);
  EXPECT_FALSE(one.Items(0)->GetChecked());
  EXPECT_TRUE(one.Items(2)->GetChecked());
  EXPECT_EQ(one.CheckedCount(), 1);
}

TEST(VirtualTree, GroupNavigationSelectsWholeGroups) {
  Findings list;
  list.groupMode = true;
  for (int32_t gi = 0; gi < 3; ++gi)
    for (int32_t k = 0; k < 2; ++k) list.add(gi, "f", k);
  Grid g;
  g.tree.resize(400, 300);
  g.tree.SettalvoCollection(&list);
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  g.tree.SetFocusedNode(g0);
  std::vector<TtalvoItemFound*> changed;
  // The handler is set after the first focus, so it records only what the key causes.
  list.OnItemChanged = [&](TtalvoItemFound* item) { changed.push_back(item); };
  // In this mode Down leads from group to group and does not stop at an item.
  EXPECT_TRUE(g.tree.KeyAction(gridkey::Down));
  EXPECT_EQ(std::count(changed.begin(), changed.end(), list.Items(2)), 0)
      << "held back while the group's items follow it";
  ASSERT_TRUE(list.OnItemChanged) << "and given back";
  Node* g1 = g.tree.Level0NodeAtIndex(1);
  EXPECT_EQ(g.tree.FocusedNode(), g1);
  EXPECT_TRUE(g1->selected);
  // The items of the group are selected with it although the group is collapsed. They are items 2
  // and 3 of the list, as the first group holds 0 and 1.
  EXPECT_TRUE(g.tree.ChildAt(g1, 0)->selected);
  EXPECT_TRUE(list.Items(2)->GetSelected());
  EXPECT_TRUE(list.Items(3)->GetSelected());
  EXPECT_FALSE(list.Items(0)->GetSelected());
  // End goes to the last group row, not to the last item.
  g.tree.KeyAction(gridkey::End);
  Node* g2 = g.tree.Level0NodeAtIndex(2);
  EXPECT_EQ(g.tree.FocusedNode(), g2);
  g.tree.KeyAction(gridkey::Down);  // on the last group the focus stays
  EXPECT_EQ(g.tree.FocusedNode(), g2);
  EXPECT_FALSE(list.Items(2)->GetSelected()) << "the group left behind is unselected";
  g.tree.KeyAction(gridkey::Right);
  EXPECT_TRUE(g2->expanded);
  g.tree.KeyAction(gridkey::Right);  // Right on an expanded group does nothing
  EXPECT_TRUE(g2->expanded);
  g.tree.KeyAction(gridkey::Left);
  EXPECT_FALSE(g2->expanded);
  g.tree.KeyAction(gridkey::Home);
  EXPECT_EQ(g.tree.FocusedNode(), g0);
  // Up on the first group keeps the focus there, as Down does on the last.
  g.tree.KeyAction(gridkey::Up);
  EXPECT_EQ(g.tree.FocusedNode(), g0);
}

TEST(VirtualTree, FiltersFollowTheRowsVisibility) {
  Findings list;
  for (int32_t gi = 0; gi < 2; ++gi)
    for (int32_t k = 0; k < 3; ++k) list.add(gi, "f", k);
  Grid g;
  g.tree.SettalvoCollection(&list);
  // Two group rows and six items; items of collapsed groups count too.
  EXPECT_EQ(g.tree.VisibleNodeCount(), 8);
  // The two changes are bracketed as one update, and the filter is applied after it. Item 0
  // belongs to group 0 and item 4 to group 1.
  list.BeginUpdate();
  list.Items(0)->SetVisible(false);
  list.Items(4)->SetVisible(false);
  list.EndUpdate();
  g.tree.ApplyFilterVirtual();
  EXPECT_EQ(g.tree.VisibleNodeCount(), 6);
  g.tree.SetExpanded(g.tree.Level0NodeAtIndex(0), true);
  EXPECT_EQ(g.tree.VisibleRows().size(), 4u);  // two groups and group 0's two shown items
  // The count includes the two group rows: 2 + 4 = 6, although only four items are visible.
  EXPECT_EQ(list.VisibleCount(), 6u) << "the filter hands the grid's count to the collection";
  // One item comes back, which makes 7. Here too the count follows after the filter is applied.
  list.Items(0)->SetVisible(true);
  g.tree.ApplyFilterVirtual();
  EXPECT_EQ(g.tree.VisibleNodeCount(), 7);
  EXPECT_EQ(list.VisibleCount(), 7u);
}

TEST(VirtualTree, GroupCheckFollowsTheCollectionsCheckMarks) {
  using S = TtalvoCheckState;
  // One change in the list and the state the group row must have after it. The steps build on one
  // another, so their order matters.
  struct Step {
    int32_t item;
    bool checked;
    S group;
  };
  // Checks made in the collection, one after the other, and the group row's state after each.
  const Step steps[] = {{1, false, S::csMixed}, {0, false, S::csMixed}, {2, false, S::csUnchecked},
                        {1, true, S::csMixed},  {0, true, S::csMixed},  {2, true, S::csChecked}};
  // The same list without tracking: its group row keeps its state when the items change.
  class Untracked : public Findings {
   public:
    bool voAutoTristateTracking() override { return false; }
  };
  Findings tracked;
  Untracked untracked;
  // Both lists run through the same steps; the casts give the two classes one common pointer type.
  for (Findings* list : {static_cast<Findings*>(&tracked), static_cast<Findings*>(&untracked)}) {
    const bool tracking = list == &tracked;
    SCOPED_TRACE(tracking ? "tri-state tracking" : "no tracking");
    // Everything is checked before the grid is bound, the group's own record included, so the row
    // starts out checked in both runs.
    for (int32_t k = 0; k < 3; ++k) list->add(0, "a", k)->SetChecked(true);
    list->add(1, "b", 1);
    list->SetChecked(0, -1, 0, true);
    Grid g;
    g.tree.SettalvoCollection(list);
    Node* g0 = g.tree.Level0NodeAtIndex(0);
    ASSERT_EQ(g0->check, S::csChecked);
    for (const Step& step : steps) {
      list->Items(step.item)->SetChecked(step.checked);
      EXPECT_EQ(g.tree.ChildAt(g0, step.item)->check, step.checked ? S::csChecked : S::csUnchecked);
      // With tracking, the states of items 0 to 2 decide: after the first two steps only item 2 is
      // checked, so the group is mixed, and the third step leaves none. Without tracking the row
      // stays checked throughout.
      EXPECT_EQ(g0->check, tracking ? step.group : S::csChecked) << "after item " << step.item;
    }
    // A bulk uncheck and check of the whole list: the group follows once the loop has run.
    if (tracking) {
      list->UnCheckAll();
      // After a bulk change the group row is worked out from a posted message, so its state is
      // right only once the loop has run.
      platform::mainLoop().processPending();
      EXPECT_EQ(g0->check, S::csUnchecked);
      list->Items(1)->SetChecked(true);
      // A single change works at once, without the loop.
      EXPECT_EQ(g0->check, S::csMixed);
      list->CheckAll();
      platform::mainLoop().processPending();
      EXPECT_EQ(g0->check, S::csChecked);
    }
    // The group's own record: checked-extended reads as mixed, a plain check clears it.
    list->SetCheckedExt(0, -1, 0, true);
    EXPECT_EQ(g0->check, S::csMixed);
    list->SetChecked(0, -1, 0, true);
    EXPECT_EQ(g0->check, S::csChecked);
  }
}

TEST(VirtualTree, RemovingAnItemFromTheCollectionRecomputesItsGroupsCheck) {
  using S = TtalvoCheckState;
  // The checks of three children, the one that is removed, and the state the group must have with
  // the two that are left.
  struct Case {
    std::vector<bool> checks;
    int32_t removed;
    S group;
  };
  // Removing the only checked item leaves none checked, removing the only unchecked one leaves all
  // checked, and removing one of two checked items keeps the group mixed.
  const Case cases[] = {{{true, false, false}, 0, S::csUnchecked},
                        {{true, true, false}, 2, S::csChecked},
                        {{true, false, true}, 0, S::csMixed}};
  for (const Case& c : cases) {
    SCOPED_TRACE("removing item " + std::to_string(c.removed));
    Findings list;
    for (int32_t k = 0; k < 3; ++k) list.add(0, "a" + std::to_string(k), k);
    list.add(1, "b", 1);
    list.UnCheckAll();
    Grid g;
    g.tree.SettalvoCollection(&list);
    Node* g0 = g.tree.Level0NodeAtIndex(0);
    for (int32_t k = 0; k < 3; ++k)
      if (c.checks[static_cast<size_t>(k)])
        g.tree.SetCheckState(g.tree.ChildAt(g0, k), S::csChecked);
    // Each case starts out mixed, so a group that changes does so because of the removal.
    ASSERT_EQ(g0->check, S::csMixed);
    // Group 0 was added first, so its child numbers are also the indexes in the list.
    list.Delete(c.removed);
    EXPECT_EQ(g0->childCount, 2);
    EXPECT_EQ(g0->check, c.group);
  }
}

TEST(VirtualTree, ReleasePostsTheClickMessage) {
  // Drops messages that an earlier test may have left in the shared loop, as they would be handled
  // together with the click below.
  platform::mainLoop().reset();
  Findings list;
  list.add(0, "a", 1);
  list.add(0, "b", 2);
  Grid g;
  g.tree.resize(400, 200);
  g.tree.SettalvoCollection(&list);
  // The row must be on show, since the press below is aimed at the rectangle of its cell.
  g.tree.SetExpanded(g.tree.Level0NodeAtIndex(0), true);
  std::vector<TtalvoItemFound*> clicked;
  list.OnItemClicked = [&](TtalvoItemFound* item, int32_t, int32_t, int32_t) {
    clicked.push_back(item);
  };
  Node* second = g.tree.ChildAt(g.tree.Level0NodeAtIndex(0), 1);
  const TRect r = g.tree.CellRect(second, 1);
  ASSERT_FALSE(r.IsEmpty());
  // The press selects the row at once; the release only posts the click.
  g.tree.MouseDown(r.left + 10, r.top + 3, false);
  g.tree.MouseUp();
  EXPECT_TRUE(clicked.empty()) << "the click is handled from the loop";
  platform::mainLoop().processPending();
  ASSERT_EQ(clicked.size(), 1u);
  EXPECT_EQ(clicked[0], list.Items(1));
  EXPECT_TRUE(second->selected);
  // The last argument marks the right button.
  g.tree.MouseDown(r.left + 10, r.top + 3, true);
  g.tree.MouseUp();
  platform::mainLoop().processPending();
  EXPECT_EQ(clicked.size(), 1u) << "a right-button click raises nothing";
}

// A row with one action, whose link covers the same small rectangle whatever column or size is
// passed in.
class Linked : public Finding {
 public:
  using Finding::Finding;
  int32_t DefinedActionsCount() override { return 1; }
  TItemRect WithinAction(IItemCanvas&, const TItemRect&, int32_t, int32_t) override {
    return {0, 0, 30, 10};  // relative to the cell's top-left corner
  }
};

TEST(VirtualTree, ActionLinkRunsTheActionInsteadOfTheClick) {
  platform::mainLoop().reset();
  class List : public TtalvoItemsFound {
   public:
    // The list makes Linked items, so the inherited Add() gives rows that have a link.
    List() : TtalvoItemsFound(ItemClass<Linked>()) {}
    int32_t GetColumnCount() override { return 2; }
    TtalvoCellKindSet GetColumnType(int32_t c) override {
      // Joining two kinds with a bitwise or gives an int, which has to be turned back into the set
      // type.
      return c == 1 ? static_cast<TtalvoCellKindSet>(CellKindBit(TtalvoCellKind::ck_ActionLink) |
                                                     CellKindBit(TtalvoCellKind::ck_Text))
                    : CellKindBit(TtalvoCellKind::ck_Text);
    }
  } list;
  list.Add()->SetGroupID(0);
  TBasicAction action;
  int32_t ran = 0;
  action.OnExecute = [&](void*) { ++ran; };
  // Action number 0 is the one that the rows define; the list ties it to the object that runs.
  list.SetAction(0, &action);
  int32_t clicks = 0;
  list.OnItemClicked = [&](TtalvoItemFound*, int32_t, int32_t, int32_t) { ++clicks; };
  Grid g;
  g.tree.resize(400, 200);
  g.tree.SettalvoCollection(&list);
  Node* row = g.tree.ChildAt(g.tree.Level0NodeAtIndex(0), 0);
  g.tree.SetExpanded(row->parent, true);
  const TRect cell = g.tree.CellRect(row, 1);
  // The point 30, 10 is the far corner of the rectangle and still belongs to the link.
  g.tree.MouseDown(cell.left + 30, cell.top + 10, false);  // the rectangle's edge counts
  g.tree.MouseUp();
  platform::mainLoop().processPending();
  EXPECT_EQ(ran, 1);
  // A press on the link replaces the click, so the click handler must not see it.
  EXPECT_EQ(clicks, 0);
  // One pixel to the right of the link the press is an ordinary click again.
  g.tree.MouseDown(cell.left + 31, cell.top + 5, false);
  g.tree.MouseUp();
  platform::mainLoop().processPending();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(clicks, 1);
  // The same hit test without a press, once inside the link and once beyond its 30 pixels.
  EXPECT_TRUE(g.tree.OverActionLink(cell.left + 5, cell.top + 5));
  EXPECT_FALSE(g.tree.OverActionLink(cell.left + 40, cell.top + 5));
}

TEST(VirtualTree, RebindingUnhooksTheOldCollection) {
  Findings first, second;
  first.add(0, "a", 1);
  second.add(0, "b", 1);
  second.add(1, "c", 1);
  Grid g;
  g.tree.SettalvoCollection(&first);
  // The second binding has to take the grid's handlers out of the first list; the last check finds
  // one of them empty.
  g.tree.SettalvoCollection(&second);
  EXPECT_EQ(g.tree.RootNodeCount(), 2);
  first.add(5, "late", 1);  // must not reach the grid bound to the second list
  EXPECT_EQ(g.tree.RootNodeCount(), 2);
  EXPECT_FALSE(first.OnAddGroupVisual);
}

TEST(VirtualTree, BindingKeepsOrResetsTheColumnLayout) {
  // A layout unlike the one of Findings: its second column has another kind, the widths differ and
  // automatic sizing is off.
  class Percent : public Findings {
   public:
    TtalvoCellKindSet GetColumnType(int32_t c) override {
      return c == 1 ? static_cast<TtalvoCellKindSet>(CellKindBit(TtalvoCellKind::ck_Percent) |
                                                     CellKindBit(TtalvoCellKind::ck_Text))
                    : CellKindBit(TtalvoCellKind::ck_Text);
    }
    int32_t GetColumnWidth(int32_t c) override { return c == 0 ? 150 : 50; }
    bool voAutoSizeColumns() override { return false; }
  } percent;
  Findings a, b;
  a.add(0, "a", 1);
  b.add(0, "b", 1);
  Grid g;
  g.tree.resize(400, 100);
  g.tree.SettalvoCollection(&percent);
  // The width of a ck_Percent column is a share of the grid: 50 percent of 400 pixels comes to
  // just under 200.
  EXPECT_EQ(g.tree.ColumnWidth(1), 199);
  g.tree.SettalvoCollection(&a);
  g.tree.SetLastSortColumn(1);
  g.tree.SettalvoCollection(&b);  // the same layout keeps the sort column
  EXPECT_EQ(g.tree.LastSortColumn(), 1);
  g.tree.SettalvoCollection(&percent);
  // The column kinds changed, so the sort column is dropped; -1 stands for none.
  EXPECT_EQ(g.tree.LastSortColumn(), -1);
}

TEST(VirtualTree, GroupSelectionModeScreenshotAndEnter) {
  Findings list;
  list.groupMode = true;
  // Dividing by two puts findings 0 and 1 in group 0 and findings 2 and 3 in group 1.
  for (int32_t k = 0; k < 4; ++k) list.add(k / 2, "Finding " + std::to_string(k), k + 1);
  Grid g;
  g.tree.resize(380, 150);
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  g.tree.SetFocusedNode(g0);
  g.tree.SetSelected(g0, true);
  EXPECT_TRUE(g.tree.ChildAt(g0, 1)->selected) << "selecting a group selects its items";
  const QImage shot = g.tree.PaintToImage();
  test::saveShot(shot, "grid_group_selection");
  // A selected item row of an unfocused grid is framed in grey and filled in pale grey-blue.
  const TRect r = g.tree.NodeRect(g.tree.ChildAt(g0, 0));
  // The frame is read on the first line of the row and the fill two lines below it, at a column
  // clear of the row's check box and name.
  EXPECT_EQ(test::px(shot, 200, r.top), 0xC8D0D4u);
  EXPECT_EQ(test::px(shot, 200, r.top + 2), 0xD8E9ECu);
}

TEST(VirtualTree, EnterSelectsAGroupsItemsOnlyWhereTheGridDrawsTheirSelection) {
  // Auto-select with the grid's own selection drawing: Enter on an expanded, selected group
  // toggles between the group alone and the group with its items.
  Findings list;
  for (int32_t k = 0; k < 4; ++k) list.add(k / 2, "Finding " + std::to_string(k), k + 1);
  Grid g;
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  g.tree.SetFocusedNode(g0);
  g.tree.SetSelected(g0, true);
  // Selecting the group selected its items as well, so the first Enter has items to unselect.
  ASSERT_TRUE(list.Items(0)->GetSelected());
  EXPECT_TRUE(g.tree.KeyAction(gridkey::Enter));
  // The group is already expanded and selected, so Enter works on the items and leaves the row
  // open.
  EXPECT_TRUE(g0->expanded) << "Enter selects here, it does not collapse";
  EXPECT_TRUE(g0->selected);
  EXPECT_FALSE(list.Items(0)->GetSelected());
  // The second Enter brings the items back into the selection.
  EXPECT_TRUE(g.tree.KeyAction(gridkey::Enter));
  EXPECT_TRUE(list.Items(0)->GetSelected());
  EXPECT_TRUE(list.Items(1)->GetSelected());

  // The group-selection mode (voDoNotDrawSelection1): Enter collapses and expands the group.
  list.groupMode = true;
  // The option was switched on the bound list, so the grid has to ask for it at each key.
  EXPECT_TRUE(g.tree.KeyAction(gridkey::Enter));
  EXPECT_FALSE(g0->expanded);
  EXPECT_TRUE(g.tree.KeyAction(gridkey::Enter));
  EXPECT_TRUE(g0->expanded);
  // Collapsing and expanding leaves the selection of the items as it was.
  EXPECT_TRUE(list.Items(1)->GetSelected());
}

//! A flat list whose rows read different group ids from their stored forms.
class Rows : public TtalvoExtendedItems {
 public:
  Rows() : TtalvoExtendedItems(ItemClass<Finding>()) {}
  int32_t GetColumnCount() override { return 1; }
  Finding* add(int32_t group, std::string name) {
    auto* f = AddItem<Finding>();
    f->name = std::move(name);
    f->SetGroupID(group);
    return f;
  }
};

// In a flat list the rows at root level hold the items themselves, so no child is looked at.
std::vector<std::string> rowNames(TtalvoVirtualTree& tree) {
  std::vector<std::string> out;
  for (int32_t k = 0; k < tree.RootNodeCount(); ++k)
    out.push_back(dynamic_cast<Finding*>(tree.Level0NodeAtIndex(k)->item)->name);
  return out;
}

TEST(VirtualTree, FlatListRowsFollowAddsMovesAndDeletesWhateverTheirGroups) {
  Rows rows;
  Grid g;
  g.tree.SettalvoCollection(&rows);
  // The rows are added after binding, so each reaches the grid as a single add. A flat list must
  // give one row for each item and none for its group.
  rows.add(0, "r0");
  rows.add(1, "r1");
  rows.add(2, "r2");
  rows.add(7, "r3");  // a group id past the row count
  rows.add(1, "r4");
  EXPECT_EQ(rowNames(g.tree), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
  rows.Delete(0);  // the last row of group 0 goes, and only that row
  EXPECT_EQ(rowNames(g.tree), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  // After the deletion the list reads r1, r2, r3, r4, so item 1 is r2. Changing its group must not
  // add, drop or move a row.
  rows.Items(1)->SetGroupID(9);  // moved to a new group: still one row, in place
  rows.Items(0)->SetGroupID(1);  // the same group: nothing moves
  rows.Items(3)->SetGroupID(2);  // into an existing group
  EXPECT_EQ(rowNames(g.tree), (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  rows.Delete(rows.IndexOfItem(rows.Items(1)));
  // Of r1, r3 and r4 the first is checked. If the grid still counted the deleted rows, the change
  // would land on another node or on none.
  rows.Items(0)->SetChecked(true);  // a later change still finds its node
  EXPECT_EQ(rowNames(g.tree), (std::vector<std::string>{"r1", "r3", "r4"}));
  EXPECT_EQ(g.tree.Level0NodeAtIndex(0)->check, TtalvoCheckState::csChecked);
}

TEST(VirtualTree, AddsAndMovesKeepOneNodePerItem) {
  Findings list;
  for (int32_t k = 0; k < 3; ++k) list.add(0, "a" + std::to_string(k), k);
  list.add(1, "b0", 1);
  Grid g;
  g.tree.SettalvoCollection(&list);
  // Adds up the children of all groups. A lost node makes the sum smaller than the list, a doubled
  // one makes it larger.
  auto nodeCount = [&] {
    int32_t n = 0;
    for (int32_t k = 0; k < g.tree.RootNodeCount(); ++k)
      n += g.tree.Level0NodeAtIndex(k)->childCount;
    return n;
  };
  // Group 0 has not been initialised: the new item comes with its children later, once.
  list.add(0, "a3", 3);
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"a0", "a1", "a2", "a3"}));
  EXPECT_EQ(g0->childCount, 4);
  // Moves between groups (the stored forms' group ids applied after the add), shown or not.
  list.add(2, "c0", 1);
  // The item comes in under group 1 and moves to group 0 right after, so its node has to change
  // its parent and not be made twice.
  Finding* moved = list.add(1, "m", 9);
  moved->SetGroupID(0);
  // a0 joins group 2 behind c0, which was there first: a moved item goes to the end of its new
  // group.
  list.Items(0)->SetGroupID(2);
  // The add opens group 3 and the move empties it again, so d0 must be found under group 1 alone.
  list.add(3, "d0", 1)->SetGroupID(1);
  EXPECT_EQ(nodeCount(), list.Count());
  EXPECT_EQ(g.tree.GetNodeByItem(moved)->parent, g.tree.Level0NodeAtIndex(0));
  EXPECT_EQ(childNames(g.tree, g.tree.Level0NodeAtIndex(1)),
            (std::vector<std::string>{"b0", "d0"}));
  EXPECT_EQ(childNames(g.tree, g.tree.Level0NodeAtIndex(2)),
            (std::vector<std::string>{"c0", "a0"}));
  // Deletes from the end, so that the indexes still to come stay valid. Each group row has to go
  // with its last item.
  for (int32_t k = list.Count() - 1; k >= 0; --k) list.Delete(k);
  EXPECT_EQ(g.tree.RootNodeCount(), 0);
}

//! A flat list with a hosted check box in its second column.
class WithBoxes : public TtalvoExtendedItems {
 public:
  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t c) override { return c == 0 ? "Setting" : "On"; }
  TtalvoCellKindSet GetColumnType(int32_t c) override {
    // The second column holds a real control in each row; the grid has to place it, show or hide
    // it and pass presses on to it.
    return c == 1 ? CellKindBit(TtalvoCellKind::ck_Control) : CellKindBit(TtalvoCellKind::ck_Text);
  }
  int32_t GetColumnWidth(int32_t c) override { return c == 0 ? 200 : 60; }
};

TEST(VirtualTree, HostedControlsFollowColumnResizes) {
  WithBoxes boxes;
  for (int32_t k = 0; k < 3; ++k) boxes.Add();
  Grid g;
  g.tree.resize(300, 120);
  g.tree.SettalvoCollection(&boxes);
  (void)g.tree.PaintToImage();  // the first layout: a 60-pixel cell gives the margin 20
  TtalvoHostedControl* box = boxes.Items(2)->GetExternalDataObject();
  ASSERT_NE(box, nullptr);
  // The first column is 200 pixels wide and the margin 20, which puts the box at 220.
  ASSERT_EQ(box->BoundsRect().Left, 220);
  // One column resize and where the box must be after it.
  struct Case {
    int32_t column, width;
    int32_t left;  // of the hosted box, laid out without a repaint
    bool visible;
  };
  // The cases run one after the other on the same grid. In the first, 25 is less than 20 + 10. In
  // the third the box moves to 150 + 20 = 170. In the last, the 3 asked for becomes the least
  // width 10, and 10 + 20 = 30.
  const Case cases[] = {
      {1, 25, 220, false},  // narrower than the margin plus 10: hidden
      {1, 80, 220, true},   // the margin is kept when the cell grows again
      {0, 150, 170, true},  // the control column moves with the first column's edge
      {0, 3, 30, true},     // no narrower than the least column width
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.column) + " to " + std::to_string(c.width));
    // No paint follows, so the resize itself has to move and hide the controls.
    g.tree.SetColumnWidth(c.column, c.width);
    for (int32_t k = 0; k < 3; ++k) {
      auto* hosted = boxes.Items(k)->GetExternalDataObject();
      EXPECT_EQ(hosted->BoundsRect().Left, c.left);
      EXPECT_EQ(hosted->Visible(), c.visible);
    }
  }
  // Dragging the first column's header edge resizes it; a press on the box where it now sits
  // toggles it.
  const int32_t edge = g.tree.ColumnWidth(0);
  // One pixel left of the edge, at a height inside the header, takes hold of the column border.
  g.tree.MouseDown(edge - 1, 5, false);
  g.tree.MouseDrag(150);
  g.tree.MouseUp();
  EXPECT_EQ(g.tree.ColumnWidth(0), 150);
  EXPECT_EQ(box->BoundsRect().Left, 170);
  const TRect row = g.tree.NodeRect(g.tree.Level0NodeAtIndex(2));
  // The press goes 4 pixels into the box, at half the height of its row.
  g.tree.MouseDown(170 + 4, row.top + row.Height() / 2, false);
  // The box started out unticked, so one press makes it true.
  EXPECT_EQ(VarToStr(boxes.Items(2)->GetExternalObjectProp()), "True");
}

// A found-file list as a junk-file tool shows it: its files with their icons.
class FoundFile : public TtalvoFileDetails {
 public:
  using TtalvoFileDetails::TtalvoFileDetails;
  std::string GetTextData(int32_t column) override {
    return column == 0 ? FileName : std::to_string(Size()) + " bytes";
  }
};

// All files stand under one group row. The base class is told which item class to make, so Add()
// gives FoundFile rows.
class FoundFiles : public TtalvoFilesFound {
 public:
  FoundFiles() : TtalvoFilesFound(ItemClass<FoundFile>(), true) {}
  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t c) override { return c == 0 ? "File" : "Size"; }
  TtalvoCellKindSet GetColumnType(int32_t c) override {
    // The file's icon stands in its name's cell.
    return c == 0 ? static_cast<TtalvoCellKindSet>(CellKindBit(TtalvoCellKind::ck_Text) |
                                                   CellKindBit(TtalvoCellKind::ck_Image))
                  : CellKindBit(TtalvoCellKind::ck_Text);
  }
  int32_t GetColumnWidth(int32_t c) override { return c == 0 ? 260 : 100; }
  std::string GetGroupName(int32_t) override { return "Temporary files"; }
  std::string GetTextItem(int32_t level, int32_t p, int32_t i, int32_t c) override {
    if (level == 0 && c == 0) return GetGroupName(0);
    return TtalvoFilesFound::GetTextItem(level, p, i, c);
  }
};

TEST(VirtualTree, FoundFilesShowTheirTypesIcons) {
  // Provides the drive C that the paths below name, and has to live as long as the grid looks up
  // icons.
  test::CurrentMachine machine;
  const char* names[] = {"setup.log", "~DF3A7B.tmp", "installer.exe", "Cache", "notes.log"};
  for (const char* name : names) {
    // Compared as a string, since two char pointers would be compared by address. This one name
    // becomes a folder and the others become files.
    if (std::string(name) == "Cache") {
      std::filesystem::create_directories(machine.driveC() / "Temp" / name);
    } else {
      test::writeFile(machine.driveC() / "Temp" / name, "x");
    }
  }
  FoundFiles files;
  for (const char* name : names) {
    TtalvoFileDetails* f = files.Add();
    f->FilePath = "C:\\Temp\\";
    f->FileName = name;
    // The size is set by hand; the file on the disk holds a single byte.
    f->SetSize(1024);
  }
  Grid g;
  g.tree.resize(380, 140);
  g.tree.SettalvoCollection(&files);
  g.tree.FullExpand();
  const QImage shot = g.tree.PaintToImage();
  test::saveShot(shot, "grid_found_files");
  Node* group = g.tree.Level0NodeAtIndex(0);
  ASSERT_NE(group, nullptr);
  // Each row's first cell shows its file's small icon where its text would start, as the
  // system image list draws it; the text moves right of it.
  for (int32_t k = 0; k < 5; ++k) {
    Node* row = g.tree.ChildAt(group, k);
    auto* f = dynamic_cast<TtalvoFileDetails*>(row->item);
    const int32_t index = f->GetImageIndex(0, 0);
    // Without an index there is no picture to search for, so the test ends here and not in the
    // lookup below.
    ASSERT_GE(index, 0) << f->FileName;
    std::vector<uint32_t> icon;
    ASSERT_TRUE(files.Images->GetImage(index, icon));
    const TRect r = g.tree.NodeRect(row);
    // Icons are 16 pixels high and centred in the row.
    const int top = r.top + (r.Height() - 16) / 2;
    // Where in the first 80 pixels of the row every opaque pixel of the icon is drawn.
    int found = -1;
    // Tries each start column in turn, so the test does not depend on the exact width of indent,
    // button and check box.
    for (int left = 0; left < 80 && found < 0; ++left) {
      int drawn = 0, matching = 0;
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          const uint32_t want = icon[static_cast<size_t>(y * 16 + x)];
          if ((want >> 24) != 0xFF) continue;  // only the opaque pixels are the icon's own
          ++drawn;
          // The image list stores red in the higher byte, while test::px() gives it in the lowest,
          // as RGB() packs it. The channels are put in that order before they are compared.
          const uint32_t rgb = RGB((want >> 16) & 0xFF, (want >> 8) & 0xFF, want & 0xFF);
          if (test::px(shot, left + x, top + y) == rgb) ++matching;
        }
      }
      // Every opaque pixel has to match. The lower limit of 50 keeps an almost empty icon from
      // matching some plain area by chance.
      if (drawn > 50 && matching == drawn) found = left;
    }
    EXPECT_GE(found, 0) << f->FileName << ": its icon is not drawn";
  }
  // The types' pictures differ: a folder is not a page.
  EXPECT_NE(dynamic_cast<TtalvoFileDetails*>(g.tree.ChildAt(group, 3)->item)->GetImageIndex(0, 0),
            dynamic_cast<TtalvoFileDetails*>(g.tree.ChildAt(group, 0)->item)->GetImageIndex(0, 0));
}

TEST(VirtualTree, GroupedFindingsScreenshot) {
  Findings list;
  const char* names[] = {"Missing shared DLL", "Obsolete software entry", "Invalid file type",
                         "Unused startup item", "Broken shortcut"};
  // Findings 0, 2 and 4 go to group 0, findings 1 and 3 to group 1.
  for (int32_t k = 0; k < 5; ++k) list.add(k % 2, names[k], 10 * (k + 1));
  Grid g;
  g.tree.resize(420, 200);
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
  // Item 1 is the first row of group 1, which is also the row selected next, so the picture shows
  // both states in one row.
  list.Items(1)->SetChecked(false);
  g.tree.SetSelected(g.tree.ChildAt(g.tree.Level0NodeAtIndex(1), 0), true);
  const QImage shot = g.tree.PaintToImage();
  test::saveShot(shot, "grid_grouped");
  // The header is button face, a selected row the highlight colour.
  EXPECT_EQ(test::px(shot, 200, 2), test::rgbOf(clBtnFace));
  const TRect sel = g.tree.NodeRect(g.tree.ChildAt(g.tree.Level0NodeAtIndex(1), 0));
  EXPECT_EQ(test::px(shot, 390, sel.top + 2), test::rgbOf(clBtnFace))
      << "an unfocused grid fills its selection in button face";

  WithBoxes boxes;
  for (int32_t k = 0; k < 3; ++k) boxes.Add();
  // One of the three boxes is ticked before the first paint, so that the picture shows both
  // states.
  boxes.Items(1)->SetExternalObjectProp(true);
  TtalvoVirtualTree flat;
  flat.resize(300, 100);
  flat.SettalvoCollection(&boxes);
  const QImage shot2 = flat.PaintToImage();
  test::saveShot(shot2, "grid_hosted_checkboxes");
  auto* host = boxes.Items(1)->GetExternalDataObject();
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->Visible());
  EXPECT_NE(host->Parent(), nullptr) << "painting parents the hosted box in the grid";
  // The first column is 200 pixels wide, so the box must not start before it ends.
  EXPECT_GE(host->BoundsRect().Left, 200);
  // A press on the drawn box toggles the hosted box, which reports the change to its row.
  int32_t changed = 0;
  boxes.OnItemChanged = [&](TtalvoItemFound*) { ++changed; };
  const TRect row = flat.NodeRect(flat.Level0NodeAtIndex(1));
  flat.MouseDown(host->BoundsRect().Left + 4, row.top + row.Height() / 2, false);
  // The box was ticked above, so the press turns it off.
  EXPECT_EQ(VarToStr(boxes.Items(1)->GetExternalObjectProp()), "False");
  // One press gives one report; a second would mean that the box and the grid both raised it.
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(boxes.Items(1)->GetChecked()) << "the row's own check is separate";
}

// ---- Sorting keeps the grid and the list in step ----------------------------------------------

//! The node of the finding with that name under a group row, nullptr when none.
Node* childNamed(TtalvoVirtualTree& tree, Node* group, const std::string& name) {
  // Searches by name and not by position, as the position of a node changes with each sort.
  for (int32_t k = 0; k < group->childCount; ++k) {
    Node* n = tree.ChildAt(group, k);
    if (dynamic_cast<Finding*>(n->item)->name == name) return n;
  }
  return nullptr;
}

TEST(VirtualTree, SortedGroupsFindTheirNodesForChangesFromTheList) {
  // A way to bring the grid into some state of sorting before the list changes an item.
  struct Case {
    const char* what;
    std::function<void(TtalvoVirtualTree&)> prepare;
  };
  const Case cases[] = {
      {"sorted with the whole tree", [](TtalvoVirtualTree& t) { t.SortTree(0); }},
      {"sorted when expanded, collapsed since",
       [](TtalvoVirtualTree& t) {
         t.SetExpanded(t.Level0NodeAtIndex(0), true);
         t.SetLastSortColumn(0);  // sorts the expanded group
         t.SetExpanded(t.Level0NodeAtIndex(0), false);
         t.SetLastSortColumn(1);  // drops the sorted marks; no group is expanded now
       }},
      {"never sorted", [](TtalvoVirtualTree&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Findings list;
    // Added in falling order, so an ascending sort moves "a" from the last place to the first. A
    // grid that took the list's index for the node's place would then hit the wrong row.
    for (const char* n : {"c", "b", "a"}) list.add(0, n, 1);
    list.add(1, "z", 1);
    Grid g;
    g.tree.SettalvoCollection(&list);
    c.prepare(g.tree);
    Node* group = g.tree.Level0NodeAtIndex(0);
    // Item 2 of the list is "a" in all the cases, because sorting the grid leaves the list's own
    // order alone.
    Finding* a = dynamic_cast<Finding*>(list.Items(2));
    Node* node = childNamed(g.tree, group, "a");
    ASSERT_NE(node, nullptr);
    // Selecting, unchecking and deleting the item in the list reaches exactly its node.
    ASSERT_NO_THROW(a->SetSelected(true));
    EXPECT_TRUE(node->selected);
    ASSERT_NO_THROW(a->SetChecked(false));
    EXPECT_EQ(node->check, TtalvoCheckState::csUnchecked);
    // The other two rows must still be checked, which shows that the change did not reach a
    // neighbour.
    for (int32_t k = 0; k < group->childCount; ++k) {
      if (g.tree.ChildAt(group, k) != node) {
        EXPECT_EQ(g.tree.ChildAt(group, k)->check, TtalvoCheckState::csChecked);
      }
    }
    // The node is freed here, so from now on the test looks rows up by name and leaves the old
    // pointer alone.
    ASSERT_NO_THROW(list.Delete(list.IndexOfItem(a)));
    EXPECT_EQ(group->childCount, 2);
    EXPECT_EQ(childNamed(g.tree, group, "a"), nullptr);
    EXPECT_NE(childNamed(g.tree, group, "b"), nullptr);
    EXPECT_NE(childNamed(g.tree, group, "c"), nullptr);
  }
}

// ---- Check-all on one- and two-level lists -------------------------------------------------

TEST(VirtualTree, CheckAllVirtualOnEveryKindOfList) {
  Findings grouped;
  // The remainder deals the six items to three groups: 0 and 3, 1 and 4, 2 and 5.
  for (int32_t k = 0; k < 6; ++k) grouped.add(k % 3, "f", k);
  TtalvoExtendedItems flat;
  for (int32_t k = 0; k < 6; ++k) flat.Add();
  for (TtalvoItemsFound* list :
       {static_cast<TtalvoItemsFound*>(&grouped), static_cast<TtalvoItemsFound*>(&flat)}) {
    SCOPED_TRACE(list == &grouped ? "two levels" : "one level");
    Grid g;
    g.tree.SettalvoCollection(list);
    // The user unchecks two rows: one the grid has shown, one of a group it has not.
    g.tree.SetCheckState(g.tree.Level0NodeAtIndex(0)->item != nullptr
                             ? g.tree.Level0NodeAtIndex(0)
                             : g.tree.ChildAt(g.tree.Level0NodeAtIndex(0), 0),
                         TtalvoCheckState::csUnchecked);
    // In the grouped list item 5 belongs to group 2, whose node has not been asked for yet, so the
    // change has to count without a node.
    list->Items(5)->SetChecked(false);
    // Six items less the two unchecked ones.
    ASSERT_EQ(list->CheckedVirtualCount(), 4u);
    // Clearing comes before checking all, so the grid has to pass through both global states and
    // count 0 and then 6.
    ASSERT_NO_THROW(g.tree.UnCheckAllVirtual());
    EXPECT_EQ(list->GlobalCheck(), TtalvoGlobalCheck::chk_None);
    EXPECT_EQ(list->CheckedVirtualCount(), 0u);
    ASSERT_NO_THROW(g.tree.CheckAllVirtual());
    EXPECT_EQ(list->GlobalCheck(), TtalvoGlobalCheck::chk_All);
    EXPECT_EQ(list->CheckedVirtualCount(), 6u);
    // Each bulk call must end the update it began, or the grid would stay in its updating state.
    EXPECT_FALSE(g.tree.Updating());
  }
}

// ---- Cells: images, hints, tooltips, text kinds and alignment ---------------------------------

//! A 16-pixel image list: 0 a red square, 1 a blue one, each with a transparent border.
class Pictures : public IItemImageList {
 public:
  int32_t Width() const override { return 16; }
  int32_t Height() const override { return 16; }
  bool GetImage(int32_t index, std::vector<uint32_t>& pixels) const override {
    // Any other index, the -1 of a row without a picture included, gives no image.
    if (index < 0 || index > 1) return false;
    // Zero is fully transparent, which leaves a border of 2 pixels around the square of 12 x 12.
    pixels.assign(16 * 16, 0);
    for (int y = 2; y < 14; ++y)
      for (int x = 2; x < 14; ++x)
        pixels[static_cast<size_t>(y * 16 + x)] = index == 0 ? 0xFFFF0000u : 0xFF0000FFu;
    return true;
  }
};

class Hinted : public Finding {
 public:
  using Finding::Finding;
  std::string hint;
  // -1 means that the row has no wish of its own, both for the alignment and for the state image
  // below.
  int32_t align = -1;
  int32_t stateImage = -1;
  std::string GetHintData(int32_t) override { return hint; }
  int32_t GetImageIndex(int32_t column, int32_t listNo) override {
    // List number 1 asks for the state image and other numbers for the row's normal picture.
    return listNo == 1 ? stateImage : Finding::GetImageIndex(column, listNo);
  }
  int32_t GetVerticalAlignment() override { return align; }
};

//! Column 0: text with an image and a hint; column 1: a narrow text with hints (tooltips); column
//! 2: drawn, without text.
class HintedList : public TtalvoItemsFound {
 public:
  HintedList() : TtalvoItemsFound(ItemClass<Hinted>()) {}
  // Both flags are read through option methods, so a test sets them before it binds the list.
  bool hotTrack = false, span = true;
  int32_t GetColumnCount() override { return 3; }
  std::string GetColumnName(int32_t c) override {
    return c == 0 ? "Problem" : c == 1 ? "Location" : "";
  }
  TtalvoCellKindSet GetColumnType(int32_t c) override {
    using K = TtalvoCellKind;
    if (c == 0) return CellKindBit(K::ck_Text) | CellKindBit(K::ck_Image) | CellKindBit(K::ck_Hint);
    if (c == 1) return CellKindBit(K::ck_HotText) | CellKindBit(K::ck_Hint);
    return CellKindBit(K::ck_Draw);
  }
  int32_t GetColumnWidth(int32_t c) override { return c == 0 ? 200 : 60; }
  std::string GetGroupName(int32_t) override { return "Registry"; }
  bool voHotTrack() override { return hotTrack; }
  bool voAutoSpanColumns() override { return span; }
  Hinted* add(std::string name, int32_t image, std::string hint) {
    auto* h = AddItem<Hinted>();
    h->name = std::move(name);
    // The arguments are the column, the image list and the picture's index.
    h->SetImageIndex(0, 0, image);
    h->hint = std::move(hint);
    return h;
  }
};

TEST(VirtualTree, ImageCellsHintsAndTooltipsScreenshot) {
  Pictures pictures;
  HintedList list;
  // One image list serves as both; the two pictures of a row are told apart by index, red for 0
  // and blue for 1.
  list.Images = &pictures;
  list.StateImages = &pictures;
  auto* withState = list.add("Missing shared DLL", 0, "The file the entry names is gone");
  withState->size = 12;
  withState->stateImage = 1;
  // Column 1's text, the size, too long for its 60 pixels: it gets a tooltip.
  list.add("Invalid file type", 1, "")->size = 123456789;
  list.add("Unused startup item", 0, "")->size = 4;
  Grid g;
  g.tree.resize(380, 120);
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
  EXPECT_EQ(g.tree.Images(), &pictures);
  EXPECT_TRUE(g.tree.ShowHint()) << "a ck_Hint column switches the hints on";
  Node* group = g.tree.Level0NodeAtIndex(0);
  Node* first = g.tree.ChildAt(group, 0);
  Node* second = g.tree.ChildAt(group, 1);
  // The rectangles are taken once. c1 belongs to the second row, and further down c0.top serves as
  // the place that row moves up to.
  const TRect c0 = g.tree.CellRect(first, 0);
  const TRect c1 = g.tree.CellRect(second, 1);
  struct Case {
    const char* what;
    TRect cell;
    std::string expected;
  };
  // A row's own hint comes first. Without one, the full text appears, but only where the cell is
  // too narrow for it.
  const Case cases[] = {
      {"the row's hint", c0, "The file the entry names is gone"},
      {"a cell that shows all its text has no tooltip", g.tree.CellRect(second, 0), ""},
      {"the whole text of a cell too narrow for it", c1, "123456789 KB"},
      {"a drawn cell's filler space is no tooltip", g.tree.CellRect(second, 2), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(g.tree.HintAt(c.cell.left + 30, c.cell.top + 4), c.expected) << c.what;

  // Each row shows its own picture after the check box, a state image before it.
  const int imageX = g.tree.CellRect(first, 0).left + 18 * 2 + 13 + 4 + 8;
  const QImage plain = g.tree.PaintToImage();
  // test::px() holds red in the lowest byte, so 0xFF0000 is blue, the colour of picture 1.
  EXPECT_EQ(test::px(plain, imageX, c0.top + c0.Height() / 2), 0xFF0000u) << "the state image";
  // One picture of 16 pixels and a gap of 2 further on stands the normal picture 0, which is red.
  EXPECT_EQ(test::px(plain, imageX + 18, c0.top + c0.Height() / 2), 0x0000FFu);
  // The second row has no state image, so its own blue picture moves up to the first place.
  EXPECT_EQ(test::px(plain, imageX, c1.top + c1.Height() / 2), 0xFF0000u);
  // The hint box is drawn below the mouse in the info colours (here the narrow cell's tooltip).
  ASSERT_TRUE(g.tree.ShowHintAt(c1.left + 30, c1.top + 4));
  const QImage shot = g.tree.PaintToImage();
  test::saveShot(shot, "grid_image_cells_and_tooltip");
  // The point lies 4 pixels right of the mouse and 18 + 6 below it, inside the box and near its
  // corner.
  EXPECT_EQ(test::px(shot, c1.left + 34, c1.top + 4 + 18 + 6), test::rgbOf(clInfoBk));
  g.tree.HideHint();
  EXPECT_NE(test::px(g.tree.PaintToImage(), c1.left + 34, c1.top + 4 + 18 + 6),
            test::rgbOf(clInfoBk));
  // A hint goes with its row, and with all rows when the grid is cleared.
  ASSERT_TRUE(g.tree.ShowHintAt(c0.left + 30, c0.top + 4));
  // The row under the hint is deleted, and its text must not stay on the screen.
  list.Delete(0);
  EXPECT_EQ(g.tree.ActiveHint(), "");
  // The second row has moved up to where the deleted one was, so its tooltip is found at the old
  // top.
  ASSERT_TRUE(g.tree.ShowHintAt(c1.left + 30, c0.top + 4));
  g.tree.Clear();
  EXPECT_EQ(g.tree.ActiveHint(), "");
}

TEST(VirtualTree, TextKindsFollowHotTrackingAndSpanning) {
  // Each cell has a normal and a static text. Hot tracking moves ck_Text to the static one, so
  // that only ck_HotText reacts to the mouse. A drawn column answers with a space, which keeps
  // text from spanning it; on a group row with spanning it answers with nothing, so the title can
  // run on.
  struct Case {
    bool hotTrack, span;
    int32_t row;  // 0 the group row, 1 an item row
    int32_t column;
    const char* normal;
    const char* staticText;
  };
  // Column 0 is ck_Text, column 1 ck_HotText, column 2 a drawn column without text.
  const Case cases[] = {
      {false, true, 1, 0, "a", ""},         {true, true, 1, 0, "", "a"},
      {true, true, 1, 1, "1 KB", ""},       {false, true, 1, 2, " ", " "},
      {false, true, 0, 2, "", ""},          {false, false, 0, 2, " ", " "},
      {false, false, 0, 0, "Registry", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("hot " + std::to_string(c.hotTrack) + ", span " + std::to_string(c.span) +
                 ", row " + std::to_string(c.row) + ", column " + std::to_string(c.column));
    HintedList list;
    list.hotTrack = c.hotTrack;
    list.span = c.span;
    list.add("a", 0, "")->size = 1;
    Grid g;
    g.tree.SettalvoCollection(&list);
    Node* group = g.tree.Level0NodeAtIndex(0);
    Node* node = c.row == 0 ? group : g.tree.ChildAt(group, 0);
    // The last argument picks the text: false for the normal one, true for the static one.
    EXPECT_EQ(g.tree.CellText(node, c.column, false), c.normal);
    EXPECT_EQ(g.tree.CellText(node, c.column, true), c.staticText);
  }
}

TEST(VirtualTree, RowsAlignTheirCheckBoxes) {
  HintedList list;
  // 0 aligns to the top of the row. The next row keeps the -1 it starts with.
  list.add("top", 0, "")->align = 0;
  list.add("middle", 0, "");
  Grid g;
  g.tree.resize(380, 200);
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
  Node* group = g.tree.Level0NodeAtIndex(0);
  EXPECT_EQ(g.tree.ChildAt(group, 0)->alignment, 0);
  EXPECT_EQ(g.tree.ChildAt(group, 1)->alignment, 50) << "-1 keeps the grid's own alignment";
  const QImage shot = g.tree.PaintToImage();
  const TRect top = g.tree.NodeRect(g.tree.ChildAt(group, 0));
  // Two steps of 18 pixels, one for the button and one for the indent.
  const int checkX = 36;  // an item row's check box: after the button and the indent
  // 6 pixels in is the middle of the 13-pixel box, so this reads its upper border and not a
  // corner.
  EXPECT_EQ(test::px(shot, checkX + 6, top.top), 0x1C5180u) << "the box starts at the row's top";
  const TRect mid = g.tree.NodeRect(g.tree.ChildAt(group, 1));
  // The box of the second row is centred, so its border starts lower and the first line shows
  // something else.
  EXPECT_NE(test::px(shot, checkX + 6, mid.top), 0x1C5180u);
}

// ---- Pop-up menus, header clicks and the auto-size column -------------------------------------

TEST(VirtualTree, PopupMenusFollowTheRowKindScreenshot) {
  Findings list;
  list.add(0, "Missing shared DLL", 10);
  list.add(0, "Obsolete software entry", 20);
  int removed = 0;
  TtalvoPopupMenu items, groups;
  // A caption of "-" makes a separator, and the false in the last entry a disabled one.
  items.Items = {{"Remove entry", true, [&] { ++removed; }},
                 {"-", true, nullptr},
                 {"Open in Regedit", false, nullptr}};
  groups.Items = {{"Select group", true, nullptr}};
  list.PopupMenu = &items;
  Grid g;
  g.tree.resize(380, 160);
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
  Node* group = g.tree.Level0NodeAtIndex(0);
  Node* second = g.tree.ChildAt(group, 1);
  EXPECT_EQ(g.tree.PopupMenuFor(second), &items);
  EXPECT_EQ(g.tree.PopupMenuFor(group), &items) << "without a group menu, the item menu";
  // The group menu is set after binding and works at once, so the grid looks the menus up when it
  // needs them.
  list.GroupMenu = &groups;
  EXPECT_EQ(g.tree.PopupMenuFor(group), &groups);
  EXPECT_EQ(g.tree.PopupMenuFor(second), &items);
  TtalvoExtendedItems flat;
  flat.Add();
  flat.PopupMenu = &items;
  flat.GroupMenu = &groups;
  Grid f;
  f.tree.SettalvoCollection(&flat);
  EXPECT_EQ(f.tree.PopupMenuFor(f.tree.Level0NodeAtIndex(0)), &groups)
      << "a flat list's rows take the group menu when there is one";

  // A right click selects the row and pops its menu up; while it is up nothing is repainted.
  const TRect r = g.tree.NodeRect(second);
  // The call returns while the menu is still open, so the test can look at its entries and at the
  // grid's guard.
  QMenu* menu = g.tree.PopupAt(60, r.top + 4);
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(second->selected);
  EXPECT_TRUE(list.Items(1)->GetSelected());
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text().toStdString(), "Remove entry");
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_FALSE(actions[2]->isEnabled());
  EXPECT_FALSE(g.tree.SafeToInvalidate());
  // The picture: the grid with the menu where it popped up.
  QImage shot = g.tree.PaintToImage();
  {
    // The painter stands in its own block, so that it has finished with the image before the image
    // is saved.
    QPainter painter(&shot);
    painter.drawImage(60, r.top + 4, menu->grab().toImage());
  }
  test::saveShot(shot, "grid_popup_menu");
  // Triggering the entry runs the function given with it, which counts up once.
  actions[0]->trigger();
  EXPECT_EQ(removed, 1);
  menu->close();
  // Closing the menu has to lift the ban on repaints, or the grid would stop updating.
  EXPECT_TRUE(g.tree.SafeToInvalidate());
  // The grid is 160 pixels high and its three rows end well above 150.
  EXPECT_EQ(g.tree.PopupAt(60, 150), nullptr) << "below the rows there is no menu";
}

//! A registry entry with one text per column.
class Entry : public TtalvoItemFound {
 public:
  using TtalvoItemFound::TtalvoItemFound;
  std::vector<std::string> cells;
  std::string GetTextData(int32_t c) override {
    // A column without a text reads as empty, so an entry may have fewer cells than the list has
    // columns.
    return static_cast<size_t>(c) < cells.size() ? cells[static_cast<size_t>(c)] : std::string();
  }
};

//! Columns 20 (the first) and 80 pixels wide, of the types, clickability and auto-size column
//! given.
class Columns : public TtalvoItemsFound {
 public:
  Columns() : TtalvoItemsFound(ItemClass<Entry>()) {}
  std::vector<TtalvoCellKindSet> types;
  // Read by column number without a check, so it needs at least one value for each entry in types.
  std::vector<bool> clickable;
  // -1 leaves the choice of the column to the grid.
  int32_t autoSize = -1;
  int32_t GetColumnCount() override { return static_cast<int32_t>(types.size()); }
  std::string GetColumnName(int32_t c) override {
    static const char* names[] = {"Key", "Value", "Problem"};
    return names[c % 3];
  }
  TtalvoCellKindSet GetColumnType(int32_t c) override { return types[static_cast<size_t>(c)]; }
  int32_t GetColumnWidth(int32_t c) override { return c == 0 ? 20 : 80; }
  bool GetColumnClickable(int32_t c) override { return clickable[static_cast<size_t>(c)]; }
  int32_t GetColumnAutoSize() override { return autoSize; }
  std::string GetGroupName(int32_t id) override { return id == 0 ? "Local machine" : "User"; }
};

TEST(VirtualTree, HeaderClicksAndTheAutoSizeColumnScreenshot) {
  const auto text = CellKindBit(TtalvoCellKind::ck_Text);
  // Text whose column width counts in percent; such a column does not move the automatic index on.
  const auto percent =
      static_cast<TtalvoCellKindSet>(text | CellKindBit(TtalvoCellKind::ck_Percent));
  struct Case {
    std::vector<TtalvoCellKindSet> types;
    int32_t autoSize;
    // Starts at -1 and goes up by one for each column that is not in percent: three give 2, two
    // give 1 and none leaves -1. The last case has its own choice, 0, and that is taken.
    int32_t index;
  };
  // Each fixed-width column moves the index on from -1; the list's own choice wins.
  const Case cases[] = {{{text, text, text}, -1, 2},
                        {{percent, text, text}, -1, 1},
                        {{percent, percent, percent}, -1, -1},
                        {{text, text, text}, 0, 0}};
  for (const Case& c : cases) {
    Columns list;
    list.types = c.types;
    list.clickable.assign(c.types.size(), true);
    list.autoSize = c.autoSize;
    Grid g;
    g.tree.resize(400, 100);
    g.tree.SettalvoCollection(&list);
    EXPECT_EQ(g.tree.AutoSizeIndex(), c.index);
  }

  Columns list;
  list.types = {text, text, text};
  // Only the middle column does not react to clicks.
  list.clickable = {true, false, true};
  list.autoSize = 0;
  const std::vector<std::vector<std::string>> rows = {
      {"HKLM\\Software\\Classes\\.xyz", "(Default)", "Invalid file type"},
      {"HKLM\\Software\\Classes\\CLSID\\{0000}", "InprocServer32", "Missing shared DLL"},
      {"HKCU\\Software\\Microsoft\\Windows\\Run", "Updater", "Unused startup item"}};
  for (const auto& cells : rows) {
    auto* e = list.AddItem<Entry>();
    e->cells = cells;
    // The third letter of the key tells HKLM from HKCU and picks the group.
    e->SetGroupID(cells[0][2] == 'L' ? 0 : 1);
  }
  Grid g;
  g.tree.resize(420, 130);
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
  // The other two columns take 80 pixels each, which leaves 260 of the 420.
  EXPECT_EQ(g.tree.ColumnWidth(0), 420 - 160) << "the first column takes the room left";
  EXPECT_EQ(g.tree.ColumnWidth(2), 80);
  test::saveShot(g.tree.PaintToImage(), "grid_auto_size_column");
  std::vector<int32_t> clicked;
  g.tree.OnHeaderClick = [&](TtalvoVirtualTree*, int32_t column) { clicked.push_back(column); };
  // Column 0 covers 0 to 259, column 1 runs to 339 and column 2 to the end. At 259 the press takes
  // hold of the column border, so it must not count as a click on column 0.
  for (int x : {10, 270, 350, 259}) {  // column 0, 1 (not clickable), 2, and column 0's edge
    g.tree.MouseDown(x, 5, false);
    g.tree.MouseUp();
  }
  EXPECT_EQ(clicked, (std::vector<int32_t>{0, 2}));
  EXPECT_FALSE(g.tree.ColumnClickable(1));
}

// ---- Guards, repaints, clearing and freeing nodes ---------------------------------------------

TEST(VirtualTree, GuardsFollowWhatTheGridIsDoing) {
  WithBoxes boxes;
  for (int32_t k = 0; k < 2; ++k) boxes.Add();
  Grid g;
  g.tree.resize(300, 100);
  g.tree.SettalvoCollection(&boxes);
  (void)g.tree.PaintToImage();
  EXPECT_TRUE(g.tree.SafeToUpdateActions());
  EXPECT_TRUE(g.tree.SafeToClick());
  // Repainting a row repaints its hosted control first, unless a pop-up menu is up.
  TtalvoHostedControl* box = boxes.Items(1)->GetExternalDataObject();
  Node* row = g.tree.Level0NodeAtIndex(1);
  g.tree.InvalidateNode(row);
  // The count starts at 0, as painting the grid does not repaint the control by itself; one call
  // gives one repaint.
  EXPECT_EQ(box->RepaintCount(), 1);
  {
    // The update lasts until the end of this block. It holds back the actions, while clicks and
    // repaints stay allowed.
    TtalvoVirtualTree::UpdateScope update(g.tree);
    EXPECT_FALSE(g.tree.SafeToUpdateActions());
    EXPECT_TRUE(g.tree.SafeToClick());
    EXPECT_TRUE(g.tree.SafeToInvalidate());
  }
  const TRect r = g.tree.NodeRect(row);
  g.tree.MouseDown(100, r.top + 3, false);
  // Actions wait until the button is released, so that they do not change the grid in the middle
  // of a press.
  EXPECT_FALSE(g.tree.SafeToUpdateActions()) << "the left button is down";
  g.tree.MouseUp();
  EXPECT_TRUE(g.tree.SafeToUpdateActions());
  TtalvoPopupMenu menu;
  menu.Items = {{"Reset", true, nullptr}};
  // The rows of a flat list take the group menu, so this is the one that pops up below.
  boxes.GroupMenu = &menu;
  QMenu* shown = g.tree.PopupAt(20, r.top + 3);
  ASSERT_NE(shown, nullptr);
  g.tree.InvalidateNode(row);
  // Still 1: with the menu up, the row's control was not repainted.
  EXPECT_EQ(box->RepaintCount(), 1);
  shown->close();
  // While a group expands its sort runs: no click is handled meanwhile.
  Findings list;
  list.add(0, "b", 1);
  list.add(0, "a", 2);
  Grid s;
  s.tree.SettalvoCollection(&list);
  // The group is collapsed, so nothing is sorted yet; the sort waits until the group is expanded
  // below.
  s.tree.SetLastSortColumn(0);
  bool clickSafe = true;
  // The guard has to be read from inside the sort, since it is back to normal once the expansion
  // is over.
  s.tree.OnSortBegin = [&](TtalvoVirtualTree* t, int32_t) { clickSafe = t->SafeToClick(); };
  s.tree.SetExpanded(s.tree.Level0NodeAtIndex(0), true);
  EXPECT_FALSE(clickSafe);
  EXPECT_TRUE(s.tree.SafeToClick());
}

TEST(VirtualTree, ClearingReleasesTheListAndKeepsOrResetsTheSelection) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "ResetSelectionOnClear" : "selection kept");
    Findings list;
    list.add(0, "a", 1);
    list.add(0, "b", 2);
    Grid g;
    g.tree.SetResetSelectionOnClear(reset);
    // The flag is set before the list is bound and takes effect in Clear().
    g.tree.SettalvoCollection(&list);
    Node* group = g.tree.Level0NodeAtIndex(0);
    g.tree.SetExpanded(group, true);
    // The selection is written through to the item, where it can outlive the grid's nodes.
    g.tree.SetSelected(g.tree.ChildAt(group, 1), true);
    ASSERT_TRUE(list.Items(1)->GetSelected());
    g.tree.Clear();
    EXPECT_EQ(g.tree.talvoCollection(), nullptr);
    EXPECT_EQ(g.tree.RootNodeCount(), 0);
    // With the flag the items are unselected before the list is let go; without it they keep their
    // selection although the grid is empty.
    EXPECT_EQ(list.Items(1)->GetSelected(), !reset);
    list.add(3, "late", 1);
    EXPECT_EQ(g.tree.RootNodeCount(), 0) << "a released list reaches the grid no more";
  }
}

//! A row whose hosted control cannot be let go of (its item is already gone).
class Broken : public TtalvoExtendedItem {
 public:
  using TtalvoExtendedItem::TtalvoExtendedItem;
  // Stands in for a failure while a node is freed. The grid calls this method to take the control
  // out of its window.
  void ResetParentForControl() override { throw std::logic_error("item already destroyed"); }
};

TEST(VirtualTree, FreeingANodeReportsAnItemThatIsGone) {
  class List : public TtalvoExtendedItems {
   public:
    List() : TtalvoExtendedItems(ItemClass<Broken>()) {}
    int32_t GetColumnCount() override { return 2; }
    TtalvoCellKindSet GetColumnType(int32_t c) override {
      return c == 1 ? CellKindBit(TtalvoCellKind::ck_Control)
                    : CellKindBit(TtalvoCellKind::ck_Text);
    }
  } list;
  for (int32_t k = 0; k < 3; ++k) list.Add();
  Grid g;
  g.tree.SettalvoCollection(&list);
  // Caught by hand, because the message is checked as well as the type.
  try {
    g.tree.DeleteNode(g.tree.Level0NodeAtIndex(0));
    FAIL() << "the failure must be reported";
  } catch (const std::runtime_error& e) {
    // A logic_error is no runtime_error, so reaching this handler shows that the grid caught the
    // item's exception and raised its own with a fixed text.
    EXPECT_STREQ(e.what(), kDoFreeNodeError);
  }
  EXPECT_EQ(g.tree.RootNodeCount(), 2) << "the node is gone all the same";
  (void)g.tree.Level0NodeAtIndex(1);  // a node that holds its item
  // Clear() meets the same failure, but it has to free all nodes before it reports it, as the
  // count of 0 shows.
  EXPECT_THROW(g.tree.Clear(), std::runtime_error);
  EXPECT_EQ(g.tree.RootNodeCount(), 0);
}

}  // namespace
}  // namespace nimbrel
