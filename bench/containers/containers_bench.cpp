// Inserting and finding 1,000,000 integer and string keys in each of the eight maps, beside
// std::unordered_map and std::map. Keys go in shuffled, except for the two array-backed sorted
// maps (TArrayMap and the sorted THATMap), which take them in ascending order: shuffled, every
// insert would shift half the array. The linked list map searches linearly, so it finds only
// 200 of its keys per run (its items/s still give the cost of one find).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "containers/Maps.h"

namespace nimbrel::bench {
// Set by main before the benchmarks run but still false during static initialisation, so it may be
// read only from code that runs inside a benchmark.
extern bool smoke;
}

namespace {

using namespace nimbrel;

size_t itemCount() { return bench::smoke ? 1000 : 1000000; }

// The first four vectors run in parallel: position i holds the same key as a number, a text and
// the two Variables. The two sorted vectors have their own order, so their positions don't match
// the others.
struct Keys {
  std::vector<int32_t> ints;         // shuffled
  std::vector<std::string> strings;  // shuffled, in step with ints
  std::vector<Variable> intVars;
  std::vector<Variable> stringVars;
  std::vector<Variable> sortedIntVars;
  std::vector<Variable> sortedStringVars;
};

// Key texts spread like names do. (The map hash adds up the text's 2-byte units, so numbered
// names such as "key0000001" ... share a few hundred hash values and make every chain long.)
std::string keyText(int32_t i) {
  // The steps from here on map distinct numbers to distinct 64-bit values, so no two keys share a
  // text. Going through uint32_t first keeps a negative number from being sign-extended.
  uint64_t z = static_cast<uint32_t>(i);  // splitmix64
  z += UINT64_C(0x9E3779B97F4A7C15);
  z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
  z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
  z ^= z >> 31;
  char buf[32];
  // One letter and 16 zero-padded hex digits make every text 17 characters long, which fits the
  // buffer with its terminator.
  std::snprintf(buf, sizeof buf, "k%016llx", static_cast<unsigned long long>(z));
  return buf;
}

// Builds the keys on the first call and again only if the item count has changed. Callers keep
// references into the cached object, and a rebuild would leave those dangling.
const Keys& keys() {
  static std::unique_ptr<Keys> cached;
  static size_t cachedFor = 0;
  size_t n = itemCount();
  if (!cached || cachedFor != n) {
    auto k = std::make_unique<Keys>();
    k->ints.resize(n);
    std::iota(k->ints.begin(), k->ints.end(), 0);
    // The fixed seed gives the same insertion order in every run, so timings of different runs can
    // be compared.
    std::shuffle(k->ints.begin(), k->ints.end(), std::mt19937(42));
    for (int32_t i : k->ints) {
      k->strings.push_back(keyText(i));
      k->intVars.push_back(Variable::Integer(i));
      k->stringVars.push_back(Variable::String(k->strings.back()));
    }
    // The keys are 0 to n-1, so counting up already yields them in ascending order without a sort.
    for (size_t i = 0; i < n; ++i)
      k->sortedIntVars.push_back(Variable::Integer(static_cast<int32_t>(i)));
    k->sortedStringVars = k->stringVars;
    // Ascending here means by CompareLocale, which need not agree with the byte order of
    // std::string.
    std::sort(k->sortedStringVars.begin(), k->sortedStringVars.end(),
              [](const Variable& a, const Variable& b) { return CompareLocale(a, b) < 0; });
    cached = std::move(k);
    cachedFor = n;
  }
  return *cached;
}

struct MapKind {
  const char* name;
  std::function<std::unique_ptr<TMap>()> make;
  bool ascending;    // insert in key order
  size_t findLimit;  // 0: find every key
};

// Sorting is switched on while the map is still empty, before any key goes in.
std::unique_ptr<TMap> sortedHat() {
  auto m = std::make_unique<THATMap>();
  m->SetSorted(true);
  return m;
}

// The order matters: hashMapAgainstUnorderedMap takes THashMap by its index 3. The table must also
// stay above registered, whose initialiser walks it, since statics of one file are initialised
// from top to bottom.
const MapKind kMaps[] = {
    {"TListMap", [] { return std::make_unique<TListMap>(); }, false, 200},
    {"TArrayMap", [] { return std::make_unique<TArrayMap>(); }, true, 0},
    {"THATMap(sorted)", sortedHat, true, 0},
    {"THashMap", [] { return std::make_unique<THashMap>(); }, false, 0},
    {"TTreeMap", [] { return std::make_unique<TTreeMap>(); }, false, 0},
    {"TTreapMap", [] { return std::make_unique<TTreapMap>(); }, false, 0},
    {"TSplayMap", [] { return std::make_unique<TSplayMap>(); }, false, 0},
    {"TAVLMap", [] { return std::make_unique<TAVLMap>(); }, false, 0},
};

const std::vector<Variable>& insertKeys(const MapKind& kind, bool strings) {
  const Keys& k = keys();
  if (kind.ascending) return strings ? k.sortedStringVars : k.sortedIntVars;
  return strings ? k.stringVars : k.intVars;
}

// Each value is the key's position in the insertion order, as in insertMap.
std::unique_ptr<TMap> filled(const MapKind& kind, bool strings) {
  auto map = kind.make();
  const auto& ks = insertKeys(kind, strings);
  for (size_t i = 0; i < ks.size(); ++i)
    map->AddItemRef(ks[i], Variable::Integer(static_cast<int32_t>(i)));
  return map;
}

void insertMap(benchmark::State& state, const MapKind& kind, bool strings) {
  // Fetched before the loop, so that building the keys on first use is not timed.
  const auto& ks = insertKeys(kind, strings);
  for (auto _ : state) {
    auto map = kind.make();
    for (size_t i = 0; i < ks.size(); ++i)
      map->AddItemRef(ks[i], Variable::Integer(static_cast<int32_t>(i)));
    benchmark::DoNotOptimize(map->Count());
    // Freeing the map is kept out of the insert time; creating the empty map is counted.
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ks.size()));
}

void findMap(benchmark::State& state, const MapKind& kind, bool strings) {
  auto map = filled(kind, strings);
  // Lookups use the shuffled keys even for maps filled in ascending order, so that no map is
  // searched in its own key order.
  const auto& ks = strings ? keys().stringVars : keys().intVars;
  size_t n = kind.findLimit != 0 ? std::min(kind.findLimit, ks.size()) : ks.size();
  // Spreads a limited search over the whole list instead of its first entries. With 1,000,000 keys
  // and a limit of 200 the step is 5000, so keys 0, 5000, ... 995000 are looked up; without a
  // limit the step is 1.
  size_t step = ks.size() / n;
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < n; ++i) {
      TPosition p = 0;
      if (map->Find(ks[i * step], p)) ++found;
    }
    // A missing key turns the run into an error, so a broken map can't report a fast time.
    if (found != n) state.SkipWithError("a key was not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

template <typename Std, typename Key>
void insertStd(benchmark::State& state, const std::vector<Key>& ks) {
  for (auto _ : state) {
    Std m;
    for (size_t i = 0; i < ks.size(); ++i) m.emplace(ks[i], static_cast<int32_t>(i));
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    // Swapping in an empty map frees the entries while the clock is paused, leaving the destructor
    // at the end of the body almost nothing to do.
    m = Std();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ks.size()));
}

template <typename Std, typename Key>
void findStd(benchmark::State& state, const std::vector<Key>& ks) {
  Std m;
  for (size_t i = 0; i < ks.size(); ++i) m.emplace(ks[i], static_cast<int32_t>(i));
  for (auto _ : state) {
    size_t found = 0;
    // The keys are distinct, so count gives 0 or 1 and the sum equals the number of keys only if
    // each one was found.
    for (const Key& k : ks) found += m.count(k);
    if (found != ks.size()) state.SkipWithError("a key was not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ks.size()));
}

// The hash map against std::unordered_map in one benchmark, rounds in turn and the best of each
// counted (the machine's other work costs both alike): the ratios of their times for inserting
// and finding every key (1 is as fast, 2 twice as slow).
template <typename Key>
void hashMapAgainstUnorderedMap(benchmark::State& state, bool strings,
                                const std::vector<Key>& stdKeys) {
  const MapKind& hashKind = kMaps[3];
  const auto& ks = insertKeys(hashKind, strings);
  const int rounds = bench::smoke ? 1 : 3;
  auto seconds = [](auto&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Index 0 is inserting, 1 is finding. The start value is far above any real round, so the first
  // round replaces it.
  double ours[2] = {1e9, 1e9};
  double theirs[2] = {1e9, 1e9};
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // Both maps are new in each round, and their creation and destruction fall outside the
      // measured calls.
      auto map = hashKind.make();
      ours[0] = std::min(ours[0], seconds([&] {
                           for (size_t i = 0; i < ks.size(); ++i)
                             map->AddItemRef(ks[i], Variable::Integer(static_cast<int32_t>(i)));
                         }));
      ours[1] = std::min(ours[1], seconds([&] {
                           size_t found = 0;
                           for (const Variable& k : ks) {
                             TPosition p = 0;
                             if (map->Find(k, p)) ++found;
                           }
                           benchmark::DoNotOptimize(found);
                         }));
      std::unordered_map<Key, int32_t> m;
      theirs[0] = std::min(theirs[0], seconds([&] {
                             for (size_t i = 0; i < stdKeys.size(); ++i)
                               m.emplace(stdKeys[i], static_cast<int32_t>(i));
                           }));
      theirs[1] = std::min(theirs[1], seconds([&] {
                             size_t found = 0;
                             for (const Key& k : stdKeys) found += m.count(k);
                             benchmark::DoNotOptimize(found);
                           }));
    }
  }
  // The two best times may come from different rounds. For texts the ratio also includes the cost
  // of Variable keys, as the standard map is given plain std::string.
  state.counters["insert_ratio"] = ours[0] / theirs[0];
  state.counters["find_ratio"] = ours[1] / theirs[1];
}

// Runs during static initialisation, so the benchmarks are known before main starts them. Only the
// lambdas call keys(), which puts off building the keys until a benchmark runs and smoke has its
// final value.
const bool registered = [] {
  benchmark::RegisterBenchmark(
      "THashMapAgainstUnorderedMap/string",
      [](benchmark::State& s) { hashMapAgainstUnorderedMap(s, true, keys().strings); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "THashMapAgainstUnorderedMap/int",
      [](benchmark::State& s) { hashMapAgainstUnorderedMap(s, false, keys().ints); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  // The lambdas below capture kind by reference, which works because it refers to an element of
  // the static table. The loop variable strings is gone by the time they run, so it is captured by
  // value.
  for (const MapKind& kind : kMaps) {
    for (bool strings : {false, true}) {
      std::string suffix = strings ? "/string" : "/int";
      benchmark::RegisterBenchmark(
          (std::string("Insert/") + kind.name + suffix).c_str(),
          [&kind, strings](benchmark::State& s) { insertMap(s, kind, strings); })
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(
          (std::string("Find/") + kind.name + suffix).c_str(),
          [&kind, strings](benchmark::State& s) { findMap(s, kind, strings); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  using IntHash = std::unordered_map<int32_t, int32_t>;
  using IntTree = std::map<int32_t, int32_t>;
  using StrHash = std::unordered_map<std::string, int32_t>;
  using StrTree = std::map<std::string, int32_t>;
  // The standard maps follow the same naming pattern, so one name filter such as Insert/.*int
  // selects them together with the eight maps.
  benchmark::RegisterBenchmark("Insert/std::unordered_map/int", [](benchmark::State& s) {
    insertStd<IntHash>(s, keys().ints);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Find/std::unordered_map/int", [](benchmark::State& s) {
    findStd<IntHash>(s, keys().ints);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Insert/std::unordered_map/string", [](benchmark::State& s) {
    insertStd<StrHash>(s, keys().strings);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Find/std::unordered_map/string", [](benchmark::State& s) {
    findStd<StrHash>(s, keys().strings);
  })->Unit(benchmark::kMillisecond);
  // std::map takes the shuffled keys, like the tree maps above.
  benchmark::RegisterBenchmark("Insert/std::map/int", [](benchmark::State& s) {
    insertStd<IntTree>(s, keys().ints);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Find/std::map/int", [](benchmark::State& s) {
    findStd<IntTree>(s, keys().ints);
  })->Unit(benchmark::kMillisecond);
  // Here the texts are ordered by std::string's own comparison, not by CompareLocale.
  benchmark::RegisterBenchmark("Insert/std::map/string", [](benchmark::State& s) {
    insertStd<StrTree>(s, keys().strings);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Find/std::map/string", [](benchmark::State& s) {
    findStd<StrTree>(s, keys().strings);
  })->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
