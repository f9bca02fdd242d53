// The SSD tool over a scripted engine: the scan answer, the scan's end in every case, observers,
// asynchronous relays, TRIM and its states, Windows' TRIM switch and the Auto Repair flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/commands/fsutil_command.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "tools/defrag/talvoSSDTool.h"

namespace nimbrel {
namespace {

using TS = TSSDTrimThreadState;
using dunmere::HRESULT;
using dunmere::S_OK;

//! What a scripted engine answers: it ran the ordinal to its end.
const TDefragEngineResult kDone{true, 0, {}};
//! What the loader answers without a library.
const TDefragEngineResult kNoLibrary{false, defragengine::kLibraryNotLoaded,
                                     "The library could not be loaded."};
// Ignores both arguments and sends no callback, so the tool learns of the failure only from the
// returned result and has to report the end itself.
TSSDEngineCall NoLibrary() {
  return [](int32_t, const dunmere::TSSDRequest&) { return kNoLibrary; };
}

//! Runs the main loop until done() holds; false after the time limit.
bool PumpUntil(const std::function<bool()>& done) {
  // Relayed events run on the main thread, so a test that just slept here would leave an engine
  // thread stuck in a callback that waits for it.
  auto& loop = platform::mainLoop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // The limit is looked at once a round, between handlers: a handler that blocks is not
    // interrupted by it.
    if (std::chrono::steady_clock::now() > until) return false;
    loop.processPending();
    // The work just processed may have met the condition, so it is tested again before the wait.
    // The 2 ms also bound the delay for conditions that no event announces, such as an atomic set
    // by an engine thread.
    if (!done()) loop.waitForWork(std::chrono::milliseconds(2));
  }
  return true;
}

std::string Answer(const std::string& drives) {
  return "<ssd_drives><values>" + drives + "</values></ssd_drives>";
}
// The three texts go in as they are, without escaping, so a case can pass something that is no
// valid letter or flag, but no characters that XML reserves.
std::string Drive(const char* id, const char* ssd, const char* trim) {
  return std::string("<drive><drive_id>") + id + "</drive_id><is_ssd>" + ssd +
         "</is_ssd><trim_capable>" + trim + "</trim_capable></drive>";
}

//! Records what a client of the tool is told, and on which thread.
class Client : public ISSDToolIntf {
 public:
  void ScanBegins() override { Add("ScanBegins"); }
  void DriveListReady() override { Add("DriveListReady"); }
  void ScanEnded() override { Add("ScanEnded"); }
  void ScanProgress(int32_t pct) override { Add("ScanProgress " + std::to_string(pct)); }
  void ScanError(int32_t code, const std::string& text) override {
    Add("ScanError " + std::to_string(code) + " " + text);
  }
  void TrimProgress(int32_t pct, const std::string& text) override {
    Add("TrimProgress " + std::to_string(pct) + " " + text);
  }
  void TrimBegins() override { Add("TrimBegins"); }
  void TrimThreadEnded() override { Add("TrimThreadEnded"); }
  void TrimComplete(int32_t status, const std::string& fileSystem, uint64_t size, uint64_t free,
                    uint64_t clusters) override {
    Add("TrimComplete " + std::to_string(status) + " " + fileSystem + " " + std::to_string(size) +
        " " + std::to_string(free) + " " + std::to_string(clusters));
  }
  void TrimEnd() override { Add("TrimEnd"); }
  void TrimError(int32_t code, const std::string& text) override {
    Add("TrimError " + std::to_string(code) + " " + text);
  }

  // Returns a copy, so the caller can walk the list while a worker thread goes on adding to it.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  //! The events that did not arrive on the main thread.
  std::vector<std::string> OffMainThread() {
    std::lock_guard lock(mutex_);
    return offMain_;
  }
  // Compares the whole line, arguments included: "TrimError" alone would not find "TrimError 7
  // ...".
  bool Has(const std::string& event) {
    const auto e = Events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    // The copy is taken first because the event is moved away on the next line. An event off the
    // main thread ends up in both lists.
    if (!platform::mainLoop().isMainThread()) offMain_.push_back(event);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> offMain_;
};

// The answer of SubjectChanged decides what follows: after true the tool drops the observer and
// later scans do not reach it, after false it stays registered.
class Observer : public IObserverIntf {
 public:
  explicit Observer(bool removeMe) : removeMe_(removeMe) {}
  bool SubjectChanged() override {
    ++told;
    return removeMe_;
  }
  int told = 0;

 private:
  bool removeMe_;
};

class SSDTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine lives in the test's own folder and has to be current before InitFoundation runs,
    // so that the foundation starts with it in place.
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
  }
  void TearDown() override {
    // Events still in the queue may need the current machine, so the queue is emptied before the
    // machine is taken away.
    platform::mainLoop().processPending();
    platform::Machine::setCurrent(nullptr);
  }
  // The whole log as one text; a log that cannot be read gives an empty one.
  static std::string CommonLog() {
    std::error_code ec;
    return platform::readWholeFile(LogFileName(), ec).value_or("");
  }

  test::TempDir dir_;
};

// ---- The scan answer -------------------------------------------------------------------------

TEST(SSDAnswer, DrivesOfTheAnswer) {
  struct Case {
    std::string xml;
    std::vector<std::tuple<char, bool, bool>> drives;
  };
  // A drive is kept when its id is a single letter and at least one flag is "1": D with 0 and 0
  // goes, and so do "EF", the empty id and G with "2" and "yes". The names of the root and drive
  // elements do not matter, but the values element does. The letter keeps its case, as 'h' shows,
  // and a cut-off or empty answer gives no drives.
  const Case cases[] = {
      {Answer(Drive("C", "1", "1") + Drive("D", "0", "0")), {{'C', true, true}}},
      {Answer(Drive("E", "0", "1") + Drive("F", "1", "0")),
       {{'E', false, true}, {'F', true, false}}},
      {Answer(Drive("EF", "1", "1") + Drive("", "1", "1") + Drive("G", "2", "yes")), {}},
      {"<a><values><x><drive_id>h</drive_id><is_ssd>1</is_ssd></x></values></a>",
       {{'h', true, false}}},
      {"<a><other><x><drive_id>C</drive_id><is_ssd>1</is_ssd></x></other></a>", {}},
      {"<a><values><x><drive_id>C</drive_id><is_ssd>1", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    std::vector<std::tuple<char, bool, bool>> got;
    for (const TtalvoSSDDrive& d : ParseSSDDrivesData(c.xml))
      got.emplace_back(d.DriveLetter(), d.IsSSD(), d.IsTrimCapable());
    // Order counts in this comparison: the drives have to come out as they stand in the answer.
    EXPECT_EQ(got, c.drives);
  }
}

// ---- Scanning --------------------------------------------------------------------------------

//! An engine whose scan sends the given answer, in the order the engine sends its callbacks.
TSSDEngineCall ScanEngine(std::string answer, std::atomic<int>* calls = nullptr) {
  // The lambda owns the answer, so the engine may outlive this function's arguments. The counter
  // is only pointed to and has to live as long as the engine does.
  return [answer = std::move(answer), calls](int32_t ordinal, const dunmere::TSSDRequest& r) {
    if (calls) ++*calls;
    // Ordinal 5 asks for a scan; the TRIM test below expects 6.
    EXPECT_EQ(ordinal, 5);
    EXPECT_EQ(std::u16string(r.DataFolder), u"C:\\ProgramData\\talvo");
    r.Scan->ScanBegin();
    r.Scan->ScanProgress(50, u"Scanning");
    // Widens the text char by char, so the answers given here have to stay ASCII.
    const std::u16string data(answer.begin(), answer.end());
    r.Scan->SSDDrivesFound(data.c_str());
    r.Scan->ScanEnd();
    return kDone;
  };
}

TEST_F(SSDTool, SynchronousScanListsTheDrivesAndTellsObserversOnce) {
  // The answer holds a lower-case c while the checks ask for 'C' and 'e': the tool's lookups do
  // not depend on case.
  TtalvoSSDTool tool(ScanEngine(Answer(Drive("c", "1", "1") + Drive("E", "0", "1"))));
  Observer once(true);
  Observer always(false);
  tool.RegisterObserver(&once);
  tool.RegisterObserver(&once);  // a second registration is ignored
  tool.RegisterObserver(&always);
  Client client;

  // With true the scan is synchronous: it is over when the call returns, so the checks follow
  // without running the main loop.
  tool.ScanForDrives(&client, true);
  EXPECT_TRUE(tool.Initialized());
  EXPECT_TRUE(tool.OperationComplete());
  EXPECT_EQ(tool.FoundCount(), 2);
  EXPECT_TRUE(tool.IsSDD('C'));
  EXPECT_TRUE(tool.IsSDD('e'));  // trim-capable counts as solid-state
  EXPECT_FALSE(tool.IsSDD('D'));
  EXPECT_FALSE(tool.IsTrimCapable('D'));
  EXPECT_TRUE(tool.IsTrimCapable('E'));
  // True here with C: in the list as solid-state; the asynchronous scan further down, which finds
  // only D:, gives false.
  EXPECT_TRUE(tool.IsRootHDD());
  EXPECT_EQ(tool.GetDriveLetter(1), 'E');
  // The index counts from zero: with two drives 0 and 1 are valid, while 2 and -1 give the null
  // character.
  EXPECT_EQ(tool.GetDriveLetter(2), '\0');
  EXPECT_EQ(tool.GetDriveLetter(-1), '\0');
  // The client is dropped once the list is ready, before the engine's end.
  EXPECT_EQ(client.Events(),
            (std::vector<std::string>{"ScanBegins", "ScanProgress 50", "DriveListReady"}));
  EXPECT_EQ(once.told, 1);
  EXPECT_EQ(always.told, 1);

  // The first observer answered true and is gone, so its count stays at 1 while the other one goes
  // from 1 to 2.
  tool.ScanForDrives(nullptr, true);
  EXPECT_EQ(once.told, 1);
  EXPECT_EQ(always.told, 2);
  EXPECT_EQ(client.Events().size(), 3u);  // a scan without a client
}

// Three ways to fail come to the same end: the tool counts as initialized with an empty list, the
// observer is told once, and the client gets ScanError and still DriveListReady, so nobody waiting
// for the list is left hanging.
TEST_F(SSDTool, AScanAlwaysEnds) {
  struct Case {
    const char* name;
    TSSDEngineCall engine;
    std::string code;
    std::string text;
  };
  // 126 comes from the result of the call itself and 8 from the engine's ScanError callback. 1359
  // comes from neither: the tool fills it in when the call succeeded but no end and no error
  // arrived.
  const Case cases[] = {
      {"no library", NoLibrary(), "126", "The library could not be loaded."},
      {"no end",
       [](int32_t, const dunmere::TSSDRequest& r) {
         r.Scan->ScanBegin();
         return kDone;
       },
       "1359", "The SSD scan ended without an answer."},
      {"engine error",
       [](int32_t, const dunmere::TSSDRequest& r) {
         r.Scan->ScanError(8, u"No machine folder was given.");
         return kDone;
       },
       "8", "No machine folder was given."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TtalvoSSDTool tool(c.engine);
    Observer observer(true);
    tool.RegisterObserver(&observer);
    Client client;
    tool.ScanForDrives(&client, true);
    EXPECT_TRUE(tool.Initialized());
    EXPECT_EQ(tool.FoundCount(), 0);
    EXPECT_EQ(observer.told, 1);
    EXPECT_TRUE(client.Has("ScanError " + c.code + " " + c.text));
    EXPECT_TRUE(client.Has("DriveListReady"));
    // All three cases write to one log, so the code and text in the search tie the line to the
    // case at hand.
    EXPECT_NE(CommonLog().find("=== SSD OnScanSSD_EngineError: " + c.code + " - " + c.text),
              std::string::npos)
        << CommonLog();
  }
}

TEST_F(SSDTool, AsynchronousScanRelaysToTheMainThread) {
  std::atomic<bool> cancelSeen{false};
  std::atomic<bool> go{false};
  std::thread::id engineThread;
  TtalvoSSDTool tool([&](int32_t, const dunmere::TSSDRequest& r) {
    // Written before the first callback and read after the scan has ended, so a plain variable is
    // enough.
    engineThread = std::this_thread::get_id();
    r.Scan->ScanBegin();
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dunmere::WordBool cancel = dunmere::kFalse;
    r.Scan->QueryCancel(&cancel);  // answered at once, on this thread
    cancelSeen = cancel == dunmere::kTrue;
    const std::u16string data =
        u"<a><values><d><drive_id>D</drive_id><is_ssd>1</is_ssd></d>"
        u"</values></a>";
    r.Scan->SSDDrivesFound(data.c_str());
    r.Scan->ScanEnd();
    return kDone;
  });
  Client client;
  Observer observer(true);
  tool.RegisterObserver(&observer);
  tool.ScanForDrives(&client, false);
  EXPECT_TRUE(tool.Busy());
  EXPECT_FALSE(tool.Initialized());
  ASSERT_TRUE(PumpUntil([&] { return client.Has("ScanBegins"); }));
  // The engine stands still up to here, so the checks on Busy and Initialized above cannot race
  // with a scan that is already over.
  go = true;
  ASSERT_TRUE(PumpUntil([&] { return tool.Initialized(); }));
  EXPECT_NE(engineThread, std::this_thread::get_id());
  EXPECT_FALSE(cancelSeen);
  EXPECT_TRUE(client.OffMainThread().empty());
  // Unlike in the synchronous scan, ScanEnded reaches the client here, ahead of DriveListReady.
  EXPECT_EQ(client.Events(),
            (std::vector<std::string>{"ScanBegins", "ScanEnded", "DriveListReady"}));
  EXPECT_TRUE(tool.IsSDD('D'));
  EXPECT_FALSE(tool.IsRootHDD());
  EXPECT_FALSE(tool.Busy());
  EXPECT_EQ(observer.told, 1);
}

TEST_F(SSDTool, ACancelledScanKeepsTheListButEnds) {
  std::atomic<int> calls{0};
  std::atomic<bool> asked{false};
  TtalvoSSDTool tool([&](int32_t ordinal, const dunmere::TSSDRequest& r) {
    // The counter tells the two scans apart: the first fills the list as usual, the second runs
    // until it is cancelled. The first is synchronous, so the two never overlap.
    if (++calls == 1) return ScanEngine(Answer(Drive("C", "1", "1")))(ordinal, r);
    dunmere::WordBool cancel = dunmere::kFalse;
    while (cancel == dunmere::kFalse) {
      r.Scan->QueryCancel(&cancel);
      // Set only after a query was answered, so CancelScan comes while the engine is polling and
      // not before it has begun.
      asked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.Scan->ScanError(9, u"Cancelled.");
    return kDone;
  });
  tool.ScanForDrives(nullptr, true);
  ASSERT_TRUE(tool.IsSDD('C'));

  Observer observer(true);
  // Registered after the first scan, so the count of 1 belongs to the cancelled one: observers are
  // told even though the list did not change.
  tool.RegisterObserver(&observer);
  tool.ScanForDrives(nullptr, false);
  ASSERT_TRUE(PumpUntil([&] { return asked.load(); }));
  tool.CancelScan();
  // Initialized cannot be the signal here, because the first scan has already set it; Busy turns
  // false when the second one is over.
  ASSERT_TRUE(PumpUntil([&] { return !tool.Busy(); }));
  EXPECT_EQ(observer.told, 1);
  EXPECT_TRUE(tool.IsSDD('C'));
  EXPECT_TRUE(tool.OperationComplete());
}

TEST_F(SSDTool, ADestroyedToolLeavesNoThreadBehind) {
  // Declared outside the block because the engine thread writes to it and has to find it alive
  // until the tool's destructor has ended that thread.
  std::atomic<bool> started{false};
  {
    TtalvoSSDTool tool([&](int32_t, const dunmere::TSSDRequest& r) {
      started = true;
      r.Scan->ScanBegin();  // waits for the main thread
      dunmere::WordBool cancel = dunmere::kFalse;
      while (cancel == dunmere::kFalse) {
        r.Scan->QueryCancel(&cancel);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return kDone;
    });
    // The main loop does not run again inside this block, so ScanBegin gets no answer from it. The
    // destructor has to release that wait and let QueryCancel answer kTrue, or the engine would
    // loop for ever.
    tool.ScanForDrives(nullptr, false);
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The end event queued by the thread finds no tool.
  platform::mainLoop().processPending();
}

TEST_F(SSDTool, TheEngineAnswersFromTheDriveTable) {
  // C: becomes solid-state without TRIM, D: has TRIM only, and E: is a copy of D: without it. The
  // scan should therefore list C: and D: and leave E: out.
  ASSERT_FALSE(platform::Machine::current()->update([](platform::MachineState& s) {
    ASSERT_FALSE(s.drives.empty());
    s.drives[0].ssd = true;  // C:
    s.drives[0].trim = false;
    platform::DriveEntry d;
    d.letter = 'D';
    d.folder = "drives/D";
    d.trim = true;
    platform::DriveEntry e = d;
    e.letter = 'E';
    e.trim = false;
    s.drives.push_back(d);
    s.drives.push_back(e);
  }));
  // The engine library of the build, through the loader.
  TDefragEngineLoader::Instance().SetLibraryFolder(test::binaryDir() / "src/products/nimbrel");
  TtalvoSSDTool tool(DefaultSSDEngineCall());
  tool.ScanForDrives(true);
  Client client;
  tool.TrimDrive('C', &client);
  // Kept in a variable and asserted further down: a failed ASSERT here would leave the test before
  // the shared loader gets its folder reset.
  const bool trimEnded = PumpUntil([&] { return client.Has("TrimThreadEnded"); });
  TDefragEngineLoader::Instance().SetLibraryFolder({});

  EXPECT_TRUE(tool.Initialized());
  EXPECT_EQ(tool.FoundCount(), 2);
  EXPECT_TRUE(tool.IsSDD('C'));
  EXPECT_FALSE(tool.IsTrimCapable('C'));
  EXPECT_TRUE(tool.IsSDD('D'));
  EXPECT_TRUE(tool.IsTrimCapable('D'));
  EXPECT_FALSE(tool.IsSDD('E'));
  EXPECT_TRUE(tool.IsRootHDD());
  EXPECT_EQ(CommonLog().find("OnScanSSD_EngineError"), std::string::npos) << CommonLog();
  // C: is not trim-capable: the engine refuses, and the thread ends.
  ASSERT_TRUE(trimEnded);
  const auto events = client.Events();
  // Only the start of the event is compared, because the text after the code is the engine
  // library's own.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("TrimError 7 ", 0) == 0;
  })) << testing::PrintToString(events);
}

// ---- TRIM --------------------------------------------------------------------------------------

//! A scripted TRIM engine: the test moves it on step by step.
struct TrimScript {
  std::atomic<int> step{0};  // what the test allows
  std::atomic<bool> asked{false};
  void WaitFor(int wanted) {
    while (step < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(SSDTool, TrimCompletesAndTheThreadEnds) {
  TtalvoSSDTool tool([](int32_t ordinal, const dunmere::TSSDRequest& r) {
    EXPECT_EQ(ordinal, 6);
    EXPECT_EQ(r.DriveLetter, u'C');
    EXPECT_EQ(r.Reserved, 0);
    r.Trim->TrimBegin();
    r.Trim->TrimProgress(40, u"Trimming free space");
    // 1 << 33 is 8589934592 and 1 << 32 is 4294967296. Both need more than 32 bits, so a value cut
    // short on its way to the client would show.
    r.Trim->TrimComplete(0, u"NTFS", 1ull << 33, 1ull << 32, 1048576);
    r.Trim->TrimEnd();
    return kDone;
  });
  Client client;
  tool.TrimDrive('C', &client);
  ASSERT_TRUE(PumpUntil([&] { return client.Has("TrimThreadEnded"); }));
  // The engine's TrimEnd brings the client no event of that name; the last thing it hears is
  // TrimThreadEnded.
  EXPECT_EQ(client.Events(),
            (std::vector<std::string>{"TrimBegins", "TrimProgress 40 Trimming free space",
                                      "TrimComplete 0 NTFS 8589934592 4294967296 1048576",
                                      "TrimThreadEnded"}));
  // Progress and completion reach the client on the worker thread, the rest on the main thread.
  EXPECT_EQ(client.OffMainThread(),
            (std::vector<std::string>{"TrimProgress 40 Trimming free space",
                                      "TrimComplete 0 NTFS 8589934592 4294967296 1048576"}));
  EXPECT_FALSE(tool.TrimState());
}

TEST_F(SSDTool, TrimStates) {
  // One object with two interfaces: the thread is handed the ISSDTrimIntf pointer and can get from
  // there to the pause methods through QueryInterface.
  struct Receiver final : dunmere::ISSDTrimIntf, dunmere::ISSDTrimPauseIntf {
    HRESULT QueryInterface(const dunmere::GUID& iid, void** object) override {
      // Each base has its own address inside the object, so the pointer is cast to the interface
      // asked for before it is stored as void.
      if (std::memcmp(&iid, &dunmere::IID_ISSDTrimIntf, sizeof iid) == 0) {
        *object = static_cast<dunmere::ISSDTrimIntf*>(this);
      } else if (std::memcmp(&iid, &dunmere::IID_ISSDTrimPauseIntf, sizeof iid) == 0) {
        *object = static_cast<dunmere::ISSDTrimPauseIntf*>(this);
      } else {
        return dunmere::E_NOINTERFACE;
      }
      return S_OK;
    }
    // The receiver lives on the test's stack, so references are not counted and Release deletes
    // nothing.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT TrimBegin() override { return Add("begin"); }
    // Progress, the queries and TrimEnd leave no entry, which keeps the list down to the steps the
    // test compares.
    HRESULT TrimProgress(int32_t, const char16_t*) override { return S_OK; }
    HRESULT TrimComplete(int32_t, const char16_t*, uint64_t, uint64_t, uint64_t) override {
      return Add("complete");
    }
    HRESULT QueryCancel(dunmere::WordBool*) override { return S_OK; }
    HRESULT TrimError(int32_t code, const char16_t*) override {
      return Add("error " + std::to_string(code));
    }
    HRESULT TrimEnd() override { return S_OK; }
    HRESULT TrimPaused() override { return Add("paused"); }
    HRESULT TrimResumed() override { return Add("resumed"); }
    HRESULT QueryPause(dunmere::WordBool*) override { return S_OK; }
    HRESULT QueryResume(dunmere::WordBool*) override { return S_OK; }
    HRESULT Add(std::string e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
      return S_OK;
    }
    std::mutex mutex;
    std::vector<std::string> events;
  };

  // The engine pauses when asked, resumes when asked, and ends on a cancel or when done.
  TrimScript script;
  // Each wait stops the engine at a known place so the test can check a state or make a request
  // first: 1 before the pause query, 2 before the pause is confirmed, 3 before the resume query
  // and 4 before the cancel query.
  auto engine = [&script](int32_t, const dunmere::TSSDRequest& r) {
    r.Trim->TrimBegin();
    dunmere::WordBool yes = dunmere::kFalse;
    script.WaitFor(1);
    r.TrimPause->QueryPause(&yes);
    EXPECT_EQ(yes, dunmere::kTrue);
    script.WaitFor(2);
    r.TrimPause->TrimPaused();
    script.asked = true;
    script.WaitFor(3);
    r.TrimPause->QueryResume(&yes);
    EXPECT_EQ(yes, dunmere::kTrue);
    r.TrimPause->TrimResumed();
    script.WaitFor(4);
    // The variable still holds kTrue from the resume, so the completed run relies on QueryCancel
    // writing kFalse and not just leaving it alone.
    r.Trim->QueryCancel(&yes);
    if (yes == dunmere::kTrue) {
      r.Trim->TrimError(9, u"Cancelled.");
    } else {
      r.Trim->TrimComplete(0, u"NTFS", 1, 1, 1);
    }
    r.Trim->TrimEnd();
    return kDone;
  };

  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    // Both runs share the script, so it goes back to the start before a new thread reads it.
    script.step = 0;
    script.asked = false;
    Receiver receiver;
    TSSDTrimThread thread('D', static_cast<dunmere::ISSDTrimIntf*>(&receiver), u"C:\\data", engine);
    std::atomic<bool> ended{false};
    EXPECT_EQ(thread.State(), TS::tssdttsStart);
    thread.Start([&ended] { ended = true; });
    ASSERT_TRUE(PumpUntil([&] { return thread.State() == TS::tssdttsRunning; }));
    thread.ResumeTrim();  // not paused: nothing changes
    EXPECT_EQ(thread.State(), TS::tssdttsRunning);
    thread.PauseTrim();
    EXPECT_EQ(thread.State(), TS::tssdttsPause);
    thread.ResumeTrim();  // the engine has not confirmed the pause yet: nothing changes
    EXPECT_EQ(thread.State(), TS::tssdttsPause);
    // Going straight to 2 lets the engine through its first two waits: it sees the pause request
    // and then confirms it.
    script.step = 2;
    ASSERT_TRUE(PumpUntil([&] { return script.asked.load(); }));
    EXPECT_EQ(thread.State(), TS::tssdttsPaused);
    // With the pause confirmed the request is taken. The state is Resume until the engine reports
    // TrimResumed, and Running after that.
    thread.ResumeTrim();
    EXPECT_EQ(thread.State(), TS::tssdttsResume);
    script.step = 3;
    ASSERT_TRUE(PumpUntil([&] { return thread.State() == TS::tssdttsRunning; }));
    // The engine cannot pass its last wait yet, so the cancel is in place before it asks.
    if (cancel) thread.CancelTrim();
    script.step = 4;
    ASSERT_TRUE(PumpUntil([&] { return ended.load(); }));
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.State(), cancel ? TS::tssdtssError : TS::tssdttsComplete);
    // Read without the lock, because the thread has finished and sends nothing more.
    EXPECT_EQ(receiver.events, (std::vector<std::string>{"begin", "paused", "resumed",
                                                         cancel ? "error 9" : "complete"}));
  }
}

TEST_F(SSDTool, TrimEndsWhenTheEngineReportsNothing) {
  struct Case {
    const char* name;
    TSSDEngineCall engine;
    const char* error;
  };
  // As with the scan, 1359 stands in for a result the engine never gave, and 126 is passed on from
  // the failed call. Both reach the client as TrimError, and TrimThreadEnded still comes.
  const Case cases[] = {
      {"silent engine", [](int32_t, const dunmere::TSSDRequest&) { return kDone; },
       "TrimError 1359 The TRIM ended without a result."},
      {"no library", NoLibrary(), "TrimError 126 The library could not be loaded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TtalvoSSDTool tool(c.engine);
    Client client;
    tool.TrimDrive('C', &client);
    ASSERT_TRUE(PumpUntil([&] { return client.Has("TrimThreadEnded"); }));
    EXPECT_TRUE(client.Has(c.error));
    EXPECT_NE(CommonLog().find("=== SSD OnSSDTrim_EngineError: "), std::string::npos);
  }
}

TEST_F(SSDTool, CompletionAfterACancelKeepsTheCancel) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> stillCancelled{false};
  // There is no receiver here, which the thread has to cope with; the outcome is read from its
  // state alone.
  TSSDTrimThread thread('C', nullptr, u"C:\\data", [&](int32_t, const dunmere::TSSDRequest& r) {
    while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Held back until CancelTrim was called, so the completion is sure to arrive after the cancel.
    r.Trim->TrimComplete(0, u"NTFS", 1, 1, 1);
    dunmere::WordBool cancel = dunmere::kFalse;
    r.Trim->QueryCancel(&cancel);
    stillCancelled = cancel == dunmere::kTrue;
    return kDone;
  });
  thread.Start(nullptr);
  ASSERT_TRUE(PumpUntil([&] { return thread.State() == TS::tssdttsRunning; }));
  thread.CancelTrim();
  cancelled = true;
  // Waits for the end of the thread, so the flag and the state read below are final.
  thread.WaitFor();
  EXPECT_TRUE(stillCancelled);
  // The call returned without a completion that counts: the thread ends in the error state.
  EXPECT_EQ(thread.State(), TS::tssdtssError);
}

// ---- Windows' TRIM switch and the drive optimizer's flag ---------------------------------------

class WindowsTrim : public SSDTool {
 protected:
  void SetVersion(uint32_t major, uint32_t minor, uint32_t productType) {
    ASSERT_FALSE(platform::Machine::current()->update([&](platform::MachineState& s) {
      s.os.major = major;
      s.os.minor = minor;
      s.os.productType = productType;
    }));
    // SetUp has already run this once, before the version was changed, so it runs again with the
    // new one in place.
    InitFoundation();
    platform::commands::registerFsutilCommand();
  }
  // Counts exact command lines in the whole log, so the numbers add up from call to call within a
  // test. The argument is the value for disabledeletenotify: 0 turns TRIM on and 1 turns it off.
  static size_t FsutilCalls(const std::string& argument) {
    size_t n = 0;
    for (const auto& entry : platform::readCommandLog())
      if (entry.commandLine == "\"fsutil.exe\" behavior set disabledeletenotify " + argument) ++n;
    return n;
  }
};

// Version 6.1 is Windows 7. As the current setting is not read there, a request for true cannot be
// skipped as already done: two requests give two fsutil calls, while false gives none.
TEST_F(WindowsTrim, OnWindows7NothingIsReadAndTrueAlwaysRunsFsutil) {
  SetVersion(6, 1, 1);
  EXPECT_FALSE(TtalvoSSDTool::GetWindowsTrim());
  TtalvoSSDTool::SetWindowsTrim(false);
  EXPECT_EQ(FsutilCalls("1"), 0u);
  TtalvoSSDTool::SetWindowsTrim(true);
  TtalvoSSDTool::SetWindowsTrim(true);
  EXPECT_EQ(FsutilCalls("0"), 2u);
}

TEST_F(WindowsTrim, OnWindows8TheSwitchIsReadAndSet) {
  SetVersion(6, 2, 1);
  // A value of 0 means that delete notifications are not disabled, so TRIM reads as on.
  ASSERT_TRUE(WriteRegistryInteger(TtalvoSSDTool::kFileSystemKey,
                                   TtalvoSSDTool::kDisableDeleteNotification, 0, true,
                                   HKEY_LOCAL_MACHINE));
  EXPECT_TRUE(TtalvoSSDTool::GetWindowsTrim());
  // TRIM is on already, so no command runs; only the change to off below needs one.
  TtalvoSSDTool::SetWindowsTrim(true);
  EXPECT_EQ(FsutilCalls("0"), 0u);
  TtalvoSSDTool::SetWindowsTrim(false);
  EXPECT_EQ(FsutilCalls("1"), 1u);
  EXPECT_FALSE(TtalvoSSDTool::GetWindowsTrim());  // fsutil changed the machine
}

TEST_F(WindowsTrim, AutoRepairOfTheDriveOptimizer) {
  SetVersion(6, 2, 1);
  // No tool is registered yet, and that reads as off.
  EXPECT_FALSE(TtalvoSSDTool::GetAutoRepair());
  const std::string other = std::string(TtalvoSSDTool::kAvailableToolsKey) + "\\Other";
  const std::string optimizer = std::string(TtalvoSSDTool::kAvailableToolsKey) + "\\Optimizer";
  // Two tools stand under the same key, so SetAutoRepair has to pick the optimizer by its Tool
  // Name value and leave the other entry alone.
  ASSERT_TRUE(WriteRegistryString(other, "Tool Name", "TtalvoCVNHomePageToolItemRegistry", false,
                                  HKEY_LOCAL_MACHINE));
  ASSERT_TRUE(WriteRegistryString(optimizer, "Tool Name", TtalvoSSDTool::kDriveOptimizerToolName,
                                  false, HKEY_LOCAL_MACHINE));
  TtalvoSSDTool::SetAutoRepair(true);
  EXPECT_TRUE(TtalvoSSDTool::GetAutoRepair());
  EXPECT_FALSE(ReadRegistryBool(other, "Auto Repair", HKEY_LOCAL_MACHINE, false, false));
  EXPECT_FALSE(TtalvoSSDTool::GetWindowsTrim());  // Windows' TRIM is off while it is on
  // Clearing the flag also switches Windows' TRIM back on, as the last check shows.
  TtalvoSSDTool::SetAutoRepair(false);
  EXPECT_FALSE(TtalvoSSDTool::GetAutoRepair());
  EXPECT_TRUE(TtalvoSSDTool::GetWindowsTrim());
}

}  // namespace
}  // namespace nimbrel
