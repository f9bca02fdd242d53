/*
 * Picks one of several copies of the common resource library and keeps its opened resources in a
 * single process-wide state. InitCommonResUnit stores the library folder, then
 * AssignCommonResHandle gets a path from GetCommonResFileName and stores the module loaded from
 * it. The state's mutex is not recursive, so a function here must let go of it before calling
 * another one that locks it.
 */
#include "helpers/talvoCommonRes.h"

#include <filesystem>
#include <mutex>

#include "helpers/talvoCommonPaths.h"
#include "helpers/talvoDigiSign.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleTools.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

constexpr std::string_view kLibraryName = "Brindlow.dll";

struct State {
  std::mutex mutex;
  std::string commonLibPath;
  TResourceModule handle;
  std::string programFile;
};

State& state() {
  static State s;
  return s;
}

// An empty path stands for a candidate that does not apply. The error_code overload keeps a file
// system error from throwing, and a directory of the same name does not count.
bool fileExists(const std::string& winPath) {
  if (winPath.empty()) return false;
  auto local = platform::toLinuxPath(winPath);
  std::error_code ec;
  return local && std::filesystem::is_regular_file(*local, ec);
}

// An empty folder stays empty, so joining a file name to it does not produce a path at the drive's
// root.
std::string withBackslash(std::string folder) {
  if (!folder.empty() && folder.back() != '\\') folder.push_back('\\');
  return folder;
}

}  // namespace

const std::string& CommonLibPath() { return state().commonLibPath; }

TResourceModule CommonResHandle() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.handle;
}

std::string RunningProgramFileName() {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // An empty name means "not set", so passing an empty string to SetRunningProgramFileName
    // brings the lookup below back.
    if (!s.programFile.empty()) return s.programFile;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto win = platform::toWindowsPath(self)) return *win;
  }
  return withBackslash(ExeFolder()) + "Nimbrel.exe";
}

void SetRunningProgramFileName(std::string fileName) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.programFile = std::move(fileName);
}

std::string GetCommonResFileName() {
  std::string tempResources = GetTempResourcesFolder();
  std::string tempCandidate = tempResources.empty()
                                  ? std::string()
                                  : withBackslash(tempResources) + std::string(kLibraryName);
  std::string libPath = CommonLibPath();
  std::string libCandidate =
      libPath.empty() ? std::string() : withBackslash(libPath) + std::string(kLibraryName);
  std::string appCandidate = withBackslash(ExeFolder()) + std::string(kLibraryName);
  std::string program = RunningProgramFileName();

  bool tempExists = fileExists(tempCandidate);
  if (tempExists && IsProductInstallerRunning() && IsInvokerInstaller(program)) {
    return tempCandidate;
  }
  // This test parses and verifies the program file, so it runs only when there is a temporary copy
  // to choose.
  if (tempExists && IsInvokerProductUpdater(program)) return tempCandidate;
  if (fileExists(libCandidate)) return libCandidate;
  if (fileExists(appCandidate)) return appCandidate;
  return {};
}

void AssignCommonResHandle(bool reset) {
  auto& s = state();
  if (reset) {
    std::lock_guard lock(s.mutex);
    s.handle.reset();
  }
  // The lock must be free here, because GetCommonResFileName reaches RunningProgramFileName, which
  // takes the same mutex. Without reset, an empty result leaves the earlier handle in place.
  std::string file = GetCommonResFileName();
  if (file.empty()) return;
  // The language's variant, read as data only: the library's resources, never its code.
  TResourceModule module = LoadResourceLibrary(file);
  std::lock_guard lock(s.mutex);
  s.handle = std::move(module);
}

void InitCommonResUnit() {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.commonLibPath = GetCommonLibPath();
  }
  AssignCommonResHandle(false);
}

}  // namespace nimbrel
