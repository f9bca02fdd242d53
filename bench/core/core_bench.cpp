// The core's message paths: small JSON messages through a blocking queue from one thread to
// another, and synchronized calls from a worker thread to the main loop.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/main_loop.h"
#include "products/nimbrel/NBLProtocol.h"
#include "products/nimbrel/talvoGenericBlockingQueue.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace nimbrel {
namespace {

// One producer puts count messages of the scan-progress shape and then a message of type 0; one
// consumer takes them until type 0 (as the core's threads do).
void BM_BlockingQueueJsonMessages(benchmark::State& state) {
  const int count = bench::smoke ? 1000 : 1000000;
  int64_t taken = 0;
  for (auto _ : state) {
    TtalvoGenericBlockingQueue<Json> queue;
    std::thread consumer([&] {
      for (;;) {
        auto msg = queue.Take(true, true);
        if (!msg || (*msg)["type"].get<int>() == 0) break;
        ++taken;
      }
    });
    for (int i = 0; i < count; ++i) queue.Put(MakeScanProgress(false, i % 101));
    queue.Put(MakeCoreMessage(0));
    consumer.join();
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockingQueueJsonMessages)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A worker thread makes count synchronized calls; the main thread runs its loop meanwhile.
void BM_SynchronizeRoundTrips(benchmark::State& state) {
  const int count = bench::smoke ? 200 : 100000;
  auto& loop = platform::mainLoop();
  int64_t calls = 0;
  for (auto _ : state) {
    int64_t ran = 0;
    std::thread worker([&] {
      for (int i = 0; i < count; ++i) loop.send([&] { ++ran; });
      loop.postQuit(0);
    });
    loop.runUntilQuit();
    worker.join();
    calls += ran;
  }
  state.counters["round trips/s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SynchronizeRoundTrips)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
