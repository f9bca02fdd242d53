// The built-in machine: a minimal Windows 7 SP1 64-bit installation with one user, as a folder
// (see docs/machine.md). Registry hives are added by the registry layer.
#include <fstream>
#include <initializer_list>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/machine.h"
#include "platform/registry/template_hives.h"

namespace nimbrel::platform {

namespace {

// The live state of the template machine: every field of machine.json, lists mostly empty.
MachineState templateState() {
  MachineState state;  // OS version, user, names, locale, memory, power and screen defaults
  DriveEntry c;
  c.letter = 'C';
  c.folder = "drives/C";
  c.type = DriveType::Fixed;
  c.fileSystem = "NTFS";
  c.label = "";
  c.serial = 0x5A3C19E2;
  c.ssd = false;
  c.trim = false;
  state.drives.push_back(c);

  // No processes and no service run states: the demo machine adds them.
  NetworkAdapter lan;
  lan.name = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
  lan.connectionName = "Local Area Connection";
  lan.description = "Intel(R) PRO/1000 MT Network Connection";
  lan.mac = "08-00-27-3A-5C-11";
  lan.index = 11;
  lan.addresses = {{"192.168.1.20", "255.255.255.0"}};
  lan.gateways = {"192.168.1.1"};
  lan.dnsServers = {"192.168.1.1"};
  state.adapters.push_back(lan);
  return state;
}

// The folders of drive C of a fresh installation, for a user profile folder below Users.
void createDriveFolders(const std::filesystem::path& c, const std::string& userFolder, bool win64) {
  std::error_code ec;
  auto make = [&](const std::filesystem::path& base, std::initializer_list<const char*> folders) {
    for (const char* f : folders) std::filesystem::create_directories(base / f, ec);
  };
  make(c, {"Windows/System32/config",
           "Windows/System32/drivers/etc",
           "Windows/System32/Tasks",
           "Windows/System32/LogFiles",
           "Windows/System32/spool/PRINTERS",
           "Windows/Temp",
           "Windows/Fonts",
           "Windows/Prefetch",
           "Windows/Logs",
           "Windows/inf",
           "Windows/resources",
           "Windows/Installer",
           "Windows/SoftwareDistribution/Download",
           "Windows/Help",
           "Program Files/Common Files",
           "ProgramData/Microsoft/Windows/Start Menu/Programs/Startup",
           "ProgramData/Microsoft/Windows/Start Menu/Programs/Administrative Tools",
           "ProgramData/Microsoft/Windows/Templates",
           "Users/Public/Desktop",
           "Users/Public/Documents",
           "Users/Public/Downloads",
           "Users/Public/Music",
           "Users/Public/Pictures",
           "Users/Public/Videos",
           "$Recycle.Bin",
           "System Volume Information"});
  if (win64) make(c, {"Windows/SysWOW64", "Program Files (x86)/Common Files"});

  const std::initializer_list<const char*> profileFolders = {
      "AppData/Local/Temp",
      "AppData/Local/Microsoft/Windows/Temporary Internet Files",
      "AppData/Local/Microsoft/Windows/History",
      "AppData/Local/Microsoft/Windows/Burn/Burn",
      "AppData/LocalLow",
      "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
      "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Administrative Tools",
      "AppData/Roaming/Microsoft/Windows/Recent",
      "AppData/Roaming/Microsoft/Windows/SendTo",
      "AppData/Roaming/Microsoft/Windows/Templates",
      "AppData/Roaming/Microsoft/Windows/Cookies",
      "AppData/Roaming/Microsoft/Windows/Network Shortcuts",
      "AppData/Roaming/Microsoft/Windows/Printer Shortcuts",
      "Contacts",
      "Desktop",
      "Documents",
      "Downloads",
      "Favorites",
      "Links",
      "Music",
      "Pictures",
      "Saved Games",
      "Searches",
      "Videos",
  };
  make(c / "Users" / "Default", profileFolders);
  make(c / "Users" / userFolder, profileFolders);

  // The files the template's hives name where the registry cleaner looks for them: the fonts of
  // the Fonts key and the program of Internet Explorer's App Paths entry. Empty files will do.
  for (const char* file :
       {"Windows/Fonts/arial.ttf", "Windows/Fonts/tahoma.ttf", "Windows/Fonts/segoeui.ttf",
        "Program Files/Internet Explorer/iexplore.exe"}) {
    const std::filesystem::path path = c / file;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary);
  }

  // Windows 7 keeps the old name of the profiles folder as a junction.
  std::filesystem::path legacy = c / "Documents and Settings";
  if (!std::filesystem::exists(std::filesystem::symlink_status(legacy, ec))) {
    std::filesystem::create_directory_symlink("Users", legacy, ec);
  }
}

// The folder of a user profile below "Users" ("C:\Users\User" -> "User"); "User" when the
// profile lies elsewhere.
std::string profileFolderName(const std::string& userProfile) {
  const std::string prefix = "C:\\Users\\";
  if (userProfile.size() > prefix.size() && userProfile.compare(0, prefix.size(), prefix) == 0) {
    std::string name = userProfile.substr(prefix.size());
    if (name.find_first_of("\\/") == std::string::npos && name != "." && name != "..") return name;
  }
  return "User";
}

}  // namespace

void createMachineFromTemplate(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "run");
  std::filesystem::create_directories(root / "images");
  std::filesystem::create_directories(root / "disks");
  MachineState state = templateState();
  const DriveEntry& c = state.drives.front();
  createDriveFolders(root / c.folder, profileFolderName(state.userProfile), state.os.is64Bit);
  if (!std::filesystem::exists(root / "machine.json")) {
    nlohmann::json j = state;
    writeFileAtomically(root / "machine.json", j.dump(2) + "\n");
  }
  createTemplateHives(root);
}

}  // namespace nimbrel::platform
