// The internet-speed check's analysis of the demo's Windows 7 machine through the scan's runner
// (its item creates the network optimizer, which reads every setting once, and the analysis reads
// them again), paired in the same run with a raw baseline: the netsh emulator run and its output
// parsed once per global TCP setting, without runner, item or tool. Times and the ratio are
// medians of the pairs.
//
// The DNS benchmark against UDP responders on loopback with set delays: its queries per second
// and how far its measured times lie from the responders' delays (mean absolute error), paired in
// the same run with a plain c-ares loop over the same servers, and how often both pick the same
// fastest server (and the benchmark the one with the shortest delay).
#include <ares.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_demo.h"
#include "helpers/NBLDefinitions.h"
#include "platform/process.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "support/dns_responder.h"
#include "tools/network/talvoDNSDeterminator.h"
#include "tools/network/talvoWVLToolHelper.h"
#include "tools/network/talvoWaveliftTool.h"

namespace nimbrel::bench {
extern bool smoke;
}

namespace nimbrel {
namespace {

using bench::Clock;
using bench::median;
using bench::msSince;

// The global TCP settings of Windows 7 that read the query (receive-side scaling to timestamps).
constexpr int kQueriedSettings = 8;

void BM_Windows7AnalysisVsRawQueries(benchmark::State& state) {
  const int runs = bench::smoke ? 3 : 21;
  bench::DemoMachine machine("network");
  TToolThreadBase::SetPausesEnabled(false);
  TToolFactory factory;
  const std::string query =
      platform::joinCommandLine({GetNetshExePath(), "int", "tcp", "show", "global"});
  std::vector<double> analysis, raw, ratio;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      auto runner = factory.MakeRunner(nullptr, TtalvoNBLToolType::nblttInternetSpeed,
                                       NBLToolTitle(TtalvoNBLToolType::nblttInternetSpeed));
      runner->DoAnalyze();
      auto& item = static_cast<TtalvoCVNHomePageToolItemWavelift&>(*runner->Item());
      benchmark::DoNotOptimize(item.Tool().IsOptimized());
      runner.reset();
      const double a = msSince(start);

      start = Clock::now();
      for (int s = 0; s < kQueriedSettings; ++s) {
        platform::CommandResult result = platform::runCommand(query);
        TTCPGlobalParameterFields fields;
        ParseTCPGlobalParameters(SplitTextLines(result.output), false, fields);
        benchmark::DoNotOptimize(fields);
      }
      const double r = msSince(start);
      analysis.push_back(a);
      raw.push_back(r);
      ratio.push_back(a / r);
    }
  }
  TToolThreadBase::SetPausesEnabled(true);
  state.counters["analysis_ms"] = median(analysis);
  state.counters["raw_ms"] = median(raw);
  state.counters["vs_raw"] = median(ratio);
}
BENCHMARK(BM_Windows7AnalysisVsRawQueries)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The DNS benchmark
// ----------------------------------------------------------------------------

using std::chrono::microseconds;

//! One A query per server with c-ares alone (its own channel, one try, 100 ms), timed by the
//! steady clock; the times in milliseconds, nullopt for a server that gave no A record.
std::vector<std::optional<double>> PlainCaresLoop(const std::vector<std::string>& servers) {
  ares_channel channel = nullptr;
  ares_options options{};
  options.timeout = 100;
  options.tries = 1;
  options.flags = ARES_FLAG_NOSEARCH;
  ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
  std::vector<std::optional<double>> times;
  for (const std::string& server : servers) {
    ares_set_servers_ports_csv(channel, server.c_str());
    struct Done {
      bool done = false;
      bool answered = false;
    } done;
    const auto start = Clock::now();
    ares_query(
        channel, "www.example.com", 1, 1,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto& d = *static_cast<Done*>(arg);
          d.done = true;
          hostent* host = nullptr;
          d.answered = status == ARES_SUCCESS &&
                       ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr) == ARES_SUCCESS;
          if (host) ares_free_hostent(host);
        },
        &done);
    while (!done.done) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i)
        if (ARES_GETSOCK_READABLE(bits, i)) fds.push_back({socks[i], POLLIN, 0});
      timeval tv{};
      ares_timeout(channel, nullptr, &tv);
      const int ms = static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
      if (::poll(fds.data(), fds.size(), ms) <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const pollfd& p : fds)
        if (p.revents != 0) ares_process_fd(channel, p.fd, ARES_SOCKET_BAD);
    }
    if (done.answered) {
      times.emplace_back(msSince(start));
    } else {
      times.emplace_back();
    }
  }
  ares_destroy(channel);
  return times;
}

void BM_DNSBenchmarkVsPlainCares(benchmark::State& state) {
  const int runs = bench::smoke ? 1 : 7;
  bench::DemoMachine machine("network");
  // The fastest (1 ms) is 3 ms ahead of the next, so that scheduling noise does not reorder them.
  const std::vector<microseconds> delays = {microseconds(13000), microseconds(7000),
                                            microseconds(4000),  microseconds(1000),
                                            microseconds(10000), microseconds(5500)};
  const size_t fastestResponder = 3;
  auto responders = test::startDnsResponders(delays);
  std::vector<std::string> servers;
  for (const auto& r : responders) servers.push_back(r->server());
  const std::vector<std::string> candidates(servers.begin() + 1, servers.end());
  SetWaveliftNetworkSettings({"", "www.example.com", test::dnsCandidateList(candidates)});
  std::vector<double> oursQps, plainQps, oursError, plainError, ratio;
  int sameFastest = 0;
  int foundFastest = 0;
  int pairs = 0;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      TDNSDeterminator ours(nullptr);
      ours.SetLocalDNSServer(servers.front());
      ours.Start();
      ours.WaitFor();
      const double oursMs = msSince(start);
      double error = 0;
      for (int32_t k = 0; k < ours.Results().Count(); ++k) {
        const TDNSQueryResult& r = ours.Results().Items(k);
        const auto at = std::find(servers.begin(), servers.end(), r.DNSServer) - servers.begin();
        error += std::abs(static_cast<double>(r.ElapsedCycles) / 1e6 -
                          static_cast<double>(delays[static_cast<size_t>(at)].count()) / 1e3);
      }
      oursError.push_back(error / std::max(1, ours.Results().Count()));
      oursQps.push_back(static_cast<double>(servers.size()) / (oursMs / 1000));

      start = Clock::now();
      const auto plain = PlainCaresLoop(servers);
      const double plainMs = msSince(start);
      error = 0;
      size_t fastest = 0;
      int answered = 0;
      for (size_t k = 0; k < plain.size(); ++k) {
        if (!plain[k]) continue;
        ++answered;
        error += std::abs(*plain[k] - static_cast<double>(delays[k].count()) / 1e3);
        if (!plain[fastest] || *plain[k] < *plain[fastest]) fastest = k;
      }
      plainError.push_back(error / std::max(1, answered));
      plainQps.push_back(static_cast<double>(servers.size()) / (plainMs / 1000));
      ratio.push_back(oursMs / plainMs);
      ++pairs;
      sameFastest += ours.BestDNSServer() == servers[fastest] ? 1 : 0;
      foundFastest += ours.BestDNSServer() == servers[fastestResponder] ? 1 : 0;
    }
  }
  SetWaveliftNetworkSettings({});
  state.counters["ours_qps"] = median(oursQps);
  state.counters["plain_qps"] = median(plainQps);
  state.counters["ours_mae_ms"] = median(oursError);
  state.counters["plain_mae_ms"] = median(plainError);
  state.counters["vs_plain"] = median(ratio);
  // Shares of the pairs: both loops picked the same server; the benchmark picked the fastest.
  state.counters["same_fastest"] = static_cast<double>(sameFastest) / std::max(1, pairs);
  state.counters["found_fastest"] = static_cast<double>(foundFastest) / std::max(1, pairs);
}
BENCHMARK(BM_DNSBenchmarkVsPlainCares)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbrel
