/*
 * Implements a registry object that works through one current key, on top of the regXxx calls. The
 * open methods resolve a path against the root or the current key, open the new key first and only
 * then replace the old one, so a failed open leaves key and path as they were. Value methods act
 * on the current key, so a key has to be opened before them. Typed reads and writes convert
 * between C++ values and raw registry data, and most of their failures surface as
 * ERegistryException, while key operations report through their return value or silently do
 * nothing.
 */
#include "platform/registry/tregistry.h"

#include <cstdint>
#include <cstring>
#include <functional>

#include "platform/text.h"

namespace nimbrel::platform {

namespace {
std::string quoteName(std::string_view name) { return "'" + std::string(name) + "'"; }
}  // namespace

// Types without a case, such as multi-strings, become rdUnknown. ReadBinaryData relies on that to
// let them through as raw bytes.
TRegDataType DataTypeToRegData(uint32_t type) {
  switch (type) {
    case regtype::Sz:
      return TRegDataType::rdString;
    case regtype::ExpandSz:
      return TRegDataType::rdExpandString;
    case regtype::Dword:
      return TRegDataType::rdInteger;
    case regtype::Binary:
      return TRegDataType::rdBinary;
    default:
      return TRegDataType::rdUnknown;
  }
}

TRegistry::TRegistry() = default;
TRegistry::TRegistry(uint32_t access) : access_(access) {}
// Closing through CloseKey means that the flush asked for by LazyWrite = false also happens on
// destruction.
TRegistry::~TRegistry() { CloseKey(); }

// Setting the root that is already set leaves the current key open. A different root closes it
// first, since its path was relative to the old root.
void TRegistry::SetRootKey(HKEY root) {
  if (root == rootKey_) return;
  CloseKey();
  rootKey_ = root;
}

HKEY TRegistry::GetBaseKey(bool relative) const {
  return (currentKey_ == 0 || !relative) ? rootKey_ : currentKey_;
}

// Takes over key, which CloseKey releases later. path is taken by value because CloseKey clears
// currentPath_, which a reference might point into.
void TRegistry::ChangeKey(HKEY key, std::string path) {
  CloseKey();
  currentKey_ = key;
  currentPath_ = std::move(path);
}

// Does the work of ChangeKey without a new string: the path grows or is replaced in currentPath_'s
// buffer, and the previous key is released last.
void TRegistry::ChangeKeyTo(HKEY key, std::string_view sub, bool belowCurrent, bool beforeClosed) {
  // sub may be a piece of the current path itself (CurrentPath() handed back in), whose bytes
  // building the new path in its place would overwrite: one unsigned comparison tells.
  const auto offset =
      reinterpret_cast<uintptr_t>(sub.data()) - reinterpret_cast<uintptr_t>(currentPath_.data());
  // An address before the buffer wraps round to a huge unsigned offset, so this single test covers
  // both ends. The end position itself counts as inside, which at worst costs a needless copy.
  if (offset <= currentPath_.size()) [[unlikely]] {
    ChangeKeyToCopy(key, sub, belowCurrent, beforeClosed);
    return;
  }
  // The path is built in the current path's own storage, the key before closed after it.
  const HKEY before = currentKey_;
  currentKey_ = key;
  if (belowCurrent) [[unlikely]] {
    currentPath_ += '\\';
    currentPath_ += sub;
  } else {
    currentPath_.clear();
    currentPath_.append(sub.data(), sub.size());
  }
  // With beforeClosed the handle is already gone and must not be closed a second time.
  if (before != 0 && !beforeClosed) ReleaseKey(before);
}

void TRegistry::ChangeKeyToCopy(HKEY key, std::string_view sub, bool belowCurrent,
                                bool beforeClosed) {
  // The copy has its own storage, so the overlap test in ChangeKeyTo fails this time and the two
  // methods do not call each other without end.
  const std::string copy(sub);
  ChangeKeyTo(key, copy, belowCurrent, beforeClosed);
}

void TRegistry::ReleaseKey(HKEY key) const {
  // The flush needs an open handle, so it has to come before the close.
  if (!LazyWrite) regFlushKey(key);
  regCloseKey(key);
}

void TRegistry::CloseKey() {
  if (currentKey_ != 0) {
    ReleaseKey(currentKey_);
    currentKey_ = 0;
    currentPath_.clear();
  }
}

// Opens a key with the current access_ and leaves the current key alone. The caller owns the
// handle and must close it.
HKEY TRegistry::GetKey(std::string_view key) {
  bool relative = IsRelative(key);
  std::string_view s = relative ? key : key.substr(1);
  HKEY result = 0;
  if (regOpenKey(GetBaseKey(relative), s, 0, access_, &result) != regerr::Success) return 0;
  return result;
}

// Opens a key and makes it current. With canCreate a missing key is created, except for an empty
// path, which names the base key itself and is only opened.
bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  bool relative = IsRelative(key);
  std::string s(relative ? key : key.substr(1));
  HKEY temp = 0;
  bool ok;
  if (!canCreate || s.empty())
    ok = regOpenKey(GetBaseKey(relative), s, 0, access_, &temp) == regerr::Success;
  else
    ok = regCreateKey(GetBaseKey(relative), s, keyoption::NonVolatile, access_, &temp) ==
         regerr::Success;
  if (ok) {
    // The full path has to be built before ChangeKey, which clears the old one. With A\B current,
    // opening C gives A\B\C, while \C gives just C.
    if (currentKey_ != 0 && relative) s = currentPath_ + "\\" + s;
    ChangeKey(temp, s);
  }
  return ok;
}

// Tries three access masks in turn and keeps the first that opens, so a key that refuses full read
// access may still open for querying values. access_ is not changed, so later calls go on using
// the original mask.
bool TRegistry::OpenKeyReadOnly(std::string_view key) {
  bool relative = IsRelative(key);
  std::string s(relative ? key : key.substr(1));
  HKEY temp = 0;
  // The registry view bits of access_ go into each attempt, so that all three look at the same
  // view.
  uint32_t view = access_ & keyaccess::Wow64Res;
  bool ok =
      regOpenKey(GetBaseKey(relative), s, 0, keyaccess::Read | view, &temp) == regerr::Success;
  if (!ok) ok = regOpenKey(GetBaseKey(relative), s, 0, 0x00020009 | view, &temp) == regerr::Success;
  if (!ok)
    ok = regOpenKey(GetBaseKey(relative), s, 0, keyaccess::QueryValue | view, &temp) ==
         regerr::Success;
  if (ok) {
    if (currentKey_ != 0 && relative) s = currentPath_ + "\\" + s;
    ChangeKey(temp, s);
  }
  return ok;
}

// Creates a key without making it current; the handle is closed at once. The disposition is not
// passed on, so the result does not tell a new key from one that was already there.
bool TRegistry::CreateKey(std::string_view key) {
  bool relative = IsRelative(key);
  std::string_view s = relative ? key : key.substr(1);
  HKEY temp = 0;
  uint32_t disposition = 0;
  bool ok = regCreateKey(GetBaseKey(relative), s, keyoption::NonVolatile, access_, &temp,
                         &disposition) == regerr::Success;
  if (ok) regCloseKey(temp);
  return ok;
}

// Deletes depth first, the subkeys before the key itself. Failures further down are not collected:
// the result is that of the final delete call. When the key cannot be opened, the subkeys are
// skipped but the delete is still tried.
bool TRegistry::DeleteKey(std::string_view key) {
  bool relative = IsRelative(key);
  std::string_view s = relative ? key : key.substr(1);
  HKEY oldKey = currentKey_;
  HKEY deleteKey = GetKey(key);
  if (deleteKey != 0) {
    // The key becomes current for a while so that the recursive calls can take the plain subkey
    // names as relative paths. currentKey_ is set directly because ChangeKey would close the old
    // key, which is needed again afterwards.
    currentKey_ = deleteKey;
    std::vector<std::string> names;
    // The names are collected before anything is deleted, so the deletions cannot disturb the
    // enumeration.
    regEnumKeys(deleteKey, names);
    for (auto it = names.rbegin(); it != names.rend(); ++it) DeleteKey(*it);
    // The old key must be back before the final delete, because GetBaseKey uses it to resolve the
    // same relative name.
    currentKey_ = oldKey;
    regCloseKey(deleteKey);
  }
  return regDeleteKey(GetBaseKey(relative), s, access_ & keyaccess::Wow64Res) == regerr::Success;
}

bool TRegistry::DeleteValue(std::string_view name) {
  return regDeleteValue(currentKey_, name) == regerr::Success;
}

bool TRegistry::KeyExists(std::string_view key) {
  uint32_t old = access_;
  // GetKey opens with access_, so the mask is swapped for a modest read mask and put back right
  // after. An object made for writing can thus find a key it may only read. A key that refuses
  // even this mask is reported as missing.
  access_ = keyaccess::ReadControl | keyaccess::QueryValue | keyaccess::EnumerateSubKeys |
            (old & keyaccess::Wow64Res);
  HKEY temp = GetKey(key);
  access_ = old;
  if (temp != 0) regCloseKey(temp);
  return temp != 0;
}

bool TRegistry::ValueExists(std::string_view name) {
  TRegDataInfo info;
  return GetDataInfo(name, info);
}

bool TRegistry::HasSubKeys() {
  TRegKeyInfo info;
  return GetKeyInfo(info) && info.NumSubKeys > 0;
}

// The registry fills strings whole, reusing the storage of the strings it holds.
void TRegistry::GetKeyNames(std::vector<std::string>& strings) {
  // On failure the list is emptied, so the caller does not take names from an earlier call for
  // this key's.
  if (regEnumKeys(currentKey_, strings) != regerr::Success) strings.clear();
}

void TRegistry::GetValueNames(std::vector<std::string>& strings) {
  if (regEnumValues(currentKey_, strings) != regerr::Success) strings.clear();
}

// info is reset first, so after a failure it holds zeros and not the figures of another key.
bool TRegistry::GetKeyInfo(TRegKeyInfo& info) {
  info = {};
  RegKeyInfo k;
  if (regQueryInfoKey(currentKey_, k) != regerr::Success) return false;
  info.NumSubKeys = static_cast<int32_t>(k.subKeys);
  info.MaxSubKeyLen = static_cast<int32_t>(k.maxSubKeyLen);
  info.NumValues = static_cast<int32_t>(k.values);
  info.MaxValueLen = static_cast<int32_t>(k.maxValueNameLen);
  info.MaxDataLen = static_cast<int32_t>(k.maxValueLen);
  info.FileTime = k.lastWriteTime;
  return true;
}

bool TRegistry::GetDataInfo(std::string_view name, TRegDataInfo& info) {
  info = {};
  uint32_t type = 0;
  uint32_t size = 0;
  if (regQueryValueInfo(currentKey_, name, &type, &size) != regerr::Success) return false;
  info.RegData = DataTypeToRegData(type);
  info.DataSize = static_cast<int32_t>(size);
  return true;
}

int32_t TRegistry::GetDataSize(std::string_view name) {
  TRegDataInfo info;
  // -1 marks a value that cannot be queried, which keeps it apart from an existing value with 0
  // bytes.
  return GetDataInfo(name, info) ? info.DataSize : -1;
}

TRegDataType TRegistry::GetDataType(std::string_view name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.RegData : TRegDataType::rdUnknown;
}

// Copies the whole value or raises: data larger than bufSize is refused, not cut short. Returns
// the number of bytes copied.
int32_t TRegistry::GetData(std::string_view name, void* buffer, uint32_t bufSize, uint32_t& type) {
  RegValue v;
  if (regQueryValue(currentKey_, name, v) != regerr::Success)
    throw ERegistryException("Failed to get data for " + quoteName(name));
  type = v.type;
  if (v.data.size() > bufSize)
    throw ERegistryException("Failed to get data for " + quoteName(name));
  if (!v.data.empty()) std::memcpy(buffer, v.data.data(), v.data.size());
  return static_cast<int32_t>(v.data.size());
}

void TRegistry::PutData(std::string_view name, const void* buffer, uint32_t bufSize,
                        uint32_t type) {
  if (regSetValue(currentKey_, name, type, buffer, bufSize) != regerr::Success)
    throw ERegistryException("Failed to set data for " + quoteName(name));
}

// Returns an empty string for a missing value where the numeric reads raise. Data of length zero
// also returns empty before the type is checked, so only non-empty data of another type raises.
std::string TRegistry::ReadString(std::string_view name) {
  RegValue v;
  if (regQueryValue(currentKey_, name, v) != regerr::Success || v.data.empty()) return {};
  if (v.type != regtype::Sz && v.type != regtype::ExpandSz)
    throw ERegistryException("Invalid data type for " + quoteName(name));
  std::string text = utf16leToUtf8(reinterpret_cast<const uint8_t*>(v.data.data()), v.data.size());
  // Stored strings normally end in a terminator, which WriteString adds. The text is cut at the
  // first one, so anything stored behind it is dropped too.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

int32_t TRegistry::ReadInteger(std::string_view name) {
  int32_t result = 0;
  uint32_t type = 0;
  RegValue v;
  if (regQueryValue(currentKey_, name, v) != regerr::Success)
    throw ERegistryException("Failed to get data for " + quoteName(name));
  // Data shorter than four bytes is accepted. As result starts at 0, the bytes missing at the end
  // stay zero: 34 12 reads as 0x1234 on a little-endian machine.
  if (v.type != regtype::Dword || v.data.size() > sizeof result)
    throw ERegistryException("Invalid data type for " + quoteName(name));
  // GetData fetches the value again and checks its size against result, so a value that grew in
  // between raises and does not overrun it.
  GetData(name, &result, sizeof result, type);
  return result;
}

bool TRegistry::ReadBool(std::string_view name) { return ReadInteger(name) != 0; }

double TRegistry::ReadFloat(std::string_view name) {
  double result = 0;
  uint32_t type = 0;
  RegValue v;
  if (regQueryValue(currentKey_, name, v) != regerr::Success)
    throw ERegistryException("Failed to get data for " + quoteName(name));
  // A double is stored as plain binary, so its length of exactly 8 bytes is the only sign that the
  // data can be one.
  if (v.type != regtype::Binary || v.data.size() != sizeof result)
    throw ERegistryException("Invalid data type for " + quoteName(name));
  GetData(name, &result, sizeof result, type);
  return result;
}

TDateTime TRegistry::ReadDateTime(std::string_view name) { return ReadFloat(name); }

int32_t TRegistry::ReadBinaryData(std::string_view name, void* buffer, int32_t bufSize) {
  RegValue v;
  if (regQueryValue(currentKey_, name, v) != regerr::Success)
    throw ERegistryException("Failed to get data for " + quoteName(name));
  // Strings, expandable strings and integers are refused. Binary data and types that
  // DataTypeToRegData does not know are read as raw bytes.
  if (v.type != regtype::Binary && DataTypeToRegData(v.type) != TRegDataType::rdUnknown)
    throw ERegistryException("Invalid data type for " + quoteName(name));
  // The negative test must come first, since a cast of -1 to size_t would allow a value of any
  // length.
  if (bufSize < 0 || v.data.size() > static_cast<size_t>(bufSize))
    throw ERegistryException("Failed to get data for " + quoteName(name));
  if (!v.data.empty()) std::memcpy(buffer, v.data.data(), v.data.size());
  return static_cast<int32_t>(v.data.size());
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  // The registry stores the terminator as part of the data, so "ab" is written as 6 bytes: two
  // UTF-16 units and a zero unit.
  std::string data = utf8ToUtf16le(value) + std::string(2, '\0');
  PutData(name, data.data(), static_cast<uint32_t>(data.size()), regtype::Sz);
}

void TRegistry::WriteExpandString(std::string_view name, std::string_view value) {
  std::string data = utf8ToUtf16le(value) + std::string(2, '\0');
  PutData(name, data.data(), static_cast<uint32_t>(data.size()), regtype::ExpandSz);
}

void TRegistry::WriteInteger(std::string_view name, int32_t value) {
  PutData(name, &value, sizeof value, regtype::Dword);
}

void TRegistry::WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }

void TRegistry::WriteFloat(std::string_view name, double value) {
  PutData(name, &value, sizeof value, regtype::Binary);
}

void TRegistry::WriteDateTime(std::string_view name, TDateTime value) { WriteFloat(name, value); }

void TRegistry::WriteBinaryData(std::string_view name, const void* buffer, int32_t bufSize) {
  // A negative size is written as an empty value, since the cast alone would turn it into a huge
  // length.
  PutData(name, buffer, static_cast<uint32_t>(bufSize < 0 ? 0 : bufSize), regtype::Binary);
}

void TRegistry::RenameValue(std::string_view oldName, std::string_view newName) {
  RegValue v;
  if (regQueryValue(currentKey_, oldName, v) != regerr::Success) return;
  if (regSetValue(currentKey_, newName, v.type, v.data.data(),
                  static_cast<uint32_t>(v.data.size())) == regerr::Success)
    regDeleteValue(currentKey_, oldName);
}

namespace {
// Copies the values of from into to, then calls itself for each subkey, creating the matching key
// below to. Value types are carried over unchanged, including those the typed reads do not know.
void copyTree(HKEY from, HKEY to) {
  std::vector<std::string> names;
  regEnumValues(from, names);
  for (const auto& n : names) {
    RegValue v;
    if (regQueryValue(from, n, v) == regerr::Success)
      regSetValue(to, n, v.type, v.data.data(), static_cast<uint32_t>(v.data.size()));
  }
  std::vector<std::string> keys;
  regEnumKeys(from, keys);
  for (const auto& k : keys) {
    RegKeyHandle src, dst;
    if (regOpenKey(from, k, 0, keyaccess::Read, src.put()) != regerr::Success) continue;
    if (regCreateKey(to, k, 0, keyaccess::AllAccess, dst.put()) != regerr::Success) continue;
    copyTree(src.get(), dst.get());
  }
}
}  // namespace

void TRegistry::MoveKey(std::string_view oldName, std::string_view newName, bool del) {
  // A key copied below itself would never end.
  if (istartsWith(newName, std::string(oldName) + "\\") || iequals(oldName, newName)) return;
  HKEY base = GetBaseKey(true);
  RegKeyHandle src, dst;
  if (regOpenKey(base, oldName, 0, keyaccess::Read | (access_ & keyaccess::Wow64Res), src.put()) !=
      regerr::Success)
    return;
  if (regCreateKey(base, newName, 0, access_, dst.put()) != regerr::Success) return;
  copyTree(src.get(), dst.get());
  // Both handles are given up before DeleteKey opens the old key again and removes it.
  src.reset();
  dst.reset();
  if (del) DeleteKey(oldName);
}

}  // namespace nimbrel::platform
