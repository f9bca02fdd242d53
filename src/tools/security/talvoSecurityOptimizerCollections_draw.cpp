// How the security lists paint their rows on the grid's canvas: the problem rows with their
// labels and links, the group headers of the problem list, the test rows and the status rows.
// Each row keeps where it drew its links, which the grid's hit tests ask for.
#include <algorithm>

#include "tools/security/talvoSecurityOptimizerCollections.h"

namespace nimbrel {

namespace {

constexpr TItemColor kWindowText = static_cast<TItemColor>(0xFF000008u);
constexpr TItemColor kGrayText = static_cast<TItemColor>(0xFF000011u);
constexpr TItemColor kBlue = 0xFF0000;
constexpr TItemColor kGreen = 0x008000;
constexpr TItemColor kRed = 0x0000FF;

void SetFont(IItemCanvas& canvas, TItemColor color, uint8_t style, int32_t size = 8) {
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = size;
  font.Style = style;
  font.Color = color;
}

//! Draws a link at (x, y) in the link colour, underlined; the rectangle it covers.
TItemRect DrawLink(IItemCanvas& canvas, int32_t x, int32_t y, std::string_view text) {
  TItemFont& font = canvas.Font();
  const TItemColor color = font.Color;
  const uint8_t style = font.Style;
  font.Color = kItemLinkColor;
  font.Style = static_cast<uint8_t>(style | fontstyle::Underline);
  canvas.TextOut(x, y, text);
  const TItemSize size = canvas.TextExtent(text);
  font.Color = color;
  font.Style = style;
  return {x, y, x + size.cx, y + size.cy};
}

//! Draws word-wrapped text in the rectangle from (left, top) to right; the height it took.
int32_t DrawWrapped(IItemCanvas& canvas, int32_t left, int32_t top, int32_t right,
                    std::string_view text) {
  TItemRect measure{left, top, right, top};
  const int32_t height = canvas.DrawText(text, measure, drawtext::WordBreak | drawtext::CalcRect);
  TItemRect r{left, top, right, top + height};
  canvas.DrawText(text, r, drawtext::WordBreak);
  return height;
}

TItemColor RowColor(TtalvoItemFound& row, bool grey) {
  const TtalvoItemsFound* list = row.Collection();
  const bool focused = list == nullptr || !list->DrawingAsUnfocused();
  if (row.GetSelected() && focused) return kItemHighlightText;
  return grey ? kGrayText : kWindowText;
}

//! The name and the wrapped description of a test, as the test and status rows show them;
//! the height the description took.
int32_t DrawTestCell(IItemCanvas& canvas, const TItemRect& textRect, TItemColor color,
                     const std::string& name, const std::string& desc, bool customizable,
                     TItemRect* customizeRect) {
  SetFont(canvas, color, fontstyle::Bold);
  const std::string title = " " + name;
  canvas.TextOut(textRect.Left + 4, textRect.Top + 4, title);
  if (customizable && customizeRect != nullptr) {
    const int32_t x = textRect.Left + 4 + canvas.TextExtent(title).cx + 15;
    *customizeRect = DrawLink(canvas, x, textRect.Top + 4, "Customize");
  } else if (customizeRect != nullptr) {
    *customizeRect = kNoActionRect;
  }
  SetFont(canvas, color, 0);
  return DrawWrapped(canvas, textRect.Left + 8, textRect.Top + 20, textRect.Right, desc);
}

}  // namespace

// ---- Problem rows
// --------------------------------------------------------------------------------

std::string TtalvoSecurityProblemItem::DisplayName() {
  std::string prefix;
  if (FIgnoredPermanently) {
    prefix = "PERMANENTLY IGNORED:  ";
  } else if (FIgnored) {
    prefix = "IGNORED:  ";
  } else if (!IsSuggestion() && RepairStatus == TSecurityRepairStatus::rsRepaired) {
    prefix = "REPAIRED:  ";
  } else if (!IsSuggestion() && RepairStatus == TSecurityRepairStatus::rsFailedToRepair) {
    prefix = "REPAIR FAILED:  ";
  }
  return prefix + GetProblemName();
}

void TtalvoSecurityProblemItem::DrawItem(IItemCanvas& canvas, const TItemRect& /*itemRect*/,
                                         const TItemRect& textRect, bool /*fullWidth*/,
                                         int32_t column) {
  if (column != 0) return;
  const TItemColor color = RowColor(*this, FIgnored);
  const char* labels[] = {
      "Problem:", "Vulnerability:", "Threat Level:", IsSuggestion() ? "Suggestion:" : "Repair:"};
  SetFont(canvas, color, fontstyle::Bold);
  int32_t labelWidth = 0;
  for (const char* label : labels) labelWidth = std::max(labelWidth, canvas.TextExtent(label).cx);
  const int32_t indent = textRect.Left + 4;
  const int32_t x = indent + labelWidth + 8;
  const int32_t lineHeight = canvas.TextExtent("Ag").cy + 3;
  int32_t y = textRect.Top + 4;

  // Problem: the name with its state, and "More Info" at the right.
  canvas.TextOut(indent, y, labels[0]);
  canvas.TextOut(x, y, DisplayName());
  RectMoreInfo = kNoActionRect;
  if (DrawMoreInfoLink) {
    const int32_t w = canvas.TextExtent("More Info").cx;
    RectMoreInfo = DrawLink(canvas, textRect.Right - w - 5, y, "More Info");
  }
  y += lineHeight;

  // Vulnerability: the threat, wrapped.
  SetFont(canvas, color, fontstyle::Bold);
  canvas.TextOut(indent, y, labels[1]);
  SetFont(canvas, color, 0);
  const int32_t threatHeight = DrawWrapped(canvas, x, y, textRect.Right - 5, ThreatDesc);
  y += std::max(threatHeight, lineHeight - 3) + 3;

  // Threat Level: the host window's picture of the level (none without image lists).
  SetFont(canvas, color, fontstyle::Bold);
  canvas.TextOut(indent, y, labels[2]);
  y += lineHeight;

  // Repair (or Suggestion): the description and the links.
  canvas.TextOut(indent, y, labels[3]);
  SetFont(canvas, color, 0);
  const std::string repair = GetRepairDesc();
  RectRepair = RectOptions = RectSuggestion = kNoActionRect;
  int32_t repairHeight = lineHeight - 3;
  if (IsSuggestion()) {
    RectSuggestion = DrawLink(canvas, x, y, repair);
  } else {
    repairHeight = DrawWrapped(canvas, x, y, textRect.Right - 5, repair);
    int32_t linkX = textRect.Right - 5;
    if (DrawOptionsLink) {
      linkX -= canvas.TextExtent("Options   ").cx;
      RectOptions = DrawLink(canvas, linkX, y, "Options   ");
    }
    if (DrawRepairLink && RepairStatus != TSecurityRepairStatus::rsRepaired && !FIgnored) {
      linkX -= canvas.TextExtent("Repair").cx + 8;
      RectRepair = DrawLink(canvas, linkX, y, "Repair");
    }
  }
  const int32_t bottom = y + std::max(repairHeight, lineHeight - 3) + 4;
  const int32_t adjust = std::max(0, bottom - textRect.Top - 40);
  if (adjust != DescWordWrapAdj) {
    DescWordWrapAdj = adjust;
    DoItemHeightVisual();
  }
}

// ---- Group headers of the problem list
// -----------------------------------------------------------

void TtalvoSecurityProblemItems::DrawGroupHeader(IItemCanvas& canvas, const TItemRect& itemRect,
                                                 int32_t groupId) {
  SetFont(canvas, kWindowText, fontstyle::Bold);
  canvas.TextOut(itemRect.Left + 5, itemRect.Top + 4, GetGroupName(groupId));
  SetFont(canvas, kWindowText, 0);
  canvas.TextOut(itemRect.Left + 5, itemRect.Top + 20, GroupSummary(groupId));
  TItemRect& link = FRepairGroupRects[groupId];
  link = kNoActionRect;
  if (!GroupRepairable(groupId)) return;
  const int32_t w = canvas.TextExtent("Repair Group").cx;
  link = DrawLink(canvas, itemRect.Right - 5 - w, itemRect.Top + 4, "Repair Group");
}

// ---- Test rows
// -----------------------------------------------------------------------------------

void TtalvoSecurityTestItem::DrawItem(IItemCanvas& canvas, const TItemRect& /*itemRect*/,
                                      const TItemRect& textRect, bool /*fullWidth*/,
                                      int32_t column) {
  if (column != 0) return;
  const bool customizable = FTestObject != nullptr && FTestObject->Customizable;
  const int32_t height = DrawTestCell(canvas, textRect, RowColor(*this, false), TestName(),
                                      TestDesc(), customizable, &CustomizeRect);
  if (height != DescWordWrapAdj) {
    DescWordWrapAdj = height;
    DoItemHeightVisual();
  }
}

// ---- Status rows
// ---------------------------------------------------------------------------------

void TtalvoSecurityTestStatusItem::DrawItem(IItemCanvas& canvas, const TItemRect& /*itemRect*/,
                                            const TItemRect& textRect, bool /*fullWidth*/,
                                            int32_t column) {
  const TItemColor color = RowColor(*this, false);
  int32_t height = 0;
  if (column == 0) {
    height = DrawTestCell(canvas, textRect, color, TestName(), TestDesc(), false, nullptr);
  } else if (column == 1 && FTestObject != nullptr) {
    const std::string word = StatusText();
    TItemColor wordColor = color;
    if (FTestObject->Status() == TTestStatus::tsCompleted) {
      wordColor = word == "Passed" ? kBlue : word == "Repaired" ? kGreen : kRed;
    }
    SetFont(canvas, wordColor, fontstyle::Bold);
    canvas.TextOut(textRect.Left + 4, textRect.Top + 4, word);
    const int32_t linkX = textRect.Left + 4 + canvas.TextExtent(word).cx + 8;
    RepairRect = SuggestionRect = kNoActionRect;
    if (word == "Failed") {
      SetFont(canvas, color, 0);
      if (FTestObject->SuggestionItem != nullptr) {
        SuggestionRect = DrawLink(canvas, linkX, textRect.Top + 4, "Suggestion");
      } else {
        RepairRect = DrawLink(canvas, linkX, textRect.Top + 4, "Repair");
      }
    }
    SetFont(canvas, color, 0);
    height =
        DrawWrapped(canvas, textRect.Left + 4, textRect.Top + 20, textRect.Right, StatusSummary());
  } else {
    return;
  }
  int32_t& adjust = FWrapAdj[column];
  if (height != adjust) {
    adjust = height;
    DoItemHeightVisual();
  }
}

}  // namespace nimbrel
