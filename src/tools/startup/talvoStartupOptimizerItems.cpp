/*
 * Holds the startup programs a scan listed, draws them as cards under four group headers, and
 * exposes them as database records. An item owns its entry and derives its group from its original
 * status and its classification. Painting also does the layout: it records the clickable
 * rectangles and the height used, and reports a changed height to the list. Clicks run the list's
 * actions, which toggle the research text here and pass decisions to HandlerIntf. The record side
 * works on one current record, and an item's own data travels as an XML text in the first field.
 */
#include "tools/startup/talvoStartupOptimizerItems.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <pugixml.hpp>

#include "helpers/talvoCommonRes.h"
#include "helpers/talvoSystemTools.h"
#include "platform/text.h"
#include "tools/startup/talvoResourceCache.h"
#include "tools/startup/talvoStartupItemsServices.h"
#include "tools/startup/talvoStartupOptimizerOptions.h"

namespace nimbrel {

namespace {

using S = TStartupItemStatus;
using G = TStartupItemGroupType;

// An empty rectangle far outside the visible area, so an action that holds it cannot be hit by a
// click.
constexpr TItemRect kHidden{-9999, -9999, -9999, -9999};
// Colours hold blue in the high byte, then green, then red. Thus 0xA14F17 is blue A1, green 4F,
// red 17. The greys read the same either way, but a new colour copied from an RGB value needs its
// outer bytes swapped.
constexpr TItemColor kGrey = 0x5A5A5A;
constexpr TItemColor kBlack = 0x000000;
constexpr TItemColor kWhite = 0xFFFFFF;
constexpr TItemColor kLink = 0xA14F17;       // RGB 17 4F A1
constexpr TItemColor kKeptGreen = 0x008000;  // RGB 00 80 00
constexpr TItemColor kPanel = 0xFFFAF9;      // RGB F9 FA FF
constexpr TItemColor kPanelBorder = 0xDFB89F;
constexpr TItemColor kSeparator = 0xCCCCCC;
constexpr TItemColor kHeaderBlue = 0xFCEEE4;  // RGB E4 EE FC
constexpr TItemColor kDarkLine = 0x404040;
// Marks see-through pixels. Its red and blue bytes are equal, so the value is the same in either
// byte order.
constexpr TItemColor kMagenta = 0xFF00FF;

//! The length of a text as Windows counts it: UTF-16 units.
size_t CharacterCount(std::string_view text) { return platform::toUtf16(text).size(); }

//! Removes the text's last character (all bytes of its UTF-8 form).
void DropLastCharacter(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  // The loop above took off the continuation bytes (10xxxxxx), so what is left to remove is the
  // lead byte or a plain ASCII character. For C3 A9 the loop drops A9 and this line drops C3.
  if (!text.empty()) text.pop_back();
}

//! An icon of the system image list as a 24-bit bitmap whose see-through pixels are magenta.
TItemBitmap IconBitmap(const TIconImage& icon) {
  // Builds a complete BMP file in memory: a 14-byte file header, a 40-byte info header, then the
  // pixel rows. The pixel array must hold size times size values, which DrawSystemIcon checks
  // before it calls.
  const auto side = static_cast<uint32_t>(icon.size);
  // BMP rows are padded to a multiple of four bytes. A side of 18 gives 54 bytes of pixels and a
  // stride of 56; a side of 32 gives 96 and needs no padding.
  const uint32_t stride = (side * 3 + 3) & ~3u;
  const uint32_t pixelBytes = stride * side;
  std::string bytes;
  // Both helpers write the low byte first, as the format demands, whatever the byte order of the
  // machine.
  auto put16 = [&bytes](uint32_t v) {
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto put32 = [&put16](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  bytes += "BM";
  put32(14 + 40 + pixelBytes);
  put32(0);
  // The offset of the first pixel byte, which follows directly after the two headers because a
  // 24-bit bitmap needs no palette.
  put32(14 + 40);
  put32(40);
  put32(side);
  put32(side);  // rows from the bottom up
  put16(1);
  put16(24);
  // Compression, image size, the two resolutions and the two palette counts. Zero is valid for all
  // of them in an uncompressed 24-bit bitmap.
  for (int i = 0; i < 6; ++i) put32(0);
  // A positive height in the header means the bottom row comes first, so the source is walked from
  // its last row to its first. Testing before the decrement lets the unsigned counter end at zero
  // without wrapping round.
  for (uint32_t row = side; row-- > 0;) {
    for (uint32_t column = 0; column < side; ++column) {
      uint32_t argb = icon.pixels[size_t{row} * side + column];
      // A 24-bit bitmap has no alpha channel, so each pixel becomes either fully see-through or
      // fully opaque. An alpha of 0x7F turns into the magenta key; 0x80 keeps its colour
      // unblended.
      if ((argb >> 24) < 0x80) argb = 0xFF00FF;
      bytes.push_back(static_cast<char>(argb & 0xFF));
      bytes.push_back(static_cast<char>((argb >> 8) & 0xFF));
      bytes.push_back(static_cast<char>((argb >> 16) & 0xFF));
    }
    bytes.append(stride - side * 3, '\0');
  }
  return TItemBitmap{icon.size, icon.size, std::move(bytes), kMagenta};
}

// The default status leaves the switch and shares the white result with any value outside the
// listed cases.
TItemColor BackgroundOf(S status) {
  switch (status) {
    case S::sisDisabled:
      return 0xF1F3FF;  // RGB FF F3 F1
    case S::sisKeptOn:
      return 0xF1FFF3;  // RGB F3 FF F1
    case S::sisToBeDecidedLater:
      return 0xF2F2F2;
    case S::sisDefault:
      break;
  }
  return kWhite;
}

// Changes the canvas's current font, which later drawing and measuring use. It therefore has to
// run before a TextExtent or LineHeight call whose result is meant for that text.
void SetFont(IItemCanvas& canvas, int32_t size, uint8_t style, TItemColor color) {
  TItemFont& f = canvas.Font();
  f.Name = "Tahoma";
  f.Size = size;
  f.Style = style;
  f.Color = color;
}

//! Text at (x, y); answers its width.
int32_t Text(IItemCanvas& canvas, int32_t x, int32_t y, std::string_view text) {
  canvas.TextOut(x, y, text);
  // Measured in the font just drawn with, so a caller can add the width to x and continue on the
  // same line, as the label and value pairs in DrawItem do.
  return canvas.TextExtent(text).cx;
}

// Measures a fixed sample with a tall letter and one that hangs below the line, so the step
// between lines does not depend on the text shown.
int32_t LineHeight(IItemCanvas& canvas) { return canvas.TextExtent("Wg").cy; }

// std::to_chars writes the shortest text that reads back as the same double, always with a point
// as the decimal sign, so stored values do not depend on the user's locale.
std::string FloatText(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("-1");
}

// The whole trimmed text has to be a number. "12.5" is accepted; "12,5", "12.5%" and an empty text
// raise std::invalid_argument.
double FloatFromText(std::string_view text) {
  text = platform::trimText(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("\"" + std::string(text) + "\" is not a number");
  return value;
}

// As strict as FloatFromText: "3.0", an empty text and a number outside the 32-bit range all
// raise.
int32_t IntFromText(std::string_view text) {
  text = platform::trimText(text);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::invalid_argument("\"" + std::string(text) + "\" is not a number");
  return value;
}

template <typename E>
E EnumFromText(std::string_view text, E last) {
  // The range check keeps a damaged stored number from becoming an enum value that has no name. It
  // relies on last being the highest enumerator and on the values running from 0 without gaps.
  const int32_t n = IntFromText(text);
  if (n < 0 || n > static_cast<int32_t>(last))
    throw std::invalid_argument("\"" + std::string(text) + "\" names no value");
  return static_cast<E>(n);
}

std::string ClassificationText(const std::string& name) {
  // The resource texts of the known names; others are shown as they are.
  for (std::string_view known : {"Necessary", "Unnecessary", "User Choice", "Dangerous", "Unknown"})
    if (name == known) return std::string(known);
  return name;
}

}  // namespace

// ---- The item ---------------------------------------------------------------------------------

TtalvoStartupOptimizerItem::TtalvoStartupOptimizerItem(TtalvoItemsFound* collection)
    : TtalvoItemFound(collection), FItemHeight(150) {
  // No action has a place until the first DrawItem, so all of them start out unreachable.
  FActionRects.fill(kHidden);
  FItemHeight = DefaultItemHeight();
}

TtalvoStartupOptimizerItem::~TtalvoStartupOptimizerItem() = default;

// Answers null when the item is in no collection or in one of another type, so callers have to
// test the result.
TtalvoStartupOptimizerItems* TtalvoStartupOptimizerItem::List() const {
  return dynamic_cast<TtalvoStartupOptimizerItems*>(Collection());
}

// Only a starting height. The first painting of the card measures the real one and replaces it.
int32_t TtalvoStartupOptimizerItem::DefaultItemHeight() const {
  const TtalvoStartupOptimizerItems* list = List();
  return list != nullptr && list->ShowDetails ? 190 : 150;
}

// Takes ownership and destroys the former entry, so pointers obtained from ItemInfo before this
// call become invalid. The cached description and icon index came from that entry and are reset to
// be worked out again on demand.
void TtalvoStartupOptimizerItem::SetItemInfo(std::unique_ptr<TtalvoStartupItemBase> entry) {
  FStartupItemInfo = std::move(entry);
  FDescriptionKnown = false;
  FImageIndex = -1;
}

// The original status is tested first and outranks the classification. A dangerous program turned
// off now keeps its place under Dangerous, because only its current status changed; one that was
// already off when it was listed goes to the disabled group.
G TtalvoStartupOptimizerItem::GroupType() const {
  if (FOriginalStatus == S::sisDisabled) return G::sigDisabled;
  if (FProgramClassification == TStatusCatType::stDangerous) return G::sigDangerous;
  if (FProgramClassification == TStatusCatType::stUnnecessary) return G::sigUnnecessary;
  return G::sigUserChoice;
}

// Calls SetGroupID only when the group really differs, so repeated status changes do not touch the
// grouping.
void TtalvoStartupOptimizerItem::KeepGroup() {
  const int32_t group = static_cast<int32_t>(GroupType());
  if (GroupID() != group) SetGroupID(group);
}

// The current status plays no part in GroupType. The regrouping here serves SetOriginalStatus,
// which stores its value and then comes through this method, so the group is right before the
// change is announced.
void TtalvoStartupOptimizerItem::SetStatus(S value) {
  FStatus = value;
  KeepGroup();
  DoItemChanged();
}

// Sets both statuses, so a decision already made on the item is overwritten. Use SetStatus to
// record a decision and leave the group as it is.
void TtalvoStartupOptimizerItem::SetOriginalStatus(S value) {
  FOriginalStatus = value;
  SetStatus(value);
}

// Moves the item to its new group but does not call DoItemChanged, unlike the status setters.
void TtalvoStartupOptimizerItem::SetProgramClassification(TStatusCatType value) {
  FProgramClassification = value;
  KeepGroup();
}

void TtalvoStartupOptimizerItem::SetBVABoxExpanded(bool value) {
  FBVABoxExpanded = value;
  DoItemChanged();
}

std::string TtalvoStartupOptimizerItem::Name() const {
  return FStartupItemInfo ? FStartupItemInfo->FileSummary().FullCommandLine() : std::string();
}

std::string TtalvoStartupOptimizerItem::Hash() const {
  return FStartupItemInfo ? StartupOptimizerIDHash(*FStartupItemInfo) : std::string();
}

// A service with a display name shows that name. Other entries show the file's description, or the
// file name when the description is empty or longer than 60 UTF-16 units: 60 are still shown, 61
// are not. The result is cached, even when it is empty, until SetItemInfo puts in another entry.
std::string TtalvoStartupOptimizerItem::Description() {
  if (FDescriptionKnown) return FItemDescription;
  FItemDescription.clear();
  if (FStartupItemInfo) {
    auto* service = dynamic_cast<TtalvoStartupItemServices*>(FStartupItemInfo.get());
    if (service != nullptr && !service->DisplayName().empty()) {
      FItemDescription = service->DisplayName();
    } else {
      FItemDescription = FStartupItemInfo->FileSummary().Description();
      if (FItemDescription.empty() || CharacterCount(FItemDescription) > 60)
        FItemDescription = FStartupItemInfo->ProperFileName();
    }
  }
  FDescriptionKnown = true;
  return FItemDescription;
}

// Only the first column has an icon. The index is looked up on first use and kept; since -1 also
// means "not looked up yet", an icon that could not be found is asked for again on the next call.
int32_t TtalvoStartupOptimizerItem::GetImageIndex(int32_t column, int32_t /*imageListNo*/) {
  if (column != 0) return -1;
  if (FImageIndex == -1 && FStartupItemInfo)
    FImageIndex = GetFileIconIndex(FStartupItemInfo->FileName());
  return FImageIndex;
}

// Answers below, equal to or above zero by the list's current sort field. Items of another type,
// or an item outside such a list, compare as equal.
int32_t TtalvoStartupOptimizerItem::DoCompare(TtalvoItemFound& with, int32_t /*column*/) {
  auto* other = dynamic_cast<TtalvoStartupOptimizerItem*>(&with);
  const TtalvoStartupOptimizerItems* list = List();
  if (other == nullptr || list == nullptr) return 0;
  int32_t result = 0;
  switch (list->SortedBy) {
    case TtalvoStartupItemsSortBy::srtStatus:
      result = static_cast<int32_t>(FStatus) - static_cast<int32_t>(other->FStatus);
      break;
    // Negative scores, which the card shows as not measured, come before all measured ones in
    // ascending order.
    case TtalvoStartupItemsSortBy::srtPerformanceImpact:
      result = PIA.Score - other->PIA.Score;
      break;
    case TtalvoStartupItemsSortBy::srtProgramName: {
      const std::string a = FStartupItemInfo ? FStartupItemInfo->ProperFileName() : "";
      const std::string b =
          other->FStartupItemInfo ? other->FStartupItemInfo->ProperFileName() : "";
      result = platform::icompare(a, b);
      break;
    }
    case TtalvoStartupItemsSortBy::srtClassification:
      result = platform::icompare(ProgramClassificationName, other->ProgramClassificationName);
      break;
  }
  // Negating keeps ties at zero, so items that are equal stay equal in both directions.
  if (list->SortDirection == TtalvoStartupOptimizerItemsSortDirection::sdDescending)
    result = -result;
  return result;
}

// Answers the rectangle recorded by the last DrawItem, so it is only as current as the last
// painting. Before that, and for an unknown action number, it is the hidden one.
TItemRect TtalvoStartupOptimizerItem::WithinAction(IItemCanvas& /*canvas*/,
                                                   const TItemRect& /*itemRect*/, int32_t actionNo,
                                                   int32_t /*column*/) {
  if (actionNo < 0 || actionNo >= static_cast<int32_t>(FActionRects.size())) return kHidden;
  return FActionRects[static_cast<size_t>(actionNo)];
}

// Paints the card from top to bottom while y tracks the next free line, so each block depends on
// the height of those before it. The rectangles for clicks and the card's height are results of
// the painting.
void TtalvoStartupOptimizerItem::DrawItem(IItemCanvas& canvas, const TItemRect& itemRect,
                                          const TItemRect& textRect, bool /*fullWidth*/,
                                          int32_t column) {
  if (column != 0) return;
  // Which actions exist depends on the status and the data. Without this reset, a button drawn
  // last time would still answer clicks after it had disappeared.
  FActionRects.fill(kHidden);
  TtalvoStartupOptimizerItems* list = List();
  canvas.SetTextFlags(0);
  const int32_t left = textRect.Left + 4;
  // The card stops growing at 1000 pixels. An item 800 wide gives a card of 770, one 1200 wide a
  // card of 1000, and the buttons are aligned to that right edge, not to the window's.
  const int32_t width = std::min(itemRect.Right - itemRect.Left - 30, 1000);
  const int32_t right = left + width;
  int32_t y = itemRect.Top;

  // 1. Background and icon.
  if (FStatus != S::sisDefault) {
    canvas.FillRect(itemRect, BackgroundOf(FStatus));
    if (list) list->DrawSystemIcon(GetImageIndex(0, 0), canvas, itemRect.Left + 4, y + 10);
  }
  // 2. Title.
  y += 12;
  SetFont(canvas, 8, fontstyle::Bold, kBlack);
  Text(canvas, left, y, Description());
  y += LineHeight(canvas) + 2;
  // 3. Publisher.
  SetFont(canvas, 8, 0, kBlack);
  int32_t x = left + Text(canvas, left, y, "Publisher: ");
  std::string company = FStartupItemInfo ? FStartupItemInfo->FileSummary().Company() : "";
  SetFont(canvas, 8, 0, kGrey);
  Text(canvas, x, y, company.empty() ? "Not specified" : company);
  y += LineHeight(canvas) + 2;
  // 4. Details.
  if (list && list->ShowDetails) {
    SetFont(canvas, 8, 0, kBlack);
    x = left + Text(canvas, left, y, "File name: ");
    SetFont(canvas, 8, 0, kGrey);
    Text(canvas, x, y, FStartupItemInfo ? FStartupItemInfo->FileName() : "");
    y += LineHeight(canvas) + 2;
    SetFont(canvas, 8, 0, kBlack);
    x = left + Text(canvas, left, y, "Startup type: ");
    SetFont(canvas, 8, 0, kGrey);
    Text(canvas, x, y, StartupType);
    y += LineHeight(canvas) + 2;
  }
  // 5. The research block.
  const int32_t panelTop = y + 4;
  SetFont(canvas, 8, 0, kGrey);
  // The panel is sized before its text is drawn, because its background has to go underneath. With
  // a line height of 13 it is 10 + 3 * 15 = 55 pixels when collapsed and 55 + 3 * 13 = 94 when
  // expanded.
  const int32_t lines = FBVABoxExpanded ? 4 : 1;
  const int32_t panelHeight = 10 + 3 * (LineHeight(canvas) + 2) + (lines - 1) * LineHeight(canvas);
  const TItemRect panel{left, panelTop, right, panelTop + panelHeight};
  canvas.FillRect(panel, kPanel);
  canvas.Line(panel.Left, panel.Top, panel.Right, panel.Top, kPanelBorder);
  canvas.Line(panel.Left, panel.Bottom, panel.Right, panel.Bottom, kPanelBorder);
  canvas.Line(panel.Left, panel.Top, panel.Left, panel.Bottom, kPanelBorder);
  canvas.Line(panel.Right, panel.Top, panel.Right, panel.Bottom + 1, kPanelBorder);
  y = panelTop + 5;
  SetFont(canvas, 8, fontstyle::Bold, kGrey);
  Text(canvas, left + 6, y, "talvo Labs research");
  y += LineHeight(canvas) + 2;
  SetFont(canvas, 8, 0, kBlack);
  x = left + 6 + Text(canvas, left + 6, y, "Program classification: ");
  SetFont(canvas, 8, fontstyle::Bold, kBlack);
  Text(canvas, x, y, ClassificationText(ProgramClassificationName));
  y += LineHeight(canvas) + 2;
  SetFont(canvas, 8, 0, kGrey);
  // Until the lookup text has been loaded the line stays empty; the panel keeps its size, so the
  // card does not jump when the text arrives.
  std::string research = FStartupItemInfo && FStartupItemInfo->LookupLoaded()
                             ? FStartupItemInfo->LookupInfo()
                             : std::string();
  // Leaves space for the left inset of 6 and for the chevron, which starts 20 pixels before the
  // right edge.
  const int32_t room = right - left - 40;
  if (FBVABoxExpanded) {
    TItemRect box{left + 6, y, right - 24, panel.Bottom - 2};
    canvas.DrawText(research, box, drawtext::WordBreak);
  } else {
    // Whole characters are dropped until the rest fits together with the dots. Measuring with the
    // dots included keeps them from running into the chevron; if nothing fits, only the dots
    // remain.
    if (canvas.TextExtent(research).cx > room) {
      while (!research.empty() && canvas.TextExtent(research + "...").cx > room)
        DropLastCharacter(research);
      research += "...";
    }
    Text(canvas, left + 6, y, research);
  }
  if (list) {
    int32_t h = 0;
    int32_t w = 0;
    // DrawChevron gives back the picture's size through h and w, so the click area can only be set
    // after the call.
    list->DrawChevron(canvas, right - 20, FBVABoxExpanded, h, w, panelTop + 4);
    FActionRects[startupaction::kExpandResearch] = {right - 20, panelTop + 4, right - 20 + w,
                                                    panelTop + 4 + h};
  }
  y = panel.Bottom + 6;
  // 6. The crowd block.
  if (GroupType() == G::sigUserChoice && FSocialData.IsAvailable()) {
    SetFont(canvas, 8, fontstyle::Bold, kBlack);
    x = left + Text(canvas, left, y, "User community results");
    if (list) canvas.DrawBitmap(x + 4, y, list->Pictures().iconInfo);
    FActionRects[startupaction::kSocialDataInfo] = {x + 4, y, x + 20, y + 16};
    y += LineHeight(canvas) + 2;
    SetFont(canvas, 8, 0, kBlack);
    for (bool off : {true, false}) {
      const double pct = off ? FSocialData.TurnedOffPct : FSocialData.KeptOnPct;
      // A negative percentage counts as 0, and fractions are cut off, not rounded: 66.9 shows as
      // 66%. The bar picture is then drawn to that share of its width, so a bar 80 wide is cut at
      // 52 pixels.
      const int32_t whole = pct < 0 ? 0 : static_cast<int32_t>(std::trunc(pct));
      if (list) {
        canvas.DrawBitmap(left, y, off ? list->Pictures().thumbsRed : list->Pictures().thumbsGreen);
        const TItemBitmap& bar = off ? list->Pictures().barRed : list->Pictures().barGreen;
        canvas.DrawBitmap(left + 20, y + 2, bar, bar.Width * whole / 100);
      }
      Text(canvas, left + 130, y, std::to_string(whole) + "% " + (off ? "turn off" : "keep on"));
      y += LineHeight(canvas) + 2;
    }
  }
  // 7. Measured performance impact.
  SetFont(canvas, 8, 0, kBlack);
  x = left + Text(canvas, left, y, "Measured performance impact:  ");
  // A score of 0 is a real measurement and gets a scale; only a negative one means that nothing
  // was measured.
  if (PIA.Score >= 0) {
    const int32_t bar = list ? list->DrawRainbow(canvas, y, PIA.Score, x) : 0;
    Text(canvas, x + bar + 6, y, PIA.ScoreDescription);
  } else {
    Text(canvas, x, y, "(not measured)");
  }
  y += LineHeight(canvas) + 6;
  // 8. The decision area.
  const int32_t decisionTop = itemRect.Top + 12;
  if (FStatus == S::sisDefault) {
    if (list) {
      // Only the top and right edges are given; the button call fills in the rest. The red button
      // has to come first, because the green one ends 8 pixels left of it: with a right edge of
      // 800 and a width of 75, red covers 725 to 800 and green ends at 717.
      TItemRect off{0, decisionTop, right, 0};
      list->DrawRedButton(canvas, true, "Turn it off", off);
      FActionRects[startupaction::kTurnItOff] = off;
      TItemRect keep{0, decisionTop, off.Left - 8, 0};
      list->DrawGreenButton(canvas, true, "Keep it on", keep);
      FActionRects[startupaction::kKeepItOn] = keep;
    }
  } else {
    // The texts for a disabled program are the starting values; the two other decided statuses
    // replace them below.
    const char* heading = "Turned off";
    const char* detail = "This program no longer starts automatically";
    const char* link = "Turn it back on";
    TItemColor headingColor = kGrey;
    if (FStatus == S::sisKeptOn) {
      heading = "Will be kept on";
      detail = "You will no longer be prompted about this program";
      link = "Undo";
      headingColor = kKeptGreen;
    } else if (FStatus == S::sisToBeDecidedLater) {
      heading = "To be decided later";
      detail = "This program will continue to start automatically";
      link = "Cancel";
    }
    SetFont(canvas, 8, 0, kGrey);
    // The area starts far enough left for the detail line to end at the card's right edge, and is
    // at least 120 wide. The detail's font has to be set before this measurement.
    const int32_t areaLeft = right - std::max(canvas.TextExtent(detail).cx, 120);
    int32_t dy = decisionTop;
    SetFont(canvas, 8, fontstyle::Bold, headingColor);
    Text(canvas, areaLeft, dy, heading);
    dy += LineHeight(canvas) + 2;
    SetFont(canvas, 8, 0, kGrey);
    Text(canvas, areaLeft, dy, detail);
    dy += LineHeight(canvas) + 2;
    SetFont(canvas, 8, fontstyle::Underline, kLink);
    const int32_t w = Text(canvas, areaLeft, dy, link);
    // The three links differ only in wording. Each triggers the same reset action, and the handler
    // can tell the cases apart by the item's status.
    FActionRects[startupaction::kResetStatus] = {areaLeft, dy, areaLeft + w,
                                                 dy + LineHeight(canvas)};
  }
  // 9. The separator closes the card.
  canvas.Line(itemRect.Left, y, itemRect.Right, y, kSeparator);
  // The height is known only now. It is stored and reported only when it changed, so a repaint
  // that follows measures the same value and the exchange stops. With a top of 300 and the
  // separator at 460, it is 161.
  const int32_t used = y + 1 - itemRect.Top;
  if (used != FItemHeight) {
    FItemHeight = used;
    DoItemHeightVisual();
  }
}

// ---- StartupItemData ----------------------------------------------------------------------------

std::string TtalvoStartupOptimizerItem::ItemDataXML() {
  // The statuses and the classification are stored as numbers, so their enumerators must keep
  // their values or saved data will be read back with another meaning. The entry adds its own
  // nodes to the same root; without an entry only the item's fields are written.
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child("StartupItemData");
  auto add = [&](const char* name, const std::string& text) {
    root.append_child(name).text().set(text.c_str());
  };
  add("StartupType", StartupType);
  add("Status", std::to_string(static_cast<int>(FStatus)));
  add("OriginalStatus", std::to_string(static_cast<int>(FOriginalStatus)));
  add("ProgramClassification", std::to_string(static_cast<int>(FProgramClassification)));
  add("ProgramClassificationName", ProgramClassificationName);
  add("SocialDataKeptOnPct", FloatText(FSocialData.KeptOnPct));
  add("SocialDataTurnedOffPct", FloatText(FSocialData.TurnedOffPct));
  add("SocialDataDeferredPct", FloatText(FSocialData.DeferredPct));
  if (FStartupItemInfo) FStartupItemInfo->SaveToXMLNode(root);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Text that cannot be parsed, or that has another root element, leaves the item as it was. A
// missing or empty element keeps the field's present value. A malformed number raises, and the
// fields read before it stay changed.
void TtalvoStartupOptimizerItem::LoadItemDataXML(const std::string& text,
                                                 const TtalvoStartupNewItemEvent& onEntry) {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size())) return;
  pugi::xml_node root = doc.document_element();
  if (!platform::iequals(root.name(), "StartupItemData")) return;
  // Answers false for a missing and for an empty element alike. It overwrites out each time, so a
  // value never carries over from the element read before.
  auto value = [&](const char* name, std::string& out) {
    pugi::xml_node child = root.child(name);
    out = child ? child.child_value() : "";
    return !out.empty();
  };
  std::string v;
  if (value("StartupType", v)) StartupType = v;
  // The fields are set directly, so loading neither regroups the item nor announces a change. The
  // group of a stored record comes from its own GroupID field.
  if (value("Status", v)) FStatus = EnumFromText(v, S::sisToBeDecidedLater);
  if (value("OriginalStatus", v)) FOriginalStatus = EnumFromText(v, S::sisToBeDecidedLater);
  if (value("ProgramClassification", v))
    FProgramClassification = EnumFromText(v, TStatusCatType::stUnknown);
  if (value("ProgramClassificationName", v)) ProgramClassificationName = v;
  if (value("SocialDataKeptOnPct", v)) FSocialData.KeptOnPct = FloatFromText(v);
  if (value("SocialDataTurnedOffPct", v)) FSocialData.TurnedOffPct = FloatFromText(v);
  if (value("SocialDataDeferredPct", v)) FSocialData.DeferredPct = FloatFromText(v);
  // The entry is created last and handed to onEntry, which decides who owns it; SetFieldValue puts
  // it into the item.
  TtalvoStartupItemBase::NewItemFromXMLNode(root, onEntry);
}

// ---- The list -----------------------------------------------------------------------------------

namespace {

struct GroupText {
  const char* title;
  const char* description;
};

// Indexed by group ID, which is the numeric value of TStartupItemGroupType, so both must keep the
// same order. A new group also needs the bounds 3 and 4 raised where group IDs are checked.
constexpr GroupText kGroups[] = {
    {"Dangerous",
     "The programs listed below are harmful. It is strongly recommended that you turn off all "
     "dangerous programs to prevent them from starting automatically."},
    {"Unnecessary",
     "The programs listed below are unnecessary. It is recommended that you turn off unnecessary "
     "programs. Doing so may improve system startup time and overall performance."},
    {"User choice (potentially unwanted)",
     "The programs listed below start automatically with Windows. You can safely turn a program "
     "off if you don't want it running by default. Doing so may improve system startup time and "
     "overall performance."},
    {"Previously turned off",
     "The programs listed below no longer start automatically with Windows. You can turn a "
     "program back on if you want it to run by default."},
};

struct FieldDef {
  const char* name;
  TFieldType type;
  int32_t size;
};

// A field's position is its number in the switches of GetFieldValue and SetFieldValue. Inserting
// one here shifts those after it, so both switches and the upper bound in Field must change with
// it.
constexpr FieldDef kFields[31] = {
    {"ItemData", TFieldType::ftBlob, 8},
    {"GroupID", TFieldType::ftInteger, 4},
    {"ItemID", TFieldType::ftWideString, 64},
    {"PIAScore", TFieldType::ftInteger, 4},
    {"PIAScoreDescription", TFieldType::ftWideString, 200},
    {"PIAPID", TFieldType::ftInteger, 4},
    {"PIAFullPath", TFieldType::ftWideString, 260},
    {"PIAExeName", TFieldType::ftWideString, 260},
    {"PIAAutostarted", TFieldType::ftFixedChar, 1},
    {"PIAHasVisibleWindow", TFieldType::ftFixedChar, 1},
    {"PIAHasTrayItem", TFieldType::ftFixedChar, 1},
    {"PIAAutoStartSource", TFieldType::ftInteger, 4},
    {"PIARelative_CPULoad", TFieldType::ftFloat, 10},
    {"PIAAbsolute_CPULoad", TFieldType::ftFloat, 10},
    {"PIACurrent_MEMLoad", TFieldType::ftLargeint, 8},
    {"PIADepModulesCount", TFieldType::ftInteger, 4},
    {"PIASizeOnDisk", TFieldType::ftLargeint, 8},
    {"PIAProcessOwnerName", TFieldType::ftWideString, 260},
    {"PIAProcessParentID", TFieldType::ftLargeint, 8},
    {"PIAProcessParentFileName", TFieldType::ftWideString, 260},
    {"PIAProcessStartedTime", TFieldType::ftDateTime, 8},
    {"PIAIsSystemProcess", TFieldType::ftFixedChar, 1},
    {"PIATotalCPUCycles", TFieldType::ftLargeint, 8},
    {"PIAStatus", TFieldType::ftInteger, 4},
    {"PIADescription", TFieldType::ftWideString, 1024},
    {"PIAInstallationFootPrint", TFieldType::ftLargeint, 8},
    {"PIAEstInstallFootPrint", TFieldType::ftFixedChar, 1},
    {"PIAResProductName", TFieldType::ftWideString, 1024},
    {"PIAPerfectMatch", TFieldType::ftFixedChar, 1},
    {"PIAUDPPorts", TFieldType::ftInteger, 4},
    {"PIATCPPorts", TFieldType::ftInteger, 4},
};

// Raises for an index outside 0 to 30. The value accessors call it just for this check, which lets
// their default branches stand for field 30.
const FieldDef& Field(int32_t index) {
  if (index < 0 || index > 30) RaiseFieldIndexOutOfBounds(index);
  return kFields[index];
}

TtalvoVariant Flag(bool value) { return std::string(value ? "T" : "F"); }
// Takes a real boolean or the stored letter. Only a capital "T" counts as true; other texts, such
// as "t" or "1", read as false.
bool FlagOf(const TtalvoVariant& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  return VarToStr(v) == "T";
}
// Accepts a floating or whole number directly and otherwise goes through the text. An empty text
// reads as 0, while one that is not a number raises.
double FloatOf(const TtalvoVariant& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  const std::string text = VarToStr(v);
  return text.empty() ? 0.0 : FloatFromText(text);
}

}  // namespace

TtalvoStartupOptimizerItems::TtalvoStartupOptimizerItems()
    : TtalvoItemsFound(ItemClass<TtalvoStartupOptimizerItem>()) {
  // Each handler captures its own copy of the action number, since the loop variable is gone by
  // the time of a click. It also captures this, and the base class gets the address of the action,
  // so the list must stay where it was built.
  for (size_t i = 0; i < FActions.size(); ++i) {
    const int32_t number = static_cast<int32_t>(i);
    FActions[i].OnExecute = [this, number](void* sender) {
      // The cast from void* is valid only if the sender was passed as a TtalvoItemFound pointer;
      // one of another type would be misread. The dynamic_cast then filters out items of other
      // classes.
      auto* item = dynamic_cast<TtalvoStartupOptimizerItem*>(static_cast<TtalvoItemFound*>(sender));
      if (item == nullptr) return;
      // Expanding the research text only changes the display, so it works without a handler and is
      // dealt with before that test.
      if (number == startupaction::kExpandResearch) {
        item->SetBVABoxExpanded(!item->BVABoxExpanded());
        return;
      }
      // The list never changes a status on a click by itself; without a handler, the decision
      // buttons do nothing.
      if (HandlerIntf == nullptr) return;
      switch (number) {
        case startupaction::kKeepItOn:
          HandlerIntf->KeepItemOn(item);
          break;
        case startupaction::kDecideLater:
          HandlerIntf->DecideItemLater(item);
          break;
        case startupaction::kTurnItOff:
          HandlerIntf->TurnItemOff(item);
          break;
        case startupaction::kResetStatus:
          HandlerIntf->ResetItemStatus(item);
          break;
        case startupaction::kSocialDataInfo:
          HandlerIntf->ShowSocialDataInfo(item);
          break;
        default:
          break;
      }
    };
    SetAction(number, &FActions[i]);
  }
  LoadBitmaps();
}

// The members are destroyed before the base class's destructor runs. Taking the actions out first
// keeps the base from holding pointers to actions that no longer exist.
TtalvoStartupOptimizerItems::~TtalvoStartupOptimizerItems() {
  for (size_t i = 0; i < FActions.size(); ++i) SetAction(static_cast<int32_t>(i), nullptr);
}

void TtalvoStartupOptimizerItems::LoadBitmaps() {
  const std::string library = GetCommonResFileName();
  TResourceModule module = CommonResHandle();
  // A missing library, a missing name or unreadable bytes leave the bitmap empty, and an exception
  // from the name check counts as a missing name. The drawing methods accept empty pictures, so
  // the list still works without its artwork.
  auto load = [&](TItemBitmap& bitmap, const char* name) {
    try {
      if (!module || !ResourceCache().ResourceNameExists(library, name)) return;
    } catch (const std::exception&) {
      return;
    }
    std::optional<std::string> bytes = module->find("BITMAP", name);
    if (bytes && ItemBitmapFromBytes(*bytes, bitmap)) bitmap.TransparentColor = kMagenta;
  };
  load(FBitmaps.grayL, "RSS_BUTTON_GRAY_L");
  load(FBitmaps.grayM, "RSS_BUTTON_GRAY_M");
  load(FBitmaps.grayR, "RSS_BUTTON_GRAY_R");
  load(FBitmaps.greenL, "RSS_BUTTON_GREEN_L");
  load(FBitmaps.greenM, "RSS_BUTTON_GREEN_M");
  load(FBitmaps.greenR, "RSS_BUTTON_GREEN_R");
  load(FBitmaps.redL, "RSS_BUTTON_RED_L");
  load(FBitmaps.redM, "RSS_BUTTON_RED_M");
  load(FBitmaps.redR, "RSS_BUTTON_RED_R");
  load(FBitmaps.chevronUp, "RSS_CHEVRON_UP");
  load(FBitmaps.chevronDown, "RSS_CHEVRON_DOWN");
  load(FBitmaps.rainbowFull, "STARTUP_PIA_FULL");
  load(FBitmaps.rainbowEmpty, "STARTUP_PIA_EMPTY");
  load(FBitmaps.iconInfo, "RSS_ICON_INFO");
  load(FBitmaps.thumbsGreen, "RSS_ICON_THUMBS_GREEN");
  load(FBitmaps.thumbsRed, "RSS_ICON_THUMBS_RED");
  load(FBitmaps.barGreen, "STARTUP_PROGRESS_BAR_GREEN");
  load(FBitmaps.barRed, "STARTUP_PROGRESS_BAR_RED");
}

// Items of another class pass. A startup item passes only if it is dangerous or unnecessary and
// still undecided, so one the user chose to keep on, put off or already turned off is left alone.
bool TtalvoStartupOptimizerItems::CanRemoveDangerousAndUnnecessary(TtalvoItemFound* item) {
  auto* startup = dynamic_cast<TtalvoStartupOptimizerItem*>(item);
  if (startup == nullptr) return true;
  const G group = startup->GroupType();
  if (group == G::sigUserChoice || group == G::sigDisabled) return false;
  return startup->Status() == S::sisDefault;
}

int32_t TtalvoStartupOptimizerItems::GetVisibleItemCountForGroup(int32_t groupId) {
  int32_t n = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    // Uses the group ID stored in the item, not a newly derived GroupType. The qualified call
    // picks the base version of Items, which gives the general item type.
    TtalvoItemFound* item = TtalvoItemsFound::Items(i);
    if (item->GroupID() == groupId && item->GetVisible()) ++n;
  }
  return n;
}

int32_t TtalvoStartupOptimizerItems::VisibleItemCount() {
  int32_t n = 0;
  for (int32_t i = 0; i < Count(); ++i) n += TtalvoItemsFound::Items(i)->GetVisible() ? 1 : 0;
  return n;
}

// Expands or collapses the research text of all items, and each of them announces its own change.
void TtalvoStartupOptimizerItems::SetShowDescription(bool value) {
  for (int32_t i = 0; i < Count(); ++i) Items(i)->SetBVABoxExpanded(value);
}

std::string TtalvoStartupOptimizerItems::GetGroupName(int32_t groupId) {
  return groupId >= 0 && groupId < 4 ? kGroups[groupId].title : std::string();
}

std::string TtalvoStartupOptimizerItems::GroupDescription(int32_t groupId) {
  return groupId >= 0 && groupId < 4 ? kGroups[groupId].description : std::string();
}

// Level 0 is a group header. Its height is the one measured at its last painting and never under
// 66, which also serves for a header not painted yet or an unknown group.
int32_t TtalvoStartupOptimizerItems::GetItemHeight(int32_t level, int32_t indexParent,
                                                   int32_t index) {
  if (level != 0) return TtalvoItemsFound::GetItemHeight(level, indexParent, index);
  const int32_t group = TranslateIndexToGroupID(index);
  if (group < 0 || group > 3) return 66;
  return std::max(FGroupHeight[static_cast<size_t>(group)], 66);
}

void TtalvoStartupOptimizerItems::CustomizeFont(int32_t level, int32_t indexParent, int32_t index,
                                                IItemCanvas& canvas, int32_t column) {
  if (level == 0) {
    SetFont(canvas, 9, fontstyle::Bold, kBlack);
    return;
  }
  TtalvoItemsFound::CustomizeFont(level, indexParent, index, canvas, column);
}

// Items are left to the base class; only group headers are drawn here. As with the cards, the
// height follows from the wrapped description and is reported after the painting.
void TtalvoStartupOptimizerItems::DrawItem(int32_t level, int32_t indexParent, int32_t index,
                                           IItemCanvas& canvas, const TItemRect& itemRect,
                                           const TItemRect& textRect, bool fullWidth,
                                           int32_t column) {
  if (level != 0) {
    TtalvoItemsFound::DrawItem(level, indexParent, index, canvas, itemRect, textRect, fullWidth,
                               column);
    return;
  }
  const int32_t group = TranslateIndexToGroupID(index);
  if (group < 0 || group > 3) return;
  canvas.SetTextFlags(0);
  canvas.FillRect(itemRect, kWhite);
  // The band: 30 pixels fading from the header blue to white, from 36 pixels in.
  const int32_t bandLeft = itemRect.Left + 36;
  for (int32_t i = 0; i < 30; ++i) {
    // Blends one colour channel and shifts it back into place, so the three results can be joined
    // with a bitwise or. For the low byte, step 0 gives 255, step 10 gives 255 - 27 * 10 / 29 =
    // 246, and step 29 gives exactly 228, which meets the solid fill without an edge.
    auto mix = [i](int shift) {
      const int a = (kHeaderBlue >> shift) & 0xFF;
      const int b = (kWhite >> shift) & 0xFF;
      return (b + (a - b) * i / 29) << shift;
    };
    canvas.Line(bandLeft + i, itemRect.Top, bandLeft + i, itemRect.Bottom,
                mix(0) | mix(8) | mix(16));
  }
  canvas.FillRect({bandLeft + 30, itemRect.Top, itemRect.Right, itemRect.Bottom}, kHeaderBlue);
  // The first header has nothing above it to be separated from.
  if (index > 0) canvas.Line(itemRect.Left, itemRect.Top, itemRect.Right, itemRect.Top, kDarkLine);
  int32_t y = itemRect.Top + 8;
  SetFont(canvas, 9, fontstyle::Bold, kBlack);
  canvas.TextOut(itemRect.Left + 8, y, kGroups[group].title);
  y += LineHeight(canvas) + 4;
  SetFont(canvas, 8, 0, kGrey);
  TItemRect box{itemRect.Left + 8, y, itemRect.Right - 10, itemRect.Bottom};
  // DrawText answers the height of the wrapped text, so a narrower window, which needs more lines,
  // makes the header taller.
  y += canvas.DrawText(kGroups[group].description, box, drawtext::WordBreak) + 8;
  if (GetExpanded(level, indexParent, index)) {
    canvas.FillRect({itemRect.Left, y, itemRect.Right, y + 2}, kWhite);
    y += 2;
  }
  // The two extra rows hold the closing lines. If y ends 70 below the top, the height is 72 and
  // the lines lie at 70 and 71; a shorter header is stretched to 66.
  const int32_t height = std::max(y + 2 - itemRect.Top, 66);
  const int32_t bottom = itemRect.Top + height;
  canvas.Line(itemRect.Left, bottom - 2, itemRect.Right, bottom - 2, kPanelBorder);
  canvas.Line(itemRect.Left, bottom - 1, itemRect.Right, bottom - 1, kDarkLine);
  // Reporting only a real change keeps the repaint it may cause from reporting again without end.
  if (height != FGroupHeight[static_cast<size_t>(group)]) {
    FGroupHeight[static_cast<size_t>(group)] = height;
    DoItemHeightVisual(nullptr, height, index);
  }
}

// The rectangle goes both ways: the caller gives the top and one side edge, and gets back the area
// covered, which it uses for clicks and for placing the next button.
void TtalvoStartupOptimizerItems::DrawButton(const TItemBitmap& left, const TItemBitmap& right,
                                             const TItemBitmap& middle, IItemCanvas& canvas,
                                             bool alignRight, const std::string& caption,
                                             int32_t minWidth, int32_t margin, TItemRect& rect) {
  SetFont(canvas, 8, 0, kBlack);
  const TItemSize text = canvas.TextExtent(caption);
  // With a caption 60 wide, a margin of 10 and end pieces of 4, the width is 60 + 20 + 8 = 88. A
  // caption of 30 would need only 58 and gets the minimum instead.
  const int32_t width = std::max(minWidth, text.cx + 2 * margin + left.Width + right.Width);
  const int32_t height = std::max({left.Height, middle.Height, right.Height, text.cy + 6});
  // Only the edge named by alignRight is read; the other may hold anything, as the zeros passed by
  // the item's DrawItem show.
  const int32_t x0 = alignRight ? rect.Right - width : rect.Left;
  rect = {x0, rect.Top, x0 + width, rect.Top + height};
  canvas.DrawBitmap(x0, rect.Top, left);
  // An empty middle piece has no width, so the loop below would never advance. The last tile is
  // cut to the space left: tiles of 8 over a gap of 20 are drawn as 8, 8 and 4.
  if (!middle.Empty()) {
    for (int32_t x = x0 + left.Width; x < rect.Right - right.Width; x += middle.Width) {
      canvas.DrawBitmap(x, rect.Top, middle, std::min(middle.Width, rect.Right - right.Width - x));
    }
  }
  canvas.DrawBitmap(rect.Right - right.Width, rect.Top, right);
  // The caption comes last so that it lies on top of the tiles.
  canvas.TextOut(x0 + (width - text.cx) / 2, rect.Top + (height - text.cy) / 2, caption);
}

// The three colours share the minimum width of 75 and the margin of 10, so buttons with short
// captions come out equally wide side by side.
void TtalvoStartupOptimizerItems::DrawGrayButton(IItemCanvas& canvas, bool alignRight,
                                                 const std::string& caption, TItemRect& rect) {
  DrawButton(FBitmaps.grayL, FBitmaps.grayR, FBitmaps.grayM, canvas, alignRight, caption, 75, 10,
             rect);
}

void TtalvoStartupOptimizerItems::DrawGreenButton(IItemCanvas& canvas, bool alignRight,
                                                  const std::string& caption, TItemRect& rect) {
  DrawButton(FBitmaps.greenL, FBitmaps.greenR, FBitmaps.greenM, canvas, alignRight, caption, 75, 10,
             rect);
}

void TtalvoStartupOptimizerItems::DrawRedButton(IItemCanvas& canvas, bool alignRight,
                                                const std::string& caption, TItemRect& rect) {
  DrawButton(FBitmaps.redL, FBitmaps.redR, FBitmaps.redM, canvas, alignRight, caption, 75, 10,
             rect);
}

void TtalvoStartupOptimizerItems::DrawSystemIcon(int32_t iconIndex, IItemCanvas& canvas,
                                                 int32_t left, int32_t top) {
  if (iconIndex == -1) return;
  const auto icon = SystemImageListIcon(kLargeSystemImageList, iconIndex);
  // IconBitmap reads size times size pixels without checking, so an icon whose pixel count does
  // not match its size is not drawn. The size is tested first because a negative one would turn
  // into a huge unsigned number.
  if (!icon || icon->size <= 0 ||
      icon->pixels.size() != static_cast<size_t>(icon->size) * static_cast<size_t>(icon->size))
    return;
  canvas.DrawBitmap(left, top, IconBitmap(*icon));
}

void TtalvoStartupOptimizerItems::DrawChevron(IItemCanvas& canvas, int32_t left, bool up,
                                              int32_t& addedHeight, int32_t& addedWidth,
                                              int32_t top) {
  // The arrow shows what a click will do: up while the text is open, down while it is closed.
  const TItemBitmap& picture = up ? FBitmaps.chevronUp : FBitmaps.chevronDown;
  canvas.DrawBitmap(left, top, picture);
  // Without the picture the chevron still has a place to click.
  addedHeight = picture.Empty() ? 16 : picture.Height;
  addedWidth = picture.Empty() ? 16 : picture.Width;
}

// The empty scale is drawn in full and the coloured one over it, cut to the score's share. With a
// picture 120 wide, a score of 73 gives 87.6 and so 87 pixels; scores above 100 fill the whole
// scale.
int32_t TtalvoStartupOptimizerItems::DrawRainbow(IItemCanvas& canvas, int32_t top, int32_t score,
                                                 int32_t left) {
  canvas.DrawBitmap(left, top, FBitmaps.rainbowEmpty);
  const int32_t full = FBitmaps.rainbowFull.Width;
  const int32_t part = static_cast<int32_t>(
      std::trunc(static_cast<double>(full) * std::clamp(score, 0, 100) / 100.0));
  if (part > 0) canvas.DrawBitmap(left, top, FBitmaps.rainbowFull, part);
  // The wider of the two pictures, so the text placed after the scale clears both. Without
  // pictures it is 0.
  return std::max(full, FBitmaps.rainbowEmpty.Width);
}

// ---- IDBEnumerator
// --------------------------------------------------------------------------------

std::string TtalvoStartupOptimizerItems::GetFieldName(int32_t index) { return Field(index).name; }
TFieldType TtalvoStartupOptimizerItems::GetFieldType(int32_t index) { return Field(index).type; }
int32_t TtalvoStartupOptimizerItems::GetFieldSize(int32_t index) { return Field(index).size; }

// Going past the last record sets the end flag but stays on the last one: with three records, 3
// gives record 2 and the end flag. An empty list always ends up at -1. The inner max keeps the
// upper bound from falling below the lower one, which std::clamp requires.
void TtalvoStartupOptimizerItems::SetCurrentRecordNo(int32_t value) {
  FEof = value >= Count();
  FCurrentRecordNo = std::clamp(value, -1, std::max(Count() - 1, -1));
}

// The new record becomes the current one, so the field writes that follow fill it. It gets its
// entry when the ItemData field is written, and reading its fields before that raises.
void TtalvoStartupOptimizerItems::AppendRecord() {
  Add();
  FEof = false;
  FCurrentRecordNo = Count() - 1;
}

// Both uses need a valid position. Reading also needs an entry, while writing must work without
// one, because a newly appended record has none yet.
TtalvoStartupOptimizerItem* TtalvoStartupOptimizerItems::CurrentItem(bool forWrite) {
  if (FCurrentRecordNo < 0 || FCurrentRecordNo >= Count())
    RaiseCurrentItemOutOfBounds(FCurrentRecordNo);
  TtalvoStartupOptimizerItem* item = Items(FCurrentRecordNo);
  if (!forWrite && item->ItemInfo() == nullptr) {
    throw EDBEnumeratorError("Collection current item info is nul (record no. " +
                             std::to_string(FCurrentRecordNo) + ")");
  }
  return item;
}

// An invalid position or a missing entry raises before the index is checked. Whole numbers are
// widened to 64 bits because the variant holds integers as int64_t.
TtalvoVariant TtalvoStartupOptimizerItems::GetFieldValue(int32_t index) {
  TtalvoStartupOptimizerItem* item = CurrentItem(false);
  (void)Field(index);
  const TPIAInfo& p = item->PIA;
  switch (index) {
    case 0:
      return item->ItemDataXML();
    case 1:
      return static_cast<int64_t>(item->GroupID());
    case 2:
      // Worked out from the entry each time, so the record's key follows the entry and cannot be
      // set separately.
      return item->Hash();
    case 3:
      return static_cast<int64_t>(p.Score);
    case 4:
      return p.ScoreDescription;
    case 5:
      return static_cast<int64_t>(p.PID);
    case 6:
      return p.FullPath;
    case 7:
      return p.ExeName;
    case 8:
      return Flag(p.Autostarted);
    case 9:
      return Flag(p.HasVisibleWindow);
    case 10:
      return Flag(p.HasTrayItem);
    case 11:
      return static_cast<int64_t>(p.AutoStartSource);
    case 12:
      return p.RelativeCPULoad;
    case 13:
      return p.AbsoluteCPULoad;
    case 14:
      return p.CurrentMEMLoad;
    case 15:
      return static_cast<int64_t>(p.DepModulesCount);
    case 16:
      return p.SizeOnDisk;
    case 17:
      return p.ProcessOwnerName;
    case 18:
      return p.ProcessParentID;
    case 19:
      return p.ProcessParentFileName;
    case 20:
      return p.ProcessStartedTime;
    case 21:
      return Flag(p.IsSystemProcess);
    case 22:
      return p.TotalCPUCycles;
    case 23:
      return static_cast<int64_t>(p.Status);
    case 24:
      return p.Description;
    case 25:
      return p.InstallationFootPrint;
    case 26:
      return Flag(p.EstInstallFootPrint);
    case 27:
      return p.ResProductName;
    case 28:
      return Flag(p.PerfectMatch);
    case 29:
      return static_cast<int64_t>(p.UDPPorts);
    default:
      return static_cast<int64_t>(p.TCPPorts);
  }
}

// Sets one field of the current record. The index is checked first, so a wrong one raises before
// any item is touched.
void TtalvoStartupOptimizerItems::SetFieldValue(int32_t index, const TtalvoVariant& value) {
  (void)Field(index);
  TtalvoStartupOptimizerItem* item = CurrentItem(true);
  TPIAInfo& p = item->PIA;
  // For 32-bit fields only. Sizes, cycle counts and the parent ID take VarToInt's result directly,
  // since they are kept in 64 bits.
  auto i32 = [&] { return static_cast<int32_t>(VarToInt(value)); };
  switch (index) {
    case 0:
      // The item takes over the entry found in the XML, which also resets its cached description
      // and icon. XML that yields no entry leaves the present one in place.
      item->LoadItemDataXML(VarToStr(value),
                            [item](std::unique_ptr<TtalvoStartupItemBase> entry, bool&) {
                              item->SetItemInfo(std::move(entry));
                            });
      break;
    case 1:
      // Needed beside ItemData, because loading the XML restores the status and classification
      // without regrouping the item.
      item->SetGroupID(i32());
      break;
    case 2:
      break;  // the key: the entry's own hash
    case 3:
      p.Score = i32();
      break;
    case 4:
      p.ScoreDescription = VarToStr(value);
      break;
    case 5:
      p.PID = i32();
      break;
    case 6:
      p.FullPath = VarToStr(value);
      break;
    case 7:
      p.ExeName = VarToStr(value);
      break;
    case 8:
      p.Autostarted = FlagOf(value);
      break;
    case 9:
      p.HasVisibleWindow = FlagOf(value);
      break;
    case 10:
      p.HasTrayItem = FlagOf(value);
      break;
    case 11:
      // Goes through the text form to use the range check of EnumFromText, so an unknown source
      // number raises instead of being stored.
      p.AutoStartSource = EnumFromText(VarToStr(value), TAutostartSource::asBFWinstartBat);
      break;
    case 12:
      p.RelativeCPULoad = FloatOf(value);
      break;
    case 13:
      p.AbsoluteCPULoad = FloatOf(value);
      break;
    case 14:
      p.CurrentMEMLoad = VarToInt(value);
      break;
    case 15:
      p.DepModulesCount = i32();
      break;
    case 16:
      p.SizeOnDisk = VarToInt(value);
      break;
    case 17:
      p.ProcessOwnerName = VarToStr(value);
      break;
    case 18:
      p.ProcessParentID = VarToInt(value);
      break;
    case 19:
      p.ProcessParentFileName = VarToStr(value);
      break;
    case 20:
      p.ProcessStartedTime = FloatOf(value);
      break;
    case 21:
      p.IsSystemProcess = FlagOf(value);
      break;
    case 22:
      p.TotalCPUCycles = VarToInt(value);
      break;
    case 23:
      p.Status = i32();
      break;
    case 24:
      p.Description = VarToStr(value);
      break;
    case 25:
      p.InstallationFootPrint = VarToInt(value);
      break;
    case 26:
      p.EstInstallFootPrint = FlagOf(value);
      break;
    case 27:
      p.ResProductName = VarToStr(value);
      break;
    case 28:
      p.PerfectMatch = FlagOf(value);
      break;
    case 29:
      p.UDPPorts = i32();
      break;
    // Field 30, since the check at the top has already refused any index outside the table.
    default:
      p.TCPPorts = i32();
      break;
  }
}

}  // namespace nimbrel
