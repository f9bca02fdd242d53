// The disk defragmenter's drive rows: one row per drive with its identity and sizes, the figures
// of the last analysis and of the last defragmentation (each also as the analysis before that
// defragmentation, the Orig figures), the cluster-map pictures, three report lists and the values
// saved for undoing a cancelled analysis. A row paints itself in the grid view: its title, the
// detail lines of its mode, the recommendation with its verdict, three links and the small maps.
//
// The list (TDiskDefragDriveItems) owns the link actions, the shared glyphs and the reporting
// mode, ties the rows back to the tool (IDiskDefragToolDiskItemIntf) and is the stored table
// "Hastewell" (IDBEnumerator).
//
// Main thread only. Headless: pictures are TDefragPicture, painting goes through IItemCanvas.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/talvoSystemInfo.h"
#include "platform/datetime.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoExtendedCollections.h"
#include "tools/common/talvoItemCanvas.h"
#include "tools/defrag/DefragPicture.h"

namespace nimbrel {

class TDefragReportItems;
class TDiskDefragDriveItems;

//! The detail lines a row can show.
enum class TDriveItemDetail : uint8_t {
  detTotalSize,
  detFreeSpace,
  detLastDefrag,
  detFileFragPct,
  detFragFileCount,
  detFileEntropyPct,
  detDataFragFileCount,
  detFreeSpaceFragCount,
  detRecommendation,
  detFilesRealigned,
  detFilesDefragged,
  detFragmentsEliminated
};

//! The value name of a drive format ("dfNTFS"), as the stored table and the statistics keep it.
std::string DriveFormatName(TDriveFormat format);
//! The format of a value name; false (format unchanged) when the name is none of them.
bool DriveFormatFromName(std::string_view name, TDriveFormat& format);

//! The rectangle (left, top, right, bottom; right and bottom excluded) of source, clipped to it.
TDefragPicture CopyPictureRect(const TDefragPicture& source, const TItemRect& rect);
//! The picture as the grid draws it (a 24-bit BMP file).
TItemBitmap PictureToItemBitmap(const TDefragPicture& picture);
//! source resampled with a box filter to width × height (each output pixel the mean of the
//! source pixels it covers). An empty source or size gives an empty picture.
TDefragPicture ResamplePicture(const TDefragPicture& source, int32_t width, int32_t height);

//! The values of a row saved before an analysis.
struct TAnalysisMomento {
  bool fDeepOperation = false;
  bool fAnalyzed = false;
};

//! The tool as the rows reach it.
class IDiskDefragToolDiskItemIntf {
 public:
  static constexpr std::string_view kIID = "{540E17C6-6A65-464B-AEC4-181FE67566D0}";
  virtual ~IDiskDefragToolDiskItemIntf() = default;
  //! A single-drive analysis of the row at index (its link "Analyze now" or "Re-analyze").
  virtual void AnalyzeDriveItem(int32_t index, const std::string& driveLetter,
                                const std::string& volumeName, TDriveFormat driveFormat,
                                int32_t clusterSize, bool deepAnalysis, bool dataDefrag) = 0;
  //! A 64-bit value handed to the defragmenter window; answered unchanged without one.
  virtual int64_t PassThroughValue(int64_t value) = 0;
  virtual void SaveBootTimeFiles(const std::vector<std::string>& fileNames) = 0;
  virtual void RemoveBootTimeFiles(const std::vector<std::string>& fileNames) = 0;
  virtual int64_t GetPendingBootTimeFileCount(const std::string& drive) = 0;
  virtual int64_t GetUserFailFileCount(const std::string& drive) = 0;
};

//! The report window a row's link 1 opens (reporting mode: the defragmentation report, else the
//! analysis report), shown modally; the program installs one where it has windows.
using TDriveReportOpener =
    std::function<void(class TDiskDefragDriveItem& row, bool reportingMode, bool dataDefrag)>;

class TDiskDefragDriveItem : public TtalvoExtendedItem {
 public:
  explicit TDiskDefragDriveItem(TtalvoItemsFound* collection);
  ~TDiskDefragDriveItem() override;

  // ---- Identity and sizes ----
  char DriveLetter() const { return FDriveLetter; }
  //! Also sets RootDrive: the drive holds the Windows folder.
  void SetDriveLetter(char value);
  std::string FVolumeName;
  int64_t FTotalSize = 0;
  int64_t FFreeSpace = 0;
  TDateTime FLastDefrag = 0;  //!< 0: never
  bool FAnalyzed = false;
  bool FCanceled = false;
  TDriveFormat FDriveFormat = TDriveFormat::dfUnknown;
  int32_t FClusterSize = 0;
  bool FDeepOperation = false;
  bool FDataDefrag = false;
  bool FRootDrive = false;
  //! A defragmentation of this drive ran to its end.
  bool FDefragAnalysisComplete = false;
  int32_t FBootDefragCount = 0;
  int32_t FNotDefragCount = 0;

  // ---- Figures of the last analysis, and of the one before the last defragmentation ----
  int64_t FragFileCount = 0, OrigFragFileCount = 0;
  int64_t FragFolderCount = 0, OrigFragFolderCount = 0;
  int64_t SizeFragFiles = 0, OriginalSizeFragFiles = 0;
  int64_t DataFragFileCount = 0, OrigDataFragFileCount = 0;  //!< misaligned files
  int64_t DataFragFolderCount = 0, OrigDataFragFolderCount = 0;
  int64_t SizeDataFragFiles = 0, OriginalSizeDataFragFiles = 0;
  int64_t TotalFilesAnalyzed = 0, OrigTotalFilesAnalyzed = 0;
  int64_t TotalSizeOfFilesAnalyzed = 0, OrigTotalSizeOfFilesAnalyzed = 0;
  int64_t TotalExcessFragments = 0, OrigTotalExcessFragments = 0;
  int64_t PageFileSize = 0, OrigPageFileSize = 0;
  int64_t PageFileFragCount = 0, OrigPageFileFragCount = 0;
  int64_t FreeSpaceFragmentCount = 0, OrigFreeSpaceFragmentCount = 0;

  // ---- Results of the last defragmentation ----
  int64_t TotalFilesDefragged = 0;
  int64_t TotalSizeOfFilesDefragged = 0;
  int64_t ExcessFileFragEliminated = 0;
  int64_t FreeSpaceFragEliminated = 0;
  int64_t TotalFilesMoved = 0;
  int64_t TotalFilesDataDefragged = 0;
  int64_t TotalSizeOfFilesDataDefragged = 0;

  //! TotalExcessFragments / (TotalExcessFragments + TotalFilesAnalyzed) × 100; 0 without files.
  double FileFragPct() const;
  //! DataFragFileCount / TotalFilesAnalyzed × 100 ("file system entropy"); 0 without files.
  double FileEntrPct() const;
  double OrigFileFragPct() const;
  double OrigFileEntrPct() const;
  //! MD5 of the drive letter as a one-character ANSI text, 32 lower-case hexadecimal characters.
  std::string Hash() const;
  //! The root path, the letter followed by ":\".
  std::string RootPath() const;
  int64_t PendingBootTimeFileCount();
  int64_t UserModeFailFileCount();
  bool ReportingMode() const;

  // ---- Report lists (owned) ----
  TDefragReportItems& DefragReportItems() { return *FDefragReportItems; }
  TDefragReportItems& BootItemReportItems() { return *FBootItemReportItems; }
  TDefragReportItems& NotDefragReportItems() { return *FNotDefragReportItems; }
  //! Empties the three report lists and zeroes both counts.
  void ClearReports();

  // ---- Map pictures ----
  //! Each copies the rectangle of source into its full picture and resamples that into its
  //! scaled one, 100 pixels high; an empty source changes nothing.
  void CopyOriginalMap(const TDefragPicture& source, const TItemRect& copyRect);
  void CopyDefragMap(const TDefragPicture& source, const TItemRect& copyRect);
  void CopyOriginalDataMap(const TDefragPicture& source, const TItemRect& copyRect);
  void CopyDefragDataMap(const TDefragPicture& source, const TItemRect& copyRect);
  const TDefragPicture& OriginalMap() const { return FOriginalMap; }
  const TDefragPicture& OriginalMapScaled() const { return FOriginalMapScaled; }
  const TDefragPicture& OriginalDataMap() const { return FOriginalDataMap; }
  const TDefragPicture& OriginalDataMapScaled() const { return FOriginalDataMapScaled; }
  const TDefragPicture& DefragMap() const { return FDefragMap; }
  const TDefragPicture& DefragMapScaled() const { return FDefragMapScaled; }
  const TDefragPicture& DefragDataMap() const { return FDefragDataMap; }
  const TDefragPicture& DefragMapDataScaled() const { return FDefragMapDataScaled; }

  // ---- Momento ----
  //! Saves DeepOperation and Analyzed (made on first use).
  void SetMomento();
  //! Restores both and drops the momento; nothing without one.
  void UndoMomento();
  void ResetMomento() { FAnalysisMomento.reset(); }
  bool HasMomento() const { return FAnalysisMomento != nullptr; }

  // ---- Boot-time lists ----
  //! Moves every checked row of the not-defragmented list to the boot-time list.
  void AddCheckedNotFragToBootTime();
  //! Moves every checked row of the boot-time list to the list of entries to take off it.
  void RemoveCheckedBootTime();
  //! Hands the boot-time list's files to the tool, then RemoveBootTimeFiles.
  void SaveBootTimeFiles();
  //! Hands the files of the entries to take off the boot-time list to the tool.
  void RemoveBootTimeFiles();
  //! In reporting mode, after a completed defragmentation of an analysed drive: the report.
  void DoOnAnalysisComplete();

  // ---- The row in the grid ----
  void DrawItem(IItemCanvas& canvas, const TItemRect& itemRect, const TItemRect& textRect,
                bool fullWidth, int32_t column) override;
  //! Tahoma 8, regular.
  void CustomizeFont(IItemCanvas& canvas, int32_t column) override;
  //! The system icon of the root path (image list 0 only; -1 for the others).
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  //! 156 in data mode, else 144; in reporting mode 122 and 106.
  int32_t GetHeight() override;
  std::string GetTextData(int32_t /*column*/) override { return {}; }
  int32_t DefinedActionsCount() override { return 3; }
  //! Link 0 analyse, 1 view report, 2 generate report: their rectangles of the last paint.
  TItemRect WithinAction(IItemCanvas& canvas, const TItemRect& itemRect, int32_t actionNo,
                         int32_t column) override;
  //! Rows keep their order.
  int32_t DoCompare(TtalvoItemFound& /*with*/, int32_t /*column*/) override { return 0; }
  //! A click on link 0 or 2 analyses the drive; link 1 opens its report.
  void ClickLink(int32_t linkNo);
  const TItemRect& AnalyzeLinkRect() const { return FAnalyzeLinkRect; }
  const TItemRect& ViewReportLinkRect() const { return FViewReportLinkRect; }
  const TItemRect& GenerateReportLinkRect() const { return FGenerateReportLinkRect; }
  //! The left end under the analyse link, (-9999, -9999) when it is not drawn.
  TItemSize AnalyzeLinkBottomLeft() const { return FAnalyzeLinkBL; }

  //! The detail lines of the row's mode, in order.
  std::vector<TDriveItemDetail> DetailLines() const;
  //! A line's label ("Total size: ") and value as the row paints them.
  std::string DetailLabel(TDriveItemDetail detail) const;
  std::string DetailValue(TDriveItemDetail detail) const;
  //! The verdict of an analysed row ("Needs defragmentation", "Needs optimization", "No action
  //! needed") and whether it is the red one; empty when not analysed.
  std::string Verdict(bool* needsAction = nullptr) const;

 private:
  TDiskDefragDriveItems* Owner() const;
  void CopyMap(const TDefragPicture& source, const TItemRect& rect, TDefragPicture& full,
               TDefragPicture& scaled);
  void OpenReport();

  char FDriveLetter = 'C';
  int32_t FImageIndex = -1;
  TItemRect FAnalyzeLinkRect;
  TItemRect FViewReportLinkRect;
  TItemRect FGenerateReportLinkRect;
  TItemSize FAnalyzeLinkBL;
  TDefragPicture FOriginalMap, FOriginalMapScaled, FOriginalDataMap, FOriginalDataMapScaled;
  TDefragPicture FDefragMap, FDefragDataMap, FDefragMapScaled, FDefragMapDataScaled;
  std::unique_ptr<TDefragReportItems> FDefragReportItems;
  std::unique_ptr<TDefragReportItems> FBootItemReportItems;
  std::unique_ptr<TDefragReportItems> FNotDefragReportItems;
  std::unique_ptr<TAnalysisMomento> FAnalysisMomento;
};

class TDiskDefragDriveItems : public TtalvoExtendedItems, public IDBEnumerator {
 public:
  //! diskItemIntf may be nullptr (links, forwards and counts then do nothing or answer 0).
  TDiskDefragDriveItems(IDiskDefragToolDiskItemIntf* diskItemIntf, bool dataDefrag);
  ~TDiskDefragDriveItems() override;

  TDiskDefragDriveItem* Add() { return ItemAs<TDiskDefragDriveItem>(TtalvoItemsFound::Add()); }
  TDiskDefragDriveItem* Insert(int32_t index) {
    return ItemAs<TDiskDefragDriveItem>(TtalvoItemsFound::Insert(index));
  }
  TDiskDefragDriveItem* Items(int32_t index) {
    return ItemAs<TDiskDefragDriveItem>(TtalvoItemsFound::Items(index));
  }
  TDiskDefragDriveItem* GetItem(int32_t index) { return Items(index); }
  void SetItem(int32_t index, const TDiskDefragDriveItem& value) { Items(index)->Assign(value); }
  void Clear() override { TtalvoItemsFound::Clear(); }
  //! The first row of that letter (case ignored), nullptr when none.
  TDiskDefragDriveItem* ItemByDriveLetter(char letter);
  int32_t CheckedRowCount();
  void LoadFromFile(const std::string& /*fileName*/) override {}
  void SaveToFile(const std::string& /*fileName*/) override {}

  bool DataDefrag() const { return FDataDefrag; }
  bool ReportingMode() const { return FReportingMode; }
  //! True shows only the checked rows, without check boxes; false all rows with them.
  void SetReportingMode(bool value);
  IDiskDefragToolDiskItemIntf* DiskItemIntf() const { return FDiskDefragToolDiskItemIntf; }
  int32_t AnalyzeItemIndex() const { return FAnalyzeItemIndex; }
  void SetAnalyzeItemIndex(int32_t value) { FAnalyzeItemIndex = value; }
  //! Opens a row's report window; without one link 1 does nothing.
  void SetReportOpener(TDriveReportOpener opener) { FReportOpener = std::move(opener); }
  const TDriveReportOpener& ReportOpener() const { return FReportOpener; }

  // The shared glyphs (Canceled and Complete drawn with clFuchsia transparent).
  TItemBitmap PlatterUnkGlyph;
  TItemBitmap CanceledGlyph;
  TItemBitmap CompleteGlyph;
  TItemBitmap HistogramUnkGlyph;

  // Forwards to the tool (nothing, or 0, without it).
  void SaveBootTimeFiles(const std::vector<std::string>& fileNames);
  void RemoveBootTimeFiles(const std::vector<std::string>& fileNames);
  int64_t GetPendingBootTimeFileCount(const std::string& drive);
  int64_t GetUserFailFileCount(const std::string& drive);

  // The grid: one column without header or focus rectangle, 730 pixels wide in data mode and
  // 600 otherwise; the system image list.
  int32_t GetColumnCount() override { return 1; }
  int32_t GetColumnWidth(int32_t /*column*/) override { return FDataDefrag ? 730 : 600; }
  TtalvoCellKindSet GetColumnType(int32_t column) override;
  bool voHeaderVisible() override { return false; }
  bool voHideFocusRect() override { return true; }
  bool voVariableNodeHeight() override { return true; }

  // IDBEnumerator: table "Hastewell", 23 fields, key field 22 ("ItemID").
  std::string GetTableName() override { return fTableName; }
  int32_t GetFieldCount() override { return fFieldCount; }
  std::string GetFieldName(int32_t index) override;
  TFieldType GetFieldType(int32_t index) override;
  int32_t GetFieldSize(int32_t index) override;
  TtalvoVariant GetFieldValue(int32_t index) override;
  void SetFieldValue(int32_t index, const TtalvoVariant& value) override;
  int32_t GetKeyFieldIndex() override { return 22; }
  int32_t GetRecordCount() override { return Count(); }
  int32_t GetCurrentRecordNo() override { return fCurrentRecordNo; }
  void SetCurrentRecordNo(int32_t value) override;
  bool Eof() override { return Count() == 0 || fEof; }
  bool IsEmpty() override { return Count() == 0; }
  void AppendRecord() override;
  void First() override { SetCurrentRecordNo(0); }
  void Next() override { SetCurrentRecordNo(fCurrentRecordNo + 1); }

 private:
  TDiskDefragDriveItem& Current();

  IDiskDefragToolDiskItemIntf* FDiskDefragToolDiskItemIntf;
  bool FDataDefrag;
  std::array<TBasicAction, 3> FLinkActions;  //!< analyse, view report, generate report
  std::unique_ptr<IItemImageList> FSystemImages;
  bool FReportingMode = false;
  int32_t FAnalyzeItemIndex = -1;
  TDriveReportOpener FReportOpener;
  bool fEof = true;
  int32_t fCurrentRecordNo = -1;
  std::string fTableName = "Hastewell";
  int32_t fFieldCount = 23;
};

}  // namespace nimbrel
