#include "products/nimbrel/talvoNBLToolsThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/datetime.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/resources.h"
#include "products/nimbrel/NBLHttp.h"
#include "tools/pccleanup/talvoMaintenanceXML.h"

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

std::string NBLCreditSkipReason(TDateTime credit, TDateTime now) {
  // The credit's date as stored may be anything; a date no calendar holds is not named.
  if (!(credit > now) || !(credit < 2958466.0)) {
    return credit > now ? "not measured: a repair's credit runs" : std::string();
  }
  const TDateTimeParts p = DecodeDateTime(credit);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute);
  return std::string("not measured: a repair's credit runs until ") + text;
}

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
  const bool itemSkipped = !fError && ItemSkipped();
  if (itemSkipped && fSkip.empty()) {
    fSkip = SkipReason();
    LogLine(fToolName + ": " + fSkip);
  }
  // A check that failed, or that its item skipped, computed nothing to report.
  if (fTool && !fError && !itemSkipped) {
    auto it = fResults.find("data");
    try {
      BuildToolResult(it != fResults.end() && it->is_array() ? &*it : nullptr);
      // A repair's object also says what its analysis found and how much of it the repair
      // took away (what is left is its problem count).
      if (fFoundBeforeRepair >= 0 && it != fResults.end() && it->is_array() && !it->empty() &&
          (*it)[0].is_object()) {
        nlohmann::json& own = (*it)[0];
        const auto left = own.value("problemCount", int64_t{0});
        own["foundCount"] = fFoundBeforeRepair;
        own["repairedCount"] = std::max<int64_t>(0, fFoundBeforeRepair - left);
      }
    } catch (...) {
      // A result that could not be built completely is not reported; the check failed.
      fError = true;
      LogFailure("the check's result could not be built: " + ErrorText(std::current_exception()));
    }
  }
  if (fProgIntf && !fEndSent) {
    fEndSent = true;
    const bool skipped = itemSkipped || fProgIntf->IsCancelled();
    fProgIntf->ToolEnd(fToolID, fResults, skipped, fError);
  }
  fResults = nullptr;
  PauseMs(100);
}

void TToolThreadBase::EndAfterFailure(const char* step, const std::string& what) {
  fError = true;
  LogFailure(std::string("the ") + step + " failed: " + what);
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

void TToolThreadBase::RunCheck(uint8_t resultType, const char* step,
                               const std::function<void(TtalvoCVNHomePageToolItem& tool)>& steps) {
  try {
    NotifyToolBegin(fToolID, fToolName, resultType);
    if (fTool) {
      steps(*fTool);
    } else {
      fError = true;
      LogFailure("not run: " + fMissing);
    }
    NotifyToolEnd();
  } catch (...) {
    EndAfterFailure(step, ErrorText(std::current_exception()));
  }
}

void TToolThreadBase::LogFailure(const std::string& text) {
  fFailure = text;
  LogLine(fToolName + ": " + text);
}

bool TToolThreadBase::RunsDeep() const {
  return fMode == TOperationMode::tomDeep && fTool && fTool->HasDeepOperations();
}

int TToolThreadBase::ProblemCountNow() {
  try {
    nlohmann::json data = nlohmann::json::array();
    BuildToolResult(&data);
    if (data.empty() || !data[0].is_object()) return -1;
    const auto count = data[0].value("problemCount", int64_t{-1});
    return count >= 0 && count <= INT32_MAX ? static_cast<int>(count) : -1;
  } catch (...) {
    return -1;
  }
}

void TToolThreadBase::DoAnalyze() {
  fFailure.clear();
  fSkip.clear();
  fFoundBeforeRepair = -1;
  RunCheck(0, "analysis", [this](TtalvoCVNHomePageToolItem& tool) {
    tool.Skipped = false;
    // While a repair's credit runs the items classify every finding away: a check counted by
    // its classification would report "found 0 problems" whatever it found, so it is skipped.
    TDateTime credit = 0;
    if (CountsByClassification()) {
      try {
        credit = tool.GetActualRepairCredit();
      } catch (...) {
        credit = 0;  // an item that keeps no credit is never under one
      }
    }
    if (std::string reason = NBLCreditSkipReason(credit, Now()); !reason.empty()) {
      tool.Skipped = true;
      fSkip = std::move(reason);
      // Named as the check's end line names it (a runner's own title may be empty).
      const auto index = static_cast<size_t>(Ord(fToolID));
      LogLine((index < kNBLToolTitlesEnglish.size() ? std::string(kNBLToolTitlesEnglish[index])
                                                    : fToolName) +
              ": " + fSkip);
      return;
    }
    if (RunsDeep()) {
      tool.StartDeepAnalysis(false);
    } else {
      tool.StartQuickAnalysis(false);
      if (!tool.Skipped && fProgIntf && !fProgIntf->IsCancelled()) tool.SetLastQuickAnalysis(Now());
    }
    // A check its item skipped measured nothing to keep.
    if (!tool.Skipped) tool.UpdateStatisticsData();
  });
}

void TToolThreadBase::DoRepair() {
  fFailure.clear();
  fSkip.clear();
  fFoundBeforeRepair = -1;
  RunCheck(1, "repair", [this](TtalvoCVNHomePageToolItem& tool) {
    tool.Skipped = false;
    const bool deep = RunsDeep();
    const uint64_t passedOverBefore = platform::namesPassedOver() + platform::guardRefusals();
    if (deep) {
      tool.StartDeepAnalysis(false);
    } else {
      tool.StartQuickAnalysis(false);
    }
    // What the analysis could not measure is not repaired either.
    if (tool.Skipped) return;
    tool.UpdateStatisticsData();
    fFoundBeforeRepair = ProblemCountNow();
    if (fProgIntf) fProgIntf->NextToolStep();
    const uint64_t refusedBefore = platform::machineWriteRefusals();
    // A read-only machine refuses every change of the installation; the tools carry on past a
    // change that fails, so the refusals tell that the repair did not do what it set out to do.
    // A tool that fails over a refused change (its own words are in the log) is told the same.
    auto refusals = [&] {
      const uint64_t refused = platform::machineWriteRefusals() - refusedBefore;
      return std::runtime_error("the machine is read-only: " + std::to_string(refused) +
                                (refused == 1 ? " change was" : " changes were") +
                                " refused (the log names each file)");
    };
    try {
      if (deep) {
        tool.StartDeepRepair(false);
      } else {
        tool.StartQuickRepair(false);
      }
    } catch (const std::exception& e) {
      if (platform::machineWriteRefusals() == refusedBefore) throw;
      LogLine(fToolName + ": " + e.what());
      throw refusals();
    }
    tool.UpdateStatisticsData();
    // What the repair would not touch (a name Windows cannot have, a file outside the folder it
    // was found in or no longer the file found): counted as not done, and said.
    if (const uint64_t passed =
            platform::namesPassedOver() + platform::guardRefusals() - passedOverBefore;
        passed > 0) {
      if (fResults.is_object()) fResults["passedOver"] = passed;
      LogLine(fToolName + ": the repair passed over " + std::to_string(passed) +
              (passed == 1 ? " entry" : " entries") +
              " it may not touch (the log names each folder)");
    }
    if (platform::machineWriteRefusals() != refusedBefore) throw refusals();
  });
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

std::shared_ptr<IToolProgress> TToolThreadBase::ProgressSink() {
  return std::shared_ptr<IToolProgress>(std::shared_ptr<void>(), this);
}

void TStartupToolThread::CreateTool() {
  auto item = MakeItem<TtalvoCVNHomePageToolItemStartupOptimizer>();
  item->Tool().SetOperationMode(TOperationMode::tomQuick);
  item->Tool().SetSaveUndoInformation(false);
  fTool = std::move(item);
}

void TStartupToolThread::NotifyToolBegin(TtalvoNBLToolType toolID, const std::string& toolName,
                                         uint8_t resultType) {
  TToolThreadBase::NotifyToolBegin(toolID, toolName, resultType);
  PauseMs(250);
}

void TSystemClutterToolThread::CreateTool() {
  auto item = MakeItem<TtalvoCVNHomePageToolItemSystemClutter>();
  IPcCleanupTool& tool = item->Tool();
  tool.SetCleanupMode(TRepairMode::rmQuick);
  // The program's own temporary folder (maintenance.xml, disabled Startup entries) is not added to
  // the folders the tools search: the removal tools never enter it.
  for (int32_t i = 0; i < tool.GroupCount(); ++i) {
    IRemovalTool* removal = tool.GetToolByGroupIndex(i);
    const std::string name = removal ? removal->ClassName() : std::string();
    tool.SetGroupChecked(i, name == kEmptyRecycleBinRemoval || name == kTempWinFilesRemoval ||
                                name == kTempOfflineFilesRemoval || name == kOfflineFilesRemoval);
  }
  item->ListedForRepair = [](IRemovalTool& removal) { return ClutterToolListed(removal, false); };
  fTool = std::move(item);
}

std::string TSystemClutterToolThread::SkipReason() const {
  const auto* item = dynamic_cast<const TtalvoCVNHomePageToolItemSystemClutter*>(Item());
  const std::string why = item != nullptr ? item->NotMeasured() : std::string();
  return "not measured: " + (why.empty() ? std::string("the file tools measured nothing") : why);
}

void TInternetClutterToolThread::CreateTool() {
  auto item = MakeItem<TtalvoCVNHomePageToolItemSystemClutter>();
  IPcCleanupTool& tool = item->Tool();
  tool.SetCleanupMode(TRepairMode::rmQuick);
  for (int32_t i = 0; i < tool.GroupCount(); ++i) {
    IRemovalTool* removal = tool.GetToolByGroupIndex(i);
    const std::string name = removal ? removal->ClassName() : std::string();
    tool.SetGroupChecked(
        i, name == kIExplorerCacheFilesRemoval || name == kFireFoxCacheFilesRemoval ||
               name == kGoogleChromeCacheFilesRemoval || name == kSafariCacheFilesRemoval);
  }
  item->ListedForRepair = [](IRemovalTool& removal) { return ClutterToolListed(removal, true); };
  fTool = std::move(item);
}

nlohmann::json SystemClutterToolResult(TtalvoCVNHomePageToolItemSystemClutter& item) {
  return ClutterToolResult(item, false);
}

nlohmann::json InternetClutterToolResult(TtalvoCVNHomePageToolItemSystemClutter& item) {
  return ClutterToolResult(item, true);
}

// ---- The factory -----------------------------------------------------------------------------

TToolFactory::TToolFactory(TNBLToolMakers makers) : fMakers(std::move(makers)) {
  // The startup check reaches the file-information service through the configuration's.
  NBLApplyFileInfoSettings();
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
  if (auto ec = platform::writeWholeFile(file, BuiltInMaintenanceXML())) {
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
