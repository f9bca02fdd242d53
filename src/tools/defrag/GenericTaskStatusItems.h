// The step rows of an interactive defragmentation run: one row per step (the junk-file clean-up,
// the analysis and the defragmentation of each checked drive), each drawing its caption, summary,
// status, progress bar and remaining time itself. The tool owns the list as StatusItems and sets
// the rows' fields as the run proceeds; the grid shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/common/talvoExtendedCollections.h"

namespace nimbrel {

enum class TGenericTaskStatus : uint8_t { tsCanceled, tsComplete, tsPending, tsProgress };

class TGenericTaskStatusItem;

//! A host that shows the step rows (a wizard page): told when a row becomes the current one.
class IGenericTaskIntf {
 public:
  static constexpr std::string_view kIID = "{3C6F0B52-7A1E-4D49-9E57-6B2C0F1D8A44}";
  virtual ~IGenericTaskIntf() = default;
  virtual void ScrollItemIntoView(TGenericTaskStatusItem* item) = 0;
};

class TGenericTaskStatusItems;

class TGenericTaskStatusItem : public TtalvoExtendedItem {
 public:
  explicit TGenericTaskStatusItem(TtalvoItemsFound* collection);

  std::string Caption;
  std::string Summary;
  //! The remaining-time line, shown while pending or in progress.
  std::string PETA;
  std::string StatusDesc;
  TItemColor StatusColor = 0;

  TGenericTaskStatus Status() const { return FStatus; }
  //! Stores the status, sets the four colours of its kind, scrolls a row in progress into view,
  //! takes the status image and redraws the row.
  void SetStatus(TGenericTaskStatus value);
  const std::string& StatusDesc2() const { return FStatusDesc2; }
  void SetStatusDesc2(const std::string& value);
  int32_t Position() const { return FPosition; }
  //! Stores min(value, 100) when it differs (a negative value is kept as given).
  void SetPosition(int32_t value);

  int32_t StatusImageIndex() const { return FStatusImageIndex; }
  TItemColor GradientColor1() const { return FGradientColor1; }
  TItemColor GradientColor2() const { return FGradientColor2; }
  TItemColor SeparatorColor() const { return FSeparatorColor; }
  int32_t ItemHeight() const { return FItemHeight; }

  int32_t ItemWidth() const;
  int32_t ItemGradientStart() const;
  int32_t ItemStatusOffset() const;

  // Grid answers: no links, no image, no text; the row draws itself.
  int32_t DefinedActionsCount() override { return 0; }
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  std::string GetTextData(int32_t column) override;
  int32_t GetHeight() override { return FItemHeight; }
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;

 protected:
  void Created() override;

 private:
  TGenericTaskStatusItems* List() const;
  //! One layout pass: paints the background for height h when h > 0; answers the height used.
  int32_t Layout(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                 int32_t h);

  int32_t FItemHeight = 46;
  TGenericTaskStatus FStatus = TGenericTaskStatus::tsPending;
  std::string FStatusDesc2;
  int32_t FStatusImageIndex = -1;
  int32_t FPosition = 0;
  TItemColor FGradientColor1 = 0;
  TItemColor FGradientColor2 = 0;
  TItemColor FSeparatorColor = 0;
};

class TGenericTaskStatusItems : public TtalvoExtendedItems {
 public:
  TGenericTaskStatusItems();
  ~TGenericTaskStatusItems() override;

  TGenericTaskStatusItem* Add();
  TGenericTaskStatusItem* Insert(int32_t index);
  TGenericTaskStatusItem* GetItem(int32_t index);
  void SetItem(int32_t index, const TGenericTaskStatusItem& value);
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}

  //! The canceled image for tsCanceled, the complete image for tsComplete, -1 otherwise.
  int32_t GetStatusImageIndex(TGenericTaskStatus status) const;
  //! Draws a status image (transparently) with its top-left at (left, top).
  void DrawStatusImage(IItemCanvas& canvas, int32_t left, int32_t top, int32_t imageIndex,
                       bool enabled) const;
  //! Hands the row to the Wizard host, when there is one.
  void ScrollItemIntoView(TGenericTaskStatusItem* item);

  IGenericTaskIntf* Wizard = nullptr;
  int32_t ItemWidth() const { return FItemWidth; }
  void SetItemWidth(int32_t value) { FItemWidth = value; }
  int32_t ItemGradientStart() const { return FItemGradientStart; }
  void SetItemGradientStart(int32_t value) { FItemGradientStart = value; }
  int32_t ItemStatusOffset() const { return FItemStatusOffset; }
  void SetItemStatusOffset(int32_t value) { FItemStatusOffset = value; }

  // The progress bar's seven pictures.
  TItemBitmap PicContainerEmpty, PicContainerLeftEdgeEmpty, PicContainerRightEdgeEmpty;
  TItemBitmap PicContainerFilled, PicContainerLeftEdgeFilled, PicContainerRightEdgeFilled;
  TItemBitmap PicBarRightEdge;

  // Grid answers: one column, no header, no focus rectangle.
  int32_t GetColumnCount() override { return 1; }
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  int32_t GetColumnWidth(int32_t /*column*/) override { return 100; }
  bool voHeaderVisible() override { return false; }
  bool voHideFocusRect() override { return true; }
  bool voVariableNodeHeight() override { return true; }

 private:
  std::vector<TItemBitmap> FStatusImages;
  int32_t FImageIndex_StatusComplete = -1;
  int32_t FImageIndex_StatusCanceled = -1;
  int32_t FItemWidth = 600;
  int32_t FItemGradientStart = 250;
  int32_t FItemStatusOffset = 400;
};

}  // namespace nimbrel
