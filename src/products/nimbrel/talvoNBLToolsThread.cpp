#include "products/nimbrel/talvoNBLToolsThread.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/resources.h"

namespace nimbrel {

namespace {

std::atomic<bool> pausesEnabled{true};

std::string ErrorText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const EAbort&) {
    return "aborted (a repair credit still runs)";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

void TToolThreadBase::SetPausesEnabled(bool enabled) { pausesEnabled.store(enabled); }

void TToolThreadBase::PauseMs(int milliseconds) {
  // The main thread waits without running its messages, as the check's pacing wants.
  if (pausesEnabled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TToolThreadBase::TToolThreadBase(INBLProgressIntf* owner, TtalvoNBLToolType toolID,
                                 std::string toolName, TNBLToolMakers makers)
    : fToolID(toolID),
      fProgIntf(owner),
      fToolName(std::move(toolName)),
      fMakers(std::move(makers)) {}

TToolThreadBase::~TToolThreadBase() = default;

void TToolThreadBase::Init() {
  try {
    CreateTool();
  } catch (...) {
    fTool.reset();
    fMissing = ErrorText(std::current_exception());
  }
  if (!fTool && fMissing.empty()) fMissing = "The check's tool";
}

// ---- Notifications ---------------------------------------------------------------------------

void TToolThreadBase::NotifyToolBegin(TtalvoNBLToolType toolID, const std::string& toolName,
                                      uint8_t resultType) {
  fPosition = -1;
  fEndSent = false;
  fResults = nlohmann::json::object();
  fResults["toolID"] = Ord(fToolID);
  fResults["toolName"] = fToolName;
  fResults["beginTime"] = DateTimeToUnix(Now());
  fResults["reslutType"] = resultType;
  fResults["data"] = nlohmann::json::array();
  if (fProgIntf) fProgIntf->ToolBegin(toolID, toolName);
  PauseMs(100);
}

void TToolThreadBase::NotifyToolEnd() {
  if (!fResults.is_object()) fResults = nlohmann::json::object();
  fResults["endTime"] = DateTimeToUnix(Now());
  if (fTool) {
    auto it = fResults.find("data");
    try {
      BuildToolResult(it != fResults.end() && it->is_array() ? &*it : nullptr);
    } catch (...) {
      // A result that could not be built completely is not reported; the check failed.
      fError = true;
      LogLine(fToolName +
              ": the check's result could not be built: " + ErrorText(std::current_exception()));
    }
  }
  if (fProgIntf && !fEndSent) {
    fEndSent = true;
    const bool skipped = fProgIntf->IsCancelled();
    fProgIntf->ToolEnd(fToolID, fResults, skipped, fError);
  }
  fResults = nullptr;
  PauseMs(100);
}

void TToolThreadBase::EndAfterFailure(const char* step, const std::string& what) {
  fError = true;
  LogLine(fToolName + ": the " + step + " failed: " + what);
  if (fEndSent) return;
  try {
    NotifyToolEnd();
  } catch (...) {
    // The end notification itself raised before reaching the core: end the check plainly.
    if (fProgIntf && !fEndSent) {
      fEndSent = true;
      try {
        fProgIntf->ToolEnd(fToolID, nlohmann::json::object(), fProgIntf->IsCancelled(), true);
      } catch (...) {
        LogLine(fToolName + ": the check's end could not be reported");
      }
    }
  }
}

// ---- Running a check -------------------------------------------------------------------------

void TToolThreadBase::DoAnalyze() {
  try {
    NotifyToolBegin(fToolID, fToolName, 0);
    if (fTool) {
      fTool->StartQuickAnalysis(false);
      if (fProgIntf && !fProgIntf->IsCancelled()) fTool->SetLastQuickAnalysis(Now());
      fTool->UpdateStatisticsData();
    } else {
      fError = true;
      LogLine(fToolName + ": not run: " + fMissing);
    }
    NotifyToolEnd();
  } catch (...) {
    EndAfterFailure("analysis", ErrorText(std::current_exception()));
  }
}

void TToolThreadBase::DoRepair() {
  try {
    NotifyToolBegin(fToolID, fToolName, 1);
    if (fTool) {
      fTool->StartQuickAnalysis(false);
      fTool->UpdateStatisticsData();
      if (fProgIntf) fProgIntf->NextToolStep();
      fTool->StartQuickRepair(false);
      fTool->UpdateStatisticsData();
    } else {
      fError = true;
      LogLine(fToolName + ": not run: " + fMissing);
    }
    NotifyToolEnd();
  } catch (...) {
    EndAfterFailure("repair", ErrorText(std::current_exception()));
  }
}

// ---- Progress relay --------------------------------------------------------------------------

void TToolThreadBase::ToolBegin(IToolInterface* /*item*/) { fError = false; }

void TToolThreadBase::ToolProgress(IToolInterface* /*item*/, int32_t position, int32_t max,
                                   const std::string& /*msg*/, bool& cancel) {
  if (fProgIntf) cancel = fProgIntf->IsCancelled();
  if (position >= fPosition) {
    fPosition = position;
    fMax = max;
    ReportProgress();
  }
}

void TToolThreadBase::ReportProgress() {
  if (fProgIntf) fProgIntf->SetOverallProgress(fPosition, fMax);
}

void TToolThreadBase::SimulateProgress() {
  if (!fProgIntf) return;
  for (int i = 1; i <= 50; ++i) {
    fProgIntf->SetOverallProgress(2 * i, 100);
    PauseMs(10);
  }
}

// ---- The runners -----------------------------------------------------------------------------

namespace {

// The item's progress sink: the runner, which outlives its item (it frees the item itself).
std::shared_ptr<IToolProgress> Self(TToolThreadBase* runner) {
  return std::shared_ptr<IToolProgress>(std::shared_ptr<void>(), runner);
}

}  // namespace

void TWaveliftToolThread::CreateTool() {
  fTool = std::make_unique<TtalvoCVNHomePageToolItemWavelift>(Self(this), false,
                                                              TLogUsageType::tlutHomepage, fMakers);
}

void TWaveliftToolThread::NotifyToolEnd() {
  // A check whose tool never ran shows no made-up progress.
  if (fTool) SimulateProgress();
  TToolThreadBase::NotifyToolEnd();
}

void TDiskDefragToolThread::CreateTool() {
  fTool = std::make_unique<TtalvoCVNHomePageToolItemDiskDataDefrag>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
}

void TMemDefragToolThread::CreateTool() {
  fTool = std::make_unique<TtalvoCVNHomePageToolItemMemDefrag>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
}

void TMemDefragToolThread::NotifyToolEnd() {
  if (fTool) SimulateProgress();
  TToolThreadBase::NotifyToolEnd();
}

void TStartupToolThread::CreateTool() {
  auto item = std::make_unique<TtalvoCVNHomePageToolItemStartupOptimizer>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
  item->Tool().SetOperationMode(TOperationMode::tomQuick);
  item->Tool().SetSaveUndoInformation(false);
  fTool = std::move(item);
}

void TStartupToolThread::NotifyToolBegin(TtalvoNBLToolType toolID, const std::string& toolName,
                                         uint8_t resultType) {
  TToolThreadBase::NotifyToolBegin(toolID, toolName, resultType);
  PauseMs(250);
}

void TRegistryToolThread::CreateTool() {
  fTool = std::make_unique<TtalvoCVNHomePageToolItemRegistryCleaner>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
}

void TSectorionToolThread::CreateTool() {
  fTool = std::make_unique<TtalvoCVNHomePageToolItemSectorion>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
}

void TSecurityOptToolThread::CreateTool() {
  fTool = std::make_unique<TtalvoCVNHomePageToolItemSecurityOptimizer>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
}

void TSecurityOptToolThread::NotifyToolEnd() {
  if (fTool) SimulateProgress();
  TToolThreadBase::NotifyToolEnd();
}

void TSystemClutterToolThread::CreateTool() {
  auto item = std::make_unique<TtalvoCVNHomePageToolItemSystemClutter>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
  IPcCleanupTool& tool = item->Tool();
  tool.SetCleanupMode(TRepairMode::rmQuick);
  std::string temp = GetTempFolder();
  if (temp.empty() || temp.back() != '\\') temp += '\\';
  const std::string ownTemp = temp + "Nimbrel";
  for (int32_t i = 0; i < tool.GroupCount(); ++i) {
    IRemovalTool* removal = tool.GetToolByGroupIndex(i);
    const std::string name = removal ? removal->ClassName() : std::string();
    if (name == kEmptyRecycleBinRemoval) {
      tool.SetGroupChecked(i, true);
    } else if (name == kTempWinFilesRemoval || name == kTempOfflineFilesRemoval ||
               name == kOfflineFilesRemoval) {
      tool.SetGroupChecked(i, true);
      removal->FoldersToInclude().push_back(ownTemp);
    } else {
      tool.SetGroupChecked(i, false);
    }
  }
  fTool = std::move(item);
}

void TInternetClutterToolThread::CreateTool() {
  auto item = std::make_unique<TtalvoCVNHomePageToolItemSystemClutter>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
  IPcCleanupTool& tool = item->Tool();
  tool.SetCleanupMode(TRepairMode::rmQuick);
  for (int32_t i = 0; i < tool.GroupCount(); ++i) {
    IRemovalTool* removal = tool.GetToolByGroupIndex(i);
    const std::string name = removal ? removal->ClassName() : std::string();
    tool.SetGroupChecked(
        i, name == kIExplorerCacheFilesRemoval || name == kFireFoxCacheFilesRemoval ||
               name == kGoogleChromeCacheFilesRemoval || name == kSafariCacheFilesRemoval);
  }
  fTool = std::move(item);
}

void TShortcutToolThread::CreateTool() {
  fTool = std::make_unique<TtalvoCVNHomePageToolItemShortcutsCleanup>(
      Self(this), false, TLogUsageType::tlutHomepage, fMakers);
}

// BuildToolResult of each runner: the check's own object, complete, appended as the last step.
namespace {

template <typename Item, typename Build>
void AppendResult(nlohmann::json* data, TtalvoCVNHomePageToolItem* item, Build build) {
  if (data == nullptr || item == nullptr) return;
  nlohmann::json object = build(static_cast<Item&>(*item));
  data->push_back(std::move(object));
}

}  // namespace

void TWaveliftToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemWavelift>(
      data, fTool.get(), [](auto& item) { return WaveliftToolResult(item); });
}

void TDiskDefragToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemDiskDefrag>(
      data, fTool.get(), [](auto& item) { return DiskDefragToolResult(item); });
}

void TMemDefragToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemMemDefrag>(
      data, fTool.get(), [](auto& item) { return MemDefragToolResult(item); });
}

void TStartupToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemStartupOptimizer>(
      data, fTool.get(), [](auto& item) { return StartupToolResult(item); });
}

void TRegistryToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemRegistryCleaner>(
      data, fTool.get(), [](auto& item) { return RegistryToolResult(item); });
}

void TSectorionToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemSectorion>(
      data, fTool.get(), [](auto& item) { return SectorionToolResult(item); });
}

void TSecurityOptToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemSecurityOptimizer>(
      data, fTool.get(), [](auto& item) { return SecurityToolResult(item); });
}

void TSystemClutterToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemSystemClutter>(
      data, fTool.get(), [](auto& item) { return ClutterToolResult(item, false); });
}

void TInternetClutterToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemSystemClutter>(
      data, fTool.get(), [](auto& item) { return ClutterToolResult(item, true); });
}

void TShortcutToolThread::BuildToolResult(nlohmann::json* data) {
  AppendResult<TtalvoCVNHomePageToolItemShortcutsCleanup>(
      data, fTool.get(), [](auto& item) { return ShortcutToolResult(item); });
}

// ---- The factory -----------------------------------------------------------------------------

TToolFactory::TToolFactory(TNBLToolMakers makers) : fMakers(std::move(makers)) {
  const std::string folder = ProgramTempFolder2();
  if (auto ec = platform::createDirectories(folder)) {
    throw std::runtime_error("The folder " + folder + " could not be created: " + ec.message());
  }
  const std::string file = folder + "maintenance.xml";
  if (platform::fileExists(file)) {
    if (auto ec = platform::deleteFile(file)) {
      throw std::runtime_error("The file " + file + " could not be deleted: " + ec.message());
    }
  }
  auto resource = platform::findProgramResource("RCDATA", "MAINTENANCEXML");
  if (!resource) {
    LogLine("The junk-file configuration (resource MAINTENANCEXML) is not built yet; no " + file);
    return;
  }
  if (auto ec = platform::writeWholeFile(file, *resource)) {
    throw std::runtime_error("The file " + file + " could not be written: " + ec.message());
  }
}

std::unique_ptr<INBLCheckRunner> TToolFactory::GetToolThread(INBLProgressIntf& owner,
                                                             TtalvoNBLToolType tool,
                                                             const std::string& title) {
  return MakeRunner(&owner, tool, title);
}

std::unique_ptr<TToolThreadBase> TToolFactory::MakeRunner(INBLProgressIntf* owner,
                                                          TtalvoNBLToolType tool,
                                                          const std::string& title) {
  std::unique_ptr<TToolThreadBase> runner;
  using T = TtalvoNBLToolType;
  switch (tool) {
    case T::nblttInternetSpeed:
      runner = std::make_unique<TWaveliftToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttDriveFragments:
      runner = std::make_unique<TDiskDefragToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttMemoryLevels:
      runner = std::make_unique<TMemDefragToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttStartupSpeed:
      runner = std::make_unique<TStartupToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttRegistryErrors:
      runner = std::make_unique<TRegistryToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttDriveCorruption:
      runner = std::make_unique<TSectorionToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttSecurityHoles:
      runner = std::make_unique<TSecurityOptToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttSystemClutter:
      runner = std::make_unique<TSystemClutterToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttInternetClutter:
      runner = std::make_unique<TInternetClutterToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttShortcutsCheck:
      runner = std::make_unique<TShortcutToolThread>(owner, tool, title, fMakers);
      break;
    case T::nblttComplete:
      return nullptr;
  }
  if (runner) runner->Init();
  return runner;
}

}  // namespace nimbrel
