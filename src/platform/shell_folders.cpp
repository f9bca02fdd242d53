#include "platform/shell_folders.h"

#include <mutex>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace nimbrel::platform {

namespace {

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}

ShellFolderSource& sourceSlot() {
  static ShellFolderSource source;
  return source;
}

std::string driveOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return "C:";
}

}  // namespace

std::optional<std::string> defaultSpecialFolderPath(int id) {
  const MachineState state = Machine::current()->state();
  const std::string windows = state.systemRoot;
  // Without a system root Windows cannot tell where anything is.
  if (windows.size() < 3 || windows[1] != ':' || windows[2] != '\\') return std::nullopt;
  const std::string drive = driveOf(windows);
  const std::string profile = state.userProfile;
  const bool win64 = state.os.is64Bit;
  const std::string roaming = profile + "\\AppData\\Roaming";
  const std::string local = profile + "\\AppData\\Local";
  const std::string userShell = roaming + "\\Microsoft\\Windows";
  const std::string programData = drive + "\\ProgramData";
  const std::string commonShell = programData + "\\Microsoft\\Windows";
  const std::string publicFolder = drive + "\\Users\\Public";
  const std::string programFiles64 = drive + "\\Program Files";
  const std::string programFiles86 = drive + "\\Program Files (x86)";
  const std::string programFiles = win64 ? programFiles86 : programFiles64;

  switch (id & ~csidl::FlagMask) {
    case csidl::Desktop:
    case csidl::DesktopDirectory:
      return profile + "\\Desktop";
    case csidl::Programs:
      return userShell + "\\Start Menu\\Programs";
    case csidl::Personal:
      return profile + "\\Documents";
    case csidl::Favorites:
    case csidl::CommonFavorites:
      return profile + "\\Favorites";
    case csidl::Startup:
      return userShell + "\\Start Menu\\Programs\\Startup";
    case csidl::Recent:
      return userShell + "\\Recent";
    case csidl::SendTo:
      return userShell + "\\SendTo";
    case csidl::StartMenu:
      return userShell + "\\Start Menu";
    case csidl::MyMusic:
      return profile + "\\Music";
    case csidl::MyVideo:
      return profile + "\\Videos";
    case csidl::NetHood:
      return userShell + "\\Network Shortcuts";
    case csidl::Fonts:
      return windows + "\\Fonts";
    case csidl::Templates:
      return userShell + "\\Templates";
    case csidl::CommonStartMenu:
      return commonShell + "\\Start Menu";
    case csidl::CommonPrograms:
      return commonShell + "\\Start Menu\\Programs";
    case csidl::CommonStartup:
      return commonShell + "\\Start Menu\\Programs\\Startup";
    case csidl::CommonDesktopDirectory:
      return publicFolder + "\\Desktop";
    case csidl::AppData:
      return roaming;
    case csidl::PrintHood:
      return userShell + "\\Printer Shortcuts";
    case csidl::LocalAppData:
      return local;
    case csidl::InternetCache:
      return local + "\\Microsoft\\Windows\\Temporary Internet Files";
    case csidl::Cookies:
      return userShell + "\\Cookies";
    case csidl::History:
      return local + "\\Microsoft\\Windows\\History";
    case csidl::CommonAppData:
      return programData;
    case csidl::Windows:
      return windows;
    case csidl::System:
      return windows + "\\system32";
    case csidl::ProgramFiles:
      return programFiles;
    case csidl::MyPictures:
      return profile + "\\Pictures";
    case csidl::Profile:
      return profile;
    case csidl::SystemX86:
      return windows + (win64 ? "\\SysWOW64" : "\\system32");
    case csidl::ProgramFilesX86:
      return programFiles;
    case csidl::ProgramFilesCommon:
    case csidl::ProgramFilesCommonX86:
      return programFiles + "\\Common Files";
    case csidl::CommonTemplates:
      return commonShell + "\\Templates";
    case csidl::CommonDocuments:
      return publicFolder + "\\Documents";
    case csidl::CommonAdminTools:
      return commonShell + "\\Start Menu\\Programs\\Administrative Tools";
    case csidl::AdminTools:
      return userShell + "\\Start Menu\\Programs\\Administrative Tools";
    case csidl::CommonMusic:
      return publicFolder + "\\Music";
    case csidl::CommonPictures:
      return publicFolder + "\\Pictures";
    case csidl::CommonVideo:
      return publicFolder + "\\Videos";
    case csidl::Resources:
      return windows + "\\resources";
    case csidl::CdBurnArea:
      return local + "\\Microsoft\\Windows\\Burn\\Burn";
    default:
      return std::nullopt;  // virtual folders and numbers Windows 7 does not serve
  }
}

void setShellFolderSource(ShellFolderSource source) {
  std::lock_guard lock(sourceMutex());
  sourceSlot() = std::move(source);
}

std::optional<std::string> specialFolderPath(int id) {
  auto fallback = defaultSpecialFolderPath(id);
  if (!fallback) return std::nullopt;
  ShellFolderSource source;
  {
    std::lock_guard lock(sourceMutex());
    source = sourceSlot();
  }
  std::string path;
  if (source) path = source(id & ~csidl::FlagMask).value_or(std::string());
  if (path.empty()) path = std::move(*fallback);
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  if ((id & csidl::FlagCreate) != 0) createDirectories(path);
  return path;
}

std::string windowsDirectory() { return Machine::current()->state().systemRoot; }

std::string systemDirectory() { return windowsDirectory() + "\\system32"; }

std::string systemWow64Directory() {
  auto state = Machine::current()->state();
  return state.os.is64Bit ? state.systemRoot + "\\SysWOW64" : std::string();
}

std::string tempPath() {
  auto env = environmentVariables();
  std::string path;
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty()) {
      path = it->second;
      break;
    }
  }
  if (path.empty()) path = windowsDirectory();
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

}  // namespace nimbrel::platform
