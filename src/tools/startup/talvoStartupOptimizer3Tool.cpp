/*
 * Scans the autostart locations of the machine, has a file information service rate the programs
 * found there, and turns off the ones rated dangerous or unnecessary. RunOptimizationScan collects
 * entries in FItemCollection and their XML in FObjectXML, then sends the query and returns without
 * waiting. The answer comes back through TAnswerRelay and the main loop, where
 * HandleFileInfoAnswer moves the entries worth listing into FStartupItems. fQuery and fAnswerState
 * decide which outcome still counts. Removal and the user's decisions work on FStartupItems, so
 * WaitForFileInfoAnswer belongs between a scan and a removal. Stored results are loaded and rated
 * again from the local list FXMLDB.
 */
#include "tools/startup/talvoStartupOptimizer3Tool.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoCommonRes.h"
#include "helpers/talvoNBLRegistryHelper.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "tools/common/talvoFileToolRestartReqdHelpers.h"
#include "tools/startup/talvoFileInfoSettings.h"
#include "tools/startup/talvoGorsewatchBlackList.h"
#include "tools/startup/talvoResourceCache.h"
#include "tools/startup/talvoStartupItemsFiles.h"
#include "tools/startup/talvoStartupItemsIE.h"
#include "tools/startup/talvoStartupItemsRegistry.h"
#include "tools/startup/talvoStartupItemsServices.h"

namespace nimbrel {

namespace {

using S = TStartupItemStatus;
using G = TStartupItemGroupType;
using Status = TtalvoStartupItemStatus;

//! The source classes of each search area, in the order they are scanned.
const std::vector<std::vector<TtalvoStartupItemClass>>& AreaSources() {
  // The position of a row is the index of its test in FAdvancedOptions.Tests(): the scan uses one
  // number for both. A row added, dropped or moved here needs the same change in the tests, or
  // checking one test would scan the sources of another.
  static const std::vector<std::vector<TtalvoStartupItemClass>> areas = {
      {TtalvoStartupItemCURun::Class(), TtalvoStartupItemCURunOnce::Class()},
      {TtalvoStartupItemLMRun::Class(), TtalvoStartupItemLMRunOnce::Class(),
       TtalvoStartupItemLMRunOnceEx::Class(), TtalvoStartupItemLMRunServices::Class(),
       TtalvoStartupItemLMRunServicesOnce::Class()},
      {TtalvoStartupItemUserFolder::Class()},
      {TtalvoStartupItemCommonFolder::Class()},
      {TtalvoStartupItemIEBrowserExtensions::Class(), TtalvoStartupItemIEToolbarsCU::Class(),
       TtalvoStartupItemIEToolbarsLM::Class(), TtalvoStartupItemIEBrowserHelperObjects::Class(),
       TtalvoStartupItemIEMenuExtensions::Class()},
      {TtalvoStartupItemLibraries::Class()},
      {TtalvoStartupItemServices::Class()},
  };
  return areas;
}

// Keeps the separator at the end, so that FolderPart and NamePart together give back the whole
// path. "C:\Tools\run.exe" yields "C:\Tools\", "C:run.exe" yields "C:", and a bare "run.exe"
// yields an empty string.
std::string FolderPart(std::string_view path) {
  const size_t at = path.find_last_of("\\:");
  return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at + 1));
}

// The counterpart of FolderPart: a path without a backslash or colon is returned whole, and one
// that ends in a separator gives an empty name.
std::string NamePart(std::string_view path) {
  const size_t at = path.find_last_of("\\:");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

//! Rounding to the nearest integer with halves to even.
int32_t RoundHalfEven(double value) { return static_cast<int32_t>(std::nearbyint(value)); }

// Replaces the first occurrence of each placeholder; the 4 below is the length of "%0:d". A
// placeholder that the text lacks is skipped, so texts with one number can leave out the second
// argument.
std::string FormatCount(std::string_view text, int32_t first, int32_t second = 0) {
  std::string out(text);
  if (size_t at = out.find("%0:d"); at != std::string::npos)
    out.replace(at, 4, std::to_string(first));
  if (size_t at = out.find("%1:d"); at != std::string::npos)
    out.replace(at, 4, std::to_string(second));
  return out;
}

//! Counts one item of a group in the counter of that group (previously turned off: none).
void CountInGroup(G group, int32_t& dangerous, int32_t& unnecessary, int32_t& userChoice) {
  switch (group) {
    case G::sigDangerous:
      ++dangerous;
      break;
    case G::sigUnnecessary:
      ++unnecessary;
      break;
    case G::sigUserChoice:
      ++userChoice;
      break;
    // Items that were already off raise no counter, so they appear neither as found problems nor
    // as removals.
    case G::sigDisabled:
      break;
  }
}

const char* GroupTitle(G group) {
  switch (group) {
    case G::sigDangerous:
      return "Dangerous";
    case G::sigUnnecessary:
      return "Unnecessary";
    case G::sigUserChoice:
      return "User choice";
    case G::sigDisabled:
      break;
  }
  // Reached for sigDisabled and for a value outside the enumeration, so the function returns a
  // title in either case.
  return "Previously turned off";
}

}  // namespace

// Turns the StatusID of the service into a name and a category. ProcessFileInfoAnswer passes -1
// when the number is missing or unreadable; that lands in the default branch as Unknown, and
// CanListStartupItem then keeps the entry off the list.
TStartupClassification ClassifyStatusID(int32_t statusID) {
  switch (statusID) {
    case 0:
      return {"Necessary", TStatusCatType::stNecessary};
    case 1:
      return {"Unnecessary", TStatusCatType::stUnnecessary};
    case 2:
      return {"User Choice", TStatusCatType::stUserChoice};
    case 3:
      return {"Dangerous", TStatusCatType::stDangerous};
    case 4:
      return {"System", TStatusCatType::stSystem};
    default:
      return {"Unknown", TStatusCatType::stUnknown};
  }
}

// Many services share one host program, so the name of the host says nothing about a single
// service; the service DLL does. The query, the matching of the answer and the checks in
// CanListStartupItem all go through this function. If one of them used FileName() directly, the
// answers for hosted services would no longer find their entries.
std::string RatedFileName(const TtalvoStartupItemBase& entry) {
  if (auto* host = dynamic_cast<const TtalvoStartupItemSVCHostService*>(&entry)) {
    const std::string& dll = host->ServiceDLLFileSummary().FileName();
    // A host service whose DLL is not known falls through and is rated by its host program.
    if (!dll.empty()) return dll;
  }
  return entry.FileName();
}

std::vector<int32_t> MatchFileInfoAnswer(const pugi::xml_document& answer,
                                         const std::vector<std::string>& ratedFiles,
                                         bool windows64) {
  // The entries of each folded file name, in order, and each entry's folded folder.
  std::unordered_map<std::string, std::vector<size_t>> named;
  // Sized like ratedFiles so that one index serves the names, the folders and the taken marks
  // alike.
  std::vector<std::string> folders(ratedFiles.size());
  for (size_t i = 0; i < ratedFiles.size(); ++i) {
    // An entry without a file name keeps its index but is never entered in the map, so no answer
    // can match it.
    if (ratedFiles[i].empty()) continue;
    named[FoldFileName(NamePart(ratedFiles[i]))].push_back(i);
    folders[i] = FoldFileName(FolderPart(ratedFiles[i]));
  }
  std::vector<bool> taken(ratedFiles.size(), false);
  std::vector<int32_t> matched;
  // An empty document has a null root without children, so the loop does not run and the result is
  // empty.
  for (pugi::xml_node item : answer.document_element().children()) {
    if (item.type() != pugi::node_element) continue;
    int32_t found = -1;
    auto entries =
        named.find(FoldFileName(platform::trimText(item.child("FileName").child_value())));
    pugi::xml_node listed = item.child("FoldersList");
    // Lets the loop below run zero times for an unknown name. Looking the name up with operator[]
    // would add it to the map instead.
    const std::vector<size_t> none;
    for (size_t i : entries != named.end() ? entries->second : none) {
      // Of several entries that fit, the one scanned first wins.
      if (found >= 0) break;
      // An entry is given to one answer item at most. ProcessFileInfoAnswer may move the entry out
      // of its slot, so a second item with the same index would meet a null pointer.
      if (taken[i]) continue;
      for (pugi::xml_node f : listed.children()) {
        if (f.type() == pugi::node_element &&
            FileInfoFolderMatches(f.child_value(), folders[i], windows64)) {
          found = static_cast<int32_t>(i);
          break;
        }
      }
    }
    if (found >= 0) taken[static_cast<size_t>(found)] = true;
    // An item without a match is recorded too, as -1. HandleFileInfoAnswer walks the items and
    // this list in step, and a left-out item would shift all later ones.
    matched.push_back(found);
  }
  return matched;
}

// The texts depend on d, the dangerous items removed, and u, the unnecessary ones. The cancelled
// flag matters just when both are zero: once something was removed, that is what gets reported.
// For d = 2 and u = 1 the result is "Removed 2 dangerous and 1 unnecessary startup items."
std::string StartupRepairResultsText(int32_t d, int32_t u, bool cancelled) {
  if (d == 0 && u == 0)
    return cancelled ? "Canceled" : "No dangerous or unnecessary startup items found.";
  if (d >= 1 && u >= 1)
    return FormatCount("Removed %0:d dangerous and %1:d unnecessary startup items.", d, u);
  if (d == 1 && u < 1) return "Removed 1 dangerous startup item.";
  if (d > 1 && u < 1) return FormatCount("Removed %0:d dangerous startup items.", d);
  if (d < 1 && u == 1) return "Removed 1 unnecessary startup item.";
  // What remains here is d = 0 with u above 1, for example "Removed 3 unnecessary startup items."
  return FormatCount("Removed %0:d unnecessary startup items.", u);
}

// RemoveDangerousAndUnnecessary appends this text when the count is above zero; zero itself would
// read "0 startup items could not be turned off."
std::string StartupNotRemovedText(int32_t count) {
  return count == 1 ? std::string("1 startup item could not be turned off.")
                    : std::to_string(count) + " startup items could not be turned off.";
}

// Goes through the input once, character by character, so the ampersand of an entity just written
// is not escaped again. A chain of whole-string replacements would have to treat the ampersand
// first to get the same result. Bytes of multi-byte characters pass through unchanged.
std::string EscapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- The answer's way to the main thread --------------------------------------------------------

//! The callback of one query: hands the outcome to the main loop, where the tool takes it when
//! it still exists.
class TtalvoStartupOptimizer3Tool::TAnswerRelay final : public IFileInfoInterface {
 public:
  // Holds the tool by plain pointer and its lifetime by weak token. A shared token would keep
  // fAlive from expiring, and then the check in Post could no longer tell that the tool is gone.
  TAnswerRelay(TtalvoStartupOptimizer3Tool* tool, std::weak_ptr<Token> alive, uint64_t query)
      : tool_(tool), alive_(std::move(alive)), query_(query) {}

  void OnFileInfoAnswer(const std::string& xml) override {
    // The number and the text are copied into the function, because it runs later from the main
    // loop, when the string passed in may no longer exist.
    Post([query = query_, xml](TtalvoStartupOptimizer3Tool& t) {
      t.HandleFileInfoAnswer(query, xml);
    });
  }
  void OnFileInfoError(const std::string& message) override {
    Post([query = query_, message](TtalvoStartupOptimizer3Tool& t) {
      t.HandleFileInfoFailure(query, message);
    });
  }

 private:
  void Post(std::function<void(TtalvoStartupOptimizer3Tool&)> fn) {
    // The captures are the members' values and not this, so the posted function still works after
    // the relay itself has been destroyed.
    platform::mainLoop().post([tool = tool_, alive = alive_, fn = std::move(fn)] {
      // The token is tested before the tool pointer is used. This relies on the tool being
      // destroyed on the thread that runs the main loop; on another thread it could go away
      // between the test and the call.
      if (alive.lock()) fn(*tool);
    });
  }

  TtalvoStartupOptimizer3Tool* tool_;
  std::weak_ptr<Token> alive_;
  uint64_t query_;
};

// ---- Creation
// -------------------------------------------------------------------------------------

TtalvoStartupOptimizer3Tool::TtalvoStartupOptimizer3Tool()
    : FOptionsKey(kStartupOptimizerKey),
      FAdvancedOptions(std::string(kStartupOptimizerKey) + "\\Advanced") {
  InitStartupOptimizerUnits();
  RealToolID = 5;
  // The list may be unavailable at this point. The scan and LoadResults ask for it again, and the
  // methods that read it check for null.
  FXMLDB = GetFileInfoListObject();
  // A removal started from the collection runs through the same three methods as
  // RemoveDangerousAndUnnecessary, so both ways share one set of counters, events and change log
  // updates.
  FStartupItems.OnRemoveBegin = [this](TtalvoItemsFound*) { DoRemoveBegin(); };
  FStartupItems.OnRemoveItem = [this](TtalvoItemFound* item, bool& cancelled) {
    DoRemoveItem(item, cancelled);
  };
  FStartupItems.OnRemoveEnd = [this](TtalvoItemsFound*) { DoRemoveEnd(); };
  FStartupItems.OnGetCategoryInfo = this;
  LoadOptions();
  std::string brand;
  TtalvoNBLRegistryHelper::GetNBLBrandIDFromReg(TtalvoNBLRegHelperBrandType::nblhbtCurrent, brand);
  // Needs the brand read just above, since it is handed over at construction and not set later.
  FFileInfoProxy = std::make_unique<TtalvoFileInfoProxy>(
      TFileInfoProxyType::fiptRemote, nullptr, RunningProgramFileName(),
      std::string(kStartupOptimizerProductID), brand, "NBL");
}

TtalvoStartupOptimizer3Tool::~TtalvoStartupOptimizer3Tool() {
  // The token goes first: outcomes that are already waiting in the main loop then find it expired
  // and do nothing. Cancelling the queries alone would not reach those.
  fAlive.reset();
  // No query of this tool may call back once it is gone.
  if (FFileInfoProxy && FFileInfoProxy->ServerProxy())
    FFileInfoProxy->ServerProxy()->CancelQueries();
  // An exception that left the destructor would end the program, so a failed save is dropped here.
  try {
    SaveOptions();
  } catch (const std::exception&) {
    // The registry of a machine that is gone can no longer be written.
  }
  OnWorkBegin = nullptr;
  OnWorkProgress = nullptr;
  OnWorkDone = nullptr;
  OnRemoveBegin = nullptr;
  OnRemoveEnd = nullptr;
}

TtalvoStartupOptimizer3Tool& TtalvoStartupOptimizer3Tool::Instance() {
  // Built on the first call and destroyed when the program exits, so the destructor with its
  // SaveOptions runs during shutdown.
  static TtalvoStartupOptimizer3Tool tool;
  return tool;
}

// ---- Starting
// ------------------------------------------------------------------------------------

void TtalvoStartupOptimizer3Tool::Starting(IStartupOptimizerIntf* startupIntf, TOperationMode mode,
                                           IToolProgress* toolProgress) {
  // Without an interface the settings of the previous run stay in force. The mode and the progress
  // interface below are replaced in any case, also by null.
  if (startupIntf != nullptr) {
    LogUsage = startupIntf->GetLogUsage();
    AsSlaveTool = startupIntf->GetAsSlaveTool();
  }
  OperationMode = mode;
  OnToolProgressIntf = toolProgress;
}

void TtalvoStartupOptimizer3Tool::StartDeepOptimization(IStartupOptimizerIntf* startupIntf,
                                                        bool analyze, IToolProgress* toolProgress) {
  Starting(startupIntf, TOperationMode::tomDeep, toolProgress);
  // A deep run looks at all areas, so it overwrites the check marks the user chose for a custom
  // run.
  for (int32_t i = 0; i < FAdvancedOptions.Tests().Count(); ++i)
    FAdvancedOptions.Tests().Items(i)->SetChecked(true);
  FAnalysisOnly = analyze;
  try {
    RunOptimizationScan();
  } catch (...) {
    // The caller lends the progress interface for the length of this call. It is cleared on both
    // ways out, or later progress would go to an object that may no longer exist.
    OnToolProgressIntf = nullptr;
    throw;
  }
  // At this point the query has been sent but normally not yet answered. Callers that need
  // FStartupItems have to go through WaitForFileInfoAnswer first.
  OnToolProgressIntf = nullptr;
}

void TtalvoStartupOptimizer3Tool::StartQuickOptimization(IStartupOptimizerIntf* startupIntf,
                                                         bool analyze,
                                                         IToolProgress* toolProgress) {
  // A quick run is the deep run under another name: all tests are checked and OperationMode reads
  // tomDeep afterwards.
  StartDeepOptimization(startupIntf, analyze, toolProgress);
}

void TtalvoStartupOptimizer3Tool::StartCustomOptimization(IStartupOptimizerIntf* startupIntf,
                                                          IToolProgress* toolProgress) {
  // The check marks are left as they are, which is what sets this run apart from the deep one. In
  // custom mode the scan also makes no use of DoRemoveBegin and DoRemoveEnd.
  Starting(startupIntf, TOperationMode::tomCustom, toolProgress);
  FCancelled = false;
  FAnalysisOnly = false;
  try {
    RunOptimizationScan();
  } catch (...) {
    OnToolProgressIntf = nullptr;
    throw;
  }
  OnToolProgressIntf = nullptr;
}

void TtalvoStartupOptimizer3Tool::StopOptimization() {
  // Just raises a flag. The scan tests it before each area, and DoOnStartupItemFound passes it on
  // through findNext, so the source being scanned has to return before the run ends.
  FCancelled = true;
  DoWorkDone();
}

void TtalvoStartupOptimizer3Tool::BeginLogEx(IStartupOptimizerIntf* startupIntf) {
  if (startupIntf != nullptr) {
    LogUsage = startupIntf->GetLogUsage();
    AsSlaveTool = startupIntf->GetAsSlaveTool();
  }
  // Comes last so that the base method runs with the caller's settings in place.
  TtalvoToolComponent::BeginLogEx();
}

// ---- The scan
// ------------------------------------------------------------------------------------

void TtalvoStartupOptimizer3Tool::RunOptimizationScan() {
  // Opens the query document. DoOnStartupItemFound appends one Item block per entry, and the root
  // is closed after the last area, so nothing may be added to FObjectXML after that.
  FObjectXML = {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<Items>"};
  FItemCollection.clear();
  FCancelled = false;
  if (RefreshRequired()) FAdvancedOptions.Refresh();
  DoWorkBegin();
  // Decided once and tested again after the query, so that a run reaching its end pairs
  // BeginUpdate of the change tool with EndUpdate even if the options change in between.
  const bool removes = !FAnalysisOnly && (OperationMode == TOperationMode::tomQuick ||
                                          OperationMode == TOperationMode::tomDeep);
  if (removes) DoRemoveBegin();
  // Zero means that no area has been started; PIAClientProgress reports its share of the progress
  // just in that state.
  FCurrentPosition = 0;
  FMaxPosition = FAdvancedOptions.Tests().Count();
  if (!FXMLDB) FXMLDB = GetFileInfoListObject();
  FStartupItems.Clear();
  FStartupItemsRemoved = FDangerousItemsRemoved = FUnnecessaryItemsRemoved = 0;
  FUserChoiceItemsRemoved = 0;
  FDangerousItemsFound = FUnnecessaryItemsFound = FUserChoiceItemsFound = 0;

  const auto& areas = AreaSources();
  const auto onFound = [this](std::unique_ptr<TtalvoStartupItemBase> entry, bool& findNext) {
    DoOnStartupItemFound(std::move(entry), findNext);
  };
  {
    // The listing looks at the machine at one moment: each program path is looked for once.
    TStartupFileExistenceMemo memo;
    for (int32_t area = 0; area < FMaxPosition; ++area) {
      // Counted before the tests below, so skipped areas advance the progress too, and
      // FCurrentPosition - 1 is the index of the area being searched.
      ++FCurrentPosition;
      if (FCancelled || !FAdvancedOptions.Tests().Items(area)->GetChecked()) continue;
      // A test without a row in AreaSources has nothing to scan and is passed over.
      if (static_cast<size_t>(area) >= areas.size()) continue;
      for (TtalvoStartupItemClass source : areas[static_cast<size_t>(area)]) {
        source->Scan(onFound, "");
      }
    }
  }
  FObjectXML.emplace_back("</Items>");

  // A new query: what an older one still answers is dropped.
  ++fQuery;
  // Has to be set before the query starts, because both handlers drop any outcome that arrives in
  // another state.
  fAnswerState = TFileInfoAnswerState::fasPending;
  fAnswerFailure.clear();
  try {
    FFileInfoProxy->QueryFileInfo(
        std::make_shared<TAnswerRelay>(this, std::weak_ptr<Token>(fAlive), fQuery), QueryXML());
  } catch (const std::exception& e) {
    // A query that cannot even be started becomes a failed answer. The scan still finishes in the
    // normal way, and WaitForFileInfoAnswer returns fasFailed at once.
    HandleFileInfoFailure(fQuery, e.what());
  }
  if (removes) DoRemoveEnd();
  DoWorkDone();
}

std::string TtalvoStartupOptimizer3Tool::QueryXML() const {
  // Joins the lines with CR LF between them and none after the last.
  std::string text;
  for (size_t i = 0; i < FObjectXML.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += FObjectXML[i];
  }
  return text;
}

void TtalvoStartupOptimizer3Tool::DoOnStartupItemFound(std::unique_ptr<TtalvoStartupItemBase> entry,
                                                       bool& findNext) {
  // The scan owns the last 34 of 100 progress points; the first 66 belong to PIAClientProgress. In
  // the third of seven areas, 300 / 7 rounds to 43 percent, 34 * 0.43 rounds to 15, and the
  // position shown is 81. The seventh area gives the full 100.
  const int32_t percent =
      FMaxPosition > 0 ? RoundHalfEven(FCurrentPosition * 100.0 / FMaxPosition) : 0;
  const int32_t step = RoundHalfEven(34.0 * percent / 100.0);
  std::string area;
  // The bounds check covers a call made while no area is active; the text then has no area name.
  if (FCurrentPosition >= 1 && FCurrentPosition <= FAdvancedOptions.Tests().Count())
    area = FAdvancedOptions.Tests().Items(FCurrentPosition - 1)->Name;
  DoWorkProgress(66 + step, "Searching " + area + "...", 100);
  // Read after DoWorkProgress, because the progress interface may ask to cancel in that very call.
  // The entry at hand is then dropped and the source is told to stop.
  findNext = !FCancelled;
  if (!entry || entry->Has(Status::isInvalid) || !findNext) return;
  const std::string rated = RatedFileName(*entry);
  FObjectXML.emplace_back("<Item>");
  // File names and paths may contain an ampersand or an apostrophe, so they are escaped; the
  // numbers and tags written here need none.
  FObjectXML.push_back("<FileName>" + EscapeXMLText(NamePart(rated)) + "</FileName>");
  FObjectXML.push_back("<Path>" + EscapeXMLText(rated) + "</Path>");
  FObjectXML.push_back("<Hash>" + EscapeXMLText(StartupOptimizerIDHash(*entry)) + "</Hash>");
  // The address of the entry as a decimal number. The answer is not paired with its entry by this
  // number: MatchFileInfoAnswer goes by file name and folder.
  FObjectXML.push_back("<MemAddress>" + std::to_string(reinterpret_cast<uintptr_t>(entry.get())) +
                       "</MemAddress>");
  FObjectXML.emplace_back("</Item>");
  // Moved last, since the lines above still read the entry. Its place in FItemCollection is the
  // index that MatchFileInfoAnswer later returns.
  FItemCollection.push_back(std::move(entry));
}

// ---- The answer
// ------------------------------------------------------------------------------------

void TtalvoStartupOptimizer3Tool::HandleFileInfoFailure(uint64_t query, const std::string& reason) {
  // The first outcome of the current query wins. If the wait has already timed out, an answer that
  // arrives afterwards finds fasFailed and changes nothing.
  if (query != fQuery || fAnswerState != TFileInfoAnswerState::fasPending) return;
  fAnswerState = TFileInfoAnswerState::fasFailed;
  fAnswerFailure = reason.empty() ? std::string("no reason was given") : reason;
}

void TtalvoStartupOptimizer3Tool::HandleFileInfoAnswer(uint64_t query, const std::string& xml) {
  if (query != fQuery || fAnswerState != TFileInfoAnswerState::fasPending) return;
  try {
    FServerXML.reset();
    // A blank answer is not an error. The document stays empty, no item is matched, and the scan
    // ends as handled with nothing listed.
    if (!platform::trimText(xml).empty()) {
      const pugi::xml_parse_result parsed = FServerXML.load_buffer(xml.data(), xml.size());
      if (!parsed) {
        throw std::runtime_error(std::string("the answer is not well-formed XML: ") +
                                 parsed.description());
      }
    }
    std::vector<std::string> rated(FItemCollection.size());
    for (size_t i = 0; i < FItemCollection.size(); ++i) {
      // An empty slot leaves an empty name, which keeps the indexes of rated and FItemCollection
      // equal.
      if (FItemCollection[i]) rated[i] = RatedFileName(*FItemCollection[i]);
    }
    const std::vector<int32_t> matched = MatchFileInfoAnswer(FServerXML, rated, IsWindows64Bit());
    size_t at = 0;
    for (pugi::xml_node answer : FServerXML.document_element().children()) {
      // The same filter as in MatchFileInfoAnswer. If one of the two loops counted comments or
      // text nodes and the other did not, ratings would go to the wrong programs.
      if (answer.type() != pugi::node_element) continue;
      const int32_t entry = matched[at++];
      // Passes the slot by reference, so that a listed entry can be moved out of it; an entry that
      // is not listed stays in FItemCollection.
      if (entry >= 0) ProcessFileInfoAnswer(answer, FItemCollection[static_cast<size_t>(entry)]);
    }
  } catch (const std::exception& e) {
    // The handler is called from the main loop, so the exception ends here and reaches the waiting
    // caller as a state and a reason.
    fAnswerState = TFileInfoAnswerState::fasFailed;
    fAnswerFailure = e.what();
    return;
  }
  // Set after all items are processed, so fasHandled tells a waiting caller that FStartupItems is
  // complete.
  fAnswerState = TFileInfoAnswerState::fasHandled;
  for (int32_t i = 0; i < FStartupItems.Count(); ++i) {
    TtalvoStartupOptimizerItem* item = FStartupItems.Items(i);
    LogLine(std::string("Startup Optimizer: ") + GroupTitle(item->GroupType()) + ": " +
            item->ItemInfo()->FileName() + " (" + item->ItemInfo()->GetSourceName() + ")");
  }
}

void TtalvoStartupOptimizer3Tool::ProcessFileInfoAnswer(
    pugi::xml_node answerItem, std::unique_ptr<TtalvoStartupItemBase>& slot) {
  // Keeps -1 unless the whole trimmed text is a number that fits: "3" gives 3, while "3x", an
  // empty text and a number too large for 32 bits all stay at -1 and are classed as Unknown.
  int32_t statusID = -1;
  if (pugi::xml_node child = answerItem.child("StatusID")) {
    std::string_view text = platform::trimText(child.child_value());
    int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) statusID = value;
  }
  // A missing Description element gives an empty string, not an error.
  const std::string description = answerItem.child("Description").child_value();
  const TStartupClassification cls = ClassifyStatusID(statusID);
  TtalvoStartupItemBase& entry = *slot;
  entry.UpdateLookupInfo(statusID, -1, cls.Name, "", description,
                         cls.Category == TStatusCatType::stDangerous);
  // The lookup data has been stored by now, also for an entry that is turned away here.
  if (!CanListStartupItem(entry, cls.Category)) return;
  // Can be true here just when SaveUndoInformation is off, because CanListStartupItem rejects
  // disabled entries otherwise.
  const bool alreadyOff = entry.Has(Status::isDisabled);
  TtalvoStartupOptimizerItem* item = FStartupItems.Add();
  item->SetChecked(true);
  // From here on the item owns the entry and the slot in FItemCollection is null. The reference
  // taken above still points to the same object.
  item->SetItemInfo(std::move(slot));
  item->Exists = true;
  // Turned off before (by an earlier repair, say): shown as such, not as a problem.
  if (alreadyOff) item->SetOriginalStatus(S::sisDisabled);
  item->SetProgramClassification(cls.Category);
  item->ProgramClassificationName = cls.Name;
  // Asks for the group after the status and the classification have been set, and the counter
  // below does the same. Moved further up, both would work with the group of a fresh item.
  item->ProblemType = item->GroupType() == G::sigDangerous ? TStartupProblemType::supCritical
                                                           : TStartupProblemType::supWarning;
  CountInGroup(item->GroupType(), FDangerousItemsFound, FUnnecessaryItemsFound,
               FUserChoiceItemsFound);
}

bool TtalvoStartupOptimizer3Tool::IsOwnProgram(std::string_view fileName) const {
  if (platform::iequals(fileName, RunningProgramFileName())) return true;
  const std::string& own = ExeFolder();
  // Without the test for an empty folder, any bare file name would match, because its folder part
  // is empty as well.
  return !own.empty() && platform::iequals(FolderPart(fileName), own);
}

bool TtalvoStartupOptimizer3Tool::CanListStartupItem(const TtalvoStartupItemBase& entry,
                                                     TStatusCatType category) {
  // The last gate before an entry is offered for removal. User choice, necessary, system and
  // unknown programs stop here, whatever the other checks would say.
  if (category != TStatusCatType::stDangerous && category != TStatusCatType::stUnnecessary)
    return false;
  // Windows starts this program as the desktop after logon; turning it off could leave the user
  // without one.
  if (entry.ReferenceType() == TStartupReferenceType::stRefWinlogonShell) return false;
  if (entry.Has(Status::isDisabled) && FAdvancedOptions.SaveUndoInformation) return false;
  // Covers the programs the user decided to keep on: UserKeepItemOn adds such an exclusion.
  if (FAdvancedOptions.HasExclusionFor(entry)) return false;
  // The answer of the service decides nothing about system files and this program's own.
  const std::string rated = RatedFileName(entry);
  return CanBlockFile(rated) && !IsOwnProgram(rated);
}

TFileInfoAnswerState TtalvoStartupOptimizer3Tool::WaitForFileInfoAnswer(
    const std::function<bool()>& keepWaiting) {
  // The margin on top of the service's own timeout gives the service the chance to report its
  // error first, with a better reason than the one given below. The steady clock keeps the
  // deadline independent of changes to the system time.
  const auto limit = FileInfoServiceSettings().Timeout + kFileInfoAnswerMargin;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& loop = platform::mainLoop();
  while (fAnswerState == TFileInfoAnswerState::fasPending) {
    // The relay posts its outcome to this loop, so waiting without running it would never see the
    // answer. That also means this method has to be called on the main loop's thread.
    if (!loop.processPending()) {
      // The program quits: nothing will be rated, so the scan ends as cancelled.
      if (fAnswerState != TFileInfoAnswerState::fasPending) break;
      if (FFileInfoProxy->ServerProxy()) FFileInfoProxy->ServerProxy()->CancelQueries();
      fAnswerState = TFileInfoAnswerState::fasCancelled;
      fAnswerFailure = "the program is quitting";
      FCancelled = true;
      break;
    }
    if (fAnswerState != TFileInfoAnswerState::fasPending) break;
    // The query is left pending: the answer can still arrive later, and the caller may wait again.
    if (keepWaiting && !keepWaiting()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (FFileInfoProxy->ServerProxy()) FFileInfoProxy->ServerProxy()->CancelQueries();
      // Goes through the common handler, so the state changes as for any failure and a late answer
      // is dropped.
      HandleFileInfoFailure(
          fQuery,
          "no answer within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " seconds");
      break;
    }
    // Limits the pause, so that keepWaiting and the deadline are looked at again even when no work
    // arrives.
    loop.waitForWork(std::chrono::milliseconds(100));
  }
  return fAnswerState;
}

// ---- Removal
// ----------------------------------------------------------------------------------------

void TtalvoStartupOptimizer3Tool::RemoveDangerousAndUnnecessary(
    IStartupOptimizerIntf* startupIntf) {
  if (startupIntf != nullptr) {
    LogUsage = startupIntf->GetLogUsage();
    AsSlaveTool = startupIntf->GetAsSlaveTool();
  }
  // A scan that was cancelled earlier must not mark this removal as cancelled too.
  FCancelled = false;
  FSelectedToRemove = FStartupItems.Count();
  FRemovedInAdvance = 0;
  // The counts of dangerous and unnecessary items removed are not reset here. They start at zero
  // with a scan or LoadResults and also include what UserTurnItemOff turned off since then.
  FStartupItemsNotRemoved = 0;
  FNotRemovedReason.clear();
  DoRemoveBegin();
  for (int32_t i = 0; i < FStartupItems.Count(); ++i) {
    TtalvoStartupOptimizerItem* item = FStartupItems.Items(i);
    if (!FStartupItems.CanRemoveDangerousAndUnnecessary(item)) continue;
    bool cancelled = false;
    DoRemoveItem(item, cancelled);
  }
  DoRemoveEnd();
  RepairResultsDescription =
      StartupRepairResultsText(FDangerousItemsRemoved, FUnnecessaryItemsRemoved, FCancelled);
  if (FStartupItemsNotRemoved > 0)
    RepairResultsDescription += " " + StartupNotRemovedText(FStartupItemsNotRemoved);
  // Once set, the need for a restart stays, even if a later removal turns nothing off.
  FRestartRequired = FRestartRequired || FDangerousItemsRemoved > 0 || FUnnecessaryItemsRemoved > 0;
  if (FRestartRequired) SetRebootRequired(true);
  LogLine("Startup Optimizer: " + RepairResultsDescription);
  LogLine("Startup Optimizer: turned off: " + std::to_string(FStartupItemsRemoved) +
          ", not turned off: " + std::to_string(FStartupItemsNotRemoved));
  // Thrown last, when the change tool's update is closed and the restart flag and the log are
  // written, so a partial success is kept. With one refusal and three successes the message starts
  // with "1 startup item was not turned off, 3 turned off".
  if (FStartupItemsNotRemoved > 0) {
    throw std::runtime_error(
        std::to_string(FStartupItemsNotRemoved) +
        (FStartupItemsNotRemoved == 1 ? " startup item was" : " startup items were") +
        " not turned off, " + std::to_string(FStartupItemsRemoved) +
        " turned off; the first refused: " + FNotRemovedReason);
  }
}

void TtalvoStartupOptimizer3Tool::DoRemoveBegin() {
  // Brings the options up to date before the removal, since removing an item changes and saves its
  // exclusions.
  if (RefreshRequired()) FAdvancedOptions.Refresh();
  if (OnRemoveBegin) OnRemoveBegin(this);
  if (OnRemoveIntf) OnRemoveIntf->ToolBegin(this);
  // Opens an update that DoRemoveEnd closes; code that calls one of the two has to call the other
  // as well.
  ProgramSettings().ChangeTool().BeginUpdate();
}

void TtalvoStartupOptimizer3Tool::DoRemoveItem(TtalvoItemFound* item, bool& /*cancelled*/) {
  FCanceled = FCancelled;
  ++FRemovedInAdvance;
  if (OnRemoveIntf && !FCancelled) {
    bool cancel = FCancelled;
    OnRemoveIntf->ToolProgress(this, FRemovedInAdvance, FSelectedToRemove, "", cancel);
    if (cancel) {
      FCancelled = true;
      FCanceled = true;
    }
  }
  auto* startup = dynamic_cast<TtalvoStartupOptimizerItem*>(item);
  // Items of another type, or without an entry behind them, cannot be turned off and are passed
  // over without counting as a failure.
  if (startup == nullptr || startup->ItemInfo() == nullptr) return;
  // An entry that is already off skips the source and the counters, but still loses its exclusions
  // and gets the disabled status below.
  if (!startup->ItemInfo()->Has(Status::isDisabled)) {
    // A program that cannot be turned off stays listed as it is; the others are still tried.
    try {
      RemoveItemSource(*startup);
    } catch (const std::exception& e) {
      ++FStartupItemsNotRemoved;
      const std::string what = startup->ItemInfo()->FileName() + " (" +
                               startup->ItemInfo()->GetSourceName() + "): " + e.what();
      // Keeps the first refusal for the exception text; the later ones can be read in the log.
      if (FNotRemovedReason.empty()) FNotRemovedReason = what;
      LogLine("Startup Optimizer: not turned off: " + what);
      // Leaves before the exclusions and the status are touched, so the item still shows that the
      // program starts.
      return;
    }
  }
  // A program that is turned off must not stay on the list of those to keep on, or LoadResults
  // would give it the kept-on status again.
  FAdvancedOptions.DeleteItemExclusions(*startup->ItemInfo());
  FAdvancedOptions.Save(true);
  startup->SetStatus(S::sisDisabled);
}

void TtalvoStartupOptimizer3Tool::DoRemoveEnd() {
  if (OnRemoveEnd) OnRemoveEnd(this);
  if (OnRemoveIntf) OnRemoveIntf->ToolEnd(this);
  ProgramSettings().ChangeTool().EndUpdate();
}

void TtalvoStartupOptimizer3Tool::RemoveItemSource(TtalvoStartupOptimizerItem& item) {
  TtalvoStartupItemBase* entry = item.ItemInfo();
  if (entry == nullptr) return;
  // Comes first because it may throw. Then no action is logged, no counter moves and nothing is
  // added to the blacklist.
  entry->Disable();
  ProgramSettings().ChangeTool().LogAction(std::make_shared<TStartupItemRepairedClass>());
  ++FStartupItemsRemoved;
  // Uses the group the item has while it is still listed as a problem. Callers set sisDisabled
  // after this method; done before, the removal would be counted in no group.
  CountInGroup(item.GroupType(), FDangerousItemsRemoved, FUnnecessaryItemsRemoved,
               FUserChoiceItemsRemoved);
  ++RunningRepairedCount;
  if (BlockOnRemove) {
    std::string program;
    // Without a program name that can be taken from the entry's file name, the item is turned off
    // but nothing is blacklisted.
    if (ExtractBlacklistProgram(entry->FileName(), false, program)) AddFileToBlacklist(program);
  }
  ProgramSettings().ChangeTool().DeleteCollectionItem(&FStartupItems, TtalvoVariant(item.Hash()));
}

// ---- User decisions
// ------------------------------------------------------------------------------

void TtalvoStartupOptimizer3Tool::Decide(
    TtalvoStartupOptimizerItem* item, bool synchronize,
    const std::function<void(TtalvoStartupOptimizerItem&)>& decision) {
  // A missing item or entry makes this a call without effect. Decisions may use ItemInfo()
  // unchecked, because the loop below makes the same test for the other items.
  if (item == nullptr || item->ItemInfo() == nullptr) return;
  decision(*item);
  if (!synchronize) return;
  const int64_t id = item->ItemInfo()->BVAItemID();
  for (int32_t i = 0; i < FStartupItems.Count(); ++i) {
    TtalvoStartupOptimizerItem* other = FStartupItems.Items(i);
    if (other == item || other->ItemInfo() == nullptr) continue;
    if (other->ItemInfo()->BVAItemID() == id) decision(*other);
  }
}

void TtalvoStartupOptimizer3Tool::UserTurnItemOff(TtalvoStartupOptimizerItem* item,
                                                  bool synchronize) {
  Decide(item, synchronize, [this](TtalvoStartupOptimizerItem& i) {
    // A failure to turn the program off goes to the caller, unlike in DoRemoveItem. The exclusions
    // and the status of that item then stay unchanged and the options are not saved.
    if (!i.ItemInfo()->Has(Status::isDisabled)) RemoveItemSource(i);
    FAdvancedOptions.DeleteItemExclusions(*i.ItemInfo());
    i.SetStatus(S::sisDisabled);
  });
  // Saves once after all decisions. The test repeats the one in Decide, so that a call without
  // effect does not write the options.
  if (item && item->ItemInfo()) FAdvancedOptions.Save(true);
}

void TtalvoStartupOptimizer3Tool::UserKeepItemOn(TtalvoStartupOptimizerItem* item,
                                                 bool synchronize) {
  Decide(item, synchronize, [this](TtalvoStartupOptimizerItem& i) {
    // The entry is turned on before the exclusion is added; if that fails, no exclusion is left
    // behind for a program that is still off.
    if (i.ItemInfo()->Has(Status::isDisabled)) i.ItemInfo()->Enable();
    // The exclusion is what makes the decision last: CanListStartupItem leaves the program out of
    // later scans.
    FAdvancedOptions.AddExclusion(i.ItemInfo());
    i.SetStatus(S::sisKeptOn);
  });
  if (item && item->ItemInfo()) FAdvancedOptions.Save(true);
}

void TtalvoStartupOptimizer3Tool::UserTurnItemBackOn(TtalvoStartupOptimizerItem* item,
                                                     bool synchronize) {
  Decide(item, synchronize, [](TtalvoStartupOptimizerItem& i) {
    // Touches no exclusion, so there is nothing to save, and a later scan may list the program
    // again.
    if (i.ItemInfo()->Has(Status::isDisabled)) i.ItemInfo()->Enable();
    i.SetStatus(S::sisDefault);
  });
}

void TtalvoStartupOptimizer3Tool::UserRemoveItemFromWhitelist(TtalvoStartupOptimizerItem* item,
                                                              bool synchronize) {
  Decide(item, synchronize, [this](TtalvoStartupOptimizerItem& i) {
    // Changes just the exclusion and the status. Whether the program starts stays as it is.
    FAdvancedOptions.DeleteItemExclusions(*i.ItemInfo());
    i.SetStatus(S::sisDefault);
  });
  if (item && item->ItemInfo()) FAdvancedOptions.Save(true);
}

// ---- Results
// -------------------------------------------------------------------------------------

void TtalvoStartupOptimizer3Tool::LoadResults(TOperationMode mode,
                                              IDBEnumeratorProgress* progress) {
  if (!FXMLDB) {
    FXMLDB = GetFileInfoListObject();
    // Done just when this call obtained the list; a list held since the constructor or a scan is
    // used as it is.
    if (FXMLDB) FXMLDB->PrepareStoredResults(1);
  }
  OperationMode = mode;
  ProgramSettings().ChangeTool().LoadCollection(&FStartupItems, true, progress, nullptr);
  // The counters are rebuilt from the loaded items, so they must start at zero or the numbers of
  // an earlier scan would be added in.
  FDangerousItemsFound = FUnnecessaryItemsFound = FUserChoiceItemsFound = 0;
  FDangerousItemsRemoved = FUnnecessaryItemsRemoved = FUserChoiceItemsRemoved = 0;
  for (int32_t i = 0; i < FStartupItems.Count(); ++i) {
    // Rates the item again before its group is asked for below, as the group depends on the
    // classification set there.
    UpdateLookupInfo(i);
    TtalvoStartupOptimizerItem* item = FStartupItems.Items(i);
    if (item->ItemInfo() != nullptr) {
      const int32_t e = FAdvancedOptions.GetExclusionIndex(*item->ItemInfo());
      if (e >= 0) {
        // An exclusion outranks the stored status: it is either kept on by the user or postponed,
        // and both count as decided.
        item->SetOriginalStatus(FAdvancedOptions.Exclusions().Items(e)->ExclusionType ==
                                        TStartupOptimizerExclusionType::etKeptOn
                                    ? S::sisKeptOn
                                    : S::sisToBeDecidedLater);
      }
    }
    // Counts open problems, so items that are off, kept on or postponed are left out.
    if (item->Status() != S::sisDefault) continue;
    CountInGroup(item->GroupType(), FDangerousItemsFound, FUnnecessaryItemsFound,
                 FUserChoiceItemsFound);
  }
}

void TtalvoStartupOptimizer3Tool::UpdateLookupInfo(int32_t index) {
  // Rates a stored entry from the local list instead of the service, so loading results sends no
  // query. Without the list the item keeps what was loaded.
  if (index < 0 || index >= FStartupItems.Count() || !FXMLDB) return;
  TtalvoStartupOptimizerItem* item = FStartupItems.Items(index);
  TtalvoStartupItemBase* entry = item->ItemInfo();
  if (entry == nullptr) return;
  TFileInfoLookup found;
  TStatusCatType category = TStatusCatType::stUnknown;
  TtalvoFileInfoListHelper::GetFileInfo3(*FXMLDB, entry->FileName(), true, 3, found, category);
  // The ItemID stored here is the number Decide compares to find the other items of the same
  // program.
  entry->UpdateLookupInfo(found.StatusID, found.ItemID, found.StatusName, found.StatusDescription,
                          found.Description, category == TStatusCatType::stDangerous);
  item->SetProgramClassification(category);
  item->ProgramClassificationName = found.StatusName;
}

void TtalvoStartupOptimizer3Tool::SaveResults(IDBEnumeratorProgress* progress) {
  // Has to run before the save, because the custom data written along with the collection comes
  // from FStats.
  UpdateStatisticsData();
  ProgramSettings().ChangeTool().SaveCollection(&FStartupItems, FStats.GetCustomData(), true,
                                                progress);
}

void TtalvoStartupOptimizer3Tool::ClearResults(TOperationMode mode) {
  OperationMode = mode;
  FStartupItems.Clear();
  UpdateStatisticsData();
}

void TtalvoStartupOptimizer3Tool::Details(std::vector<std::string>* strings, bool clearStrings,
                                          bool report) {
  if (strings == nullptr) return;
  if (clearStrings) strings->clear();
  strings->push_back("<B>Startup Program Type</B><IND x=\"300\"><B>" +
                     std::string(report ? "Programs Disabled" : "Programs Found") + "</B><HR>");
  // A report counts what was removed, from the counters; the confirmation counts what is listed
  // now, from the collection.
  const int32_t dangerous =
      report ? FDangerousItemsRemoved
             : FStartupItems.GetItemCountForGroup(static_cast<int32_t>(G::sigDangerous));
  const int32_t unnecessary =
      report ? FUnnecessaryItemsRemoved
             : FStartupItems.GetItemCountForGroup(static_cast<int32_t>(G::sigUnnecessary));
  auto line = [&](const char* image, const char* name, int32_t count) {
    // Zero is blue in both views. From one upwards the colour is green in the report, where the
    // items are dealt with, and red in the confirmation, where they are still open.
    const char* colour = count >= 1 ? (report ? "clGreen" : "clRed") : "clBlue";
    strings->push_back("<IMG src=\"idx:" + std::to_string(DetailImageIndexOf(image)) + "\">&nbsp;" +
                       name + "<IND x=\"300\"><FONT color=\"" + colour + "\">" +
                       std::to_string(count) + "</FONT>");
  };
  line("_LEGEND_DANGEROUS_ICON_WKL", "Dangerous", dangerous);
  line("_LEGEND_UNNECESSARY_ICON_WKL", "Unnecessary", unnecessary);
}

void TtalvoStartupOptimizer3Tool::GetConfirmationDetails(std::vector<std::string>* strings,
                                                         bool clearStrings) {
  Details(strings, clearStrings, false);
}

void TtalvoStartupOptimizer3Tool::GetRepairDetails(std::vector<std::string>* strings,
                                                   bool clearStrings) {
  Details(strings, clearStrings, true);
}

// ---- Progress
// ------------------------------------------------------------------------------------

void TtalvoStartupOptimizer3Tool::DoWorkBegin() {
  if (OnWorkBegin) OnWorkBegin(this);
  if (OnToolProgressIntf) OnToolProgressIntf->ToolBegin(this);
}

void TtalvoStartupOptimizer3Tool::DoWorkProgress(int32_t position, const std::string& text,
                                                 int32_t max) {
  if (OnWorkProgress) OnWorkProgress(this, position, max, text);
  // Once the run is cancelled the interface gets no more progress, so nothing follows the ToolEnd
  // that StopOptimization sends through DoWorkDone.
  if (OnToolProgressIntf && !FCancelled) {
    bool cancel = FCancelled;
    OnToolProgressIntf->ToolProgress(this, position, max, text, cancel);
    if (cancel) FCancelled = true;
    if (FCancelled) StopOptimization();
  }
}

void TtalvoStartupOptimizer3Tool::DoWorkDone() {
  if (OnWorkDone) OnWorkDone(this);
  if (OnToolProgressIntf) OnToolProgressIntf->ToolEnd(this);
}

void TtalvoStartupOptimizer3Tool::PIAClientProgress(double percent) {
  // Maps the percentage onto the first 66 points, so 50 percent shows as 33. After the first area
  // has started, a late call is ignored and cannot move the bar backwards.
  if (FCurrentPosition == 0) DoWorkProgress(RoundHalfEven(percent / 100.0 * 66.0), "", 100);
}

void TtalvoStartupOptimizer3Tool::SetItemPIAInfo(int32_t index, const TPIAInfo& info,
                                                 int32_t tcpPorts, int32_t udpPorts,
                                                 const std::string& scoreDescription) {
  if (index < 0 || index >= FStartupItems.Count()) return;
  TtalvoStartupOptimizerItem* item = FStartupItems.Items(index);
  // The whole record is assigned first and the separate values after it; the other way round, the
  // copy would overwrite them.
  item->PIA = info;
  item->PIA.ScoreDescription = scoreDescription;
  item->PIA.TCPPorts = tcpPorts;
  item->PIA.UDPPorts = udpPorts;
}

// ---- Categories
// ------------------------------------------------------------------------------------

int32_t TtalvoStartupOptimizer3Tool::GetCategoryCount() {
  return FXMLDB ? FXMLDB->GetCategoryCount() : 0;
}

std::string TtalvoStartupOptimizer3Tool::GetCategoryName(const std::string& category) {
  if (!FXMLDB) return "Unknown";
  int32_t id = 0;
  // A text without a number at its start leaves id at 0, so the name for ID 0 is looked up.
  // Trailing characters are ignored: "2x" is read as 2.
  std::from_chars(category.data(), category.data() + category.size(), id);
  return TtalvoFileInfoListHelper::GetStatusValueByID(id, *FXMLDB, TStatusValue::svName);
}

TItemBitmap TtalvoStartupOptimizer3Tool::GetCategoryImage(int32_t index,
                                                          const std::string& number) {
  // Tries three sources in turn: the picture in the list, the unknown icon in the common
  // resources, and an empty bitmap. A failure in one leads to the next, so the caller gets a
  // bitmap in any case.
  if (FXMLDB && index >= 0 && index < GetCategoryCount()) {
    const int32_t id = FXMLDB->GetCategoryIDByIndex(index);
    int32_t width = 0;
    int32_t height = 0;
    std::string data;
    if (id != -1 && FXMLDB->GetCategoryImage(id, number, width, height, data)) {
      if (auto bitmap = TtalvoFileInfoListHelper::CreateBitmapFromData(width, height, data))
        return *bitmap;
    }
  }
  TItemBitmap bitmap;
  if (TResourceModule module = CommonResHandle()) {
    try {
      if (ResourceCache().ResourceNameExists(GetCommonResFileName(), "_LEGEND_UNKNOWN_ICON_BG")) {
        if (auto bytes = module->find("BITMAP", "_LEGEND_UNKNOWN_ICON_BG"))
          ItemBitmapFromBytes(*bytes, bitmap);
      }
    } catch (const std::exception&) {
      // Drops what a failed read may have left half filled, so that the empty bitmap below takes
      // its place.
      bitmap = {};
    }
  }
  if (bitmap.Empty()) bitmap = TItemBitmap{32, 32, {}, kNoTransparentColor};
  return bitmap;
}

// ---- Statistics and credits
// ------------------------------------------------------------------------

int32_t TtalvoStartupOptimizer3Tool::StartupItemsFound() {
  // Items stay in the collection after they are turned off, so they are subtracted. With 10
  // listed, 2 dangerous and 3 unnecessary removed, 5 remain.
  return FStartupItems.Count() - FDangerousItemsRemoved - FUnnecessaryItemsRemoved;
}

void TtalvoStartupOptimizer3Tool::LoadStatistics() {
  int32_t count = 0;
  TDateTime date = 0;
  std::string custom;
  const bool available =
      ProgramSettings().ChangeTool().LoadCollectionStatistics(&FStartupItems, count, date, custom);
  FStats.SetAvailable(available);
  // When nothing is stored, the old values are kept but marked as unavailable, which the generated
  // getters at the end and GetHealthQuotient check first.
  if (available) {
    FStats.SetCount(count);
    FStats.SetRecordDate(date);
    FStats.SetCustomData(custom);
  }
}

void TtalvoStartupOptimizer3Tool::UpdateStatisticsData() {
  FStats.SetAvailable(true);
  // Stores what is still open: 5 found and 2 removed give 3. It has to run again after a removal
  // before the statistics are read or saved.
  FStats.SetDangerousCount(FDangerousItemsFound - FDangerousItemsRemoved);
  FStats.SetUnnecessaryCount(FUnnecessaryItemsFound - FUnnecessaryItemsRemoved);
  FStats.SetUserChoiceCount(FUserChoiceItemsFound - FUserChoiceItemsRemoved);
}

void TtalvoStartupOptimizer3Tool::SaveStatisticsData() {
  // Writes FStats as it stands; without UpdateStatisticsData before it, the custom data may
  // describe an earlier state.
  ProgramSettings().ChangeTool().SaveStatisticsByName(FStartupItems.GetTableName(), Now(),
                                                      StartupItemsFound(), FStats.GetCustomData());
}

int32_t TtalvoStartupOptimizer3Tool::GetDuration(bool /*analizeMode*/, bool /*confirmMode*/,
                                                 bool /*saveUndo*/, bool /*deepMode*/) {
  return 8;
}

std::string TtalvoStartupOptimizer3Tool::ETA() {
  // The four flags have no influence, as GetDuration returns the same number for any of them.
  return GetDurationEstimateText(GetDuration(true, true, true, true));
}

TDateTime TtalvoStartupOptimizer3Tool::ReadCredit(const char* name) {
  return ReadRegistryDateTime(FOptionsKey, name, FStateDefs.GetToolRegRootKey(), false, 0);
}

void TtalvoStartupOptimizer3Tool::WriteCredit(const char* name, TDateTime value) {
  WriteRegistryDateTime(FOptionsKey, name, FStateDefs.GetToolRegRootKey(), false, value);
}

TDateTime TtalvoStartupOptimizer3Tool::GetAutoRepairCredit() {
  return ReadCredit("AutoRepairCredit");
}

void TtalvoStartupOptimizer3Tool::SetAutoRepairCredit(TDateTime value) {
  WriteCredit("AutoRepairCredit", value);
}

TDateTime TtalvoStartupOptimizer3Tool::GetManualRepairCredit() {
  return ReadCredit("ManualRepairCredit");
}

void TtalvoStartupOptimizer3Tool::SetManualRepairCredit(TDateTime value) {
  WriteCredit("ManualRepairCredit", value);
  // A manual repair counts as an automatic one too, so both dates move together here;
  // SetAutoRepairCredit on its own leaves the manual date alone.
  SetAutoRepairCredit(value);
}

TDateTime TtalvoStartupOptimizer3Tool::GetActualRepairCredit() {
  // The later of the two dates counts, whichever kind of repair it was.
  return std::max(GetAutoRepairCredit(), GetManualRepairCredit());
}

TDateTime TtalvoStartupOptimizer3Tool::GetRecommendationCredit() {
  return ReadCredit("RecommendationCredit");
}

void TtalvoStartupOptimizer3Tool::SetRecommendationCredit(TDateTime value) {
  WriteCredit("RecommendationCredit", value);
}

int32_t TtalvoStartupOptimizer3Tool::GetHealthQuotient() {
  const TDateTime credit = GetActualRepairCredit();
  const TDateTime now = Now();
  // A repair date in the future gives 0 without looking at the statistics, and it keeps a negative
  // number of days out of the estimate below.
  if (now < credit) return 0;
  // The difference of two dates is in days and the fraction is cut off, so 10.75 days are
  // estimated as 10.
  int32_t quotient = FStateDefs.LastOptimizationDateScores().Estimate(
      static_cast<int64_t>(std::trunc(now - credit)));
  if (FStats.GetAvailable()) {
    // A dangerous item weighs as much as three unnecessary ones: 4 unnecessary and 2 dangerous
    // give 4 + 3 * 2 = 10. Without statistics, the age of the last repair decides alone.
    quotient += FStateDefs.Ranges.Estimate(FStats.GetUnnecessaryCount() +
                                           3 * static_cast<int64_t>(FStats.GetDangerousCount()));
  }
  return quotient;
}

// Generates one getter per statistics value. Each returns the Empty argument until statistics are
// available, so a new value needs a stand for "none" that callers can tell from a real one.
#define NIMBREL_STAT_READ(Type, Name, Empty)                   \
  Type TtalvoStartupOptimizer3Tool::Get##Name() {              \
    return FStats.GetAvailable() ? FStats.Get##Name() : Empty; \
  }
NIMBREL_STAT_READ(TDateTime, LastQuickAnalysis, 0)
NIMBREL_STAT_READ(TDateTime, LastDeepAnalysis, 0)
NIMBREL_STAT_READ(TDateTime, LastQuickRepair, 0)
NIMBREL_STAT_READ(TDateTime, LastDeepRepair, 0)
NIMBREL_STAT_READ(TOperationMode, LastAnalysisOperationMode, TOperationMode::tomNone)
NIMBREL_STAT_READ(TOperationMode, LastRepairOperationMode, TOperationMode::tomNone)
#undef NIMBREL_STAT_READ

}  // namespace nimbrel
