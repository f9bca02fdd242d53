// A stand-in for the maker's file-information service on loopback, for the tests and the demo.
// It deciphers each request with the program's pass phrase, records what it asked, and answers
// with Add entries from its ratings: one entry for each unknown program of the request that a
// rating names (file name and folder, without regard to case), so that each answer entry takes
// one startup entry of the scan. Programs the request sends as known (by ID) get nothing new:
// the program's cache already holds them.
//
// Ratings file (JSON):
//   { "ratings": [ { "fileName": "tbhelper.exe",
//                    "folder": "C:\\Program Files (x86)\\Toolbar Helper\\",  (or a list)
//                    "status": 1, "name": "Toolbar Helper", "description": "...",
//                    "listedFolder": "%ProgramFiles%\\Toolbar Helper" }, ... ] }
// status: 0 Necessary, 1 Unnecessary, 2 User Choice, 3 Dangerous, 4 System. listedFolder (the
// folder the answer names; default: folder) may hold environment variables, which the program
// expands; folder is what the peer matches the request's path against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace nimbrel::test {

struct FileInfoRating {
  std::string fileName;
  std::vector<std::string> folders;
  int32_t status = 0;
  std::string name;
  std::string description;
  std::string listedFolder;
};

//! The ratings of a ratings file; std::runtime_error when it cannot be read or is malformed.
std::vector<FileInfoRating> LoadFileInfoRatings(const std::filesystem::path& file);

//! One request as the peer read it.
struct FileInfoPeerRequest {
  std::string target;
  std::string plain;  //!< the deciphered request; empty when it could not be deciphered
  bool deciphered = false;
  std::string productVersion, productID, brandID;
  //! The cache version sent; nullopt without one.
  std::optional<std::string> cacheVersion;
  std::vector<std::pair<int64_t, int64_t>> known;            //!< ID, Version
  std::vector<std::pair<std::string, std::string>> unknown;  //!< Command, Path
};

class FileInfoPeer {
 public:
  FileInfoPeer(std::vector<FileInfoRating> ratings, std::string passPhrase);

  //! "http://127.0.0.1:<port>".
  std::string host() const;
  uint16_t port() const { return service_->port(); }
  std::vector<FileInfoPeerRequest> requests();

  //! The plain reply to a request (the peer enciphers it); the default builds the Add list.
  using ReplyBuilder = std::function<std::string(const FileInfoPeerRequest&)>;
  void SetReplyBuilder(ReplyBuilder builder);
  //! Replaces the whole HTTP answer (status, raw body, delay, a dropped connection) for
  //! failure tests; the request is still recorded.
  using RawReply = std::function<std::optional<ServiceReply>(const FileInfoPeerRequest&)>;
  void SetRawReply(RawReply reply);

  //! The reply the peer's ratings give for a request.
  std::string RatingsReply(const FileInfoPeerRequest& request) const;

 private:
  ServiceReply Answer(const ServiceRequest& request);

  std::vector<FileInfoRating> ratings_;
  std::string passPhrase_;
  std::mutex mutex_;
  std::vector<FileInfoPeerRequest> requests_;
  ReplyBuilder builder_;
  RawReply raw_;
  std::unique_ptr<FakeService> service_;
};

}  // namespace nimbrel::test
