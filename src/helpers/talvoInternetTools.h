// Whether the internet can be reached: a connection test to a web address within a time limit,
// and the machine's connected state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nimbrel {

//! The addresses the tests use (settings of the deployment).
struct TInternetCheckSettings {
  std::string ConnectivityCheckURL;     //!< tried first when the caller names no address
  std::string ConnectivityFallbackURL;  //!< tried second
  std::string ReachabilityPingHost;     //!< the host the echo test asks
  std::chrono::milliseconds AttemptLimit{5000};
};
TInternetCheckSettings InternetCheckSettings();
void SetInternetCheckSettings(TInternetCheckSettings settings);

//! True when a connection to url (ConnectivityCheckURL when empty) opens, else when one to
//! ConnectivityFallbackURL does. Each attempt runs on its own thread and is waited for at most
//! AttemptLimit, in steps of 500 ms, pumping the main loop's messages after each step on the main
//! thread; an attempt that answers late still counts. False at once when the machine reports no
//! internet connection.
bool IsInternetConnected(std::string_view url);

//! False when the machine reports no internet connection; otherwise true, except before Windows
//! Vista with pingBeforeVista: then whether an echo of ReachabilityPingHost answers within
//! timeoutMs (a connection to its web port stands in for the ICMP echo).
bool IsInternetReachable(int timeoutMs, bool pingBeforeVista);

}  // namespace nimbrel
