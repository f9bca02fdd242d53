// The machine's registry as a Windows program sees it: root keys mapped onto the hive files of
// the current machine, the 32- and 64-bit views, key handles and the RegXxx calls on them.
//
//   HKEY_LOCAL_MACHINE\SOFTWARE   <system root>\System32\config\SOFTWARE
//   HKEY_LOCAL_MACHINE\SYSTEM     <system root>\System32\config\SYSTEM; "CurrentControlSet" is
//                                 the ControlSet00n that Select\Current names
//   HKEY_LOCAL_MACHINE\HARDWARE   a tree in memory (Windows builds it at boot)
//   HKEY_USERS\<SID>              the user's NTUSER.DAT; "<SID>_Classes" the user's UsrClass.dat;
//                                 ".DEFAULT" config\DEFAULT when that hive exists
//   HKEY_CURRENT_USER             HKEY_USERS\<SID>, with Software\Classes in UsrClass.dat
//   HKEY_CLASSES_ROOT             HKCU\Software\Classes merged over HKLM\SOFTWARE\Classes: reads
//                                 find the user's key first; writes go to the user's key when it
//                                 exists there, else to the machine's
//   HKEY_CURRENT_CONFIG           HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current
//
// Views: the program plays a 32-bit process, so on a 64-bit machine a key opened without
// KEY_WOW64_64KEY is seen through the 32-bit view, which redirects HKLM\SOFTWARE (except the
// keys Windows 7 shares between the views) to SOFTWARE\Wow6432Node and the class keys CLSID,
// DirectShow, Interface, Media Type and MediaFoundation of HKCR, HKLM\SOFTWARE\Classes and
// HKCU\Software\Classes to their Wow6432Node subkey (see docs/registry.md).
//
// Security: every key has an owner and an ordered access list (explicit, or inherited from the
// nearest key above that has one, or the hive's default); opening a key checks the rights asked
// for against it and the machine user's token (machine.json: user SID, admin rights).
//
// Changes stay in memory until flushRegistry(), regFlushKey, or the end of the process (or a
// switch of the current machine) commits them to the hive files.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "platform/registry/registry_store.h"
#include "platform/registry/registry_types.h"
#include "platform/registry/security.h"

namespace nimbrel::platform {

//! The trees a machine's registry is made of.
enum class HiveId { Software, System, Hardware, User, UserClasses, DefaultUser };

//! The hives of one machine and the mapping of root keys onto them.
class MachineRegistry {
 public:
  explicit MachineRegistry(std::shared_ptr<Machine> machine);
  //! Commits what is pending.
  ~MachineRegistry();
  MachineRegistry(const MachineRegistry&) = delete;
  MachineRegistry& operator=(const MachineRegistry&) = delete;

  //! The registry of Machine::current(); made anew (the old one committed) when the current
  //! machine changes.
  static std::shared_ptr<MachineRegistry> current();

  const std::shared_ptr<Machine>& machine() const { return machine_; }
  bool is64BitMachine() const { return is64_; }
  const std::string& userSid() const { return userSid_; }

  //! The Linux path of a hive file (empty for the in-memory HARDWARE tree).
  std::filesystem::path hivePath(HiveId hive) const;
  //! The store of a tree: the hive file's store, nullptr when the file does not exist.
  std::shared_ptr<RegistryStore> store(HiveId hive);
  //! Puts another store in place of a tree (tests use memory stores).
  void replaceStore(HiveId hive, std::shared_ptr<RegistryStore> store);
  //! Why a hive could not be opened; empty when it opened (or does not exist).
  std::string hiveError(HiveId hive);
  //! "the registry hive SOFTWARE cannot be read: ..." for the first hive holding the key that
  //! could not be opened or in which a damaged cell was met; empty when none.
  std::string unreadableHive(HKEY root, std::string_view path);

  //! The token of the machine's user.
  RegAccessToken token() const;
  //! The security a key of a tree has when neither it nor a key above it has its own.
  RegKeySecurity defaultSecurity(HiveId hive) const;

  //! Commits every tree's pending changes; the first failure's status, Success when all did.
  long flush();

  // ---- Logical keys: a root, a path below it ("" for the root) and a view -------------------

  //! Where a logical key lives: one place, or two for HKEY_CLASSES_ROOT (user's first).
  struct Target {
    //! Provided (not defaulted), so that a place made in place (an open's direct place) is not
    //! zero-filled whole before its members are set.
    Target() {}  // NOLINT(modernize-use-equals-default)
    Target(std::shared_ptr<RegistryStore> s, HiveId h, std::string p, KeyCell c = {})
        : store(std::move(s)), hive(h), path(std::move(p)), cell(c) {}
    std::shared_ptr<RegistryStore> store;
    HiveId hive = HiveId::Software;
    std::string path;
    //! A handle's place in a hive file also holds the key's cell there (none: node 0), and the
    //! rights that the hive's default security granted when it was opened (0: none so): a key
    //! below it asking for the same rights needs no new decision while the hive has no key of
    //! its own security.
    KeyCell cell;
    uint32_t defaultGranted = 0;
    //! The number of names of the logical key's path below its root (-1: not known).
    int depth = -1;
  };
  //! A handle opened from a key above it in the same hive also holds the cells of its nearest
  //! keys above (the first its parent's), found by the lookups that led to it at the stamp of its
  //! own cell, with the lengths of their paths (the first names of the handle's path; the names
  //! below them end the place too): a key beside it or beside a key above it is found from the
  //! shared key's cell while that stamp holds.
  struct KeysAbove {
    static constexpr size_t kMax = 8;
    static constexpr uint32_t kNoPlace = UINT32_MAX;
    //! The first count (at most kMax) hold; the room beyond lets a handle below take the kMax - 1
    //! after any of them in one copy of a fixed size.
    static constexpr size_t kRoom = 2 * kMax - 1;
    uint32_t nodes[kRoom];
    uint32_t pathLength[kRoom];
    uint32_t count = 0;
    //! Where in the handle's path its place's path begins, when the place is the end of the
    //! path (kNoPlace: it is not, or that is not known).
    uint32_t placeFrom = kNoPlace;
  };
  struct Resolved {
    long status = regerr::Success;  //!< FileNotFound: no such root; BadDb: its hive is damaged
    bool isVirtual = false;         //!< a container of trees (HKLM, HKU) without cells of its own
    std::vector<std::string> virtualChildren;
    std::vector<Target> targets;
    //! For the classes root: the change stamp of the user's classes it was resolved at (a key
    //! they lack is the machine's alone; 0 when they are not a hive file).
    uint64_t classesStamp = 0;
  };
  Resolved resolve(HKEY root, std::string_view path, bool view32);
  //! A classes-root key's two places, the user's classes' first and the machine's classes',
  //! each with the key's cell there, or no node where the key is not (a place without a store:
  //! there are no user's classes). Each cell's stamp is its store's change stamp at the time:
  //! what was found holds while both stores keep theirs.
  struct ClassesPlaces {
    Target places[2];
    bool present[2] = {};
  };
  //! read(store, place) on the one place of the key when its places still hold and it is in
  //! one of them (under the registry's lock); KeyDeleted when they do not hold or it is in both
  //! (the caller then asks by path).
  template <typename Read>
  long readClassesPlace(const ClassesPlaces& c, Read&& read);
  //! The places of the key at path, a key below the open key parentPath (in normal form) whose
  //! places are parent, from parent's cells; KeyDeleted when they no longer hold or path is not
  //! below it (the caller then opens it as openAccess does).
  long openBelowClasses(const ClassesPlaces& parent, std::string_view parentPath,
                        std::string_view path, uint32_t desired,
                        std::optional<ClassesPlaces>& classes);
  //! The path below the root that a view sees (path with Wow6432Node inserted where the 32-bit
  //! view redirects, unchanged otherwise); exposed for tests.
  static std::string redirectedPath(HKEY root, std::string_view path, bool view32);

  long keyExists(HKEY root, std::string_view path, bool view32);
  long subKeyNames(HKEY root, std::string_view path, bool view32, std::vector<std::string>& names);
  long valueNames(HKEY root, std::string_view path, bool view32, std::vector<std::string>& names);
  long getValue(HKEY root, std::string_view path, bool view32, std::string_view name,
                RegValue& value);
  long getValueInfo(HKEY root, std::string_view path, bool view32, std::string_view name,
                    uint32_t& type, uint32_t& size);
  long keyInfo(HKEY root, std::string_view path, bool view32, RegKeyInfo& info);
  long createKey(HKEY root, std::string_view path, bool view32, uint32_t options, bool* created);
  long setValue(HKEY root, std::string_view path, bool view32, std::string_view name,
                const RegValue& value);
  long deleteValue(HKEY root, std::string_view path, bool view32, std::string_view name);
  long deleteKey(HKEY root, std::string_view path, bool view32);
  long getSecurity(HKEY root, std::string_view path, bool view32, RegKeySecurity& sd);
  long setSecurity(HKEY root, std::string_view path, bool view32, const RegKeySecurity& sd);
  //! The one hive-file place of a key (not a merged, virtual or system-set key), for handles to
  //! read through directly.
  std::optional<Target> directTarget(HKEY root, std::string_view path, bool view32);
  //! True when the token may open the key with the rights asked for.
  long checkAccess(HKEY root, std::string_view path, bool view32, uint32_t desired);
  //! checkAccess and, when it succeeds, directTarget, resolving the key once. A place that
  //! direct holds on entry (a closed handle's) lends its path's storage. A classes-root key's
  //! places with their cells go to classes (when given) where they can be had.
  long openAccess(HKEY root, std::string_view path, bool view32, uint32_t desired,
                  std::optional<Target>& direct, std::optional<ClassesPlaces>* classes = nullptr);
  //! openAccess of path, a key below the open key parentPath or below one of the keys above it
  //! (both in normal form, as a handle's path is) whose one hive-file place is parent (its
  //! handle's direct target): placed from the parent's place, and found from the cell of the
  //! key the two share, where the view and the root mapping no longer look at the names (else
  //! as openAccess).
  //! parentAbove are the parent's handle's keys above, above receives the new handle's.
  //! A place that direct holds on entry (a closed handle's) is made over in place, its path's
  //! storage and store reused; after a failure it may still hold it.
  //! shared (when given) is the key path is below, as the caller found it already.
  struct SharedKey {
    size_t length = 0;     //!< of its path (a backslash in path follows it)
    size_t up = 0;         //!< 0: the parent itself; n: parentAbove's nth key
    bool oneName = false;  //!< path has one name below it
  };
  long openBelow(HKEY root, const Target& parent, const KeysAbove& parentAbove,
                 std::string_view parentPath, std::string_view path, bool view32, uint32_t desired,
                 std::optional<Target>& direct, KeysAbove& above,
                 const SharedKey* shared = nullptr);

 private:
  //! current() through the process-wide slot and its lock.
  static std::shared_ptr<MachineRegistry> currentLocked();
  std::optional<Target> existing(const Resolved& r);
  //! The places of a classes-root key resolved as r, found by cell; false when a place is not
  //! a hive file, holds a key still waiting to be written or answered other than found or not.
  bool classesPlacesOf(const Resolved& r, ClassesPlaces& c);
  //! True while both places' stores are the registry's and keep the stamps of c's cells.
  bool classesHold(const ClassesPlaces& c);
  //! The rights check of a key found in c (its first place that has it).
  long classesAccess(ClassesPlaces& c, uint32_t desired);
  std::optional<Target> writable(const Resolved& r);
  //! The rights check of a resolved key; defaultGranted (when given) as accessLocked sets it.
  long checkAccessLocked(HKEY root, const Resolved& r, uint32_t desired,
                         uint32_t* defaultGranted = nullptr);
  std::optional<Target> directTargetLocked(HKEY root, std::string_view path, const Resolved& r);
  RegKeySecurity effectiveSecurity(const Target& t);
  std::string currentControlSet();
  //! The change stamp of the user's classes after a look at their file; 0 when they are not a
  //! hive file (a key of the classes root is then looked for in both trees).
  uint64_t classesStamp();
  //! resolve() through a one-entry cache (dropped by every change).
  std::shared_ptr<const Resolved> resolveCached(HKEY root, std::string_view path, bool view32);
  //! Makes r the cache's entry for path.
  void keepResolved(HKEY root, std::string_view path, bool view32,
                    std::shared_ptr<const Resolved> r);
  void forgetResolved() {
    cachedValid_ = false;
    for (KnownKey& k : known_) k.valid = false;
  }
  //! The rights check of one existing key; defaultGranted is set to the rights it granted by
  //! the hive's default security (0 when it decided otherwise).
  long accessLocked(Target& t, uint32_t desired);
  //! The number of path components below which the mapping of a key is its parent's.
  size_t stableDepth(HKEY root, bool view32) const;
  //! stableDepth of each root and view, counted when the registry is made.
  size_t stableDepths_[7][2] = {};
  size_t stableDepthOf(HKEY root, bool view32) const {
    return isPredefinedKey(root) ? stableDepths_[root - HKEY_CLASSES_ROOT][view32 ? 1 : 0]
                                 : stableDepth(root, view32);
  }
  //! The place of path when its parent's place follows from a known key's (see known_); for
  //! the classes root, classesStamp is set to the user's classes' stamp that place holds at.
  bool placeNearKnownKey(HKEY root, std::string_view path, bool view32, Target& t,
                         uint64_t& classesStamp);
  //! Keeps the place of a key just resolved in known_ when keys near it may use it.
  void rememberKnownKey(HKEY root, std::string_view path, bool view32, const Resolved& r);

  std::shared_ptr<Machine> machine_;
  bool is64_ = true;
  bool isAdmin_ = true;
  bool isSystem_ = false;
  std::string userSid_;
  std::filesystem::path hivePaths_[6];
  std::shared_ptr<RegistryStore> stores_[6];
  bool opened_[6] = {};
  RegAccessToken token_;
  std::optional<RegKeySecurity> inheritedDefaults_[6];
  std::map<std::pair<size_t, uint32_t>, bool> defaultAccess_;  // (hive, rights) -> allowed
  bool cachedValid_ = false;
  HKEY cachedRoot_ = 0;
  bool cachedView32_ = false;
  std::string cachedPath_;
  std::shared_ptr<const Resolved> cached_;
  //! The keys resolved last that are deep enough for the places of keys near them to follow
  //! from theirs: a key sharing with one of them a key at or below the stable depth needs no
  //! root mapping. A classes-root key that is the machine's alone stays so while the user's
  //! classes stay as they were (classesStamp). The oldest is replaced.
  struct KnownKey {
    bool valid = false;
    HKEY root = 0;
    bool view32 = false;
    std::string path;
    Target target;
    uint64_t classesStamp = 0;
  };
  KnownKey known_[8];
  size_t nextKnown_ = 0;
  //! A read-only machine's keys of the program's own (machine.json "registryOverlay"): each with
  //! everything below it lives in a hive of the overlay (run/overlay/registry/), never in the
  //! installation's, under the same path.
  struct OverlayKey {
    HKEY root = 0;
    std::vector<std::string> parts;
  };
  std::vector<OverlayKey> overlayKeys_;
  //! The most names of an overlay key of HKEY_LOCAL_MACHINE and of HKEY_CURRENT_USER.
  size_t overlayDepth_[2] = {};
  std::shared_ptr<RegistryStore> overlayStores_[6];
  //! True when the key parts[skip..] of root (HKEY_CURRENT_USER for a user's tree) lies at or
  //! below an overlay key.
  bool overlaid(HKEY root, const std::vector<std::string_view>& parts, size_t skip) const;
  //! The overlay's hive for the installation's hive (User or Software), made empty when missing.
  std::shared_ptr<RegistryStore> overlayStore(HiveId hive);
  std::recursive_mutex mutex_;
};

// ---- The RegXxx calls ------------------------------------------------------------------------

//! RegOpenKeyEx: subKey relative to key (a leading backslash is ignored, as Windows does).
//! The view comes from KEY_WOW64_64KEY / KEY_WOW64_32KEY of samDesired, else from key's own
//! view, else the program's 32-bit default. FileNotFound, AccessDenied, BadDb as Windows.
long regOpenKey(HKEY key, std::string_view subKey, uint32_t options, uint32_t samDesired,
                HKEY* result);
//! regOpenKey(root, path, ...), helped by near, an open handle of the same root and view (a
//! walk's key opened before): a key beside it or beside a key above it is found from the cell of
//! the key they share; a key below near is found from near's place. The answers are those of
//! regOpenKey(root, path, ...). With closeNear, near is closed (as by regCloseKey) once the key
//! opens, and stays open when it does not.
long regOpenKeyNear(HKEY near, HKEY root, std::string_view path, uint32_t options,
                    uint32_t samDesired, HKEY* result, bool closeNear = false);
//! RegCreateKeyEx: creates subKey and missing keys above it; disposition 1 created, 2 opened.
long regCreateKey(HKEY key, std::string_view subKey, uint32_t options, uint32_t samDesired,
                  HKEY* result, uint32_t* disposition = nullptr);
long regCloseKey(HKEY key);
//! The whole value.
long regQueryValue(HKEY key, std::string_view name, RegValue& value);
//! RegQueryValueEx's buffer form: type and size are filled; data (may be null) receives at most
//! *size bytes; MoreData when the buffer is too small (size then holds the size needed).
long regQueryValue(HKEY key, std::string_view name, uint32_t* type, void* data, uint32_t* size);
//! regQueryValue(key, name, type, nullptr, size): the value's type and size alone.
long regQueryValueInfo(HKEY key, std::string_view name, uint32_t* type, uint32_t* size);
long regSetValue(HKEY key, std::string_view name, uint32_t type, const void* data, uint32_t size);
long regDeleteValue(HKEY key, std::string_view name);
//! RegDeleteKeyEx: deletes a subkey that has no subkeys of its own; the view as for regOpenKey.
long regDeleteKey(HKEY key, std::string_view subKey, uint32_t samDesired = 0);
long regEnumKeys(HKEY key, std::vector<std::string>& names);
long regEnumValues(HKEY key, std::vector<std::string>& names);
//! RegEnumKeyEx / RegEnumValue by index (the list is taken anew for index 0 and for an index
//! beyond the list taken before).
long regEnumKey(HKEY key, uint32_t index, std::string& name);
long regEnumValue(HKEY key, uint32_t index, std::string& name);
long regQueryInfoKey(HKEY key, RegKeyInfo& info);
//! Commits the key's hive.
long regFlushKey(HKEY key);
//! The key's security (READ_CONTROL needed).
long regGetKeySecurity(HKEY key, RegKeySecurity& sd);
//! What parts of a descriptor regSetKeySecurity writes.
namespace secinfo {
constexpr uint32_t Owner = 1;
constexpr uint32_t Group = 2;
constexpr uint32_t Dacl = 4;
}  // namespace secinfo
//! Sets owner (WRITE_OWNER needed) and/or access list (WRITE_DAC needed).
long regSetKeySecurity(HKEY key, uint32_t parts, const RegKeySecurity& sd);
//! The long name of a root ("HKEY_LOCAL_MACHINE"); empty for other handles.
std::string rootKeyName(HKEY root);
//! MachineRegistry::unreadableHive of the current registry, for a key given by a root key or
//! an open handle and a path below it.
std::string unreadableRegistryHive(HKEY key, std::string_view subKey = {});
//! True when key is an open handle of the current machine's registry.
bool regKeyOfCurrentMachine(HKEY key);
//! The root of an open handle (the root itself for a root) and its path below it.
bool regKeyLocation(HKEY key, HKEY& root, std::string& path);

//! Commits every pending change of the current machine's registry.
long flushRegistry();

//! Loads .reg text into the current machine's registry, keys named with their long root names
//! and taken literally (the 64-bit view, as the 64-bit registry editor imports them).
long importRegText(std::string_view text, std::string* error = nullptr);

//! Opens a closable handle.
class RegKeyHandle {
 public:
  RegKeyHandle() = default;
  explicit RegKeyHandle(HKEY key) : key_(key) {}
  ~RegKeyHandle() { reset(); }
  RegKeyHandle(RegKeyHandle&& o) noexcept : key_(o.release()) {}
  RegKeyHandle& operator=(RegKeyHandle&& o) noexcept {
    if (this != &o) {
      reset();
      key_ = o.release();
    }
    return *this;
  }
  RegKeyHandle(const RegKeyHandle&) = delete;
  RegKeyHandle& operator=(const RegKeyHandle&) = delete;
  HKEY get() const { return key_; }
  HKEY* put() {
    reset();
    return &key_;
  }
  HKEY release() {
    HKEY k = key_;
    key_ = 0;
    return k;
  }
  void reset() {
    if (key_ && !isPredefinedKey(key_)) regCloseKey(key_);
    key_ = 0;
  }
  explicit operator bool() const { return key_ != 0; }

 private:
  HKEY key_ = 0;
};

}  // namespace nimbrel::platform
