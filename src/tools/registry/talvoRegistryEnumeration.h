// The registry cleaner's walker and exclusions.
//
// TRegistryEnumeration lists the values and subkeys below a start key into a flat list of
// TRegistryItem records, depth first (a key's values before its subkeys, each subkey's item
// before everything below it). Before it lists a key or a value it asks an exclusion callback
// whether the full path ("HKEY_LOCAL_MACHINE\SOFTWARE\X", "...\X\Value") is excluded; an
// excluded key is not listed and, when its exclusion is recursive, not entered either. Keys that
// cannot be opened and values whose data does not fit into 2049 bytes are skipped silently; a
// hive that cannot be read (ERROR_BADDB) ends the walk with a std::runtime_error ("the registry
// hive SOFTWARE cannot be read: ..."), which fails the test and the check. The
// walk runs on the main thread and runs the main loop's pending messages after every subkey, so
// a cancel request reaches it through the progress callback.
//
// TRegExclusions is the exclusion dictionary (upper-cased full paths with two flags),
// GlobalExclusions() the program-wide one, and TExclusions / TExclusionItem the user's exclusion
// list as the grid shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "helpers/talvoRegistryTools.h"
#include "platform/text.h"
#include "tools/common/talvoExtendedCollections.h"

namespace nimbrel {

//! The registry cleaner reads and changes the 64-bit view exactly on 64-bit Windows 7 or later
//! (and only then walks the explicit Wow6432Node keys).
bool RegistryCleanerUses64BitView();

//! The flags of one exclusion.
struct TRegExclusionValue {
  bool Recursive = false;
  bool PartialMatch = false;
};

//! Exact-match exclusions by upper-cased full path. Recursive only decides whether the walk
//! enters an excluded key; neither flag widens or narrows a match.
class TRegExclusions {
 public:
  //! Adds or replaces the entry of keyName (or keyName\valName). An empty entry key is a
  //! programming error: it raises EAssertionFailed "Exclusion key can not be empty".
  void AddExclusion(std::string_view keyName, bool recursive, std::string_view valName,
                    bool partialMatch);
  //! True when fullPath (any letter case) is an entry; value then holds its flags.
  bool Find(std::string_view fullPath, TRegExclusionValue& value) const;
  bool Contains(std::string_view fullPath) const;
  void Clear() { entries_.clear(); }
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  bool IsEmpty() const { return entries_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return platform::INameHash{}(s); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return platform::iequals(a, b);
    }
  };
  std::unordered_map<std::string, TRegExclusionValue, Hash, Equal> entries_;
};

//! The program-wide exclusions: the built-in white list and the user's exclusions, which every
//! registry test consults before its own.
TRegExclusions& GlobalExclusions();

//! The exclusion callback: true when the full path is excluded, value then carries its flags.
using TCheckExclusion = std::function<bool(const std::string& fullPath, TRegExclusionValue& value)>;
//! The progress callback, called once per opened key; it may set the walk's cancel flag.
using TEnumProgressProc = std::function<void(bool& cancelled)>;

class TRegistryEnumeration {
 public:
  TRegistryEnumeration();
  TRegistryEnumeration(TCheckExclusion checkExclusion, TEnumProgressProc onEnumProgress);
  virtual ~TRegistryEnumeration() = default;
  TRegistryEnumeration(const TRegistryEnumeration&) = delete;
  TRegistryEnumeration& operator=(const TRegistryEnumeration&) = delete;

  //! Appends the items below currentPath of root (one leading backslash is ignored) to items.
  //! The direct subkeys are always listed; enumSubKeys asks for the walk below them,
  //! enumValues for the values of every key entered. The start key itself is never listed.
  void EnumAllKeys(HKEY root, std::string_view currentPath, bool enumSubKeys, bool enumValues,
                   TRegItems& items, int32_t stage);

  bool Canceled() const { return FCanceled; }

  TCheckExclusion CheckExclusion;
  TEnumProgressProc OnEnumProgress;

 protected:
  virtual void DoEnumProgress();

 private:
  struct Walk;
  //! Steps 3 on of one call, on a key that is open already; info, when given, is what the key's
  //! parent asked of it already.
  void EnumOpenKey(HKEY root, HKEY key, const std::string& keyPath, Walk& walk,
                   const platform::RegKeyInfo* info = nullptr);

  bool FCanceled = false;
  uint32_t FAccess = 0;
};

//! Runs the main thread's pending messages until the queue is empty; does nothing on another
//! thread. A quit request met while pumping stays in force for the main loop.
void ProcessRegistryPendingMessages();

// ---- The user's exclusion list ----------------------------------------------------------------

class TExclusionItem : public TtalvoExtendedItem {
 public:
  explicit TExclusionItem(TtalvoItemsFound* collection) : TtalvoExtendedItem(collection) {}

  std::string KeyName;
  bool Recursive = false;
  std::string ValueName;
  bool PartialMatching = false;

  //! Copies the four fields from another exclusion row, else the base copy.
  void Assign(const TtalvoItemFound& source) override;
  std::string GetTextData(int32_t column) override;
  int32_t GetImageIndex(int32_t column, int32_t imageListNo) override;
  int32_t GetHeight() override { return 18; }
  void CustomizeFont(IItemCanvas& canvas, int32_t column) override;
};

class TExclusions : public TtalvoExtendedItems {
 public:
  TExclusions() : TtalvoExtendedItems(ItemClass<TExclusionItem>()) {}

  TExclusionItem* Add() { return ItemAs<TExclusionItem>(TtalvoItemsFound::Add()); }
  TExclusionItem* Insert(int32_t index) {
    return ItemAs<TExclusionItem>(TtalvoItemsFound::Insert(index));
  }
  TExclusionItem* Items(int32_t index) {
    return ItemAs<TExclusionItem>(TtalvoItemsFound::Items(index));
  }
  //! The first row with these key and value names (compared in upper case); -1 when none.
  int32_t GetIndex(std::string_view keyName, std::string_view valName);
  //! The existing row unchanged, or a new row with the four values.
  TExclusionItem* AddExclusion(std::string_view keyName, bool recursive, std::string_view valName,
                               bool partialMatch);
  //! Copies the rows of another list; nothing for nullptr.
  void Assign(TExclusions* source);

  int32_t GetColumnCount() override { return 2; }
  std::string GetColumnName(int32_t column) override;
  int32_t GetColumnWidth(int32_t column) override { return column == 0 ? 70 : 28; }
  TtalvoCellKindSet GetColumnType(int32_t /*column*/) override { return 197; }
  bool GetColumnClickable(int32_t /*column*/) override { return false; }
  bool voCheckSupport() override { return false; }
  bool voFullRowSelection() override { return true; }
  bool voMultiSelect() override { return true; }
};

}  // namespace nimbrel
