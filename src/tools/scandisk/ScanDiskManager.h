// The drive-check engine: the manager that lists the machine's hard drives and volumes and
// raises the events of a running test, the test base with its parameters and life cycle, the
// registry of tests by name, and the one worker thread that runs a test asynchronously.
//
// Two tests exist: "FAT Test" (ScanDiskTestFat) and "NT Native Test" (ScanDiskTestNtNaitive).
// The registries are filled by the start-up (EnsureScanDiskStartup, which every entry point
// calls), and filled again when the current machine changes, since what is registered depends on
// its Windows version and libraries.
//
// A synchronous test (Start(false)) runs in the caller's thread and raises every event there. An
// asynchronous one runs on the worker; OnStart and the OnProgress of DoProgress then reach their
// handlers on the main thread (the main loop's send, so the main thread must pump meanwhile), the
// other events in the worker. Pause takes effect at the test's next step check or progress report,
// where the worker waits until Resume: a thread cannot be suspended at an arbitrary point here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/common/CancelEventHandler.h"
#include "tools/scandisk/ScanDiskObjects.h"

namespace nimbrel {

enum class TTestState : uint8_t { tsNotStarted, tsRunning, tsPaused, tsComplete, tsFailed };
enum class TTestFlag : uint8_t { tfReadOnly, tfCanUndo };
using TTestFlags = std::set<TTestFlag>;
enum class TLogLevel : uint8_t { llNone, llError, llWarning, llInfo, llVerbose, llAll };

class TCustomTest;
class TScandiskManager;

using TTestStatusEvent = std::function<void(TCustomTest* sender, const std::string& msg)>;
using TTestCompleteEvent =
    std::function<void(TCustomTest* sender, const std::string& msg, bool testsCompleted)>;
using TTestStepEvent = std::function<void(TCustomTest* sender, bool& cancel)>;
using TTestProgressEvent = std::function<void(TCustomTest* sender, float percentage,
                                              const std::string& status, bool& cancel)>;
using TTestNotifyEvent =
    std::function<void(TCustomTest* sender, const std::string& msg, bool& cancel)>;
using TTestPromptEvent =
    std::function<void(TCustomTest* sender, const std::string& msg,
                       const std::vector<std::string>& options, int32_t& choice)>;

// ---- Parameters ------------------------------------------------------------------------------

enum class TParamType : uint8_t { ptString, ptSmallint, ptInteger, ptWord, ptBoolean, ptFloat };
using TParamValue = std::variant<std::string, int32_t, bool, double>;

//! One named, typed value.
struct TParam {
  std::string Name;
  TParamType DataType = TParamType::ptBoolean;
  TParamValue Value;

  //! The value read as its kind: a Boolean as true/false, numbers as numbers, text as text.
  bool AsBoolean() const;
  int32_t AsInteger() const;
  double AsFloat() const;
  std::string AsString() const;
  //! Stores a value of the parameter's own type.
  void SetBoolean(bool value) { Value = value; }
};

//! A list of parameters in order; names compare without regard to case, and the first of a name
//! is the one found.
class TParams {
 public:
  void Add(TParam param) { items_.push_back(std::move(param)); }
  //! The first parameter of that name; nullptr when there is none.
  TParam* FindParam(std::string_view name);
  const TParam* FindParam(std::string_view name) const;
  //! The first parameter of that name; raises "Parameter '<name>' not found" when there is none.
  TParam& ParamByName(std::string_view name);
  const TParam& ParamByName(std::string_view name) const;
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  const TParam& operator[](int32_t index) const { return items_.at(static_cast<size_t>(index)); }

 private:
  std::vector<TParam> items_;
};

//! One row of a test's default-parameter table.
struct TParamRow {
  std::string_view Name;
  TParamType DataType;
  TParamValue Value;
};
//! Appends the rows to params: text values cut to 255 bytes, the integer kinds as integers,
//! Booleans and floats as they are.
void AddTestParams(TParams& params, std::span<const TParamRow> rows);

// ---- Tests -----------------------------------------------------------------------------------

//! What the test registry knows of a test class.
struct TTestClass {
  std::string Name;
  TTestFlags Flags;
  //! Whether a subject can be tested.
  std::function<bool(TScanDiskObject* subject)> Supported;
  //! The default parameters (nullptr: none).
  std::function<const TParams*()> DefaultParams;
  std::function<std::unique_ptr<TCustomTest>(
      TScandiskManager* manager, const std::string& description, TScanDiskObject* subject,
      const TParams* params, TLogLevel logLevel)>
      Create;
};

//! One run of one test on one subject.
class TCustomTest {
 public:
  //! manager and subject are required (assertions). params, when given, is copied; else the
  //! class's default parameters are.
  TCustomTest(TScandiskManager* manager, std::string description, TScanDiskObject* subject,
              const TParams* params, TLogLevel logLevel, const TTestClass& testClass);
  virtual ~TCustomTest();
  TCustomTest(const TCustomTest&) = delete;
  TCustomTest& operator=(const TCustomTest&) = delete;

  //! Runs the test: at once in this thread (async false, returning when it ended), or on the
  //! worker (returning at once). The test must not have run (assertion); the worker must be idle
  //! (assertion).
  void Start(bool async);
  //! These act only on an asynchronous run.
  void Pause();
  void Resume();
  void Cancel();
  //! Waits up to timeout for the worker to finish the test.
  TWaitResult Wait(std::chrono::milliseconds timeout);

  //! "Not Started", "Running", "Paused", "Complete"; in tsFailed the test's own text.
  virtual std::string GetStatus();
  //! What the engine set as the status: "Canceled" after a cancelled step check, the exception
  //! text of a failed run.
  const std::string& StatusText() const { return FStatus; }

  TScandiskManager* Manager() const { return FManager; }
  TScanDiskObject* Subject() const { return FSubject; }
  const TTestFlags& Flags() const { return FFlags; }
  TTestState State() const { return FState; }
  const std::string& Description() const { return FDescription; }
  TParams& Params() { return FParams; }
  TLogLevel LogLevel() const { return FLogLevel; }
  bool Asynch() const { return FAsynch; }
  const std::string& TestName() const { return FTestName; }
  float ProgressPercentDone() const { return FProgressPercentDone; }
  const std::string& ProgressSatatus() const { return FProgressSatatus; }
  bool CancelRequest() const { return FCancelRequest; }

  //! The step check: OnStep; a Cancel answer sets Status "Canceled" and raises OnCancel. Answers
  //! whether to go on.
  bool DoStep();
  //! Stores the progress and raises OnProgress (through the main thread when on the worker).
  void DoProgress(const std::string& status, float percentage);

  //! Runs the test here (the worker's and Start(false)'s path): OnStart, Execute, OnComplete, or
  //! on an exception tsFailed with Status "Exception=<class> ProgressStatus=<message>" and
  //! OnFailure. Never raises.
  void RunTest();

 protected:
  //! The test itself; its answer becomes TestsCompleted.
  virtual bool Execute() = 0;
  virtual void DoPause() {}
  virtual void DoResume() {}
  virtual void DoCancel() { FCancelRequest = true; }

  //! The status set by the engine ("Canceled", the exception text).
  std::string FStatus;
  std::atomic<bool> FCancelRequest{false};

 private:
  friend class TTestThread;
  TScandiskManager* FManager;
  TScanDiskObject* FSubject;
  TTestFlags FFlags;
  std::atomic<TTestState> FState{TTestState::tsNotStarted};
  std::string FDescription;
  std::string FTestName;
  TParams FParams;
  TLogLevel FLogLevel;
  bool FAsynch = false;
  float FProgressPercentDone = 0;
  std::string FProgressSatatus;
};

//! The tests by name, sorted, compared without regard to case (names are kept upper-cased).
class TTestCaseManager {
 public:
  void Register(std::string_view name, TTestClass testClass);
  void Clear() { classes_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(classes_.size()); }
  //! The registered name at index, upper-cased.
  std::string Strings(int32_t index) const;
  //! Raises "Unknown Test ID=<name>" for a name that is not registered.
  std::unique_ptr<TCustomTest> Instantiate(TScandiskManager* manager, std::string_view testName,
                                           const std::string& description, TScanDiskObject* subject,
                                           const TParams* params, TLogLevel logLevel) const;
  std::unique_ptr<TCustomTest> Instantiate(TScandiskManager* manager, int32_t index,
                                           const std::string& description, TScanDiskObject* subject,
                                           const TParams* params, TLogLevel logLevel) const;
  bool Supported(std::string_view testName, TScanDiskObject* subject) const;
  bool Supported(int32_t index, TScanDiskObject* subject) const;

 private:
  const TTestClass& find(std::string_view name) const;
  std::vector<std::pair<std::string, TTestClass>> classes_;  // sorted by upper-cased name
};

//! The process-wide test registry (filled by the start-up).
TTestCaseManager& TestCaseManager();

//! Fills the volume and test registries for the current machine, once per current machine: the
//! FAT volume names, "FAT Test" (on the 9x family when its own checker is there, on the NT family
//! when fmifs.dll exports Chkdsk), "NTFS" and "NT Native Test" (when Chkdsk is there).
void EnsureScanDiskStartup();

// ---- The manager -----------------------------------------------------------------------------

class TScandiskManager {
 public:
  //! On the Windows NT family without administrator rights raises "Must Be Administrator".
  TScandiskManager();
  ~TScandiskManager();
  TScandiskManager(const TScandiskManager&) = delete;
  TScandiskManager& operator=(const TScandiskManager&) = delete;

  //! Rebuilds the hard drives, then the volumes, then the links between volumes and partitions.
  void InitializeObjects();
  TCustomVolume* GetVolume(int32_t index) { return FVolumes.at(static_cast<size_t>(index)).get(); }
  int32_t VolumeCount() const { return static_cast<int32_t>(FVolumes.size()); }
  //! nullptr until the first InitializeObjects.
  THardDrives* HardDrives() { return FHardDrives.get(); }

  TTestStatusEvent OnStart, OnPause, OnResume, OnCancel, OnFailure, OnSucess;
  TTestCompleteEvent OnComplete;
  TTestStepEvent OnStep;
  TTestProgressEvent OnProgress;
  TTestNotifyEvent OnInfo, OnWarning, OnError, OnFatal;
  TTestPromptEvent OnPrompt;

  //! Which drive types become volumes (default removable and fixed).
  TDeviceKindSet DeviceTypeMask{2, 3};
  //! An in-memory log; the engine writes nothing into it.
  std::string Log;

 private:
  void EnumerateVolumes();
  void MatchVolumes();

  std::unique_ptr<THardDrives> FHardDrives;
  std::vector<std::unique_ptr<TCustomVolume>> FVolumes;
};

}  // namespace nimbrel
