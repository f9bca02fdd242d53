// The proxy that the machine user's internet settings name for a scheme. The settings are the
// Internet Settings key of the user's registry (ProxyEnable, ProxyServer), which is what the
// Windows internet option answers: with ProxyEnable 1 and a ProxyServer text the access type is
// the named-proxy type and the text is the proxy list; otherwise the connection is direct.
//
// A proxy list holds entries separated by blanks or commas, each host, host:port,
// scheme=host:port or scheme://host:port, optionally in round brackets. "<local>" is the bypass
// entry of the settings (addresses that go direct) and is never taken for a proxy host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

//! Splits one proxy entry. Scheme and Host empty and Port 0 first; true when a host was found.
//! A port that is not a number from 0 to 65535 raises std::invalid_argument. "<local>" gives
//! false and no host.
bool ParseProxyEntry(std::string_view entry, std::string& scheme, std::string& host, int& port);

//! The proxy list of the internet settings when the access type is the named-proxy type;
//! nullopt for a direct connection or settings that cannot be read.
std::optional<std::string> ReadInternetProxyList();

//! The entries of a proxy list: every blank replaced by a comma, split at the commas, empty
//! entries dropped.
std::vector<std::string> SplitProxyList(std::string_view list);

//! The proxy for scheme: Host empty and Port -1 first; true when an entry for scheme (compared
//! without regard to case) or an entry without scheme was found, the first such entry in list
//! order. Never throws: an entry that does not parse ends the search with false (logged).
bool GetProxySettings(std::string& host, int& port, std::string_view scheme);

//! Takes on the identity of the user at the console. The machine's registry answers for its one
//! user already, so this only tells whether the program runs under the local system account
//! (only then can it impersonate anyone); RevertToSelf ends it.
bool ImpersonateConsoleUser();
void RevertToSelf();

}  // namespace nimbrel
