// The local server in a process of its own, for the tests that change what the process may hold
// (its descriptor limit). It serves on a free loopback port of the machine that NIMBREL_MACHINE
// names, prints "port <n>" once it listens, and ends when its standard input closes.
//   --pause-ms N   the pause before accepting again when no descriptor is left
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helpers/talvoCommonPaths.h"
#include "platform/main_loop.h"
#include "products/nimbrel/NBLProtocol.h"
#include "products/nimbrel/talvoGenericBlockingQueue.h"
#include "products/nimbrel/talvoNBLClientThread.h"

namespace {

using namespace nimbrel;

// The core as the server sees it: a publish queue and nothing to run.
class IdleCore final : public INBLPubQueueIntf {
 public:
  std::optional<TNBLMessage> TakeEvent() override { return events.Take(true, true); }
  void PutEvent(const TNBLMessage&) override {}
  void DeliverEvent(const TNBLMessage&) override {}
  int GetViewCount() override { return 0; }
  TtalvoNBLLaunchType GetLaunchType() override { return TtalvoNBLLaunchType::nblltWeb; }
  TtalvoGenericBlockingQueue<TNBLMessage> events;
};

}  // namespace

int main(int argc, char** argv) {
  TNBLClientThreadParams params;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pause-ms") == 0) {
      params.AcceptPause = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    }
  }
  InitFoundation();
  IdleCore core;
  params.Core = &core;
  params.AllowedOrigins = {"https://scan.example.test"};
  params.Address = TNBLServerAddress{"127.0.0.1", 0};
  TNBLClientThread server(params);
  server.Start();
  if (!server.Listening()) {
    std::fprintf(stderr, "cannot listen: %s\n", server.ListenError().c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  for (;;) {
    platform::mainLoop().processPending();
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 5) > 0) {
      char byte = 0;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
  }
  core.events.Put(MakeCoreMessage(0));
  server.Stop();
  return 0;
}
