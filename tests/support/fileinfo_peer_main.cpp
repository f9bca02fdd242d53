// nimbrel-fileinfo-peer: the loopback stand-in for the maker's file-information service that
// the demo runs (tests use the peer in-process). It is not that service: it rates only what its
// ratings file names.
//
//   nimbrel-fileinfo-peer --ratings FILE --config FILE [--port-file FILE]
//
// --config names the program's configuration (JSON), whose "passPhrase" enciphers the bodies;
// it is never printed. The peer listens on a free loopback port, prints its address on stdout
// and writes the port number to --port-file, and serves until it is sent SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fileinfo_peer.h"

namespace {

constexpr const char* kUsage =
    "usage: nimbrel-fileinfo-peer --ratings FILE --config FILE [--port-file FILE]\n";

}  // namespace

int main(int argc, char** argv) {
  std::string ratings, config, portFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    if (a == "--ratings") {
      ratings = argv[++i];
    } else if (a == "--config") {
      config = argv[++i];
    } else if (a == "--port-file") {
      portFile = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (ratings.empty() || config.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    std::ifstream in(config, std::ios::binary);
    nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
    if (!settings.is_object() || !settings["passPhrase"].is_string())
      throw std::runtime_error("the configuration " + config + " has no pass phrase");
    // The signals are waited for, not handled: block them before the peer's thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    nimbrel::test::FileInfoPeer peer(nimbrel::test::LoadFileInfoRatings(ratings),
                                     settings["passPhrase"].get<std::string>());
    if (!portFile.empty()) {
      std::ofstream out(portFile + ".tmp");
      out << peer.port() << "\n";
      out.close();
      std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }
    std::printf("nimbrel-fileinfo-peer: listening on %s\n", peer.host().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel-fileinfo-peer: %s\n", e.what());
    return 1;
  }
}
