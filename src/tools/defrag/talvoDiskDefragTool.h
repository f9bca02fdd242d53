// The disk defragmenter: the tool of the drive-fragments check.
//
// One drive row per defragmentable volume (solid-state drives get none); the selected drives are
// analysed one after another through the engine facade (TDiskDefragTool), which runs the engine
// on a worker thread and hands every callback to this object on the main thread. The drives are
// chained from inside those callbacks; ActionComplete turns true when the whole run is over. A
// caller that needs the result pumps the main loop until then.
//
// The same class serves two variants: the ordinary defragmenter and the data-defrag one (which
// also re-aligns data files, keeps data figures and has its own options key). Besides the check's
// analysis and repair it offers the operations of a defragmenter window: checked drives with step
// rows, single-drive analysis with a progress window, file lists, the boot-time list, the cluster
// map and the histogram (talvoDiskDefragTool_interactive.cpp).
//
// Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dunmere/DefragEngineIntf.h"
#include "tools/common/CVNCommonTypes.h"
#include "tools/common/talvoToolDBStatistics.h"
#include "tools/common/talvoToolStatesXML.h"
#include "tools/defrag/DefragHistogram.h"
#include "tools/defrag/DefragMap.h"
#include "tools/defrag/DiskDefragCollections.h"
#include "tools/defrag/DiskDefragToolIntf.h"
#include "tools/defrag/talvoDefragConfigObj.h"
#include "tools/defrag/talvoDefragToolsIntf.h"
#include "tools/defrag/talvoSSDTool.h"

namespace nimbrel {

class TDiskDefragTool;
class TDefragBootTimeItems;
class TGenericTaskStatusItems;
class IGenericTaskIntf;
class IAnalyzeVolumeProgressIntf;
class TPcCleanupTool;

//! Credits and quotients of the tool: node "DiskDefragTool", credits under HKEY_LOCAL_MACHINE.
class TtalvoDefragToolStates : public TtalvoToolStatesXMLRanges {
 public:
  TtalvoDefragToolStates() : TtalvoToolStatesXMLRanges("DiskDefragTool") {}
  HKEY GetToolRegRootKey() override { return HKEY_LOCAL_MACHINE; }
};

// ---- Statistics (talvoDiskDefragToolStats.cpp) ---------------------------------------------

//! One drive of the statistics.
class TToolDBStatItemDefrag : public TToolDBStatItemBase {
 public:
  //! The base fields and, from another drive record, only DiskLetter and Fragmentation.
  void Assign(const TToolDBStatItemBase& source) override;
  char DiskLetter = 'C';
  int32_t Fragmentation = 0;  //!< file fragmentation, per cent, rounded
  TDateTime DefragDate = 0;
  bool RootDrive = false;
  int64_t FragFileCount = 0;
  int64_t FragFileSize = 0;
  TDriveFormat DriveFormat = TDriveFormat::dfUnknown;
};

class TToolDBStatItemDataDefrag : public TToolDBStatItemDefrag {
 public:
  int32_t DataFragmentation = 0;  //!< file-system entropy, per cent, rounded
  int64_t DataFragFileCount = 0;
  int64_t DataFragFileSize = 0;
};

//! The collection plus "AvgFragmentation".
class TDefragToolDBStatistics : public TToolDBStatisticsCollection {
 public:
  TDefragToolDBStatistics(TToolDBStatCollection::Factory itemClass, std::string collectionName);
  int32_t GetAvgFragmentation();
  void SetAvgFragmentation(int32_t value);
  void LoadFromXMLNode(pugi::xml_node root) override;
  void SaveToXMLNode(pugi::xml_node root) override;
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;
  TToolDBStatItemDefrag* Record(int32_t index);

 protected:
  int32_t fAvgFragmentation = 0;
};

//! The statistics the tool keeps in both variants ("DataDefrag", items TToolDBStatItemDataDefrag),
//! plus "AvgDataFragmentation".
class TDataDefragToolDBStatistics : public TDefragToolDBStatistics {
 public:
  static constexpr std::string_view kCollectionName = "DataDefrag";
  TDataDefragToolDBStatistics();
  int32_t GetAvgDataFragmentation();
  void SetAvgDataFragmentation(int32_t value);
  void LoadFromXMLNode(pugi::xml_node root) override;
  void SaveToXMLNode(pugi::xml_node root) override;
  TtalvoVariant GetPropertyByName(const std::string& name) override;
  void SetPropertyByName(const std::string& name, const TtalvoVariant& value) override;
  TToolDBStatItemDataDefrag* Record(int32_t index);

 private:
  int32_t fAvgDataFragmentation = 0;
};

//! Bits of CurrentOperation.
namespace defragop {
constexpr int32_t VolumeAnalysis = 1;
constexpr int32_t DataAnalysis = 4;  //!< with VolumeAnalysis
constexpr int32_t VolumeDefrag = 8;
constexpr int32_t FileListDefrag = 16;  //!< with 128
constexpr int32_t FileList = 128;
constexpr int32_t Automatic = 64;  //!< a run the check started
}  // namespace defragop

//! The engine's phase codes.
namespace defragphase {
constexpr int32_t Tables = 200;
constexpr int32_t Walk = 210;
constexpr int32_t Map = 220;
constexpr int32_t DataMap = 221;
constexpr int32_t Moves = 240;
}  // namespace defragphase

//! "Defragmented %.0n files on drive (%s:)." (the singular for exactly 1); in the data variant
//! followed by a blank and "Re-aligned %.0n files on drive (%s:).".
std::string DefragRepairText(bool dataDefrag, char driveLetter, int64_t filesDefragged,
                             int64_t filesRealigned);
//! The code the quotient ranges score: of the statistics items marked RootDrive, in order, 3
//! when DataFragmentation ≥ 10 and Fragmentation ≥ 8, else 2 when Fragmentation ≥ 8, else 1 when
//! DataFragmentation ≥ 10; an item below both limits keeps the code; 0 without such an item.
int32_t DefragQuotientCode(TDataDefragToolDBStatistics& statistics);

class TtalvoDiskDefragTool final : public TtalvoToolObject,
                                   public IDiskDefragTool,
                                   public IDiskDefragToolDiskItemIntf,
                                   public ILogDiskDefragInfo,
                                   private IObserverIntf,
                                   private IToolDBStatisticsItemHandlers {
 public:
  static constexpr std::string_view kOptionsKey = "\\software\\talvo\\Corvane\\Disk Defrag";
  static constexpr std::string_view kDataOptionsKey =
      "\\software\\talvo\\Corvane\\Data Disk Defrag";
  static constexpr std::string_view kPcCleanupOptionsKey =
      "\\software\\talvo\\Corvane\\PC Cleanup Tool\\";
  //! Cells of the cluster map (the chunk count the engine is asked for).
  static constexpr int32_t kMapCells = 392;

  //! The check passes nullptr for the map, the histogram image and the three host interfaces.
  TtalvoDiskDefragTool(bool dataDefrag, TDefragMap* defragMap, THistogramImage* histogramImage,
                       IDiskDefragToolIntf* diskDefragIntf, IGenericTaskIntf* genericTaskIntf,
                       IDiskDefragToolHomepageIntf* homepageToolIntf,
                       IDiskDefragToolSelectedIntf* defragSelectedIntf, TLogUsageType logUsage,
                       bool asSlaveTool);
  ~TtalvoDiskDefragTool() override;
  TtalvoDiskDefragTool(const TtalvoDiskDefragTool&) = delete;
  TtalvoDiskDefragTool& operator=(const TtalvoDiskDefragTool&) = delete;

  std::string ClassName() const override { return "TtalvoDiskDefragTool"; }

  // ---- The check's analysis and repair ----
  //! Analyses the checked drives (only the system drive with systemDriveOnly). Returns at once.
  void AnalyzeDrives(bool systemDriveOnly) override;
  //! Defragments the system drive (systemDriveOnly) or every drive whose FileFragPct is at least
  //! defragThreshold. Returns at once.
  void DefragRepair(int32_t defragThreshold, bool systemDriveOnly) override;
  bool ActionComplete() override { return fActionComplete; }
  bool GetCancelled() override { return fCancelled; }
  //! Also writes "Cancel pending..." into the current step row during a defragmentation.
  void SetCancelled(bool value) override;
  bool GetPaused() const { return fPaused; }
  //! Also writes "Pause pending..." into the current step row.
  void SetPaused(bool value);
  int32_t CurrentOperation() const { return fCurrentOperation; }
  void SetCurrentOperation(int32_t value) { fCurrentOperation = value; }
  bool DataDefrag() const { return FDataDefrag; }
  bool RootIsSSD() const { return fRootIsSSD; }
  const std::string& OptionsKey() const { return fOptionsKey; }
  std::string RepairResultsDescription() override { return fRepairResultsDescription; }
  std::string NotMeasured() override { return fNotMeasured; }
  bool RepairLeftAProblem() override;
  void SetRepairResultsDescription(std::string value) {
    fRepairResultsDescription = std::move(value);
  }
  int32_t TotalDefragItems() const { return fTotalDefragItems; }
  void SetTotalDefragItems(int32_t value) { fTotalDefragItems = value; }

  // ---- Rows ----
  TDiskDefragDriveItems& DriveItems() { return *fDriveItems; }
  std::vector<TDiskDefragDriveEntry> DriveEntries() override;
  //! Rebuilds the rows from the machine's drives (SSDs left out).
  void BuildDriveItems();
  TGenericTaskStatusItems& StatusItems() { return *fStatusItems; }
  bool DefragFreeSpace() const { return fDefragFreeSpace; }
  void SetDefragFreeSpace(bool value) { fDefragFreeSpace = value; }
  bool DeleteJunkFiles() const { return fDeleteJunkFiles; }
  void SetDeleteJunkFiles(bool value) { fDeleteJunkFiles = value; }
  bool AutoDefragBootTimeLocked() const { return fAutoDefragBootTimeLocked; }
  void SetAutoDefragBootTimeLocked(bool value) { fAutoDefragBootTimeLocked = value; }
  int32_t CurrentIndex() const { return fIndex; }
  int32_t StatusItemIndex() const { return fStatusItemIndex; }

  // ---- Results and statistics ----
  void SaveResults(IDBEnumeratorProgress* progress = nullptr);
  void LoadResults(IDBEnumeratorProgress* progress);
  void LoadResults() override { LoadResults(nullptr); }
  void ClearResults();
  void LoadStatistics(bool forHomepageTool = true);
  void SaveStatisticsData();
  //! Rebuilds the statistics items from the rows (and, in a run not started by the check, the
  //! credits and last-repair dates).
  void UpdateStatisticsData() override;
  TDataDefragToolDBStatistics& DBStatistics() { return *fStats; }
  TToolDBStatistics& DBStatisticsIntf() { return *fStats; }
  TtalvoDefragToolStates& StateDefs() { return *fStateDefs; }
  bool StatisticsAvailable() override;
  bool StatisticsValidAnalysis() override;
  int32_t StatisticsCount() override;
  std::optional<TDataDefragRootDriveStat> RootDriveStatistics() override;

  TDateTime LastQuickAnalysis();
  TDateTime LastDeepAnalysis();
  TDateTime LastQuickRepair();
  TDateTime LastDeepRepair();
  TOperationMode LastAnalysisOperationMode();
  TOperationMode LastRepairOperationMode();
  void SetLastQuickAnalysis(TDateTime value) override;
  void SetLastDeepAnalysis(TDateTime value);
  void SetLastQuickRepair(TDateTime value) override;
  void SetLastDeepRepair(TDateTime value);
  void SetLastAnalysisOperationMode(TOperationMode value);
  void SetLastRepairOperationMode(TOperationMode value) override;

  // ---- Credits and quotients ----
  TDateTime GetAutoRepairCredit() override;
  void SetAutoRepairCredit(TDateTime value) override;
  TDateTime GetManualRepairCredit() override;
  //! Also writes AutoRepairCredit with the same date.
  void SetManualRepairCredit(TDateTime value);
  //! The later of the two (the manual one when they are equal).
  TDateTime GetActualRepairCredit() override;
  int32_t AutoRepairCreditDefaultDelta() override;
  //! 0 while the actual credit lies ahead; else the days since it in the last-optimization
  //! ranges, plus (with statistics) the quotient code's estimate in the tool's ranges.
  int32_t HealthQuotient() override;
  int32_t SecurityQuotient() override { return 0; }
  using TtalvoToolObject::GetDuration;
  //! The base's estimate, for the deep mode unless operationMode is the quick one.
  int32_t GetDuration(TOperationMode operationMode, bool analyze, bool repair);

  // ---- Tool base, as the scan's items reach it ----
  void SetOperationMode(TOperationMode value) override {
    TtalvoToolObject::SetOperationMode(value);
  }
  void BeginSlaveLogEx() override { TtalvoToolObject::BeginSlaveLogEx(nullptr); }
  void BeginSlaveLogEx(IProvideToolInfo* slaveToolInfo) override {
    TtalvoToolObject::BeginSlaveLogEx(slaveToolInfo);
  }
  void EndSlaveLogEx() override { TtalvoToolObject::EndSlaveLogEx(); }

  // ILogDiskDefragInfo: the letters of the checked rows run together.
  std::string GetDefraggedDrives() override;

  // ---- Interactive operations (talvoDiskDefragTool_interactive.cpp) ----
  //! The step rows of a run: the junk-file step when DeleteJunkFiles, then per checked drive
  //! "Analyze %s" and "Re-align files on %s" (dataDefrag) or "Defragment %s".
  void PopulateSelectedStatusItems(bool dataDefrag);
  //! Defragments the checked drives with step rows; while paused only resumes.
  void DefragSelectedDrives(bool newSession);
  //! Defragments the files of one list (joined by "|") on a worker thread.
  void DefragSelectedFileList(const std::vector<std::string>& fileList);
  //! Checks the rows at or above the threshold (entropy in the data variant), unchecks the rest.
  void FilterResultsWithThreshold(int32_t percentFragmented);
  void GetSummaryInfo(bool& allComplete, int32_t& drivesSelected, int32_t& drivesFinished);
  void LoadBootTimeConfigItems(IDiskDefragToolBootTimeDefragIntf* bootTimeIntf);
  void SaveBootTimeConfigItems(IDiskDefragToolBootTimeDefragIntf* bootTimeIntf);
  void RemoveSelectedBootTimeConfigItems();
  void RemoveAllBootTimeConfigItems();
  void DisableSelectedBootTimeConfigItems();
  void EnableSelectedBootTimeConfigItems();
  void SetSelectedBootTimeConfigItemsAlwaysDefrag();
  void SetSelectedBootTimeConfigItemsOneTimeDefrag();
  //! Adds a row of that frequency; false when the name is listed already (case ignored).
  bool AddBootTimeDefragFile(const std::string& fileName, TDefragObjectType frequency);

  bool GetDefragmentMFT() const { return fDefragmentMFT; }
  void SetDefragmentMFT(bool value);
  bool GetDefragmentPageFile() const { return fDefragmentPageFile; }
  void SetDefragmentPageFile(bool value);
  bool GetDefragmentRegistryHives() const { return fDefragmentRegistryHives; }
  void SetDefragmentRegistryHives(bool value);
  TDefragObjectType GetSystemFileFrequency() const { return fSystemFileFrequency; }
  void SetSystemFileFrequency(TDefragObjectType value);
  const std::string& PageFile() const { return fPageFile; }
  bool PageFileExists() const { return fPageFileExists; }
  const std::vector<std::string>& RegistryHives() const { return fRegistryHives; }
  TDefragBootTimeItems& BootTimeConfigItems() { return *fBootTimeConfigItems; }
  THistogramImage* HistogramImage() const { return FHistogramImage; }
  void SetHistogramImage(THistogramImage* value) { FHistogramImage = value; }
  TDefragMap* DefragMap() const { return fDefragMap; }
  //! The map cell of a cluster: 0 up to fFactor, else the number divided by fFactor rounded up,
  //! at most 391.
  int64_t GetVClusterIndex(int64_t lcn) const;
  int64_t VClusterIndex(int64_t lcn) const { return GetVClusterIndex(lcn); }
  //! The solid-state drives the SSD tool found.
  int32_t SSDCount();
  //! The data-map values of the histogram (0 to 100).
  const std::array<int32_t, kMapCells>& DataBitmap() const { return FDataBitmap; }
  const std::u16string& MapText() const { return DefragBitmap; }

  // IDiskDefragToolDiskItemIntf
  void AnalyzeDriveItem(int32_t index, const std::string& driveLetter,
                        const std::string& volumeName, TDriveFormat driveFormat,
                        int32_t clusterSize, bool deepAnalysis, bool dataDefrag) override;
  int64_t PassThroughValue(int64_t value) override;
  void SaveBootTimeFiles(const std::vector<std::string>& fileNames) override;
  void RemoveBootTimeFiles(const std::vector<std::string>& fileNames) override;
  int64_t GetPendingBootTimeFileCount(const std::string& drive) override;
  int64_t GetUserFailFileCount(const std::string& drive) override;

  // ---- Engine callbacks, called by the facade on the main thread ----
  // Analysis
  void AnalyzeBegin();
  void AnalyzeProgress(int32_t overallPct, int32_t curOperation, int32_t curOperPct,
                       std::u16string_view msg);
  void AnalyzeCancelled();
  bool AnalyzeQueryCancel();
  void VolumeAnalyzed(std::u16string_view fileSystem, const std::array<int64_t, 17>& counts);
  void AnalyzeError(int32_t errorCode, std::u16string_view errorMsg);
  void FolderFragmented(std::u16string_view name, int64_t fragments, bool unmovable,
                        int32_t itemType);
  void FileFragmented(std::u16string_view name, int64_t fragments, bool unmovable,
                      int32_t itemType);
  // Defragmentation
  void DefragBegin();
  void DefragProgress(int32_t overallPct, int32_t curOperation, int32_t curOperationPct,
                      std::u16string_view path);
  bool DefragQueryCancel();
  void PreDefragAnalysis(const std::array<int64_t, 15>& counts);
  void VolumeDefragged(int32_t defragStatus, std::u16string_view fileSystem,
                       const std::array<int64_t, 17>& counts);
  void DefragError(int32_t errorCode, std::u16string_view errorMsg);
  void MovingFile(int32_t movingFilePct, int32_t extentNumber, int64_t fromLocation,
                  int64_t toLocation, int64_t clustersToMove);
  void FolderNotMoved(std::u16string_view name, int64_t fragments, bool unmovable,
                      int32_t itemType);
  void FileNotMoved(std::u16string_view name, int64_t fragments, bool unmovable, int32_t itemType);
  void DefragPaused();
  void DefragResumed();
  bool QueryPause();
  bool QueryResume();
  // Maps (analysis: true for the analysis' interfaces)
  void SetBitmap(std::u16string_view bitmap, bool analysis);
  void SetDataBitmap(std::u16string_view bitmap);
  void UpdateBitmapChunk(int32_t index, char16_t newValue, bool analysis);
  void UpdateDataBitmapChunk(int32_t index, char16_t newValue);
  //! The worker thread of a volume defragmentation ended: the next drive.
  void DefragThreadTerminated();

  //! The engine interfaces this object answers through (owned adapters).
  dunmere::IAnalyzeIntf* AnalyzeIntf();
  dunmere::IAnalyzeExtIntf* AnalyzeExtIntf();
  dunmere::IAnalyzeBitmapIntf* AnalyzeBitmapIntf();
  dunmere::IAnalyzeBitmapExtIntf* AnalyzeBitmapExtIntf();
  dunmere::IDefragIntf* DefragIntf();
  dunmere::IDefragExtIntf* DefragExtIntf();
  dunmere::IDefragPauseIntf* DefragPauseIntf();
  dunmere::IDefragBitmapIntf* DefragBitmapIntf();
  dunmere::IDefragBitmapExtIntf* DefragBitmapExtIntf();

 private:
  class TEngineCallbacks;

  // IObserverIntf: the SSD scan ended; the rows are built now (true: no longer observing).
  bool SubjectChanged() override;

  // The check's chain (talvoDiskDefragTool.cpp)
  void AnalyzeNextDrive();
  void FinishAnalysis();
  void DefragNextDrive();
  void FinishRepair();
  void LoadOptions();
  void SaveOptions();
  TDiskDefragDriveItem* CurrentRow();
  void MarkMapCell(int32_t cell, TClusterType kind);
  void RefreshMap();
  void CopyMapsInto(TDiskDefragDriveItem& row, bool original);
  bool Interactive() const { return (fCurrentOperation & defragop::Automatic) == 0; }

  // The interactive side (talvoDiskDefragTool_interactive.cpp)
  void DefragNextSelectedDrive();
  void RunJunkFileCleanup();
  void AdvanceStepRows();
  void FindSystemFiles();
  void DrawHistogram();

  // IToolDBStatisticsItemHandlers
  void LoadStatItem(pugi::xml_node node, int32_t index) override;
  void SaveStatItem(pugi::xml_node node, int32_t index) override;

  TDiskDefragTool* fDefragTool = nullptr;
  std::unique_ptr<TtalvoDefragConfigObj> fDefragConfigObj;
  std::unique_ptr<TDiskDefragDriveItems> fDriveItems;
  std::unique_ptr<TGenericTaskStatusItems> fStatusItems;
  IDiskDefragToolIntf* fDiskDefragIntf = nullptr;
  std::string fOptionsKey;
  IGenericTaskIntf* fGenericTaskIntf = nullptr;
  bool fDefragFreeSpace = false;
  bool fDeleteJunkFiles = false;
  bool fAutoDefragBootTimeLocked = false;
  TDefragMap* fDefragMap = nullptr;
  int32_t fIndex = 0;
  int32_t fStatusItemIndex = -1;
  int32_t fCheckedIndex = 0;
  bool fPaused = false;
  bool fCancelled = false;
  std::vector<std::string> fBootTimeList;
  std::vector<std::string> fNotDefragList;
  std::unique_ptr<TDataDefragToolDBStatistics> fStats;
  IDiskDefragToolHomepageIntf* fHomepageToolIntf = nullptr;
  IDiskDefragToolSelectedIntf* fDefragSelectedIntf = nullptr;
  std::unique_ptr<TtalvoDefragToolStates> fStateDefs;
  std::string fRepairResultsDescription;
  double fDelta = 100.0;
  int32_t fTotalDefragItems = 0;
  std::unique_ptr<TPcCleanupTool> fPCCleanupTool;
  std::unique_ptr<TDefragBootTimeItems> fBootTimeConfigItems;
  bool fDefragmentMFT = false;
  bool fDefragmentRegistryHives = false;
  bool fDefragmentPageFile = false;
  TDefragObjectType fSystemFileFrequency = TDefragObjectType::dotSinglePass;
  std::string fPageFile;
  bool fPageFileExists = false;
  std::vector<std::string> fRegistryHives;
  int32_t fCurrentOperation = 0;
  IAnalyzeVolumeProgressIntf* fAnalyzeVolumeProgressIntf = nullptr;
  bool fActionComplete = true;
  //! The repair's end has run (an engine error ends the run before the worker's end event).
  bool fRepairFinished = false;
  int64_t fFactor = 1;
  int32_t FFromWorkIndex = -1;
  int32_t FToWorkIndex = -1;
  std::u16string DefragBitmap;
  int64_t FSelectedListCount = 0;
  THistogramImage* FHistogramImage = nullptr;
  bool FDataDefrag = false;
  std::array<int32_t, kMapCells> FDataBitmap{};
  bool FDrawShadow = false;
  TItemColor FShadowColor = 0;
  std::array<int32_t, 4> FAnalysisDeltas{};
  std::array<int32_t, 5> FDefragDeltas{};
  int32_t FCurrentOp = 0;
  int32_t FCurrAnalysisPerc = 0;
  int32_t FCurrDefragPerc = 0;
  bool FDefragAnalysisComplete = false;
  char FHistogramVolLetter = 0;
  int64_t FHistogramVolSize = 0;
  uint64_t FAnalysisStartTick = 0;
  uint64_t FDefragStartTick = 0;
  int32_t FDefragAnalysisID = 0;
  TtalvoSSDTool* fSSDTool = nullptr;
  bool fRootIsSSD = false;
  //! Why the check's last analysis measured nothing of the system drive ("" when it did).
  std::string fNotMeasured;
  //! Per drive letter, why it has no row (its file system, no volume to read).
  std::map<char, std::string> fNoRow;

  std::unique_ptr<TEngineCallbacks> fCallbacks;
  //! A tie that expires when the tool goes: end events hold it instead of a bare this.
  std::weak_ptr<bool> AliveTie() const;
};

}  // namespace nimbrel
