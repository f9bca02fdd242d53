/*
 * Computes the program's folders into one static structure and hands out references to its texts.
 * InitFoundation runs this among the other unit starts, in a fixed order. Nothing here locks, so a
 * start must not overlap with readers on other threads, and a repeated start changes the texts
 * behind references already handed out.
 */
#include "helpers/talvoCommonPaths.h"

#include <filesystem>
#include <system_error>

#include "helpers/talvoCommonRes.h"
#include "helpers/talvoFileTools.h"
#include "helpers/talvoLocaleInit.h"
#include "helpers/talvoRegistryHooks.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/files.h"
#include "platform/shell_folders.h"
#include "platform/winpath.h"

namespace nimbrel {

namespace {

struct Folders {
  std::string commonData;
  std::string programTemp;
  std::string programTemp2;
  std::string programFiles;
  std::string exe;
  std::string logs;
};

Folders& folders() {
  static Folders f;
  return f;
}

// An empty path becomes "\", which is why InitCommonPaths checks the Program Files path before
// calling this.
std::string withBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

std::string exeFolder(const std::string& fallback) {
  std::error_code ec;
  // The link names the executable in the Linux file system; the fallback serves when it can't be
  // read or has no Windows path. Otherwise the text is cut after its last backslash:
  // "C:\Tools\a.exe" gives "C:\Tools\".
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto win = platform::toWindowsPath(self)) {
      size_t pos = win->find_last_of('\\');
      if (pos != std::string::npos) return win->substr(0, pos + 1);
    }
  }
  return fallback;
}

}  // namespace

const std::string& CommonDataFolder() { return folders().commonData; }
const std::string& ProgramTempFolder() { return folders().programTemp; }
const std::string& ProgramTempFolder2() { return folders().programTemp2; }
const std::string& ProgramFilesFolder() { return folders().programFiles; }
const std::string& ExeFolder() { return folders().exe; }
const std::string& LogsFolder() { return folders().logs; }

std::string GetSpecialFolderPath(int folder) {
  return platform::specialFolderPath(folder).value_or(std::string());
}

void InitCommonPaths() {
  // Filled locally and moved into place at the end, so the accessors keep their earlier texts
  // until every folder is computed.
  Folders f;
  // "<folder>\talvo\"; without the shell's folder the format's own text, "talvo\".
  f.commonData = GetCommonDataFolder();
  platform::createDirectories(f.commonData);
  f.programTemp = withBackslash(platform::tempPath()) + "Nimbrel\\";
  f.programTemp2 = f.programTemp;
  std::string programFiles = GetSpecialFolderPath(platform::csidl::ProgramFiles);
  if (!programFiles.empty()) {
    f.programFiles = withBackslash(programFiles) + "talvo\\Nimbrel\\";
    platform::createDirectories(f.programFiles);
  }
  // Must follow the Program Files step, whose result is the fallback; if that is empty, this can
  // be empty too.
  f.exe = exeFolder(f.programFiles);
  // An empty base stays empty instead of turning into the relative path "logs\".
  f.logs = f.commonData.empty() ? std::string() : f.commonData + "logs\\";
  folders() = std::move(f);
}

void InitFoundation(TLogStart logStart) {
  InitSystemInfo();
  InstallRegistryHooks();
  InitCommonPaths();
  InitLoggingUnit(logStart);
  InitLocale();
  InitCommonResUnit();
}

}  // namespace nimbrel
