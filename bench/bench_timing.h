// What every benchmark may share for its timings: the clock, medians, the thread's CPU time, and
// the two ways a benchmark times the own code against a plain twin (a plain program or walk doing
// the same work) in the same run and reports both times and their ratio.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace nimbrel::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

//! The CPU time this thread has used, in seconds.
inline double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

//! The plain twin's time and the tool's, summed over the benchmark's iterations; reported as the
//! mean of each in milliseconds and "ratio", tool / plain (0 without any plain time).
class SummedPair {
 public:
  //! The plain twin ran from start to middle, the tool from middle to end.
  void add(Clock::time_point start, Clock::time_point middle, Clock::time_point end) {
    plainSeconds_ += std::chrono::duration<double>(middle - start).count();
    toolSeconds_ += std::chrono::duration<double>(end - middle).count();
  }
  void report(benchmark::State& state, const std::string& plainName,
              const std::string& toolName) const {
    const double n = static_cast<double>(state.iterations());
    state.counters[plainName] = plainSeconds_ / n * 1000;
    state.counters[toolName] = toolSeconds_ / n * 1000;
    state.counters["ratio"] = plainSeconds_ > 0 ? toolSeconds_ / plainSeconds_ : 0;
  }

 private:
  double plainSeconds_ = 0;
  double toolSeconds_ = 0;
};

//! Pairs of the own code's time and the plain twin's, in milliseconds; reported as the median of
//! each and the median of the pairs' ratios, own / plain.
class MedianPairs {
 public:
  void add(double ownMs, double plainMs) {
    own_.push_back(ownMs);
    plain_.push_back(plainMs);
    ratio_.push_back(ownMs / plainMs);
  }
  void report(benchmark::State& state, const std::string& ownName, const std::string& plainName,
              const std::string& ratioName) const {
    state.counters[ownName] = median(own_);
    state.counters[plainName] = median(plain_);
    state.counters[ratioName] = median(ratio_);
  }

 private:
  std::vector<double> own_, plain_, ratio_;
};

}  // namespace nimbrel::bench
