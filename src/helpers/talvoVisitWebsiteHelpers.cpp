/*
 * Builds web addresses and hands them to the shell, with a check in front of each launch. A page
 * identifier runs through GenerateRedirectURL, which adds query parameters one by one with
 * FormatURLParameter; the finished text then goes to VisitWebSiteEx, where IsWebURL decides
 * whether shellExecute is reached. Searches take the same way out through SearchURL, while
 * OpenURLInExplorer makes its own check because it launches Explorer itself. The two host names
 * are process-wide state behind a mutex and are read afresh whenever a link needs one, so a change
 * applies to links built afterwards.
 */
#include "helpers/talvoVisitWebsiteHelpers.h"

#include <array>
#include <cmath>
#include <mutex>

#include "helpers/HTMLHomepageHelpers.h"
#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry/tregistry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

constexpr uint32_t kShowNormal = 1;  // SW_SHOWNORMAL

std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
// Hands out the shared object itself, so the caller must hold settingsMutex for as long as it uses
// the reference.
TVisitWebsiteSettings& settings() {
  static TVisitWebsiteSettings s;
  return s;
}

//! The web search language of each UI language, in the language table's order.
constexpr std::array<std::string_view, 16> kSearchLanguages = {
    "lang_en", "lang_fr", "lang_en", "lang_nl", "lang_de",    "lang_es",    "lang_it", "lang_da",
    "lang_no", "lang_pt", "lang_sv", "lang_pt", "lang_zh-CN", "lang_zh-TW", "lang_ja", "lang_ko"};

bool Refuse(std::string_view what, std::string_view url) {
  LogLine(std::string(what) +
          ": not an http or https address, not opened: " + std::string(url.substr(0, 200)));
  return false;
}

}  // namespace

TVisitWebsiteSettings VisitWebsiteSettings() {
  std::lock_guard lock(settingsMutex());
  return settings();
}

void SetVisitWebsiteSettings(TVisitWebsiteSettings value) {
  std::lock_guard lock(settingsMutex());
  settings() = std::move(value);
}

bool IsWebURL(std::string_view url) {
  std::string_view rest;
  std::string lower = platform::toLowerAscii(url.substr(0, 8));
  if (lower.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (lower.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else {
    return false;
  }
  // Bytes from 0x80 up pass this test. Without the cast they would be negative where char is
  // signed and fall under the 0x20 limit.
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  }
  // A host must follow: not empty, not starting with a path, query or fragment.
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#' &&
         rest.front() != '@' && rest.front() != ':';
}

std::string TtalvoVisitWebsiteHelper::RedirectPage() {
  return "http://" + VisitWebsiteSettings().WebSiteHost + "/redirect/process.aspx";
}

std::string TtalvoVisitWebsiteHelper::GenerateRedirectURL(std::string_view pageID,
                                                          std::string_view overrideURL) {
  std::string base = overrideURL.empty() ? RedirectPage() : std::string(overrideURL);
  // The identifier is escaped here because FormatURLParameter appends its value untouched. An
  // overrideURL that already carries pg keeps its own value.
  return FormatURLParameter(base, "pg", URLEscape(pageID));
}

std::string TtalvoVisitWebsiteHelper::GenerateRedirectURL(
    std::string_view pageID, std::string_view prodID, std::string_view brandID,
    TDateTime dateOfInstall, std::string_view appVer, std::string_view overrideURL) {
  // Parameters already in overrideURL win over the ones added here, and empty ones are left out,
  // since FormatURLParameter skips both. prodID, brandID and appVer must come ready for a URL:
  // nothing escapes them here.
  std::string url = GenerateRedirectURL(pageID, overrideURL);
  url = FormatURLParameter(url, "p", prodID);
  url = FormatURLParameter(url, "b", brandID);
  url = FormatURLParameter(url, "locale", CurrentLanguageCode());
  // The fraction of the date is dropped: 45000.75 gives doi=45000.
  url = FormatURLParameter(url, "doi",
                           std::to_string(static_cast<long long>(std::trunc(dateOfInstall))));
  url = FormatURLParameter(url, "appver", appVer);
  url = FormatURLParameter(url, "bits", IsWindows64Bit() ? "64" : "32");
  url = FormatURLParameter(url, "os", std::to_string(static_cast<int>(GetOSVersion())));
  return url;
}

std::string TtalvoVisitWebsiteHelper::FormatURLParameter(std::string_view url,
                                                         std::string_view name,
                                                         std::string_view value) {
  std::string result(url);
  if (value.empty() || url.empty()) return result;
  std::string lowerURL = platform::toLowerAscii(url);
  std::string lowerName = platform::toLowerAscii(name);
  // The leading ? or & and the closing = make this a match on the whole name: looking for p in
  // "?pg=1" searches for "?p=" and finds nothing.
  if (lowerURL.find("?" + lowerName + "=") != std::string::npos ||
      lowerURL.find("&" + lowerName + "=") != std::string::npos) {
    return result;
  }
  // A url without a query gets "?pg=1" first; the next parameter then finds that ? and is joined
  // as "&p=2".
  result += url.find('?') != std::string_view::npos ? "&" : "?";
  result += name;
  result += '=';
  result += value;
  return result;
}

std::string TtalvoVisitWebsiteHelper::FormatURLParameter(
    std::string_view url, std::string_view name, std::string_view value,
    const std::vector<std::string>& baseParamList) {
  for (const std::string& present : baseParamList) {
    if (platform::iequals(present, name)) return std::string(url);
  }
  // No separator is added, so url must already end in ? or &. Unlike in the other overload, an
  // empty value still gives "name=".
  return std::string(url) + std::string(name) + "=" + std::string(value);
}

bool TtalvoVisitWebsiteHelper::GetDefaultBrowser(std::string& path) {
  path.clear();
  platform::TRegistry registry(platform::keyaccess::Read);
  registry.SetRootKey(platform::HKEY_CLASSES_ROOT);
  if (!registry.OpenKeyReadOnly("HTTP\\shell\\open\\command")) return false;
  std::string command;
  try {
    command = registry.ReadString("");
  } catch (...) {
    return false;
  }
  registry.CloseKey();
  return ExtractProgramFromCommand(command, true, path) && !path.empty();
}

bool TtalvoVisitWebsiteHelper::VisitWebSiteEx(std::string_view url) {
  if (!IsWebURL(url)) return Refuse("VisitWebSiteEx", url);
  std::string browser;
  // Before Vista the registered program is started directly if its file exists; in the other cases
  // the shell picks the program for the address. The result of shellExecute is not looked at, so
  // true means that the request was passed on.
  if (GetOSVersion() < TOSVersion::osWinVista && GetDefaultBrowser(browser) &&
      platform::fileExists(browser)) {
    platform::shellExecute("open", browser, "\"" + std::string(url) + "\"",
                           platform::winParentPath(browser), kShowNormal);
    return true;
  }
  platform::shellExecute("open", url, "", "", kShowNormal);
  return true;
}

bool TtalvoVisitWebsiteHelper::VisitWebSite(std::string_view pageID, std::string_view overrideURL) {
  return VisitWebSiteEx(GenerateRedirectURL(pageID, overrideURL));
}

std::string TtalvoVisitWebsiteHelper::GetInfectionFoundLink(std::string_view infectionParam,
                                                            std::string_view infectionParamVal) {
  return FormatURLParameter(GenerateRedirectURL(kInfectionFoundPageID, ""), infectionParam,
                            infectionParamVal);
}

bool TtalvoVisitWebsiteHelper::ExecuteInfectionFoundLink(std::string_view infectionParam,
                                                         std::string_view infectionParamVal) {
  return VisitWebSiteEx(GetInfectionFoundLink(infectionParam, infectionParamVal));
}

std::string TtalvoVisitWebsiteHelper::SearchURL(std::string_view searchItem) {
  uint8_t language = CurrentLanguageIndex();
  // An index past the table falls back to entry 0: 4 gives lang_de, 16 gives lang_en.
  std::string_view lr = kSearchLanguages[language < kSearchLanguages.size() ? language : 0];
  return "http://" + VisitWebsiteSettings().SearchHost + "/search?q=" + URLEscape(searchItem) +
         "&lr=" + std::string(lr);
}

bool TtalvoVisitWebsiteHelper::OpenGoogle(std::string_view searchItem) {
  return VisitWebSiteEx(SearchURL(searchItem));
}

bool TtalvoVisitWebsiteHelper::OpenURLInExplorer(std::string_view url) {
  if (!IsWebURL(url)) return Refuse("OpenURLInExplorer", url);
  platform::shellExecute("OPEN", "Explorer.exe", url, "", kShowNormal);
  return true;
}

}  // namespace nimbrel
