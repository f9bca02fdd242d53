// What the drive checker makes of one drive's check: the reading of the checker's output, the
// row's state and status at the end of a test, and the boot-time check entries of BootExecute.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/last_error.h"
#include "platform/libraries/system_libraries.h"
#include "platform/libraries/ulib_messages.h"
#include "platform/registry/reg_values.h"
#include "platform/text.h"
#include "tools/scandisk/ScanDiskNtfsVolume.h"
#include "tools/scandisk/talvoSectorionTool.h"

namespace nimbrel {

namespace {

using S = TDriveState;
namespace fm = platform::formatmessage;

constexpr const char* kHealthy = "No problems detected:  Drive is healthy";
constexpr const char* kRepairsRequired = "Problems detected:  Repairs are required";
constexpr const char* kUnableToRepair = "Problems detected:  Unable to repair";
constexpr const char* kRepaired = "Problems detected:  Successfully repaired";
constexpr const char* kRecommended = "Analysis on next restart recommended";
constexpr const char* kScheduledLocked = "Drive Locked: Analysis scheduled for next restart";
constexpr const char* kScheduled = "Analysis on next restart is scheduled";
constexpr const char* kNotScheduled = "Unable to schedule analysis or repairs on restart";
constexpr const char* kNotCancelled = "Unbable to cancel scheduled analysis or repairs on restart";
constexpr const char* kLockedElsewhere = "Not tested:  Drive locked by another application";
constexpr const char* kNoVerdict = "Not tested:  The check ended without a verdict";

std::atomic<bool> gScheduleWait{true};

// What a failed system call raises: its error code in the platform's wording.
[[noreturn]] void raiseLastError() {
  throw std::runtime_error("System Error.  Code: " + std::to_string(platform::getLastError()) +
                           ".");
}

bool ntFamily() {
  const TOSVersion os = GetOSVersion();
  return os >= TOSVersion::osWinNT351 && os <= TOSVersion::osWin10;
}

bool blank(const std::vector<std::string>& lines) {
  return std::all_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return platform::trimText(l).empty(); });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// A message of the library's table without its last two characters (its line end).
std::string cutLineEnd(std::string text) {
  text.resize(text.size() >= 2 ? text.size() - 2 : 0);
  return text;
}

// The verdict messages of ulib.dll, loaded as a data file: empty when the library or the message
// is missing (an empty text never matches). The 9x family has no ulib.dll; there the own FAT
// checker ends with the same texts, which the program carries itself.
std::string verdictText(uint32_t id) {
  const std::string name = ExpandEnvironmentVars("uLib.dll");
  const platform::HMODULE module = platform::loadLibraryEx(name, platform::loadlibrary::AsDatafile);
  if (module == 0) {
    const TOSVersion os = GetOSVersion();
    if (os >= TOSVersion::osWin95 && os <= TOSVersion::osWinME) {
      return platform::ulibMessageText(id);
    }
    return {};
  }
  auto text = platform::formatMessage(fm::FromHModule | fm::ArgumentArray, module, id, 0);
  platform::freeLibrary(module);
  if (!text) return {};
  std::string message = cutLineEnd(std::move(*text));
  if (message.size() > 2048) message.resize(2048);
  return message;
}

struct TKnownRow {
  uint32_t id;
  std::vector<std::string> arguments;  // "%s" stands for the label or the stage count
  bool fullScanOnly = false;
};

// The known lines of an NTFS check, in their order: the first ("unexpected" when it shows) and
// the last (the end of the stage report) have their roles in the reading.
const std::vector<TKnownRow>& knownRows() {
  static const std::vector<TKnownRow> rows = {
      {26068, {}},         {26184, {"%s"}},
      {26045, {}},         {26061, {}},
      {26062, {}},         {26075, {"1", "%s"}},
      {26077, {}},         {26076, {"2", "%s"}},
      {26078, {}},         {26079, {"3", "%s"}},
      {26080, {}},         {26086, {"4", "%s"}, true},
      {26087, {}},         {26177, {"5", "%s"}, true},
      {1078, {}},          {26138, {}},
      {26144, {}},         {1003, {"x"}},
      {26035, {"x", "x"}}, {26036, {"x", "x"}},
      {26037, {"x"}},      {26038, {"x"}},
      {26095, {"x"}},      {1010, {"x"}},
      {1042, {"x"}},       {1043, {"x"}},
      {1060, {"x"}},       {26022, {"x"}},
      {26024, {"x"}},      {26026, {"x"}},
      {26027, {"x"}},      {26029, {"x"}},
      {26031, {"x"}},      {1127, {}},
  };
  return rows;
}

// The known lines rendered from ulib.dll, loaded as a library; a message that cannot be rendered
// raises the system's error text.
std::vector<std::string> knownMessages(const std::string& label, bool fullScan) {
  const platform::HMODULE module = platform::loadLibrary("ulib.dll");
  if (module == 0) raiseLastError();
  std::vector<std::string> messages;
  const std::string stages = fullScan ? "5" : "3";
  try {
    for (const TKnownRow& row : knownRows()) {
      if (row.fullScanOnly && !fullScan) continue;
      std::vector<std::string> arguments;
      for (const std::string& a : row.arguments) {
        arguments.push_back(a != "%s" ? a : row.id == 26184 ? label : stages);
      }
      auto text = platform::formatMessage(fm::FromHModule | fm::ArgumentArray, module, row.id, 0,
                                          arguments);
      if (!text) raiseLastError();
      messages.push_back(cutLineEnd(std::move(*text)));
    }
  } catch (...) {
    platform::freeLibrary(module);
    throw;
  }
  platform::freeLibrary(module);
  return messages;
}

// The output holds nothing but the known lines of a healthy NTFS check.
bool onlyKnownLines(std::vector<std::string> lines, const std::vector<std::string>& known) {
  auto holds = [](const std::string& line, const std::string& message) {
    return !message.empty() && line.find(message) != std::string::npos;
  };
  for (const std::string& line : lines) {
    if (holds(line, known.front())) return false;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (holds(*it, known[1])) {
      lines.erase(std::next(it).base());
      break;
    }
  }
  auto end = std::find_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return holds(line, known.back()); });
  // Without the end of the stage report the check did not get that far: the output is not the
  // report of a healthy volume.
  if (end == lines.end()) return false;
  lines.erase(end, lines.end());
  const std::string all = joined(known);
  return std::all_of(lines.begin(), lines.end(), [&all](const std::string& line) {
    return all.find(line) != std::string::npos;
  });
}

// Reads BootExecute of the open Session Manager key: false when it cannot be read, also when it
// is no multi-string (it is then left alone). A missing value reads as no lines.
bool readBootExecute(TtalvoRegistry& reg, std::vector<std::string>& lines) {
  platform::RegValue value;
  const long rc = platform::regQueryValue(reg.CurrentKey(), "BootExecute", value);
  if (rc == platform::regerr::FileNotFound) return true;
  if (rc != platform::regerr::Success || value.type != platform::regtype::MultiSz) return false;
  lines = platform::regValueStrings(value);
  return true;
}

// Writes BootExecute and commits the hive at once: the next start, and any other process that
// checks the drives, must find the line even when this process runs on.
bool writeBootExecute(TtalvoRegistry& reg, const std::vector<std::string>& lines) {
  const platform::RegValue value = platform::regStringsValue(lines);
  return platform::regSetValue(reg.CurrentKey(), "BootExecute", value.type, value.data.data(),
                               static_cast<uint32_t>(value.data.size())) ==
             platform::regerr::Success &&
         platform::regFlushKey(reg.CurrentKey()) == platform::regerr::Success;
}

bool openSessionManager(TtalvoRegistry& reg) {
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  return reg.OpenKey(TSectorionTool::kSessionManagerKey, false);
}

}  // namespace

// ---- Boot-time check entries -----------------------------------------------------------------

std::string BootCheckEntry(std::string_view drive, bool fullSurfaceScan) {
  return std::string(fullSurfaceScan ? "autocheck autochk /r \\??\\"
                                     : "autocheck autochk /p \\??\\") +
         std::string(drive);
}

std::string BootCheckDrive(std::string_view driveLetter) {
  std::string drive(driveLetter);
  while (!drive.empty() && (drive.back() == '\\' || drive.back() == '/')) drive.pop_back();
  if (drive.find(':') == std::string::npos) drive += ':';
  return drive;
}

int32_t FindBootCheckEntry(std::string_view wanted, std::string_view other,
                           const std::vector<std::string>& lines, int32_t& found) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (platform::iequals(lines[i], wanted)) {
      found = 1;
      return static_cast<int32_t>(i);
    }
    if (platform::iequals(lines[i], other)) {
      found = 2;
      return static_cast<int32_t>(i);
    }
  }
  found = 0;
  return -1;
}

bool AddBootCheckEntry(std::string_view drive, int32_t insertIndex, bool fullSurfaceScan,
                       int32_t& status) {
  status = 0;
  if (!ntFamily()) return true;
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  if (!openSessionManager(reg)) {
    status = 3;
    return false;
  }
  std::vector<std::string> lines;
  if (!readBootExecute(reg, lines)) {
    status = 4;
    return false;
  }
  const std::string wanted = BootCheckEntry(drive, fullSurfaceScan);
  const std::string other = BootCheckEntry(drive, !fullSurfaceScan);
  int32_t found = 0;
  FindBootCheckEntry(wanted, other, lines, found);
  if (found == 1) {
    status = 1;
    return false;
  }
  if (found == 2) {
    status = 2;
    return !fullSurfaceScan;  // an /r entry covers the /p one wanted
  }
  // The position comes from the tool's own list of drives: it may lie past the lines.
  const auto at =
      static_cast<size_t>(std::clamp<int64_t>(insertIndex, 0, static_cast<int64_t>(lines.size())));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), wanted);
  if (!writeBootExecute(reg, lines)) {
    status = 5;
    return false;
  }
  return true;
}

bool RemoveBootCheckEntry(std::string_view drive, int32_t& status) {
  status = 0;
  if (!ntFamily()) return true;
  TtalvoRegistry reg(KEY_ALL_ACCESS, false);
  if (!openSessionManager(reg)) {
    status = 2;
    return false;
  }
  std::vector<std::string> lines;
  if (!readBootExecute(reg, lines)) {
    status = 3;
    return false;
  }
  auto find = [&lines](const std::string& entry) {
    return std::find_if(lines.begin(), lines.end(),
                        [&entry](const std::string& l) { return platform::iequals(l, entry); });
  };
  auto at = find(BootCheckEntry(drive, false));
  if (at == lines.end()) at = find(BootCheckEntry(drive, true));
  if (at == lines.end()) {
    status = 1;
    return false;
  }
  lines.erase(at);
  if (!writeBootExecute(reg, lines)) {
    status = 4;
    return false;
  }
  return true;
}

// ---- The tool's part -------------------------------------------------------------------------

void TSectorionTool::SetScheduleWaitEnabled(bool enabled) { gScheduleWait = enabled; }

TCheckResult TSectorionTool::ReadCheckOutput(const TSectorionDiskDriveItem& row) {
  // The verdict is the checker's own last verdict line, a whole line: a text that merely holds
  // one (a file name in a verbose listing) decides nothing.
  const auto& lines = row.LogData();
  const std::string healthy = platform::toUpper(verdictText(1125));
  const std::string runWithFix = platform::toUpper(verdictText(26068));
  const std::string repaired = platform::toUpper(verdictText(1126));
  const std::string unable = platform::toUpper(verdictText(1128));
  const auto is = [](const std::string& line, const std::string& message) {
    return !message.empty() && line == platform::toUpper(std::string(platform::trimText(message)));
  };
  const auto fixLine = [this, &row]() {
    const TOSVersion os = GetOSVersion();
    const bool xpOrLater = os >= TOSVersion::osWinXP && os <= TOSVersion::osWin10;
    if (xpOrLater && dynamic_cast<TNtfsVolume*>(FActiveVolume) != nullptr) {
      const auto known =
          knownMessages(FActiveVolume->VolumeStr, CurrentOptions().PerformFullSurfaceScan);
      if (onlyKnownLines(row.LogData(), known)) return TCheckResult::crHealthy;
    }
    return TCheckResult::crRepairsRequired;
  };
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = platform::toUpper(std::string(platform::trimText(*it)));
    if (is(line, healthy)) return TCheckResult::crHealthy;
    if (is(line, runWithFix)) return fixLine();
    if (is(line, repaired)) return TCheckResult::crRepaired;
    if (is(line, unable)) return TCheckResult::crUnableToRepair;
  }
  // A checker whose texts could not be loaded: its "/F" line still asks for a repair.
  const std::string log = platform::toUpper(joined(lines));
  if (log.find("/F") != std::string::npos) return fixLine();
  return TCheckResult::crNoVerdict;
}

void TSectorionTool::RestorePrevious(TSectorionDiskDriveItem& row) {
  row.State = row.PreviousState;
  row.Status = row.PreviousStatus;
}

void TSectorionTool::MarkScheduled(TSectorionDiskDriveItem& row) {
  row.State = S::dsRepairScheduled;
  row.Status = CurrentOptions().AutomaticallyFixProblems ? kScheduledLocked : kScheduled;
}

void TSectorionTool::HandleComplete(TCustomTest* sender, const std::string& msg,
                                    bool testsCompleted) {
  if (FCurrentDiskDrive == nullptr) return;
  TSectorionDiskDriveItem& row = *FCurrentDiskDrive;
  if (!testsCompleted) {
    HandleFailure(sender, msg);
    return;
  }
  LogText(msg);
  const TDriveState previous = row.PreviousState;
  const bool fix = CurrentOptions().AutomaticallyFixProblems;
  const TCheckResult result = ReadCheckOutput(row);
  switch (result) {
    case TCheckResult::crHealthy:
      if (previous == S::dsRepairScheduled) CancelRepairsOnRestart(row);
      row.State = S::dsComplete;
      row.Status = kHealthy;
      break;
    case TCheckResult::crRepairsRequired:
    case TCheckResult::crUnableToRepair: {
      const bool unable = result == TCheckResult::crUnableToRepair;
      if (previous == S::dsRepairScheduled) {
        RestorePrevious(row);
      } else if (fix) {
        row.State = S::dsNeedsRepairScheduled;
        row.Status = kRecommended;
        ScheduleRepairsOnRestart(row);
      } else {
        row.State = S::dsFailed;
        row.Status = unable ? kUnableToRepair : kRepairsRequired;
      }
      break;
    }
    case TCheckResult::crRepaired:
      if (previous == S::dsRepairScheduled) CancelRepairsOnRestart(row);
      row.State = S::dsRepaired;
      row.Status = kRepaired;
      break;
    case TCheckResult::crNoVerdict:
      row.State = S::dsSkipped;
      row.Status = kNoVerdict;
      break;
  }
  row.DoItemChangedVisual();
}

void TSectorionTool::HandleFailure(TCustomTest* /*sender*/, const std::string& msg) {
  if (FCurrentDiskDrive == nullptr) return;
  TSectorionDiskDriveItem& row = *FCurrentDiskDrive;
  LogText(msg);
  const TDriveState previous = row.PreviousState;
  if (FCancelled) {
    row.State =
        previous == S::dsRepairScheduled ? S::dsCancelledWithRepairScheduled : S::dsCancelled;
    row.Status = "Cancelled";
  } else {
    const bool fix = CurrentOptions().AutomaticallyFixProblems;
    row.WasInternalRepairSchedule = fix;
    if (blank(row.LogData())) {
      // The checker wrote nothing: the drive is taken to be locked.
      row.State = S::dsLockedAndSkipped;
      if (fix) {
        row.Status = kScheduledLocked;
        ScheduleRepairsOnRestart(row);
      } else if (previous == S::dsRepairScheduled) {
        RestorePrevious(row);
      } else {
        row.Status = kLockedElsewhere;
      }
    } else if (previous == S::dsRepairScheduled) {
      RestorePrevious(row);
    } else {
      // The checker ran and could not check the drive (it could not read it, or stopped early):
      // the drive was not tested. It is not locked, and no boot-time check is made for it.
      std::string reason;
      for (auto it = row.LogData().rbegin(); it != row.LogData().rend() && reason.empty(); ++it) {
        reason = std::string(platform::trimText(*it));
      }
      if (reason.size() > 200) reason = reason.substr(0, 200) + "...";
      row.State = S::dsSkipped;
      row.Status = "Not tested:  " + reason;
    }
  }
  row.DoItemChangedVisual();
}

void TSectorionTool::ScheduleRepairsOnRestart(TSectorionDiskDriveItem& row) {
  if (!ntFamily()) {
    // The Windows 9x family has no boot-time check: a drive the check could not repair is failed.
    row.State = S::dsFailed;
    row.Status = kUnableToRepair;
    return;
  }
  const std::string drive = BootCheckDrive(row.DriveLetter());
  auto& list = FDrivesWithRebootScheduled;
  auto it = std::find_if(list.begin(), list.end(),
                         [&drive](const std::string& d) { return platform::iequals(d, drive); });
  const bool found = it != list.end();
  if (found) {
    FRebootScanIX = static_cast<int32_t>(it - list.begin());
  } else {
    auto before = std::find_if(list.begin(), list.end(),
                               [&drive](const std::string& d) { return drive < d; });
    FRebootScanIX = static_cast<int32_t>(before - list.begin());
  }
  if (gScheduleWait) std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool full = CurrentOptions().PerformFullSurfaceScan;
  int32_t status = 0;
  if (AddBootCheckEntry(drive, FRebootScanIX, full, status)) {
    row.CurrImageIndex = DriveStateImageIndex(row.State);
    MarkScheduled(row);
    if (!found) {
      if (FRebootScanIX < static_cast<int32_t>(list.size())) {
        list.insert(list.begin() + FRebootScanIX, drive);
      } else {
        list.push_back(drive);
      }
    }
    return;
  }
  switch (status) {
    case 1:
      MarkScheduled(row);
      break;
    case 2:
      if (full) row.WasInternalRepairSchedule = true;
      MarkScheduled(row);
      break;
    default:
      // Neither repaired nor scheduled: the drive stays damaged.
      row.State = S::dsFailed;
      row.Status = kNotScheduled;
      break;
  }
}

void TSectorionTool::CancelRepairsOnRestart(TSectorionDiskDriveItem& row) {
  const std::string drive = BootCheckDrive(row.DriveLetter());
  int32_t status = 0;
  if (RemoveBootCheckEntry(drive, status)) {
    row.CurrImageIndex = DriveStateImageIndex(row.State);
    row.State = S::dsNeedsRepairScheduled;
    row.Status = kRecommended;
    auto& list = FDrivesWithRebootScheduled;
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [&drive](const std::string& d) { return platform::iequals(d, drive); }),
        list.end());
    return;
  }
  switch (status) {
    case 1:
      row.State = S::dsNeedsRepairScheduled;
      row.Status = kRecommended;
      break;
    case 2:
    case 3:
      row.Status = kNotCancelled;
      break;
    default:
      break;
  }
}

void TSectorionTool::PopulateRebootScheduledList() {
  const TOSVersion os = GetOSVersion();
  if (os >= TOSVersion::osWin95 && os <= TOSVersion::osWinME) return;
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(kSessionManagerKey)) return;
  std::vector<std::string> lines;
  platform::RegValue value;
  if (platform::regQueryValue(reg.CurrentKey(), "BootExecute", value) !=
          platform::regerr::Success ||
      value.type != platform::regtype::MultiSz) {
    return;
  }
  lines = platform::regValueStrings(value);
  TSectorionDiskDrives& rows = CurrentOptions().DiskDrives();
  for (int32_t i = 0; i < rows.Count(); ++i) {
    std::string drive = rows.Items(i)->DriveLetter();
    while (!drive.empty() && (drive.back() == '\\' || drive.back() == '/')) drive.pop_back();
    const std::string p = BootCheckEntry(drive, false);
    const std::string r = BootCheckEntry(drive, true);
    const bool scheduled = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(p) != std::string::npos || l.find(r) != std::string::npos;
    });
    if (!scheduled) continue;
    FDrivesWithRebootScheduled.push_back(drive);
    for (TSectorionToolOptions* options : {FAutomaticOptions.get(), FAdvancedOptions.get()}) {
      if (i >= options->DiskDrives().Count()) continue;
      TSectorionDiskDriveItem& row = *options->DiskDrives().Items(i);
      row.State = S::dsRepairScheduled;
      row.Status = kScheduled;
    }
  }
}

}  // namespace nimbrel
