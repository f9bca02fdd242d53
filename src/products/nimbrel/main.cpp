// nimbrel: opens the examined machine and runs the program on it (docs/cli.md).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "helpers/talvologgingtools.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "products/nimbrel/NBLHttp.h"
#include "products/nimbrel/NBLMain.h"
#include "products/nimbrel/NBLStartup.h"
#include "products/nimbrel/talvoNBLClientThread.h"
#include "products/nimbrel/talvoNBLPageTasks.h"
#include "products/nimbrel/talvoNBLResult.h"
#include "products/nimbrel/talvoNBLTool.h"
#include "products/nimbrel/talvoNBLToolsThread.h"
#include "products/nimbrel/talvoNBLUpdateHelper.h"
#ifdef NIMBREL_HAVE_VIEW
#include "products/nimbrel/view/NBLToasterWindows.h"
#include "products/nimbrel/view/NBLViewWindows.h"
#include "tools/security/SecurityOptimizer_RepairProgress.h"
#endif

int main(int argc, char** argv) {
  using namespace nimbrel;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  if (IsNBLHelpRequest(arguments)) {
    const std::string_view help = NBLCommandLineHelp();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  const std::filesystem::path folder = platform::Machine::defaultFolder();
  try {
    OpenNBLMachine(folder);  // NIMBREL_MACHINE, created from the template when missing
  } catch (const ENBLMachineUnusable& e) {
    ReportNBLFailure("nimbrel", e.what());
    return kNBLExitMachineUnusable;
  }
  try {
    TNBLStartHook onStart = [&folder](bool onlyInstance) {
      // The first instance begins a new log; a start that hands over adds its line to the
      // running instance's log.
      StartNBLProgram(onlyInstance ? TLogStart::lsNewLog : TLogStart::lsAppend);
      if (!onlyInstance) {
        LogLine("A second start was handed over to the program that runs already");
        std::fprintf(stderr,
                     "nimbrel: the program already runs on %s; it was asked to show its pages\n",
                     folder.c_str());
        return;
      }
      std::error_code ec;
      auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (!ec) platform::registerOwnProgram("Nimbrel.exe", self);
    };
    TNBLToolServices services;
    services.makeServerThread = [](TNBLTool& core) -> std::unique_ptr<INBLServerThread> {
      TNBLClientThreadParams params;
      params.Core = &core;
      params.Tasks = &core;
      return std::make_unique<TNBLClientThread>(std::move(params));
    };
    services.makeToolFactory = []() -> std::unique_ptr<INBLToolFactory> {
      return std::make_unique<TToolFactory>();
    };
    services.makePageTasks = [] { return MakeNBLPageTasks(); };
    services.makeUpdateHelper = MakeNBLUpdateHelper;
    services.postRequest = NBLPostRequest;
#ifdef NIMBREL_HAVE_VIEW
    // The windows run on Qt: the view window and the toaster, and Qt's event loop drives the
    // main loop once a window exists.
    services.makeToasterWindows = MakeNBLToasterWindows;
    InstallSecurityRepairWindow();
    int code = RunNimbrelMainBlock(
        std::move(arguments), std::move(services), MakeNBLWindowFactory(),
        [] { return RunNBLMainLoop(); }, std::move(onStart));
    ShutdownNBLApplication();
    return code;
#else
    return RunNimbrelMainBlock(std::move(arguments), std::move(services), nullptr, {},
                               std::move(onStart));
#endif
  } catch (const std::exception& e) {
    ReportNBLFailure("nimbrel", std::string("The program ended after an error: ") + e.what());
    return kNBLExitFailure;
  }
}
