// Flat result lists whose rows may host a check-box control in a grid cell. The controls here
// are headless models (state, bounds, parent, visibility); the grid view shows them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/common/talvoBaseCollections.h"

namespace nimbrel {

//! The window that parents hosted controls (the grid's cell area).
class TtalvoControlParent {
 public:
  virtual ~TtalvoControlParent() = default;
};

//! A control hosted in a grid cell.
class TtalvoHostedControl {
 public:
  virtual ~TtalvoHostedControl();
  TtalvoControlParent* Parent() const { return parent_; }
  void SetParent(TtalvoControlParent* parent) { parent_ = parent; }
  const TItemRect& BoundsRect() const { return bounds_; }
  void SetBounds(const TItemRect& r) { bounds_ = r; }
  //! Moves the control, keeping its size.
  void SetTopLeft(int32_t top, int32_t left);
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  //! A disabled control takes no input (the grid draws it greyed and does not toggle it).
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v) { enabled_ = v; }
  void Hide() { visible_ = false; }
  void Repaint() { ++repaints_; }
  int32_t RepaintCount() const { return repaints_; }
  //! The value of a published property by name ("Checked" reads "True" or "False").
  virtual TtalvoVariant GetPropValue(const std::string& name) = 0;
  virtual void SetPropValue(const std::string& name, const TtalvoVariant& value) = 0;

 private:
  TtalvoControlParent* parent_ = nullptr;
  TItemRect bounds_{0, 0, 20, 20};
  bool visible_ = true;
  bool enabled_ = true;
  int32_t repaints_ = 0;
};

//! Milliseconds of the system tick counter (GetTickCount); tests replace it.
using TTickSource = std::function<uint32_t()>;
void SetTickSource(TTickSource source);
uint32_t CurrentTickCount();

//! A check box that reports every accepted toggle.
class TtalvoCheckBoxWNotify : public TtalvoHostedControl {
 public:
  TtalvoCheckBoxWNotify() = default;
  ~TtalvoCheckBoxWNotify() override;
  std::function<void()> OnContentChange;
  std::function<void(TtalvoCheckBoxWNotify*)> OnBeforeDestruction;
  std::function<void()> OnClick;
  bool Checked() const { return checked_; }
  void SetChecked(bool value) { checked_ = value; }
  bool DelayForClick() { return GetDelayForClick(); }
  //! A user's toggle: ignored while the box is disabled and, with the delay, within 500 ms of
  //! the last accepted one.
  virtual void Toggle();
  //! A click of the box (swallowed within the delay).
  virtual void Click();
  TtalvoVariant GetPropValue(const std::string& name) override;
  void SetPropValue(const std::string& name, const TtalvoVariant& value) override;

 protected:
  virtual bool GetDelayForClick() { return false; }
  virtual void DoContentChange();
  virtual void DoBeforeDestruction();

 private:
  bool checked_ = false;
  uint32_t lastTickCount_ = 0;
  bool everToggled_ = false;
};

class TtalvoCheckBoxWNotifyDelay : public TtalvoCheckBoxWNotify {
 protected:
  bool GetDelayForClick() override { return true; }
};

class TtalvoExtendedItem : public TtalvoItemFound {
 public:
  explicit TtalvoExtendedItem(TtalvoItemsFound* collection) : TtalvoItemFound(collection) {}
  ~TtalvoExtendedItem() override;

  TtalvoHostedControl* GetExternalDataObject() override { return FControl.get(); }
  //! Makes the control of this row's class (a delayed check box when GetDelayedControl).
  virtual std::unique_ptr<TtalvoHostedControl> GetControlClass();
  virtual std::string GetControlValueProperty() { return "Checked"; }
  TtalvoVariant GetExternalObjectProp() override;
  void SetExternalObjectProp(const TtalvoVariant& value) override;
  TtalvoControlParent* GetParentForControl() override;
  void SetParentForControl(TtalvoControlParent* value) override;
  bool GetStretchControl() override { return false; }
  void UpdateSize(const TItemRect& itemRect, const TItemRect& textRect, bool fullWidth) override;
  void RepaintControl() override;
  void HideControl() override;
  void ResetParentForControl() override;
  virtual bool GetDelayedControl() { return false; }
  int32_t ControlMargin() const { return FControlMargin; }
  //! Frees the control as a form would (the row forgets it through OnBeforeDestruction).
  void FreeControlFromOutside();

 protected:
  void Created() override;

 private:
  void ReleaseControl();
  std::unique_ptr<TtalvoHostedControl> FControl;
  int32_t FControlMargin = -1;
};

class TtalvoExtendedItemWDelay : public TtalvoExtendedItem {
 public:
  using TtalvoExtendedItem::TtalvoExtendedItem;
  bool GetDelayedControl() override { return true; }
};

//! The flat collection: every item is a level-0 row.
class TtalvoExtendedItems : public TtalvoItemsFound {
 public:
  explicit TtalvoExtendedItems(TItemFactory itemClass = ItemClass<TtalvoExtendedItem>())
      : TtalvoItemsFound(std::move(itemClass)) {}

  bool GetItemCheckVisible(int32_t index) { return Items(index)->GetCheckVisible(); }
  void SetItemCheckVisible(bool value, int32_t index) { Items(index)->SetCheckVisible(value); }
  bool GetItemDisabled(int32_t index) { return Items(index)->GetDisabled(); }
  void SetItemDisabled(bool value, int32_t index) { Items(index)->SetDisabled(value); }
  bool GetItemVisible(int32_t index) { return Items(index)->GetVisible(); }
  void SetItemVisible(bool value, int32_t index) { Items(index)->SetVisible(value); }

  int32_t GetEstLevelCount() override { return 1; }
  int32_t GetGroupCount() override { return Count(); }
  int32_t TranslateIndexToGroupID(int32_t i) override { return i; }
  int32_t TranslateGroupIDToIndex(int32_t id) override { return id; }
  TtalvoItemFound* GetItemByGroup(int32_t groupId, int32_t index) override;
  TtalvoItemFound* ItemByVisualPos(int32_t level, int32_t indexParent, int32_t index) override;
  std::string GetGroupName(int32_t /*groupId*/) override { return {}; }
  int32_t GetItemCountForGroup(int32_t /*groupId*/) override { return 0; }
  std::string GetTextItem(int32_t level, int32_t indexParent, int32_t index,
                          int32_t column) override;
  bool GetChecked(int32_t level, int32_t indexParent, int32_t index) override;
  void SetChecked(int32_t level, int32_t indexParent, int32_t index, bool value) override;
  bool GetSelected(int32_t level, int32_t indexParent, int32_t index) override;
  void SetSelected(int32_t level, int32_t indexParent, int32_t index, bool value) override;
  bool GetFocused(int32_t level, int32_t indexParent, int32_t index) override;
  void SetFocused(int32_t level, int32_t indexParent, int32_t index, bool value) override;
  bool GetCheckedExt(int32_t, int32_t, int32_t) override { return false; }
  void SetCheckedExt(int32_t, int32_t, int32_t, bool) override {}
  void DeleteItem(int32_t level, int32_t indexParent, int32_t index) override;
  void ResetUserAltered(int32_t level, int32_t indexParent, int32_t index) override;
  void CustomizeFont(int32_t level, int32_t indexParent, int32_t index, IItemCanvas& canvas,
                     int32_t column) override;

  bool voAutoSpanColumns() override { return false; }
  bool voAutoSizeColumns() override { return false; }
  bool voAutoTristateTracking() override { return false; }
  bool voFullRowSelection() override { return false; }
  bool voLevelSelectConstraint() override { return false; }
  bool voMultiSelect() override { return false; }
  bool voShowRoot() override { return false; }
  bool voShowStaticText() override { return false; }
  bool voVariableNodeHeight() override { return false; }
  bool voAutoSelectChildren() override { return false; }

 private:
  TtalvoItemFound* Row(int32_t index);
};

}  // namespace nimbrel
