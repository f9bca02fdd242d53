// The local server on loopback, with a client of the bench's own: ILP requests per second and
// their p99 latency on one keep-alive connection, events per second delivered to a WebSocket
// view, the resident memory over many requests (it should stay flat), and requests per second
// over 1, 8 and 64 connections at once against a minimal single-threaded Beast server built from
// the same headers, answering the same bytes, in the same run (the ratio is the server's cost).
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/main_loop.h"
#include "products/nimbrel/talvoGenericBlockingQueue.h"
#include "products/nimbrel/talvoNBLClientThread.h"
#include "products/nimbrel/talvoNBLServerDispatcher.h"

namespace nimbrel::bench {
// Defined elsewhere. The benchmarks that go through sockets read it when they run and shrink their
// request or event counts if it is true; the dispatcher one ignores it.
extern bool smoke;
}

namespace {

using namespace nimbrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class BenchCore final : public INBLPubQueueIntf, public INBLTaskQueueIntf {
 public:
  // The only override that does anything: what a benchmark puts straight into events comes out
  // here. PutEvent and DeliverEvent drop their message, so nothing handed to them turns up among
  // the measured events.
  std::optional<TNBLMessage> TakeEvent() override { return events.Take(true, true); }
  void PutEvent(const TNBLMessage&) override {}
  void DeliverEvent(const TNBLMessage&) override {}
  int GetViewCount() override { return 0; }
  TtalvoNBLLaunchType GetLaunchType() override { return TtalvoNBLLaunchType::nblltWeb; }
  std::optional<TNBLMessage> TakeTask() override { return std::nullopt; }
  void PutTask(const TNBLMessage&) override {}
  void RunTask(const TNBLMessage&) override {}
  void ScanBegin() override {}
  void ScanEnd() override {}
  void SetCancelled() override {}
  void StartWorkThread(TtalvoNBLCommType, int) override {}
  void QueueToolTasks() override {}
  TtalvoGenericBlockingQueue<TNBLMessage> events;
};

// One machine, core and server for the whole run.
struct Fixture {
  // The machine is made current before the server is built, and the destructor undoes this in
  // reverse. The server gets plain pointers to core, so core has to outlive it.
  Fixture() {
    // The process ID keeps two runs at the same time out of each other's folder.
    folder = std::filesystem::temp_directory_path() /
             ("nimbrel-bench-server-" + std::to_string(::getpid()));
    platform::Machine::setCurrent(platform::Machine::open(folder));
    TNBLClientThreadParams params;
    params.Core = &core;
    params.Tasks = &core;
    params.AllowedOrigins = {"https://scan.example.test"};
    // Port 0 lets the system pick a free port, so the real number is known only after Start and is
    // read back from Port().
    params.Address = TNBLServerAddress{"127.0.0.1", 0};
    server = std::make_unique<TNBLClientThread>(params);
    server->Start();
    port = server->Port();
  }
  ~Fixture() {
    // Put in before Stop, so that a consumer in TakeEvent has an item to return with while the
    // server shuts down.
    core.events.Put(TNBLMessage{{"type", 0}});
    server->Stop();
    server.reset();
    platform::Machine::setCurrent(nullptr);
    std::error_code ec;
    // The error_code overload reports a failed removal through ec; an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
  BenchCore core;
  std::unique_ptr<TNBLClientThread> server;
  uint16_t port = 0;
};

// Built on the first call and destroyed at normal exit, so the benchmarks that call it share one
// server and its state. A run of BM_DispatchOneRequest alone starts no server.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// A kept-alive ILP command of a session that does not exist: answered at once with [{"type":21}].
bhttp::request<bhttp::string_body> ilpCommand(uint16_t port) {
  bhttp::request<bhttp::string_body> req;
  req.method_string("ILP");
  req.target("/");
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  req.body() = R"([{"type":3,"sessionID":"{none}","args":[{"type":1}]}])";
  req.keep_alive(true);
  // Has to follow the body: it derives Content-Length from it, here 53 bytes. A body changed later
  // would need another call.
  req.prepare_payload();
  return req;
}

// A minimal single-threaded Beast server: every request gets the answer the local server gives a
// command of an unknown session, with the same headers.
class MinimalServer {
 public:
  // The first accept is queued before the thread starts, because run() returns at once when the
  // context has no work. The acceptor already listens by then, so a client may connect as soon as
  // the constructor is done.
  MinimalServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~MinimalServer() {
    // Posted rather than called, so the acceptor is closed on the thread that runs its handlers.
    // stop() then makes run() return even with sessions still waiting for a request, and without
    // it the join could wait on them.
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      ioc_.stop();
    });
    thread_.join();
  }
  MinimalServer(const MinimalServer&) = delete;
  MinimalServer& operator=(const MinimalServer&) = delete;
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // A session is kept alive by the handler of its pending operation. When a read or write fails,
  // no new one is started, the last reference goes and the socket closes with it. It has to be
  // owned by a shared_ptr before Read is called, or shared_from_this throws.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
    void Read() {
      // Beast expects an empty message to read into, so the previous request is cleared. The
      // buffer is kept, since it may already hold bytes that belong to the next request.
      request = {};
      bhttp::async_read(stream, buffer, request,
                        [self = shared_from_this()](const beast::error_code& ec, size_t) {
                          if (!ec) self->Answer();
                        });
    }
    void Answer() {
      response = {bhttp::status::ok, request.version()};
      response.set(bhttp::field::server, "Nimbrel");
      response.set("Access-Control-Allow-Origin", "https://scan.example.test");
      response.set("Access-Control-Max-Age", "3628800");
      response.set("Access-Control-Allow-Methods", "ILP");
      response.set(bhttp::field::content_type, "text/javascript");
      response.body() = R"([{"type":21}])";
      response.keep_alive(request.keep_alive());
      // Sets Content-Length from the 13-byte body; a client on a kept-alive connection needs it to
      // tell where the answer ends.
      response.prepare_payload();
      bhttp::async_write(stream, response,
                         [self = shared_from_this()](const beast::error_code& ec, size_t) {
                           if (!ec) self->Read();
                         });
    }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::response<bhttp::string_body> response;
  };

  void Accept() {
    acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
      // An error, including the one from closing the acceptor, ends the chain of accepts;
      // otherwise the handler queues the next one itself.
      if (ec) return;
      std::make_shared<Session>(std::move(socket))->Read();
      Accept();
    });
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// One keep-alive connection of the load: its requests one after the other.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  // The request is built once and sent again for each round trip. Start connects, then Next and
  // ReadAnswer call each other in turn, so one request at most is under way per connection.
  LoadClient(asio::io_context& ioc, uint16_t port, int requests)
      : stream_(ioc), port_(port), left_(requests), request_(ilpCommand(port)) {}
  void Start() {
    stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                          [self = shared_from_this()](const beast::error_code& ec) {
                            if (!ec) self->Next();
                          });
  }
  int Answered() const { return answered_; }

 private:
  void Next() {
    // With left_ at 2, two calls send and the third returns. Returning queues nothing, which is
    // what lets the thread's run() finish.
    if (left_-- <= 0) return;
    bhttp::async_write(stream_, request_,
                       [self = shared_from_this()](const beast::error_code& ec, size_t) {
                         if (!ec) self->ReadAnswer();
                       });
  }
  void ReadAnswer() {
    response_ = {};
    bhttp::async_read(stream_, buffer_, response_,
                      [self = shared_from_this()](const beast::error_code& ec, size_t) {
                        if (ec) return;
                        // Counts only answers read in full. A connection that fails just stops,
                        // and shows up as a lower count rather than an error.
                        ++self->answered_;
                        self->Next();
                      });
  }

  beast::tcp_stream stream_;
  uint16_t port_;
  int left_;
  int answered_ = 0;
  bhttp::request<bhttp::string_body> request_;
  bhttp::response<bhttp::string_body> response_;
  beast::flat_buffer buffer_;
};

// Requests per second answered over connections at once, each sending perConnection requests;
// the clients run on four threads of their own.
double requestsPerSecond(uint16_t port, int connections, int perConnection) {
  constexpr int kThreads = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // One context per thread, so a client's handlers run on a single thread and need no locking.
      asio::io_context ioc{1};
      std::vector<std::shared_ptr<LoadClient>> clients;
      // Deals the connections out in turn: with 8, thread 1 takes numbers 1 and 5. With a single
      // connection the other three threads have no client and their run() returns at once.
      for (int c = t; c < connections; c += kThreads) {
        clients.push_back(std::make_shared<LoadClient>(ioc, port, perConnection));
        clients.back()->Start();
      }
      ioc.run();
      // The vector still owns the clients after their last handlers are gone, so the counts can be
      // read here.
      for (const auto& client : clients) answered += client->Answered();
    });
  }
  for (auto& thread : threads) thread.join();
  // The time covers starting the threads and connecting as well as the requests, which weighs more
  // when perConnection is small.
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? answered.load() / seconds : 0;
}

long residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  // The second field of statm is in pages: with 4096-byte pages, 2500 of them give 10000 KB. If
  // the file can't be read the result is 0.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Sends count ILP requests on one connection; the latency of each, in microseconds.
std::vector<double> ilpRequests(uint16_t port, int count) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Connecting is outside the timed part. These overloads without an error_code throw, so a
  // failure ends the call instead of giving a short list.
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const auto req = ilpCommand(port);
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  // Lives across the loop because a read may leave bytes behind for the next one, while the
  // response is new on each pass.
  beast::flat_buffer buffer;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return latencies;
}

void BM_IlpRequests(benchmark::State& state) {
  auto& f = fixture();
  const int batch = nimbrel::bench::smoke ? 50 : 1000;
  std::vector<double> all;
  for (auto _ : state) {
    auto latencies = ilpRequests(f.port, batch);
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  std::sort(all.begin(), all.end());
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
  if (!all.empty()) {
    // With 1000 samples this is index 990; with 50 it is index 49, the slowest one.
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["p50_us"] = all[all.size() / 2];
  }
}
// Real time, because the server's share of the work is done on other threads and the CPU time of
// this one would miss it.
BENCHMARK(BM_IlpRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventsToWebSocketView(benchmark::State& state) {
  auto& f = fixture();
  const int batch = nimbrel::bench::smoke ? 50 : 2000;
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), f.port));
  ws.handshake("127.0.0.1:" + std::to_string(f.port), "/");
  // Register (the registration's settings work runs on the main thread, so pump meanwhile).
  auto registered = std::async(std::launch::async, [&] {
    ws.write(asio::buffer(std::string(R"([{"type":1,"args":[]}])")));
    beast::flat_buffer b;
    ws.read(b);
  });
  while (registered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    platform::mainLoop().processPending();
  }
  // Rethrows whatever the registering thread threw, so a failed registration does not pass
  // unnoticed into the timed loop.
  registered.get();
  for (auto _ : state) {
    std::atomic<int> received{0};
    auto reader = std::async(std::launch::async, [&] {
      beast::flat_buffer b;
      // Relies on one WebSocket message per event put; with fewer, the read would go on waiting
      // and the loop below would never end.
      for (int i = 0; i < batch; ++i) {
        ws.read(b);
        // ws.read appends to the buffer, so it is emptied after each message to stop it growing
        // over the batch.
        b.consume(b.size());
        ++received;
      }
    });
    for (int i = 0; i < batch; ++i) {
      f.core.events.Put(TNBLMessage{{"type", 9}, {"data", {{"position", i}, {"total", 100}}}});
    }
    // The short wait keeps the main loop turning while the reader works, so work queued for the
    // main thread is not held up.
    while (reader.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) {
      platform::mainLoop().processPending();
    }
    reader.get();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}
BENCHMARK(BM_EventsToWebSocketView)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryOverManyRequests(benchmark::State& state) {
  auto& f = fixture();
  const int total = nimbrel::bench::smoke ? 500 : 100000;
  for (auto _ : state) {
    // Makes the first-time allocations before the baseline is taken, so they do not count as
    // growth.
    ilpRequests(f.port, std::min(total, 2000));  // warm up
    long before = residentKilobytes();
    // Each step opens a new connection: 100000 requests make 20 connections of 5000, and 500 make
    // one. Client and server share the process, so the growth includes both.
    for (int done = 0; done < total; done += 5000)
      ilpRequests(f.port, std::min(5000, total - done));
    long after = residentKilobytes();
    state.counters["rss_growth_kb"] = static_cast<double>(after - before);
  }
  state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_MemoryOverManyRequests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The dispatcher's own work for one ILP command of an unknown session (what the server does for
// a request beyond the HTTP layer), without sockets.
class InlineHost final : public INBLServerHost {
 public:
  // Runs the work and its continuation on the caller's stack, before returning.
  void RunOnMain(std::function<void()> work, std::function<void(bool)> then) override {
    work();
    then(true);
  }
  // Ignores the delay and calls fn at once; a callback that scheduled itself again would recurse
  // without end.
  void After(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
  void SendText(const std::string&, const std::string&) override {}
};

void BM_DispatchOneRequest(benchmark::State& state) {
  InlineHost host;
  TNBLServerPolicy policy;
  // Matches the port in request.Host below. It is only a value to compare, as nothing listens
  // here.
  policy.Port = 1086;
  policy.AllowedOrigins = {"https://scan.example.test"};
  TNBLServerDispatcher dispatcher(host, TNBLServerHooks{}, policy);
  TNBLHttpRequest request;
  request.Method = "ILP";
  request.Host = "127.0.0.1:1086";
  request.ContentType = "application/x-www-form-urlencoded";
  request.Body = R"([{"type":3,"sessionID":"{none}","args":[{"type":1}]}])";
  size_t bytes = 0;
  for (auto _ : state) {
    // Summing the body sizes and passing the total to DoNotOptimize keeps the answers in use, so
    // the compiler can't drop the work.
    dispatcher.HandleHttp(request, [&](TNBLHttpAnswer answer) { bytes += answer.Body.size(); });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchOneRequest);

// Kept-alive connections at once (the argument), each sending its requests one after the other,
// against the minimal server in the same run.
void BM_ConnectionsAgainstMinimalBeast(benchmark::State& state) {
  auto& f = fixture();
  MinimalServer minimal;
  const int connections = static_cast<int>(state.range(0));
  // About 32,000 requests a round, whatever the number of connections.
  const int perConnection = nimbrel::bench::smoke ? 10 : 32000 / connections;
  // Rounds in turn, the best of each counted: the machine's other work costs both alike.
  const int rounds = nimbrel::bench::smoke ? 1 : 3;
  // A tenth of a round; the added 1 keeps it from falling to zero when perConnection is below 10.
  requestsPerSecond(minimal.Port(), connections, perConnection / 10 + 1);  // warm up both
  requestsPerSecond(f.port, connections, perConnection / 10 + 1);
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      theirs = std::max(theirs, requestsPerSecond(minimal.Port(), connections, perConnection));
      ours = std::max(ours, requestsPerSecond(f.port, connections, perConnection));
    }
  }
  state.counters["nimbrel_rps"] = ours;
  state.counters["minimal_beast_rps"] = theirs;
  // Above 1 the local server answered more per second than the minimal one; 0 stands for no result
  // from the minimal server.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  // Doubled because a round loads both servers: 8 connections over 3 rounds make 192000 requests.
  // The warm-up is left out.
  state.SetItemsProcessed(state.iterations() * rounds * connections * perConnection * 2);
}
// A single iteration, since the rounds inside it already repeat the measurement.
BENCHMARK(BM_ConnectionsAgainstMinimalBeast)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
