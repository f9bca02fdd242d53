/*
 * Shows a collection of groups and items as a grid of rows in a Qt widget, and keeps the two in
 * step. Nodes mirror the rows; they start blank and read their record on first access through
 * Ensure or ChildAt. User input changes a node and writes it back with the collection's events
 * unhooked, while collection events change nodes with FChangeCalledExternally raised, so neither
 * side echoes the other. Painting, hit tests and scrolling share VisibleRows, topRow_ and
 * ColumnWidth, and must go on sharing them to agree. SettalvoCollection comes first; Clear lets
 * the collection go.
 */
#include "components/talvoVirtualTreeView.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "tools/common/CancelEventHandler.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/common/talvoVariant.h"

namespace nimbrel {

// ---- Item canvas over TCanvas ----------------------------------------------------------------

void TtalvoCanvasItemAdapter::applyFont() {
  // Item code changes font_ alone and the canvas learns of it here, so each text method, the
  // measuring ones included, calls this before it touches the canvas.
  canvas_.Font.SetName(font_.Name);
  canvas_.Font.SetSize(font_.Size);
  canvas_.Font.SetStyle(font_.Style);
  canvas_.Font.SetColor(font_.Color);
}

void TtalvoCanvasItemAdapter::TextOut(int32_t x, int32_t y, std::string_view text) {
  applyFont();
  const TBrushStyle old = canvas_.Brush.Style;
  // ETO_OPAQUE (2) fills the text cell; otherwise the text is drawn transparently.
  if ((textFlags_ & 2u) == 0) canvas_.Brush.Style = TBrushStyle::bsClear;
  canvas_.TextOut(x, y, text);
  canvas_.Brush.Style = old;
}

// An empty text still reports the height of a line, measured on "Wg", so a layout built on it does
// not collapse.
TItemSize TtalvoCanvasItemAdapter::TextExtent(std::string_view text) {
  applyFont();
  return {canvas_.TextWidth(text), canvas_.TextHeight(text.empty() ? "Wg" : text)};
}

namespace {
std::string ExpandTab(std::string_view text, int32_t tabStop, TCanvas& canvas) {
  // One tab stop: the text after a tab starts at the next multiple of the stop.
  std::string out;
  for (const char c : text) {
    if (c != '\t') {
      out += c;
      continue;
    }
    // Without a usable stop the text falls back to eight times the width of a space.
    const int32_t stop = tabStop > 0 ? tabStop : 8 * canvas.TextWidth(" ");
    // Measured on the output so far, not on the input, because earlier tabs have already widened
    // the line.
    const int32_t w = canvas.TextWidth(out);
    // The target lies strictly beyond the current width, so a tab moves on even from an exact
    // stop: with a stop of 40, width 40 leads to 80 and width 55 leads to 80 as well.
    const int32_t target = (w / stop + 1) * stop;
    while (canvas.TextWidth(out) < target) out += ' ';
  }
  return out;
}
// Width goes into the low 16 bits and height into the high 16, so 100 by 16 packs to 16 * 65536 +
// 100 = 1048676. Clamping keeps a width above 65535 from spilling into the height.
uint32_t Pack(int32_t w, int32_t h) {
  return (static_cast<uint32_t>(std::clamp(w, 0, 0xFFFF))) |
         (static_cast<uint32_t>(std::clamp(h, 0, 0xFFFF)) << 16);
}
}  // namespace

uint32_t TtalvoCanvasItemAdapter::TabbedTextOut(int32_t x, int32_t y, std::string_view text,
                                                int32_t tabStop) {
  // ExpandTab measures text as well, so the font has to be on the canvas before it and not just
  // before the drawing.
  applyFont();
  const std::string line = ExpandTab(text, tabStop, canvas_);
  TextOut(x, y, line);
  return Pack(canvas_.TextWidth(line), canvas_.TextHeight("Wg"));
}

// Expands the tabs with the same helper as TabbedTextOut, so the size measured here is the size
// drawn there.
uint32_t TtalvoCanvasItemAdapter::TabbedTextExtent(std::string_view text, int32_t tabStop) {
  applyFont();
  const std::string line = ExpandTab(text, tabStop, canvas_);
  return Pack(canvas_.TextWidth(line), canvas_.TextHeight("Wg"));
}

int32_t TtalvoCanvasItemAdapter::DrawText(std::string_view text, TItemRect& rect, uint32_t flags) {
  applyFont();
  TRect r{rect.Left, rect.Top, rect.Right, rect.Bottom};
  const TBrushStyle old = canvas_.Brush.Style;
  canvas_.Brush.Style = TBrushStyle::bsClear;
  // The no-clip flag is masked out, so item code cannot ask for text to run outside its rectangle.
  // The rectangle as the canvas leaves it goes back to the caller.
  const int32_t h = canvas_.DrawText(text, r, flags & ~drawtext::NoClip);
  canvas_.Brush.Style = old;
  rect = {r.left, r.top, r.right, r.bottom};
  return h;
}

void TtalvoCanvasItemAdapter::FillRect(const TItemRect& rect, TItemColor color) {
  // The grid goes on painting with the same canvas after item code returns, so the whole brush is
  // saved and put back.
  const TBrush old = canvas_.Brush;
  canvas_.Brush = TBrush{color, TBrushStyle::bsSolid};
  canvas_.FillRect(TRect{rect.Left, rect.Top, rect.Right, rect.Bottom});
  canvas_.Brush = old;
}

void TtalvoCanvasItemAdapter::Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                   TItemColor color) {
  const TPen old = canvas_.Pen;
  canvas_.Pen = TPen{color, TPenStyle::psSolid};
  canvas_.MoveTo(x1, y1);
  canvas_.LineTo(x2, y2);
  canvas_.Pen = old;
}

void TtalvoCanvasItemAdapter::DrawBitmap(int32_t x, int32_t y, const TItemBitmap& bitmap,
                                         int32_t width) {
  // Missing or unreadable picture bytes draw nothing and raise nothing.
  if (bitmap.Empty()) return;
  TBitmap picture;
  if (!picture.LoadFromBytes(bitmap.Bytes)) return;
  // A width from 0 up to the picture's own cuts it to its left part, 0 drawing nothing. A negative
  // width, or one at least as large as the picture, draws it whole.
  if (width >= 0 && width < picture.Width()) {
    if (width == 0) return;
    TBitmap part(width, picture.Height());
    part.Canvas().BitBlt(0, 0, width, picture.Height(), picture.Image(), 0, 0, SRCCOPY);
    picture.Assign(part);
  }
  // Set after the cut, because Assign takes over the cut part, on which no transparent colour was
  // set.
  if (bitmap.TransparentColor != kNoTransparentColor) {
    picture.Transparent = true;
    picture.SetTransparentColor(bitmap.TransparentColor);
  }
  canvas_.Draw(x, y, picture);
}

// ---- The grid ----------------------------------------------------------------------------------

class TtalvoVirtualTree::ControlParent : public TtalvoControlParent {};

//! Sets tree states for a scope; those that were set before stay set.
class TtalvoVirtualTree::StateScope {
 public:
  StateScope(TtalvoVirtualTree& tree, TtalvoTreeStates states)
      : tree_(tree), added_(states & ~tree.states_) {
    // added_ holds just the bits that were clear on entry. An Expanding scope inside another
    // Expanding scope adds nothing, so its end leaves the outer one's bit standing.
    tree_.states_ |= added_;
  }
  ~StateScope() { tree_.states_ &= ~added_; }
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;

 private:
  TtalvoVirtualTree& tree_;
  TtalvoTreeStates added_;
};

//! Takes a node out of its group's check counts for a scope and counts it again at its end.
class TtalvoVirtualTree::CheckCounts {
 public:
  CheckCounts(TtalvoVirtualTree& tree, Node* node) : tree_(tree), node_(node) {
    // Uncount reads the node's old check and checkType, so the scope has to open before either is
    // changed; Count then adds the node with its new values.
    tree_.Uncount(node_);
  }
  ~CheckCounts() { tree_.Count(node_); }
  CheckCounts(const CheckCounts&) = delete;
  CheckCounts& operator=(const CheckCounts&) = delete;

 private:
  TtalvoVirtualTree& tree_;
  Node* node_;
};

// Binding null leaves the map as it is; taking an entry out is DoFreeNode's work.
void TtalvoVirtualTree::BindItem(Node* node, TtalvoItemFound* item) {
  node->item = item;
  if (item != nullptr) nodeOf_[item] = node;
}

int32_t TtalvoVirtualTree::Node::level() const {
  // The root comes out as -1, a group or a one-level row as 0 and an item in a group as 1.
  int32_t l = -1;
  for (const Node* p = parent; p != nullptr; p = p->parent) ++l;
  return l;
}

namespace {
// Pixels per level in the first column. One step is kept for the expand button, so a check box
// starts at 18 on level 0 and at 36 on level 1.
constexpr int32_t kIndent = 18;
constexpr int32_t kCheckSize = 13;
//! The grid's own message that recomputes the group checks a bulk update left pending.
constexpr uint32_t kGridGroupCheckMessage = kGridClickMessage + 1;
bool IsKind(TtalvoCellKindSet t, TtalvoCellKind k) { return HasCellKind(t, k); }
}  // namespace

TtalvoVirtualTree::TtalvoVirtualTree(QWidget* parent)
    : QWidget(parent), controlParent_(std::make_unique<ControlParent>()) {
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking Qt reports moves just while a button is held, and the hot row, the link
  // cursor and the hiding of hints need the others too.
  setMouseTracking(true);
  SetCancelled(kGridSortFlag, false);
  // Posted messages come back here from the main loop, after the event that posted them has been
  // dealt with. The handler captures this, so the destructor has to unregister it.
  target_ = platform::mainLoop().registerTarget([this](const platform::Message& m) {
    if (m.message == kGridClickMessage) HandleClickMessage();
    if (m.message == kGridGroupCheckMessage) RecomputePendingGroupChecks();
  });
}

TtalvoVirtualTree::~TtalvoVirtualTree() {
  platform::mainLoop().unregisterTarget(target_);
  // The menu is also a Qt child of this widget, so it is freed here, before the QWidget base class
  // deletes its remaining children.
  popup_.reset();
  // A collection released by Clear keeps its events hooked (they do nothing): unhook it now.
  if (hookedTo_ != nullptr) DisableEventSupport(hookedTo_);
  FtalvoCollection = nullptr;
}

void TtalvoVirtualTree::EnableEventSupport() {
  TtalvoItemsFound* c = FtalvoCollection;
  if (c == nullptr) return;
  hooked_ = true;
  // Clear drops FtalvoCollection but leaves the events in place; from then on hookedTo_ alone
  // tells which collection still has to be unhooked.
  hookedTo_ = c;
  c->OnItemAddedVisual = [this](TtalvoItemFound* i) { OnItemAddedVisual(i); };
  c->OnAddGroupVisual = [this](int32_t i) { OnAddGroupVisual(i); };
  c->OnRemoveItemVisual = [this](TtalvoItemFound* i) { OnRemoveItemVisual(i); };
  c->OnRemoveGroupVisual = [this](int32_t i) { OnRemoveGroupVisual(i); };
  // An item repaints its own row and its group's row. Without an item, group -1 repaints the whole
  // grid and a valid group position repaints that group's row; other positions are ignored.
  c->OnItemChangedVisual = [this](TtalvoItemFound* item, int32_t group) {
    if (FtalvoCollection == nullptr) return;
    if (item != nullptr) {
      Node* n = GetNodeByItemNoInit(item);
      if (n == nullptr) return;
      InvalidateNode(n);
      if (n->parent != &root_) InvalidateNode(n->parent);
    } else if (group == -1) {
      update();
    } else if (group >= 0 && group < RootNodeCount()) {
      InvalidateNode(root_.kidSlots[static_cast<size_t>(group)].get());
    }
  };
  // The state handlers below supply nothing but the field to set. OnItemStateVisual finds the
  // node, skips one that has not been read yet, guards against write-back and repaints.
  c->OnItemSelectedVisual = [this](TtalvoItemFound* i, bool v, int32_t g) {
    OnItemStateVisual(i, g, [v](Node* n) { n->selected = v; });
  };
  c->OnItemDisabledVisual = [this](TtalvoItemFound* i, bool v, int32_t g) {
    OnItemStateVisual(i, g, [v](Node* n) { n->disabled = v; });
  };
  c->OnItemVisibleVisual = [this](TtalvoItemFound* i, bool v, int32_t g) {
    OnItemStateVisual(i, g, [v](Node* n) { n->visible = v; });
  };
  c->OnItemHeightVisual = [this](TtalvoItemFound* i, int32_t h, int32_t g) {
    OnItemStateVisual(i, g, [h](Node* n) {
      // A height of 0 or less is no height: the row keeps the one it has.
      if (h > 0) n->height = h;
    });
  };
  c->OnItemCheckedVisual = [this](TtalvoItemFound* i, bool checkVisible, int32_t g) {
    OnItemStateVisual(i, g, [this, checkVisible](Node* n) {
      int32_t l = 0, p = 0, x = 0;
      RowAddress(n, l, p, x);
      TtalvoItemsFound* list = FtalvoCollection;
      {
        // This block closes before GroupCheckChanged runs below. PropagateUp reads the group's
        // counts, and they hold the new check once this scope has ended.
        CheckCounts counts(*this, n);
        if (n->item != nullptr) {
          n->check =
              n->item->GetChecked() ? TtalvoCheckState::csChecked : TtalvoCheckState::csUnchecked;
        } else {
          // A group row reads its record as initialisation does (checked-extended is mixed).
          const bool checked = list->GetChecked(l, p, x);
          // Checked with the extended mark is mixed, checked alone is checked, and without the
          // checked mark the extended one has no effect.
          n->check = checked && list->GetCheckedExt(l, p, x) ? TtalvoCheckState::csMixed
                     : checked                               ? TtalvoCheckState::csChecked
                                                             : TtalvoCheckState::csUnchecked;
        }
        // Hiding the box takes its type away. Showing it gives a plain box to a row that has none,
        // while a box already there keeps its type, so a tri-state group stays tri-state.
        if (!checkVisible)
          n->checkType = TtalvoCheckType::ctNone;
        else if (n->checkType == TtalvoCheckType::ctNone)
          n->checkType = TtalvoCheckType::ctCheckBox;
      }
      // The group of an item shows whether all, some or none of its items are checked. The
      // change came from the collection, so nothing is written back (FChangeCalledExternally).
      if (n->item != nullptr && TracksTriState()) GroupCheckChanged(n->parent);
    });
  };
  if (!FDoNotSetClearAllEvent)
    c->OnAllItemsClearVisual = [this](TtalvoItemsFound* s) { OnAllItemsClearVisual(s); };
}

void TtalvoVirtualTree::DisableEventSupport(TtalvoItemsFound* value) {
  if (value == nullptr) return;
  // Raising this flag makes a later EnableEventSupport leave out the clear-all event. Methods that
  // unhook for a moment therefore save the flag and restore it before hooking again;
  // SettalvoCollection lowers it for a new collection.
  FDoNotSetClearAllEvent = true;
  value->OnItemAddedVisual = nullptr;
  value->OnAddGroupVisual = nullptr;
  value->OnRemoveItemVisual = nullptr;
  value->OnRemoveGroupVisual = nullptr;
  value->OnItemChangedVisual = nullptr;
  value->OnItemSelectedVisual = nullptr;
  value->OnItemDisabledVisual = nullptr;
  value->OnItemVisibleVisual = nullptr;
  value->OnItemHeightVisual = nullptr;
  value->OnItemCheckedVisual = nullptr;
  value->OnAllItemsClearVisual = nullptr;
  // hooked_ speaks of the current collection alone, so unhooking one left behind does not change
  // it.
  if (value == FtalvoCollection) hooked_ = false;
  if (value == hookedTo_) hookedTo_ = nullptr;
}

void TtalvoVirtualTree::Clear() {
  // The ClearPending state stands until this method returns, also when it ends by raising, and
  // SafeToUpdateActions reports false meanwhile.
  StateScope clearing(*this, treestate::ClearPending);
  HideHint();
  popup_.reset();
  // Without ResetSelectionOnClear the rows keep their selection: the collection is let go first.
  if (!fResetSelOnClear) FtalvoCollection = nullptr;
  // Runs while the collection is still attached, because WriteBackState does nothing without one.
  // Nodes that were not read hold no selection of their own and are passed over.
  if (FtalvoCollection != nullptr) {
    for (auto& g : root_.kidSlots) {
      for (auto& ch : Kids(g.get())) {
        if (ch->initialized && ch->selected) {
          ch->selected = false;
          WriteBackState(ch.get());
        }
      }
      if (g->initialized && g->selected) {
        g->selected = false;
        WriteBackState(g.get());
      }
    }
  }
  // Every node lets go of its item; the grid is emptied also when one of them fails.
  std::exception_ptr failure;
  // DoFreeNode empties nodeOf_ entry by entry and releases hosted controls; it does not destroy
  // the nodes, which happens when kidSlots is cleared.
  for (auto& g : root_.kidSlots) {
    try {
      DoFreeNode(g.get());
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  HideHint();
  root_.kidSlots.clear();
  nodeOf_.clear();
  root_.childCount = 0;
  root_.reordered = false;
  // The cleared slots owned the nodes, so the plain pointers to them go as well; hintNode_ was
  // reset by HideHint.
  focused_ = nullptr;
  hitNode_ = nullptr;
  hotNode_ = nullptr;
  FPerformedInitPasses = 0;
  topRow_ = 0;
  // The collection is released in any case; its events stay hooked (and do nothing without it).
  FtalvoCollection = nullptr;
  images_ = nullptr;
  stateImages_ = nullptr;
  update();
  // Raised last, when the grid is already empty and consistent. If several groups failed, the
  // caller gets the first failure.
  if (failure) std::rethrow_exception(failure);
}

void TtalvoVirtualTree::SettalvoCollection(TtalvoItemsFound* value) {
  // A collection left behind must not call into this grid any more: its events would reach
  // handlers that now read another collection (or a destroyed grid).
  if (hookedTo_ != nullptr && hookedTo_ != value) DisableEventSupport(hookedTo_);
  // Clear runs before the pointer changes, so a deselection it writes back reaches the old
  // collection and not the new one.
  Clear();
  FtalvoCollection = value;
  // Without a collection the columns and the remembered sort go too, so nothing of the old layout
  // is left to paint or hit.
  if (value == nullptr) {
    FLastSortColumn = -1;
    FFullSortPassed = false;
    FLastCollectionCharacteristics = 0;
    columns_.clear();
    anyControlColumn_ = false;
    showHint_ = false;
    autoSizeIndex_ = -1;
    return;
  }
  SetCancelled(kGridSortFlag, false);
  FDoNotSetClearAllEvent = false;
  EnableEventSupport();
  // The nodes made below stand in the collection's order. Sorted marks left from an earlier
  // showing would make Sort skip those groups.
  value->ResetSortedForAll();
  levels_ = value->GetEstLevelCount();
  const int32_t sig = value->UniqueCharacteristics();
  // Columns are laid out again just when the signature differs. A new collection with the same
  // signature keeps the column widths the user dragged, the sort column and the direction.
  if (sig != FLastCollectionCharacteristics) {
    FLastCollectionCharacteristics = sig;
    FLastSortColumn = -1;
    FSortDirection = TtalvoSortDirection::sdAscending;
    LayoutColumns();
  }
  // The first row's height serves as the default for new nodes; a value of 0 or less leaves the
  // default alone.
  const int32_t h = value->GetItemHeight(0, 0, 0);
  if (h != -1 && h > 0) defaultNodeHeight_ = h;
  images_ = value->Images;
  stateImages_ = value->StateImages;
  // Makes blank nodes for the top level. A group's own children follow when InitNode reads that
  // group.
  MakeChildren(&root_, value->GetGroupCount());
  update();
}

void TtalvoVirtualTree::LayoutColumns() {
  columns_.clear();
  TtalvoItemsFound* c = FtalvoCollection;
  FMultipleChecking = c->voMultiCheck();
  const int32_t n = c->GetColumnCount();
  const int32_t autoSize = c->GetColumnAutoSize();
  autoSizeIndex_ = -1;
  showHint_ = false;
  anyControlColumn_ = false;
  for (int32_t i = 0; i < n; ++i) {
    Column col{c->GetColumnName(i), c->GetColumnType(i), c->GetColumnWidth(i),
               c->GetColumnClickable(i)};
    if (IsKind(col.type, TtalvoCellKind::ck_Percent)) {
      // A percentage is turned into pixels once, from the grid's width at this moment: 25 percent
      // of 400 gives 100, less one pixel is 99.
      col.width = static_cast<int32_t>(std::nearbyint(width() * col.width / 100.0)) - 1;
    } else if (autoSize == -1) {
      // Without a choice of the list's, each fixed-width column moves the auto-size index on.
      ++autoSizeIndex_;
    }
    showHint_ = showHint_ || IsKind(col.type, TtalvoCellKind::ck_Hint);
    // Remembered for the whole grid, so that grids without such a column skip the work of hiding,
    // releasing and repainting hosted controls.
    anyControlColumn_ = anyControlColumn_ || IsKind(col.type, TtalvoCellKind::ck_Control);
    columns_.push_back(std::move(col));
  }
  if (autoSize != -1) autoSizeIndex_ = autoSize;
}

int32_t TtalvoVirtualTree::ColumnWidth(int32_t column) const {
  if (column < 0 || column >= ColumnCount()) return 0;
  const auto& col = columns_[static_cast<size_t>(column)];
  // The auto-size column takes the room the others leave.
  if (FtalvoCollection != nullptr && FtalvoCollection->voAutoSizeColumns() &&
      column == autoSizeIndex_) {
    int32_t used = 0;
    for (int32_t i = 0; i < ColumnCount(); ++i)
      if (i != column) used += columns_[static_cast<size_t>(i)].width;
    // The stored width is the lower limit. In a grid 400 wide, with 100 stored, the column grows
    // to 150 when the others use 250 and stays at 100 when they use 350.
    return std::max(col.width, width() - used);
  }
  return col.width;
}

bool TtalvoVirtualTree::ColumnClickable(int32_t column) const {
  return column >= 0 && column < ColumnCount() && columns_[static_cast<size_t>(column)].clickable;
}

void TtalvoVirtualTree::SetColumnWidth(int32_t column, int32_t value) {
  if (column < 0 || column >= ColumnCount()) return;
  // Raised to the minimum before the comparison, so dragging on below the minimum changes nothing
  // and repaints nothing.
  value = std::max(value, kMinColumnWidth);
  auto& col = columns_[static_cast<size_t>(column)];
  if (col.width == value) return;
  col.width = value;
  // The cells of this column changed and those to its right moved (the automatic-size column,
  // the last, changes with them).
  RelayHostedControls(column);
  update();
}

bool TtalvoVirtualTree::TracksTriState() const {
  return FtalvoCollection != nullptr && FtalvoCollection->voAutoTristateTracking() &&
         !FtalvoCollection->voDoNotHaveCheckbox0();
}

// Brings a group's check in line with its items, at once or, while the collection is in a bulk
// update, later. In a bulk update the group is marked and one message is posted, so changing a
// thousand items of a group costs one pass up instead of a thousand.
void TtalvoVirtualTree::GroupCheckChanged(Node* group) {
  if (group == nullptr || group == &root_) return;
  if (FtalvoCollection == nullptr || !FtalvoCollection->Updating()) {
    PropagateUp(group);
    return;
  }
  group->checkPending = true;
  if (!groupCheckPosted_)
    groupCheckPosted_ = platform::mainLoop().post(target_, kGridGroupCheckMessage);
}

void TtalvoVirtualTree::RecomputePendingGroupChecks() {
  // Lowered before the work, so a change made from here on can post its own message.
  groupCheckPosted_ = false;
  if (FtalvoCollection == nullptr) return;
  // The changes came from the collection, and while this flag is up WriteBackCheck returns without
  // writing the group's new check to it.
  FChangeCalledExternally = true;
  for (auto& n : root_.kidSlots) {
    if (!n->checkPending) continue;
    n->checkPending = false;
    PropagateUp(n.get());
  }
  FChangeCalledExternally = false;
  update();
}

// Painting, the tooltip's measure and RelayHostedControls take the text position from here, so
// they agree. In column 0 an item on level 1 with a check box starts at 18 + 18 + 17 = 53 pixels
// from the cell's left edge; in other columns text starts 2 pixels in.
int32_t TtalvoVirtualTree::CellTextLeft(const Node* node, int32_t column, int32_t cellLeft) const {
  if (column != 0) return cellLeft + 2;
  int32_t left = cellLeft + kIndent + kIndent * node->level();
  if (node->checkType != TtalvoCheckType::ctNone && FtalvoCollection != nullptr &&
      FtalvoCollection->voCheckSupport())
    left += kCheckSize + 4;
  return left;
}

void TtalvoVirtualTree::RelayHostedControls(int32_t fromColumn) {
  if (FtalvoCollection == nullptr) return;
  std::vector<int32_t> lefts;
  int32_t x = 0;
  bool any = false;
  for (int32_t c = 0; c < ColumnCount(); ++c) {
    // The left edges are gathered for the whole row, the columns before fromColumn included,
    // because the later ones are placed after them.
    lefts.push_back(x);
    x += ColumnWidth(c);
    any = any || (c >= fromColumn &&
                  IsKind(columns_[static_cast<size_t>(c)].type, TtalvoCellKind::ck_Control));
  }
  if (!any) return;
  // The shown rows, from the first on screen, with the same rectangles painting gives them.
  int32_t y = HeaderHeight();
  const auto rows = VisibleRows();
  for (size_t r = static_cast<size_t>(std::max(topRow_, 0)); r < rows.size(); ++r) {
    Node* n = rows[r];
    const int32_t top = y;
    // Moved on before the test for an item, so group rows take up their height although they host
    // nothing.
    y += n->height;
    if (n->item == nullptr) continue;
    for (int32_t c = std::max(fromColumn, 0); c < ColumnCount(); ++c) {
      if (!IsKind(columns_[static_cast<size_t>(c)].type, TtalvoCellKind::ck_Control)) continue;
      const int32_t left = lefts[static_cast<size_t>(c)];
      const int32_t right = left + ColumnWidth(c);
      n->item->UpdateSize({left, top, right, y}, {CellTextLeft(n, c, left), top, right, y}, true);
    }
  }
}

int32_t TtalvoVirtualTree::HeaderHeight() const {
  if (FtalvoCollection == nullptr || !FtalvoCollection->voHeaderVisible()) return 0;
  const int32_t h = FtalvoCollection->voHeaderHeight();
  // A height of -1 stands for the default of 20 pixels.
  return h == -1 ? 20 : h;
}

void TtalvoVirtualTree::MakeChildren(Node* node, int32_t count) {
  // The old children are destroyed here without DoFreeNode, so nodeOf_ would keep entries for
  // items they held. Call this for a node whose children are gone or were not made yet, as
  // SettalvoCollection does after Clear and InitNode does while childrenMade is false.
  node->kidSlots.clear();
  node->holes = 0;
  node->kidsCounted = node->kidsWithBox = node->kidsOn = 0;
  // A negative count is taken as no children.
  node->childCount = std::max(count, 0);
  node->kidSlots.reserve(static_cast<size_t>(node->childCount));
  for (int32_t i = 0; i < node->childCount; ++i) {
    auto child = std::make_unique<Node>();
    child->parent = node;
    child->index = i;
    child->height = defaultNodeHeight_;
    node->kidSlots.push_back(std::move(child));
  }
  node->childrenMade = true;
  node->reordered = false;
}

void TtalvoVirtualTree::RowAddress(const Node* node, int32_t& level, int32_t& indexParent,
                                   int32_t& index) const {
  // A row's address is its level, its group's position (-1 on level 0) and its own position. The
  // third item of the second group is (1, 1, 2), and that group itself is (0, -1, 1). After a sort
  // the position is the shown one, so rows that hold an item are better reached through the item.
  level = node->level();
  index = IndexOf(node);
  indexParent = MangleIndexParent(node);
}

int32_t TtalvoVirtualTree::IndexOf(const Node* node) {
  // Called for its side effect: closing the gaps renumbers the siblings, and without it index
  // could still count deleted rows.
  if (node->parent != nullptr) Kids(node->parent);
  return node->index;
}

std::vector<std::unique_ptr<TtalvoVirtualTree::Node>>& TtalvoVirtualTree::Kids(Node* node) {
  if (node->holes > 0) {
    // Deleted children left empty slots. With slots A, empty, C the erase moves C from index 2 to
    // 1. The nodes themselves stay at their addresses, so Node pointers survive this, while
    // positions and iterators taken earlier do not.
    std::erase_if(node->kidSlots, [](const std::unique_ptr<Node>& n) { return n == nullptr; });
    node->holes = 0;
    for (size_t k = 0; k < node->kidSlots.size(); ++k)
      node->kidSlots[k]->index = static_cast<int32_t>(k);
  }
  return node->kidSlots;
}

void TtalvoVirtualTree::Uncount(Node* node) {
  // counted is set just for a node with a group as parent, so this test also guards the use of
  // parent below.
  if (!node->counted) return;
  Node* parent = node->parent;
  --parent->kidsCounted;
  if (node->checkType != TtalvoCheckType::ctNone) {
    --parent->kidsWithBox;
    if (node->check != TtalvoCheckState::csUnchecked) --parent->kidsOn;
  }
  node->counted = false;
}

// A node enters its group's counts once, and not before it is initialised, so kidsCounted below
// childCount means that some children are still unread. A child without a check box raises
// kidsCounted alone: three items, one without a box, give 3 counted and 2 with a box.
void TtalvoVirtualTree::Count(Node* node) {
  Node* parent = node->parent;
  if (node->counted || !node->initialized || parent == nullptr || parent == &root_) return;
  ++parent->kidsCounted;
  if (node->checkType != TtalvoCheckType::ctNone) {
    ++parent->kidsWithBox;
    // Anything but unchecked counts as on, so the count does not have to know about mixed.
    if (node->check != TtalvoCheckState::csUnchecked) ++parent->kidsOn;
  }
  node->counted = true;
}

int32_t TtalvoVirtualTree::MangleIndexParent(const Node* node) const {
  if (node == nullptr || node->parent == nullptr || node->parent == &root_) return -1;
  // Level-0 nodes are renumbered at once (their indexes are group positions everywhere).
  return node->parent->index;
}

TtalvoVirtualTree::Node* TtalvoVirtualTree::Ensure(Node* node) {
  // Nodes are read from the collection when they are first needed, which keeps opening a large
  // list cheap. Null passes through.
  if (node != nullptr && !node->initialized) InitNode(node);
  return node;
}

void TtalvoVirtualTree::InitNode(Node* node) {
  TtalvoItemsFound* c = FtalvoCollection;
  // Declared first, so its end, where the node is counted, comes after checkType and check have
  // been read, on the early return as well.
  CheckCounts counts(*this, node);
  // Set before the reading starts: Count accepts initialised nodes alone, and a nested Ensure for
  // this node must not start over.
  node->initialized = true;
  if (c == nullptr) return;
  int32_t l = 0, p = 0, i = 0;
  RowAddress(node, l, p, i);
  // An item that is already bound stays. After a sort or an insertion the node's position need not
  // be the item's place in the collection, so looking it up again could bind another item.
  if (node->item == nullptr) BindItem(node, c->ItemByVisualPos(l, p, i));
  TtalvoItemFound* item = node->item;
  if (l == 0) {
    ++FPerformedInitPasses;
    // Groups of a two-level list get a tri-state box that reflects their items, rows of a
    // one-level list a plain one. The visibility test further down can still take either away.
    node->checkType = c->voDoNotHaveCheckbox0() ? TtalvoCheckType::ctNone
                      : levels_ < 2             ? TtalvoCheckType::ctCheckBox
                                                : TtalvoCheckType::ctTriStateCheckBox;
    if (FFullExpandSort) ++FPerformedSortPasses;
  } else {
    node->checkType = TtalvoCheckType::ctCheckBox;
  }
  if (item == nullptr) {
    // Group rows of a two-level list carry no altered mark of their own.
    if (levels_ < 2) c->ResetUserAltered(l, p, i);
    const bool checked = c->GetChecked(l, p, i);
    node->check = checked && c->GetCheckedExt(l, p, i) ? TtalvoCheckState::csMixed
                  : checked                            ? TtalvoCheckState::csChecked
                                                       : TtalvoCheckState::csUnchecked;
    const int32_t h = c->GetItemHeight(l, p, i);
    if (h > 0) node->height = h;
    // The alignment is a percentage, 0 for the top and 100 for the bottom; 150 is cut to 100, and
    // -1 leaves the node's value alone.
    if (const int32_t a = c->GetVertAlign(l, p, i); a != -1)
      node->alignment = std::clamp(a, 0, 100);
    node->expanded = c->GetExpanded(l, p, i);
    node->selected = c->GetSelected(l, p, i);
    node->disabled = c->GetDisabled(l, p, i);
    node->visible = c->GetVisible(l, p, i);
    // Comes after the choice of checkType above, which it overrides.
    if (!c->GetCheckVisible(l, p, i)) node->checkType = TtalvoCheckType::ctNone;
  } else {
    item->ResetUserAltered();
    node->check = item->GetChecked() ? TtalvoCheckState::csChecked : TtalvoCheckState::csUnchecked;
    const int32_t h = item->GetHeight();
    if (h > 0) node->height = h;
    if (const int32_t a = item->GetVerticalAlignment(); a != -1)
      node->alignment = std::clamp(a, 0, 100);
    node->selected = item->GetSelected();
    node->disabled = item->GetDisabled();
    node->visible = item->GetVisible();
    if (!item->GetCheckVisible()) node->checkType = TtalvoCheckType::ctNone;
  }
  // Made once. InitAllNodes runs this method again on nodes already read, and making the children
  // anew would throw away their nodes together with their sort order.
  if (l == 0 && levels_ >= 2 && !node->childrenMade)
    MakeChildren(node, c->GetItemCountForGroup(c->TranslateIndexToGroupID(i)));
}

TtalvoVirtualTree::Node* TtalvoVirtualTree::Level0NodeAtIndex(int32_t index) {
  return ChildAt(&root_, index);
}

TtalvoVirtualTree::Node* TtalvoVirtualTree::ChildAt(Node* parent, int32_t index) {
  if (parent == nullptr) return nullptr;
  // The parent is read first, because a group has no child nodes before its own initialisation.
  if (parent != &root_) Ensure(parent);
  if (index < 0 || index >= static_cast<int32_t>(Kids(parent).size())) return nullptr;
  // The caller gets an initialised node or null, so loops that run up to the size of Kids use the
  // result without a test.
  return Ensure(Kids(parent)[static_cast<size_t>(index)].get());
}

TtalvoItemFound* TtalvoVirtualTree::GetNodeData(const Node* node) const {
  // Does not initialise: a row that has not been read yet gives null just as a group row without
  // an item does.
  if (node == nullptr || node == &root_) return nullptr;
  return node->item;
}

// Searches in display order and initialises the rows it passes, so in a large list it can read a
// good part of the collection. GetNodeByItemNoInit goes through the map first and is the cheaper
// way.
TtalvoVirtualTree::Node* TtalvoVirtualTree::GetNodeByItem(TtalvoItemFound* item) {
  if (FtalvoCollection == nullptr || item == nullptr) return nullptr;
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    if (n->item == item) return n;
    for (int32_t k = 0; k < static_cast<int32_t>(Kids(n).size()); ++k) {
      Node* ch = ChildAt(n, k);
      if (ch->item == item) return ch;
    }
  }
  return nullptr;
}

TtalvoVirtualTree::Node* TtalvoVirtualTree::GetNodeByItemNoInit(TtalvoItemFound* item) {
  // A null item raises, while an item that has no row gives null.
  if (item == nullptr)
    throw std::logic_error(
        "TtalvoVirtualTree.GetNodeByItemNoInit: talvoItemToFind should be specified");
  if (FtalvoCollection == nullptr) return nullptr;
  // A node that holds its item is found through the map from items to nodes.
  if (const auto it = nodeOf_.find(item); it != nodeOf_.end()) return it->second;
  // Sorted children hold their items already (sorting initialises them, and a node added later
  // gets its item at once): in a reordered level the node is found by its data, in the order
  // the grid shows, also for a group sorted earlier and collapsed since.
  auto byData = [item](Node* parent) -> Node* {
    for (auto& n : Kids(parent))
      if (n->item == item) return n.get();
    return nullptr;
  };
  if (levels_ < 2 && root_.reordered) return byData(&root_);
  int32_t l = 0, p = 0, i = 0;
  // What remains is a node in the collection's own order that has not been bound, so the position
  // the collection names is the node's place.
  if (!FtalvoCollection->ItemToVisualPos(item, l, p, i)) return nullptr;
  if (l == 0 && p == -1) {
    if (i < 0 || i >= RootNodeCount()) return nullptr;
    // A level-0 node is returned as it stands and may be uninitialised, so callers have to test
    // that themselves.
    return root_.kidSlots[static_cast<size_t>(i)].get();
  }
  // Finding a child does initialise its group and the child itself, since the child node may not
  // exist before.
  Node* parent = Level0NodeAtIndex(p);
  if (parent == nullptr) return nullptr;
  if (parent->reordered) return byData(parent);
  Node* n = ChildAt(parent, i);
  if (n == nullptr || n->item != item)
    throw std::logic_error("The item identified for deletion should match the node");
  return n;
}

int32_t TtalvoVirtualTree::Level0SelCount() const {
  int32_t n = 0;
  // Reads the flags as the nodes hold them and initialises nothing.
  for (const auto& c : root_.kidSlots) n += c->selected ? 1 : 0;
  return n;
}

bool TtalvoVirtualTree::SomethingSelectedUnder(Node* node) {
  return HowManySelectedUnder(node) > 0;
}

int32_t TtalvoVirtualTree::HowManySelectedUnder(Node* node) {
  if (node == nullptr) return 0;
  int32_t n = 0;
  // ChildAt initialises the children, so rows that were not shown yet are counted by their true
  // state. Unlike Level0SelCount, this may read from the collection.
  for (int32_t k = 0; k < static_cast<int32_t>(Kids(node).size()); ++k)
    n += ChildAt(node, k)->selected ? 1 : 0;
  return n;
}

// ---- States and write-back ----------------------------------------------------------------

void TtalvoVirtualTree::WriteBackCheck(Node* node) {
  TtalvoItemsFound* c = FtalvoCollection;
  // A change that came from the collection is not sent back to it.
  if (c == nullptr || FChangeCalledExternally) return;
  const bool wasHooked = hooked_;
  const bool noClear = FDoNotSetClearAllEvent;
  // Setting the check would fire the collection's event straight back into this grid, so the
  // events are off for the write. The flag saved above is restored because unhooking raises it.
  DisableEventSupport(c);
  FDoNotSetClearAllEvent = noClear;
  if (node->item != nullptr) {
    node->item->SetChecked(node->check != TtalvoCheckState::csUnchecked);
  } else {
    int32_t l = 0, p = 0, i = 0;
    RowAddress(node, l, p, i);
    // Mixed is stored as checked together with the extended mark. The mark is written first, so it
    // already fits when the check itself changes.
    c->SetCheckedExt(l, p, i, node->check == TtalvoCheckState::csMixed);
    c->SetChecked(l, p, i, node->check != TtalvoCheckState::csUnchecked);
  }
  // Hooks again just when the events were on before, so a write made while they are off does not
  // switch them on.
  if (wasHooked) EnableEventSupport();
}

void TtalvoVirtualTree::WriteBackState(Node* node) {
  TtalvoItemsFound* c = FtalvoCollection;
  if (c == nullptr || FChangeCalledExternally) return;
  const bool wasHooked = hooked_;
  const bool noClear = FDoNotSetClearAllEvent;
  DisableEventSupport(c);
  FDoNotSetClearAllEvent = noClear;
  if (node->item != nullptr) {
    node->item->SetSelected(node->selected);
    // Focus is derived from focused_, so a caller moving the focus has to change focused_ first
    // and then write back both the old and the new node.
    node->item->SetFocused(node == focused_);
  } else {
    int32_t l = 0, p = 0, i = 0;
    RowAddress(node, l, p, i);
    c->SetSelected(l, p, i, node->selected);
    c->SetFocused(l, p, i, node == focused_);
  }
  if (wasHooked) EnableEventSupport();
}

void TtalvoVirtualTree::PropagateDown(Node* node, TtalvoCheckState state) {
  if (node->checkType != TtalvoCheckType::ctTriStateCheckBox || state == TtalvoCheckState::csMixed)
    return;
  for (int32_t k = 0; k < static_cast<int32_t>(Kids(node).size()); ++k) {
    Node* ch = ChildAt(node, k);
    // Items without a box and disabled ones keep their state, so a group can be checked while a
    // disabled item in it is not.
    if (ch->checkType == TtalvoCheckType::ctNone || ch->disabled || ch->check == state) continue;
    {
      // Limited to the change itself, so the group's counts are right again before WriteBackCheck
      // calls into the collection.
      CheckCounts counts(*this, ch);
      ch->check = state;
    }
    WriteBackCheck(ch);
  }
}

void TtalvoVirtualTree::PropagateUp(Node* parent, bool initialise) {
  if (parent == nullptr || parent == &root_ ||
      parent->checkType != TtalvoCheckType::ctTriStateCheckBox || parent->childCount == 0)
    return;
  // The group keeps counts of its initialised children, their check boxes and those checked, so
  // a change costs no pass over the group. Without initialising, a child the grid has not read
  // yet leaves the group as it is.
  if (parent->kidsCounted < parent->childCount) {
    // Used while the collection is in the middle of a change and must not be read: the group keeps
    // its check for now.
    if (!initialise) return;
    for (int32_t k = 0; k < static_cast<int32_t>(Kids(parent).size()); ++k) ChildAt(parent, k);
  }
  // With three boxes, three on make the group checked, two on make it mixed and none leaves it
  // unchecked.
  const bool any = parent->kidsOn > 0;
  const bool all = parent->kidsOn == parent->kidsWithBox;
  const TtalvoCheckState s = all   ? TtalvoCheckState::csChecked
                             : any ? TtalvoCheckState::csMixed
                                   : TtalvoCheckState::csUnchecked;
  // Writing back just on a difference spares the collection a call for each item that leaves the
  // group's state as it was.
  if (s != parent->check) {
    parent->check = s;
    WriteBackCheck(parent);
  }
}

void TtalvoVirtualTree::SetCheckState(Node* node, TtalvoCheckState state) {
  if (node == nullptr || node == &root_) return;
  Ensure(node);
  if (node->checkType == TtalvoCheckType::ctNone || node->check == state) return;
  // One check at a time: checking a row clears every other check first.
  if (!FMultipleChecking && state == TtalvoCheckState::csChecked && !FUncheckAllPending) {
    // UnCheckAll comes back through this method with csUnchecked, which does not enter this
    // branch; the flag keeps a nested call that checks a row from clearing once more.
    FUncheckAllPending = true;
    UnCheckAll();
    FUncheckAllPending = false;
  }
  {
    CheckCounts counts(*this, node);
    node->check = state;
  }
  WriteBackCheck(node);
  if (FtalvoCollection != nullptr && FtalvoCollection->voAutoTristateTracking() &&
      !FtalvoCollection->voDoNotHaveCheckbox0()) {
    // One of the two calls acts. A group has a tri-state box and hands its state down, while its
    // own parent is the root and is skipped. An item has a plain box, so nothing goes down and its
    // group is recomputed.
    PropagateDown(node, state);
    PropagateUp(node->parent);
  }
  update();
}

void TtalvoVirtualTree::GroupSelection(Node* node) {
  if (FtalvoCollection == nullptr || !FtalvoCollection->voAutoSelectChildren() ||
      FChangeCalledExternally || node == nullptr || Kids(node).empty())
    return;
  // Moving through the list with the arrow keys does not pull in the items of an expanded group,
  // while Enter does. KeyAction sets FLastUserChar to Enter for a moment when it wants the items
  // to follow.
  if (FLastUserAction == TtalvoVTLastUserAction::ivt_kbd && FLastUserChar != gridkey::Enter &&
      node->expanded)
    return;
  // The collection's OnItemChanged is held back while the group's items follow it, and given
  // back at the end, also when a handler raises.
  TtalvoItemsFound& list = *FtalvoCollection;
  struct HoldBack {
    TtalvoItemsFound& list;
    bool& inProgress;
    TtalvoItemsFound::TtalvoItemChangeNotify held;
    ~HoldBack() {
      list.OnItemChanged = std::move(held);
      inProgress = false;
    }
  } holdBack{list, FAutoSelectChildrenInProgress, std::exchange(list.OnItemChanged, nullptr)};
  // While this is up SetSelected does not start another GroupSelection and a posted click is
  // dropped. HoldBack's destructor lowers it.
  FAutoSelectChildrenInProgress = true;
  // The group is selected as a whole through the collection first; the loop then brings the nodes
  // in line and writes each item. On deselecting, the loop does the work alone.
  if (node->selected && node->item == nullptr)
    list.SelectGroup(list.TranslateIndexToGroupID(IndexOf(node)));
  for (int32_t k = 0; k < static_cast<int32_t>(Kids(node).size()); ++k) {
    Node* ch = ChildAt(node, k);
    ch->selected = node->selected;
    WriteBackState(ch);
  }
}

void TtalvoVirtualTree::SetSelected(Node* node, bool value) {
  if (node == nullptr || node == &root_) return;
  Ensure(node);
  // Deselecting an unselected row ends here, but selecting a selected one goes on, so that a group
  // can hand its selection to its items again.
  if (!value && !node->selected) return;
  if (value && FtalvoCollection != nullptr && !FtalvoCollection->voMultiSelect()) {
    // Single selection: the other rows that show as selected are cleared and written back one by
    // one. The walk takes the nodes as they are and does not initialise any.
    for (int32_t g = 0; g < RootNodeCount(); ++g) {
      Node* n = root_.kidSlots[static_cast<size_t>(g)].get();
      if (n != node && n->selected) {
        n->selected = false;
        WriteBackState(n);
      }
      for (auto& ch : Kids(n))
        if (ch.get() != node && ch->selected) {
          ch->selected = false;
          WriteBackState(ch.get());
        }
    }
  }
  node->selected = value;
  WriteBackState(node);
  // GroupSelection sets the items itself, so a call made while it is running must not start it
  // again.
  if (!FAutoSelectChildrenInProgress) GroupSelection(node);
  update();
}

void TtalvoVirtualTree::SetFocusedNode(Node* node) {
  // In group-selection mode the focus change runs inside one update bracket.
  std::optional<UpdateScope> bracket;
  // The optional keeps the bracket open until the method returns, so the two write-backs below
  // fall into it.
  if (FtalvoCollection != nullptr && FtalvoCollection->voDoNotDrawSelection1())
    bracket.emplace(*this);
  Node* old = focused_;
  // Changed before the writes, because WriteBackState compares each node with focused_: the old
  // row is then written as unfocused and the new one as focused. Null takes the focus away.
  focused_ = Ensure(node);
  if (old != nullptr && old != node) WriteBackState(old);
  if (node != nullptr) WriteBackState(node);
  update();
}

void TtalvoVirtualTree::SetExpanded(Node* node, bool value) {
  if (node == nullptr || node == &root_) return;
  Ensure(node);
  // A row without children cannot expand, and asking for the state it already has does nothing.
  if (Kids(node).empty() || node->expanded == value) return;
  // SafeToClick reports false while either state is set, so a click handled during the change is
  // dropped.
  StateScope changing(*this, value ? treestate::Expanding : treestate::Collapsing);
  node->expanded = value;
  if (FtalvoCollection != nullptr) {
    int32_t l = 0, p = 0, i = 0;
    RowAddress(node, l, p, i);
    FtalvoCollection->SetExpanded(l, p, i, value);
    // A group opened after a sort is brought into that order now. In a full expand the sorting
    // follows in one go at the end, and Sort itself returns for a group already marked as sorted.
    if (value && !FFullExpandSort && FLastSortColumn != -1)
      Sort(node, FLastSortColumn, FSortDirection, false);
    if (value && FtalvoCollection->voDoNotDrawSelection1() && node->selected) GroupSelection(node);
    // Rows of a collapsed group are not painted any more, so their hosted controls are hidden
    // here.
    if (!value && anyControlColumn_) {
      for (auto& ch : Kids(node))
        if (ch->visible && ch->item != nullptr) ch->item->HideControl();
    }
  }
  update();
}

void TtalvoVirtualTree::Reindex(Node* parent) {
  auto& kids = Kids(parent);
  for (size_t k = 0; k < kids.size(); ++k) kids[k]->index = static_cast<int32_t>(k);
  // childCount is set together with the indexes; PropagateUp and the sort estimates rely on it
  // matching the slots.
  parent->childCount = static_cast<int32_t>(kids.size());
}

// Removes and destroys the node without telling the collection, so the pointer is dead when this
// returns. DeleteNode adds the collection's side.
void TtalvoVirtualTree::DeleteNodeOnly(Node* node) {
  Node* parent = node->parent;
  // Looks at the ancestors too, so deleting a group also clears a focus, press, hover or hint that
  // lies on one of its items.
  auto within = [node](const Node* n) {
    for (; n != nullptr; n = n->parent)
      if (n == node) return true;
    return false;
  };
  if (within(focused_)) focused_ = nullptr;
  if (within(hitNode_)) hitNode_ = nullptr;
  if (within(hotNode_)) hotNode_ = nullptr;
  if (within(hintNode_)) HideHint();
  // A group's child leaves an empty slot (its siblings keep their places, so a run of deletions
  // moves and renumbers nothing); the next read through Kids closes the gaps. Level-0 rows are
  // removed and renumbered at once.
  const bool gap = parent != &root_;
  int32_t at = gap ? node->index : IndexOf(node);
  // The stored index is tried first, as it is right in the usual case and costs no renumbering. If
  // the slot holds another node, the place is found by a search.
  if (gap && (at < 0 || static_cast<size_t>(at) >= parent->kidSlots.size() ||
              parent->kidSlots[static_cast<size_t>(at)].get() != node)) {
    const auto it =
        std::find_if(parent->kidSlots.begin(), parent->kidSlots.end(),
                     [node](const std::unique_ptr<Node>& n) { return n.get() == node; });
    at = static_cast<int32_t>(it - parent->kidSlots.begin());
  }
  // Has to come before the node is freed, since it reads the node's check and its parent.
  Uncount(node);
  std::exception_ptr failure;
  try {
    DoFreeNode(node);
  } catch (...) {
    // Kept until the node is out of the list. Raising at once would leave a row whose item is
    // already gone.
    failure = std::current_exception();
  }
  if (gap) {
    parent->kidSlots[static_cast<size_t>(at)].reset();
    ++parent->holes;
    // childCount follows the real number of children at once, while the slots keep the gap until
    // Kids closes it.
    --parent->childCount;
  } else {
    parent->kidSlots.erase(parent->kidSlots.begin() + at);
    Reindex(parent);
  }
  update();
  if (failure) std::rethrow_exception(failure);
}

// Lets go of the items below and then of the node's own. A failure does not stop the siblings; it
// is remembered and raised as one error at the end, when nothing under this node holds an item any
// more.
void TtalvoVirtualTree::DoFreeNode(Node* node) {
  bool failed = false;
  for (auto& ch : node->kidSlots) {
    if (ch == nullptr) continue;
    try {
      DoFreeNode(ch.get());
    } catch (...) {
      failed = true;
    }
  }
  try {
    // The hosted control is released while the item can still be reached through the node.
    if (anyControlColumn_ && node->item != nullptr) node->item->ResetParentForControl();
  } catch (...) {
    failed = true;
  }
  if (node->item != nullptr) {
    const auto it = nodeOf_.find(node->item);
    // The entry goes just when it still names this node: BindItem may have given the same item to
    // another node since.
    if (it != nodeOf_.end() && it->second == node) nodeOf_.erase(it);
  }
  node->item = nullptr;
  if (failed) throw std::runtime_error(kDoFreeNodeError);
}

void TtalvoVirtualTree::DeleteNode(Node* node) {
  if (node == nullptr || node == &root_) return;
  // Initialised first so that item is known, because the choice of the collection's delete call
  // depends on it.
  Ensure(node);
  Node* parent = node->parent;
  int32_t l = 0, p = 0, i = 0;
  // Address and item are taken now, since the node no longer exists when the collection is told.
  RowAddress(node, l, p, i);
  TtalvoItemFound* item = node->item;
  {
    UpdateScope bracket(*this);
    DeleteNodeOnly(node);
  }
  if (!FDeleteCalledExternally && FtalvoCollection != nullptr) {
    TtalvoItemsFound* c = FtalvoCollection;
    const bool wasHooked = hooked_;
    const bool noClear = FDoNotSetClearAllEvent;
    // The row is already gone, so the collection's own removal event would look for a node that is
    // not there.
    DisableEventSupport(c);
    FDoNotSetClearAllEvent = noClear;
    // A group goes by its ID, which differs from the position. An item goes by its place in the
    // collection, which a sort of the grid does not change. A row without an item goes by its
    // address.
    if (l == 0 && levels_ >= 2)
      c->DeleteGroup(c->TranslateIndexToGroupID(i));
    else if (item != nullptr)
      c->Delete(c->IndexOfItem(item));
    else
      c->DeleteItem(l, p, i);
    if (wasHooked) EnableEventSupport();
  }
  // Comes after the collection has dropped the item, so the group's new check can be written back
  // to it. A group that has become empty keeps its check.
  if (parent != &root_ && parent->childCount > 0) PropagateUp(parent);
}

// ---- Collection to grid ------------------------------------------------------------------------

void TtalvoVirtualTree::OnItemAddedVisual(TtalvoItemFound* item) {
  if (FtalvoCollection == nullptr || item == nullptr) return;
  UpdateScope bracket(*this);
  int32_t l = 0, p = 0, i = 0;
  // An item without a visual position gets no row.
  if (!FtalvoCollection->ItemToVisualPos(item, l, p, i)) return;
  Node* parent = &root_;
  if (l >= 1) {
    // A group the grid has not initialised yet makes its children from the collection's count,
    // which holds the new item already: initialising it here and inserting would add it twice.
    if (p < 0 || p >= RootNodeCount()) return;
    parent = root_.kidSlots[static_cast<size_t>(p)].get();
    if (!parent->initialized || !parent->childrenMade) return;
  }
  auto n = std::make_unique<Node>();
  n->parent = parent;
  // The item is bound at once, but the node stays uninitialised: height, check and the rest are
  // read on first access. Until then it is missing from kidsCounted, which tells PropagateUp that
  // the group is not fully read.
  BindItem(n.get(), (l >= 1 || levels_ < 2) ? item : nullptr);
  n->height = defaultNodeHeight_;
  // A position outside the list is pulled to its nearer end.
  const size_t at = std::min(static_cast<size_t>(std::max(i, 0)), Kids(parent).size());
  Kids(parent).insert(Kids(parent).begin() + static_cast<std::ptrdiff_t>(at), std::move(n));
  Reindex(parent);
  update();
}

void TtalvoVirtualTree::OnAddGroupVisual(int32_t index) {
  // In a one-level grid every row is an item and the item events cover them all; a group's
  // position there names no row.
  if (FtalvoCollection == nullptr || levels_ < 2) return;
  auto n = std::make_unique<Node>();
  n->parent = &root_;
  // The new group starts blank; its items are made from the collection's count when it is first
  // read.
  n->height = defaultNodeHeight_;
  const size_t at = std::min(static_cast<size_t>(std::max(index, 0)), root_.kidSlots.size());
  root_.kidSlots.insert(root_.kidSlots.begin() + static_cast<std::ptrdiff_t>(at), std::move(n));
  Reindex(&root_);
  update();
}

void TtalvoVirtualTree::OnRemoveItemVisual(TtalvoItemFound* item) {
  if (FtalvoCollection == nullptr || item == nullptr) return;
  Node* n = GetNodeByItemNoInit(item);
  if (n == nullptr) throw std::logic_error("Deleted item didn't find corresponding node to remove");
  Node* parent = n->parent;
  FDeleteCalledExternally = true;
  DeleteNodeOnly(n);
  // The group's tri-state check follows the items that remain. The collection is in the middle
  // of its change: no node is initialised from it now and nothing is written back to it.
  if (parent != &root_ && parent->childCount > 0 && TracksTriState()) {
    // Together with the false passed to PropagateUp this keeps both directions closed: the flag
    // stops the write-back and the argument stops the reading of children.
    FChangeCalledExternally = true;
    PropagateUp(parent, false);
    FChangeCalledExternally = false;
  }
  FDeleteCalledExternally = false;
}

void TtalvoVirtualTree::OnRemoveGroupVisual(int32_t index) {
  // A one-level grid ignores group events, as its rows are removed through the item events.
  if (FtalvoCollection == nullptr || levels_ < 2 || index < 0 || index >= RootNodeCount()) return;
  FDeleteCalledExternally = true;
  DeleteNodeOnly(root_.kidSlots[static_cast<size_t>(index)].get());
  FDeleteCalledExternally = false;
}

void TtalvoVirtualTree::OnItemStateVisual(TtalvoItemFound* item, int32_t group,
                                          const std::function<void(Node*)>& fn) {
  if (FtalvoCollection == nullptr) return;
  // The item decides when there is one; otherwise group is taken as a level-0 position, and one
  // out of range does nothing.
  Node* n = item != nullptr ? GetNodeByItemNoInit(item)
            : (group >= 0 && group < RootNodeCount())
                ? root_.kidSlots[static_cast<size_t>(group)].get()
                : nullptr;
  if (n == nullptr || !n->initialized) return;  // an uninitialised node reads the truth later
  // The flag covers everything fn sets off, such as a recomputed group check, so none of it is
  // written back to the collection that reported the change.
  FChangeCalledExternally = true;
  fn(n);
  FChangeCalledExternally = false;
  update();
}

void TtalvoVirtualTree::OnAllItemsClearVisual(TtalvoItemsFound* sender) {
  // Clear alone would leave the events hooked to the sender. Unhooking also raises
  // FDoNotSetClearAllEvent, which SettalvoCollection lowers again.
  DisableEventSupport(sender);
  Clear();
}

// ---- Sorting ---------------------------------------------------------------------------------

int32_t TtalvoVirtualTree::EstimateSortPasses(int32_t n) {
  // Zero or less has no logarithm worth taking and comes back as it is.
  if (n <= 0) return n;
  const double dn = static_cast<double>(n);
  // A rough guess at the number of compares, used as the end of a progress bar: 10 rows give 10,
  // 100 rows give 2 * 100 * 2 + 300 = 700, and a single row gives 0.
  const double v = n > 10 ? std::log10(dn) * dn * 2 + 3 * dn : std::log10(dn) * dn;
  return static_cast<int32_t>(std::nearbyint(v));  // default rounding: halves to even
}

bool TtalvoVirtualTree::IsSortCancelled() const { return GetCancelled(kGridSortFlag, false); }

void TtalvoVirtualTree::StopSort() { SetCancelled(kGridSortFlag, true); }

void TtalvoVirtualTree::DoBeforeSortBegin(int32_t max) {
  SetCancelled(kGridSortFlag, false);
  if (OnBeforeSortBegin) OnBeforeSortBegin(this, max);
}

void TtalvoVirtualTree::DoSortBegin(int32_t max) {
  SetCancelled(kGridSortFlag, false);
  if (OnSortBegin) OnSortBegin(this, max);
}

void TtalvoVirtualTree::DoSortEnd() {
  if (OnSortEnd) OnSortEnd(this);
  // The flag stays raised after a sort, so whatever starts the next one has to lower it first, as
  // DoSortBegin does.
  SetCancelled(kGridSortFlag, true);
}

//! Holds the cancel flag's event while a sort runs (the outermost sort takes and lets it go).
class TtalvoVirtualTree::SortFlagHold {
 public:
  explicit SortFlagHold(TtalvoVirtualTree& tree) : tree_(tree), took_(tree.sortFlag_ == nullptr) {
    // Holding the event lets the sort ask it directly instead of looking it up by name. A nested
    // hold finds sortFlag_ set, takes nothing and therefore gives nothing back at its end.
    if (took_) tree_.sortFlag_ = &CancelEvents().Event(kGridSortFlag, false);
    // Also done by nested holds, so each group starts with a fresh answer on whether to stop.
    tree_.RefreshSortStop();
  }
  ~SortFlagHold() {
    if (took_) tree_.sortFlag_ = nullptr;
  }
  SortFlagHold(const SortFlagHold&) = delete;
  SortFlagHold& operator=(const SortFlagHold&) = delete;

 private:
  TtalvoVirtualTree& tree_;
  bool took_;
};

void TtalvoVirtualTree::RefreshSortStop() {
  comparesSinceAsked_ = 0;
  // The answer is cached in sortStopped_, which saves the sort from asking the event for every
  // compare.
  sortStopped_ = sortFlag_ != nullptr ? sortFlag_->IsSet() : IsSortCancelled();
}

int32_t TtalvoVirtualTree::CompareItems(TtalvoItemFound* a, TtalvoItemFound* b, int32_t column,
                                        bool countPass) {
  // Once a stop is asked for the rows compare as equal, so the running sort comes to its end
  // without calling DoCompare again.
  if (SortStopAsked()) return 0;
  if (countPass) ++FPerformedSortPasses;
  // A row without an item equals its neighbours, and since the sort is stable such rows keep their
  // order.
  if (a == nullptr || b == nullptr) return 0;
  return a->DoCompare(*b, column);
}

void TtalvoVirtualTree::SortChildren(Node* node, int32_t column, TtalvoSortDirection direction) {
  // Every row is initialised first (a group whose counts hold all its children is already).
  if (node == &root_ || node->kidsCounted < node->childCount)
    for (int32_t k = 0; k < static_cast<int32_t>(Kids(node).size()); ++k) ChildAt(node, k);
  // Descending turns the sign of the compare and does not reverse the result, so equal rows keep
  // their order in both directions.
  const bool desc = direction == TtalvoSortDirection::sdDescending;
  SortFlagHold hold(*this);
  // Sorted as (item, position) pairs side by side, so a compare reads no node and the nodes stay
  // where they are until the order is known (a compare that raises leaves the level as it was).
  struct Entry {
    TtalvoItemFound* item;
    size_t at;
  };
  auto& kids = Kids(node);
  std::vector<Entry> entries;
  entries.reserve(kids.size());
  for (size_t k = 0; k < kids.size(); ++k) entries.push_back({kids[k]->item, k});
  // The group rows' own sort is left out of the progress, because the estimate is made from the
  // groups' children.
  const bool countPasses = node != &root_;
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const int32_t r = CompareItems(a.item, b.item, column, countPasses);
    return desc ? r > 0 : r < 0;
  });
  std::vector<std::unique_ptr<Node>> sorted;
  sorted.reserve(kids.size());
  for (const Entry& e : entries) sorted.push_back(std::move(kids[e.at]));
  kids.swap(sorted);
  // A node whose index changed marks the level as no longer in the collection's order (the
  // indexes before the sort were the positions: Kids closed any gaps).
  for (size_t k = 0; k < kids.size(); ++k) {
    const auto at = static_cast<int32_t>(k);
    // Once set the mark stays through later sorts, until the children are made anew or the grid is
    // cleared. GetNodeByItemNoInit then searches this level by item instead of trusting positions.
    node->reordered = node->reordered || kids[k]->index != at;
    kids[k]->index = at;
  }
  node->childCount = static_cast<int32_t>(kids.size());
}

void TtalvoVirtualTree::Sort(Node* node, int32_t column, TtalvoSortDirection direction,
                             bool /*doInit*/) {
  if (FtalvoCollection == nullptr || node == nullptr) return;
  Node* target = node == &root_ ? node : Ensure(node);
  int32_t l = 0, p = -1, i = 0;
  if (target != &root_) RowAddress(target, l, p, i);
  // The collection keeps a sorted mark per group. To sort by another column or direction the marks
  // have to be reset first, as SortExpandedGroups does.
  if (target != &root_ && levels_ >= 2 && FtalvoCollection->GetSorted(l, p, i)) return;
  // In a full sort the caller has announced the start and set the estimate for all groups
  // together, so neither the counter nor the events are touched here.
  if (!FFullExpandSort) {
    FPerformedSortPasses = 0;
    if (levels_ >= 2) FEstimatedSortPasses = EstimateSortPasses(target->childCount);
    DoSortBegin(FEstimatedSortPasses);
  }
  SortFlagHold hold(*this);
  SortChildren(target, column, direction);
  if (target != &root_) FtalvoCollection->SetSorted(l, p, i, true);
  if (!FFullExpandSort) {
    if (levels_ >= 2)
      while (FPerformedSortPasses < FEstimatedSortPasses && !SortStopAsked())
        ++FPerformedSortPasses;  // filler passes: progress reaches the estimate
    DoSortEnd();
  }
  update();
}

void TtalvoVirtualTree::SortTree(int32_t column) {
  // The direction kept between calls is the one the next call for the same column will use. Column
  // 2 sorts ascending and leaves descending behind, a second call sorts descending, and another
  // column starts ascending again.
  if (column != FLastSortColumn) FSortDirection = TtalvoSortDirection::sdAscending;
  FLastSortColumn = column;
  if (FtalvoCollection != nullptr) {
    const bool wasFull = FFullExpandSort;
    FFullExpandSort = true;
    SetCancelled(kGridSortFlag, false);
    SortChildren(&root_, column, FSortDirection);
    if (levels_ >= 2)
      for (int32_t g = 0; g < RootNodeCount(); ++g) {
        Node* n = Level0NodeAtIndex(g);
        // Looked at between groups, so a stopped sort leaves the remaining groups unsorted and
        // unmarked.
        if (IsSortCancelled()) break;
        SortChildren(n, column, FSortDirection);
        // Sorted for this column: expanding it later does not sort it the other way.
        FtalvoCollection->SetSorted(0, -1, g, true);
      }
    FFullExpandSort = wasFull;
    SetCancelled(kGridSortFlag, true);
  }
  FSortDirection = FSortDirection == TtalvoSortDirection::sdAscending
                       ? TtalvoSortDirection::sdDescending
                       : TtalvoSortDirection::sdAscending;
  update();
}

void TtalvoVirtualTree::SetLastSortColumn(int32_t value) {
  // Here the direction turns before the sort, unlike in SortTree: the first call for a column
  // sorts ascending and a second call for it sorts descending.
  if (value == FLastSortColumn) {
    FSortDirection = FSortDirection == TtalvoSortDirection::sdAscending
                         ? TtalvoSortDirection::sdDescending
                         : TtalvoSortDirection::sdAscending;
  } else {
    FLastSortColumn = value;
    FSortDirection = TtalvoSortDirection::sdAscending;
  }
  FFullSortPassed = SortExpandedGroups();
}

// Counts the visible groups that have children, collapsed ones included, and adds up their
// children and estimated compares. Each group is initialised on the way, since its child count is
// unknown before.
int32_t TtalvoVirtualTree::HowManyToSort(int32_t& totalChildCount, int32_t& estSortPasses) {
  totalChildCount = 0;
  estSortPasses = 0;
  int32_t groups = 0;
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    if (!n->visible || Kids(n).empty()) continue;
    ++groups;
    totalChildCount += n->childCount;
    estSortPasses += EstimateSortPasses(n->childCount);
  }
  return groups;
}

int32_t TtalvoVirtualTree::HowManyExpandedToSort(int32_t& totalChildCount, int32_t& estSortPasses) {
  totalChildCount = 0;
  estSortPasses = 0;
  int32_t groups = 0;
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    // Collapsed groups are left out, as SetExpanded sorts them when they are opened.
    if (!n->visible || Kids(n).empty() || !n->expanded) continue;
    ++groups;
    totalChildCount += n->childCount;
    estSortPasses += EstimateSortPasses(n->childCount);
  }
  return groups;
}

bool TtalvoVirtualTree::SortExpandedGroups() {
  if (FtalvoCollection == nullptr || FLastSortColumn == -1 || levels_ < 2) return false;
  // The marks may come from another column or direction, and Sort would pass over groups that
  // still carry one.
  FtalvoCollection->ResetSortedForAll();
  int32_t total = 0, est = 0;
  if (RootNodeCount() == 0 || HowManyExpandedToSort(total, est) == 0) return false;
  FEstimatedSortPasses = est;
  // Makes the Sort calls below leave the start, the end and the estimate to this method, so a
  // listener sees one sort with one running total.
  FFullExpandSort = true;
  FPerformedSortPasses = 0;
  DoSortBegin(FEstimatedSortPasses);
  SortFlagHold hold(*this);
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    if (!n->visible || !n->expanded || Kids(n).empty()) continue;
    if (IsSortCancelled()) break;
    Sort(n, FLastSortColumn, FSortDirection, false);
  }
  // Asks the flag anew, because the last answer may be some compares old; after a stop the counter
  // is not filled up.
  RefreshSortStop();
  while (FPerformedSortPasses < FEstimatedSortPasses && !SortStopAsked()) ++FPerformedSortPasses;
  FFullExpandSort = false;
  DoSortEnd();
  return true;
}

void TtalvoVirtualTree::FullExpand(Node* node) {
  // Null and the root both mean the whole tree.
  FFullExpandSort = node == nullptr || node == &root_;
  if (FFullExpandSort && !FFullSortPassed) DoBeforeSortBegin(RootNodeCount());
  if (FFullExpandSort) {
    // With FFullExpandSort up, SetExpanded does not sort group by group; the groups are sorted
    // together below.
    for (int32_t g = 0; g < RootNodeCount(); ++g) SetExpanded(Level0NodeAtIndex(g), true);
  } else {
    SetExpanded(node, true);
  }
  // Sorts on the first full expand and remembers it. SetLastSortColumn renews the mark through its
  // own sort.
  if (!FFullSortPassed) FFullSortPassed = SortExpandedGroups();
  FFullExpandSort = false;
}

// ---- Check and filter utilities ------------------------------------------------------------

TtalvoCheckState TtalvoVirtualTree::NextCheckState(TtalvoCheckState state) {
  // A check box that shows some of its items checked (mixed) is checked by the next click.
  return state == TtalvoCheckState::csChecked ? TtalvoCheckState::csUnchecked
                                              : TtalvoCheckState::csChecked;
}

void TtalvoVirtualTree::CheckAll() {
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    SetCheckState(n, TtalvoCheckState::csChecked);
    // The second loop is needed with tri-state tracking too: PropagateDown passes over disabled
    // items, while SetCheckState does not look at that flag.
    for (int32_t k = 0; k < static_cast<int32_t>(Kids(n).size()); ++k)
      SetCheckState(ChildAt(n, k), TtalvoCheckState::csChecked);
  }
}

void TtalvoVirtualTree::UnCheckAll() {
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    SetCheckState(n, TtalvoCheckState::csUnchecked);
    for (int32_t k = 0; k < static_cast<int32_t>(Kids(n).size()); ++k)
      SetCheckState(ChildAt(n, k), TtalvoCheckState::csUnchecked);
  }
}

void TtalvoVirtualTree::InvertChecked() {
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    // Just the top rows are turned over. Items follow through tri-state tracking where it is on,
    // and a mixed group becomes checked.
    SetCheckState(n, NextCheckState(n->check));
  }
}

void TtalvoVirtualTree::VerifyCheckStates() {
  // Recomputes each tri-state group from its items and writes back those whose check differs.
  for (int32_t g = 0; g < RootNodeCount(); ++g) PropagateUp(Level0NodeAtIndex(g));
  update();
}

void TtalvoVirtualTree::InitAllNodes() {
  for (auto& n : root_.kidSlots) {
    // InitNode and not Ensure, so nodes already read are read again. The group comes first because
    // that call makes the children the inner loop walks.
    InitNode(n.get());
    for (auto& ch : Kids(n.get())) InitNode(ch.get());
  }
}

void TtalvoVirtualTree::SetGlobalCheckVirtual(TtalvoGlobalCheck pending, TtalvoGlobalCheck done) {
  TtalvoItemsFound* c = FtalvoCollection;
  if (c == nullptr) return;
  UpdateScope bracket(*this);
  // The collection stands in its pending state while the nodes are read again, and moves to the
  // final one when finish goes out of scope.
  c->SetGlobalCheck(pending);
  // The reset ends in the state asked for on every path, so the counts can be read again.
  struct Done {
    TtalvoItemsFound& list;
    TtalvoGlobalCheck state;
    ~Done() { list.SetGlobalCheck(state); }
  } finish{*c, done};
  InitAllNodes();
  // Rows the grid has not made nodes for yet (the items of groups never shown) lose their
  // altered marks too: the check applies to every row.
  for (int32_t k = 0; k < c->Count(); ++k) c->Items(k)->ResetUserAltered();
}

void TtalvoVirtualTree::CheckAllVirtual() {
  SetGlobalCheckVirtual(TtalvoGlobalCheck::chk_ResetPendingAll, TtalvoGlobalCheck::chk_All);
}

void TtalvoVirtualTree::UnCheckAllVirtual() {
  SetGlobalCheckVirtual(TtalvoGlobalCheck::chk_ResetPendingNone, TtalvoGlobalCheck::chk_None);
}

void TtalvoVirtualTree::ApplyFilterVirtual() {
  if (FtalvoCollection == nullptr) return;
  UpdateScope bracket(*this);
  // Initialising again reads every row's Visible into its node.
  InitAllNodes();
  FtalvoCollection->SetVisibleCount(static_cast<uint32_t>(VisibleNodeCount()));
  update();
}

int32_t TtalvoVirtualTree::VisibleNodeCount() {
  int32_t count = 0;
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    if (!n->visible) continue;
    // Counts visible items whether or not their group is expanded: two collapsed groups with 3 and
    // 4 visible items give 9, while VisibleRows returns 2 rows.
    ++count;
    for (int32_t k = 0; k < static_cast<int32_t>(Kids(n).size()); ++k)
      count += ChildAt(n, k)->visible ? 1 : 0;
  }
  return count;
}

// ---- Geometry ------------------------------------------------------------------------------

std::vector<TtalvoVirtualTree::Node*> TtalvoVirtualTree::VisibleRows() {
  // Lists the rows in display order from the very top; callers skip the first topRow_ of them.
  // Groups, and the children of expanded groups, are initialised on the way. The pointers are good
  // for one pass, since a deletion destroys nodes.
  std::vector<Node*> rows;
  for (int32_t g = 0; g < RootNodeCount(); ++g) {
    Node* n = Level0NodeAtIndex(g);
    if (!n->visible) continue;
    rows.push_back(n);
    if (!n->expanded) continue;
    for (int32_t k = 0; k < static_cast<int32_t>(Kids(n).size()); ++k) {
      Node* ch = ChildAt(n, k);
      if (ch->visible) rows.push_back(ch);
    }
  }
  return rows;
}

// Adds up row heights from topRow_ down. With a header of 20 and rows of 18 the third row shown is
// at 56 to 74. Rows scrolled off the top, hidden or inside a collapsed group give an empty
// rectangle; rows below the lower edge still get theirs.
TRect TtalvoVirtualTree::NodeRect(Node* node) {
  int32_t y = HeaderHeight();
  const auto rows = VisibleRows();
  for (size_t r = static_cast<size_t>(std::max(topRow_, 0)); r < rows.size(); ++r) {
    if (rows[r] == node) return {0, y, width(), y + node->height};
    y += rows[r]->height;
  }
  return {};
}

TRect TtalvoVirtualTree::CellRect(Node* node, int32_t column) {
  TRect r = NodeRect(node);
  // An empty rectangle means the row is not laid out, and it is passed on for callers to test.
  if (r.IsEmpty()) return r;
  int32_t x = 0;
  for (int32_t c = 0; c < column; ++c) x += ColumnWidth(c);
  return {x, r.top, x + ColumnWidth(column), r.bottom};
}

TtalvoVirtualTree::Node* TtalvoVirtualTree::HitNode(int y, int32_t& column, int x) {
  // The column is worked out even when no row is hit and stays -1 to the right of the last column.
  // A y inside the header or below the last row returns null.
  column = -1;
  int32_t cx = 0;
  for (int32_t c = 0; c < ColumnCount(); ++c) {
    const int32_t w = ColumnWidth(c);
    if (x >= cx && x < cx + w) column = c;
    cx += w;
  }
  int32_t top = HeaderHeight();
  const auto rows = VisibleRows();
  for (size_t r = static_cast<size_t>(std::max(topRow_, 0)); r < rows.size(); ++r) {
    // The lower edge belongs to the next row, so neighbouring rows do not both claim a pixel.
    if (y >= top && y < top + rows[r]->height) return rows[r];
    top += rows[r]->height;
  }
  return nullptr;
}

void TtalvoVirtualTree::ScrollToGroupOf(Node* node) {
  if (node == nullptr) return;
  Node* g = node->level() == 0 ? node : node->parent;
  const auto rows = VisibleRows();
  const auto it = std::find(rows.begin(), rows.end(), g);
  if (it == rows.end()) return;
  const int32_t row = static_cast<int32_t>(it - rows.begin());
  // Scrolls up when the group row lies above the first row shown; the rest of the method can only
  // scroll down.
  if (row < topRow_) topRow_ = row;
  // Keep the group row and, where room allows, its focused row on screen.
  int32_t h = HeaderHeight();
  for (int32_t r = topRow_; r < static_cast<int32_t>(rows.size()); ++r) {
    h += rows[static_cast<size_t>(r)]->height;
    if (rows[static_cast<size_t>(r)] == node) break;
  }
  // Drops rows from the top until the focused row fits, but stops at the group row. With height
  // 100, header 20 and rows of 20, a group in row 3 and its item in row 6 need 160; dropping three
  // rows makes it 100 and the group row comes first.
  while (h > height() && topRow_ < row) {
    h -= rows[static_cast<size_t>(topRow_)]->height;
    ++topRow_;
  }
}

// ---- Input ------------------------------------------------------------------------------------

void TtalvoVirtualTree::MouseDown(int x, int y, bool rightButton) {
  // GroupSelection reads this to tell a click from a key press, so it is set before anything below
  // selects a row.
  FLastUserAction = TtalvoVTLastUserAction::ivt_mouse;
  FLastUserChar = 0;
  resizingColumn_ = -1;
  headerPressColumn_ = -1;
  HideHint();
  if (!rightButton) states_ |= treestate::LeftButtonDown;
  if (!rightButton && y >= 0 && y < HeaderHeight()) {
    // A press on (or just left of) a column's right edge in the header grabs that edge; a press
    // elsewhere on a column is a header click when it is released.
    int32_t left = 0;
    for (int32_t c = 0; c < ColumnCount(); ++c) {
      const int32_t right = left + ColumnWidth(c);
      // The grab zone runs from 3 pixels before the edge to 1 after it, so an edge at 100 answers
      // to 97 through 101. Where the zones of two columns overlap the later column wins.
      if (x >= right - 3 && x <= right + 1) resizingColumn_ = c;
      if (x >= left && x < right) headerPressColumn_ = c;
      left = right;
    }
    // Grabbing an edge takes precedence, so the release after a resize is not taken for a header
    // click.
    if (resizingColumn_ >= 0) headerPressColumn_ = -1;
    hitNode_ = nullptr;
    hitColumn_ = -1;
    return;
  }
  hitRight_ = rightButton;
  // Kept for the click message, which is handled after the release and looks for an action link at
  // this place.
  lastClickPos_ = {x, y};
  hitNode_ = HitNode(y, hitColumn_, x);
  hitOnExpandButton_ = false;
  hitOnCheckBox_ = false;
  if (hitNode_ == nullptr) return;
  const int32_t indent = kIndent * (hitNode_->level() + 1);
  // The whole first indent of a group row with children acts as the expand button, at its full
  // height.
  if (hitNode_->level() == 0 && !Kids(hitNode_).empty() && x < kIndent) {
    hitOnExpandButton_ = true;
    SetExpanded(hitNode_, !hitNode_->expanded);
    return;
  }
  // Two pixels of slack on either side of the box: on level 0 it starts at 18 and answers to x
  // from 16 through 32.
  if (hitNode_->checkType != TtalvoCheckType::ctNone && x >= indent - 2 &&
      x < indent + kCheckSize + 2) {
    hitOnCheckBox_ = true;
    SetCheckState(hitNode_, NextCheckState(hitNode_->check));
    return;
  }
  if (!rightButton && ToggleHostedControl(hitNode_, hitColumn_, {x, y})) return;
  // A right click on a selected row leaves the selection alone, so a menu can act on several rows.
  if (!rightButton || !hitNode_->selected) {
    SetSelected(hitNode_, true);
    SetFocusedNode(hitNode_);
  }
}

void TtalvoVirtualTree::MouseDrag(int x) {
  if (resizingColumn_ < 0 || resizingColumn_ >= ColumnCount()) return;
  int32_t left = 0;
  for (int32_t c = 0; c < resizingColumn_; ++c) left += ColumnWidth(c);
  // The new width is the distance from the column's left edge to the pointer; SetColumnWidth holds
  // it at the minimum when the pointer goes further left.
  SetColumnWidth(resizingColumn_, x - left);
}

void TtalvoVirtualTree::MouseUp() {
  states_ &= ~treestate::LeftButtonDown;
  if (resizingColumn_ >= 0) {
    resizingColumn_ = -1;
    return;
  }
  if (headerPressColumn_ >= 0) {
    const int32_t column = headerPressColumn_;
    // Reset before the handler runs, so a handler that leads back into the grid finds no press
    // still open.
    headerPressColumn_ = -1;
    if (ColumnClickable(column) && OnHeaderClick) OnHeaderClick(this, column);
    return;
  }
  // The click is posted and not handled here, so it runs after the mouse event is over. Should the
  // row be deleted before that, DeleteNodeOnly or Clear has set hitNode_ to null and the message
  // does nothing.
  if (!hitRight_) platform::mainLoop().post(target_, kGridClickMessage);
}

int32_t TtalvoVirtualTree::ActionAt(Node* node, int32_t column, TPoint pos) {
  if (FtalvoCollection == nullptr || node == nullptr || column < 0 || column >= ColumnCount() ||
      !IsKind(columns_[static_cast<size_t>(column)].type, TtalvoCellKind::ck_ActionLink))
    return -1;
  const TRect cell = CellRect(node, column);
  const TItemRect r{cell.left, cell.top, cell.right, cell.bottom};
  // The items need a canvas to measure their text on, and a one-pixel image is enough because
  // nothing drawn there is shown.
  QImage scratch(1, 1, QImage::Format_RGB32);
  TCanvas canvas(&scratch);
  TtalvoCanvasItemAdapter ic(canvas);
  // Action rectangles are relative to the cell's top-left corner; their edges count.
  auto inside = [&](const TItemRect& a) {
    // In a cell at (100, 40) the point (112, 45) becomes (12, 5).
    const int32_t x = pos.x - r.Left, y = pos.y - r.Top;
    return x >= a.Left && x <= a.Right && y >= a.Top && y <= a.Bottom;
  };
  int32_t l = 0, p = 0, i = 0;
  RowAddress(node, l, p, i);
  if (node->item != nullptr) {
    // The first action that contains the point wins, so the order of the defined actions settles
    // overlaps.
    for (int32_t a = 0; a < node->item->DefinedActionsCount(); ++a)
      if (inside(node->item->WithinAction(ic, r, a, column))) return a;
  } else {
    for (int32_t a = 0; a < FtalvoCollection->DefinedActionsCount(); ++a)
      if (inside(FtalvoCollection->WithinAction(ic, r, l, p, i, a, column))) return a;
  }
  return -1;
}

bool TtalvoVirtualTree::ToggleHostedControl(Node* node, int32_t column, TPoint pos) {
  if (node == nullptr || node->item == nullptr || column < 0 || column >= ColumnCount() ||
      !IsKind(columns_[static_cast<size_t>(column)].type, TtalvoCellKind::ck_Control))
    return false;
  // PaintRow draws the hosted check box itself, so its clicks have to be found and passed on here
  // too.
  auto* box = dynamic_cast<TtalvoCheckBoxWNotify*>(node->item->GetExternalDataObject());
  // Only a box that painting has placed in this grid can be hit.
  if (box == nullptr || box->Parent() != controlParent_.get() || !box->Visible() || !box->Enabled())
    return false;
  const TRect row = NodeRect(node);
  // The same centring as in PaintRow: in a row of 18 the box of 13 starts 2 pixels below the top.
  // The two have to change together.
  const int32_t bx = box->BoundsRect().Left, by = row.top + (row.Height() - kCheckSize) / 2;
  if (pos.x < bx || pos.x >= bx + kCheckSize || pos.y < by || pos.y >= by + kCheckSize)
    return false;
  box->Toggle();
  update();
  return true;
}

bool TtalvoVirtualTree::OverActionLink(int x, int y) {
  int32_t column = -1;
  Node* node = HitNode(y, column, x);
  return ActionAt(node, column, {x, y}) >= 0;
}

void TtalvoVirtualTree::HandleClickMessage() {
  // Checked now and not at the release, since the grid may have changed before the message
  // arrived. A press on the check box is not excluded, so it still reports a click on its row.
  if (!SafeToClick() || FAutoSelectChildrenInProgress || FtalvoCollection == nullptr ||
      hitNode_ == nullptr || hitColumn_ < 0 || hitOnExpandButton_)
    return;
  Node* node = hitNode_;
  const int32_t action = ActionAt(node, hitColumn_, lastClickPos_);
  // An action link takes the click for itself; the ordinary click event does not follow.
  if (action >= 0) {
    FtalvoCollection->DoItemAction(node->item, action, hitColumn_);
    return;
  }
  int32_t l = 0, p = 0, i = 0;
  RowAddress(node, l, p, i);
  if (node->item != nullptr)
    node->item->DoItemClicked(hitColumn_, l, i);
  else
    FtalvoCollection->DoItemClicked(nullptr, hitColumn_, l, i);
}

bool TtalvoVirtualTree::KeyAction(int key, bool ctrl) {
  // Set before the early return and before any selection, because GroupSelection decides by these
  // two values.
  FLastUserAction = TtalvoVTLastUserAction::ivt_kbd;
  FLastUserChar = key;
  if (FtalvoCollection == nullptr) return false;
  Node* focused = focused_;
  const bool groupMode = FtalvoCollection->voDoNotDrawSelection1();
  if (key == gridkey::Enter && !ctrl && focused != nullptr) {
    // Enter selects a group's items only where selecting a group selects them and the grid
    // draws item selections itself; elsewhere it expands or collapses.
    if (!(FtalvoCollection->voAutoSelectChildren() && !groupMode)) {
      if (!Kids(focused).empty()) SetExpanded(focused, !focused->expanded);
      return true;
    }
    if (focused->expanded && !Kids(focused).empty()) {
      Node* first = ChildAt(focused, 0);
      // The first item stands for the whole group when deciding whether the items are selected.
      if (focused->selected && !first->selected) {
        GroupSelection(focused);
        return true;
      }
      if (focused->selected && first->selected) {
        // With group and items both selected, Enter takes the items out again. FLastUserChar is
        // still Enter here, so deselecting the group reaches its items; then it is set to 0, so
        // selecting the group again leaves them alone.
        SetSelected(focused, false);
        FLastUserChar = 0;
        SetSelected(focused, true);
        return true;
      }
    }
    return false;
  }
  const bool nav = key == gridkey::Home || key == gridkey::End || key == gridkey::Left ||
                   key == gridkey::Up || key == gridkey::Right || key == gridkey::Down;
  if (!nav) return false;
  if (!groupMode) {
    // Row by row outside the group-selection mode.
    const auto rows = VisibleRows();
    if (rows.empty()) return false;
    // A focused row that is missing from the visible ones gives end(), and Up and Down then start
    // at the first row.
    auto it = std::find(rows.begin(), rows.end(), focused);
    Node* next = nullptr;
    if (key == gridkey::Home) next = rows.front();
    if (key == gridkey::End) next = rows.back();
    if (key == gridkey::Down)
      next = it == rows.end() ? rows.front() : (it + 1 == rows.end() ? *it : *(it + 1));
    if (key == gridkey::Up)
      next = it == rows.end() ? rows.front() : (it == rows.begin() ? *it : *(it - 1));
    // Left collapses and Right expands the focused row, and the focus stays where it is.
    if ((key == gridkey::Left || key == gridkey::Right) && focused != nullptr)
      SetExpanded(focused, key == gridkey::Right);
    if (next != nullptr) {
      SetFocusedNode(next);
      SetSelected(next, true);
    }
    ScrollToGroupOf(focused_);
    return true;
  }
  // Without a focused row there is no group to start from; the key still counts as used.
  if (focused == nullptr) return true;
  Node* g = focused->level() == 0 ? focused : focused->parent;
  if (key == gridkey::Left || key == gridkey::Right) {
    if (!(key == gridkey::Right && g->expanded)) SetExpanded(g, !g->expanded);
  } else {
    // In this mode the keys walk from group to group, so the candidates are the visible groups and
    // an item stands for its group.
    std::vector<Node*> groups;
    for (int32_t k = 0; k < RootNodeCount(); ++k) {
      Node* n = Level0NodeAtIndex(k);
      if (n->visible) groups.push_back(n);
    }
    auto it = std::find(groups.begin(), groups.end(), g);
    Node* next = nullptr;
    if (key == gridkey::Up && it != groups.end() && it != groups.begin()) next = *(it - 1);
    if (key == gridkey::Down && it != groups.end() && it + 1 != groups.end()) next = *(it + 1);
    if (key == gridkey::Home && !groups.empty()) next = groups.front();
    if (key == gridkey::End && !groups.empty()) next = groups.back();
    if (next != nullptr) {
      if (next != focused_ && focused_ != nullptr && focused_->selected) {
        Node* old = focused_->level() == 0 ? focused_ : focused_->parent;
        // Posing as Enter lets GroupSelection reach into an expanded group, so the old group's
        // items lose their selection with it. The real key is put back directly afterwards.
        FLastUserChar = gridkey::Enter;
        SetSelected(old, false);
        FLastUserChar = key;
      }
      SetFocusedNode(next);
      // The same trick for the new group, so that its items are selected along with it.
      FLastUserChar = gridkey::Enter;
      SetSelected(next, true);
      FLastUserChar = key;
    }
  }
  ScrollToGroupOf(focused_);
  return true;
}

void TtalvoVirtualTree::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // Every button other than the right one is treated as the left one.
  MouseDown(p.x(), p.y(), event->button() == Qt::RightButton);
}

void TtalvoVirtualTree::mouseReleaseEvent(QMouseEvent* /*event*/) { MouseUp(); }

void TtalvoVirtualTree::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  // While an edge is being dragged the move goes to the resize alone, so hints, hot row and cursor
  // stay as they are.
  if (resizingColumn_ >= 0 && (event->buttons() & Qt::LeftButton) != 0) {
    MouseDrag(p.x());
    return;
  }
  int32_t column = -1;
  Node* node = HitNode(p.y(), column, p.x());
  // A hint belongs to one cell and goes as soon as the pointer is over another.
  if (!activeHint_.empty() && (node != hintNode_ || column != hintColumn_)) HideHint();
  // Repaints when the hot row changes and not on each move within it.
  if (FtalvoCollection != nullptr && FtalvoCollection->voHotTrack() && node != hotNode_) {
    hotNode_ = node;
    update();
  }
  if (column < 0)
    setCursor(Qt::ArrowCursor);
  else if (OverActionLink(p.x(), p.y()))
    setCursor(Qt::PointingHandCursor);
  else
    unsetCursor();
  QWidget::mouseMoveEvent(event);
}

bool TtalvoVirtualTree::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const QPoint p = static_cast<QHelpEvent*>(event)->pos();
    // The grid paints its hint itself, so a request that has nothing to show is ignored, and the
    // event still counts as handled here.
    if (!ShowHintAt(p.x(), p.y())) event->ignore();
    return true;
  }
  return QWidget::event(event);
}

void TtalvoVirtualTree::contextMenuEvent(QContextMenuEvent* event) {
  const QPoint p = event->pos();
  if (PopupAt(p.x(), p.y()) == nullptr) event->ignore();
}

void TtalvoVirtualTree::leaveEvent(QEvent* event) {
  HideHint();
  // No move event comes after the pointer has left, so the hot row has to be dropped here.
  if (hotNode_ != nullptr) {
    hotNode_ = nullptr;
    update();
  }
  QWidget::leaveEvent(event);
}

// ---- Hints, tooltips and pop-up menus --------------------------------------------------------

std::string TtalvoVirtualTree::HintAt(int x, int y) {
  TtalvoItemsFound* c = FtalvoCollection;
  // Without a hint column there are no hints, and no tooltips for cut-off text either.
  if (c == nullptr || !showHint_) return {};
  int32_t column = -1;
  Node* node = HitNode(y, column, x);
  if (node == nullptr || column < 0) return {};
  int32_t l = 0, p = 0, i = 0;
  RowAddress(node, l, p, i);
  if (IsKind(columns_[static_cast<size_t>(column)].type, TtalvoCellKind::ck_Hint)) {
    std::string hint =
        node->item != nullptr ? node->item->GetHintData(column) : c->GetHintData(l, p, i, column);
    // The column's own hint goes first; an empty one falls through to the tooltip.
    if (!hint.empty()) return hint;
  }
  // The tooltip: the cell's own text, when the cell is too narrow to show all of it (a single
  // space that only keeps a neighbour from spanning is no text).
  const CellTexts texts = TextsOf(node, column);
  std::string text = texts.normal;
  // Joined as the row shows it, normal text before static text: "a" and "b" become "a b".
  if (c->voShowStaticText() && !texts.staticText.empty() && texts.staticText != " ")
    text += (text.empty() || text == " " ? "" : " ") + texts.staticText;
  if (text.empty() || text == " ") return {};
  const TRect cell = CellRect(node, column);
  QImage scratch(1, 1, QImage::Format_RGB32);
  TCanvas canvas(&scratch);
  TtalvoCanvasItemAdapter ic(canvas);
  // The room runs from where the text starts to 2 pixels before the cell's right edge, the margin
  // that painting leaves as well.
  const int32_t room = cell.right - 2 - CellTextLeft(node, column, cell.left);
  return ic.TextExtent(text).cx > room ? text : std::string();
}

bool TtalvoVirtualTree::ShowHintAt(int x, int y) {
  std::string text = HintAt(x, y);
  if (text.empty()) {
    HideHint();
    return false;
  }
  activeHint_ = std::move(text);
  // Placed 18 pixels below the pointer, which PaintHint takes off again when it has to move the
  // hint above it.
  activeHintAt_ = {x, y + 18};
  // Remembers the row and column, so a move to another cell can be told from one inside this cell.
  hintNode_ = HitNode(y, hintColumn_, x);
  update();
  return true;
}

void TtalvoVirtualTree::HideHint() {
  // An early return, so that the many calls made without a hint on screen cause no repaint.
  if (activeHint_.empty()) return;
  activeHint_.clear();
  hintNode_ = nullptr;
  hintColumn_ = -1;
  update();
}

TtalvoPopupMenu* TtalvoVirtualTree::PopupMenuFor(Node* node) {
  TtalvoItemsFound* c = FtalvoCollection;
  if (c == nullptr || node == nullptr) return nullptr;
  // Items inside a group use the item menu. Group rows and the rows of a one-level list use the
  // group menu where there is one and fall back to the item menu.
  if (levels_ >= 2 && node->item != nullptr) return c->PopupMenu;
  return c->GroupMenu != nullptr ? c->GroupMenu : c->PopupMenu;
}

QMenu* TtalvoVirtualTree::PopupAt(int x, int y) {
  int32_t column = -1;
  Node* node = HitNode(y, column, x);
  if (node == nullptr) return nullptr;
  // The right click selects its row first.
  if (!node->selected) {
    SetSelected(node, true);
    SetFocusedNode(node);
  }
  TtalvoPopupMenu* menu = PopupMenuFor(node);
  if (menu == nullptr || menu->Items.empty()) return nullptr;
  HideHint();
  // Replaces the menu of the last right click, which is kept until then because popup() does not
  // wait for it to close.
  popup_ = std::make_unique<QMenu>(this);
  for (const TtalvoMenuItem& entry : menu->Items) {
    if (entry.Caption == "-") {
      popup_->addSeparator();
      continue;
    }
    QAction* action = popup_->addAction(QString::fromStdString(entry.Caption));
    action->setEnabled(entry.Enabled);
    // The handler is captured by copy, so the open menu does not depend on the collection's list
    // of entries staying as it is.
    QObject::connect(action, &QAction::triggered, this, [run = entry.OnClick] {
      if (run) run();
    });
  }
  // Set before the menu opens and cleared by aboutToHide; SafeToInvalidate reports false in
  // between.
  states_ |= treestate::PopupMenuShown;
  QObject::connect(popup_.get(), &QMenu::aboutToHide, this,
                   [this] { states_ &= ~treestate::PopupMenuShown; });
  popup_->popup(mapToGlobal(QPoint(x, y)));
  return popup_.get();
}

// ---- Update bracket, states and guards ---------------------------------------------------------

void TtalvoVirtualTree::BeginUpdate() { ++updateCount_; }

void TtalvoVirtualTree::EndUpdate() {
  // An end without a begin is ignored, so the count cannot turn negative. Nested brackets repaint
  // when the outermost one closes.
  if (updateCount_ == 0) return;
  if (--updateCount_ == 0) update();
}

TtalvoTreeStates TtalvoVirtualTree::States() const {
  // Updating is worked out from the bracket count, so opening and closing brackets does not have
  // to keep a bit in states_ right.
  return states_ | (updateCount_ > 0 ? treestate::Updating : 0);
}

bool TtalvoVirtualTree::SafeToUpdateActions() const {
  using namespace treestate;
  constexpr TtalvoTreeStates unsafe =
      ChangePending | Collapsing | ToggleFocusedSelection | ClearPending | DrawSelPending |
      DrawSelecting | Expanding | LeftButtonDown | MouseCheckPending | Painting | Scrolling |
      ScrollPending | UpdateHiddenChildrenNeeded | treestate::Updating | Validating | WheelPanning |
      WheelScrolling | WindowCreating;
  // True when none of the states above is set. A held left button, an open update bracket and
  // painting all count against it, so this is the strictest of the three tests.
  return (States() & unsafe) == 0;
}

bool TtalvoVirtualTree::SafeToInvalidate() const {
  using namespace treestate;
  constexpr TtalvoTreeStates unsafe = PopupMenuShown | Scrolling | ScrollPending | Validating |
                                      WheelPanning | WheelScrolling | WindowCreating;
  // Adds the open menu but leaves out Updating and Painting, so hosted controls may be repainted
  // inside an update bracket.
  return (States() & unsafe) == 0;
}

bool TtalvoVirtualTree::SafeToClick() const {
  using namespace treestate;
  constexpr TtalvoTreeStates unsafe = Collapsing | Expanding | Scrolling | ScrollPending |
                                      Validating | WheelPanning | WheelScrolling | WindowCreating;
  // LeftButtonDown and Updating are missing on purpose from this set's point of view: a click
  // message is still handled inside an open bracket or while the button is down again.
  return (States() & unsafe) == 0;
}

void TtalvoVirtualTree::InvalidateNode(Node* node) {
  if (node == nullptr || node == &root_) return;
  // Hosted controls are repainted through the collection, as updating the row's rectangle alone
  // would not tell it.
  if (FtalvoCollection != nullptr && anyControlColumn_ && SafeToInvalidate()) {
    int32_t l = 0, p = 0, i = 0;
    RowAddress(node, l, p, i);
    FtalvoCollection->RepaintControl(l, p, i);
  }
  const TRect r = NodeRect(node);
  // A row that is not laid out has an empty rectangle and needs no repaint.
  if (!r.IsEmpty()) update(QRect(r.left, r.top, r.Width(), r.Height()));
}

void TtalvoVirtualTree::keyPressEvent(QKeyEvent* event) {
  int key = event->key();
  // Qt reports the Enter key of the number pad under a code of its own; both are treated alike.
  if (key == Qt::Key_Enter) key = gridkey::Enter;
  if (!KeyAction(key, (event->modifiers() & Qt::ControlModifier) != 0))
    QWidget::keyPressEvent(event);
}

// ---- Painting ----------------------------------------------------------------------------------

TtalvoVirtualTree::CellTexts TtalvoVirtualTree::TextsOf(Node* node, int32_t column) {
  // Reads the column without a range check, so callers have to pass a valid one, as CellText,
  // HintAt and PaintRow do. The node should be initialised, since its item decides where the text
  // comes from.
  TtalvoItemsFound* c = FtalvoCollection;
  const TtalvoCellKindSet type = columns_[static_cast<size_t>(column)].type;
  int32_t l = 0, p = 0, i = 0;
  RowAddress(node, l, p, i);
  auto rowText = [&] {
    return node->item != nullptr ? node->item->GetTextData(column)
                                 : c->GetTextItem(l, p, i, column);
  };
  // A column that shows no text: a single space keeps the text of the column before it from
  // spanning over an item row's cell (with spanning), or over a drawn or hosting cell (without).
  auto filler = [&] {
    const bool span = c->voAutoSpanColumns();
    const bool drawn =
        IsKind(type, TtalvoCellKind::ck_Draw) || IsKind(type, TtalvoCellKind::ck_Control);
    return (node->item != nullptr && span) || (!span && drawn) ? std::string(" ") : std::string();
  };
  CellTexts t;
  if (IsKind(type, TtalvoCellKind::ck_Text)) {
    // Under hot tracking a text column's text is static text: only hot text follows the mouse.
    // It is shown once, as one kind or the other.
    (c->voHotTrack() ? t.staticText : t.normal) = rowText();
  } else if (IsKind(type, TtalvoCellKind::ck_HotText)) {
    t.normal = rowText();
  } else {
    // The filler goes into both kinds, so neither the normal nor the static text looks empty where
    // a neighbour must not span. Painting and hints treat a single space as no text.
    t.normal = filler();
    t.staticText = t.normal;
  }
  return t;
}

std::string TtalvoVirtualTree::CellText(Node* node, int32_t column, bool staticKind) {
  if (FtalvoCollection == nullptr || node == nullptr || node == &root_ || column < 0 ||
      column >= ColumnCount())
    return {};
  // Read first, because an unread node has no item yet and its text would be asked for as that of
  // a group row.
  Ensure(node);
  CellTexts t = TextsOf(node, column);
  return staticKind ? t.staticText : t.normal;
}

int32_t TtalvoVirtualTree::PaintImages(TCanvas& canvas, Node* node, int32_t column, int32_t x,
                                       const TRect& cell) {
  // Returns the x where the text starts: the one passed in when nothing is drawn, otherwise a
  // place behind the images.
  if (!IsKind(columns_[static_cast<size_t>(column)].type, TtalvoCellKind::ck_Image) ||
      canvas.Target() == nullptr)
    return x;
  int32_t l = 0, p = 0, i = 0;
  RowAddress(node, l, p, i);
  auto draw = [&](const IItemImageList* images, int32_t listNo) {
    if (images == nullptr) return;
    const int32_t w = images->Width(), h = images->Height();
    // A list taller than the row holds pictures, not state marks (the found-file list hands on
    // the large system icons as its state images): no state image from it.
    if (w <= 0 || h <= 0 || (listNo == 1 && h > cell.Height())) return;
    const int32_t index = node->item != nullptr
                              ? node->item->GetImageIndex(column, listNo)
                              : FtalvoCollection->GetImageIndex(l, p, i, column, listNo);
    std::vector<uint32_t> pixels;
    // The picture below reads w * h pixels straight from the vector, so a list that delivers
    // another number is passed over.
    if (index < 0 || !images->GetImage(index, pixels) ||
        pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h))
      return;
    // The QImage uses the vector's memory without copying it, so pixels has to live until the
    // drawing is done.
    const QImage picture(reinterpret_cast<const uchar*>(pixels.data()), w, h,
                         QImage::Format_ARGB32);
    QPainter painter(canvas.Target());
    painter.setClipRect(cell.left, cell.top, cell.Width(), cell.Height());
    // Centred at alignment 50: an image of 16 in a cell of 40 starts (40 - 16) * 50 / 100 = 12
    // pixels down. The clip keeps a larger one inside its cell.
    painter.drawImage(x, cell.top + (cell.Height() - h) * node->alignment / 100, picture);
    x += w + 2;
  };
  // The state image stands before the normal one.
  draw(stateImages_, 1);
  draw(images_, 0);
  return x;
}

void TtalvoVirtualTree::PaintRow(TCanvas& canvas, Node* node, const TRect& r) {
  // Paints one row in layers: background, then per column the expand button, check box, images,
  // text and the item's own drawing, and the frames last so that nothing covers them. r spans the
  // image's width, and the node has been initialised by VisibleRows.
  TtalvoItemsFound* c = FtalvoCollection;
  const bool groupMode = c->voDoNotDrawSelection1();
  const bool focusedGrid = hasFocus();
  const bool isItemRow = node->item != nullptr && levels_ >= 2;
  TColor back = clWindow;
  // Without group mode a selected row is filled. In group mode the strong fill goes to group rows,
  // while selected items get the pale one below and a frame at the end.
  if (node->selected && !(groupMode && isItemRow))
    back = groupMode ? (focusedGrid ? tcolor(0xC56A31) : tcolor(0xD8E9EC))
                     : (focusedGrid ? clHighlight : clBtnFace);
  if (groupMode && isItemRow && node->selected)
    back = focusedGrid ? tcolor(0xFAF0E9) : tcolor(0xD8E9EC);
  TtalvoCanvasItemAdapter ic(canvas);
  int32_t l = 0, p = 0, i = 0;
  RowAddress(node, l, p, i);
  // The item, or the collection for a group row, may change the background or paint it itself.
  // Group mode does not ask, so its colours stand.
  if (!groupMode) {
    bool painted = false;
    TColor returned = back;
    if (node->item != nullptr)
      node->item->BeforeDrawItem(ic, true, back, painted, returned);
    else
      c->BeforeDrawItem(l, p, i, ic, true, back, painted, returned);
    back = returned;
    // clNone skips the fill below, which would wipe out what has just been painted.
    if (painted) back = clNone;
  }
  if (back != clNone) {
    canvas.Brush.Style = TBrushStyle::bsSolid;
    canvas.Brush.Color = back;
    canvas.FillRect(r);
  }
  const bool selectedText = node->selected && !(groupMode && isItemRow) && focusedGrid;
  // The expand button, the check box and the images sit at the row's vertical alignment.
  auto alignedTop = [&](int size) { return r.top + (r.Height() - size) * node->alignment / 100; };
  // The texts of the whole row are fetched before any cell is drawn, because spanning looks ahead
  // at the columns to the right.
  std::vector<CellTexts> texts;
  texts.reserve(static_cast<size_t>(ColumnCount()));
  for (int32_t col = 0; col < ColumnCount(); ++col) texts.push_back(TextsOf(node, col));
  int32_t x = 0;
  for (int32_t col = 0; col < ColumnCount(); ++col) {
    const int32_t w = ColumnWidth(col);
    TRect cell{x, r.top, x + w, r.bottom};
    const TtalvoCellKindSet type = columns_[static_cast<size_t>(col)].type;
    int32_t textLeft = cell.left + 2;
    if (col == 0) {
      const int32_t indent = kIndent * l;
      if (l == 0 && !Kids(node).empty() && c->voShowRoot()) {
        // The expand button.
        const int bx = 4, by = alignedTop(9);
        canvas.Brush.Style = TBrushStyle::bsSolid;
        canvas.Pen.Color = tcolor(0x808080);
        canvas.Brush.Color = clWhite;
        canvas.Rectangle(bx, by, bx + 9, by + 9);
        canvas.Pen.Color = clBlack;
        canvas.MoveTo(bx + 2, by + 4);
        canvas.LineTo(bx + 7, by + 4);
        // The horizontal stroke drawn above makes a minus; a collapsed group gets the vertical one
        // too and shows a plus.
        if (!node->expanded) {
          canvas.MoveTo(bx + 4, by + 2);
          canvas.LineTo(bx + 4, by + 7);
        }
      }
      textLeft = CellTextLeft(node, col, cell.left);
      if (node->checkType != TtalvoCheckType::ctNone && c->voCheckSupport()) {
        const int cx = cell.left + kIndent + indent, cy = alignedTop(kCheckSize);
        canvas.Pen.Color = tcolor(0x1C5180);
        canvas.Brush.Style = TBrushStyle::bsSolid;
        canvas.Brush.Color = node->disabled ? clBtnFace : clWhite;
        canvas.Rectangle(cx, cy, cx + kCheckSize, cy + kCheckSize);
        if (node->check == TtalvoCheckState::csChecked) {
          canvas.Pen.Color = tcolor(0x21A121);
          // Drawn twice, one pixel apart, to make the tick two pixels thick.
          for (int d = 0; d < 2; ++d) {
            canvas.MoveTo(cx + 3, cy + 5 + d);
            canvas.LineTo(cx + 5, cy + 7 + d);
            canvas.LineTo(cx + 10, cy + 2 + d);
          }
        } else if (node->check == TtalvoCheckState::csMixed) {
          canvas.Brush.Color = tcolor(0x21A121);
          // Leaves 3 pixels free on each side, so mixed shows as a square of 7 in the box of 13.
          canvas.FillRect({cx + 3, cy + 3, cx + kCheckSize - 3, cy + kCheckSize - 3});
        }
      }
    }
    textLeft = PaintImages(canvas, node, col, textLeft, cell);
    // Kept as a function because it runs twice per cell: the hot underline and a customised font
    // must not carry over to the next text.
    auto setFont = [&] {
      if (IsKind(type, TtalvoCellKind::ck_Font)) {
        c->SetDrawingAsUnfocused(!focusedGrid);
        ic.Font().Color = selectedText ? kItemHighlightText : clWindowText;
        if (node->item != nullptr)
          node->item->CustomizeFont(ic, col);
        else
          c->CustomizeFont(l, p, i, ic, col);
      } else {
        ic.Font() = TItemFont{};
        ic.Font().Color = selectedText ? kItemHighlightText : clWindowText;
      }
    };
    setFont();
    const CellTexts& t = texts[static_cast<size_t>(col)];
    // With spanning, text runs on over the columns to its right that show no text at all.
    int32_t textRight = cell.right - 2;
    if (c->voAutoSpanColumns() && !t.normal.empty() && t.normal != " ") {
      // The run stops at the first text that is not empty, a filler space included. If columns 1
      // and 2 are empty and column 3 holds " ", the text of column 0 gets the widths of 1 and 2 as
      // well.
      for (int32_t next = col + 1;
           next < ColumnCount() && texts[static_cast<size_t>(next)].normal.empty(); ++next)
        textRight += ColumnWidth(next);
    }
    int32_t normalRight = textLeft;
    if (!t.normal.empty() && t.normal != " ") {
      if (c->voHotTrack() && node == hotNode_)
        ic.Font().Style = static_cast<uint8_t>(ic.Font().Style | fontstyle::Underline);
      TItemRect tr{textLeft, r.top, textRight, r.bottom};
      ic.DrawText(t.normal, tr, drawtext::SingleLine | drawtext::VCenter);
      normalRight = textLeft + ic.TextExtent(t.normal).cx;
      // Puts the cell's font back, as the static text after this would otherwise inherit the
      // underline of a hot row.
      setFont();
    }
    if (c->voShowStaticText() && !t.staticText.empty() && t.staticText != " ") {
      // Static text stands after the normal text, in the cell's font (never hot).
      const int32_t left = normalRight > textLeft ? normalRight + 4 : textLeft;
      TItemRect tr{left, r.top, textRight, r.bottom};
      ic.DrawText(t.staticText, tr, drawtext::SingleLine | drawtext::VCenter);
    }
    const TItemRect itemRect{cell.left, cell.top, cell.right, cell.bottom};
    const TItemRect textRect{textLeft, cell.top, cell.right, cell.bottom};
    if (IsKind(type, TtalvoCellKind::ck_Draw)) {
      // Told before drawing, so the item can choose its colours. In group mode an item row is
      // drawn as unfocused even when the grid has the focus, because it is not filled with the
      // strong colour.
      c->SetDrawingAsUnfocused(!focusedGrid || (groupMode && isItemRow));
      if (node->item != nullptr) {
        // The item learns its shown position, which after a sort can differ from its place in the
        // collection.
        node->item->SetVisualIndex(node->index);
        node->item->DrawItem(ic, itemRect, textRect, true, col);
      } else {
        c->DrawItem(l, p, i, ic, itemRect, textRect, true, col);
      }
    }
    if (IsKind(type, TtalvoCellKind::ck_Control) && node->item != nullptr) {
      // The item lays out its control in these rectangles, so this comes before BoundsRect is read
      // below.
      node->item->UpdateSize(itemRect, textRect, true);
      // Having this parent marks the control as placed by painting; ToggleHostedControl ignores a
      // box without it.
      node->item->SetParentForControl(controlParent_.get());
      // The hosted check box is drawn where the item laid it out (greyed while disabled).
      if (TtalvoHostedControl* ctl = node->item->GetExternalDataObject();
          ctl != nullptr && ctl->Visible()) {
        const TItemRect b = ctl->BoundsRect();
        const int bx = b.Left, by = r.top + (r.Height() - kCheckSize) / 2;
        canvas.Pen.Color = ctl->Enabled() ? tcolor(0x1C5180) : clBtnShadow;
        canvas.Brush.Style = TBrushStyle::bsSolid;
        canvas.Brush.Color = ctl->Enabled() ? clWhite : clBtnFace;
        canvas.Rectangle(bx, by, bx + kCheckSize, by + kCheckSize);
        // The checked state comes from the item's value as text, not from the control.
        if (VarToStr(node->item->GetExternalObjectProp()) == "True") {
          canvas.Pen.Color = ctl->Enabled() ? tcolor(0x21A121) : clBtnShadow;
          for (int d = 0; d < 2; ++d) {
            canvas.MoveTo(bx + 3, by + 5 + d);
            canvas.LineTo(bx + 5, by + 7 + d);
            canvas.LineTo(bx + 10, by + 2 + d);
          }
        }
      }
    }
    x += w;
  }
  if (groupMode) {
    // Group-selection mode frames item rows instead of filling them.
    canvas.Brush.Style = TBrushStyle::bsSolid;
    // A selected item gets a frame in the group's colour; the others get lines that tie them to
    // the group row, down at x = 9 and along the bottom.
    if (isItemRow && node->selected) {
      canvas.Brush.Color = focusedGrid ? tcolor(0xC56A31) : tcolor(0xC8D0D4);
      canvas.FrameRect(r);
    } else if (isItemRow) {
      canvas.Pen.Color = clScrollBar;
      canvas.MoveTo(kIndent / 2, r.top);
      canvas.LineTo(kIndent / 2, r.bottom - 3);
      canvas.LineTo(r.right, r.bottom - 3);
      canvas.LineTo(r.right, r.top);
    } else if (node->selected && !focusedGrid) {
      canvas.Brush.Color = tcolor(0xC8D0D4);
      // For an expanded group the frame reaches one pixel further down, into the first row below
      // it.
      canvas.FrameRect({r.left, r.top, r.right, r.bottom + (node->expanded ? 1 : 0)});
    }
  }
  if (node == focused_ && focusedGrid && !c->voHideFocusRect() && !groupMode) {
    canvas.Brush.Color = tcolor(0x808080);
    canvas.FrameRect(r);
  }
}

void TtalvoVirtualTree::PaintHint(TCanvas& canvas) {
  // Drawn into the same image as the rows and not in a window of its own, so the grid has to clip
  // and place it itself.
  if (activeHint_.empty()) return;
  TtalvoCanvasItemAdapter ic(canvas);
  ic.Font() = TItemFont{};
  ic.Font().Color = clInfoText;
  const TItemSize size = ic.TextExtent(activeHint_);
  const int w = size.cx + 8, h = size.cy + 4;
  // The hint window stays inside the grid.
  const int x = std::clamp(activeHintAt_.x, 0, std::max(width() - w, 0));
  // When it would cross the lower edge the hint moves above the pointer. In a grid 200 high with
  // the pointer at 190 the hint is due at 208; with a height of 17 it goes to 208 - 18 - 17 = 173
  // and ends at the pointer.
  const int y =
      activeHintAt_.y + h > height() ? std::max(activeHintAt_.y - 18 - h, 0) : activeHintAt_.y;
  canvas.Brush.Style = TBrushStyle::bsSolid;
  canvas.Brush.Color = clInfoBk;
  canvas.Pen.Color = clInfoText;
  canvas.Rectangle(x, y, x + w, y + h);
  TItemRect tr{x + 4, y + 2, x + w - 2, y + h - 2};
  ic.DrawText(activeHint_, tr, drawtext::SingleLine | drawtext::VCenter);
}

QImage TtalvoVirtualTree::PaintToImage() {
  StateScope painting(*this, treestate::Painting);
  // At least one pixel each way, because a QImage without a size cannot be painted on.
  QImage image(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
  TCanvas canvas(&image);
  canvas.Brush.Color = clWindow;
  canvas.FillRect({0, 0, image.width(), image.height()});
  // Without a collection the blank background is the whole picture; PaintRow relies on having one.
  if (FtalvoCollection == nullptr) return image;
  const int32_t hh = HeaderHeight();
  if (hh > 0) {
    int32_t x = 0;
    for (int32_t c = 0; c < ColumnCount(); ++c) {
      const int32_t w = ColumnWidth(c);
      canvas.Brush.Style = TBrushStyle::bsSolid;
      canvas.Brush.Color = clBtnFace;
      canvas.FillRect({x, 0, x + w, hh});
      canvas.Pen.Color = clBtnShadow;
      canvas.MoveTo(x, hh - 1);
      canvas.LineTo(x + w, hh - 1);
      canvas.MoveTo(x + w - 1, 2);
      canvas.LineTo(x + w - 1, hh - 2);
      TRect tr{x + 4, 0, x + w - 4, hh};
      canvas.Brush.Style = TBrushStyle::bsClear;
      canvas.Font.SetColor(clBtnText);
      std::string name = columns_[static_cast<size_t>(c)].name;
      // The sorted column shows its direction after the name, " v" for ascending and " ^" for
      // descending.
      if (c == FLastSortColumn)
        name += FSortDirection == TtalvoSortDirection::sdAscending ? " v" : " ^";
      canvas.DrawText(name, tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      x += w;
    }
  }
  int32_t y = hh;
  const auto rows = VisibleRows();
  // Starts at the first row scrolled into view and ends with the one that reaches the lower edge;
  // rows further down are not drawn.
  for (size_t r = static_cast<size_t>(std::max(topRow_, 0)); r < rows.size() && y < image.height();
       ++r) {
    Node* n = rows[r];
    PaintRow(canvas, n, {0, y, image.width(), y + n->height});
    y += n->height;
  }
  // Painted last so that it lies over the rows.
  PaintHint(canvas);
  return image;
}

void TtalvoVirtualTree::paintEvent(QPaintEvent* /*event*/) {
  // The whole grid is built off screen and copied in one step, which avoids flicker and gives the
  // same picture as PaintToImage called from elsewhere.
  const QImage image = PaintToImage();
  QPainter painter(this);
  painter.drawImage(0, 0, image);
}

}  // namespace nimbrel
