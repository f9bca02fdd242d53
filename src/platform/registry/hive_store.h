// A registry tree backed by a regf hive file, checked and written through hivex.
//
// Opening has hivex check the file, then maps it read-only (no copy, no second tree) and reads
// its cells directly (HiveCells); the first change reads it into a writable hivex image, which
// serves the reads from then on. Keys are found by walking hivex nodes, with a bounded cache of
// resolved paths. Changes go into the image and into a journal. flush() commits them: under the
// hive's lock file it reopens the file when another process has replaced it since we read it and
// replays the journal on the fresh image (so no change of either process is lost), writes the image
// to a temporary file beside the hive, stamps the last-write times of changed keys, fsyncs and
// renames it over the hive. Security descriptors and volatile marks live in "<hive>.security.json"
// beside the file.
//
// A file that hivex cannot open, or a damaged cell met while reading, makes the store answer
// BadDb and it never writes the file again. A read that hivex refuses by its limits after a change
// fails alone, with CantRead.
//
// A file left in the middle of a write (its base block's sequence numbers differ) is read with
// its transaction logs applied in memory (hive_log.h); the file and its logs are only read, and a
// commit writes the recovered tree with the changes as one clean hive. Names that hivex cannot
// take (unpaired surrogates) reach it as stand-ins and are put back into the file it writes
// (hive_names.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry/hive_cells.h"
#include "platform/registry/hive_log.h"
#include "platform/registry/hive_names.h"
#include "platform/registry/registry_store.h"
#include "platform/registry/security.h"
#include "platform/text.h"

struct hive_h;

namespace nimbrel::platform {

//! The store's lock: one atomic exchange to take it and one to give it back, inline, with the
//! waits (a writer holds it through a commit) asleep in the kernel, never spinning.
class StoreLock {
 public:
  void lock() {
    uint32_t free = kFree;
    if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) [[unlikely]]
      wait(free);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) [[unlikely]]
      wake();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kWaited = 2;  // held, and a thread may be waiting
  [[gnu::noinline]] void wait(uint32_t seen);
  [[gnu::noinline]] void wake();
  std::atomic<uint32_t> state_{kFree};
};

class HiveRegistryStore final : public RegistryStore {
 public:
  //! Opens the hive at hivePath. lockPath names the lock file that serialises writers of this
  //! hive across processes; empty means "<hive>.lock" beside it. A hive that cannot be opened
  //! gives a store whose every call answers BadDb (see openError()).
  explicit HiveRegistryStore(std::filesystem::path hivePath, std::filesystem::path lockPath = {});
  ~HiveRegistryStore() override;
  HiveRegistryStore(const HiveRegistryStore&) = delete;
  HiveRegistryStore& operator=(const HiveRegistryStore&) = delete;

  //! Empty when the hive opened; else why it did not.
  const std::string& openError() const { return openError_; }
  //! True once the file failed to open or a damaged cell was met.
  bool damaged() const { return damaged_; }
  //! True when the file was left in the middle of a write and the tree read is the file with its
  //! transaction logs applied (hive_log.h); recoveryNotes() tells what became of each log.
  bool recovered() const { return recovered_; }
  const std::vector<HiveLogNote>& recoveryNotes() const { return recoveryNotes_; }
  const std::filesystem::path& path() const { return path_; }

  //! Rereads the file when another process has replaced it and this store holds no unwritten
  //! changes; one stat when nothing changed, at most every 50 ms (force: now).
  void refresh() override { refresh(false); }
  void refresh(bool force);

  long keyExists(std::string_view path) override;
  long keyName(std::string_view path, std::string& name) override;
  long keyInfo(std::string_view path, RegKeyInfo& info) override;
  long subKeyNames(std::string_view path, std::vector<std::string>& names) override;
  long valueNames(std::string_view path, std::vector<std::string>& names) override;
  long getValue(std::string_view path, std::string_view name, RegValue& value) override;
  long getValueInfo(std::string_view path, std::string_view name, uint32_t& type,
                    uint32_t& size) override;
  //! RegQueryValueEx's buffer form straight from the hive: type is set; the data is copied into
  //! data when size (the buffer's size on entry) holds it, else MoreData and size the size
  //! needed.
  long readValue(std::string_view path, std::string_view name, uint32_t& type, void* data,
                 uint32_t& size);
  //! Data up to this long is read with the listing of its value (ValueEntry::data).
  static constexpr size_t kHeldData = 32;
  //! What listValues tells of one value: its name, type, size and place in the hive.
  struct ValueEntry {
    std::string name;
    uint32_t type = 0;
    uint32_t size = 0;
    size_t handle = 0;  //!< 0: not readable through readListedValue
    //! The data itself (size bytes of data) when it was read with the listing: what the tree
    //! holds while the listing's stamp stays.
    bool held = false;
    std::array<uint8_t, kHeldData> data;
  };
  //! valueNames, and each value's type, size and place; stamp is changeStamp() at the time.
  long listValues(std::string_view path, std::vector<std::string>& names,
                  std::vector<ValueEntry>& entries, uint64_t& stamp);
  //! readValue of a value that listValues gave at stamp; KeyDeleted when the tree has changed
  //! since (the caller then asks by name).
  long readListedValue(uint64_t stamp, size_t handle, uint32_t& type, void* data, uint32_t& size);
  //! Moves on with every change of the tree and every reload of the file: what was read at one
  //! stamp is still what the tree holds while the stamp stays.
  uint64_t changeStamp() const { return changes_.load(std::memory_order_acquire); }
  //! keyExists, and the key's cell when it has one (none for a key created and not yet written
  //! into the image, nor while such keys wait: writing them moves the stamp, so a cell handed
  //! out stays current only while no created key waits).
  long keyCell(std::string_view path, KeyCell& cell);
  //! True while reads through cell answer what the tree holds (taking no lock): the calls by
  //! cell answer KeyDeleted once it is not.
  bool current(const KeyCell& cell) const {
    return cell.node != 0 && cell.stamp == changes_.load(std::memory_order_acquire);
  }
  //! The cell of the subkey named name (one name, no backslash) of the key at parent.
  long childCell(const KeyCell& parent, std::string_view name, KeyCell& child);
  //! subKeyNames, listValues and keyInfo of the key at cell; path is its path (later lookups
  //! by path find the listed children through it).
  long subKeyNamesAt(const KeyCell& cell, std::string_view path, std::vector<std::string>& names);
  long listValuesAt(const KeyCell& cell, std::vector<std::string>& names,
                    std::vector<ValueEntry>& entries, uint64_t& stamp);
  long keyInfoAt(const KeyCell& cell, RegKeyInfo& info);
  long createKey(std::string_view path, bool* created = nullptr) override;
  long setValue(std::string_view path, std::string_view name, const RegValue& value) override;
  long deleteValue(std::string_view path, std::string_view name) override;
  long deleteKey(std::string_view path) override;
  std::optional<RegKeySecurity> explicitSecurity(std::string_view path) override;
  long setSecurity(std::string_view path, const RegKeySecurity& security) override;
  bool hasExplicitSecurity() override;
  bool isVolatile(std::string_view path) override;
  long setVolatile(std::string_view path) override;
  long flush() override;
  bool dirty() const override;

 private:
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  enum class Op { CreateKey, SetValue, DeleteValue, DeleteKey, SetSecurity, SetVolatile };
  struct JournalEntry {
    Op op;
    std::string path;
    std::string name;
    RegValue value;
    RegKeySecurity security;
  };
  struct HiveCloser {
    void operator()(hive_h* h) const;
  };

  bool openLocked(std::string& error);
  //! The dirty hive in the open file fd with its logs applied; nullopt when none applies. Each
  //! log's fate is reported as a diagnostic line.
  std::optional<std::string> recoverFromLogs(int fd, size_t size);
  //! Makes the image writable before the first change (the file is read into memory then).
  long ensureWritable();
  void loadMetadataLocked();
  std::optional<FileIdentity> identityOf() const;
  static FileIdentity identityOf(const struct stat& st);
  long apply(const JournalEntry& e);
  size_t resolve(std::string_view path, long& status);
  //! Completes a cell just found: its stamp and what its node holds.
  void settleCell(KeyCell& cell) const;
  //! settleCell with the node's counts already read (counted) from the mapped cells.
  void settleCell(KeyCell& cell, bool counted, size_t children, size_t values) const;
  //! The bodies of subKeyNames, listValues and keyInfo for a node found.
  long listChildren(size_t node, std::string_view path, std::vector<std::string>& names);
  long listValuesOf(size_t node, std::vector<std::string>& names, std::vector<ValueEntry>& entries);
  long keyInfoOf(size_t node, RegKeyInfo& info);
  size_t childNamed(size_t node, std::string_view name, long& status);
  //! The value of a key named name (0 when absent), through the value list of the last key
  //! asked about.
  size_t valueNamed(size_t node, std::string_view name, long& status);
  //! readValue's copy of value v into the caller's buffer.
  long copyValue(size_t v, uint32_t& type, void* data, uint32_t& size);
  //! The value named name of the key at path (0 when either is absent).
  size_t valueAt(std::string_view path, std::string_view name, long& status);
  //! Reads the value list of node unless it is the one held.
  bool loadValues(size_t node, long& status);
  //! The status of a read that failed: ERROR_CANTREAD when hivex refused it by one of its limits
  //! (a key with more than 70,000 subkeys or 110,000 values, data over 8,000,000 bytes), else
  //! ERROR_BADDB, and the hive counts as damaged.
  long readFailure();
  void touch(size_t node);
  //! Reads of the tree, from the mapped cells while the hive is unchanged, else from the hivex
  //! image; false for a damaged cell, or for one hivex will not read (readLimited_).
  bool opened() const { return cells_ || hive_; }
  //! Notes why a read failed (for readFailure); always false.
  bool failedRead(bool limited) const;
  size_t rootNode() const;
  bool childrenOf(size_t node, std::vector<size_t>& out) const;
  //! childrenOf and each child's nameOf: names[i] is out[i]'s (the strings' storage reused).
  bool childrenNamed(size_t node, std::vector<size_t>& out, std::vector<std::string>& names) const;
  bool nameOf(size_t node, std::string& out) const;
  bool nameLengthOf(size_t node, size_t& length) const;
  bool timestampOf(size_t node, uint64_t& time) const;
  bool valuesOf(size_t node, std::vector<size_t>& out) const;
  bool valueNameOf(size_t value, std::string& out) const;
  bool valueNameLengthOf(size_t value, size_t& length) const;
  bool valueTypeOf(size_t value, uint32_t& type, size_t& length) const;
  bool valueDataOf(size_t value, uint32_t& type, std::string& out) const;
  long commitLocked();

  std::filesystem::path path_;
  std::filesystem::path lockPath_;
  std::filesystem::path metaPath_;
  mutable StoreLock mutex_;  // (no call of the store takes it again while it holds it)
  std::atomic<uint64_t> changes_{0};
  std::unique_ptr<HiveCells> cells_;          // the mapped file, until the first change
  std::unique_ptr<hive_h, HiveCloser> hive_;  // the writable image after it
  bool writable_ = false;                     // hive_ holds the tree
  bool recovered_ = false;  // cells_ holds the file with its transaction logs applied
  std::vector<HiveLogNote> recoveryNotes_;
  HivexNames names_;  // the stand-ins of names hivex cannot take, while hive_ holds the tree
  std::atomic<int64_t> lastRefreshNs_{INT64_MIN / 2};  // monotonic clock, when refresh looked last
  std::atomic<bool> hasMetadata_{false};               // !meta_.empty(), read without the lock
  std::string lastPath_;                               // the path resolved last, and its node
  size_t lastNode_ = 0;
  std::string openError_;
  bool damaged_ = false;
  mutable bool readLimited_ = false;  // the last failed read was one refused by hivex's limits
  std::optional<FileIdentity> loaded_;
  std::vector<JournalEntry> journal_;
  //! Names and paths as keys of unordered maps, compared without regard to case and looked up
  //! without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return INameHash{}(s); }
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return iequals(a, b); }
  };
  using NameMap = std::unordered_map<std::string, size_t, NameHash, NameEqual>;
  NameMap cache_;  // path -> node
  //! The children of the key enumerated last at each depth (index: the key's number of path
  //! components): its path and its children's nodes in hive order. A walk opens the children it
  //! has just listed in order (or in reverse), so a lookup tries the entry after the one found
  //! last, then the one before; other orders hash the names once. Only a hint: a name not found
  //! here is looked up the slow way.
  struct ChildIndex {
    //! The listed key's path when pathKnown; else it follows, on demand, from the listing in
    //! the slot above (numbered parentListing) and the name of its child at parentAt, the key
    //! listed here: a walk lists the child it has just found there, and most listings are never
    //! looked up by path.
    std::string path;
    bool pathKnown = false;
    size_t pathSize = kNoPath;  // the path's length; kNoPath: not known (found by keyNode only)
    uint64_t listing = 0;       // numbers the store's listings (never reused)
    uint64_t parentListing = 0;
    size_t parentAt = 0;
    size_t keyNode = 0;  // the listed key's
    //! The children: from the mapped cells with their counts and, when plain, their names (views
    //! into the mapping: the indexes go when the mapping does); from the hivex image nodes only.
    std::vector<HiveCells::Child> children;
    //! The names of the children listed from the hivex image (names[i] is children[i]'s;
    //! entries past used keep their strings for the next listing), when named.
    std::vector<std::string> names;
    bool named = false;
    size_t used = 0;
    size_t next = 0;
    std::unordered_map<std::string, size_t> byName;  // upper-cased name -> node, on demand
    bool hashed = false;
  };
  static constexpr size_t kNoPath = SIZE_MAX;
  //! The path of the listing in slot (childIndex_), nullptr when it cannot be known: then the
  //! slot is found only by its key's node.
  const std::string* pathOf(size_t slot);
  //! Drops the listing in slot.
  void dropListing(size_t slot);
  //! The child findChild found last: where it was listed, for the listing of its own children.
  struct FoundChild {
    size_t node = 0;
    uint64_t stamp = 0;
    uint64_t listing = 0;
    size_t slot = 0;
    size_t at = 0;
    size_t nameSize = 0;  // of its name as listed
  };
  FoundChild found_;
  uint64_t listings_ = 0;
  //! Where childCell looks first for a key's listing: by a hash of its node, its slot + 1 (0:
  //! none; an entry is only a hint, checked against the slot's key).
  std::array<uint32_t, 64> slotOf_{};
  static size_t slotHash(size_t node) { return (node >> 3) & 63; }
  //! The number of names in path (in normal form: canonical is path or, when path is not in
  //! normal form, copy holds it).
  static size_t pathDepth(std::string_view path, std::string& copy, std::string_view& canonical);
  //! The length of a key's path below the key whose path is parentSize long, for a name
  //! nameSize long.
  static size_t pathBelowSize(size_t parentSize, size_t nameSize) {
    return parentSize + (parentSize == 0 ? 0 : 1) + nameSize;
  }
  //! The name of the child at index.children[i] (scratch holds it when it is decoded now);
  //! false when it cannot be read.
  bool listedName(const ChildIndex& index, size_t i, std::string& scratch, std::string_view& out);
  //! Notes the child at index.children[at] (its listed name nameSize bytes long) as found.
  void noteFound(const ChildIndex& index, size_t at, size_t nameSize);
  //! The node of the child named name in index, 0 when it is not found there; counted, with its
  //! counts, when they were read with the listing.
  size_t findChild(ChildIndex& index, std::string_view name, bool& counted, size_t& children,
                   size_t& values);
  //! findChild's search beyond the child next in the listing's order.
  size_t searchChild(ChildIndex& index, std::string_view name, bool& counted, size_t& children,
                     size_t& values);
  std::vector<ChildIndex> childIndex_;
  //! Lookups by name among many children (a classes key holds tens of thousands): the
  //! names of a key's children, made on its first lookup, the least used of a few
  //! replaced. Dropped with the caches when the file is read anew or a key is deleted; a key
  //! that gets a child loses its own.
  struct NameIndex {
    size_t node = 0;
    uint64_t lastUse = 0;
    NameMap byName;
  };
  std::vector<NameIndex> nameIndex_;
  uint64_t nameIndexUses_ = 0;
  //! A new index of node's children, listed in nodes_; nullptr when a name cannot be read.
  NameIndex* nameIndexOf(size_t node, long& status);
  void forgetNameIndex(size_t node);
  //! Adds a new child to node's index, when node has one.
  void addToNameIndex(size_t node, std::string_view name, size_t child);
  std::unordered_map<size_t, uint64_t> touched_;  // node -> last-write time not yet on disk
  //! The values of the keys changed since the image was made writable, each key's whole list
  //! as it is to be: hivex rewrites every value of a key on each change (and never reuses a
  //! cell), so a key's list is written into the image once, when the hive is committed. The
  //! value handles of these lists carry kPendingValue.
  struct PendingValue {
    std::string name;
    RegValue value;
  };
  static constexpr size_t kPendingValue = size_t{1} << 62;
  std::vector<PendingValue> pendingValues_;
  std::unordered_map<size_t, std::vector<size_t>> pendingLists_;  // node -> pendingValues_ index
  //! The list of node as it is to be, read from the image on the first change; nullptr (with
  //! status) when its values cannot be read.
  std::vector<size_t>* pendingListOf(size_t node, long& status);
  //! Writes the pending lists into the image.
  long writePendingValues();
  //! Keys created and not yet in the image (see hive_append.h): hivex adds a key in time
  //! proportional to its siblings, so created keys are collected, with the values set on them,
  //! and written at once when anything but a create, an existence check or a value change of a
  //! new key needs the image (resolve does it; holdNewKeys_ keeps it from doing so).
  struct NewKey {
    std::string path;
    size_t parent = 0;  // an image node, or kNewKeyParent + the index of a new key
    std::string name;   // the layer's name, and as hivex is given it
    std::string hivexName;
    std::vector<size_t> values;  // pendingValues_ indexes, when hasValues
    bool hasValues = false;
  };
  std::vector<NewKey> newKeys_;
  NameMap newKeyIndex_;  // path -> newKeys_ index
  bool holdNewKeys_ = false;
  //! Writes newKeys_ into the image: many at once through appendHiveKeys, a few (or when the
  //! image does not take them that way) through hivex one by one.
  long writeNewKeys();
  //! The nodes of keys appended to the image in one pass; empty when that cannot be done.
  std::vector<size_t> appendNewKeys(const std::vector<NewKey>& keys);
  //! The new key at path, or nullptr.
  NewKey* newKeyAt(std::string_view path);
  //! Drops a deleted key (a leaf) from the caches and indexes; its parent's entries are mended.
  void forgetDeletedKey(std::string_view path, size_t node, size_t parent, const std::string& name);
  std::vector<size_t> nodes_;  // scratch lists of children and values
  std::vector<HiveCells::Child> children_;
  std::vector<size_t> values_;
  size_t valuesNode_ = 0;  // whose values valueList_ holds
  std::vector<std::pair<std::string, size_t>> valueList_;
  size_t valueHint_ = 0;  // where the next exact-name search of valueList_ starts
  KeyMetadata meta_;
};

}  // namespace nimbrel::platform
