// The result grid over a large group: checking and unchecking the whole list through the
// collection (one group recompute per bulk change, not one per item) and sorting the group.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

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

}  // namespace
