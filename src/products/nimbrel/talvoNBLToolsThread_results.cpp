// The checks' own result objects: what each runner puts into the "data" array of its check's
// result object.
#include <algorithm>

#include "helpers/talvoLocaleTools.h"
#include "products/nimbrel/talvoNBLToolsThread.h"

namespace nimbrel {

namespace {

using json = nlohmann::json;

// Both limits are compared with a strict greater-than, so a tool holding exactly 5242880 bytes (5
// * 1024 * 1024) is not listed, while one more byte lists it.
constexpr int64_t k5MiB = 5242880;
constexpr int64_t k15MiB = 15728640;

std::string SizeText(int64_t bytes) { return FormatByteSize(2, bytes); }

// Counts a warning only. A critical classification gives false here, which is why the drive check
// compares both values itself instead of calling this.
bool IsWarning(TtalvoCVNHomePageToolItem& item) {
  return item.GetProblemClassification() == THPClassification::pcWarning;
}

}  // namespace

// Builds the keys the check builders below start from and then extend. The cancelled flag is
// passed in because the tools expose it under different method names; it only turns errorCode from
// 0 into 1 and leaves the two quotients and the classification as the item gives them.
json BaseToolResult(TtalvoCVNHomePageToolItem& item, bool cancelled) {
  json object = json::object();
  object["securityQuotient"] = item.GetSecurityQuotient();
  object["healthQuotient"] = item.GetHealthQuotient();
  object["errorCode"] = cancelled ? 1 : 0;
  object["problemClassification"] = static_cast<int>(item.GetProblemClassification());
  return object;
}

// Passes a fixed false for cancelled, so errorCode is 0 in this check's result whatever happened
// during the run.
json WaveliftToolResult(TtalvoCVNHomePageToolItemWavelift& item) {
  json object = BaseToolResult(item, false);
  object["problemCount"] = IsWarning(item) ? 1 : 0;
  object["optimized"] = item.Tool().IsOptimized();
  // What rests on a measurement says whether anything was measured.
  json measurements = json::object();
  for (const auto& [name, text] : item.Tool().Measurements()) measurements[name] = text;
  // The key is left out when nothing was measured, so a reader has to test for it instead of
  // expecting an empty object.
  if (!measurements.empty()) object["measurements"] = std::move(measurements);
  return object;
}

// The count and the list come from different sources: problemCount is 0 or 1 from the item's
// classification, while problems holds the checked drives above the limit. Three listed drives
// therefore still give a count of 1, and the count must not be taken as the length of the list.
json DiskDefragToolResult(TtalvoCVNHomePageToolItemDiskDefrag& item) {
  IDiskDefragTool& tool = item.GetDefragTool();
  json object = BaseToolResult(item, tool.GetCancelled());
  const auto classification = item.GetProblemClassification();
  object["problemCount"] = classification == THPClassification::pcCritical ||
                                   classification == THPClassification::pcWarning
                               ? 1
                               : 0;
  json problems = json::array();
  // The limit is strict: a checked drive at 10.0 is left out and one at 10.1 is listed. The test
  // is written as a negated comparison, so a percentage that is not a number is left out as well.
  for (const TDiskDefragDriveEntry& drive : tool.DriveEntries()) {
    // Listed by the entropy percentage; the object shows the fragmentation percentage.
    if (!drive.Checked || !(drive.FileEntrPct > 10.0)) continue;
    // The letter is wrapped in a one-character string because the JSON library would store a bare
    // char as a number.
    problems.push_back({{"driveLetter", std::string(1, drive.DriveLetter)},
                        {"volumeName", drive.VolumeName},
                        {"fragFileCount", drive.FragFileCount},
                        {"totalSize", drive.TotalSize},
                        {"totalSizeAsStr", SizeText(drive.TotalSize)},
                        {"freeSpace", drive.FreeSpace},
                        {"fileFragPct", drive.FileFragPct},
                        {"dataFragFileCount", drive.DataFragFileCount},
                        {"sizeDataFragFiles", drive.SizeDataFragFiles},
                        {"sizeDataFragFilesAsStr", SizeText(drive.SizeDataFragFiles)}});
  }
  object["problems"] = std::move(problems);
  return object;
}

json MemDefragToolResult(TtalvoCVNHomePageToolItemMemDefrag& item) {
  IMemDefragTool& tool = item.Tool();
  json object = BaseToolResult(item, tool.Cancelled());
  object["problemCount"] = IsWarning(item) ? 1 : 0;
  // Each figure is read once and used for both the number and its text, so the two cannot disagree
  // if the tool's value moves between calls.
  const int64_t free = tool.FreeMemory();
  const int64_t total = tool.TotalMemory();
  object["freeMemory"] = free;
  object["freeMemoryAsStr"] = SizeText(free);
  object["totalMemory"] = total;
  object["totalMemoryAsStr"] = SizeText(total);
  return object;
}

// Splits the startup entries that are not disabled into two lists by group type. An entry of
// another group type is neither listed nor counted. With two unnecessary entries, one dangerous
// entry and one disabled dangerous entry, problemCount is 3.
json StartupToolResult(TtalvoCVNHomePageToolItemStartupOptimizer& item) {
  IStartupOptimizerTool& tool = item.Tool();
  json object = BaseToolResult(item, tool.Cancelled());
  json unnecessary = json::array();
  json dangerous = json::array();
  for (const TStartupOptimizerItemEntry& entry : tool.StartupItems()) {
    if (entry.Status == TStartupItemStatus::sisDisabled) continue;
    json row = {{"fileName", entry.FileName},
                {"lookupInfo", entry.LookupInfo},
                {"reference", entry.Reference},
                {"hash", entry.Hash}};
    if (entry.GroupType == TStartupItemGroupType::sigUnnecessary) {
      unnecessary.push_back(std::move(row));
    } else if (entry.GroupType == TStartupItemGroupType::sigDangerous) {
      dangerous.push_back(std::move(row));
    }
  }
  // The sizes have to be added up before the next statement moves both lists away; taken
  // afterwards, the count would be lost.
  const size_t count = unnecessary.size() + dangerous.size();
  // The result is an array of two objects with one key each, unnecessary first and dangerous
  // second. Both are present even when their lists are empty, so a reader can rely on the
  // positions.
  object["problems"] = json::array(
      {{{"unnecessary", std::move(unnecessary)}}, {{"dangerous", std::move(dangerous)}}});
  object["problemCount"] = count;
  return object;
}

json RegistryToolResult(TtalvoCVNHomePageToolItemRegistryCleaner& item) {
  IRegistryCleanerTool& tool = item.Tool();
  json object = BaseToolResult(item, tool.IsCancelled());
  // The entries are fetched once into a local list, so problemCount and the rows written further
  // down describe the same set.
  const std::vector<TInvalidRegistryEntry> invalid = tool.InvalidItems();
  object["problemCount"] = invalid.size();
  json tests = json::array();
  for (const TRegistryCleanerTestEntry& test : tool.Tests()) {
    tests.push_back({{"testName", test.TestName},
                     {"testDesc", test.Description},
                     {"testIndex", test.TestIndex}});
  }
  object["tests"] = std::move(tests);
  json problems = json::array();
  for (const TInvalidRegistryEntry& problem : invalid) {
    // refTestObject carries the problem's RefTestIndex, the counterpart of testIndex in the tests
    // array. The two enum values go out as plain integers, so reordering those enums would change
    // what a reader of the result sees.
    problems.push_back({{"refTestObject", problem.RefTestIndex},
                        {"keyName", problem.KeyName},
                        {"valueName", problem.ValueName},
                        {"valueData", problem.ValueData},
                        {"diagnosis", problem.Diagnosis},
                        {"diagnosisResult", static_cast<int>(problem.DiagnosisResult)},
                        {"repairStatus", static_cast<int>(problem.RepairStatus)}});
  }
  object["problems"] = std::move(problems);
  return object;
}

json SectorionToolResult(TtalvoCVNHomePageToolItemSectorion& item) {
  ISectorionTool& tool = item.Tool();
  json object = BaseToolResult(item, tool.Cancelled());
  ISectorionToolOptions& options = tool.CurrentOptions();
  json problems = json::array();
  for (int32_t i = 0; i < options.DriveCount(); ++i) {
    // A drive counts only when it is both checked and failed. A checked drive in another state
    // adds nothing here, so an empty list does not mean that every drive was tested.
    if (options.GetDriveChecked(i) && options.DriveState(i) == TDriveState::dsFailed)
      problems.push_back({{"failedDrive", options.DriveLetter(i)}});
  }
  object["problemCount"] = problems.size();
  object["problems"] = std::move(problems);
  return object;
}

json SecurityToolResult(TtalvoCVNHomePageToolItemSecurityOptimizer& item) {
  ISecurityOptimizerTool& tool = item.Tool();
  json object = BaseToolResult(item, tool.IsCancelled());
  // One snapshot serves the count and the rows, as in the registry result. The rows point back to
  // their test through refTestObject, so the tests array has to go out with them.
  const std::vector<TSecurityProblemEntry> found = tool.ProblemEntries();
  object["problemCount"] = found.size();
  json tests = json::array();
  for (const TSecurityTestEntry& test : tool.TestEntries()) {
    tests.push_back({{"testName", test.TestName},
                     {"testDesc", test.TestDesc},
                     {"testIndex", test.TestIndex},
                     {"testGroup", static_cast<int>(test.TestGroup)}});
  }
  object["tests"] = std::move(tests);
  json problems = json::array();
  for (const TSecurityProblemEntry& problem : found) {
    problems.push_back({{"refTestObject", problem.RefTestIndex},
                        {"problemName", problem.ProblemName},
                        {"threatLevel", problem.ThreatLevel},
                        {"threatDesc", problem.ThreatDesc},
                        {"repairDesc", problem.RepairDesc}});
  }
  object["problems"] = std::move(problems);
  return object;
}

bool ClutterToolListed(IRemovalTool& removal, bool internetClutter) {
  // What is left is the occupied space minus what a repair already freed, held at zero. With 20
  // MiB occupied and 16 MiB freed, 4 MiB remain and the tool is no longer listed under either
  // limit.
  const int64_t remainingSpace =
      std::max<int64_t>(0, removal.SpaceOccupied() - removal.SpaceFreed());
  const std::string name = removal.ClassName();
  // For internet clutter the class name plays no part. For system clutter it selects the limit,
  // and a name not compared below is never listed, so a new removal tool needs its own branch
  // here.
  if (internetClutter) return remainingSpace > k5MiB;
  if (name == kEmptyRecycleBinRemoval || name == kTempOfflineFilesRemoval ||
      name == kOfflineFilesRemoval)
    return remainingSpace > k5MiB;
  if (name == kTempWinFilesRemoval) return remainingSpace > k15MiB;
  return false;
}

// The totals and problemCount cover listed tools only, and problemCount is the number of remaining
// files, not of rows. Two listed tools with 120 and 30 files left give a count of 150; a third
// tool below its limit adds neither files nor bytes.
json ClutterToolResult(TtalvoCVNHomePageToolItemSystemClutter& item, bool internetClutter) {
  IPcCleanupTool& tool = item.Tool();
  json object = BaseToolResult(item, tool.IsCancelled());
  json problems = json::array();
  int64_t files = 0;
  int64_t space = 0;
  for (int32_t i = tool.GroupCount() - 1; i >= 0; --i) {
    if (!tool.GetGroupChecked(i)) continue;
    IRemovalTool* removal = tool.GetToolByGroupIndex(i);
    if (removal == nullptr) continue;
    // The found count is widened to 64 bits before the subtraction, so the difference is taken as
    // a signed value and the lower bound of zero can catch a negative one.
    const int64_t remainingFiles = std::max<int64_t>(
        0, static_cast<int64_t>(removal->FilesFoundCount()) - removal->FilesRemovedCount());
    // This repeats the formula in ClutterToolListed. Change both together, or a row could show a
    // size that does not match the limit it was listed by.
    const int64_t remainingSpace =
        std::max<int64_t>(0, removal->SpaceOccupied() - removal->SpaceFreed());
    const std::string name = removal->ClassName();
    if (!ClutterToolListed(*removal, internetClutter)) continue;
    problems.push_back({{"className", name},
                        {"fileCount", remainingFiles},
                        {"spaceOccupied", remainingSpace},
                        {"spaceOccupiedAsStr", SizeText(remainingSpace)}});
    files += remainingFiles;
    space += remainingSpace;
  }
  object["problems"] = std::move(problems);
  object["problemCount"] = files;
  object["fileCount"] = files;
  object["spaceOccupied"] = space;
  object["spaceOccupiedAsStr"] = SizeText(space);
  return object;
}

json ShortcutToolResult(TtalvoCVNHomePageToolItemShortcutsCleanup& item) {
  IShortcutsCleanupTool& tool = item.Tool();
  json object = BaseToolResult(item, tool.IsCancelled());
  const std::vector<TBrokenShortcutEntry> broken = tool.BrokenShortcuts();
  object["problemCount"] = broken.size();
  json problems = json::array();
  for (const TBrokenShortcutEntry& shortcut : broken) {
    // The list is made anew for each shortcut because it is moved into the row below. A shortcut
    // without replacement candidates still gets an empty targets array.
    json targets = json::array();
    for (const TShortcutTargetEntry& target : shortcut.AvailableTargets)
      targets.push_back({{"fileName", target.FileName}, {"filePathTag", target.FilePath}});
    problems.push_back({{"fileName", shortcut.FileName},
                        {"description", shortcut.Description},
                        {"workingDirectory", shortcut.WorkingDirectory},
                        {"path", shortcut.Path},
                        {"exactFolder", shortcut.ExactFolder},
                        {"targets", std::move(targets)}});
  }
  object["problems"] = std::move(problems);
  return object;
}

}  // namespace nimbrel
