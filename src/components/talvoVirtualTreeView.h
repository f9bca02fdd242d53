// TtalvoVirtualTree: the grid that shows a result collection. It keeps no data of its own:
// every node holds a reference to its item (none for group rows) and every cell, state and
// count is asked of the collection by row address (Level, IndexParent, Index). Nodes are made
// and initialised lazily, on first use. Changes made in the grid (checks, selection, focus,
// expand and collapse) are written back to the collection; changes made in the collection reach
// the grid through the collection's visual events, hooked while a collection is bound.
//
// Sorting works group by group with a progress estimate and the cancel flag "talvoGrid.Sort".
// A mouse release posts message 12135 to the grid itself through the main loop; its handler
// runs the row's action link or reports the click to the collection. Cells carry text (normal,
// hot and static), images from the collection's image lists, hints and tooltips, owner drawing
// and hosted controls; a right click pops up the collection's item or group menu; a click on a
// clickable header column is reported to the form. Main thread only.
#pragma once

#include <QMenu>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "components/talvoCanvas.h"
#include "platform/main_loop.h"
#include "tools/common/CancelEventHandler.h"
#include "tools/common/talvoBaseCollections.h"
#include "tools/common/talvoItemCanvas.h"

namespace nimbrel {

//! The item drawing surface over a TCanvas.
class TtalvoCanvasItemAdapter : public IItemCanvas {
 public:
  explicit TtalvoCanvasItemAdapter(TCanvas& canvas) : canvas_(canvas) {}
  TItemFont& Font() override { return font_; }
  uint32_t TextFlags() const override { return textFlags_; }
  void SetTextFlags(uint32_t flags) override { textFlags_ = flags; }
  void TextOut(int32_t x, int32_t y, std::string_view text) override;
  TItemSize TextExtent(std::string_view text) override;
  uint32_t TabbedTextOut(int32_t x, int32_t y, std::string_view text, int32_t tabStop) override;
  uint32_t TabbedTextExtent(std::string_view text, int32_t tabStop) override;
  int32_t DrawText(std::string_view text, TItemRect& rect, uint32_t flags) override;
  void FillRect(const TItemRect& rect, TItemColor color) override;
  void Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, TItemColor color) override;
  void DrawBitmap(int32_t x, int32_t y, const TItemBitmap& bitmap, int32_t width = -1) override;

 private:
  void applyFont();
  TCanvas& canvas_;
  TItemFont font_;
  uint32_t textFlags_ = 0;
};

enum class TtalvoCheckState : uint8_t { csUnchecked, csChecked, csMixed };
enum class TtalvoCheckType : uint8_t { ctNone, ctCheckBox, ctTriStateCheckBox };
enum class TtalvoSortDirection : uint8_t { sdAscending, sdDescending };
enum class TtalvoVTLastUserAction : uint8_t { ivt_none, ivt_kbd, ivt_mouse };

//! The grid's own click message (the first user message number plus 11111).
constexpr uint32_t kGridClickMessage = platform::msg::User + 11111;
//! The cancel flag of grid sorting.
inline constexpr const char* kGridSortFlag = "talvoGrid.Sort";

//! The tree states the grid's guards look at (the platform's tree states), one bit each.
using TtalvoTreeStates = uint32_t;
namespace treestate {
constexpr TtalvoTreeStates ChangePending = 1u << 0;
constexpr TtalvoTreeStates Collapsing = 1u << 1;
constexpr TtalvoTreeStates ToggleFocusedSelection = 1u << 2;
constexpr TtalvoTreeStates ClearPending = 1u << 3;
constexpr TtalvoTreeStates DrawSelPending = 1u << 4;
constexpr TtalvoTreeStates DrawSelecting = 1u << 5;
constexpr TtalvoTreeStates Expanding = 1u << 6;
constexpr TtalvoTreeStates LeftButtonDown = 1u << 7;
constexpr TtalvoTreeStates MouseCheckPending = 1u << 8;
constexpr TtalvoTreeStates Painting = 1u << 9;
constexpr TtalvoTreeStates PopupMenuShown = 1u << 10;
constexpr TtalvoTreeStates Scrolling = 1u << 11;
constexpr TtalvoTreeStates ScrollPending = 1u << 12;
constexpr TtalvoTreeStates UpdateHiddenChildrenNeeded = 1u << 13;
constexpr TtalvoTreeStates Updating = 1u << 14;
constexpr TtalvoTreeStates Validating = 1u << 15;
constexpr TtalvoTreeStates WheelPanning = 1u << 16;
constexpr TtalvoTreeStates WheelScrolling = 1u << 17;
constexpr TtalvoTreeStates WindowCreating = 1u << 18;
}  // namespace treestate

//! The exception text that replaces any raised while a node lets go of its item.
inline constexpr const char* kDoFreeNodeError =
    "talvoVirtualTree.DoFreeNode has raised an exception trying to access the item already "
    "destroyed.";

//! Keys the grid acts on (Qt key codes are passed through unchanged).
namespace gridkey {
constexpr int Enter = Qt::Key_Return;
constexpr int Home = Qt::Key_Home;
constexpr int End = Qt::Key_End;
constexpr int Left = Qt::Key_Left;
constexpr int Up = Qt::Key_Up;
constexpr int Right = Qt::Key_Right;
constexpr int Down = Qt::Key_Down;
}  // namespace gridkey

class TtalvoVirtualTree : public QWidget {
 public:
  struct Node {
    Node* parent = nullptr;
    //! The children in order; after a deletion a slot may be empty until the next read through
    //! the grid (Kids), which closes the gaps once for a run of deletions.
    std::vector<std::unique_ptr<Node>> kidSlots;
    int32_t holes = 0;
    TtalvoItemFound* item = nullptr;
    bool initialized = false;
    bool childrenMade = false;
    int32_t childCount = 0;
    int32_t index = 0;  //!< position among its siblings (read through IndexOf)
    TtalvoCheckState check = TtalvoCheckState::csUnchecked;
    TtalvoCheckType checkType = TtalvoCheckType::ctNone;
    bool selected = false;
    bool expanded = false;
    bool visible = true;
    bool disabled = false;
    bool checkPending = false;  //!< a group whose tri-state check waits to be recomputed
    //! The children were sorted and no longer stand in the collection's order.
    bool reordered = false;
    //! This node is in its group's check counts; the group's counts of its initialised
    //! children, of those with a check box and of those checked (or mixed).
    bool counted = false;
    int32_t kidsCounted = 0;
    int32_t kidsWithBox = 0;
    int32_t kidsOn = 0;
    //! Where the expand button, check box and images sit, in per cent of the row's height.
    int32_t alignment = 50;
    int32_t height = 18;
    int32_t level() const;
  };

  explicit TtalvoVirtualTree(QWidget* parent = nullptr);
  ~TtalvoVirtualTree() override;

  // ---- Binding and mapping ----------------------------------------------------------------
  TtalvoItemsFound* talvoCollection() const { return FtalvoCollection; }
  //! Binds a collection (nullptr unbinds); the grid is cleared first.
  void SettalvoCollection(TtalvoItemsFound* value);
  //! Unhooks the grid from a collection's visual events (forms call it before unbinding).
  void DisableEventSupport(TtalvoItemsFound* value);
  //! Empties the grid and releases the collection (its events stay hooked, and do nothing, until
  //! a collection is bound again). With ResetSelectionOnClear the collection is released only
  //! after the nodes, so their rows lose their selection first.
  void Clear();
  bool ResetSelectionOnClear() const { return fResetSelOnClear; }
  void SetResetSelectionOnClear(bool value) { fResetSelOnClear = value; }
  //! The image lists taken from the bound collection (normal and selected images, state images).
  IItemImageList* Images() const { return images_; }
  IItemImageList* StateImages() const { return stateImages_; }

  int32_t RootNodeCount() const { return static_cast<int32_t>(root_.kidSlots.size()); }
  //! The level-0 node at an index (initialised), nullptr when none.
  Node* Level0NodeAtIndex(int32_t index);
  //! A child of a node (initialised), nullptr when none.
  Node* ChildAt(Node* parent, int32_t index);
  TtalvoItemFound* GetNodeData(const Node* node) const;
  //! Walks all nodes, initialising them, for the one holding item.
  Node* GetNodeByItem(TtalvoItemFound* item);
  //! Finds an item's node without initialising nodes other than its group.
  Node* GetNodeByItemNoInit(TtalvoItemFound* item);
  int32_t MangleIndexParent(const Node* node) const;
  int32_t PerformedInitPasses() const { return FPerformedInitPasses; }
  int32_t Level0SelCount() const;
  bool SomethingSelectedUnder(Node* node);
  int32_t HowManySelectedUnder(Node* node);

  // ---- Node states (written back to the collection) ------------------------------------
  void SetCheckState(Node* node, TtalvoCheckState state);
  void SetSelected(Node* node, bool value);
  void SetExpanded(Node* node, bool value);
  Node* FocusedNode() const { return focused_; }
  void SetFocusedNode(Node* node);
  //! Deletes a node and the rows it stands for in the collection.
  void DeleteNode(Node* node);

  // ---- Sorting --------------------------------------------------------------------------
  //! The estimated compare passes of sorting a group of n children.
  static int32_t EstimateSortPasses(int32_t n);
  void Sort(Node* node, int32_t column, TtalvoSortDirection direction, bool doInit = true);
  void SortTree(int32_t column);
  int32_t LastSortColumn() const { return FLastSortColumn; }
  void SetLastSortColumn(int32_t value);
  TtalvoSortDirection SortDirection() const { return FSortDirection; }
  void FullExpand(Node* node = nullptr);
  void StopSort();
  bool IsSortCancelled() const;
  int32_t EstimatedSortPasses() const { return FEstimatedSortPasses; }
  int32_t PerformedSortPasses() const { return FPerformedSortPasses; }
  bool FullSortPassed() const { return FFullSortPassed; }
  int32_t HowManyToSort(int32_t& totalChildCount, int32_t& estSortPasses);
  int32_t HowManyExpandedToSort(int32_t& totalChildCount, int32_t& estSortPasses);
  std::function<void(TtalvoVirtualTree* sender, int32_t maxPosition)> OnBeforeSortBegin;
  std::function<void(TtalvoVirtualTree* sender, int32_t maxPosition)> OnSortBegin;
  std::function<void(TtalvoVirtualTree* sender)> OnSortEnd;

  // ---- Update bracket, states and guards ----------------------------------------------------
  //! While an update runs the grid repaints nothing; the last EndUpdate repaints once.
  void BeginUpdate();
  void EndUpdate();
  bool Updating() const { return updateCount_ > 0; }
  class UpdateScope {
   public:
    explicit UpdateScope(TtalvoVirtualTree& tree) : tree_(tree) { tree_.BeginUpdate(); }
    ~UpdateScope() { tree_.EndUpdate(); }
    UpdateScope(const UpdateScope&) = delete;
    UpdateScope& operator=(const UpdateScope&) = delete;

   private:
    TtalvoVirtualTree& tree_;
  };
  TtalvoTreeStates States() const;
  //! True when none of the states that make actions, repaints or clicks unsafe is active.
  bool SafeToUpdateActions() const;
  bool SafeToInvalidate() const;
  bool SafeToClick() const;
  //! Repaints a row: its hosted control first (when a column hosts controls and it is safe).
  void InvalidateNode(Node* node);

  // ---- Check and filter utilities ---------------------------------------------------------
  void CheckAll();
  void UnCheckAll();
  //! Every level-0 row takes its next check state (NextCheckState).
  void InvertChecked();
  //! The state a click or InvertChecked gives: checked becomes unchecked, unchecked and mixed
  //! become checked.
  static TtalvoCheckState NextCheckState(TtalvoCheckState state);
  void VerifyCheckStates();
  void CheckAllVirtual();
  void UnCheckAllVirtual();
  void ApplyFilterVirtual();
  int32_t VisibleNodeCount();

  // ---- Input (the Qt events call these; tests may too) --------------------------------------
  void MouseDown(int x, int y, bool rightButton);
  //! A mouse move with the left button held: drags a column edge grabbed in the header.
  void MouseDrag(int x);
  void MouseUp();
  //! True when (x, y) lies inside an action rectangle of an action-link cell (the hand cursor).
  bool OverActionLink(int x, int y);
  //! The handler of message 12135.
  void HandleClickMessage();
  //! Answers true when the grid consumed the key.
  bool KeyAction(int key, bool ctrl = false);
  TPoint LastClickPos() const { return lastClickPos_; }
  platform::TargetId Target() const { return target_; }
  //! A press and release on a clickable header column (not on its edge); forms sort by it.
  std::function<void(TtalvoVirtualTree* sender, int32_t column)> OnHeaderClick;
  bool ColumnClickable(int32_t column) const;
  //! The column whose width follows the grid's width (voAutoSizeColumns), -1 for none.
  int32_t AutoSizeIndex() const { return autoSizeIndex_; }

  // ---- Hints, tooltips and pop-up menus ---------------------------------------------------
  //! True when a column carries ck_Hint: the grid shows hints and tooltips.
  bool ShowHint() const { return showHint_; }
  //! What the grid shows for a point: in a ck_Hint column the row's hint; elsewhere, as a
  //! tooltip, the cell's text when the cell is too narrow for it. Empty for none.
  std::string HintAt(int x, int y);
  //! Shows the hint of a point (painted over the grid until the mouse leaves its cell); true
  //! when there is one.
  bool ShowHintAt(int x, int y);
  void HideHint();
  const std::string& ActiveHint() const { return activeHint_; }
  //! The menu of a row: for an item row of a two-level list the collection's PopupMenu;
  //! otherwise its GroupMenu when set, else its PopupMenu.
  TtalvoPopupMenu* PopupMenuFor(Node* node);
  //! A right click at a point: selects the row (unless it is selected) and pops up its menu;
  //! the menu shown, nullptr when there is none.
  QMenu* PopupAt(int x, int y);
  QMenu* ActivePopup() const { return popup_.get(); }

  // ---- Geometry and painting ---------------------------------------------------------------
  int32_t HeaderHeight() const;
  int32_t ColumnCount() const { return static_cast<int32_t>(columns_.size()); }
  int32_t ColumnWidth(int32_t column) const;
  //! Resizes a column (as dragging its header edge does; no narrower than kMinColumnWidth). The
  //! hosted controls of every control column whose cells moved or changed are laid out again.
  void SetColumnWidth(int32_t column, int32_t value);
  //! The narrowest a column can be dragged.
  static constexpr int32_t kMinColumnWidth = 10;
  //! The visible rows in display order (initialising what is shown).
  std::vector<Node*> VisibleRows();
  //! The row rectangle of a visible node in client coordinates; empty when not shown.
  TRect NodeRect(Node* node);
  TRect CellRect(Node* node, int32_t column);
  //! The text a cell shows, of the normal kind or of the static kind (drawn after the normal
  //! text when the list shows static text): a ck_Text column's text is normal text, or static
  //! text under hot tracking; a ck_HotText column's is normal; a column without text answers a
  //! single space where it must keep its neighbour's text from spanning over it.
  std::string CellText(Node* node, int32_t column, bool staticKind);
  //! Paints the grid into an image of the widget's size.
  QImage PaintToImage();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Column {
    std::string name;
    TtalvoCellKindSet type = 0;
    int32_t width = 100;
    bool clickable = true;
  };
  //! What a cell shows as text: its normal text and its static text (drawn after it).
  struct CellTexts {
    std::string normal;
    std::string staticText;
  };
  class ControlParent;

  void EnableEventSupport();
  void LayoutColumns();
  void MakeChildren(Node* node, int32_t count);
  void InitNode(Node* node);
  //! Initialises every group row and item row again from the collection.
  void InitAllNodes();
  //! CheckAllVirtual and UnCheckAllVirtual: every row's altered mark dropped while the
  //! collection's global check is pending, then the global check done.
  void SetGlobalCheckVirtual(TtalvoGlobalCheck pending, TtalvoGlobalCheck done);
  Node* Ensure(Node* node);
  void RowAddress(const Node* node, int32_t& level, int32_t& indexParent, int32_t& index) const;
  //! A node's position among its siblings (closing the gaps deletions left first).
  static int32_t IndexOf(const Node* node);
  //! A node's children without gaps (closing those deletions left).
  static std::vector<std::unique_ptr<Node>>& Kids(Node* node);
  //! A node's item, entered in the map from items to nodes.
  void BindItem(Node* node, TtalvoItemFound* item);
  //! A node leaves or joins its group's check counts.
  void Uncount(Node* node);
  void Count(Node* node);
  class CheckCounts;
  void WriteBackCheck(Node* node);
  void WriteBackState(Node* node);
  void PropagateDown(Node* node, TtalvoCheckState state);
  //! Sets a tri-state group's check from its children's (initialising them unless told not to).
  void PropagateUp(Node* parent, bool initialise = true);
  void GroupSelection(Node* node);
  void DoSortBegin(int32_t max);
  void DoBeforeSortBegin(int32_t max);
  void DoSortEnd();
  //! The sort's compare of two rows' items (0 once the sort is stopped); a compare of rows
  //! below level 0 counts one performed pass.
  int32_t CompareItems(TtalvoItemFound* a, TtalvoItemFound* b, int32_t column, bool countPass);
  class SortFlagHold;
  //! Reads the held cancel flag now; SortStopAsked answers from it, reading it again once every
  //! kCompareBatch calls.
  void RefreshSortStop();
  bool SortStopAsked() {
    // Asked of the held event once every kCompareBatch calls: a stop set from anywhere is seen
    // within that many compares or filler passes.
    if (sortFlag_ == nullptr) return IsSortCancelled();
    if (!sortStopped_ && ++comparesSinceAsked_ >= kCompareBatch) {
      comparesSinceAsked_ = 0;
      sortStopped_ = sortFlag_->IsSet();
    }
    return sortStopped_;
  }
  bool SortExpandedGroups();
  void SortChildren(Node* node, int32_t column, TtalvoSortDirection direction);
  void Reindex(Node* parent);
  void DeleteNodeOnly(Node* node);
  Node* HitNode(int y, int32_t& column, int x);
  void PaintRow(TCanvas& canvas, Node* node, const TRect& r);
  CellTexts TextsOf(Node* node, int32_t column);
  //! Draws a cell's state and normal images at x (clipped to the cell); answers the x after them.
  int32_t PaintImages(TCanvas& canvas, Node* node, int32_t column, int32_t x, const TRect& cell);
  void PaintHint(TCanvas& canvas);
  //! Lets go of a node's item (and its children's): hosted controls leave the grid.
  void DoFreeNode(Node* node);
  //! A state set for a scope.
  class StateScope;
  //! Where a cell's text starts: after the indent and check box in the first column.
  int32_t CellTextLeft(const Node* node, int32_t column, int32_t cellLeft) const;
  //! Lays out again the hosted controls of the shown rows in the control columns from
  //! fromColumn on.
  void RelayHostedControls(int32_t fromColumn);
  //! True when a group's check follows its items' checks.
  bool TracksTriState() const;
  //! Recomputes a group's check from its items now, or, while the collection is in a bulk
  //! update, once from the main loop after it (one pass per group, not one per item).
  void GroupCheckChanged(Node* group);
  void RecomputePendingGroupChecks();
  void ScrollToGroupOf(Node* node);
  //! The action under a point of a cell, -1 when none.
  int32_t ActionAt(Node* node, int32_t column, TPoint pos);
  //! Toggles the hosted check box under a point; true when there was one.
  bool ToggleHostedControl(Node* node, int32_t column, TPoint pos);

  // Collection to grid.
  void OnItemAddedVisual(TtalvoItemFound* item);
  void OnAddGroupVisual(int32_t index);
  void OnRemoveItemVisual(TtalvoItemFound* item);
  void OnRemoveGroupVisual(int32_t index);
  void OnItemStateVisual(TtalvoItemFound* item, int32_t group,
                         const std::function<void(Node*)>& fn);
  void OnAllItemsClearVisual(TtalvoItemsFound* sender);

  TtalvoItemsFound* FtalvoCollection = nullptr;
  int32_t FLastCollectionCharacteristics = 0;
  int32_t FLastSortColumn = -1;
  TtalvoSortDirection FSortDirection = TtalvoSortDirection::sdAscending;
  bool FFullExpandSort = false;
  bool FAutoSelectChildrenInProgress = false;
  TtalvoVTLastUserAction FLastUserAction = TtalvoVTLastUserAction::ivt_none;
  int FLastUserChar = 0;
  int32_t FEstimatedSortPasses = 0;
  int32_t FPerformedSortPasses = 0;
  int32_t FPerformedInitPasses = 0;
  bool FFullSortPassed = false;
  bool FUncheckAllPending = false;
  bool FMultipleChecking = true;
  bool FDeleteCalledExternally = false;
  bool FChangeCalledExternally = false;
  bool FDoNotSetClearAllEvent = false;
  bool fResetSelOnClear = false;
  bool hooked_ = false;
  //! The collection whose visual events point at this grid (unhooked when the grid goes).
  TtalvoItemsFound* hookedTo_ = nullptr;
  int32_t levels_ = 2;
  IItemImageList* images_ = nullptr;
  IItemImageList* stateImages_ = nullptr;
  int32_t autoSizeIndex_ = -1;
  bool showHint_ = false;
  bool anyControlColumn_ = false;
  int32_t updateCount_ = 0;
  TtalvoTreeStates states_ = 0;

  Node root_;
  //! The node that holds each item (nodes that hold none yet are not in it).
  std::unordered_map<const TtalvoItemFound*, Node*> nodeOf_;
  //! The cancel flag held while a sort runs, and what it said when last asked.
  TtalvoEvent* sortFlag_ = nullptr;
  bool sortStopped_ = false;
  int32_t comparesSinceAsked_ = 0;
  static constexpr int32_t kCompareBatch = 256;
  Node* focused_ = nullptr;
  std::vector<Column> columns_;
  int32_t defaultNodeHeight_ = 18;
  int32_t topRow_ = 0;  //!< first shown row

  // The last mouse press.
  Node* hitNode_ = nullptr;
  int32_t hitColumn_ = -1;
  bool hitOnExpandButton_ = false;
  bool hitOnCheckBox_ = false;
  bool hitRight_ = false;
  TPoint lastClickPos_;
  int32_t resizingColumn_ = -1;     //!< the column whose header edge is being dragged
  int32_t headerPressColumn_ = -1;  //!< the header column pressed (not on an edge)
  bool groupCheckPosted_ = false;
  Node* hotNode_ = nullptr;  //!< the row under the mouse (hot tracking)
  std::string activeHint_;
  TPoint activeHintAt_;
  Node* hintNode_ = nullptr;
  int32_t hintColumn_ = -1;
  std::unique_ptr<QMenu> popup_;

  std::unique_ptr<ControlParent> controlParent_;
  platform::TargetId target_ = 0;
};

}  // namespace nimbrel
