/*
 * Lets a list row own a check box shown in a grid cell, and answers level-based item queries for a
 * list that has one level. A row builds its control in Created, and an accepted toggle travels
 * from the box through OnContentChange to the row's DoItemChanged. Row and box point at each
 * other, so whichever goes first must cut the link: the row clears the box's callbacks, or the box
 * makes the row release it. The list methods look items up through Row, which turns an index out
 * of range into null.
 */
#include "tools/common/talvoExtendedCollections.h"

#include <chrono>

#include "platform/text.h"

namespace nimbrel {

namespace {
// A function-local static is built on first use, so setting the source during static
// initialisation works too.
TTickSource& tickSource() {
  static TTickSource source;
  return source;
}
}  // namespace

void SetTickSource(TTickSource source) { tickSource() = std::move(source); }

uint32_t CurrentTickCount() {
  // An empty source tests false, so setting an empty one brings the steady clock back.
  if (tickSource()) return tickSource()();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days. Compare two counts by
  // unsigned subtraction, not with less-than.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
}

TtalvoHostedControl::~TtalvoHostedControl() = default;

// The size is taken before bounds_ is overwritten: a box at {0, 0, 20, 20} moved to top 5, left 40
// becomes {40, 5, 60, 25}.
void TtalvoHostedControl::SetTopLeft(int32_t top, int32_t left) {
  int32_t w = bounds_.Right - bounds_.Left;
  int32_t h = bounds_.Bottom - bounds_.Top;
  bounds_ = {left, top, left + w, top + h};
}

// Announces the end while the members still exist. A virtual call in a destructor does not reach a
// derived override, so this class's DoBeforeDestruction runs here.
TtalvoCheckBoxWNotify::~TtalvoCheckBoxWNotify() { DoBeforeDestruction(); }

void TtalvoCheckBoxWNotify::Toggle() {
  if (!Enabled()) return;
  if (DelayForClick()) {
    uint32_t now = CurrentTickCount();
    // everToggled_ lets the first toggle through even when the counter is still below 500. The
    // unsigned difference survives a wrap: from 0xFFFFFF00 to 0x00000100 is 512 ms, which is
    // accepted. A refused toggle leaves lastTickCount_ alone, so repeated attempts do not extend
    // the delay.
    if (everToggled_ && now - lastTickCount_ <= 500) return;
    lastTickCount_ = now;
    everToggled_ = true;
  }
  checked_ = !checked_;
  DoContentChange();
}

void TtalvoCheckBoxWNotify::Click() {
  // Reads the time of the last accepted toggle but does not record its own, so clicks alone never
  // start a delay.
  if (DelayForClick() && everToggled_ && CurrentTickCount() - lastTickCount_ <= 500) return;
  if (OnClick) OnClick();
}

void TtalvoCheckBoxWNotify::DoContentChange() {
  if (OnContentChange) OnContentChange();
}

void TtalvoCheckBoxWNotify::DoBeforeDestruction() {
  if (OnBeforeDestruction) OnBeforeDestruction(this);
}

TtalvoVariant TtalvoCheckBoxWNotify::GetPropValue(const std::string& name) {
  if (platform::iequals(name, "Checked")) return std::string(checked_ ? "True" : "False");
  return {};
}

// Writes checked_ directly and does not call DoContentChange, so a value set by program is not
// reported back to the row as a user's change. Text other than "True", in whatever case, unchecks
// the box.
void TtalvoCheckBoxWNotify::SetPropValue(const std::string& name, const TtalvoVariant& value) {
  if (!platform::iequals(name, "Checked")) return;
  if (const auto* b = std::get_if<bool>(&value)) {
    checked_ = *b;
  } else {
    checked_ = platform::iequals(VarToStr(value), "True");
  }
}

// ---- TtalvoExtendedItem ---------------------------------------------------------------------

void TtalvoExtendedItem::Created() {
  FControl.reset();
  // -1 marks the margin as not yet computed; UpdateSize fills it in.
  FControlMargin = -1;
  auto* c = Collection();
  if (c == nullptr || !c->GetDefaultControlSupport()) return;
  for (int32_t col = 0; col < c->GetColumnCount(); ++col) {
    // The first column with the control kind decides; the loop stops there, so a row hosts at most
    // one control.
    if (!HasCellKind(c->GetColumnType(col), TtalvoCellKind::ck_Control)) continue;
    FControl = GetControlClass();
    if (auto* box = dynamic_cast<TtalvoCheckBoxWNotify*>(FControl.get())) {
      box->OnContentChange = [this] { DoItemChanged(); };
      // Runs inside the box's destructor. Releasing without deleting keeps the unique_ptr from
      // destroying the same box twice.
      box->OnBeforeDestruction = [this](TtalvoCheckBoxWNotify*) {
        (void)FControl.release();  // the control is going away on its own
      };
    }
    break;
  }
}

std::unique_ptr<TtalvoHostedControl> TtalvoExtendedItem::GetControlClass() {
  if (GetDelayedControl()) return std::make_unique<TtalvoCheckBoxWNotifyDelay>();
  return std::make_unique<TtalvoCheckBoxWNotify>();
}

// Both callbacks capture the row, so they are cleared before the box is destroyed; its destructor
// then has nothing to call back.
void TtalvoExtendedItem::ReleaseControl() {
  if (!FControl) return;
  if (auto* box = dynamic_cast<TtalvoCheckBoxWNotify*>(FControl.get())) {
    box->OnContentChange = nullptr;
    box->OnBeforeDestruction = nullptr;
  }
  FControl.reset();
}

TtalvoExtendedItem::~TtalvoExtendedItem() { ReleaseControl(); }

void TtalvoExtendedItem::FreeControlFromOutside() {
  if (!FControl) return;
  // Other kinds of control have no OnBeforeDestruction to make the row let go, so the row's own
  // pointer does the deleting.
  if (dynamic_cast<TtalvoCheckBoxWNotify*>(FControl.get()) == nullptr) {
    FControl.reset();
    return;
  }
  // A check box announces its end through OnBeforeDestruction, which makes the row let go.
  TtalvoHostedControl* raw = FControl.get();
  delete raw;  // NOLINT(cppcoreguidelines-owning-memory): a form freeing the control it parents
}

TtalvoVariant TtalvoExtendedItem::GetExternalObjectProp() {
  if (!FControl) return {};
  return FControl->GetPropValue(GetControlValueProperty());
}

void TtalvoExtendedItem::SetExternalObjectProp(const TtalvoVariant& value) {
  if (FControl) FControl->SetPropValue(GetControlValueProperty(), value);
}

TtalvoControlParent* TtalvoExtendedItem::GetParentForControl() {
  return FControl ? FControl->Parent() : nullptr;
}

void TtalvoExtendedItem::SetParentForControl(TtalvoControlParent* value) {
  if (FControl && FControl->Parent() != value) FControl->SetParent(value);
}

void TtalvoExtendedItem::UpdateSize(const TItemRect& itemRect, const TItemRect& /*textRect*/,
                                    bool /*fullWidth*/) {
  if (!FControl) return;
  TItemRect r = itemRect;
  r.Top += 1;
  r.Bottom -= 1;
  // Computed once and then kept, so the control stays at the same distance from the left edge when
  // the column is resized. For a cell from 100 to 180 the margin is 80 / 2 - 10 = 30, which puts a
  // 20-pixel box at 130 to 150, centred.
  if (FControlMargin == -1) FControlMargin = (r.Right - r.Left) / 2 - 10;
  // Hides the box once the cell ends before its middle: with left 100 and margin 30 it shows while
  // Right is at least 140.
  FControl->SetVisible(r.Left + FControlMargin + 10 <= r.Right);
  r.Left += FControlMargin;
  if (GetStretchControl()) {
    FControl->SetBounds(r);
  } else {
    // Without stretching only the position changes; stretching would run the control from the
    // margin to the cell's right edge.
    FControl->SetTopLeft(r.Top, r.Left);
  }
}

void TtalvoExtendedItem::RepaintControl() {
  if (FControl) FControl->Repaint();
}

void TtalvoExtendedItem::HideControl() {
  if (FControl && FControl->Parent() != nullptr) FControl->Hide();
}

void TtalvoExtendedItem::ResetParentForControl() {
  if (FControl && FControl->Parent() != nullptr) FControl->SetParent(nullptr);
}

// ---- TtalvoExtendedItems --------------------------------------------------------------------

TtalvoItemFound* TtalvoExtendedItems::Row(int32_t index) {
  if (index < 0 || index >= Count()) return nullptr;
  return Items(index);
}

TtalvoItemFound* TtalvoExtendedItems::GetItemByGroup(int32_t /*groupId*/, int32_t index) {
  return Row(index);
}

TtalvoItemFound* TtalvoExtendedItems::ItemByVisualPos(int32_t level, int32_t /*indexParent*/,
                                                      int32_t index) {
  return level == 0 ? Row(index) : nullptr;
}

std::string TtalvoExtendedItems::GetTextItem(int32_t level, int32_t /*indexParent*/, int32_t index,
                                             int32_t column) {
  // No row is touched while the list is updating; the cell reads as empty text.
  if (Updating() || level != 0) return {};
  auto* item = Row(index);
  return item ? item->GetTextData(column) : std::string();
}

bool TtalvoExtendedItems::GetChecked(int32_t /*level*/, int32_t /*indexParent*/, int32_t index) {
  auto* item = Row(index);
  // A missing row counts as checked, whereas GetSelected and GetFocused answer false for one.
  return item == nullptr || item->GetChecked();
}

void TtalvoExtendedItems::SetChecked(int32_t /*level*/, int32_t /*indexParent*/, int32_t index,
                                     bool value) {
  if (index == -1) return;
  if (auto* item = Row(index)) item->SetChecked(value);
}

bool TtalvoExtendedItems::GetSelected(int32_t /*level*/, int32_t /*indexParent*/, int32_t index) {
  auto* item = Row(index);
  return item != nullptr && item->GetSelected();
}

void TtalvoExtendedItems::SetSelected(int32_t /*level*/, int32_t /*indexParent*/, int32_t index,
                                      bool value) {
  if (auto* item = Row(index)) item->SetSelected(value);
}

bool TtalvoExtendedItems::GetFocused(int32_t level, int32_t /*indexParent*/, int32_t index) {
  auto* item = level == 0 ? Row(index) : nullptr;
  return item != nullptr && item->Focused();
}

void TtalvoExtendedItems::SetFocused(int32_t level, int32_t /*indexParent*/, int32_t index,
                                     bool value) {
  if (index == -1 || level != 0) return;
  if (auto* item = Row(index)) item->SetFocused(value);
}

void TtalvoExtendedItems::DeleteItem(int32_t level, int32_t /*indexParent*/, int32_t index) {
  // Row serves as the range check here, so Delete is reached only with a valid index.
  if (level == 0 && Row(index) != nullptr) Delete(index);
}

void TtalvoExtendedItems::ResetUserAltered(int32_t level, int32_t indexParent, int32_t index) {
  if (level != 0) {
    TtalvoItemsFound::ResetUserAltered(level, indexParent, index);
    return;
  }
  if (auto* item = Row(index)) item->ResetUserAltered();
}

void TtalvoExtendedItems::CustomizeFont(int32_t level, int32_t indexParent, int32_t index,
                                        IItemCanvas& canvas, int32_t column) {
  if (level != 0) {
    TtalvoItemsFound::CustomizeFont(level, indexParent, index, canvas, column);
    return;
  }
  if (Updating()) return;
  auto* item = Row(index);
  if (item == nullptr) return;
  // Set before the row's own CustomizeFont, so the row has the last word on the colour.
  if (item->GetSelected() && !DrawingAsUnfocused()) canvas.Font().Color = kItemHighlight;
  item->CustomizeFont(canvas, column);
}

}  // namespace nimbrel
