// The local server against clients that try to shut others out or to make it grow: clients that
// never read, idle and unregistered WebSocket connections, slow and reconnecting clients, long
// polls chained in one body, peers that reset, the descriptor limit, and malformed frames.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "local_server_fixture.h"
#include "platform/files.h"

#if defined(__SANITIZE_ADDRESS__)
#define NBL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NBL_TEST_ASAN 1
#endif
#endif
#ifdef NBL_TEST_ASAN
// The sanitizer's allocator statistics (libasan exports it; GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

extern char** environ;

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::HttpCall;
using test::kOrigin;
using test::Pumped;
namespace asio = test::asio;
namespace beast = test::beast;
namespace bhttp = test::bhttp;
namespace websocket = test::websocket;
using tcp = test::tcp;

class LocalServerUnderLoad : public test::LocalServerFixture {};

//! The bytes the process's allocator has handed out and not had back.
size_t AllocatedBytes() {
#ifdef NBL_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

//! Waits (pumping the main loop) until done() holds; false when it does not within limit.
template <typename Fn>
bool PumpUntil(Fn done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    platform::mainLoop().processPending();
    std::this_thread::sleep_for(100us);
  }
  return true;
}

std::string CommonLog() {
  std::error_code ec;
  return platform::readWholeFile(LogFileName(), ec).value_or("");
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

//! A WebSocket client on a socket with a small receive buffer, so that what it does not read
//! soon stays with the server.
struct RawWsClient {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};

  void Connect(uint16_t port) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  }
  //! Reads the next message into buffer; the error when none comes within timeout.
  beast::error_code Read(beast::flat_buffer& buffer, std::chrono::milliseconds timeout = 5s) {
    beast::error_code result = asio::error::timed_out;
    beast::get_lowest_layer(ws).expires_after(timeout);
    ws.async_read(buffer, [&](const beast::error_code& ec, size_t) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
  }
};

TEST_F(LocalServerUnderLoad, AClientThatNeverReadsIsClosedAndItsQueueFreed) {
  StartServer();
  const size_t before = AllocatedBytes();
  RawWsClient client;
  client.Connect(port_);
  // Each message asks for thousands of answers (every unregistration is answered).
  std::string flood = "[";
  for (int i = 0; i < 5000; ++i) flood += R"({"type":2},)";
  flood.back() = ']';
  const std::string closing = "does not read its messages";
  int sent = 0;
  for (; sent < 400 && CommonLog().find(closing) == std::string::npos; ++sent) {
    client.ws.write(asio::buffer(flood));
  }
  ASSERT_NE(CommonLog().find(closing), std::string::npos) << "closed after " << sent << " messages";
  // What waited to be sent is gone at once, while the close itself still waits for the client.
  EXPECT_LT(AllocatedBytes(), before + 512 * 1024);
  EXPECT_EQ(server_->Connections(), 1);

  // The client reads after all: what the server had written, then its close.
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!ec) {
    ec = client.Read(buffer);
    buffer.consume(buffer.size());
  }
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::policy_error);
  EXPECT_TRUE(PumpUntil([&] { return server_->Connections() == 0; }));
}

TEST_F(LocalServerUnderLoad, IdleWebSocketsLeaveRoomForTheViewAndForRequests) {
  TNBLClientThreadParams params;
  StartServer(params);
  test::WsClient view;
  ASSERT_TRUE(Pumped([&] { return view.Connect(port_, kOrigin); }));
  auto registered = Pumped([&] {
    view.Send(R"([{"type":1,"args":[]}])");
    return view.Read();
  });
  ASSERT_TRUE(registered);

  std::vector<std::unique_ptr<test::WsClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<test::WsClient>());
    ASSERT_TRUE(idle.back()->Connect(port_, {})) << i;
  }
  // Only a few connections wait for their registration; the view is one of what stays.
  EXPECT_TRUE(PumpUntil([&] { return server_->Connections() <= 1 + params.MaxWaitingSockets; }))
      << server_->Connections();
  EXPECT_EQ(Pumped([&] { return HttpCall(port_, "OPTIONS", "", kOrigin); }).status, 200);
  Publish(MakeScanProgress(false, 40));
  auto event = Pumped([&] { return view.Read(); });
  EXPECT_EQ(nlohmann::json::parse(event.value_or("null"))["data"]["position"], 40);
  EXPECT_EQ(server_->GetViewCount(), 1);
}

TEST_F(LocalServerUnderLoad, AWebSocketThatDoesNotRegisterIsDroppedAfterTheReadTimeout) {
  TNBLClientThreadParams params;
  params.ReadTimeout = 300ms;
  StartServer(params);
  test::WsClient view;
  ASSERT_TRUE(Pumped([&] { return view.Connect(port_, kOrigin); }));
  ASSERT_TRUE(Pumped([&] {
    view.Send(R"([{"type":1,"args":[]}])");
    return view.Read();
  }));
  test::WsClient silent;
  ASSERT_TRUE(silent.Connect(port_, {}));
  EXPECT_EQ(server_->Connections(), 2);
  EXPECT_TRUE(PumpUntil([&] { return server_->Connections() == 1; }));
  // The view stays; after it unregisters, it has the time-out to register again.
  Publish(MakeScanEnd(false));
  EXPECT_EQ(Pumped([&] { return view.Read(); }).value_or(""), R"({"type":10})");
  auto bye = Pumped([&] {
    view.Send(R"([{"type":2}])");
    return view.Read();
  });
  EXPECT_EQ(nlohmann::json::parse(bye.value_or("null"))["type"], 6);
  EXPECT_TRUE(PumpUntil([&] { return server_->Connections() == 0; }));
}

// Connections that each send a byte of a request and then nothing; every one the server closes
// is opened again at once.
class SlowFlood {
 public:
  SlowFlood(uint16_t port, size_t count)
      : endpoint_(asio::ip::make_address("127.0.0.1"), port), sockets_(count), bytes_(count) {
    for (size_t i = 0; i < count; ++i) Open(i);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SlowFlood() {
    asio::post(ioc_, [this] {
      stopping_ = true;
      work_.reset();
      for (auto& socket : sockets_) {
        beast::error_code ec;
        if (socket) socket->close(ec);
      }
    });
    thread_.join();
  }
  SlowFlood(const SlowFlood&) = delete;
  SlowFlood& operator=(const SlowFlood&) = delete;

  int Opened() const { return opened_.load(); }
  int Reopened() const { return reopened_.load(); }

 private:
  void Open(size_t i) {
    sockets_[i] = std::make_unique<tcp::socket>(ioc_);
    sockets_[i]->async_connect(endpoint_, [this, i](const beast::error_code& ec) {
      if (stopping_) return;
      if (ec) {
        Open(i);
        return;
      }
      ++opened_;
      asio::async_write(*sockets_[i], asio::buffer("P", 1),
                        [](const beast::error_code&, size_t) {});
      sockets_[i]->async_read_some(asio::buffer(&bytes_[i], 1),
                                   [this, i](const beast::error_code&, size_t) {
                                     if (stopping_) return;
                                     ++reopened_;
                                     Open(i);
                                   });
    });
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(ioc_)};
  tcp::endpoint endpoint_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
  std::vector<char> bytes_;
  bool stopping_ = false;
  std::atomic<int> opened_{0};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

TEST_F(LocalServerUnderLoad, SlowClientsAndAReconnectingAttackerStillLetARequestThrough) {
  TNBLClientThreadParams params;
  StartServer(params);
  SlowFlood flood(port_, 300);
  ASSERT_TRUE(PumpUntil([&] { return flood.Opened() >= 300; }));
  ASSERT_TRUE(PumpUntil([&] { return server_->Connections() == params.MaxConnections; }));
  // A complete request takes the place of the connection that has waited longest.
  auto reg = Pumped([&] {
    return HttpCall(port_, "ILP", R"([{"type":1,"args":[{"querystr":"https://x.test/"}]}])",
                    kOrigin);
  });
  EXPECT_FALSE(reg.failed);
  EXPECT_EQ(nlohmann::json::parse(reg.body, nullptr, false).value("type", 0), 5) << reg.body;
  EXPECT_GT(flood.Reopened(), 0) << "the attacker got its connections back";
  EXPECT_LE(server_->Connections(), params.MaxConnections);
}

TEST_F(LocalServerUnderLoad, ASessionThatNeverPollsKeepsTheNewestEventsOnly) {
  TNBLClientThreadParams params;
  params.MaxPollEvents = 5;
  StartServer(params);
  std::string session = Register();
  ASSERT_FALSE(session.empty());
  for (int i = 1; i <= 8; ++i) core_.events.Put(MakeScanProgress(false, i));
  ASSERT_TRUE(
      PumpUntil([&] { return CommonLog().find("long-poll queue is full") != std::string::npos; }));
  test::PumpFor(100ms);
  EXPECT_EQ(server_->PendingPollEvents(), 5);
  auto r = Pumped([&] {
    return HttpCall(port_, "ILP", R"([{"type":4,"sessionID":")" + session + R"("}])", kOrigin);
  });
  auto events = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(events.is_array()) << r.body;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["data"]["position"], 4);
  EXPECT_EQ(events[4]["data"]["position"], 8);
  EXPECT_EQ(Occurrences(CommonLog(), "long-poll queue is full"), 1u);
}

TEST_F(LocalServerUnderLoad, LongPollsChainedInOneBodyWaitOnce) {
  StartServer();
  std::string session = Register();
  ASSERT_FALSE(session.empty());
  // Thirty polls that each waited their second would outlast the client's ten.
  std::string body = "[";
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    body += R"({"type":4,"sessionID":")" + session + R"("},)";
    expected += R"([{"type":7}])";
  }
  body.back() = ']';
  auto r = Pumped([&] { return HttpCall(port_, "ILP", body, kOrigin); });
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.body, expected);
}

//! The bytes of a kept-alive HTTP request with one long poll of session.
std::string LongPollRequest(uint16_t port, const std::string& session) {
  std::string poll = R"([{"type":4,"sessionID":")" + session + R"("}])";
  return "ILP / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(poll.size()) +
         "\r\n\r\n" + poll;
}

TEST_F(LocalServerUnderLoad, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWhole) {
  StartServer();
  std::string session = Register();
  ASSERT_FALSE(session.empty());
  // About 6 MiB of events: more than the server's socket and a peer that waits hold.
  const std::string name(30000, 'n');
  for (int i = 0; i < 200; ++i) core_.events.Put(MakeToolBegin(false, name, i));
  ASSERT_TRUE(PumpUntil([&] { return server_->PendingPollEvents() == 200; }));
  struct Answers {
    std::vector<std::string> bodies;
    bool failed = false;
  };
  auto answers = Pumped([&] {
    Answers out;
    try {
      asio::io_context ioc;
      beast::tcp_stream stream(ioc);
      stream.expires_after(std::chrono::seconds(20));
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      beast::flat_buffer buffer;
      // Two polls on the kept-alive connection: the second finds the queue empty.
      for (int i = 0; i < 2; ++i) {
        asio::write(stream, asio::buffer(LongPollRequest(port_, session)));
        if (i == 0) std::this_thread::sleep_for(200ms);  // the answer waits for the peer
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(64 << 20);
        bhttp::read(stream, buffer, parser);
        out.bodies.push_back(parser.get().body());
      }
    } catch (const std::exception&) {
      out.failed = true;
    }
    return out;
  });
  ASSERT_FALSE(answers.failed);
  ASSERT_EQ(answers.bodies.size(), 2u);
  // Every event whole and in order: the text is the events' texts, compared byte for byte.
  std::string expected = "[";
  for (int i = 0; i < 200; ++i) expected += ToWire(MakeToolBegin(false, name, i)) + ",";
  expected.back() = ']';
  EXPECT_TRUE(answers.bodies[0] == expected) << answers.bodies[0].size() << " bytes";
  EXPECT_EQ(answers.bodies[1], R"([{"type":7}])");
}

TEST_F(LocalServerUnderLoad, APeerThatResetsDuringALongPollFreesItsSlotAtOnce) {
  TNBLClientThreadParams params;
  params.MaxConnections = 1;
  params.LongPollLimit = 60s;
  StartServer(params);
  std::string session = Register();
  ASSERT_FALSE(session.empty());

  asio::io_context ioc;
  tcp::socket peer(ioc);
  peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(peer, asio::buffer(LongPollRequest(port_, session)));
  ASSERT_TRUE(PumpUntil([&] { return server_->Connections() == 1; }));
  test::PumpFor(100ms);  // the poll waits
  // A reset, not a close: linger with a zero time.
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();
  EXPECT_TRUE(PumpUntil([&] { return server_->Connections() == 0; }));
  auto next = Pumped([&] { return HttpCall(port_, "OPTIONS", "", kOrigin); });
  EXPECT_EQ(next.status, 200);
}

TEST_F(LocalServerUnderLoad, AConnectionHeldWhileEveryOtherIsAnsweredIsServedOnceOneWaits) {
  TNBLClientThreadParams params;
  params.MaxConnections = 1;
  params.ReadTimeout = 1h;  // the idle connection would hold its slot for the whole test
  StartServer(params);
  std::string session = Register();
  ASSERT_FALSE(session.empty());

  // The one slot holds a long poll; the connection stays open after its answer.
  asio::io_context ioc;
  tcp::socket polling(ioc);
  polling.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(polling, asio::buffer(LongPollRequest(port_, session)));
  ASSERT_TRUE(PumpUntil([&] { return server_->Connections() == 1; }));
  // A new client waits for the answer, then takes the place of the idle connection.
  auto next =
      std::async(std::launch::async, [&] { return HttpCall(port_, "OPTIONS", "", kOrigin); });
  const bool served =
      PumpUntil([&] { return next.wait_for(0s) == std::future_status::ready; }, 10s);
  EXPECT_TRUE(served) << "the new client waits for the idle connection's read time-out";
  if (!served) StopServer();  // closes what it holds: the client ends
  EXPECT_EQ(next.get().status, served ? 200 : 0);
  std::string answer(4096, '\0');
  beast::error_code ec;
  size_t got = polling.read_some(asio::buffer(answer), ec);
  EXPECT_NE(std::string_view(answer.data(), got).find(R"([{"type":7}])"), std::string_view::npos);
}

TEST_F(LocalServerUnderLoad, WebSocketAnswersNameNoLibrary) {
  StartServer();
  struct Case {
    const char* version;
    int status;
  } cases[] = {{"13", 101}, {"8", 426}};
  for (const auto& c : cases) {
    auto answer = Pumped([&] {
      asio::io_context ioc;
      beast::tcp_stream stream(ioc);
      stream.expires_after(5s);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/", 11);
      req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
      req.set(bhttp::field::connection, "Upgrade");
      req.set(bhttp::field::upgrade, "websocket");
      req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
      req.set(bhttp::field::sec_websocket_version, c.version);
      bhttp::write(stream, req);
      beast::flat_buffer buffer;
      bhttp::response_parser<bhttp::string_body> parser;
      parser.skip(c.status == 101);  // a switch of protocols has no body to wait for
      bhttp::read_header(stream, buffer, parser);
      return parser.release();
    });
    EXPECT_EQ(answer.result_int(), static_cast<unsigned>(c.status)) << c.version;
    EXPECT_EQ(answer[bhttp::field::server], "Nimbrel") << c.version;
    for (const auto& field : answer) {
      EXPECT_EQ(std::string(field.value()).find("Beast"), std::string::npos) << field.value();
    }
  }
}

TEST_F(LocalServerUnderLoad, EndlessEmptyContinuationFramesAreClosedAsTooBig) {
  StartServer();
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/");
  ws.text(true);
  beast::error_code ec;
  for (int i = 0; i < 2000 && !ec; ++i) ws.write_some(false, asio::const_buffer(), ec);
  beast::flat_buffer buffer;
  ec = asio::error::timed_out;
  beast::get_lowest_layer(ws).expires_after(5s);
  ws.async_read(buffer, [&](const beast::error_code& error, size_t) { ec = error; });
  ioc.run();
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
}

// The server in a child process whose descriptor limit the test lowers. The sanitizer's check
// of dynamic types needs a pipe of its own for each new type it meets, which it cannot have at
// the limit: that check is off in the child.
class ChildServer {
 public:
  explicit ChildServer(const std::filesystem::path& folder) {
    const std::filesystem::path machine = folder / "machine";
    const std::filesystem::path suppressions = folder / "child-ubsan.supp";
    test::writeFile(suppressions, "vptr:*\n");
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env;
    std::string ubsan = "UBSAN_OPTIONS=suppressions=" + suppressions.string();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view var(*e);
      if (var.substr(0, 14) == "UBSAN_OPTIONS=") {
        ubsan += ":" + std::string(var.substr(14));
      } else if (var.substr(0, 16) != "NIMBREL_MACHINE=") {
        env.emplace_back(var);
      }
    }
    env.push_back("NIMBREL_MACHINE=" + machine.string());
    env.push_back(ubsan);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = NIMBREL_BINARY_DIR "/tests/bin/nbl_server_child";
    std::string pause = "20";
    std::vector<char*> argv{program.data(), const_cast<char*>("--pause-ms"), pause.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    std::string line;
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("port ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  ~ChildServer() { Stop(); }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  uint16_t Port() const { return port_; }
  //! Allows the child its descriptors open now and a few more.
  bool LimitDescriptors(size_t more) {
    size_t open = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++open;
    }
    rlimit limit{};
    if (::prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = open + more;
    return ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) == 0;
  }
  //! Closes its input and waits for it; its exit code.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::close(input_);
    ::close(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  uint16_t port_ = 0;
};

TEST_F(LocalServerUnderLoad, AtTheDescriptorLimitTheServerBacksOffLogsOnceAndRecovers) {
  ChildServer child(dir_.path());
  ASSERT_NE(child.Port(), 0);
  ASSERT_TRUE(child.LimitDescriptors(6));
  // Idle connections beyond what the child can hold: it runs out of descriptors.
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(ioc));
    idle.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), child.Port()));
  }
  const std::string line = "cannot accept connections";
  ASSERT_TRUE(PumpUntil([&] { return CommonLog().find(line) != std::string::npos; }));
  // A complete request still gets through: waiting connections make room for it.
  auto served = HttpCall(child.Port(), "OPTIONS", "", kOrigin);
  EXPECT_EQ(served.status, 200);
  idle.clear();
  auto after = HttpCall(child.Port(), "OPTIONS", "", kOrigin);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(Occurrences(CommonLog(), line), 1u) << CommonLog();
  EXPECT_EQ(child.Stop(), 0);
}

}  // namespace
}  // namespace nimbrel
