/*
 * Keeps a list of items that are also filed by group id, and serves it to views as rows. items_
 * owns the objects, byId_ finds them by id, and groups_, sorted by group id, holds the member ids;
 * the three must change together. Item setters adjust the collection's counters and then raise its
 * events. Adding files an item before telling the views, while deleting tells them first and
 * leaves an empty slot that Compact closes later. Row calls address a group (level 0) or a member
 * by position, and many reads give a neutral answer while an update runs.
 */
#include "tools/common/talvoBaseCollections.h"

#include <algorithm>

#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"

namespace nimbrel {

namespace {
// GroupItemIDs returns a reference, so its answer for an unknown group needs a list that outlives
// the call.
const std::vector<int32_t> kNoIds;

// While a reset is pending, no item counts as an exception to the global check, and
// CheckedVirtualCount has no answer.
bool IsPending(TtalvoGlobalCheck gc) {
  return gc == TtalvoGlobalCheck::chk_ResetPendingAll ||
         gc == TtalvoGlobalCheck::chk_ResetPendingNone;
}

// Stops at zero, where an unsigned counter would wrap round to its largest value and spoil later
// totals.
template <typename T>
void DecrementNotBelowZero(T& counter) {
  if (counter > 0) --counter;
}

//! Runs a function when the scope is left, on every path.
template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  // Destructors are noexcept by default, so a function that throws here ends the program. Pass
  // only work that cannot fail, such as resetting a flag.
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};
}  // namespace

// ==== TtalvoItemFound ===========================================================================

TtalvoItemFound::TtalvoItemFound(TtalvoItemsFound* collection) : collection_(collection) {}

TtalvoItemFound::~TtalvoItemFound() = default;

// InsertAt calls this after Added, so the item already has its id and its collection. The setters
// below move the collection's counters on from the state that Added has counted.
void TtalvoItemFound::Construct() {
  // Keeps CheckBookkeeping out, so that the starting check state is not recorded as an exception
  // to the global check.
  FCreating = true;
  FGroupID = 0;
  FImageIndex = -1;
  // An item starts checked when it stands alone or when the global check is chk_All; otherwise it
  // starts unchecked.
  SetChecked(collection_ == nullptr || collection_->GlobalCheck() == TtalvoGlobalCheck::chk_All);
  fCheckVisible = true;
  fUserAlteredCheckedState = false;
  SetSelected(false);
  SetDisabled(false);
  FFocused = false;
  SetVisible(true);
  fUserAlteredVisibleState = false;
  FDestroying = false;
  fVisualIndex = -1;
  // Cleared before Created(), so setters called from there do the usual check bookkeeping.
  FCreating = false;
  Created();
}

int32_t TtalvoItemFound::Index() const { return collection_ ? collection_->IndexOfItem(this) : -1; }

// Goes through the setters, so that the counters, group membership and events of this item's own
// collection follow. The focus and the image index are plain copies without an event. Visibility,
// id and list position stay this item's own.
void TtalvoItemFound::Assign(const TtalvoItemFound& source) {
  if (&source == this) return;
  FFocused = source.FFocused;
  SetChecked(source.FChecked);
  SetCheckVisible(source.fCheckVisible);
  SetSelected(source.FSelected);
  SetDisabled(source.fDisabled);
  SetGroupID(source.FGroupID);
  FImageIndex = source.FImageIndex;
}

// Tracks the items whose check state differs from the global check, so that a total can be given
// without a pass over the list. With chk_None, checking one item sets its flag and raises
// fCheckedVirtualCount from 0 to 1; unchecking it matches again and brings the count back to 0.
// The flag makes sure that an item is counted once, however often it is set.
void TtalvoItemFound::CheckBookkeeping(bool newValue) {
  if (FCreating || collection_ == nullptr) return;
  auto gc = collection_->fGlobalCheck;
  bool matches = true;
  if (!IsPending(gc)) {
    matches = !((newValue && gc == TtalvoGlobalCheck::chk_None) ||
                (!newValue && gc == TtalvoGlobalCheck::chk_All));
  }
  if (matches && fUserAlteredCheckedState) {
    fUserAlteredCheckedState = false;
    DecrementNotBelowZero(collection_->fCheckedVirtualCount);
  } else if (!matches && !fUserAlteredCheckedState) {
    fUserAlteredCheckedState = true;
    ++collection_->fCheckedVirtualCount;
  }
}

void TtalvoItemFound::SetChecked(bool value) {
  // Runs before the equality test, because an exception depends on the global check and not on the
  // old value: with chk_All, setting false on an item that is already unchecked still has to count
  // it as an exception.
  CheckBookkeeping(value);
  if (value == FChecked) return;
  FChecked = value;
  if (collection_) {
    if (value) {
      ++collection_->FCheckedCount;
    } else {
      DecrementNotBelowZero(collection_->FCheckedCount);
    }
  }
  DoItemChanged();
  DoItemCheckVisibleVisual();
}

void TtalvoItemFound::SetCheckVisible(bool value) {
  if (value == fCheckVisible) return;
  fCheckVisible = value;
  DoItemChanged();
  DoItemCheckVisibleVisual();
}

void TtalvoItemFound::SetSelected(bool value) {
  if (value == FSelected) return;
  FSelected = value;
  // RemoveRunStop ends a run when this count reaches zero, so FSelected must not change without
  // it.
  if (collection_) {
    if (value) {
      ++collection_->FSelectedCount;
    } else {
      DecrementNotBelowZero(collection_->FSelectedCount);
    }
  }
  DoItemChanged();
  DoItemSelectedVisual();
}

void TtalvoItemFound::SetDisabled(bool value) {
  if (value == fDisabled) return;
  fDisabled = value;
  DoItemChanged();
  DoItemDisabledVisual();
}

void TtalvoItemFound::SetVisible(bool value) {
  if (value == FVisible) return;
  FVisible = value;
  if (collection_) {
    if (value) {
      ++collection_->fVisibleCount;
    } else {
      DecrementNotBelowZero(collection_->fVisibleCount);
    }
  }
  DoItemChanged();
  DoItemVisibleChanged();
}

// Moves the item to another group in the order the views need: the old row goes while the item is
// still filed, then the tables change, then the new row is announced. DoGroupChange is raised at
// the end even when the id did not change.
void TtalvoItemFound::SetGroupID(int32_t value) {
  auto* c = collection_;
  if (value != FGroupID) {
    if (c != nullptr && c->FUpdateGIDAllowed && id_ >= 0) {
      int32_t oldGid = FGroupID;
      int32_t oldIndex = c->FindGroup(oldGid);
      Assert(oldIndex >= 0, "Assertion failure");
      Assert(c->PlaceInGroup(c->groups_[static_cast<size_t>(oldIndex)], this) >= 0,
             "Assertion failure");
      c->DoRemoveItemVisual(this);
      auto& oldGroup = c->groups_[static_cast<size_t>(oldIndex)];
      // The item is still counted, so 1 means it is the last member. The group's row has to be
      // reported before RemoveFromGroup erases the group, since DoRemoveGroupVisual looks up its
      // position by id.
      if (oldGroup.Count() == 1) {
        c->DoRemoveGroupVisual(oldGid);
      }
      bool groupGone = c->RemoveFromGroup(oldGid, id_);
      (void)groupGone;
      bool joinedExisting = !c->FileUnderGroup(value, id_);
      if (!joinedExisting) {
        // A new group counts as checked, as it does in Added.
        ++c->FGroupCheckedCount;
        c->DoAddGroupVisual(value);
      }
      FGroupID = value;
      // The same rule as in Added decides whether the item needs a row event of its own.
      if (joinedExisting || c->GetEstLevelCount() < 2) c->DoItemAddedVisual(this);
    } else {
      // Reached for an item without an id or collection, and while Clear or DeleteGroup have
      // switched filing off: only the number changes and groups_ is left alone.
      FGroupID = value;
    }
  }
  if (c != nullptr) c->DoGroupChange(this);
}

// Answers whether the item counts as checked under the global check and brings the bookkeeping up
// to date on the way, so a read can change the counters. An invisible item is never reported as
// checked.
bool TtalvoItemFound::GetCheckedVirtual() {
  if (collection_ == nullptr) return false;
  auto gc = collection_->fGlobalCheck;
  if (GetVisible()) {
    if (!fUserAlteredVisibleState) {
      // The flag marks an exception, so it reverses the global state: with chk_None a flagged item
      // is checked, with chk_All it is not.
      if (fUserAlteredCheckedState) return gc != TtalvoGlobalCheck::chk_All;
      return gc == TtalvoGlobalCheck::chk_All || gc == TtalvoGlobalCheck::chk_ResetPendingAll;
    }
    // The item was skipped while hidden and is visible again. Under chk_All it turns from a
    // skipped item into an unchecked exception, so the total holds: of 10 items with 1 skipped, 10
    // - 0 - 1 = 9 becomes 10 - 1 - 0 = 9.
    fUserAlteredVisibleState = false;
    DecrementNotBelowZero(collection_->fVisibleCountSkipped);
    if (gc == TtalvoGlobalCheck::chk_All) CheckBookkeeping(false);
    return false;
  }
  if (gc == TtalvoGlobalCheck::chk_All || gc == TtalvoGlobalCheck::chk_ResetPendingAll) {
    if (!fUserAlteredVisibleState) {
      // A hidden item counts as skipped. Its exception flag goes at the same time, because
      // CheckedVirtualCount subtracts both counters and would otherwise take the item off twice.
      fUserAlteredVisibleState = true;
      ++collection_->fVisibleCountSkipped;
      ResetUserAlteredEx();
    }
  } else {
    ResetUserAlteredEx();
  }
  return false;
}

// Clears the flag only and leaves fCheckedVirtualCount alone; SetGlobalCheck sets that counter to
// zero when the pending state ends.
void TtalvoItemFound::ResetUserAltered() {
  if (collection_ != nullptr && IsPending(collection_->fGlobalCheck)) {
    fUserAlteredCheckedState = false;
  }
}

// Takes the item out of the exceptions together with its share of the counter, whatever the global
// check is.
void TtalvoItemFound::ResetUserAlteredEx() {
  if (!fUserAlteredCheckedState) return;
  fUserAlteredCheckedState = false;
  if (collection_) DecrementNotBelowZero(collection_->fCheckedVirtualCount);
}

std::string TtalvoItemFound::GetTextData(int32_t /*column*/) { return {}; }
int32_t TtalvoItemFound::GetImageIndex(int32_t /*column*/, int32_t /*imageListNo*/) {
  return FImageIndex;
}
// Image lists 0 and 1 share one index; a value for another list is ignored.
void TtalvoItemFound::SetImageIndex(int32_t /*column*/, int32_t imageListNo, int32_t value) {
  if (imageListNo == 0 || imageListNo == 1) FImageIndex = value;
}
std::string TtalvoItemFound::GetHintData(int32_t /*column*/) { return {}; }
int32_t TtalvoItemFound::GetHeight() { return 22; }
// This class keeps no height: the event carries what GetHeight() answers, not the value passed in.
void TtalvoItemFound::SetHeight(int32_t /*value*/) { DoItemHeightVisual(); }
int32_t TtalvoItemFound::GetVerticalAlignment() { return -1; }
// The base class has no answer for this and several calls below. A descendant that uses XML, icon
// data or hosted controls must override them, since the collection's row calls forward to the item
// without asking whether it supports them.
std::string TtalvoItemFound::GetXML() { throw EAbstractError(); }
std::string TtalvoItemFound::GetItemIcon(const std::string& /*fileName*/, int32_t /*index*/) {
  throw EAbstractError();
}
std::string TtalvoItemFound::GetIconData(int32_t /*column*/) { throw EAbstractError(); }
TtalvoHostedControl* TtalvoItemFound::GetExternalDataObject() { throw EAbstractError(); }
TtalvoVariant TtalvoItemFound::GetExternalObjectProp() { throw EAbstractError(); }
void TtalvoItemFound::SetExternalObjectProp(const TtalvoVariant& /*value*/) {
  throw EAbstractError();
}
TtalvoControlParent* TtalvoItemFound::GetParentForControl() { throw EAbstractError(); }
void TtalvoItemFound::SetParentForControl(TtalvoControlParent* /*value*/) {
  throw EAbstractError();
}
bool TtalvoItemFound::GetStretchControl() { throw EAbstractError(); }
void TtalvoItemFound::UpdateSize(const TItemRect& /*itemRect*/, const TItemRect& /*textRect*/,
                                 bool /*fullWidth*/) {
  throw EAbstractError();
}
void TtalvoItemFound::RepaintControl() { throw EAbstractError(); }
void TtalvoItemFound::BeforeDrawItem(IItemCanvas& /*canvas*/, bool /*fullWidth*/,
                                     TItemColor /*color*/, bool& /*alreadyPainted*/,
                                     TItemColor& /*returnedColor*/) {}
void TtalvoItemFound::DrawItem(IItemCanvas& /*canvas*/, const TItemRect& /*itemRect*/,
                               const TItemRect& /*textRect*/, bool /*fullWidth*/,
                               int32_t /*column*/) {}
void TtalvoItemFound::CustomizeFont(IItemCanvas& /*canvas*/, int32_t /*column*/) {}
int32_t TtalvoItemFound::GetItemHeightEx(IItemCanvas& /*canvas*/, const TItemRect& /*itemRect*/,
                                         const TItemRect& /*textRect*/, bool /*fullWidth*/) {
  return -1;
}
// Items have no order of their own here, so a descendant must supply one before it is compared.
int32_t TtalvoItemFound::DoCompare(TtalvoItemFound& /*with*/, int32_t /*column*/) {
  throw EAbstractError();
}

void TtalvoItemFound::DoItemChanged() {
  if (Notifies()) collection_->DoItemChanged(this);
}
void TtalvoItemFound::DoItemChangedVisual() {
  // -1 in the group argument says that the event is about an item. For a group the collection
  // raises the same kind of event with a null item and the group's index.
  if (Notifies()) collection_->DoItemChangedVisual(this, -1);
}
void TtalvoItemFound::DoItemSelectedVisual() {
  if (Notifies()) collection_->DoItemSelectedVisual(this, GetSelected(), -1);
}
void TtalvoItemFound::DoItemDisabledVisual() {
  if (Notifies()) collection_->DoItemDisabledVisual(this, GetDisabled(), -1);
}
void TtalvoItemFound::DoItemHeightVisual() {
  if (Notifies()) collection_->DoItemHeightVisual(this, GetHeight(), -1);
}
void TtalvoItemFound::DoItemCheckVisibleVisual() {
  if (Notifies()) collection_->DoItemCheckedVisual(this, GetCheckVisible(), -1);
}
void TtalvoItemFound::DoItemVisibleChanged() {
  if (Notifies()) collection_->DoItemVisibleVisual(this, GetVisible(), -1);
}
void TtalvoItemFound::DoItemClicked(int32_t hitColumn, int32_t level, int32_t index) {
  if (Notifies()) collection_->DoItemClicked(this, hitColumn, level, index);
}

TItemRect TtalvoItemFound::WithinAction(IItemCanvas& /*canvas*/, const TItemRect& /*itemRect*/,
                                        int32_t /*actionNo*/, int32_t /*column*/) {
  return kNoActionRect;
}
std::string TtalvoItemFound::WithinActionHint(int32_t /*actionNo*/, int32_t /*column*/) {
  return {};
}
int32_t TtalvoItemFound::DefinedActionsCount() { return 0; }

// Draws one piece of a cell's text and reports the space it took. currentYOffset goes in and out:
// it moves down by the height used, so successive calls stack their lines. Empty text draws
// nothing, moves nothing and reports zero size.
void TtalvoItemFound::OutputText(IItemCanvas& canvas, const TOutputTextArgs& a,
                                 int32_t& currentYOffset, int32_t& addedTextHeight,
                                 int32_t& addedTextWidth) {
  addedTextWidth = 0;
  addedTextHeight = 0;
  const std::string& text = a.ItemToPrint;
  if (text.empty()) return;

  // Split at the first tab; with a link the run of tabs separates the plain part from the link.
  size_t tab = text.find('\t');
  bool hasTab = tab != std::string::npos;
  std::string plain = text;
  std::string link;
  if (hasTab && a.StringIsLink) {
    size_t end = tab;
    while (end < text.size() && text[end] == '\t') ++end;
    // With "Name:", two tabs and "open", the link is "open" and the plain part is "Name:" with
    // both tabs, so the link begins where the tabs lead. When nothing follows the tabs, plain
    // stays the whole text.
    link = text.substr(end);
    if (!link.empty()) plain = text.substr(0, end);
  }

  bool highlight = a.Selected && !a.DrawingAsUnfocused;
  auto& font = canvas.Font();
  font.Color = highlight ? kItemHighlightText : a.Color;
  // Removal comes before addition, so a style bit named in both sets ends up on. With style 3,
  // minus 1 and plus 4 the result is 2 | 4 = 6.
  font.Style = static_cast<uint8_t>((font.Style & ~a.MinusStyle) | a.PlusStyle);
  font.Name = a.FontName;
  font.Size = a.FontSize;
  canvas.SetTextFlags(a.TextOutFlags);
  TItemColor linkColor = highlight ? kItemHighlightText : kItemLinkColor;

  bool openBottom = false;
  std::string drawn = text;
  if (hasTab) {
    if (a.StringIsLink) {
      canvas.TabbedTextOut(a.BaseX, currentYOffset + a.BaseY, plain, a.OneTabStop);
      // As in the Win32 call, the low 16 bits hold the width and the high 16 the height:
      // 0x00100064 means 100 wide and 16 high. The width places the link right behind the plain
      // part.
      int32_t w = static_cast<int32_t>(canvas.TabbedTextExtent(plain, a.OneTabStop) & 0xFFFF);
      font.Color = linkColor;
      font.Style = static_cast<uint8_t>(font.Style | fontstyle::Underline);
      canvas.TextOut(a.BaseX + w, currentYOffset + a.BaseY, link);
      TItemSize linkSize = canvas.TextExtent(link);
      addedTextWidth += linkSize.cx;
      if (a.LinkRect != nullptr) {
        // The rectangle is built from OffsetLeft and currentYOffset, without BaseX and BaseY,
        // which only the drawing calls add. Code that tests a point against it must use the same
        // origin.
        a.LinkRect->Left = w + a.OffsetLeft;
        a.LinkRect->Top = currentYOffset;
        a.LinkRect->Right = a.LinkRect->Left + linkSize.cx;
        a.LinkRect->Bottom = a.LinkRect->Top + linkSize.cy;
      }
      // The line height below is measured from the plain part; the link's own height has already
      // gone into LinkRect.
      drawn = plain;
    } else {
      uint32_t extent = canvas.TabbedTextOut(a.BaseX, currentYOffset + a.BaseY, text, a.OneTabStop);
      addedTextWidth = static_cast<int32_t>(extent & 0xFFFF);
    }
  } else {
    if (a.StringIsLink) {
      font.Color = linkColor;
      font.Style = static_cast<uint8_t>(font.Style | fontstyle::Underline);
    }
    // There is no tab in the text on this path, so tab expansion is dropped. CalcRect among the
    // caller's flags selects wrapped output.
    uint32_t flags = a.TextOutFlags & ~drawtext::ExpandTabs;
    if ((flags & drawtext::CalcRect) != 0) {
      // Word-wrap mode.
      TItemRect r{a.BaseX, currentYOffset + a.BaseY, a.CellRight, currentYOffset + a.BaseY};
      if ((flags & drawtext::VCenter) != 0) {
        flags = (flags & ~drawtext::VCenter) | drawtext::NoClip;
      }
      // DrawText with CalcRect draws nothing and only fits the rectangle to the wrapped text. The
      // second call draws into the fitted rectangle and returns the height used.
      TItemRect measure = r;
      canvas.DrawText(text, measure, drawtext::WordBreak | drawtext::CalcRect);
      TItemRect out = measure;
      int32_t height = canvas.DrawText(text, out, drawtext::WordBreak | drawtext::NoClip);
      int32_t width = measure.Right - measure.Left;
      // The advance is extra space below the text: a height of 32 with an advance of 2 moves the
      // next piece down by 34, while the link rectangle covers just the 32.
      addedTextHeight = height + a.HeightAdvancePx;
      addedTextWidth = width;
      if (a.StringIsLink && a.LinkRect != nullptr) {
        *a.LinkRect = {a.OffsetLeft, currentYOffset, a.OffsetLeft + width, currentYOffset + height};
      }
      currentYOffset += addedTextHeight;
      return;
    }
    canvas.TextOut(a.BaseX, currentYOffset + a.BaseY, text);
    addedTextWidth = canvas.TextExtent(text).cx;
    if (a.StringIsLink && a.LinkRect != nullptr) {
      a.LinkRect->Left = a.OffsetLeft;
      a.LinkRect->Top = currentYOffset;
      a.LinkRect->Right = a.LinkRect->Left + addedTextWidth;
      // The bottom edge has to wait until the height is measured below. The flag is set only when
      // there is a LinkRect, so the later write needs no null test.
      openBottom = true;
    }
  }
  int32_t h = canvas.TextExtent(drawn).cy;
  if (openBottom) a.LinkRect->Bottom = currentYOffset + h;
  currentYOffset += h + a.HeightAdvancePx;
  addedTextHeight = h + a.HeightAdvancePx;
}

// ==== TtalvoItemsFound ==========================================================================

TtalvoItemsFound::TtalvoItemsFound(TItemFactory itemClass) : itemClass_(std::move(itemClass)) {
  // Virtual calls in a constructor reach this class's answers; descendants that change the
  // initial group id or global check set them again through SetGlobalCheck in their own
  // constructor.
  FNextGroupID = TtalvoItemsFound::GetInitialGroupID();
  fGlobalCheck = TtalvoItemsFound::GetInitialGlobalCheck();
}

TtalvoItemsFound::~TtalvoItemsFound() {
  // Nobody is told about single deletions; only the clear event is raised.
  OnItemAdded = nullptr;
  OnItemChanged = nullptr;
  OnItemClicked = nullptr;
  OnGroupChange = nullptr;
  OnRemoveBegin = nullptr;
  OnRemoveEnd = nullptr;
  OnRemoveItem = nullptr;
  OnRemoveGroupItemsBegin = nullptr;
  OnRemoveGroupItemsEnd = nullptr;
  OnRemoveGroupItem = nullptr;
  OnItemAddedVisual = nullptr;
  OnRemoveItemVisual = nullptr;
  OnAddGroupVisual = nullptr;
  OnRemoveGroupVisual = nullptr;
  OnItemChangedVisual = nullptr;
  OnItemSelectedVisual = nullptr;
  OnItemDisabledVisual = nullptr;
  OnItemVisibleVisual = nullptr;
  OnItemHeightVisual = nullptr;
  OnItemCheckedVisual = nullptr;
  try {
    UpdateScope update(*this);
    if (OnAllItemsClearVisual) OnAllItemsClearVisual(this);
  } catch (...) {
    // A destructor lets nothing out: the items go in any case.
  }
  OnAllItemsClearVisual = nullptr;
  // A handler of the clear event may have looked up rows, so the cached item is dropped before the
  // items go.
  ResetRowCache();
  PopupMenu = nullptr;
  GroupMenu = nullptr;
  // The list holds raw pointers, so clearing it deletes no action.
  FActions.clear();
  FUpdateGIDAllowed = false;
  groups_.clear();
  items_.clear();
}

// ---- Items ----------------------------------------------------------------------------------

TtalvoItemFound* TtalvoItemsFound::InsertAt(int32_t position) {
  // Afterwards the only empty slots lie before head_, so the renumbering from the insert position
  // onwards meets no null.
  Compact();
  auto owned = itemClass_(this);
  Assert(owned != nullptr, "Assertion failure");
  TtalvoItemFound* item = owned.get();
  item->collection_ = this;
  item->id_ = nextId_++;
  // Ids are handed out in order and byId_ grows by one for each, so the entry of an id is at id -
  // idBase_. It must exist before Added, since filing under a group looks the item up by id.
  byId_.push_back(item);
  size_t at =
      std::clamp<size_t>(head_ + static_cast<size_t>(std::max(position, 0)), head_, items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(owned));
  // index_ is the slot in items_, with empty front slots included; IndexOfItem subtracts head_ to
  // get the public position.
  for (size_t i = at; i < items_.size(); ++i) items_[i]->index_ = static_cast<int32_t>(i);
  bool filed = false;
  bool newGroup = false;
  try {
    // filed and newGroup are set as the steps succeed, so that Withdraw takes back only what was
    // done.
    Added(item, filed, newGroup);
  } catch (...) {
    // A handler refused the item: it leaves the list again, as if it had never come.
    Withdraw(item, filed, newGroup);
    throw;
  }
  try {
    item->Construct();
  } catch (...) {
    // By now the item is fully listed and the views have been told of it, so it leaves by the
    // normal delete path with its events.
    DeleteItemObject(item);
    throw;
  }
  return item;
}

// Takes back the steps of an Added that threw. The id stays used up: its byId_ entry becomes null
// and nextId_ is not lowered.
void TtalvoItemsFound::Withdraw(TtalvoItemFound* item, bool filed, bool newGroup) {
  ResetRowCache();
  if (item->FChecked) DecrementNotBelowZero(FCheckedCount);
  if (item->FSelected) DecrementNotBelowZero(FSelectedCount);
  if (filed) {
    if (newGroup) {
      try {
        DoRemoveGroupVisual(item->FGroupID);
      } catch (...) {
        // Already failing: the first error is the one the caller hears of.
      }
    }
    // When the item was the group's only member, this also erases the group and, if the group is
    // checked, lowers FGroupCheckedCount again.
    RemoveFromGroup(item->FGroupID, item->id_);
  }
  const auto at = static_cast<size_t>(item->index_);
  byId_[static_cast<size_t>(item->id_ - idBase_)] = nullptr;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
  for (size_t i = at; i < items_.size(); ++i) {
    // Handlers may have deleted items in the meantime, so there can be empty slots here.
    if (items_[i]) items_[i]->index_ = static_cast<int32_t>(i);
  }
}

TtalvoItemFound* TtalvoItemsFound::Add() {
  UpdateScope update(*this);
  // The slot count is at least the number of items, so InsertAt clamps it to the end.
  return InsertAt(static_cast<int32_t>(items_.size()));
}

TtalvoItemFound* TtalvoItemsFound::Insert(int32_t index) {
  UpdateScope update(*this);
  TtalvoItemFound* item = InsertAt(index);
  ResetRowCache();
  return item;
}

// Items, InsertAt and IndexOfItem rely on this before they use a position. Ten slots with the
// first four deleted keep their gap, because 4 < 10 - 4; with the fifth gone, 5 < 5 fails and the
// list is closed up. A long removal run from either end therefore does not move the rest each
// time.
void TtalvoItemsFound::Compact() {
  // Holes at the end (a removal run from the last item backwards) go without a pass, and so do
  // holes at the front (a run from the first item onwards): the slots before head_ stay empty
  // and every position counts from head_, until they are half the list.
  while (holes_ > head_ && items_.size() > head_ && items_.back() == nullptr) {
    items_.pop_back();
    --holes_;
  }
  while (holes_ > head_ && items_[head_] == nullptr) ++head_;
  // Equal counts mean that all empty slots are at the front, where subtracting head_ is enough.
  if (holes_ == head_ && (head_ == 0 || head_ < items_.size() - head_)) return;
  std::erase_if(items_, [](const auto& p) { return p == nullptr; });
  holes_ = 0;
  head_ = 0;
  for (size_t i = 0; i < items_.size(); ++i) items_[i]->index_ = static_cast<int32_t>(i);
}

void TtalvoItemsFound::RefreshIndices() {
  Compact();
  indicesValid_ = true;
}

TtalvoItemFound* TtalvoItemsFound::Items(int32_t index) {
  Compact();
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[head_ + static_cast<size_t>(index)].get();
}

void TtalvoItemsFound::ExchangeItems(int32_t index1, int32_t index2) {
  TtalvoItemFound* a = Items(index1);
  TtalvoItemFound* b = Items(index2);
  if (a == b) return;
  // Slots and index_ change together. The member order inside the groups is not touched here;
  // ExchangeCache does that part.
  std::swap(items_[static_cast<size_t>(a->index_)], items_[static_cast<size_t>(b->index_)]);
  std::swap(a->index_, b->index_);
  ResetRowCache();
}

// Ids below idBase_ were given out before the last Clear and find nothing, and a deleted item
// leaves null in its entry. Since ids are not used again, an id kept across a handler call tells
// whether the item still exists.
TtalvoItemFound* TtalvoItemsFound::FindItemID(int32_t id) const {
  if (id < idBase_ || id >= nextId_) return nullptr;
  return byId_[static_cast<size_t>(id - idBase_)];
}

int32_t TtalvoItemsFound::IndexOfItem(const TtalvoItemFound* item) {
  if (item == nullptr || item->collection_ != this || FindItemID(item->id_) != item) return -1;
  // A gap behind head_ makes index_ larger than the true position, so it is closed first. Holes at
  // the front need only the subtraction: slot 6 with head_ at 4 is position 2.
  if (!indicesValid_ || holes_ > head_) RefreshIndices();
  return item->index_ - static_cast<int32_t>(head_);
}

void TtalvoItemsFound::EndUpdate() {
  if (updateCount_ > 0) --updateCount_;
}

// Counts the item, files it and only then tells the listeners. A handler that throws leaves these
// steps half done, and the caller undoes them through Withdraw.
void TtalvoItemsFound::Added(TtalvoItemFound* item, bool& filed, bool& newGroup) {
  ResetRowCache();
  if (item->FChecked) ++FCheckedCount;
  if (item->FSelected) ++FSelectedCount;
  if (FUpdateGIDAllowed) {
    UpdateScope update(*this);
    newGroup = FileUnderGroup(item->FGroupID, item->id_);
    filed = true;
    if (newGroup) {
      ++FGroupCheckedCount;
      DoAddGroupVisual(item->FGroupID);
    }
  }
  DoItemAdded(item);
  // A new group's row brings its items with it, except in a flat list, where every item is a row
  // of its own and the group events stand for no row.
  if (!newGroup || GetEstLevelCount() < 2) DoItemAddedVisual(item);
}

// Does all of a deletion except freeing the object: table checks, events, counters and group
// membership. DeleteAt has to follow to empty the slot.
void TtalvoItemsFound::Deleting(TtalvoItemFound* item) {
  ResetRowCache();
  int32_t gi = -1;
  if (FUpdateGIDAllowed) {
    gi = FindGroup(item->FGroupID);
    Assert(gi >= 0, "Assertion failure");
    Assert(PlaceInGroup(groups_[static_cast<size_t>(gi)], item) >= 0, "Assertion failure");
  }
  // The views are told first: a handler that raises leaves the list as it was.
  item->FDestroying = true;
  try {
    DoRemoveItemVisual(item);
    // Count() still includes this item, so 1 means that the group is about to become empty and its
    // row goes too.
    if (gi >= 0 && groups_[static_cast<size_t>(gi)].Count() == 1) {
      DoRemoveGroupVisual(item->FGroupID);
    }
  } catch (...) {
    item->FDestroying = false;
    throw;
  }
  ++FRemovedCount;
  if (item->FSelected) DecrementNotBelowZero(FSelectedCount);
  if (item->FChecked) DecrementNotBelowZero(FCheckedCount);
  // The item leaves the virtual-check counters with it.
  item->ResetUserAlteredEx();
  if (item->fUserAlteredVisibleState) {
    item->fUserAlteredVisibleState = false;
    DecrementNotBelowZero(fVisibleCountSkipped);
  }
  // The item can still be found by id here, which lets RemoveFromGroup use its stored place
  // instead of a search.
  if (gi >= 0) RemoveFromGroup(item->FGroupID, item->id_);
}

void TtalvoItemsFound::DeleteItemObject(TtalvoItemFound* item) {
  Deleting(item);
  size_t slot = static_cast<size_t>(item->index_);
  DeleteAt(slot);
}

// Empties the slot instead of erasing it, so the slots of the other items stay valid during a
// removal run. The byId_ entry is cleared before the object is destroyed, so a lookup made from
// its destructor no longer finds it.
void TtalvoItemsFound::DeleteAt(size_t slot) {
  auto owned = std::move(items_[slot]);
  byId_[static_cast<size_t>(owned->id_ - idBase_)] = nullptr;
  ++holes_;
  owned.reset();
}

void TtalvoItemsFound::Delete(int32_t index) {
  UpdateScope update(*this);
  ResetRowCache();
  DeleteItemObject(Items(index));
  // GetItemByGroup fills the row cache even during an update, so a handler may have put the
  // deleted item into it.
  ResetRowCache();
}

// Empties the list without an event for each item. The views are told before the items go, so a
// handler that throws leaves the list as it was, and the guard switches group filing on again in
// either case.
void TtalvoItemsFound::Clear() {
  FUpdateGIDAllowed = false;
  ScopeExit allowed([this] { FUpdateGIDAllowed = true; });
  UpdateScope update(*this);
  if (OnAllItemsClearVisual) OnAllItemsClearVisual(this);
  items_.clear();
  byId_.clear();
  // Ids go on from here instead of starting again, so an old id that a caller still holds finds
  // nothing. With nextId_ at 8, the ids below 8 are dead and the next item gets id 8 in entry 0.
  idBase_ = nextId_;
  holes_ = 0;
  head_ = 0;
  FSelectedCount = 0;
  FCheckedCount = 0;
  FGroupCheckedCount = 0;
  FRemovedCount = 0;
  fCheckedVirtualCount = 0;
  fVisibleCountSkipped = 0;
  groups_.clear();
  ResetRowCache();
}

// Deletes the members one by one and then the group as a whole. An unknown id does nothing and
// raises no event.
void TtalvoItemsFound::DeleteGroup(int32_t groupId) {
  int32_t gi = FindGroup(groupId);
  if (gi < 0) return;
  UpdateScope update(*this);
  // With filing off, Deleting skips the group table, so the group stays in place until its members
  // are gone and is erased below.
  FUpdateGIDAllowed = false;
  ScopeExit allowed([this] {
    FUpdateGIDAllowed = true;
    ResetRowCache();
  });
  // A copy, because GroupItemIDs returns a reference into the group, which handlers may change
  // during the loop.
  std::vector<int32_t> ids = GroupItemIDs(groupId);
  DoRemoveGroupItemsBegin(static_cast<int32_t>(ids.size()));
  // Last to first in collection order.
  std::vector<TtalvoItemFound*> members;
  for (int32_t id : ids) {
    if (auto* it = FindItemID(id)) members.push_back(it);
  }
  std::sort(members.begin(), members.end(), [](const TtalvoItemFound* a, const TtalvoItemFound* b) {
    return a->index_ > b->index_;
  });
  try {
    for (auto* it : members) {
      DoRemoveGroupItem(it);
      if (FindItemID(it->id_) == it) DeleteItemObject(it);
    }
  } catch (...) {
    // The items deleted so far are gone; the group keeps the others.
    PruneGroup(groupId);
    throw;
  }
  // Looked up again, since the handlers called in between may have changed groups_.
  gi = FindGroup(groupId);
  if (gi >= 0) {
    if (groups_[static_cast<size_t>(gi)].rec.Checked != 0)
      DecrementNotBelowZero(FGroupCheckedCount);
    groups_.erase(groups_.begin() + gi);
  }
  DoRemoveGroupItemsEnd();
}

// Repairs a group after DeleteGroup broke off, when members were deleted without leaving the id
// list. Ids without an item are dropped, and the group goes too when none is left.
void TtalvoItemsFound::PruneGroup(int32_t groupId) {
  int32_t gi = FindGroup(groupId);
  if (gi < 0) return;
  auto& g = groups_[static_cast<size_t>(gi)];
  std::erase_if(g.itemIds, [this](int32_t id) { return FindItemID(id) == nullptr; });
  g.removed = 0;
  g.positionsValid = false;
  // ItemID of a group record holds the number of its members; FileUnderGroup and RemoveFromGroup
  // write it in the same way.
  g.rec.ItemID = static_cast<int32_t>(g.itemIds.size());
  if (!g.itemIds.empty()) return;
  if (g.rec.Checked != 0) DecrementNotBelowZero(FGroupCheckedCount);
  groups_.erase(groups_.begin() + gi);
}

// ---- Groups ---------------------------------------------------------------------------------

int32_t TtalvoItemsFound::FindGroup(int32_t groupId) const {
  auto it = std::lower_bound(groups_.begin(), groups_.end(), groupId,
                             [](const Group& g, int32_t id) { return g.rec.SortedGID < id; });
  if (it == groups_.end() || it->rec.SortedGID != groupId) return -1;
  return static_cast<int32_t>(it - groups_.begin());
}

// Appends the item to its group and creates the group when needed, at the position that keeps
// groups_ sorted. Returns true for a new group; the rows of later groups then move down by one,
// and pointers from GroupAt or GroupRecord no longer hold.
bool TtalvoItemsFound::FileUnderGroup(int32_t groupId, int32_t itemId) {
  ResetRowCache();
  auto it = std::lower_bound(groups_.begin(), groups_.end(), groupId,
                             [](const Group& g, int32_t id) { return g.rec.SortedGID < id; });
  bool created = false;
  if (it == groups_.end() || it->rec.SortedGID != groupId) {
    Group g;
    g.rec.SortedGID = groupId;
    it = groups_.insert(it, std::move(g));
    created = true;
  }
  it->itemIds.push_back(itemId);
  it->rec.ItemID = static_cast<int32_t>(it->Count());
  if (auto* member = FindItemID(itemId)) {
    member->groupPos_ = static_cast<int32_t>(it->itemIds.size() - 1);
  } else {
    it->positionsValid = false;
  }
  return created;
}

// Returns true when the group itself went. With ids 10, 11, 12 and 13, removing 11 leaves a mark,
// removing 13 shortens the list, and removing 12 takes the mark next to it along, so 10 is left
// with no marks.
bool TtalvoItemsFound::RemoveFromGroup(int32_t groupId, int32_t itemId) {
  ResetRowCache();
  int32_t gi = FindGroup(groupId);
  if (gi < 0) return false;
  auto& g = groups_[static_cast<size_t>(gi)];
  auto& ids = g.itemIds;
  int32_t place = -1;
  if (auto* member = FindItemID(itemId)) {
    place = PlaceInGroup(g, member);
  } else {
    auto pos = std::find(ids.begin(), ids.end(), itemId);
    if (pos != ids.end()) place = static_cast<int32_t>(pos - ids.begin());
  }
  if (place < 0) return false;
  // The other members keep their places: the last one goes, any other leaves a mark, and the
  // marks are closed up once they are as many as the members.
  ids[static_cast<size_t>(place)] = kRemovedId;
  ++g.removed;
  // Marks at the end are popped, so the list is empty exactly when no member is left.
  while (!ids.empty() && ids.back() == kRemovedId) {
    ids.pop_back();
    --g.removed;
  }
  if (g.removed > 0 && g.removed >= g.Count()) Settle(g);
  g.rec.ItemID = static_cast<int32_t>(g.Count());
  if (!ids.empty()) return false;
  if (g.rec.Checked != 0) DecrementNotBelowZero(FGroupCheckedCount);
  groups_.erase(groups_.begin() + gi);
  return true;
}

// Closes up the marks; the id list and its bookkeeping may change even in a const group. It must
// run before a place in the list is used as a row index, and places found earlier no longer hold
// afterwards.
void TtalvoItemsFound::Settle(const Group& g) const {
  if (g.removed == 0) return;
  std::erase(g.itemIds, kRemovedId);
  g.removed = 0;
  g.positionsValid = false;
}

int32_t TtalvoItemsFound::PlaceInGroup(const Group& g, TtalvoItemFound* item) const {
  const auto& ids = g.itemIds;
  // Each item knows its place in its group, so a pass over a large group stays linear; the
  // places are renumbered after the list is settled, and checked against it before use.
  if (!g.positionsValid) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (auto* member = FindItemID(ids[i])) member->groupPos_ = static_cast<int32_t>(i);
    }
    g.positionsValid = true;
  }
  int32_t place = item->groupPos_;
  if (place < 0 || static_cast<size_t>(place) >= ids.size() ||
      ids[static_cast<size_t>(place)] != item->id_) {
    auto pos = std::find(ids.begin(), ids.end(), item->id_);
    if (pos == ids.end()) return -1;
    place = static_cast<int32_t>(pos - ids.begin());
    item->groupPos_ = place;
  }
  return place;
}

TtalvoItemsFound::Group* TtalvoItemsFound::GroupAt(int32_t groupIndex) {
  if (groupIndex < 0 || groupIndex >= static_cast<int32_t>(groups_.size())) return nullptr;
  return &groups_[static_cast<size_t>(groupIndex)];
}

TGroupIDsRec* TtalvoItemsFound::GroupRecord(int32_t groupIndex) {
  auto* g = GroupAt(groupIndex);
  return g ? &g->rec : nullptr;
}

// The reference points into groups_ and holds only until groups or members change, so copy the
// list before calling anything that raises events. It is settled first and contains no marks.
const std::vector<int32_t>& TtalvoItemsFound::GroupItemIDs(int32_t groupId) const {
  int32_t gi = FindGroup(groupId);
  if (gi < 0) return kNoIds;
  const Group& g = groups_[static_cast<size_t>(gi)];
  Settle(g);
  return g.itemIds;
}

int32_t TtalvoItemsFound::GetGroupCount() { return static_cast<int32_t>(groups_.size()); }

int32_t TtalvoItemsFound::GetItemCountForGroup(int32_t groupId) {
  int32_t gi = FindGroup(groupId);
  return gi < 0 ? 0 : static_cast<int32_t>(groups_[static_cast<size_t>(gi)].Count());
}

std::string TtalvoItemsFound::GetGroupName(int32_t /*groupId*/) { return {}; }

// Swaps the places of two items in the grouped order. Items of different groups also trade their
// group ids, written directly so that SetGroupID starts no move and raises no event. Nothing
// happens if either item is not filed.
void TtalvoItemsFound::ExchangeCache(TtalvoItemFound* item1, TtalvoItemFound* item2,
                                     bool /*upperDirection*/) {
  if (item1 == nullptr || item2 == nullptr) return;
  int32_t g1 = FindGroup(item1->FGroupID);
  int32_t g2 = FindGroup(item2->FGroupID);
  if (g1 < 0 || g2 < 0) return;
  auto& group1 = groups_[static_cast<size_t>(g1)];
  auto& group2 = groups_[static_cast<size_t>(g2)];
  int32_t p1 = PlaceInGroup(group1, item1);
  int32_t p2 = PlaceInGroup(group2, item2);
  if (p1 < 0 || p2 < 0) return;
  std::swap(group1.itemIds[static_cast<size_t>(p1)], group2.itemIds[static_cast<size_t>(p2)]);
  std::swap(item1->groupPos_, item2->groupPos_);
  if (g1 != g2) std::swap(item1->FGroupID, item2->FGroupID);
  ResetRowCache();
}

// ---- Counters -------------------------------------------------------------------------------

uint32_t TtalvoItemsFound::CheckedVirtualCount() const {
  switch (fGlobalCheck) {
    case TtalvoGlobalCheck::chk_All: {
      int64_t n = static_cast<int64_t>(Count()) - fCheckedVirtualCount - fVisibleCountSkipped;
      return n < 0 ? 0u : static_cast<uint32_t>(n);
    }
    case TtalvoGlobalCheck::chk_None:
      return fCheckedVirtualCount;
    default:
      break;
  }
  Assert(false, "Couldn't obtain CheckedVirtualCount while reset is pending");
  return 0;
}

void TtalvoItemsFound::SetGlobalCheck(TtalvoGlobalCheck value) {
  fGlobalCheck = value;
  // Exceptions are relative to the global state, so a new final state starts counting from zero. A
  // pending state keeps the old count until the final one is set.
  if (!IsPending(value)) fCheckedVirtualCount = 0;
}

// Boils the column layout down to a number from 1 to 2147483646. Equal layouts give equal numbers,
// but different ones may share a number. A single column of width 100 with only type bit 3 set
// gives s = 1 + 100 + 3 - 42 = 62.
int32_t TtalvoItemsFound::UniqueCharacteristics() {
  uint32_t s = static_cast<uint32_t>(GetColumnCount());
  for (int32_t c = 0; c < GetColumnCount(); ++c) {
    s += static_cast<uint32_t>(GetColumnWidth(c));
    TtalvoCellKindSet type = GetColumnType(c);
    for (uint32_t k = 0; k <= 9; ++k) {
      if ((type & (1u << k)) != 0) {
        s += k;
      } else {
        s -= k;
      }
    }
  }
  // Unsigned arithmetic wraps by definition, so a sum that went below zero does no harm. The shift
  // brings the product into the range 0 to 2147483645 and 1 is added: s = 0 gives x = 1, then 0
  // after the shift, and the result 1.
  uint32_t x = s * 134775813u + 1u;
  uint64_t scaled = static_cast<uint64_t>(x) * 2147483646ull;
  return static_cast<int32_t>(1 + (scaled >> 32));
}

void TtalvoItemsFound::LoadFromFile(const std::string& /*fileName*/) { throw EAbstractError(); }
void TtalvoItemsFound::SaveToFile(const std::string& /*fileName*/) { throw EAbstractError(); }

// ---- Row mapping ----------------------------------------------------------------------------

TtalvoItemFound* TtalvoItemsFound::GetItemByGroup(int32_t groupId, int32_t index) {
  if (!Updating() && FLastItemGiven != nullptr && groupId == FLastIndexParentCalled &&
      index == FLastIndexCalled) {
    return FLastItemGiven;
  }
  int32_t gi = FindGroup(groupId);
  if (gi < 0) return nullptr;
  const Group& g = groups_[static_cast<size_t>(gi)];
  Settle(g);
  const auto& ids = g.itemIds;
  Assert(index >= 0 && static_cast<size_t>(index) < ids.size(), "Assertion failure");
  TtalvoItemFound* item = FindItemID(ids[static_cast<size_t>(index)]);
  FLastIndexParentCalled = groupId;
  FLastIndexCalled = index;
  FLastItemGiven = item;
  return item;
}

// Turns a row into its item. Level 0 rows are groups and have none. The bounds are tested here, so
// a row that no longer exists gives null instead of the assertion in GetItemByGroup.
TtalvoItemFound* TtalvoItemsFound::ItemByVisualPos(int32_t level, int32_t indexParent,
                                                   int32_t index) {
  if (level == 0) return nullptr;
  auto* g = GroupAt(indexParent);
  if (g == nullptr || index < 0 || static_cast<size_t>(index) >= g->Count()) {
    return nullptr;
  }
  return GetItemByGroup(g->rec.SortedGID, index);
}

// Finds the row of an item. A flat list reports level 0, parent -1 and the position in the
// collection; a grouped one reports level 1, the group's index and the place among its members.
bool TtalvoItemsFound::ItemToVisualPos(TtalvoItemFound* item, int32_t& level, int32_t& indexParent,
                                       int32_t& index) {
  if (item == nullptr) return false;
  if (GetEstLevelCount() < 2) {
    level = 0;
    indexParent = -1;
    index = IndexOfItem(item);
    return index >= 0;
  }
  int32_t gi = FindGroup(item->FGroupID);
  if (gi < 0) return false;
  const Group& g = groups_[static_cast<size_t>(gi)];
  // Marks take up places in the id list, so without this the row index could come out too high
  // after a removal.
  Settle(g);
  int32_t place = PlaceInGroup(g, item);
  if (place < 0) return false;
  level = 1;
  indexParent = gi;
  index = place;
  return true;
}

int32_t TtalvoItemsFound::TranslateIndexToGroupID(int32_t visualGroupIndex) {
  auto* g = GroupAt(visualGroupIndex);
  return g ? g->rec.SortedGID : -1;
}

int32_t TtalvoItemsFound::TranslateGroupIDToIndex(int32_t groupId) {
  // -1 stands for no group in both translations, so it is answered without a search.
  if (groupId == -1) return -1;
  return FindGroup(groupId);
}

// ---- Row-addressed cells --------------------------------------------------------------------

std::string TtalvoItemsFound::GetTextItem(int32_t level, int32_t indexParent, int32_t index,
                                          int32_t column) {
  if (Updating()) return {};
  if (level == 0) {
    if (column != 0 || GroupAt(index) == nullptr) return {};
    return GetGroupName(TranslateIndexToGroupID(index));
  }
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->GetTextData(column) : std::string();
}

std::string TtalvoItemsFound::GetIconItem(int32_t level, int32_t indexParent, int32_t index,
                                          int32_t column) {
  if (Updating()) return {};
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->GetIconData(column) : std::string();
}

std::string TtalvoItemsFound::GetHintData(int32_t level, int32_t indexParent, int32_t index,
                                          int32_t column) {
  if (Updating()) return {};
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->GetHintData(column) : std::string();
}

int32_t TtalvoItemsFound::GetImageIndex(int32_t level, int32_t indexParent, int32_t index,
                                        int32_t column, int32_t imageListNo) {
  if (Updating()) return -1;
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->GetImageIndex(column, imageListNo) : -1;
}

// The first item's height stands for all item rows; 22 is also what the base item answers.
int32_t TtalvoItemsFound::GetItemHeight(int32_t level, int32_t /*indexParent*/, int32_t /*index*/) {
  if (Updating() || level == 0 || Count() == 0) return 22;
  return Items(0)->GetHeight();
}

int32_t TtalvoItemsFound::GetVertAlign(int32_t level, int32_t indexParent, int32_t index) {
  if (Updating()) return -1;
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->GetVerticalAlignment() : -1;
}

// index is a position in the collection, not a row, and Items() throws when it is out of range.
std::string TtalvoItemsFound::GetAsXML(int32_t index) {
  if (Updating()) return {};
  return Items(index)->GetXML();
}

TtalvoHostedControl* TtalvoItemsFound::GetExternalDataObject(int32_t level, int32_t indexParent,
                                                             int32_t index) {
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->GetExternalDataObject() : nullptr;
}

TtalvoControlParent* TtalvoItemsFound::GetParentForControl(int32_t level, int32_t indexParent,
                                                           int32_t index) {
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->GetParentForControl() : nullptr;
}

void TtalvoItemsFound::SetParentForControl(int32_t level, int32_t indexParent, int32_t index,
                                           TtalvoControlParent* value) {
  if (Updating()) return;
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->SetParentForControl(value);
}

// ---- Row states -----------------------------------------------------------------------------

bool TtalvoItemsFound::GetSelected(int32_t level, int32_t indexParent, int32_t index) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    return r != nullptr && r->Selected;
  }
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item != nullptr && item->GetSelected();
}

// At level 0, index is the group's position and indexParent is not used. The events then carry a
// null item and this index; for an item its own setter does the counting and raises them.
void TtalvoItemsFound::SetSelected(int32_t level, int32_t indexParent, int32_t index, bool value) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    if (r == nullptr) return;
    r->Selected = value;
    DoItemChanged(nullptr);
    DoItemSelectedVisual(nullptr, value, index);
    return;
  }
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->SetSelected(value);
}

// The low byte of Checked is the group's tick; the high byte belongs to GetCheckedExt. A row that
// does not exist reads as checked, while GetSelected gives false for it.
bool TtalvoItemsFound::GetChecked(int32_t level, int32_t indexParent, int32_t index) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    return r == nullptr || (r->Checked & 0xFF) != 0;
  }
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item == nullptr || item->GetChecked();
}

void TtalvoItemsFound::SetChecked(int32_t level, int32_t indexParent, int32_t index, bool value) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    if (r == nullptr) return;
    // Compared before the write, so that FGroupCheckedCount moves only on a real change. Storing 1
    // or 0 also clears the high byte: a group at 0xFFFF that is set to true ends at 1.
    bool was = (r->Checked & 0xFF) != 0;
    if (was != value) {
      if (value) {
        ++FGroupCheckedCount;
      } else {
        DecrementNotBelowZero(FGroupCheckedCount);
      }
    }
    r->Checked = value ? 1 : 0;
    DoItemChanged(nullptr);
    DoItemCheckedVisual(nullptr, value, index);
    return;
  }
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->SetChecked(value);
}

bool TtalvoItemsFound::GetCheckedExt(int32_t level, int32_t /*indexParent*/, int32_t index) {
  if (level != 0) return true;
  auto* r = GroupRecord(index);
  return r == nullptr || (r->Checked >> 8) == 0xFF;
}

void TtalvoItemsFound::SetCheckedExt(int32_t level, int32_t /*indexParent*/, int32_t index,
                                     bool value) {
  if (level != 0) return;
  auto* r = GroupRecord(index);
  if (r == nullptr) return;
  // Only the high byte changes: 0x0001 becomes 0xFF01 for true and goes back to 0x0001 for false,
  // so the tick itself is kept.
  r->Checked = static_cast<uint16_t>(value ? (r->Checked | 0xFF00) : (r->Checked & 0x00FF));
  DoItemChanged(nullptr);
  DoItemCheckedVisual(nullptr, r->CheckVisible, index);
}

bool TtalvoItemsFound::GetCheckVisible(int32_t level, int32_t indexParent, int32_t index) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    return r != nullptr && r->CheckVisible;
  }
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item != nullptr && item->GetCheckVisible();
}

void TtalvoItemsFound::SetCheckVisible(int32_t level, int32_t indexParent, int32_t index,
                                       bool value) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    if (r == nullptr) return;
    r->CheckVisible = value;
    DoItemChanged(nullptr);
    DoItemCheckedVisual(nullptr, value, index);
    return;
  }
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->SetCheckVisible(value);
}

bool TtalvoItemsFound::GetDisabled(int32_t level, int32_t indexParent, int32_t index) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    return r != nullptr && r->Disabled;
  }
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item != nullptr && item->GetDisabled();
}

void TtalvoItemsFound::SetDisabled(int32_t level, int32_t indexParent, int32_t index, bool value) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    if (r == nullptr) return;
    r->Disabled = value;
    DoItemChanged(nullptr);
    DoItemDisabledVisual(nullptr, value, index);
    return;
  }
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->SetDisabled(value);
}

bool TtalvoItemsFound::GetVisible(int32_t level, int32_t indexParent, int32_t index) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    return r != nullptr && r->Visible;
  }
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item != nullptr && item->GetVisible();
}

void TtalvoItemsFound::SetVisible(int32_t level, int32_t indexParent, int32_t index, bool value) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    if (r == nullptr) return;
    r->Visible = value;
    DoItemChanged(nullptr);
    DoItemVisibleVisual(nullptr, value, index);
    return;
  }
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->SetVisible(value);
}

bool TtalvoItemsFound::GetFocused(int32_t level, int32_t indexParent, int32_t index) {
  if (level == 0) {
    auto* r = GroupRecord(index);
    return r != nullptr && r->Focused;
  }
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item != nullptr && item->Focused();
}

void TtalvoItemsFound::SetFocused(int32_t level, int32_t indexParent, int32_t index, bool value) {
  if (level == 0) {
    if (auto* r = GroupRecord(index)) r->Focused = value;
    return;
  }
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->SetFocused(value);
}

bool TtalvoItemsFound::GetExpanded(int32_t level, int32_t /*indexParent*/, int32_t index) {
  auto* r = level == 0 ? GroupRecord(index) : nullptr;
  return r != nullptr && r->Expanded;
}

// Only a group record has this state, so a call for another level is ignored, and GetExpanded
// answers false there.
void TtalvoItemsFound::SetExpanded(int32_t level, int32_t /*indexParent*/, int32_t index,
                                   bool value) {
  if (auto* r = level == 0 ? GroupRecord(index) : nullptr) r->Expanded = value;
}

bool TtalvoItemsFound::GetSorted(int32_t level, int32_t /*indexParent*/, int32_t index) {
  auto* r = level == 0 ? GroupRecord(index) : nullptr;
  return r != nullptr && r->Sorted;
}

void TtalvoItemsFound::SetSorted(int32_t level, int32_t /*indexParent*/, int32_t index,
                                 bool value) {
  if (auto* r = level == 0 ? GroupRecord(index) : nullptr) r->Sorted = value;
}

// Each group record keeps adjustments for columns 0 to 2, and another column is an assertion
// failure. A group that does not exist reads as 0.
uint16_t TtalvoItemsFound::GetRowHeightAdj(int32_t index, int32_t column) {
  Assert(column >= 0 && column <= 2,
         "GetRowHeightAdj: Currently supported maxixum column index is 2");
  auto* r = GroupRecord(index);
  return r ? r->ColumnHeightAdj[static_cast<size_t>(column)] : 0;
}

void TtalvoItemsFound::SetRowHeightAdj(int32_t index, int32_t column, uint16_t value) {
  Assert(column >= 0 && column <= 2,
         "SetRowHeightAdj: Currently supported maxixum column index is 2");
  if (auto* r = GroupRecord(index)) r->ColumnHeightAdj[static_cast<size_t>(column)] = value;
}

// Returns at once unless a reset is pending, so the level is checked only then.
void TtalvoItemsFound::ResetUserAltered(int32_t level, int32_t indexParent, int32_t index) {
  if (!IsPending(fGlobalCheck)) return;
  Assert(level != 0, "ResetUserAltered supported for ExtendedCollections only");
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->ResetUserAltered();
}

// ---- Bulk selection and checking ------------------------------------------------------------

template <typename Fn>
void TtalvoItemsFound::BulkItems(bool onlyVisible, Fn&& fn) {
  {
    // The inner block ends this update before the held event goes out, so that its handler can
    // read rows again when no outer update runs. OnItemChanged is then raised once, with the last
    // changed item, however many items changed.
    UpdateScope update(*this);
    holdItemChanged_ = true;
    heldChanged_ = nullptr;
    // Declared after the update scope, so it runs before the update ends. It also runs when fn
    // throws; otherwise later changes would stay held back.
    ScopeExit release([this] { holdItemChanged_ = false; });
    // By position: a handler that adds or removes items while the loop runs moves the end.
    const size_t count = items_.size();
    for (size_t i = 0; i < count; ++i) {
      Assert(i < items_.size(), "Item must be within range");
      TtalvoItemFound* item = items_[i].get();
      // Deleted items leave empty slots until the next Compact.
      if (item == nullptr) continue;
      if (onlyVisible && !item->GetVisible()) continue;
      fn(*item);
    }
  }
  if (heldChanged_ != nullptr) {
    auto* last = heldChanged_;
    heldChanged_ = nullptr;
    DoItemChanged(last);
  }
}

// With leaveFocused, a focused item keeps its selection, and so do the members of a focused group.
// Nothing happens during an update.
void TtalvoItemsFound::ClearSelection(bool leaveFocused) {
  if (Updating()) return;
  BulkItems(false, [&](TtalvoItemFound& it) {
    if (leaveFocused) {
      if (it.Focused()) return;
      int32_t gi = FindGroup(it.FGroupID);
      if (gi >= 0 && groups_[static_cast<size_t>(gi)].rec.Focused) return;
    }
    it.SetSelected(false);
  });
  // The group flags are written directly, so no event is raised for them.
  for (auto& g : groups_) {
    if (leaveFocused && g.rec.Focused) continue;
    g.rec.Selected = false;
  }
}

void TtalvoItemsFound::ClearSelectionOfGroup(int32_t groupId) {
  if (Updating()) return;
  BulkItems(false, [&](TtalvoItemFound& it) {
    if (it.FGroupID == groupId) it.SetSelected(false);
  });
  int32_t gi = FindGroup(groupId);
  if (gi >= 0) groups_[static_cast<size_t>(gi)].rec.Selected = false;
}

void TtalvoItemsFound::SelectGroup(int32_t groupId) {
  if (Updating()) return;
  BulkItems(false, [&](TtalvoItemFound& it) {
    if (it.FGroupID == groupId) it.SetSelected(true);
  });
}

void TtalvoItemsFound::ResetSortedForAll() {
  for (auto& g : groups_) g.rec.Sorted = false;
}

// The old row is cleared before the new one is set, so the same row given as both ends up focused.
// An index of -1 means no row, and a row below level 0 needs a parent index as well.
void TtalvoItemsFound::ChangeFocused(int32_t level, int32_t oldLevel, int32_t indexParent,
                                     int32_t oldIndexParent, int32_t index, int32_t oldIndex) {
  if (oldIndex != -1 && (oldLevel == 0 || oldIndexParent != -1)) {
    SetFocused(oldLevel, oldIndexParent, oldIndex, false);
  }
  if (index != -1 && (level == 0 || indexParent != -1)) {
    SetFocused(level, indexParent, index, true);
  }
}

void TtalvoItemsFound::CheckAll() {
  BulkItems(false, [](TtalvoItemFound& it) { it.SetChecked(true); });
  CheckAllGroupsOnly();
}

void TtalvoItemsFound::UnCheckAll() {
  BulkItems(false, [](TtalvoItemFound& it) { it.SetChecked(false); });
  for (auto& g : groups_) g.rec.Checked = 0;
  FGroupCheckedCount = 0;
}

void TtalvoItemsFound::CheckAllVisible() {
  BulkItems(true, [](TtalvoItemFound& it) { it.SetChecked(true); });
  int32_t n = 0;
  for (auto& g : groups_) {
    if (!g.rec.Visible) continue;
    g.rec.Checked = 0xFFFF;
    ++n;
  }
  FGroupCheckedCount = n;
}

void TtalvoItemsFound::UnCheckAllVisible() {
  BulkItems(true, [](TtalvoItemFound& it) { it.SetChecked(false); });
  for (auto& g : groups_) {
    if (g.rec.Visible) g.rec.Checked = 0;
  }
  FGroupCheckedCount = 0;
}

// 0xFFFF sets both bytes, so GetChecked and GetCheckedExt are both true for every group
// afterwards.
void TtalvoItemsFound::CheckAllGroupsOnly() {
  for (auto& g : groups_) g.rec.Checked = 0xFFFF;
  FGroupCheckedCount = static_cast<int32_t>(groups_.size());
}

// ---- Actions --------------------------------------------------------------------------------

TBasicAction* TtalvoItemsFound::GetAction(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(FActions.size())) return nullptr;
  return FActions[static_cast<size_t>(index)];
}

// Grows the list to reach the index and fills the gap with null: setting action 3 in an empty list
// gives four entries, three of them null. GetAction returns null for such a gap, and DoItemAction
// then does nothing.
void TtalvoItemsFound::SetAction(int32_t index, TBasicAction* value) {
  if (index < 0) return;
  if (static_cast<size_t>(index) >= FActions.size()) {
    FActions.resize(static_cast<size_t>(index) + 1, nullptr);
  }
  FActions[static_cast<size_t>(index)] = value;
}

void TtalvoItemsFound::DoItemAction(TtalvoItemFound* item, int32_t actionNo, int32_t /*column*/) {
  auto* action = GetAction(actionNo);
  if (action != nullptr && action->OnExecute) action->OnExecute(item);
}

TItemRect TtalvoItemsFound::WithinAction(IItemCanvas& canvas, const TItemRect& itemRect,
                                         int32_t level, int32_t indexParent, int32_t index,
                                         int32_t actionNo, int32_t column) {
  if (Updating()) return kNoActionRect;
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->WithinAction(canvas, itemRect, actionNo, column) : kNoActionRect;
}

std::string TtalvoItemsFound::WithinActionHint(int32_t level, int32_t indexParent, int32_t index,
                                               int32_t actionNo, int32_t column) {
  if (Updating()) return {};
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->WithinActionHint(actionNo, column) : std::string();
}

// ---- Removal --------------------------------------------------------------------------------

void TtalvoItemsFound::DeleteItem(int32_t level, int32_t indexParent, int32_t index) {
  // A group row has no item, so a level 0 row deletes nothing here; DeleteGroup removes a group.
  if (auto* item = ItemByVisualPos(level, indexParent, index)) {
    UpdateScope update(*this);
    DeleteItemObject(item);
  }
}

// Ends a run early once the counter for its kind is at zero: with 3 selected items among 1000, the
// run stops after the third is removed. It relies on FSelectedCount and FCheckedCount being exact,
// as a count that is too low would leave matching items behind.
bool TtalvoItemsFound::RemoveRunStop(const TtalvoItemCanRemove& canRemove) const {
  if (FCancelled) return true;
  if (canRemove.kind() == TtalvoItemCanRemove::Kind::Selected && FSelectedCount == 0) return true;
  if (canRemove.kind() == TtalvoItemCanRemove::Kind::Checked && FCheckedCount == 0) return true;
  return false;
}

namespace {
// Lets pending events run between two items, so that the program keeps responding during a long
// removal. Handlers run from here may change the list, which is why RemoveDesired holds ids and
// not pointers.
void PumpMessages() { platform::mainLoop().processPending(); }
}  // namespace

void TtalvoItemsFound::RemoveDesired(const TtalvoItemCanRemove& canRemove, bool asGroupsPresented) {
  // Reset first, so that a cancel from an earlier run does not stop this one.
  FCancelled = false;
  UpdateScope update(*this);
  DoRemoveBegin();
  // Snapshots of IDs in collection order: handlers may add, delete or reorder items.
  auto visit = [&](const std::vector<int32_t>& ids, int32_t groupId, bool pump) {
    // Goes backwards, so a run that removes everything leaves its empty slots at the end, where
    // Compact drops them without a pass.
    for (size_t i = ids.size(); i-- > 0;) {
      if (RemoveRunStop(canRemove)) return false;
      auto* item = FindItemID(ids[i]);
      if (item == nullptr) continue;
      // The group is compared at the moment of removal, because a handler may have moved the item
      // since the snapshot. INT32_MIN means that the group does not matter.
      if ((groupId == INT32_MIN || item->FGroupID == groupId) && canRemove(item)) {
        DoRemoveItem(item, FCancelled);
        // A cancel keeps the item at hand. The lookup by id finds out whether the handler has
        // already deleted it.
        if (!FCancelled && FindItemID(ids[i]) == item) DeleteItemObject(item);
      }
      if (pump) PumpMessages();
    }
    return !RemoveRunStop(canRemove);
  };
  auto inOrder = [&](std::vector<int32_t> ids) {
    // Members are listed in the order they were filed, which need not be the collection order. The
    // ids must belong to existing items, because the comparison does not test for null.
    std::sort(ids.begin(), ids.end(),
              [&](int32_t a, int32_t b) { return FindItemID(a)->index_ < FindItemID(b)->index_; });
    return ids;
  };
  if (!RemoveRunStop(canRemove)) {
    if (asGroupsPresented) {
      std::vector<int32_t> gids;
      gids.reserve(groups_.size());
      for (auto& g : groups_) gids.push_back(g.rec.SortedGID);
      for (int32_t gid : gids) {
        // The member list is taken when the group's turn comes; a group that has gone by then
        // gives an empty list and is passed over.
        if (!visit(inOrder(GroupItemIDs(gid)), gid, true)) break;
        PumpMessages();
      }
    } else {
      std::vector<int32_t> ids;
      ids.reserve(items_.size());
      for (auto& p : items_) {
        if (p) ids.push_back(p->id_);
      }
      visit(ids, INT32_MIN, true);
    }
  }
  // Raised after a cancel too, so a listener can close what it opened in OnRemoveBegin.
  DoRemoveEnd();
}

// Works like RemoveDesired for a single group, but does not process pending events between items.
void TtalvoItemsFound::RemoveDesiredGroup(const TtalvoItemCanRemove& canRemove, int32_t groupId) {
  FCancelled = false;
  UpdateScope update(*this);
  DoRemoveBegin();
  std::vector<int32_t> ids = GroupItemIDs(groupId);
  std::sort(ids.begin(), ids.end(),
            [&](int32_t a, int32_t b) { return FindItemID(a)->index_ < FindItemID(b)->index_; });
  for (size_t i = ids.size(); i-- > 0;) {
    if (RemoveRunStop(canRemove)) break;
    auto* item = FindItemID(ids[i]);
    if (item == nullptr || item->FGroupID != groupId || !canRemove(item)) continue;
    DoRemoveItem(item, FCancelled);
    if (!FCancelled && FindItemID(ids[i]) == item) DeleteItemObject(item);
  }
  DoRemoveEnd();
}

// Does not ask OnRemoveItem, so a listener cannot refuse an item here. Deleting only empties
// slots, which keeps the remaining positions of the loop valid.
void TtalvoItemsFound::RemoveFocused() {
  FCancelled = false;
  UpdateScope update(*this);
  DoRemoveBegin();
  for (size_t i = items_.size(); i-- > 0;) {
    // A handler may have shortened the list, so the position is tested again before use.
    if (i >= items_.size()) continue;
    auto* item = items_[i].get();
    if (item != nullptr && item->Focused()) DeleteItemObject(item);
  }
  DoRemoveEnd();
}

// The kind tells RemoveRunStop which counter to watch. It must fit the test function, or a run
// could stop with matching items left.
TtalvoItemCanRemove TtalvoItemsFound::CanRemoveSelected() {
  return {[](TtalvoItemFound* it) { return it->GetSelected(); },
          TtalvoItemCanRemove::Kind::Selected};
}
TtalvoItemCanRemove TtalvoItemsFound::CanRemoveChecked() {
  return {[](TtalvoItemFound* it) { return it->GetChecked(); }, TtalvoItemCanRemove::Kind::Checked};
}
TtalvoItemCanRemove TtalvoItemsFound::CanRemoveAll() {
  return {[](TtalvoItemFound*) { return true; }, TtalvoItemCanRemove::Kind::All};
}
// RemoveRunStop watches no counter for this kind, so the run goes through the whole list unless it
// is cancelled.
TtalvoItemCanRemove TtalvoItemsFound::CanRemoveNotSelected() {
  return {[](TtalvoItemFound* it) { return !it->GetSelected(); },
          TtalvoItemCanRemove::Kind::NotSelected};
}

// ---- Drawing and hosted controls by row
// ----------------------------------------------------------

void TtalvoItemsFound::BeforeDrawItem(int32_t level, int32_t indexParent, int32_t index,
                                      IItemCanvas& canvas, bool fullWidth, TItemColor color,
                                      bool& alreadyPainted, TItemColor& returnedColor) {
  if (Updating()) return;
  if (auto* item = ItemByVisualPos(level, indexParent, index)) {
    // Set before the call, so the item's drawing code can tell which row it is drawn in.
    item->SetVisualIndex(index);
    item->BeforeDrawItem(canvas, fullWidth, color, alreadyPainted, returnedColor);
  }
}

void TtalvoItemsFound::DrawItem(int32_t level, int32_t indexParent, int32_t index,
                                IItemCanvas& canvas, const TItemRect& itemRect,
                                const TItemRect& textRect, bool fullWidth, int32_t column) {
  if (Updating()) return;
  if (auto* item = ItemByVisualPos(level, indexParent, index)) {
    item->SetVisualIndex(index);
    item->DrawItem(canvas, itemRect, textRect, fullWidth, column);
  }
}

void TtalvoItemsFound::CustomizeFont(int32_t level, int32_t indexParent, int32_t index,
                                     IItemCanvas& canvas, int32_t column) {
  if (Updating()) return;
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->CustomizeFont(canvas, column);
}

int32_t TtalvoItemsFound::GetItemHeightEx(int32_t level, int32_t indexParent, int32_t index,
                                          IItemCanvas& canvas, const TItemRect& itemRect,
                                          const TItemRect& textRect, bool fullWidth) {
  if (Updating()) return -1;
  auto* item = ItemByVisualPos(level, indexParent, index);
  return item ? item->GetItemHeightEx(canvas, itemRect, textRect, fullWidth) : -1;
}

void TtalvoItemsFound::UpdateSize(int32_t level, int32_t indexParent, int32_t index,
                                  const TItemRect& itemRect, const TItemRect& textRect,
                                  bool fullWidth) {
  if (Updating()) return;
  if (auto* item = ItemByVisualPos(level, indexParent, index)) {
    item->UpdateSize(itemRect, textRect, fullWidth);
  }
}

void TtalvoItemsFound::RepaintControl(int32_t level, int32_t indexParent, int32_t index) {
  if (Updating()) return;
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->RepaintControl();
}

void TtalvoItemsFound::HideControl(int32_t level, int32_t indexParent, int32_t index) {
  if (Updating()) return;
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->HideControl();
}

void TtalvoItemsFound::ResetParentForControl(int32_t level, int32_t indexParent, int32_t index) {
  if (Updating()) return;
  if (auto* item = ItemByVisualPos(level, indexParent, index)) item->ResetParentForControl();
}

// ---- Event raisers ----------------------------------------------------------------------------

void TtalvoItemsFound::DoRemoveBegin() {
  if (OnRemoveBegin) OnRemoveBegin(this);
}
void TtalvoItemsFound::DoRemoveEnd() {
  if (OnRemoveEnd) OnRemoveEnd(this);
}
void TtalvoItemsFound::DoRemoveItem(TtalvoItemFound* item, bool& cancelled) {
  if (OnRemoveItem) OnRemoveItem(item, cancelled);
}
void TtalvoItemsFound::DoRemoveItemVisual(TtalvoItemFound* item) {
  // The cache is dropped before the handler runs, since the handler may ask for rows itself.
  ResetRowCache();
  if (OnRemoveItemVisual) OnRemoveItemVisual(item);
}
void TtalvoItemsFound::DoItemAddedVisual(TtalvoItemFound* item) {
  ResetRowCache();
  if (OnItemAddedVisual) OnItemAddedVisual(item);
}
void TtalvoItemsFound::DoItemChangedVisual(TtalvoItemFound* item, int32_t groupAsIndex) {
  if (OnItemChangedVisual) OnItemChangedVisual(item, groupAsIndex);
}
void TtalvoItemsFound::DoItemSelectedVisual(TtalvoItemFound* item, bool value,
                                            int32_t groupAsIndex) {
  if (OnItemSelectedVisual) OnItemSelectedVisual(item, value, groupAsIndex);
}
void TtalvoItemsFound::DoItemDisabledVisual(TtalvoItemFound* item, bool value,
                                            int32_t groupAsIndex) {
  if (OnItemDisabledVisual) OnItemDisabledVisual(item, value, groupAsIndex);
}
void TtalvoItemsFound::DoItemVisibleVisual(TtalvoItemFound* item, bool value,
                                           int32_t groupAsIndex) {
  if (OnItemVisibleVisual) OnItemVisibleVisual(item, value, groupAsIndex);
}
void TtalvoItemsFound::DoItemHeightVisual(TtalvoItemFound* item, int32_t value,
                                          int32_t groupAsIndex) {
  if (OnItemHeightVisual) OnItemHeightVisual(item, value, groupAsIndex);
}
void TtalvoItemsFound::DoItemCheckedVisual(TtalvoItemFound* item, bool value,
                                           int32_t groupAsIndex) {
  if (OnItemCheckedVisual) OnItemCheckedVisual(item, value, groupAsIndex);
}
// The event carries a row index, so the group must already be in groups_ when this is called.
void TtalvoItemsFound::DoAddGroupVisual(int32_t groupId) {
  ResetRowCache();
  if (OnAddGroupVisual) OnAddGroupVisual(TranslateGroupIDToIndex(groupId));
}
// Must be called while the group is still in groups_; afterwards its id would translate to -1.
void TtalvoItemsFound::DoRemoveGroupVisual(int32_t groupId) {
  ResetRowCache();
  if (OnRemoveGroupVisual) OnRemoveGroupVisual(TranslateGroupIDToIndex(groupId));
}
void TtalvoItemsFound::DoRemoveGroupItemsBegin(int32_t maxProgress) {
  if (OnRemoveGroupItemsBegin) OnRemoveGroupItemsBegin(this, maxProgress);
}
void TtalvoItemsFound::DoRemoveGroupItemsEnd() {
  if (OnRemoveGroupItemsEnd) OnRemoveGroupItemsEnd(this);
}
void TtalvoItemsFound::DoRemoveGroupItem(TtalvoItemFound* item) {
  // The handler's answer is dropped, so OnRemoveGroupItem cannot stop DeleteGroup by setting the
  // flag.
  bool ignored = false;
  if (OnRemoveGroupItem) OnRemoveGroupItem(item, ignored);
}
void TtalvoItemsFound::DoItemAdded(TtalvoItemFound* item) {
  if (OnItemAdded) OnItemAdded(item);
}
void TtalvoItemsFound::DoItemChanged(TtalvoItemFound* item) {
  // During a bulk run only the last changed item is remembered, and BulkItems raises the event for
  // it at the end. Changes to groups come with a null item and go out at once.
  if (holdItemChanged_ && item != nullptr) {
    heldChanged_ = item;
    return;
  }
  if (OnItemChanged) OnItemChanged(item);
}
void TtalvoItemsFound::DoItemClicked(TtalvoItemFound* item, int32_t hitColumn, int32_t level,
                                     int32_t index) {
  if (OnItemClicked) OnItemClicked(item, hitColumn, level, index);
}
void TtalvoItemsFound::DoGroupChange(TtalvoItemFound* item) {
  if (OnGroupChange) OnGroupChange(item);
}

}  // namespace nimbrel
