// A large result list: items added in groups, checked by group, half of them removed.
// Reports time per item and the growth of the peak resident set per item.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>

#include "tools/common/talvoBaseCollections.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace nimbrel {
namespace {

int64_t PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_FoundItemsAddCheckRemove(benchmark::State& state) {
  const int32_t items = bench::smoke ? 10000 : 1000000;
  const int32_t groups = bench::smoke ? 10 : 1000;
  int64_t peakGrowth = 0;
  for (auto _ : state) {
    int64_t before = PeakRssKiB();
    TtalvoItemsFound list;
    list.SetGlobalCheck(TtalvoGlobalCheck::chk_None);
    list.BeginUpdate();
    for (int32_t i = 0; i < items; ++i) list.Add()->SetGroupID(i % groups);
    list.EndUpdate();
    // Check the items of every other group through their group rows.
    for (int32_t g = 0; g < list.GetGroupCount(); g += 2) {
      int32_t gid = list.TranslateIndexToGroupID(g);
      for (int32_t k = 0; k < list.GetItemCountForGroup(gid); ++k) {
        list.GetItemByGroup(gid, k)->SetChecked(true);
      }
      list.SetChecked(0, -1, g, true);
    }
    list.RemoveDesired(list.CanRemoveChecked(), true);
    benchmark::DoNotOptimize(list.Count());
    if (list.Count() != items / 2) state.SkipWithError("wrong number of items left");
    peakGrowth = PeakRssKiB() - before;
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.counters["peak_bytes_per_item"] =
      benchmark::Counter(static_cast<double>(peakGrowth) * 1024.0 / items);
}
BENCHMARK(BM_FoundItemsAddCheckRemove)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nimbrel
