// The result model: TtalvoItemFound, one row of a result list, and TtalvoItemsFound, the list
// that files its items under integer group ids, keeps per-group row states and counters,
// answers a grid's questions about rows and columns and removes items in bulk.
//
// Rows are addressed as (Level, IndexParent, Index): level 0 rows are groups (Index = the
// group's position in ascending group-id order), level 1 rows are items (IndexParent = the
// group's position, Index = the item's position inside its group, in the order items joined
// the group). The flat variant (talvoExtendedCollections.h) shows items as level 0 rows.
//
// Items are created only by the collection (Add, Insert), which owns them. An item reports
// every change to its collection, which raises the collection's events; the grid hooks the
// visual events. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/common/talvoItemCanvas.h"
#include "tools/common/talvoSortedArrays.h"
#include "tools/common/talvoVariant.h"

namespace nimbrel {

class TtalvoItemsFound;
class TtalvoHostedControl;
class TtalvoControlParent;
//! A list of images of one size that a grid draws its cells' images from (a collection's Images
//! and StateImages): what a Windows image list is to the model. Index as GetImageIndex answers.
class IItemImageList {
 public:
  virtual ~IItemImageList() = default;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  //! The image at index, Width x Height pixels of 0xAARRGGBB row by row from the top; false when
  //! the list holds no such image.
  virtual bool GetImage(int32_t index, std::vector<uint32_t>& pixels) const = 0;
};

//! An item of a typed list as its item class: never null. A list whose item class makes items of
//! another class is a programming error: std::logic_error("Assertion failure").
template <typename T, typename Item>
T* ItemAs(Item* item) {
  T* typed = dynamic_cast<T*>(item);
  if (typed == nullptr) throw std::logic_error("Assertion failure");
  return typed;
}

//! What calling an operation that a descendant did not supply raises.
class EAbstractError : public std::logic_error {
 public:
  EAbstractError() : std::logic_error("Abstract Error") {}
};

//! Kinds of a grid cell; a column's type is a set of them (bit n = kind of ordinal n).
enum class TtalvoCellKind : uint8_t {
  ck_Text,
  ck_HotText,
  ck_Image,
  ck_Hint,
  ck_XML,
  ck_Draw,
  ck_Font,
  ck_Percent,
  ck_Control,
  ck_ActionLink
};
using TtalvoCellKindSet = uint16_t;
constexpr TtalvoCellKindSet CellKindBit(TtalvoCellKind k) {
  return static_cast<TtalvoCellKindSet>(1u << static_cast<unsigned>(k));
}
constexpr bool HasCellKind(TtalvoCellKindSet set, TtalvoCellKind k) {
  return (set & CellKindBit(k)) != 0;
}

//! Virtual checking: the list's global default instead of per-row truth.
enum class TtalvoGlobalCheck : uint8_t {
  chk_All,
  chk_None,
  chk_ResetPendingAll,
  chk_ResetPendingNone
};

//! An action that an action link of a row runs (the platform's TBasicAction).
class TBasicAction {
 public:
  std::function<void(void* sender)> OnExecute;
};

//! One entry of a pop-up menu: its caption ("-" draws a separator) and what choosing it runs.
struct TtalvoMenuItem {
  std::string Caption;
  bool Enabled = true;
  std::function<void()> OnClick;
};

//! A pop-up menu that a grid shows for a row (the platform's TPopupMenu, without a window): the
//! grid view builds the real menu from its items when it pops up.
class TtalvoPopupMenu {
 public:
  std::vector<TtalvoMenuItem> Items;
};

//! The rectangle WithinAction answers when no action link lies at a place.
constexpr TItemRect kNoActionRect{9999, 9999, 9999, 9999};

//! Where OutputText draws one line of cell text, and what it reports back.
struct TOutputTextArgs {
  std::string ItemToPrint;
  int32_t OneTabStop = 0;
  TItemColor Color = 0;
  uint8_t PlusStyle = 0;
  uint8_t MinusStyle = 0;
  std::string FontName = "Tahoma";
  int32_t FontSize = 8;
  uint32_t TextOutFlags = 0;
  int32_t BaseX = 0;
  int32_t BaseY = 0;
  bool Selected = false;
  bool DrawingAsUnfocused = false;
  bool StringIsLink = false;
  TItemRect* LinkRect = nullptr;  //!< filled when StringIsLink and given
  int32_t OffsetLeft = 0;
  int32_t CellRight = 0;
  int32_t HeightAdvancePx = 0;
};

class TtalvoItemFound {
 public:
  explicit TtalvoItemFound(TtalvoItemsFound* collection);
  virtual ~TtalvoItemFound();
  TtalvoItemFound(const TtalvoItemFound&) = delete;
  TtalvoItemFound& operator=(const TtalvoItemFound&) = delete;

  TtalvoItemsFound* Collection() const { return collection_; }
  //! The stable collection ID.
  int32_t ID() const { return id_; }
  //! The position in the collection; -1 without one.
  int32_t Index() const;

  //! Copies focus, check, check-box, selection, disabled state, group id and image index from
  //! another found item (Visible is not copied); other sources are ignored.
  virtual void Assign(const TtalvoItemFound& source);

  // States.
  int32_t GroupID() const { return FGroupID; }
  virtual void SetGroupID(int32_t value);
  bool Focused() const { return FFocused; }
  void SetFocused(bool value) { FFocused = value; }
  virtual bool GetChecked() { return FChecked; }
  virtual void SetChecked(bool value);
  virtual bool GetCheckVisible() { return fCheckVisible; }
  virtual void SetCheckVisible(bool value);
  virtual bool GetSelected() { return FSelected; }
  virtual void SetSelected(bool value);
  virtual bool GetDisabled() { return fDisabled; }
  virtual void SetDisabled(bool value);
  virtual bool GetVisible() { return FVisible; }
  virtual void SetVisible(bool value);
  //! Stores the disabled state without counters or events.
  void SetDisabledEx(bool value) { fDisabled = value; }
  bool UserAlteredCheckedState() const { return fUserAlteredCheckedState; }
  bool UserAlteredVisibleState() const { return fUserAlteredVisibleState; }
  bool Destroying() const { return FDestroying; }
  int32_t VisualIndex() const { return fVisualIndex; }
  void SetVisualIndex(int32_t value) { fVisualIndex = value; }
  bool Creating() const { return FCreating; }

  // Virtual checking.
  bool GetCheckedVirtual();
  void ResetUserAltered();
  void ResetUserAlteredEx();

  // Cells.
  virtual std::string GetTextData(int32_t column);
  virtual int32_t GetImageIndex(int32_t column, int32_t imageListNo);
  virtual void SetImageIndex(int32_t column, int32_t imageListNo, int32_t value);
  virtual std::string GetHintData(int32_t column);
  virtual int32_t GetHeight();
  //! Does not store: raises the height notification.
  virtual void SetHeight(int32_t value);
  virtual int32_t GetVerticalAlignment();
  virtual std::string GetXML();
  //! Icon objects are the bytes of an .ico file; empty is none.
  //! Abstract: an icon of a file (icon number index, else its type's icon).
  virtual std::string GetItemIcon(const std::string& fileName, int32_t index);
  //! Abstract: the icon of a cell (the Icon property).
  virtual std::string GetIconData(int32_t column);
  std::string Icon(int32_t column) { return GetIconData(column); }

  // Hosted control (supplied by TtalvoExtendedItem).
  virtual TtalvoHostedControl* GetExternalDataObject();
  virtual TtalvoVariant GetExternalObjectProp();
  virtual void SetExternalObjectProp(const TtalvoVariant& value);
  virtual TtalvoControlParent* GetParentForControl();
  virtual void SetParentForControl(TtalvoControlParent* value);
  virtual bool GetStretchControl();
  virtual void UpdateSize(const TItemRect& itemRect, const TItemRect& textRect, bool fullWidth);
  virtual void RepaintControl();
  virtual void HideControl() {}
  virtual void ResetParentForControl() {}

  // Drawing hooks.
  virtual void BeforeDrawItem(IItemCanvas& canvas, bool fullWidth, TItemColor color,
                              bool& alreadyPainted, TItemColor& returnedColor);
  virtual void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                        bool fullWidth, int32_t column);
  virtual void CustomizeFont(IItemCanvas& canvas, int32_t column);
  virtual int32_t GetItemHeightEx(IItemCanvas& canvas, const TItemRect& itemRect,
                                  const TItemRect& textRect, bool fullWidth);
  //! <0, 0, >0 for sorting by a column.
  virtual int32_t DoCompare(TtalvoItemFound& with, int32_t column);

  // Notifications (nothing without a collection or while the item is being created).
  virtual void DoItemChanged();
  virtual void DoItemChangedVisual();
  virtual void DoItemSelectedVisual();
  virtual void DoItemDisabledVisual();
  virtual void DoItemHeightVisual();
  virtual void DoItemCheckVisibleVisual();
  virtual void DoItemVisibleChanged();
  virtual void DoItemClicked(int32_t hitColumn, int32_t level, int32_t index);

  // Action links.
  virtual TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                                 int32_t column);
  virtual std::string WithinActionHint(int32_t actionNo, int32_t column);
  virtual int32_t DefinedActionsCount();

  //! Draws one line of cell text (see the algorithm in the source); reports the extent.
  static void OutputText(IItemCanvas& canvas, const TOutputTextArgs& args, int32_t& currentYOffset,
                         int32_t& addedTextHeight, int32_t& addedTextWidth);

 protected:
  //! Runs after the base construction steps, while the item is in its collection. Descendants
  //! that need their collection's answers (columns, control support) work here.
  virtual void Created() {}

  bool FFocused = false;
  bool FChecked = false;
  bool fCheckVisible = true;
  bool fUserAlteredCheckedState = false;
  bool fUserAlteredVisibleState = false;
  bool fDisabled = false;
  bool FSelected = false;
  bool FVisible = false;
  bool FCreating = false;
  bool FDestroying = false;
  int32_t FGroupID = 0;
  int32_t FImageIndex = -1;
  int32_t fVisualIndex = -1;

 private:
  friend class TtalvoItemsFound;
  void Construct();
  void CheckBookkeeping(bool newValue);
  bool Notifies() const { return collection_ != nullptr && !FCreating; }

  TtalvoItemsFound* collection_ = nullptr;
  int32_t id_ = -1;
  int32_t index_ = -1;     // kept by the collection
  int32_t groupPos_ = -1;  // the item's place in its group's list, when the group's are current
};

//! A removal predicate. The collection's own predicates carry their kind, so a run over the
//! selected or checked items stops as soon as none is left.
struct TtalvoItemCanRemove {
  enum class Kind : uint8_t { Custom, Selected, Checked, All, NotSelected };
  TtalvoItemCanRemove() = default;
  template <typename Fn>
  requires(!std::is_same_v<std::decay_t<Fn>, TtalvoItemCanRemove>)
      TtalvoItemCanRemove(Fn fn, Kind kind = Kind::Custom)  // NOLINT: implicit from a callable
      : Fn_(std::move(fn)), kind_(kind) {}
  bool operator()(TtalvoItemFound* item) const { return Fn_ && Fn_(item); }
  Kind kind() const { return kind_; }

 private:
  std::function<bool(TtalvoItemFound*)> Fn_;
  Kind kind_ = Kind::Custom;
};

//! Makes items of one class for a collection.
using TItemFactory = std::function<std::unique_ptr<TtalvoItemFound>(TtalvoItemsFound*)>;
template <typename T>
TItemFactory ItemClass() {
  return [](TtalvoItemsFound* c) { return std::make_unique<T>(c); };
}

class TtalvoItemsFound {
 public:
  // Event types. For a group row Sender is nullptr and GroupAsIndex the group's position; for
  // an item row GroupAsIndex is -1.
  using TtalvoItemChangeNotify = std::function<void(TtalvoItemFound* sender)>;
  using TtalvoItemChangeNotifyEx = std::function<void(TtalvoItemFound* sender, int32_t group)>;
  using TtalvoItemStateDetails =
      std::function<void(TtalvoItemFound* sender, bool value, int32_t group)>;
  using TtalvoItemHeightChangeDetails =
      std::function<void(TtalvoItemFound* sender, int32_t height, int32_t group)>;
  using TtalvoItemClickedNotify =
      std::function<void(TtalvoItemFound* sender, int32_t hitColumn, int32_t level, int32_t index)>;
  using TtalvoGroupRemoveNotify = std::function<void(int32_t index)>;
  using TtalvoCollectionItemsProc = std::function<void(TtalvoItemsFound* sender)>;
  using TtalvoCollectionItemProc = std::function<void(TtalvoItemFound* sender, bool& cancelled)>;
  using TtalvoBeginProgress = std::function<void(TtalvoItemsFound* sender, int32_t maxProgress)>;
  using TtalvoItemCanRemove = nimbrel::TtalvoItemCanRemove;

  explicit TtalvoItemsFound(TItemFactory itemClass = ItemClass<TtalvoItemFound>());
  virtual ~TtalvoItemsFound();
  TtalvoItemsFound(const TtalvoItemsFound&) = delete;
  TtalvoItemsFound& operator=(const TtalvoItemsFound&) = delete;

  // ---- Items -----------------------------------------------------------------------------
  TtalvoItemFound* Add();
  //! Add typed as the list's item class (never null; see ItemAs).
  template <typename T>
  T* AddItem() {
    return ItemAs<T>(Add());
  }
  TtalvoItemFound* Insert(int32_t index);
  void Delete(int32_t index);
  //! Swaps the positions of two items (sorting); std::out_of_range outside the list.
  void ExchangeItems(int32_t index1, int32_t index2);
  virtual void Clear();
  void DeleteGroup(int32_t groupId);
  int32_t Count() const { return static_cast<int32_t>(items_.size() - holes_); }
  //! The item at a position; std::out_of_range("List index out of bounds (n)") outside.
  TtalvoItemFound* Items(int32_t index);
  TtalvoItemFound* GetItem(int32_t index) { return Items(index); }
  //! Assigns source to the item at index.
  void SetItem(int32_t index, const TtalvoItemFound& source) { Items(index)->Assign(source); }
  TtalvoItemFound* FindItemID(int32_t id) const;
  int32_t IndexOfItem(const TtalvoItemFound* item);
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate();
  int32_t UpdateCount() const { return updateCount_; }
  bool Updating() const { return updateCount_ > 0; }
  //! An update bracket for a scope: BeginUpdate now, EndUpdate on every way out, so a handler
  //! that raises cannot leave the list updating (and every row reading empty).
  class UpdateScope {
   public:
    explicit UpdateScope(TtalvoItemsFound& list) : list_(list) { list_.BeginUpdate(); }
    ~UpdateScope() { list_.EndUpdate(); }
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;

   private:
    TtalvoItemsFound& list_;
  };

  // ---- Counters and properties -------------------------------------------------------------
  int32_t RemovedCount() const { return FRemovedCount; }
  int32_t CheckedCount() const { return FCheckedCount; }
  int32_t CheckedGroupsCount() const { return FGroupCheckedCount; }
  //! Rows that count as checked under the global default; EAssertionFailed while a reset is
  //! pending.
  uint32_t CheckedVirtualCount() const;
  int32_t SelectedCount() const { return FSelectedCount; }
  uint32_t VisibleCount() const { return fVisibleCount; }
  //! The grid sets the count of the rows its filter shows.
  void SetVisibleCount(uint32_t value) { fVisibleCount = value; }
  uint32_t VisibleCountSkipped() const { return fVisibleCountSkipped; }
  uint32_t CheckedVirtualAltered() const { return fCheckedVirtualCount; }
  TtalvoGlobalCheck GlobalCheck() const { return fGlobalCheck; }
  virtual void SetGlobalCheck(TtalvoGlobalCheck value);
  bool UpdateGIDAllowed() const { return FUpdateGIDAllowed; }
  bool DrawingAsUnfocused() const { return FDrawingAsUnfocused; }
  void SetDrawingAsUnfocused(bool value) { FDrawingAsUnfocused = value; }
  bool Cancelled() const { return FCancelled; }
  //! Increments the group-id counter and answers the new value.
  int32_t NextGroupID() { return ++FNextGroupID; }
  int32_t CurrentGroupID() const { return FNextGroupID; }
  int32_t InitialGroupID() { return GetInitialGroupID(); }
  //! The image lists the grid draws ck_Image cells from (normal and selected images, state
  //! images); not owned: whoever sets them keeps them alive.
  IItemImageList* Images = nullptr;
  IItemImageList* StateImages = nullptr;
  //! The menus the grid pops up for item rows and for group rows (GroupMenu, when set; else
  //! PopupMenu); neither is owned.
  TtalvoPopupMenu* PopupMenu = nullptr;
  TtalvoPopupMenu* GroupMenu = nullptr;

  // ---- Groups ------------------------------------------------------------------------------
  //! The record of the group at a position; nullptr outside.
  TGroupIDsRec* GroupRecord(int32_t groupIndex);
  //! The item IDs of a group in group order (empty when absent).
  const std::vector<int32_t>& GroupItemIDs(int32_t groupId) const;
  virtual int32_t GetGroupCount();
  virtual int32_t GetItemCountForGroup(int32_t groupId);
  //! The item count of the group at a position.
  int32_t GetItemCountForGroupByIndex(int32_t groupIndex) {
    return GetItemCountForGroup(TranslateIndexToGroupID(groupIndex));
  }
  //! The rows under the group row at a position (SubItemCount) and under a group id
  //! (SubItemCountByGroup).
  int32_t SubItemCount(int32_t groupIndex) { return GetItemCountForGroupByIndex(groupIndex); }
  int32_t SubItemCountByGroup(int32_t groupId) { return GetItemCountForGroup(groupId); }
  virtual std::string GetGroupName(int32_t groupId);
  //! Swaps two items' places in their groups' item orders.
  void ExchangeCache(TtalvoItemFound* item1, TtalvoItemFound* item2, bool upperDirection);

  // ---- Shape and view options ----------------------------------------------------------------
  virtual int32_t GetColumnAutoSize() { return -1; }
  virtual int32_t GetColumnCount() { return 0; }
  virtual std::string GetColumnName(int32_t /*column*/) { return {}; }
  virtual TtalvoCellKindSet GetColumnType(int32_t /*column*/) { return 0; }
  virtual int32_t GetColumnWidth(int32_t /*column*/) { return 100; }
  virtual bool GetColumnClickable(int32_t /*column*/) { return true; }
  virtual int32_t GetEstLevelCount() { return 2; }
  virtual bool GetDefaultControlSupport() { return true; }
  virtual TtalvoGlobalCheck GetInitialGlobalCheck() { return TtalvoGlobalCheck::chk_All; }
  virtual int32_t GetInitialGroupID() { return 0; }
  virtual bool voAutoScroll() { return true; }
  virtual bool voAutoSpanColumns() { return true; }
  virtual bool voAutoSizeColumns() { return true; }
  virtual bool voAutoTristateTracking() { return true; }
  virtual bool voCheckSupport() { return true; }
  virtual bool voEditable() { return false; }
  virtual bool voExtendedFocus() { return false; }
  virtual TItemColor voFocusedSelectionBorderColor() { return kItemHighlight; }
  virtual TItemColor voFocusedSelectionColor() { return kItemHighlight; }
  virtual bool voFullRowSelection() { return true; }
  virtual bool voGridExtensions() { return false; }
  virtual bool voHeaderVisible() { return true; }
  virtual int32_t voHeaderHeight() { return -1; }
  virtual bool voHideFocusRect() { return false; }
  virtual bool voHotTrack() { return false; }
  virtual bool voLevelSelectConstraint() { return true; }
  virtual bool voSiblingSelectConstraint() { return false; }
  virtual bool voMultiSelect() { return true; }
  virtual bool voReportMode() { return false; }
  virtual TItemColor voSelectionRectangleBlendColor() { return kItemInactiveBorder; }
  virtual TItemColor voSelectionRectangleBorderColor() { return voFocusedSelectionColor(); }
  virtual bool voShowRoot() { return true; }
  virtual bool voShowStaticText() { return true; }
  virtual bool voShowTreeLines() { return false; }
  virtual bool voVariableNodeHeight() { return true; }
  virtual bool voAutoSelectChildren() { return true; }
  virtual bool voDoNotDrawSelection1() { return false; }
  virtual bool voDoNotHaveCheckbox0() { return false; }
  virtual bool voMultiCheck() { return true; }
  virtual bool voDisableUncheckedChildren() { return false; }
  //! A signature of the column layout: equal layouts give equal values.
  int32_t UniqueCharacteristics();
  virtual void LoadFromFile(const std::string& fileName);
  virtual void SaveToFile(const std::string& fileName);

  // ---- Row mapping -------------------------------------------------------------------------
  //! The item at a place in a group (nullptr when the group is absent; "Assertion failure" past
  //! the group's end). The last pair asked is answered from a cache while no update runs.
  virtual TtalvoItemFound* GetItemByGroup(int32_t groupId, int32_t index);
  virtual TtalvoItemFound* ItemByVisualPos(int32_t level, int32_t indexParent, int32_t index);
  virtual bool ItemToVisualPos(TtalvoItemFound* item, int32_t& level, int32_t& indexParent,
                               int32_t& index);
  virtual int32_t TranslateIndexToGroupID(int32_t visualGroupIndex);
  virtual int32_t TranslateGroupIDToIndex(int32_t groupId);

  // ---- Row-addressed cells -------------------------------------------------------------------
  virtual std::string GetTextItem(int32_t level, int32_t indexParent, int32_t index,
                                  int32_t column);
  //! The row's icon (the item's GetIconData); none for group rows and while updating.
  virtual std::string GetIconItem(int32_t level, int32_t indexParent, int32_t index,
                                  int32_t column);
  std::string Icon(int32_t level, int32_t indexParent, int32_t index, int32_t column) {
    return GetIconItem(level, indexParent, index, column);
  }
  virtual std::string GetHintData(int32_t level, int32_t indexParent, int32_t index,
                                  int32_t column);
  virtual int32_t GetImageIndex(int32_t level, int32_t indexParent, int32_t index, int32_t column,
                                int32_t imageListNo);
  virtual int32_t GetItemHeight(int32_t level, int32_t indexParent, int32_t index);
  virtual int32_t GetVertAlign(int32_t level, int32_t indexParent, int32_t index);
  virtual std::string GetAsXML(int32_t index);
  virtual TtalvoHostedControl* GetExternalDataObject(int32_t level, int32_t indexParent,
                                                     int32_t index);
  virtual TtalvoControlParent* GetParentForControl(int32_t level, int32_t indexParent,
                                                   int32_t index);
  virtual void SetParentForControl(int32_t level, int32_t indexParent, int32_t index,
                                   TtalvoControlParent* value);

  // ---- Row states ----------------------------------------------------------------------------
  virtual bool GetSelected(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetSelected(int32_t level, int32_t indexParent, int32_t index, bool value);
  virtual bool GetChecked(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetChecked(int32_t level, int32_t indexParent, int32_t index, bool value);
  virtual bool GetCheckedExt(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetCheckedExt(int32_t level, int32_t indexParent, int32_t index, bool value);
  virtual bool GetCheckVisible(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetCheckVisible(int32_t level, int32_t indexParent, int32_t index, bool value);
  virtual bool GetDisabled(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetDisabled(int32_t level, int32_t indexParent, int32_t index, bool value);
  virtual bool GetVisible(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetVisible(int32_t level, int32_t indexParent, int32_t index, bool value);
  virtual bool GetFocused(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetFocused(int32_t level, int32_t indexParent, int32_t index, bool value);
  virtual bool GetExpanded(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetExpanded(int32_t level, int32_t indexParent, int32_t index, bool value);
  virtual bool GetSorted(int32_t level, int32_t indexParent, int32_t index);
  virtual void SetSorted(int32_t level, int32_t indexParent, int32_t index, bool value);
  //! Columns 0 to 2; a higher column raises EAssertionFailed.
  virtual uint16_t GetRowHeightAdj(int32_t index, int32_t column);
  virtual void SetRowHeightAdj(int32_t index, int32_t column, uint16_t value);
  virtual void ResetUserAltered(int32_t level, int32_t indexParent, int32_t index);

  // ---- Bulk selection and checking -----------------------------------------------------------
  void ClearSelection(bool leaveFocused);
  void ClearSelectionOfGroup(int32_t groupId);
  void SelectGroup(int32_t groupId);
  void ResetSortedForAll();
  void ChangeFocused(int32_t level, int32_t oldLevel, int32_t indexParent, int32_t oldIndexParent,
                     int32_t index, int32_t oldIndex);
  void CheckAll();
  void UnCheckAll();
  void CheckAllVisible();
  void UnCheckAllVisible();
  void CheckAllGroupsOnly();

  // ---- Actions -------------------------------------------------------------------------------
  TBasicAction* GetAction(int32_t index) const;
  void SetAction(int32_t index, TBasicAction* value);
  int32_t ActionCount() const { return static_cast<int32_t>(FActions.size()); }
  virtual void DoItemAction(TtalvoItemFound* item, int32_t actionNo, int32_t column);
  virtual TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t level,
                                 int32_t indexParent, int32_t index, int32_t actionNo,
                                 int32_t column);
  virtual std::string WithinActionHint(int32_t level, int32_t indexParent, int32_t index,
                                       int32_t actionNo, int32_t column);
  virtual int32_t DefinedActionsCount() { return 0; }

  // ---- Removal -------------------------------------------------------------------------------
  virtual void DeleteItem(int32_t level, int32_t indexParent, int32_t index);
  //! Walks items last to first (group by group with asGroupsPresented) and deletes those the
  //! predicate takes, raising OnRemoveItem for each; a handler that cancels keeps that item and
  //! ends the run. Window messages are pumped after each item.
  virtual void RemoveDesired(const TtalvoItemCanRemove& canRemove, bool asGroupsPresented);
  virtual void RemoveDesiredGroup(const TtalvoItemCanRemove& canRemove, int32_t groupId);
  virtual void RemoveFocused();
  TtalvoItemCanRemove CanRemoveSelected();
  TtalvoItemCanRemove CanRemoveChecked();
  TtalvoItemCanRemove CanRemoveAll();
  TtalvoItemCanRemove CanRemoveNotSelected();

  // ---- Drawing and hosted controls by row ------------------------------------------------------
  virtual void BeforeDrawItem(int32_t level, int32_t indexParent, int32_t index,
                              IItemCanvas& canvas, bool fullWidth, TItemColor color,
                              bool& alreadyPainted, TItemColor& returnedColor);
  virtual void DrawItem(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                        const TItemRect& itemRect, const TItemRect& textRect, bool fullWidth,
                        int32_t column);
  virtual void CustomizeFont(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                             int32_t column);
  virtual int32_t GetItemHeightEx(int32_t level, int32_t indexParent, int32_t index,
                                  IItemCanvas& canvas, const TItemRect& itemRect,
                                  const TItemRect& textRect, bool fullWidth);
  virtual void UpdateSize(int32_t level, int32_t indexParent, int32_t index,
                          const TItemRect& itemRect, const TItemRect& textRect, bool fullWidth);
  virtual void RepaintControl(int32_t level, int32_t indexParent, int32_t index);
  virtual void HideControl(int32_t level, int32_t indexParent, int32_t index);
  virtual void ResetParentForControl(int32_t level, int32_t indexParent, int32_t index);

  // ---- Event raisers (the item calls them) -----------------------------------------------------
  virtual void DoRemoveBegin();
  virtual void DoRemoveEnd();
  virtual void DoRemoveItem(TtalvoItemFound* item, bool& cancelled);
  virtual void DoRemoveItemVisual(TtalvoItemFound* item);
  virtual void DoItemAddedVisual(TtalvoItemFound* item);
  virtual void DoItemChangedVisual(TtalvoItemFound* item, int32_t groupAsIndex);
  virtual void DoItemSelectedVisual(TtalvoItemFound* item, bool value, int32_t groupAsIndex);
  virtual void DoItemDisabledVisual(TtalvoItemFound* item, bool value, int32_t groupAsIndex);
  virtual void DoItemVisibleVisual(TtalvoItemFound* item, bool value, int32_t groupAsIndex);
  virtual void DoItemHeightVisual(TtalvoItemFound* item, int32_t value, int32_t groupAsIndex);
  virtual void DoItemCheckedVisual(TtalvoItemFound* item, bool value, int32_t groupAsIndex);
  virtual void DoAddGroupVisual(int32_t groupId);
  virtual void DoRemoveGroupVisual(int32_t groupId);
  virtual void DoRemoveGroupItemsBegin(int32_t maxProgress);
  virtual void DoRemoveGroupItemsEnd();
  virtual void DoRemoveGroupItem(TtalvoItemFound* item);
  virtual void DoItemAdded(TtalvoItemFound* item);
  virtual void DoItemChanged(TtalvoItemFound* item);
  virtual void DoItemClicked(TtalvoItemFound* item, int32_t hitColumn, int32_t level,
                             int32_t index);
  virtual void DoGroupChange(TtalvoItemFound* item);

  // ---- Events --------------------------------------------------------------------------------
  TtalvoItemChangeNotify OnItemAdded;
  TtalvoItemChangeNotify OnItemChanged;
  TtalvoItemClickedNotify OnItemClicked;
  TtalvoItemChangeNotify OnGroupChange;
  TtalvoCollectionItemsProc OnRemoveBegin;
  TtalvoCollectionItemsProc OnRemoveEnd;
  TtalvoCollectionItemProc OnRemoveItem;
  TtalvoBeginProgress OnRemoveGroupItemsBegin;
  TtalvoCollectionItemsProc OnRemoveGroupItemsEnd;
  TtalvoCollectionItemProc OnRemoveGroupItem;
  TtalvoItemChangeNotify OnItemAddedVisual;
  TtalvoItemChangeNotify OnRemoveItemVisual;
  TtalvoGroupRemoveNotify OnAddGroupVisual;
  TtalvoGroupRemoveNotify OnRemoveGroupVisual;
  TtalvoItemChangeNotifyEx OnItemChangedVisual;
  TtalvoItemStateDetails OnItemSelectedVisual;
  TtalvoItemStateDetails OnItemDisabledVisual;
  TtalvoItemStateDetails OnItemVisibleVisual;
  TtalvoItemHeightChangeDetails OnItemHeightVisual;
  TtalvoItemStateDetails OnItemCheckedVisual;
  TtalvoCollectionItemsProc OnAllItemsClearVisual;

 protected:
  //! The item's positions (IndexOfItem, Index) are recomputed on the next query.
  void InvalidateIndices() { indicesValid_ = false; }
  //! Forgets the cached row lookup of GetItemByGroup.
  void ResetRowCache() {
    FLastIndexParentCalled = -1;
    FLastIndexCalled = -1;
    FLastItemGiven = nullptr;
  }

 private:
  friend class TtalvoItemFound;

  //! Marks the place of a removed item in a group's list until the list is next settled.
  static constexpr int32_t kRemovedId = INT32_MIN;

  struct Group {
    TGroupIDsRec rec;  // ItemID = the number of items of the group
    // The group's items in group order. A removal leaves kRemovedId in its place, so that the
    // other members keep theirs; the list is settled (closed up) before anyone reads it by index.
    mutable std::vector<int32_t> itemIds;
    mutable size_t removed = 0;          // kRemovedId entries in itemIds
    mutable bool positionsValid = true;  // every member's groupPos_ is its index in itemIds
    size_t Count() const { return itemIds.size() - removed; }
  };

  //! The item's index in the group's list, -1 when it is not there.
  int32_t PlaceInGroup(const Group& g, TtalvoItemFound* item) const;
  //! Closes up the places removed items left, numbering the members again.
  void Settle(const Group& g) const;
  TtalvoItemFound* InsertAt(int32_t position);
  void Compact();
  void RefreshIndices();
  //! The bookkeeping of a new item; filed and newGroup tell how far it got.
  void Added(TtalvoItemFound* item, bool& filed, bool& newGroup);
  //! Takes back an item whose addition a handler refused.
  void Withdraw(TtalvoItemFound* item, bool filed, bool newGroup);
  void Deleting(TtalvoItemFound* item);
  void DeleteItemObject(TtalvoItemFound* item);
  void DeleteAt(size_t slot);
  int32_t FindGroup(int32_t groupId) const;
  //! Files an item ID under a group (creating the group record); true when the group is new.
  bool FileUnderGroup(int32_t groupId, int32_t itemId);
  //! Drops the IDs of items that no longer exist from a group (and the group when it is left
  //! empty): what a deletion that failed half way through a group leaves behind.
  void PruneGroup(int32_t groupId);
  //! Removes an item ID from its group; true when the group went away with it.
  bool RemoveFromGroup(int32_t groupId, int32_t itemId);
  Group* GroupAt(int32_t groupIndex);
  template <typename Fn>
  void BulkItems(bool onlyVisible, Fn&& fn);
  bool RemoveRunStop(const TtalvoItemCanRemove& canRemove) const;

  TItemFactory itemClass_;
  std::vector<std::unique_ptr<TtalvoItemFound>> items_;  // position order; null = pending hole
  std::vector<TtalvoItemFound*> byId_;                   // index = ID - idBase_
  int32_t idBase_ = 0;
  int32_t nextId_ = 0;
  size_t holes_ = 0;  // empty slots, the leading ones included
  size_t head_ = 0;   // leading empty slots: positions count from here
  bool indicesValid_ = true;
  int32_t updateCount_ = 0;
  bool holdItemChanged_ = false;

  std::vector<Group> groups_;  // ascending group id

  bool FCancelled = false;
  int32_t FNextGroupID = 0;
  bool FUpdateGIDAllowed = true;
  int32_t FRemovedCount = 0;
  int32_t FCheckedCount = 0;
  int32_t FGroupCheckedCount = 0;
  uint32_t fCheckedVirtualCount = 0;
  int32_t FSelectedCount = 0;
  uint32_t fVisibleCount = 0;
  uint32_t fVisibleCountSkipped = 0;
  TtalvoGlobalCheck fGlobalCheck = TtalvoGlobalCheck::chk_All;
  bool FDrawingAsUnfocused = false;
  std::vector<TBasicAction*> FActions;
  TtalvoItemFound* heldChanged_ = nullptr;
  // The cached row lookup: the last (group id, index) asked of GetItemByGroup and its item.
  int32_t FLastIndexParentCalled = -1;
  int32_t FLastIndexCalled = -1;
  TtalvoItemFound* FLastItemGiven = nullptr;
};

}  // namespace nimbrel
