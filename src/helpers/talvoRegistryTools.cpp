/*
 * Reads, writes, renames and deletes registry keys and values. A wrapper class over TRegistry
 * keeps one current key, on which its reads and writes work, so an open must succeed first. Free
 * functions open a key of their own, do one task and close it; several that write or delete turn
 * to an elevated service when the direct attempt fails. Text passes through as UTF-8 and is stored
 * as UTF-16LE with its null. The last part describes one registry item of a result list and
 * formats its time stamp.
 */
#include "helpers/talvoRegistryTools.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

#include "helpers/talvoLocaleTools.h"
#include "helpers/talvoSystemInfo.h"
#include "helpers/talvoSystemTools.h"
#include "platform/registry/hive_names.h"
#include "platform/text.h"

namespace nimbrel {

using platform::RegKeyHandle;
using platform::RegValue;
namespace regerr = platform::regerr;
namespace regtype = platform::regtype;

// The order follows the values of the predefined handles, from HKEY_CLASSES_ROOT at 0x80000000 to
// HKEY_DYN_DATA at 0x80000006, so a handle's low bits give its index. Keep it when editing.
const char* const RootKeyNames[7] = {
    "HKEY_CLASSES_ROOT",     "HKEY_CURRENT_USER",   "HKEY_LOCAL_MACHINE", "HKEY_USERS",
    "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};

namespace {

// The stored size of registry text includes the null: "ab" gives 4 bytes of text and 2 of null, 6
// in all.
std::string textData(std::string_view value) {
  return platform::utf8ToUtf16le(value) + std::string(2, '\0');
}

// A value name of the W forms in the registry layer's form, which keeps any UTF-16 units.
std::string utf8Name(std::u16string_view name) { return platform::nameToUtf8(name); }

// A static inside a function is built at its first use, so the factory can be set even while other
// static objects are still being constructed.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
ServiceRegistryAccessFactory& factory() {
  static ServiceRegistryAccessFactory f;
  return f;
}

// Copies the factory under the lock and calls it outside, so that a slow factory, or one that sets
// another factory, does not block on the mutex. Null when none is set, which the callers report as
// false.
std::shared_ptr<IServiceRegistryAccess> createService() {
  ServiceRegistryAccessFactory f;
  {
    std::lock_guard lock(factoryMutex());
    f = factory();
  }
  return f ? f() : nullptr;
}

// Only negative codes are failures, so a positive success code such as S_FALSE passes. 0x80070005
// is thrown as "OLE error 80070005".
void checkStatus(int32_t hr) {
  if (hr < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "OLE error %08X", static_cast<unsigned>(hr));
    throw EOleSysError(text, hr);
  }
}

// The fallback of the write and delete helpers: only when the direct attempt failed and the
// program is not a system account.
bool mayUseElevatedService(bool directResult) { return !directResult && !RunningAsSystemAccount(); }

// The service answers twice: the returned code tells whether the call itself worked and throws if
// not, while result tells whether the value was deleted.
bool deleteValueElevated(HKEY root, std::string_view keyPath, std::string_view valueName,
                         bool use64) {
  auto service = createService();
  if (!service) return false;
  bool result = false;
  checkStatus(service->DeleteValue(root, platform::toUtf16(keyPath), platform::toUtf16(valueName),
                                   use64, result));
  return result;
}

bool deleteKeyElevated(HKEY root, std::string_view keyPath, bool use64) {
  auto service = createService();
  if (!service) return false;
  bool result = false;
  checkStatus(service->DeleteKey(root, platform::toUtf16(keyPath), use64, result));
  return result;
}

uint32_t viewFlag(bool use64) { return use64 ? KEY_WOW64_64KEY : 0; }

}  // namespace

namespace {
// The types that keep their meaning (1, 2, 3, 4, 7 and 11), as bits.
constexpr uint32_t kMappedTypes =
    (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 7) | (1u << 11);
// The range test has to come first, since shifting a 32-bit number by 32 or more is undefined.
// Type 4 finds its bit set and is kept; type 5 finds it clear and becomes erdUnknown.
inline TRegDataTypeEx mapType(uint32_t windowsType) {
  return windowsType < 32 && ((kMappedTypes >> windowsType) & 1u) != 0
             ? static_cast<TRegDataTypeEx>(windowsType)
             : TRegDataTypeEx::erdUnknown;
}
}  // namespace

TRegDataTypeEx MapRegDataTypeEx(uint32_t windowsType) { return mapType(windowsType); }

// ---- TtalvoRegistry ------------------------------------------------------------------------

TtalvoRegistry::TtalvoRegistry(uint32_t access, bool use64BitView)
    : TRegistry(access | viewFlag(use64BitView)) {}

TtalvoRegistry::TtalvoRegistry(bool use64BitView) : TtalvoRegistry(KEY_ALL_ACCESS, use64BitView) {}

// Makes one attempt with the given rights and leaves the object's own fields alone, so that a
// caller can try again with others. path is a view into key and lives no longer than it. A
// non-null closedCurrent lets the open close the current key as well; when it comes back true,
// currentKey_ is a dead handle that the caller must replace without closing it.
bool TtalvoRegistry::OpenWith(std::string_view key, uint32_t access, bool& relative,
                              std::string_view& path, HKEY& result, bool* closedCurrent) {
  relative = IsRelative(key);
  path = key;
  if (!relative) path.remove_prefix(1);
  result = 0;
  if (closedCurrent) *closedCurrent = false;
  // Another key of the root (a walk's next key, below the current one, beside it or beside a key
  // above it): the current key's handle tells where the key they share is, in the view the root
  // gives, so the open need not resolve the whole path again.
  if (!relative && currentKey_ != 0) {
    const bool opened =
        platform::regOpenKeyNear(currentKey_, GetBaseKey(false), path, Options, access, &result,
                                 closedCurrent != nullptr) == regerr::Success;
    if (opened && closedCurrent) *closedCurrent = true;
    return opened;
  }
  return platform::regOpenKey(GetBaseKey(relative), path, Options, access, &result) ==
         regerr::Success;
}

bool TtalvoRegistry::OpenKey(std::string_view key, bool canCreate, uint32_t aOptions) {
  bool relative = IsRelative(key);
  std::string s(relative ? key : key.substr(1));
  HKEY temp = 0;
  bool ok;
  // An empty path stands for the base key itself, which needs no creating, so it is opened even
  // when canCreate is set.
  if (!canCreate || s.empty())
    ok = platform::regOpenKey(GetBaseKey(relative), s, Options, access_, &temp) == regerr::Success;
  else
    ok = platform::regCreateKey(GetBaseKey(relative), s, aOptions, access_, &temp) ==
         regerr::Success;
  if (ok) {
    // A relative key extends the path: with "A\B" current, opening "C" gives "A\B\C". This has to
    // be built before ChangeKey replaces the current path.
    if (currentKey_ != 0 && relative) s = currentPath_ + "\\" + s;
    ChangeKey(temp, s);
  }
  return ok;
}

bool TtalvoRegistry::OpenKeyReadOnly(std::string_view key) {
  // A walk's next key: a key of the root opened near the current one with the rights asked first,
  // the current key closed by the same open (one look at the handle table for both).
  // (One test of the three conditions together.)
  if (!IsRelative(key) & (currentKey_ != 0) & LazyWrite) [[likely]] {
    const std::string_view path = key.substr(1);
    HKEY temp = 0;
    if (platform::regOpenKeyNear(currentKey_, rootKey_, path, Options, access_ | KEY_READ, &temp,
                                 true) == regerr::Success) [[likely]] {
      access_ |= KEY_READ;
      ChangeKeyTo(temp, path, false, true);
      return true;
    }
    // The widest set of rights has just failed, so 1 makes the fallback start with the next one.
    return OpenKeyReadOnlyFrom(key, 1);
  }
  return OpenKeyReadOnlyFrom(key, 0);
}

// Tries up to three sets of rights until one opens the key. Only the first includes what access_
// already holds; the others ask for fixed rights, for keys that refuse more. The set that worked
// is added to access_, and when none works access_ and the current key's fields stay unchanged.
bool TtalvoRegistry::OpenKeyReadOnlyFrom(std::string_view key, int firstTry) {
  // The fallback attempts drop the other rights but must keep the view, or they could open the key
  // of the same name in the other view.
  const uint32_t view = access_ & platform::keyaccess::Wow64Res;
  bool relative = false;
  std::string_view s;
  HKEY temp = 0;
  uint32_t added = 0;
  // The key before is closed by the open that replaces it (one look at the handle table for
  // both), unless closing it writes it through first.
  bool closed = false;
  bool* const closing = LazyWrite ? &closed : nullptr;
  if (firstTry <= 0 && OpenWith(key, access_ | KEY_READ, relative, s, temp, closing))
    added = KEY_READ;
  else if (OpenWith(key, 0x00020009 | view, relative, s, temp, closing))
    added = 0x00020009;
  else if (OpenWith(key, KEY_QUERY_VALUE | view, relative, s, temp, closing))
    added = KEY_QUERY_VALUE;
  else
    return false;
  access_ |= added;
  ChangeKeyTo(temp, s, currentKey_ != 0 && relative, closed);
  return true;
}

// Leaves the current key as it is, since the new handle is closed at once. A key that exists
// already also gives true, because creating it then just opens it.
bool TtalvoRegistry::CreateKey(std::string_view key, uint32_t aOptions) {
  bool relative = IsRelative(key);
  std::string_view s = relative ? key : key.substr(1);
  HKEY temp = 0;
  if (platform::regCreateKey(GetBaseKey(relative), s, aOptions, access_ | KEY_ALL_ACCESS, &temp) !=
      regerr::Success)
    return false;
  platform::regCloseKey(temp);
  return true;
}

// Tells whether the key can be opened for reading, so a key that denies this counts as missing. No
// closedCurrent is passed, which keeps the current key open.
bool TtalvoRegistry::KeyExists(std::string_view key) {
  const uint32_t saved = access_;
  access_ |= KEY_READ;
  bool relative = false;
  std::string_view s;
  HKEY temp = 0;
  const bool opened = OpenWith(key, access_, relative, s, temp);
  if (opened) platform::regCloseKey(temp);
  access_ = saved;  // the read rights were only for this open
  return opened;
}

// Windows refuses to delete a key that still has subkeys, so the tree is removed from the bottom
// up. The opened key is made current for the loop, because the recursive call passes a bare name
// that is resolved against the current key.
bool TtalvoRegistry::DeleteKey(std::string_view key) {
  bool relative = IsRelative(key);
  std::string_view s = relative ? key : key.substr(1);
  HKEY base = GetBaseKey(relative);
  if (s.empty() && platform::isPredefinedKey(base)) return false;  // never a whole root
  HKEY oldKey = currentKey_;
  HKEY opened = 0;
  if (platform::regOpenKey(base, s, Options, access_, &opened) == regerr::Success) {
    SetCurrentKeyRaw(opened);
    platform::RegKeyInfo info;
    if (platform::regQueryInfoKey(opened, info) == regerr::Success) {
      // Counts down because every deletion moves the later subkeys one place forward. Going up,
      // deleting index 0 would put the next subkey at 0 while the loop went on to 1.
      for (uint32_t i = info.subKeys; i-- > 0;) {
        std::string name;
        // A subkey that cannot be named or deleted is passed over here; it still stands in the way
        // of the final delete, which then returns false.
        if (platform::regEnumKey(opened, i, name) != regerr::Success) continue;
        DeleteKey(name);
      }
    }
    // The caller's key has to be back in place before the opened one is closed, otherwise the
    // object would go on with a closed handle.
    SetCurrentKeyRaw(oldKey);
    platform::regCloseKey(opened);
  }
  uint32_t view = (access_ & KEY_WOW64_64KEY) ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
  return platform::regDeleteKey(base, s, view) == regerr::Success;
}

// Drops blanks around the stored text, so " C:\x " reads as "C:\x". Code that needs the exact text
// cannot use this method.
std::string TtalvoRegistry::ReadString(std::string_view name) {
  return std::string(platform::trimText(TRegistry::ReadString(name)));
}

bool TtalvoRegistry::WriteString(std::string_view name, std::string_view value) {
  std::string data = textData(value);
  return platform::regSetValue(currentKey_, name, regtype::Sz, data.data(),
                               static_cast<uint32_t>(data.size())) == regerr::Success;
}

bool TtalvoRegistry::WriteExpandString(std::string_view name, std::string_view value) {
  std::string data = textData(value);
  return platform::regSetValue(currentKey_, name, regtype::ExpandSz, data.data(),
                               static_cast<uint32_t>(data.size())) == regerr::Success;
}

// The base class reports a failed write with an exception; here it becomes false, so that this
// writer answers in the same way as WriteString.
bool TtalvoRegistry::WriteInteger(std::string_view name, int32_t value) {
  try {
    TRegistry::WriteInteger(name, value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TtalvoRegistry::WriteBinaryData(std::string_view name, const void* buffer, int32_t bufSize) {
  try {
    TRegistry::WriteBinaryData(name, buffer, bufSize);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Adds to the strings the caller passes and does not clear them first. A value that is missing or
// not of the multi-string type gives false and adds nothing.
bool TtalvoRegistry::ReadMultiString(std::string_view valueName,
                                     std::vector<std::string>* strings) {
  if (!strings) return false;
  RegValue v;
  if (platform::regQueryValue(currentKey_, valueName, v) != regerr::Success ||
      v.type != regtype::MultiSz)
    return false;
  // Counts whole UTF-16 units, so an odd last byte is ignored.
  const size_t n = v.data.size() / 2;
  std::u16string units(n, u'\0');
  for (size_t i = 0; i < n; ++i)
    units[i] = static_cast<char16_t>(static_cast<uint8_t>(v.data[2 * i]) |
                                     (static_cast<uint8_t>(v.data[2 * i + 1]) << 8));
  if (n == 0) {
    strings->emplace_back();
    return true;
  }
  size_t i = 0;
  while (i < n) {
    // A null where a string would begin is reported as an empty string, and a second null after it
    // ends the list. The units a 0 b 0 0 therefore give "a", "b" and "".
    if (units[i] == 0) {
      strings->emplace_back();
      if (i + 1 >= n || units[i + 1] == 0) break;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && units[j] != 0) ++j;
    strings->push_back(platform::toUtf8(std::u16string_view(units).substr(i, j - i)));
    i = j + 1;
  }
  return true;
}

bool TtalvoRegistry::WriteMultiString(std::string_view valueName,
                                      const std::vector<std::string>* strings) {
  if (!strings) return false;
  std::vector<std::u16string> wide;
  // Starts at 1 for the null that closes the list. "a" and "bc" need 1 + 2 + 3 = 6 units, stored
  // as a 0 b c 0 0 in 12 bytes.
  size_t chars = 1;
  for (const std::string& s : *strings) {
    wide.push_back(platform::toUtf16(s));
    chars += wide.back().size() + 1;
  }
  std::u16string buffer(chars, u'\0');
  size_t at = 0;
  for (const std::u16string& w : wide) {
    // An empty string is left out, because its lone null in the middle would end the list for a
    // reader. WriteMultiString can thus take what ReadMultiString returned, with its empty last
    // entry.
    if (w.empty()) continue;
    buffer.replace(at, w.size(), w);
    // The step of one past the text leaves a null in place, since the buffer was filled with
    // nulls.
    at += w.size() + 1;
  }
  std::string bytes;
  bytes.reserve(chars * 2);
  for (char16_t c : buffer) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return platform::regSetValue(currentKey_, valueName, regtype::MultiSz, bytes.data(),
                               static_cast<uint32_t>(bytes.size())) == regerr::Success;
}

namespace {
// A list the registry could not give because a name or a cell of it is damaged is never
// handed out as an empty one.
[[gnu::noinline]] void failedList(long status, HKEY key, const char* what,
                                  std::vector<std::string>& strings) {
  // Cleared before anything else so that no caller sees half a list. Any status other than BadDb
  // stops here and leaves the list empty without an exception.
  strings.clear();
  if (status != regerr::BadDb) return;
  std::string why = platform::unreadableRegistryHive(key);
  HKEY root = key;
  std::string path;
  platform::regKeyLocation(key, root, path);
  throw ERegistryException("the " + std::string(what) + " of " + platform::rootKeyName(root) +
                           "\\" + path + " cannot be read" + (why.empty() ? "" : ": " + why));
}
}  // namespace

// The registry fills strings whole, reusing the storage of the strings it holds.
void TtalvoRegistry::GetKeyNames(std::vector<std::string>& strings) {
  const long status = platform::regEnumKeys(currentKey_, strings);
  if (status != regerr::Success) [[unlikely]]
    failedList(status, currentKey_, "subkeys", strings);
}

void TtalvoRegistry::GetValueNames(std::vector<std::string>& strings) {
  const long status = platform::regEnumValues(currentKey_, strings);
  if (status != regerr::Success) [[unlikely]]
    failedList(status, currentKey_, "values", strings);
}

bool TtalvoRegistry::PutDataEx(std::string_view name, const void* buffer, int32_t bufSize,
                               TRegDataTypeEx dataType) {
  if (dataType == TRegDataTypeEx::erdBoolean) {
    // Four bytes whatever the buffer size; a smaller buffer is read only as far as it goes.
    uint8_t value[4] = {};
    if (buffer && bufSize > 0)
      std::memcpy(value, buffer, static_cast<size_t>(std::min<int32_t>(bufSize, 4)));
    // The array starts as zeros, so a one-byte buffer holding 01 is stored as 01 00 00 00, the
    // number 1.
    return platform::regSetValue(currentKey_, name, regtype::Dword, value, 4) == regerr::Success;
  }
  // A null buffer is accepted only with size 0, which writes a value without data.
  if (bufSize < 0 || (!buffer && bufSize > 0)) return false;
  return platform::regSetValue(currentKey_, name, static_cast<uint32_t>(dataType), buffer,
                               static_cast<uint32_t>(bufSize)) == regerr::Success;
}

// The forms ending in W only convert the name and then share the code of their counterparts, so a
// change of behaviour belongs there.
bool TtalvoRegistry::PutDataExW(std::u16string_view name, const void* buffer, int32_t bufSize,
                                TRegDataTypeEx dataType) {
  return PutDataEx(utf8Name(name), buffer, bufSize, dataType);
}

// Sets dataType even when the buffer is too small, although the result is then false. A value that
// cannot be read leaves dataType untouched, which lets a caller tell the two cases apart.
bool TtalvoRegistry::GetDataEx(std::string_view name, void* buffer, int32_t bufSize,
                               TRegDataTypeEx& dataType) {
  uint32_t type = 0;
  uint32_t size = bufSize < 0 ? 0 : static_cast<uint32_t>(bufSize);
  long st = platform::regQueryValue(currentKey_, name, &type, buffer, &size);
  if (st != regerr::Success && st != regerr::MoreData) return false;
  dataType = mapType(type);
  return st == regerr::Success;
}

bool TtalvoRegistry::GetDataExW(std::u16string_view name, void* buffer, int32_t bufSize,
                                TRegDataTypeEx& dataType) {
  return GetDataEx(utf8Name(name), buffer, bufSize, dataType);
}

bool TtalvoRegistry::GetDataInfoEx(std::string_view name, TRegDataInfoEx& value) {
  // Reset first, so that after a failure the caller finds no data of an earlier query.
  value = {};
  uint32_t type = 0;
  uint32_t size = 0;
  if (platform::regQueryValueInfo(currentKey_, name, &type, &size) != regerr::Success) return false;
  value.RegData = mapType(type);
  value.DataSize = static_cast<int32_t>(size);
  return true;
}

bool TtalvoRegistry::GetDataInfoExW(std::u16string_view name, TRegDataInfoEx& value) {
  return GetDataInfoEx(utf8Name(name), value);
}

// Gives 0 both for a missing value and for one without data; GetDataInfoEx tells them apart.
int32_t TtalvoRegistry::GetDataSizeEx(std::string_view name) {
  TRegDataInfoEx info;
  return GetDataInfoEx(name, info) ? info.DataSize : 0;
}

int32_t TtalvoRegistry::GetDataSizeExW(std::u16string_view name) {
  return GetDataSizeEx(utf8Name(name));
}

// erdUnknown stands both for a value that cannot be queried and for a type that mapType does not
// keep.
TRegDataTypeEx TtalvoRegistry::GetDataTypeEx(std::string_view name) {
  TRegDataInfoEx info;
  return GetDataInfoEx(name, info) ? info.RegData : TRegDataTypeEx::erdUnknown;
}

// ---- Helpers -------------------------------------------------------------------------------

namespace {

// Opens keyPath read-only under root; reads the value when it is there.
bool readValue(std::string_view keyPath, std::string_view valueName, HKEY root, bool use64,
               RegValue& value) {
  TtalvoRegistry reg(KEY_READ, use64);
  reg.SetRootKey(root);
  if (!reg.OpenKeyReadOnly(keyPath)) return false;
  return platform::regQueryValue(reg.CurrentKey(), valueName, value) == regerr::Success;
}

// The size is tested besides the type because the registry stores any length under any type, and
// dwordOf reads four bytes without a check of its own.
bool isDword(const RegValue& v) { return v.type == regtype::Dword && v.data.size() == 4; }

// The lowest byte comes first: 2C 01 00 00 gives 0x012C, which is 300.
int32_t dwordOf(const RegValue& v) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i)
    n |= static_cast<uint32_t>(static_cast<uint8_t>(v.data[i])) << (8 * i);
  return static_cast<int32_t>(n);
}

// Opens or creates keyPath with full access and writes the value.
bool writeDirect(std::string_view keyPath, std::string_view valueName, uint32_t type,
                 const void* data, uint32_t size, bool use64, HKEY root) {
  TtalvoRegistry reg(KEY_ALL_ACCESS, use64);
  reg.SetRootKey(root);
  if (!reg.OpenKey(keyPath, true)) return false;
  return platform::regSetValue(reg.CurrentKey(), valueName, type, data, size) == regerr::Success;
}

// The answer of the service replaces that of the direct attempt. Without a service the result is
// false; if the call to it fails, EOleSysError reaches the caller in place of a result.
bool writeWithFallback(std::string_view keyPath, std::string_view valueName, uint32_t type,
                       const void* data, uint32_t size, bool use64, HKEY root) {
  bool ok = writeDirect(keyPath, valueName, type, data, size, use64, root);
  if (mayUseElevatedService(ok))
    return WriteRegistryValueElevated(root, keyPath, valueName, type, data, size, use64);
  return ok;
}

}  // namespace

// Any number other than 0 is true. Text such as "1" is not converted and gives the default.
bool ReadRegistryBool(std::string_view keyPath, std::string_view valueName, HKEY root, bool use64,
                      bool defaultValue) {
  RegValue v;
  if (!readValue(keyPath, valueName, root, use64, v) || !isDword(v)) return defaultValue;
  return dwordOf(v) != 0;
}

int32_t ReadRegistryInteger(std::string_view keyPath, std::string_view valueName, HKEY root,
                            bool use64, int32_t defaultValue) {
  RegValue v;
  if (!readValue(keyPath, valueName, root, use64, v) || !isDword(v)) return defaultValue;
  return dwordOf(v);
}

void ReadRegistryString(std::string_view keyPath, std::string_view valueName, HKEY root,
                        std::string& result, bool use64, std::string_view defaultValue) {
  // Set first because every early return below relies on it: the key does not open, the value is
  // missing or it is not text. Text that is present wins over the default even when empty.
  result = std::string(defaultValue);
  TtalvoRegistry reg(KEY_READ, use64);
  reg.SetRootKey(root);
  if (!reg.OpenKeyReadOnly(keyPath)) return;
  TRegDataInfoEx info;
  if (!reg.GetDataInfoEx(valueName, info)) return;
  if (info.RegData != TRegDataTypeEx::erdString && info.RegData != TRegDataTypeEx::erdExpandString)
    return;
  try {
    result = reg.ReadString(valueName);
  } catch (const std::exception&) {
    // the value changed type in between: keep the default
  }
}

TDateTime ReadRegistryDateTime(std::string_view keyPath, std::string_view valueName, HKEY root,
                               bool use64, TDateTime defaultValue) {
  RegValue v;
  // The value holds the raw bytes of a TDateTime, as WriteRegistryDateTime stores them. The size
  // has to match exactly, or the copy below would read the wrong number of bytes.
  if (!readValue(keyPath, valueName, root, use64, v) || v.type != regtype::Binary ||
      v.data.size() != sizeof(TDateTime))
    return defaultValue;
  TDateTime t = 0;
  std::memcpy(&t, v.data.data(), sizeof t);
  return t;
}

bool RegistryKeyExists(HKEY root, std::string_view keyPath, bool use64) {
  TtalvoRegistry reg(KEY_READ, use64);
  reg.SetRootKey(root);
  return reg.OpenKeyReadOnly(keyPath);
}

bool RegistryValueExists(HKEY root, std::string_view keyPath, std::string_view valueName,
                         bool use64) {
  TtalvoRegistry reg(KEY_READ, use64);
  reg.SetRootKey(root);
  return reg.OpenKeyReadOnly(keyPath) && reg.ValueExists(valueName);
}

bool RegCreateKeyPath(HKEY root, std::string_view parentPath, std::string_view keyName,
                      bool use64) {
  std::string path = std::string(parentPath) + "\\" + std::string(keyName);
  if (RegistryKeyExists(root, path, use64)) return true;
  TtalvoRegistry reg(KEY_ALL_ACCESS, use64);
  reg.SetRootKey(root);
  reg.CreateKey(path);
  // Looks again instead of using CreateKey's answer, so true means that the key can now be opened
  // for reading.
  return RegistryKeyExists(root, path, use64);
}

// Copies the key to the new name and deletes the source once the new key is found. MoveKey is
// called with false so that it leaves the source alone. A key may be renamed from "P\A" to "P\AB",
// but not to "P\A\B", which lies inside it.
bool RenameRegistryKey(HKEY root, std::string_view parentPath, std::string_view oldName, bool use64,
                       std::string_view newName) {
  // Trailing backslashes are cut so that the paths joined below have a single one between parent
  // and name.
  std::string parent(parentPath);
  while (!parent.empty() && parent.back() == '\\') parent.pop_back();
  const std::string from = parent + "\\" + std::string(oldName);
  const std::string to = parent + "\\" + std::string(newName);
  if (oldName.empty() || newName.empty() || !RegistryKeyExists(root, from, use64)) return false;
  // A key is never moved into itself: the copy would never end.
  if (platform::istartsWith(to, from + "\\")) return false;
  const bool caseOnly = platform::iequals(from, to);
  if (caseOnly && from == to) return true;
  // An existing key is never overwritten nor merged into.
  if (!caseOnly && RegistryKeyExists(root, to, use64)) return false;
  TtalvoRegistry reg(KEY_ALL_ACCESS, use64);
  reg.SetRootKey(root);
  if (!reg.OpenKey(parent, false)) return false;
  // Names compare without case: a new spelling of the same name goes through a free name.
  std::string step(newName);
  if (caseOnly) {
    // step begins equal to newName, so the loop runs at least once: renaming "abc" to "ABC" tries
    // "abc.rename-0", then "abc.rename-1" if that is taken.
    for (int i = 0; step == std::string(newName) || reg.KeyExists(step); ++i)
      step = std::string(oldName) + ".rename-" + std::to_string(i);
  }
  reg.MoveKey(oldName, step, false);
  // The copy is complete only when the new key exists; the old one goes then.
  if (!reg.KeyExists(step) || !reg.DeleteKey(oldName)) return false;
  if (caseOnly) {
    // Second half of the detour, from the free name to the new spelling. If it fails, the content
    // is still there under the free name.
    reg.MoveKey(step, newName, false);
    if (!reg.KeyExists(newName) || !reg.DeleteKey(step)) return false;
  }
  // In a change of case both paths name the same key, so the old one can be expected to be gone
  // only after a real change of name.
  return RegistryKeyExists(root, to, use64) && (caseOnly || !RegistryKeyExists(root, from, use64));
}

bool RenameRegistryValue(HKEY root, std::string_view keyPath, std::string_view oldName, bool use64,
                         std::string_view newName) {
  TtalvoRegistry reg(KEY_ALL_ACCESS, use64);
  reg.SetRootKey(root);
  if (!reg.OpenKey(keyPath, false)) return false;
  platform::RegValue value;
  // Read as raw data with its type, so that the renamed value keeps both whatever the type is.
  if (platform::regQueryValue(reg.CurrentKey(), oldName, value) != regerr::Success) return false;
  const auto size = static_cast<uint32_t>(value.data.size());
  if (platform::iequals(oldName, newName)) {
    // Names compare without case and keep the spelling they were made with: a new spelling
    // takes the value deleted and written again.
    if (platform::regDeleteValue(reg.CurrentKey(), oldName) != regerr::Success) return false;
    if (platform::regSetValue(reg.CurrentKey(), newName, value.type, value.data.data(), size) !=
        regerr::Success) {
      // The value is already deleted at this point, so it is put back under its old spelling; the
      // result stays false.
      platform::regSetValue(reg.CurrentKey(), oldName, value.type, value.data.data(), size);
      return false;
    }
    return true;
  }
  // Another value of the new name is never overwritten.
  if (reg.ValueExists(newName)) return false;
  // Written before the old value is deleted, so that the data exists under at least one name at
  // any moment. If the deletion then fails, both names remain and the result is false.
  if (platform::regSetValue(reg.CurrentKey(), newName, value.type, value.data.data(), size) !=
      regerr::Success)
    return false;
  return platform::regDeleteValue(reg.CurrentKey(), oldName) == regerr::Success;
}

bool WriteRegistryInteger(std::string_view keyPath, std::string_view valueName, int32_t value,
                          bool use64, HKEY root) {
  // The four bytes are taken from memory as they lie, which matches the registry's order on a
  // machine that stores the low byte first.
  return writeWithFallback(keyPath, valueName, regtype::Dword, &value, 4, use64, root);
}

bool WriteRegistryBool(std::string_view keyPath, std::string_view valueName, bool value, bool use64,
                       HKEY root) {
  return WriteRegistryInteger(keyPath, valueName, value ? 1 : 0, use64, root);
}

bool WriteRegistryString(std::string_view keyPath, std::string_view valueName,
                         std::string_view value, bool use64, HKEY root) {
  std::string data = textData(value);
  return writeWithFallback(keyPath, valueName, regtype::Sz, data.data(),
                           static_cast<uint32_t>(data.size()), use64, root);
}

bool WriteRegistryBinary(std::string_view keyPath, std::string_view valueName, const void* data,
                         bool use64, int32_t size, HKEY root) {
  if (size < 0 || (!data && size > 0)) return false;
  return writeWithFallback(keyPath, valueName, regtype::Binary, data, static_cast<uint32_t>(size),
                           use64, root);
}

bool WriteRegistryDateTime(std::string_view keyPath, std::string_view valueName, HKEY root,
                           bool use64, TDateTime value) {
  return WriteRegistryBinary(keyPath, valueName, &value, use64, sizeof value, root);
}

bool WriteRegistryValueData(std::string_view keyPath, std::string_view valueName, const void* data,
                            bool use64, HKEY root, uint32_t dataType, uint32_t dataLength) {
  std::string_view path = keyPath;
  // This path goes straight to regCreateKey, which does not know the leading backslash that the
  // wrapper class accepts.
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  bool ok = false;
  if (data || dataLength == 0) {
    RegKeyHandle key;
    // Asks for KEY_WRITE instead of full access, so a key that lets the user write values but not
    // change its security can still be written. The key is created when it is missing.
    if (platform::regCreateKey(root, path, 0, KEY_WRITE | viewFlag(use64), key.put()) ==
        regerr::Success)
      ok = platform::regSetValue(key.get(), valueName, dataType, data, dataLength) ==
           regerr::Success;
  }
  if (mayUseElevatedService(ok))
    return WriteRegistryValueElevated(root, path, valueName, dataType, data, dataLength, use64);
  return ok;
}

bool DeleteRegistryValue(HKEY root, std::string_view keyPath, std::string_view valueName,
                         bool use64) {
  bool ok = false;
  {
    // The inner block closes the key before the service is asked to work on the same one.
    TtalvoRegistry reg(KEY_ALL_ACCESS, use64);
    reg.SetRootKey(root);
    if (reg.OpenKey(keyPath, false) && reg.ValueExists(valueName)) ok = reg.DeleteValue(valueName);
  }
  // A value that was not found leaves ok false just like a refused deletion, so the service is
  // tried in both cases.
  if (mayUseElevatedService(ok)) return deleteValueElevated(root, keyPath, valueName, use64);
  return ok;
}

bool DeleteRegistryKey(HKEY root, std::string_view keyPath, bool use64) {
  bool ok = false;
  if (RegistryKeyExists(root, keyPath, use64)) {
    TtalvoRegistry reg(KEY_ALL_ACCESS, use64);
    reg.SetRootKey(root);
    ok = reg.DeleteKey(keyPath);
  }
  if (mayUseElevatedService(ok)) return deleteKeyElevated(root, keyPath, use64);
  return ok;
}

// The case of the name does not matter, but the long form does: a name outside the four tests,
// "HKLM" for instance, gives HKEY_CURRENT_USER.
HKEY RootKeyFromName(std::string_view name) {
  std::string upper = platform::toUpperAscii(name);
  if (upper == "HKEY_USERS") return HKEY_USERS;
  if (upper == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (upper == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
  if (upper == "HKEY_CURRENT_CONFIG") return HKEY_CURRENT_CONFIG;
  return HKEY_CURRENT_USER;
}

namespace {
bool deleteTree(TRegistry& reg, const std::string& path) {
  if (reg.OpenKey("\\" + path, false)) {
    std::vector<std::string> names;
    reg.GetKeyNames(names);
    // All levels of the recursion share one reg object, and each opens its own key from the root.
    // The names are therefore read completely and the key closed before going down.
    reg.CloseKey();
    for (auto it = names.rbegin(); it != names.rend(); ++it) deleteTree(reg, path + "\\" + *it);
  }
  HKEY base = reg.RootKey();
  // Results of the subkeys are not collected: one that remains makes this deletion fail, and that
  // failure travels up to the top in the same way.
  return platform::regDeleteKey(base, path, reg.Access() & platform::keyaccess::Wow64Res) ==
         regerr::Success;
}
}  // namespace

bool DeleteRegistryKeyTree(std::string_view rootName, std::string_view keyPath) {
  std::string path(keyPath);
  while (!path.empty() && path.front() == '\\') path.erase(0, 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  // "\A\B\" has become "A\B" by now, while a path of backslashes alone has become empty.
  if (path.empty()) return false;  // a whole root is never deleted
  TRegistry reg;
  reg.SetRootKey(RootKeyFromName(rootName));
  return deleteTree(reg, path);
}

// ---- Elevated service ------------------------------------------------------------------------

void SetServiceRegistryAccessFactory(ServiceRegistryAccessFactory f) {
  std::lock_guard lock(factoryMutex());
  factory() = std::move(f);
}

// Packs two bytes into each unit, the first in the low half: 01 02 03 becomes 0x0201 and 0x0003.
// An odd length is padded with a zero byte, so the true size has to travel beside the text, as
// dataSize does in WriteRegistryValueElevated.
std::u16string PackRegistryDataForService(const void* data, uint32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::u16string out((size + 1) / 2, u'\0');
  for (uint32_t i = 0; i < size && bytes; ++i) {
    char16_t part = static_cast<char16_t>(bytes[i]);
    out[i / 2] = static_cast<char16_t>(out[i / 2] | ((i % 2) ? (part << 8) : part));
  }
  return out;
}

bool WriteRegistryValueElevated(HKEY root, std::string_view keyPath, std::string_view valueName,
                                uint32_t dataType, const void* data, uint32_t dataSize,
                                bool use64) {
  auto service = createService();
  if (!service) return false;
  bool result = false;
  checkStatus(service->SetValue(root, platform::toUtf16(keyPath), platform::toUtf16(valueName),
                                dataType, dataSize, PackRegistryDataForService(data, dataSize),
                                use64, result));
  return result;
}

// ---- TRegistryItem -----------------------------------------------------------------------------

TRegistryItem::TRegistryItem(HKEY aRootKey, std::string aKeyName, std::string aValueName,
                             std::string aValueData)
    : fRootKey(aRootKey),
      fKeyName(std::move(aKeyName)),
      fValueName(std::move(aValueName)),
      fValueData(std::move(aValueData)) {}

TRegistryItem::TRegistryItem(HKEY aRootKey, std::string aKeyName, std::string aValueName,
                             int32_t aValues, int32_t aKeys, int32_t stage)
    : fRootKey(aRootKey),
      fKeyName(std::move(aKeyName)),
      fValueName(std::move(aValueName)),
      fValues(aValues),
      fKeys(aKeys),
      fStage(stage) {}

// An item with a value name stands for a value and is never an empty key. A key counts as empty
// without subkeys and values, or when its one value is the default value and holds no text.
bool TRegistryItem::IsKeyEmpy() const {
  if (!fValueName.empty() || fKeys != 0) return false;
  return fValues == 0 || (fValues == 1 && fDefExists && fValueData.empty());
}

// Tests by opening the key with full access in the 64-bit view. Only a refusal counts, so a
// missing key or another error gives false.
bool TRegistryItem::ReadOnly() const {
  std::string_view path = fKeyName;
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  HKEY key = 0;
  long st = platform::regOpenKey(fRootKey, path, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
  if (st == regerr::Success) platform::regCloseKey(key);
  return st == regerr::AccessDenied;
}

// Looks for the node name anywhere in the path and in any case, but only on 64-bit Windows, where
// 32-bit programs are redirected to it.
bool TRegistryItem::Redirected() const {
  return IsWindows64Bit() &&
         platform::toUpperAscii(fKeyName).find("WOW6432NODE") != std::string::npos;
}

// Goes through the format in runs of one letter, in any case. "dd.mm.yyyy hh:mm" for 5 March 2024,
// 14:07 gives "05.03.2024 14:07": the first "mm" is the month, the second follows the hour and
// gives the minutes.
std::string FormatRegistryTime(const TDateTimeParts& t, std::string_view format) {
  auto lowerAt = [&](size_t i) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(format[i])));
  };
  // Has to be known before the loop, because the marker usually stands behind the hour it affects.
  bool twelve = platform::ifind(format, "AMPM") != std::string_view::npos ||
                platform::ifind(format, "am/pm") != std::string_view::npos ||
                format.find("tt") != std::string_view::npos;
  auto pad = [](int v, size_t width) {
    std::string s = std::to_string(v);
    return s.size() < width ? std::string(width - s.size(), '0') + s : s;
  };
  std::string out;
  bool lastWasHour = false;
  for (size_t i = 0; i < format.size();) {
    char c = lowerAt(i);
    size_t run = 1;
    while (i + run < format.size() && lowerAt(i + run) == c) ++run;
    // The markers are tested before the single letters; otherwise the "M" in them would be taken
    // for the month or the minutes.
    if (platform::istartsWith(format.substr(i), "AMPM")) {
      out += t.hour < 12 ? "AM" : "PM";
      i += 4;
      continue;
    }
    if (platform::istartsWith(format.substr(i), "am/pm")) {
      out += t.hour < 12 ? "am" : "pm";
      i += 5;
      continue;
    }
    if (format[i] == 't' && run >= 2) {
      out += t.hour < 12 ? "AM" : "PM";
      i += run;
      continue;
    }
    int hour = t.hour;
    // Hours 0 and 12 both become 12, and 13 becomes 1.
    if (twelve) hour = hour % 12 == 0 ? 12 : hour % 12;
    switch (c) {
      case 'y':
        // One or two letters give the last two digits, 2005 as "05"; longer runs give the year
        // with at least four.
        out += run <= 2 ? pad(t.year % 100, 2) : pad(t.year, 4);
        break;
      case 'd':
        out += pad(t.day, run >= 2 ? 2 : 1);
        break;
      case 'h':
        out += pad(hour, run >= 2 ? 2 : 1);
        break;
      case 'n':
        out += pad(t.minute, run >= 2 ? 2 : 1);
        break;
      case 's':
        out += pad(t.second, run >= 2 ? 2 : 1);
        break;
      case 'z':
        out += pad(t.millisecond, run >= 3 ? 3 : 1);
        break;
      case 'm':
        out += pad(lastWasHour ? t.minute : t.month, run >= 2 ? 2 : 1);
        break;
      default:
        // Whatever is no known letter, separators for instance, is copied with its whole run.
        out.append(format.substr(i, run));
        break;
    }
    // Colon, blank and full stop keep the flag, so the "mm" in "hh:mm" still counts as following
    // the hour. Any other run clears it, and a later "m" is the month again.
    if (c == 'h')
      lastWasHour = true;
    else if (c != ':' && c != ' ' && c != '.')
      lastWasHour = false;
    i += run;
  }
  return out;
}

std::string TRegistryItem::TimeStamp() const {
  // A zero stamp would otherwise be shown as a date in 1601, where Windows file times begin.
  if (fTimeStamp == 0) return {};
  TDateTimeParts parts = DecodeDateTime(FileTimeToDateTime(fTimeStamp));
  TFormatSettings fs = UserFormatSettings();
  return FormatRegistryTime(parts, fs.ShortDateFormat) + "  " +
         FormatRegistryTime(parts, fs.LongTimeFormat);
}

}  // namespace nimbrel
