/*
 * Finds the machine's volumes and drives, keeps a registry of tests by name, and runs a test on
 * the caller's thread or on one shared worker. The registry makes a test, Start runs it, and
 * RunTest turns the outcome into a state and a callback on the manager. DoStep and DoProgress are
 * the points where a paused worker stops. Start and progress callbacks go through the main loop
 * when raised off the main thread; the others run on the thread that raises them.
 * InitializeObjects lists the volumes before matching them to partitions.
 */
#include "tools/scandisk/ScanDiskManager.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoSystemTools.h"
#include "helpers/talvoWindowTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "tools/scandisk/ScanDiskFatVolume.h"
#include "tools/scandisk/ScanDiskIO.h"
#include "tools/scandisk/ScanDiskNtfsVolume.h"
#include "tools/scandisk/ScanDiskTestFat.h"
#include "tools/scandisk/ScanDiskTestNtNaitive.h"

namespace nimbrel {

// ---- Parameters ------------------------------------------------------------------------------

bool TParam::AsBoolean() const {
  if (const bool* b = std::get_if<bool>(&Value)) return *b;
  if (const int32_t* i = std::get_if<int32_t>(&Value)) return *i != 0;
  if (const double* d = std::get_if<double>(&Value)) return *d != 0;
  const std::string& text = std::get<std::string>(Value);
  // Text is true only as "true" in any case, "1" or "-1", so the text "2" is false although the
  // integer 2 is true.
  return platform::iequals(text, "true") || text == "1" || text == "-1";
}

int32_t TParam::AsInteger() const {
  if (const int32_t* i = std::get_if<int32_t>(&Value)) return *i;
  // True becomes -1, a value AsBoolean reads back as true both as an integer and as text.
  if (const bool* b = std::get_if<bool>(&Value)) return *b ? -1 : 0;
  // The cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2; the value has to fit in 32
  // bits.
  if (const double* d = std::get_if<double>(&Value)) return static_cast<int32_t>(*d);
  // std::stoi throws when the text does not begin with a number or the number does not fit;
  // trailing characters are ignored, so "12abc" gives 12.
  return std::stoi(std::get<std::string>(Value));
}

double TParam::AsFloat() const {
  if (const double* d = std::get_if<double>(&Value)) return *d;
  if (const int32_t* i = std::get_if<int32_t>(&Value)) return *i;
  if (const bool* b = std::get_if<bool>(&Value)) return *b ? -1 : 0;
  return std::stod(std::get<std::string>(Value));
}

std::string TParam::AsString() const {
  if (const std::string* s = std::get_if<std::string>(&Value)) return *s;
  if (const bool* b = std::get_if<bool>(&Value)) return *b ? "True" : "False";
  if (const int32_t* i = std::get_if<int32_t>(&Value)) return std::to_string(*i);
  // std::to_string writes six decimals, so 0.5 becomes "0.500000".
  return std::to_string(std::get<double>(Value));
}

TParam* TParams::FindParam(std::string_view name) {
  for (TParam& p : items_) {
    if (platform::iequals(p.Name, name)) return &p;
  }
  return nullptr;
}

const TParam* TParams::FindParam(std::string_view name) const {
  // The cast only shares the search loop, which changes nothing; the result is const again for the
  // caller.
  return const_cast<TParams*>(this)->FindParam(name);
}

TParam& TParams::ParamByName(std::string_view name) {
  TParam* p = FindParam(name);
  if (p == nullptr) throw std::invalid_argument("Parameter '" + std::string(name) + "' not found");
  return *p;
}

const TParam& TParams::ParamByName(std::string_view name) const {
  return const_cast<TParams*>(this)->ParamByName(name);
}

void AddTestParams(TParams& params, std::span<const TParamRow> rows) {
  for (const TParamRow& row : rows) {
    TParam p{std::string(row.Name), row.DataType, row.Value};
    // Only the copy is cut, not the row: a text of 300 bytes keeps its first 255.
    if (std::string* text = std::get_if<std::string>(&p.Value); text && text->size() > 255) {
      text->resize(255);  // a short string
    }
    params.Add(std::move(p));
  }
}

// ---- The worker ------------------------------------------------------------------------------

//! The one worker thread of the engine: parked until a test is handed to it.
class TTestThread {
 public:
  static TTestThread& Instance() {
    static TTestThread worker;
    return worker;
  }

  ~TTestThread() {
    {
      // The flag changes under the mutex, or the worker could test its condition, miss the change
      // and then sleep through the notification.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool Busy() {
    std::lock_guard lock(mutex_);
    return test_ != nullptr;
  }
  // Before the first Run, thread_ holds the id of no thread, so this is false for every caller.
  bool OnWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

  void Run(TCustomTest* test) {
    std::unique_lock lock(mutex_);
    Assert(test_ == nullptr, "Assertion failure");
    // The thread starts on first use. Loop needs the mutex held here, so it cannot look at test_
    // before it is set below.
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    test_ = test;
    // Cleared so that Wait does not report the end of the previous test as the end of this one.
    finished_ = false;
    cv_.notify_all();
  }

  TWaitResult Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // finished_ stays set until the next Run, so a wait that begins after the test has ended
    // returns at once.
    return cv_.wait_for(lock, timeout, [this] { return finished_; }) ? TWaitResult::wrSignaled
                                                                     : TWaitResult::wrTimeout;
  }

  bool Paused() {
    std::lock_guard lock(mutex_);
    return paused_;
  }
  void SetPaused(bool paused) {
    {
      std::lock_guard lock(mutex_);
      paused_ = paused;
    }
    cv_.notify_all();
  }
  //! On the worker: waits while it is paused.
  void Checkpoint() {
    // A test run synchronously passes straight through, since pausing applies to the worker alone.
    if (!OnWorker()) return;
    std::unique_lock lock(mutex_);
    // Stopping also ends the pause; otherwise the join in the destructor would wait for a worker
    // that nobody resumes.
    cv_.wait(lock, [this] { return !paused_ || stopping_; });
  }

 private:
  TTestThread() = default;

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return test_ != nullptr || stopping_; });
      // The worker leaves only when no test is waiting, so a test handed over before the stop is
      // still run.
      if (test_ == nullptr) return;
      TCustomTest* test = test_;
      Assert(test->State() == TTestState::tsNotStarted, "Assertion failure");
      // The mutex is free while the test runs, because Checkpoint, Busy, Wait and SetPaused all
      // take it.
      lock.unlock();
      try {
        test->RunTest();
      } catch (...) {
        // RunTest raises nothing; whatever escapes is dropped, as the worker's loop drops it.
      }
      lock.lock();
      // From here on the worker no longer touches the test, so once Wait signals, its owner may
      // free it. The pause flag is cleared too, or it would hold up the next test.
      test_ = nullptr;
      paused_ = false;
      finished_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  TCustomTest* test_ = nullptr;
  bool finished_ = false;
  bool paused_ = false;
  bool stopping_ = false;
};

// ---- Tests -----------------------------------------------------------------------------------

namespace {

// The class name of an exception, readable.
std::string className(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter; if it fails, the
  // raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

}  // namespace

TCustomTest::TCustomTest(TScandiskManager* manager, std::string description,
                         TScanDiskObject* subject, const TParams* params, TLogLevel logLevel,
                         const TTestClass& testClass)
    : FManager(manager),
      FSubject(subject),
      FFlags(testClass.Flags),
      FDescription(std::move(description)),
      FTestName(testClass.Name),
      FLogLevel(logLevel) {
  Assert(manager != nullptr, "Assertion failure");
  Assert(subject != nullptr, "Assertion failure");
  // Given parameters replace the defaults as a whole. They are not merged, so a caller's set has
  // to contain each parameter the test looks up by name.
  if (params != nullptr) {
    FParams = *params;
  } else if (testClass.DefaultParams) {
    if (const TParams* defaults = testClass.DefaultParams()) FParams = *defaults;
  }
}

TCustomTest::~TCustomTest() {
  // A test handed to the worker is waited for: the worker must not run on a freed test.
  if (FAsynch && FState == TTestState::tsRunning) {
    // A worker held at a checkpoint would never finish, so the pause is lifted before waiting.
    TTestThread::Instance().SetPaused(false);
    // Waits in slices of 100 ms and runs pending main loop work in between, since a callback sent
    // there by the worker may still be outstanding.
    while (TTestThread::Instance().Wait(std::chrono::milliseconds(100)) !=
           TWaitResult::wrSignaled) {
      platform::mainLoop().processPending();
    }
  }
}

std::string TCustomTest::GetStatus() {
  switch (FState.load()) {
    case TTestState::tsNotStarted:
      return "Not Started";
    case TTestState::tsRunning:
      return "Running";
    case TTestState::tsPaused:
      return "Paused";
    case TTestState::tsComplete:
      return "Complete";
    // A failed test gives an empty string here; RunTest puts the details in FStatus.
    case TTestState::tsFailed:
      break;
  }
  return {};
}

void TCustomTest::Start(bool async) {
  Assert(FState == TTestState::tsNotStarted, "Assertion failure");
  FAsynch = async;
  // A synchronous test has already completed or failed when Start returns.
  if (!async) {
    RunTest();
    return;
  }
  TTestThread& worker = TTestThread::Instance();
  Assert(!worker.Busy(), "Assertion failure");
  worker.Run(this);
  // Returns once the worker has taken the test up, so that a Pause or Cancel that follows at once
  // finds it running.
  while (FState == TTestState::tsNotStarted && worker.Busy()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TCustomTest::Pause() {
  if (!FAsynch) return;
  DoPause();
  TTestThread& worker = TTestThread::Instance();
  Assert(!worker.Paused(), "Assertion failure");
  FState = TTestState::tsPaused;
  // The worker does not stop at once: it runs on to its next DoStep or DoProgress and waits there.
  worker.SetPaused(true);
  if (FManager->OnPause) FManager->OnPause(this, "");
}

void TCustomTest::Resume() {
  if (!FAsynch) return;
  TTestThread& worker = TTestThread::Instance();
  Assert(worker.Paused(), "Assertion failure");
  // The state is set before the worker is released; the other way round, a test that ended at once
  // could have its final state overwritten with tsRunning.
  FState = TTestState::tsRunning;
  worker.SetPaused(false);
  if (FManager->OnResume) FManager->OnResume(this, "");
  DoResume();
}

void TCustomTest::Cancel() {
  if (!FAsynch) return;
  // Nothing here stops the worker or changes the state; the request is left to DoCancel.
  DoCancel();
  if (FManager->OnCancel) FManager->OnCancel(this, "");
}

TWaitResult TCustomTest::Wait(std::chrono::milliseconds timeout) {
  // The worker is shared, so the answer concerns the test last handed to it.
  return TTestThread::Instance().Wait(timeout);
}

bool TCustomTest::DoStep() {
  TTestThread::Instance().Checkpoint();
  bool cancel = false;
  // Raised directly on the thread running the test, so for an asynchronous test the handler runs
  // on the worker.
  if (FManager->OnStep) FManager->OnStep(this, cancel);
  if (cancel) {
    FStatus = "Canceled";
    if (FManager->OnCancel) FManager->OnCancel(this, "");
  }
  return !cancel;
}

void TCustomTest::DoProgress(const std::string& status, float percentage) {
  TTestThread::Instance().Checkpoint();
  FProgressPercentDone = percentage;
  FProgressSatatus = status;
  if (!FManager->OnProgress) return;
  auto raise = [this] {
    // The handler is given the current request and its answer is stored back, so a cancel stays in
    // force until a handler clears it. DoProgress returns nothing; the running test has to look at
    // FCancelRequest itself.
    bool cancel = FCancelRequest;
    FManager->OnProgress(this, FProgressPercentDone, FProgressSatatus, cancel);
    FCancelRequest = cancel;
  };
  if (platform::mainLoop().isMainThread()) {
    raise();
  } else {
    platform::mainLoop().send(raise);
  }
}

void TCustomTest::RunTest() {
  try {
    Assert(FState == TTestState::tsNotStarted, "Assertion failure");
    // Set before OnStart is raised, because Start waits for this change and may be holding up the
    // main thread meanwhile.
    FState = TTestState::tsRunning;
    if (FManager->OnStart) {
      auto start = [this] { FManager->OnStart(this, ""); };
      if (platform::mainLoop().isMainThread()) {
        start();
      } else {
        platform::mainLoop().send(start);
      }
    }
    const bool completed = Execute();
    // The state is tsComplete even when Execute returns false; that result reaches only
    // OnComplete. If OnComplete throws, the handlers below change the state to tsFailed and raise
    // OnFailure as well.
    FState = TTestState::tsComplete;
    if (FManager->OnComplete) FManager->OnComplete(this, "", completed);
  } catch (const std::exception& e) {
    // A std::runtime_error with the text "no disk" gives "Exception=std::runtime_error
    // ProgressStatus=no disk".
    FStatus = "Exception=" + className(e) + " ProgressStatus=" + e.what();
    FState = TTestState::tsFailed;
    try {
      if (FManager->OnFailure) FManager->OnFailure(this, "");
    } catch (...) {
      // Nothing propagates to the caller of RunTest.
    }
  } catch (...) {
    FStatus = "Exception=unknown ProgressStatus=";
    FState = TTestState::tsFailed;
    try {
      if (FManager->OnFailure) FManager->OnFailure(this, "");
    } catch (...) {
    }
  }
}

// ---- The test registry -----------------------------------------------------------------------

void TTestCaseManager::Register(std::string_view name, TTestClass testClass) {
  const std::string key = platform::toUpperAscii(name);
  // Entries stay sorted by upper-case name, which the binary search relies on. Registering "Fat"
  // after "FAT" replaces the entry, and a new name shifts the index of those sorted after it.
  auto at =
      std::lower_bound(classes_.begin(), classes_.end(), key,
                       [](const auto& entry, const std::string& k) { return entry.first < k; });
  if (at != classes_.end() && at->first == key) {
    at->second = std::move(testClass);
  } else {
    classes_.insert(at, {key, std::move(testClass)});
  }
}

std::string TTestCaseManager::Strings(int32_t index) const {
  // A negative index becomes a huge unsigned one, so at() throws std::out_of_range for it as for
  // one past the end.
  return classes_.at(static_cast<size_t>(index)).first;
}

const TTestClass& TTestCaseManager::find(std::string_view name) const {
  const std::string key = platform::toUpperAscii(name);
  for (const auto& [registered, testClass] : classes_) {
    if (registered == key) return testClass;
  }
  throw std::invalid_argument("Unknown Test ID=" + std::string(name));
}

std::unique_ptr<TCustomTest> TTestCaseManager::Instantiate(
    TScandiskManager* manager, std::string_view testName, const std::string& description,
    TScanDiskObject* subject, const TParams* params, TLogLevel logLevel) const {
  return find(testName).Create(manager, description, subject, params, logLevel);
}

std::unique_ptr<TCustomTest> TTestCaseManager::Instantiate(TScandiskManager* manager, int32_t index,
                                                           const std::string& description,
                                                           TScanDiskObject* subject,
                                                           const TParams* params,
                                                           TLogLevel logLevel) const {
  // Checked here because operator[] below does no range check of its own.
  if (index < 0 || index >= Count())
    throw std::invalid_argument("Unknown Test ID=" + std::to_string(index));
  return classes_[static_cast<size_t>(index)].second.Create(manager, description, subject, params,
                                                            logLevel);
}

bool TTestCaseManager::Supported(std::string_view testName, TScanDiskObject* subject) const {
  return find(testName).Supported(subject);
}

bool TTestCaseManager::Supported(int32_t index, TScanDiskObject* subject) const {
  if (index < 0 || index >= Count())
    throw std::invalid_argument("Unknown Test ID=" + std::to_string(index));
  return classes_[static_cast<size_t>(index)].second.Supported(subject);
}

TTestCaseManager& TestCaseManager() {
  static TTestCaseManager registry;
  return registry;
}

void EnsureScanDiskStartup() {
  static std::mutex mutex;
  static uint64_t filledFor = 0;
  // Held through the whole refill, so a second caller waits until the registries are complete.
  std::lock_guard lock(mutex);
  const uint64_t current = platform::Machine::currentChanges();
  // The registries are refilled when the change number differs from the one they were filled for,
  // and on each call while that number is 0.
  if (filledFor == current && current != 0) return;
  filledFor = current;
  // 1. The sector layer's table; the volume registry.
  ResetScanDiskIOTable();
  // 2.-6. The tests and volume classes, in unit order.
  TestCaseManager().Clear();
  for (const char* name : {"FAT", "FAT12", "FAT16", "FAT32"}) {
    VolumeManager().Register(name, FatVolumeClass());
  }
  RegisterFatTest(TestCaseManager());
  VolumeManager().Register("NTFS", NtfsVolumeClass());
  RegisterNtNativeTest(TestCaseManager());
}

// ---- The manager -----------------------------------------------------------------------------

TScandiskManager::TScandiskManager() {
  const TOSVersion os = GetOSVersion();
  // Rights are checked only for systems within this range; on others the constructor goes straight
  // on.
  if (os >= TOSVersion::osWinNT351 && os <= TOSVersion::osWin10 && !HasAdminRights()) {
    throw std::runtime_error("Must Be Administrator");
  }
  EnsureScanDiskStartup();
}

TScandiskManager::~TScandiskManager() = default;

void TScandiskManager::InitializeObjects() {
  EnsureScanDiskStartup();
  // The owners point to partitions of the drive list replaced on the next line, so they are
  // cleared first and never dangle.
  for (auto& volume : FVolumes) volume->Owner = nullptr;
  FHardDrives = std::make_unique<THardDrives>(-1);
  EnumerateVolumes();
  MatchVolumes();
}

void TScandiskManager::EnumerateVolumes() {
  FVolumes.clear();
  const uint32_t mask = platform::logicalDrives();
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    PumpWindowMessages();
    // Bit 0 is drive A, so bit 2 gives "C:\".
    const std::string root = std::string(1, static_cast<char>('A' + bit)) + ":\\";
    const auto type = static_cast<TVolumeKind>(platform::driveType(root));
    // Unwanted kinds are dropped before the volume information is requested, so those drives are
    // not queried for it.
    if (type > 7 || DeviceTypeMask.count(type) == 0) continue;
    PumpWindowMessages();
    std::error_code ec;
    auto info = platform::volumeInformation(root, ec);
    if (!info) continue;
    auto volume = VolumeManager().Instantiate(info->fileSystem, bit, type, info->label,
                                              info->serial, static_cast<TFSCaps>(info->flags));
    // A volume whose device cannot be opened is not made (the drive checker then reports the
    // drive as one it cannot access).
    if (volume && volume->ReadDevice()) FVolumes.push_back(std::move(volume));
  }
}

void TScandiskManager::MatchVolumes() {
  for (auto& volume : FVolumes) {
    if (volume->DeviceType != 3) continue;
    const PARTITION_INFORMATION& info = volume->PartitionInformation;
    bool matched = false;
    for (auto& drive : *FHardDrives) {
      for (auto& partition : drive->Partitions) {
        // A partition already claimed is passed over, so each goes to one volume at most. Start,
        // length and boot flag must all agree; the volume's flag is first reduced to true or
        // false, so 128 matches true.
        if (partition->Volume == nullptr && partition->StartingOffset == info.StartingOffset &&
            partition->PartitionLength == info.PartitionLength &&
            partition->BootIndicator == (info.BootIndicator != 0)) {
          // Both links are plain pointers that own nothing; InitializeObjects builds them anew
          // along with both lists.
          partition->Volume = volume.get();
          volume->Owner = partition.get();
          matched = true;
          break;
        }
      }
      if (matched) break;
    }
  }
}

}  // namespace nimbrel
