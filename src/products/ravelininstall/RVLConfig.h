// The installer's settings: the built-in data/ravelininstall/config.json, overridden key by key
// by the JSON file that NIMBREL_INSTALLER_CONFIG names. The endpoints name no real service.
//
//   reportEndpoint    the install-report service (the "?p=..." query is added)
//   redirectEndpoint  the redirect page the uninstall survey opens
//   publisher, contact, comments   the uninstall entry's maker texts ("%0:s" in comments is
//                                  the current year)
//   company           the maker's name as the display names of its products carry it
//                     ("<company>' <application name>")
//   passPhrase        the pass phrase of the report's enciphered user and e-mail values: the
//                     checkup program's own (its settings file and service bodies), so that the
//                     service reads both alike. Never logged.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

//! The text of a setting; empty when it is missing or not a text.
std::string RVLConfigValue(std::string_view key);

}  // namespace nimbrel
