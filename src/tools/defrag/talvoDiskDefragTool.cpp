/*
 * Runs the analysis and defragmentation of drives for the scan and for the defragmenter window,
 * one drive at a time. A start method marks the rows to treat and hands the first drive to the
 * shared engine facade. The engine answers through callback objects that forward to the tool's own
 * methods, which store figures in the row at fIndex and move on to the next marked row. fIndex
 * must therefore stay on a drive until that drive's run has reported. Cancel and pause are flags
 * the engine polls. The end of a run sets fActionComplete, which the caller waits for.
 */
#include "tools/defrag/talvoDiskDefragTool.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoSystemTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "tools/common/CVNProgramSettings.h"
#include "tools/common/talvoLogsToolDefs.h"
#include "tools/defrag/DefragAnalyzeProgressIntf.h"
#include "tools/defrag/DefragReportItems.h"
#include "tools/defrag/DiskDefragTool.h"
#include "tools/defrag/EngineThreadSupport.h"
#include "tools/defrag/GenericTaskStatusItems.h"
#include "tools/pccleanup/talvoPcCleanupTool.h"

namespace nimbrel {

using dunmere::HRESULT;
using dunmere::S_OK;
using dunmere::WordBool;

namespace {

constexpr std::string_view kSelectedDrives = "Selected drives";
constexpr std::string_view kDeepDefrag = "Deep defrag";
constexpr std::string_view kDeleteJunkFiles = "Delete Junk Files";
constexpr std::string_view kAutoDefragBootTime = "Auto Defrag At BootTime";
constexpr std::string_view kDurationsName = "DiskDefrag";
//! The part of the map picture a row keeps.
constexpr TItemRect kMapCopyRect{32, 16, 370, 218};

// Milliseconds from the steady clock, which does not jump when the system time is set. The
// starting point is arbitrary, so a value has meaning only as the difference to another one from
// this function.
uint64_t TickCount() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

//! The index of an engine phase code in a table of phase shares (0 for any other code).
int32_t PhaseIndex(int32_t code, bool withMoves) {
  // Index 0 doubles as the share of the preparation before the first known phase. A Moves code
  // during an analysis also falls back to 0, because the analysis table has four entries and index
  // 4 would read past its end.
  switch (code) {
    case defragphase::Walk:
      return 1;
    case defragphase::Map:
      return 2;
    case defragphase::DataMap:
      return 3;
    case defragphase::Moves:
      return withMoves ? 4 : 0;
    default:
      return 0;
  }
}

// Turns the percentage within one phase into a percentage of the whole drive: the shares of the
// earlier phases plus the rounded part of the current one. With the shares 6, 47, 47, 0, phase 2
// at 50 per cent gives 6 + 47 + 24 = 77, since 23.5 rounds up. The phase must be a valid index of
// the table.
template <size_t N>
int32_t PhasePercent(const std::array<int32_t, N>& deltas, int32_t phase, int32_t pct) {
  int32_t before = 0;
  for (int32_t i = 0; i < phase; ++i) before += deltas[static_cast<size_t>(i)];
  return before +
         static_cast<int32_t>(std::lround(deltas[static_cast<size_t>(phase)] * pct / 100.0));
}

// Builds one sentence of the repair text. A count of 1 takes the singular forms and every other
// count, 0 included, the plural, so 0 reads "0 files". DefragRepairText passes the same verb for
// both forms.
std::string CountText(const char* singular, const char* plural, int64_t count, char letter) {
  const std::string drive(1, letter);
  return std::string(count == 1 ? singular : plural) + " " + FormatThousands(count) + " " +
         (count == 1 ? "file" : "files") + " on drive (" + drive + ":).";
}

//! What the shell shows for a drive: its label (or "Local Disk", "Removable Disk") and letter.
std::string DriveDisplayName(char letter, platform::DriveType type) {
  // A volume that cannot be read gives no label rather than an error, so the error code is dropped
  // and the name falls back to the generic one, for example "Local Disk (D:)".
  std::error_code ec;
  std::string label;
  if (auto info = platform::volumeInformation(std::string(1, letter) + ":\\", ec)) {
    label = info->label;
  }
  if (label.empty())
    label = type == platform::DriveType::Removable ? "Removable Disk" : "Local Disk";
  return label + " (" + std::string(1, letter) + ":)";
}

// Compares drive letters without regard to case, as they come from the drive list, the statistics
// and the Windows drive. The casts to unsigned char matter because toupper is undefined for
// negative values.
bool SameLetter(char a, char b) {
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

std::string Utf8(std::u16string_view text) { return platform::toUtf8(text); }

// Packs an engine call's separate figures into an array, so that position k of the call (1-based)
// is index k - 1. A list shorter than N leaves zeros at the end, and a longer one is cut.
template <size_t N>
std::array<int64_t, N> Counts(std::initializer_list<int64_t> values) {
  std::array<int64_t, N> out{};
  std::copy_n(values.begin(), std::min(N, values.size()), out.begin());
  return out;
}

}  // namespace

std::string DefragRepairText(bool dataDefrag, char driveLetter, int64_t filesDefragged,
                             int64_t filesRealigned) {
  // The second sentence is added in data mode only. With 1 and 3 files on C the text is
  // "Defragmented 1 file on drive (C:). Re-aligned 3 files on drive (C:)."
  std::string text = CountText("Defragmented", "Defragmented", filesDefragged, driveLetter);
  if (dataDefrag) text += " " + CountText("Re-aligned", "Re-aligned", filesRealigned, driveLetter);
  return text;
}

// ---- The engine's interfaces, answered by the tool ---------------------------------------------

//! The nine interfaces the tool gives the facade: the analysis kind and the defragmentation kind
//! share slot names (QueryCancel, the map slots), so each kind is an object of its own.
class TtalvoDiskDefragTool::TEngineCallbacks {
 public:
  explicit TEngineCallbacks(TtalvoDiskDefragTool& tool) : analysis_(tool), defrag_(tool) {}

  // Each slot that calls into the tool goes through here. The tool's methods report nothing back
  // through the result, so S_OK means that the call ended without an exception, not that the tool
  // used the data.
  template <typename Fn>
  static HRESULT Guard(Fn&& fn) {
    try {
      fn();
      return S_OK;
    } catch (...) {
      return static_cast<HRESULT>(0x8000FFFF);  // E_UNEXPECTED: nothing raised reaches the engine
    }
  }

  //! The map slots of one kind (analysis: true for the analysis' interfaces): chunk counts of 392.
  //! The kind's other interfaces (Intfs) are the derived object's.
  template <bool analysis, class Bitmap, class BitmapExt, class... Intfs>
  class MapSlots : public enginethread::TEngineInterfaces<Intfs..., Bitmap, BitmapExt> {
   public:
    explicit MapSlots(TtalvoDiskDefragTool& tool) : m_(tool) {}
    HRESULT SetBitmap(const char16_t* map) override {
      // The map arrives as a zero-terminated string and becomes a string view, so its length is
      // found by the first zero character. A null pointer turns into an empty map. The template's
      // flag tells the tool which kind of run sent it, as the two kinds treat short maps and
      // single updates differently.
      return Guard([&] { m_.SetBitmap(map != nullptr ? map : u"", analysis); });
    }
    HRESULT GetBitmapChunkCount(int32_t* count) override {
      if (count != nullptr) *count = kMapCells;
      return S_OK;
    }
    HRESULT SetDataBitmap(const char16_t* map) override {
      return Guard([&] { m_.SetDataBitmap(map != nullptr ? map : u""); });
    }
    HRESULT GetDataBitmapChunkCount(int32_t* count) override {
      if (count != nullptr) *count = kMapCells;
      return S_OK;
    }
    HRESULT UpdateBitmapChunk(int32_t i, int16_t v) override {
      // The engine passes the cell as a signed 16-bit number. The cast keeps its bits, so the
      // value compares with the characters of the full map.
      return Guard([&] { m_.UpdateBitmapChunk(i, static_cast<char16_t>(v), analysis); });
    }
    HRESULT UpdateDataBitmapChunk(int32_t i, int16_t v) override {
      return Guard([&] { m_.UpdateDataBitmapChunk(i, static_cast<char16_t>(v)); });
    }

   protected:
    ~MapSlots() = default;

   private:
    TtalvoDiskDefragTool& m_;
  };

  class Analysis final
      : public MapSlots<true, dunmere::IAnalyzeBitmapIntf, dunmere::IAnalyzeBitmapExtIntf,
                        dunmere::IAnalyzeIntf, dunmere::IAnalyzeExtIntf> {
   public:
    explicit Analysis(TtalvoDiskDefragTool& tool) : MapSlots(tool), t_(tool) {}
    HRESULT AnalyzeBegin() override {
      return Guard([&] { t_.AnalyzeBegin(); });
    }
    HRESULT AnalyzeProgress(int32_t overall, int32_t op, int32_t step,
                            const char16_t* msg) override {
      return Guard([&] { t_.AnalyzeProgress(overall, op, step, msg != nullptr ? msg : u""); });
    }
    // The per-file totals are accepted and dropped. The row's figures come from VolumeAnalyzed,
    // which delivers the numbers for the whole drive.
    HRESULT FilesAnalyzed(const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) override {
      return S_OK;
    }
    HRESULT AnalyzeCancelled() override {
      return Guard([&] { t_.AnalyzeCancelled(); });
    }
    HRESULT QueryCancel(WordBool* cancel) override {
      return Guard([&] {
        // The tool is asked before the pointer is tested, so a cancel wish is picked up and stored
        // even when the engine gives no place for the answer. The same order is kept in the other
        // query slots.
        const bool answer = t_.AnalyzeQueryCancel();
        if (cancel != nullptr) *cancel = answer ? dunmere::kTrue : dunmere::kFalse;
      });
    }
    HRESULT VolumeAnalyzed(const char16_t* fs, int64_t a1, int64_t a2, int64_t a3, int64_t a4,
                           int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10,
                           int64_t a11, int64_t a12, int64_t a13, int64_t a14, int64_t a15,
                           int64_t a16, int64_t a17) override {
      return Guard([&] {
        t_.VolumeAnalyzed(fs != nullptr ? fs : u"",
                          Counts<17>({a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14,
                                      a15, a16, a17}));
      });
    }
    HRESULT AnalyzeError(int32_t code, const char16_t* msg) override {
      return Guard([&] { t_.AnalyzeError(code, msg != nullptr ? msg : u""); });
    }
    HRESULT FolderFragmented(const char16_t* name, int64_t f, WordBool u, int32_t type) override {
      // Any non-zero flag counts as true. Comparing with one particular value would miss other
      // representations of true.
      return Guard([&] { t_.FolderFragmented(name != nullptr ? name : u"", f, u != 0, type); });
    }
    HRESULT FileFragmented(const char16_t* name, int64_t f, WordBool u, int32_t type) override {
      return Guard([&] { t_.FileFragmented(name != nullptr ? name : u"", f, u != 0, type); });
    }

   private:
    TtalvoDiskDefragTool& t_;
  };

  class Defrag final
      : public MapSlots<false, dunmere::IDefragBitmapIntf, dunmere::IDefragBitmapExtIntf,
                        dunmere::IDefragIntf, dunmere::IDefragExtIntf, dunmere::IDefragPauseIntf> {
   public:
    explicit Defrag(TtalvoDiskDefragTool& tool) : MapSlots(tool), t_(tool) {}
    HRESULT DefragBegin() override {
      return Guard([&] { t_.DefragBegin(); });
    }
    HRESULT DefragProgress(int32_t overall, int32_t op, int32_t step,
                           const char16_t* path) override {
      return Guard([&] { t_.DefragProgress(overall, op, step, path != nullptr ? path : u""); });
    }
    // As with FilesAnalyzed, these totals are dropped, and VolumeDefragged supplies the figures of
    // the finished drive.
    HRESULT FilesDefragged(int32_t, const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t,
                           int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                           int64_t) override {
      return S_OK;
    }
    HRESULT QueryCancel(WordBool* cancel) override {
      return Guard([&] {
        const bool answer = t_.DefragQueryCancel();
        if (cancel != nullptr) *cancel = answer ? dunmere::kTrue : dunmere::kFalse;
      });
    }
    HRESULT VolumeDefragged(int32_t status, const char16_t* fs, int64_t a1, int64_t a2, int64_t a3,
                            int64_t a4, int64_t a5, int64_t a6, int64_t a7, int64_t a8, int64_t a9,
                            int64_t a10, int64_t a11, int64_t a12, int64_t a13, int64_t a14,
                            int64_t a15, int64_t a16, int64_t a17) override {
      return Guard([&] {
        t_.VolumeDefragged(status, fs != nullptr ? fs : u"",
                           Counts<17>({a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14,
                                       a15, a16, a17}));
      });
    }
    HRESULT DefragError(int32_t code, const char16_t* msg) override {
      return Guard([&] { t_.DefragError(code, msg != nullptr ? msg : u""); });
    }
    HRESULT PreDefragAnalysis(int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5,
                              int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10,
                              int64_t a11, int64_t a12, int64_t a13, int64_t a14,
                              int64_t a15) override {
      return Guard([&] {
        t_.PreDefragAnalysis(
            Counts<15>({a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15}));
      });
    }
    HRESULT MovingFile(int32_t pct, int32_t extent, int64_t from, int64_t to,
                       int64_t clusters) override {
      return Guard([&] { t_.MovingFile(pct, extent, from, to, clusters); });
    }
    HRESULT FolderNotMoved(const char16_t* name, int64_t f, WordBool u, int32_t type) override {
      return Guard([&] { t_.FolderNotMoved(name != nullptr ? name : u"", f, u != 0, type); });
    }
    HRESULT FileNotMoved(const char16_t* name, int64_t f, WordBool u, int32_t type) override {
      return Guard([&] { t_.FileNotMoved(name != nullptr ? name : u"", f, u != 0, type); });
    }
    HRESULT DefragPaused() override {
      return Guard([&] { t_.DefragPaused(); });
    }
    HRESULT DefragResumed() override {
      return Guard([&] { t_.DefragResumed(); });
    }
    HRESULT QueryPause(WordBool* pause) override {
      return Guard([&] {
        const bool answer = t_.QueryPause();
        if (pause != nullptr) *pause = answer ? dunmere::kTrue : dunmere::kFalse;
      });
    }
    HRESULT QueryResume(WordBool* resume) override {
      return Guard([&] {
        const bool answer = t_.QueryResume();
        if (resume != nullptr) *resume = answer ? dunmere::kTrue : dunmere::kFalse;
      });
    }

   private:
    TtalvoDiskDefragTool& t_;
  };

  Analysis analysis_;
  Defrag defrag_;
  //! Dropped with the tool: a worker's end event that comes later reaches no one.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// This and the getters below hand out pointers into fCallbacks. The tool keeps ownership, so they
// are valid only as long as it lives, which is why the destructor first makes the facade let go of
// them.
dunmere::IAnalyzeIntf* TtalvoDiskDefragTool::AnalyzeIntf() { return &fCallbacks->analysis_; }
dunmere::IAnalyzeExtIntf* TtalvoDiskDefragTool::AnalyzeExtIntf() { return &fCallbacks->analysis_; }
dunmere::IAnalyzeBitmapIntf* TtalvoDiskDefragTool::AnalyzeBitmapIntf() {
  return &fCallbacks->analysis_;
}
dunmere::IAnalyzeBitmapExtIntf* TtalvoDiskDefragTool::AnalyzeBitmapExtIntf() {
  return &fCallbacks->analysis_;
}
dunmere::IDefragIntf* TtalvoDiskDefragTool::DefragIntf() { return &fCallbacks->defrag_; }
dunmere::IDefragExtIntf* TtalvoDiskDefragTool::DefragExtIntf() { return &fCallbacks->defrag_; }
dunmere::IDefragPauseIntf* TtalvoDiskDefragTool::DefragPauseIntf() { return &fCallbacks->defrag_; }
dunmere::IDefragBitmapIntf* TtalvoDiskDefragTool::DefragBitmapIntf() {
  return &fCallbacks->defrag_;
}
dunmere::IDefragBitmapExtIntf* TtalvoDiskDefragTool::DefragBitmapExtIntf() {
  return &fCallbacks->defrag_;
}

// ---- Creation and destruction
// --------------------------------------------------------------------

TtalvoDiskDefragTool::TtalvoDiskDefragTool(bool dataDefrag, TDefragMap* defragMap,
                                           THistogramImage* histogramImage,
                                           IDiskDefragToolIntf* diskDefragIntf,
                                           IGenericTaskIntf* genericTaskIntf,
                                           IDiskDefragToolHomepageIntf* homepageToolIntf,
                                           IDiskDefragToolSelectedIntf* defragSelectedIntf,
                                           TLogUsageType logUsage, bool asSlaveTool)
    : fDiskDefragIntf(diskDefragIntf),
      fGenericTaskIntf(genericTaskIntf),
      fDefragMap(defragMap),
      fHomepageToolIntf(homepageToolIntf),
      fDefragSelectedIntf(defragSelectedIntf),
      FHistogramImage(histogramImage),
      FDataDefrag(dataDefrag),
      fCallbacks(std::make_unique<TEngineCallbacks>(*this)) {
  SetRealToolID(dataDefrag ? 40 : 3);
  AsSlaveTool = asSlaveTool;
  SetLogUsage(logUsage);
  // The facade is one instance shared by all tools and is not owned here, unlike the objects made
  // next.
  fDefragTool = &TDiskDefragTool::Instance();
  fDriveItems = std::make_unique<TDiskDefragDriveItems>(this, dataDefrag);
  fStatusItems = std::make_unique<TGenericTaskStatusItems>();
  fBootTimeConfigItems = std::make_unique<TDefragBootTimeItems>();
  fDefragConfigObj = std::make_unique<TtalvoDefragConfigObj>();
  std::string dataFolder = CommonDataFolder();
  while (!dataFolder.empty() && dataFolder.back() == '\\') dataFolder.pop_back();
  // Loads harrowick.cfg or creates it, and raises std::runtime_error when the file cannot be
  // opened, read or created. The constructor then fails and its destructor does not run. At this
  // point the tool is not yet registered with the SSD tool, so no observer pointer is left behind.
  fDefragConfigObj->SetPath(dataFolder);

  // The statistics and the options key must be in place before the rows are built: BuildDriveItems
  // loads the statistics for the last defragmentation dates and reads the selected drives under
  // that key.
  fStats = std::make_unique<TDataDefragToolDBStatistics>();
  fStats->ItemHandlers = this;
  fOptionsKey = std::string(dataDefrag ? kDataOptionsKey : kOptionsKey);
  fStateDefs = std::make_unique<TtalvoDefragToolStates>();

  // The rows leave out solid-state drives, so they wait for the SSD scan when it has not ended.
  fSSDTool = &TtalvoSSDTool::Instance();
  // When the SSD scan is still running, the rows are built later by SubjectChanged. AnalyzeDrives
  // and DefragRepair also build them when they find none, so a run started early does not depend
  // on the notification.
  if (!fSSDTool->Initialized()) {
    fSSDTool->RegisterObserver(this);
  } else {
    BuildDriveItems();
  }
  LoadOptions();

  // Durations measured in earlier sessions serve as the starting values. When none are stored, the
  // setters are not called.
  int32_t scan = 0, deepScan = 0, remove = 0, removeUndo = 0;
  if (ProgramSettings().ChangeTool().RetrieveToolDurationTime(kDurationsName, scan, deepScan,
                                                              remove, removeUndo)) {
    SetScanDuration(scan);
    SetDeepScanDuration(deepScan);
    SetRemoveDuration(remove);
    SetRemoveUndoDuration(removeUndo);
  }
  FDrawShadow = false;
  FShadowColor = 0;
  // -1 means that no cell is marked as being read or written, so the first MovingFile has nothing
  // to restore.
  FFromWorkIndex = FToWorkIndex = -1;
  // Shares of the whole in per cent, indexed by PhaseIndex: other, Walk, Map, DataMap. Each table
  // must add up to 100 or the progress would end short of or beyond the full value. The plain
  // variant gives DataMap no share and splits that time between Walk and Map.
  FAnalysisDeltas =
      dataDefrag ? std::array<int32_t, 4>{6, 31, 31, 32} : std::array<int32_t, 4>{6, 47, 47, 0};
  // The same table for a repair, with a fifth entry for the moves, which take most of the time: 2
  // + 9 + 9 + 9 leaves 71 in data mode, 2 + 14 + 14 + 0 leaves 70 otherwise.
  FDefragDeltas = dataDefrag ? std::array<int32_t, 5>{2, 9, 9, 9, 71}
                             : std::array<int32_t, 5>{2, 14, 14, 0, 70};
  BeginLogEx();
}

TtalvoDiskDefragTool::~TtalvoDiskDefragTool() {
  // A thread still running reaches no freed object: the facade forgets this tool's interfaces.
  fDefragTool->Finalize();
  // The SSD tool is a shared instance too and could otherwise notify a freed observer.
  if (fSSDTool != nullptr) fSSDTool->UnRegisterObserver(this);
  SaveOptions();
  // Zero means that no end time was recorded, and the duration loaded by the constructor is then
  // kept.
  if (ScanStoped != 0) {
    // Times are counted in days, so a difference times 86400 gives seconds: 0.00125 days are 108
    // seconds. The result goes to the deep or the ordinary duration, according to whether free
    // space was treated as well.
    const auto seconds = static_cast<int32_t>(std::lround((ScanStoped - ScanStarted) * 86400.0));
    if (fDefragFreeSpace) {
      SetDeepScanDuration(seconds);
    } else {
      SetScanDuration(seconds);
    }
  }
  if (RemoveStoped != 0) {
    SetRemoveDuration(static_cast<int32_t>(std::lround((RemoveStoped - RemoveStarted) * 86400.0)));
  }
  // All four durations are written together. Those not measured in this session, such as the undo
  // duration, go back as they were loaded.
  ProgramSettings().ChangeTool().UpdateToolDurationTime(kDurationsName, GetScanDuration(),
                                                        GetDeepScanDuration(), GetRemoveDuration(),
                                                        GetRemoveUndoDuration());
  EndLogEx();
}

// Called by the SSD tool when its state changes. The rows are built anew, since a drive now known
// to be solid-state must not have one. Pointers to rows taken before this call must not be used
// after it.
bool TtalvoDiskDefragTool::SubjectChanged() {
  BuildDriveItems();
  return true;
}

void TtalvoDiskDefragTool::LoadOptions() {
  fDefragFreeSpace = false;
  fDeleteJunkFiles =
      ReadRegistryBool(fOptionsKey, kDeleteJunkFiles, HKEY_CURRENT_USER, false, false);
  // On Windows 2000 the stored setting is not read and the option is off, so files the engine
  // cannot move are not put on the boot-time list there.
  fAutoDefragBootTimeLocked =
      GetOSVersion() == TOSVersion::osWin2000
          ? false
          : ReadRegistryBool(fOptionsKey, kAutoDefragBootTime, HKEY_CURRENT_USER, false, false);
}

void TtalvoDiskDefragTool::SaveOptions() {
  WriteRegistryString(fOptionsKey, kSelectedDrives, GetDefraggedDrives(), false, HKEY_CURRENT_USER);
  WriteRegistryBool(fOptionsKey, kDeepDefrag, fDefragFreeSpace, false, HKEY_CURRENT_USER);
  WriteRegistryBool(fOptionsKey, kDeleteJunkFiles, fDeleteJunkFiles, false, HKEY_CURRENT_USER);
  WriteRegistryBool(fOptionsKey, kAutoDefragBootTime, fAutoDefragBootTimeLocked, false,
                    HKEY_CURRENT_USER);
}

// Gives the letters of the checked rows without separators, for example "CD". BuildDriveItems
// looks up single letters in this same format when it restores the checks.
std::string TtalvoDiskDefragTool::GetDefraggedDrives() {
  std::string letters;
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    if (row->GetChecked()) letters += row->DriveLetter();
  }
  return letters;
}

// ---- The rows ----------------------------------------------------------------------------------

void TtalvoDiskDefragTool::BuildDriveItems() {
  fDriveItems->Clear();
  // fNoRow keeps, for each drive left out, the reason as text. AnalyzeDrives uses it to tell why
  // the system drive was not measured.
  fNoRow.clear();
  LoadStatistics();
  const std::string systemRoot = GetWindowsDrive();
  std::string letters;
  int count = 0;
  // Without the drive list the tool has no rows, and a run started afterwards finds nothing to do
  // and ends at once.
  if (!GetLogicalDriveLetters(letters, count)) return;
  std::string selected;
  ReadRegistryString(fOptionsKey, kSelectedDrives, HKEY_CURRENT_USER, selected, false, "");
  // With no stored selection the system drive alone is preselected: "C:\" yields "C".
  if (selected.empty() && !systemRoot.empty()) selected = systemRoot.substr(0, 1);
  std::shared_ptr<platform::Machine> machine = platform::Machine::current();
  for (char letter : letters) {
    const std::string root = std::string(1, letter) + ":\\";
    const platform::DriveType type = platform::driveType(root);
    // Network, optical and other drives are passed over without an entry in fNoRow, so
    // AnalyzeDrives falls back to its general text for them.
    if (type != platform::DriveType::Removable && type != platform::DriveType::Fixed) continue;
    TDriveFormat format = TDriveFormat::dfUnknown;
    int64_t freeBytes = 0, totalBytes = 0;
    int32_t clusterSize = 0;
    const std::string drive = "drive (" + std::string(1, letter) + ":)";
    if (!GetDriveFormat(root, format, freeBytes, clusterSize, totalBytes)) {
      fNoRow[letter] = drive + " has no volume the defragmenter can read";
      continue;
    }
    // The storage facts: the drive table's solid-state flag, and the SSD tool's scan.
    const std::optional<platform::DriveEntry> entry = machine->drive(letter);
    // Either source is enough to call the drive solid-state. It gets no row and no reason in
    // fNoRow. For the system drive fRootIsSSD is set instead, and AnalyzeDrives then treats the
    // empty result as nothing to measure and not as a failure to measure.
    if ((entry && entry->ssd) || fSSDTool->IsSDD(letter)) {
      if (!systemRoot.empty() && SameLetter(letter, systemRoot[0])) fRootIsSSD = true;
      continue;
    }
    // Data mode works on NTFS only, while plain defragmentation also accepts FAT16 and FAT32. A
    // FAT32 drive thus has a row in one variant and a reason in fNoRow in the other.
    const bool usable = FDataDefrag
                            ? format == TDriveFormat::dfNTFS
                            : format == TDriveFormat::dfFAT16 || format == TDriveFormat::dfFAT32 ||
                                  format == TDriveFormat::dfNTFS;
    if (!usable) {
      // "dfFAT12" reads "FAT12".
      fNoRow[letter] = drive + " is " + DriveFormatName(format).substr(2) +
                       ", which the defragmenter does not work on";
      continue;
    }
    TDiskDefragDriveItem* row = fDriveItems->Add();
    row->SetDriveLetter(letter);
    row->FVolumeName = DriveDisplayName(letter, type);
    row->FTotalSize = totalBytes;
    row->FFreeSpace = freeBytes;
    row->FDriveFormat = format;
    row->FClusterSize = clusterSize;
    row->FDeepOperation = true;
    // The scan does not stop at the first match, so with several records for one drive the last
    // one in the collection sets the date.
    for (int32_t i = 0; i < fStats->Collection().Count(); ++i) {
      TToolDBStatItemDataDefrag* stat = fStats->Record(i);
      if (stat != nullptr && SameLetter(stat->DiskLetter, letter)) {
        row->FLastDefrag = stat->DefragDate;
      }
    }
    row->SetChecked(selected.find(letter) != std::string::npos);
  }
}

// Callers hold a weak reference, which expires together with fCallbacks. A late event can test it
// before touching the tool.
std::weak_ptr<bool> TtalvoDiskDefragTool::AliveTie() const { return fCallbacks->alive_; }

bool TtalvoDiskDefragTool::RepairLeftAProblem() {
  const std::string systemRoot = GetWindowsDrive();
  // Without a known system drive, a row, or a repair that ran to its end, there is no basis for a
  // verdict, and the answer is false.
  if (systemRoot.empty()) return false;
  const TDiskDefragDriveItem* row = fDriveItems->ItemByDriveLetter(systemRoot[0]);
  if (row == nullptr || !row->FDefragAnalysisComplete || row->FCanceled) return false;
  // What the engine did not take away of the figures before the repair.
  const int64_t files = row->OrigTotalFilesAnalyzed;
  if (files <= 0) return false;
  // The figures from before the repair are used, less what the engine reports as eliminated. The
  // floor at zero covers an engine that counts more eliminated fragments than the analysis had
  // found.
  const int64_t excess =
      std::max<int64_t>(0, row->OrigTotalExcessFragments - row->ExcessFileFragEliminated);
  // The share of excess fragments in files plus excess fragments. With 920 files and 100 excess
  // fragments, 20 of them eliminated, it is 80 * 100 / 1000 = 8.0. The divisor cannot be zero
  // because files is positive here.
  const double fragmentation =
      static_cast<double>(excess) * 100.0 / static_cast<double>(excess + files);
  const bool ntfs = row->FDriveFormat == TDriveFormat::dfNTFS;
  // The limit itself counts differently: exactly 8.0 is a problem on FAT but not on NTFS.
  if (ntfs ? fragmentation > 8.0 : fragmentation >= 8.0) return true;
  if (!FDataDefrag || !ntfs) return false;
  // Only data mode on NTFS reaches this point. With 1000 files, 150 of them misaligned and 40
  // re-aligned, 110 remain, which is 11 per cent and above the limit of 10.
  const int64_t misaligned =
      std::max<int64_t>(0, row->OrigDataFragFileCount - row->TotalFilesDataDefragged);
  return static_cast<double>(misaligned) * 100.0 / static_cast<double>(files) > 10.0;
}

// Returns copies of the row figures, so the caller may keep them while a run goes on. They show
// the state at the time of the call and do not follow later changes.
std::vector<TDiskDefragDriveEntry> TtalvoDiskDefragTool::DriveEntries() {
  std::vector<TDiskDefragDriveEntry> entries;
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    TDiskDefragDriveEntry e;
    e.Checked = row->GetChecked();
    e.DriveLetter = row->DriveLetter();
    e.VolumeName = row->FVolumeName;
    e.TotalSize = row->FTotalSize;
    e.FreeSpace = row->FFreeSpace;
    e.FragFileCount = row->FragFileCount;
    e.DataFragFileCount = row->DataFragFileCount;
    e.SizeDataFragFiles = row->SizeDataFragFiles;
    e.FileFragPct = row->FileFragPct();
    e.FileEntrPct = row->FileEntrPct();
    entries.push_back(std::move(e));
  }
  return entries;
}

// The row the engine is working on, found by fIndex alone. It is nullptr when the index lies
// outside the list, so the callbacks have to test it before use.
TDiskDefragDriveItem* TtalvoDiskDefragTool::CurrentRow() {
  return fIndex >= 0 && fIndex < fDriveItems->Count() ? fDriveItems->Items(fIndex) : nullptr;
}

// ---- Cancel and pause ------------------------------------------------------------------------

namespace {
// In the check fStatusItemIndex is -1, so this gives nullptr and the step updates in the shared
// callbacks are skipped.
TGenericTaskStatusItem* StepRow(TGenericTaskStatusItems& rows, int32_t index) {
  return index >= 0 && index < rows.Count() ? rows.GetItem(index) : nullptr;
}
}  // namespace

void TtalvoDiskDefragTool::SetCancelled(bool value) {
  // Only a flag is set here. The engine stops when it next asks through QueryCancel, and until
  // then a running defragmentation shows "Cancel pending...".
  fCancelled = value;
  if (value && (fCurrentOperation & defragop::VolumeDefrag) != 0) {
    if (TGenericTaskStatusItem* step = StepRow(*fStatusItems, fStatusItemIndex)) {
      step->SetStatusDesc2("Cancel pending...");
      if (fDiskDefragIntf != nullptr) fDiskDefragIntf->Refresh();
    }
  }
}

void TtalvoDiskDefragTool::SetPaused(bool value) {
  // Works like cancelling: the engine learns of the pause when it polls QueryPause and confirms
  // through DefragPaused. Clearing the flag needs no text here, because QueryResume reports it and
  // DefragResumed then resets the step row.
  fPaused = value;
  if (!value) return;
  if (TGenericTaskStatusItem* step = StepRow(*fStatusItems, fStatusItemIndex)) {
    step->SetStatusDesc2("Pause pending...");
  }
  if (fDiskDefragIntf != nullptr) fDiskDefragIntf->Refresh();
}

// ---- The check's analysis
// ------------------------------------------------------------------------

void TtalvoDiskDefragTool::AnalyzeDrives(bool systemDriveOnly) {
  // Must be reset before the run starts, since the run may end within this call, when no row is
  // checked. Resetting it later would wipe out that end, and the caller would wait without limit.
  fActionComplete = false;
  if (fDiskDefragIntf != nullptr) fDiskDefragIntf->AnalysisBegins();
  if (fHomepageToolIntf != nullptr) fHomepageToolIntf->AnalysisBegins();
  const std::string systemRoot = GetWindowsDrive();
  if (fDriveItems->Count() == 0) BuildDriveItems();
  int32_t checked = 0;
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    const bool check =
        !systemDriveOnly || (!systemRoot.empty() && row->DriveLetter() == systemRoot[0]);
    // Earlier checks are overwritten: the run covers either all rows or the system drive alone.
    row->SetChecked(check);
    checked += check ? 1 : 0;
  }
  // The part of the total progress that belongs to one drive, for example 25 with four checked
  // rows. The fallback of 100 avoids a division by zero.
  fDelta = checked > 0 ? 100.0 / checked : 100.0;
  ScanStarted = Now();
  fCancelled = false;
  fIndex = 0;
  fCheckedIndex = 0;
  fNotMeasured.clear();
  if (systemRoot.empty()) {
    // No system drive: nothing to analyse, and the caller's wait must still end.
    LogLine("Disk defragmenter: the Windows drive is unknown; nothing was analyzed.");
    // The end goes through FinishAnalysis like any other, so the callback and the waiting caller
    // both hear of it.
    fNotMeasured = "the Windows drive is unknown";
    FinishAnalysis();
    return;
  }
  if (systemDriveOnly && checked == 0 && !fRootIsSSD) {
    // The system drive has no row: a figure of it would be made up.
    const auto why = fNoRow.find(systemRoot[0]);
    fNotMeasured = why != fNoRow.end()
                       ? why->second
                       : "drive (" + systemRoot.substr(0, 1) + ":) is not a drive to defragment";
  }
  AnalyzeNextDrive();
}

void TtalvoDiskDefragTool::AnalyzeNextDrive() {
  // Starts at most one drive and returns. VolumeAnalyzed advances fIndex and calls this method
  // again, so the loop itself only skips unchecked rows. When no checked row is left, the analysis
  // ends.
  while (fIndex < fDriveItems->Count()) {
    TDiskDefragDriveItem* row = fDriveItems->Items(fIndex);
    if (!row->GetChecked()) {
      ++fIndex;
      continue;
    }
    // The reports of an earlier run are removed first. The engine's callbacks append to these
    // lists, so old entries would otherwise show up twice.
    row->DefragReportItems().Clear();
    row->BootItemReportItems().Clear();
    row->FBootDefragCount = 0;
    row->FNotDefragCount = 0;
    fNotDefragList.clear();
    FCurrAnalysisPerc = 0;
    fCurrentOperation = defragop::Automatic | defragop::VolumeAnalysis;
    fDefragTool->AnalyzeVolume(static_cast<char16_t>(row->DriveLetter()), FDataDefrag, false,
                               AnalyzeIntf(), nullptr, AnalyzeBitmapIntf(), nullptr);
    return;
  }
  FinishAnalysis();
}

void TtalvoDiskDefragTool::FinishAnalysis() {
  // A cancelled run records no end time, so that its shortened length is not taken for a scan
  // duration.
  if (!fCancelled) ScanStoped = Now();
  if (fHomepageToolIntf != nullptr) fHomepageToolIntf->AnalysisEnds(fCancelled);
  // Set last, so that a caller who sees the run as complete can rely on the home-page callback
  // having been told already.
  fActionComplete = true;
}

void TtalvoDiskDefragTool::AnalyzeBegin() {
  FAnalysisStartTick = TickCount();
  FCurrentOp = 0;
}

void TtalvoDiskDefragTool::AnalyzeProgress(int32_t overallPct, int32_t curOperation,
                                           int32_t /*curOperPct*/, std::u16string_view /*msg*/) {
  // Stored for the map slots too: SetBitmap and SetDataBitmap use a map only while the current
  // phase is Map, so the phase has to be reported before the map is sent.
  FCurrentOp = curOperation;
  // The value never falls within a drive. With the shares 6, 47, 47, 0 the Walk phase ends at 53.
  // A code without a share of its own at 50 per cent would give 3, and the maximum keeps 53.
  const int32_t drivePct =
      std::max(FCurrAnalysisPerc,
               PhasePercent(FAnalysisDeltas, PhaseIndex(curOperation, false), overallPct));
  FCurrAnalysisPerc = drivePct;
  if (overallPct <= 0) return;
  // Finished drives count in full and the current one in part. With 25 per drive, one drive done
  // and the second at 40 per cent, the total is 25 + 10 = 35.
  const auto overall =
      static_cast<int64_t>(std::lround(fCheckedIndex * fDelta + drivePct / 100.0 * fDelta));
  if (fHomepageToolIntf != nullptr) {
    bool go = true;
    fHomepageToolIntf->Progress(go, overall, 100);
    if (!go) SetCancelled(true);
  }
  if (fAnalyzeVolumeProgressIntf != nullptr)
    fAnalyzeVolumeProgressIntf->SetAnalyzeProgress(drivePct);
}

bool TtalvoDiskDefragTool::AnalyzeQueryCancel() {
  // The window is asked only until the first cancel. The answer is kept in fCancelled, so it holds
  // for the rest of the run even after the window has gone.
  if (fAnalyzeVolumeProgressIntf != nullptr && !fCancelled &&
      fAnalyzeVolumeProgressIntf->QueryAnalyzeCancel() != 0) {
    fCancelled = true;
  }
  return fCancelled;
}

namespace {

void StoreAnalysis(TDiskDefragDriveItem& row, const std::array<int64_t, 17>& c) {
  // The figures by their place in VolumeAnalyzed (1-based): 4, 6, 7, 8, 10 .. 17.
  row.TotalFilesAnalyzed = c[3];
  row.TotalSizeOfFilesAnalyzed = c[5];
  row.FragFolderCount = c[6];
  row.FragFileCount = c[7];
  row.TotalExcessFragments = c[9];
  row.FreeSpaceFragmentCount = c[10];
  row.PageFileSize = c[11];
  row.PageFileFragCount = c[12];
  row.SizeFragFiles = c[13];
  row.DataFragFolderCount = c[14];
  row.DataFragFileCount = c[15];
  row.SizeDataFragFiles = c[16];
}

std::string PercentText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

void TtalvoDiskDefragTool::VolumeAnalyzed(std::u16string_view /*fileSystem*/,
                                          const std::array<int64_t, 17>& counts) {
  TDiskDefragDriveItem* row = CurrentRow();
  if (Interactive()) {
    // A single-drive analysis of the defragmenter window.
    if (row != nullptr) {
      // In both branches a cancelled analysis leaves the row marked as not analyzed and stores no
      // figures, because the counts delivered would cover part of the drive only.
      row->ResetMomento();
      if (fCancelled) {
        row->FAnalyzed = false;
      } else {
        StoreAnalysis(*row, counts);
        CopyMapsInto(*row, false);
        row->FAnalyzed = true;
      }
      row->DoItemChangedVisual();
    }
    ScanStoped = Now();
    if (IAnalyzeVolumeProgressIntf* window = fAnalyzeVolumeProgressIntf) {
      // The pointer is cleared before the window is told, so nothing the window triggers in the
      // tool during that call can reach it again.
      fAnalyzeVolumeProgressIntf = nullptr;
      window->EndAnalyzeProgress();
    }
    if (row != nullptr && !fCancelled) row->DoOnAnalysisComplete();
    if (fDiskDefragIntf != nullptr) fDiskDefragIntf->AnalysisEnds(fCancelled);
    fActionComplete = true;
    return;
  }
  if (row != nullptr) {
    row->ResetMomento();
    if (fCancelled) {
      row->FAnalyzed = false;
    } else {
      StoreAnalysis(*row, counts);
      CopyMapsInto(*row, false);
      row->FAnalyzed = true;
      // Counts finished drives for the total progress. It differs from fIndex, which also passes
      // over unchecked rows.
      ++fCheckedIndex;
      LogLine("Disk defragmenter: drive (" + std::string(1, row->DriveLetter()) + ":) is " +
              PercentText(row->FileFragPct()) + " % fragmented (" +
              FormatThousands(row->FragFileCount) + " fragmented files of " +
              FormatThousands(row->TotalFilesAnalyzed) + ").");
    }
  }
  // The index may move only now, after the figures are stored, because CurrentRow depends on it.
  ++fIndex;
  AnalyzeNextDrive();
}

void TtalvoDiskDefragTool::AnalyzeCancelled() {
  if (Interactive()) {
    if (IAnalyzeVolumeProgressIntf* window = fAnalyzeVolumeProgressIntf) {
      fAnalyzeVolumeProgressIntf = nullptr;
      window->EndAnalyzeProgress();
    }
    if (fDiskDefragIntf != nullptr) fDiskDefragIntf->AnalysisEnds(true);
    // An analysis cancelled from the window ends by calling UndoMomento on the row, where a
    // completed one stores new figures. In the check the run simply ends and the remaining drives
    // are not started.
    if (TDiskDefragDriveItem* row = CurrentRow()) row->UndoMomento();
    fActionComplete = true;
    return;
  }
  FinishAnalysis();
}

void TtalvoDiskDefragTool::AnalyzeError(int32_t errorCode, std::u16string_view errorMsg) {
  // An engine error is treated as a cancel: the whole run ends, the callback hears that it was
  // cancelled, and no end time is recorded by FinishAnalysis.
  fCancelled = true;
  TDiskDefragDriveItem* row = CurrentRow();
  LogLine("Disk defragmenter: drive (" +
          (row != nullptr ? std::string(1, row->DriveLetter()) : std::string("?")) +
          ":) was not analyzed: " + Utf8(errorMsg) + " (error " + std::to_string(errorCode) + ")");
  if (Interactive()) {
    if (IAnalyzeVolumeProgressIntf* window = fAnalyzeVolumeProgressIntf) {
      fAnalyzeVolumeProgressIntf = nullptr;
      window->EndAnalyzeProgress();
    }
    if (fDiskDefragIntf != nullptr) fDiskDefragIntf->AnalysisEnds(true);
    if (row != nullptr) {
      row->UndoMomento();
      row->FAnalyzed = false;
      row->FCanceled = true;
      row->FDefragAnalysisComplete = false;
    }
    fActionComplete = true;
    return;
  }
  if (row != nullptr) {
    row->ResetMomento();
    row->FAnalyzed = false;
    row->FCanceled = true;
    row->FDefragAnalysisComplete = false;
    const std::string systemRoot = GetWindowsDrive();
    // Only a failure on the system drive fills fNotMeasured, whose text is the reason the scan can
    // show. Errors on other drives appear in the log alone.
    if (!systemRoot.empty() && SameLetter(row->DriveLetter(), systemRoot[0])) {
      fNotMeasured = "drive (" + std::string(1, row->DriveLetter()) +
                     ":) was not analyzed: " + Utf8(errorMsg) + " (error " +
                     std::to_string(errorCode) + ")";
    }
  }
  FinishAnalysis();
}

void TtalvoDiskDefragTool::FolderFragmented(std::u16string_view name, int64_t fragments,
                                            bool /*unmovable*/, int32_t /*itemType*/) {
  const std::string path = Utf8(name);
  // An item in fewer than two pieces is not fragmented and is left out of the report.
  if (fragments < 2) return;

  if (std::find(fNotDefragList.begin(), fNotDefragList.end(), path) != fNotDefragList.end()) return;
  TDiskDefragDriveItem* row = CurrentRow();
  if (row == nullptr) return;
  TDefragReportItem* report = row->DefragReportItems().Add();
  report->SetFileName(path);
  report->FragCount = static_cast<int32_t>(std::min<int64_t>(fragments, INT32_MAX));
  report->FragPct = 1;
}

void TtalvoDiskDefragTool::FileFragmented(std::u16string_view name, int64_t fragments,
                                          bool unmovable, int32_t /*itemType*/) {
  // Files that cannot be moved are left out here. During a repair FileNotMoved collects them in
  // lists of their own.
  if (fragments < 2 || unmovable) return;
  TDiskDefragDriveItem* row = CurrentRow();
  if (row == nullptr) return;
  TDefragReportItem* report = row->DefragReportItems().Add();
  report->SetFileName(Utf8(name));
  report->FragCount = static_cast<int32_t>(std::min<int64_t>(fragments, INT32_MAX));
  // The lower bound of 1 prevents a division by zero when the row has no cluster size.
  const int64_t clusterSize = std::max<int64_t>(1, row->FClusterSize);
  const int64_t clusters = report->FileSizeInteger() / clusterSize;
  int64_t degree = 1;
  if (fragments >= 2 && clusters > fragments) {
    // Fragments per hundred clusters: 10 fragments in 200 clusters give 5. Very small shares round
    // to 0 and are raised to 1, so a reported file does not show as unfragmented.
    degree = std::max<int64_t>(
        1, std::lround(static_cast<double>(fragments) / static_cast<double>(clusters) * 100.0));
  }
  report->FragPct = static_cast<int32_t>(std::min<int64_t>(degree, 100));
}

// ---- The check's repair ------------------------------------------------------------------------

void TtalvoDiskDefragTool::DefragRepair(int32_t defragThreshold, bool systemDriveOnly) {
  fActionComplete = false;
  // Has to be cleared before the first drive starts. FinishRepair returns at once while it is set,
  // and the new run would then not report its end.
  fRepairFinished = false;
  if (fHomepageToolIntf != nullptr) fHomepageToolIntf->RepairBegins();
  RemoveStarted = Now();
  const std::string systemRoot = GetWindowsDrive();
  if (fDriveItems->Count() == 0) BuildDriveItems();
  int32_t checked = 0;
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    // The threshold applies only when all drives are considered. A single system drive is repaired
    // whatever its figure, so the caller has to decide beforehand whether it needs it. With a
    // threshold of 8, a row at 8.0 is taken and one at 7.9 is not.
    const bool check = systemDriveOnly
                           ? !systemRoot.empty() && SameLetter(row->DriveLetter(), systemRoot[0])
                           : row->FileFragPct() >= defragThreshold;
    row->SetChecked(check);
    checked += check ? 1 : 0;
  }
  fDelta = checked > 0 ? 100.0 / checked : 100.0;
  fCancelled = false;
  fIndex = 0;
  fCheckedIndex = 0;
  fStatusItemIndex = -1;
  fTotalDefragItems = fDriveItems->CheckedRowCount();
  fCurrentOperation = defragop::Automatic | defragop::VolumeDefrag;
  DefragNextDrive();
}

void TtalvoDiskDefragTool::DefragNextDrive() {
  // A cancel stops the sequence before another drive is started. Otherwise one drive is launched
  // per call, and the worker's end event brings control back for the next one.
  while (!fCancelled && fIndex < fDriveItems->Count()) {
    TDiskDefragDriveItem* row = fDriveItems->Items(fIndex);
    if (!row->GetChecked()) {
      ++fIndex;
      continue;
    }
    row->ClearReports();
    // Cleared for each drive and set by PreDefragAnalysis. VolumeDefragged uses it to tell whether
    // the figures it receives follow a completed analysis.
    FDefragAnalysisComplete = false;
    std::weak_ptr<bool> alive = AliveTie();
    // The next drive starts from the thread's end event rather than from VolumeDefragged, so the
    // previous worker has finished by then. The event holds a weak reference and does nothing once
    // the tool is gone.
    fDefragTool->DefragVolume(static_cast<char16_t>(row->DriveLetter()), FDataDefrag,
                              FDataDefrag && !fDefragFreeSpace, false, false, fDefragFreeSpace,
                              DefragIntf(), nullptr, nullptr, DefragBitmapIntf(),
                              DefragBitmapExtIntf(), [this, alive] {
                                if (alive.lock()) DefragThreadTerminated();
                              });
    return;
  }
  FinishRepair();
}

void TtalvoDiskDefragTool::DefragThreadTerminated() {
  // After an engine error the run has ended already: no further drive, no second end.
  if (fRepairFinished) return;
  // The index moves only when the worker has ended, since the drive's last callbacks still need
  // its row.
  ++fIndex;
  if (Interactive()) {
    DefragNextSelectedDrive();
  } else {
    DefragNextDrive();
  }
}

void TtalvoDiskDefragTool::FinishRepair() {
  // Both DefragError and the end of the drive list lead here, and the flag lets the first of them
  // finish the run.
  if (fRepairFinished) return;
  fRepairFinished = true;
  if (!fCancelled) RemoveStoped = Now();
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    if (!row->GetChecked()) continue;
    if (row->BootItemReportItems().Count() > 0) row->SaveBootTimeFiles();
    // Rows from fIndex on were not completed, so a cancel marks them. Earlier rows keep the state
    // that VolumeDefragged gave them.
    if (fCancelled && i >= fIndex) row->FCanceled = true;
  }
  if (Interactive() && !fCancelled) SaveResults();
  fNotDefragList.clear();
  fBootTimeList.clear();
  if (fHomepageToolIntf != nullptr) fHomepageToolIntf->RepairEnds(false);
  fActionComplete = true;
}

void TtalvoDiskDefragTool::DefragBegin() {
  FDefragStartTick = TickCount();
  FDefragAnalysisID = 0;
  FCurrentOp = 0;
  if (TDiskDefragDriveItem* row = CurrentRow()) {
    const int64_t clusterSize = row->FClusterSize > 0 ? row->FClusterSize : 1;
    // Clusters per map cell. A drive of 39,200,000 clusters over 392 cells gives 100,000. The
    // lower bound of 1 serves drives with fewer clusters than cells. Rounding down can put the
    // last clusters beyond the final cell, which GetVClusterIndex cuts off.
    fFactor = std::max<int64_t>(1, std::llround(static_cast<double>(row->FTotalSize) /
                                                static_cast<double>(clusterSize) / kMapCells));
  }
}

void TtalvoDiskDefragTool::DefragProgress(int32_t overallPct, int32_t curOperation,
                                          int32_t /*curOperationPct*/, std::u16string_view path) {
  FCurrentOp = curOperation;
  int32_t drivePct = PhasePercent(FDefragDeltas, PhaseIndex(curOperation, true), overallPct);
  // In the window the moves form a step of their own once the analysis is complete, so the
  // engine's percentage is shown unscaled instead of as a share of the whole drive.
  if (Interactive() && FDefragAnalysisComplete) drivePct = overallPct;
  FCurrDefragPerc = drivePct;
  if (!Interactive()) {
    if (drivePct <= 0) return;
    const auto overall =
        static_cast<int64_t>(std::lround(fCheckedIndex * fDelta + drivePct / 100.0 * fDelta));
    if (fHomepageToolIntf != nullptr) {
      bool go = true;
      fHomepageToolIntf->Progress(go, overall, 100);
      // The refusal becomes the tool's cancel flag, which the engine reads at its next
      // QueryCancel.
      if (!go) SetCancelled(true);
    }
    return;
  }
  const std::string text = Utf8(path);
  if (TGenericTaskStatusItem* step = StepRow(*fStatusItems, fStatusItemIndex)) {
    step->SetPosition(drivePct);
    step->SetStatusDesc2(text);
  }
  // Only a run over a list of selected files reports here. The receiver can ask for a pause and
  // for a cancel in the same call.
  if ((fCurrentOperation & defragop::FileListDefrag) != 0 && fDefragSelectedIntf != nullptr) {
    bool paused = false, go = true;
    fDefragSelectedIntf->DefragSelectedProgress(FSelectedListCount, drivePct, paused, go, text);
    if (paused) SetPaused(true);
    if (!go) SetCancelled(true);
  }
}

bool TtalvoDiskDefragTool::DefragQueryCancel() {
  if (fDiskDefragIntf != nullptr && !fCancelled) {
    bool paused = false, cancelled = false;
    fDiskDefragIntf->QueryPauseCancel(paused, cancelled);
    if (cancelled) SetCancelled(true);
  }
  return fCancelled;
}

void TtalvoDiskDefragTool::PreDefragAnalysis(const std::array<int64_t, 15>& c) {
  TDiskDefragDriveItem* row = CurrentRow();
  // After a cancel the figures are ignored and the flag below stays false, so VolumeDefragged then
  // reports 0 files for the drive.
  if (fCancelled || row == nullptr) return;
  FDefragAnalysisComplete = true;
  // The figures by their place in PreDefragAnalysis (1-based): 2, 4, 5, 6, 8 .. 15.
  row->TotalFilesAnalyzed = row->OrigTotalFilesAnalyzed = c[1];
  row->TotalSizeOfFilesAnalyzed = row->OrigTotalSizeOfFilesAnalyzed = c[3];
  row->FragFolderCount = row->OrigFragFolderCount = c[4];
  row->FragFileCount = row->OrigFragFileCount = c[5];
  row->TotalExcessFragments = row->OrigTotalExcessFragments = c[7];
  row->FreeSpaceFragmentCount = row->OrigFreeSpaceFragmentCount = c[8];
  row->PageFileSize = row->OrigPageFileSize = c[9];
  row->PageFileFragCount = row->OrigPageFileFragCount = c[10];
  row->SizeFragFiles = row->OriginalSizeFragFiles = c[11];
  row->DataFragFolderCount = row->OrigDataFragFolderCount = c[12];
  row->DataFragFileCount = row->OrigDataFragFileCount = c[13];
  row->SizeDataFragFiles = row->OriginalSizeDataFragFiles = c[14];
  CopyMapsInto(*row, true);
  AdvanceStepRows();
}

void TtalvoDiskDefragTool::VolumeDefragged(int32_t /*defragStatus*/,
                                           std::u16string_view /*fileSystem*/,
                                           const std::array<int64_t, 17>& c) {
  TDiskDefragDriveItem* row = CurrentRow();
  if (FDefragAnalysisComplete && row != nullptr) {
    // The figures by their place in VolumeDefragged (1-based, after the status and the file
    // system): 8 files, 10 fragments, 12 free-space fragments, 13 moved, 14 bytes, 16, 17 data.
    const int64_t filesDefragged = c[7];
    const int64_t bytesEliminated = c[13];
    const int64_t filesDataDefragged = c[15];
    const int64_t dataBytesEliminated = c[16];
    row->FDefragAnalysisComplete = true;
    row->FCanceled = fCancelled;
    row->TotalFilesDefragged = filesDefragged;
    row->TotalSizeOfFilesDefragged = bytesEliminated;
    row->ExcessFileFragEliminated = c[9];
    row->FreeSpaceFragEliminated = c[11];
    row->TotalFilesMoved = c[12];
    // The current figures are reduced by what was repaired, so the row shows the remaining
    // fragmentation without a new analysis. The floor at zero guards against a repair count above
    // the analysis count.
    row->FragFileCount = std::max<int64_t>(0, row->FragFileCount - filesDefragged);
    row->SizeFragFiles = std::max<int64_t>(0, row->SizeFragFiles - bytesEliminated);
    if (FDataDefrag) {
      row->TotalFilesDataDefragged = filesDataDefragged;
      row->TotalSizeOfFilesDataDefragged = dataBytesEliminated;
      row->DataFragFileCount = std::max<int64_t>(0, row->DataFragFileCount - filesDataDefragged);
      row->SizeDataFragFiles = std::max<int64_t>(0, row->SizeDataFragFiles - dataBytesEliminated);
    }
    // A cancelled run does not count as a defragmentation of the drive, so the earlier date stays.
    if (!fCancelled) row->FLastDefrag = Now();
    if (row->BootItemReportItems().Count() > 0) row->SaveBootTimeFiles();
    const auto letter = static_cast<char16_t>(row->DriveLetter());
    if (FDataDefrag) {
      LogAction(std::make_shared<TCompleteDiskDataDefragActionClass>(
          row->FVolumeName, letter, filesDefragged, filesDataDefragged));
    } else {
      LogAction(std::make_shared<TCompleteDiskDefragActionClass>(row->FVolumeName, letter,
                                                                 filesDefragged));
    }
    fRepairResultsDescription =
        DefragRepairText(FDataDefrag, row->DriveLetter(), filesDefragged, filesDataDefragged);
    LogLine("Disk defragmenter: " + fRepairResultsDescription);
  } else {
    // The repair did not get past its analysis, so the counts from the engine are not used and the
    // text names 0 files. Without a row there is no drive to name and the text is empty.
    fRepairResultsDescription =
        row != nullptr ? DefragRepairText(FDataDefrag, row->DriveLetter(), 0, 0) : std::string();
  }
  if (Interactive()) {
    if (TGenericTaskStatusItem* step = StepRow(*fStatusItems, fStatusItemIndex)) {
      step->SetPosition(0);
      if (fCancelled || !FDefragAnalysisComplete) {
        step->StatusDesc = "Canceled";
        step->SetStatus(TGenericTaskStatus::tsCanceled);
      } else {
        step->StatusDesc = "Complete";
        step->SetStatus(TGenericTaskStatus::tsComplete);
        // Only a completed step moves on to the next status row. After a cancel the index stays on
        // the step that shows "Canceled".
        ++fStatusItemIndex;
      }
    }
    if (fDiskDefragIntf != nullptr) fDiskDefragIntf->DefragEnds(fCancelled);
  }
}

void TtalvoDiskDefragTool::DefragError(int32_t errorCode, std::u16string_view errorMsg) {
  // Set before FinishRepair, which then records no end time and marks the failed row and the
  // checked ones after it as cancelled.
  fCancelled = true;
  TDiskDefragDriveItem* row = CurrentRow();
  LogLine("Disk defragmenter: drive (" +
          (row != nullptr ? std::string(1, row->DriveLetter()) : std::string("?")) +
          ":) was not defragmented: " + Utf8(errorMsg) + " (error " + std::to_string(errorCode) +
          ")");
  if (row != nullptr) {
    row->FAnalyzed = false;
    row->FCanceled = true;
    row->FDefragAnalysisComplete = false;
  }
  if (Interactive()) {
    if (TGenericTaskStatusItem* step = StepRow(*fStatusItems, fStatusItemIndex)) {
      step->SetPosition(0);
      step->StatusDesc = "Canceled";
      step->SetStatus(TGenericTaskStatus::tsCanceled);
    }
    if (fDiskDefragIntf != nullptr) fDiskDefragIntf->DefragEnds(true);
  }
  // The run ends here, once: the worker's end event that follows starts nothing.
  FinishRepair();
}

void TtalvoDiskDefragTool::MovingFile(int32_t /*movingFilePct*/, int32_t /*extentNumber*/,
                                      int64_t fromLocation, int64_t toLocation,
                                      int64_t /*clustersToMove*/) {
  if (fDefragMap == nullptr) return;
  const auto from = static_cast<int32_t>(GetVClusterIndex(fromLocation));
  const auto to = static_cast<int32_t>(GetVClusterIndex(toLocation));
  // The cells are repainted only when the move has reached other cells, as many moves fall within
  // the same pair.
  if (from != FFromWorkIndex || to != FToWorkIndex) {
    // The old cells get their map colour back before the new ones are marked. If the last move
    // went from cell 5 to 9 and the next goes from 9 to 12, restoring afterwards would wipe out
    // the new mark on 9.
    for (int32_t cell : {FFromWorkIndex, FToWorkIndex}) {
      if (cell >= 0 && static_cast<size_t>(cell) < DefragBitmap.size()) {
        MarkMapCell(cell, ClusterTypeOfMapChar(DefragBitmap[static_cast<size_t>(cell)]));
      }
    }
    MarkMapCell(from, TClusterType::ctRead);
    MarkMapCell(to, TClusterType::ctWrite);
    FFromWorkIndex = from;
    FToWorkIndex = to;
  }
  RefreshMap();
}

void TtalvoDiskDefragTool::FolderNotMoved(std::u16string_view name, int64_t fragments,
                                          bool unmovable, int32_t /*itemType*/) {
  TDiskDefragDriveItem* row = CurrentRow();
  // A folder is noted only when boot-time defragmentation is chosen. Without that option it is
  // dropped, whereas FileNotMoved keeps files in a second list.
  if (row == nullptr || fragments < 2 || !unmovable || !fAutoDefragBootTimeLocked) return;
  TDefragReportItem* report = row->BootItemReportItems().Add();
  report->SetFileName(Utf8(name));
  report->FragCount = static_cast<int32_t>(std::min<int64_t>(fragments, INT32_MAX));
}

void TtalvoDiskDefragTool::FileNotMoved(std::u16string_view name, int64_t fragments, bool unmovable,
                                        int32_t /*itemType*/) {
  TDiskDefragDriveItem* row = CurrentRow();
  if (row == nullptr || fragments < 2 || !unmovable) return;
  // The option decides where an immovable file goes: to the list that SaveBootTimeFiles works
  // from, or to the list of files left as they are. The counter raised below must belong to the
  // same list.
  TDefragReportItems& list =
      fAutoDefragBootTimeLocked ? row->BootItemReportItems() : row->NotDefragReportItems();
  TDefragReportItem* report = list.Add();
  report->SetFileName(Utf8(name));
  report->FragCount = static_cast<int32_t>(std::min<int64_t>(fragments, INT32_MAX));
  if (fAutoDefragBootTimeLocked) {
    ++row->FBootDefragCount;
  } else {
    ++row->FNotDefragCount;
  }
}

void TtalvoDiskDefragTool::DefragPaused() {
  if (TGenericTaskStatusItem* step = StepRow(*fStatusItems, fStatusItemIndex)) {
    step->SetStatusDesc2("Paused...");
  }
  if (fDiskDefragIntf != nullptr) fDiskDefragIntf->Paused();
}

void TtalvoDiskDefragTool::DefragResumed() {
  TDiskDefragDriveItem* row = CurrentRow();
  if (TGenericTaskStatusItem* step = StepRow(*fStatusItems, fStatusItemIndex)) {
    step->StatusDesc = FDataDefrag ? "Re-aligning..." : "Defragmenting...";
    step->SetStatusDesc2("");
    step->SetStatus(TGenericTaskStatus::tsProgress);
    if (fGenericTaskIntf != nullptr) fGenericTaskIntf->ScrollItemIntoView(step);
  }
  if (fDiskDefragIntf != nullptr) fDiskDefragIntf->Resumed(row != nullptr ? row->FVolumeName : "");
}

bool TtalvoDiskDefragTool::QueryPause() {
  // Once a pause is set the window is not asked again here, and the stored flag answers. The same
  // query can also bring a cancel, which is kept for the next QueryCancel.
  if (!fPaused && fDiskDefragIntf != nullptr) {
    bool paused = false, cancelled = false;
    fDiskDefragIntf->QueryPauseCancel(paused, cancelled);
    if (paused) SetPaused(true);
    if (cancelled) SetCancelled(true);
  }
  return fPaused;
}

bool TtalvoDiskDefragTool::QueryResume() { return !fPaused; }

// ---- Maps ------------------------------------------------------------------------------------

int64_t TtalvoDiskDefragTool::GetVClusterIndex(int64_t lcn) const {
  // Keeps the division below valid when the factor is not positive.
  const int64_t factor = std::max<int64_t>(1, fFactor);
  if (lcn <= factor) return 0;
  return std::min<int64_t>(kMapCells - 1, (lcn + factor - 1) / factor);
}

void TtalvoDiskDefragTool::MarkMapCell(int32_t cell, TClusterType kind) {
  if (fDefragMap != nullptr && cell >= 0 && cell < kMapCells)
    fDefragMap->MarkCluster(cell, kind, false);
}

void TtalvoDiskDefragTool::RefreshMap() {
  if (fDefragMap != nullptr) fDefragMap->Refresh();
}

void TtalvoDiskDefragTool::CopyMapsInto(TDiskDefragDriveItem& row, bool original) {
  if (fDefragMap != nullptr && fDefragMap->Image() != nullptr) {
    // The picture is taken from what the map shows at this moment, so the call has to come while
    // the wanted state is still displayed: before the moves for the original, after the analysis
    // for the current one. Without a map control, as in the check, no picture is kept.
    if (original) {
      row.CopyOriginalMap(*fDefragMap->Image(), kMapCopyRect);
    } else {
      row.CopyDefragMap(*fDefragMap->Image(), kMapCopyRect);
    }
  }
  if (FDataDefrag && FHistogramImage != nullptr && !FHistogramImage->Picture.Empty()) {
    const TDefragPicture& picture = FHistogramImage->Picture;
    const TItemRect whole{0, 0, picture.Width, picture.Height};
    if (original) {
      row.CopyOriginalDataMap(picture, whole);
    } else {
      row.CopyDefragDataMap(picture, whole);
    }
  }
}

void TtalvoDiskDefragTool::SetBitmap(std::u16string_view bitmap, bool analysis) {
  if (FCurrentOp != defragphase::Map) return;
  DefragBitmap.assign(bitmap.begin(), bitmap.end());
  if (fDefragMap == nullptr) return;
  // A map shorter than the cell count is stored but not drawn during an analysis. A
  // defragmentation draws as many cells as it was given.
  if (analysis && DefragBitmap.size() < static_cast<size_t>(kMapCells)) return;
  const size_t cells = std::min(DefragBitmap.size(), static_cast<size_t>(kMapCells));
  for (size_t i = 0; i < cells; ++i) {
    MarkMapCell(static_cast<int32_t>(i), ClusterTypeOfMapChar(DefragBitmap[i]));
  }
  RefreshMap();
}

void TtalvoDiskDefragTool::UpdateBitmapChunk(int32_t index, char16_t newValue, bool analysis) {
  if (analysis) return;
  // Single updates need a complete stored map. They change the stored copy as well as the display,
  // because MovingFile restores cells from that copy.
  if (DefragBitmap.size() < static_cast<size_t>(kMapCells) || index < 0 || index >= kMapCells) {
    return;
  }
  DefragBitmap[static_cast<size_t>(index)] = newValue;
  MarkMapCell(index, ClusterTypeOfMapChar(newValue));
}

void TtalvoDiskDefragTool::SetDataBitmap(std::u16string_view bitmap) {
  if (FCurrentOp != defragphase::Map) return;
  // The map is a zero-terminated string, so a cell cannot carry the value 0 in it. One is
  // therefore taken off each character: 1 becomes 0 and 5 becomes 4. The lower bound of 0 keeps
  // the result from turning negative.
  const size_t cells = std::min(bitmap.size(), static_cast<size_t>(kMapCells));
  for (size_t i = 0; i < cells; ++i)
    FDataBitmap[i] = std::max(0, static_cast<int32_t>(bitmap[i]) - 1);
  if (TDiskDefragDriveItem* row = CurrentRow()) {
    FHistogramVolLetter = row->DriveLetter();
    FHistogramVolSize = row->FTotalSize;
  }
  DrawHistogram();
}

void TtalvoDiskDefragTool::UpdateDataBitmapChunk(int32_t index, char16_t newValue) {
  // Single changes are ignored while the DataMap phase runs. In other phases the cell uses the
  // same offset of one as the full map, and the histogram is drawn again for each change.
  if (index < 0 || index >= kMapCells || FCurrentOp == defragphase::DataMap) return;
  FDataBitmap[static_cast<size_t>(index)] = std::max(0, static_cast<int32_t>(newValue) - 1);
  DrawHistogram();
}

int32_t TtalvoDiskDefragTool::SSDCount() {
  return fSSDTool != nullptr ? fSSDTool->FoundCount() : 0;
}

// ---- Durations ---------------------------------------------------------------------------------

int32_t TtalvoDiskDefragTool::GetDuration(TOperationMode operationMode, bool analyze, bool repair) {
  // Every mode except tomQuick asks the base class for the deep duration.
  return TtalvoToolObject::GetDuration(analyze, repair, false,
                                       operationMode != TOperationMode::tomQuick);
}

// ---- The face ----------------------------------------------------------------------------------

std::unique_ptr<IDiskDefragTool> MakeDiskDefragTool(bool dataDefrag, bool asSlaveTool,
                                                    TLogUsageType logUsage,
                                                    IDiskDefragToolHomepageIntf* homepage) {
  // The tool made for the check has the home-page callback as its only listener. Map, histogram,
  // window, task and selection interfaces are null, which is why the shared callbacks test each of
  // them before use.
  return std::make_unique<TtalvoDiskDefragTool>(dataDefrag, nullptr, nullptr, nullptr, nullptr,
                                                homepage, nullptr, logUsage, asSlaveTool);
}

}  // namespace nimbrel
