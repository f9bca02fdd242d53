// The engine's worker threads and the facade against the fake engine library: relays in order and
// on the main thread, the progress rules, map texts, nil interfaces, the end that always comes
// (missing library, failed or endless calls), Finalize, the power request of a defragmentation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "helpers/talvoCommonPaths.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "tools/defrag/AnalyzeFilesThread.h"
#include "tools/defrag/DefragFilesThread.h"
#include "tools/defrag/DiskDefragTool.h"

namespace nimbrel {
namespace {

using dunmere::HRESULT;
using dunmere::S_OK;
using dunmere::WordBool;
using test::FakeEngine;
using test::Request;

// A null text reads as an empty one, so the events cannot tell the two apart.
std::string U8(const char16_t* text) { return platform::toUtf8(text != nullptr ? text : u""); }

//! Records what reaches the client of an analysis, and where.
class AnalysisClient final : public dunmere::IAnalyzeIntf,
                             public dunmere::IAnalyzeExtIntf,
                             public dunmere::IAnalyzeBitmapIntf,
                             public dunmere::IAnalyzeBitmapExtIntf {
 public:
  HRESULT QueryInterface(const dunmere::GUID&, void**) override { return dunmere::E_NOINTERFACE; }
  // The counts are fixed and Release deletes nothing, because the client lives on the test's
  // stack. It must therefore outlive the operation it is given to.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT AnalyzeBegin() override { return Note("begin"); }
  // Written as overall/operation/step and the message, so 50, 200, 50 and "tables" become
  // "progress 50/200/50 tables".
  HRESULT AnalyzeProgress(int32_t overall, int32_t op, int32_t step, const char16_t* msg) override {
    return Note("progress " + std::to_string(overall) + "/" + std::to_string(op) + "/" +
                std::to_string(step) + " " + U8(msg));
  }
  HRESULT FilesAnalyzed(const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                        int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) override {
    return Note("files analyzed");
  }
  HRESULT AnalyzeCancelled() override { return Note("cancelled"); }
  // Records the question as well as answering it, so a test can see whether the client was asked
  // at all.
  HRESULT QueryCancel(WordBool* cancel) override {
    Note("query cancel");
    *cancel = cancelAnswer ? dunmere::kTrue : dunmere::kFalse;
    return S_OK;
  }
  // Keeps five of the arguments, taken from the start, the middle and the end of the list, so a
  // relay that shifted or swapped them would give another text.
  HRESULT VolumeAnalyzed(const char16_t* fs, int64_t size, int64_t, int64_t, int64_t files, int64_t,
                         int64_t, int64_t, int64_t, int64_t, int64_t excess, int64_t, int64_t,
                         int64_t, int64_t, int64_t, int64_t, int64_t last) override {
    return Note("volume " + U8(fs) + " " + std::to_string(size) + " " + std::to_string(files) +
                " " + std::to_string(excess) + " " + std::to_string(last));
  }
  // The text is kept apart from the event, so tests can compare the code exactly and search the
  // wording separately.
  HRESULT AnalyzeError(int32_t code, const char16_t* msg) override {
    errorText = U8(msg);
    return Note("error " + std::to_string(code));
  }
  HRESULT FolderFragmented(const char16_t* name, int64_t f, WordBool, int32_t) override {
    return Note("folder " + U8(name) + " " + std::to_string(f));
  }
  HRESULT FileFragmented(const char16_t* name, int64_t f, WordBool, int32_t) override {
    // Throws before the event is noted, so a failing call leaves no trace in the list.
    if (throwInFile) throw std::runtime_error("client failed");
    return Note("file " + U8(name) + " " + std::to_string(f));
  }
  HRESULT SetBitmap(const char16_t* map) override { return Note("map '" + U8(map) + "'"); }
  // The number answered here is the one that later limits how much of a map text is read.
  HRESULT GetBitmapChunkCount(int32_t* count) override {
    *count = chunkCount;
    return Note("chunks");
  }
  HRESULT SetDataBitmap(const char16_t* map) override { return Note("data map '" + U8(map) + "'"); }
  HRESULT GetDataBitmapChunkCount(int32_t* count) override {
    *count = chunkCount;
    return Note("data chunks");
  }
  HRESULT UpdateBitmapChunk(int32_t i, int16_t v) override {
    // The value is shown as a character, so u'x' for chunk 7 gives "chunk 7=x". The data map's
    // chunks are shown as numbers instead.
    return Note("chunk " + std::to_string(i) + "=" + std::string(1, static_cast<char>(v)));
  }
  HRESULT UpdateDataBitmapChunk(int32_t i, int16_t v) override {
    return Note("data chunk " + std::to_string(i) + "=" + std::to_string(v));
  }

  // Every event passes through here. The list has no lock, which holds as long as the calls come
  // on the main thread; offMain is set by the first one that does not and stays set.
  HRESULT Note(std::string event) {
    if (!platform::mainLoop().isMainThread()) offMain = true;
    events.push_back(std::move(event));
    return S_OK;
  }
  std::vector<std::string> events;
  std::string errorText;
  bool offMain = false;
  bool cancelAnswer = false;
  bool throwInFile = false;
  // A test that wants another map length has to change this before the analysis starts.
  int32_t chunkCount = 392;
};

//! The same for a defragmentation.
class DefragClient final : public dunmere::IDefragIntf,
                           public dunmere::IDefragExtIntf,
                           public dunmere::IDefragPauseIntf,
                           public dunmere::IDefragBitmapIntf,
                           public dunmere::IDefragBitmapExtIntf {
 public:
  HRESULT QueryInterface(const dunmere::GUID&, void**) override { return dunmere::E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT DefragBegin() override { return Note("begin"); }
  HRESULT DefragProgress(int32_t overall, int32_t op, int32_t step, const char16_t* p) override {
    return Note("progress " + std::to_string(overall) + "/" + std::to_string(op) + "/" +
                std::to_string(step) + " " + U8(p));
  }
  // Of the figures only the number of files is kept.
  HRESULT FilesDefragged(int32_t, const char16_t*, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t files, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                         int64_t, int64_t) override {
    return Note("files defragged " + std::to_string(files));
  }
  HRESULT QueryCancel(WordBool* cancel) override {
    *cancel = dunmere::kFalse;
    return Note("query cancel");
  }
  // Keeps the status and the number of files, so a status of 0 with 7 files gives "volume
  // defragged 0 7".
  HRESULT VolumeDefragged(int32_t status, const char16_t*, int64_t, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t files, int64_t, int64_t, int64_t,
                          int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) override {
    return Note("volume defragged " + std::to_string(status) + " " + std::to_string(files));
  }
  HRESULT DefragError(int32_t code, const char16_t* msg) override {
    errorText = U8(msg);
    return Note("error " + std::to_string(code));
  }
  HRESULT PreDefragAnalysis(int64_t, int64_t files, int64_t, int64_t, int64_t, int64_t, int64_t,
                            int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                            int64_t) override {
    return Note("pre " + std::to_string(files));
  }
  HRESULT MovingFile(int32_t pct, int32_t, int64_t from, int64_t to, int64_t) override {
    return Note("moving " + std::to_string(pct) + " " + std::to_string(from) + "->" +
                std::to_string(to));
  }
  HRESULT FolderNotMoved(const char16_t* n, int64_t, WordBool, int32_t) override {
    return Note("folder not moved " + U8(n));
  }
  HRESULT FileNotMoved(const char16_t* n, int64_t, WordBool, int32_t) override {
    return Note("file not moved " + U8(n));
  }
  HRESULT DefragPaused() override { return Note("paused"); }
  HRESULT DefragResumed() override { return Note("resumed"); }
  // Answers true, the opposite of what the facade answers without a client, so the two sources can
  // be told apart.
  HRESULT QueryPause(WordBool* pause) override {
    *pause = dunmere::kTrue;
    return Note("query pause");
  }
  HRESULT QueryResume(WordBool* resume) override {
    *resume = dunmere::kTrue;
    return Note("query resume");
  }
  HRESULT SetBitmap(const char16_t* map) override { return Note("map '" + U8(map) + "'"); }
  HRESULT GetBitmapChunkCount(int32_t* count) override {
    *count = 4;
    return Note("chunks");
  }
  HRESULT SetDataBitmap(const char16_t*) override { return Note("data map"); }
  HRESULT GetDataBitmapChunkCount(int32_t* count) override {
    *count = 4;
    return Note("data chunks");
  }
  HRESULT UpdateBitmapChunk(int32_t i, int16_t) override {
    return Note("chunk " + std::to_string(i));
  }
  HRESULT UpdateDataBitmapChunk(int32_t i, int16_t) override {
    return Note("data chunk " + std::to_string(i));
  }
  // Notes the event and the thread in the same way as the analysis client.
  HRESULT Note(std::string event) {
    if (!platform::mainLoop().isMainThread()) offMain = true;
    events.push_back(std::move(event));
    return S_OK;
  }
  std::vector<std::string> events;
  std::string errorText;
  bool offMain = false;
};

// Runs the facade, which is one instance shared by all tests, against a machine in a temporary
// folder. Because it is shared, each test has to leave it without threads, clients or a changed
// library folder.
class EngineThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_.path()));
    InitFoundation();
  }
  // The order matters: the threads end first, since they may still use the clients and the
  // library, then the facade lets go of the clients, and last the folder a test may have set is
  // taken back.
  void TearDown() override {
    TDiskDefragTool::Instance().WaitForThreads();
    TDiskDefragTool::Instance().Finalize();
    TDefragEngineLoader::Instance().SetLibraryFolder({});
  }
  //! Runs the main loop until every thread of the facade has ended.
  void WaitForEnd() {
    // The relays run on the main thread, so the loop has to be served while waiting; just joining
    // the workers here could leave them waiting for an answer for good.
    auto& loop = platform::mainLoop();
    // The limit turns a thread that hangs into a failed test instead of a run that does not end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TDiskDefragTool::Instance().RunningThreads() > 0 &&
           std::chrono::steady_clock::now() < until) {
      loop.processPending();
      loop.waitForWork(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(TDiskDefragTool::Instance().RunningThreads(), 0);
  }
  // Turning off ext or bitmap passes null for those interfaces. The threads are waited for before
  // returning, so the caller may keep the client on its stack.
  void Analyze(AnalysisClient& c, bool ext = true, bool bitmap = true) {
    TDiskDefragTool::Instance().AnalyzeVolume(u'C', false, false, &c, ext ? &c : nullptr,
                                              bitmap ? &c : nullptr, bitmap ? &c : nullptr);
    WaitForEnd();
  }
  // Gives the client for each of the five interfaces and, like Analyze, returns after the wait for
  // the threads.
  void Defrag(DefragClient& c, std::function<void()> onTerminate = {}) {
    TDiskDefragTool::Instance().DefragVolume(u'C', false, false, false, false, false, &c, &c, &c,
                                             &c, &c, std::move(onTerminate));
    WaitForEnd();
  }

  test::TempDir dir_;
  FakeEngine engine_;
};

// The order the engine calls in is the order the client sees, every call on the main thread;
// the map text is as long as the chunk count asked; the machine folder reached the library.
TEST_F(EngineThreads, AnalysisRelaysInOrderOnTheMainThread) {
  // Written on the engine's thread and read by the test, hence atomic. It starts as true, so the
  // check below also fails if the engine was not called.
  std::atomic<bool> engineOnMain{true};
  FakeEngine::Set([&](int32_t ordinal, const void* arguments) {
    const auto& r = Request(arguments);
    engineOnMain = platform::mainLoop().isMainThread();
    // Ordinal 2 is the analysis and ordinal 4 the defragmentation; both receive their arguments as
    // one request.
    EXPECT_EQ(ordinal, 2);
    EXPECT_EQ(r.Volume, u'C');
    EXPECT_EQ(U8(r.DataDirectory), "C:\\ProgramData\\talvo");
    r.Analyze->AnalyzeBegin();
    r.Analyze->AnalyzeProgress(50, 200, 50, u"tables");
    r.AnalyzeExt->FileFragmented(u"C:\\a.bin", 3, dunmere::kFalse, 0);
    int32_t chunks = 0;
    // The client's answer has to be back when this call returns, so the relay cannot just queue it
    // and go on.
    r.AnalyzeBitmap->GetBitmapChunkCount(&chunks);
    EXPECT_EQ(chunks, 392);
    // 400 characters against a count of 392: the client must receive the leading 'F' and 391 of
    // the 'f', and the last 8 are cut.
    std::u16string map(400, u'f');
    map[0] = u'F';
    r.AnalyzeBitmap->SetBitmap(map.c_str());
    r.AnalyzeBitmapExt->UpdateBitmapChunk(7, u'x');
    // Apart from the size, the figures count up from 1 to 16, so each position has its own value.
    // The client picks 3, 9 and 16.
    r.Analyze->VolumeAnalyzed(u"NTFS", 1000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    return S_OK;
  });
  AnalysisClient c;
  Analyze(c);
  EXPECT_FALSE(engineOnMain);
  EXPECT_FALSE(c.offMain);
  // Stops here if the number is wrong, because the lines below index the list.
  ASSERT_EQ(c.events.size(), 7u);
  EXPECT_EQ(c.events[0], "begin");
  EXPECT_EQ(c.events[1], "progress 50/200/50 tables");
  EXPECT_EQ(c.events[2], "file C:\\a.bin 3");
  EXPECT_EQ(c.events[3], "chunks");
  EXPECT_EQ(c.events[4], "map 'F" + std::string(391, 'f') + "'");
  EXPECT_EQ(c.events[5], "chunk 7=x");
  EXPECT_EQ(c.events[6], "volume NTFS 1000 3 9 16");
  EXPECT_EQ(engine_.MachineFolder(), platform::Machine::current()->root().string());
}

// Without a machine (none current and the default one cannot be opened) the loader hands the
// engine none, and the engine of the build answers that itself (error 8) instead of the call
// failing; with the machine back it is handed over again.
TEST_F(EngineThreads, WithoutAMachineTheEngineSaysNoneWasGiven) {
  // A minimal client for the scan: it counts the reports of found drives and keeps the last error
  // code.
  struct Scan final : dunmere::IScanSSDIntf {
    HRESULT QueryInterface(const dunmere::GUID&, void**) override { return dunmere::E_NOINTERFACE; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT ScanBegin() override { return S_OK; }
    HRESULT ScanProgress(int32_t, const char16_t*) override { return S_OK; }
    HRESULT SSDDrivesFound(const char16_t*) override {
      ++found;
      return S_OK;
    }
    HRESULT ScanEnd() override { return S_OK; }
    HRESULT QueryCancel(dunmere::WordBool* cancel) override {
      *cancel = dunmere::kFalse;
      return S_OK;
    }
    HRESULT ScanError(int32_t code, const char16_t*) override {
      error = code;
      return S_OK;
    }
    int32_t error = 0;
    int found = 0;
  };
  // Points the loader at the engine of the build, because the fake one could not show how a real
  // engine answers without a machine.
  TDefragEngineLoader::Instance().SetLibraryFolder(test::binaryDir() / "src/products/nimbrel");
  // Keeps the machine alive while none is current, so the same one can be put back afterwards.
  const std::shared_ptr<platform::Machine> machine = platform::Machine::current();
  const char* set = std::getenv("NIMBREL_MACHINE");
  ASSERT_NE(set, nullptr) << "the tests' private machine";
  // A copy, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string defaultFolder = set;
  // A plain file stands where the path needs a folder, so no machine can be opened or created
  // beneath it.
  test::writeFile(dir_.path() / "a file", "x");
  ::setenv("NIMBREL_MACHINE", (dir_.path() / "a file" / "machine").c_str(), 1);
  // Both ways to a machine have to be closed: the current one is cleared here, and the default one
  // is blocked by the variable set above.
  platform::Machine::setCurrent(nullptr);
  Scan none;
  dunmere::TSSDRequest request;
  request.Scan = &none;
  // Ordinal 5 is the scan. The result is kept and checked further down, so the variable and the
  // machine are already restored when the checks run.
  const TDefragEngineResult without = TDefragEngineLoader::Instance().Call(5, &request);
  ::setenv("NIMBREL_MACHINE", defaultFolder.c_str(), 1);
  platform::Machine::setCurrent(machine);
  // Ok says that the call itself went through. What the engine thought of the request arrives
  // separately, through ScanError.
  EXPECT_TRUE(without.Ok) << without.Text;
  EXPECT_EQ(none.error, 8) << "no machine folder was given";
  EXPECT_EQ(none.found, 0);

  Scan with;
  // The same request with another client: the machine folder is not part of what the test fills
  // in, so the difference comes from the loader.
  request.Scan = &with;
  EXPECT_TRUE(TDefragEngineLoader::Instance().Call(5, &request).Ok);
  EXPECT_EQ(with.error, 0);
  EXPECT_EQ(with.found, 1);
}

// Which analysis progress calls reach the client: a call passes when a percentage grows or a
// new phase begins; repeats and falls within a phase are dropped.
TEST_F(EngineThreads, AnalysisProgressDropRule) {
  // One call of the engine, and whether the client should see it.
  struct Step {
    int32_t overall, op, step;
    bool passes;
  };
  // A phase is recognised by its op. When it changes from 200 to 210, an overall of 1 passes
  // although 100 came before it. The step is compared with the latest one and not with the
  // highest: after 10 and then 5, a 6 counts as growth.
  const std::vector<Step> steps = {
      {0, 200, 0, false},                        // nothing grew yet
      {10, 200, 10, true},                       //
      {10, 200, 10, false},                      // the same again
      {20, 200, 5, true},                        // the step falls back while the overall grows
      {20, 200, 6, true},                        // the step grows
      {15, 200, 4, false},                       // both fall
      {100, 200, 100, true}, {1, 210, 1, true},  // a new phase counts from 0 again
      {1, 210, 1, false},    {2, 210, 2, true},
  };
  FakeEngine::Set([&](int32_t, const void* arguments) {
    const auto& r = Request(arguments);
    for (const Step& s : steps) r.Analyze->AnalyzeProgress(s.overall, s.op, s.step, u"");
    // Ends the operation properly, since a call that returned without an end would add an error
    // event to the list.
    r.Analyze->AnalyzeCancelled();
    return S_OK;
  });
  AnalysisClient c;
  Analyze(c);
  std::vector<std::string> expected;
  // The expected list comes from the same table, so a new step needs just its row. The trailing
  // space belongs to the empty message.
  for (const Step& s : steps) {
    if (s.passes) {
      expected.push_back("progress " + std::to_string(s.overall) + "/" + std::to_string(s.op) +
                         "/" + std::to_string(s.step) + " ");
    }
  }
  expected.push_back("cancelled");
  EXPECT_EQ(c.events, expected);
}

// Map texts: nothing before a chunk count was asked, never more than the count, never past the
// text's end (a short text is taken as it stands).
TEST_F(EngineThreads, MapTextsAreReadWithinTheCountAndTheText) {
  FakeEngine::Set([&](int32_t, const void* arguments) {
    const auto& r = Request(arguments);
    r.AnalyzeBitmap->SetBitmap(u"ffff");  // no count asked yet
    int32_t chunks = 0;
    r.AnalyzeBitmap->GetBitmapChunkCount(&chunks);
    // Eight characters against a count of 5, so "ddddd" is left. The two of "Fo" stay two and are
    // not padded.
    r.AnalyzeBitmap->SetBitmap(u"dddddddd");  // more than asked
    r.AnalyzeBitmap->SetBitmap(u"Fo");        // fewer than asked
    r.AnalyzeBitmap->SetBitmap(nullptr);
    // The data map has a count of its own, so it must be asked for before the data text is read.
    r.AnalyzeBitmap->GetDataBitmapChunkCount(&chunks);
    // Six characters, of which the last falls outside the count of 5.
    r.AnalyzeBitmap->SetDataBitmap(u"\x0b\x0c\x0d\x0e\x0f\x10");
    r.Analyze->AnalyzeCancelled();
    return S_OK;
  });
  AnalysisClient c;
  // Set before the start, because the engine asks for it during the analysis.
  c.chunkCount = 5;
  Analyze(c);
  EXPECT_EQ(c.events, (std::vector<std::string>{"map ''", "chunks", "map 'ddddd'", "map 'Fo'",
                                                "map ''", "data chunks",
                                                "data map '\x0b\x0c\x0d\x0e\x0f'", "cancelled"}));
}

// Interfaces the client did not give reach the engine as nil; the facade's questions answer
// false and 0 for them; a client's exception becomes the engine's error result.
TEST_F(EngineThreads, NilInterfacesAndClientFailures) {
  std::vector<bool> given;
  HRESULT fileResult = S_OK;
  FakeEngine::Set([&](int32_t, const void* arguments) {
    const auto& r = Request(arguments);
    given = {r.Analyze != nullptr, r.AnalyzeExt != nullptr, r.AnalyzeBitmap != nullptr,
             r.AnalyzeBitmapExt != nullptr};
    // The engine has to test each optional interface before using it. The result is kept to show
    // what the engine receives when the client throws.
    if (r.AnalyzeExt != nullptr) fileResult = r.AnalyzeExt->FileFragmented(u"x", 2, 0, 0);
    r.Analyze->AnalyzeCancelled();
    return S_OK;
  });
  AnalysisClient c;
  Analyze(c, false, false);
  EXPECT_EQ(given, (std::vector<bool>{true, false, false, false}));
  // The exception has to be caught in the relay and turned into a result, so that it does not pass
  // through the engine's own code.
  c.throwInFile = true;
  Analyze(c);
  EXPECT_EQ(given, (std::vector<bool>{true, true, true, true}));
  EXPECT_NE(fileResult, S_OK);

  // The facade's relays answer for a client that gave nothing.
  TDiskDefragTool& facade = TDiskDefragTool::Instance();
  // Takes the client of the last analysis away, so the relays asked directly below have no one
  // behind them.
  facade.Finalize();
  // Each answer starts at the opposite of what is expected, and the count at 99, so a relay that
  // left its output untouched would fail.
  WordBool answer = dunmere::kTrue;
  int32_t count = 99;
  EXPECT_EQ(facade.DefragPauseRelay()->QueryPause(&answer), S_OK);
  EXPECT_EQ(answer, dunmere::kFalse);
  answer = dunmere::kTrue;
  facade.DefragPauseRelay()->QueryResume(&answer);
  EXPECT_EQ(answer, dunmere::kFalse);
  answer = dunmere::kTrue;
  facade.AnalyzeRelay()->QueryCancel(&answer);
  EXPECT_EQ(answer, dunmere::kFalse);
  // A count of 0 tells the engine that no chunks are wanted, where an unset variable would have
  // given it a random length.
  facade.DefragBitmapRelay()->GetBitmapChunkCount(&count);
  EXPECT_EQ(count, 0);
  count = 99;
  facade.AnalyzeBitmapRelay()->GetDataBitmapChunkCount(&count);
  EXPECT_EQ(count, 0);
}

// Every way a call can go wrong still ends the operation with its error callback: the library
// missing, an ordinal it does not answer, a call that returns without an end; and an engine that
// sends its own end gets no second one.
TEST_F(EngineThreads, EveryCallEndsWithOneEnd) {
  // One way for a call to go, with the last event the client should see.
  struct Case {
    const char* name;
    bool missingLibrary;
    int32_t answer;      // what the engine returns
    bool sendsEnd;       // the engine sends VolumeAnalyzed itself
    std::string expect;  // the client's last event
  };
  // The first three cases send no end, so the thread supplies one with a code that tells the
  // causes apart. In the last one the engine has already sent its end, so the failure it then
  // returns must not add an error event.
  const std::vector<Case> cases = {
      {"library missing", true, S_OK, false, "error 126"},
      {"ordinal not answered", false, dunmere::E_NOINTERFACE, false, "error 127"},
      {"no end sent", false, S_OK, false, "error 1359"},
      {"engine failed after its end", false, static_cast<HRESULT>(0x80004005), true,
       "volume NTFS 0 0 0 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new folder without a library in it, so loading from there fails.
    test::TempDir empty;
    if (k.missingLibrary) TDefragEngineLoader::Instance().SetLibraryFolder(empty.path());
    // The same engine serves both operations of a case, so it picks the end that fits the ordinal.
    FakeEngine::Set([&](int32_t ordinal, const void* arguments) {
      const auto& r = Request(arguments);
      if (k.sendsEnd && ordinal == 2) {
        r.Analyze->VolumeAnalyzed(u"NTFS", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      }
      if (k.sendsEnd && ordinal == 4) {
        r.Defrag->VolumeDefragged(0, u"NTFS", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      }
      return k.answer;
    });
    AnalysisClient a;
    Analyze(a);
    ASSERT_FALSE(a.events.empty());
    EXPECT_EQ(a.events.back(), k.expect);
    // Exactly one event: neither a missing end nor a second one would pass.
    EXPECT_EQ(a.events.size(), 1u);
    if (k.missingLibrary) {
      EXPECT_NE(a.errorText.find("cannot be loaded"), std::string::npos);
    }

    DefragClient d;
    Defrag(d);
    ASSERT_FALSE(d.events.empty());
    EXPECT_EQ(d.events.size(), 1u);
    // The text in the table is that of the analysis. The defragmentation's own end reads
    // differently, so here its text is compared for the error cases alone.
    if (!k.sendsEnd) {
      EXPECT_EQ(d.events.back(), k.expect);
    }
    // Taken back within the loop, or the next case would still look in the empty folder.
    TDefragEngineLoader::Instance().SetLibraryFolder({});
  }
}

// A defragmentation relays every progress call, repeats included, with one debug line each; it
// asks the layer to keep the system awake and resets the request; its end event runs on the main
// thread after the engine's end.
TEST_F(EngineThreads, DefragmentationRelaysEveryProgressAndHoldsThePowerRequest) {
  std::vector<std::string> debug;
  SetDebugOutputSink([&](std::string_view text) { debug.emplace_back(text); });
  FakeEngine::Set([&](int32_t ordinal, const void* arguments) {
    EXPECT_EQ(ordinal, 4);
    const auto& r = Request(arguments);
    r.Defrag->DefragBegin();
    r.Defrag->DefragProgress(10, 240, 10, u"C:\\a");
    // The repeat, and the fall to 5 after it, would both be dropped by the rule for an analysis;
    // here they have to arrive.
    r.Defrag->DefragProgress(10, 240, 10, u"C:\\a");
    r.Defrag->DefragProgress(5, 240, 5, u"C:\\b");
    // Starts as false while the client answers true, so the value shows that the answer came back
    // to the engine.
    WordBool pause = dunmere::kFalse;
    r.DefragPause->QueryPause(&pause);
    EXPECT_EQ(pause, dunmere::kTrue);
    r.DefragExt->MovingFile(50, 1, 10, 20, 5);
    r.Defrag->VolumeDefragged(0, u"NTFS", 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return S_OK;
  });
  DefragClient c;
  std::vector<std::string> order;
  bool terminateOnMain = false;
  Defrag(c, [&] {
    // The list is copied at the moment of the end event. If it still equals the full list
    // afterwards, no relay came later.
    terminateOnMain = platform::mainLoop().isMainThread();
    order = c.events;
  });
  // The sink holds a reference to the local vector, so it has to be removed before the test
  // returns.
  SetDebugOutputSink(nullptr);
  EXPECT_FALSE(c.offMain);
  EXPECT_TRUE(terminateOnMain);
  EXPECT_EQ(order, c.events) << "the end event runs after the last relay";
  EXPECT_EQ(c.events,
            (std::vector<std::string>{"begin", "progress 10/240/10 C:\\a",
                                      "progress 10/240/10 C:\\a", "progress 5/240/5 C:\\b",
                                      "query pause", "moving 50 10->20", "volume defragged 0 7"}));
  // Three progress calls give three lines. The prefix includes operation 240, so other debug
  // output is not counted.
  int lines = 0;
  for (const std::string& d : debug) {
    if (d.rfind("-> CurOperation 240  OverallPct ", 0) == 0) ++lines;
  }
  EXPECT_EQ(lines, 3);
  const std::string power = test::readFile(platform::Machine::current()->runFolder() / "power.log");
  // Each search gives the first place in the log, and the request must stand before the reset.
  // Both are asserted to exist, because a missing one would make the comparison meaningless.
  const size_t on = power.find("SetThreadExecutionState\t0x80000041");
  const size_t off = power.find("SetThreadExecutionState\t0x80000000");
  ASSERT_NE(on, std::string::npos) << power;
  ASSERT_NE(off, std::string::npos) << power;
  EXPECT_LT(on, off);
}

// After Finalize a callback still in flight reaches no one: the engine's QueryCancel answers
// false and it runs on to its end, which the client never sees.
TEST_F(EngineThreads, CallbacksAfterFinalizeReachNoOne) {
  // Holds the engine in the middle of its work until Finalize has run, which fixes an order that
  // would otherwise depend on timing.
  std::promise<void> finalized;
  std::shared_future<void> ready = finalized.get_future().share();
  // Starts as true, and the client would answer true as well, so false can come neither from an
  // untouched variable nor from the client.
  WordBool cancel = dunmere::kTrue;
  FakeEngine::Set([&](int32_t, const void* arguments) {
    const auto& r = Request(arguments);
    r.Analyze->AnalyzeBegin();
    ready.wait();
    r.Analyze->QueryCancel(&cancel);
    r.Analyze->AnalyzeProgress(50, 210, 50, u"");
    r.Analyze->VolumeAnalyzed(u"FAT32", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return S_OK;
  });
  AnalysisClient c;
  c.cancelAnswer = true;
  // Called directly and not through Analyze, which would wait for an end that cannot come while
  // the engine is held.
  TDiskDefragTool::Instance().AnalyzeVolume(u'C', false, false, &c, &c, &c, &c);
  auto& loop = platform::mainLoop();
  // Waits until the client has seen the beginning, so that Finalize falls into a running operation
  // and not before its start.
  while (c.events.empty()) {
    loop.processPending();
    loop.waitForWork(std::chrono::milliseconds(1));
  }
  // Must come before the promise is set, or the engine could go on while the client is still
  // connected.
  TDiskDefragTool::Instance().Finalize();
  finalized.set_value();
  // The thread still runs after Finalize and uses locals of this test by reference, so it has to
  // end before they go out of scope.
  WaitForEnd();
  EXPECT_EQ(c.events, (std::vector<std::string>{"begin"}));
  EXPECT_EQ(cancel, dunmere::kFalse);
}

}  // namespace
}  // namespace nimbrel
