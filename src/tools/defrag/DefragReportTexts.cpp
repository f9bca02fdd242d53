/*
 * Builds the report windows' wording and position from plain values, with no window involved; both
 * menu caption functions feed their own texts to one shared rule.
 */
#include "tools/defrag/DefragReportTexts.h"

#include <algorithm>
#include <cstdio>

#include "helpers/talvoLocaleTools.h"

namespace nimbrel {

std::string DefragPercentText(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f%%", value);
  return buffer;
}

std::string DefragCountSizeText(const std::string& label, int64_t count, int64_t size) {
  return label + ": " + FormatThousands(count) + "  (" + FormatByteSize(2, size) + ")";
}

// A count of 0 takes the plural form too. Only the first "%.0n" is replaced, and a format without
// one comes back unchanged.
std::string DefragCountHeader(int64_t count, const std::string& singular,
                              const std::string& pluralFormat) {
  if (count == 1) return singular;
  std::string text = pluralFormat;
  const size_t at = text.find("%.0n");
  if (at != std::string::npos) text.replace(at, 4, FormatThousands(count));
  return text;
}

// The result is relative to the work area's corner. A 1920 x 1040 area gives left 560 and top 220;
// one exactly 800 wide still counts as narrow, so a 740-wide minimum lands at left 30, top 5.
platform::Rect DefragReportPlacement(const platform::Rect& workArea, int32_t minWidth,
                                     int32_t minHeight) {
  int32_t width = minWidth, height = minHeight, top = 5;
  if (workArea.Width() > 800) {
    width = 800;
    height = 600;
    top = std::max(0, (workArea.Height() - height) / 2);
  }
  const int32_t left = std::max(0, (workArea.Width() - width) / 2);
  return {left, top, left + width, top + height};
}

namespace {

// firstFormat must contain "%s". The second caption stays empty when the one checked row is the
// selected row, as the first item already covers it; with two or more checked it appears whatever
// is selected.
TDefragMenuCaptions MenuCaptions(const std::string& selectedName, bool selectedChecked,
                                 int32_t checkedCount, const std::string& firstFormat,
                                 const std::string& one, const std::string& many) {
  TDefragMenuCaptions c;
  if (!selectedName.empty()) {
    c.First = firstFormat;
    c.First.replace(c.First.find("%s"), 2, selectedName);
  }
  if (checkedCount == 1 && !(selectedChecked && !selectedName.empty()))
    c.Second = one;
  else if (checkedCount >= 2)
    c.Second = DefragCountHeader(checkedCount, one, many);
  return c;
}

}  // namespace

TDefragMenuCaptions DefragScheduleMenuCaptions(const std::string& selectedName,
                                               bool selectedChecked, int32_t checkedCount) {
  return MenuCaptions(selectedName, selectedChecked, checkedCount, "Defragment '%s' after restart",
                      "Defragment selected (1 file) after restart",
                      "Defragment selected (%.0n files) after restart");
}

TDefragMenuCaptions DefragRemoveMenuCaptions(const std::string& selectedName, bool selectedChecked,
                                             int32_t checkedCount) {
  return MenuCaptions(selectedName, selectedChecked, checkedCount, "%s", "Selected (1 file)",
                      "Selected (%.0n files)");
}

}  // namespace nimbrel
