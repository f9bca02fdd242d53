// The SSD tool: the process-wide list of solid-state drives, which the disk defragmenter leaves
// out of its drive rows, and TRIM of one drive on a worker thread.
//
// The list comes from the defragmentation engine's SSD scan (the drive table's ssd and trim
// facts of machine.json, answered as XML). A synchronous scan runs the engine on the caller's
// thread; an asynchronous one runs it on a scan thread that relays every callback to the main
// thread through the main loop and processes the answer there. Either way the scan ends: a
// failed engine call, or one that returns without its end, counts as a scan error, and the
// answer (possibly empty) is processed and the observers told.
//
// TRIM runs the engine on a trim thread with a small state machine for pause, resume and
// cancel; the thread ends when the engine call returns. States and cancel flags are atomics.
//
// Windows' own TRIM setting is read from the registry and set through "fsutil behavior set
// disabledeletenotify"; the "Auto Repair" flag belongs to the maker's drive-optimizer entry.
//
// Main thread, except the engine callbacks of the threads, which the classes below relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/dunmere/DefragEngineIntf.h"
#include "tools/defrag/DefragEngineLoader.h"
#include "tools/defrag/talvoDefragToolsIntf.h"

namespace nimbrel {

// ---- Observers -------------------------------------------------------------------------------

//! Told once a subject has changed.
class IObserverIntf {
 public:
  static constexpr std::string_view kIID = "{607089DB-3920-469C-BF17-6FD1BD02C441}";
  virtual ~IObserverIntf() = default;
  //! The subject changed; true asks to be removed from the subject's list.
  virtual bool SubjectChanged() = 0;
};

class ISubjectIntf {
 public:
  virtual ~ISubjectIntf() = default;
  //! Registers an observer (not owned); a second registration of the same one is ignored.
  virtual void RegisterObserver(IObserverIntf* observer) = 0;
  virtual void UnRegisterObserver(IObserverIntf* observer) = 0;
};

//! One registered observer.
class TObserverObject {
 public:
  explicit TObserverObject(IObserverIntf* observer) : fObserver(observer) {}
  IObserverIntf* Observer() const { return fObserver; }
  bool SubjectChanged() { return fObserver->SubjectChanged(); }

 private:
  IObserverIntf* fObserver;
};

//! The registered observers of a subject, in registration order.
class TtalvoObserver {
 public:
  void RegisterObserver(IObserverIntf* observer);
  void UnRegisterObserver(IObserverIntf* observer);
  //! Tells every observer; those that answer true are removed.
  void SubjectChanged();
  int32_t Count() const { return static_cast<int32_t>(fObservers.size()); }

 private:
  std::vector<std::unique_ptr<TObserverObject>> fObservers;
};

// ---- The client callback ---------------------------------------------------------------------

//! What a client of the SSD tool is told. Nothing of the program implements it (the scan passes
//! none); a nil client is skipped.
class ISSDToolIntf {
 public:
  static constexpr std::string_view kIID = "{13FA6E16-D326-4073-9140-DE1846CF37F6}";
  virtual ~ISSDToolIntf() = default;
  virtual void ScanBegins() = 0;
  virtual void DriveListReady() = 0;
  virtual void ScanEnded() = 0;
  virtual void ScanProgress(int32_t pct) = 0;
  virtual void ScanError(int32_t code, const std::string& text) = 0;
  virtual void TrimProgress(int32_t pct, const std::string& text) = 0;
  virtual void TrimBegins() = 0;
  virtual void TrimThreadEnded() = 0;
  virtual void TrimComplete(int32_t status, const std::string& fileSystem, uint64_t volumeSize,
                            uint64_t volumeFreeSpace, uint64_t clustersTrimmed) = 0;
  virtual void TrimEnd() = 0;
  virtual void TrimError(int32_t code, const std::string& text) = 0;
};

// ---- The engine ------------------------------------------------------------------------------

//! Calls the engine's ordinal 5 (SSD scan) or 6 (TRIM) with its arguments; a failure when the
//! library or the ordinal could not be reached.
using TSSDEngineCall =
    std::function<TDefragEngineResult(int32_t ordinal, const dunmere::TSSDRequest& request)>;

//! The engine library beside the program file, through the loader of the process.
TSSDEngineCall DefaultSSDEngineCall();

// ---- Drives and the scan answer --------------------------------------------------------------

class TtalvoSSDDrive {
 public:
  TtalvoSSDDrive(char driveLetter, bool isSSD, bool isTrimCapable)
      : fDriveLetter(driveLetter), fIsSSD(isSSD), fIsTrimCapable(isTrimCapable) {}
  char DriveLetter() const { return fDriveLetter; }
  bool IsSSD() const { return fIsSSD; }
  bool IsTrimCapable() const { return fIsTrimCapable; }

 private:
  char fDriveLetter;
  bool fIsSSD;
  bool fIsTrimCapable;
};

//! The drives of a scan answer (UTF-8 XML): each child of the document element's "values" with
//! "is_ssd" or "trim_capable" 1 and a "drive_id" of exactly one character. A malformed or empty
//! answer gives no drive.
std::vector<TtalvoSSDDrive> ParseSSDDrivesData(std::string_view drivesData);

// ---- Threads ---------------------------------------------------------------------------------

//! The thread of one engine call. Its owner waits for it (WaitFor, also from the destructor of the
//! thread class); onEnd runs on the main thread once the call has returned.
class TSSDEngineThread {
 public:
  TSSDEngineThread(const TSSDEngineThread&) = delete;
  TSSDEngineThread& operator=(const TSSDEngineThread&) = delete;

  //! The engine call has returned.
  bool Finished() const { return fFinished; }
  //! Waits for the thread, running the main loop meanwhile when called on the main thread.
  void WaitFor();

 protected:
  TSSDEngineThread() = default;
  ~TSSDEngineThread() = default;
  //! Runs work on the thread, then marks it finished and queues onEnd.
  void StartThread(std::function<void()> work, std::function<void()> onEnd);

 private:
  std::atomic<bool> fFinished{false};
  std::thread fThread;
};

//! Runs one asynchronous SSD scan; every callback but QueryCancel reaches the receiver on the
//! main thread. onEnd runs on the main thread after the engine call has returned.
class TSSDScanThread final : public TSSDEngineThread, public dunmere::IScanSSDIntf {
 public:
  TSSDScanThread(dunmere::IScanSSDIntf* receiver, std::u16string dataFolder, TSSDEngineCall engine);
  ~TSSDScanThread();

  void Start(std::function<void()> onEnd) {
    StartThread([this] { Execute(); }, std::move(onEnd));
  }
  void CancelScan() { fCancelled = true; }
  bool Complete() const { return Finished(); }

  dunmere::HRESULT QueryInterface(const dunmere::GUID& iid, void** object) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  dunmere::HRESULT ScanBegin() override;
  dunmere::HRESULT ScanProgress(int32_t pct, const char16_t* msg) override;
  dunmere::HRESULT SSDDrivesFound(const char16_t* drivesData) override;
  dunmere::HRESULT ScanEnd() override;
  dunmere::HRESULT QueryCancel(dunmere::WordBool* cancel) override;
  dunmere::HRESULT ScanError(int32_t errorCode, const char16_t* errorMsg) override;

 private:
  void Execute();

  dunmere::IScanSSDIntf* fIntf;
  std::u16string fDataFolder;
  TSSDEngineCall fEngine;
  std::u16string fSSDDrivesData;
  int32_t fErrorCode = 0;
  std::u16string fErrorMsg;
  int32_t fProgressPct = 0;
  std::u16string fProgressMsg;
  bool fEnded = false;  // the engine sent ScanEnd or ScanError
  std::atomic<bool> fCancelled{false};
};

enum class TSSDTrimThreadState : uint8_t {
  tssdttsStart,
  tssdttsRunning,
  tssdttsPause,
  tssdttsPaused,
  tssdttsResume,
  tssdttsCancell,
  tssdttsCancelled,
  tssdttsComplete,
  tssdtssError,
};

//! Runs one TRIM. TrimProgress and TrimComplete reach the receivers on the worker thread, the
//! other callbacks on the main thread. The engine's questions are answered from the state.
class TSSDTrimThread final : public TSSDEngineThread,
                             public dunmere::ISSDTrimIntf,
                             public dunmere::ISSDTrimPauseIntf,
                             public dunmere::ISSDTrimBitmapIntf,
                             public dunmere::ISSDTrimBitmapExtIntf {
 public:
  //! The receivers are those of ISSDTrimIntf, ISSDTrimPauseIntf, ISSDTrimBitmapIntf and
  //! ISSDTrimBitmapExtIntf that receiver answers to QueryInterface.
  TSSDTrimThread(char driveLetter, dunmere::IUnknown* receiver, std::u16string dataFolder,
                 TSSDEngineCall engine);
  ~TSSDTrimThread();

  //! Starts the thread; onEnd runs on the main thread once the engine call has returned.
  void Start(std::function<void()> onEnd) {
    StartThread([this] { Execute(); }, std::move(onEnd));
  }
  void CancelTrim();
  void PauseTrim();
  //! From tssdttsPaused only.
  void ResumeTrim();
  TSSDTrimThreadState State() const { return fState; }
  char DriveLetter() const { return fDriveLetter; }

  dunmere::HRESULT QueryInterface(const dunmere::GUID& iid, void** object) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // ISSDTrimIntf
  dunmere::HRESULT TrimBegin() override;
  dunmere::HRESULT TrimProgress(int32_t pct, const char16_t* msg) override;
  dunmere::HRESULT TrimComplete(int32_t status, const char16_t* fileSystem, uint64_t volumeSize,
                                uint64_t volumeFreeSpace, uint64_t clustersTrimmed) override;
  dunmere::HRESULT QueryCancel(dunmere::WordBool* cancel) override;
  dunmere::HRESULT TrimError(int32_t errorCode, const char16_t* errorMsg) override;
  dunmere::HRESULT TrimEnd() override;
  // ISSDTrimPauseIntf
  dunmere::HRESULT TrimPaused() override;
  dunmere::HRESULT TrimResumed() override;
  dunmere::HRESULT QueryPause(dunmere::WordBool* pause) override;
  dunmere::HRESULT QueryResume(dunmere::WordBool* resume) override;
  // ISSDTrimBitmapIntf
  dunmere::HRESULT SetBitmap(const char16_t* bitmap) override;
  // ISSDTrimBitmapExtIntf
  dunmere::HRESULT UpdateBitmapChunk(int32_t index, int16_t value) override;

 private:
  void Execute();

  char fDriveLetter;
  std::u16string fDataFolder;
  TSSDEngineCall fEngine;
  int32_t fProgressPct = 0;
  std::u16string fBitmap;
  int32_t fErrorCode = 0;
  std::u16string fErrorMsg;
  std::u16string fPath;
  int32_t fBitmapIndex = 0;
  int16_t fBitmapValue = 0;
  int32_t fStatus = 0;
  std::u16string fFileSystem;
  uint64_t fVolumeSize = 0;
  uint64_t fVolumeFreeSpace = 0;
  uint64_t fClustersTrimmed = 0;
  dunmere::ISSDTrimIntf* fTrimIntf = nullptr;
  dunmere::ISSDTrimPauseIntf* fTrimPauseIntf = nullptr;
  dunmere::ISSDTrimBitmapIntf* fTrimBitmapIntf = nullptr;
  dunmere::ISSDTrimBitmapExtIntf* fTrimBitmapExtIntf = nullptr;
  std::atomic<TSSDTrimThreadState> fState{TSSDTrimThreadState::tssdttsStart};
};

// ---- The tool --------------------------------------------------------------------------------

class TtalvoSSDTool final : public ISSDTool,
                            public ISubjectIntf,
                            public dunmere::IScanSSDIntf,
                            public dunmere::ISSDTrimIntf {
 public:
  //! The Available Tools key of the maker (HKEY_LOCAL_MACHINE) and the drive optimizer's entry.
  static constexpr std::string_view kAvailableToolsKey =
      "\\software\\talvo\\Corvane\\Available Tools";
  static constexpr std::string_view kDriveOptimizerToolName =
      "TtalvoCVNHomePageToolItemDriveOptimizer";
  //! Windows' TRIM setting (HKEY_LOCAL_MACHINE).
  static constexpr std::string_view kFileSystemKey =
      "SYSTEM\\CurrentControlSet\\Control\\FileSystem";
  static constexpr std::string_view kDisableDeleteNotification = "DisableDeleteNotification";

  //! The process-wide tool, made on first use with DefaultSSDEngineCall.
  static TtalvoSSDTool& Instance();

  //! A tool of its own over the given engine (tests); the data folder is CommonDataFolder
  //! without its trailing backslash.
  explicit TtalvoSSDTool(TSSDEngineCall engine);
  ~TtalvoSSDTool();
  TtalvoSSDTool(const TtalvoSSDTool&) = delete;
  TtalvoSSDTool& operator=(const TtalvoSSDTool&) = delete;

  //! ISSDTool: a scan without a client.
  void ScanForDrives(bool sync) override { ScanForDrives(nullptr, sync); }
  void ScanForDrives(ISSDToolIntf* intf, bool sync);
  void TrimDrive(char driveLetter, ISSDToolIntf* intf);
  void CancelScan();
  void CancelTrim();

  //! A listed drive of that letter (case ignored) is a solid-state drive or trim-capable.
  bool IsSDD(char driveLetter) const;
  bool IsTrimCapable(char driveLetter) const;
  //! The letter of the drive at index, '\0' outside the list.
  char GetDriveLetter(int32_t index) const;
  int32_t FoundCount() const { return static_cast<int32_t>(fDrivesList.size()); }
  const std::vector<TtalvoSSDDrive>& Drives() const { return fDrivesList; }

  bool OperationComplete() const { return fOperationComplete; }
  bool Initialized() const { return fInitialized; }
  //! The drive that holds Windows is among the listed drives.
  bool IsRootHDD() const { return fIsRootHDD; }
  //! The running TRIM's state; nullopt when no TRIM runs.
  std::optional<TSSDTrimThreadState> TrimState() const;
  //! A scan or a TRIM thread is running.
  bool Busy() const { return fScanThread || fTrimThread; }

  //! Windows' TRIM: on Windows Server 2008 and Windows 8 only, not DisableDeleteNotification.
  static bool GetWindowsTrim();
  //! Runs "fsutil.exe behavior set disabledeletenotify 0|1" (hidden, not waited for) when value
  //! differs from GetWindowsTrim.
  static void SetWindowsTrim(bool value);
  static bool GetAutoRepair();
  //! Writes the drive optimizer's "Auto Repair", then SetWindowsTrim(!value).
  static void SetAutoRepair(bool value);

  void DoSubjectChanged() { fObserver.SubjectChanged(); }
  void RegisterObserver(IObserverIntf* observer) override { fObserver.RegisterObserver(observer); }
  void UnRegisterObserver(IObserverIntf* observer) override {
    fObserver.UnRegisterObserver(observer);
  }

  // IUnknown of the engine callbacks: the object is not reference counted.
  dunmere::HRESULT QueryInterface(const dunmere::GUID& iid, void** object) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  // IScanSSDIntf
  dunmere::HRESULT ScanBegin() override;
  dunmere::HRESULT ScanProgress(int32_t pct, const char16_t* msg) override;
  dunmere::HRESULT SSDDrivesFound(const char16_t* drivesData) override;
  dunmere::HRESULT ScanEnd() override;
  dunmere::HRESULT QueryCancel(dunmere::WordBool* cancel) override;
  dunmere::HRESULT ScanError(int32_t errorCode, const char16_t* errorMsg) override;
  // ISSDTrimIntf
  dunmere::HRESULT TrimBegin() override;
  dunmere::HRESULT TrimProgress(int32_t pct, const char16_t* msg) override;
  dunmere::HRESULT TrimComplete(int32_t status, const char16_t* fileSystem, uint64_t volumeSize,
                                uint64_t volumeFreeSpace, uint64_t clustersTrimmed) override;
  dunmere::HRESULT TrimError(int32_t errorCode, const char16_t* errorMsg) override;
  dunmere::HRESULT TrimEnd() override;

 private:
  void ProcessScanAnswer();
  void ScanThreadEnded();
  void TrimThreadEnded();

  TSSDEngineCall fEngine;
  std::atomic<ISSDToolIntf*> fIntf{nullptr};
  std::string fDataFolder;
  std::atomic<bool> fCancelled{false};
  std::unique_ptr<TSSDScanThread> fScanThread;
  std::unique_ptr<TSSDTrimThread> fTrimThread;
  bool fOperationComplete = false;
  std::vector<TtalvoSSDDrive> fDrivesList;
  bool fInitialized = false;
  bool fIsRootHDD = false;
  std::u16string fDriveData;
  bool fAnswerProcessed = false;
  bool fScanEnded = false;  // the running synchronous scan sent ScanEnd or ScanError
  TtalvoObserver fObserver;
  bool fSync = false;
  //! Held while the tool lives: the threads' end events, queued on the main loop, check it.
  std::shared_ptr<char> fAlive = std::make_shared<char>();
};

}  // namespace nimbrel
