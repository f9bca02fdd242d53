#include "products/nimbrel/talvoNBLClientThread.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_server_fixture.h"
#include "platform/registry/registry.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using test::HttpCall;
using test::Pumped;

using test::kOrigin;

class LocalServer : public test::LocalServerFixture {};

TEST(ServerAddress, RegistryPortAndAddressWithTypeChecks) {
  test::TempDir dir;
  platform::Machine::setCurrent(platform::Machine::open(dir / "machine"));
  EXPECT_EQ(NBLReadServerAddress().Port, 1086);
  EXPECT_EQ(NBLReadServerAddress().Address, "127.0.0.1");
  // The program reads the 32-bit view: on the 64-bit machine that is Wow6432Node.
  ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\Nimbrel]\n"
                                    "\"port\"=dword:00000bb8\n\"serverurl\"=\"127.0.0.2\"\n"),
            0);
  EXPECT_EQ(NBLReadServerAddress().Port, 3000);
  EXPECT_EQ(NBLReadServerAddress().Address, "127.0.0.2");
  ASSERT_EQ(platform::importRegText("Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo\\Nimbrel]\n"
                                    "\"port\"=\"3001\"\n\"serverurl\"=dword:00000001\n"),
            0);
  EXPECT_EQ(NBLReadServerAddress().Port, 1086) << "a port stored as a string is ignored";
  EXPECT_EQ(NBLReadServerAddress().Address, "127.0.0.1");
  platform::Machine::setCurrent(nullptr);
}

TEST_F(LocalServer, ListensOnTheRegistryPort) {
  // A free port, found by binding port 0 once.
  const uint16_t free = test::ClosedPort();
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
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          R"(\{"data":\{"sessionID":"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}"\},"type":5\})")))
      << out;
}

TEST_F(LocalServer, PortInUseIsReported) {
  test::asio::io_context ioc;
  test::tcp::acceptor busy(ioc, test::tcp::endpoint(test::asio::ip::make_address("127.0.0.1"), 0));
  TNBLClientThreadParams params;
  params.Address = TNBLServerAddress{"127.0.0.1", busy.local_endpoint().port()};
  params.Core = &core_;
  server_ = std::make_unique<TNBLClientThread>(params);
  server_->Start();
  EXPECT_FALSE(server_->Listening());
  EXPECT_FALSE(server_->ListenError().empty());
  // The publish thread runs all the same and ends with the core's end message.
  core_.events.Put(Json{{"type", 8}});
  test::PumpFor(50ms);
  EXPECT_EQ(core_.events.Count(), 0);
}

TEST_F(LocalServer, OptionsAndIlpAnswersCarryTheCorsHeaders) {
  StartServer();
  auto options = Pumped([&] { return HttpCall(port_, "OPTIONS", "", kOrigin); });
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers["Access-Control-Allow-Origin"], kOrigin);
  EXPECT_EQ(options.headers["Access-Control-Max-Age"], "3628800");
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
  EXPECT_EQ(server_->QueryString(), "https://scan.example.test/?a=1");
  EXPECT_EQ(TNBLSettingsTool::Instance().GetQueryStr(), "https://scan.example.test/?a=1");
  // A second registration replaces the session and keeps the first page's address.
  std::string second = Register();
  EXPECT_NE(second, answer["data"]["sessionID"].get<std::string>());
  EXPECT_EQ(server_->QueryString(), "https://scan.example.test/?a=1");
}

TEST_F(LocalServer, CommandsNeedTheSessionExactly) {
  StartServer();
  std::string session = Register();
  ASSERT_FALSE(session.empty());
  std::string lowered = session;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto wrongCase = Pumped([&] {
    return HttpCall(port_, "ILP",
                    R"([{"type":3,"sessionID":")" + lowered + R"(","args":[{"type":1}]}])",
                    kOrigin);
  });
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
  EXPECT_EQ(init.body, R"([{"type":22}])");
  EXPECT_EQ(core_.scans, 1);
  auto skip = Pumped([&] {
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
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 2500ms);

  // Events published while no poll waits are kept for the next one.
  Publish(MakeScanProgress(false, 10));
  Publish(MakeScanProgress(false, 20));
  EXPECT_EQ(server_->PendingPollEvents(), 2);
  auto two = Pumped([&] { return HttpCall(port_, "ILP", poll, kOrigin); });
  auto events = nlohmann::json::parse(two.body);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["data"]["position"], 20);

  // An event that arrives during the first pause is answered at the second look.
  start = std::chrono::steady_clock::now();
  auto late = std::async(std::launch::async, [&] { return HttpCall(port_, "ILP", poll, kOrigin); });
  test::PumpFor(200ms);
  core_.events.Put(MakeScanEnd(false));
  while (late.wait_for(2ms) != std::future_status::ready) platform::mainLoop().processPending();
  elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(late.get().body, R"([{"type":10}])");
  EXPECT_LT(elapsed, 900ms);
}

TEST_F(LocalServer, EventsWithoutAnySessionAreDropped) {
  StartServer();
  Publish(MakeScanEnd(false));
  EXPECT_EQ(server_->PendingPollEvents(), 0);
}

TEST_F(LocalServer, EmbeddedViewEventsGoBackToTheCore) {
  StartServer();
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

  ASSERT_TRUE(Pumped([&] { return second.Connect(port_, {}); }));
  auto refused = Pumped([&] {
    second.Send(R"([{"type":1,"args":[]}])");
    return second.Read();
  });
  EXPECT_EQ(refused.value_or(""), R"({"type":24})");
  // Commands count only from the registered view.
  Pumped([&] {
    second.Send(R"([{"type":3,"args":[{"type":1}]}])");
    return 0;
  });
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
  EXPECT_EQ(server_->PendingPollEvents(), 0);
  auto event = Pumped([&] { return first.Read(); });
  EXPECT_EQ(nlohmann::json::parse(event.value_or("null"))["data"]["position"], 50);
  EXPECT_FALSE(Pumped([&] { return second.Read(300ms); })) << "the refused view gets no events";

  // After the first view goes, a new one can register.
  Pumped([&] {
    first.Close();
    return 0;
  });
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
  EXPECT_EQ(server_->GetViewCount(), 0);
}

TEST_F(LocalServer, ForeignOriginsAndHostsAreRefused) {
  StartServer();
  struct Case {
    const char* origin;
    std::string host;  // empty: the server's own
  };
  const std::string port = std::to_string(port_);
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
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(server_->QueryString(), "") << "a refused request registers nothing";
  auto localhost = Pumped([&] {
    return HttpCall(port_, "OPTIONS", "", kOrigin, "LocalHost:" + std::to_string(port_));
  });
  EXPECT_EQ(localhost.status, 200);

  test::WsClient foreign;
  EXPECT_FALSE(Pumped([&] { return foreign.Connect(port_, "https://evil.example.test"); }));
  EXPECT_EQ(server_->GetViewCount(), 0);
}

TEST_F(LocalServer, OversizedBodiesAndUnknownRequestsGetNoProgramAnswer) {
  StartServer();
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
  auto put = Pumped([&] { return HttpCall(port_, "PUT", R"([{"type":1,"args":[]}])", kOrigin); });
  EXPECT_EQ(put.body, "");
}

}  // namespace
}  // namespace nimbrel
