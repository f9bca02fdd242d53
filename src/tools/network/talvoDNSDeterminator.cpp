/*
 * Times DNS servers against each other and reports one that beats the server in use by enough. A
 * run works on its own thread: it loads candidates, puts the current server in front, times an
 * address query to each, and has the records evaluated after each test host. A faster server goes
 * first to the client object and then to results shared by the process, and the end notice comes
 * last. Those shared results sit behind a mutex, with two atomic flags beside them. Starting and
 * stopping go through one process-wide set of background runs.
 */
#include "tools/network/talvoDNSDeterminator.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/network/dns_query.h"
#include "platform/process.h"
#include "resources/tools_network.h"
#include "tools/network/talvoWVLBackgroundRuns.h"
#include "tools/network/talvoWVLToolHelper.h"
#include "tools/network/talvoWaveliftCollections.h"

namespace nimbrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kQueryWait{100};
constexpr int64_t kNoneFaster = 922337203685477580;  // 0CCCCCCCCCCCCCCC
constexpr int32_t kDefaultThreshold = 60;
constexpr int32_t kServersToQuery = 30;

struct ProcessResults {
  std::mutex mutex;
  TDNSBenchmarkResults results;
};

// Built on first use, which lets benchmarks() force this object to exist before its own static
// does.
ProcessResults& processResults() {
  static ProcessResults instance;
  return instance;
}

std::atomic<bool> benchmarkDone{false};

std::atomic<bool>& dnsBenchmarkMeasured() {
  static std::atomic<bool> measured{false};
  return measured;
}

void SetLastDNSBenchmarkResults(TDNSBenchmarkResults results) {
  ProcessResults& p = processResults();
  std::lock_guard lock(p.mutex);
  p.results = std::move(results);
}

using Benchmarks = TWaveliftBackgroundRuns<TDNSDeterminator, TDNSBenchmarkResult>;

Benchmarks& benchmarks() {
  static Benchmarks& instance = []() -> Benchmarks& {
    // What a benchmark's thread uses is made first, so that it outlasts the benchmarks at the
    // exit.
    processResults();
    resources::tools_network();
    WaveliftNetworkSettings();
    static Benchmarks made;
    return made;
  }();
  return instance;
}

//! Ticks as whole milliseconds, rounded halves to even; 0 becomes 1.
int64_t Milliseconds(int64_t ticks, int64_t frequency) {
  // The division is done in floating point so that fractions survive until rounding. At
  // 1,000,000,000 ticks per second, 15,400,000 ticks give 15, while 300,000 round to 0 and are
  // reported as 1.
  const auto ms = static_cast<int64_t>(
      std::nearbyint(static_cast<double>(ticks) / static_cast<double>(frequency) * 1000.0));
  return ms == 0 ? 1 : ms;
}

}  // namespace

// ---- The records --------------------------------------------------------------------------------

bool TDNSQueryResultsList::GetFastestDNSPerHost(const std::string& hostName,
                                                std::string& dnsServer) const {
  // An empty list is the one case that returns false. An empty hostName compares the records of
  // all hosts.
  if (FItems.empty()) return false;
  int64_t fastest = kNoneFaster;
  size_t chosen = 0;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (!hostName.empty() && FItems[i].DNSHost != hostName) continue;
    // The strict comparison lets the earlier record win a tie, so the current server, queried
    // first, keeps its place against an equally fast candidate.
    if (FItems[i].ElapsedCycles < fastest) {
      fastest = FItems[i].ElapsedCycles;
      chosen = i;
    }
  }
  dnsServer = FItems[chosen].DNSServer;
  return true;
}

// Returns the first match. A server has one record per host it answered for, so with several hosts
// this need not be its fastest.
int32_t TDNSQueryResultsList::GetItemIndexByDNSServer(const std::string& dnsServer) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i].DNSServer == dnsServer) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TDNSQueryResultsList::GetItemIndexOfBestDNSServer() const {
  int32_t best = -1;
  // Starting at 0 means a record without wins is not chosen; if none has wins the result is -1.
  // Ties go to the earlier record.
  int32_t wins = 0;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i].HostsWins > wins) {
      wins = FItems[i].HostsWins;
      best = static_cast<int32_t>(i);
    }
  }
  return best;
}

TDNSBenchmarkOutcome EvaluateDNSQueryResults(TDNSQueryResultsList& results,
                                             const std::string& localServer, int32_t thresholdMs,
                                             int64_t frequency) {
  TDNSBenchmarkOutcome outcome;
  std::string bestServer;
  if (!results.GetFastestDNSPerHost("", bestServer)) return outcome;
  outcome.Best = results.GetItemIndexByDNSServer(bestServer);
  int32_t local = results.GetItemIndexByDNSServer(localServer);
  // Without an answer from the local server the best record is compared with itself, so the gain
  // is 0 and nothing is determined.
  if (local < 0) local = outcome.Best;
  const int64_t l = results.Items(local).ElapsedCycles;
  const int64_t b = results.Items(outcome.Best).ElapsedCycles;
  outcome.PercentageGain =
      l > 0 ? 100.0 - static_cast<double>(b) / static_cast<double>(l) * 100.0 : 0.0;
  outcome.LocalMs = Milliseconds(l, frequency);
  outcome.BestMs = Milliseconds(b, frequency);
  TDNSQueryResult& best = results.Items(outcome.Best);
  best.PercentageGain = outcome.PercentageGain;
  best.LocalDNSResponseTime = outcome.LocalMs;
  best.ThisDNSResponseTime = outcome.BestMs;
  // With a threshold of 0 any gain counts.
  outcome.Determined = outcome.PercentageGain > 0 &&
                       (thresholdMs == 0 || outcome.LocalMs - outcome.BestMs > thresholdMs);
  best.IsBestPerHost = outcome.Determined;
  return outcome;
}

// ---- The process's results ----------------------------------------------------------------------

TDNSBenchmarkResults LastDNSBenchmarkResults() {
  ProcessResults& p = processResults();
  std::lock_guard lock(p.mutex);
  return p.results;
}

bool DNSBenchmarkDone() { return benchmarkDone.load(); }

void SetDNSBenchmarkDone(bool value) { benchmarkDone.store(value); }

bool DNSBenchmarkMeasured() { return dnsBenchmarkMeasured().load(); }

// Called on the benchmark's thread while others may read, hence the lock. Run() calls it before
// the end notice, so a reader that sees Ended() also sees the faster server, if there is one.
void TDNSBenchmarkResult::OnDNSBenchmarkFasterDNSFound(const std::string& currentDNS,
                                                       const std::string& bestDNS,
                                                       int64_t currentDNSQueryTime,
                                                       int64_t bestDNSQueryTime, double percGain) {
  std::lock_guard lock(mutex_);
  faster_ = TDNSFasterServer{currentDNS, bestDNS, currentDNSQueryTime, bestDNSQueryTime, percGain};
}

void TDNSBenchmarkResult::OnDNSBenchmarkEnd(void* /*sender*/) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  // Set after ended_ and outside the lock, so whoever sees the process-wide flag finds this result
  // already ended.
  SetDNSBenchmarkDone(true);
}

bool TDNSBenchmarkResult::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::optional<TDNSFasterServer> TDNSBenchmarkResult::FasterServer() const {
  std::lock_guard lock(mutex_);
  return faster_;
}

// ---- The benchmark ------------------------------------------------------------------------------

bool ParseDNSServerList(std::string_view text, std::vector<std::string>& list) {
  // With exceptions turned off, malformed text gives a discarded value, which fails the array test
  // below.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return false;
  for (const nlohmann::json& group : parsed) {
    if (!group.is_array()) continue;
    for (const nlohmann::json& server : group) {
      if (server.is_string()) list.push_back(server.get<std::string>());
    }
  }
  return true;
}

// The server, threshold and test host are read here, before the thread starts, so later changes to
// the settings do not alter these values for the run.
TDNSDeterminator::TDNSDeterminator(std::shared_ptr<IDNSDeterminatorClientIntf> intf)
    : fIntf(std::move(intf)) {
  fLocalDNSServer = GetCurrentDNSServer();
  fDNSDNSThreshold = GetDNSThreshold();
  const std::string host = WaveliftNetworkSettings().DNSTestHost;
  if (!host.empty()) fHostsNamesToResolve.push_back(host);
}

// The thread uses this object's members, so it must be joined before they go. Asking it to stop
// first keeps the wait down to the work in progress.
TDNSDeterminator::~TDNSDeterminator() {
  Terminate();
  WaitFor();
}

// Does nothing while a thread is still attached, even one that has finished but has not been
// joined.
void TDNSDeterminator::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TDNSDeterminator::Terminate() { terminated_.store(true); }

void TDNSDeterminator::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

// Ticks per second of the steady clock; a period of 1/1,000,000,000 gives 1,000,000,000.
int64_t TDNSDeterminator::PerfFrequency() {
  return static_cast<int64_t>(Clock::period::den) / static_cast<int64_t>(Clock::period::num);
}

bool TDNSDeterminator::LoadDNSServers(const std::string& resourceName,
                                      std::vector<std::string>& list) {
  list.clear();
  const std::string configured = WaveliftNetworkSettings().DNSCandidates;
  // A configured list replaces the built-in resource entirely: if it yields no servers, the
  // resource is not tried and the result is false.
  if (!configured.empty()) {
    ParseDNSServerList(configured, list);
  } else if (auto text = resources::tools_network().find("RCDATA", resourceName)) {
    ParseDNSServerList(*text, list);
  }
  return !list.empty();
}

void TDNSDeterminator::ClearDNSResolverCache() {
  platform::shellExecute("open", "ipconfig", "/flushdns", "", platform::showmode::Hide);
}

int32_t TDNSDeterminator::GetDNSThreshold() {
  return ReadRegistryInteger(kWaveliftKey, "DNS_threshold", HKEY_CURRENT_USER, false,
                             kDefaultThreshold);
}

// Thread entry point. Exceptions are caught here because one leaving a thread's function would end
// the process.
void TDNSDeterminator::Execute() {
  try {
    Run();
  } catch (const std::exception& e) {
    LogLine(std::string("Wavelift: the DNS benchmark failed: ") + e.what());
  }
  // The end comes in every case, so that whoever waits learns that the run is over.
  if (fIntf) fIntf->OnDNSBenchmarkEnd(this);
  // Set after the end notice, so a finished run makes no more calls to its client.
  finished_.store(true);
}

void TDNSDeterminator::Run() {
  const bool ok = LoadDNSServers("DNS_STR_DEFAULT", fDNSServersIP);
  // The current server goes to index 0, so it is queried first and counts towards the maximum: a
  // limit of 30 leaves room for 29 candidates.
  fDNSServersIP.insert(fDNSServersIP.begin(), fLocalDNSServer);
  const auto listed = static_cast<int32_t>(fDNSServersIP.size());
  // No more servers are asked than the list holds.
  if (fMaxDNSServersToQuery <= 0 || fMaxDNSServersToQuery > listed) fMaxDNSServersToQuery = listed;
  if (!ok) return;  // no candidate to compare with: no start, only the end
  if (fIntf) fIntf->OnDNSBenchmarkStart(this);

  platform::network::DnsResolver resolver(kQueryWait);
  const int64_t frequency = PerfFrequency();
  const auto hosts = static_cast<int32_t>(fHostsNamesToResolve.size());
  TDNSBenchmarkOutcome outcome;
  for (int32_t h = 0; h < hosts; ++h) {
    const std::string& host = fHostsNamesToResolve[static_cast<size_t>(h)];
    for (int32_t s = 0; s < fMaxDNSServersToQuery; ++s) {
      if (fClearCacheEachQuery) ClearDNSResolverCache();
      // Checked before each query, so a stop request takes effect between servers. Returning here
      // publishes no faster server.
      if (terminated_.load()) return;
      if (fIntf) {
        fIntf->OnDNSBenchmarkProgress(
            this, h + 1, hosts,
            RoundHalfEven(static_cast<double>(s) / fMaxDNSServersToQuery * 100.0));
      }
      const std::string& server = fDNSServersIP[static_cast<size_t>(s)];
      const auto address = platform::network::parseDnsServer(server);
      if (!address) continue;  // no server to ask: no record
      const Clock::time_point before = Clock::now();
      const platform::network::DnsAnswer answer = resolver.queryA(*address, host);
      const int64_t elapsed = (Clock::now() - before).count();
      // Only replies carrying an address are recorded; otherwise a server that fails quickly would
      // look like the fastest.
      if (answer.status == platform::network::DnsQueryStatus::Answered &&
          !answer.addresses.empty()) {
        TDNSQueryResult record;
        record.DNSServer = server;
        record.DNSHost = host;
        record.ElapsedCycles = elapsed;
        fDNSQueryResultsList.Add(std::move(record));
      }
    }
    // With no records the evaluation has no best index, and the lookup below needs a valid one.
    if (fDNSQueryResultsList.Count() == 0) continue;
    // The current server's time is what every candidate is compared with.
    if (fDNSQueryResultsList.Count() >= 2 &&
        fDNSQueryResultsList.Items(0).DNSServer == fLocalDNSServer)
      dnsBenchmarkMeasured().store(true);
    // Records accumulate over the hosts, so each pass evaluates everything so far and the last
    // outcome stands.
    outcome =
        EvaluateDNSQueryResults(fDNSQueryResultsList, fLocalDNSServer, fDNSDNSThreshold, frequency);
    fBestDNSServer = fDNSQueryResultsList.Items(outcome.Best).DNSServer;
    fDNSDetermined = outcome.Determined;
  }
  if (fIntf) fIntf->OnDNSBenchmarkProgress(this, hosts, hosts, 100);
  if (outcome.Best < 0) return;
  const TDNSQueryResult& best = fDNSQueryResultsList.Items(outcome.Best);
  if (best.DNSServer == fLocalDNSServer || !fDNSDetermined) return;
  if (fIntf) {
    fIntf->OnDNSBenchmarkFasterDNSFound(fLocalDNSServer, best.DNSServer, outcome.LocalMs,
                                        best.ThisDNSResponseTime, best.PercentageGain);
  }
  // Stored before Execute() sends the end notice, so the results are in place when the done flag
  // is raised.
  SetLastDNSBenchmarkResults(
      {best.DNSServer, best.PercentageGain, outcome.LocalMs, best.ThisDNSResponseTime});
}

// ---- The process's benchmark --------------------------------------------------------------------

std::shared_ptr<TDNSBenchmarkResult> StartDNSBenchmark() {
  return benchmarks().Join([] {
    std::pair<std::unique_ptr<TDNSDeterminator>, std::shared_ptr<TDNSBenchmarkResult>> made;
    // Without a test host there is nothing to resolve, so an empty pair is handed back instead of
    // a run.
    if (WaveliftNetworkSettings().DNSTestHost.empty()) return made;
    made.second = std::make_shared<TDNSBenchmarkResult>();
    // The run and the caller share ownership of the result, so it stays valid whichever lets go
    // first.
    made.first = std::make_unique<TDNSDeterminator>(made.second);
    made.first->SetMaxDNSServersToQuery(kServersToQuery);
    made.first->SetClearDNSCache(false);
    return made;
  });
}

void StopDNSBenchmarks(bool forget) {
  // Runs are stopped before the reset, since one still working could store its results or raise
  // the flags again afterwards.
  benchmarks().StopAll();
  if (forget) {
    SetLastDNSBenchmarkResults({});
    SetDNSBenchmarkDone(false);
    dnsBenchmarkMeasured().store(false);
  }
}

}  // namespace nimbrel
