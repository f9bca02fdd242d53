/*
 * Runs the core of the program: it chooses at start between an update check, a view, a browser
 * page and a toaster, and then steers scans and repairs. Messages put into fCommQueue come back
 * through ProcessMessage to the Handle methods, which often queue the next step instead of calling
 * it. A scan queues one task per check, starts a work thread, and reports through ScanBegin,
 * RunTask, ToolBegin, ToolEnd and ScanEnd; PublishEvent sends each event either to the embedded
 * view or to the page's queue. fScanning keeps a second scan from starting, and Finish stops the
 * threads in a fixed order.
 */
#include "products/nimbrel/talvoNBLTool.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#include "helpers/EventWaitingHelper.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoFileToolVersionHelpers.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoVisitWebsiteHelpers.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "products/nimbrel/NBLCoreStandIns.h"
#include "products/nimbrel/NBLHttp.h"
#include "products/nimbrel/NBLProtocol.h"
#include "products/nimbrel/talvoNBLCommQueueThread.h"
#include "products/nimbrel/talvoNBLResult.h"
#include "products/nimbrel/talvoNBLSettingsTool.h"
#include "products/nimbrel/talvoNBLWorkThread.h"
#include "tools/network/talvoWaveliftToolIntf.h"

namespace nimbrel {

namespace {

bool IsRepair(TtalvoNBLCommType command) {
  return command == TtalvoNBLCommType::nblctOTRepair || command == TtalvoNBLCommType::nblctRepair;
}

// Rounds to the nearest integer, halves to the even neighbour.
int RoundHalfEven(long double value) {
  // fesetround changes the mode for the whole thread, so the caller's mode is saved and put back.
  // Under FE_TONEAREST 2.5 gives 2 and 3.5 gives 4.
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const long double rounded = std::nearbyint(value);
  std::fesetround(saved);
  return static_cast<int>(rounded);
}

// Reads a count without ever throwing: a non-object, a missing key, a value that is no number and
// one that does not fit an int all give 0. So 3.9 reads as 3 and 3000000000 as 0, and callers
// cannot tell a stored 0 from an absent one.
int IntMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    return std::isfinite(d) && std::fabs(d) < 2.0e9 ? static_cast<int>(d) : 0;
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u <= 0x7FFFFFFF ? static_cast<int>(u) : 0;
  }
  auto v = it->get<int64_t>();
  return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int>(v) : 0;
}

// A check's own object: the first of its result object's "data" array (null without one).
nlohmann::json CheckObject(const nlohmann::json& result) {
  if (!result.is_object()) return nullptr;
  auto it = result.find("data");
  if (it == result.end() || !it->is_array() || it->empty()) return nullptr;
  return (*it)[0];
}

// The abbreviated language name Windows gives a locale (LOCALE_SABBREVLANGNAME).
std::string AbbreviatedLanguageName(uint32_t lcid) {
  // A locale that is not listed is reported as ENU, so the result is never empty.
  switch (lcid) {
    case 0x0407:
      return "DEU";
    case 0x0409:
      return "ENU";
    case 0x0809:
      return "ENG";
    case 0x0C09:
      return "ENA";
    case 0x1009:
      return "ENC";
    case 0x040A:
    case 0x0C0A:
      return "ESN";
    case 0x080A:
      return "ESM";
    case 0x040C:
      return "FRA";
    case 0x0C0C:
      return "FRC";
    case 0x0410:
      return "ITA";
    case 0x0411:
      return "JPN";
    case 0x0412:
      return "KOR";
    case 0x0413:
      return "NLD";
    case 0x0415:
      return "PLK";
    case 0x0416:
      return "PTB";
    case 0x0816:
      return "PTG";
    case 0x0419:
      return "RUS";
    case 0x041D:
      return "SVE";
    case 0x041F:
      return "TRK";
    case 0x0404:
      return "CHT";
    case 0x0804:
      return "CHS";
    default:
      return "ENU";
  }
}

}  // namespace

// Cuts a language tag to the part before its first dash, so "en-us" gives "en" and "de" stays as
// it is. Only the exact lower-case "pt-br" keeps its region, as "ptbr"; "pt-pt" becomes "pt".
std::string NBLViewLanguage(const std::string& lang) {
  if (lang == "pt-br") return "ptbr";
  auto dash = lang.find('-');
  return dash == std::string::npos ? lang : lang.substr(0, dash);
}

std::string NBLCheckEndText(const nlohmann::json& result, bool skipped, bool failed) {
  // The order matters when both flags are set: RunTask ends an unfinished check as failed and may
  // pass skipped as well, and such a check reads as failed, just as ToolEnd gives it status 1.
  if (failed) return "failed";
  if (skipped) return "skipped";
  const nlohmann::json own = CheckObject(result);
  const int problems = IntMember(own, "problemCount");
  // A repair says what it took away and what is left of what its analysis found.
  if (own.is_object() && own.contains("repairedCount"))
    return "repaired " + std::to_string(IntMember(own, "repairedCount")) + ", " +
           std::to_string(problems) + " left";
  return "found " + std::to_string(problems) + (problems == 1 ? " problem" : " problems");
}

// Adds the server's port to the query, before any fragment, so that the page can find the server.
// With port 2000, "page?a=1&ServerPort=5#top" is split into the head "page", the pairs and "#top";
// a=1 is kept, the old port is dropped whatever its case, and the result is
// "page?a=1&serverport=2000#top". Port 0 and the pages' default port leave the URL untouched.
std::string NBLLaunchURL(const std::string& url, uint16_t port) {
  constexpr uint16_t kPagesPort = 1086;
  if (port == 0 || port == kPagesPort) return url;
  const size_t hash = url.find('#');
  std::string head = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  const size_t question = head.find('?');
  std::string query;
  if (question != std::string::npos) {
    // The query's own pairs but any serverport, in their order.
    const std::string pairs = head.substr(question + 1);
    head.resize(question);
    size_t at = 0;
    // After the last pair, end equals the size and at becomes one more than it, which ends the
    // loop. Empty pairs, as in "a=1&&b=2", are dropped.
    while (at <= pairs.size()) {
      size_t end = pairs.find('&', at);
      if (end == std::string::npos) end = pairs.size();
      const std::string pair = pairs.substr(at, end - at);
      const std::string name = pair.substr(0, pair.find('='));
      if (!pair.empty() && platform::toLowerAscii(name) != "serverport") {
        query += (query.empty() ? "" : "&") + pair;
      }
      at = end + 1;
    }
  }
  query += (query.empty() ? "" : "&") + std::string("serverport=") + std::to_string(port);
  return head + "?" + query + fragment;
}

std::string NBLCheckEndLine(TtalvoNBLToolType tool, const nlohmann::json& result, bool skipped,
                            bool failed) {
  // A tool whose ordinal lies beyond the title table is logged by its number instead, so the table
  // is not read past its end.
  const auto index = static_cast<size_t>(Ord(tool));
  const auto title = index < kNBLToolTitlesEnglish.size()
                         ? std::string(kNBLToolTitlesEnglish[index])
                         : "Check " + std::to_string(Ord(tool));
  return title + ": ended: " + NBLCheckEndText(result, skipped, failed);
}

// Empty fields are kept because callers go by position: "a++b" gives "a", "" and "b", and an empty
// argument gives one empty field. A trailing plus adds a last empty field.
std::vector<std::string> SplitRunEmbeddedFields(const std::string& argument) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t plus = argument.find('+', start);
    // For the last field plus is npos; the count is then still huge, and substr stops at the end
    // of the text.
    fields.push_back(argument.substr(start, plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return fields;
}

// ---- The toaster tool's view of the core ---------------------------------------------------

class TNBLTool::TVKTAdapter final : public IVKTToasterIntf {
 public:
  explicit TVKTAdapter(TNBLTool& core) : core_(core) {}
  std::string GetToasterId() override { return core_.Settings().GetToasterId(); }
  std::string GetAppVersion() override { return NBLProgramVersion(); }
  TDateTime GetFirstRun() override { return core_.Settings().GetFirstRun(); }
  std::string GetLocaleName() override {
    return AbbreviatedLanguageName(platform::Machine::current()->state().locale);
  }
  uint8_t GetScanType() override { return 0; }
  TDateTime GetLastShown() override { return 0.0; }
  std::string GetProductId() override { return std::string(kNBLToasterProductId); }
  void ShowToaster(const std::string& page, int width, int height) override {
    // ShowToasterWindow passes on only the core and the size, so the page must be in
    // fToasterMessage before the call.
    core_.fToasterMessage = page;
    core_.ShowToasterWindow(width, height);
  }
  void CloseToaster() override { core_.Shutdown(); }

 private:
  TNBLTool& core_;
};

std::string NBLProgramVersion() {
  return TtalvoFileToolVersionHelpers::GetFileVersionStr(ExeFolder() + "Nimbrel.exe");
}

// ---- Construction and shutdown ---------------------------------------------------------

TNBLTool::TNBLTool(INBLProgressIntf* progIntf, IBITSProgressIntf* bitsIntf,
                   std::vector<std::string> arguments, TNBLToolServices services)
    : fArguments(std::move(arguments)),
      fServices(std::move(services)),
      fAlive(std::make_shared<std::atomic<bool>>(true)) {
  fProgIntf = progIntf;
  fBitsIntf = bitsIntf;
  // The destructor does not run for an object whose constructor throws, so the catch block has to
  // call Finish itself. Finish checks its pointers for null because Construct may have stopped at
  // any step.
  try {
    Construct();
  } catch (...) {
    // A start that fails half-way must not leave a thread waiting for a message that never
    // comes: everything started so far is stopped before the exception goes on.
    Finish();
    throw;
  }
}

void TNBLTool::Construct() {
  fLaunchType = TtalvoNBLLaunchType::nblltEmbedded;
  fVKTIntf = std::make_unique<TVKTAdapter>(*this);

  // The queues exist before any event wait can put into them.
  fCommQueue = std::make_unique<TNBLJsonQueue>();
  fTaskQueue = std::make_unique<TNBLJsonQueue>();
  fPubQueue = std::make_unique<TNBLJsonQueue>();
  fServerCommQueue = std::make_unique<TNBLJsonQueue>();

  // The callbacks run on the waits' threads: they only put into the main queue or ask the owner
  // to close (a posted message).
  fLaunchEventHandle = RegisterWaitOnNamedEvent(
      kNBLLaunchEventName, false, this,
      [this](void*, bool) { PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctLaunch))); });
  fToasterEventHandle = RegisterWaitOnNamedEvent(
      kNBLToasterEventName, false, this,
      [this](void*, bool) { PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctToaster))); });
  fCloseEventHandle = RegisterWaitOnNamedEvent(kNBLCloseEventName, false, this,
                                               [this](void*, bool) { Shutdown(); });

  fDynPath = CommonDataFolder() + "NBL\\";
  platform::createDirectories(fDynPath);

  fToolFactory = fServices.makeToolFactory ? fServices.makeToolFactory() : MakeStandInToolFactory();
  fCommQueueThread = std::make_unique<TNBLCommQueueThread>(this, false);
  fCommThread = fServices.makeServerThread ? fServices.makeServerThread(*this)
                                           : MakeStandInServerThread(*this);
  if (fCommThread) fCommThread->Start();

  // The nested braces make an object with one member, "results", holding an empty array. ToolEnd
  // appends to that array, so the member must exist before the first check ends.
  fResults = {{"results", nlohmann::json::array()}};
  fToolStatus = nlohmann::json::array();

  fUpdateHelper =
      fServices.makeUpdateHelper ? fServices.makeUpdateHelper() : MakeStandInUpdateHelper();
  fPageTasks = fServices.makePageTasks ? fServices.makePageTasks() : MakeStandInPageTasks();
  fToasterWindows =
      fServices.makeToasterWindows ? fServices.makeToasterWindows() : MakeStandInToasterWindows();

  // This test has to come before SetFirstRun below, which stores a time and would make every start
  // look like a later one. The tasks are therefore created only while no first-run time is stored.
  if (Settings().GetFirstRun() == 0.0) {
    fPageTasks->CreateFirstRunTasks();
  }
  Settings().SetFirstRun();

  fPageTasks->WritePageLibraries(fDynPath);

  // When the update check is queued, the command line is not forgotten: HandleCheckUpdate,
  // DownloadComplete or HandleInstallUpdate calls HandleCommandLine once the update route ends
  // without an installer having started.
  if (ShouldCheckForUpdate()) {
    PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctCheckUpdate)));
  } else {
    HandleCommandLine();
  }
}

TNBLTool::~TNBLTool() { Finish(); }

void TNBLTool::Finish() {
  // The flag makes a second call harmless, so the destructor can call Finish without knowing
  // whether the shutdown has already been done.
  if (fFinished) return;
  fFinished = true;
  // Calls that ServerCommDone has posted but the main loop has not yet run test this flag, and do
  // nothing from here on.
  fAlive->store(false);
  // No event callback may put into a queue once the queues go: the waits end first.
  UnregisterWaitOnNamedEvent(fLaunchEventHandle);
  UnregisterWaitOnNamedEvent(fToasterEventHandle);
  UnregisterWaitOnNamedEvent(fCloseEventHandle);
  fLaunchEventHandle = fToasterEventHandle = fCloseEventHandle = 0;

  if (fToasterWindows) fToasterWindows->Release();
  fToasterWindows.reset();

  // From here the forwarding methods, such as Shutdown and SetToolProgress, find no receiver and
  // do nothing, so threads that are still ending cannot reach the owner through them.
  fProgIntf = nullptr;
  fBitsIntf = nullptr;

  // A scan or a post still running is asked to terminate before anything is waited for: the
  // waits below run other threads' synchronized calls, and a scan step must not start then.
  std::vector<std::unique_ptr<TNBLCoreThread>> others = std::move(fRetiredThreads);
  if (fWorkThread) others.push_back(std::move(fWorkThread));
  if (fServerCommThread) others.push_back(std::move(fServerCommThread));
  for (auto& thread : others) thread->Terminate();

  // Each thread's end message goes first, so a thread waiting in its queue wakes and ends.
  if (fCommQueueThread) {
    if (fCommQueue) fCommQueue->Put(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctComplete)));
    fCommQueueThread->TerminateAndWait();
    fCommQueueThread.reset();
  }

  if (fCommThread) {
    if (fPubQueue) fPubQueue->Put(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctComplete)));
    fCommThread->Stop();
    fCommThread.reset();
  }

  if (fTaskQueue) fTaskQueue->Put(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctComplete)));
  if (fServerCommQueue) {
    fServerCommQueue->Put(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctComplete)));
  }
  for (auto& thread : others) thread->WaitFor();
  others.clear();

  fUpdateHelper.reset();
  fToolFactory.reset();
  // The internet-speed check's probes run in the background across scans; they end with the core.
  StopWaveliftMeasurements();

  if (fPageTasks) fPageTasks->ClearHomeFolder(fDynPath);
}

IVKTToasterIntf& TNBLTool::VKTIntf() { return *fVKTIntf; }

INBLSettingsIntf& TNBLTool::Settings() { return TNBLSettingsTool::Instance(); }

void TNBLTool::ReapFinishedThreads() {
  // Only threads that have finished are joined and erased, so this does not hold up the caller on
  // running work. The others stay in the list for a later call or for Finish.
  std::erase_if(fRetiredThreads, [](const std::unique_ptr<TNBLCoreThread>& thread) {
    if (!thread->Finished()) return false;
    thread->WaitFor();
    return true;
  });
}

// ---- Queues ------------------------------------------------------------------------------

std::optional<TNBLMessage> TNBLTool::TakeMessage() {
  return fCommQueue ? fCommQueue->Take(true, true) : std::nullopt;
}
void TNBLTool::PutMessage(const TNBLMessage& msg) {
  if (fCommQueue) fCommQueue->Put(msg);
}
std::optional<TNBLMessage> TNBLTool::TakeTask() {
  return fTaskQueue ? fTaskQueue->Take(true, true) : std::nullopt;
}
void TNBLTool::PutTask(const TNBLMessage& task) {
  if (fTaskQueue) fTaskQueue->Put(task);
}
std::optional<TNBLMessage> TNBLTool::TakeEvent() {
  return fPubQueue ? fPubQueue->Take(true, true) : std::nullopt;
}
std::optional<TNBLMessage> TNBLTool::TakeRequest() {
  return fServerCommQueue ? fServerCommQueue->Take(true, true) : std::nullopt;
}
void TNBLTool::PutRequest(const TNBLMessage& msg) {
  if (fServerCommQueue) fServerCommQueue->Put(msg);
}

std::vector<TNBLMessage> TNBLTool::DrainMessages() {
  std::vector<TNBLMessage> out;
  while (auto m = fCommQueue->Take(true, false)) out.push_back(std::move(*m));
  return out;
}

std::vector<TNBLMessage> TNBLTool::DrainEvents() {
  std::vector<TNBLMessage> out;
  while (auto m = fPubQueue->Take(true, false)) out.push_back(std::move(*m));
  return out;
}

// ---- Dispatch and event route ----------------------------------------------------------

void TNBLTool::ProcessMessage(const TNBLMessage& msg) {
  // One failing message must not end the loop that delivers messages, so a standard exception is
  // logged here and the next message can be handled.
  try {
    ProcessCommMessage(msg);
  } catch (const std::exception& e) {
    LogLine(std::string("A core message failed: ") + e.what());
  }
}

void TNBLTool::ProcessCommMessage(const TNBLMessage& msg) {
  auto type = NBLMessageType(msg);
  if (!type) return;
  switch (*type) {
    case Ord(TtalvoNBLCommType::nblctInit):
      HandleInit();
      break;
    case Ord(TtalvoNBLCommType::nblctToaster):
      HandleToaster();
      break;
    case Ord(TtalvoNBLCommType::nblctLaunch):
      HandleLaunch();
      break;
    case Ord(TtalvoNBLCommType::nblctCheckUpdate):
      HandleCheckUpdate();
      break;
    case Ord(TtalvoNBLCommType::nblctDownloadUpdate):
      HandleDownloadUpdate();
      break;
    case Ord(TtalvoNBLCommType::nblctInstallUpdate):
      HandleInstallUpdate();
      break;
    default:
      break;  // no handler
  }
}

bool TNBLTool::ShowsEmbeddedView() {
  // Decides where events go and whether HandleInit may start a scan. The embeddedview setting is
  // enough in an embedded launch; without it the program's own view counts only while no page is
  // connected, and a web or toaster launch never counts.
  if (fLaunchType != TtalvoNBLLaunchType::nblltEmbedded) return false;
  if (Settings().GetEmbeddedView()) return true;
  // The own view stands in for a browser page only while no page is connected to the server.
  return fOwnView && !(fCommThread && fCommThread->GetViewCount() >= 1);
}

void TNBLTool::PublishEvent(const TNBLMessage& event) {
  // An event takes exactly one of the two routes. If the embedded view is the target but fProgIntf
  // is already null, SendToView drops the event; it is not queued for a page instead.
  if (ShowsEmbeddedView()) {
    SendToView(event);
  } else if (fPubQueue) {
    fPubQueue->Put(event);
  }
}

void TNBLTool::SendToView(const nlohmann::json& msg) {
  if (ShowsEmbeddedView() && fProgIntf != nullptr) {
    fProgIntf->SendToView(msg);
  }
}

// ---- Command line ------------------------------------------------------------------------

bool TNBLTool::ShouldCheckForUpdate() {
  // Besides answering, this stores the fields of a /runembedded start, so it must run before
  // HandleCheckUpdate and HandleCommandLine read the settings. Only /toaster skips the check; an
  // unknown switch does not. The argument "d+p+c+k+de+1" stores department d, partner p, channel
  // c, campaign k, language de and ips true, while "d+p+c+k" gives language en and ips false.
  if (fArguments.empty()) return true;
  const std::string& first = fArguments[0];
  if (platform::iequals(first, "/toaster")) return false;
  if (platform::iequals(first, "/runembedded")) {
    auto fields = SplitRunEmbeddedFields(fArguments.size() > 1 ? fArguments[1] : "");
    if (fArguments.size() > 1 && fields.size() >= 4) {
      INBLSettingsIntf& settings = Settings();
      settings.SetDepartment(fields[0]);
      settings.SetPartner(fields[1]);
      settings.SetChannel(fields[2]);
      settings.SetCampaign(fields[3]);
      settings.SetLang(fields.size() < 5 ? std::string("en") : fields[4]);
      bool ips = false;
      // The sixth field is read only when there are exactly six; with seven, ips is false.
      if (fields.size() == 6) {
        char* end = nullptr;
        const std::string& text = fields[5];
        long value = std::strtol(text.c_str(), &end, 10);
        // The whole field has to be a number, so "1x" counts as 0 and ips stays false.
        if (text.empty() || end == nullptr || *end != '\0') value = 0;
        ips = value == 1;
      }
      settings.SetIps(ips);
      settings.SetEmbeddedView(true);
    }
  }
  return true;
}

void TNBLTool::HandleCommandLine() {
  if (fArguments.empty()) {
    // The program's own view, which runs the scan whatever embeddedview says.
    fLaunchType = TtalvoNBLLaunchType::nblltEmbedded;
    fOwnView = true;
    ShowView();
    return;
  }
  const std::string& first = fArguments[0];
  if (platform::iequals(first, "/launch")) {
    if (Settings().GetEmbeddedView()) {
      fLaunchType = TtalvoNBLLaunchType::nblltEmbedded;
      ShowView();
    } else {
      // The launch type is set before the message is queued because HandleLaunch reads it: with
      // nblltWeb it passes over the embedded branch and goes on to the browser page.
      fLaunchType = TtalvoNBLLaunchType::nblltWeb;
      PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctLaunch)));
    }
  } else if (platform::iequals(first, "/toaster")) {
    fLaunchType = TtalvoNBLLaunchType::nblltToaster;
    PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctToaster)));
  } else if (platform::iequals(first, "/runembedded")) {
    // This repeats the test under which ShouldCheckForUpdate stored the fields. A start that fails
    // it has stored nothing, and it shows no view either.
    auto fields = SplitRunEmbeddedFields(fArguments.size() > 1 ? fArguments[1] : "");
    if (fArguments.size() < 2 || fields.size() < 4) {
      LogLine("Start without pages: /runembedded needs four fields");
      return;
    }
    // The fields were stored by ShouldCheckForUpdate, which runs first at every such start.
    fLaunchType = TtalvoNBLLaunchType::nblltEmbedded;
    ShowView();
  } else {
    // An unknown switch shows nothing; a later start's hand-over (message 9923) launches.
    LogLine("Start without pages: unknown switch");
  }
}

// ---- Handlers ----------------------------------------------------------------------------

void TNBLTool::HandleInit() {
  // For a browser page this does nothing; only an embedded view has the scan queued from here.
  if (ShowsEmbeddedView()) {
    QueueToolTasks();
  }
}

void TNBLTool::HandleToaster() {
  const TDateTime dismissed = Settings().GetDismissed();
  // Counts whole days since the dismissal, with fabs also covering a clock that was set back. The
  // tiny addition keeps an exact two days, held as 1.9999999999, from being cut to 1. As the test
  // below is greater than 1, 1.9 days still closes the program and 2.0 days shows the toaster; a
  // dismissed time of 0 means none is stored.
  const double days = std::trunc(std::fabs(Now() - dismissed) + 1e-9);
  if (dismissed == 0.0 || days > 1.0) {
    switch (Settings().GetToasterState()) {
      case Ord(TtalvoToasterState::nblmtsInit):
        ShowToasterWindow(200, 150);
        break;
      case Ord(TtalvoToasterState::nblmtsStandard):
        RunVKTToaster();
        break;
      default:
        break;
    }
  } else {
    Shutdown();
  }
}

void TNBLTool::ShowFallbackView(const char* reason) {
  LogLine(std::string(reason) + "; the program's own view is shown instead");
  // That view runs the scan as the embedded view does, whatever the setting says.
  fLaunchType = TtalvoNBLLaunchType::nblltEmbedded;
  fOwnView = true;
  ShowView();
}

void TNBLTool::HandleLaunch() {
  // A web scan whose page is no longer connected is let through, so that the page can be opened
  // again further down while the scan goes on.
  if (fScanning && (fLaunchType != TtalvoNBLLaunchType::nblltWeb ||
                    (fCommThread && fCommThread->GetViewCount() >= 1))) {
    // The scan's view or page is open: neither a second view nor a restart of the page.
    LogLine("Launch during a scan: the open view goes on with the scan");
    return;
  }
  // A web launch is left out here on purpose of the launch type alone: it stays in the browser
  // even when embeddedview is set. A launch from the toaster turns into an embedded one if the
  // setting asks for it.
  if ((fLaunchType == TtalvoNBLLaunchType::nblltToaster ||
       fLaunchType == TtalvoNBLLaunchType::nblltEmbedded) &&
      Settings().GetEmbeddedView()) {
    fLaunchType = TtalvoNBLLaunchType::nblltEmbedded;
    ShowView();
    return;
  }
  // With no page connected a new one is opened; with at least one connected, that page is told to
  // restart its scan instead of a second one being opened.
  const int views = fCommThread ? fCommThread->GetViewCount() : 0;
  if (views < 1) {
    fQueryString = Settings().GetQueryStr();
    if (IsWebURL(fQueryString)) {
      // The page finds the local server on the port the URL names (1086 without it).
      const std::string url = NBLLaunchURL(fQueryString, fCommThread ? fCommThread->Port() : 0);
      if (fServices.openUrl) {
        fServices.openUrl(url);
      } else {
        TtalvoVisitWebsiteHelper::VisitWebSiteEx(url);
      }
    } else {
      // Opening nothing would leave a process without a window that takes every later start.
      ShowFallbackView("No scan page to open in the browser");
    }
    return;
  }
  PublishEvent(MakeRestartScan());
}

void TNBLTool::HandleCheckUpdate() {
  if (fProgIntf == nullptr) return;
  const std::string version = fProgIntf->GetAppVersion();
  const std::string brand = GetBrandString();
  const std::string lang = Settings().GetLang();
  // The helper is handed this string to fill and HandleDownloadUpdate reads it later, so an
  // address from an earlier check must not remain.
  fUpdateURL.clear();
  const std::string checkURL = NBLServiceURL(kNBLUpdateServicePath);
  bool available =
      fUpdateHelper && fUpdateHelper->IsUpdateAvailable(checkURL, std::string(kNBLUpdateProductId),
                                                        brand, version, lang, false, fUpdateURL);
  if (available) {
    PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctDownloadUpdate)));
  } else {
    HandleCommandLine();
  }
}

void TNBLTool::HandleDownloadUpdate() {
  if (!fUpdateHelper) return;
  std::string folder = GetTempFolder() + "talvowebupdate\\";
  platform::createDirectories(folder);
  // The core passes itself as the progress receiver: the download goes on to report to
  // DownloadStarted, DownloadProgress and DownloadComplete, and the last of these decides what
  // follows.
  fUpdateHelper->GetAvailableUpdate(fUpdateURL, folder + "NBLInst.tmp", "NBL Update", this);
}

void TNBLTool::HandleInstallUpdate() {
  if (fUpdateHelper && fUpdateHelper->LaunchUpdate(fDownloadedFile)) {
    Shutdown();
    return;
  }
  // The installer did not start: the program goes on as if no update had been found.
  LogLine("The downloaded update could not be started");
  HandleCommandLine();
}

void TNBLTool::ShowToasterWindow(int width, int height) {
  if (fToasterWindows) fToasterWindows->ShowToasterWindow(*this, width, height);
}

void TNBLTool::RunVKTToaster() {
  if (fToasterWindows) fToasterWindows->RunVKTToaster(*fVKTIntf);
}

// Joins the five stored fields in the order in which /runembedded takes them, for instance
// "d+p+c+k+de". Empty settings leave their place empty, so the positions hold.
std::string TNBLTool::GetBrandString() {
  INBLSettingsIntf& s = Settings();
  return s.GetDepartment() + "+" + s.GetPartner() + "+" + s.GetChannel() + "+" + s.GetCampaign() +
         "+" + s.GetLang();
}

std::string TNBLTool::ResultServiceURL() const { return NBLResultServiceURL(); }

// ---- IBITSProgressIntf -------------------------------------------------------------------

void TNBLTool::DownloadStarted() {
  if (fBitsIntf) fBitsIntf->DownloadStarted();
}

void TNBLTool::DownloadProgress(const std::string& msg, bool& cancel, int64_t transferred,
                                int64_t total) {
  if (fBitsIntf) fBitsIntf->DownloadProgress(msg, cancel, transferred, total);
}

void TNBLTool::DownloadComplete(int& exitCode, const std::string& msg) {
  if (fBitsIntf) fBitsIntf->DownloadComplete(exitCode, msg);
  // Pending main-loop calls run inside this line, so other handlers may have changed the core's
  // state before the downloaded file is looked up.
  platform::mainLoop().processPending();
  // The path is kept in a member because HandleInstallUpdate runs later, from the queued message,
  // and needs it then.
  fDownloadedFile = fUpdateHelper ? fUpdateHelper->DownloadedFile() : std::string();
  if (!fDownloadedFile.empty() && platform::fileExists(fDownloadedFile)) {
    PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctInstallUpdate)));
  } else {
    // A failed download must not leave the program without pages: go on without the update.
    LogLine("The update download produced no file");
    HandleCommandLine();
  }
}

// ---- INBLToaterIntf ------------------------------------------------------------------------

void TNBLTool::DismissToaster(bool silent) {
  // A silent dismissal stores no time, so HandleToaster does not hold back the next toaster
  // because of it.
  if (!silent) Settings().SetDismissed();
  Shutdown();
}

void TNBLTool::LaunchFromToaster() {
  // Launching counts as a dismissal too. The launch type stays as it was, which lets HandleLaunch
  // switch to the embedded view when that is set.
  Settings().SetDismissed();
  PutMessage(MakeCoreMessage(Ord(TtalvoNBLCommType::nblctLaunch)));
}

TtalvoToasterState TNBLTool::GetToasterState() {
  // A stored number that matches no state is treated as the standard state.
  auto state = ToasterStateFromOrdinal(Settings().GetToasterState());
  return state.value_or(TtalvoToasterState::nblmtsStandard);
}

// ---- INBLServerCommQueueIntf -------------------------------------------------------------

void TNBLTool::ProcessAnswer(const TNBLMessage& answer) {
  // Type 2 is the type ScanEnd gives the request that carries the results; other answers are
  // ignored.
  if (NBLMessageType(answer) == 2) ResultsPosted();
}

void TNBLTool::ServerCommDone(const std::string& /*errorText*/) {
  auto& loop = platform::mainLoop();
  if (loop.isMainThread()) {
    ResultsPosted();
    return;
  }
  // The call may come from another thread, and the core may be gone by the time the main loop runs
  // the posted function. The function therefore holds only a weak reference to the flag, and
  // touches this only if the flag still exists and is true.
  std::weak_ptr<std::atomic<bool>> alive = fAlive;
  loop.post([this, alive] {
    auto flag = alive.lock();
    if (flag && flag->load()) ResultsPosted();
  });
}

// ---- INBLProgressIntf --------------------------------------------------------------------

void TNBLTool::ShowView() {
  if (fProgIntf) fProgIntf->ShowView();
}
void TNBLTool::RequestClose() {
  if (fProgIntf) fProgIntf->RequestClose();
}
void TNBLTool::SetToolProgress(TtalvoNBLToolType toolID, int position, int total) {
  if (fProgIntf) fProgIntf->SetToolProgress(toolID, position, total);
}
void TNBLTool::Shutdown() {
  if (fProgIntf) fProgIntf->Shutdown();
}
void TNBLTool::ResultsPosted() {
  if (fProgIntf) fProgIntf->ResultsPosted();
}

bool TNBLTool::IsCancelled() {
  // fSkip ends only the current check, since ToolBegin clears it for the next one, while the
  // owner's answer covers the scan as a whole. A running check sees both in the same way.
  if (fSkip) return true;
  return fProgIntf != nullptr && fProgIntf->IsCancelled();
}

void TNBLTool::DismissPermanently() {
  if (fPageTasks) fPageTasks->DeleteSecondTask();
  Shutdown();
}

// ---- The scan ----------------------------------------------------------------------------

void TNBLTool::QueueToolTasks() {
  // The test comes before the tasks are queued, because StartWorkThread would refuse the second
  // scan only after its tasks had been mixed with those of the running one.
  if (fScanning) {
    LogLine("A scan is running: the request for another scan is not followed");
    return;
  }
  for (TtalvoNBLToolType tool : kNBLScanList) PutTask(MakeScanTask(NBLToolTitle(tool), Ord(tool)));
  // The closing task goes in last and is not counted in the number passed below, so progress is
  // shared among the real checks alone.
  PutTask(MakeScanTask("complete", Ord(TtalvoNBLToolType::nblttComplete)));
  StartWorkThread(TtalvoNBLCommType::nblctAnalyze, static_cast<int>(kNBLScanList.size()));
}

void TNBLTool::StartWorkThread(TtalvoNBLCommType command, int taskCount) {
  if (fScanning) {
    LogLine("A scan is running: no second work thread is started");
    return;
  }
  // Set before the thread starts, so that a request arriving during the start is already refused.
  // ScanEnd clears it.
  fScanning = true;
  fCommType = command;
  fTaskCount = taskCount;
  ReapFinishedThreads();
  if (fWorkThread) {
    // ScanEnd clears fScanning before the old thread has necessarily finished. A finished thread
    // is joined at once; a running one is moved to fRetiredThreads, so that its object lives on
    // and the caller need not wait.
    if (fWorkThread->Finished()) {
      fWorkThread->WaitFor();
    } else {
      fRetiredThreads.push_back(std::move(fWorkThread));
    }
    fWorkThread.reset();
  }
  fWorkThread = std::make_unique<TNBLWorkThread>(this, true);
  fWorkThread->Start();
}

void TNBLTool::ScanBegin() {
  // ToolBegin adds one before a check reports progress, so the first check gets index 0.
  fToolIndex = -1;
  fToolDelta = 100.0L;
  fSkip = false;
  fToolStatus = nlohmann::json::array();
  if (IsRepair(fCommType)) {
    // A repair counts every check as two steps, so each step is worth half of the check's own bar
    // and the task count doubles. With 8 checks, fDelta is 12.5 for an analysis and 100 / 16 =
    // 6.25 for a repair.
    fToolDelta = 50.0L;
    fTaskCount = 2 * fTaskCount;
  }
  // The test keeps an empty task list from dividing by zero.
  fDelta = fTaskCount < 1 ? 100.0L : 100.0L / static_cast<long double>(fTaskCount);
  PublishEvent(MakeScanBegin(IsRepair(fCommType), fOfferURL));
}

void TNBLTool::RunTask(const TNBLMessage& task) {
  // Nothing a check does may leave here: the scan goes on with the next task.
  try {
    std::string title;
    if (task.is_object()) {
      auto it = task.find("title");
      if (it != task.end() && it->is_string()) title = it->get<std::string>();
    }
    auto type = NBLMessageType(task);
    auto tool = type ? NBLToolTypeFromOrdinal(*type) : std::nullopt;
    // The closing task and unknown types end here without a runner, and so without any ToolBegin
    // or ToolEnd.
    if (!tool || *tool == TtalvoNBLToolType::nblttComplete || !fToolFactory) return;
    // Cleared first, so that a true value after the run can only come from this runner's own
    // ToolBegin.
    fToolOpen = false;
    try {
      // The runner is destroyed at the end of this inner block, before fToolOpen is tested, so a
      // ToolEnd sent during its clean-up still counts.
      std::unique_ptr<INBLCheckRunner> runner = fToolFactory->GetToolThread(*this, *tool, title);
      if (!runner) return;
      if (fCommType == TtalvoNBLCommType::nblctAnalyze) {
        runner->DoAnalyze();
      } else if (fCommType == TtalvoNBLCommType::nblctRepair) {
        runner->DoRepair();
      }
    } catch (const std::exception& e) {
      LogLine(std::string("A check ended with an error: ") + e.what());
    } catch (...) {
      LogLine("A check ended with an unknown error");
    }
    if (fToolOpen) {
      // The runner began the check but did not end it: it ends here, as failed.
      LogLine("A check that began did not end; it counts as failed");
      // The empty object makes the counts in the event 0, and the failed flag keeps it out of
      // fResults.
      ToolEnd(fTool, nlohmann::json::object(), IsCancelled(), true);
    }
  } catch (...) {
    LogLine("A scan task could not be run");
  }
}

void TNBLTool::ToolBegin(TtalvoNBLToolType toolID, const std::string& toolName) {
  // A skip asked for during the previous check must not carry over to this one.
  fSkip = false;
  fToolOpen = true;
  ++fToolIndex;
  fRepairIndex = 0;
  fPosition = 0;
  fTool = toolID;
  if (fProgIntf) fProgIntf->ToolBegin(toolID, toolName);
  PublishEvent(MakeToolBegin(IsRepair(fCommType), toolName, Ord(toolID)));
}

void TNBLTool::SetOverallProgress(int position, int total) {
  if (fProgIntf == nullptr) return;
  if (total <= 0) return;  // no fraction to report
  long double f = static_cast<long double>(position) / static_cast<long double>(total);
  if (f < 0.0L) f = 0.0L;
  if (f > 1.0L) f = 1.0L;
  const bool repair = IsRepair(fCommType);
  // The finished checks plus the current fraction give the overall figure. At index 2 with fDelta
  // 12.5 and position 1 of 2, this is 25 + 6.25 = 31.25, reported as 31; the check's own bar, with
  // fToolDelta 100 and fRepairIndex 0, stands at 50.
  int overall = RoundHalfEven(static_cast<long double>(fToolIndex) * fDelta + fDelta * f);
  // Before the first ToolBegin the index is -1 and the sum can be negative, so the result is held
  // within 0 to 100.
  overall = std::clamp(overall, 0, 100);
  fProgIntf->SetOverallProgress(overall, 100);
  PublishEvent(MakeScanProgress(repair, overall));
  int tool = RoundHalfEven(static_cast<long double>(fRepairIndex) * fToolDelta + fToolDelta * f);
  tool = std::clamp(tool, 0, 100);
  fProgIntf->SetToolProgress(fTool, tool, 100);
  // The owner is told each value, but the check's event is published only when it rises, so
  // repeated or falling values cause no further messages. ToolBegin resets fPosition for the next
  // check.
  if (tool > fPosition) {
    fPosition = tool;
    PublishEvent(MakeToolProgress(repair, tool, Ord(fTool)));
  }
}

void TNBLTool::ToolEnd(TtalvoNBLToolType toolID, const nlohmann::json& data, bool skipped,
                       bool failed) {
  fToolOpen = false;
  // Failed outweighs skipped. Every ended check adds a status but only those with status 0 add a
  // result, so statuses 0, 2, 0 go with two results, and the second result belongs to the third
  // check.
  const int status = failed ? 1 : (skipped ? 2 : 0);
  fToolStatus.push_back(status);
  if (status == 0) fResults["results"].push_back(data);
  if (fProgIntf) fProgIntf->ToolEnd(toolID, nlohmann::json(), skipped, failed);
  // Without a "data" array this is null, and IntMember then gives 0 for each of the three figures.
  const nlohmann::json first = CheckObject(data);
  PublishEvent(MakeToolEnd(IsRepair(fCommType), Ord(toolID), IntMember(first, "problemCount"),
                           IntMember(first, "securityQuotient"), IntMember(first, "healthQuotient"),
                           skipped, failed));
  LogLine(NBLCheckEndLine(toolID, data, skipped, failed));
}

void TNBLTool::ScanEnd() {
  // Cleared before the event goes out, so that a new scan requested in answer to it is not refused
  // as still running.
  fScanning = false;
  LogLine(IsRepair(fCommType) ? "The repair ended" : "The scan ended");
  PublishEvent(MakeScanEnd(IsRepair(fCommType)));
  // A cancelled scan posts nothing and leaves the toaster state alone; it only asks the owner to
  // close.
  if (IsCancelled()) {
    RequestClose();
    return;
  }
  // The results go in as JSON text inside the message, the statuses as a plain array. Both
  // requests are queued before the posting thread is created, so it finds them waiting when it
  // starts.
  PutRequest({{"type", 2}, {"Result", fResults.dump()}, {"Status", fToolStatus}});
  PutRequest(MakeCoreMessage(0));
  ReapFinishedThreads();
  // The previous posting thread is handled like an old work thread in StartWorkThread: joined if
  // finished, otherwise kept in fRetiredThreads.
  if (fServerCommThread) {
    if (fServerCommThread->Finished()) {
      fServerCommThread->WaitFor();
    } else {
      fRetiredThreads.push_back(std::move(fServerCommThread));
    }
    fServerCommThread.reset();
  }
  fServerCommThread = std::make_unique<TNBLServerCommThread>(
      this, true, ResultServiceURL(),
      fServices.postRequest ? fServices.postRequest : TNBLPostRequestFn(StandInPostRequest));
  fServerCommThread->Start();
  // After this, a toaster start takes the RunVKTToaster branch in HandleToaster and no longer the
  // 200 by 150 window.
  Settings().SetToasterState(Ord(TtalvoToasterState::nblmtsStandard));
}

}  // namespace nimbrel
