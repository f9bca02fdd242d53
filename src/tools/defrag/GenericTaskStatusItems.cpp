/*
 * Keeps what the step rows of a run show and draws them. A row's SetStatus picks its colours and
 * image, has the list scroll a running row into view and asks for a repaint; DrawItem then runs
 * Layout twice, once to measure and once to paint. The list holds what its rows share: the status
 * images, the bar pictures and the column offsets. A row reaches the list through List() and has
 * fixed offsets to fall back on without one. The height found while drawing is the one GetHeight
 * answers afterwards.
 */
#include "tools/defrag/GenericTaskStatusItems.h"

#include <algorithm>

#include "helpers/talvoFileTools.h"
#include "platform/resources.h"
#include "resources/tools_defrag.h"

namespace nimbrel {

namespace {

// Red sits in the lowest byte and blue in the third: Rgb(0, 73, 198) is 0xC64900. Blend relies on
// this byte layout.
constexpr TItemColor Rgb(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TItemColor>(r | (g << 8) | (b << 16));
}
constexpr TItemColor kWhite = Rgb(255, 255, 255);
constexpr TItemColor kGreyText = Rgb(90, 90, 90);

// The text colour of the status line, the left and right ends of the background gradient, and the
// line along the row's bottom edge.
struct StatusColours {
  TItemColor status, gradient1, gradient2, separator;
};

StatusColours ColoursOf(TGenericTaskStatus s) {
  switch (s) {
    case TGenericTaskStatus::tsCanceled:
      return {Rgb(255, 0, 0), kWhite, Rgb(254, 235, 229), Rgb(243, 199, 174)};
    case TGenericTaskStatus::tsComplete:
      return {Rgb(0, 128, 0), kWhite, Rgb(240, 247, 231), Rgb(191, 225, 190)};
    case TGenericTaskStatus::tsPending:
      // Leaves the switch for the grey set below, which also serves a value outside the enum.
      break;
    case TGenericTaskStatus::tsProgress:
      return {Rgb(0, 73, 198), Rgb(255, 239, 190), Rgb(255, 239, 190), Rgb(245, 226, 170)};
  }
  return {Rgb(189, 189, 189), kWhite, Rgb(236, 236, 239), Rgb(207, 207, 207)};
}

// Mixes each colour byte on its own, from a at step 0 to b at step == steps. From 255 to 235 at
// step 20 of 39, the change is -400 / 39 = -10, giving 245. The max keeps steps of 0 from dividing
// by zero.
TItemColor Blend(TItemColor a, TItemColor b, int32_t step, int32_t steps) {
  auto part = [&](int shift) {
    const int32_t x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
    return static_cast<TItemColor>((x + (y - x) * step / std::max(1, steps)) & 0xFF) << shift;
  };
  return part(0) | part(8) | part(16);
}

// Changes the canvas's own font, which stays in force until the next call. Measure and draw a text
// after the same SetFont, or the height will not fit what is drawn.
void SetFont(IItemCanvas& canvas, int32_t size, uint8_t style, TItemColor color) {
  TItemFont& f = canvas.Font();
  f.Name = "Tahoma";
  f.Size = size;
  f.Style = style;
  f.Color = color;
}

// A picture of the theme library: the program's own group first, then the registered groups
// (the controls' common library holds the progress set).
TItemBitmap ThemePicture(std::string_view name) {
  // Stays empty when neither lookup finds the name; the drawing code tests Empty() and leaves such
  // a picture out.
  TItemBitmap b;
  auto bytes = resources::tools_defrag().find("BITMAP", name);
  if (!bytes) bytes = platform::findProgramResource("BITMAP", name);
  if (bytes) ItemBitmapFromBytes(*bytes, b);
  return b;
}

// The bar of the seven pictures, width pixels wide at (left, top), position in 0 .. 100.
void DrawBar(IItemCanvas& canvas, const TGenericTaskStatusItems& list, int32_t left, int32_t top,
             int32_t width, int32_t position) {
  // The x where the filled part stops: with left 400 and width 100, position 50 gives 450. The
  // clamp also takes care of a negative position, which SetPosition lets through.
  const int32_t filledTo = left + width * std::clamp(position, 0, 100) / 100;
  const TItemBitmap& leftEdge =
      position > 0 ? list.PicContainerLeftEdgeFilled : list.PicContainerLeftEdgeEmpty;
  const TItemBitmap& rightEdge =
      position >= 100 ? list.PicContainerRightEdgeFilled : list.PicContainerRightEdgeEmpty;
  const int32_t leftW = leftEdge.Empty() ? 0 : leftEdge.Width;
  const int32_t rightW = rightEdge.Empty() ? 0 : rightEdge.Width;
  if (!leftEdge.Empty()) canvas.DrawBitmap(left, top, leftEdge);
  // Goes one pixel column at a time between the two edge pictures, choosing the filled or the
  // empty strip by comparing x with filledTo. A missing edge picture counts as 0 wide, so the
  // strips then reach the end of the bar.
  for (int32_t x = left + leftW; x < left + width - rightW; ++x) {
    const TItemBitmap& strip = x < filledTo ? list.PicContainerFilled : list.PicContainerEmpty;
    if (!strip.Empty()) canvas.DrawBitmap(x, top, strip, 1);
  }
  if (!rightEdge.Empty()) canvas.DrawBitmap(left + width - rightW, top, rightEdge);
  // The front of the filled part, drawn last so it lies over the strips, and only while the bar is
  // partly filled. It ends at filledTo but does not cover the left edge: with left 400, a left
  // edge of 3, a front of 5 and filledTo 402, it is drawn at 403 instead of 397.
  if (position > 0 && position < 100 && !list.PicBarRightEdge.Empty())
    canvas.DrawBitmap(std::max(left + leftW, filledTo - list.PicBarRightEdge.Width), top,
                      list.PicBarRightEdge);
}

}  // namespace

// ---- TGenericTaskStatusItem ---------------------------------------------------------------------

TGenericTaskStatusItem::TGenericTaskStatusItem(TtalvoItemsFound* collection)
    : TtalvoExtendedItem(collection) {}

// The colour members start at 0, so the status is set once here to give a new row its pending
// colours.
void TGenericTaskStatusItem::Created() {
  TtalvoExtendedItem::Created();
  SetStatus(TGenericTaskStatus::tsPending);
}

// Gives nullptr when the row has no collection or one of another type, so callers have to test it.
// The fallbacks 600, 250 and 400 below equal the list's own defaults and should change together
// with them.
TGenericTaskStatusItems* TGenericTaskStatusItem::List() const {
  return dynamic_cast<TGenericTaskStatusItems*>(Collection());
}

int32_t TGenericTaskStatusItem::ItemWidth() const { return List() ? List()->ItemWidth() : 600; }
int32_t TGenericTaskStatusItem::ItemGradientStart() const {
  return List() ? List()->ItemGradientStart() : 250;
}
int32_t TGenericTaskStatusItem::ItemStatusOffset() const {
  return List() ? List()->ItemStatusOffset() : 400;
}

// Has no early exit for an equal value, unlike the setters below. Created depends on that: FStatus
// already starts as tsPending, and an exit would leave the colours at 0.
void TGenericTaskStatusItem::SetStatus(TGenericTaskStatus value) {
  FStatus = value;
  const StatusColours c = ColoursOf(value);
  StatusColor = c.status;
  FGradientColor1 = c.gradient1;
  FGradientColor2 = c.gradient2;
  FSeparatorColor = c.separator;
  TGenericTaskStatusItems* list = List();
  if (value == TGenericTaskStatus::tsProgress && list != nullptr) list->ScrollItemIntoView(this);
  // The index is -1 for a pending or running row and for a row without a list; Layout then draws
  // no image and does not indent the status text.
  FStatusImageIndex = list != nullptr ? list->GetStatusImageIndex(value) : -1;
  DoItemChangedVisual();
}

void TGenericTaskStatusItem::SetStatusDesc2(const std::string& value) {
  if (value == FStatusDesc2) return;
  FStatusDesc2 = value;
  DoItemChangedVisual();
}

void TGenericTaskStatusItem::SetPosition(int32_t value) {
  if (value == FPosition) return;
  FPosition = std::min(value, 100);
  DoItemChangedVisual();
}

TItemRect TGenericTaskStatusItem::WithinAction(IItemCanvas& /*canvas*/,
                                               const TItemRect& /*itemRect*/, int32_t /*actionNo*/,
                                               int32_t /*column*/) {
  // An empty rectangle far outside the row, so no mouse position falls within an action.
  return {-9999, -9999, -9999, -9999};
}

int32_t TGenericTaskStatusItem::GetImageIndex(int32_t /*column*/, int32_t /*imageListNo*/) {
  return -1;
}

std::string TGenericTaskStatusItem::GetTextData(int32_t /*column*/) { return {}; }

// Texts are drawn in both passes, while the background, bar and status image wait for h > 0. Each
// step that moves y or x stands outside the paint tests, so both passes arrive at the same height;
// a new element must do likewise, or the background will not fit the row.
int32_t TGenericTaskStatusItem::Layout(IItemCanvas& canvas, const TItemRect& itemRect,
                                       const TItemRect& textRect, int32_t h) {
  const int32_t top = itemRect.Top;
  const int32_t x0 = textRect.Left;
  const bool paint = h > 0;
  if (paint) {
    const int32_t gradStart = ItemGradientStart();
    const int32_t gradEnd = itemRect.Left + ItemWidth();
    canvas.FillRect({0, top, gradStart, top + h}, FGradientColor1);
    constexpr int32_t kBands = 40;
    // Each band's right edge is computed like the next one's left edge, so rounding leaves no
    // gaps. From 250 to 600 the first bands are 250 to 258 and 258 to 267. Blending over kBands -
    // 1 steps makes the last band exactly FGradientColor2, the colour the fill to its right
    // continues with.
    for (int32_t i = 0; i < kBands; ++i) {
      const int32_t l = gradStart + (gradEnd - gradStart) * i / kBands;
      const int32_t r = gradStart + (gradEnd - gradStart) * (i + 1) / kBands;
      canvas.FillRect({l, top, r, top + h}, Blend(FGradientColor1, FGradientColor2, i, kBands - 1));
    }
    // The max gives an empty rectangle, not a reversed one, when the row is narrower than the
    // gradient's end.
    canvas.FillRect({gradEnd, top, std::max(gradEnd, itemRect.Right), top + h}, FGradientColor2);
    canvas.Line(itemRect.Left, top + h - 1, itemRect.Right, top + h - 1, FSeparatorColor);
  }

  // Left column: the caption, and the summary under it.
  canvas.SetTextFlags(0);
  SetFont(canvas, 8, fontstyle::Bold, 0);
  // "Ag" stands in for an empty caption, so the row still keeps the height of a text line.
  const int32_t captionHeight = canvas.TextExtent(Caption.empty() ? "Ag" : Caption).cy;
  canvas.TextOut(x0 + 4, top + 6, Caption);
  // The summary: its lines (joined by carriage returns) one under the other.
  SetFont(canvas, 8, 0, kGreyText);
  int32_t summaryHeight = 0;
  size_t start = 0;
  // A final line without a carriage return ends at Summary.size(), and start then moves past the
  // size, which stops the loop. "a\rb" gives two lines; "a\r" gives "a" and an empty line. An
  // empty summary skips the loop.
  while (start <= Summary.size() && !Summary.empty()) {
    const size_t end = std::min(Summary.find('\r', start), Summary.size());
    TOutputTextArgs line;
    line.ItemToPrint = Summary.substr(start, end - start);
    line.Color = kGreyText;
    line.FontName = "Tahoma";
    line.FontSize = 8;
    line.BaseX = x0 + 4;
    line.BaseY = top + 6 + captionHeight + 2 + summaryHeight;
    // With the default offset of 400 this is x0 + 384, which leaves 16 pixels before the status
    // column at x0 + 400.
    line.CellRight = x0 + 4 + ItemStatusOffset() - 20;
    int32_t yOffset = 0, addedH = 0, addedW = 0;
    TtalvoItemFound::OutputText(canvas, line, yOffset, addedH, addedW);
    // Counts at least one text line, so an empty line still takes up space.
    summaryHeight += std::max(addedH, canvas.TextExtent("Ag").cy);
    start = end + 1;
  }
  // Reserves one caption line for the summary even when it is empty: a caption 13 high without a
  // summary gives 6 + 13 + 2 + 13 + 6 = 40.
  const int32_t leftHeight = 6 + captionHeight + 2 + std::max(captionHeight, summaryHeight) + 6;

  // Right column.
  int32_t x = x0 + ItemStatusOffset();
  int32_t y = top + 6;
  if (FStatus == TGenericTaskStatus::tsProgress) {
    SetFont(canvas, 8, fontstyle::Bold, StatusColor);
    const int32_t line = canvas.TextExtent(StatusDesc.empty() ? "Ag" : StatusDesc).cy;
    canvas.TextOut(x, y, StatusDesc);
    y += line + 2;
    if (!FStatusDesc2.empty()) {
      SetFont(canvas, 7, 0, kGreyText);
      std::string text = FStatusDesc2;
      // A first backslash at index 2 marks a path with a drive letter, such as "C:\Data", which is
      // shortened to fit; other texts are drawn as they are.
      if (text.find('\\') == 2) {
        const int32_t width = itemRect.Right - ItemStatusOffset() - 10;
        text = CompactPathToWidth([&canvas](std::string_view t) { return canvas.TextExtent(t).cx; },
                                  width, text);
      }
      const int32_t line2 = canvas.TextExtent(text).cy;
      canvas.TextOut(x, y, text);
      y += line2 + 2;
    }
    // Without a list or its picture, 12 pixels are still kept for the bar, so the line below it
    // does not move up too far.
    const int32_t barHeight = List() != nullptr && !List()->PicContainerEmpty.Empty()
                                  ? List()->PicContainerEmpty.Height
                                  : 12;
    if (paint && List() != nullptr) DrawBar(canvas, *List(), x, y, 100, FPosition);
    y += barHeight + 6;
  } else {
    if (FStatusImageIndex != -1) {
      if (paint && List() != nullptr)
        List()->DrawStatusImage(canvas, x, y, FStatusImageIndex, true);
      // Outside the paint test, so the status text has the same x in the measuring pass as in the
      // painting pass.
      x += 20;
    }
    SetFont(canvas, 8, fontstyle::Bold, StatusColor);
    const int32_t line = canvas.TextExtent(StatusDesc.empty() ? "Ag" : StatusDesc).cy;
    canvas.TextOut(x, y, StatusDesc);
    y += line + 10;
  }
  if (FStatus == TGenericTaskStatus::tsPending || FStatus == TGenericTaskStatus::tsProgress) {
    SetFont(canvas, 7, 0, kGreyText);
    const int32_t line = canvas.TextExtent(PETA.empty() ? "Ag" : PETA).cy;
    canvas.TextOut(x0 + ItemStatusOffset(), y, PETA);
    y += line + 4;
  }
  const int32_t rightHeight = y - top;
  // The taller column decides the row's height, plus 4 pixels at the bottom.
  return std::max(leftHeight, rightHeight) + 4;
}

void TGenericTaskStatusItem::DrawItem(IItemCanvas& canvas, const TItemRect& itemRect,
                                      const TItemRect& textRect, bool /*fullWidth*/,
                                      int32_t /*column*/) {
  // The first pass measures (it draws the texts only); the second paints the background for the
  // height found and draws everything again over it.
  const int32_t h = Layout(canvas, itemRect, textRect, 0);
  Layout(canvas, itemRect, textRect, h);
  // The height is known only once the texts have been measured on a canvas, so it is corrected
  // from here. It is stored before the notification so that GetHeight already answers the new
  // value, and an unchanged height causes no notification.
  if (h != FItemHeight) {
    FItemHeight = h;
    DoItemHeightVisual();
  }
}

// ---- TGenericTaskStatusItems --------------------------------------------------------------------

TGenericTaskStatusItems::TGenericTaskStatusItems()
    : TtalvoExtendedItems(ItemClass<TGenericTaskStatusItem>()) {
  // The two indexes are positions in FStatusImages and must follow the order of the push_back
  // calls. A picture that is not found is still added, empty, so the other index stays right.
  FStatusImages.push_back(ThemePicture("COMPLETE16X16"));
  FImageIndex_StatusComplete = 0;
  FStatusImages.push_back(ThemePicture("CANCELED16X16"));
  FImageIndex_StatusCanceled = 1;
  // Magenta is the transparent colour of the two status images; the bar pictures loaded below do
  // not get it.
  for (TItemBitmap& b : FStatusImages) b.TransparentColor = Rgb(255, 0, 255);
  // These names are lookup keys and must match the resources letter for letter, the triple S
  // included.
  PicContainerEmpty = ThemePicture("PROGRESSS_CONTAINEREMPTY");
  PicContainerLeftEdgeEmpty = ThemePicture("PROGRESSS_CONTAINERLEFTEDGEEMPTY");
  PicContainerRightEdgeEmpty = ThemePicture("PROGRESSS_CONTAINERRIGHTEDGEEMPTY");
  PicContainerFilled = ThemePicture("PROGRESSS_CONTAINERFILLED");
  PicContainerLeftEdgeFilled = ThemePicture("PROGRESSS_CONTAINERLEFTEDGEFILLED");
  PicContainerRightEdgeFilled = ThemePicture("PROGRESSS_CONTAINERRIGHTEDGEFILLED");
  PicBarRightEdge = ThemePicture("PROGRESSS_BARRIGHTEDGE");
}

TGenericTaskStatusItems::~TGenericTaskStatusItems() = default;

TGenericTaskStatusItem* TGenericTaskStatusItems::Add() {
  return ItemAs<TGenericTaskStatusItem>(TtalvoItemsFound::Add());
}

TGenericTaskStatusItem* TGenericTaskStatusItems::Insert(int32_t index) {
  return ItemAs<TGenericTaskStatusItem>(TtalvoItemsFound::Insert(index));
}

// Gives nullptr when the item is not a TGenericTaskStatusItem, so callers have to test the answer,
// as SetItem does.
TGenericTaskStatusItem* TGenericTaskStatusItems::GetItem(int32_t index) {
  return dynamic_cast<TGenericTaskStatusItem*>(Items(index));
}

// Copies value into the row already at index; the row object stays the same, and nothing happens
// when GetItem finds none.
void TGenericTaskStatusItems::SetItem(int32_t index, const TGenericTaskStatusItem& value) {
  if (TGenericTaskStatusItem* item = GetItem(index)) item->Assign(value);
}

int32_t TGenericTaskStatusItems::GetStatusImageIndex(TGenericTaskStatus status) const {
  if (status == TGenericTaskStatus::tsCanceled) return FImageIndex_StatusCanceled;
  if (status == TGenericTaskStatus::tsComplete) return FImageIndex_StatusComplete;
  return -1;
}

void TGenericTaskStatusItems::DrawStatusImage(IItemCanvas& canvas, int32_t left, int32_t top,
                                              int32_t imageIndex, bool /*enabled*/) const {
  // Turns away the -1 that GetStatusImageIndex gives for a status without an image, as well as an
  // index past the last image.
  if (imageIndex < 0 || static_cast<size_t>(imageIndex) >= FStatusImages.size()) return;
  const TItemBitmap& b = FStatusImages[static_cast<size_t>(imageIndex)];
  if (!b.Empty()) canvas.DrawBitmap(left, top, b);
}

void TGenericTaskStatusItems::ScrollItemIntoView(TGenericTaskStatusItem* item) {
  // Wizard is a plain pointer the list does not own or delete; whoever sets it must keep the host
  // alive or set it back to nullptr, as SetStatus comes here whenever a row starts to run.
  if (Wizard != nullptr && item != nullptr) Wizard->ScrollItemIntoView(item);
}

TtalvoCellKindSet TGenericTaskStatusItems::GetColumnType(int32_t /*column*/) { return 750; }

}  // namespace nimbrel
