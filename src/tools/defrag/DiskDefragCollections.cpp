/*
 * Keeps one row per drive for the defragmenter: its statistics, report lists and maps, and how the
 * row is painted, clicked and stored. The owning list holds what the rows share, namely the mode
 * flags, the glyphs, the link actions and the interface to the tool. Rows reach these through
 * Owner(), and without an owner they fall back to zero counts and do nothing. Painting records the
 * link rectangles, hit testing answers them, and a click comes back through the list's actions to
 * analyse the drive or open a report. The list also acts as a table, where a current record must
 * be selected before field values are read or written.
 */
#include "tools/defrag/DiskDefragCollections.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "helpers/md5.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoSystemTools.h"
#include "tools/common/talvoSystemImageList.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/defrag/DefragReportItems.h"

namespace nimbrel {

namespace {

using D = TDriveItemDetail;

// Colours hold red in the low byte and blue in the high one, so the hex digits read in the reverse
// order of the RGB() notes beside them.
constexpr TItemColor kBlack = 0x000000;
constexpr TItemColor kGrey = 0x5A5A5A;    // RGB(90, 90, 90)
constexpr TItemColor kRed = 0x0000FF;     // RGB(255, 0, 0)
constexpr TItemColor kGreen = 0x008000;   // RGB(0, 128, 0)
constexpr TItemColor kLink = 0xA15017;    // RGB(23, 80, 161)
constexpr TItemColor kWindow = 0xFFFFFF;  // the window colour the rule fades into
// An empty rectangle far outside the window, so that no mouse position falls on a link that is not
// drawn.
constexpr TItemRect kNoLink{-9999, -9999, -9999, -9999};
// The three map offsets count from the row's left edge (itemRect), while the text in DrawItem
// counts from textRect.
constexpr int32_t kHistogramGlyphLeft = 366;
constexpr int32_t kPlatterGlyphLeft = 560;
constexpr int32_t kNormalMapLeft = 400;

//! "%.2f%%".
std::string PercentText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%%", value);
  return text;
}

std::string CountAndSize(int64_t count, int64_t size) {
  return FormatThousands(count) + "  (" + FormatByteSize(2, size) + ")";
}

// An empty or negative whole gives 0 instead of a division by zero, so drives without files show
// 0.00%.
double Percent(int64_t part, int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) * 100.0 : 0.0;
}

// Mixes each colour byte on its own, in whole numbers. Halfway from 23 to 255 (step 20 of 40)
// gives 23 + 232 * 20 / 40 = 139. The last step used, 39, gives 249, so the target itself is not
// quite reached.
TItemColor Blend(TItemColor from, TItemColor to, int32_t step, int32_t steps) {
  auto channel = [&](int shift) {
    const int32_t a = (from >> shift) & 0xFF;
    const int32_t b = (to >> shift) & 0xFF;
    return ((a + (b - a) * step / steps) & 0xFF) << shift;
  };
  return channel(0) | channel(8) | channel(16);
}

// Sets all four properties on each call, since the canvas keeps its font between calls and an
// earlier underline or bold would otherwise carry over to the next text.
void SetFont(IItemCanvas& canvas, int32_t size, uint8_t style, TItemColor color) {
  TItemFont& font = canvas.Font();
  font.Name = "Tahoma";
  font.Size = size;
  font.Style = style;
  font.Color = color;
}

}  // namespace

namespace {
// Indexed by the value of TDriveFormat, so the order must match the enumeration. The names are
// also what the DriveFormat field of the table holds, so renaming one makes stored rows unreadable
// for DriveFormatFromName.
constexpr const char* kDriveFormatNames[] = {"dfFAT12",  "dfFAT16", "dfFAT32", "dfNTFS",
                                             "dfCDFS",   "dfUDF",   "dfRAW",   "dfUnknown",
                                             "dfDevice", "dfExFAT"};
}  // namespace

// A value beyond the table answers "dfUnknown" and does not read past its end.
std::string DriveFormatName(TDriveFormat format) {
  const auto i = static_cast<size_t>(format);
  return i < std::size(kDriveFormatNames) ? kDriveFormatNames[i] : "dfUnknown";
}

// The match is exact and case-sensitive. On an unknown name it answers false and leaves format as
// the caller had it, which SetFieldValue relies on to keep the row's present format.
bool DriveFormatFromName(std::string_view name, TDriveFormat& format) {
  for (size_t i = 0; i < std::size(kDriveFormatNames); ++i) {
    if (name == kDriveFormatNames[i]) {
      format = static_cast<TDriveFormat>(i);
      return true;
    }
  }
  return false;
}

// Cuts rect out of source after clipping it to the picture. With a source 200 wide, a rect from
// 150 to 260 gives a copy 50 wide. A rect that is inverted or wholly outside gives an empty
// picture.
TDefragPicture CopyPictureRect(const TDefragPicture& source, const TItemRect& rect) {
  const int32_t left = std::clamp(rect.Left, 0, source.Width);
  const int32_t top = std::clamp(rect.Top, 0, source.Height);
  // The right and bottom edges are clamped from left and top upwards, not from 0, so an inverted
  // rect collapses to zero size and never gives a negative one.
  const int32_t right = std::clamp(rect.Right, left, source.Width);
  const int32_t bottom = std::clamp(rect.Bottom, top, source.Height);
  TDefragPicture out;
  if (right <= left || bottom <= top) return out;
  out.SetSize(right - left, bottom - top);
  for (int32_t y = top; y < bottom; ++y) {
    for (int32_t x = left; x < right; ++x) out.SetPixel(x - left, y - top, source.At(x, y));
  }
  return out;
}

// Builds a complete 24-bit BMP file in memory and lets ItemBitmapFromBytes read it. An empty
// picture gives a default bitmap.
TItemBitmap PictureToItemBitmap(const TDefragPicture& picture) {
  TItemBitmap bitmap;
  if (picture.Empty()) return bitmap;
  // BMP rows are padded to a multiple of four bytes. A width of 5 needs 15 bytes of pixels and
  // takes (15 + 3) & ~3 = 16.
  const auto rowBytes = static_cast<uint32_t>((picture.Width * 3 + 3) & ~3);
  const uint32_t imageBytes = rowBytes * static_cast<uint32_t>(picture.Height);
  // 54 is the 14-byte file header plus the 40-byte info header. The zero fill also supplies the
  // padding and the header fields not written below, such as compression, where 0 means none.
  std::string bytes(54 + imageBytes, '\0');
  // Writes the low byte first, as the format asks, whatever the byte order of the machine.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  bytes[0] = 'B';
  bytes[1] = 'M';
  put32(2, 54 + imageBytes);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(picture.Width));
  // A positive height declares the rows as stored bottom-up, so it has to agree with the row order
  // of the loop below.
  put32(22, static_cast<uint32_t>(picture.Height));
  bytes[26] = 1;   // planes
  bytes[28] = 24;  // bits per pixel
  put32(34, imageBytes);
  for (int32_t y = 0; y < picture.Height; ++y) {
    // Rows bottom-up; each pixel blue, green, red.
    size_t at = 54 + static_cast<size_t>(picture.Height - 1 - y) * rowBytes;
    for (int32_t x = 0; x < picture.Width; ++x) {
      const TDefragColor c = picture.At(x, y);
      bytes[at++] = static_cast<char>((c >> 16) & 0xFF);
      bytes[at++] = static_cast<char>((c >> 8) & 0xFF);
      bytes[at++] = static_cast<char>(c & 0xFF);
    }
  }
  ItemBitmapFromBytes(bytes, bitmap);
  return bitmap;
}

// Scales by averaging: each target pixel is the plain mean of the source pixels its area touches.
// Source pixels on a border count fully for both neighbours. An empty source or a target size of
// zero or less gives an empty picture.
TDefragPicture ResamplePicture(const TDefragPicture& source, int32_t width, int32_t height) {
  TDefragPicture out;
  if (source.Empty() || width <= 0 || height <= 0) return out;
  out.SetSize(width, height);
  const double sx = static_cast<double>(source.Width) / width;
  const double sy = static_cast<double>(source.Height) / height;
  for (int32_t y = 0; y < height; ++y) {
    const int32_t y0 = static_cast<int32_t>(std::floor(y * sy));
    // The touched rows are y0 up to but not including y1. From 250 rows to 100 the step is 2.5, so
    // target row 1 reads floor(2.5) = 2 to ceil(5.0) = 5, which is rows 2, 3 and 4. The max keeps
    // at least one row in the range.
    const int32_t y1 = std::max(y0 + 1, static_cast<int32_t>(std::ceil((y + 1) * sy)));
    for (int32_t x = 0; x < width; ++x) {
      const int32_t x0 = static_cast<int32_t>(std::floor(x * sx));
      const int32_t x1 = std::max(x0 + 1, static_cast<int32_t>(std::ceil((x + 1) * sx)));
      uint64_t r = 0, g = 0, b = 0, n = 0;
      // The min stops at the picture's edge in case floating-point rounding pushes the upper bound
      // one past it.
      for (int32_t v = y0; v < std::min(y1, source.Height); ++v) {
        for (int32_t u = x0; u < std::min(x1, source.Width); ++u) {
          const TDefragColor c = source.Pixel(u, v);
          r += c & 0xFF;
          g += (c >> 8) & 0xFF;
          b += (c >> 16) & 0xFF;
          ++n;
        }
      }
      if (n == 0) continue;
      // Adding n / 2 before dividing rounds to the nearest value: a sum of 32 over 3 pixels gives
      // 33 / 3 = 11, where plain division would give 10.
      out.SetPixel(
          x, y,
          DefragRGB(static_cast<uint8_t>((r + n / 2) / n), static_cast<uint8_t>((g + n / 2) / n),
                    static_cast<uint8_t>((b + n / 2) / n)));
    }
  }
  return out;
}

// ---- TDiskDefragDriveItem -------------------------------------------------------------------

TDiskDefragDriveItem::TDiskDefragDriveItem(TtalvoItemsFound* collection)
    : TtalvoExtendedItem(collection),
      FAnalyzeLinkRect(kNoLink),
      FViewReportLinkRect(kNoLink),
      FGenerateReportLinkRect(kNoLink),
      FAnalyzeLinkBL{-9999, -9999},
      FDefragReportItems(std::make_unique<TDefragReportItems>()),
      FBootItemReportItems(std::make_unique<TDefragReportItems>()),
      FNotDefragReportItems(std::make_unique<TDefragReportItems>()) {
  // The data mode is copied once, when the row is created. A row made outside a
  // TDiskDefragDriveItems keeps the member's initial value.
  if (auto* list = dynamic_cast<TDiskDefragDriveItems*>(collection))
    FDataDefrag = list->DataDefrag();
}

// Defined here, where TDefragReportItems is a complete type, because the unique_ptr members need
// that to delete their lists.
TDiskDefragDriveItem::~TDiskDefragDriveItem() = default;

// Null when the row belongs to no list or to one of another class, so callers test it before use.
TDiskDefragDriveItems* TDiskDefragDriveItem::Owner() const {
  return dynamic_cast<TDiskDefragDriveItems*>(Collection());
}

// Also works out whether this is the Windows drive, so the letter has to be set through here for
// FRootDrive to stay right. Case is ignored, and an unknown Windows folder gives false.
void TDiskDefragDriveItem::SetDriveLetter(char value) {
  FDriveLetter = value;
  const std::string windowsDrive = GetWindowsDrive();
  FRootDrive = !windowsDrive.empty() && std::toupper(static_cast<unsigned char>(windowsDrive[0])) ==
                                            std::toupper(static_cast<unsigned char>(value));
}

// The share of excess fragments in files plus excess fragments, not the share of fragmented files.
// 250 excess fragments over 750 files give 250 / 1000 = 25%. Since the files are part of the
// whole, the result stays below 100% however badly they are split.
double TDiskDefragDriveItem::FileFragPct() const {
  return TotalFilesAnalyzed > 0
             ? Percent(TotalExcessFragments, TotalExcessFragments + TotalFilesAnalyzed)
             : 0.0;
}

// Unlike FileFragPct this is a plain share of files: 30 misaligned files of 200 give 15%.
double TDiskDefragDriveItem::FileEntrPct() const {
  return Percent(DataFragFileCount, TotalFilesAnalyzed);
}

double TDiskDefragDriveItem::OrigFileFragPct() const {
  return OrigTotalFilesAnalyzed > 0
             ? Percent(OrigTotalExcessFragments, OrigTotalExcessFragments + OrigTotalFilesAnalyzed)
             : 0.0;
}

double TDiskDefragDriveItem::OrigFileEntrPct() const {
  return Percent(OrigDataFragFileCount, OrigTotalFilesAnalyzed);
}

// Depends on the stored letter alone, including its case, so "c" and "C" give different values.
// The table exposes it as ItemID.
std::string TDiskDefragDriveItem::Hash() const {
  return MD5Print(MD5String(std::string(1, FDriveLetter)));
}

std::string TDiskDefragDriveItem::RootPath() const { return std::string(1, FDriveLetter) + ":\\"; }

// The drive is passed as the bare letter, such as "C", without colon or backslash. No owner, or an
// owner without a tool, counts as 0.
int64_t TDiskDefragDriveItem::PendingBootTimeFileCount() {
  auto* list = Owner();
  return list != nullptr ? list->GetPendingBootTimeFileCount(std::string(1, FDriveLetter)) : 0;
}

int64_t TDiskDefragDriveItem::UserModeFailFileCount() {
  auto* list = Owner();
  return list != nullptr ? list->GetUserFailFileCount(std::string(1, FDriveLetter)) : 0;
}

bool TDiskDefragDriveItem::ReportingMode() const {
  auto* list = Owner();
  return list != nullptr && list->ReportingMode();
}

// Clears the lists and the two counts together, as the counts are kept separately from the lists.
// Statistics and maps are left alone.
void TDiskDefragDriveItem::ClearReports() {
  FDefragReportItems->Clear();
  FBootItemReportItems->Clear();
  FNotDefragReportItems->Clear();
  FBootDefragCount = 0;
  FNotDefragCount = 0;
}

// Stores the cut-out map at full size and a copy scaled to 100 pixels high for the row. A 400 by
// 250 map gives 100 / 250 * 400 = 160 wide. An empty source leaves both pictures as they were.
void TDiskDefragDriveItem::CopyMap(const TDefragPicture& source, const TItemRect& rect,
                                   TDefragPicture& full, TDefragPicture& scaled) {
  if (source.Empty()) return;
  full = CopyPictureRect(source, rect);
  if (full.Empty()) return;
  const int32_t width = static_cast<int32_t>(
      std::lround(100.0 / static_cast<double>(full.Height) * static_cast<double>(full.Width)));
  scaled = ResamplePicture(full, width, 100);
}

void TDiskDefragDriveItem::CopyOriginalMap(const TDefragPicture& source, const TItemRect& rect) {
  CopyMap(source, rect, FOriginalMap, FOriginalMapScaled);
}
void TDiskDefragDriveItem::CopyDefragMap(const TDefragPicture& source, const TItemRect& rect) {
  CopyMap(source, rect, FDefragMap, FDefragMapScaled);
}
void TDiskDefragDriveItem::CopyOriginalDataMap(const TDefragPicture& source,
                                               const TItemRect& rect) {
  CopyMap(source, rect, FOriginalDataMap, FOriginalDataMapScaled);
}
void TDiskDefragDriveItem::CopyDefragDataMap(const TDefragPicture& source, const TItemRect& rect) {
  CopyMap(source, rect, FDefragDataMap, FDefragMapDataScaled);
}

// Remembers the two analysis flags so that UndoMomento can put them back. There is one level only:
// a second call overwrites the first.
void TDiskDefragDriveItem::SetMomento() {
  if (!FAnalysisMomento) FAnalysisMomento = std::make_unique<TAnalysisMomento>();
  FAnalysisMomento->fDeepOperation = FDeepOperation;
  FAnalysisMomento->fAnalyzed = FAnalyzed;
}

// Uses the snapshot up, so a second call, or one without SetMomento before it, changes nothing.
void TDiskDefragDriveItem::UndoMomento() {
  if (!FAnalysisMomento) return;
  FDeepOperation = FAnalysisMomento->fDeepOperation;
  FAnalyzed = FAnalysisMomento->fAnalyzed;
  FAnalysisMomento.reset();
}

namespace {

//! Moves the checked rows of from, in order, to new rows of to; answers how many moved.
int32_t MoveChecked(TDefragReportItems& from, TDefragReportItems& to) {
  int32_t moved = 0;
  for (int32_t i = 0; i < from.Count();) {
    TDefragReportItem* row = from.GetItem(i);
    // The index moves on only past an unchecked row. After a Delete the next row slides into
    // position i, and stepping on would skip it when two checked rows are neighbours.
    if (!row->GetChecked()) {
      ++i;
      continue;
    }
    // The copy comes first, because row must not be used once Delete has taken it out of its list.
    to.Add()->Assign(*row);
    from.Delete(i);
    ++moved;
  }
  return moved;
}

std::vector<std::string> FileNames(TDefragReportItems& list) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list.GetItem(i)->FileName());
  return names;
}

}  // namespace

// The counts change by the number moved and are not read from the lists, because a row loaded from
// the table has a boot count while its lists may be empty.
void TDiskDefragDriveItem::AddCheckedNotFragToBootTime() {
  const int32_t moved = MoveChecked(*FNotDefragReportItems, *FBootItemReportItems);
  FNotDefragCount -= moved;
  FBootDefragCount += moved;
}

void TDiskDefragDriveItem::RemoveCheckedBootTime() {
  const int32_t moved = MoveChecked(*FBootItemReportItems, *FDefragReportItems);
  FBootDefragCount -= moved;
  FNotDefragCount += moved;
}

void TDiskDefragDriveItem::SaveBootTimeFiles() {
  if (auto* list = Owner()) list->SaveBootTimeFiles(FileNames(*FBootItemReportItems));
  RemoveBootTimeFiles();
}

void TDiskDefragDriveItem::RemoveBootTimeFiles() {
  if (auto* list = Owner()) list->RemoveBootTimeFiles(FileNames(*FDefragReportItems));
}

// The modes come from the list, not from the row. Without an opener set on the list, the click has
// no effect.
void TDiskDefragDriveItem::OpenReport() {
  auto* list = Owner();
  if (list != nullptr && list->ReportOpener()) {
    list->ReportOpener()(*this, list->ReportingMode(), list->DataDefrag());
  }
}

// Brings up the report after an analysis started from the "Generate detailed report" link. Outside
// reporting mode, or when the row did not end up analysed, nothing opens.
void TDiskDefragDriveItem::DoOnAnalysisComplete() {
  if (ReportingMode() && FDefragAnalysisComplete && FAnalyzed) OpenReport();
}

// The link numbers are those of WithinAction and of the list's actions: 0 and 2 both start an
// analysis, 1 opens the report.
void TDiskDefragDriveItem::ClickLink(int32_t linkNo) {
  auto* list = Owner();
  if (list == nullptr) return;
  if (linkNo == 0 || linkNo == 2) {
    // Set before the tool is called, so the list already names the row under analysis when the
    // work starts. It is set even when there is no tool.
    list->SetAnalyzeItemIndex(Index());
    if (IDiskDefragToolDiskItemIntf* tool = list->DiskItemIntf()) {
      tool->AnalyzeDriveItem(Index(), std::string(1, FDriveLetter), FVolumeName, FDriveFormat,
                             FClusterSize, true, FDataDefrag);
    }
  } else if (linkNo == 1) {
    OpenReport();
  }
}

// ---- Detail lines ----

std::vector<TDriveItemDetail> TDiskDefragDriveItem::DetailLines() const {
  // The order here is the order on screen, at 16 pixels a line. A longer list also needs more room
  // in GetHeight.
  const bool after = ReportingMode();
  if (FDataDefrag) {
    if (after) {
      return {D::detTotalSize, D::detFreeSpace, D::detFilesRealigned, D::detFilesDefragged,
              D::detFragmentsEliminated};
    }
    return {D::detTotalSize,   D::detFreeSpace,     D::detFileEntropyPct, D::detDataFragFileCount,
            D::detFileFragPct, D::detFragFileCount, D::detRecommendation};
  }
  if (after) {
    return {D::detTotalSize, D::detFreeSpace, D::detFilesDefragged, D::detFragmentsEliminated};
  }
  return {D::detTotalSize, D::detFreeSpace, D::detFileFragPct, D::detFragFileCount,
          D::detRecommendation};
}

std::string TDiskDefragDriveItem::DetailLabel(TDriveItemDetail detail) const {
  switch (detail) {
    case D::detTotalSize:
      return "Total size: ";
    case D::detFreeSpace:
      return "Free space: ";
    case D::detLastDefrag:
      return "Last defragmented: ";
    case D::detFileFragPct:
      return "File fragmentation: ";
    case D::detFragFileCount:
      return "Fragmented files: ";
    case D::detFileEntropyPct:
      return "File system entropy: ";
    case D::detDataFragFileCount:
      return "Misaligned files: ";
    case D::detFreeSpaceFragCount:
      return "Free space fragments: ";
    case D::detRecommendation:
      return "Recommendation: ";
    case D::detFilesRealigned:
      return "Files re-aligned: ";
    case D::detFilesDefragged:
      return "Files defragmented: ";
    case D::detFragmentsEliminated:
      return "File fragments eliminated: ";
  }
  return {};
}

std::string TDiskDefragDriveItem::DetailValue(TDriveItemDetail detail) const {
  const bool needsAnalysis = detail == D::detFileFragPct || detail == D::detFileEntropyPct ||
                             detail == D::detFragFileCount || detail == D::detDataFragFileCount;
  // Without an analysis these figures would read as zero, which looks like a perfect drive, so a
  // text takes their place.
  if (needsAnalysis && !FAnalyzed) return ReportingMode() ? "Not analyzed" : "Analysis required";
  switch (detail) {
    case D::detTotalSize:
      return FormatByteSize(2, FTotalSize);
    case D::detFreeSpace: {
      // Whole-number division drops the fraction: 1,999 of 10,000 bytes free shows as 19%. An
      // unknown total size shows 0%.
      const int64_t pct = FTotalSize > 0 ? FFreeSpace * 100 / FTotalSize : 0;
      return FormatByteSize(2, FFreeSpace) + "  (" + std::to_string(pct) + "%)";
    }
    case D::detLastDefrag:
      return FLastDefrag != 0 ? StatDateTimeToStr(FLastDefrag) : "Never";
    case D::detFileFragPct:
      return PercentText(FileFragPct());
    case D::detFragFileCount:
      return CountAndSize(FragFileCount, SizeFragFiles);
    case D::detFileEntropyPct:
      return PercentText(FileEntrPct());
    case D::detDataFragFileCount:
      return CountAndSize(DataFragFileCount, SizeDataFragFiles);
    case D::detFreeSpaceFragCount:
      return FormatThousands(FreeSpaceFragmentCount);
    case D::detRecommendation:
      return Verdict();
    case D::detFilesRealigned:
      return CountAndSize(TotalFilesDataDefragged, TotalSizeOfFilesDataDefragged);
    case D::detFilesDefragged:
      return CountAndSize(TotalFilesDefragged, TotalSizeOfFilesDefragged);
    case D::detFragmentsEliminated:
      return FormatThousands(ExcessFileFragEliminated);
  }
  return {};
}

std::string TDiskDefragDriveItem::Verdict(bool* needsAction) const {
  // Cleared first so that the caller's flag is defined even on the early return for a drive not
  // analysed.
  if (needsAction != nullptr) *needsAction = false;
  if (!FAnalyzed) return {};
  // The limits are inclusive and differ by mode. In normal mode 25 excess fragments over 225 files
  // give 10%, which needs action; 5 over 95 give 5%, which does not.
  const bool needs = FDataDefrag ? FileEntrPct() >= 10.0 : FileFragPct() >= 8.0;
  if (needsAction != nullptr) *needsAction = needs;
  if (!needs) return "No action needed";
  return FDataDefrag ? "Needs optimization" : "Needs defragmentation";
}

// ---- Painting ----

void TDiskDefragDriveItem::CustomizeFont(IItemCanvas& canvas, int32_t /*column*/) {
  SetFont(canvas, 8, 0, kBlack);
}

int32_t TDiskDefragDriveItem::GetImageIndex(int32_t /*column*/, int32_t imageListNo) {
  if (imageListNo != 0) return -1;
  // The icon is looked up on first use and then kept. While the index is negative, each call tries
  // again.
  if (FImageIndex < 0) FImageIndex = GetFileSysIconIndex(RootPath());
  return FImageIndex;
}

// The heights hold what DrawItem paints from 36 pixels down. In the data mode seven lines end at
// 36 + 7 * 16 = 148 of 156. In normal mode five lines end at 116, but the 100-pixel map reaches
// 136 of 144. Change them together with DetailLines or the scaled map height.
int32_t TDiskDefragDriveItem::GetHeight() {
  if (ReportingMode()) return FDataDefrag ? 122 : 106;
  return FDataDefrag ? 156 : 144;
}

// Answers the rectangles left by the last DrawItem, so a link cannot be hit before the row has
// been painted. An unknown action gets an empty rectangle.
TItemRect TDiskDefragDriveItem::WithinAction(IItemCanvas& /*canvas*/, const TItemRect& /*itemRect*/,
                                             int32_t actionNo, int32_t /*column*/) {
  switch (actionNo) {
    case 0:
      return FAnalyzeLinkRect;
    case 1:
      return FViewReportLinkRect;
    case 2:
      return FGenerateReportLinkRect;
    default:
      return TItemRect{};
  }
}

void TDiskDefragDriveItem::DrawItem(IItemCanvas& canvas, const TItemRect& itemRect,
                                    const TItemRect& textRect, bool /*fullWidth*/,
                                    int32_t /*column*/) {
  // Forgets the previous paint first. A link not drawn this time, for instance after a change of
  // mode, would otherwise still take clicks at its old place.
  FAnalyzeLinkRect = FViewReportLinkRect = FGenerateReportLinkRect = kNoLink;
  FAnalyzeLinkBL = {-9999, -9999};
  canvas.SetTextFlags(0);
  const int32_t left = textRect.Left;
  const int32_t top = itemRect.Top;
  const bool reporting = ReportingMode();
  auto* list = Owner();

  // A link: underlined, in the link colour; answers its rectangle.
  auto link = [&](int32_t x, int32_t y, const std::string& text) {
    SetFont(canvas, 8, fontstyle::Underline, kLink);
    canvas.TextOut(x, y, text);
    // Measured while the link's own font is still set, so the clickable area matches the text as
    // drawn.
    const TItemSize size = canvas.TextExtent(text);
    return TItemRect{x, y, x + size.cx, y + size.cy};
  };

  // Title.
  SetFont(canvas, 9, fontstyle::Bold, kBlack);
  canvas.TextOut(left + 10, top + 10, FVolumeName);

  // The column headings of the data mode, on the first row only.
  if (Index() == 0 && FDataDefrag && !reporting && list != nullptr) {
    SetFont(canvas, 9, 0, kBlack);
    auto heading = [&](int32_t x, int32_t width, const std::string& text) {
      // Centres the heading over the glyph: with a glyph 100 wide and a text of 60 it starts 20
      // pixels in. A text wider than the glyph sticks out equally on both sides.
      const TItemSize size = canvas.TextExtent(text);
      canvas.TextOut(itemRect.Left + x + (width - size.cx) / 2, top + 10, text);
    };
    heading(kHistogramGlyphLeft, list->HistogramUnkGlyph.Width, "File system entropy");
    heading(kPlatterGlyphLeft, list->PlatterUnkGlyph.Width, "File fragmentation");
  }

  // The rule under the title: 40 steps from the link colour into the window colour.
  const int32_t ruleLeft = left + 10;
  const int32_t ruleWidth = std::max(0, itemRect.Right - ruleLeft);
  for (int32_t step = 0; step < 40; ++step) {
    // Both ends come from the full width, so the pieces meet without gaps despite rounding. At a
    // width of 100 they run 0 to 2, 2 to 5 and so on, and the last one ends at exactly 100.
    const int32_t x0 = ruleLeft + ruleWidth * step / 40;
    const int32_t x1 = ruleLeft + ruleWidth * (step + 1) / 40;
    canvas.FillRect({x0, top + 27, x1, top + 28}, Blend(kLink, kWindow, step, 40));
  }

  // Detail lines.
  int32_t y = top + 36;
  for (TDriveItemDetail detail : DetailLines()) {
    const std::string label = DetailLabel(detail);
    // Set anew for each line, because the value or link of the line before left its own font on
    // the canvas. It must also precede TextExtent, which places the value after the label.
    SetFont(canvas, 8, 0, kBlack);
    canvas.TextOut(left + 10, y, label);
    int32_t x = left + 10 + canvas.TextExtent(label).cx;
    if (detail == D::detRecommendation) {
      bool needs = false;
      const std::string verdict = Verdict(&needs);
      if (FAnalyzed) {
        SetFont(canvas, 8, 0, needs ? kRed : kGreen);
        canvas.TextOut(x, y, verdict);
        x += canvas.TextExtent(verdict).cx + 8;
      }
      // The analyse link hangs on the recommendation line, which DetailLines gives only outside
      // reporting mode, so finished runs do not offer it here.
      FAnalyzeLinkRect = link(x, y, FAnalyzed ? "Re-analyze" : "Analyze now");
      FAnalyzeLinkBL = {FAnalyzeLinkRect.Left, FAnalyzeLinkRect.Bottom};
    } else {
      const std::string value = DetailValue(detail);
      SetFont(canvas, 8, 0, kGrey);
      canvas.TextOut(x, y, value);
      x += canvas.TextExtent(value).cx + 8;
      // The report link stands beside the percentage that Verdict judges in the current mode.
      const bool reportLine =
          FDataDefrag ? detail == D::detFileEntropyPct : detail == D::detFileFragPct;
      if (reportLine && FAnalyzed && !reporting) FViewReportLinkRect = link(x, y, "View report");
    }
    y += 16;
  }

  if (reporting) {
    // The run's outcome on the right.
    const bool complete = FDefragAnalysisComplete && !FCanceled;
    if (list != nullptr) {
      canvas.DrawBitmap(left + 300, top + 10, complete ? list->CompleteGlyph : list->CanceledGlyph);
    }
    SetFont(canvas, 8, fontstyle::Bold, complete ? kGreen : kRed);
    canvas.TextOut(left + 320, top + 10, complete ? "Complete" : "Cancelled");
    // ry moves down only for lines actually drawn, so the report link closes up when a count is
    // zero. With both counts shown it stands at 36 + 2 * 16 = 68.
    int32_t ry = top + 36;
    SetFont(canvas, 8, 0, kBlack);
    if (FDefragAnalysisComplete) {
      char text[96];
      if (FBootDefragCount >= 1) {
        if (FBootDefragCount == 1) {
          std::snprintf(text, sizeof text, "1 file will be defragmented after restart");
        } else {
          std::snprintf(text, sizeof text, "%d files will be defragmented after restart",
                        FBootDefragCount);
        }
        canvas.TextOut(left + 300, ry, text);
        ry += 16;
      }
      if (FNotDefragCount >= 1) {
        if (FNotDefragCount == 1) {
          std::snprintf(text, sizeof text, "1 file was not defragmented");
        } else {
          std::snprintf(text, sizeof text, "%d files were not defragmented", FNotDefragCount);
        }
        SetFont(canvas, 8, 0, kBlack);
        canvas.TextOut(left + 300, ry, text);
        ry += 16;
      }
      // One of two links appears: link 1 when the analysis data for the report exists, otherwise
      // link 2, which starts the analysis first.
      if (FAnalyzed) {
        SetFont(canvas, 8, 0, kBlack);
        const std::string available = "Detailed report available";
        canvas.TextOut(left + 300, ry, available);
        FViewReportLinkRect =
            link(left + 300 + canvas.TextExtent(available).cx + 8, ry, "View report");
      } else {
        FGenerateReportLinkRect = link(left + 300, ry, "Generate detailed report");
      }
    } else {
      canvas.TextOut(left + 300, ry,
                     FDataDefrag ? "Optimization not started" : "Defragmentation not started");
    }
    // Rows in reporting mode end here, as the outcome takes the place of the maps.
    return;
  }

  // The small maps.
  if (list == nullptr) return;
  if (FDataDefrag) {
    // An analysed drive can still have no scaled map, for example when none was copied, so both
    // are tested before the placeholder glyph is replaced.
    if (FAnalyzed && !FDefragMapDataScaled.Empty()) {
      canvas.DrawBitmap(itemRect.Left + kHistogramGlyphLeft, top + 36,
                        PictureToItemBitmap(FDefragMapDataScaled));
    } else {
      canvas.DrawBitmap(itemRect.Left + kHistogramGlyphLeft, top + 36, list->HistogramUnkGlyph);
    }
    if (FAnalyzed && !FDefragMapScaled.Empty()) {
      canvas.DrawBitmap(itemRect.Left + kPlatterGlyphLeft, top + 36,
                        PictureToItemBitmap(FDefragMapScaled));
    } else {
      canvas.DrawBitmap(itemRect.Left + kPlatterGlyphLeft, top + 36, list->PlatterUnkGlyph);
    }
  } else if (FAnalyzed && !FDefragMapScaled.Empty()) {
    canvas.DrawBitmap(itemRect.Left + kNormalMapLeft, top + 36,
                      PictureToItemBitmap(FDefragMapScaled));
  } else {
    canvas.DrawBitmap(itemRect.Left + kNormalMapLeft, top + 36, list->PlatterUnkGlyph);
  }
}

// ---- TDiskDefragDriveItems ------------------------------------------------------------------

TDiskDefragDriveItems::TDiskDefragDriveItems(IDiskDefragToolDiskItemIntf* diskItemIntf,
                                             bool dataDefrag)
    : TtalvoExtendedItems(ItemClass<TDiskDefragDriveItem>()),
      FDiskDefragToolDiskItemIntf(diskItemIntf),
      FDataDefrag(dataDefrag),
      FSystemImages(std::make_unique<TtalvoSystemImageList>(false)) {
  // Connects links 0 to 2 to ClickLink. The number is captured by value, since the handler runs
  // long after the loop variable is gone.
  for (int32_t link = 0; link < 3; ++link) {
    FLinkActions[static_cast<size_t>(link)].OnExecute = [link](void* sender) {
      // A void pointer may only be cast back to the type it was made from, so the sender has to be
      // passed as a TtalvoItemFound. The step to the drive row is then a checked cast.
      if (auto* row = static_cast<TtalvoItemFound*>(sender)) {
        if (auto* drive = dynamic_cast<TDiskDefragDriveItem*>(row)) drive->ClickLink(link);
      }
    };
    SetAction(link, &FLinkActions[static_cast<size_t>(link)]);
  }
  Images = FSystemImages.get();
}

TDiskDefragDriveItems::~TDiskDefragDriveItems() {
  // The rows go while this object is still a TDiskDefragDriveItems; inside the base destructor
  // their Owner() would answer null. Images is then reset because FSystemImages is destroyed
  // before the base class.
  Clear();
  Images = nullptr;
}

TDiskDefragDriveItem* TDiskDefragDriveItems::ItemByDriveLetter(char letter) {
  for (int32_t i = 0; i < Count(); ++i) {
    TDiskDefragDriveItem* row = Items(i);
    // The casts to unsigned char are needed because toupper is undefined for negative char values.
    if (std::toupper(static_cast<unsigned char>(row->DriveLetter())) ==
        std::toupper(static_cast<unsigned char>(letter)))
      return row;
  }
  return nullptr;
}

int32_t TDiskDefragDriveItems::CheckedRowCount() {
  int32_t n = 0;
  for (int32_t i = 0; i < Count(); ++i) n += Items(i)->GetChecked() ? 1 : 0;
  return n;
}

// Entering the mode narrows the list to the checked rows and hides the check boxes; leaving it
// shows everything again. The checks themselves are not changed, so the user's choice survives the
// round trip. Setting the present value again does nothing.
void TDiskDefragDriveItems::SetReportingMode(bool value) {
  if (value == FReportingMode) return;
  FReportingMode = value;
  for (int32_t i = 0; i < Count(); ++i) {
    TDiskDefragDriveItem* row = Items(i);
    if (value) {
      row->SetVisible(row->GetChecked());
      row->SetCheckVisible(false);
    } else {
      row->SetVisible(true);
      row->SetCheckVisible(true);
      row->DoItemChangedVisual();
    }
  }
}

void TDiskDefragDriveItems::SaveBootTimeFiles(const std::vector<std::string>& fileNames) {
  if (FDiskDefragToolDiskItemIntf != nullptr)
    FDiskDefragToolDiskItemIntf->SaveBootTimeFiles(fileNames);
}

void TDiskDefragDriveItems::RemoveBootTimeFiles(const std::vector<std::string>& fileNames) {
  if (FDiskDefragToolDiskItemIntf != nullptr) {
    FDiskDefragToolDiskItemIntf->RemoveBootTimeFiles(fileNames);
  }
}

int64_t TDiskDefragDriveItems::GetPendingBootTimeFileCount(const std::string& drive) {
  return FDiskDefragToolDiskItemIntf != nullptr
             ? FDiskDefragToolDiskItemIntf->GetPendingBootTimeFileCount(drive)
             : 0;
}

int64_t TDiskDefragDriveItems::GetUserFailFileCount(const std::string& drive) {
  return FDiskDefragToolDiskItemIntf != nullptr
             ? FDiskDefragToolDiskItemIntf->GetUserFailFileCount(drive)
             : 0;
}

TtalvoCellKindSet TDiskDefragDriveItems::GetColumnType(int32_t /*column*/) {
  return CellKindBit(TtalvoCellKind::ck_Image) | CellKindBit(TtalvoCellKind::ck_Draw) |
         CellKindBit(TtalvoCellKind::ck_Font) | CellKindBit(TtalvoCellKind::ck_ActionLink);
}

// ---- The table "Hastewell" ----

namespace {

struct FieldDef {
  const char* name;
  TFieldType type;
  int32_t size;
};

// The position in this table is the field index used by Int64Field, GetFieldValue and
// SetFieldValue. Inserting or moving a field means renumbering all three.
constexpr FieldDef kFields[] = {
    {"DriveLetter", TFieldType::ftWideString, 1},
    {"VolumeName", TFieldType::ftWideString, 1024},
    {"TotalSize", TFieldType::ftLargeint, 8},
    {"FreeSpace", TFieldType::ftLargeint, 8},
    {"LastDefrag", TFieldType::ftDateTime, 8},
    {"TotalFilesAnalyzed", TFieldType::ftLargeint, 8},
    {"TotalExcessFragments", TFieldType::ftLargeint, 8},
    {"FragFileCount", TFieldType::ftLargeint, 8},
    {"FragFileSize", TFieldType::ftLargeint, 8},
    {"OrigFragFileCount", TFieldType::ftLargeint, 8},
    {"OrigFragFileSize", TFieldType::ftLargeint, 8},
    {"OrigTotalFilesAnalyzed", TFieldType::ftLargeint, 8},
    {"OrigTotalExcessFragments", TFieldType::ftLargeint, 8},
    {"DataFragFileCount", TFieldType::ftLargeint, 8},
    {"DataFragFileSize", TFieldType::ftLargeint, 8},
    {"OrigDataFragFileCount", TFieldType::ftLargeint, 8},
    {"OrigDataFragFileSize", TFieldType::ftLargeint, 8},
    {"DataFragFolderCount", TFieldType::ftLargeint, 8},
    {"OrigDataFragFolderCount", TFieldType::ftLargeint, 8},
    {"BootDefragCount", TFieldType::ftLargeint, 8},
    {"DriveFormat", TFieldType::ftWideString, 64},
    {"ClusterSize", TFieldType::ftInteger, 4},
    {"ItemID", TFieldType::ftWideString, 64},
};
// Guards the literal 23 in Field's range check. It catches a change in the number of fields, not
// in their order.
static_assert(std::size(kFields) == 23);

const FieldDef& Field(int32_t index) {
  if (index < 0 || index >= 23) {
    throw EDBEnumeratorError("Collection field index out of bounds (" + std::to_string(index) +
                             ")");
  }
  return kFields[index];
}

// Gives reading and writing one shared mapping from index to 64-bit member. Null means the field
// is not stored as an int64_t and the caller handles it. BootDefragCount is such a case: declared
// as a large integer, but kept in 32 bits.
int64_t* Int64Field(TDiskDefragDriveItem& r, int32_t index) {
  switch (index) {
    case 2:
      return &r.FTotalSize;
    case 3:
      return &r.FFreeSpace;
    case 5:
      return &r.TotalFilesAnalyzed;
    case 6:
      return &r.TotalExcessFragments;
    case 7:
      return &r.FragFileCount;
    case 8:
      return &r.SizeFragFiles;
    case 9:
      return &r.OrigFragFileCount;
    case 10:
      return &r.OriginalSizeFragFiles;
    case 11:
      return &r.OrigTotalFilesAnalyzed;
    case 12:
      return &r.OrigTotalExcessFragments;
    case 13:
      return &r.DataFragFileCount;
    case 14:
      return &r.SizeDataFragFiles;
    case 15:
      return &r.OrigDataFragFileCount;
    case 16:
      return &r.OriginalSizeDataFragFiles;
    case 17:
      return &r.DataFragFolderCount;
    case 18:
      return &r.OrigDataFragFolderCount;
    default:
      return nullptr;
  }
}

}  // namespace

std::string TDiskDefragDriveItems::GetFieldName(int32_t index) { return Field(index).name; }
TFieldType TDiskDefragDriveItems::GetFieldType(int32_t index) { return Field(index).type; }
int32_t TDiskDefragDriveItems::GetFieldSize(int32_t index) { return Field(index).size; }

// Throws when no record is selected, which includes an empty list, where the record number can
// only be -1.
TDiskDefragDriveItem& TDiskDefragDriveItems::Current() {
  if (fCurrentRecordNo < 0 || fCurrentRecordNo >= Count()) {
    throw EDBEnumeratorError("Collection current item index out of bounds (" +
                             std::to_string(fCurrentRecordNo) + ")");
  }
  return *Items(fCurrentRecordNo);
}

TtalvoVariant TDiskDefragDriveItems::GetFieldValue(int32_t index) {
  // Called for its range check alone. Without it an index such as 23 would fall to the default
  // case and answer the ItemID.
  Field(index);
  TDiskDefragDriveItem& r = Current();
  if (int64_t* value = Int64Field(r, index)) return *value;
  switch (index) {
    case 0:
      return std::string(1, r.DriveLetter());
    case 1:
      return r.FVolumeName;
    case 4:
      return r.FLastDefrag;
    case 19:
      return static_cast<int64_t>(r.FBootDefragCount);
    case 20:
      return DriveFormatName(r.FDriveFormat);
    case 21:
      return static_cast<int64_t>(r.FClusterSize);
    default:
      return r.Hash();
  }
}

void TDiskDefragDriveItems::SetFieldValue(int32_t index, const TtalvoVariant& value) {
  // Here too only the range check matters; a bad index would otherwise be ignored silently by the
  // default case.
  Field(index);
  TDiskDefragDriveItem& r = Current();
  if (int64_t* field = Int64Field(r, index)) {
    *field = VarToInt(value);
    return;
  }
  switch (index) {
    case 0: {
      const std::string text = VarToStr(value);
      // Only the first character counts, and an empty text becomes drive A. Going through
      // SetDriveLetter keeps the Windows drive flag in step.
      r.SetDriveLetter(text.empty() ? 'A' : text[0]);
      break;
    }
    case 1:
      r.FVolumeName = VarToStr(value);
      break;
    case 4: {
      // A date held as a double keeps its time of day in the fraction. Other types go through
      // VarToInt and so arrive as whole numbers.
      const double* date = std::get_if<double>(&value);
      r.FLastDefrag = date != nullptr ? *date : static_cast<double>(VarToInt(value));
      break;
    }
    case 19:
      r.FBootDefragCount = static_cast<int32_t>(VarToInt(value));
      break;
    case 20:
      // The result is ignored on purpose of the contract: an unknown name leaves the row's format
      // unchanged.
      DriveFormatFromName(VarToStr(value), r.FDriveFormat);
      break;
    case 21:
      r.FClusterSize = static_cast<int32_t>(VarToInt(value));
      break;
    default:
      break;  // ItemID: derived from the letter
  }
}

void TDiskDefragDriveItems::SetCurrentRecordNo(int32_t value) {
  // Tested on the requested number before it is clamped. In a list of 3, asking for record 3 sets
  // the end flag and stays on record 2, while asking for -5 gives -1 without the flag. In an empty
  // list the record is -1 whatever is asked.
  fEof = value >= Count();
  fCurrentRecordNo = std::clamp(value, -1, Count() - 1);
}

void TDiskDefragDriveItems::AppendRecord() {
  Add();
  // Selects the new row, so the SetFieldValue calls that follow fill it and not the record that
  // was current before.
  SetCurrentRecordNo(Count() - 1);
}

}  // namespace nimbrel
