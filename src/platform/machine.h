// The examined machine: a Windows installation as a folder (see docs/machine.md).
//
//   <machine>/machine.json   live state that Windows keeps outside registry and files
//   <machine>/drives/<L>/    drive L: as a folder
//   <machine>/images/        volumes that need sector access
//   <machine>/disks/         physical drives
//   <machine>/run/           named objects, locks, the command log, download jobs
//
// One machine is current per process (Machine::current()); the Windows layer answers every
// call from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/geometry.h"

namespace nimbrel::platform {

//! OSVERSIONINFOEX as Windows reports it.
struct OsVersionRecord {
  uint32_t platformId = 2;  // VER_PLATFORM_WIN32_NT
  uint32_t major = 6;
  uint32_t minor = 1;
  uint32_t build = 7601;
  uint32_t productType = 1;  // 1 workstation, 2 domain controller, 3 server
  std::string csdVersion = "Service Pack 1";
  uint16_t servicePackMajor = 1;
  uint16_t servicePackMinor = 0;
  uint16_t suiteMask = 0x100;
  bool is64Bit = true;
};

//! Drive types as GetDriveType numbers them.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

//! One row of the drive table: a letter backed by a folder, an image, or both.
struct DriveEntry {
  char letter = 'C';
  std::string folder;  // relative to the machine folder ("drives/C"); empty when none
  std::string image;   // relative to the machine folder ("images/D.img"); empty when none
  std::string device;  // a block device for sector access, when the drive names one
  DriveType type = DriveType::Fixed;
  std::string fileSystem = "NTFS";
  std::string label;
  uint32_t serial = 0;
  bool ssd = false;
  bool trim = false;
  std::optional<uint64_t> totalBytes;  // reported size; statvfs of the folder when absent
  std::optional<uint64_t> freeBytes;
  bool ready = true;
};

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parentPid = 0;
  std::string imagePath;  // Windows path
  std::string commandLine;
  std::string userName;
  uint32_t sessionId = 1;
  uint64_t workingSet = 0;
};

//! FILE_SHARE_* as Windows numbers them.
namespace fileshare {
constexpr uint32_t Read = 0x1;
constexpr uint32_t Write = 0x2;
constexpr uint32_t Delete = 0x4;
}  // namespace fileshare

//! A file a running process holds open (machine.json "openFiles"): opened for reading and
//! writing with the sharing given (FILE_SHARE_*; 0 is an exclusive open). It counts only while a
//! process of that id is listed in "processes".
struct OpenFileEntry {
  std::string path;  // Windows path
  uint32_t pid = 0;
  uint32_t sharing = 0;
  bool operator==(const OpenFileEntry&) const = default;
};

//! The run state of one service (machine.json "services"): SERVICE_STATUS as the Service Control
//! Manager reports it. A bare number in machine.json is the state alone; an object may add the
//! controls the running service accepts and its wait hint.
struct ServiceRunState {
  uint32_t state = 1;  // SERVICE_STOPPED; SERVICE_RUNNING is 4
  //! SERVICE_ACCEPT_* of the service while it runs or is paused; absent: stop only (and continue
  //! while paused).
  std::optional<uint32_t> controlsAccepted;
  //! Milliseconds a start or a control takes; 0: at once. A pending state waits that long.
  uint32_t waitHint = 0;
  //! When a pending state ends (Unix time in milliseconds); 0 with a pending state: never.
  uint64_t pendingUntil = 0;

  ServiceRunState() = default;
  ServiceRunState(uint32_t s) : state(s) {}  // NOLINT: a bare number is a state
  bool operator==(const ServiceRunState&) const = default;
};

//! Service names compare as Windows compares them (ASCII case ignored).
struct ServiceNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using ServiceRunStates = std::map<std::string, ServiceRunState, ServiceNameLess>;

struct AdapterAddress {
  std::string address;
  std::string mask;
};

struct NetworkAdapter {
  std::string name;  // the adapter's GUID name, "{...}"
  std::string connectionName;
  std::string description;
  std::string mac;  // "00-11-22-33-44-55"
  uint32_t index = 0;
  uint32_t type = 6;  // IF_TYPE_ETHERNET_CSMACD
  std::vector<AdapterAddress> addresses;
  std::vector<std::string> gateways;
  std::vector<std::string> dnsServers;
  uint32_t mtu = 1500;
  bool up = true;
  bool dhcp = true;
  uint64_t speed = 100000000;
};

//! MEMORYSTATUSEX in bytes.
struct MemoryStatus {
  uint32_t memoryLoad = 40;
  uint64_t totalPhys = 4ULL << 30;
  uint64_t availPhys = 2457ULL << 20;
  uint64_t totalPageFile = 8ULL << 30;
  uint64_t availPageFile = 6ULL << 30;
  uint64_t totalVirtual = 4ULL << 30;
  uint64_t availVirtual = 3ULL << 30;
};

//! SYSTEM_POWER_STATUS.
struct PowerStatus {
  uint8_t acLineStatus = 1;
  uint8_t batteryFlag = 128;  // no battery
  uint8_t batteryLifePercent = 255;
  uint32_t batteryLifeTime = 0xFFFFFFFF;
};

//! The global TCP parameters that "netsh interface tcp" shows and sets, each value as netsh
//! names it. The defaults are those of a fresh Windows 7 (the last four rows, which Windows 7
//! does not show, those of a fresh Windows 8).
struct TcpGlobalParameters {
  std::string rss = "enabled";
  std::string chimney = "automatic";
  std::string netdma = "enabled";
  std::string dca = "disabled";
  std::string autotuninglevel = "normal";
  std::string congestionprovider = "none";
  std::string ecncapability = "disabled";
  std::string timestamps = "disabled";
  uint32_t initialrto = 3000;  // milliseconds
  std::string rsc = "enabled";
  std::string nonsackrttresiliency = "disabled";
  uint32_t maxsynretransmissions = 2;
};

struct ScreenInfo {
  int32_t width = 1366;
  int32_t height = 768;
  Rect workArea{0, 0, 1366, 728};
  uint32_t bitsPerPixel = 32;
  uint32_t dpi = 96;
};

//! A user profile of the installation (the registry's ProfileList), as the machine was made from
//! it; the machine's own user is one of them.
struct UserProfileEntry {
  std::string sid;
  std::string profile;       // Windows path of the profile folder
  bool hasNtuser = false;    // NTUSER.DAT lies in the profile folder
  bool hasUsrClass = false;  // the user's UsrClass.dat lies in the profile folder
};

//! Everything machine.json holds.
struct MachineState {
  OsVersionRecord os;
  bool isAdmin = true;
  bool runningAsSystem = false;
  std::string userName = "User";
  std::string userSid = "S-1-5-21-1004336348-1177238915-682003330-1000";
  std::string userProfile = "C:\\Users\\User";
  std::string computerName = "DESKTOP";
  std::string domain = "WORKGROUP";
  uint32_t locale = 0x0409;
  uint32_t uiLanguage = 0x0409;
  uint32_t ansiCodePage = 1252;
  uint32_t oemCodePage = 437;
  int32_t timeZoneBiasMinutes = 0;
  std::string systemRoot = "C:\\Windows";
  std::map<std::string, std::string> environment;  // extra variables of the machine's user
  std::vector<DriveEntry> drives;
  std::vector<ProcessEntry> processes;
  std::vector<OpenFileEntry> openFiles;
  ServiceRunStates serviceStates;  // service name -> run state
  std::vector<NetworkAdapter> adapters;
  MemoryStatus memory;
  PowerStatus power;
  ScreenInfo screen;
  bool internetConnected = true;
  uint64_t tickCountBase = 0;  // milliseconds since boot at the time the state was read
  TcpGlobalParameters tcpGlobal;
  //! The drive folders are a Windows installation that is only read: every change of them fails
  //! with ERROR_WRITE_PROTECT (see checkMachineWrite).
  bool readOnly = false;
  //! The installation is not running: no process, no service, no memory status is measured.
  bool offline = false;
  //! Windows folders (the program's own data) whose files live below run/overlay/<letter>/ of
  //! the machine folder instead of the drive folder, while the machine is read-only.
  std::vector<std::string> overlay;
  //! Registry keys (the program's own, "HKEY_CURRENT_USER\Software\talvo") that, with all below
  //! them, live in hives below run/overlay/registry/ instead of the installation's, while the
  //! machine is read-only. Only keys of the user's tree and of HKEY_LOCAL_MACHINE\SOFTWARE.
  std::vector<std::string> registryOverlay;
  std::vector<UserProfileEntry> users;
};

void to_json(nlohmann::json& j, const ServiceRunState& s);
void from_json(const nlohmann::json& j, ServiceRunState& s);
void to_json(nlohmann::json& j, const OpenFileEntry& e);
void from_json(const nlohmann::json& j, OpenFileEntry& e);
void to_json(nlohmann::json& j, const MachineState& s);
void from_json(const nlohmann::json& j, MachineState& s);

//! An opened machine folder.
class Machine {
 public:
  //! Opens the machine folder at root; a folder that does not exist yet (or holds no
  //! machine.json) is created from the built-in template first. Throws std::runtime_error when
  //! machine.json cannot be read or parsed.
  static std::shared_ptr<Machine> open(const std::filesystem::path& root);

  //! The folder NIMBREL_MACHINE names, else $XDG_DATA_HOME/nimbrel/machine (or
  //! ~/.local/share/nimbrel/machine).
  static std::filesystem::path defaultFolder();

  //! The machine every Windows call of this process answers from. Opened from defaultFolder()
  //! on first use when none was set.
  static std::shared_ptr<Machine> current();
  static void setCurrent(std::shared_ptr<Machine> machine);
  //! Moves on whenever the current machine is set or first opened: what was derived from the
  //! current machine while it stays is still current.
  static uint64_t currentChanges();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runFolder() const { return root_ / "run"; }
  std::filesystem::path stateFile() const { return root_ / "machine.json"; }

  //! A copy of the live state.
  MachineState state() const;
  //! Reads the live state in place, without a copy (look must not call back into the machine).
  template <typename Fn>
  auto inspect(Fn&& look) const {
    std::lock_guard lock(mutex_);
    return look(static_cast<const MachineState&>(state_));
  }
  //! Changes the live state and writes machine.json back atomically; while this thread holds a
  //! MachineStateBatch of the machine, the write waits for the batch's end (and succeeds here).
  template <typename Fn>
  std::error_code update(Fn&& change) {
    std::lock_guard lock(mutex_);
    change(state_);
    return changedLocked();
  }
  //! Moves on with every change of the live state (each update and reload): what was derived
  //! from the state while it stays the same is still current.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  //! The drive-table row of a letter (either case); nullopt when the machine has no such drive.
  std::optional<DriveEntry> drive(char letter) const;
  //! The Linux folder of a drive's root, empty when the drive has no folder.
  std::filesystem::path driveFolder(char letter) const;

  //! Re-reads machine.json (another process of the machine may have changed it).
  void reload();

  //! The folder below run/ that holds a read-only machine's overlay of drive letter.
  std::filesystem::path overlayFolder(char letter) const;
  //! True when the machine is read-only and the host path lies in one of its drive folders
  //! (lexically or through links): a change there would change the installation.
  bool isWriteProtected(const std::filesystem::path& path) const;

 private:
  friend class MachineStateBatch;
  explicit Machine(std::filesystem::path root);
  //! After a change of state_ (mutex_ held): counts it and writes machine.json, unless a batch
  //! of this thread holds the write back.
  std::error_code changedLocked();
  std::error_code saveLocked();
  void beginBatch();
  std::error_code endBatch();
  //! Takes the drive folders a change must not reach from state_ (mutex_ held).
  void noteProtectedFoldersLocked();

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  MachineState state_;
  std::atomic<uint64_t> changes_{0};
  //! The open batches, per thread, and whether a change waits for its write (mutex_ held).
  std::map<std::thread::id, int> batches_;
  bool unsaved_ = false;
  //! The drive folders of a read-only machine (empty otherwise), under a lock of their own: the
  //! write paths ask while mutex_ may be held (machine.json being written).
  mutable std::mutex protectedMutex_;
  std::vector<std::filesystem::path> protectedFolders_;
};

//! Many changes of the live state, one write of machine.json: while the batch lives, the updates
//! this thread makes to the machine change the live state at once (every reader of the process
//! sees them) but leave machine.json as it was; commit(), or the batch's end, writes it once,
//! atomically, when anything changed. An update of another thread writes at once, as ever, and
//! its write holds what the batch changed so far; a reload writes what waits first. Batches
//! nest: the outermost one writes.
class MachineStateBatch {
 public:
  explicit MachineStateBatch(std::shared_ptr<Machine> machine);
  ~MachineStateBatch();
  MachineStateBatch(const MachineStateBatch&) = delete;
  MachineStateBatch& operator=(const MachineStateBatch&) = delete;
  //! Ends the batch: the write's error, success when nothing was to be written (or an outer
  //! batch of this thread goes on). Later updates write at once.
  std::error_code commit();

 private:
  std::shared_ptr<Machine> machine_;
};

//! Whether the current machine lets the host path be changed: ERROR_WRITE_PROTECT
//! (PathError::WriteProtected) when it is read-only and the path lies in one of its drive
//! folders, each refusal noted once per path in the diagnostics; success otherwise, also when no
//! machine is current yet (nothing is opened for the question). Every write path of the Windows
//! layer asks before it changes a file: file writes, deletes, renames, attributes, hive commits
//! and scheduled tasks.
std::error_code checkMachineWrite(const std::filesystem::path& path);

//! How many changes checkMachineWrite has refused in this process, every refusal counted (also
//! of a path refused before). A repair compares it before and after it runs: a change it wanted
//! was refused, so the repair did not do what it set out to do.
uint64_t machineWriteRefusals();

//! True when machineName names the current machine itself: empty, its computer name, or "\\"
//! and that name (compared without regard to case). Any other computer cannot be reached here.
bool isLocalComputerName(std::string_view machineName);

//! Creates a machine folder at root from the built-in template (a Windows 7 SP1 64-bit
//! installation with one user). Existing files are kept.
void createMachineFromTemplate(const std::filesystem::path& root);

//! Why a program cannot run on a machine folder: the file or folder at fault and what is wrong
//! with it ("is not a folder", "is not valid JSON: ...").
struct MachineFault {
  std::filesystem::path file;
  std::string fault;
  //! machine.json could be read, and its system drive has its folder: the machine opens, so the
  //! program's log can take the fault.
  bool machineOpens = false;
  //! "<file> <fault>".
  std::string text() const { return file.string() + " " + fault; }
};

//! What keeps a program from running on the machine folder root, checked before Machine::open
//! changes anything there: root is not a folder, or one the process cannot read and write;
//! machine.json cannot be read, is not valid JSON, is not an object, or a record of it cannot be
//! read (a drive without a letter, a value of the wrong type); the drive table has no row for the
//! system drive (the drive of systemRoot) or that row names no folder; the folder of a drive that
//! is ready is missing. nullopt when nothing is wrong, also for a folder that does not exist yet
//! or holds no machine.json (Machine::open makes it from the template) when its parent is a
//! folder.
std::optional<MachineFault> checkMachineFolder(const std::filesystem::path& root);

}  // namespace nimbrel::platform
