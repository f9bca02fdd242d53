/*
 * Drives the local HTTP and WebSocket server over loopback sockets and compares its answers, its
 * log and the calls that reach the fixture's core. The registry tests come first, since the
 * address read there becomes the server's parameters in later tests. The fixture tests share one
 * pattern: start the server, register for a session or as a view, then send commands or publish
 * events and look at what each client receives. Client calls that wait for an answer are mostly
 * run through Pumped, and PumpFor gives messages without an answer time to arrive. Raw sockets and
 * hand-built frames are used where the exact bytes matter.
 */
#include "products/nimbrel/talvoNBLClientThread.h"
#include "products/nimbrel/talvoNBLServerDispatcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/write.hpp>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "helpers/talvologgingtools.h"
#include "local_server_fixture.h"
#include "platform/files.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::HttpCall;
using test::Pumped;

using test::kOrigin;

// Adds nothing to the shared fixture; the type gives these tests a suite name of their own.
class LocalServer : public test::LocalServerFixture {};

//! A masked client text frame (payloads below 64 KiB).
std::string ClientTextFrame(const std::string& payload) {
  // 0x81 is the final-fragment bit 0x80 with opcode 1, so the whole message travels as a single
  // text frame.
  std::string frame = "\x81";
  if (payload.size() < 126) {
    // A length below 126 fits into the second byte beside the mask bit 0x80: the 22 bytes of
    // [{"type":1,"args":[]}] give 0x96.
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    // The value 126 announces a 16-bit length in the next two bytes, high byte first. A payload of
    // 363 bytes gives 0xFE, 0x01, 0x6B.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  // The WebSocket protocol requires client frames to be masked. The four key bytes go in front of
  // the payload, and the receiver applies the same XOR to get the text back, so the key may be
  // fixed here.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

//! A raw connection: writes bytes as they are, reads what comes within a time limit.
class RawClient {
 public:
  // Connects synchronously; a refused connection throws and so fails the test that made the
  // client.
  explicit RawClient(uint16_t port) {
    stream_.connect(test::tcp::endpoint(test::asio::ip::make_address("127.0.0.1"), port));
  }
  void Write(const std::string& bytes) {
    test::asio::write(stream_.socket(), test::asio::buffer(bytes));
  }
  //! Reads until the buffer holds what done accepts, the peer closes or the time is up; what
  //! was read, and whether the peer closed.
  template <typename Done>
  std::string ReadUntil(Done done, std::chrono::milliseconds limit = 5s) {
    stream_.expires_after(limit);
    char chunk[4096];
    boost::system::error_code ec;
    // The bytes already held are tested before the next read, so a call whose condition is met
    // returns without waiting for more. received_ is kept between calls: a second call sees the
    // earlier bytes too.
    while (!done(received_)) {
      size_t n = stream_.read_some(test::asio::buffer(chunk), ec);
      if (ec) {
        // An orderly end and a reset both count as the peer closing. Another error also ends the
        // loop but leaves closed_ false, so Closed() tells the two outcomes apart.
        closed_ = ec == test::asio::error::eof || ec == test::asio::error::connection_reset;
        break;
      }
      received_.append(chunk, n);
    }
    return received_;
  }
  std::string ReadToEnd() {
    // The condition is never met, so only an error on the socket, normally the peer's close, ends
    // the read.
    return ReadUntil([](const std::string&) { return false; });
  }
  bool Closed() const { return closed_; }

 private:
  // Must stay declared before stream_, which is built on it and has to be destroyed first.
  test::asio::io_context ioc_;
  test::beast::tcp_stream stream_{ioc_};
  std::string received_;
  bool closed_ = false;
};

std::string UpgradeRequest(uint16_t port) {
  // Ends with the empty line that closes the header, so whatever a test appends is already
  // WebSocket data.
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Origin: " +
         std::string(kOrigin) + "\r\n\r\n";
}

//! The text of the first server frame after the handshake answer, when it is whole.
std::optional<std::string> FirstServerText(const std::string& received) {
  // The handshake answer ends at the first empty line, and the frame starts four bytes after the
  // place found. Each incomplete stage returns nullopt, which lets ReadUntil use this function as
  // its condition and read on.
  size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(received).substr(at + 4);
  if (rest.size() < 2) return std::nullopt;
  // The low seven bits are the length or the marker 126. Server frames carry no mask, so the
  // payload follows the length directly and no key has to be skipped.
  size_t length = static_cast<unsigned char>(rest[1]) & 0x7F;
  size_t header = 2;
  if (length == 126) {
    if (rest.size() < 4) return std::nullopt;
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise be widened as a negative number and spoil the length. 0x01, 0x2C gives 300.
    length = static_cast<size_t>(static_cast<unsigned char>(rest[2])) << 8 |
             static_cast<unsigned char>(rest[3]);
    header = 4;
  }
  // The payload may come in several reads; a part of it is not handed out as if it were the text.
  if (rest.size() < header + length) return std::nullopt;
  return std::string(rest.substr(header, length));
}

TEST(ServerAddress, RegistryPortAndAddressWithTypeChecks) {
  test::TempDir dir;
  // The test works on a machine in a temporary folder, which starts without the two values, so the
  // first reads show the defaults 1086 and 127.0.0.1.
  platform::Machine::setCurrent(platform::Machine::open(dir / "machine"));
  EXPECT_EQ(NBLReadServerAddress().Port, 1086);
  EXPECT_EQ(NBLReadServerAddress().Address, "127.0.0.1");
  // The program reads the 32-bit view: on the 64-bit machine that is Wow6432Node.
  ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\Nimbrel]\n"
                                    "\"port\"=dword:00000bb8\n\"serverurl\"=\"127.0.0.2\"\n"),
            0);
  // The dword 00000bb8 is hexadecimal for 3000.
  EXPECT_EQ(NBLReadServerAddress().Port, 3000);
  EXPECT_EQ(NBLReadServerAddress().Address, "127.0.0.2");
  // The import overwrites both values with the types exchanged: a string for the port and a dword
  // for the address. Each one then falls back to its own default rather than being converted.
  ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\Nimbrel]\n"
                                    "\"port\"=\"3001\"\n\"serverurl\"=dword:00000001\n"),
            0);
  EXPECT_EQ(NBLReadServerAddress().Port, 1086) << "a port stored as a string is ignored";
  EXPECT_EQ(NBLReadServerAddress().Address, "127.0.0.1");
  // Detaches the temporary machine, so that it does not stay current after this test.
  platform::Machine::setCurrent(nullptr);
}

TEST(ServerAddress, OnlyLoopbackAddressesAndUsablePortsAreTaken) {
  test::TempDir dir;
  platform::Machine::setCurrent(platform::Machine::open(dir / "machine"));
  struct Case {
    const char* serverurl;
    const char* port;  // the dword's hex digits
    const char* address;
    uint16_t expectedPort;
  };
  const Case cases[] = {
      {"0.0.0.0", "00000bb8", "127.0.0.1", 3000},
      {"::", "00000bb8", "127.0.0.1", 3000},
      {"192.168.1.20", "00000bb8", "127.0.0.1", 3000},
      {"localhost", "00000bb8", "127.0.0.1", 3000},  // a name, not an address
      {"127.0.0.5", "00000000", "127.0.0.5", 1086},  // port 0: no page could find it
      {"::1", "00011170", "::1", 1086},              // 70000
      {"127.0.0.1", "0000ffff", "127.0.0.1", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverurl);
    // Each case writes both values, so nothing of the case before it is left in the shared
    // machine.
    ASSERT_EQ(platform::importRegText(
                  std::string("Windows Registry Editor Version 5.00\n\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\Nimbrel]\n"
                              "\"port\"=dword:") +
                  c.port + "\n\"serverurl\"=\"" + c.serverurl + "\"\n"),
              0);
    EXPECT_EQ(NBLReadServerAddress().Address, c.address);
    EXPECT_EQ(NBLReadServerAddress().Port, c.expectedPort);
  }
  platform::Machine::setCurrent(nullptr);
}

TEST_F(LocalServer, AServerUrlOfTheNetworkLeavesTheServerOnLoopbackOnly) {
  const uint16_t free = test::ClosedPort();
  // The registry has to be filled before NBLReadServerAddress is called below, because the server
  // gets the result as a parameter.
  ASSERT_EQ(test::SetProgramPort(free), 0);
  ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\Nimbrel]\n"
                                    "\"serverurl\"=\"0.0.0.0\"\n"),
            0);
  TNBLClientThreadParams params;
  params.Address = NBLReadServerAddress();
  StartServer(params);
  // Shows that the refused address did not cost the port setting: the connection attempts below go
  // to the port the server really uses.
  ASSERT_EQ(port_, free);
  // Every local address but 127.0.0.1 is refused: 127.0.0.2, and those of the interfaces.
  std::vector<std::string> others = {"127.0.0.2"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface may have no address at all, so the null test has to precede the look at the
      // family. Only IPv4 addresses are collected.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr &&
          std::string(text) != "127.0.0.1") {
        others.emplace_back(text);
      }
    }
    ::freeifaddrs(list);
  }
  for (const std::string& address : others) {
    test::asio::io_context ioc;
    test::tcp::socket socket(ioc);
    boost::system::error_code ec;
    // This overload reports failure through ec instead of throwing, since an error is the expected
    // result here.
    socket.connect(test::tcp::endpoint(test::asio::ip::make_address(address), port_), ec);
    EXPECT_TRUE(ec) << address << " reached the server";
  }
  auto options = Pumped([&] { return HttpCall(port_, "OPTIONS", "", kOrigin); });
  EXPECT_EQ(options.status, 200);
  std::error_code ec;
  // The log is the only place where the user's setting shows up again, as the server itself runs
  // on the default address.
  EXPECT_NE(platform::readWholeFile(LogFileName(), ec).value_or("").find("0.0.0.0"),
            std::string::npos)
      << "the refused address is logged";
}

TEST_F(LocalServer, ListensOnTheRegistryPort) {
  // A free port, found by binding port 0 once.
  const uint16_t free = test::ClosedPort();
  // Set before the address is read, so that the port reaches StartServer through the registry and
  // not directly from the test.
  ASSERT_EQ(test::SetProgramPort(free), 0);
  TNBLClientThreadParams params;
  params.Address = NBLReadServerAddress();
  StartServer(params);
  EXPECT_EQ(port_, free);
  // curl sends no Origin: a local program is served.
  std::string out = Pumped([&] {
    return test::Curl(
        "-X ILP -d '[{\"type\":1,\"args\":[]}]' http://127.0.0.1:" + std::to_string(port_) + "/");
  });
  // The whole output has to match, so an extra byte fails the test. The session identifier is a
  // GUID in braces with upper-case hex digits, and "data" stands before "type" in the answer.
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          R"(\{"data":\{"sessionID":"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}"\},"type":5\})")))
      << out;
}

TEST_F(LocalServer, PortInUseIsReported) {
  test::asio::io_context ioc;
  // Binding port 0 lets the system choose a free port. The acceptor lives until the end of the
  // test and keeps that port taken while the server tries to listen.
  test::tcp::acceptor busy(ioc, test::tcp::endpoint(test::asio::ip::make_address("127.0.0.1"), 0));
  TNBLClientThreadParams params;
  params.Address = TNBLServerAddress{"127.0.0.1", busy.local_endpoint().port()};
  params.Core = &core_;
  // The server is built by hand here because listening is expected to fail; the core has to be set
  // in the parameters as well.
  server_ = std::make_unique<TNBLClientThread>(params);
  server_->Start();
  EXPECT_FALSE(server_->Listening());
  EXPECT_FALSE(server_->ListenError().empty());
  // The publish thread runs all the same and ends with the core's end message.
  core_.events.Put(Json{{"type", 8}});
  test::PumpFor(50ms);
  // An empty queue shows that the publish thread has taken the message although nothing listens.
  EXPECT_EQ(core_.events.Count(), 0);
}

TEST_F(LocalServer, OptionsAndIlpAnswersCarryTheCorsHeaders) {
  StartServer();
  auto options = Pumped([&] { return HttpCall(port_, "OPTIONS", "", kOrigin); });
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers["Access-Control-Allow-Origin"], kOrigin);
  EXPECT_EQ(options.headers["Access-Control-Max-Age"], "3628800");
  // ILP is the request method the pages use for their messages, so the preflight answer has to
  // allow it by name.
  EXPECT_EQ(options.headers["Access-Control-Allow-Methods"], "ILP");
  EXPECT_EQ(options.body, "");

  auto reg = Pumped([&] {
    return HttpCall(port_, "ILP",
                    R"([{"type":1,"args":[{"querystr":"https://scan.example.test/?a=1"}]}])",
                    kOrigin);
  });
  EXPECT_EQ(reg.headers["Content-Type"], "text/javascript");
  EXPECT_EQ(reg.headers["Access-Control-Allow-Origin"], kOrigin);
  EXPECT_EQ(reg.headers["Access-Control-Allow-Methods"], "ILP");
  auto answer = nlohmann::json::parse(reg.body);
  EXPECT_EQ(answer["type"], 5);
  // The address is kept in two places, the server and the settings tool, and both have to agree.
  EXPECT_EQ(server_->QueryString(), "https://scan.example.test/?a=1");
  EXPECT_EQ(TNBLSettingsTool::Instance().GetQueryStr(), "https://scan.example.test/?a=1");
  // A second registration replaces the session and keeps the first page's address.
  std::string second = Register();
  // Every registration gets a new identifier, even when the caller is the same.
  EXPECT_NE(second, answer["data"]["sessionID"].get<std::string>());
  EXPECT_EQ(server_->QueryString(), "https://scan.example.test/?a=1");
}

TEST_F(LocalServer, CommandsNeedTheSessionExactly) {
  StartServer();
  std::string session = Register();
  ASSERT_FALSE(session.empty());
  std::string lowered = session;
  // The GUID's letters are upper case, so the lowered copy differs from the session in case alone.
  // That is enough to be refused.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto wrongCase = Pumped([&] {
    return HttpCall(port_, "ILP",
                    R"([{"type":3,"sessionID":")" + lowered + R"(","args":[{"type":1}]}])",
                    kOrigin);
  });
  // Type 21 answers a wrong session and a missing one alike, and the command does not reach the
  // core: its scan count stays 0.
  EXPECT_EQ(wrongCase.body, R"([{"type":21}])");
  EXPECT_EQ(core_.scans, 0);
  auto missing =
      Pumped([&] { return HttpCall(port_, "ILP", R"([{"type":3,"args":[{"type":1}]}])"); });
  EXPECT_EQ(missing.body, R"([{"type":21}])");

  auto init = Pumped([&] {
    return HttpCall(port_, "ILP",
                    R"([{"type":3,"sessionID":")" + session + R"(","args":[{"type":1}]}])",
                    kOrigin);
  });
  // Type 22 acknowledges a command that came with the right session; the counter below shows that
  // the core was really called.
  EXPECT_EQ(init.body, R"([{"type":22}])");
  EXPECT_EQ(core_.scans, 1);
  auto skip = Pumped([&] {
    // POST with a JSON content type is handled like ILP. Command 6 ends up as a cancel in the
    // core.
    return HttpCall(port_, "POST",
                    R"([{"type":3,"sessionID":")" + session + R"(","args":[{"type":6}]}])", kOrigin,
                    {}, "application/json");
  });
  EXPECT_EQ(skip.body, R"([{"type":22}])");
  EXPECT_EQ(core_.cancels, 1);
  auto unknown = Pumped([&] {
    return HttpCall(port_, "ILP",
                    R"([{"type":3,"sessionID":")" + session + R"(","args":[{"type":99}]}])",
                    kOrigin);
  });
  EXPECT_EQ(unknown.body, R"([{"type":22}])") << "an unknown command is still answered";
  // Still 1 from the first command: the acknowledgement of an unknown command does not mean that
  // anything was run.
  EXPECT_EQ(core_.scans, 1);
}

TEST_F(LocalServer, LongPollTimesOutAfterASecondAndTakesQueuedEvents) {
  StartServer();
  std::string session = Register();
  std::string poll = R"([{"type":4,"sessionID":")" + session + R"("}])";

  auto start = std::chrono::steady_clock::now();
  auto empty = Pumped([&] { return HttpCall(port_, "ILP", poll, kOrigin); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(empty.body, R"([{"type":7}])");
  // With nothing queued, the poll is held for about a second and then answered with type 7. The
  // lower bound leaves 50 ms for timer tolerance, the upper one leaves room for a slow machine.
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 2500ms);

  // Events published while no poll waits are kept for the next one.
  Publish(MakeScanProgress(false, 10));
  Publish(MakeScanProgress(false, 20));
  EXPECT_EQ(server_->PendingPollEvents(), 2);
  auto two = Pumped([&] { return HttpCall(port_, "ILP", poll, kOrigin); });
  auto events = nlohmann::json::parse(two.body);
  ASSERT_EQ(events.size(), 2u);
  // The second element is the later event, so one poll takes both and keeps their order.
  EXPECT_EQ(events[1]["data"]["position"], 20);

  // An event that arrives during the first pause is answered at the second look.
  start = std::chrono::steady_clock::now();
  // The request runs on its own thread because this one has to publish the event while the poll is
  // still waiting, and then keep the main loop going until the answer is there.
  auto late = std::async(std::launch::async, [&] { return HttpCall(port_, "ILP", poll, kOrigin); });
  test::PumpFor(200ms);
  core_.events.Put(MakeScanEnd(false));
  while (late.wait_for(2ms) != std::future_status::ready) platform::mainLoop().processPending();
  elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(late.get().body, R"([{"type":10}])");
  // Less than 900 ms shows that the event, put in after about 200 ms, ended the wait before the
  // full second was over.
  EXPECT_LT(elapsed, 900ms);
}

TEST_F(LocalServer, EventsWithoutAnySessionAreDropped) {
  StartServer();
  Publish(MakeScanEnd(false));
  // No session is registered, so nobody could fetch the event later, and keeping it would only
  // fill the queue.
  EXPECT_EQ(server_->PendingPollEvents(), 0);
}

TEST_F(LocalServer, EmbeddedViewEventsGoBackToTheCore) {
  StartServer();
  // The launch type and the embedded setting are both in place before the registration and the
  // event. The event then goes to the core although an HTTP session exists that could have polled
  // for it.
  core_.launchType = TtalvoNBLLaunchType::nblltEmbedded;
  TNBLSettingsTool::Instance().SetEmbeddedView(true);
  Register();
  Publish(MakeScanEnd(false));
  EXPECT_EQ(core_.backToCore.size(), 1u);
  EXPECT_EQ(server_->PendingPollEvents(), 0);
}

TEST_F(LocalServer, OneWebSocketViewAtATime) {
  StartServer();
  test::WsClient first;
  test::WsClient second;
  // The last argument makes the client offer compression, which the check of the extensions below
  // relies on.
  ASSERT_TRUE(Pumped([&] { return first.Connect(port_, kOrigin, true); }));
  EXPECT_NE(first.Extensions().find("permessage-deflate"), std::string::npos)
      << "the offered compression is taken";
  auto registered = Pumped([&] {
    first.Send(R"([{"type":1,"args":[{"querystr":"https://scan.example.test/ws"}]}])");
    return first.Read();
  });
  ASSERT_TRUE(registered);
  auto answer = nlohmann::json::parse(*registered);
  EXPECT_EQ(answer["type"], 5);
  std::string firstId = answer["data"]["sessionID"];
  EXPECT_EQ(server_->GetViewCount(), 1);

  // The second client may connect, even without an origin; it is the registration that is refused,
  // with type 24.
  ASSERT_TRUE(Pumped([&] { return second.Connect(port_, {}); }));
  auto refused = Pumped([&] {
    second.Send(R"([{"type":1,"args":[]}])");
    return second.Read();
  });
  EXPECT_EQ(refused.value_or(""), R"({"type":24})");
  // Commands count only from the registered view.
  Pumped([&] {
    // A command over a WebSocket carries no session identifier: the connection itself tells
    // whether the sender is the registered view.
    second.Send(R"([{"type":3,"args":[{"type":1}]}])");
    return 0;
  });
  // There is no answer to wait for, so the pause gives a wrongly accepted command time to reach
  // the core before the count is read.
  test::PumpFor(100ms);
  EXPECT_EQ(core_.scans, 0);
  Pumped([&] {
    first.Send(R"([{"type":3,"args":[{"type":8}]}])");
    return 0;
  });
  test::PumpFor(100ms);
  EXPECT_EQ(core_.scans, 1);

  // With a view registered, an HTTP session gets no events either.
  Register();
  Publish(MakeScanProgress(false, 50));
  // The view takes precedence over the HTTP session just registered: the event goes out on the
  // socket and is not queued for a poll as well.
  EXPECT_EQ(server_->PendingPollEvents(), 0);
  auto event = Pumped([&] { return first.Read(); });
  EXPECT_EQ(nlohmann::json::parse(event.value_or("null"))["data"]["position"], 50);
  EXPECT_FALSE(Pumped([&] { return second.Read(300ms); })) << "the refused view gets no events";

  // After the first view goes, a new one can register.
  Pumped([&] {
    first.Close();
    return 0;
  });
  // The server learns of the close a moment later; the place has to be free before the third
  // client registers, or it would be refused like the second.
  test::PumpFor(100ms);
  EXPECT_EQ(server_->GetViewCount(), 0);
  test::WsClient third;
  ASSERT_TRUE(Pumped([&] { return third.Connect(port_, kOrigin); }));
  auto again = Pumped([&] {
    third.Send(R"([{"type":1,"args":[]}])");
    return third.Read();
  });
  EXPECT_EQ(nlohmann::json::parse(again.value_or("null"))["type"], 5);
  // Unregistering answers type 6 with the connection's identifier.
  auto bye = Pumped([&] {
    third.Send(R"([{"type":2}])");
    return third.Read();
  });
  EXPECT_EQ(nlohmann::json::parse(bye.value_or("null"))["type"], 6);
  // Unregistering alone frees the place, while the third client's connection is still open.
  EXPECT_EQ(server_->GetViewCount(), 0);
}

TEST_F(LocalServer, ForeignOriginsAndHostsAreRefused) {
  StartServer();
  struct Case {
    const char* origin;
    std::string host;  // empty: the server's own
  };
  const std::string port = std::to_string(port_);
  // An origin has to match as a whole: a longer name, a shorter one and another scheme all fail.
  // The host needs the server's own port written plainly, so a leading zero, a plus sign or a
  // second port is refused. A request without an origin still has to pass the host check.
  const Case refused[] = {
      {"https://evil.example.test", ""},
      {"null", ""},
      {"https://scan.example.test.evil.test", ""},
      {"https://scan.example.tes", ""},
      {"http://scan.example.test", ""},
      {kOrigin, "evil.example.test"},  // DNS rebinding: a foreign name for our address
      {kOrigin, "127.0.0.1"},          // the wrong port (none)
      {"", "localhost:1"},
      {kOrigin, "127.0.0.1:0" + port},  // the right port, written otherwise
      {kOrigin, "127.0.0.1:+" + port},
      {kOrigin, "127.0.0.1:" + port + ":" + port},
  };
  for (const auto& c : refused) {
    const std::string& host = c.host;
    auto r = Pumped([&] {
      return HttpCall(port_, "ILP", R"([{"type":1,"args":[{"querystr":"https://x.test/"}]}])",
                      c.origin, host);
    });
    EXPECT_EQ(r.status, 403) << c.origin << " " << host;
    // Without this header a browser does not let the foreign page read the answer.
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(server_->QueryString(), "") << "a refused request registers nothing";
  auto localhost = Pumped([&] {
    // Host names are compared without regard to case.
    return HttpCall(port_, "OPTIONS", "", kOrigin, "LocalHost:" + std::to_string(port_));
  });
  EXPECT_EQ(localhost.status, 200);

  test::WsClient foreign;
  // The same origin rule holds for the upgrade to a WebSocket, so the handshake itself fails.
  EXPECT_FALSE(Pumped([&] { return foreign.Connect(port_, "https://evil.example.test"); }));
  EXPECT_EQ(server_->GetViewCount(), 0);
}

TEST_F(LocalServer, AFrameSentWithTheUpgradeRequestIsTheSocketsFirst) {
  StartServer();
  // The URL has 326 characters, which makes the message 363 bytes long and forces the 16-bit
  // length form.
  const std::string longURL = "https://scan.example.test/" + std::string(300, 'a');
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"short frame", R"([{"type":1,"args":[]}])"},
      {"frame with a 16-bit length", R"([{"type":1,"args":[{"querystr":")" + longURL + R"("}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    // Request and frame go out in one write, so the server may receive the frame's bytes together
    // with the header. They have to be passed on to the WebSocket, or the registration would never
    // be answered.
    client.Write(UpgradeRequest(port_) + ClientTextFrame(c.message));
    std::string received = Pumped([&] {
      return client.ReadUntil([](const std::string& r) { return FirstServerText(r).has_value(); });
    });
    ASSERT_EQ(received.rfind("HTTP/1.1 101", 0), 0u) << received;
    auto answer = nlohmann::json::parse(FirstServerText(received).value_or("null"));
    EXPECT_EQ(answer.value("type", 0), 5) << received;
    test::PumpFor(50ms);
  }
  // The first case names no URL, so the one from the second case is the first to be taken.
  EXPECT_EQ(server_->QueryString(), longURL) << "the page's own URL is the launch URL";
}

TEST_F(LocalServer, ARequestThatCannotBeParsedGets400AndTheConnectionCloses) {
  StartServer();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Each entry breaks another part: the request line, the protocol version, a header line, the
  // content length, a chunk size and the target. The host is correct where there is one, so the
  // refusal does not come from the host check.
  const std::string requests[] = {
      std::string("\x01\x02\x03 garbage\r\n\r\n"),
      "GET / HTTX/1.1\r\n" + host + "\r\n",
      "GET / HTTP/1.1\r\n" + host + "No colon here\r\n\r\n",
      "ILP / HTTP/1.1\r\n" + host + "Content-Length: twelve\r\n\r\n",
      "ILP / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /a\x01b HTTP/1.1\r\n" + host + "\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    RawClient client(port_);
    client.Write(request);
    std::string answer = Pumped([&] { return client.ReadToEnd(); });
    // rfind with position 0 looks at the start of the text only, so this tests for a prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_NE(platform::ifind(answer, "\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.Closed());
  }
  // After a request that was answered, on the same connection.
  RawClient client(port_);
  // The first request is complete; the bytes after its empty line are read as the next one. The
  // valid request has to get its 200 before the 400 ends the connection.
  client.Write("OPTIONS / HTTP/1.1\r\n" + host + "\r\n\x01\r\n\r\n");
  std::string answers = Pumped([&] { return client.ReadToEnd(); });
  EXPECT_EQ(answers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << answers;
}

TEST(LaunchURL, OnlyAPageOfAnAllowedOriginQualifies) {
  const std::vector<std::string> allowed = {"https://scan.example.test", "http://127.0.0.1:8080"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://scan.example.test/", true},
      {"https://scan.example.test", true},
      {"HTTPS://Scan.Example.Test/page?a=1#x", true},
      {"https://scan.example.test?a=1", true},
      {"http://127.0.0.1:8080/view.htm", true},
      {"http://scan.example.test/", false},  // another scheme
      {"https://evil.example.test/", false},
      {"https://scan.example.test.evil.test/", false},
      {"https://scan.example.test@evil.test/", false},
      {"https://scan.example.test:444/", false},
      {"http://127.0.0.1:8081/", false},
      {"javascript:alert(1)", false},
      {"file:///C:/x.htm", false},
      {"https://scan.example.test/a b", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAllowedPageURL(c.url, allowed), c.allowed) << c.url;
  // Even a list that contains "null" does not make it a page address.
  EXPECT_FALSE(IsAllowedPageURL("null", {"null"}));
}

TEST_F(LocalServer, TheLaunchURLIsTakenOnlyFromAPageOfAnAllowedOrigin) {
  StartServer();
  auto registration = [&](const std::string& url, const std::string& origin) {
    auto r = Pumped([&] {
      return HttpCall(port_, "ILP", R"([{"type":1,"args":[{"querystr":")" + url + R"("}]}])",
                      origin);
    });
    // Refusing the URL does not refuse the registration: type 5 is expected for each call.
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("type", 0), 5) << r.body;
  };
  // A local program (no Origin) and an allowed page naming a foreign address: registered, but
  // the launch URL stays unset.
  registration("https://evil.example.test/", "");
  registration("https://evil.example.test/x", kOrigin);
  EXPECT_EQ(server_->QueryString(), "");
  EXPECT_EQ(TNBLSettingsTool::Instance().GetQueryStr(), "");
  std::error_code ec;
  const std::string log = platform::readWholeFile(LogFileName(), ec).value_or("");
  // The quote and bracket after the slash tie the match to the first URL; the second one goes on
  // with an x.
  EXPECT_NE(log.find("https://evil.example.test/\")"), std::string::npos) << log;
  // The page's own URL is taken, and the first one stays.
  registration("https://scan.example.test/scan?lang=en", kOrigin);
  registration("https://scan.example.test/other", kOrigin);
  EXPECT_EQ(server_->QueryString(), "https://scan.example.test/scan?lang=en");
  EXPECT_EQ(TNBLSettingsTool::Instance().GetQueryStr(), "https://scan.example.test/scan?lang=en");
}

TEST_F(LocalServer, OversizedBodiesAndUnknownRequestsGetNoProgramAnswer) {
  StartServer();
  // The body of 102400 bytes is refused for its size with 413, unlike the small faulty bodies
  // below, which get 200 with nothing in it.
  auto big = Pumped([&] { return HttpCall(port_, "ILP", std::string(100 * 1024, '['), kOrigin); });
  EXPECT_EQ(big.status, 413);
  for (const char* body : {"not json", R"({"type":1)", R"([{"type":99}])", "42"}) {
    auto r = Pumped([&] { return HttpCall(port_, "ILP", body, kOrigin); });
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "") << body;
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Methods"), 0u) << body;
  }
  auto get = Pumped([&] { return HttpCall(port_, "GET", "", kOrigin); });
  EXPECT_EQ(get.body, "");
  // The body is a valid registration, so the empty answer comes from the method alone.
  auto put = Pumped([&] { return HttpCall(port_, "PUT", R"([{"type":1,"args":[]}])", kOrigin); });
  EXPECT_EQ(put.body, "");
}

}  // namespace
}  // namespace nimbrel
