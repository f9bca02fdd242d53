// One registry tree (a hive file, or a tree in memory for tests) behind one interface.
//
// Keys are named by paths relative to the store's root: components joined by "\", no leading
// or trailing backslash, "" for the root itself. Names compare case-insensitively and keep the
// case they were created with. Every call answers a Win32 status (regerr::...), never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_types.h"

namespace nimbrel::platform {

//! A key's node in a hive file as found at the store's change stamp (HiveRegistryStore): reads
//! through it answer what the tree holds while the stamp stays; after that the key is asked for
//! by path. noSubKeys and noValues tell what the key's node held at that stamp.
struct KeyCell {
  size_t node = 0;  //!< 0: none
  uint64_t stamp = 0;
  bool noSubKeys = false;
  bool noValues = false;
};

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  //! Success when the key exists, FileNotFound when it does not, BadDb when the tree is
  //! unreadable.
  virtual long keyExists(std::string_view path) = 0;
  //! The key's name as stored (its case), for the last component of path.
  virtual long keyName(std::string_view path, std::string& name) = 0;
  virtual long keyInfo(std::string_view path, RegKeyInfo& info) = 0;
  //! Subkey and value names in the order the tree keeps them.
  virtual long subKeyNames(std::string_view path, std::vector<std::string>& names) = 0;
  virtual long valueNames(std::string_view path, std::vector<std::string>& names) = 0;
  //! The value named name ("" is the default value).
  virtual long getValue(std::string_view path, std::string_view name, RegValue& value) = 0;
  //! The type and size of a value without its data.
  virtual long getValueInfo(std::string_view path, std::string_view name, uint32_t& type,
                            uint32_t& size) {
    RegValue v;
    long st = getValue(path, name, v);
    if (st == regerr::Success) {
      type = v.type;
      size = static_cast<uint32_t>(v.data.size());
    }
    return st;
  }

  //! Creates the key and every missing key above it; created tells whether it was new.
  virtual long createKey(std::string_view path, bool* created = nullptr) = 0;
  virtual long setValue(std::string_view path, std::string_view name, const RegValue& value) = 0;
  virtual long deleteValue(std::string_view path, std::string_view name) = 0;
  //! Deletes a key that has no subkeys (AccessDenied when it has some, as RegDeleteKey does);
  //! the root cannot be deleted.
  virtual long deleteKey(std::string_view path) = 0;

  //! The key's explicit security, when one was set on it.
  virtual std::optional<RegKeySecurity> explicitSecurity(std::string_view path) = 0;
  virtual long setSecurity(std::string_view path, const RegKeySecurity& security) = 0;
  //! False when no key of the tree has security of its own (every key then has the default).
  virtual bool hasExplicitSecurity() = 0;
  //! Volatile keys (created with keyoption::Volatile) are marked so beside the tree.
  virtual bool isVolatile(std::string_view path) = 0;
  virtual long setVolatile(std::string_view path) = 0;

  //! Rereads the backing file when another process has replaced it (nothing for a memory tree).
  virtual void refresh() {}
  //! Writes pending changes to the backing file (nothing for a memory tree).
  virtual long flush() = 0;
  //! True when there are changes that flush() has not written yet.
  virtual bool dirty() const = 0;
};

//! Splits a store path into its components; empty components (doubled backslashes) are kept out.
std::vector<std::string_view> splitKeyPath(std::string_view path);
//! The path of the parent ("" for a top-level key) and the last component.
std::string_view parentKeyPath(std::string_view path);
std::string_view lastKeyName(std::string_view path);
//! Joins two store paths with one backslash.
std::string joinKeyPath(std::string_view parent, std::string_view child);
//! True when name is usable as a key name (not empty, no backslash, at most 255 characters).
bool validKeyName(std::string_view name);

}  // namespace nimbrel::platform
