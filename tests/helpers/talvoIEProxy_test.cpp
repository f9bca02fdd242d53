/*
 * Checks how proxy entries are split into scheme, host and port, how the user's Internet Settings
 * select one of them, and how the connection checks answer. The parser is called directly; the
 * other tests write to the registry or state of a fresh emulated machine and read the outcome from
 * return values and debug text.
 */
#include "helpers/talvoIEProxy.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "helpers/talvoInternetTools.h"
#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/registry/registry.h"
#include "support/test_support.h"

namespace nimbrel {
namespace {

TEST(ProxyEntry, FormsOfAnEntry) {
  struct Case {
    const char* entry;
    bool found;
    const char* scheme;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"proxy.example.test", true, "", "proxy.example.test", 0},
      {"proxy:8080", true, "", "proxy", 8080},
      {"http=proxy:8080", true, "http", "proxy", 8080},
      {"https://secure:443", true, "https", "secure", 443},
      {" (http=proxy:3128) ", true, "http", "proxy", 3128},
      {"<local>", false, "", "", 0},
      {"<LOCAL>", false, "", "", 0},
      {"", false, "", "", 0},
      {"http=", false, "http", "", 0},
  };
  for (const auto& c : cases) {
    // Starting from junk values proves that the outputs are overwritten even when no proxy is
    // found. A missing port gives 0, and "http=" fails but still reports its scheme.
    std::string scheme = "x", host = "x";
    int port = -5;
    EXPECT_EQ(ParseProxyEntry(c.entry, scheme, host, port), c.found) << c.entry;
    EXPECT_EQ(scheme, c.scheme) << c.entry;
    EXPECT_EQ(host, c.host) << c.entry;
    EXPECT_EQ(port, c.port) << c.entry;
  }
  std::string scheme, host;
  int port = 0;
  // A port that is empty, not a number or outside the 16-bit range (70000 is above 65535) throws
  // instead of returning false.
  for (const char* bad : {"proxy:abc", "proxy:", "proxy:70000", "proxy:-1"}) {
    EXPECT_THROW(ParseProxyEntry(bad, scheme, host, port), std::invalid_argument) << bad;
  }
}

class ProxySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Machine::setCurrent(platform::Machine::open(dir_ / "m"));
    SetDebugOutputSink([this](std::string_view text) { debug_ += std::string(text) + "\n"; });
  }
  void TearDown() override {
    SetDebugOutputSink(nullptr);
    // Detaches the machine before the temporary directory that holds it is removed along with the
    // fixture.
    platform::Machine::setCurrent(nullptr);
  }
  // The digit is appended to seven zeros to make an eight-digit dword, so enable must be 0 to 9.
  // The server text goes in unescaped and must not contain quotes or backslashes.
  void SetProxy(int enable, const std::string& server) {
    ASSERT_EQ(platform::importRegText(
                  "Windows Registry Editor Version 5.00\n\n"
                  "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                  "Settings]\n\"ProxyEnable\"=dword:0000000" +
                  std::to_string(enable) + "\n\"ProxyServer\"=\"" + server + "\"\n"),
              0);
  }
  test::TempDir dir_;
  std::string debug_;
};

TEST_F(ProxySettings, PicksTheEntryForTheScheme) {
  std::string host;
  int port = 0;
  EXPECT_FALSE(GetProxySettings(host, port, "http"));
  EXPECT_EQ(port, -1);
  EXPECT_NE(debug_.find("-> No proxy. Direct connection"), std::string::npos) << debug_;

  // The https entry comes first but is passed over for http; the space between entries shows up as
  // a comma in the log.
  SetProxy(1, "https=secure:443 http=plain:8080");
  EXPECT_TRUE(GetProxySettings(host, port, "http"));
  EXPECT_EQ(host, "plain");
  EXPECT_EQ(port, 8080);
  EXPECT_NE(debug_.find("-> Proxy list  https=secure:443,http=plain:8080"), std::string::npos);
  EXPECT_NE(debug_.find("-> Proxy detected plain:8080"), std::string::npos);

  // An entry without a scheme serves https as well.
  SetProxy(1, "<local>,one:81");
  EXPECT_TRUE(GetProxySettings(host, port, "https"));
  EXPECT_EQ(host, "one") << "the bypass entry is no proxy";
  EXPECT_EQ(port, 81);

  // The parser's exception is caught and logged, and the host left from the previous call is
  // cleared.
  SetProxy(1, "bad:port");
  EXPECT_FALSE(GetProxySettings(host, port, "http"));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, -1);
  EXPECT_NE(debug_.find("-->GetProxySettings - exception "), std::string::npos);

  SetProxy(0, "plain:8080");
  EXPECT_FALSE(GetProxySettings(host, port, "http")) << "switched off";
}

TEST_F(ProxySettings, ConnectionChecksFollowTheMachine) {
  TInternetCheckSettings settings;
  // A loopback port where normally nothing listens, so the check fails without using the network.
  settings.ConnectivityCheckURL = "http://127.0.0.1:1/";
  settings.ConnectivityFallbackURL = "";
  settings.AttemptLimit = std::chrono::milliseconds(1000);
  SetInternetCheckSettings(settings);
  EXPECT_FALSE(IsInternetConnected(""));
  EXPECT_TRUE(IsInternetReachable(1500, true)) << "Windows 7 never pings";
  platform::Machine::current()->update(
      [](platform::MachineState& s) { s.internetConnected = false; });
  EXPECT_FALSE(IsInternetReachable(1500, true));
  // These settings are global and would otherwise carry over into later tests.
  SetInternetCheckSettings({});
}

}  // namespace
}  // namespace nimbrel
