// The image panel's background: gradients into a panel-sized bitmap (computed once per row or
// column and copied), and the progress bar's drawing into a list row.
#include <benchmark/benchmark.h>

#include "components/ImageProgressBar.h"
#include "components/talvoGraphicsTools.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace {

using namespace nimbrel;

void BM_GradientFill(benchmark::State& state) {
  const auto style = static_cast<TGradientStyle>(state.range(0));
  const int w = bench::smoke ? 64 : 1024, h = bench::smoke ? 16 : 128;
  TBitmap bitmap(w, h);
  for (auto _ : state) {
    GradientFill(style, 10447926, 14536631, static_cast<int>(state.range(1)), otInner, bitmap);
    benchmark::DoNotOptimize(bitmap.ScanLine(0));
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_GradientFill)
    ->Args({gsVertical, 0})
    ->Args({gsHorizontal, 0})
    ->Args({gsVerticalReflective, 10})
    ->Args({gsHorizontalReflective, 10});

void BM_DrawImageProgress(benchmark::State& state) {
  TPicture empty(1, 12), edge(2, 12), filled(1, 12);
  TBitmap row(100, 12);
  int position = 0;
  for (auto _ : state) {
    DrawImageProgress(&row.Canvas(), 0, 0, 100, 0, 100, position, &empty, &edge, &edge, &filled,
                      &edge, &edge, &edge);
    position = (position + 7) % 101;
  }
}
BENCHMARK(BM_DrawImageProgress);

}  // namespace
