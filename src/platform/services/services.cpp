/*
 * Plays the Windows service control manager for a machine folder: configuration sits in the SYSTEM
 * hive, run states in the machine state. A caller opens the manager, opens or creates a service
 * through that handle, and passes the new handle to queries and changes, which test the rights
 * fixed at opening. Reads go through ServiceKeys to a cache shared by the process. Starting a
 * service checks its program file and changes its state, without running it. Pending states end
 * when they are next read, and a deleted service is just marked until it is stopped and its
 * handles are closed.
 */
#include "platform/services/services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry/hive_store.h"
#include "platform/registry/reg_values.h"
#include "platform/registry/registry.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace nimbrel::platform {

namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

// ---- Handles --------------------------------------------------------------------------------

enum class HandleKind { Manager, Service, Lock };

// An entry of the handle table. The rights in access are already mapped from the generic ones, so
// later calls need one bit test. The machine is held weakly: an open handle does not keep it
// alive, and findHandle() no longer knows a handle whose machine is gone.
struct Handle {
  HandleKind kind = HandleKind::Manager;
  std::weak_ptr<Machine> machine;
  uint32_t access = 0;
  std::string service;  // the service's name as opened
  int lockFd = -1;      // the database lock's file
};

// State of the whole process, guarded by mutex. The two count maps are derived from handles and
// must change together with it: addHandle() raises them, scCloseHandle() and scUnlockDatabase()
// lower them. The mutex is not recursive, so code that holds it must not call a helper that takes
// it.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, Handle> handles;
  // Starts at 1 because the opening calls put 0 in the caller's result when they fail.
  uint32_t next = 1;
  // Open service handles per machine folder and service name.
  std::map<std::pair<std::string, std::string>, int> openServices;
  // Lock handles this process holds, per machine folder.
  std::map<std::string, int> heldLocks;
};

HandleTable& table() {
  static HandleTable t;
  return t;
}

// Identifies a machine by its folder, so the counts belong to the folder and not to one Machine
// object.
std::string machineKey(const Machine& m) { return m.root().string(); }

// Stores the handle and raises its count under one lock, so no other thread sees one without the
// other. Service names are counted in upper case: handles opened as "Spooler" and "SPOOLER" share
// one count.
uint32_t addHandle(Handle h) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  uint32_t id = t.next++;
  // After 4294967295 the counter wraps to 0, which is skipped.
  if (t.next == 0) t.next = 1;
  if (h.kind == HandleKind::Service) {
    if (auto m = h.machine.lock()) ++t.openServices[{machineKey(*m), toUpperAscii(h.service)}];
  }
  if (h.kind == HandleKind::Lock) {
    if (auto m = h.machine.lock()) ++t.heldLocks[machineKey(*m)];
  }
  // The move empties h, so the counts above, which read its service name, have to come first.
  t.handles.emplace(id, std::move(h));
  return id;
}

// The handle, when it is of that kind and belongs to the current machine.
std::optional<Handle> findHandle(uint32_t id, HandleKind kind) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.handles.find(id);
  if (it == t.handles.end() || it->second.kind != kind) return std::nullopt;
  // A handle opened under another machine counts as unknown once the current machine has changed.
  // The copy returned below stays usable after the lock is released, even if another thread closes
  // the handle meanwhile.
  if (it->second.machine.lock() != Machine::current()) return std::nullopt;
  return it->second;
}

// Takes the table's mutex itself, so it must be called without it. No entry in the map means no
// open handle.
int openServiceHandles(const Machine& m, std::string_view service) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.openServices.find({machineKey(m), toUpperAscii(service)});
  return it == t.openServices.end() ? 0 : it->second;
}

bool processHoldsLock(const Machine& m) {
  HandleTable& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.heldLocks.find(machineKey(m));
  return it != t.heldLocks.end() && it->second > 0;
}

// ---- Rights ---------------------------------------------------------------------------------

bool privileged() {
  // Decides the maximum rights when a handle is opened. A handle keeps what it was given then,
  // whatever this answers later.
  return Machine::current()->inspect(
      [](const MachineState& s) { return s.isAdmin || s.runningAsSystem; });
}

// These bits are requests to be translated, not rights. Left in the result they would lie outside
// a plain user's maximum and get the opening refused.
constexpr uint32_t kGenericMask = svcaccess::GenericAll | svcaccess::GenericExecute |
                                  svcaccess::GenericWrite | svcaccess::GenericRead |
                                  svcaccess::MaximumAllowed;

// Translates generic requests to manager rights and keeps the specific ones. For a plain user
// GenericRead gives EnumerateService, QueryLockStatus and ReadControl, which kUserManagerRights
// contains, so scOpenManager() succeeds; GenericWrite adds CreateService, which it lacks, so the
// opening is denied.
uint32_t mapManagerRights(uint32_t desired, uint32_t maximum) {
  uint32_t r = desired & ~kGenericMask;
  if (desired & svcaccess::GenericRead)
    r |= scmaccess::EnumerateService | scmaccess::QueryLockStatus | svcaccess::ReadControl;
  if (desired & svcaccess::GenericWrite)
    r |= scmaccess::CreateService | scmaccess::ModifyBootConfig | svcaccess::ReadControl;
  if (desired & svcaccess::GenericExecute)
    r |= scmaccess::Connect | scmaccess::Lock | svcaccess::ReadControl;
  if (desired & svcaccess::GenericAll) r |= scmaccess::AllAccess;
  // Adds exactly the caller's maximum, so this request cannot itself cause a refusal.
  if (desired & svcaccess::MaximumAllowed) r |= maximum;
  return r;
}

// The same translation for a service handle. A plain user's GenericRead fits within
// kUserServiceRights, while GenericExecute asks for Start and Stop too and is refused by
// scOpenService().
uint32_t mapServiceRights(uint32_t desired, uint32_t maximum) {
  uint32_t r = desired & ~kGenericMask;
  if (desired & svcaccess::GenericRead)
    r |= svcaccess::QueryConfig | svcaccess::QueryStatus | svcaccess::Interrogate |
         svcaccess::EnumerateDependents | svcaccess::ReadControl;
  if (desired & svcaccess::GenericWrite) r |= svcaccess::ChangeConfig | svcaccess::ReadControl;
  if (desired & svcaccess::GenericExecute)
    r |= svcaccess::Start | svcaccess::Stop | svcaccess::PauseContinue |
         svcaccess::UserDefinedControl | svcaccess::ReadControl;
  if (desired & svcaccess::GenericAll) r |= svcaccess::AllAccess;
  if (desired & svcaccess::MaximumAllowed) r |= maximum;
  return r;
}

// What a user without administrator rights may do (the default security of the manager and of
// a service on Windows).
constexpr uint32_t kUserManagerRights = scmaccess::Connect | scmaccess::EnumerateService |
                                        scmaccess::QueryLockStatus | svcaccess::ReadControl;
constexpr uint32_t kUserServiceRights = svcaccess::QueryConfig | svcaccess::QueryStatus |
                                        svcaccess::EnumerateDependents | svcaccess::Interrogate |
                                        svcaccess::UserDefinedControl | svcaccess::ReadControl;

// ---- The configuration in the SYSTEM hive --------------------------------------------------

std::string keyOf(std::string_view service) { return serviceKeyPath(service); }

bool isAscii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Two ASCII names of one length, their letters' case ignored.
bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The loop runs over the length of a and indexes b with it, so the caller must have compared the
  // sizes first.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    // Setting bit 0x20 turns 'K' (0x4B) into 'k' (0x6B). The range test is needed because '['
    // (0x5B) and '{' (0x7B) differ by the same bit without being one letter.
    const char lower = static_cast<char>(a[i] | 0x20);
    if (lower < 'a' || lower > 'z' || lower != static_cast<char>(b[i] | 0x20)) return false;
  }
  return true;
}

// A name that is one key below the Services key: not empty, no "\" or "/" (tested a byte at a
// time: each call of a listing asks it).
bool plainServiceName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\\' || c == '/') return false;
  return true;
}

// Every value of a service's key, read with one lookup of the key when a query first needs one
// of them, and kept while the SYSTEM hive stays as it was (its change stamp moves with every
// change and every reload of the file): the queries that follow an enumeration (open, status,
// configuration, description, delayed start, close) find each key once between them. Only a
// hive-file store can be followed so; for any other every read goes to the registry.
class ServiceRecords {
 public:
  struct Entry {
    std::string name;
    bool ascii = false;  // the name is ASCII: it can equal an ASCII name only of its length
    RegValue value;
  };
  using Record = std::vector<Entry>;

  //! The values of the service's key (none when the key is missing); null when they cannot be
  //! kept (the caller then asks the registry).
  std::shared_ptr<const Record> record(MachineRegistry& reg, std::string_view service) {
    // A name with a separator would reach a key deeper than one service, so it gets no record and
    // the caller reads it by path.
    if (!plainServiceName(service)) return nullptr;
    std::lock_guard lock(mutex_);
    // Has to run before the shortcut below: it empties last_ and records_ when the hive has
    // changed, so that an old record is not given out.
    HiveRegistryStore* hive = followed(reg);
    if (!hive) return nullptr;
    // The calls of one service come one after another: the record given last first.
    if (last_ && lastName_ == service) return last_;
    std::string id = toUpperAscii(service);
    auto it = records_.find(id);
    if (it == records_.end()) {
      scratchPath_.assign(*servicesPath_).append("\\").append(service);
      auto record = read(*hive, scratchPath_);
      // Nothing is stored in this case, so the next call tries to read the record again.
      if (!record) return nullptr;
      // Bounds the memory by starting afresh at 8192 records. Records already given out stay
      // valid, as their holders share ownership.
      if (records_.size() >= kMaxRecords) records_.clear();
      it =
          records_.emplace(std::move(id), std::make_shared<const Record>(std::move(*record))).first;
    }
    last_ = it->second;
    lastName_.assign(service);
    return last_;
  }

  //! The names below the Services key, through the registry once while the hive stays.
  std::vector<std::string> names(MachineRegistry& reg) {
    // Gives a copy, so a caller can keep walking the list while runState() removes a service and
    // the cached names are dropped.
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    HiveRegistryStore* hive = followed(reg);
    if (hive && names_) return *names_;
    reg.subKeyNames(HKEY_LOCAL_MACHINE, kServicesKey, false, out);
    if (hive) names_ = out;
    return out;
  }

 private:
  static constexpr size_t kMaxRecords = 8192;

  // The SYSTEM hive when its records can be kept (those of another stamp dropped), else null.
  HiveRegistryStore* followed(MachineRegistry& reg) {
    std::shared_ptr<RegistryStore> store = reg.store(HiveId::System);
    auto* hive = dynamic_cast<HiveRegistryStore*>(store.get());
    if (!hive) return nullptr;
    const uint64_t stamp = hive->changeStamp();
    // The records are dropped for another store object, for a moved stamp, and while no path is
    // known. The last case means that a missing Services key is looked up again at each call,
    // until it exists.
    if (store_.lock() != store || stamp != stamp_ || !servicesPath_) {
      store_ = store;
      stamp_ = stamp;
      last_.reset();
      records_.clear();
      names_.reset();
      servicesPath_.reset();
      auto target = reg.directTarget(HKEY_LOCAL_MACHINE, kServicesKey, false);
      // The records are read straight from this hive, so a path that leads into another store is
      // of no use here.
      if (target && target->store == store) servicesPath_ = target->path;
    }
    return servicesPath_ ? hive : nullptr;
  }

  // The values of the key at path in the hive; nullopt when they cannot be read together (the
  // caller then reads each by name, as the registry answers).
  std::optional<Record> read(HiveRegistryStore& hive, const std::string& path) {
    std::vector<std::string>& names = scratchNames_;
    std::vector<HiveRegistryStore::ValueEntry>& entries = scratchEntries_;
    uint64_t stamp = 0;
    const long status = hive.listValues(path, names, entries, stamp);
    // The hive changed after followed() noted its stamp. Keeping these values would file a newer
    // state under the older stamp.
    if (stamp != stamp_) return std::nullopt;
    // A missing key gives an empty record, which is kept like the others. Asking again about that
    // name then needs no second lookup, and isService() answers false from it.
    if (status == regerr::FileNotFound) return Record();
    if (status != regerr::Success) return std::nullopt;
    Record record;
    record.reserve(entries.size());
    for (const HiveRegistryStore::ValueEntry& e : entries) {
      RegValue v;
      v.data.resize(e.size);
      uint32_t size = e.size;
      // A value without a handle, one that fails to read and one whose size no longer agrees with
      // the listing are read again by name. If that fails too, the value is left out and counts as
      // missing.
      if (e.handle == 0 ||
          hive.readListedValue(stamp, e.handle, v.type, v.data.data(), size) != regerr::Success ||
          size != e.size) {
        v = RegValue();
        if (hive.getValue(path, e.name, v) != regerr::Success) continue;
      }
      record.push_back(Entry{e.name, isAscii(e.name), std::move(v)});
    }
    return record;
  }

  std::mutex mutex_;
  std::weak_ptr<RegistryStore> store_;
  uint64_t stamp_ = 0;
  std::optional<std::string> servicesPath_;  // the Services key's path in the hive
  std::optional<std::vector<std::string>> names_;
  // By the service's name in upper case.
  std::unordered_map<std::string, std::shared_ptr<const ServiceRecords::Record>> records_;
  std::shared_ptr<const Record> last_;  // the record given last, of lastName_
  std::string lastName_;
  // What each read fills, kept for the next (under mutex_).
  std::string scratchPath_;
  std::vector<std::string> scratchNames_;
  std::vector<HiveRegistryStore::ValueEntry> scratchEntries_;
};

ServiceRecords& serviceRecords() {
  // Built at the first use and shared by the threads of the process; the class's own mutex guards
  // it.
  static ServiceRecords records;
  return records;
}

// A value's number, text and texts as the queries read them (nothing for a missing value).
std::optional<uint32_t> dwordOf(const RegValue* v) { return v ? regValueDword(*v) : std::nullopt; }
std::string textOf(const RegValue* v) {
  // A value of another type reads as empty text, just as a missing one does.
  if (!v || (v->type != regtype::Sz && v->type != regtype::ExpandSz)) return {};
  return regValueText(*v);
}
std::vector<std::string> stringsOf(const RegValue* v) {
  if (!v) return {};
  if (v->type == regtype::MultiSz) return regValueStrings(*v);
  // A single text is accepted where a list is expected: "RpcSs" reads as a list of one. An empty
  // text gives an empty list, not a list with one empty name.
  if (v->type == regtype::Sz || v->type == regtype::ExpandSz) {
    std::string s = regValueText(*v);
    if (!s.empty()) return {s};
  }
  return {};
}

// The values a listing asks of each service, by their place in kDetailNames.
enum Detail : size_t {
  kType,
  kStart,
  kErrorControl,
  kImagePath,
  kGroup,
  kTag,
  kDependOnService,
  kDependOnGroup,
  kObjectName,
  kDisplayName,
  kDescription,
  kDelayedAutostart,
  kDetailCount
};
// Must keep the order of Detail, as kDetailNames[kGroup] has to be "Group". A new value goes into
// both at the same place, ahead of kDetailCount; two names swapped here would still compile and
// fill the wrong fields.
constexpr std::string_view kDetailNames[kDetailCount] = {
    "Type",       "Start",       "ErrorControl",    "ImagePath",
    "Group",      "Tag",         "DependOnService", "DependOnGroup",
    "ObjectName", "DisplayName", "Description",     "DelayedAutostart"};

// The configuration of a service whose values lookup(detail) finds.
template <typename Lookup>
ServiceConfig configOf(std::string_view service, Lookup&& lookup) {
  // Each looked-up pointer is used up before the next lookup. This matters because a lookup may
  // return ServiceKeys' single scratch value, which the following one overwrites. Missing numbers
  // get defaults: type 0, demand start, error control 1 and tag 0.
  ServiceConfig c;
  c.serviceType = dwordOf(lookup(kType)).value_or(0);
  c.startType = dwordOf(lookup(kStart)).value_or(svcstart::Demand);
  c.errorControl = dwordOf(lookup(kErrorControl)).value_or(1);
  c.binaryPathName = textOf(lookup(kImagePath));
  c.loadOrderGroup = textOf(lookup(kGroup));
  c.tagId = dwordOf(lookup(kTag)).value_or(0);
  c.dependencies = stringsOf(lookup(kDependOnService));
  // Groups share the list with services and are told apart by a leading "+": the group "TDI"
  // becomes "+TDI", placed after the service names.
  for (const std::string& g : stringsOf(lookup(kDependOnGroup))) c.dependencies.push_back("+" + g);
  c.serviceStartName = textOf(lookup(kObjectName));
  c.displayName = textOf(lookup(kDisplayName));
  if (c.displayName.empty()) c.displayName = std::string(service);
  return c;
}

// The reads and writes of one call. The record of the service read last is held for the reads
// that follow (one call's reads see one state of the key); every write lets it go.
class ServiceKeys {
 public:
  ServiceKeys() : reg_(MachineRegistry::current()) {}

  //! The value, or null when the key or the value is missing.
  const RegValue* value(std::string_view service, std::string_view name,
                        std::string_view sub = {}) {
    // The pointer returned leads into the held record or into scratch_. It is good until the next
    // write, the next read of another service or the next read from the registry, so callers
    // convert it at once. Values of a subkey bypass the record, which covers the service's own key
    // alone.
    if (sub.empty()) {
      // Also entered when no record could be had last time, so the cache is asked again as soon as
      // it can answer.
      if (!held_ || heldName_ != service) {
        held_ = serviceRecords().record(*reg_, service);
        heldName_.assign(service);
      }
      if (held_) {
        const bool ascii = isAscii(name);
        for (const ServiceRecords::Entry& e : *held_) {
          // Two ASCII names can be equal only at the same length, which settles most pairs without
          // comparing letters. As soon as one side is not ASCII, the general comparison decides.
          if (ascii && e.ascii) {
            if (e.name.size() == name.size() && asciiEqualsIgnoringCase(e.name, name))
              return &e.value;
          } else if (iequals(e.name, name)) {
            return &e.value;
          }
        }
        return nullptr;
      }
    }
    std::string path = keyOf(service);
    if (!sub.empty()) path += "\\" + std::string(sub);
    // Cleared first, so that nothing of the previous value shows through.
    scratch_ = RegValue();
    if (reg_->getValue(HKEY_LOCAL_MACHINE, path, false, name, scratch_) != regerr::Success)
      return nullptr;
    return &scratch_;
  }
  std::optional<uint32_t> dword(std::string_view service, std::string_view name) {
    return dwordOf(value(service, name));
  }
  std::string text(std::string_view service, std::string_view name, std::string_view sub = {}) {
    return textOf(value(service, name, sub));
  }
  std::vector<std::string> strings(std::string_view service, std::string_view name) {
    return stringsOf(value(service, name));
  }

  //! A key of the Services key with a Type value is a service.
  bool isService(std::string_view service) { return dword(service, "Type").has_value(); }
  bool markedForDelete(std::string_view service) {
    // A missing flag and a flag of 0 both mean not marked; scDeleteService() writes 1.
    auto flag = dword(service, "DeleteFlag");
    return flag && *flag != 0;
  }

  std::vector<std::string> names() { return serviceRecords().names(*reg_); }

  ServiceConfig config(std::string_view service) {
    return configOf(service, [&](Detail d) { return value(service, kDetailNames[d]); });
  }

  //! Calls use(lookup) with a lookup of the service's values by Detail that finds them with
  //! one pass over its record, as value() finds them one by one.
  template <typename Use>
  void withDetailValues(std::string_view service, Use&& use) {
    // These pointers lead into the held record, so use() must not write through this object:
    // set(), create(), removeTree() and commit() let the record go.
    const RegValue* found[kDetailCount] = {};
    value(service, kDetailNames[kType]);  // holds the service's record
    if (held_) {
      for (const ServiceRecords::Entry& e : *held_) {
        for (size_t i = 0; i < kDetailCount; ++i) {
          const std::string_view name = kDetailNames[i];
          // The first entry that matches a name keeps its place. An ASCII entry of another length
          // is passed over before its letters are compared.
          if (found[i] || (e.ascii && e.name.size() != name.size())) continue;
          if (e.ascii ? asciiEqualsIgnoringCase(e.name, name) : iequals(e.name, name)) {
            found[i] = &e.value;
            break;
          }
        }
      }
    }
    const bool kept = held_ != nullptr;
    // Without a record the lookup falls back to value(), and its pointer then lasts until the next
    // lookup. A caller has to work under both rules, as configOf() does.
    use([&](Detail d) { return kept ? found[d] : value(service, kDetailNames[d]); });
  }

  long set(std::string_view service, std::string_view name, const RegValue& v) {
    // Let go before the write and whatever its outcome, so that the next read fetches the key
    // anew.
    held_.reset();
    return reg_->setValue(HKEY_LOCAL_MACHINE, keyOf(service), false, name, v);
  }
  long create(std::string_view service) {
    held_.reset();
    return reg_->createKey(HKEY_LOCAL_MACHINE, keyOf(service), false, keyoption::NonVolatile,
                           nullptr);
  }
  //! Deletes the key with everything below it.
  long removeTree(const std::string& path) {
    held_.reset();
    std::vector<std::string> subs;
    reg_->subKeyNames(HKEY_LOCAL_MACHINE, path, false, subs);
    // Subkeys go first, each with its own tree, so the key has nothing below it when it is deleted
    // itself. The first error ends the walk and is returned.
    for (const std::string& s : subs) {
      if (long st = removeTree(path + "\\" + s)) return st;
    }
    return reg_->deleteKey(HKEY_LOCAL_MACHINE, path, false);
  }
  //! Commits the SYSTEM hive, as the manager writes its database at once.
  long commit() {
    held_.reset();
    auto store = reg_->store(HiveId::System);
    // Without a store for the SYSTEM hive there is nothing to flush, which counts as success.
    return store ? store->flush() : regerr::Success;
  }

 private:
  std::shared_ptr<MachineRegistry> reg_;
  std::shared_ptr<const ServiceRecords::Record> held_;
  std::string heldName_;
  RegValue scratch_;  // a value read from the registry itself
};

// ---- The run state in machine.json ---------------------------------------------------------

uint64_t nowMs() {
  // Wall-clock time rather than a steady clock, because pendingUntil is kept in the machine state
  // and may be compared by another process than the one that set it.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

bool isPending(uint32_t state) {
  return state == svcstate::StartPending || state == svcstate::StopPending ||
         state == svcstate::ContinuePending || state == svcstate::PausePending;
}

uint32_t pendingEnd(uint32_t state) {
  // Maps a pending state to the one it leads to. Other states come back unchanged, so
  // setRunState() can pass its target through without testing it.
  switch (state) {
    case svcstate::StartPending:
    case svcstate::ContinuePending:
      return svcstate::Running;
    case svcstate::StopPending:
      return svcstate::Stopped;
    case svcstate::PausePending:
      return svcstate::Paused;
    default:
      return state;
  }
}

// Declared ahead because runState() may finish a pending stop, after which a marked service has to
// go.
void removeIfDeleted(ServiceKeys& keys, std::string_view service);

//! The run state, with a pending state whose time has come moved on (and written back).
ServiceRunState runState(ServiceKeys& keys, std::string_view service) {
  // No timer moves the states; reading them does. If a start at 10000 ms has a wait hint of 3000,
  // pendingUntil is 13000: a read at 12999 still gives StartPending, and a read at 13000 stores
  // and returns Running.
  auto m = Machine::current();
  ServiceRunState rs = m->inspect([&](const MachineState& s) {
    auto it = s.serviceStates.find(service);
    return it == s.serviceStates.end() ? ServiceRunState() : it->second;
  });
  // A pending state with pendingUntil 0 has no end set and stays as it is.
  if (isPending(rs.state) && rs.pendingUntil != 0 && nowMs() >= rs.pendingUntil) {
    rs.state = pendingEnd(rs.state);
    rs.pendingUntil = 0;
    m->update([&](MachineState& s) { s.serviceStates[std::string(service)] = rs; });
    // The service's key may be gone after this, so a caller that reads on has to ask isService()
    // again.
    if (rs.state == svcstate::Stopped) removeIfDeleted(keys, service);
  }
  return rs;
}

std::error_code setRunState(std::string_view service, uint32_t state) {
  // The result is an error code, so a true value in a caller's if means that the state could not
  // be stored.
  return Machine::current()->update([&](MachineState& s) {
    auto it = s.serviceStates.find(service);
    ServiceRunState& rs =
        it != s.serviceStates.end() ? it->second : s.serviceStates[std::string(service)];
    // Without a wait hint the pending state is passed over at once: StartPending is stored as
    // Running. With a hint it is stored as it is, together with the time at which runState() may
    // end it.
    if (rs.waitHint != 0 && isPending(state)) {
      rs.pendingUntil = nowMs() + rs.waitHint;
    } else {
      rs.pendingUntil = 0;
      state = pendingEnd(state);
    }
    rs.state = state;
  });
}

ServiceStatus statusOf(uint32_t serviceType, const ServiceRunState& rs) {
  ServiceStatus st;
  st.serviceType = serviceType;
  st.currentState = rs.state;
  // Controls are filled in for running and paused services alone. Unless the run state names its
  // own set, a running service takes Stop, and a paused one takes Stop as well as PauseContinue.
  if (rs.state == svcstate::Running) {
    st.controlsAccepted = rs.controlsAccepted.value_or(svcaccept::Stop);
  } else if (rs.state == svcstate::Paused) {
    st.controlsAccepted = rs.controlsAccepted.value_or(svcaccept::Stop | svcaccept::PauseContinue);
  }
  if (isPending(rs.state)) {
    st.waitHint = rs.waitHint;
    st.checkPoint = 1;
  }
  return st;
}

//! A marked service that is stopped and has no open handle left loses its key and run state.
void removeIfDeleted(ServiceKeys& keys, std::string_view service) {
  auto m = Machine::current();
  // Asks for the handle count through the table's mutex, so the caller must not hold it. Handles
  // opened by this process are the ones counted.
  if (!keys.markedForDelete(service) || openServiceHandles(*m, service) > 0) return;
  bool stopped = m->inspect([&](const MachineState& s) {
    auto it = s.serviceStates.find(service);
    // A service without a stored run state counts as stopped.
    return it == s.serviceStates.end() || it->second.state == svcstate::Stopped;
  });
  if (!stopped) return;
  // The key goes before the run state. If the key cannot be removed, the run state stays too, and
  // a later call can try again.
  if (keys.removeTree(keyOf(service)) != regerr::Success) return;
  keys.commit();
  m->update([&](MachineState& s) {
    auto it = s.serviceStates.find(service);
    if (it != s.serviceStates.end()) s.serviceStates.erase(it);
  });
}

// ---- Programs -------------------------------------------------------------------------------

bool fileThere(const std::string& path) { return !path.empty() && fileExists(path); }

//! True when the service's program (and the library of a shared-process service) exists.
bool programPresent(ServiceKeys& keys, std::string_view service, const ServiceConfig& c) {
  std::string windows = windowsDirectory();
  if ((c.serviceType & svctype::Driver) != 0) {
    // A driver without an image path is looked for under its own name: "disk" gives
    // "System32\drivers\disk.sys", which is joined to the Windows folder below.
    std::string path = c.binaryPathName.empty()
                           ? "System32\\drivers\\" + std::string(service) + ".sys"
                           : c.binaryPathName;
    // The prefix has 12 characters but 11 are cut, so its last backslash stays as the separator:
    // "\SystemRoot\System32\a.sys" becomes the Windows folder followed by "\System32\a.sys".
    if (istartsWith(path, "\\SystemRoot\\")) path = windows + path.substr(11);
    if (istartsWith(path, "\\??\\")) path = path.substr(4);
    // Whatever has no drive letter by now is taken as relative to the Windows folder, so both
    // prefixes must have been resolved before this test.
    if (path.size() < 2 || path[1] != ':') path = joinWinPath(windows, path);
    return fileThere(path);
  }
  std::string line = expandEnvironmentStrings(c.binaryPathName);
  if (line.empty()) return false;
  auto exists = [](std::string_view p) {
    std::string s(p);
    // A file name without a dot is also tried with ".exe": "C:\svc\agent" is found through
    // "C:\svc\agent.exe". A name that contains a dot is tried as written.
    return fileThere(s) || (winFileName(s).find('.') == std::string::npos && fileThere(s + ".exe"));
  };
  CommandLineSplit split = splitProgram(line, exists);
  if (!exists(split.program)) return false;
  // svchost.exe is a shared host, so its presence says nothing of the service itself; the library
  // named by ServiceDll is checked as well. The Parameters subkey goes before the service's own
  // key. A library that is named but missing makes the program absent, while no ServiceDll at all
  // does not.
  if ((c.serviceType & svctype::Win32ShareProcess) != 0 &&
      iequals(winFileName(split.program), "svchost.exe")) {
    std::string dll = keys.text(service, "ServiceDll", "Parameters");
    if (dll.empty()) dll = keys.text(service, "ServiceDll");
    if (!dll.empty() && !fileThere(expandEnvironmentStrings(dll))) return false;
  }
  return true;
}

// ---- Dependents -----------------------------------------------------------------------------

bool dependsOn(ServiceKeys& keys, std::string_view service, std::string_view on) {
  // Looks at direct dependence alone. If C names B and B names A, then C does not count as
  // depending on A here.
  for (const std::string& d : keys.strings(service, "DependOnService"))
    if (iequals(d, on)) return true;
  return false;
}

bool stateMatches(uint32_t state, uint32_t filter) {
  // Whatever is not stopped is active, so paused and pending services match FilterActive.
  bool active = state != svcstate::Stopped;
  return (active && (filter & svcstate::FilterActive)) ||
         (!active && (filter & svcstate::FilterInactive));
}

EnumServiceStatus enumEntry(ServiceKeys& keys, const std::string& name) {
  EnumServiceStatus e;
  e.serviceName = name;
  e.displayName = keys.text(name, "DisplayName");
  if (e.displayName.empty()) e.displayName = name;
  // Reading the run state may end a pending state that is due, so the entry shows the state after
  // that step.
  e.status = statusOf(keys.dword(name, "Type").value_or(0), runState(keys, name));
  return e;
}

// ---- Starting -------------------------------------------------------------------------------

uint32_t startOne(ServiceKeys& keys, const std::string& service, std::set<std::string>& visiting) {
  // Starts a service after the services it depends on, depth first. The order of the tests decides
  // which error is returned: a service that is both disabled and running answers ServiceDisabled.
  if (!keys.isService(service)) return svcerr::ServiceDoesNotExist;
  if (keys.markedForDelete(service)) return svcerr::ServiceMarkedForDelete;
  // A copy of the values, which stays good while the calls for the dependencies below make keys
  // hold other records.
  ServiceConfig c = keys.config(service);
  if (c.startType == svcstart::Disabled) return svcerr::ServiceDisabled;
  if (runState(keys, service).state != svcstate::Stopped) return svcerr::ServiceAlreadyRunning;
  visiting.insert(toUpperAscii(service));
  for (const std::string& dep : keys.strings(service, "DependOnService")) {
    // The set holds the chain from the first service down to this one. If A needs B and B needs A,
    // the set is {A, B} when B's list is read, and finding A there ends the start.
    if (visiting.count(toUpperAscii(dep)) != 0) return svcerr::CircularDependency;
    uint32_t st = startOne(keys, dep, visiting);
    // A circle is reported unchanged up the whole chain. Other failures of a dependency become
    // ServiceDependencyFail, and one that is already running or pending is as good as started.
    if (st == svcerr::CircularDependency) return st;
    if (st != svcerr::Success && st != svcerr::ServiceAlreadyRunning)
      return svcerr::ServiceDependencyFail;
  }
  // Leaves the chain once its dependencies are done, so that a shared one is not taken for a
  // circle: if A needs B and C, and both need D, then D is met a second time and simply answers
  // that it is already running.
  visiting.erase(toUpperAscii(service));
  // Tested after the dependencies, so these may have been started even when the result is
  // FileNotFound.
  if (!programPresent(keys, service, c)) return svcerr::FileNotFound;
  if (setRunState(service, svcstate::StartPending)) return svcerr::AccessDenied;
  return svcerr::Success;
}

// ---- The database lock ----------------------------------------------------------------------

std::filesystem::path lockFileOf(const Machine& m) { return m.runFolder() / "scm-database.lock"; }

//! True when a holder other than this process has the lock.
bool lockedElsewhere(const Machine& m) {
  // Must be asked first. A flock lock belongs to the open file description, so opening the file
  // again in this process would collide with the process's own lock and make it look like
  // another's.
  if (processHoldsLock(m)) return false;
  int fd = ::open(lockFileOf(m).c_str(), O_RDONLY | O_CLOEXEC);
  // A lock file that cannot be opened, as when no lock was ever taken, counts as unlocked.
  if (fd < 0) return false;
  // A shared lock tried without waiting fails while someone has the exclusive one. If it is
  // gained, closing the descriptor gives it back.
  bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

}  // namespace

// "Spooler" gives "SYSTEM\CurrentControlSet\Services\Spooler". The name is appended unchecked, so
// callers test it for separators where it comes from outside.
std::string serviceKeyPath(std::string_view serviceName) {
  return std::string(kServicesKey) + "\\" + std::string(serviceName);
}

// ---- The manager and its handles ----------------------------------------------------------

uint32_t scOpenManager(std::string_view machineName, std::string_view databaseName,
                       uint32_t desiredAccess, SC_HANDLE* result) {
  if (result == nullptr) return svcerr::InvalidParameter;
  *result = 0;
  if (!isLocalComputerName(machineName)) return svcerr::RpcServerUnavailable;
  // An empty database name stands for the active database, the one that exists here.
  if (!databaseName.empty() && !iequals(databaseName, "ServicesActive"))
    return svcerr::DatabaseDoesNotExist;
  uint32_t maximum = privileged() ? scmaccess::AllAccess : kUserManagerRights;
  // Connect is added whatever was asked, so a request of 0 still gives a usable handle.
  uint32_t rights = mapManagerRights(desiredAccess, maximum) | scmaccess::Connect;
  // One right beyond the maximum refuses the opening as a whole; the request is not cut down to
  // what is permitted.
  if ((rights & ~maximum) != 0) return svcerr::AccessDenied;
  Handle h;
  h.kind = HandleKind::Manager;
  h.machine = Machine::current();
  h.access = rights;
  *result = addHandle(std::move(h));
  return svcerr::Success;
}

uint32_t scOpenService(SC_HANDLE manager, std::string_view serviceName, uint32_t desiredAccess,
                       SC_HANDLE* result) {
  if (result == nullptr) return svcerr::InvalidParameter;
  *result = 0;
  // No right of the manager handle is tested here, since scOpenManager() puts Connect into each
  // one.
  auto m = findHandle(manager, HandleKind::Manager);
  if (!m) return svcerr::InvalidHandle;
  if (!plainServiceName(serviceName)) return svcerr::InvalidName;
  ServiceKeys keys;
  // A service marked for deletion still has its Type value and can be opened; the new handle then
  // puts off its removal.
  if (!keys.isService(serviceName)) return svcerr::ServiceDoesNotExist;
  uint32_t maximum = privileged() ? svcaccess::AllAccess : kUserServiceRights;
  uint32_t rights = mapServiceRights(desiredAccess, maximum);
  if ((rights & ~maximum) != 0) return svcerr::AccessDenied;
  Handle h;
  h.kind = HandleKind::Service;
  h.machine = m->machine;
  h.access = rights;
  h.service = std::string(serviceName);
  *result = addHandle(std::move(h));
  return svcerr::Success;
}

uint32_t scCloseHandle(SC_HANDLE handle) {
  Handle closed;
  std::shared_ptr<Machine> machine;
  {
    HandleTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.handles.find(handle);
    // Lock handles are refused because they own a file descriptor and a lock, which
    // scUnlockDatabase() gives back.
    if (it == t.handles.end() || it->second.kind == HandleKind::Lock) return svcerr::InvalidHandle;
    closed = std::move(it->second);
    t.handles.erase(it);
    machine = closed.machine.lock();
    if (closed.kind == HandleKind::Service && machine) {
      auto key = std::make_pair(machineKey(*machine), toUpperAscii(closed.service));
      // The entry goes when the count reaches 0, so the map holds just services that are open.
      if (--t.openServices[key] <= 0) t.openServices.erase(key);
    }
  }
  // Done after the block above has released the table's mutex, because removeIfDeleted() takes it
  // again to count handles. The count has been lowered by then; otherwise this handle would itself
  // prevent the removal.
  if (closed.kind == HandleKind::Service && machine && machine == Machine::current()) {
    ServiceKeys keys;
    removeIfDeleted(keys, closed.service);
  }
  return svcerr::Success;
}

// ---- Queries ------------------------------------------------------------------------------

namespace {

// The service handle with the right asked for; status receives why not.
std::optional<Handle> serviceWith(SC_HANDLE service, uint32_t right, uint32_t& status) {
  auto h = findHandle(service, HandleKind::Service);
  if (!h) {
    status = svcerr::InvalidHandle;
    return std::nullopt;
  }
  // Compared with right and not with 0, so that a request of several bits needs all of them.
  if ((h->access & right) != right) {
    status = svcerr::AccessDenied;
    return std::nullopt;
  }
  status = svcerr::Success;
  return h;
}

// Windows before Vista has no delayed automatic start.
bool beforeVista() {
  return Machine::current()->inspect([](const MachineState& s) { return s.os.major < 6; });
}

}  // namespace

uint32_t scQueryStatus(SC_HANDLE service, ServiceStatus& status) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::QueryStatus, st);
  if (!h) return st;
  ServiceKeys keys;
  // The handle outlives the key: the service may have been removed from the registry since it was
  // opened. The other calls that take a service handle ask the same for this reason.
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  status = statusOf(keys.dword(h->service, "Type").value_or(0), runState(keys, h->service));
  return svcerr::Success;
}

uint32_t scQueryConfig(SC_HANDLE service, ServiceConfig& config) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::QueryConfig, st);
  if (!h) return st;
  ServiceKeys keys;
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  config = keys.config(h->service);
  return svcerr::Success;
}

uint32_t scQueryDescription(SC_HANDLE service, std::string& description) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::QueryConfig, st);
  if (!h) return st;
  ServiceKeys keys;
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  description = keys.text(h->service, "Description");
  return svcerr::Success;
}

uint32_t scQueryDelayedAutoStart(SC_HANDLE service, bool& delayed) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::QueryConfig, st);
  if (!h) return st;
  // Asked ahead of the service's existence, so on an older system the answer is InvalidLevel even
  // when the key is gone.
  if (beforeVista()) return svcerr::InvalidLevel;
  ServiceKeys keys;
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  delayed = keys.dword(h->service, "DelayedAutostart").value_or(0) != 0;
  return svcerr::Success;
}

namespace {

// What scQueryDetails answers of a service, before Windows Vista or after.
void readDetails(ServiceKeys& keys, std::string_view service, bool oldWindows,
                 ServiceDetails& details) {
  // Fills the details from one pass over the service's record. The older systems' refusal goes
  // into delayedStatus instead of the call's result, so the configuration and description are
  // still delivered there.
  keys.withDetailValues(service, [&](auto&& lookup) {
    details.config = configOf(service, lookup);
    details.description = textOf(lookup(kDescription));
    details.delayed = false;
    if (oldWindows) {
      details.delayedStatus = svcerr::InvalidLevel;
    } else {
      details.delayedStatus = svcerr::Success;
      details.delayed = dwordOf(lookup(kDelayedAutostart)).value_or(0) != 0;
    }
  });
}

// The manager's handle and filters as an enumeration needs them (svcerr::Success when so).
uint32_t enumerationAllowed(SC_HANDLE manager, uint32_t serviceType, uint32_t serviceState) {
  auto m = findHandle(manager, HandleKind::Manager);
  if (!m) return svcerr::InvalidHandle;
  if ((m->access & scmaccess::EnumerateService) == 0) return svcerr::AccessDenied;
  // Both filters need at least one known bit. With none, no service could match, and the call is
  // refused instead of giving an empty list.
  if ((serviceState & svcstate::FilterAll) == 0 || (serviceType & svctype::All) == 0)
    return svcerr::InvalidParameter;
  return svcerr::Success;
}

}  // namespace

uint32_t scQueryDetails(SC_HANDLE service, ServiceDetails& details) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::QueryConfig, st);
  if (!h) return st;
  ServiceKeys keys;
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  readDetails(keys, h->service, beforeVista(), details);
  return svcerr::Success;
}

uint32_t scQueryServiceDll(SC_HANDLE service, std::string& serviceDll) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::QueryConfig, st);
  if (!h) return st;
  ServiceKeys keys;
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  // Looks in the same two places, in the same order, as programPresent(). A service that has no
  // such value gives an empty text and Success.
  serviceDll = keys.text(h->service, "ServiceDll", "Parameters");
  if (serviceDll.empty()) serviceDll = keys.text(h->service, "ServiceDll");
  return svcerr::Success;
}

uint32_t scEnumServices(SC_HANDLE manager, uint32_t serviceType, uint32_t serviceState,
                        std::vector<EnumServiceStatus>& services) {
  if (uint32_t st = enumerationAllowed(manager, serviceType, serviceState)) return st;
  // Cleared after the checks, so a refused call leaves the caller's list as it was.
  services.clear();
  ServiceKeys keys;
  for (const std::string& name : keys.names()) {
    auto type = keys.dword(name, "Type");
    // The filter is a set of bits, and one in common is enough. Keys without a Type value are not
    // services and drop out here.
    if (!type || (*type & serviceType) == 0) continue;
    EnumServiceStatus e = enumEntry(keys, name);
    if (stateMatches(e.status.currentState, serviceState)) services.push_back(std::move(e));
  }
  return svcerr::Success;
}

uint32_t scEnumServiceDetails(SC_HANDLE manager, uint32_t serviceType, uint32_t serviceState,
                              std::vector<EnumServiceDetails>& services) {
  if (uint32_t st = enumerationAllowed(manager, serviceType, serviceState)) return st;
  services.clear();
  ServiceKeys keys;
  const bool oldWindows = beforeVista();
  // Removal waits until the listing is done. Deleting a key changes the hive, which would drop the
  // cached records in the middle of the loop.
  std::vector<std::string> marked;
  const std::vector<std::string> names = keys.names();
  services.reserve(names.size());
  for (const std::string& name : names) {
    auto type = keys.dword(name, "Type");
    if (!type || (*type & serviceType) == 0) continue;
    const ServiceStatus status = statusOf(*type, runState(keys, name));
    if (!stateMatches(status.currentState, serviceState)) continue;
    if (!keys.isService(name)) continue;    // gone as its pending stop ended
    if (!plainServiceName(name)) continue;  // no handle opens it (InvalidName)
    // The reference is good until the next emplace_back; it is not used beyond this turn of the
    // loop.
    EnumServiceDetails& d = services.emplace_back();
    readDetails(keys, name, oldWindows, d.details);
    // The enumeration's display name is the configuration's.
    d.listed.serviceName = name;
    d.listed.displayName = d.details.config.displayName;
    d.listed.status = status;
    if (keys.markedForDelete(name)) marked.push_back(name);
  }
  // As each service's handle closes: a marked one that is stopped and no longer open goes.
  for (const std::string& name : marked) removeIfDeleted(keys, name);
  return svcerr::Success;
}

uint32_t scEnumDependentServices(SC_HANDLE service, uint32_t serviceState,
                                 std::vector<EnumServiceStatus>& services) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::EnumerateDependents, st);
  if (!h) return st;
  services.clear();
  ServiceKeys keys;
  for (const std::string& name : keys.names()) {
    // The service asked about is known by the name its handle was opened with; dependsOn() ignores
    // case, so the spelling in the other services' lists need not agree.
    if (!keys.isService(name) || !dependsOn(keys, name, h->service)) continue;
    EnumServiceStatus e = enumEntry(keys, name);
    if (stateMatches(e.status.currentState, serviceState)) services.push_back(std::move(e));
  }
  return svcerr::Success;
}

// ---- Changes ------------------------------------------------------------------------------

uint32_t scStartService(SC_HANDLE service, const std::vector<std::string>& /*arguments*/) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::Start, st);
  if (!h) return st;
  // A lock held by another process stops the start, while one held by this process does not.
  if (lockedElsewhere(*Machine::current())) return svcerr::DatabaseLocked;
  ServiceKeys keys;
  std::set<std::string> visiting;
  return startOne(keys, h->service, visiting);
}

uint32_t scControlService(SC_HANDLE service, uint32_t control, ServiceStatus& status) {
  uint32_t right = 0;
  // The needed right follows from the control, so an unknown control is refused before the handle
  // is looked at. Codes from 128 to 255 are the user-defined ones and have a right of their own.
  switch (control) {
    case svccontrol::Stop:
      right = svcaccess::Stop;
      break;
    case svccontrol::Pause:
    case svccontrol::Continue:
      right = svcaccess::PauseContinue;
      break;
    case svccontrol::Interrogate:
      right = svcaccess::Interrogate;
      break;
    default:
      if (control < 128 || control > 255) return svcerr::InvalidParameter;
      right = svcaccess::UserDefinedControl;
  }
  uint32_t st = 0;
  auto h = serviceWith(service, right, st);
  if (!h) return st;
  ServiceKeys keys;
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  uint32_t type = keys.dword(h->service, "Type").value_or(0);
  ServiceRunState rs = runState(keys, h->service);
  // Filled before the refusals below, so that a caller told ServiceNotActive still learns the
  // current state.
  status = statusOf(type, rs);
  if (rs.state == svcstate::Stopped) return svcerr::ServiceNotActive;
  // Holds for Interrogate too: during a pending change the caller gets the status along with this
  // error.
  if (isPending(rs.state)) return svcerr::ServiceCannotAcceptCtrl;
  if (control == svccontrol::Interrogate) return svcerr::Success;
  uint32_t target = 0;
  if (control == svccontrol::Stop) {
    if ((status.controlsAccepted & svcaccept::Stop) == 0) return svcerr::InvalidServiceControl;
    for (const std::string& name : keys.names()) {
      if (iequals(name, h->service) || !keys.isService(name) || !dependsOn(keys, name, h->service))
        continue;
      // Dependents are not stopped on the caller's behalf. One that is running, paused or still
      // stopping blocks the stop, so they have to be stopped first and have reached Stopped.
      if (runState(keys, name).state != svcstate::Stopped) return svcerr::DependentServicesRunning;
    }
    target = svcstate::StopPending;
  } else if (control == svccontrol::Pause || control == svccontrol::Continue) {
    if ((status.controlsAccepted & svcaccept::PauseContinue) == 0)
      return svcerr::InvalidServiceControl;
    bool pause = control == svccontrol::Pause;
    // The service is already where the control would take it, so nothing is stored.
    if ((pause && rs.state == svcstate::Paused) || (!pause && rs.state == svcstate::Running))
      return svcerr::Success;
    target = pause ? svcstate::PausePending : svcstate::ContinuePending;
  } else {
    return svcerr::InvalidServiceControl;  // user-defined controls: no service program listens
  }
  if (setRunState(h->service, target)) return svcerr::AccessDenied;
  // Read back instead of reusing target: without a wait hint setRunState() has stored the final
  // state, so a stop reports Stopped and not StopPending.
  status = statusOf(type, runState(keys, h->service));
  return svcerr::Success;
}

uint32_t scChangeConfig(SC_HANDLE service, const ServiceConfigChange& change) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::ChangeConfig, st);
  if (!h) return st;
  ServiceKeys keys;
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  if (keys.markedForDelete(h->service)) return svcerr::ServiceMarkedForDelete;
  // The type as it will be after the change, so a call that sets type and start type together is
  // judged by the new type.
  uint32_t type = change.serviceType != kServiceNoChange
                      ? change.serviceType
                      : keys.dword(h->service, "Type").value_or(0);
  if (change.startType != kServiceNoChange) {
    // Start types above Disabled do not exist, and those up to System are kept for drivers.
    if (change.startType > svcstart::Disabled) return svcerr::InvalidParameter;
    if (change.startType <= svcstart::System && (type & svctype::Driver) == 0)
      return svcerr::InvalidParameter;
  }
  if (change.errorControl != kServiceNoChange && change.errorControl > 3)
    return svcerr::InvalidParameter;
  if (change.displayName && !change.displayName->empty()) {
    for (const std::string& name : keys.names()) {
      // The service itself is left out, so it may take its own name as display name or keep the
      // one it has.
      if (iequals(name, h->service) || !keys.isService(name)) continue;
      if (iequals(name, *change.displayName) ||
          iequals(keys.text(name, "DisplayName"), *change.displayName))
        return svcerr::DuplicateServiceName;
    }
  }
  long rc = regerr::Success;
  // Once a write fails, the remaining ones and the commit are skipped, and the caller gets
  // AccessDenied.
  auto put = [&](std::string_view name, const RegValue& v) {
    if (rc == regerr::Success) rc = keys.set(h->service, name, v);
  };
  if (change.serviceType != kServiceNoChange) put("Type", regDwordValue(change.serviceType));
  if (change.startType != kServiceNoChange) put("Start", regDwordValue(change.startType));
  if (change.errorControl != kServiceNoChange)
    put("ErrorControl", regDwordValue(change.errorControl));
  // Stored as expandable text, so a variable such as %SystemRoot% stays in the path and is
  // resolved when programPresent() reads it.
  if (change.binaryPathName)
    put("ImagePath", regTextValue(*change.binaryPathName, regtype::ExpandSz));
  if (change.loadOrderGroup) put("Group", regTextValue(*change.loadOrderGroup, regtype::Sz));
  if (change.dependencies) put("DependOnService", regStringsValue(*change.dependencies));
  if (change.serviceStartName)
    put("ObjectName", regTextValue(*change.serviceStartName, regtype::Sz));
  if (change.displayName) put("DisplayName", regTextValue(*change.displayName, regtype::Sz));
  if (rc == regerr::Success) rc = keys.commit();
  return rc == regerr::Success ? svcerr::Success : svcerr::AccessDenied;
}

uint32_t scDeleteService(SC_HANDLE service) {
  uint32_t st = 0;
  auto h = serviceWith(service, svcaccess::Delete, st);
  if (!h) return st;
  ServiceKeys keys;
  if (!keys.isService(h->service)) return svcerr::ServiceDoesNotExist;
  if (keys.markedForDelete(h->service)) return svcerr::ServiceMarkedForDelete;
  // Sets the mark and leaves key and run state in place, since this handle at least is still open.
  // removeIfDeleted() takes them away, usually from scCloseHandle(), once the service is stopped
  // and no handle is left.
  if (keys.set(h->service, "DeleteFlag", regDwordValue(1)) != regerr::Success || keys.commit())
    return svcerr::AccessDenied;
  return svcerr::Success;
}

uint32_t scCreateService(SC_HANDLE manager, const ServiceCreateInfo& info, SC_HANDLE* result) {
  if (result == nullptr) return svcerr::InvalidParameter;
  *result = 0;
  auto m = findHandle(manager, HandleKind::Manager);
  if (!m) return svcerr::InvalidHandle;
  if ((m->access & scmaccess::CreateService) == 0) return svcerr::AccessDenied;
  const std::string& name = info.serviceName;
  // A separator in the name would create a key deeper than one below Services, where names() does
  // not list it.
  if (name.empty() || name.size() > 256 || name.find_first_of("\\/") != std::string::npos)
    return svcerr::InvalidName;
  if (info.binaryPathName.empty() || info.startType > svcstart::Disabled ||
      (info.startType <= svcstart::System && (info.serviceType & svctype::Driver) == 0) ||
      (info.serviceType & svctype::All) == 0 || info.errorControl > 3)
    return svcerr::InvalidParameter;
  ServiceKeys keys;
  // A marked service still occupies its name; the caller can create it anew after the old key has
  // gone.
  if (keys.isService(name))
    return keys.markedForDelete(name) ? svcerr::ServiceMarkedForDelete : svcerr::ServiceExists;
  std::string display = info.displayName.empty() ? name : info.displayName;
  for (const std::string& other : keys.names()) {
    if (!keys.isService(other)) continue;
    std::string otherDisplay = keys.text(other, "DisplayName");
    // Names and display names share one space, compared without case. With a service "Spooler"
    // shown as "Print Spooler", a new service can be neither shown as "spooler" nor named "Print
    // Spooler".
    if (iequals(other, display) || iequals(otherDisplay, display) || iequals(otherDisplay, name))
      return svcerr::DuplicateServiceName;
  }
  long rc = keys.create(name);
  // Starts from the result of creating the key, so nothing is written if that failed, and the
  // first failing value stops the rest.
  auto put = [&](std::string_view value, const RegValue& v) {
    if (rc == regerr::Success) rc = keys.set(name, value, v);
  };
  put("Type", regDwordValue(info.serviceType));
  put("Start", regDwordValue(info.startType));
  put("ErrorControl", regDwordValue(info.errorControl));
  put("ImagePath", regTextValue(info.binaryPathName, regtype::ExpandSz));
  put("DisplayName", regTextValue(display, regtype::Sz));
  put("ObjectName",
      regTextValue(info.serviceStartName.empty() ? "LocalSystem" : info.serviceStartName,
                   regtype::Sz));
  // Left out when empty; the queries read a missing value as empty, so the result is the same.
  if (!info.loadOrderGroup.empty()) put("Group", regTextValue(info.loadOrderGroup, regtype::Sz));
  if (!info.dependencies.empty()) put("DependOnService", regStringsValue(info.dependencies));
  if (rc == regerr::Success) rc = keys.commit();
  if (rc != regerr::Success) return svcerr::AccessDenied;
  // Replaces a run state that may still be stored under this name, so the new service starts out
  // stopped.
  Machine::current()->update(
      [&](MachineState& s) { s.serviceStates[name] = ServiceRunState(svcstate::Stopped); });
  // The handle comes from the ordinary opening, where the requested access is mapped and checked.
  return scOpenService(manager, name, info.desiredAccess, result);
}

// ---- The database lock --------------------------------------------------------------------

uint32_t scLockDatabase(SC_HANDLE manager, SC_LOCK* lock) {
  if (lock == nullptr) return svcerr::InvalidParameter;
  *lock = 0;
  auto m = findHandle(manager, HandleKind::Manager);
  if (!m) return svcerr::InvalidHandle;
  if ((m->access & scmaccess::Lock) == 0) return svcerr::AccessDenied;
  auto machine = m->machine.lock();
  if (!machine) return svcerr::InvalidHandle;
  std::error_code ec;
  std::filesystem::create_directories(machine->runFolder(), ec);
  // Close-on-exec keeps a started program from inheriting the descriptor, which would hold the
  // lock beyond this process's use of it.
  int fd = ::open(lockFileOf(*machine).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return svcerr::AccessDenied;
  // Does not wait: a second attempt fails at once, also within this process, because each call
  // opens the file anew.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return svcerr::DatabaseLocked;
  }
  // Written after the lock is gained, since before that the text would be the present holder's.
  // Writing also sets the file's time, from which scQueryLockStatus() works out how long the lock
  // has been held.
  std::string owner = "pid " + std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    // The outcome is ignored because the text is information for others; the lock itself holds
    // without it.
    [[maybe_unused]] ssize_t n = ::pwrite(fd, owner.data(), owner.size(), 0);
  }
  Handle h;
  h.kind = HandleKind::Lock;
  h.machine = machine;
  h.lockFd = fd;
  *lock = addHandle(std::move(h));
  return svcerr::Success;
}

uint32_t scUnlockDatabase(SC_LOCK lock) {
  // The entry leaves the table under the mutex, so of two unlocks with one handle the second finds
  // nothing and the descriptor is closed once.
  Handle h;
  {
    HandleTable& t = table();
    std::lock_guard guard(t.mutex);
    auto it = t.handles.find(lock);
    if (it == t.handles.end() || it->second.kind != HandleKind::Lock)
      return svcerr::InvalidServiceLock;
    h = std::move(it->second);
    t.handles.erase(it);
    // If the machine is gone there is no count to lower, but the file is still unlocked and closed
    // below.
    if (auto m = h.machine.lock()) {
      auto held = t.heldLocks.find(machineKey(*m));
      if (held != t.heldLocks.end() && --held->second <= 0) t.heldLocks.erase(held);
    }
  }
  ::flock(h.lockFd, LOCK_UN);
  ::close(h.lockFd);
  return svcerr::Success;
}

uint32_t scQueryLockStatus(SC_HANDLE manager, ServiceLockStatus& status) {
  auto m = findHandle(manager, HandleKind::Manager);
  if (!m) return svcerr::InvalidHandle;
  if ((m->access & scmaccess::QueryLockStatus) == 0) return svcerr::AccessDenied;
  auto machine = m->machine.lock();
  if (!machine) return svcerr::InvalidHandle;
  status = ServiceLockStatus();
  // Two questions, because lockedElsewhere() answers false for a lock of this process.
  status.isLocked = processHoldsLock(*machine) || lockedElsewhere(*machine);
  if (!status.isLocked) return svcerr::Success;
  std::error_code ec;
  std::filesystem::path file = lockFileOf(*machine);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[64] = {};
    // Reads at most 63 bytes, ample for the "pid" line that scLockDatabase() writes. Its newline
    // is taken off below, so "pid 4711" is what the caller gets.
    ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    if (n > 0) status.lockOwner = std::string(buffer, static_cast<size_t>(n));
    while (!status.lockOwner.empty() && status.lockOwner.back() == '\n')
      status.lockOwner.pop_back();
  }
  auto written = std::filesystem::last_write_time(file, ec);
  if (!ec) {
    auto age = std::filesystem::file_time_type::clock::now() - written;
    // A file time ahead of the clock would give a negative age, which becomes 0 instead of a huge
    // unsigned number.
    status.lockDuration = static_cast<uint32_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count()));
  }
  return svcerr::Success;
}

}  // namespace nimbrel::platform
