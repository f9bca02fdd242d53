// The Internet Explorer tests on the template machine: the address rule, the zone levels, the
// trusted sites, the start page and the search pages, and what their repairs write.
#include "tools/security/talvoSecurityOptimizerCollections_IE.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "security_machine.h"

namespace nimbrel {
namespace {

using IE = test::SecurityTestsMachine;

// The import texts below start with this line and a blank one, as the .reg format wants.
constexpr const char* kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

TEST(UrlMatches, TheHostMustBeTheDomainOrEndWithDotDomain) {
  struct Case {
    const char* url;
    const char* domain;
    bool matches;
  };
  // Only the host decides, without regard to case, and the scheme may be missing. "evilmsn.com"
  // ends in the right letters but lacks the dot before them. With a port the host part no longer
  // ends in the domain, so ":8080" is refused, and a domain before "@" is not the host at all.
  const Case cases[] = {
      {"http://www.msn.com/", "msn.com", true},
      {"http://msn.com", "msn.com", true},
      {"HTTP://Search.MSN.com/results?q=1", "msn.com", true},
      {"msn.com/start", "msn.com", true},
      {"http://evilmsn.com/", "msn.com", false},               // look-alike host
      {"http://evil.example/www.msn.com/", "msn.com", false},  // the domain in the path
      {"http://www.msn.com:8080/", "msn.com", false},
      {"http://www.msn.com.evil.example/", "msn.com", false},
      {"http://msn.com@evil.example/", "msn.com", false},
      {"", "msn.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlMatches(c.url, c.domain), c.matches);
  }
}

TEST_F(IE, ZoneLevelsAgainstTheRecommendedOnes) {
  struct Case {
    const char* name;
    const char* values;  // .reg lines after the headers below
    bool problem;
  };
  const std::string lm =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet "
      "Settings\\Zones\\3]\r\n";
  const std::string cu =
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
      "Settings\\Zones\\3]\r\n";
  const std::string policy =
      "[HKEY_LOCAL_MACHINE\\Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet "
      "Settings]\r\n\"Security_HKLM_only\"=dword:00000001\r\n";
  // The levels are compared as numbers: 0x10500 is below 0x11000 and is a finding, 0x12000 is
  // above it and is not. A custom level of 0 is below any recommendation. If either value is
  // missing or a string, there is nothing to compare and no finding, even for "69632", which is
  // 0x11000 in decimal. With the policy set, HKLM's 0x12000 is used and HKCU's weaker 0x10000 is
  // passed over.
  const Case cases[] = {
      {"weaker", "{lm}\"RecommendedLevel\"=dword:00011000\r\n{cu}\"CurrentLevel\"=dword:00010500",
       true},
      {"stricter", "{lm}\"RecommendedLevel\"=dword:00011000\r\n{cu}\"CurrentLevel\"=dword:00012000",
       false},
      {"equal", "{lm}\"RecommendedLevel\"=dword:00011000\r\n{cu}\"CurrentLevel\"=dword:00011000",
       false},
      {"custom", "{lm}\"RecommendedLevel\"=dword:00011000\r\n{cu}\"CurrentLevel\"=dword:00000000",
       true},
      {"no recommendation", "{cu}\"CurrentLevel\"=dword:00000000", false},
      {"no current level", "{lm}\"RecommendedLevel\"=dword:00011000", false},
      {"policy: HKLM's level counts",
       "{lm}\"RecommendedLevel\"=dword:00011000\r\n\"CurrentLevel\"=dword:00012000\r\n"
       "{cu}\"CurrentLevel\"=dword:00010000\r\n{policy}",
       false},
      {"a string level reads as missing",
       "{lm}\"RecommendedLevel\"=\"69632\"\r\n{cu}\"CurrentLevel\"=dword:00000000", false},
      {"a string current level reads as missing",
       "{lm}\"RecommendedLevel\"=dword:00011000\r\n{cu}\"CurrentLevel\"=\"0\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one registry, so the keys are deleted first. Otherwise a level or the policy
    // from an earlier case would still count in the "missing" ones.
    Import(
        std::string(kHeader) +
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet "
        "Settings\\Zones\\3]\r\n[-HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion"
        "\\Internet Settings\\Zones\\3]\r\n[-HKEY_LOCAL_MACHINE\\Software\\Policies\\Microsoft"
        "\\Windows\\CurrentVersion\\Internet Settings]\r\n");
    std::string text = c.values;
    // Each tag becomes a line break and its key header, which keeps the table short. Values after
    // a tag belong to that key until the next one, so the policy case gives two values under a
    // single {lm}.
    for (auto [tag, header] : {std::pair<std::string, std::string>{"{policy}", "\r\n" + policy},
                               {"{lm}", "\r\n" + lm},
                               {"{cu}", "\r\n" + cu}}) {
      // The search goes on behind the inserted header, so replaced text is not looked at again.
      for (size_t at = text.find(tag); at != std::string::npos;
           at = text.find(tag, at + header.size()))
        text.replace(at, tag.size(), header);
    }
    Import(std::string(kHeader) + text + "\r\n");
    auto& zone = Make<TtalvoSecurityHoleTest_IESecurityZone_Internet>();
    // Only gives null when there is no finding, and that is the expected result for the cases
    // marked false.
    auto* item = Only<TtalvoSecurityProblemItem_IESecurityZone>(zone);
    EXPECT_EQ(item != nullptr, c.problem);
    if (item == nullptr) continue;
    EXPECT_EQ(item->GetProblemName(),
              "Web content zone Internet is not set to the default security level");
    EXPECT_EQ(item->RepairStatus, TSecurityRepairStatus::rsNotRepairable);
    EXPECT_FALSE(item->GetCheckVisible());
    // The test keeps a pointer to its finding as the current suggestion. It has to be set anew by
    // each run, as the next test shows for an ignored zone.
    EXPECT_EQ(zone.SuggestionItem, item);
  }
}

TEST_F(IE, AZoneSuggestionOpensTheSecurityPageAndIsIgnoredByItsZone) {
  // 0x10000 is below the recommended 0x11500, so the run yields a suggestion to click on.
  Import(std::string(kHeader) +
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet "
         "Settings\\Zones\\3]\r\n\"RecommendedLevel\"=dword:00011500\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
         "Settings\\Zones\\3]\r\n\"CurrentLevel\"=dword:00010000\r\n");
  auto& zone = Make<TtalvoSecurityHoleTest_IESecurityZone_Internet>();
  auto* item = Only<TtalvoSecurityProblemItem_IESecurityZone>(zone);
  ASSERT_NE(item, nullptr);
  // The click starts a program, and the command log records it. The last entry is the one that
  // belongs to this click.
  item->DoOnSuggestionClick();
  const auto log = platform::readCommandLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().commandLine, "rundll32.exe shell32.dll,Control_RunDLL Inetcpl.cpl,,1");
  EXPECT_EQ(log.back().note, "");

  // Zone 3 is the value name under the kind's key, so ignoring this zone says nothing about
  // others.
  item->SetIgnoredPermanently(true);
  EXPECT_EQ(UserFlag("\\Ignore\\IESecurityZone", "3"), 1u);
  EXPECT_EQ(UserFlag("\\IgnoreSession\\IESecurityZone", "3"), 1u);
  // On this run the finding goes to the ignored list instead of the problem list, and the
  // suggestion pointer is reset rather than left on the old item.
  Run(zone);
  EXPECT_EQ(problems_.Count(), 0);
  EXPECT_EQ(ignored_.Count(), 1);
  EXPECT_EQ(zone.SuggestionItem, nullptr) << "an ignored zone is no suggestion";
}

TEST_F(IE, TrustedSitesAreProtocolValuesTwoBelowASubdomain) {
  // Four values, of which one counts. The http value sits under the domain itself, one level too
  // high; below www, http has the zone number 1, and ftp holds "2" as a string and not as a
  // number.
  Import(std::string(kHeader) +
         "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
         "Settings\\ZoneMap\\Domains\\toolbar.example]\r\n\"http\"=dword:00000002\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
         "Settings\\ZoneMap\\Domains\\toolbar.example\\www]\r\n\"https\"=dword:00000002\r\n"
         "\"http\"=dword:00000001\r\n\"ftp\"=\"2\"\r\n");
  auto& sites = Make<TtalvoSecurityHoleTest_IETrustedSites>();
  auto* site = Only<TtalvoSecurityProblemItem_IETrustedSite>(sites);
  ASSERT_NE(site, nullptr) << "https; not the value under the domain, Local Intranet or a string";
  EXPECT_EQ(site->GetProblemName(),
            "Trusted Site: \"https://www.toolbar.example\" is a Trusted Site");
  // Domain and subdomain are both part of the kind key, so a site is ignored by itself and not
  // together with the whole domain.
  EXPECT_EQ(site->KindKey(), "IETrustedSite\\toolbar.example\\www");
  // The repair removes the one value named after the protocol. The key stays, because other
  // protocols may have their values in it.
  sites.RepairProblem(site);
  EXPECT_EQ(site->RepairStatus, TSecurityRepairStatus::rsRepaired);
  EXPECT_FALSE(RawValue(HKEY_CURRENT_USER, site->Key, "https"));
  EXPECT_TRUE(Dword(HKEY_CURRENT_USER, site->Key, "http")) << "the others stay";
  EXPECT_TRUE(Run(sites).empty());

  // Deletes the whole branch, so the run has to cope with a key that cannot be opened and still
  // report nothing.
  Import(std::string(kHeader) +
         "[-HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
         "Settings\\ZoneMap\\Domains]\r\n");
  EXPECT_TRUE(Run(sites).empty()) << "no Domains key";
}

TEST_F(IE, StartPages) {
  struct Case {
    const char* user;     // nullptr: no HKCU value; "dword": a value of another type
    const char* machine;  // nullptr: no HKLM value
    const char* found;    // nullptr: a default
  };
  // A string in HKCU settles the matter, even when HKLM holds a foreign address, as in the third
  // row. HKLM is read when HKCU has no value or one of another type. No address at all is a
  // finding too, with an empty text. Found addresses are in lower case: "Toolbar.example" comes
  // back as "toolbar.example".
  const Case cases[] = {
      {"about:blank", nullptr, nullptr},
      {"RES://shdoclc.dll/hardadmin.htm", nullptr, nullptr},
      {"http://www.MSN.com/", "http://toolbar.example/", nullptr},
      {"http://www.nimbrel.invalid", nullptr, nullptr},
      {"http://toolbar.example/www.msn.com/", nullptr, "http://toolbar.example/www.msn.com/"},
      {"http://www.msn.com.toolbar.example/", nullptr, "http://www.msn.com.toolbar.example/"},
      {nullptr, "http://Toolbar.example/home", "http://toolbar.example/home"},
      {"dword", "http://toolbar.example/home", "http://toolbar.example/home"},
      {nullptr, nullptr, ""},
      {"", nullptr, ""},
  };
  // A null text adds no line, so the key is created without the value, which differs from an empty
  // string stored in it.
  auto value = [](const char* text) -> std::string {
    if (text == nullptr) return {};
    if (std::string_view(text) == "dword") return "\"Start Page\"=dword:00000001\r\n";
    return "\"Start Page\"=\"" + std::string(text) + "\"\r\n";
  };
  auto& test = Make<TtalvoSecurityHoleTest_IEStartPage>();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "-") + " / " + (c.machine ? c.machine : "-"));
    // Both keys are removed and built again for each case, since the same registry and test object
    // serve the whole table. Wow6432Node is where 64-bit Windows keeps the HKLM software keys of
    // 32-bit programs.
    Import(
        std::string(kHeader) +
        "[-HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Main]\r\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Internet Explorer\\Main]\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Main]\r\n" +
        value(c.user) +
        "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Internet Explorer\\Main]\r\n" +
        value(c.machine));
    auto* item = Only<TtalvoSecurityProblemItem_IEStartPage>(test);
    // Stops the test on a mismatch, since the lines below would follow a null pointer or compare
    // with a null text.
    ASSERT_EQ(item != nullptr, c.found != nullptr);
    if (item == nullptr) continue;
    EXPECT_EQ(item->StartPageURL, c.found);
    EXPECT_EQ(item->GetProblemName(),
              "Home page is not set to default (\"" + std::string(c.found) + "\")");
  }

  // This part works on the registry left by the last row of the table, an empty HKCU address. A
  // row added at the end has to be a finding as well, or there is nothing to repair here.
  auto* item = Only<TtalvoSecurityProblemItem_IEStartPage>(test);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetRepairDesc(), "Reset home page to \"http://www.msn.com/\"");
  test.RepairProblem(item);
  EXPECT_EQ(item->RepairStatus, TSecurityRepairStatus::rsRepaired);
  auto written = RawValue(HKEY_CURRENT_USER, kIEMainKey, "Start Page");
  ASSERT_TRUE(written);
  // The start page is written as an expandable string, unlike the search page further down, which
  // becomes a plain one.
  EXPECT_EQ(written->type, platform::regtype::ExpandSz);
  EXPECT_EQ(written->data, platform::utf8ToUtf16le("http://www.msn.com/") + std::string(2, '\0'))
      << "with its terminating zero";
  EXPECT_EQ(Only<TtalvoSecurityProblemItem_IEStartPage>(test), nullptr)
      << "the reset address is a default";
}

TEST_F(IE, SearchPages) {
  // Four addresses and three findings: Default_Search_URL is on microsoft.com and counts as a
  // default. The blanks around {AAAA} in DefaultScope must be dropped, or the key of that name
  // would not be found.
  Import(std::string(kHeader) +
         "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer\\Main]\r\n"
         "\"Search Page\"=\"http://toolbar.example/machine\"\r\n"
         "\"Default_Search_URL\"=\"http://www.microsoft.com/isapi/redir.dll\"\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer\\Search]\r\n"
         "\"SearchAssistant\"=\"http://toolbar.example/assist\"\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\SearchScopes]\r\n"
         "\"DefaultScope\"=\" {AAAA} \"\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\SearchScopes\\{AAAA}]\r\n"
         "\"URL\"=\"http://toolbar.example/q={searchTerms}\"\r\n");
  auto& test = Make<TtalvoSecurityHoleTest_IESearchPage>();
  auto found = Run(test);
  ASSERT_EQ(found.size(), 3u);
  std::vector<std::string> names;
  for (auto* f : found) names.push_back(f->GetProblemName());
  EXPECT_EQ(
      names,
      (std::vector<std::string>{
          "Search Button page is not set to default (\"http://toolbar.example/machine\")",
          "Search Assitant page is not set to default (\"http://toolbar.example/assist\")",
          "Search Provider is not set to default (\"http://toolbar.example/q={searchTerms}\")"}));
  // The order of the findings is fixed: search button first, then assistant, then provider. The
  // indexes 0 and 2 used here depend on it.
  auto* button = dynamic_cast<TtalvoSecurityProblemItem_IESearchPage*>(found[0]);
  EXPECT_EQ(button->RootKey, HKEY_LOCAL_MACHINE) << "only HKLM holds it";
  EXPECT_EQ(button->GetRepairDesc(),
            "Reset Search Button page to "
            "\"http://www.microsoft.com/isapi/redir.dll?prd=ie&ar=iesearch\"");

  // A stored provider loses its display name and scope flag.
  auto* provider = dynamic_cast<TtalvoSecurityProblemItem_IESearchPage*>(found[2]);
  ASSERT_TRUE(provider->IsInSearchScopes);
  // Goes through the stored text and back. The root and key survive, which is enough to find the
  // registry place again, while the two fields checked last fall back to their defaults.
  TtalvoSecurityProblemItems reloaded;
  auto* copy = reloaded.AddEx<TtalvoSecurityProblemItem_IESearchPage>();
  ASSERT_TRUE(ReadTestSpecificInfo(*copy, TestSpecificInfoText(*provider)));
  EXPECT_EQ(copy->RootKey, HKEY_CURRENT_USER);
  EXPECT_EQ(copy->Key, provider->Key);
  EXPECT_FALSE(copy->IsInSearchScopes);
  EXPECT_EQ(copy->DisplayName, "");

  // The provider's repair makes the default scope (with its address and name) the default.
  test.RepairProblem(provider);
  EXPECT_EQ(provider->RepairStatus, TSecurityRepairStatus::rsRepaired);
  const std::string scope =
      std::string(kIESearchScopesKey) + "\\" + std::string(kDefaultSearchScope);
  EXPECT_EQ(RegText(HKEY_CURRENT_USER, scope, "URL"),
            "http://search.live.com/results.aspx?q={searchTerms}&src={referrer:source?}");
  EXPECT_EQ(RegText(HKEY_CURRENT_USER, scope, "DisplayName"), "@ieframe.dll,-12512");
  EXPECT_EQ(RegText(HKEY_CURRENT_USER, kIESearchScopesKey, "DefaultScope"), kDefaultSearchScope);

  // With the scope there, only DefaultScope is written.
  Import(std::string(kHeader) + "[HKEY_CURRENT_USER\\" + scope + "]\r\n\"URL\"=\"kept\"\r\n\r\n" +
         "[HKEY_CURRENT_USER\\" + std::string(kIESearchScopesKey) +
         "]\r\n\"DefaultScope\"=\"{AAAA}\"\r\n");
  provider->RepairStatus = TSecurityRepairStatus::rsNone;
  test.RepairProblem(provider);
  EXPECT_EQ(RegText(HKEY_CURRENT_USER, scope, "URL"), "kept");
  EXPECT_EQ(RegText(HKEY_CURRENT_USER, kIESearchScopesKey, "DefaultScope"), kDefaultSearchScope);

  // The button finding carries HKEY_LOCAL_MACHINE as its root, so the repair writes there, where
  // the value was found, and not to HKCU.
  test.RepairProblem(button);
  auto written = RawValue(HKEY_LOCAL_MACHINE, kIEMainKey, "Search Page");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->type, platform::regtype::Sz);
  EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, kIEMainKey, "Search Page"),
            "http://www.microsoft.com/isapi/redir.dll?prd=ie&ar=iesearch");

  // When HKCU holds the button's page, HKLM's is not looked at.
  Import(std::string(kHeader) +
         "[HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Main]\r\n"
         "\"Search Page\"=\"http://www.msn.com/search\"\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Internet Explorer\\Main]\r\n"
         "\"Search Page\"=\"http://toolbar.example/machine\"\r\n");
  found = Run(test);
  // The assistant page was never repaired and may still be reported, so the loop looks for the
  // button's value name instead of expecting an empty result. The cast needs no null check as long
  // as this test yields findings of this one kind.
  for (auto* f : found)
    EXPECT_NE(dynamic_cast<TtalvoSecurityProblemItem_IESearchPage*>(f)->ValueName, "Search Page");
}

}  // namespace
}  // namespace nimbrel
