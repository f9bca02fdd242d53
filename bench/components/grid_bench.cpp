// The result grid over a large group: checking and unchecking the whole list through the
// collection (one group recompute per bulk change, not one per item), sorting the group (and
// how far that is from std::stable_sort of the same items), and unchecking and deleting a sorted
// group's items one by one (each change should cost the same in a group of 5,000 and of 20,000).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "components/talvoVirtualTreeView.h"
#include "platform/main_loop.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using namespace nimbrel;

QApplication& App() {
  static int argc = 1;
  static char name[] = "grid_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);
  }();
  return *app;
}

class Finding : public TtalvoItemFound {
 public:
  using TtalvoItemFound::TtalvoItemFound;
  int32_t size = 0;
  int32_t DoCompare(TtalvoItemFound& with, int32_t) override {
    const int32_t other = static_cast<Finding&>(with).size;
    return size < other ? -1 : (size > other ? 1 : 0);
  }
};

class Findings : public TtalvoItemsFound {
 public:
  Findings() : TtalvoItemsFound(ItemClass<Finding>()) {}
  int32_t GetColumnCount() override { return 1; }
};

struct AppFirst {
  AppFirst() { App(); }
};

//! One group of n findings, bound to a grid with the group and its items initialised.
struct Bound : AppFirst {
  explicit Bound(int32_t n) {
    for (int32_t k = 0; k < n; ++k) {
      auto* f = list.AddItem<Finding>();
      f->size = (k * 7919) % n;
      f->SetGroupID(0);
    }
    tree.SettalvoCollection(&list);
    TtalvoVirtualTree::Node* group = tree.Level0NodeAtIndex(0);
    tree.SetExpanded(group, true);
    (void)tree.VisibleRows();
  }
  ~Bound() { tree.SettalvoCollection(nullptr); }
  Findings list;
  TtalvoVirtualTree tree;
};

void BM_GridBulkCheck(benchmark::State& state) {
  const auto n = static_cast<int32_t>(bench::smoke ? 100 : state.range(0));
  Bound bound(n);
  bool on = false;
  for (auto _ : state) {
    if (on)
      bound.list.CheckAll();
    else
      bound.list.UnCheckAll();
    platform::mainLoop().processPending();
    on = !on;
    benchmark::DoNotOptimize(bound.tree.Level0NodeAtIndex(0)->check);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GridBulkCheck)->Arg(1000)->Arg(5000);

void BM_GridSortGroup(benchmark::State& state) {
  const auto n = static_cast<int32_t>(bench::smoke ? 100 : state.range(0));
  Bound bound(n);
  auto direction = TtalvoSortDirection::sdAscending;
  for (auto _ : state) {
    bound.list.ResetSortedForAll();
    bound.tree.Sort(bound.tree.Level0NodeAtIndex(0), 0, direction);
    direction = direction == TtalvoSortDirection::sdAscending ? TtalvoSortDirection::sdDescending
                                                              : TtalvoSortDirection::sdAscending;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GridSortGroup)->Arg(1000)->Arg(5000);

//! The grid's sort of one group against std::stable_sort of the same items by the same compare;
//! the counter ratio_to_stable_sort is the grid's time over the plain sort's.
void BM_GridSortAgainstStableSort(benchmark::State& state) {
  const auto n = static_cast<int32_t>(bench::smoke ? 100 : state.range(0));
  Bound bound(n);
  std::vector<TtalvoItemFound*> plain;
  for (int32_t k = 0; k < n; ++k) plain.push_back(bound.list.Items(k));
  auto direction = TtalvoSortDirection::sdAscending;
  double grid = 0, reference = 0;
  for (auto _ : state) {
    const bool desc = direction == TtalvoSortDirection::sdDescending;
    const auto t0 = std::chrono::steady_clock::now();
    std::stable_sort(plain.begin(), plain.end(), [desc](TtalvoItemFound* a, TtalvoItemFound* b) {
      const int32_t r = a->DoCompare(*b, 0);
      return desc ? r > 0 : r < 0;
    });
    const auto t1 = std::chrono::steady_clock::now();
    bound.list.ResetSortedForAll();
    bound.tree.Sort(bound.tree.Level0NodeAtIndex(0), 0, direction);
    const auto t2 = std::chrono::steady_clock::now();
    reference += std::chrono::duration<double>(t1 - t0).count();
    grid += std::chrono::duration<double>(t2 - t1).count();
    direction = desc ? TtalvoSortDirection::sdAscending : TtalvoSortDirection::sdDescending;
  }
  state.counters["ratio_to_stable_sort"] = reference > 0 ? grid / reference : 0;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GridSortAgainstStableSort)->Arg(50000)->Unit(benchmark::kMillisecond);

//! One sorted, expanded group of n checked items, then each item unchecked (from the list, as a
//! tool does) or deleted, one by one; ns_per_row is the cost of one change.
void GroupOneByOne(benchmark::State& state, bool remove) {
  const auto n = static_cast<int32_t>(bench::smoke ? 100 : state.range(0));
  const bool fromFront = state.range(1) != 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bound = std::make_unique<Bound>(n);
    bound->list.CheckAll();
    platform::mainLoop().processPending();
    bound->tree.Sort(bound->tree.Level0NodeAtIndex(0), 0, TtalvoSortDirection::sdAscending);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < n; ++k) {
      const int32_t at = fromFront ? (remove ? 0 : k) : n - 1 - k;
      if (remove)
        bound->list.Delete(at);
      else
        bound->list.Items(at)->SetChecked(false);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(bound->tree.Level0NodeAtIndex(0));
    state.PauseTiming();
    bound.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_row"] =
      seconds * 1e9 / static_cast<double>(std::max<int64_t>(1, state.iterations() * n));
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_GridUncheckOneByOne(benchmark::State& state) { GroupOneByOne(state, false); }
void BM_GridDeleteOneByOne(benchmark::State& state) { GroupOneByOne(state, true); }
BENCHMARK(BM_GridUncheckOneByOne)
    ->Args({5000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_GridDeleteOneByOne)
    ->Args({5000, 0})
    ->Args({20000, 0})
    ->Args({5000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
