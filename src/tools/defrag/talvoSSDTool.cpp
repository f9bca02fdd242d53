/*
 * Finds the solid-state drives and runs TRIM on one of them through an engine that is called by
 * ordinal and answers through callback interfaces. The tool starts a scan or TRIM thread; the
 * thread passes itself to the engine, keeps copies of what it is told and relays it to the tool,
 * which forwards it to a single current listener. When a thread ends, an event posted to the main
 * loop frees it and completes the operation, so the main loop has to keep running. A synchronous
 * scan skips the thread and lets the engine call the tool directly. Windows' own TRIM setting is
 * switched here too.
 */
#include "tools/defrag/talvoSSDTool.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <pugixml.hpp>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoSystemTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

using dunmere::HRESULT;
using dunmere::S_OK;

// The ordinal selects the engine's function, and CallEngine also picks its fallback text by it.
constexpr int32_t kOrdinalScanSSD = 5;
constexpr int32_t kOrdinalTrimSSD = 6;
// Keeps the console window of fsutil from appearing.
constexpr uint32_t kShowHidden = 0;

bool SameGuid(const dunmere::GUID& a, const dunmere::GUID& b) {
  return std::memcmp(&a, &b, sizeof(dunmere::GUID)) == 0;
}

std::string Utf8(const char16_t* text) {
  // A null text from the engine becomes an empty string, here and in Utf16 below.
  return text ? platform::toUtf8(std::u16string_view(text)) : std::string();
}

std::u16string Utf16(const char16_t* text) {
  return text ? std::u16string(text) : std::u16string();
}

// Changes only a to z, whatever the locale, so 'c' and 'C' name the same drive and any other
// character passes unchanged.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

//! StrToIntDef(text, 0) = 1.
bool IsOne(std::string_view text) {
  // The whole text must be the number: "01" passes, while "1x", "2" and an empty text do not.
  text = platform::trimText(text);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value == 1;
}

//! Runs fn on the main thread and waits; an exception stays on the main thread's side.
void OnMainThread(const std::function<void()>& fn) {
  // Because send waits, the callback can read the calling thread's fields without a lock: that
  // thread cannot change them until the call is over.
  try {
    platform::mainLoop().send(fn);
  } catch (...) {
    // A callback's failure becomes its result and never reaches the engine.
  }
}

//! The threads answer QueryInterface of their own IUnknown with the no-such-interface error.
HRESULT NoInterface(void** object) {
  // The caller's pointer is cleared, so it does not keep an old value after the refusal.
  if (object) *object = nullptr;
  return dunmere::E_NOINTERFACE;
}

//! The engine's call; a call that returned without its end counts as failed (kCallFailed).
TDefragEngineResult CallEngine(const TSSDEngineCall& engine, int32_t ordinal,
                               const dunmere::TSSDRequest& request) {
  // An empty engine function is answered with a failed result in place of a call, so callers need
  // no test of their own.
  TDefragEngineResult result =
      engine ? engine(ordinal, request)
             : TDefragEngineResult{false, defragengine::kLibraryNotLoaded,
                                   "The defragmentation engine is not available."};
  // Ok itself stays true; only code and text are filled in, ready for the case that no end was
  // reported. Callers use them after checking their own end flag, so a normal run never shows
  // them. A call that failed keeps the engine's own code and text.
  if (result.Ok) {
    result.Code = defragengine::kCallFailed;
    result.Text = ordinal == kOrdinalScanSSD ? "The SSD scan ended without an answer."
                                             : "The TRIM ended without a result.";
  }
  return result;
}

void LogEngineError(std::string_view what, int32_t code, const std::string& text) {
  WriteLogLine(LogFileName(),
               "=== SSD " + std::string(what) + ": " + std::to_string(code) + " - " + text, false);
}

}  // namespace

// ---- Observers -------------------------------------------------------------------------------

void TtalvoObserver::RegisterObserver(IObserverIntf* observer) {
  // Null and an observer already in the list are ignored, so registering twice does not bring two
  // notifications per change.
  if (!observer) return;
  const bool known = std::any_of(fObservers.begin(), fObservers.end(),
                                 [observer](const auto& o) { return o->Observer() == observer; });
  if (!known) fObservers.push_back(std::make_unique<TObserverObject>(observer));
}

void TtalvoObserver::UnRegisterObserver(IObserverIntf* observer) {
  std::erase_if(fObservers, [observer](const auto& o) { return o->Observer() == observer; });
}

void TtalvoObserver::SubjectChanged() {
  // An index is used because the list may change during the calls, which would invalidate an
  // iterator. The size is read again each round, so an observer added meanwhile is told as well.
  size_t i = 0;
  while (i < fObservers.size()) {
    // An observer may unregister itself (or another) while it is told: the entry is looked up
    // again afterwards.
    TObserverObject* entry = fObservers[i].get();
    const bool remove = entry->SubjectChanged();
    // If the entry is no longer at i, the index stays, because the next one has moved into its
    // place. With A, B and C, when B unregisters itself at index 1, C slides to 1 and is told
    // next; stepping on would miss it.
    if (i < fObservers.size() && fObservers[i].get() == entry) {
      if (remove) {
        fObservers.erase(fObservers.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
}

// ---- The scan answer -------------------------------------------------------------------------

std::vector<TtalvoSSDDrive> ParseSSDDrivesData(std::string_view drivesData) {
  std::vector<TtalvoSSDDrive> drives;
  pugi::xml_document doc;
  // Text that is not well-formed XML gives an empty list, the same answer as a scan that found no
  // drives.
  if (!doc.load_buffer(drivesData.data(), drivesData.size(), pugi::parse_default,
                       pugi::encoding_utf8))
    return drives;
  // pugixml returns a null node for a missing element, and its children are empty, so no test is
  // needed.
  const pugi::xml_node values = doc.document_element().child("values");
  for (const pugi::xml_node drive : values.children()) {
    if (drive.type() != pugi::node_element) continue;
    // The view points into doc, which outlives the loop. A missing element reads as empty text and
    // fails the length test below: "C" is accepted, "C:" with its two bytes is not.
    const std::string_view id = drive.child("drive_id").text().get();
    const bool trimCapable = IsOne(drive.child("trim_capable").text().get());
    // Either flag is enough: is_ssd 0 with trim_capable 1 keeps the drive, and both at 0 drops it.
    const bool isSSD = IsOne(drive.child("is_ssd").text().get());
    // One character: one byte of UTF-8 (a drive letter).
    if ((isSSD || trimCapable) && id.size() == 1 && static_cast<unsigned char>(id[0]) < 0x80)
      drives.emplace_back(id[0], isSSD, trimCapable);
  }
  return drives;
}

// ---- Engine threads --------------------------------------------------------------------------

void TSSDEngineThread::StartThread(std::function<void()> work, std::function<void()> onEnd) {
  // onEnd is posted rather than called here, because it frees the thread object and so joins this
  // thread, which a thread cannot do to itself.
  fThread = std::thread([this, work = std::move(work), onEnd = std::move(onEnd)]() mutable {
    work();
    // Moved to a local first, so that nothing after the finished flag needs the thread object.
    auto end = std::move(onEnd);
    fFinished = true;  // from here on the owner may free the thread object
    if (end) platform::mainLoop().post(std::move(end));
  });
}

void TSSDEngineThread::WaitFor() {
  // A thread that was never started or is already joined needs no wait, so this may be called
  // repeatedly.
  if (!fThread.joinable()) return;
  // On the main thread the loop keeps running meanwhile, since the thread's relays wait for it.
  auto& loop = platform::mainLoop();
  if (loop.isMainThread()) {
    // A plain join here would deadlock: the worker may be inside send, waiting for this very loop.
    // The wait is limited to 5 ms because setting fFinished does not itself wake the loop.
    while (!fFinished) {
      loop.processPending();
      if (!fFinished) loop.waitForWork(std::chrono::milliseconds(5));
    }
  }
  // Only the posting of the end event can still be outstanding on the main-thread path; on any
  // other thread this is the whole wait.
  fThread.join();
}

// ---- Scan thread -----------------------------------------------------------------------------

TSSDScanThread::TSSDScanThread(dunmere::IScanSSDIntf* receiver, std::u16string dataFolder,
                               TSSDEngineCall engine)
    : fIntf(receiver), fDataFolder(std::move(dataFolder)), fEngine(std::move(engine)) {}

TSSDScanThread::~TSSDScanThread() {
  // The flag goes up before the wait, so the engine can learn of it through QueryCancel. The wait
  // belongs in this destructor, because the worker still uses this class's fields, which would be
  // gone by the time the base destructor runs.
  fCancelled = true;
  WaitFor();
}

void TSSDScanThread::Execute() {
  dunmere::TSSDRequest request;
  // The request holds only a pointer into fDataFolder, which stays unchanged for the length of the
  // call.
  request.DataFolder = fDataFolder.c_str();
  request.Scan = this;
  const TDefragEngineResult result = CallEngine(fEngine, kOrdinalScanSSD, request);
  // The scan ends in every case: a call that failed, or returned without its end, reports an
  // error and the end that the engine did not send.
  if (!fEnded) {
    // The receiver gets both calls, error first and then the end. If the engine reported an error
    // itself, fEnded is already set and nothing is added.
    ScanError(result.Code, platform::toUtf16(result.Text).c_str());
    ScanEnd();
  }
}

HRESULT TSSDScanThread::QueryInterface(const dunmere::GUID&, void** object) {
  return NoInterface(object);
}

HRESULT TSSDScanThread::ScanBegin() {
  OnMainThread([this] { fIntf->ScanBegin(); });
  return S_OK;
}

HRESULT TSSDScanThread::ScanProgress(int32_t pct, const char16_t* msg) {
  // Number and text are copied into fields before the relay, so the receiver reads this object's
  // copy and not the engine's buffer.
  fProgressPct = pct;
  fProgressMsg = Utf16(msg);
  OnMainThread([this] { fIntf->ScanProgress(fProgressPct, fProgressMsg.c_str()); });
  return S_OK;
}

HRESULT TSSDScanThread::SSDDrivesFound(const char16_t* drivesData) {
  fSSDDrivesData = Utf16(drivesData);
  OnMainThread([this] { fIntf->SSDDrivesFound(fSSDDrivesData.c_str()); });
  return S_OK;
}

HRESULT TSSDScanThread::ScanEnd() {
  // Set before the relay, so the end counts even if the receiver's callback throws.
  fEnded = true;
  OnMainThread([this] { fIntf->ScanEnd(); });
  return S_OK;
}

HRESULT TSSDScanThread::QueryCancel(dunmere::WordBool* cancel) {
  // Cancelling is cooperative: CancelScan stops nothing by itself, and the scan goes on until the
  // engine asks here.
  if (cancel) *cancel = fCancelled ? dunmere::kTrue : dunmere::kFalse;
  return S_OK;
}

HRESULT TSSDScanThread::ScanError(int32_t errorCode, const char16_t* errorMsg) {
  fEnded = true;
  fErrorCode = errorCode;
  fErrorMsg = Utf16(errorMsg);
  OnMainThread([this] { fIntf->ScanError(fErrorCode, fErrorMsg.c_str()); });
  return S_OK;
}

// ---- TRIM thread -----------------------------------------------------------------------------

using TS = TSSDTrimThreadState;

TSSDTrimThread::TSSDTrimThread(char driveLetter, dunmere::IUnknown* receiver,
                               std::u16string dataFolder, TSSDEngineCall engine)
    : fDriveLetter(driveLetter), fDataFolder(std::move(dataFolder)), fEngine(std::move(engine)) {
  // Asks the receiver for each of four interfaces. One that it refuses is not stored, and the
  // matching callbacks skip their relay. The tool in this file answers only for ISSDTrimIntf, so
  // it hears nothing of pauses or bitmaps.
  if (receiver) {
    void* p = nullptr;
    if (receiver->QueryInterface(dunmere::IID_ISSDTrimIntf, &p) == S_OK)
      fTrimIntf = static_cast<dunmere::ISSDTrimIntf*>(p);
    // Cleared before each query, so that a pointer of the previous interface type cannot be taken
    // for the next one.
    p = nullptr;
    if (receiver->QueryInterface(dunmere::IID_ISSDTrimPauseIntf, &p) == S_OK)
      fTrimPauseIntf = static_cast<dunmere::ISSDTrimPauseIntf*>(p);
    p = nullptr;
    if (receiver->QueryInterface(dunmere::IID_ISSDTrimBitmapIntf, &p) == S_OK)
      fTrimBitmapIntf = static_cast<dunmere::ISSDTrimBitmapIntf*>(p);
    p = nullptr;
    if (receiver->QueryInterface(dunmere::IID_ISSDTrimBitmapExtIntf, &p) == S_OK)
      fTrimBitmapExtIntf = static_cast<dunmere::ISSDTrimBitmapExtIntf*>(p);
  }
}

TSSDTrimThread::~TSSDTrimThread() {
  // Cancel first, or the wait would last until the TRIM had run to its end.
  CancelTrim();
  WaitFor();
}

void TSSDTrimThread::CancelTrim() { fState = TS::tssdttsCancell; }
// A pause is a handshake: this sets the request, QueryPause shows it to the engine, and TrimPaused
// confirms it. ResumeTrim, QueryResume and TrimResumed lead back to running in the same way.
void TSSDTrimThread::PauseTrim() { fState = TS::tssdttsPause; }
void TSSDTrimThread::ResumeTrim() {
  TS expected = TS::tssdttsPaused;
  // Exchanges only from the confirmed paused state, so a late resume cannot overwrite a cancel or
  // a finished TRIM.
  fState.compare_exchange_strong(expected, TS::tssdttsResume);
}

void TSSDTrimThread::Execute() {
  // A TRIM cancelled before the thread ran never reaches the engine.
  TS state = fState;
  if (state != TS::tssdttsCancell && state != TS::tssdttsCancelled) {
    TS expected = TS::tssdttsStart;
    // Moves to running only from the start state; a cancel or pause that arrives just after the
    // check above is kept.
    fState.compare_exchange_strong(expected, TS::tssdttsRunning);
    dunmere::TSSDRequest request;
    request.DriveLetter = static_cast<char16_t>(static_cast<unsigned char>(fDriveLetter));
    request.DataFolder = fDataFolder.c_str();
    request.Reserved = 0;
    // The thread object implements all four callback interfaces, and the engine gets each of them
    // whether or not the receiver supports it.
    request.Trim = this;
    request.TrimPause = this;
    request.TrimBitmap = this;
    request.TrimBitmapExt = this;
    const TDefragEngineResult result = CallEngine(fEngine, kOrdinalTrimSSD, request);
    // The thread ends when the call returns; a call that failed or reported no end is an error.
    state = fState;
    // Complete and error are the two states that count as an answer. A run cancelled inside the
    // engine is in neither, so it is reported through TrimError as well.
    if (state != TS::tssdttsComplete && state != TS::tssdtssError) {
      TrimError(result.Code, platform::toUtf16(result.Text).c_str());
    }
  }
}

HRESULT TSSDTrimThread::QueryInterface(const dunmere::GUID&, void** object) {
  return NoInterface(object);
}

HRESULT TSSDTrimThread::TrimBegin() {
  if (auto* intf = fTrimIntf) OnMainThread([intf] { intf->TrimBegin(); });
  return S_OK;
}

HRESULT TSSDTrimThread::TrimProgress(int32_t pct, const char16_t* msg) {
  fProgressPct = pct;
  fPath = Utf16(msg);
  // Called directly on the engine's calling thread and not relayed to the main thread, unlike
  // TrimBegin; TrimComplete does the same. A receiver has to cope with that.
  if (auto* intf = fTrimIntf) intf->TrimProgress(fProgressPct, fPath.c_str());
  return S_OK;
}

HRESULT TSSDTrimThread::TrimComplete(int32_t status, const char16_t* fileSystem,
                                     uint64_t volumeSize, uint64_t volumeFreeSpace,
                                     uint64_t clustersTrimmed) {
  // A cancel must survive the completion. If CancelTrim slips in between the read and the
  // exchange, the exchange fails, state is reloaded as cancelled and the loop ends without
  // writing.
  TS state = fState;
  while (state != TS::tssdttsCancell && state != TS::tssdttsCancelled &&
         !fState.compare_exchange_weak(state, TS::tssdttsComplete)) {
  }
  // The figures are stored and passed on even when the cancelled state was kept.
  fStatus = status;
  fFileSystem = Utf16(fileSystem);
  fVolumeSize = volumeSize;
  fVolumeFreeSpace = volumeFreeSpace;
  fClustersTrimmed = clustersTrimmed;
  if (auto* intf = fTrimIntf)
    intf->TrimComplete(fStatus, fFileSystem.c_str(), fVolumeSize, fVolumeFreeSpace,
                       fClustersTrimmed);
  return S_OK;
}

HRESULT TSSDTrimThread::QueryCancel(dunmere::WordBool* cancel) {
  const TS state = fState;
  if (cancel)
    *cancel = state == TS::tssdttsCancell || state == TS::tssdttsCancelled ? dunmere::kTrue
                                                                           : dunmere::kFalse;
  return S_OK;
}

HRESULT TSSDTrimThread::TrimError(int32_t errorCode, const char16_t* errorMsg) {
  // Written unconditionally, so an error replaces whatever state was there, and Execute then sees
  // the TRIM as answered.
  fState = TS::tssdtssError;
  fErrorCode = errorCode;
  fErrorMsg = Utf16(errorMsg);
  if (auto* intf = fTrimIntf)
    OnMainThread([this, intf] { intf->TrimError(fErrorCode, fErrorMsg.c_str()); });
  return S_OK;
}

// Nothing is relayed here; the owner learns of the end from the event posted after Execute
// returns.
HRESULT TSSDTrimThread::TrimEnd() { return S_OK; }

HRESULT TSSDTrimThread::TrimPaused() {
  fState = TS::tssdttsPaused;
  if (auto* intf = fTrimPauseIntf) OnMainThread([intf] { intf->TrimPaused(); });
  return S_OK;
}

HRESULT TSSDTrimThread::TrimResumed() {
  fState = TS::tssdttsRunning;
  if (auto* intf = fTrimPauseIntf) OnMainThread([intf] { intf->TrimResumed(); });
  return S_OK;
}

HRESULT TSSDTrimThread::QueryPause(dunmere::WordBool* pause) {
  // True only while the request is open. Once TrimPaused has set the paused state the answer is
  // false again, so one request is not answered twice.
  if (pause) *pause = fState == TS::tssdttsPause ? dunmere::kTrue : dunmere::kFalse;
  return S_OK;
}

HRESULT TSSDTrimThread::QueryResume(dunmere::WordBool* resume) {
  if (resume) *resume = fState == TS::tssdttsResume ? dunmere::kTrue : dunmere::kFalse;
  return S_OK;
}

HRESULT TSSDTrimThread::SetBitmap(const char16_t* bitmap) {
  fBitmap = Utf16(bitmap);
  if (auto* intf = fTrimBitmapIntf)
    OnMainThread([this, intf] { intf->SetBitmap(fBitmap.c_str()); });
  return S_OK;
}

HRESULT TSSDTrimThread::UpdateBitmapChunk(int32_t index, int16_t value) {
  fBitmapIndex = index;
  fBitmapValue = value;
  // Uses the extended bitmap interface, which is queried separately, so a receiver may accept
  // whole bitmaps without single chunks.
  if (auto* intf = fTrimBitmapExtIntf)
    OnMainThread([this, intf] { intf->UpdateBitmapChunk(fBitmapIndex, fBitmapValue); });
  return S_OK;
}

// ---- The tool --------------------------------------------------------------------------------

TtalvoSSDTool& TtalvoSSDTool::Instance() {
  // Created on the first call, which C++ makes thread-safe, and shared by all later callers.
  static TtalvoSSDTool tool(DefaultSSDEngineCall());
  return tool;
}

// Trailing backslashes are stripped from the data folder: a path ending in "Data\" is handed to
// the engine as ending in "Data".
TtalvoSSDTool::TtalvoSSDTool(TSSDEngineCall engine)
    : fEngine(std::move(engine)), fDataFolder(CommonDataFolder()) {
  while (!fDataFolder.empty() && fDataFolder.back() == '\\') fDataFolder.pop_back();
}

TtalvoSSDTool::~TtalvoSSDTool() {
  // Cleared first, because callbacks can still be relayed while the threads wind down below, and
  // they must find no listener.
  fIntf = nullptr;
  // The threads' end events find the tool gone (fAlive) and do nothing.
  fAlive.reset();
  // Ownership moves to a local that lives only for this statement: the thread is cancelled and
  // then joined as the local is destroyed.
  if (auto scan = std::move(fScanThread)) scan->CancelScan();
  if (auto trim = std::move(fTrimThread)) trim->CancelTrim();
}

void TtalvoSSDTool::ScanForDrives(ISSDToolIntf* intf, bool sync) {
  if (fScanThread) return;  // one scan at a time: the running one answers
  // Everything from here to the cleared drive data must be set before the engine starts, since its
  // callbacks read and write these fields.
  fIntf = intf;
  fCancelled = false;
  fOperationComplete = false;
  fSync = sync;
  fAnswerProcessed = false;
  fDriveData.clear();
  const std::u16string folder = platform::toUtf16(fDataFolder);
  if (sync) {
    dunmere::TSSDRequest request;
    // folder is a local, which suffices here because the call returns before it goes out of scope;
    // the thread below receives its own copy.
    request.DataFolder = folder.c_str();
    request.Scan = this;
    fScanEnded = false;
    const TDefragEngineResult result = CallEngine(fEngine, kOrdinalScanSSD, request);
    // The same completion rule as in the scan thread, needed again because here the engine calls
    // the tool without a thread in between.
    if (!fScanEnded) {
      ScanError(result.Code, platform::toUtf16(result.Text).c_str());
      ScanEnd();
    }
    // SSDDrivesFound normally processes the answer during the call. If it never came, this does so
    // with empty data, so the listener still gets DriveListReady.
    if (!fAnswerProcessed) ProcessScanAnswer();
    return;
  }
  fScanThread =
      std::make_unique<TSSDScanThread>(static_cast<dunmere::IScanSSDIntf*>(this), folder, fEngine);
  std::weak_ptr<char> alive = fAlive;
  TSSDScanThread* thread = fScanThread.get();
  fScanThread->Start([this, alive, thread] {
    // fAlive is tested first, because the tool may be gone by the time the event runs and its
    // members must not be touched then. The pointer is only compared, so an event of an earlier
    // thread does not end a newer one.
    if (!alive.expired() && fScanThread.get() == thread) ScanThreadEnded();
  });
}

void TtalvoSSDTool::ScanThreadEnded() {
  // Freed before the answer is processed, so a listener may start the next scan from within
  // DriveListReady.
  fScanThread.reset();  // its work is done: this joins at once
  ProcessScanAnswer();
}

void TtalvoSSDTool::ProcessScanAnswer() {
  fAnswerProcessed = true;
  // A cancelled scan leaves the previous drive list and root flag as they were, yet still notifies
  // below.
  if (!fCancelled) {
    fDrivesList = ParseSSDDrivesData(platform::toUtf8(fDriveData));
    fIsRootHDD = false;
    const std::string windowsDrive = GetWindowsDrive();
    // The null character stands for "no Windows drive known" and is kept from matching any entry
    // in the loop.
    const char root = windowsDrive.empty() ? '\0' : UpperAscii(windowsDrive[0]);
    for (const TtalvoSSDDrive& drive : fDrivesList) {
      if (root != '\0' && UpperAscii(drive.DriveLetter()) == root) fIsRootHDD = true;
    }
  }
  // The listener is taken out before it is called, so it hears this at most once and may set a new
  // one from inside the call.
  if (ISSDToolIntf* intf = fIntf.exchange(nullptr)) intf->DriveListReady();
  fInitialized = true;
  // Runs after fInitialized is set, so observers that ask see the tool as initialized, even after
  // a cancelled scan.
  DoSubjectChanged();
}

void TtalvoSSDTool::TrimDrive(char driveLetter, ISSDToolIntf* intf) {
  if (fTrimThread) return;  // one TRIM at a time
  // Scan and TRIM share this one slot: the listener of whichever was started last receives the
  // events.
  fIntf = intf;
  // The cast names the base that supplies the IUnknown; the thread then queries it for the
  // interfaces it wants.
  fTrimThread =
      std::make_unique<TSSDTrimThread>(driveLetter, static_cast<dunmere::ISSDTrimIntf*>(this),
                                       platform::toUtf16(fDataFolder), fEngine);
  std::weak_ptr<char> alive = fAlive;
  TSSDTrimThread* thread = fTrimThread.get();
  fTrimThread->Start([this, alive, thread] {
    if (!alive.expired() && fTrimThread.get() == thread) TrimThreadEnded();
  });
}

void TtalvoSSDTool::TrimThreadEnded() {
  // Freed before the listener is told, so a new TRIM can be started from its callback.
  fTrimThread.reset();
  if (ISSDToolIntf* intf = fIntf.exchange(nullptr)) intf->TrimThreadEnded();
}

void TtalvoSSDTool::CancelScan() {
  // This flag answers the engine in a synchronous scan and makes ProcessScanAnswer drop the data;
  // a scan thread has its own flag, set on the next line. The next ScanForDrives clears it.
  fCancelled = true;
  if (fScanThread) fScanThread->CancelScan();
}

void TtalvoSSDTool::CancelTrim() {
  fCancelled = true;
  if (fTrimThread) fTrimThread->CancelTrim();
}

std::optional<TSSDTrimThreadState> TtalvoSSDTool::TrimState() const {
  // No value means that no TRIM thread exists, neither running nor waiting for its end event.
  if (!fTrimThread) return std::nullopt;
  return fTrimThread->State();
}

bool TtalvoSSDTool::IsSDD(char driveLetter) const {
  const char letter = UpperAscii(driveLetter);
  return std::any_of(fDrivesList.begin(), fDrivesList.end(), [letter](const TtalvoSSDDrive& d) {
    // The list only takes drives with at least one of the two flags, so in effect any listed
    // letter is a match.
    return UpperAscii(d.DriveLetter()) == letter && (d.IsSSD() || d.IsTrimCapable());
  });
}

bool TtalvoSSDTool::IsTrimCapable(char driveLetter) const {
  const char letter = UpperAscii(driveLetter);
  return std::any_of(fDrivesList.begin(), fDrivesList.end(), [letter](const TtalvoSSDDrive& d) {
    return UpperAscii(d.DriveLetter()) == letter && d.IsTrimCapable();
  });
}

char TtalvoSSDTool::GetDriveLetter(int32_t index) const {
  // The negative test has to come before the cast, which would turn -1 into a huge index. The null
  // character means there is no such drive.
  if (index < 0 || static_cast<size_t>(index) >= fDrivesList.size()) return '\0';
  return fDrivesList[static_cast<size_t>(index)].DriveLetter();
}

// ---- The engine's callbacks ------------------------------------------------------------------

HRESULT TtalvoSSDTool::QueryInterface(const dunmere::GUID& iid, void** object) {
  if (!object) return dunmere::E_NOINTERFACE;
  *object = nullptr;
  // The pointer is cast to the exact interface before it becomes void*, because the caller casts
  // it straight back to that type and the bases sit at different addresses.
  if (SameGuid(iid, dunmere::IID_IScanSSDIntf)) {
    *object = static_cast<dunmere::IScanSSDIntf*>(this);
  } else if (SameGuid(iid, dunmere::IID_ISSDTrimIntf)) {
    *object = static_cast<dunmere::ISSDTrimIntf*>(this);
  } else {
    return dunmere::E_NOINTERFACE;
  }
  return S_OK;
}

HRESULT TtalvoSSDTool::ScanBegin() {
  // Read once into a local, so the null test and the call use the same pointer even if fIntf is
  // cleared in between. The callbacks below do likewise.
  if (ISSDToolIntf* intf = fIntf) intf->ScanBegins();
  return S_OK;
}

HRESULT TtalvoSSDTool::ScanProgress(int32_t pct, const char16_t*) {
  if (ISSDToolIntf* intf = fIntf) intf->ScanProgress(pct);
  return S_OK;
}

HRESULT TtalvoSSDTool::SSDDrivesFound(const char16_t* drivesData) {
  fDriveData = Utf16(drivesData);
  // In a scan on a thread the data is only stored here and is processed once the thread has ended.
  if (fSync) ProcessScanAnswer();
  return S_OK;
}

HRESULT TtalvoSSDTool::ScanEnd() {
  fScanEnded = true;
  if (ISSDToolIntf* intf = fIntf) intf->ScanEnded();
  fOperationComplete = true;
  return S_OK;
}

HRESULT TtalvoSSDTool::QueryCancel(dunmere::WordBool* cancel) {
  if (cancel) *cancel = fCancelled ? dunmere::kTrue : dunmere::kFalse;
  return S_OK;
}

HRESULT TtalvoSSDTool::ScanError(int32_t errorCode, const char16_t* errorMsg) {
  // An error is the engine's last word on the scan: the operation is over as well.
  fScanEnded = true;
  fOperationComplete = true;
  const std::string text = Utf8(errorMsg);
  if (ISSDToolIntf* intf = fIntf) intf->ScanError(errorCode, text);
  // Logged whether or not a listener is set; the same holds for TRIM errors.
  LogEngineError("OnScanSSD_EngineError", errorCode, text);
  return S_OK;
}

HRESULT TtalvoSSDTool::TrimBegin() {
  if (ISSDToolIntf* intf = fIntf) intf->TrimBegins();
  return S_OK;
}

HRESULT TtalvoSSDTool::TrimProgress(int32_t pct, const char16_t* msg) {
  if (ISSDToolIntf* intf = fIntf) intf->TrimProgress(pct, Utf8(msg));
  return S_OK;
}

HRESULT TtalvoSSDTool::TrimComplete(int32_t status, const char16_t* fileSystem, uint64_t volumeSize,
                                    uint64_t volumeFreeSpace, uint64_t clustersTrimmed) {
  if (ISSDToolIntf* intf = fIntf)
    intf->TrimComplete(status, Utf8(fileSystem), volumeSize, volumeFreeSpace, clustersTrimmed);
  return S_OK;
}

HRESULT TtalvoSSDTool::TrimError(int32_t errorCode, const char16_t* errorMsg) {
  const std::string text = Utf8(errorMsg);
  if (ISSDToolIntf* intf = fIntf) intf->TrimError(errorCode, text);
  LogEngineError("OnSSDTrim_EngineError", errorCode, text);
  return S_OK;
}

HRESULT TtalvoSSDTool::TrimEnd() {
  if (ISSDToolIntf* intf = fIntf) intf->TrimEnd();
  return S_OK;
}

// ---- Windows' TRIM and the drive optimizer's flag --------------------------------------------

bool TtalvoSSDTool::GetWindowsTrim() {
  const TOSVersion version = GetOSVersion();
  // Any other version is reported as having no TRIM, without a look at the registry.
  if (version != TOSVersion::osWinServer2008 && version != TOSVersion::osWin8) return false;
  // The stored flag disables the delete notification, so it is inverted: a set flag means that
  // TRIM is off.
  return !ReadRegistryBool(kFileSystemKey, kDisableDeleteNotification, HKEY_LOCAL_MACHINE,
                           IsWindows64Bit(), false);
}

void TtalvoSSDTool::SetWindowsTrim(bool value) {
  // Avoids starting a process when nothing would change.
  if (value == GetWindowsTrim()) return;
  // The command's value is inverted as well: switching TRIM on passes 0, switching it off passes
  // 1.
  platform::shellExecute("open", "fsutil.exe",
                         std::string("behavior set disabledeletenotify ") + (value ? "0" : "1"), "",
                         kShowHidden);
}

namespace {

//! The subkey of Available Tools whose "Tool Name" is the drive optimizer's; empty when none.
std::string DriveOptimizerKey() {
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKeyReadOnly(TtalvoSSDTool::kAvailableToolsKey)) return {};
  std::vector<std::string> names;
  // The names are collected and the parent key closed first; each subkey is then opened by its
  // full path with a registry object of its own.
  reg.GetKeyNames(names);
  reg.CloseKey();
  for (const std::string& name : names) {
    const std::string key = std::string(TtalvoSSDTool::kAvailableToolsKey) + "\\" + name;
    TtalvoRegistry tool(KEY_READ, false);
    tool.SetRootKey(HKEY_LOCAL_MACHINE);
    // A subkey that cannot be opened is passed over, and the search goes on. The first one with
    // the matching name wins.
    if (!tool.OpenKeyReadOnly(key)) continue;
    try {
      if (tool.ReadString("Tool Name") == TtalvoSSDTool::kDriveOptimizerToolName) return key;
    } catch (const ERegistryException&) {
      // a "Tool Name" of another type names no tool
    }
  }
  return {};
}

}  // namespace

bool TtalvoSSDTool::GetAutoRepair() {
  const std::string key = DriveOptimizerKey();
  // Without a drive optimizer entry the answer is false and no value is read.
  return !key.empty() && ReadRegistryBool(key, "Auto Repair", HKEY_LOCAL_MACHINE, false, false);
}

void TtalvoSSDTool::SetAutoRepair(bool value) {
  const std::string key = DriveOptimizerKey();
  // Without an entry nothing is written, but Windows' TRIM is still switched below. Turning the
  // repair on asks for TRIM off, which ends in "disabledeletenotify 1".
  if (!key.empty()) WriteRegistryBool(key, "Auto Repair", value, false, HKEY_LOCAL_MACHINE);
  // Windows' own TRIM is off while the maker's automatic repair of the drive optimizer is on.
  SetWindowsTrim(!value);
}

// ---- The engine ------------------------------------------------------------------------------

TSSDEngineCall DefaultSSDEngineCall() {
  return [](int32_t ordinal, const dunmere::TSSDRequest& request) {
    // The loader is fetched at each call and not when the function object is made, so creating the
    // tool does not touch the engine.
    return TDefragEngineLoader::Instance().Call(ordinal, request);
  };
}

}  // namespace nimbrel

// ---- The scan's face ---------------------------------------------------------------------------

nimbrel::ISSDTool* nimbrel::SSDToolInstance() { return &TtalvoSSDTool::Instance(); }
