// The drive-fragments check's analysis as the check runs it (the tool, its worker thread and the
// facade, every callback handed to the main thread), against the engine's ordinal 2 called
// directly on the same image with an empty client. The demo machine's C: becomes a FAT32 image
// of 5,000 files in folders of 250 (300 files with --smoke), written by mkfs.fat and mcopy.
// Reported: both times and their ratio (check / direct).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench_demo.h"
#include "engine/dunmere/EngineClients.h"
#include "platform/host_programs.h"
#include "platform/main_loop.h"
#include "tools/defrag/DefragEngineLoader.h"
#include "tools/defrag/DiskDefragTool.h"
#include "tools/defrag/talvoDiskDefragTool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::msSince;

//! Replaces the machine's C.img by a FAT32 volume of files, files of a few clusters each.
void WriteFatImage(const fs::path& root, int files) {
  const fs::path image = root / "images/C.img";
  const fs::path tree = root / "bench-tree";
  for (int i = 0; i < files; ++i) {
    const fs::path folder = tree / ("F" + std::to_string(i / 250));
    fs::create_directories(folder);
    std::ofstream(folder / ("FILE" + std::to_string(i) + ".DAT"))
        << std::string(static_cast<size_t>(1000 + (i % 7) * 3000), 'x');
  }
  fs::remove(image);
  platform::runHostProgram({"mkfs.fat", "-C", "-F", "32", image.string(), "262144"});
  platform::runHostProgram({"mcopy", "-s", "-i", image.string(), (tree / "F0").string(), "::"});
  for (int f = 1; f * 250 < files; ++f) {
    platform::runHostProgram(
        {"mcopy", "-s", "-i", image.string(), (tree / ("F" + std::to_string(f))).string(), "::"});
  }
  fs::remove_all(tree);
  platform::Machine::current()->update([](platform::MachineState& s) {
    for (auto& d : s.drives) {
      if (d.letter == 'C') d.fileSystem = "FAT32";
    }
  });
}

class Done final : public dunmere::TAnalyzeClient {
 public:
  dunmere::HRESULT VolumeAnalyzed(const char16_t*, int64_t, int64_t, int64_t, int64_t files,
                                  int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                  int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) override {
    analysed = files;
    return dunmere::S_OK;
  }
  int64_t analysed = -1;
};

void BM_CheckAnalysisVsOrdinal(benchmark::State& state) {
  bench::DemoMachine demo("defrag");
  const int files = bench::smoke ? 300 : 5000;
  WriteFatImage(demo.root(), files);
  TDefragEngineLoader::Instance().SetLibraryFolder(NIMBREL_ENGINE_DIR);
  TtalvoSSDTool::Instance().ScanForDrives(true);
  auto& loop = platform::mainLoop();
  double checkMs = 0, directMs = 0;
  for (auto _ : state) {
    // The check: the tool over the facade and its thread, pumping the main loop.
    auto tool = std::make_unique<TtalvoDiskDefragTool>(
        false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, TLogUsageType::tlutNone, true);
    auto start = Clock::now();
    tool->AnalyzeDrives(true);
    while (!tool->ActionComplete()) {
      loop.processPending();
      if (!tool->ActionComplete()) loop.waitForWork(std::chrono::milliseconds(1));
    }
    checkMs = msSince(start);
    if (tool->DriveItems().Count() == 0 || !tool->DriveItems().Items(0)->FAnalyzed) {
      state.SkipWithError("the check did not analyse C:");
      break;
    }
    TDiskDefragTool::Instance().WaitForThreads();

    // The ordinal on the caller's thread.
    Done client;
    dunmere::TEngineRequest request;
    const std::u16string dataDir = u"C:\\ProgramData\\talvo";
    request.DataDirectory = dataDir.c_str();
    request.Volume = u'C';
    request.Analyze = &client;
    start = Clock::now();
    TDefragEngineLoader::Instance().Call(2, request);
    directMs = msSince(start);
    if (client.analysed != tool->DriveItems().Items(0)->TotalFilesAnalyzed) {
      state.SkipWithError("the two analyses differ");
      break;
    }
  }
  state.counters["files"] = files;
  state.counters["check_ms"] = checkMs;
  state.counters["direct_ms"] = directMs;
  state.counters["check_vs_direct"] = directMs > 0 ? checkMs / directMs : 0;
}
BENCHMARK(BM_CheckAnalysisVsOrdinal)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
