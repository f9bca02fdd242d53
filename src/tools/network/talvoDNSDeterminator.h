// The DNS benchmark TDNSDeterminator: a thread that asks the computer's current DNS server and
// every candidate server, one after another, for the A record of a test host (one query each,
// 100 ms at most), times each answer by the steady clock, and reports a faster server through
// IDNSDeterminatorClientIntf when the current server is slower by more than the threshold
// ("DNS_threshold", REG_DWORD of HKEY_CURRENT_USER "\software\talvo\Corvane\Wavelift"; 60 ms when
// missing). The candidates come from the resource DNS_STR_DEFAULT
// (data/network/dns-candidates.json: a JSON array of arrays of server addresses, "a.b.c.d" or
// "a.b.c.d:port") or, when the settings name them, from the settings' list.
//
// A threshold of 0 means any gain counts; no more servers are asked than the list holds; and the
// end callback comes in every case (after errors, for an empty list and after Terminate), so a
// client always learns that the run is over. The client's callbacks run on the benchmark's thread;
// the DNS setting's client is a result object it shares with the thread (see
// talvoWaveliftOptimizeDNS), never the setting itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbrel {

//! One answered query.
struct TDNSQueryResult {
  std::string DNSServer;  //!< the server asked, as listed
  std::string DNSHost;    //!< the host name resolved
  //! Steady-clock ticks of the query (see TDNSDeterminator::PerfFrequency).
  int64_t ElapsedCycles = 0;
  bool IsBestPerHost = false;
  double PercentageGain = 0;
  int64_t ThisDNSResponseTime = 0;   //!< ms
  int64_t LocalDNSResponseTime = 0;  //!< ms
  int32_t HostsWins = 0;
  double PercentageGainSum = 0;
  double PercentageGainAvg = 0;
};

class TDNSQueryResultsList {
 public:
  void Add(TDNSQueryResult result) { FItems.push_back(std::move(result)); }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TDNSQueryResult& Items(int32_t index) { return FItems.at(static_cast<size_t>(index)); }
  const TDNSQueryResult& Items(int32_t index) const {
    return FItems.at(static_cast<size_t>(index));
  }
  void Clear() { FItems.clear(); }

  //! The fastest record among those of the host (all records when hostName is empty): the one
  //! with the smallest ElapsedCycles, the earlier one on a tie. Its server; record 0's when none
  //! is faster than 922337203685477580 ticks; false (and no server) for an empty list.
  bool GetFastestDNSPerHost(const std::string& hostName, std::string& dnsServer) const;
  //! The first record of that server (exact text); -1 when none.
  int32_t GetItemIndexByDNSServer(const std::string& dnsServer) const;
  //! The record with the most HostsWins above 0; -1 when none.
  int32_t GetItemIndexOfBestDNSServer() const;

 private:
  std::vector<TDNSQueryResult> FItems;
};

class IDNSDeterminatorClientIntf {
 public:
  virtual ~IDNSDeterminatorClientIntf() = default;
  //! Times in milliseconds, the gain in percent.
  virtual void OnDNSBenchmarkFasterDNSFound(const std::string& currentDNS,
                                            const std::string& bestDNS, int64_t currentDNSQueryTime,
                                            int64_t bestDNSQueryTime, double percGain) = 0;
  virtual void OnDNSBenchmarkStart(void* sender) = 0;
  virtual void OnDNSBenchmarkEnd(void* sender) = 0;
  virtual void OnDNSBenchmarkProgress(void* sender, int32_t host, int32_t hostsCount,
                                      int32_t hostProgress) = 0;
};

//! What the records of a run say: the best record, whether it beats the current server by more
//! than the threshold, and the two times.
struct TDNSBenchmarkOutcome {
  int32_t Best = -1;  //!< index of the fastest record; -1 for no records
  bool Determined = false;
  double PercentageGain = 0;
  int64_t LocalMs = 0;  //!< the current server's time (the best one's when it has no record)
  int64_t BestMs = 0;
};

//! The evaluation after a host's queries: the fastest record is the best; the current server's
//! record is local (the best one when it has none). gain = 100 - B / L x 100; the times in
//! milliseconds are rounded (halves to even), and 0 becomes 1. A faster server is determined when
//! the gain is above 0 and the times differ by more than thresholdMs (with 0, any gain counts).
//! The best record takes the gain, both times and IsBestPerHost.
TDNSBenchmarkOutcome EvaluateDNSQueryResults(TDNSQueryResultsList& results,
                                             const std::string& localServer, int32_t thresholdMs,
                                             int64_t frequency);

//! The process's last benchmark results (shared with the DNS setting).
struct TDNSBenchmarkResults {
  std::string LastBestDNSServer;
  double LastDNSPercentGain = 0;
  int64_t LastLocalDNSQueryTime = 0;  //!< ms
  int64_t LastBestDNSQueryTime = 0;   //!< ms
};
TDNSBenchmarkResults LastDNSBenchmarkResults();
//! A benchmark of this process has ended (set by its client when the end callback comes).
bool DNSBenchmarkDone();
void SetDNSBenchmarkDone(bool value);
//! A benchmark of this process timed the current server and at least one candidate, so its
//! verdict (a faster server or none) was measured.
bool DNSBenchmarkMeasured();

class TDNSDeterminator {
 public:
  //! Reads what the run needs on the calling thread: the current DNS server (GetCurrentDNSServer),
  //! the threshold and the test host of the settings. intf may be empty. Start runs it.
  explicit TDNSDeterminator(std::shared_ptr<IDNSDeterminatorClientIntf> intf);
  //! Terminates and waits.
  ~TDNSDeterminator();
  TDNSDeterminator(const TDNSDeterminator&) = delete;
  TDNSDeterminator& operator=(const TDNSDeterminator&) = delete;

  void Start();
  //! Asks the thread to end after the query in flight; the end callback still comes.
  void Terminate();
  void WaitFor();
  bool Finished() const { return finished_.load(); }

  //! Servers to ask, the current one included; 0 (and any number above the list's) means all.
  int32_t MaxDNSServersToQuery() const { return fMaxDNSServersToQuery; }
  void SetMaxDNSServersToQuery(int32_t value) { fMaxDNSServersToQuery = value; }
  //! Flushes the resolver cache ("ipconfig /flushdns") before each query.
  bool ClearDNSCache() const { return fClearCacheEachQuery; }
  void SetClearDNSCache(bool value) { fClearCacheEachQuery = value; }
  //! The current server, asked first; set before Start to ask another one.
  const std::string& LocalDNSServer() const { return fLocalDNSServer; }
  void SetLocalDNSServer(std::string value) { fLocalDNSServer = std::move(value); }
  //! The names to resolve; the test host of the settings at creation.
  std::vector<std::string>& HostsNamesToResolve() { return fHostsNamesToResolve; }
  int32_t Threshold() const { return fDNSDNSThreshold; }
  void SetThreshold(int32_t value) { fDNSDNSThreshold = value; }

  // After the end:
  const TDNSQueryResultsList& Results() const { return fDNSQueryResultsList; }
  const std::vector<std::string>& DNSServers() const { return fDNSServersIP; }
  bool DNSDetermined() const { return fDNSDetermined; }
  const std::string& BestDNSServer() const { return fBestDNSServer; }

  //! Ticks per second of ElapsedCycles.
  static int64_t PerfFrequency();
  //! The candidates into list (cleared first): every string of every inner array of the
  //! settings' list, or of the RCDATA resource of that name when the settings name none; true
  //! when the list then holds a server.
  static bool LoadDNSServers(const std::string& resourceName, std::vector<std::string>& list);
  //! Starts "ipconfig /flushdns" (hidden, not waited for).
  static void ClearDNSResolverCache();
  //! "DNS_threshold", 60 when missing or not a REG_DWORD.
  static int32_t GetDNSThreshold();

 private:
  void Execute();
  void Run();

  std::shared_ptr<IDNSDeterminatorClientIntf> fIntf;
  std::vector<std::string> fDNSServersIP;
  std::vector<std::string> fHostsNamesToResolve;
  TDNSQueryResultsList fDNSQueryResultsList;
  bool fDNSDetermined = false;
  std::string fBestDNSServer;
  std::string fLocalDNSServer;
  bool fClearCacheEachQuery = false;
  int32_t fMaxDNSServersToQuery = 0;
  int32_t fDNSDNSThreshold = 60;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

//! Parses a candidate list text (a JSON array of arrays of strings) into list (appended); false
//! when the text is no such array.
bool ParseDNSServerList(std::string_view text, std::vector<std::string>& list);

//! A faster server a benchmark found: the current and the best server, their times (ms) and
//! the gain (percent).
struct TDNSFasterServer {
  std::string CurrentDNS;
  std::string BestDNS;
  int64_t CurrentDNSQueryTime = 0;
  int64_t BestDNSQueryTime = 0;
  double PercGain = 0;
};

//! A benchmark's findings, shared by its thread (which writes them through the client interface)
//! and the DNS settings that wait for them (which read them on the main thread). The end sets
//! DNSBenchmarkDone.
class TDNSBenchmarkResult final : public IDNSDeterminatorClientIntf {
 public:
  void OnDNSBenchmarkFasterDNSFound(const std::string& currentDNS, const std::string& bestDNS,
                                    int64_t currentDNSQueryTime, int64_t bestDNSQueryTime,
                                    double percGain) override;
  void OnDNSBenchmarkStart(void* /*sender*/) override {}
  void OnDNSBenchmarkEnd(void* sender) override;
  void OnDNSBenchmarkProgress(void* /*sender*/, int32_t /*host*/, int32_t /*hostsCount*/,
                              int32_t /*hostProgress*/) override {}

  bool Ended() const;
  //! The faster server, once one was found.
  std::optional<TDNSFasterServer> FasterServer() const;

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::optional<TDNSFasterServer> faster_;
};

//! The benchmark of the process for a DNS setting: the running benchmark's result when one
//! runs, else a new benchmark's (MaxDNSServersToQuery 30, no cache flushing); nullptr when no
//! test host is configured.
std::shared_ptr<TDNSBenchmarkResult> StartDNSBenchmark();

//! Ends every benchmark of the process and waits for them; forget also clears the process's
//! results, DNSBenchmarkDone and DNSBenchmarkMeasured.
void StopDNSBenchmarks(bool forget = false);

}  // namespace nimbrel
