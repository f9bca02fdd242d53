// The disk defragmenter's interactive operations: checked drives with step rows and the
// junk-file step, file lists, the threshold filter, the summary, the boot-time list with its
// system files, the histogram, and the operations the drive rows call.
#include <algorithm>
#include <cmath>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/text.h"
#include "resources/tools_defrag.h"
#include "tools/defrag/DefragAnalyzeProgressIntf.h"
#include "tools/defrag/DefragHistogram.h"
#include "tools/defrag/DefragReportItems.h"
#include "tools/defrag/DefragReportTexts.h"
#include "tools/defrag/DiskDefragTool.h"
#include "tools/defrag/GenericTaskStatusItems.h"
#include "tools/defrag/talvoDiskDefragTool.h"
#include "tools/pccleanup/talvoPcCleanupTool.h"

namespace nimbrel {

namespace {

// Begins with a backslash because it is appended straight to fOptionsKey, with no separator added
// in between.
constexpr std::string_view kDisabledSubkey = "\\Boot-Time\\Disabled";
constexpr std::string_view kSystemFileFrequencyValue = "SystemFileFrequency";
constexpr std::string_view kUserFailListKey = "User mode fail list";

// Replaces only the first %s; a format without one comes back unchanged. With "Analyze %s" and
// "C:", find returns 8 and the two characters there become "C:", giving "Analyze C:".
std::string Format1(std::string_view format, const std::string& value) {
  std::string out(format);
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

bool ContainsCaseless(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return platform::iequals(s, name); });
}

// A null step is accepted, so callers can pass on the result of a row lookup unchecked. The text
// is stored before SetStatus, so whatever SetStatus sets off already finds the new text.
void SetStep(TGenericTaskStatusItem* step, TGenericTaskStatus status, const std::string& desc) {
  if (step == nullptr) return;
  step->StatusDesc = desc;
  step->SetStatus(status);
}

}  // namespace

// ---- Step rows and the run over the checked drives ----------------------------------------------

void TtalvoDiskDefragTool::PopulateSelectedStatusItems(bool dataDefrag) {
  // The order of the rows is a contract with fStatusItemIndex, which the run advances by one for
  // each finished step. With junk files on and C: and D: checked, the rows are 0 junk files, 1 and
  // 2 analyze and defragment C:, 3 and 4 the same for D:. Adding or reordering a step here means
  // changing the code that moves the index as well.
  TGenericTaskStatusItems& steps = StatusItems();
  steps.Clear();
  auto add = [&](const std::string& caption, bool withPosition) {
    TGenericTaskStatusItem* step = steps.Add();
    step->Caption = caption;
    step->StatusDesc = "Pending";
    step->SetStatus(TGenericTaskStatus::tsPending);
    if (withPosition) step->SetPosition(25);
  };
  if (fDeleteJunkFiles) add("Deleting junk files", true);
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    if (!row->GetChecked()) continue;
    add(Format1("Analyze %s", row->FVolumeName), true);
    add(Format1(dataDefrag ? "Re-align files on %s" : "Defragment %s", row->FVolumeName), false);
  }
}

void TtalvoDiskDefragTool::DefragSelectedDrives(bool newSession) {
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    if (!row->GetChecked()) continue;
    // GetSummaryInfo counts a drive as finished by FDefragAnalysisComplete, so a result from an
    // earlier run has to go before this one starts.
    row->FAnalyzed = false;
    row->FDefragAnalysisComplete = false;
  }
  // Clearing fPaused here keeps a new session out of the resume branch below, so it starts at the
  // first drive even if the last run was left paused.
  if (newSession) {
    fPaused = false;
    fBootTimeList.clear();
    if (fDefragConfigObj) {
      fDefragConfigObj->GetSelectedFiles(TDefragObjectType::dotSinglePass, fBootTimeList);
      fDefragConfigObj->GetSelectedFiles(TDefragObjectType::dotPermanent, fBootTimeList);
    }
  }
  if (fDiskDefragIntf != nullptr) fDiskDefragIntf->DefragBegins();
  fCancelled = false;
  // A resumed run returns before the indexes are reset. Falling through would set fIndex and
  // fStatusItemIndex back to 0 and start the first drive again beside the run that is still open.
  if (fPaused) {
    // The engine polls QueryResume and goes on with the paused run.
    fPaused = false;
    return;
  }
  fActionComplete = false;
  fIndex = 0;
  fStatusItemIndex = 0;
  // The junk-file row is row 0 when it exists, so the index has to step over it before the first
  // drive looks up its analyze row. A cancel during the cleanup leaves fCancelled set, and
  // DefragNextSelectedDrive then goes straight to FinishRepair.
  if (fDeleteJunkFiles) {
    RunJunkFileCleanup();
    ++fStatusItemIndex;
  }
  DefragNextSelectedDrive();
}

// The search starts at fIndex itself, not after it, so fIndex must be moved past a finished drive
// before the next call or the same drive runs again. With rows 0 and 2 checked and fIndex at 1,
// the loop stops at 2.
void TtalvoDiskDefragTool::DefragNextSelectedDrive() {
  while (!fCancelled && fIndex < fDriveItems->Count() && !fDriveItems->Items(fIndex)->GetChecked())
    ++fIndex;
  // Cancelling, running out of drives and having no checked drive at all end the same way, through
  // FinishRepair.
  if (fCancelled || fIndex >= fDriveItems->Count()) {
    FinishRepair();
    return;
  }
  TDiskDefragDriveItem* row = fDriveItems->Items(fIndex);
  // Reports, the list of files that were not defragmented and the progress values belong to one
  // drive, so they are reset before each volume starts.
  row->ClearReports();
  fNotDefragList.clear();
  row->SetMomento();
  row->FDeepOperation = true;
  FCurrAnalysisPerc = 0;
  FDefragAnalysisComplete = false;
  fCurrentOperation = defragop::VolumeDefrag;
  // This is the analyze row of the drive, as the volume is mapped first. A missing row only means
  // nothing is shown; the volume is still processed.
  if (TGenericTaskStatusItem* step = fStatusItems->GetItem(fStatusItemIndex)) {
    step->SetPosition(0);
    step->StatusDesc = "Mapping volume...";
    step->SetStatusDesc2({});
    step->SetStatus(TGenericTaskStatus::tsProgress);
  }
  if (fDiskDefragIntf != nullptr) fDiskDefragIntf->StepChanged(row->FVolumeName, false);
  // The end event holds a weak tie: a tool freed while the worker runs is never reached.
  std::weak_ptr<bool> alive = AliveTie();
  // DefragVolume takes a callback for its end, so this method doesn't wait for the result;
  // DefragThreadTerminated picks the run up from there. The flag after FDataDefrag is true only
  // for a data run without free-space consolidation, while fDefragFreeSpace is also passed by
  // itself.
  fDefragTool->DefragVolume(static_cast<char16_t>(row->DriveLetter()), FDataDefrag,
                            FDataDefrag && !fDefragFreeSpace, false, false, fDefragFreeSpace,
                            DefragIntf(), DefragExtIntf(), DefragPauseIntf(), DefragBitmapIntf(),
                            DefragBitmapExtIntf(), [this, alive] {
                              if (alive.lock()) DefragThreadTerminated();
                            });
}

// Closes the current step row and opens the next one, which is the move from a drive's analyze row
// to its defragment row. After a cancel the index stays on the canceled row and no further row is
// opened.
void TtalvoDiskDefragTool::AdvanceStepRows() {
  TDiskDefragDriveItem* row = CurrentRow();
  if (TGenericTaskStatusItem* step = fStatusItems->GetItem(fStatusItemIndex)) {
    step->SetPosition(0);
    SetStep(step, fCancelled ? TGenericTaskStatus::tsCanceled : TGenericTaskStatus::tsComplete,
            fCancelled ? "Canceled" : "Complete");
    if (!fCancelled) {
      ++fStatusItemIndex;
      if (TGenericTaskStatusItem* next = fStatusItems->GetItem(fStatusItemIndex)) {
        next->SetPosition(0);
        next->StatusDesc = FDataDefrag ? "Re-aligning..." : "Defragmenting...";
        next->SetStatusDesc2({});
        // The summary shows the values from before the run, so the user can compare them with the
        // result. Without a current drive row the step still starts, but its summary is left as it
        // was. The "\r" parts the percentage from the file count.
        if (row != nullptr) {
          if (FDataDefrag)
            next->Summary = "File system entropy: " + DefragPercentText(row->OrigFileEntrPct()) +
                            " [before optimization]\r" +
                            DefragCountSizeText("Misaligned files", row->OrigDataFragFileCount,
                                                row->OriginalSizeDataFragFiles);
          else
            next->Summary = "File fragmentation: " + DefragPercentText(row->OrigFileFragPct()) +
                            " [before defrag]\r" +
                            DefragCountSizeText("Fragmented files", row->OrigFragFileCount,
                                                row->OriginalSizeFragFiles);
        }
        next->SetStatus(TGenericTaskStatus::tsProgress);
        if (fGenericTaskIntf != nullptr) fGenericTaskIntf->ScrollItemIntoView(next);
      }
    }
  }
  if (fDiskDefragIntf != nullptr)
    fDiskDefragIntf->StepChanged(row != nullptr ? row->FVolumeName : std::string(), fCancelled);
  SetCancelled(fCancelled);
}

// ---- The junk-file step
// --------------------------------------------------------------------------

void TtalvoDiskDefragTool::RunJunkFileCleanup() {
  // Cleans up from the results of an earlier PC cleanup analysis; it doesn't analyze anything
  // itself. The callbacks below hold references to locals of this method, so the cleanup tool must
  // not outlive the call, and it is released at the end.
  TGenericTaskStatusItem* step = fStatusItems->GetItem(fStatusItemIndex);
  fPCCleanupTool = std::make_unique<TPcCleanupTool>(std::string(kPcCleanupOptionsKey),
                                                    TLogUsageType::tlutNone, true);
  // The volume name is empty because this step belongs to no drive.
  if (fDiskDefragIntf != nullptr) fDiskDefragIntf->StepChanged({}, false);
  TPcCleanupTool& cleanup = *fPCCleanupTool;
  cleanup.LoadSettings();
  bool cleanupCancelled = false;
  // The host gets copies of the flags and may change them. A cancel goes to three places:
  // fCancelled keeps the drives from starting, cleanupCancelled makes the step row end as
  // canceled, and StopCleanup ends the cleanup. A pause is only recorded in fPaused.
  auto askHost = [this, &cleanup, &cleanupCancelled] {
    if (fDiskDefragIntf == nullptr) return;
    bool paused = fPaused, cancelled = fCancelled;
    fDiskDefragIntf->QueryPauseCancel(paused, cancelled);
    fPaused = paused;
    if (cancelled) {
      fCancelled = true;
      cleanupCancelled = true;
      cleanup.StopCleanup();
    }
  };
  cleanup.OnWorkBegin = [step] {
    if (step == nullptr) return;
    step->SetStatusDesc2({});
    SetStep(step, TGenericTaskStatus::tsProgress, "Deleting junk files");
  };
  // The guard also avoids a division by zero when the total isn't known yet. Item 2 of 3 gives
  // 66.7, rounded to 67. The host is asked on each report, which is how a cancel gets through
  // during the work.
  cleanup.OnWorkProgress = [step, askHost](int32_t current, int32_t total, const std::string&) {
    if (step != nullptr)
      step->SetPosition(current < 1 || total <= 0
                            ? 0
                            : static_cast<int32_t>(std::lround(100.0 * current / total)));
    askHost();
  };
  cleanup.OnToolProgress = [askHost](int32_t, int32_t, const std::string&) { askHost(); };
  bool done = false;
  // Setting done tells the code after the start calls that the row already has its final state.
  // Both sources of a cancel are checked, as the cleanup tool can also report one that didn't come
  // from the host.
  cleanup.OnWorkDone = [step, &cleanup, &cleanupCancelled, &done] {
    done = true;
    const bool cancelled = cleanupCancelled || cleanup.IsCancelled();
    SetStep(step, cancelled ? TGenericTaskStatus::tsCanceled : TGenericTaskStatus::tsComplete,
            cancelled ? "Canceled" : "Complete");
  };
  cleanup.LoadStatistics();
  // The statistics have to be loaded first, since they tell which analysis is valid. A deep
  // analysis is preferred to a quick one, and the results loaded must be of the same mode as the
  // cleanup started.
  if (cleanup.DBStatistics().GetValidDeepAnalysisExists()) {
    cleanup.LoadResults(TOperationMode::tomDeep);
    cleanup.StartDeepCleanup();
  } else if (cleanup.DBStatistics().GetValidQuickAnalysisExists()) {
    cleanup.LoadResults(TOperationMode::tomQuick);
    cleanup.StartQuickCleanup();
  } else {
    LogLine("Disk defragmenter: no analysis of the PC cleanup tool to delete junk files from");
  }
  // Reached without a finished cleanup, for instance when no valid analysis exists. The row is
  // closed as canceled so it doesn't stay pending, but fCancelled isn't touched, so the drives are
  // still processed.
  if (!done) SetStep(step, TGenericTaskStatus::tsCanceled, "Canceled");
  cleanup.SaveResults();
  fPCCleanupTool.reset();
}

// ---- File lists, the filter and the summary
// ------------------------------------------------------

void TtalvoDiskDefragTool::DefragSelectedFileList(const std::vector<std::string>& fileList) {
  // An empty list returns before any state is changed or the host is told that a run begins.
  if (fileList.empty()) return;
  // A file-list run has no step rows, so the index points at none of them.
  fStatusItemIndex = -1;
  fIndex = -1;
  fTotalDefragItems = 1;
  std::string joined;
  // The engine takes all the files as one string. '|' can serve as separator because Windows
  // doesn't allow it in file names.
  for (const std::string& file : fileList) {
    if (!joined.empty()) joined += '|';
    joined += file;
  }
  FSelectedListCount = static_cast<int64_t>(fileList.size());
  fPaused = false;
  fCancelled = false;
  // Count() stands for "no drive row" and stays if nothing matches. Only the first file's letter
  // is looked at, so a list that spans drives is tied to the row of its first file. With rows C
  // and D, "d:\a.txt" gives 1; a path such as "\\server\share" has no colon at position 1 and
  // keeps Count().
  fIndex = fDriveItems->Count();
  const std::string& first = fileList.front();
  if (first.size() >= 2 && first[1] == ':')
    for (int32_t i = 0; i < fDriveItems->Count(); ++i)
      if (platform::iequals(std::string_view(&first[0], 1),
                            std::string(1, fDriveItems->Items(i)->DriveLetter()))) {
        fIndex = i;
        break;
      }
  fCurrentOperation = defragop::FileList | defragop::FileListDefrag;
  if (fDefragSelectedIntf != nullptr) fDefragSelectedIntf->DefragSelectedBegins();
  // No end event: the end of a file-list run is known only to the caller (an error ends it).
  fDefragTool->DefragFiles(platform::toUtf16(joined), {}, false, false, true, false, false, false,
                           false, DefragIntf(), nullptr, nullptr, nullptr, nullptr);
}

// Replaces the user's own check marks on all rows. The limit is inclusive: at 10, a drive with
// 10.0 percent is checked and one with 9.9 is not. In data mode the entropy is compared instead of
// the fragmentation.
void TtalvoDiskDefragTool::FilterResultsWithThreshold(int32_t percentFragmented) {
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    const double value = FDataDefrag ? row->FileEntrPct() : row->FileFragPct();
    row->SetChecked(value >= percentFragmented);
    row->DoItemChangedVisual();
  }
}

// Only checked drives count, and a canceled drive is selected but not finished. With no drive
// checked, allComplete is true, because 0 equals 0; callers that need at least one drive must also
// look at drivesSelected.
void TtalvoDiskDefragTool::GetSummaryInfo(bool& allComplete, int32_t& drivesSelected,
                                          int32_t& drivesFinished) {
  drivesSelected = 0;
  drivesFinished = 0;
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    if (!row->GetChecked()) continue;
    ++drivesSelected;
    if (row->FDefragAnalysisComplete && !row->FCanceled) ++drivesFinished;
  }
  allComplete = drivesSelected == drivesFinished;
}

// ---- The boot-time list
// --------------------------------------------------------------------------

void TtalvoDiskDefragTool::FindSystemFiles() {
  // Refreshes what the boot-time code compares against: the page file path, the registry hive
  // paths and the stored frequency. It has to run before rows are matched to system files or the
  // page file and hive switches are used.
  fPageFile.clear();
  fPageFileExists = false;
  // The search stops at the first page file, so with one on C: and another on D: only the one on
  // C: is kept.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string path = std::string(1, letter) + ":\\pagefile.sys";
    if (platform::fileExists(path)) {
      fPageFile = path;
      fPageFileExists = true;
      break;
    }
  }
  fRegistryHives.clear();
  void* redirection = nullptr;
  // On 64-bit Windows a 32-bit process asking for System32 is sent to SysWOW64, where the live
  // hives are not found. Redirection is turned off only around the listing and turned back on only
  // if turning it off succeeded, as the setting affects other file access of the thread.
  const bool redirected = IsWindows64Bit() && DisableWow64Redirection(redirection);
  const std::string config = GetSystemFolder() + "config\\";
  std::vector<platform::FindData> found;
  platform::findFiles(config + "*", found);
  for (const platform::FindData& entry : found) {
    const std::string upper = platform::toUpperAscii(entry.name);
    // Whole names are compared, so log files beside the hives, such as SYSTEM.LOG1, are left out.
    // The paths are stored in lower case because LoadBootTimeConfigItems searches them with a
    // lowered name.
    if (upper == "DEFAULT" || upper == "SAM" || upper == "SECURITY" || upper == "SOFTWARE" ||
        upper == "SYSTEM")
      fRegistryHives.push_back(platform::toLowerAscii(config + entry.name));
  }
  if (redirected) RevertWow64Redirection(redirection);

  TDefragObjectType frequency = TDefragObjectType::dotSinglePass;
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  // A missing, empty or unknown stored name is overwritten, so the next read finds a valid one. If
  // the key can't be opened, the single-pass default is used for this session.
  if (reg.OpenKey(fOptionsKey, true)) {
    const std::string stored = reg.ValueExists(kSystemFileFrequencyValue)
                                   ? reg.ReadString(kSystemFileFrequencyValue)
                                   : std::string();
    if (stored.empty() || !DefragObjectTypeFromName(stored, frequency))
      reg.WriteString(kSystemFileFrequencyValue, DefragObjectTypeName(frequency));
    reg.CloseKey();
  }
  fSystemFileFrequency = frequency;
}

namespace {

// Takes the drive root from the Windows folder: "C:\Windows" is cut to "C:\" and gives "C:\$MFT".
std::string MftPath() {
  const std::string windows = GetWindowsFolder();
  return windows.substr(0, std::min<size_t>(3, windows.size())) + "$MFT";
}

// Doesn't look for duplicates; callers that need unique names check before calling. The row stays
// in the list's hands, and the returned pointer is for setting further fields, such as
// SysFileType.
TDefragBootTimeItem* AddBootRow(TDefragBootTimeItems& list, const std::string& name,
                                TDefragObjectType frequency, bool enabled) {
  TDefragBootTimeItem* row = list.Add();
  row->SetFileName(name);
  row->DefragType = frequency;
  row->SetChecked(enabled);
  row->SetVisible(true);
  return row;
}

}  // namespace

// Rebuilds the list from three sources: the single-pass and permanent files of the boot-time
// configuration, which become checked rows, and the disabled files in the registry, which become
// unchecked ones. Unsaved changes to the rows are lost.
void TtalvoDiskDefragTool::LoadBootTimeConfigItems(
    IDiskDefragToolBootTimeDefragIntf* bootTimeIntf) {
  TDefragBootTimeItems& list = BootTimeConfigItems();
  list.Clear();
  // Must come before addListed, which compares each file with the page file and hive paths found
  // here and may then replace the frequency read here.
  FindSystemFiles();
  std::vector<std::string> single, permanent;
  if (fDefragConfigObj) {
    fDefragConfigObj->GetSelectedFiles(TDefragObjectType::dotSinglePass, single);
    fDefragConfigObj->GetSelectedFiles(TDefragObjectType::dotPermanent, permanent);
  }
  std::vector<std::pair<std::string, TDefragObjectType>> disabled;
  {
    TtalvoRegistry reg(false);
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (reg.OpenKeyReadOnly(fOptionsKey + std::string(kDisabledSubkey))) {
      std::vector<std::string> names;
      reg.GetValueNames(names);
      for (const std::string& name : names) {
        const std::string data = reg.ReadString(name);
        // The data has the form path=type, and the last '=' is the separator since a path may
        // contain one itself. "C:\a=b.txt=T" splits at position 10 into "C:\a=b.txt" and "T".
        // Entries without a separator, with an empty path or with an unknown type are skipped.
        const size_t eq = data.rfind('=');
        TDefragObjectType type = TDefragObjectType::dotSinglePass;
        if (eq == std::string::npos || eq == 0 ||
            !DefragObjectTypeFromName(data.substr(eq + 1), type))
          continue;
        disabled.emplace_back(data.substr(0, eq), type);
      }
      reg.CloseKey();
    }
  }
  if (bootTimeIntf != nullptr) bootTimeIntf->BootTimeBegin();
  // Each entry of the three lists reports progress exactly once, so the position ends at the
  // total.
  const auto total = static_cast<int32_t>(single.size() + permanent.size() + disabled.size());
  int32_t position = 0;
  auto progress = [&] {
    ++position;
    if (bootTimeIntf != nullptr)
      bootTimeIntf->BootTimeProgress(position, total, "Loading Boot-Time defrag options");
  };
  auto addListed = [&](const std::vector<std::string>& files, TDefragObjectType frequency) {
    for (const std::string& file : files) {
      TDefragBootTimeItem* row = AddBootRow(list, file, frequency, true);
      TtalvoDefragSytemFileType kind = TtalvoDefragSytemFileType::tdfstNone;
      if (file.find("$MFT") != std::string::npos) {
        kind = TtalvoDefragSytemFileType::tdfstMFT;
        fDefragmentMFT = true;
      } else if (!fPageFile.empty() && platform::iequals(file, fPageFile)) {
        kind = TtalvoDefragSytemFileType::tdfstPagefile;
        fDefragmentPageFile = true;
      } else if (std::find(fRegistryHives.begin(), fRegistryHives.end(),
                           platform::toLowerAscii(file)) != fRegistryHives.end()) {
        kind = TtalvoDefragSytemFileType::tdfstHive;
        fDefragmentRegistryHives = true;
      }
      if (kind != TtalvoDefragSytemFileType::tdfstNone) {
        // System files are controlled by their own switches, so their rows are hidden, and the
        // bulk actions on selected rows pass over them. The frequency follows the last system file
        // seen; permanent files are added after single-pass ones, so a permanent one wins if both
        // occur.
        row->SysFileType = kind;
        row->SetVisible(false);
        fSystemFileFrequency = frequency;
      }
      progress();
    }
  };
  addListed(single, TDefragObjectType::dotSinglePass);
  addListed(permanent, TDefragObjectType::dotPermanent);
  for (const auto& [file, frequency] : disabled) {
    AddBootRow(list, file, frequency, false);
    progress();
  }
  if (bootTimeIntf != nullptr) bootTimeIntf->BootTimeEnd();
}

// Splits the rows the way LoadBootTimeConfigItems joins them. Checked rows go to the boot-time
// configuration by type, with anything other than single pass counted as permanent; unchecked rows
// go to the registry, so they come back as disabled rows on the next load.
void TtalvoDiskDefragTool::SaveBootTimeConfigItems(
    IDiskDefragToolBootTimeDefragIntf* bootTimeIntf) {
  FindSystemFiles();
  if (bootTimeIntf != nullptr) bootTimeIntf->BootTimeBegin();
  TDefragBootTimeItems& list = BootTimeConfigItems();
  std::vector<std::string> single, permanent;
  std::vector<std::pair<std::string, TDefragObjectType>> disabled;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TDefragBootTimeItem* row = list.GetItem(i);
    if (row->GetChecked())
      (row->DefragType == TDefragObjectType::dotSinglePass ? single : permanent)
          .push_back(row->FileName());
    else
      disabled.emplace_back(row->FileName(), row->DefragType);
    if (bootTimeIntf != nullptr)
      bootTimeIntf->BootTimeProgress(i, list.Count(), "Saving Boot-Time defrag options");
  }
  // Disabled rows don't count: a list with nothing but unchecked rows turns the boot-time program
  // off.
  const bool enabled = !single.empty() || !permanent.empty();
  if (fDefragConfigObj) {
    fDefragConfigObj->BeginUpdate();
    fDefragConfigObj->SetSelectedFiles(TDefragObjectType::dotSinglePass, single);
    fDefragConfigObj->SetSelectedFiles(TDefragObjectType::dotPermanent, permanent);
    fDefragConfigObj->SetEnabled(enabled);
    fDefragConfigObj->EndUpdate();
  }
  {
    TtalvoRegistry reg(false);
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (reg.OpenKey(fOptionsKey + std::string(kDisabledSubkey), true)) {
      // The value names are just running numbers, so the old values must go first. Otherwise,
      // shrinking from three disabled files to one would rewrite "0" and leave "1" and "2" to be
      // loaded again.
      std::vector<std::string> names;
      reg.GetValueNames(names);
      for (const std::string& name : names) reg.DeleteValue(name);
      for (size_t i = 0; i < disabled.size(); ++i)
        reg.WriteString(std::to_string(i),
                        disabled[i].first + "=" + DefragObjectTypeName(disabled[i].second));
      reg.CloseKey();
    }
  }
  // SetActive is called only when the state really has to change. A failure is logged and doesn't
  // undo the lists saved above.
  if (fDefragConfigObj && fDefragConfigObj->GetActive() != enabled &&
      !fDefragConfigObj->SetActive(enabled))
    LogLine("Disk defragmenter: the boot-time program's BootExecute line was not changed (" +
            fDefragConfigObj->GetLastError() + ")");
  if (bootTimeIntf != nullptr) bootTimeIntf->BootTimeEnd();
}

void TtalvoDiskDefragTool::RemoveSelectedBootTimeConfigItems() {
  TDefragBootTimeItems& list = BootTimeConfigItems();
  // Runs backward because deleting a row shifts those after it; going forward would skip the row
  // that moves into the gap.
  for (int32_t i = list.Count() - 1; i >= 0; --i)
    if (list.Items(i)->GetSelected()) list.Delete(i);
}

void TtalvoDiskDefragTool::RemoveAllBootTimeConfigItems() { BootTimeConfigItems().Clear(); }

namespace {

// Hidden rows are the system files, which must not change through a selection the user can't see.
// The callback must not add or delete rows, since the loop counts forward over the live list.
template <typename Fn>
void ForSelectedVisible(TDefragBootTimeItems& list, Fn fn) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    TDefragBootTimeItem* row = list.GetItem(i);
    if (row->GetSelected() && row->GetVisible()) fn(*row);
  }
}

}  // namespace

// The rows stay in the list; only the next SaveBootTimeConfigItems moves them from the
// configuration to the disabled entries.
void TtalvoDiskDefragTool::DisableSelectedBootTimeConfigItems() {
  ForSelectedVisible(BootTimeConfigItems(),
                     [](TDefragBootTimeItem& row) { row.SetChecked(false); });
}

void TtalvoDiskDefragTool::EnableSelectedBootTimeConfigItems() {
  ForSelectedVisible(BootTimeConfigItems(), [](TDefragBootTimeItem& row) { row.SetChecked(true); });
}

void TtalvoDiskDefragTool::SetSelectedBootTimeConfigItemsAlwaysDefrag() {
  // DefragType is a plain field, so the display has to be told of the change explicitly.
  ForSelectedVisible(BootTimeConfigItems(), [](TDefragBootTimeItem& row) {
    row.DefragType = TDefragObjectType::dotPermanent;
    row.DoItemChangedVisual();
  });
}

void TtalvoDiskDefragTool::SetSelectedBootTimeConfigItemsOneTimeDefrag() {
  ForSelectedVisible(BootTimeConfigItems(), [](TDefragBootTimeItem& row) {
    row.DefragType = TDefragObjectType::dotSinglePass;
    row.DoItemChangedVisual();
  });
}

// Returns false if the name is already listed, ignoring case, and then leaves that row's frequency
// and check mark alone. The new row exists only in the list until SaveBootTimeConfigItems is
// called.
bool TtalvoDiskDefragTool::AddBootTimeDefragFile(const std::string& fileName,
                                                 TDefragObjectType frequency) {
  TDefragBootTimeItems& list = BootTimeConfigItems();
  for (int32_t i = 0; i < list.Count(); ++i)
    if (platform::iequals(list.GetItem(i)->FileName(), fileName)) return false;
  AddBootRow(list, fileName, frequency, true);
  return true;
}

namespace {

// Matches by kind, not by name, so a row the user added for the same file, which has no system
// kind, is kept. Runs backward because of the deletions.
void DeleteSystemRows(TDefragBootTimeItems& list, TtalvoDefragSytemFileType kind) {
  for (int32_t i = list.Count() - 1; i >= 0; --i)
    if (list.GetItem(i)->SysFileType == kind) list.Delete(i);
}

bool Listed(TDefragBootTimeItems& list, const std::string& name) {
  const std::string lower = platform::toLowerAscii(name);
  for (int32_t i = 0; i < list.Count(); ++i)
    if (platform::toLowerAscii(list.GetItem(i)->FileName()) == lower) return true;
  return false;
}

// The name is empty when no page file was found. A file that is already listed gets no second row,
// and its existing row isn't turned into a system row.
void AddSystemRow(TDefragBootTimeItems& list, const std::string& name,
                  TtalvoDefragSytemFileType kind, TDefragObjectType frequency) {
  if (name.empty() || Listed(list, name)) return;
  TDefragBootTimeItem* row = AddBootRow(list, name, frequency, true);
  row->SysFileType = kind;
  row->SetVisible(false);
}

}  // namespace

void TtalvoDiskDefragTool::SetDefragmentMFT(bool value) {
  fDefragmentMFT = value;
  if (value)
    AddSystemRow(BootTimeConfigItems(), MftPath(), TtalvoDefragSytemFileType::tdfstMFT,
                 fSystemFileFrequency);
  else
    DeleteSystemRows(BootTimeConfigItems(), TtalvoDefragSytemFileType::tdfstMFT);
}

// Relies on fPageFile from FindSystemFiles; as long as that is empty, turning the switch on adds
// no row.
void TtalvoDiskDefragTool::SetDefragmentPageFile(bool value) {
  fDefragmentPageFile = value;
  if (value)
    AddSystemRow(BootTimeConfigItems(), fPageFile, TtalvoDefragSytemFileType::tdfstPagefile,
                 fSystemFileFrequency);
  else
    DeleteSystemRows(BootTimeConfigItems(), TtalvoDefragSytemFileType::tdfstPagefile);
}

// Turning it on adds one hidden row per hive found by FindSystemFiles; turning it off removes them
// all by their kind.
void TtalvoDiskDefragTool::SetDefragmentRegistryHives(bool value) {
  fDefragmentRegistryHives = value;
  if (value)
    for (const std::string& hive : fRegistryHives)
      AddSystemRow(BootTimeConfigItems(), hive, TtalvoDefragSytemFileType::tdfstHive,
                   fSystemFileFrequency);
  else
    DeleteSystemRows(BootTimeConfigItems(), TtalvoDefragSytemFileType::tdfstHive);
}

// Saved at once, so the next FindSystemFiles reads the same value back. The field and the rows are
// updated even if the key can't be opened. Rows the user added keep their own frequency.
void TtalvoDiskDefragTool::SetSystemFileFrequency(TDefragObjectType value) {
  fSystemFileFrequency = value;
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKey(fOptionsKey, true)) {
    reg.WriteString(kSystemFileFrequencyValue, DefragObjectTypeName(value));
    reg.CloseKey();
  }
  TDefragBootTimeItems& list = BootTimeConfigItems();
  for (int32_t i = 0; i < list.Count(); ++i)
    if (list.GetItem(i)->SysFileType != TtalvoDefragSytemFileType::tdfstNone) {
      list.GetItem(i)->DefragType = value;
      list.GetItem(i)->DoItemChangedVisual();
    }
}

// ---- The histogram
// -------------------------------------------------------------------------------

void TtalvoDiskDefragTool::DrawHistogram() {
  if (FHistogramImage == nullptr) return;
  // Loaded on the first drawing and kept for the life of the program. If the bitmap isn't found,
  // the empty picture is kept as well and no further attempt is made.
  static const TDefragPicture background = [] {
    TDefragPicture p;
    if (const auto bytes = resources::tools_defrag().find("BITMAP", "HISTOGRAM_BACKGROUND"))
      p.LoadFromBmp(*bytes);
    return p;
  }();
  static const TDefragPicture gradient = [] {
    TDefragPicture p;
    if (const auto bytes = resources::tools_defrag().find("BITMAP", "HISTOGRAM_GRADIENT"))
      p.LoadFromBmp(*bytes);
    return p;
  }();
  TDefragHistogramStyle style;
  style.Background = &background;
  style.Gradient = &gradient;
  style.DrawShadow = FDrawShadow;
  // Keeps the low 24 bits, the color channels, and clears the top byte: 0xFF123456 becomes
  // 0x00123456.
  if (FDrawShadow) style.ShadowColor = static_cast<TDefragColor>(FShadowColor) & 0x00FFFFFFu;
  style.CaptionPainter = FHistogramImage->CaptionPainter;
  // Draws into the image's own picture; the refresh call afterwards lets the view show it. A
  // volume letter of 0 means none has been set, and 'C' is used.
  PaintDefragHistogram(FHistogramImage->Picture, FDataBitmap,
                       FHistogramVolLetter != 0 ? FHistogramVolLetter : 'C', FHistogramVolSize,
                       style);
  if (FHistogramImage->OnRefresh) FHistogramImage->OnRefresh();
}

// ---- What the drive rows call
// --------------------------------------------------------------------

void TtalvoDiskDefragTool::AnalyzeDriveItem(int32_t index, const std::string& driveLetter,
                                            const std::string& volumeName,
                                            TDriveFormat /*driveFormat*/, int32_t /*clusterSize*/,
                                            bool /*deepAnalysis*/, bool dataDefrag) {
  if (fDiskDefragIntf != nullptr) fDiskDefragIntf->AnalysisBegins();
  fIndex = index;
  // An index outside the list gives null, and the method then returns without starting the engine.
  TDiskDefragDriveItem* row =
      index >= 0 && index < fDriveItems->Count() ? fDriveItems->Items(index) : nullptr;
  if (row == nullptr || driveLetter.empty()) return;
  row->DefragReportItems().Clear();
  row->SetMomento();
  row->FDeepOperation = true;
  // The opener is optional; without one the analysis runs with no progress window.
  fAnalyzeVolumeProgressIntf =
      AnalyzeProgressOpener() ? AnalyzeProgressOpener()(volumeName, dataDefrag) : nullptr;
  // Flags and operation are set before AnalyzeVolume, because the callbacks handed to it work on
  // this same object and must not see the state of the previous run.
  fCancelled = false;
  fActionComplete = false;
  FCurrAnalysisPerc = 0;
  fCurrentOperation = defragop::VolumeAnalysis | (dataDefrag ? defragop::DataAnalysis : 0);
  fDefragTool->AnalyzeVolume(static_cast<char16_t>(driveLetter[0]), dataDefrag, fDefragFreeSpace,
                             AnalyzeIntf(), AnalyzeExtIntf(), AnalyzeBitmapIntf(),
                             dataDefrag ? AnalyzeBitmapExtIntf() : nullptr);
}

// Without a host the value comes back unchanged.
int64_t TtalvoDiskDefragTool::PassThroughValue(int64_t value) {
  return fDiskDefragIntf != nullptr ? fDiskDefragIntf->PassThrough(value) : value;
}

// Adds to the single-pass list already configured instead of replacing it. The list grows while
// the names are checked, so a name given twice, even in different case, is added once. This writes
// to the configuration directly and doesn't touch the rows of BootTimeConfigItems.
void TtalvoDiskDefragTool::SaveBootTimeFiles(const std::vector<std::string>& fileNames) {
  if (!fDefragConfigObj) return;
  std::vector<std::string> single;
  fDefragConfigObj->GetSelectedFiles(TDefragObjectType::dotSinglePass, single);
  for (const std::string& file : fileNames)
    if (!ContainsCaseless(single, file)) single.push_back(file);
  fDefragConfigObj->BeginUpdate();
  fDefragConfigObj->SetSelectedFiles(TDefragObjectType::dotSinglePass, single);
  fDefragConfigObj->SetEnabled(true);
  fDefragConfigObj->EndUpdate();
  if (!fDefragConfigObj->GetActive() && !fDefragConfigObj->SetActive(true))
    LogLine("Disk defragmenter: the boot-time program's BootExecute line was not added (" +
            fDefragConfigObj->GetLastError() + ")");
}

// Works on the single-pass list only; a file set to permanent stays listed. Case is ignored, as it
// is when SaveBootTimeFiles adds files.
void TtalvoDiskDefragTool::RemoveBootTimeFiles(const std::vector<std::string>& fileNames) {
  if (!fDefragConfigObj) return;
  std::vector<std::string> single;
  fDefragConfigObj->GetSelectedFiles(TDefragObjectType::dotSinglePass, single);
  std::erase_if(single, [&](const std::string& file) { return ContainsCaseless(fileNames, file); });
  fDefragConfigObj->SetSelectedFiles(TDefragObjectType::dotSinglePass, single);
}

// Only the first character of the drive counts, so "C", "c:" and "C:\" find the same row. An empty
// or unknown drive gives 0.
int64_t TtalvoDiskDefragTool::GetPendingBootTimeFileCount(const std::string& drive) {
  if (drive.empty()) return 0;
  for (int32_t i = 0; i < fDriveItems->Count(); ++i) {
    TDiskDefragDriveItem* row = fDriveItems->Items(i);
    if (platform::iequals(std::string(1, row->DriveLetter()), drive.substr(0, 1)))
      return row->FBootDefragCount;
  }
  return 0;
}

// The count is the number of subkeys below the drive's list, not of values. Unlike in
// GetPendingBootTimeFileCount, the drive text goes into the key path as given, so it must be
// spelled as it was when the list was written. A key that can't be opened counts as 0.
int64_t TtalvoDiskDefragTool::GetUserFailFileCount(const std::string& drive) {
  const std::string key =
      std::string(kOptionsKey) + "\\" + drive + "\\" + std::string(kUserFailListKey);
  TtalvoRegistry reg(false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(key, true)) return 0;
  std::vector<std::string> names;
  reg.GetKeyNames(names);
  reg.CloseKey();
  return static_cast<int64_t>(names.size());
}

}  // namespace nimbrel
