/*
 * Checks Internet Explorer settings held in the registry, files a finding for each one that
 * departs from what is expected, and repairs the findings that have a repair. A test's PerformTest
 * reads the registry, asks AddProblem for an item of the matching kind and fills that item's
 * fields. RepairProblem later works from those fields alone, so whatever the scan leaves in them
 * decides which key and value are written or deleted. Zone findings differ: they are suggestions,
 * and a click opens a Windows settings page instead of changing the registry. Items also extend
 * the base class's copy, hash, and XML save and load with their own fields, so a new field has to
 * be considered in each of those places.
 */
#include "tools/security/talvoSecurityOptimizerCollections_IE.h"

#include <charconv>

#include "helpers/talvoFileTools.h"
#include "helpers/talvoRegistryTools.h"
#include "helpers/talvoSystemInfo.h"
#include "platform/process.h"
#include "platform/text.h"

namespace nimbrel {

namespace {

// These are the Windows registry type numbers for REG_SZ and REG_EXPAND_SZ. They go to the change
// tool together with the data: search page repairs write the first, the start page repair the
// second.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
// Zone number that a protocol value under ZoneMap\Domains must hold to be reported. It is the same
// number the Trusted Sites zone test passes to SetZone.
constexpr int32_t kTrustedSitesZone = 2;

bool MatchesAny(std::string_view url, const std::vector<std::string>& domains) {
  for (const std::string& domain : domains)
    if (UrlMatches(url, domain)) return true;
  return false;
}

}  // namespace

bool UrlMatches(std::string_view url, std::string_view domain) {
  // Without this check an empty domain entry would equal the empty host of an empty address and
  // make it count as a default.
  if (domain.empty()) return false;
  const std::string address = platform::toLowerAscii(url);
  const std::string wanted = platform::toLowerAscii(domain);
  const size_t slashes = address.find("//");
  const size_t start = slashes == std::string::npos ? 0 : slashes + 2;
  const size_t end = address.find('/', start);
  // The host is a view into address, so address must stay alive and unchanged until the
  // comparisons are done. With no closing "/" the length is npos and the view runs to the end of
  // the text.
  const std::string_view host =
      std::string_view(address).substr(start, end == std::string::npos ? end : end - start);
  if (host == wanted) return true;
  // The size test has to come first: it guarantees at least one character before the suffix, so
  // the unsigned index below cannot wrap. The dot test is what turns away "evilmsn.com", which
  // also ends with "msn.com".
  return host.size() > wanted.size() && host.ends_with(wanted) &&
         host[host.size() - wanted.size() - 1] == '.';
}

// The two fixed addresses are compared exactly, so the caller must pass lower-case text, as the
// start page test does. An empty address is not a default, because its empty host equals no
// non-empty domain.
bool IsDefaultStartPage(std::string_view url) {
  if (url == "about:blank" || url == "res://shdoclc.dll/hardadmin.htm") return true;
  return MatchesAny(url, SecurityOptimizerSettings().StartPageDomains);
}

// No lower-casing is needed beforehand, since this relies on UrlMatches alone, which folds case
// itself.
bool IsDefaultSearchPage(std::string_view url) {
  return MatchesAny(url, SecurityOptimizerSettings().SearchPageDomains);
}

// ==== Zones
// =======================================================================================

TtalvoSecurityProblemItem_IESecurityZone::TtalvoSecurityProblemItem_IESecurityZone(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem_Suggestion(collection) {
  HelpContextID = 257;
  ProblemName = "Web content zone is not set to the default security level";
  ThreatDesc =
      "Setting Web content zones to the default security level reduces the chance of "
      "downloading harmful software";
  SetThreatLevel(4);
  RepairDesc = "Set Web content zone to default security level";
}

// The zone fields are copied only when SameKind yields an item of this class; for another source
// only the base part is assigned.
void TtalvoSecurityProblemItem_IESecurityZone::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem_Suggestion::Assign(source);
  if (const auto* other = SameKind<TtalvoSecurityProblemItem_IESecurityZone>(source, *this)) {
    ZoneID = other->ZoneID;
    ZoneName = other->ZoneName;
  }
}

std::string TtalvoSecurityProblemItem_IESecurityZone::GetProblemName() {
  return "Web content zone " + ZoneName + " is not set to the default security level";
}

std::string TtalvoSecurityProblemItem_IESecurityZone::GetRepairDesc() {
  return "Set Web content zone " + ZoneName + " to the default security level";
}

// The digest starts from the hash of TtalvoSecurityProblemItem, named explicitly, and not from
// that of the direct base class. Adding, dropping or reordering the parts gives existing findings
// a different hash.
std::string TtalvoSecurityProblemItem_IESecurityZone::GetHash() {
  return DigestText(TtalvoSecurityProblemItem::GetHash() + std::to_string(ZoneID) + ZoneName);
}

void TtalvoSecurityProblemItem_IESecurityZone::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem_Suggestion::SaveTestSpecificData(node);
  AddChildText(node, "ZoneID", std::to_string(ZoneID));
  AddChildText(node, "ZoneName", ZoneName);
}

// The element names must stay equal to those in SaveTestSpecificData, or saved findings lose their
// zone when read back.
void TtalvoSecurityProblemItem_IESecurityZone::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem_Suggestion::LoadTestSpecificData(node);
  ReadChildInteger(node, "ZoneID", ZoneID);
  ReadChildText(node, "ZoneName", ZoneName);
}

void TtalvoSecurityProblemItem_IESecurityZone::DoOnSuggestionClick() {
  platform::ProcessOptions options;
  options.showMode = platform::showmode::Restore;
  platform::Process::start({}, "rundll32.exe shell32.dll,Control_RunDLL Inetcpl.cpl,,1", options);
}

TtalvoSecurityHoleTest_IESecurityZone::TtalvoSecurityHoleTest_IESecurityZone(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Web Content Zone Security Settings";
  TestDesc = "Test to determine if Web content zone is set to the default security level";
  HelpContextID = 257;
}

// The derived constructors call this to turn the general test into the test of one zone. It must
// run before PerformTest, LoadSettings or SaveSettings, because ZoneID forms both the registry key
// that is read and the name of the stored setting. The texts are built from ZoneFriendlyName, as
// friendlyName has already been moved from.
void TtalvoSecurityHoleTest_IESecurityZone::SetZone(int32_t zoneId, std::string friendlyName) {
  ZoneID = zoneId;
  ZoneFriendlyName = std::move(friendlyName);
  TestName = "Web Content Zone Security Settings - " + ZoneFriendlyName;
  TestDesc = "Test to determine if " + ZoneFriendlyName +
             " Web content zone is set to the default security level";
}

void TtalvoSecurityHoleTest_IESecurityZone::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  TtalvoRegistry reg(KEY_READ, true);
  const std::string zoneKey = std::string(kInternetZonesKey) + std::to_string(ZoneID);

  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // Zero stands for "no recommendation": a missing key or an unreadable value leaves it, and the
  // check for at least 1 further down then skips the comparison.
  int32_t recommended = 0;
  if (reg.OpenKeyReadOnly(zoneKey))
    recommended = ReadDwordValue(reg, "RecommendedLevel").value_or(0);

  // The policy is read while the reader still points at HKLM, so this block must stay ahead of the
  // next SetRootKey. An absent policy value is an empty optional, which does not equal 1, so the
  // user's own hive remains the source.
  HKEY currentRoot = HKEY_CURRENT_USER;
  if (reg.OpenKeyReadOnly(
          "\\Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings") &&
      ReadDwordValue(reg, "Security_HKLM_only") == 1)
    currentRoot = HKEY_LOCAL_MACHINE;

  reg.SetRootKey(currentRoot);
  if (recommended >= 1 && reg.OpenKeyReadOnly(zoneKey)) {
    const std::optional<int32_t> current = ReadDwordValue(reg, "CurrentLevel");
    // A higher number means a stricter level. With 69632 recommended, a current level of 65536 is
    // filed, while 69632 or 73728 is not. A missing current level files nothing.
    if (current && recommended > *current) {
      // The ignored state is looked up with the same kind key and id that AddProblem receives. An
      // ignored zone still gets its item, but it does not become the test's SuggestionItem.
      const bool ignored = IsProblemIgnored(TtalvoSecurityProblemItem_IESecurityZone::kKindKey,
                                            std::to_string(ZoneID));
      auto* item = AddProblem<TtalvoSecurityProblemItem_IESecurityZone>(
          TtalvoSecurityProblemItem_IESecurityZone::kKindKey, std::to_string(ZoneID));
      if (!ignored) SuggestionItem = item;
      // KindId() is computed from ZoneID, so until this assignment the item would report "0" and
      // not the id handed to AddProblem.
      item->ZoneID = ZoneID;
      item->ZoneName = ZoneFriendlyName;
    }
  }
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

// Include is set to the default first, so a missing key or value needs no branch of its own. A
// registry exception while reading also ends in the default and does not reach the caller. Each
// zone has its own value in the shared key; the Internet zone, for example, uses the one named
// "3".
void TtalvoSecurityHoleTest_IESecurityZone::LoadSettings(const std::string& key) {
  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  Include = DefInclude;
  const std::string name = std::to_string(ZoneID);
  try {
    if (reg.OpenKey(IncludeTrailingBackslashW(key) + "IESecurityZone", false) &&
        reg.ValueExists(name))
      Include = reg.ReadBool(name);
  } catch (const ERegistryException&) {
    Include = DefInclude;
  }
}

void TtalvoSecurityHoleTest_IESecurityZone::SaveSettings(const std::string& key) {
  WriteRegistryBool(key + "\\IESecurityZone", std::to_string(ZoneID), Include, false,
                    HKEY_CURRENT_USER);
}

// The number given to SetZone is the one Windows uses for the zone, and it is appended to
// kInternetZonesKey. Here 3 makes the test read "...\Zones\3"; the three classes below differ only
// in number and name.
TtalvoSecurityHoleTest_IESecurityZone_Internet::TtalvoSecurityHoleTest_IESecurityZone_Internet(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest_IESecurityZone(problems, ignored) {
  SetZone(3, "Internet");
}
TtalvoSecurityHoleTest_IESecurityZone_LocalIntranet::
    TtalvoSecurityHoleTest_IESecurityZone_LocalIntranet(TtalvoSecurityProblemItems* problems,
                                                        TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest_IESecurityZone(problems, ignored) {
  SetZone(1, "Local Intranet");
}
TtalvoSecurityHoleTest_IESecurityZone_TrustedSites::
    TtalvoSecurityHoleTest_IESecurityZone_TrustedSites(TtalvoSecurityProblemItems* problems,
                                                       TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest_IESecurityZone(problems, ignored) {
  SetZone(2, "Trusted Sites");
}
TtalvoSecurityHoleTest_IESecurityZone_RestrictedSites::
    TtalvoSecurityHoleTest_IESecurityZone_RestrictedSites(TtalvoSecurityProblemItems* problems,
                                                          TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest_IESecurityZone(problems, ignored) {
  SetZone(4, "Restricted Sites");
}

// ==== Trusted sites
// ===============================================================================

TtalvoSecurityProblemItem_IETrustedSite::TtalvoSecurityProblemItem_IETrustedSite(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  HelpContextID = 250;
  ProblemName = "Trusted Site";
  ThreatDesc =
      "Trusted Sites are allowed to perform several high-security operations in Internet "
      "Explorer, making it possible for the trusted web site to gather information or install "
      "software on your computer";
  SetThreatLevel(3);
  RepairDesc = "Remove from Trusted Sites";
}

void TtalvoSecurityProblemItem_IETrustedSite::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem::Assign(source);
  if (const auto* other = SameKind<TtalvoSecurityProblemItem_IETrustedSite>(source, *this)) {
    Key = other->Key;
    ProblemKey = other->ProblemKey;
    ValueName = other->ValueName;
    TrustedURL = other->TrustedURL;
  }
}

std::string TtalvoSecurityProblemItem_IETrustedSite::GetProblemName() {
  return "Trusted Site: \"" + TrustedURL + "\" is a Trusted Site";
}

std::string TtalvoSecurityProblemItem_IETrustedSite::GetHash() {
  return DigestText(TtalvoSecurityProblemItem::GetHash() + Key + ProblemKey + ValueName +
                    TrustedURL);
}

// TrustedURL only breaks ties left by the base order. An item of another class compares as equal
// at this point, since it has no address to compare.
int32_t TtalvoSecurityProblemItem_IETrustedSite::DoCompare(TtalvoItemFound& with, int32_t column) {
  const int32_t base = TtalvoSecurityProblemItem::DoCompare(with, column);
  if (base != 0) return base;
  const auto* other = dynamic_cast<const TtalvoSecurityProblemItem_IETrustedSite*>(&with);
  return other != nullptr ? platform::icompare(TrustedURL, other->TrustedURL) : 0;
}

void TtalvoSecurityProblemItem_IETrustedSite::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::SaveTestSpecificData(node);
  AddChildText(node, "Key", Key);
  AddChildText(node, "ProblemKey", ProblemKey);
  AddChildText(node, "ValueName", ValueName);
  AddChildText(node, "TrustedURL", TrustedURL);
}

// ProblemKey has to survive the round trip because KindKey() returns it; unlike the other kinds
// here, this one has no constant key.
void TtalvoSecurityProblemItem_IETrustedSite::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::LoadTestSpecificData(node);
  ReadChildText(node, "Key", Key);
  ReadChildText(node, "ProblemKey", ProblemKey);
  ReadChildText(node, "ValueName", ValueName);
  ReadChildText(node, "TrustedURL", TrustedURL);
}

TtalvoSecurityHoleTest_IETrustedSites::TtalvoSecurityHoleTest_IETrustedSites(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Trusted Sites";
  TestDesc = "Test to determine if any web sites are being trusted in Internet Explorer";
  HelpContextID = 250;
}

void TtalvoSecurityHoleTest_IETrustedSites::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  std::vector<std::string> domains;
  // When the domains key cannot be opened the list stays empty, the loop does not run and the test
  // completes without findings.
  if (reg.OpenKey(kZoneMapDomainsKey, false)) reg.GetKeyNames(domains);
  const auto count = static_cast<int32_t>(domains.size());
  for (int32_t i = 0; i < count; ++i) {
    // The index is measured against count - 1 so that the last domain reports the end: five
    // domains run from 0 to 4 out of 4.
    DoTestProgress(i, count - 1, {});
    const std::string& domain = domains[static_cast<size_t>(i)];
    const std::string domainKey = std::string(kZoneMapDomainsKey) + "\\" + domain;
    std::vector<std::string> subdomains;
    // One reader moves from key to key, so the subdomain names are collected into a list before
    // the inner loop opens the site keys. A key that fails to open is skipped and the scan goes
    // on.
    if (!reg.OpenKey(domainKey, false)) continue;
    reg.GetKeyNames(subdomains);
    for (const std::string& subdomain : subdomains) {
      const std::string siteKey = domainKey + "\\" + subdomain;
      if (!reg.OpenKey(siteKey, false)) continue;
      std::vector<std::string> protocols;
      reg.GetValueNames(protocols);
      for (const std::string& protocol : protocols) {
        // An empty optional also differs from the zone number, so values that cannot be read as a
        // number are passed over along with sites mapped to other zones.
        if (ReadDwordValue(reg, protocol) != kTrustedSitesZone) continue;
        const std::string problemKey = "IETrustedSite\\" + domain + "\\" + subdomain;
        auto* item = AddProblem<TtalvoSecurityProblemItem_IETrustedSite>(problemKey, protocol);
        item->Key = siteKey;
        item->ValueName = protocol;
        item->TrustedURL = protocol + "://" + subdomain + "." + domain;
        // This must be the same text that was given to AddProblem, because the item's KindKey()
        // returns it.
        item->ProblemKey = problemKey;
      }
    }
  }
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

// The cast also turns away a null pointer and items of other kinds. Only the one protocol value is
// deleted, so another protocol trusted for the same site keeps its value and its own finding. The
// status becomes repaired only when the deletion reports success; otherwise this step leaves it
// alone.
void TtalvoSecurityHoleTest_IETrustedSites::RepairProblem(TtalvoSecurityProblemItem* problem) {
  auto* site = dynamic_cast<TtalvoSecurityProblemItem_IETrustedSite*>(problem);
  if (site == nullptr) return;
  RunRepair(site, [&] {
    PointChangeTool();
    if (ProgramSettings().ChangeTool().DeleteRegistryValue(HKEY_CURRENT_USER, site->Key,
                                                           site->ValueName, false))
      site->RepairStatus = TSecurityRepairStatus::rsRepaired;
  });
}

// ==== Start page
// ==================================================================================

TtalvoSecurityProblemItem_IEStartPage::TtalvoSecurityProblemItem_IEStartPage(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  HelpContextID = 245;
  ThreatDesc =
      "Your Internet Explorer home page may have been hijacked by a virus or other malicious "
      "application";
  SetThreatLevel(3);
  // The reset address is fixed when the item is created. Assign and LoadTestSpecificData can
  // replace it, and the repair writes the item's copy without consulting the settings again.
  NewStartPageURL = SecurityOptimizerSettings().StartPageResetURL;
}

void TtalvoSecurityProblemItem_IEStartPage::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem::Assign(source);
  if (const auto* other = SameKind<TtalvoSecurityProblemItem_IEStartPage>(source, *this)) {
    StartPageURL = other->StartPageURL;
    NewStartPageURL = other->NewStartPageURL;
  }
}

std::string TtalvoSecurityProblemItem_IEStartPage::GetProblemName() {
  return "Home page is not set to default (\"" + StartPageURL + "\")";
}

std::string TtalvoSecurityProblemItem_IEStartPage::GetRepairDesc() {
  return "Reset home page to \"" + NewStartPageURL + "\"";
}

std::string TtalvoSecurityProblemItem_IEStartPage::GetHash() {
  return DigestText(TtalvoSecurityProblemItem::GetHash() + StartPageURL + NewStartPageURL);
}

void TtalvoSecurityProblemItem_IEStartPage::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::SaveTestSpecificData(node);
  AddChildText(node, "StartPageURL", StartPageURL);
  AddChildText(node, "NewStartPageURL", NewStartPageURL);
}

void TtalvoSecurityProblemItem_IEStartPage::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::LoadTestSpecificData(node);
  ReadChildText(node, "StartPageURL", StartPageURL);
  ReadChildText(node, "NewStartPageURL", NewStartPageURL);
}

TtalvoSecurityHoleTest_IEStartPage::TtalvoSecurityHoleTest_IEStartPage(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Default Home Page";
  TestDesc = "Test to determine if Internet Explorer home page is set to default";
  HelpContextID = 246;
  DefInclude = false;
  QuickTest = false;
}

// The user's hive is asked first, and the first one that yields a string wins, even if that string
// is empty. The machine hive therefore counts only when the user has no such value.
void TtalvoSecurityHoleTest_IEStartPage::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  std::optional<std::string> page;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    TtalvoRegistry reg(KEY_ALL_ACCESS, false);
    reg.SetRootKey(root);
    if (reg.OpenKey(kIEMainKey, false)) page = ReadStringValue(reg, "Start Page");
    if (page) break;
  }
  // Lower-casing lets "About:Blank" match the fixed address in IsDefaultStartPage. If neither hive
  // had a value the text is empty, which is not a default, so a finding with an empty address is
  // filed.
  const std::string url = platform::toLowerAscii(page.value_or(std::string()));
  if (!IsDefaultStartPage(url)) {
    auto* item = AddProblem<TtalvoSecurityProblemItem_IEStartPage>(
        TtalvoSecurityProblemItem_IEStartPage::kKindKey, {});
    item->StartPageURL = url;
  }
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

// The write goes to HKCU even when the address came from HKLM. PerformTest looks in HKCU first, so
// the new value takes precedence on the next scan and the machine-wide one is left as it is.
void TtalvoSecurityHoleTest_IEStartPage::RepairProblem(TtalvoSecurityProblemItem* problem) {
  auto* page = dynamic_cast<TtalvoSecurityProblemItem_IEStartPage*>(problem);
  if (page == nullptr) return;
  RunRepair(page, [&] {
    PointChangeTool();
    if (ProgramSettings().ChangeTool().ChangeRegistryValueData(
            HKEY_CURRENT_USER, kIEMainKey, "Start Page", kRegExpandSz,
            SecurityStringData(page->NewStartPageURL), IsWindows64Bit()))
      page->RepairStatus = TSecurityRepairStatus::rsRepaired;
  });
}

// ==== Search pages
// ================================================================================

TtalvoSecurityProblemItem_IESearchPage::TtalvoSecurityProblemItem_IESearchPage(
    TtalvoItemsFound* collection)
    : TtalvoSecurityProblemItem(collection) {
  HelpContextID = 246;
  ProblemName = "Search page is not set to default";
  ThreatDesc = "This search page may have been hijacked by a virus or other malicious application";
  SetThreatLevel(3);
  RepairDesc = "Reset page to default";
}

void TtalvoSecurityProblemItem_IESearchPage::Assign(const TtalvoItemFound& source) {
  TtalvoSecurityProblemItem::Assign(source);
  if (const auto* other = SameKind<TtalvoSecurityProblemItem_IESearchPage>(source, *this)) {
    RootKey = other->RootKey;
    Key = other->Key;
    ValueName = other->ValueName;
    URL = other->URL;
    NewURL = other->NewURL;
    PageDesc = other->PageDesc;
  }
}

std::string TtalvoSecurityProblemItem_IESearchPage::GetProblemName() {
  return PageDesc + " is not set to default (\"" + URL + "\")";
}

std::string TtalvoSecurityProblemItem_IESearchPage::GetRepairDesc() {
  return "Reset " + PageDesc + " to \"" + NewURL + "\"";
}

// RootKey is part of the hash, so the same value name and address found in different hives remain
// distinct findings.
std::string TtalvoSecurityProblemItem_IESearchPage::GetHash() {
  return DigestText(TtalvoSecurityProblemItem::GetHash() + std::to_string(RootKey) + Key +
                    ValueName + URL + NewURL);
}

void TtalvoSecurityProblemItem_IESearchPage::SaveTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::SaveTestSpecificData(node);
  AddChildText(node, "RootKey", std::to_string(RootKey));
  AddChildText(node, "Key", Key);
  AddChildText(node, "ValueName", ValueName);
  AddChildText(node, "URL", URL);
  AddChildText(node, "NewURL", NewURL);
  AddChildText(node, "PageDesc", PageDesc);
}

void TtalvoSecurityProblemItem_IESearchPage::LoadTestSpecificData(pugi::xml_node node) {
  TtalvoSecurityProblemItem::LoadTestSpecificData(node);
  std::string root;
  ReadChildText(node, "RootKey", root);
  uint32_t value = 0;
  // RootKey is parsed as unsigned because root handles such as 2147483649 lie above the int32_t
  // limit. The number is taken only if the whole text is consumed without error: "12x" stops early
  // and "4294967296" overflows, and both leave RootKey as it was.
  const auto [end, ec] = std::from_chars(root.data(), root.data() + root.size(), value);
  if (!root.empty() && ec == std::errc() && end == root.data() + root.size()) RootKey = value;
  ReadChildText(node, "Key", Key);
  ReadChildText(node, "ValueName", ValueName);
  ReadChildText(node, "URL", URL);
  ReadChildText(node, "NewURL", NewURL);
  ReadChildText(node, "PageDesc", PageDesc);
}

TtalvoSecurityHoleTest_IESearchPage::TtalvoSecurityHoleTest_IESearchPage(
    TtalvoSecurityProblemItems* problems, TtalvoSecurityProblemItems* ignored)
    : TtalvoSecurityHoleTest(problems, ignored) {
  TestName = "Default Search Page";
  TestDesc = "Test to determine if Internet Explorer search page is set to default";
  HelpContextID = 246;
  DefInclude = false;
  QuickTest = false;
}

// The result tells whether a string value exists, not whether it is acceptable: a default page and
// a filed finding both return true. PerformTest uses it to decide on falling back to another hive.
bool TtalvoSecurityHoleTest_IESearchPage::CheckSearchValue(
    HKEY root, std::string_view key, std::string_view valueName, bool inSearchScopes,
    std::string_view displayName, std::string_view pageDesc, std::string_view resetURL) {
  TtalvoRegistry reg(KEY_READ, true);
  reg.SetRootKey(root);
  if (!reg.OpenKeyReadOnly(key)) return false;
  const std::optional<std::string> url = ReadStringValue(reg, valueName);
  if (!url) return false;
  if (IsDefaultSearchPage(*url)) return true;
  auto* item = AddProblem<TtalvoSecurityProblemItem_IESearchPage>(
      TtalvoSecurityProblemItem_IESearchPage::kKindKey, valueName);
  // The address is kept in its original letter case, unlike the start page's. Root, key and value
  // name are stored with it so that the repair writes to exactly the place that was read.
  item->URL = *url;
  item->NewURL = std::string(resetURL);
  item->RootKey = root;
  item->Key = std::string(key);
  item->ValueName = std::string(valueName);
  item->PageDesc = std::string(pageDesc);
  item->DisplayName = std::string(displayName);
  item->IsInSearchScopes = inSearchScopes;
  return true;
}

void TtalvoSecurityHoleTest_IESearchPage::PerformTest() {
  SetStatus(TTestStatus::tsTesting);
  DoTestBegin();
  const TSecurityOptimizerSettings& settings = SecurityOptimizerSettings();
  // HKLM is consulted only if HKCU has no "Search Page" string. A user value that is not a default
  // has already been filed and returned true, so at most one finding arises for this value name.
  // The three checks that follow read HKLM alone and do not depend on one another.
  if (!CheckSearchValue(HKEY_CURRENT_USER, kIEMainKey, "Search Page", false, {},
                        "Search Button page", settings.SearchPageResetURL))
    CheckSearchValue(HKEY_LOCAL_MACHINE, kIEMainKey, "Search Page", false, {}, "Search Button page",
                     settings.SearchPageResetURL);
  CheckSearchValue(HKEY_LOCAL_MACHINE, kIEMainKey, "Default_Search_URL", false, {}, "Search page",
                   settings.SearchPageResetURL);
  CheckSearchValue(HKEY_LOCAL_MACHINE, kIESearchKey, "CustomizeSearch", false, {},
                   "Customized Search page", settings.SearchAssistantResetURL);
  CheckSearchValue(HKEY_LOCAL_MACHINE, kIESearchKey, "SearchAssistant", false, {},
                   "Search Assitant page", settings.SearchAssistantResetURL);

  TtalvoRegistry reg(KEY_READ, false);
  reg.SetRootKey(HKEY_CURRENT_USER);
  if (reg.OpenKeyReadOnly(kIESearchScopesKey)) {
    // DefaultScope names a subkey of the search scopes key, and that subkey's "URL" value is what
    // gets checked. A missing or blank name is skipped, since it would leave a path ending in a
    // bare backslash that names no scope.
    const std::string scope(platform::trimText(ReadStringValue(reg, "DefaultScope").value_or("")));
    if (!scope.empty())
      CheckSearchValue(HKEY_CURRENT_USER, std::string(kIESearchScopesKey) + "\\" + scope, "URL",
                       true, "@ieframe.dll,-12512", "Search Provider",
                       settings.SearchProviderResetURL);
  }
  SetStatus(TTestStatus::tsCompleted);
  DoTestEnd();
}

// There are two routes. An ordinary page gets its own value overwritten at the stored root and
// key. A search provider is not edited: "DefaultScope" is pointed at the built-in scope, and the
// scope found by the scan stays in the registry.
void TtalvoSecurityHoleTest_IESearchPage::RepairProblem(TtalvoSecurityProblemItem* problem) {
  auto* page = dynamic_cast<TtalvoSecurityProblemItem_IESearchPage*>(problem);
  if (page == nullptr) return;
  RunRepair(page, [&] {
    PointChangeTool();
    TtalvoChangeToolWrapper& changeTool = ProgramSettings().ChangeTool();
    if (!page->IsInSearchScopes) {
      if (changeTool.ChangeRegistryValueData(page->RootKey, page->Key, page->ValueName, kRegSz,
                                             SecurityStringData(page->NewURL), IsWindows64Bit()))
        page->RepairStatus = TSecurityRepairStatus::rsRepaired;
      // This leaves only the lambda, so control goes back to RunRepair and the provider steps
      // below are skipped.
      return;
    }
    const std::string scopeKey =
        std::string(kIESearchScopesKey) + "\\" + std::string(kDefaultSearchScope);
    // NewURL and DisplayName are used only when the scope has to be created; an existing one keeps
    // its values. If either write fails the lambda returns before "DefaultScope" is changed, so
    // the default is not switched to a half-made scope. A failed "URL" write also means
    // "DisplayName" is not attempted.
    if (!RegistryKeyExists(page->RootKey, scopeKey, false)) {
      if (!changeTool.AddRegistryValue(page->RootKey, scopeKey, "URL", kRegSz,
                                       SecurityStringData(page->NewURL), false) ||
          !changeTool.AddRegistryValue(page->RootKey, scopeKey, "DisplayName", kRegSz,
                                       SecurityStringData(page->DisplayName), false))
        return;
    }
    // This step comes last because it makes the scope take effect, and its success alone marks the
    // finding as repaired.
    if (changeTool.ChangeRegistryValueData(page->RootKey, kIESearchScopesKey, "DefaultScope",
                                           kRegSz, SecurityStringData(kDefaultSearchScope),
                                           IsWindows64Bit()))
      page->RepairStatus = TSecurityRepairStatus::rsRepaired;
  });
}

}  // namespace nimbrel
