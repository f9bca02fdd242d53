#include "tools/privacy/PrivacyCleanerDefs.h"

#include <array>

namespace nimbrel {

const std::string& PrivacyCleanerTestGroupName(TPrivacyCleanerTestGroup group) {
  static const std::array<std::string, 21> names = {"Windows",
                                                    "Internet Explorer",
                                                    "Firefox",
                                                    "Google Chrome",
                                                    "Safari",
                                                    "AOL Toolbar for Firefox",
                                                    "AOL Toolbar for Internet Explorer",
                                                    "AIM Toolbar for Firefox",
                                                    "AIM Toolbar for Internet Explorer",
                                                    "Google Toolbar for Firefox",
                                                    "Google Toolbar for Internet Explorer",
                                                    "Yahoo! Toolbar for Firefox",
                                                    "Yahoo! Toolbar for Internet Explorer",
                                                    "MS Toolbar",
                                                    "Skype",
                                                    "Google Talk",
                                                    "AOL Instant Messenger",
                                                    "MS Messenger",
                                                    "Yahoo! Messenger",
                                                    "Edge",
                                                    "Opera"};
  static const std::string none;
  const auto index = static_cast<size_t>(group);
  return index < names.size() ? names[index] : none;
}

const std::string& WebCacheTestDescription() {
  static const std::string text =
      "Erase temporary copies of viewed web sites and images (these copies are saved for the "
      "purpose of faster loading the next time a site is opened)";
  return text;
}

const std::string& PrivacyCleanerTestStatusName(TPrivacyCleanerTestStatus status) {
  static const std::array<std::string, 4> names = {"Not Tested", "Pending", "Complete", "Canceled"};
  static const std::string none;
  const auto index = static_cast<size_t>(status);
  return index < names.size() ? names[index] : none;
}

}  // namespace nimbrel
