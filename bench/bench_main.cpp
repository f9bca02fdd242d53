// Main of every benchmark binary. "--smoke" runs each benchmark once, briefly, so that CTest keeps
// the benchmarks working without timing anything; any other arguments go to Google Benchmark.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace nimbrel::bench {
bool smoke = false;
}

int main(int argc, char** argv) {
  std::vector<char*> args;
  static std::string minTime = "--benchmark_min_time=0.01";
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      nimbrel::bench::smoke = true;
      args.push_back(minTime.data());
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
