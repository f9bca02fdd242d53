// ravelininstall: installs the checkup program on the current machine, or (started as
// uninstrvl.exe or with /uninstall) removes it (docs/installer.md).
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoMutexTools.h"
#include "helpers/talvoWindowTools.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "products/ravelininstall/RVLDefinitions.h"
#include "products/ravelininstall/talvoMarketingLinkThread.h"
#include "products/ravelininstall/talvoRVLFileTools.h"
#include "products/ravelininstall/talvoRVLInstallLog.h"
#include "products/ravelininstall/talvoRVLInstallUninstallHelper.h"
#include "products/ravelininstall/talvoRVLLayout.h"
#include "products/ravelininstall/urvlinstallmain.h"
#include "resources/ravelininstall_payload.h"

namespace {

using namespace nimbrel;
using H = TRVLInstallUninstallHelper;

// Waits while a named object exists, at most 120 s; a wait that runs out is not an error.
void WaitWhileNamedObjectExists(std::string_view name) {
  // The steady clock keeps a change of the system time from stretching or cutting the limit.
  const auto start = std::chrono::steady_clock::now();
  while (NamedObjectExists(name)) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(120000)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Messages are handled between the 200 ms sleeps, so the thread does not go deaf for the whole
    // wait.
    PumpWindowMessages();
  }
}

// The running program's own file: its Windows path when it lies inside the machine, else its
// host path (a program started from outside the machine reads its own file there).
std::string GetAppPathAndName() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  if (auto windows = platform::toWindowsPath(self)) return *windows;
  return self.string();
}

// Requests started without waiting are joined before the code is logged, so none is cut off by the
// end of the process. Once the setup in main is done, each exit comes through here except the
// hand-over, which does its own wait.
int leave(int code) {
  WaitForMarketingLinks();
  InstallLog("Main : Leaving process with exit code = " + std::to_string(code));
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  try {
    platform::Machine::setCurrent(platform::Machine::open(platform::Machine::defaultFolder()));
  } catch (const std::exception& e) {
    // The install log is not open yet, so the failure goes to stderr, with a code outside the
    // kExit values.
    std::fprintf(stderr, "ravelininstall: the machine folder cannot be used: %s\n", e.what());
    return 1;
  }
  InitFoundation(TLogStart::lsAppend);
  InitInstallLog();
  SetRVLCommandLine(std::move(arguments));
  auto& loop = platform::MainLoop::instance();
  loop.bindToCurrentThread();

  // The two waits run one after the other, so a start can be held for up to 240 s before anything
  // else happens.
  WaitWhileNamedObjectExists(rvl::kForeignWaitObject);
  WaitWhileNamedObjectExists(rvl::kCheckupProgramSemaphore);
  const std::string self = GetAppPathAndName();
  const bool uninstaller = H::IsUninstaller(self);
  if (uninstaller) {
    H::SetUninstallLogFileName();
    InstallLog("Main : Waiting for any existing uninstaller to close.");
    // The hand-over below starts a second uninstaller while the first is still ending. Waiting on
    // the same name that the instance check uses gives the first time to go; otherwise the second
    // could be refused with code 20.
    WaitWhileNamedObjectExists(rvl::kInstallerSemaphore);
    InstallLog("Main : Uninstaller closed.");
    RVLSleep(std::chrono::milliseconds(2000));
    PumpWindowMessages();
  }
  // This check comes before the application and the form exist, so a blocked start creates
  // neither.
  if (SemaphoreExists(rvl::kForeignBlockSemaphore)) return leave(rvl::kExitAnotherInstance);

  const auto application = CreateRVLApplication();
  TfrmRVLDeploy form(resources::ravelininstall_payload(), self);
  if (IsAnotherInstanceRunning(form.handle(), rvl::kInstallerSemaphore, true))
    return leave(rvl::kExitAnotherInstance);

  if (uninstaller) {
    PumpWindowMessages();
    H::SetUninstallLogFileName();
    const std::string temp = GetTempRVLUninstallerPath();
    InstallLog("Main : Uninstaller running, comparing current running exe (" + self +
               ") with temp uninstall exe (" + temp + ").");
    // This decides which copy is running. Started from the program folder, self differs from temp,
    // so the file is copied, started there, and this process ends. Started from temp, the paths
    // match and control falls through to the form. Case is ignored because Windows paths may
    // differ in case alone, and a false mismatch would hand over again.
    if (!platform::iequals(self, temp)) {
      InstallLog("Main : Copying \"program files\" uninstaller to \"temp\" folder");
      // Failure is the starting value; only a successful copy followed by a successful start turns
      // 40 into 0.
      int code = rvl::kExitHandOverFailed;
      if (H::UninstallCopyUninstaller(self, temp)) {
        InstallLog(
            "Main : Successfully copied uninstaller to temp folder, executing temp folder "
            "uninstall (" +
            temp + ").");
        uint32_t lastError = 0;
        const bool started =
            platform::shellExecute("", temp, "/uninstall", platform::winParentPath(temp),
                                   platform::showmode::Normal, &lastError);
        InstallLog("Main : Temp folder uninstall execution returned " + std::to_string(lastError) +
                   ".");
        if (started) code = rvl::kExitOK;
      }
      InstallLog("Main : Exiting.");
      WaitForMarketingLinks();
      return code;
    }
  }

  // The form can already be closed after its construction; its exit code is then final and the
  // loop is not entered.
  if (form.closed()) return leave(form.exitCode());  // a refused Windows version
  // A silent run leaves the window hidden, but the loop still runs, and the exit code is read only
  // after it quits.
  if (!form.config().Silent) form.Show();
  loop.runUntilQuit();
  return leave(form.exitCode());
}
