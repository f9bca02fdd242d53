// Opening web pages in the user's default browser: plain URLs, and pages of the maker's web site
// reached through its redirect page by a page identifier.
//
// Only absolute http and https URLs are ever opened (IsWebURL); anything else handed to an
// opener (a file path, a "javascript:" or "file:" URL, a text with spaces or control characters)
// is refused and logged, so a page or a setting can never make the program start a program or
// open a local document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"

namespace nimbrel {

//! The host names the links are built on (settings of the deployment).
struct TVisitWebsiteSettings {
  std::string WebSiteHost = "www.nimbrel.invalid";  //!< the maker's web site
  std::string SearchHost = "www.search.invalid";    //!< the web search service
};
TVisitWebsiteSettings VisitWebsiteSettings();
void SetVisitWebsiteSettings(TVisitWebsiteSettings settings);

//! The page identifiers the program links to.
inline constexpr std::string_view kHelpPageID = "B208AE81-87B6-4C89-9216-C8A192A02AF6";
inline constexpr std::string_view kInfectionFoundPageID = "0F95937A-16D9-458E-9D0F-A8198720C7AA";

//! True for an absolute URL with the scheme http or https (any case), "://", a host, and no
//! blank, control character or backslash anywhere.
bool IsWebURL(std::string_view url);

class TtalvoVisitWebsiteHelper {
 public:
  //! "http://" + the web site host + "/redirect/process.aspx".
  static std::string RedirectPage();
  //! overrideURL (or the redirect page when it is empty) with pg = URLEscape(pageID).
  static std::string GenerateRedirectURL(std::string_view pageID, std::string_view overrideURL);
  //! The same with the product's parameters pg, p, b, locale, doi, appver, bits and os.
  static std::string GenerateRedirectURL(std::string_view pageID, std::string_view prodID,
                                         std::string_view brandID, TDateTime dateOfInstall,
                                         std::string_view appVer, std::string_view overrideURL);
  //! url with "?name=value" or "&name=value" added, unless value or url is empty or url already
  //! has the parameter (compared without regard to case). value is appended as given.
  static std::string FormatURLParameter(std::string_view url, std::string_view name,
                                        std::string_view value);
  //! The same against a list of names already present: url + name + "=" + value when the name
  //! is not in baseParamList (compared without regard to case), else url.
  static std::string FormatURLParameter(std::string_view url, std::string_view name,
                                        std::string_view value,
                                        const std::vector<std::string>& baseParamList);
  //! The program of HKCR\HTTP\shell\open\command, without quotes and arguments; false when
  //! there is none.
  static bool GetDefaultBrowser(std::string& path);
  //! Opens url in the user's default browser; false (and nothing opened) unless IsWebURL.
  static bool VisitWebSiteEx(std::string_view url);
  static bool VisitWebSite(std::string_view pageID, std::string_view overrideURL = {});
  static std::string GetInfectionFoundLink(std::string_view infectionParam,
                                           std::string_view infectionParamVal);
  static bool ExecuteInfectionFoundLink(std::string_view infectionParam,
                                        std::string_view infectionParamVal);
  //! The web search for searchItem (URL-escaped) in the UI language's search language.
  static std::string SearchURL(std::string_view searchItem);
  static bool OpenGoogle(std::string_view searchItem);
  //! Opens url with Explorer.exe; false (nothing opened) unless IsWebURL.
  static bool OpenURLInExplorer(std::string_view url);
};

}  // namespace nimbrel
