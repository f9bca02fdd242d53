#include "platform/machine.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/atomic_file.h"

namespace nimbrel::platform {

using nlohmann::json;

namespace {

// Reads key into value when present; a missing key keeps the default.
template <typename T>
void get(const json& j, const char* key, T& value) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(value);
}

template <typename T>
void getOptional(const json& j, const char* key, std::optional<T>& value) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) value = it->get<T>();
}

const char* driveTypeName(DriveType t) {
  switch (t) {
    case DriveType::NoRootDir: return "noRootDir";
    case DriveType::Removable: return "removable";
    case DriveType::Fixed: return "fixed";
    case DriveType::Remote: return "remote";
    case DriveType::CdRom: return "cdrom";
    case DriveType::RamDisk: return "ramdisk";
    case DriveType::Unknown: break;
  }
  return "unknown";
}

DriveType driveTypeFromName(const std::string& name) {
  for (auto t : {DriveType::NoRootDir, DriveType::Removable, DriveType::Fixed, DriveType::Remote,
                 DriveType::CdRom, DriveType::RamDisk}) {
    if (name == driveTypeName(t)) return t;
  }
  return DriveType::Unknown;
}

std::shared_ptr<Machine>& currentSlot() {
  static std::shared_ptr<Machine> slot;
  return slot;
}

std::mutex& currentMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void to_json(json& j, const OsVersionRecord& v) {
  j = json{{"platformId", v.platformId},     {"major", v.major},
           {"minor", v.minor},               {"build", v.build},
           {"productType", v.productType},   {"csdVersion", v.csdVersion},
           {"servicePackMajor", v.servicePackMajor}, {"servicePackMinor", v.servicePackMinor},
           {"suiteMask", v.suiteMask},       {"is64Bit", v.is64Bit}};
}

void from_json(const json& j, OsVersionRecord& v) {
  get(j, "platformId", v.platformId);
  get(j, "major", v.major);
  get(j, "minor", v.minor);
  get(j, "build", v.build);
  get(j, "productType", v.productType);
  get(j, "csdVersion", v.csdVersion);
  get(j, "servicePackMajor", v.servicePackMajor);
  get(j, "servicePackMinor", v.servicePackMinor);
  get(j, "suiteMask", v.suiteMask);
  get(j, "is64Bit", v.is64Bit);
}

void to_json(json& j, const DriveEntry& d) {
  j = json{{"letter", std::string(1, d.letter)},
           {"folder", d.folder},
           {"image", d.image},
           {"device", d.device},
           {"type", driveTypeName(d.type)},
           {"fileSystem", d.fileSystem},
           {"label", d.label},
           {"serial", d.serial},
           {"ssd", d.ssd},
           {"trim", d.trim},
           {"ready", d.ready}};
  if (d.totalBytes) j["totalBytes"] = *d.totalBytes;
  if (d.freeBytes) j["freeBytes"] = *d.freeBytes;
}

void from_json(const json& j, DriveEntry& d) {
  std::string letter = j.at("letter").get<std::string>();
  if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) {
    throw std::runtime_error("machine.json: bad drive letter \"" + letter + "\"");
  }
  d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0])));
  get(j, "folder", d.folder);
  get(j, "image", d.image);
  get(j, "device", d.device);
  std::string type = driveTypeName(d.type);
  get(j, "type", type);
  d.type = driveTypeFromName(type);
  get(j, "fileSystem", d.fileSystem);
  get(j, "label", d.label);
  get(j, "serial", d.serial);
  get(j, "ssd", d.ssd);
  get(j, "trim", d.trim);
  get(j, "ready", d.ready);
  getOptional(j, "totalBytes", d.totalBytes);
  getOptional(j, "freeBytes", d.freeBytes);
}

void to_json(json& j, const ProcessEntry& p) {
  j = json{{"pid", p.pid},
           {"parentPid", p.parentPid},
           {"imagePath", p.imagePath},
           {"commandLine", p.commandLine},
           {"userName", p.userName},
           {"sessionId", p.sessionId},
           {"workingSet", p.workingSet}};
}

void from_json(const json& j, ProcessEntry& p) {
  get(j, "pid", p.pid);
  get(j, "parentPid", p.parentPid);
  get(j, "imagePath", p.imagePath);
  get(j, "commandLine", p.commandLine);
  get(j, "userName", p.userName);
  get(j, "sessionId", p.sessionId);
  get(j, "workingSet", p.workingSet);
}

void to_json(json& j, const AdapterAddress& a) { j = json{{"address", a.address}, {"mask", a.mask}}; }

void from_json(const json& j, AdapterAddress& a) {
  get(j, "address", a.address);
  get(j, "mask", a.mask);
}

void to_json(json& j, const NetworkAdapter& a) {
  j = json{{"name", a.name},           {"connectionName", a.connectionName},
           {"description", a.description}, {"mac", a.mac},
           {"index", a.index},         {"type", a.type},
           {"addresses", a.addresses}, {"gateways", a.gateways},
           {"dnsServers", a.dnsServers}, {"mtu", a.mtu},
           {"up", a.up},               {"dhcp", a.dhcp},
           {"speed", a.speed}};
}

void from_json(const json& j, NetworkAdapter& a) {
  get(j, "name", a.name);
  get(j, "connectionName", a.connectionName);
  get(j, "description", a.description);
  get(j, "mac", a.mac);
  get(j, "index", a.index);
  get(j, "type", a.type);
  get(j, "addresses", a.addresses);
  get(j, "gateways", a.gateways);
  get(j, "dnsServers", a.dnsServers);
  get(j, "mtu", a.mtu);
  get(j, "up", a.up);
  get(j, "dhcp", a.dhcp);
  get(j, "speed", a.speed);
}

void to_json(json& j, const MemoryStatus& m) {
  j = json{{"memoryLoad", m.memoryLoad},       {"totalPhys", m.totalPhys},
           {"availPhys", m.availPhys},         {"totalPageFile", m.totalPageFile},
           {"availPageFile", m.availPageFile}, {"totalVirtual", m.totalVirtual},
           {"availVirtual", m.availVirtual}};
}

void from_json(const json& j, MemoryStatus& m) {
  get(j, "memoryLoad", m.memoryLoad);
  get(j, "totalPhys", m.totalPhys);
  get(j, "availPhys", m.availPhys);
  get(j, "totalPageFile", m.totalPageFile);
  get(j, "availPageFile", m.availPageFile);
  get(j, "totalVirtual", m.totalVirtual);
  get(j, "availVirtual", m.availVirtual);
}

void to_json(json& j, const PowerStatus& p) {
  j = json{{"acLineStatus", p.acLineStatus},
           {"batteryFlag", p.batteryFlag},
           {"batteryLifePercent", p.batteryLifePercent},
           {"batteryLifeTime", p.batteryLifeTime}};
}

void from_json(const json& j, PowerStatus& p) {
  get(j, "acLineStatus", p.acLineStatus);
  get(j, "batteryFlag", p.batteryFlag);
  get(j, "batteryLifePercent", p.batteryLifePercent);
  get(j, "batteryLifeTime", p.batteryLifeTime);
}

void to_json(json& j, const Rect& r) {
  j = json{{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

void from_json(const json& j, Rect& r) {
  get(j, "left", r.left);
  get(j, "top", r.top);
  get(j, "right", r.right);
  get(j, "bottom", r.bottom);
}

void to_json(json& j, const ScreenInfo& s) {
  j = json{{"width", s.width},
           {"height", s.height},
           {"workArea", s.workArea},
           {"bitsPerPixel", s.bitsPerPixel},
           {"dpi", s.dpi}};
}

void from_json(const json& j, ScreenInfo& s) {
  get(j, "width", s.width);
  get(j, "height", s.height);
  get(j, "workArea", s.workArea);
  get(j, "bitsPerPixel", s.bitsPerPixel);
  get(j, "dpi", s.dpi);
}

void to_json(json& j, const MachineState& s) {
  j = json{{"os", s.os},
           {"isAdmin", s.isAdmin},
           {"runningAsSystem", s.runningAsSystem},
           {"userName", s.userName},
           {"userSid", s.userSid},
           {"userProfile", s.userProfile},
           {"computerName", s.computerName},
           {"domain", s.domain},
           {"locale", s.locale},
           {"uiLanguage", s.uiLanguage},
           {"ansiCodePage", s.ansiCodePage},
           {"oemCodePage", s.oemCodePage},
           {"timeZoneBiasMinutes", s.timeZoneBiasMinutes},
           {"systemRoot", s.systemRoot},
           {"environment", s.environment},
           {"drives", s.drives},
           {"processes", s.processes},
           {"services", s.serviceStates},
           {"adapters", s.adapters},
           {"memory", s.memory},
           {"power", s.power},
           {"screen", s.screen},
           {"internetConnected", s.internetConnected},
           {"tickCountBase", s.tickCountBase}};
}

void from_json(const json& j, MachineState& s) {
  get(j, "os", s.os);
  get(j, "isAdmin", s.isAdmin);
  get(j, "runningAsSystem", s.runningAsSystem);
  get(j, "userName", s.userName);
  get(j, "userSid", s.userSid);
  get(j, "userProfile", s.userProfile);
  get(j, "computerName", s.computerName);
  get(j, "domain", s.domain);
  get(j, "locale", s.locale);
  get(j, "uiLanguage", s.uiLanguage);
  get(j, "ansiCodePage", s.ansiCodePage);
  get(j, "oemCodePage", s.oemCodePage);
  get(j, "timeZoneBiasMinutes", s.timeZoneBiasMinutes);
  get(j, "systemRoot", s.systemRoot);
  get(j, "environment", s.environment);
  get(j, "drives", s.drives);
  get(j, "processes", s.processes);
  get(j, "services", s.serviceStates);
  get(j, "adapters", s.adapters);
  get(j, "memory", s.memory);
  get(j, "power", s.power);
  get(j, "screen", s.screen);
  get(j, "internetConnected", s.internetConnected);
  get(j, "tickCountBase", s.tickCountBase);
}

Machine::Machine(std::filesystem::path root) : root_(std::move(root)) {}

std::shared_ptr<Machine> Machine::open(const std::filesystem::path& root) {
  std::filesystem::path absolute = std::filesystem::absolute(root).lexically_normal();
  if (!std::filesystem::exists(absolute / "machine.json")) createMachineFromTemplate(absolute);
  std::shared_ptr<Machine> machine(new Machine(absolute));
  machine->reload();
  std::error_code ec;
  std::filesystem::create_directories(machine->runFolder(), ec);
  return machine;
}

void Machine::reload() {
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
}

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

std::shared_ptr<Machine> Machine::current() {
  std::lock_guard lock(currentMutex());
  auto& slot = currentSlot();
  if (!slot) slot = open(defaultFolder());
  return slot;
}

void Machine::setCurrent(std::shared_ptr<Machine> machine) {
  std::lock_guard lock(currentMutex());
  currentSlot() = std::move(machine);
}

MachineState Machine::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<DriveEntry> Machine::drive(char letter) const {
  char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard lock(mutex_);
  for (const auto& d : state_.drives) {
    if (d.letter == upper) return d;
  }
  return std::nullopt;
}

std::filesystem::path Machine::driveFolder(char letter) const {
  auto d = drive(letter);
  if (!d || d->folder.empty()) return {};
  return root_ / d->folder;
}

std::error_code Machine::saveLocked() {
  json j = state_;
  return writeFileAtomically(stateFile(), j.dump(2) + "\n");
}

}  // namespace nimbrel::platform
