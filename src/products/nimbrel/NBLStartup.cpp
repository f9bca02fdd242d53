#include "products/nimbrel/NBLStartup.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "helpers/NBLDefinitions.h"
#include "helpers/talvoCommonPaths.h"
#include "platform/machine.h"
#include "platform/resources.h"
#include "products/nimbrel/NBLHttp.h"
#include "resources/nimbrel_config.h"

namespace nimbrel {

void OpenNBLMachine(const std::filesystem::path& root) {
  std::optional<platform::MachineFault> fault = platform::checkMachineFolder(root);
  if (fault) {
    if (fault->machineOpens) {
      // The machine still opens: its log can say why the program does not run on it. The
      // program's own log of a running instance stays whole (the line is appended).
      try {
        platform::Machine::setCurrent(platform::Machine::open(root));
        InitFoundation(TLogStart::lsAppend);
      } catch (const std::exception&) {
        // Only stderr then.
      }
    }
    throw ENBLMachineUnusable("The machine folder cannot be used: " + fault->text());
  }
  try {
    platform::Machine::setCurrent(platform::Machine::open(root));
  } catch (const std::exception& e) {
    throw ENBLMachineUnusable(std::string("The machine folder cannot be used: ") + e.what());
  }
}

void StartNBLProgram(TLogStart logStart) {
  InitFoundation(logStart);  // system information, well-known folders, logging
  InitNBLDefinitions();      // the checks' titles
  NBLApplyInternetCheckSettings();
  NBLApplyNetworkProbeSettings();
  NBLApplyWebsiteSettings();
  platform::registerProgramResources(resources::nimbrel_config());
}

void ReportNBLFailure(std::string_view program, std::string_view text) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
               static_cast<int>(text.size()), text.data());
  if (!LogFileName().empty()) LogLine(text);
}

}  // namespace nimbrel
