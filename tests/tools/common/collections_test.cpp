// Found items and their collections: groups, counters, check states, bulk operations, removal
// runs, flat lists with hosted check boxes and cell text painting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers/talvologgingtools.h"
#include "tools/common/talvoBaseCollections.h"
#include "tools/common/talvoExtendedCollections.h"

namespace nimbrel {
namespace {

//! Records what is drawn; every character is 7 pixels wide, a line 13 high.
class RecordingCanvas : public IItemCanvas {
 public:
  // One drawing call. Color and style are copied from the font when the call comes in, so a later
  // change of the font leaves earlier records as they were.
  struct Op {
    std::string kind;
    int32_t x, y;
    std::string text;
    TItemColor color;
    uint8_t style;
  };
  TItemFont& Font() override { return font_; }
  uint32_t TextFlags() const override { return flags_; }
  void SetTextFlags(uint32_t f) override { flags_ = f; }
  void TextOut(int32_t x, int32_t y, std::string_view t) override { record("text", x, y, t); }
  TItemSize TextExtent(std::string_view t) override {
    return {static_cast<int32_t>(t.size()) * 7, 13};
  }
  uint32_t TabbedTextOut(int32_t x, int32_t y, std::string_view t, int32_t stop) override {
    record("tabbed", x, y, t);
    return TabbedTextExtent(t, stop);
  }
  uint32_t TabbedTextExtent(std::string_view t, int32_t stop) override {
    // A tab moves on to the next multiple of stop, past the present one when the width already
    // lies on it. With stop 40, "Open\t" goes from 28 to 40, and a tab met at 40 goes to 80. The
    // stop must not be 0, as it is a divisor.
    int32_t w = 0;
    for (char c : t) w = c == '\t' ? (w / stop + 1) * stop : w + 7;
    // Width in the low 16 bits and height in the high 16, as the Windows call of this name returns
    // them. The width must stay below 65536 or it would spill into the height.
    return static_cast<uint32_t>(w) | (13u << 16);
  }
  int32_t DrawText(std::string_view t, TItemRect& r, uint32_t) override {
    // The top left corner alone is kept; the rectangle is left unchanged, so a caller gets no
    // measured size back through it.
    record("draw", r.Left, r.Top, t);
    return 13;
  }
  std::vector<Op> ops;

 private:
  void record(const char* k, int32_t x, int32_t y, std::string_view t) {
    // The values are given by position and must keep the order in which Op declares its fields.
    ops.push_back({k, x, y, std::string(t), font_.Color, font_.Style});
  }
  TItemFont font_;
  uint32_t flags_ = 0;
};

TEST(FoundItems, GroupMovesKeepRecordsCountersAndNotifications) {
  TtalvoItemsFound list;
  int groupsAdded = 0;
  std::vector<int32_t> removedGroups;
  int groupChanges = 0;
  // The handlers go in before the first Add, so that the making of the first group is counted too.
  list.OnAddGroupVisual = [&](int32_t) { ++groupsAdded; };
  list.OnRemoveGroupVisual = [&](int32_t index) { removedGroups.push_back(index); };
  list.OnGroupChange = [&](TtalvoItemFound*) { ++groupChanges; };
  auto* a = list.Add();
  list.Add();
  list.Add();
  // All three items land in group 0, so one group record is made, and items and group alike start
  // out checked.
  EXPECT_EQ(groupsAdded, 1);
  EXPECT_EQ(list.CheckedCount(), 3);
  EXPECT_EQ(list.CheckedGroupsCount(), 1);

  // Moving one item to an id not yet in use makes a second group: group 0 keeps two items and
  // group 5 gets one.
  a->SetGroupID(5);
  EXPECT_EQ(groupsAdded, 2);
  ASSERT_EQ(list.GetGroupCount(), 2);
  EXPECT_EQ(list.GetItemCountForGroup(0), 2);
  EXPECT_EQ(list.GetItemCountForGroup(5), 1);
  // Groups have an id, chosen by the caller, and an index, their place among the groups. Here id 5
  // sits at index 1, and the row calls take the index.
  EXPECT_EQ(list.TranslateIndexToGroupID(1), 5);
  EXPECT_EQ(list.TranslateGroupIDToIndex(5), 1);
  EXPECT_EQ(list.ItemByVisualPos(1, 1, 0), a);
  // The position of an item row is level 1, the index of its group as parent, and its place inside
  // that group, so the result here is 1, 1, 0.
  int32_t level = 0, parent = 0, index = 0;
  ASSERT_TRUE(list.ItemToVisualPos(a, level, parent, index));
  EXPECT_EQ(std::vector<int32_t>({level, parent, index}), std::vector<int32_t>({1, 1, 0}));

  // The same id again moves nothing but still reports a group change.
  groupChanges = 0;
  a->SetGroupID(5);
  EXPECT_EQ(groupChanges, 1);
  EXPECT_EQ(list.GetGroupCount(), 2);

  // The last item leaves its group: the record goes, the checked-groups count follows.
  a->SetGroupID(0);
  // The handler is given the index the group had, 1, and not its id 5.
  EXPECT_EQ(removedGroups, std::vector<int32_t>({1}));
  EXPECT_EQ(list.GetGroupCount(), 1);
  EXPECT_EQ(list.CheckedGroupsCount(), 1);
  EXPECT_EQ(list.GetItemCountForGroup(0), 3);
}

TEST(FoundItems, RowPositionsFollowRemovalsMovesAndExchanges) {
  TtalvoItemsFound list;
  std::vector<TtalvoItemFound*> items;
  for (int i = 0; i < 6; ++i) items.push_back(list.Add());
  // Gives level, parent and index of an item, or an empty vector when the list finds no row for
  // it. On the way it checks that looking the position up again leads back to the same item, so
  // each use tests both directions.
  auto rowOf = [&](TtalvoItemFound* item) {
    int32_t level = -1, parent = -1, index = -1;
    if (!list.ItemToVisualPos(item, level, parent, index)) return std::vector<int32_t>{};
    EXPECT_EQ(list.ItemByVisualPos(level, parent, index), item);
    return std::vector<int32_t>{level, parent, index};
  };
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(rowOf(items[static_cast<size_t>(i)]), (std::vector<int32_t>{1, 0, i}));

  list.Delete(list.IndexOfItem(items[1]));  // the rows after it move up
  // The group now holds items 0, 2, 3, 4, 5 in that order. The pointer in items[1] is dead from
  // here on and must not be used again.
  EXPECT_EQ(rowOf(items[2]), (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(rowOf(items[5]), (std::vector<int32_t>{1, 0, 4}));

  items[3]->SetGroupID(7);  // to a new group, then back at the end of the old one
  EXPECT_EQ(rowOf(items[3]), (std::vector<int32_t>{1, 1, 0}));
  // Without items[3] the old group reads 0, 2, 4, 5, which puts items[4] at place 2. Coming back,
  // items[3] is appended and gets place 4, not its former place 2.
  EXPECT_EQ(rowOf(items[4]), (std::vector<int32_t>{1, 0, 2}));
  items[3]->SetGroupID(0);
  EXPECT_EQ(rowOf(items[3]), (std::vector<int32_t>{1, 0, 4}));

  // The two items trade places and those between them stay: 0, 2, 4, 5, 3 becomes 3, 2, 4, 5, 0.
  list.ExchangeCache(items[0], items[3], true);
  EXPECT_EQ(rowOf(items[0]), (std::vector<int32_t>{1, 0, 4}));
  EXPECT_EQ(rowOf(items[3]), (std::vector<int32_t>{1, 0, 0}));
  EXPECT_EQ(rowOf(items[2]), (std::vector<int32_t>{1, 0, 1}));
}

// Removals from the front, the back and the middle, moves between groups, exchanges and
// inserts in a long pseudo-random run, checked now and then (so that what the list defers
// between two reads piles up) against a plain model of the list and of each group's order.
TEST(FoundItems, PositionsHoldThroughLongRunsOfChangesAnywhere) {
  TtalvoItemsFound list;
  // The model has two independent orders: this one for the flat list, and one for each group
  // below. An exchange changes the group's order alone, so neither can be derived from the other.
  std::vector<TtalvoItemFound*> order;
  // A std::map runs through its keys in ascending order, so comparing its position with the group
  // index also demands that the list keeps its groups sorted by id. Empty groups are erased, since
  // the list drops their records.
  std::map<int32_t, std::vector<TtalvoItemFound*>> groups;
  // A fixed seed makes every run take the same steps, so a failing step number can be reproduced.
  uint32_t seed = 12345;
  auto next = [&](uint32_t bound) {
    // A linear congruential generator; the unsigned product wraps at 32 bits by definition. The
    // low 8 bits are dropped because they repeat with short periods. The bound must be above 0.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  // Reads the group id from the item, so it has to run before the item is moved or deleted.
  auto dropFromGroup = [&](TtalvoItemFound* item) {
    auto& members = groups[item->GroupID()];
    members.erase(std::find(members.begin(), members.end(), item));
    if (members.empty()) groups.erase(item->GroupID());
  };
  // An ASSERT that fails in here leaves the lambda and not the test, which is why the loop asks
  // HasFatalFailure afterwards.
  auto check = [&](int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_EQ(list.Count(), static_cast<int32_t>(order.size()));
    ASSERT_EQ(list.GetGroupCount(), static_cast<int32_t>(groups.size()));
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(list.Items(static_cast<int32_t>(i)), order[i]);
      // Index to item and item to index are both compared, as a stale index could spoil one
      // direction and leave the other right.
      ASSERT_EQ(list.IndexOfItem(order[i]), static_cast<int32_t>(i));
    }
    int32_t groupIndex = 0;
    for (const auto& [gid, members] : groups) {
      ASSERT_EQ(list.GetItemCountForGroup(gid), static_cast<int32_t>(members.size()));
      std::vector<int32_t> ids;
      for (auto* m : members) ids.push_back(m->ID());
      // Comparing the ids as a sequence covers the order inside the group, not just its members.
      ASSERT_EQ(list.GroupItemIDs(gid), ids);
      for (size_t k = 0; k < members.size(); ++k) {
        int32_t level = -1, parent = -1, index = -1;
        ASSERT_TRUE(list.ItemToVisualPos(members[k], level, parent, index));
        ASSERT_EQ((std::vector<int32_t>{level, parent, index}),
                  (std::vector<int32_t>{1, groupIndex, static_cast<int32_t>(k)}));
        ASSERT_EQ(list.ItemByVisualPos(1, groupIndex, static_cast<int32_t>(k)), members[k]);
      }
      ++groupIndex;
    }
  };
  for (int i = 0; i < 150; ++i) {
    auto* item = list.Add();
    // A new item starts in group 0 and is then spread over groups 0, 1 and 2, which gives 50 items
    // in each.
    item->SetGroupID(static_cast<int32_t>(i % 3));
    order.push_back(item);
    groups[item->GroupID()].push_back(item);
  }
  for (int step = 0; step < 900; ++step) {
    // Out of ten draws one inserts, six remove, two move and one exchanges. Removals outweigh
    // inserts, so the 150 items drain away and the later steps work on a short or empty list.
    const uint32_t op = next(10);
    // An empty list can only be inserted into; the other branches would ask next for a bound of 0
    // or read an element that isn't there.
    if (order.empty() || op == 0) {
      // The added 1 lets the position equal the count, which appends.
      const auto at = static_cast<int32_t>(next(static_cast<uint32_t>(order.size()) + 1));
      auto* item = list.Insert(at);
      order.insert(order.begin() + at, item);
      // The insert position counts in the flat list. Within its group the new item goes to the
      // end, even when it was inserted at the front.
      groups[item->GroupID()].push_back(item);
    } else if (op <= 6) {  // mostly from the front or the back, as removal runs go
      const uint32_t where = next(3);
      const size_t at = where == 0   ? 0
                        : where == 1 ? order.size() - 1
                                     : next(static_cast<uint32_t>(order.size()));
      auto* item = order[at];
      // The model is updated first, because Delete ends the life of the item whose group id is
      // read here.
      dropFromGroup(item);
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
      list.Delete(static_cast<int32_t>(at));
    } else if (op <= 8) {
      auto* item = order[next(static_cast<uint32_t>(order.size()))];
      const auto to = static_cast<int32_t>(next(4));
      // A move to the item's own group changes no order, while the model would put the item at the
      // end, so such a draw is skipped.
      if (to != item->GroupID()) {
        dropFromGroup(item);
        item->SetGroupID(to);
        groups[to].push_back(item);
      }
    } else {
      // The group with the lowest id. It exists and has a member, since the list is not empty here
      // and emptied groups are erased from the map.
      auto& members = groups.begin()->second;
      if (members.size() > 1) {
        // Both draws may give the same place, so an item is at times exchanged with itself, which
        // must change nothing.
        const auto a = next(static_cast<uint32_t>(members.size()));
        const auto b = next(static_cast<uint32_t>(members.size()));
        list.ExchangeCache(members[a], members[b], true);
        std::swap(members[a], members[b]);
      }
    }
    // The draw comes from the same generator, so the steps that get checked are fixed as well. On
    // average 12 changes go by unread between two checks.
    if (next(13) == 0) check(step);
    if (HasFatalFailure()) return;
  }
  // Takes in the changes made after the last random check.
  check(900);
}

TEST(FoundItems, InitialCheckFollowsGlobalDefaultAndAssignCopiesStates) {
  TtalvoItemsFound none;
  // The default is set before the item is added, and the item takes it as its first state. Being
  // unchecked does not hide it: it still counts as visible.
  none.SetGlobalCheck(TtalvoGlobalCheck::chk_None);
  auto* n = none.Add();
  EXPECT_FALSE(n->GetChecked());
  EXPECT_EQ(none.CheckedCount(), 0);
  EXPECT_EQ(none.VisibleCount(), 1u);

  TtalvoItemsFound all;
  auto* src = all.Add();
  src->SetSelected(true);
  src->SetDisabled(true);
  src->SetImageIndex(0, 2, 9);  // list 2 is ignored
  // The ignored call left the image unset, which reads as -1.
  EXPECT_EQ(src->GetImageIndex(0, 0), -1);
  src->SetImageIndex(0, 1, 4);
  src->SetGroupID(3);
  // The copy goes from one list to another. The target list's own counters and groups must follow,
  // as if each state had been set on the item by hand.
  n->Assign(*src);
  EXPECT_TRUE(n->GetChecked());
  EXPECT_TRUE(n->GetSelected());
  EXPECT_TRUE(n->GetDisabled());
  EXPECT_EQ(n->GroupID(), 3);
  // The image set under list number 1 on the source is the one read here with 0.
  EXPECT_EQ(n->GetImageIndex(0, 0), 4);
  EXPECT_EQ(none.CheckedCount(), 1);
  EXPECT_EQ(none.SelectedCount(), 1);
  EXPECT_EQ(none.GetItemCountForGroup(3), 1);
}

TEST(FoundItems, GroupRowStatesAndMissingRows) {
  TtalvoItemsFound list;
  list.Add();
  EXPECT_TRUE(list.GetChecked(0, -1, 7));  // a group past the end reads checked
  EXPECT_FALSE(list.GetSelected(0, -1, 7));
  // The extended check is a state apart from the plain one: the group row is checked, yet its
  // extended check starts out false until it is set.
  EXPECT_TRUE(list.GetCheckedExt(1, 0, 0));
  EXPECT_FALSE(list.GetCheckedExt(0, -1, 0));
  // Level 0 with parent -1 names a group row. Unchecking it takes the group out of the
  // checked-groups count.
  list.SetChecked(0, -1, 0, false);
  EXPECT_EQ(list.CheckedGroupsCount(), 0);
  list.SetCheckedExt(0, -1, 0, true);
  EXPECT_TRUE(list.GetCheckedExt(0, -1, 0));
  // Index 3 is refused by an assertion, while 2 is accepted below.
  EXPECT_THROW(list.GetRowHeightAdj(0, 3), EAssertionFailed);
  list.SetRowHeightAdj(0, 2, 7);
  EXPECT_EQ(list.GetRowHeightAdj(0, 2), 7);
  // The height of the item row is still 22; the adjustment was made on the group's row.
  EXPECT_EQ(list.GetItemHeight(1, 0, 0), 22);
}

TEST(FoundItems, BulkChecksFireOneItemChanged) {
  TtalvoItemsFound list;
  // Six items go to groups 0, 1 and 2 in turn, two to each.
  for (int i = 0; i < 6; ++i) list.Add()->SetGroupID(i % 3);
  int changed = 0;
  TtalvoItemFound* last = nullptr;
  // Set after the filling, so that the count starts with the bulk calls.
  list.OnItemChanged = [&](TtalvoItemFound* item) {
    ++changed;
    last = item;
  };
  list.UnCheckAll();
  // Six items change, but the change is reported once, with the last item of the list standing for
  // the whole run.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(last, list.Items(5));
  EXPECT_EQ(list.CheckedCount(), 0);
  list.CheckAllGroupsOnly();
  // Checking the groups does not reach down to their items.
  EXPECT_EQ(list.CheckedCount(), 0);
  EXPECT_EQ(list.CheckedGroupsCount(), 3);
  for (int g = 0; g < 3; ++g) EXPECT_TRUE(list.GetChecked(0, -1, g));

  list.Items(0)->SetVisible(false);
  list.CheckAllVisible();
  // Five of the six: the item hidden just before stays unchecked.
  EXPECT_EQ(list.CheckedCount(), 5);
  list.SelectGroup(1);
  EXPECT_EQ(list.SelectedCount(), 2);
  list.ClearSelectionOfGroup(1);
  EXPECT_EQ(list.SelectedCount(), 0);
}

TEST(FoundItems, VirtualCheckCounts) {
  TtalvoItemsFound list;
  for (int i = 0; i < 10; ++i) list.Add();
  list.Items(2)->SetChecked(false);
  EXPECT_TRUE(list.Items(2)->UserAlteredCheckedState());
  // What counts is a difference from the list's default, not the act of setting. Putting the item
  // back to checked therefore takes it out of the count again.
  EXPECT_EQ(list.CheckedVirtualAltered(), 1u);
  list.Items(2)->SetChecked(true);
  EXPECT_EQ(list.CheckedVirtualAltered(), 0u);

  list.Items(3)->SetChecked(false);
  list.Items(7)->SetVisible(false);
  // The count is built up from the rows that have been asked for, so every row is read once before
  // it is taken.
  for (int i = 0; i < 10; ++i) list.Items(i)->GetCheckedVirtual();  // as the grid asks
  // Ten rows less the unchecked one and the hidden one leave 8.
  EXPECT_EQ(list.CheckedVirtualCount(), 8u);
  // A deleted row takes its marks with it.
  list.Delete(3);
  // The row deleted was the unchecked one, so 9 rows less the hidden one again give 8. A mark left
  // behind at index 3 would now fall on another row.
  EXPECT_EQ(list.CheckedVirtualCount(), 8u);
  // With a reset of all rows still pending there is no valid count, and asking for one is refused.
  list.SetGlobalCheck(TtalvoGlobalCheck::chk_ResetPendingAll);
  EXPECT_THROW(list.CheckedVirtualCount(), EAssertionFailed);
}

TEST(FoundItems, RemoveDesiredRunsStopAndCancel) {
  TtalvoItemsFound list;
  for (int i = 0; i < 6; ++i) list.Add()->SetGroupID(i % 2);
  list.UnCheckAll();
  std::vector<std::string> events;
  list.OnRemoveBegin = [&](TtalvoItemsFound*) { events.push_back("begin"); };
  list.OnRemoveEnd = [&](TtalvoItemsFound*) { events.push_back("end"); };
  list.OnRemoveItem = [&](TtalvoItemFound*, bool&) { events.push_back("item"); };
  list.RemoveDesired(list.CanRemoveChecked(), false);
  // Nothing is checked, so no item qualifies. The begin and end events still come as a pair.
  EXPECT_EQ(events, std::vector<std::string>({"begin", "end"}));
  EXPECT_EQ(list.Count(), 6);

  // A handler that cancels keeps that item and ends the run.
  events.clear();
  int seen = 0;
  list.OnRemoveItem = [&](TtalvoItemFound*, bool& cancelled) {
    // The handler runs before each item is removed. The third call cancels, so two of the six are
    // gone and four remain.
    if (++seen == 3) cancelled = true;
  };
  list.RemoveDesired(list.CanRemoveAll(), true);
  EXPECT_EQ(list.Count(), 4);
  EXPECT_TRUE(list.Cancelled());
  EXPECT_EQ(list.RemovedCount(), 2);

  // Removing a whole group by predicate takes its record away.
  list.OnRemoveItem = nullptr;
  list.RemoveDesiredGroup(list.CanRemoveAll(), 1);
  EXPECT_EQ(list.GetItemCountForGroup(1), 0);
  // A group without a record translates to index -1.
  EXPECT_EQ(list.TranslateGroupIDToIndex(1), -1);
  list.DeleteGroup(0);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetGroupCount(), 0);
  EXPECT_EQ(list.CheckedGroupsCount(), 0);
}

TEST(FoundItems, ActionsAndSignatureAndIndexErrors) {
  TtalvoItemsFound list;
  TBasicAction action;
  void* ran = nullptr;
  action.OnExecute = [&](void* sender) { ran = sender; };
  list.SetAction(3, &action);
  // Setting slot 3 makes the table four long; the slots before it stay null.
  EXPECT_EQ(list.ActionCount(), 4);
  EXPECT_EQ(list.GetAction(0), nullptr);
  auto* item = list.Add();
  // The action gets the item as its sender, not the list.
  list.DoItemAction(item, 3, 0);
  EXPECT_EQ(ran, item);
  // The signature is the same as that of a fresh empty list, so neither the item nor the action
  // enters into it.
  EXPECT_EQ(list.UniqueCharacteristics(), TtalvoItemsFound().UniqueCharacteristics());
  EXPECT_THROW(list.Items(5), std::out_of_range);
}

//! Items with a name (column 0) and, on request, an icon.
class Named : public TtalvoItemFound {
 public:
  using TtalvoItemFound::TtalvoItemFound;
  std::string name;
  std::string icon;
  std::string GetTextData(int32_t column) override { return column == 0 ? name : std::string(); }
  std::string GetIconData(int32_t /*column*/) override {
    // An item without an icon raises, which lets a test see how the list passes on the error of a
    // class that supplies none.
    if (icon.empty()) throw EAbstractError();
    return icon;
  }
};

//! Three items a, b, c in group 0 and d in group 1.
void fillNamed(TtalvoItemsFound& list) {
  for (const char* n : {"a", "b", "c", "d"}) {
    auto* item = list.AddItem<Named>();
    item->name = n;
    // Group 0 becomes a, b, c. Group 1 has d alone, so deleting d must also take away a group
    // record.
    item->SetGroupID(n[0] == 'd' ? 1 : 0);
  }
}

TEST(FoundItems, UpdateBracketSurvivesARaisingHandler) {
  struct Case {
    const char* what;
    std::function<void(TtalvoItemsFound&)> arm;  // makes one handler raise
    std::function<void(TtalvoItemsFound&)> call;
  };
  // Takes any arguments, so this one lambda fits every handler whatever its signature.
  auto raise = [](auto&&...) { throw std::runtime_error("handler failed"); };
  const Case cases[] = {
      {"Add", [&](TtalvoItemsFound& l) { l.OnItemAdded = raise; },
       [](TtalvoItemsFound& l) { l.Add(); }},
      {"Insert", [&](TtalvoItemsFound& l) { l.OnItemAddedVisual = raise; },
       [](TtalvoItemsFound& l) { l.Insert(0); }},
      {"Delete", [&](TtalvoItemsFound& l) { l.OnRemoveItemVisual = raise; },
       [](TtalvoItemsFound& l) { l.Delete(1); }},
      {"Delete, the group's last item", [&](TtalvoItemsFound& l) { l.OnRemoveGroupVisual = raise; },
       [](TtalvoItemsFound& l) { l.Delete(3); }},
      {"DeleteItem", [&](TtalvoItemsFound& l) { l.OnRemoveItemVisual = raise; },
       [](TtalvoItemsFound& l) { l.DeleteItem(1, 0, 2); }},
      {"DeleteGroup", [&](TtalvoItemsFound& l) { l.OnRemoveGroupItem = raise; },
       [](TtalvoItemsFound& l) { l.DeleteGroup(0); }},
      {"RemoveDesired", [&](TtalvoItemsFound& l) { l.OnRemoveItem = raise; },
       [](TtalvoItemsFound& l) { l.RemoveDesired(l.CanRemoveAll(), true); }},
      {"Clear", [&](TtalvoItemsFound& l) { l.OnAllItemsClearVisual = raise; },
       [](TtalvoItemsFound& l) { l.Clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh list, since an armed handler stays armed. It is armed after the
    // filling, which would raise otherwise.
    TtalvoItemsFound list(ItemClass<Named>());
    fillNamed(list);
    c.arm(list);
    EXPECT_THROW(c.call(list), std::runtime_error);
    // A raised error must still close the update bracket and allow group changes again, or the
    // list would stay blocked for good.
    EXPECT_EQ(list.UpdateCount(), 0);
    EXPECT_TRUE(list.UpdateGIDAllowed());
    // The rows read again, and the list is as it was: a refused item left it again, a failed
    // deletion kept its item.
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.GetTextItem(1, 0, 0, 0), list.ItemByVisualPos(1, 0, 0)->GetTextData(0));
    EXPECT_FALSE(list.GetTextItem(1, 1, 0, 0).empty());
    EXPECT_EQ(list.GetGroupCount(), 2);
    // The counters have to be rolled back along with the items, otherwise they would drift from
    // the list at each failed call.
    EXPECT_EQ(list.CheckedCount(), 4);
    EXPECT_EQ(list.GetItemCountForGroup(0), 3);
    EXPECT_EQ(list.RemovedCount(), 0);
    // A deletion that did not go through must also clear its mark, or the item would count as
    // dying while it is still in the list.
    for (int32_t i = 0; i < list.Count(); ++i) EXPECT_FALSE(list.Items(i)->Destroying());
  }
}

TEST(FoundItems, RowLookupIconsAndSubItemCounts) {
  TtalvoItemsFound list(ItemClass<Named>());
  fillNamed(list);
  auto* a = list.Items(0);
  auto* b = list.Items(1);
  // The cached lookup follows every change of the group's order.
  EXPECT_EQ(list.GetItemByGroup(0, 1), b);
  list.ExchangeCache(a, b, true);
  EXPECT_EQ(list.GetItemByGroup(0, 1), a);
  list.Delete(list.IndexOfItem(a));
  // The exchange made the group b, a, c and left the flat list as a, b, c, d. With a deleted, row
  // 1 of the group is c, which is also item 1 of the flat list.
  EXPECT_EQ(list.GetItemByGroup(0, 1), list.Items(1));
  // An unknown group gives null, but a row past the end of a known group is an error.
  EXPECT_EQ(list.GetItemByGroup(7, 0), nullptr);
  EXPECT_THROW(list.GetItemByGroup(0, 2), EAssertionFailed);

  // SubItemCount takes the group's index and SubItemCountByGroup its id; the two agree here
  // because ids 0 and 1 sit at indexes 0 and 1.
  EXPECT_EQ(list.SubItemCount(0), 2);
  EXPECT_EQ(list.SubItemCount(1), 1);
  EXPECT_EQ(list.SubItemCount(5), 0);
  EXPECT_EQ(list.SubItemCountByGroup(1), 1);
  // In a flat list the items are the top rows and have no rows beneath them.
  TtalvoExtendedItems flat;
  flat.Add();
  EXPECT_EQ(flat.SubItemCount(0), 0);

  const std::string icon = "the bytes of an .ico file";
  dynamic_cast<Named*>(b)->icon = icon;
  EXPECT_EQ(list.Icon(1, 0, 0, 0), icon);
  EXPECT_EQ(b->Icon(0), icon);
  EXPECT_EQ(list.Icon(0, -1, 0, 0), "") << "group rows have no icon";
  EXPECT_THROW(list.Icon(1, 1, 0, 0), EAbstractError) << "an item that supplies none";
  list.BeginUpdate();
  // While an update is open the list answers with an empty icon, even for the row that has one.
  EXPECT_EQ(list.Icon(1, 0, 0, 0), "");
  list.EndUpdate();
}

TEST(FoundItems, BulkLoopsRefuseAListThatShrinksUnderThem) {
  TtalvoItemsFound list;
  for (int i = 0; i < 4; ++i) list.Add();
  bool once = false;
  // Deletes two of the four items from inside the loop that is unchecking them. The flag keeps
  // later calls from deleting more, so items remain for the checks at the end.
  list.OnItemCheckedVisual = [&](TtalvoItemFound*, bool, int32_t) {
    if (!once) {
      once = true;
      list.Delete(list.Count() - 1);
      list.Delete(list.Count() - 1);
    }
  };
  try {
    list.UnCheckAll();
    FAIL() << "a shrinking list must stop the loop";
  } catch (const EAssertionFailed& e) {
    // The text is compared because other assertions of the list raise the same type.
    EXPECT_NE(std::string(e.what()).find("Item must be within range"), std::string::npos);
  }
  EXPECT_EQ(list.UpdateCount(), 0);
  int changed = 0;
  list.OnItemChanged = [&](TtalvoItemFound*) { ++changed; };
  list.Items(0)->SetSelected(true);
  EXPECT_EQ(changed, 1) << "changes are no longer held back";
}

// A flat list whose second column holds a control, which makes its items host a check box.
class TwoColumns : public TtalvoExtendedItems {
 public:
  using TtalvoExtendedItems::TtalvoExtendedItems;
  int32_t GetColumnCount() override { return 2; }
  TtalvoCellKindSet GetColumnType(int32_t c) override {
    return c == 1 ? CellKindBit(TtalvoCellKind::ck_Control) : 0;
  }
};

TEST(ExtendedItems, HostedCheckBoxLayoutAndValue) {
  TtalvoExtendedItems plain;
  auto* bare = dynamic_cast<TtalvoExtendedItem*>(plain.Add());
  ASSERT_NE(bare, nullptr);
  // Without a control column there is no hosted object: reading its value gives null and writing
  // is ignored.
  EXPECT_EQ(bare->GetExternalDataObject(), nullptr);
  EXPECT_TRUE(VarIsNull(bare->GetExternalObjectProp()));
  bare->SetExternalObjectProp(true);  // nothing to write

  TwoColumns list;
  auto* item = dynamic_cast<TtalvoExtendedItem*>(list.Add());
  ASSERT_NE(item->GetExternalDataObject(), nullptr);
  EXPECT_EQ(VarToStr(item->GetExternalObjectProp()), "False");
  item->SetExternalObjectProp(true);
  EXPECT_EQ(VarToStr(item->GetExternalObjectProp()), "True");

  // The margin is 5 at a width of 30 and at 90, so the box stays at the left and is not centred.
  // At a width of 12 it is hidden.
  item->UpdateSize({0, 0, 30, 20}, {}, false);
  EXPECT_EQ(item->ControlMargin(), 5);
  EXPECT_TRUE(item->GetExternalDataObject()->Visible());
  item->UpdateSize({0, 0, 90, 20}, {}, false);
  EXPECT_EQ(item->ControlMargin(), 5);
  EXPECT_EQ(item->GetExternalDataObject()->BoundsRect().Left, 5);
  item->UpdateSize({0, 0, 12, 20}, {}, false);
  EXPECT_FALSE(item->GetExternalDataObject()->Visible());
  EXPECT_EQ(list.GetEstLevelCount(), 1);
  // The rows of a flat list lie at level 0 and have no parent.
  EXPECT_EQ(list.ItemByVisualPos(0, -1, 0), item);
}

TEST(ExtendedItems, DelayedCheckBoxIgnoresQuickSecondToggle) {
  uint32_t now = 10000;
  // The tick source is shared by the whole program and this lambda refers to a local variable, so
  // it must be put back before the test ends.
  SetTickSource([&] { return now; });
  TwoColumns list(ItemClass<TtalvoExtendedItemWDelay>());
  auto* item = dynamic_cast<TtalvoExtendedItem*>(list.Add());
  auto* box = dynamic_cast<TtalvoCheckBoxWNotify*>(item->GetExternalDataObject());
  ASSERT_NE(box, nullptr);
  int changed = 0;
  list.OnItemChanged = [&](TtalvoItemFound*) { ++changed; };
  // The toggle at 10000 counts. The one at 10300 comes too soon: it leaves the box checked and
  // reports nothing. The one at 10900 counts again.
  box->Toggle();
  now += 300;
  box->Toggle();
  EXPECT_TRUE(box->Checked());
  EXPECT_EQ(changed, 1);
  now += 600;
  box->Toggle();
  EXPECT_FALSE(box->Checked());
  EXPECT_EQ(changed, 2);
  SetTickSource(nullptr);

  // Freed from outside first: the row forgets it and frees nothing twice.
  item->FreeControlFromOutside();
  EXPECT_EQ(item->GetExternalDataObject(), nullptr);
  // The control is gone already, so clearing the list must not free it a second time.
  list.Clear();
}

TEST(FoundItems, OutputTextDrawsLinkPartAfterPlainPart) {
  RecordingCanvas canvas;
  TItemRect link;
  TOutputTextArgs a;
  a.ItemToPrint = "Open\tdetails";
  a.OneTabStop = 40;
  a.StringIsLink = true;
  // Receives the area of the link, which a caller can use to tell whether the mouse is over it.
  a.LinkRect = &link;
  a.BaseX = 2;
  a.OffsetLeft = 2;
  a.HeightAdvancePx = 1;
  int32_t y = 0, h = 0, w = 0;
  TtalvoItemFound::OutputText(canvas, a, y, h, w);
  // The text is split after the tab. The plain part keeps the tab, and its tabbed width gives the
  // start of the link: 28 moves on to 40, plus the base of 2.
  ASSERT_EQ(canvas.ops.size(), 2u);
  EXPECT_EQ(canvas.ops[0].text, "Open\t");
  EXPECT_EQ(canvas.ops[1].text, "details");
  EXPECT_EQ(canvas.ops[1].x, 2 + 40);
  EXPECT_EQ(canvas.ops[1].color, kItemLinkColor);
  EXPECT_NE(canvas.ops[1].style & fontstyle::Underline, 0);
  // Seven characters of 7 pixels make 49, so the link reaches from 42 to 91 and is one line of 13
  // high.
  EXPECT_EQ(link, (TItemRect{42, 0, 42 + 49, 13}));
  // The width handed back is that of the link part, not of the whole line.
  EXPECT_EQ(w, 49);
  // The line height of 13 plus the advance of 1.
  EXPECT_EQ(y, 14);
}

}  // namespace
}  // namespace nimbrel
