// The privacy tests' groups (one per browser or program, also their group ids in a test
// collection), test states and cookie views, with the names the collections show.
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

enum class TPrivacyCleanerTestGroup : uint8_t {
  prvWindows,
  prvIE,
  prvFirefox,
  prvChrome,
  prvSafari,
  prvAOLToolbarFF,
  prvAOLToolbarIE,
  prvAIMToolbarFF,
  prvAIMToolbarIE,
  prvGoogleToolbarFF,
  prvGoogleToolbarIE,
  prvYahooToolbarFF,
  prvYahooToolbarIE,
  prvMSToolbar,
  prvSkype,
  prvGoogleTalk,
  prvAIM,
  prvMSMessenger,
  prvYahooMessenger,
  prvEdge,
  prvOpera
};

enum class TPrivacyCleanerTestStatus : uint8_t {
  pcsNotTested,
  pcsPending,
  pcsComplete,
  pcsCanceled
};

//! Kept by a test and otherwise unused.
enum class TCookieBrowserView : uint8_t {
  cbvNone,
  cbvAll,
  cbvNetscape,
  cbvMozilla,
  cbvIExplorer,
  cbvFlashSol,
  cbvFirefox,
  cbvGoogleChrome,
  cbvSafari,
  cbvEdge
};

//! "Windows", "Internet Explorer", "Firefox", "Google Chrome", ...; empty for a value outside the
//! table.
const std::string& PrivacyCleanerTestGroupName(TPrivacyCleanerTestGroup group);
//! The description of the browser cache tests: "Erase temporary copies of viewed web sites and
//! images (...)".
const std::string& WebCacheTestDescription();
//! "Not Tested", "Pending", "Complete", "Canceled".
const std::string& PrivacyCleanerTestStatusName(TPrivacyCleanerTestStatus status);

}  // namespace nimbrel
