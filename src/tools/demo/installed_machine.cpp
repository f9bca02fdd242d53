/*
 * Derives a machine's state from a Windows installation's SOFTWARE and SYSTEM hives, its files and
 * an optional partition image, and lays the machine folder over it. makeInstallationMachine checks
 * its input, links the drive folders and writes a machine.json that holds little more than the
 * drive table. Once that machine is current, deriveInstallationState can turn Windows paths such
 * as C:\Windows into host paths and fill in version, users and network. The order counts: the user
 * step needs systemRoot, and the overlay lists need the version, the bitness and the chosen
 * profile. Failures leave as exceptions, and a guard object then removes what was made.
 */
#include "tools/demo/installed_machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/reg_values.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::demo {

namespace {

namespace fs = std::filesystem;
using platform::HiveRegistryStore;
using platform::RegValue;

// The class key under which Windows keeps each network connection's name.
constexpr const char* kNetworkClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// The path comes first in the text, and makeInstallationMachine relies on finding it there when it
// rewrites link paths into installation paths.
std::runtime_error fault(const fs::path& where, const std::string& what) {
  return std::runtime_error(where.string() + ": " + what);
}

// A hive of the installation, only read.
class Hive {
 public:
  // Checks the file before opening it, so that a wrong folder and an unreadable hive give
  // different messages. Anything but a regular file counts as missing.
  Hive(const fs::path& file, const std::string& name) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw fault(file, "the registry hive " + name +
                            " is missing: not the system drive of a Windows installation");
    store_ = std::make_unique<HiveRegistryStore>(file);
    // The store reports a failed open through openError rather than by the constructor, so it must
    // be asked before the first lookup.
    if (!store_->openError().empty())
      throw fault(file, "the registry hive " + name + " cannot be read: " + store_->openError());
  }

  // Every result but Success becomes nullopt, so callers cannot tell a missing key from a missing
  // value.
  std::optional<RegValue> value(std::string_view key, std::string_view name) const {
    RegValue v;
    if (store_->getValue(key, name, v) != platform::regerr::Success) return std::nullopt;
    return v;
  }
  // A missing value and an empty one both come back as "", which the callers treat as "not
  // recorded".
  std::string text(std::string_view key, std::string_view name) const {
    auto v = value(key, name);
    return v ? platform::regValueText(*v) : std::string();
  }
  std::optional<uint32_t> dword(std::string_view key, std::string_view name) const {
    auto v = value(key, name);
    return v ? platform::regValueDword(*v) : std::nullopt;
  }
  // Accepts a list stored either as a multi-string or as one plain string: a plain "a" gives
  // {"a"}, while an empty or missing value gives an empty list.
  std::vector<std::string> strings(std::string_view key, std::string_view name) const {
    auto v = value(key, name);
    if (!v) return {};
    if (v->type == platform::regtype::MultiSz) return platform::regValueStrings(*v);
    std::string one = platform::regValueText(*v);
    return one.empty() ? std::vector<std::string>() : std::vector<std::string>{one};
  }
  std::vector<std::string> subKeys(std::string_view key) const {
    std::vector<std::string> names;
    // Clears the list on failure, so that names gathered before an error are not taken for the
    // full set.
    if (store_->subKeyNames(key, names) != platform::regerr::Success) names.clear();
    return names;
  }
  bool hasKey(std::string_view key) const {
    return store_->keyExists(key) == platform::regerr::Success;
  }

 private:
  // Set by the constructor once the file check has passed; a Hive that was constructed therefore
  // holds a store, and the lookups use it without a null test.
  std::unique_ptr<HiveRegistryStore> store_;
};

// The host path of a Windows path of the machine being made; nullopt when it does not exist.
std::optional<fs::path> existing(const std::string& winPath, bool folder) {
  // The mapping goes through the current machine's drives, so a machine whose drive C leads to the
  // installation must have been set before this is called.
  auto linux = platform::toLinuxPath(winPath);
  if (!linux) return std::nullopt;
  struct stat st {};
  if (::stat(linux->c_str(), &st) != 0) return std::nullopt;
  // The kind must match as well: a folder named NTUSER.DAT does not count as the file. stat looks
  // through links, so a link to the right kind passes.
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return std::nullopt;
  return linux;
}

// Expands the variables a ProfileImagePath uses.
std::string expandProfilePath(std::string path, const std::string& systemRoot) {
  // Searches a lower-case copy but edits the original, which works because lowering ASCII letters
  // keeps the positions. The names passed in must therefore be lower case themselves.
  auto replace = [&](std::string_view name, std::string_view value) {
    for (size_t at = 0; (at = platform::toLowerAscii(path).find(name, at)) != std::string::npos;) {
      path.replace(at, name.size(), value);
      // Goes on behind the inserted text, so a value that held the variable's own name could not
      // keep the loop running.
      at += value.size();
    }
  };
  // With systemRoot "C:\Windows" the first two characters are "C:", so "%SystemDrive%\Users\me"
  // becomes "C:\Users\me".
  replace("%systemdrive%", systemRoot.substr(0, 2));
  replace("%systemroot%", systemRoot);
  return path;
}

// Splits at spaces, commas and semicolons and drops empty items: "a, b;c" gives a, b and c. The
// space added to the text pushes out the last item without a second check after the loop.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text + " ") {
    if (c == ' ' || c == ',' || c == ';') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return out;
}

// Fills the version record from both hives: names and numbers come from SOFTWARE, the product type
// from the control set in SYSTEM.
void readVersion(const Hive& software, const Hive& system, const std::string& controlSet,
                 platform::OsVersionRecord& os) {
  const char* key = "Microsoft\\Windows NT\\CurrentVersion";
  std::string product = software.text(key, "ProductName");
  std::string version = software.text(key, "CurrentVersion");
  // One of the two values is enough to go on; only when both are empty is the hive taken as having
  // no version record.
  if (product.empty() && version.empty())
    throw std::runtime_error(
        "the SOFTWARE hive has no Windows version record (Microsoft\\Windows NT\\CurrentVersion)");
  os.platformId = 2;
  unsigned major = 0, minor = 0;
  // Both numbers must be read before either is stored: "6.1" gives 6 and 1, while a text without a
  // dot leaves the record's own defaults.
  if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) == 2) {
    os.major = major;
    os.minor = minor;
  }
  // Windows 10 and later keep "6.3" for old programs and the real numbers beside it.
  if (auto m = software.dword(key, "CurrentMajorVersionNumber")) os.major = *m;
  // Each half is replaced on its own. With "6.3" above and the values 10 and 0 beside it, the
  // result is 10.0.
  if (auto m = software.dword(key, "CurrentMinorVersionNumber")) os.minor = *m;
  std::string build = software.text(key, "CurrentBuildNumber");
  if (build.empty()) build = software.text(key, "CurrentBuild");
  // strtoul stops at the first character that is no digit, so "7601" gives 7601 and an empty text
  // gives 0.
  os.build = static_cast<uint32_t>(std::strtoul(build.c_str(), nullptr, 10));
  os.csdVersion = software.text(key, "CSDVersion");
  unsigned pack = 0;
  // "Service Pack 1" gives 1; an empty or differently worded text matches nothing and gives 0.
  os.servicePackMajor = std::sscanf(os.csdVersion.c_str(), "Service Pack %u", &pack) == 1
                            ? static_cast<uint16_t>(pack)
                            : 0;
  os.servicePackMinor = 0;
  std::string productType = system.text(controlSet + "\\Control\\ProductOptions", "ProductType");
  // Any other text, a missing value included, falls through to 1.
  os.productType = platform::iequals(productType, "LanmanNT")   ? 2
                   : platform::iequals(productType, "ServerNT") ? 3
                                                                : 1;
  std::string edition = software.text(key, "EditionID");
  // Looks at the product name too, because a hive without an EditionID can still say "Home" there,
  // as in "Windows XP Home Edition".
  bool home = platform::istartsWith(edition, "Home") || platform::istartsWith(edition, "Core") ||
              platform::toLowerAscii(product).find("home") != std::string::npos;
  os.suiteMask = static_cast<uint16_t>(0x100 | (home ? 0x200 : 0));  // single-user TS, personal
}

// Works in two passes: the first lists the accounts with their profile folders, the second picks
// the machine's user among them. state.systemRoot must be set already, since profile paths are
// expanded with it.
void readUsers(const Hive& software, const InstallationOptions& options,
               platform::MachineState& state) {
  const std::string list = "Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  for (const std::string& sid : software.subKeys(list)) {
    if (!platform::istartsWith(sid, "S-1-5-21-")) continue;  // the interactive accounts
    std::string profile =
        expandProfilePath(software.text(list + "\\" + sid, "ProfileImagePath"), state.systemRoot);
    auto folder = platform::normalizeWinPath(profile);
    // An account whose profile path cannot be normalized is left out of the list, so it cannot be
    // chosen by name or SID either.
    if (!folder) continue;
    platform::UserProfileEntry user;
    user.sid = sid;
    user.profile = *folder;
    user.hasNtuser = existing(platform::joinWinPath(*folder, "NTUSER.DAT"), false).has_value();
    // The per-user classes hive lies under AppData\Local from Windows Vista on and under Local
    // Settings on Windows XP; either place counts.
    user.hasUsrClass =
        existing(*folder + "\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat", false) ||
        existing(*folder + "\\Local Settings\\Application Data\\Microsoft\\Windows\\UsrClass.dat",
                 false);
    state.users.push_back(std::move(user));
  }
  // Points into state.users, so the vector must not grow or shrink until the last use of chosen
  // below.
  const platform::UserProfileEntry* chosen = nullptr;
  for (const auto& user : state.users) {
    bool named = platform::iequals(user.sid, options.user) ||
                 platform::iequals(platform::winFileName(user.profile), options.user);
    // Without a requested user, the first profile that has its NTUSER.DAT wins. A requested one is
    // matched by SID or by folder name, and is taken even when that file is absent.
    if (options.user.empty() ? user.hasNtuser : named) {
      chosen = &user;
      break;
    }
  }
  if (!chosen) {
    if (!options.user.empty())
      throw std::runtime_error("the installation has no user profile \"" + options.user + "\"");
    throw std::runtime_error(
        "the installation has no user profile with its NTUSER.DAT (SOFTWARE: " + list + ")");
  }
  state.userSid = chosen->sid;
  state.userProfile = chosen->profile;
  // The name is the last part of the profile path: "C:\Users\me" gives "me". It can differ from
  // the account's logon name.
  state.userName = platform::winFileName(chosen->profile);
}

void readNetwork(const Hive& software, const Hive& system, const std::string& controlSet,
                 platform::MachineState& state) {
  std::string name =
      system.text(controlSet + "\\Control\\ComputerName\\ComputerName", "ComputerName");
  const std::string tcpip = controlSet + "\\Services\\Tcpip\\Parameters";
  // The Tcpip host name stands in when the ComputerName key has nothing, raised to upper case. If
  // both are empty, the state keeps the name it was created with.
  if (name.empty()) name = platform::toUpperAscii(system.text(tcpip, "Hostname"));
  if (!name.empty()) state.computerName = name;

  const std::string cards = "Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
  // Joins three places for each card: the subkey of NetworkCards gives the number and description,
  // and its ServiceName is the key under which SYSTEM keeps the connection name and the TCP/IP
  // settings.
  for (const std::string& number : software.subKeys(cards)) {
    platform::NetworkAdapter adapter;
    adapter.name = software.text(cards + "\\" + number, "ServiceName");
    // Without the service name neither of the SYSTEM keys can be formed, so the card is skipped.
    if (adapter.name.empty()) continue;
    adapter.description = software.text(cards + "\\" + number, "Description");
    // The subkey's name is the index itself: "8" gives 8.
    adapter.index = static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
    adapter.connectionName = system.text(
        controlSet + "\\Control\\Network\\" + kNetworkClass + "\\" + adapter.name + "\\Connection",
        "Name");
    const std::string interface = tcpip + "\\Interfaces\\" + adapter.name;
    // A missing EnableDHCP counts as off, which makes the branch below read the fixed settings.
    adapter.dhcp = system.dword(interface, "EnableDHCP").value_or(0) != 0;
    std::vector<std::string> addresses, masks;
    if (adapter.dhcp) {
      addresses = system.strings(interface, "DhcpIPAddress");
      masks = system.strings(interface, "DhcpSubnetMask");
      adapter.gateways = system.strings(interface, "DhcpDefaultGateway");
    } else {
      addresses = system.strings(interface, "IPAddress");
      masks = system.strings(interface, "SubnetMask");
      adapter.gateways = system.strings(interface, "DefaultGateway");
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (addresses[i].empty() || addresses[i] == "0.0.0.0") continue;
      adapter.addresses.push_back({addresses[i], i < masks.size() ? masks[i] : std::string()});
    }
    // A name server list set by hand wins over the one from DHCP, whether or not the adapter uses
    // DHCP for its address.
    adapter.dnsServers = splitList(system.text(interface, "NameServer"));
    if (adapter.dnsServers.empty())
      adapter.dnsServers = splitList(system.text(interface, "DhcpNameServer"));
    if (auto mtu = system.dword(interface, "MTU")) adapter.mtu = *mtu;
    adapter.mac.clear();  // the hardware is not there to ask
    adapter.speed = 0;    // nor its link speed
    state.adapters.push_back(std::move(adapter));
  }
}

// The file system, serial number and label of a partition's boot sector (NTFS, FAT32, FAT16).
void readBootSector(const fs::path& image, platform::DriveEntry& drive) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fault(image, "cannot be read");
  unsigned char sector[512] = {};
  ssize_t n = ::pread(fd, sector, sizeof sector, 0);
  ::close(fd);
  // A failed read gives -1 and a file shorter than 512 bytes gives fewer, so one comparison
  // catches both before any field is looked at.
  if (n != static_cast<ssize_t>(sizeof sector)) throw fault(image, "holds no boot sector");
  // Puts the bytes together by hand, lowest first, so the result does not depend on the host's
  // byte order or on alignment: 78 56 34 12 gives 0x12345678. The casts come before the shifts to
  // keep the top byte out of an int's sign bit.
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(sector[at]) | (static_cast<uint32_t>(sector[at + 1]) << 8) |
           (static_cast<uint32_t>(sector[at + 2]) << 16) |
           (static_cast<uint32_t>(sector[at + 3]) << 24);
  };
  std::string_view oem(reinterpret_cast<const char*>(sector + 3), 8);
  if (oem == "NTFS    ") {
    drive.fileSystem = "NTFS";
    // NTFS has an 8-byte serial number here; this takes its lower four bytes, the part Windows
    // shows as the volume serial number.
    drive.serial = le32(0x48);
  } else if (std::string_view(reinterpret_cast<const char*>(sector + 82), 5) == "FAT32") {
    drive.fileSystem = "FAT32";
    drive.serial = le32(67);
  } else if (std::string_view(reinterpret_cast<const char*>(sector + 54), 5) == "FAT16") {
    drive.fileSystem = "FAT";
    drive.serial = le32(39);
  } else {
    // A FAT12 or exFAT volume ends here, and so does an image of a whole disk, whose first sector
    // is a partition table: the image must begin with the partition itself.
    throw fault(image, "holds no NTFS or FAT boot sector");
  }
}

// The path is relative to the machine folder. The drive table and the links both take it from
// here, so that the recorded folder and the link on disk agree.
std::string driveFolderName(char letter) { return std::string("drives/") + letter; }

// The machine's drive table before anything is read from the installation.
std::vector<platform::DriveEntry> driveTable(const InstallationOptions& options) {
  std::vector<platform::DriveEntry> drives;
  platform::DriveEntry c;
  c.letter = 'C';
  c.folder = driveFolderName('C');
  if (!options.image.empty()) {
    // Made absolute so that the path kept in machine.json does not depend on the directory the
    // program was started in.
    fs::path image = fs::absolute(options.image).lexically_normal();
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) throw fault(image, "does not exist");
    if (S_ISBLK(st.st_mode))
      c.device = image.string();
    else
      c.image = image.string();
    // An image that is given must have a boot sector the reader knows; otherwise the exception
    // stops the whole making of the machine.
    readBootSector(image, c);
  }
  drives.push_back(c);
  for (const auto& [letter, folder] : options.drives) {
    platform::DriveEntry d;
    d.letter = letter;
    d.folder = driveFolderName(letter);
    drives.push_back(d);
  }
  return drives;
}

// The program's own registry keys, kept in run/overlay's hives while the installation is only
// read: the user's settings and the machine's (HKLM of a 32-bit program on 64-bit Windows is
// Wow6432Node).
std::vector<std::string> programKeys(const platform::MachineState& state) {
  std::vector<std::string> out = {"HKEY_CURRENT_USER\\Software\\talvo",
                                  "HKEY_LOCAL_MACHINE\\SOFTWARE\\talvo"};
  // Needs state.os.is64Bit, so it can only be asked after the bitness has been found.
  if (state.os.is64Bit) out.emplace_back("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\talvo");
  return out;
}

// The program's own folders of the installation, kept in run/overlay while it is only read.
std::vector<std::string> programFolders(const platform::MachineState& state) {
  std::string drive = state.systemRoot.substr(0, 2);
  std::vector<std::string> out;
  // Version 6 is Windows Vista, where ProgramData and AppData replaced the folders under Documents
  // and Settings. With version 6.1 and "C:\Windows" the first entry is "C:\ProgramData\talvo".
  if (state.os.major >= 6) {
    out.push_back(drive + "\\ProgramData\\talvo");
    out.push_back(state.userProfile + "\\AppData\\Local\\Temp\\Nimbrel");
  } else {
    out.push_back(drive + "\\Documents and Settings\\All Users\\Application Data\\talvo");
    out.push_back(state.userProfile + "\\Local Settings\\Temp\\Nimbrel");
  }
  out.push_back(drive + "\\Program Files\\talvo");
  if (state.os.is64Bit) out.push_back(drive + "\\Program Files (x86)\\talvo");
  out.push_back(state.systemRoot + "\\Temp\\Nimbrel");
  return out;
}

// Why a volume must not be made writable: ntfs-3g mounts a hibernated or unclean NTFS volume
// read-only, and a hibernated Windows would overwrite every change when it wakes.
void refuseUnsafeWritable(const fs::path& folder) {
  struct statvfs vfs {};
  // Only a clear read-only flag refuses here; if statvfs itself fails, the check goes on with the
  // hibernation file.
  if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
    throw fault(folder,
                "is mounted read-only (ntfs-3g mounts a hibernated or unclean NTFS volume so); "
                "--writable needs a volume Windows shut down cleanly, mounted writable");
  std::error_code ec;
  // With the error code given, a folder that cannot be listed yields no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // Compares names without regard to case, because the host's file system may tell
    // "hiberfil.sys" from "HIBERFIL.SYS".
    if (!platform::iequals(entry.path().filename().string(), "hiberfil.sys")) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    char magic[4] = {};
    ssize_t n = ::pread(fd, magic, sizeof magic, 0);
    ::close(fd);
    // A short or failed read gives an empty signature, which matches neither word. Lowering the
    // case lets "HIBR" and "hibr" count alike.
    std::string sig = platform::toLowerAscii(std::string(magic, n == 4 ? 4 : 0));
    if (sig == "hibr" || sig == "wake")
      throw fault(entry.path(),
                  "holds a hibernated Windows: --writable is refused (changes would be lost, "
                  "or the volume damaged, when it resumes)");
  }
}

}  // namespace

// The current machine must already lead drive C to the installation, because the Windows paths
// below are mapped through it. machineRoot serves only to build a path for a hive that cannot be
// mapped.
platform::MachineState deriveInstallationState(const fs::path& machineRoot,
                                               const InstallationOptions& options) {
  platform::MachineState state;
  state.drives = driveTable(options);
  state.readOnly = !options.writable;
  state.offline = true;
  // Nothing runs in an installation that is only looked at, so these lists are emptied of whatever
  // a new MachineState brings; readNetwork fills the adapters again.
  state.processes.clear();
  state.serviceStates.clear();
  state.adapters.clear();
  state.memory = platform::MemoryStatus{0, 0, 0, 0, 0, 0, 0};
  state.tickCountBase = 0;

  auto windows = existing("C:\\Windows", true);
  if (!windows)
    throw fault(options.systemDrive,
                "holds no Windows folder: not the root of a Windows system drive");
  state.systemRoot = platform::toWindowsPath(*windows).value_or("C:\\Windows");
  const std::string config = state.systemRoot + "\\System32\\config\\";
  auto hiveFile = [&](const char* name) {
    // When the path cannot be mapped, a name in the machine folder is passed on instead, and Hive
    // reports it as a missing hive.
    return platform::toLinuxPath(config + name).value_or(machineRoot / "missing");
  };
  Hive software(hiveFile("SOFTWARE"), "SOFTWARE");
  Hive system(hiveFile("SYSTEM"), "SYSTEM");
  // CurrentControlSet exists only while Windows runs; in the stored hive, Select\Current holds the
  // number of the set to read.
  uint32_t current = system.dword("Select", "Current").value_or(1);
  // Keeps the number to three digits, which the key name and the buffer below count on: 1 gives
  // "ControlSet001". A missing or odd value falls back to the first set.
  if (current < 1 || current > 999) current = 1;
  char controlSet[20];
  std::snprintf(controlSet, sizeof controlSet, "ControlSet%03u", current);

  readVersion(software, system, controlSet, state.os);
  // Either sign is enough: the SysWOW64 folder or the Wow6432Node key. This has to come before the
  // overlay lists, which add the 32-bit places only when it is set.
  state.os.is64Bit =
      existing(state.systemRoot + "\\SysWOW64", true).has_value() || software.hasKey("Wow6432Node");
  readUsers(software, options, state);
  readNetwork(software, system, controlSet, state);
  // Comes after readVersion and readUsers, because the folders depend on the major version and on
  // the chosen profile.
  state.overlay = programFolders(state);
  state.registryOverlay = programKeys(state);
  return state;
}

// The machine's drive folders and the folders they link to.
std::vector<std::pair<fs::path, std::string>> driveLinks(const fs::path& root, const fs::path& from,
                                                         const InstallationOptions& options) {
  // One list serves both for making the links and for turning link paths in error texts back into
  // their targets.
  std::vector<std::pair<fs::path, std::string>> links{{root / driveFolderName('C'), from.string()}};
  for (const auto& [letter, folder] : options.drives)
    links.emplace_back(root / driveFolderName(letter),
                       fs::absolute(folder).lexically_normal().string());
  return links;
}

// All checks of the arguments come before the first change on disk, so a refused call leaves
// nothing behind.
void makeInstallationMachine(const fs::path& root, const InstallationOptions& options) {
  fs::path from = fs::absolute(options.systemDrive).lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(from, ec)) throw fault(from, "is not a folder");
  for (const auto& [letter, folder] : options.drives) {
    // C is refused as a further drive because the system drive already holds that letter.
    if (letter == 'C' || !fs::is_directory(folder, ec))
      throw fault(folder, std::string("cannot be drive ") + letter + ": (not a folder, or C:)");
  }
  if (options.writable) refuseUnsafeWritable(from);
  // symlink_status looks at root itself and not through it, so a link, even a dangling one, counts
  // as existing and is refused below as no folder.
  bool made = !fs::exists(fs::symlink_status(root, ec));
  if (!made && (!fs::is_directory(fs::symlink_status(root, ec)) || !fs::is_empty(root, ec)))
    throw fault(root, "already exists and is not an empty folder");

  // Runs its destructor on success and on failure alike. Both ways the current machine is reset;
  // the files are removed only while done is still false.
  struct Undo {
    fs::path root;
    bool made;
    bool done = false;
    ~Undo() {
      platform::Machine::setCurrent(nullptr);
      if (done) return;
      std::error_code ec;
      // The drive folders are links: removing them never reaches the installation.
      for (const char* part : {"drives", "run", "machine.json"}) fs::remove_all(root / part, ec);
      // Removes root only if this call created it. An empty folder that was there before stays.
      if (made) fs::remove(root, ec);
    }
  } undo{root, made};

  fs::create_directories(root / "drives");
  const auto links = driveLinks(root, from, options);
  for (const auto& [link, target] : links) fs::create_directory_symlink(target, link);
  // A first machine.json names the drives only, so that Windows paths resolve while the rest is
  // read from the installation.
  platform::MachineState first;
  first.drives = driveTable(options);
  // Stays read-only while the installation is being read, even with --writable; the derived state
  // sets the final value.
  first.readOnly = true;
  if (auto wec = platform::writeFileAtomically(root / "machine.json",
                                               nlohmann::json(first).dump(1) + "\n"))
    throw fault(root / "machine.json", "cannot be written: " + wec.message());
  auto machine = platform::Machine::open(root);
  platform::Machine::setCurrent(machine);
  platform::MachineState state;
  try {
    state = deriveInstallationState(machine->root(), options);
  } catch (const std::runtime_error& e) {
    // A fault names the file as the machine reaches it (through its drive links); the user knows
    // it by its place in the installation.
    std::string text = e.what();
    for (const auto& [link, target] : links) {
      const std::string prefix = link.string();
      // Resumes behind the inserted target, so a target that contains the link's own path is not
      // replaced again. With C linked to /mnt/win, "<root>/drives/C/Windows" reads
      // "/mnt/win/Windows".
      for (size_t at = text.find(prefix); at != std::string::npos;
           at = text.find(prefix, at + target.size()))
        text.replace(at, prefix.size(), target);
    }
    throw std::runtime_error(text);
  }
  // Replaces the first state as a whole, so nothing of the drives-only version is left over.
  if (auto wec = machine->update([&](platform::MachineState& s) { s = state; }))
    throw fault(root / "machine.json", "cannot be written: " + wec.message());
  // Must stay the last step: an exception thrown anywhere before it makes the guard remove the
  // machine folder's contents.
  undo.done = true;
}

}  // namespace nimbrel::demo
