// nimbrel-close: asks the nimbrel program running on a machine folder to end, through the close
// event that the program waits on (the way another process of the machine closes it).
//
//   nimbrel-close [FOLDER]
//
// FOLDER defaults to NIMBREL_MACHINE, else the default machine folder. Exit status 0 when the
// event was signalled, 1 when no program of that machine waits on it, 2 on a bad command line,
// 3 when the machine folder cannot be used.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/ipc/named_objects.h"
#include "platform/machine.h"
#include "products/nimbrel/NBLStartup.h"
#include "products/nimbrel/talvoNBLTool.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: nimbrel-close [FOLDER]\n");
    return 2;
  }
  fs::path root = argc == 2 ? fs::path(argv[1]) : nimbrel::platform::Machine::defaultFolder();
  std::error_code ec;
  // Opening a folder without a machine would make one; there is nothing to close there. Anything
  // other than a folder is a machine folder that cannot be used, which opening it reports.
  const bool notAFolder = fs::exists(root, ec) && !fs::is_directory(root, ec);
  if (!notAFolder && !fs::exists(root / "machine.json", ec)) {
    std::fprintf(stderr, "nimbrel-close: %s holds no machine\n", root.c_str());
    return 1;
  }
  try {
    nimbrel::OpenNBLMachine(root);
  } catch (const nimbrel::ENBLMachineUnusable& e) {
    nimbrel::ReportNBLFailure("nimbrel-close", e.what());
    return nimbrel::kNBLExitMachineUnusable;
  }
  try {
    auto event = nimbrel::platform::NamedEvent::openExisting(nimbrel::kNBLCloseEventName);
    const bool signalled = event != nullptr && event->set();
    event.reset();
    nimbrel::platform::Machine::setCurrent(nullptr);
    if (!signalled) {
      std::fprintf(stderr, "nimbrel-close: no program runs on %s\n", root.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbrel-close: %s\n", e.what());
    return 1;
  }
  return 0;
}
