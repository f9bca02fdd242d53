// The result grid over a real found-items collection: lazy nodes, sorting with its pass
// estimate, check propagation, group navigation, filters, the posted click and painting.
#include <gtest/gtest.h>

#include <algorithm>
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

class Finding : public TtalvoItemFound {
 public:
  using TtalvoItemFound::TtalvoItemFound;
  std::string name;
  int32_t size = 0;
  std::string GetTextData(int32_t column) override {
    return column == 0 ? name : std::to_string(size) + " KB";
  }
  int32_t DoCompare(TtalvoItemFound& with, int32_t column) override {
    auto& o = dynamic_cast<Finding&>(with);
    if (column == 0) return name.compare(o.name);
    return size < o.size ? -1 : (size > o.size ? 1 : 0);
  }
};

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
    if (level == 0 && c == 0) return GetGroupName(TranslateIndexToGroupID(i));
    return TtalvoItemsFound::GetTextItem(level, p, i, c);
  }
  bool voDoNotDrawSelection1() override { return groupMode; }
  bool voMultiCheck() override { return multiCheck; }

  Finding* add(int32_t group, std::string name, int32_t size) {
    auto* f = AddItem<Finding>();
    f->name = std::move(name);
    f->size = size;
    f->SetGroupID(group);
    return f;
  }
};

struct AppFirst {
  AppFirst() { qtApp(); }
};
struct Grid : AppFirst {
  TtalvoVirtualTree tree;
};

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
    EXPECT_GE(g.tree.PerformedSortPasses(), expected[static_cast<size_t>(i)]);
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
  EXPECT_EQ(maxima.size(), 5u);
  // The 11 group needs fewer compares than its estimate: filler passes top it up exactly.
  list.ResetSortedForAll();
  g.tree.Sort(g.tree.Level0NodeAtIndex(3), 1, TtalvoSortDirection::sdDescending);
  EXPECT_EQ(g.tree.PerformedSortPasses(), 56);
  EXPECT_EQ(dynamic_cast<Finding*>(g.tree.ChildAt(g.tree.Level0NodeAtIndex(3), 0)->item)->size, 11);
}

TEST(VirtualTree, SortColumnFlipsAndSortsExpandedGroups) {
  Findings list;
  for (int32_t k = 0; k < 4; ++k) list.add(0, std::string(1, static_cast<char>('a' + k)), k);
  for (int32_t k = 0; k < 3; ++k) list.add(1, std::string(1, static_cast<char>('x' + k)), k);
  Grid g;
  g.tree.SettalvoCollection(&list);
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  g.tree.SetExpanded(g0, true);
  int32_t begins = 0;
  g.tree.OnSortBegin = [&](TtalvoVirtualTree*, int32_t) { ++begins; };
  g.tree.SetLastSortColumn(0);
  EXPECT_TRUE(g.tree.FullSortPassed());
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"a", "b", "c", "d"}));
  g.tree.SetLastSortColumn(0);  // the same column: descending, every expanded group again
  EXPECT_EQ(g.tree.SortDirection(), TtalvoSortDirection::sdDescending);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"d", "c", "b", "a"}));
  // A collapsed group is not sorted until it is expanded.
  Node* g1 = g.tree.Level0NodeAtIndex(1);
  EXPECT_EQ(childNames(g.tree, g1), (std::vector<std::string>{"x", "y", "z"}));
  g.tree.SetExpanded(g1, true);
  EXPECT_EQ(childNames(g.tree, g1), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(begins, 3);

  // SortTree on one column twice sorts in opposite directions.
  g.tree.SortTree(1);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"a", "b", "c", "d"}));
  g.tree.SortTree(1);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"d", "c", "b", "a"}));

  // In a sorted group node order differs from the collection's: removal finds the right node.
  g.tree.SetLastSortColumn(0);
  ASSERT_TRUE(list.GetSorted(0, -1, 0));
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
  g.tree.OnSortBegin = [&](TtalvoVirtualTree* t, int32_t) { t->StopSort(); };
  g.tree.Sort(group, 1, TtalvoSortDirection::sdAscending);
  EXPECT_EQ(dynamic_cast<Finding*>(g.tree.ChildAt(group, 0)->item)->size, 5);
  EXPECT_EQ(g.tree.PerformedSortPasses(), 0) << "no filler passes after a stop";
}

TEST(VirtualTree, NodesAreInitialisedLazilyFromTheCollection) {
  Findings list;
  for (int32_t gi = 0; gi < 50; ++gi) list.add(gi, "f", gi);
  list.Items(7)->SetChecked(true);
  Grid g;
  g.tree.SettalvoCollection(&list);
  EXPECT_EQ(g.tree.RootNodeCount(), 50);
  EXPECT_EQ(g.tree.PerformedInitPasses(), 0);
  Node* n = g.tree.Level0NodeAtIndex(7);
  EXPECT_EQ(g.tree.PerformedInitPasses(), 1);
  EXPECT_EQ(n->item, nullptr) << "group rows carry no item";
  EXPECT_EQ(n->childCount, 1);
  EXPECT_EQ(n->checkType, TtalvoCheckType::ctTriStateCheckBox);
  EXPECT_EQ(g.tree.ChildAt(n, 0)->item, list.Items(7));
  EXPECT_EQ(g.tree.ChildAt(n, 0)->check, TtalvoCheckState::csChecked);
  EXPECT_EQ(g.tree.GetNodeByItemNoInit(list.Items(7)), g.tree.ChildAt(n, 0));
  EXPECT_EQ(g.tree.PerformedInitPasses(), 1);

  // Collection changes reach the grid: a new item in group 7, a removed one, a clear.
  Finding* extra = list.add(7, "extra", 1);
  EXPECT_EQ(n->childCount, 2);
  EXPECT_EQ(g.tree.GetNodeByItem(extra)->parent, n);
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
  list.Delete(1);  // group 0 has not been shown yet
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  EXPECT_EQ(childNames(g.tree, g0), (std::vector<std::string>{"a0", "a2"}));
  list.Delete(list.IndexOfItem(list.Items(list.Count() - 1)));  // the last item of group 1
  EXPECT_EQ(g.tree.RootNodeCount(), 1);
}

TEST(VirtualTree, DeletingAGroupRowDeletesTheGroupOnce) {
  Findings list;
  for (int32_t k = 0; k < 3; ++k) list.add(0, "a", k);
  list.add(1, "b", 1);
  Grid g;
  g.tree.SettalvoCollection(&list);
  g.tree.DeleteNode(g.tree.Level0NodeAtIndex(0));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(g.tree.RootNodeCount(), 1);
  EXPECT_EQ(g.tree.Level0NodeAtIndex(0)->childCount, 1);
}

TEST(VirtualTree, ChecksPropagateAndWriteBack) {
  Findings list;
  for (int32_t k = 0; k < 3; ++k) list.add(0, "a", k);
  list.add(1, "b", 1);
  list.UnCheckAll();
  Grid g;
  g.tree.SettalvoCollection(&list);
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  g.tree.SetCheckState(g0, TtalvoCheckState::csChecked);
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(g.tree.ChildAt(g0, k)->check, TtalvoCheckState::csChecked);
    EXPECT_TRUE(g.tree.ChildAt(g0, k)->item->GetChecked());
  }
  EXPECT_TRUE(list.GetChecked(0, -1, 0));
  g.tree.SetCheckState(g.tree.ChildAt(g0, 1), TtalvoCheckState::csUnchecked);
  EXPECT_EQ(g0->check, TtalvoCheckState::csMixed);
  EXPECT_FALSE(g.tree.ChildAt(g0, 1)->item->GetChecked());
  EXPECT_TRUE(list.GetChecked(0, -1, 0));
  g.tree.SetCheckState(g.tree.ChildAt(g0, 0), TtalvoCheckState::csUnchecked);
  g.tree.SetCheckState(g.tree.ChildAt(g0, 2), TtalvoCheckState::csUnchecked);
  EXPECT_EQ(g0->check, TtalvoCheckState::csUnchecked);
  EXPECT_FALSE(list.GetChecked(0, -1, 0));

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
  class OneCheck : public TtalvoExtendedItems {
   public:
    bool voMultiCheck() override { return false; }
  } one;
  for (int32_t k = 0; k < 3; ++k) one.Add()->SetChecked(false);
  Grid g;
  g.tree.SettalvoCollection(&one);
  EXPECT_EQ(g.tree.RootNodeCount(), 3);
  EXPECT_EQ(g.tree.Level0NodeAtIndex(0)->checkType, TtalvoCheckType::ctCheckBox);
  g.tree.SetCheckState(g.tree.Level0NodeAtIndex(0), TtalvoCheckState::csChecked);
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
  EXPECT_TRUE(g.tree.KeyAction(gridkey::Down));
  Node* g1 = g.tree.Level0NodeAtIndex(1);
  EXPECT_EQ(g.tree.FocusedNode(), g1);
  EXPECT_TRUE(g1->selected);
  EXPECT_TRUE(g.tree.ChildAt(g1, 0)->selected);
  EXPECT_TRUE(list.Items(2)->GetSelected());
  EXPECT_TRUE(list.Items(3)->GetSelected());
  EXPECT_FALSE(list.Items(0)->GetSelected());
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
  g.tree.KeyAction(gridkey::Up);
  EXPECT_EQ(g.tree.FocusedNode(), g0);
}

TEST(VirtualTree, FiltersFollowTheRowsVisibility) {
  Findings list;
  for (int32_t gi = 0; gi < 2; ++gi)
    for (int32_t k = 0; k < 3; ++k) list.add(gi, "f", k);
  Grid g;
  g.tree.SettalvoCollection(&list);
  EXPECT_EQ(g.tree.VisibleNodeCount(), 8);
  list.BeginUpdate();
  list.Items(0)->SetVisible(false);
  list.Items(4)->SetVisible(false);
  list.EndUpdate();
  g.tree.ApplyFilterVirtual();
  EXPECT_EQ(g.tree.VisibleNodeCount(), 6);
  g.tree.SetExpanded(g.tree.Level0NodeAtIndex(0), true);
  EXPECT_EQ(g.tree.VisibleRows().size(), 4u);  // two groups and group 0's two shown items
  EXPECT_EQ(list.VisibleCount(), 6u) << "the filter hands the grid's count to the collection";
  list.Items(0)->SetVisible(true);
  g.tree.ApplyFilterVirtual();
  EXPECT_EQ(g.tree.VisibleNodeCount(), 7);
  EXPECT_EQ(list.VisibleCount(), 7u);
}

TEST(VirtualTree, GroupCheckFollowsTheCollectionsCheckMarks) {
  using S = TtalvoCheckState;
  struct Step {
    int32_t item;
    bool checked;
    S group;
  };
  // Checks made in the collection, one after the other, and the group row's state after each.
  const Step steps[] = {{1, false, S::csMixed}, {0, false, S::csMixed}, {2, false, S::csUnchecked},
                        {1, true, S::csMixed},  {0, true, S::csMixed},  {2, true, S::csChecked}};
  class Untracked : public Findings {
   public:
    bool voAutoTristateTracking() override { return false; }
  };
  Findings tracked;
  Untracked untracked;
  for (Findings* list : {static_cast<Findings*>(&tracked), static_cast<Findings*>(&untracked)}) {
    const bool tracking = list == &tracked;
    SCOPED_TRACE(tracking ? "tri-state tracking" : "no tracking");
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
      EXPECT_EQ(g0->check, tracking ? step.group : S::csChecked) << "after item " << step.item;
    }
    // A bulk uncheck and check of the whole list: the group follows once the loop has run.
    if (tracking) {
      list->UnCheckAll();
      platform::mainLoop().processPending();
      EXPECT_EQ(g0->check, S::csUnchecked);
      list->Items(1)->SetChecked(true);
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
  struct Case {
    std::vector<bool> checks;
    int32_t removed;
    S group;
  };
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
    ASSERT_EQ(g0->check, S::csMixed);
    list.Delete(c.removed);
    EXPECT_EQ(g0->childCount, 2);
    EXPECT_EQ(g0->check, c.group);
  }
}

TEST(VirtualTree, ReleasePostsTheClickMessage) {
  platform::mainLoop().reset();
  Findings list;
  list.add(0, "a", 1);
  list.add(0, "b", 2);
  Grid g;
  g.tree.resize(400, 200);
  g.tree.SettalvoCollection(&list);
  g.tree.SetExpanded(g.tree.Level0NodeAtIndex(0), true);
  std::vector<TtalvoItemFound*> clicked;
  list.OnItemClicked = [&](TtalvoItemFound* item, int32_t, int32_t, int32_t) {
    clicked.push_back(item);
  };
  Node* second = g.tree.ChildAt(g.tree.Level0NodeAtIndex(0), 1);
  const TRect r = g.tree.CellRect(second, 1);
  ASSERT_FALSE(r.IsEmpty());
  g.tree.MouseDown(r.left + 10, r.top + 3, false);
  g.tree.MouseUp();
  EXPECT_TRUE(clicked.empty()) << "the click is handled from the loop";
  platform::mainLoop().processPending();
  ASSERT_EQ(clicked.size(), 1u);
  EXPECT_EQ(clicked[0], list.Items(1));
  EXPECT_TRUE(second->selected);
  g.tree.MouseDown(r.left + 10, r.top + 3, true);
  g.tree.MouseUp();
  platform::mainLoop().processPending();
  EXPECT_EQ(clicked.size(), 1u) << "a right-button click raises nothing";
}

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
    List() : TtalvoItemsFound(ItemClass<Linked>()) {}
    int32_t GetColumnCount() override { return 2; }
    TtalvoCellKindSet GetColumnType(int32_t c) override {
      return c == 1 ? static_cast<TtalvoCellKindSet>(CellKindBit(TtalvoCellKind::ck_ActionLink) |
                                                     CellKindBit(TtalvoCellKind::ck_Text))
                    : CellKindBit(TtalvoCellKind::ck_Text);
    }
  } list;
  list.Add()->SetGroupID(0);
  TBasicAction action;
  int32_t ran = 0;
  action.OnExecute = [&](void*) { ++ran; };
  list.SetAction(0, &action);
  int32_t clicks = 0;
  list.OnItemClicked = [&](TtalvoItemFound*, int32_t, int32_t, int32_t) { ++clicks; };
  Grid g;
  g.tree.resize(400, 200);
  g.tree.SettalvoCollection(&list);
  Node* row = g.tree.ChildAt(g.tree.Level0NodeAtIndex(0), 0);
  g.tree.SetExpanded(row->parent, true);
  const TRect cell = g.tree.CellRect(row, 1);
  g.tree.MouseDown(cell.left + 30, cell.top + 10, false);  // the rectangle's edge counts
  g.tree.MouseUp();
  platform::mainLoop().processPending();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(clicks, 0);
  g.tree.MouseDown(cell.left + 31, cell.top + 5, false);
  g.tree.MouseUp();
  platform::mainLoop().processPending();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(clicks, 1);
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
  g.tree.SettalvoCollection(&second);
  EXPECT_EQ(g.tree.RootNodeCount(), 2);
  first.add(5, "late", 1);  // must not reach the grid bound to the second list
  EXPECT_EQ(g.tree.RootNodeCount(), 2);
  EXPECT_FALSE(first.OnAddGroupVisual);
}

TEST(VirtualTree, BindingKeepsOrResetsTheColumnLayout) {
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
  EXPECT_EQ(g.tree.ColumnWidth(1), 199);
  g.tree.SettalvoCollection(&a);
  g.tree.SetLastSortColumn(1);
  g.tree.SettalvoCollection(&b);  // the same layout keeps the sort column
  EXPECT_EQ(g.tree.LastSortColumn(), 1);
  g.tree.SettalvoCollection(&percent);
  EXPECT_EQ(g.tree.LastSortColumn(), -1);
}

TEST(VirtualTree, GroupSelectionModeScreenshotAndEnter) {
  Findings list;
  list.groupMode = true;
  for (int32_t k = 0; k < 4; ++k) list.add(k / 2, "Finding " + std::to_string(k), k + 1);
  Grid g;
  g.tree.resize(380, 150);
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
  Node* g0 = g.tree.Level0NodeAtIndex(0);
  g.tree.SetFocusedNode(g0);
  g.tree.SetSelected(g0, true);
  EXPECT_TRUE(g.tree.ChildAt(g0, 1)->selected) << "selecting a group selects its items";
  // Enter on an expanded group toggles between the group alone and the group with its items.
  EXPECT_TRUE(g.tree.KeyAction(gridkey::Enter));
  EXPECT_TRUE(g0->selected);
  EXPECT_FALSE(list.Items(0)->GetSelected());
  EXPECT_TRUE(g.tree.KeyAction(gridkey::Enter));
  EXPECT_TRUE(list.Items(0)->GetSelected());
  EXPECT_TRUE(list.Items(1)->GetSelected());
  const QImage shot = g.tree.PaintToImage();
  test::saveShot(shot, "grid_group_selection");
  // A selected item row of an unfocused grid is framed in grey and filled in pale grey-blue.
  const TRect r = g.tree.NodeRect(g.tree.ChildAt(g0, 0));
  EXPECT_EQ(test::px(shot, 200, r.top), 0xC8D0D4u);
  EXPECT_EQ(test::px(shot, 200, r.top + 2), 0xD8E9ECu);
}

//! A flat list with a hosted check box in its second column.
class WithBoxes : public TtalvoExtendedItems {
 public:
  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t c) override { return c == 0 ? "Setting" : "On"; }
  TtalvoCellKindSet GetColumnType(int32_t c) override {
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
  ASSERT_EQ(box->BoundsRect().Left, 220);
  struct Case {
    int32_t column, width;
    int32_t left;  // of the hosted box, laid out without a repaint
    bool visible;
  };
  const Case cases[] = {
      {1, 25, 220, false},  // narrower than the margin plus 10: hidden
      {1, 80, 220, true},   // the margin is kept when the cell grows again
      {0, 150, 170, true},  // the control column moves with the first column's edge
      {0, 3, 30, true},     // no narrower than the least column width
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.column) + " to " + std::to_string(c.width));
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
  g.tree.MouseDown(edge - 1, 5, false);
  g.tree.MouseDrag(150);
  g.tree.MouseUp();
  EXPECT_EQ(g.tree.ColumnWidth(0), 150);
  EXPECT_EQ(box->BoundsRect().Left, 170);
  const TRect row = g.tree.NodeRect(g.tree.Level0NodeAtIndex(2));
  g.tree.MouseDown(170 + 4, row.top + row.Height() / 2, false);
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

class FoundFiles : public TtalvoFilesFound {
 public:
  FoundFiles() : TtalvoFilesFound(ItemClass<FoundFile>(), true) {}
  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t c) override { return c == 0 ? "File" : "Size"; }
  TtalvoCellKindSet GetColumnType(int32_t) override { return CellKindBit(TtalvoCellKind::ck_Text); }
  int32_t GetColumnWidth(int32_t c) override { return c == 0 ? 260 : 100; }
  std::string GetGroupName(int32_t) override { return "Temporary files"; }
  std::string GetTextItem(int32_t level, int32_t p, int32_t i, int32_t c) override {
    if (level == 0 && c == 0) return GetGroupName(0);
    return TtalvoFilesFound::GetTextItem(level, p, i, c);
  }
};

TEST(VirtualTree, FoundFilesShowTheirTypesIcons) {
  test::CurrentMachine machine;
  const char* names[] = {"setup.log", "~DF3A7B.tmp", "installer.exe", "Cache", "notes.log"};
  for (const char* name : names) {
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
    ASSERT_GE(index, 0) << f->FileName;
    std::vector<uint32_t> icon;
    ASSERT_TRUE(files.Images->GetImage(index, icon));
    const TRect r = g.tree.NodeRect(row);
    const int top = r.top + (r.Height() - 16) / 2;
    // Where in the first 80 pixels of the row every opaque pixel of the icon is drawn.
    int found = -1;
    for (int left = 0; left < 80 && found < 0; ++left) {
      int drawn = 0, matching = 0;
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          const uint32_t want = icon[static_cast<size_t>(y * 16 + x)];
          if ((want >> 24) != 0xFF) continue;  // only the opaque pixels are the icon's own
          ++drawn;
          const uint32_t rgb = RGB((want >> 16) & 0xFF, (want >> 8) & 0xFF, want & 0xFF);
          if (test::px(shot, left + x, top + y) == rgb) ++matching;
        }
      }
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
  for (int32_t k = 0; k < 5; ++k) list.add(k % 2, names[k], 10 * (k + 1));
  Grid g;
  g.tree.resize(420, 200);
  g.tree.SettalvoCollection(&list);
  g.tree.FullExpand();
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
  EXPECT_GE(host->BoundsRect().Left, 200);
  // A press on the drawn box toggles the hosted box, which reports the change to its row.
  int32_t changed = 0;
  boxes.OnItemChanged = [&](TtalvoItemFound*) { ++changed; };
  const TRect row = flat.NodeRect(flat.Level0NodeAtIndex(1));
  flat.MouseDown(host->BoundsRect().Left + 4, row.top + row.Height() / 2, false);
  EXPECT_EQ(VarToStr(boxes.Items(1)->GetExternalObjectProp()), "False");
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(boxes.Items(1)->GetChecked()) << "the row's own check is separate";
}

}  // namespace
}  // namespace nimbrel
