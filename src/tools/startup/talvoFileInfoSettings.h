// The settings of the outside services the startup optimizer talks to: the maker's
// file-information service (where it is, the pass phrase of its bodies, how long a query may
// take) and the password of the crowd-source archive. They belong to the program's
// configuration, which hands them to this layer when the checks are prepared; until then the
// service has no address and every query ends as failed. The values are never logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nimbrel {

//! The service's path on its host.
inline constexpr std::string_view kFileInfoServicePath = "/__svc/fileinfo/handler.ashx";

struct TFileInfoServiceSettings {
  //! "scheme://host[:port]", or a host alone (reached over http); empty: no service.
  std::string Host;
  //! Enciphers the requests, the replies and the cache file.
  std::string PassPhrase;
  //! The longest a query may take: to connect, between two bytes of the reply, and in all.
  std::chrono::milliseconds Timeout{45000};
  //! The password of the crowd-source archive's members.
  std::string CrowdSourceArchivePassword;
};

//! Replaces the settings (any thread).
void SetFileInfoServiceSettings(TFileInfoServiceSettings settings);
//! A copy of the settings (any thread).
TFileInfoServiceSettings FileInfoServiceSettings();
//! The service's address: the host without trailing "/", "http://" before a host without a
//! scheme, then kFileInfoServicePath; empty when no host is set.
std::string FileInfoServiceURL(const TFileInfoServiceSettings& settings);

}  // namespace nimbrel
