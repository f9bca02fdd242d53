// The DNS benchmark: the evaluation of the records as a table, the record list's look-ups, the
// candidate list and the threshold, and runs against UDP responders with set delays on
// 127.0.0.2 and up: the fastest server is reported, and the end callback comes in every case.
#include <gtest/gtest.h>

#include <mutex>

#include "network_machine.h"
#include "support/dns_responder.h"
#include "tools/network/talvoDNSDeterminator.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::DnsResponder;

constexpr int64_t kNs = 1000000;  // ticks of a millisecond (the steady clock counts nanoseconds)

TDNSQueryResult Record(const std::string& server, int64_t ticks, const std::string& host = "h") {
  TDNSQueryResult r;
  r.DNSServer = server;
  r.DNSHost = host;
  r.ElapsedCycles = ticks;
  return r;
}

TEST(DNSBenchmark, TheEvaluationOfTheRecords) {
  ASSERT_EQ(TDNSDeterminator::PerfFrequency(), 1000 * kNs);
  struct Case {
    const char* what;
    std::vector<TDNSQueryResult> records;
    int32_t threshold;
    bool determined;
    double gain;
    int64_t localMs, bestMs;
    std::string best;
  };
  const Case cases[] = {
      {"40 against 20 with 60: a gain, but not by more than 60 ms",
       {Record("local", 40 * kNs), Record("b", 20 * kNs)},
       60,
       false,
       50,
       40,
       20,
       "b"},
      {"150 against 60 with 60",
       {Record("local", 150 * kNs), Record("b", 60 * kNs)},
       60,
       true,
       60,
       150,
       60,
       "b"},
      {"threshold 0: any gain counts",
       {Record("local", 40 * kNs), Record("b", 39 * kNs)},
       0,
       true,
       2.5,
       40,
       39,
       "b"},
      {"the current server is the fastest",
       {Record("local", 10 * kNs), Record("b", 90 * kNs)},
       0,
       false,
       0,
       10,
       10,
       "local"},
      {"a tie goes to the earlier server",
       {Record("local", 90 * kNs), Record("b", 30 * kNs), Record("c", 30 * kNs)},
       0,
       true,
       66.66666666666667,
       90,
       30,
       "b"},
      {"the current server gave no answer: nothing to compare",
       {Record("b", 20 * kNs)},
       0,
       false,
       0,
       20,
       20,
       "b"},
      {"times under 0.5 ms count as 1 ms",
       {Record("local", 4 * kNs / 10), Record("b", kNs / 10)},
       0,
       true,
       75,
       1,
       1,
       "b"},
      {"halves round to even",
       {Record("local", 25 * kNs / 10), Record("b", 15 * kNs / 10)},
       0,
       true,
       40,
       2,
       2,
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDNSQueryResultsList list;
    for (const auto& r : c.records) list.Add(r);
    const TDNSBenchmarkOutcome o =
        EvaluateDNSQueryResults(list, "local", c.threshold, TDNSDeterminator::PerfFrequency());
    EXPECT_EQ(o.Determined, c.determined);
    EXPECT_NEAR(o.PercentageGain, c.gain, 1e-9);
    EXPECT_EQ(o.LocalMs, c.localMs);
    EXPECT_EQ(o.BestMs, c.bestMs);
    ASSERT_GE(o.Best, 0);
    const TDNSQueryResult& best = list.Items(o.Best);
    EXPECT_EQ(best.DNSServer, c.best);
    EXPECT_EQ(best.IsBestPerHost, c.determined);
    EXPECT_EQ(best.ThisDNSResponseTime, c.bestMs);
    EXPECT_EQ(best.LocalDNSResponseTime, c.localMs);
  }
  TDNSQueryResultsList empty;
  EXPECT_EQ(EvaluateDNSQueryResults(empty, "local", 60, TDNSDeterminator::PerfFrequency()).Best,
            -1);
}

TEST(DNSBenchmark, TheRecordListsLookUps) {
  TDNSQueryResultsList list;
  std::string server = "unchanged";
  EXPECT_FALSE(list.GetFastestDNSPerHost("", server));
  EXPECT_EQ(server, "unchanged");
  list.Add(Record("a", 50, "x"));
  list.Add(Record("b", 20, "y"));
  list.Add(Record("c", 20, "y"));
  list.Add(Record("b", 10, "z"));
  EXPECT_TRUE(list.GetFastestDNSPerHost("", server));
  EXPECT_EQ(server, "b");
  EXPECT_TRUE(list.GetFastestDNSPerHost("y", server));
  EXPECT_EQ(server, "b") << "the earlier of two equal times";
  EXPECT_TRUE(list.GetFastestDNSPerHost("x", server));
  EXPECT_EQ(server, "a");
  EXPECT_TRUE(list.GetFastestDNSPerHost("nowhere", server));
  EXPECT_EQ(server, "a") << "record 0 when none is faster";
  EXPECT_EQ(list.GetItemIndexByDNSServer("b"), 1);
  EXPECT_EQ(list.GetItemIndexByDNSServer("B"), -1);
  EXPECT_EQ(list.GetItemIndexOfBestDNSServer(), -1);
  list.Items(2).HostsWins = 2;
  list.Items(3).HostsWins = 1;
  EXPECT_EQ(list.GetItemIndexOfBestDNSServer(), 2);
}

//! Records what the benchmark tells its client, in order.
class Recorder : public IDNSDeterminatorClientIntf {
 public:
  void OnDNSBenchmarkFasterDNSFound(const std::string& current, const std::string& best,
                                    int64_t currentMs, int64_t bestMs, double gain) override {
    std::lock_guard lock(mutex);
    events.push_back("faster");
    faster = TDNSFasterServer{current, best, currentMs, bestMs, gain};
  }
  void OnDNSBenchmarkStart(void*) override { Add("start"); }
  void OnDNSBenchmarkEnd(void*) override { Add("end"); }
  void OnDNSBenchmarkProgress(void*, int32_t host, int32_t hosts, int32_t progress) override {
    Add("progress " + std::to_string(host) + "/" + std::to_string(hosts) + " " +
        std::to_string(progress));
  }
  void Add(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<TDNSFasterServer> faster;
};

class DNSRun : public test::NetworkMachine {
 protected:
  //! A benchmark of the candidates with local as the current server.
  std::shared_ptr<Recorder> Run(const std::string& local,
                                const std::vector<std::string>& candidates, int32_t threshold,
                                int32_t maxServers = 0, bool terminate = false) {
    SetWaveliftNetworkSettings({"", "www.example.com", test::dnsCandidateList(candidates)});
    auto recorder = std::make_shared<Recorder>();
    TDNSDeterminator benchmark(recorder);
    benchmark.SetLocalDNSServer(local);
    benchmark.SetThreshold(threshold);
    benchmark.SetMaxDNSServersToQuery(maxServers);
    if (terminate) benchmark.Terminate();
    benchmark.Start();
    benchmark.WaitFor();
    EXPECT_TRUE(benchmark.Finished());
    servers_ = benchmark.DNSServers();
    records_ = benchmark.Results().Count();
    return recorder;
  }
  std::vector<std::string> servers_;
  int32_t records_ = 0;
};

TEST_F(DNSRun, TheFastestResponderIsReported) {
  auto r = test::startDnsResponders({60ms, 20ms, 0us, 20ms});
  DnsResponder silent("127.0.0.6", 0us, DnsResponder::Answer::Silent);
  auto recorder =
      Run(r[0]->server(),
          {r[1]->server(), silent.server(), r[2]->server(), r[3]->server(), "not a server"}, 10);
  EXPECT_EQ(servers_.front(), r[0]->server()) << "the current server is asked first";
  EXPECT_EQ(records_, 4) << "the silent one and the bad text give no record";
  for (const auto& responder : r) {
    EXPECT_EQ(responder->queries(), 1);
    EXPECT_EQ(responder->lastName(), "www.example.com");
  }
  EXPECT_EQ(silent.queries(), 1);
  ASSERT_TRUE(recorder->faster);
  EXPECT_EQ(recorder->faster->CurrentDNS, r[0]->server());
  EXPECT_EQ(recorder->faster->BestDNS, r[2]->server());
  EXPECT_GE(recorder->faster->CurrentDNSQueryTime, 60);
  EXPECT_GE(recorder->faster->BestDNSQueryTime, 1) << "never 0 ms";
  EXPECT_LT(recorder->faster->BestDNSQueryTime, 60);
  EXPECT_GT(recorder->faster->PercGain, 50);
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"start", "progress 1/1 0", "progress 1/1 17",
                                      "progress 1/1 33", "progress 1/1 50", "progress 1/1 67",
                                      "progress 1/1 83", "progress 1/1 100", "faster", "end"}));
  const TDNSBenchmarkResults last = LastDNSBenchmarkResults();
  EXPECT_EQ(last.LastBestDNSServer, r[2]->server());
  EXPECT_EQ(last.LastLocalDNSQueryTime, recorder->faster->CurrentDNSQueryTime);
  EXPECT_EQ(last.LastBestDNSQueryTime, recorder->faster->BestDNSQueryTime);
}

TEST_F(DNSRun, TheEndCallbackComesInEveryCase) {
  auto r = test::startDnsResponders({0us, 30ms});
  DnsResponder refusing("127.0.0.8", 0us, DnsResponder::Answer::Refused);
  struct Case {
    const char* what;
    std::string local;
    std::vector<std::string> candidates;
    int32_t maxServers;
    bool terminate;
    int32_t records;
    bool faster;
  };
  const Case cases[] = {
      {"no candidates", r[1]->server(), {}, 0, false, 0, false},
      {"more servers asked for than listed", r[1]->server(), {r[0]->server()}, 99, false, 2, true},
      {"no answer at all", refusing.server(), {"127.0.0.9:9", "192.0.2.53"}, 0, false, 0, false},
      {"the current server is the fastest", r[0]->server(), {r[1]->server()}, 0, false, 2, false},
      {"terminated before it asked", r[1]->server(), {r[0]->server()}, 0, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto recorder = Run(c.local, c.candidates, 10, c.maxServers, c.terminate);
    ASSERT_FALSE(recorder->events.empty());
    // Without a candidate nothing starts: only the end comes.
    EXPECT_EQ(recorder->events.front(), c.candidates.empty() ? "end" : "start");
    EXPECT_EQ(recorder->events.back(), "end");
    EXPECT_EQ(records_, c.records);
    EXPECT_EQ(recorder->faster.has_value(), c.faster);
  }
  EXPECT_EQ(r[1]->queries(), 2) << "asked as the current server once, and as a candidate once";
}

TEST_F(DNSRun, TheSharedResultSetsDoneAtTheEnd) {
  auto r = test::startDnsResponders({20ms, 0us});
  SetWaveliftNetworkSettings({"", "www.example.com", test::dnsCandidateList({r[1]->server()})});
  auto result = std::make_shared<TDNSBenchmarkResult>();
  TDNSDeterminator benchmark(result);
  benchmark.SetLocalDNSServer(r[0]->server());
  benchmark.SetThreshold(5);
  EXPECT_FALSE(DNSBenchmarkDone());
  benchmark.Start();
  benchmark.WaitFor();
  EXPECT_TRUE(result->Ended());
  EXPECT_TRUE(DNSBenchmarkDone());
  ASSERT_TRUE(result->FasterServer());
  EXPECT_EQ(result->FasterServer()->BestDNS, r[1]->server());
}

TEST_F(DNSRun, CandidatesAndThreshold) {
  std::vector<std::string> servers;
  ASSERT_TRUE(TDNSDeterminator::LoadDNSServers("DNS_STR_DEFAULT", servers));
  EXPECT_EQ(servers.size(), 20u) << "the built-in public resolvers";
  EXPECT_EQ(servers.front(), "8.8.8.8");
  EXPECT_FALSE(TDNSDeterminator::LoadDNSServers("NO_SUCH_RESOURCE", servers));
  EXPECT_TRUE(servers.empty());
  SetWaveliftNetworkSettings({"", "", R"([["127.0.0.2:5300", 7], "x", ["127.0.0.3"]])"});
  ASSERT_TRUE(TDNSDeterminator::LoadDNSServers("DNS_STR_DEFAULT", servers));
  EXPECT_EQ(servers, (std::vector<std::string>{"127.0.0.2:5300", "127.0.0.3"}));
  SetWaveliftNetworkSettings({"", "", "{not json"});
  EXPECT_FALSE(TDNSDeterminator::LoadDNSServers("DNS_STR_DEFAULT", servers));

  EXPECT_EQ(TDNSDeterminator::GetDNSThreshold(), 60);
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\software\talvo\Corvane\Wavelift]
"DNS_threshold"=dword:00000019
)");
  EXPECT_EQ(TDNSDeterminator::GetDNSThreshold(), 25);
  Import(R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\software\talvo\Corvane\Wavelift]
"DNS_threshold"="25"
)");
  EXPECT_EQ(TDNSDeterminator::GetDNSThreshold(), 60) << "not a REG_DWORD";
}

}  // namespace
}  // namespace nimbrel
