// The texts and the placement of the defragmenter's report windows and step rows, kept apart
// from the windows so that the tool and the tests use them without Qt.
#pragma once

#include <cstdint>
#include <string>

#include "platform/geometry.h"

namespace nimbrel {

//! "%.2f%%" of a percentage.
std::string DefragPercentText(double value);
//! "<label>: %.0n  (%s)": a count with thousands separators, two blanks, and its size as a byte
//! size with two decimals in parentheses.
std::string DefragCountSizeText(const std::string& label, int64_t count, int64_t size);
//! A list section's header: the singular text for 1, else the plural format's "%.0n" replaced by
//! the count with thousands separators.
std::string DefragCountHeader(int64_t count, const std::string& singular,
                              const std::string& pluralFormat);
//! Where a report window goes in the work area: 800 x 600 and vertically centred (Top 0 when it
//! does not fit) on screens wider than 800 pixels, else its minimum size at Top 5; centred
//! horizontally (Left 0 when it does not fit).
platform::Rect DefragReportPlacement(const platform::Rect& workArea, int32_t minWidth,
                                     int32_t minHeight);
//! The caption of a list's first menu item and of its second (empty: hidden), from the first
//! selected row's short name (empty: no selected row), whether that row is checked, and the
//! number of checked rows. The schedule menu of the not-defragmented list and the remove menu of
//! the boot-time list follow the same rules with their own texts.
struct TDefragMenuCaptions {
  std::string First;
  std::string Second;
};
TDefragMenuCaptions DefragScheduleMenuCaptions(const std::string& selectedName,
                                               bool selectedChecked, int32_t checkedCount);
TDefragMenuCaptions DefragRemoveMenuCaptions(const std::string& selectedName, bool selectedChecked,
                                             int32_t checkedCount);

}  // namespace nimbrel
