/*
 * Keeps the state of a machine in memory and in its machine.json, and holds the one current
 * machine of the process. The JSON conversions walk a list of fields per record, with a writer or
 * a reader. Machine::open fills a folder from the template if needed and loads it through reload.
 * Methods ending in Locked expect mutex_ to be held; changedLocked saves at once or leaves the
 * write to the end of the thread's batch. Changes and reloads also renew the protected folders,
 * which checkMachineWrite asks about. checkMachineFolder looks for faults beforehand and changes
 * nothing.
 */
#include "platform/machine.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <concepts>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "platform/atomic_file.h"
#include "platform/diagnostics.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform {

using nlohmann::json;

namespace {

// Reads key into value when present; a missing key keeps the default.
template <typename T>
void get(const json& j, const char* key, T& value) {
  // find gives end() for a missing key and also for a value that is not an object, so neither
  // throws. A present value of the wrong type does throw a json::exception from get_to.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(value);
}

// As get, but for members where "not given" is a state of its own: a missing or null key leaves
// the optional as it was.
template <typename T>
void getOptional(const json& j, const char* key, std::optional<T>& value) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) value = it->get<T>();
}

// These names are the file format of "type", and driveTypeFromName reads them back through this
// function. Renaming one makes existing files read as Unknown.
const char* driveTypeName(DriveType t) {
  switch (t) {
    case DriveType::NoRootDir:
      return "noRootDir";
    case DriveType::Removable:
      return "removable";
    case DriveType::Fixed:
      return "fixed";
    case DriveType::Remote:
      return "remote";
    case DriveType::CdRom:
      return "cdrom";
    case DriveType::RamDisk:
      return "ramdisk";
    // Unknown shares the return below with values outside the enumeration. Without a default label
    // the compiler can warn when a new drive type is not handled.
    case DriveType::Unknown:
      break;
  }
  return "unknown";
}

// Tries each type against its written name, so the two directions cannot drift apart; a new type
// must be added to this list too. The comparison is exact: "fixed" gives Fixed, while "Fixed"
// gives Unknown.
DriveType driveTypeFromName(const std::string& name) {
  for (auto t : {DriveType::NoRootDir, DriveType::Removable, DriveType::Fixed, DriveType::Remote,
                 DriveType::CdRom, DriveType::RamDisk}) {
    if (name == driveTypeName(t)) return t;
  }
  return DriveType::Unknown;
}

// The slots, counters and mutexes below are local statics, made on first use, so code that runs
// during static initialization can already call them.
std::shared_ptr<Machine>& currentSlot() {
  static std::shared_ptr<Machine> slot;
  return slot;
}

// Goes up whenever the slot gets another machine, so a holder of cached data can compare counts
// instead of machines.
std::atomic<uint64_t>& currentChangeCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Held through the whole opening in Machine::current, so two threads cannot open the default
// machine twice. Where both are taken, this mutex comes before slotMutex; the reverse order could
// deadlock.
std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}

// Guards the slot alone, for readers that must not wait for a machine being opened (the write
// check, which opening the template itself passes through).
std::mutex& slotMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---- The records' fields ----------------------------------------------------------------------
// Each record names its fields once, as (key, member) pairs; writing and reading walk the same
// list. A record is written as an object of all its fields; reading takes each key that is
// present and not null and keeps the member's default for the others.

namespace {

// Stores each field under its key; a member that is itself a record goes through its own to_json.
// The object must exist before the walk, which writeFields sees to.
struct FieldWriter {
  json& j;
  template <typename T>
  void operator()(const char* key, const T& value) const {
    j[key] = value;
  }
};

// Reads into the member in place, so a nested record given in part, such as a "screen" with just a
// "dpi", keeps its other values.
struct FieldReader {
  const json& j;
  template <typename T>
  void operator()(const char* key, T& value) const {
    get(j, key, value);
  }
};

// Lets one fields overload take both a const record (writing) and a changeable one (reading),
// while the exact type match keeps the overloads of the different records apart.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The keys are the file format: a renamed key makes older files fall back to the default without
// any error. A new member is saved and loaded as soon as it has a line here.
template <RecordOf<OsVersionRecord> R, typename F>
void fields(R& v, F&& f) {
  f("platformId", v.platformId);
  f("major", v.major);
  f("minor", v.minor);
  f("build", v.build);
  f("productType", v.productType);
  f("csdVersion", v.csdVersion);
  f("servicePackMajor", v.servicePackMajor);
  f("servicePackMinor", v.servicePackMinor);
  f("suiteMask", v.suiteMask);
  f("is64Bit", v.is64Bit);
}

// The letter, the type and the sizes are written and read on their own (see below).
template <RecordOf<DriveEntry> R, typename F>
void fields(R& d, F&& f) {
  f("folder", d.folder);
  f("image", d.image);
  f("device", d.device);
  f("fileSystem", d.fileSystem);
  f("label", d.label);
  f("serial", d.serial);
  f("ssd", d.ssd);
  f("trim", d.trim);
  f("ready", d.ready);
}

template <RecordOf<ProcessEntry> R, typename F>
void fields(R& p, F&& f) {
  f("pid", p.pid);
  f("parentPid", p.parentPid);
  f("imagePath", p.imagePath);
  f("commandLine", p.commandLine);
  f("userName", p.userName);
  f("sessionId", p.sessionId);
  f("workingSet", p.workingSet);
}

template <RecordOf<AdapterAddress> R, typename F>
void fields(R& a, F&& f) {
  f("address", a.address);
  f("mask", a.mask);
}

template <RecordOf<NetworkAdapter> R, typename F>
void fields(R& a, F&& f) {
  f("name", a.name);
  f("connectionName", a.connectionName);
  f("description", a.description);
  f("mac", a.mac);
  f("index", a.index);
  f("type", a.type);
  f("addresses", a.addresses);
  f("gateways", a.gateways);
  f("dnsServers", a.dnsServers);
  f("mtu", a.mtu);
  f("up", a.up);
  f("dhcp", a.dhcp);
  f("speed", a.speed);
}

template <RecordOf<MemoryStatus> R, typename F>
void fields(R& m, F&& f) {
  f("memoryLoad", m.memoryLoad);
  f("totalPhys", m.totalPhys);
  f("availPhys", m.availPhys);
  f("totalPageFile", m.totalPageFile);
  f("availPageFile", m.availPageFile);
  f("totalVirtual", m.totalVirtual);
  f("availVirtual", m.availVirtual);
}

template <RecordOf<PowerStatus> R, typename F>
void fields(R& p, F&& f) {
  f("acLineStatus", p.acLineStatus);
  f("batteryFlag", p.batteryFlag);
  f("batteryLifePercent", p.batteryLifePercent);
  f("batteryLifeTime", p.batteryLifeTime);
}

template <RecordOf<TcpGlobalParameters> R, typename F>
void fields(R& t, F&& f) {
  f("rss", t.rss);
  f("chimney", t.chimney);
  f("netdma", t.netdma);
  f("dca", t.dca);
  f("autotuninglevel", t.autotuninglevel);
  f("congestionprovider", t.congestionprovider);
  f("ecncapability", t.ecncapability);
  f("timestamps", t.timestamps);
  f("initialrto", t.initialrto);
  f("rsc", t.rsc);
  f("nonsackrttresiliency", t.nonsackrttresiliency);
  f("maxsynretransmissions", t.maxsynretransmissions);
}

template <RecordOf<Rect> R, typename F>
void fields(R& r, F&& f) {
  f("left", r.left);
  f("top", r.top);
  f("right", r.right);
  f("bottom", r.bottom);
}

template <RecordOf<ScreenInfo> R, typename F>
void fields(R& s, F&& f) {
  f("width", s.width);
  f("height", s.height);
  f("workArea", s.workArea);
  f("bitsPerPixel", s.bitsPerPixel);
  f("dpi", s.dpi);
}

template <RecordOf<UserProfileEntry> R, typename F>
void fields(R& u, F&& f) {
  f("sid", u.sid);
  f("profile", u.profile);
  f("hasNtuser", u.hasNtuser);
  f("hasUsrClass", u.hasUsrClass);
}

template <RecordOf<MachineState> R, typename F>
void fields(R& s, F&& f) {
  f("os", s.os);
  f("isAdmin", s.isAdmin);
  f("runningAsSystem", s.runningAsSystem);
  f("userName", s.userName);
  f("userSid", s.userSid);
  f("userProfile", s.userProfile);
  f("computerName", s.computerName);
  f("domain", s.domain);
  f("locale", s.locale);
  f("uiLanguage", s.uiLanguage);
  f("ansiCodePage", s.ansiCodePage);
  f("oemCodePage", s.oemCodePage);
  f("timeZoneBiasMinutes", s.timeZoneBiasMinutes);
  f("systemRoot", s.systemRoot);
  f("environment", s.environment);
  f("drives", s.drives);
  f("processes", s.processes);
  f("openFiles", s.openFiles);
  // The key differs from the member's name; files hold the service states under "services".
  f("services", s.serviceStates);
  f("adapters", s.adapters);
  f("memory", s.memory);
  f("power", s.power);
  f("screen", s.screen);
  f("internetConnected", s.internetConnected);
  f("tickCountBase", s.tickCountBase);
  f("tcpGlobal", s.tcpGlobal);
  f("readOnly", s.readOnly);
  f("offline", s.offline);
  f("overlay", s.overlay);
  f("registryOverlay", s.registryOverlay);
  f("users", s.users);
}

// Replaces whatever j held with a new object, so keys that need their own handling must be added
// after this call, as the conversion of DriveEntry does.
template <typename T>
void writeFields(json& j, const T& record) {
  j = json::object();
  fields(record, FieldWriter{j});
}

// Does not reset the record first: what the caller passes in supplies the values of missing keys.
template <typename T>
void readFields(const json& j, T& record) {
  fields(record, FieldReader{j});
}

}  // namespace

void to_json(json& j, const OsVersionRecord& v) { writeFields(j, v); }
void from_json(const json& j, OsVersionRecord& v) { readFields(j, v); }

// Letter and type are written as text, "C" and "fixed", and not as the numbers behind them. The
// sizes appear only when they are set, so an unset size stays unset when the file is read again.
void to_json(json& j, const DriveEntry& d) {
  writeFields(j, d);
  j["letter"] = std::string(1, d.letter);
  j["type"] = driveTypeName(d.type);
  if (d.totalBytes) j["totalBytes"] = *d.totalBytes;
  if (d.freeBytes) j["freeBytes"] = *d.freeBytes;
}

// The letter is the one required key: at() throws when it is missing. It must be a single letter
// in either case and is kept in upper case, which Machine::drive relies on when it compares; "c"
// becomes 'C', and "C:" is refused.
void from_json(const json& j, DriveEntry& d) {
  std::string letter = j.at("letter").get<std::string>();
  if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
    throw std::runtime_error("machine.json: bad drive letter \"" + letter + "\"");
  }
  d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
  readFields(j, d);
  // Starting from the name of the present type makes a missing key keep that type, while a name
  // that is not known turns into Unknown.
  std::string type = driveTypeName(d.type);
  get(j, "type", type);
  d.type = driveTypeFromName(type);
  getOptional(j, "totalBytes", d.totalBytes);
  getOptional(j, "freeBytes", d.freeBytes);
}

// Names for which icompare returns 0 count as the same key, so a container ordered by this holds
// one entry for them.
bool ServiceNameLess::operator()(std::string_view a, std::string_view b) const {
  return icompare(a, b) < 0;
}

// A state alone is written as a bare number, as machine.json files give it; anything more makes
// an object.
void to_json(json& j, const ServiceRunState& s) {
  // A controlsAccepted that is set to 0 still makes an object, since the test is whether it is
  // set. State 4 alone is written as 4; with a waitHint of 3000 it becomes {"state": 4,
  // "waitHint": 3000}.
  if (!s.controlsAccepted && s.waitHint == 0 && s.pendingUntil == 0) {
    j = s.state;
    return;
  }
  j = json::object();
  j["state"] = s.state;
  if (s.controlsAccepted) j["controlsAccepted"] = *s.controlsAccepted;
  if (s.waitHint != 0) j["waitHint"] = s.waitHint;
  if (s.pendingUntil != 0) j["pendingUntil"] = s.pendingUntil;
}

void from_json(const json& j, ServiceRunState& s) {
  // Starts from a fresh record, so the short form, a bare number, cannot leave a wait hint or a
  // deadline of an earlier value behind.
  s = ServiceRunState();
  if (j.is_number()) {
    s.state = j.get<uint32_t>();
    return;
  }
  if (!j.is_object())
    throw std::runtime_error("machine.json: a service's state is a number or an object");
  get(j, "state", s.state);
  getOptional(j, "controlsAccepted", s.controlsAccepted);
  get(j, "waitHint", s.waitHint);
  get(j, "pendingUntil", s.pendingUntil);
}

// The sharing of an open file is written as the names of FILE_SHARE_* ("read", "write",
// "delete"); a number is read as the mask itself.
void to_json(json& j, const OpenFileEntry& e) {
  j = json::object();
  j["path"] = e.path;
  j["pid"] = e.pid;
  json sharing = json::array();
  if ((e.sharing & fileshare::Read) != 0) sharing.push_back("read");
  if ((e.sharing & fileshare::Write) != 0) sharing.push_back("write");
  if ((e.sharing & fileshare::Delete) != 0) sharing.push_back("delete");
  j["sharing"] = std::move(sharing);
}

void from_json(const json& j, OpenFileEntry& e) {
  e = OpenFileEntry();
  get(j, "path", e.path);
  get(j, "pid", e.pid);
  auto it = j.find("sharing");
  // Without the key the entry keeps its default sharing.
  if (it == j.end() || it->is_null()) return;
  if (it->is_number()) {
    // Bits other than the three sharing flags are dropped, so they cannot reach later comparisons
    // of the mask.
    e.sharing = it->get<uint32_t>() & (fileshare::Read | fileshare::Write | fileshare::Delete);
    return;
  }
  if (!it->is_array()) throw std::runtime_error("machine.json: an open file's sharing is a list");
  for (const json& name : *it) {
    const std::string text = name.get<std::string>();
    if (text == "read") {
      e.sharing |= fileshare::Read;
    } else if (text == "write") {
      e.sharing |= fileshare::Write;
    } else if (text == "delete") {
      e.sharing |= fileshare::Delete;
    } else {
      // An unknown name fails the whole load instead of being skipped, so a misspelled sharing
      // does not quietly change which opens succeed.
      throw std::runtime_error("machine.json: unknown sharing \"" + text + "\"");
    }
  }
}

void to_json(json& j, const ProcessEntry& p) { writeFields(j, p); }
void from_json(const json& j, ProcessEntry& p) { readFields(j, p); }
void to_json(json& j, const AdapterAddress& a) { writeFields(j, a); }
void from_json(const json& j, AdapterAddress& a) { readFields(j, a); }
void to_json(json& j, const NetworkAdapter& a) { writeFields(j, a); }
void from_json(const json& j, NetworkAdapter& a) { readFields(j, a); }
void to_json(json& j, const MemoryStatus& m) { writeFields(j, m); }
void from_json(const json& j, MemoryStatus& m) { readFields(j, m); }
void to_json(json& j, const PowerStatus& p) { writeFields(j, p); }
void from_json(const json& j, PowerStatus& p) { readFields(j, p); }
void to_json(json& j, const Rect& r) { writeFields(j, r); }
void from_json(const json& j, Rect& r) { readFields(j, r); }
void to_json(json& j, const TcpGlobalParameters& t) { writeFields(j, t); }
void from_json(const json& j, TcpGlobalParameters& t) { readFields(j, t); }
void to_json(json& j, const ScreenInfo& s) { writeFields(j, s); }
void from_json(const json& j, ScreenInfo& s) { readFields(j, s); }
void to_json(json& j, const UserProfileEntry& u) { writeFields(j, u); }
void from_json(const json& j, UserProfileEntry& u) { readFields(j, u); }
void to_json(json& j, const MachineState& s) { writeFields(j, s); }
void from_json(const json& j, MachineState& s) { readFields(j, s); }

Machine::Machine(std::filesystem::path root) : root_(std::move(root)) {}

// The folder is made absolute first, so a later change of the working directory does not move the
// machine. The template is used only when machine.json is missing. Errors of reload reach the
// caller as exceptions, but a failure to make the run folder is ignored.
std::shared_ptr<Machine> Machine::open(const std::filesystem::path& root) {
  std::filesystem::path absolute = std::filesystem::absolute(root).lexically_normal();
  if (!std::filesystem::exists(absolute / "machine.json")) createMachineFromTemplate(absolute);
  std::shared_ptr<Machine> machine(new Machine(absolute));
  machine->reload();
  std::error_code ec;
  std::filesystem::create_directories(machine->runFolder(), ec);
  return machine;
}

// Takes the state from the file again. The new state is parsed completely before state_ is
// touched, so an unreadable file throws and leaves the old state in use.
void Machine::reload() {
  {
    std::lock_guard lock(mutex_);
    // A batch may hold changes that are not in the file yet; they are written first, since reading
    // the file would otherwise lose them.
    if (unsaved_) (void)saveLocked();
  }
  std::ifstream in(stateFile(), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + stateFile().string());
  MachineState fresh;
  try {
    json j = json::parse(in);
    fresh = j.get<MachineState>();
  } catch (const json::exception& e) {
    throw std::runtime_error(stateFile().string() + ": " + e.what());
  }
  std::lock_guard lock(mutex_);
  state_ = std::move(fresh);
  unsaved_ = false;
  // A reload counts as a change even when the file holds the same values.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  noteProtectedFoldersLocked();
}

// The first variable that is set and not empty decides. NIMBREL_MACHINE names the folder itself,
// while the others name a base: XDG_DATA_HOME=/data gives /data/nimbrel/machine, and HOME=/home/u
// gives /home/u/.local/share/nimbrel/machine. Without HOME the path starts at the working
// directory.
std::filesystem::path Machine::defaultFolder() {
  if (const char* env = std::getenv("NIMBREL_MACHINE"); env != nullptr && *env != '\0') {
    return env;
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / "nimbrel" / "machine";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / "nimbrel" /
         "machine";
}

// Opens the default machine on the first call, unless setCurrent has supplied one. If opening
// throws, the slot stays empty and the next call tries again. Code that runs while a machine is
// being opened must not call this, because currentMutex is already held by the same thread.
std::shared_ptr<Machine> Machine::current() {
  std::lock_guard lock(currentMutex());
  auto& slot = currentSlot();
  if (!slot) {
    auto opened = open(defaultFolder());
    // The slot's own mutex is taken only after the slow opening, for the assignment alone, so
    // checkMachineWrite can look at the slot in the meantime and find it empty.
    std::lock_guard slotLock(slotMutex());
    slot = std::move(opened);
    currentChangeCount().fetch_add(1, std::memory_order_acq_rel);
  }
  return slot;
}

// Threads that already hold the former machine keep it alive through their shared_ptr. Passing
// null empties the slot, and the next call of current opens the default machine.
void Machine::setCurrent(std::shared_ptr<Machine> machine) {
  std::lock_guard lock(currentMutex());
  std::lock_guard slotLock(slotMutex());
  currentSlot() = std::move(machine);
  currentChangeCount().fetch_add(1, std::memory_order_acq_rel);
}

uint64_t Machine::currentChanges() { return currentChangeCount().load(std::memory_order_acquire); }

// Copies the whole state under the lock, so the result is consistent but does not follow later
// changes.
MachineState Machine::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Gives a copy of the first row with the letter; 'c' and 'C' find the same drive.
std::optional<DriveEntry> Machine::drive(char letter) const {
  char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard lock(mutex_);
  for (const auto& d : state_.drives) {
    if (d.letter == upper) return d;
  }
  return std::nullopt;
}

// An empty path means that there is no such drive or that it has no folder. A relative folder lies
// below the machine's root; an absolute one replaces the root, as the / operator of paths does.
std::filesystem::path Machine::driveFolder(char letter) const {
  auto d = drive(letter);
  if (!d || d->folder.empty()) return {};
  return root_ / d->folder;
}

// Only forms the path and does not check that the drive exists: 'c' gives overlay/C in the run
// folder.
std::filesystem::path Machine::overlayFolder(char letter) const {
  return runFolder() / "overlay" /
         std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(letter))));
}

namespace {

// Compares whole path components, not characters: /m/c contains /m/c/windows and /m/c itself, but
// not /m/cd. The file system is not asked, so callers pass normalized paths.
bool lexicallyWithin(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

}  // namespace

// Rebuilds the list from the drive table and must run after every change of state_. Without
// readOnly the list is empty and nothing is protected. It is built before protectedMutex_ is
// taken, so write checks wait just for the swap.
void Machine::noteProtectedFoldersLocked() {
  std::vector<std::filesystem::path> folders;
  if (state_.readOnly) {
    auto protect = [&folders](const std::filesystem::path& place) {
      std::filesystem::path normal = place.lexically_normal();
      folders.push_back(normal);
      std::error_code ec;
      // A folder reached through a symbolic link is listed under both its names, so a write by
      // either path is recognized.
      std::filesystem::path real = std::filesystem::weakly_canonical(normal, ec);
      if (!ec && real != normal) folders.push_back(real);
    };
    for (const auto& d : state_.drives) {
      if (!d.folder.empty()) protect(root_ / d.folder);
      // The drive's sector view is the same installation seen by sector: a write to it would
      // change the installation as surely as a file write.
      if (!d.image.empty()) protect(root_ / d.image);
      // The device is a path of the host and is taken as it stands, unlike folder and image, which
      // are resolved against the machine's root.
      if (!d.device.empty()) protect(d.device);
    }
  }
  std::lock_guard lock(protectedMutex_);
  protectedFolders_ = std::move(folders);
}

// Uses the prepared list and not state_, so it needs no mutex_ and a check does not wait for a
// thread that holds the state.
bool Machine::isWriteProtected(const std::filesystem::path& path) const {
  std::lock_guard lock(protectedMutex_);
  if (protectedFolders_.empty()) return false;
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(path, ec).lexically_normal();
  // weakly_canonical also works for a file that does not exist yet: it resolves the part that
  // exists and appends the rest. If it fails, the plain absolute path is tested alone.
  std::filesystem::path real = std::filesystem::weakly_canonical(target, ec);
  if (ec) real = target;
  for (const auto& folder : protectedFolders_)
    if (lexicallyWithin(folder, target) || lexicallyWithin(folder, real)) return true;
  return false;
}

namespace {

std::atomic<uint64_t>& refusedWrites() {
  static std::atomic<uint64_t> count{0};
  return count;
}

}  // namespace

uint64_t machineWriteRefusals() { return refusedWrites().load(std::memory_order_relaxed); }

// An empty error code means the write may go on. When no machine is set yet, nothing is refused,
// which lets the template be written. The slot is read directly because Machine::current could
// open a machine here or wait for one being opened.
std::error_code checkMachineWrite(const std::filesystem::path& path) {
  std::shared_ptr<Machine> machine;
  {
    std::lock_guard lock(slotMutex());
    // The copy of the pointer keeps the machine alive after the lock is released, even if
    // setCurrent replaces it during the check.
    machine = currentSlot();
  }
  if (!machine || !machine->isWriteProtected(path)) return {};
  refusedWrites().fetch_add(1, std::memory_order_relaxed);
  static std::mutex noted;
  static std::set<std::string> paths;
  bool first = false;
  {
    std::lock_guard lock(noted);
    // Each path is reported once, though every refusal is counted. The set stops growing at 10000
    // paths, which bounds its memory; paths first refused after that are counted without a report.
    if (paths.size() < 10000) first = paths.insert(path.string()).second;
  }
  if (first) reportDiagnostic("The machine is read-only; a change was refused: " + path.string());
  return PathError::WriteProtected;
}

// An empty name means this computer, as in many Windows calls. One leading "\\" is removed, so
// "\\BOX" matches the computer name "box". May open the default machine, since it goes through
// current.
bool isLocalComputerName(std::string_view machineName) {
  if (machineName.empty()) return true;
  if (machineName.size() > 2 && machineName.substr(0, 2) == "\\\\") machineName.remove_prefix(2);
  return Machine::current()->inspect(
      [&](const MachineState& s) { return iequals(machineName, s.computerName); });
}

// To be called after state_ was changed, with mutex_ held. The counter and the protected folders
// are updated even inside a batch, so only the file lags behind, and an empty error code there
// means postponed, not written.
std::error_code Machine::changedLocked() {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  noteProtectedFoldersLocked();
  // Batches belong to threads: a change by a thread without one is saved at once, and since the
  // whole state is written, it carries along what another thread's batch has changed so far.
  if (batches_.contains(std::this_thread::get_id())) {
    unsaved_ = true;
    return {};
  }
  return saveLocked();
}

// Writes the complete state, not just the change, with an indentation of two blanks; mutex_ must
// be held so that the state cannot change while it is turned into JSON.
std::error_code Machine::saveLocked() {
  json j = state_;
  std::error_code ec = writeFileAtomically(stateFile(), j.dump(2) + "\n");
  // A failed write leaves the change waiting: the batch's end (or the next write) tries again.
  unsaved_ = unsaved_ && ec;
  return ec;
}

// Batches nest by a count per thread, so the matching endBatch must run on the same thread.
void Machine::beginBatch() {
  std::lock_guard lock(mutex_);
  ++batches_[std::this_thread::get_id()];
}

// Only the outermost end writes: with two open batches the first call takes the count from 2 to 1
// and returns, the second reaches 0, removes the entry and saves if something is waiting. Without
// an open batch it does nothing.
std::error_code Machine::endBatch() {
  std::lock_guard lock(mutex_);
  auto it = batches_.find(std::this_thread::get_id());
  if (it == batches_.end()) return {};
  if (--it->second > 0) return {};
  batches_.erase(it);
  return unsaved_ ? saveLocked() : std::error_code{};
}

MachineStateBatch::MachineStateBatch(std::shared_ptr<Machine> machine)
    : machine_(std::move(machine)) {
  if (machine_) machine_->beginBatch();
}

// Ends the batch on every way out of the scope, exceptions included, but drops the error; a caller
// that needs to know whether the save worked calls commit itself.
MachineStateBatch::~MachineStateBatch() { (void)commit(); }

std::error_code MachineStateBatch::commit() {
  if (!machine_) return {};
  // Taking the pointer out first makes the batch end just once: a second commit, or the destructor
  // after a commit, finds machine_ empty and does nothing.
  std::shared_ptr<Machine> machine = std::move(machine_);
  machine_.reset();
  return machine->endBatch();
}

// ---- The check before a program opens a machine -----------------------------------------------

namespace {

// The text of a JSON exception without the library's "[json.exception.parse_error.101] " prefix.
std::string jsonReason(const json::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    // Without a closing "] " the text stays whole.
    size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

std::string errnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

// Goes from the folder to the file, its JSON, its records and the drives' folders, and returns the
// first fault found; nullopt means none was found. Nothing is created here: a folder or a
// machine.json that does not exist yet is no fault, because open makes them.
std::optional<MachineFault> checkMachineFolder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::absolute(root).lexically_normal();
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  const bool absent =
      ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  if (ec && !absent) return MachineFault{folder, "cannot be read: " + ec.message()};
  if (absent || !fs::exists(status)) {
    // Machine::open makes it from the template, below a parent that is a folder.
    fs::path parent = folder.parent_path();
    // Climbs to the nearest ancestor that exists and stops at the root, which is its own parent.
    // For /a/b/c where /a is a file, it ends at /a, and that file is named as the fault.
    while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.parent_path()) {
      parent = parent.parent_path();
    }
    if (!parent.empty() && fs::exists(parent, ec) && !fs::is_directory(parent, ec)) {
      return MachineFault{parent, "is not a folder, so " + folder.string() + " cannot be made"};
    }
    return std::nullopt;
  }
  if (!fs::is_directory(status)) return MachineFault{folder, "is not a folder"};
  // Search permission (X_OK) is needed besides reading and writing, since files inside a folder
  // cannot be reached without it.
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    return MachineFault{folder, "cannot be read and written: " + errnoText(errno)};
  }
  const fs::path stateFile = folder / "machine.json";
  if (!fs::exists(stateFile, ec)) return std::nullopt;  // filled from the template
  std::ifstream in(stateFile, std::ios::binary);
  if (!in || fs::is_directory(stateFile, ec)) {
    return MachineFault{stateFile, "cannot be read: " + errnoText(errno ? errno : EISDIR)};
  }
  json j;
  try {
    j = json::parse(in);
  } catch (const json::exception& e) {
    return MachineFault{stateFile, "is not valid JSON: " + jsonReason(e)};
  }
  // An array or a number is valid JSON too, and reading fields from it would find no keys and
  // quietly give a machine of defaults.
  if (!j.is_object()) return MachineFault{stateFile, "does not hold a JSON object"};
  MachineState state;
  try {
    state = j.get<MachineState>();
  } catch (const json::exception& e) {
    // The library's exceptions are caught before std::exception, their base class, so that their
    // prefix can be removed. The other handler takes the errors the record readers raise
    // themselves, such as a bad drive letter.
    return MachineFault{stateFile, "has a record that cannot be read: " + jsonReason(e)};
  } catch (const std::exception& e) {
    return MachineFault{stateFile, "has a record that cannot be read: " + std::string(e.what())};
  }
  // The system drive comes from systemRoot: "C:\WINDOWS" gives 'C'. A value without a colon in
  // second place gives '\0', which matches no letter read from the file and so leads to the fault
  // below.
  const char systemLetter =
      state.systemRoot.size() >= 2 && state.systemRoot[1] == ':'
          ? static_cast<char>(std::toupper(static_cast<unsigned char>(state.systemRoot[0])))
          : '\0';
  const DriveEntry* system = nullptr;
  for (const DriveEntry& d : state.drives) {
    if (d.letter == systemLetter) system = &d;
  }
  if (system == nullptr) {
    return MachineFault{stateFile, std::string("has no drive table row for the system drive ") +
                                       (systemLetter ? std::string(1, systemLetter) + ":" : "") +
                                       " (systemRoot " + state.systemRoot + ")"};
  }
  if (system->folder.empty()) {
    return MachineFault{
        stateFile, std::string("names no folder for the system drive ") + system->letter + ":"};
  }
  const fs::path systemFolder = folder / system->folder;
  // Noted before the loop so that a fault of a drive's folder also tells whether the system
  // drive's folder is there; a caller can then tell a lost data drive from a lost system.
  const bool systemThere = fs::is_directory(systemFolder, ec);
  for (const DriveEntry& d : state.drives) {
    // A drive without a folder, or one marked not ready, such as an empty CD drive, has no folder
    // that must exist.
    if (d.folder.empty() || !d.ready) continue;
    const fs::path driveFolder = folder / d.folder;
    if (!fs::exists(driveFolder, ec)) {
      return MachineFault{driveFolder,
                          std::string("is missing (the folder of drive ") + d.letter + ": in " +
                              stateFile.string() + ")",
                          systemThere};
    }
    if (!fs::is_directory(driveFolder, ec)) {
      return MachineFault{driveFolder,
                          std::string("is not a folder (the folder of drive ") + d.letter +
                              ": in " + stateFile.string() + ")",
                          systemThere};
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel::platform
