#include "helpers/talvoVisitWebsiteHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/current_machine.h"
#include "platform/process.h"

namespace nimbrel {
namespace {

using V = TtalvoVisitWebsiteHelper;

class VisitWebsiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSystemInfo();
    SetVisitWebsiteSettings({"www.maker.invalid", "search.invalid"});
  }
  void TearDown() override { SetVisitWebsiteSettings({}); }
  //! The command lines logged since the fixture began.
  static std::vector<std::string> Opened() {
    std::vector<std::string> lines;
    for (const auto& entry : platform::readCommandLog()) lines.push_back(entry.commandLine);
    return lines;
  }
  test::CurrentMachine machine_;
};

TEST_F(VisitWebsiteTest, OnlyAbsoluteWebAddressesAreURLs) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case cases[] = {
      {"http://example.invalid/", true},
      {"HTTPS://example.invalid/a?b=c#d", true},
      {"https://example.invalid", true},
      {"http:/example.invalid", false},
      {"http://", false},
      {"http:///etc/passwd", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"javascript:alert(1)", false},
      {"C:\\Windows\\notepad.exe", false},
      {"notepad.exe", false},
      {"", false},
      {"http://a.invalid/ x", false},
      {"http://a.invalid/\r\nx", false},
      {"http://a.invalid\\..\\x", false},
      {" http://a.invalid/", false},
      {"ftp://a.invalid/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWebURL(c.url), c.web) << c.url;
}

TEST_F(VisitWebsiteTest, OpensWebAddressesOnlyThroughTheOpener) {
  EXPECT_TRUE(V::VisitWebSiteEx("https://www.maker.invalid/eula"));
  EXPECT_FALSE(V::VisitWebSiteEx("C:\\Windows\\System32\\cmd.exe"));
  EXPECT_FALSE(V::VisitWebSiteEx("file:///C:/boot.ini"));
  EXPECT_FALSE(V::OpenURLInExplorer("javascript:alert(1)"));
  EXPECT_TRUE(V::OpenURLInExplorer("http://www.maker.invalid/x"));
  auto opened = Opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0].find("https://www.maker.invalid/eula"), std::string::npos);
  EXPECT_NE(opened[1].find("Explorer.exe"), std::string::npos);
  EXPECT_NE(opened[1].find("http://www.maker.invalid/x"), std::string::npos);
}

TEST_F(VisitWebsiteTest, RedirectLinks) {
  EXPECT_EQ(V::GenerateRedirectURL("my page", ""),
            "http://www.maker.invalid/redirect/process.aspx?pg=my%20page");
  EXPECT_EQ(V::GenerateRedirectURL("P", "http://o.invalid/x?y=1"), "http://o.invalid/x?y=1&pg=P");
  std::string url = V::GenerateRedirectURL("P", "prod", "brand", 45000.75, "1.2", "");
  EXPECT_EQ(
      url.rfind("http://www.maker.invalid/redirect/process.aspx?pg=P&p=prod&b=brand&locale=", 0),
      0u)
      << url;
  EXPECT_NE(url.find("&doi=45000&appver=1.2&bits="), std::string::npos) << url;
  EXPECT_NE(url.find("&os="), std::string::npos) << url;
  EXPECT_EQ(V::GetInfectionFoundLink("inf", "x"),
            "http://www.maker.invalid/redirect/process.aspx?pg=0F95937A-16D9-458E-9D0F-"
            "A8198720C7AA&inf=x");
  EXPECT_EQ(V::SearchURL("a&b c"), "http://search.invalid/search?q=a%26b%20c&lr=lang_en");
}

TEST_F(VisitWebsiteTest, FormatURLParameter) {
  EXPECT_EQ(V::FormatURLParameter("http://h/x?pg=1", "pg", "2"), "http://h/x?pg=1");
  EXPECT_EQ(V::FormatURLParameter("http://h/x?PG=1", "pg", "2"), "http://h/x?PG=1");
  EXPECT_EQ(V::FormatURLParameter("http://h/x?pg=1", "b", "2"), "http://h/x?pg=1&b=2");
  EXPECT_EQ(V::FormatURLParameter("http://h/x?pg=1", "b", ""), "http://h/x?pg=1");
  EXPECT_EQ(V::FormatURLParameter("http://h/x", "b", "2"), "http://h/x?b=2");
  EXPECT_EQ(V::FormatURLParameter("", "b", "2"), "");
  EXPECT_EQ(V::FormatURLParameter("&", "b", "2", {"a", "B"}), "&");
  EXPECT_EQ(V::FormatURLParameter("&", "c", "2", {"a", "B"}), "&c=2");
}

TEST_F(VisitWebsiteTest, DefaultBrowserFromTheClassesKey) {
  std::string path;
  TtalvoRegistry reg(true);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("SOFTWARE\\Classes\\HTTP\\shell\\open\\command", true));
  reg.WriteString("", "\"C:\\Program Files\\Browser\\browser.exe\" -- \"%1\"");
  reg.CloseKey();
  EXPECT_TRUE(V::GetDefaultBrowser(path));
  EXPECT_EQ(path, "C:\\Program Files\\Browser\\browser.exe");
}

}  // namespace
}  // namespace nimbrel
