/*
 * Registers COM libraries by two routes: inside this process through a replaceable loader, or by
 * running regsvr32 and judging its exit code. The loader is shared state behind a mutex. For the
 * second route, RegisterDLL64 builds the command line, CreateProcessNoRedirect starts it, and the
 * wait for its end gives the result.
 */
#include "helpers/talvoActiveXHelpers.h"

#include <mutex>

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/commands/regsvr32_command.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {
std::mutex& loaderMutex() {
  static std::mutex m;
  return m;
}
ActiveXLibraryLoader& loader() {
  static ActiveXLibraryLoader l;
  return l;
}
}  // namespace

void SetActiveXLibraryLoader(ActiveXLibraryLoader l) {
  std::lock_guard lock(loaderMutex());
  loader() = std::move(l);
}

bool RegisterActiveXDll(std::string_view fileName) {
  std::error_code ec;
  auto path = platform::toLinuxPath(fileName, ec);
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return false;
  // The loader is copied under the lock and called after its release, so a slow library doesn't
  // block SetActiveXLibraryLoader and a loader may itself call that function.
  ActiveXLibraryLoader l;
  {
    std::lock_guard lock(loaderMutex());
    l = loader();
  }
  // Without a loader of its own the registration answers as the machine's regsvr32 does.
  if (!l) return platform::commands::isRegistrableLibrary(*path);
  std::optional<int32_t> status = l(fileName);
  // No status counts as failure, and so does a negative one; 0 and 1 both succeed.
  return status && *status >= 0;
}

std::string RegisterDLL64Command(std::string_view fileName, bool doRegister) {
  return "\"" + GetSystemFolder() + "regsvr32.exe\"" + (doRegister ? " /s" : " /u /s") + " \"" +
         std::string(fileName) + "\"";
}

bool CreateProcessNoRedirect(std::string_view applicationName, std::string_view commandLine,
                             const platform::ProcessOptions& options, TProcessHandle& process,
                             uint32_t* lastError) {
  // Cleared first, so the early return below leaves no earlier process in the caller's handle.
  process.reset();
  if (!IsWindows64Bit()) {
    process = platform::Process::start(applicationName, commandLine, options, lastError);
    return process != nullptr;
  }
  void* old = nullptr;
  if (!DisableWow64Redirection(old)) return false;
  // Kept locally until redirection is restored; old carries the state from the switch-off to the
  // restore, which must happen whether or not the start succeeded.
  uint32_t error = 0;
  process = platform::Process::start(applicationName, commandLine, options, &error);
  RevertWow64Redirection(old);
  if (lastError) *lastError = error;
  return process != nullptr;
}

bool RegisterDLL64(std::string_view fileName, bool doRegister) {
  std::string command = RegisterDLL64Command(fileName, doRegister);
  Assert(false, "!-> RegisterDLL64 " + command);
  platform::ProcessOptions options;
  options.showMode = platform::showmode::Hide;
  // Trailing backslashes go, except a drive root's: "C:\Windows\System32\" becomes
  // "C:\Windows\System32", while "C:\" stays.
  std::string folder = GetSystemFolder();
  while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
  options.workingFolder = folder;
  TProcessHandle process;
  if (!CreateProcessNoRedirect("", command, options, process)) return false;
  int exitCode = WaitForProcessWithMessages(std::move(process));
  Assert(false, "!-> RegisterDLL64 result " + std::to_string(exitCode));
  return exitCode == 0;
}

}  // namespace nimbrel
