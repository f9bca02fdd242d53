// All registry access of the program: TtalvoRegistry (the registry object with a choice of the
// 32- or 64-bit view, smallest-rights opens, multi-strings, raw data and recursive deletes),
// one-call helpers that open a temporary TtalvoRegistry, and TRegistryItem / TRegItems, the
// registry cleaner's findings.
//
// The program is a 32-bit process: on 64-bit Windows it sees the 32-bit view unless it asks for
// the 64-bit one with KEY_WOW64_64KEY.
//
// The write and delete helpers fall back to the elevated registry service when the direct
// attempt fails and the program does not run under a system account. No such service is
// installed here unless one is given with SetServiceRegistryAccessFactory: the fallback then
// answers false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "platform/registry/registry.h"
#include "platform/registry/tregistry.h"

namespace nimbrel {

using platform::ERegistryException;
using platform::HKEY;
using platform::HKEY_CLASSES_ROOT;
using platform::HKEY_CURRENT_CONFIG;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_DYN_DATA;
using platform::HKEY_LOCAL_MACHINE;
using platform::HKEY_PERFORMANCE_DATA;
using platform::HKEY_USERS;
using platform::TRegDataInfo;
using platform::TRegDataType;
using platform::TRegistry;
using platform::TRegKeyInfo;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
constexpr uint32_t KEY_READ = 0x00020019;
constexpr uint32_t KEY_WRITE = 0x00020006;
constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;
constexpr uint32_t WRITE_DAC = 0x00040000;
constexpr uint32_t WRITE_OWNER = 0x00080000;
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_ALL = 0x10000000;

//! Value types by their Windows numbers.
enum class TRegDataTypeEx : uint8_t {
  erdUnknown = 0,
  erdString = 1,
  erdExpandString = 2,
  erdBinary = 3,
  erdInteger = 4,
  erdPlaceholder5 = 5,
  erdPlaceholder6 = 6,
  erdMultiString = 7,
  erdPlaceholder8 = 8,
  erdPlaceholder9 = 9,
  erdPlaceholder10 = 10,
  erdInt64 = 11,
  erdBoolean = 12,
};

struct TRegDataInfoEx {
  TRegDataTypeEx RegData = TRegDataTypeEx::erdUnknown;
  int32_t DataSize = 0;
};

//! A Windows value type as TRegDataTypeEx: 1, 2, 3, 4, 7 and 11 keep their meaning, every
//! other type is erdUnknown.
TRegDataTypeEx MapRegDataTypeEx(uint32_t windowsType);

class TtalvoRegistry : public TRegistry {
 public:
  //! Access mask access, plus KEY_WOW64_64KEY when use64BitView.
  TtalvoRegistry(uint32_t access, bool use64BitView);
  //! KEY_ALL_ACCESS.
  explicit TtalvoRegistry(bool use64BitView);

  //! Creation options of OpenKey and CreateKey (REG_OPTION_VOLATILE = 1).
  uint32_t Options = 0;

  bool OpenKey(std::string_view key, bool canCreate, uint32_t aOptions = 0);
  //! Read access, then KEY_READ without notification, then KEY_QUERY_VALUE; the rights that
  //! worked are added to the access mask.
  bool OpenKeyReadOnly(std::string_view key);
  //! Creates the key (access mask plus KEY_ALL_ACCESS) and closes it; the current key stays.
  bool CreateKey(std::string_view key, uint32_t aOptions = 0);
  //! Opens the key with the access mask plus KEY_READ (in the object's view) and closes it; the
  //! mask is as before afterwards. False when the key is missing or those rights are denied.
  bool KeyExists(std::string_view key);
  //! Deletes the key and every key below it; a whole root is never deleted.
  bool DeleteKey(std::string_view key);

  //! The trimmed text of a text value; empty when missing. Raises ERegistryException
  //! "Invalid data type for '<name>'" for a value of another type.
  std::string ReadString(std::string_view name);
  bool WriteString(std::string_view name, std::string_view value);
  bool WriteExpandString(std::string_view name, std::string_view value);
  bool WriteInteger(std::string_view name, int32_t value);
  bool WriteBinaryData(std::string_view name, const void* buffer, int32_t bufSize);

  //! Appends the strings of a multi-string value (and one empty text where the list ends);
  //! false, with nothing appended, when strings is null or the value is missing or not a
  //! multi-string.
  bool ReadMultiString(std::string_view valueName, std::vector<std::string>* strings);
  //! Writes the non-empty strings as a multi-string (each empty string leaves one more null at
  //! the end).
  bool WriteMultiString(std::string_view valueName, const std::vector<std::string>* strings);

  //! The names of the open key's subkeys or values; empty for a key that is not open. Raises
  //! ERegistryException when a name or a cell of the list is damaged (ERROR_BADDB), instead of
  //! answering an empty list.
  void GetKeyNames(std::vector<std::string>& strings);
  void GetValueNames(std::vector<std::string>& strings);

  //! Raw data with a Windows type; erdBoolean is written as a 4-byte integer.
  bool PutDataEx(std::string_view name, const void* buffer, int32_t bufSize,
                 TRegDataTypeEx dataType);
  bool PutDataExW(std::u16string_view name, const void* buffer, int32_t bufSize,
                  TRegDataTypeEx dataType);
  //! Reads the value into buffer when it fits in bufSize bytes; dataType gets its type mapped
  //! as MapRegDataTypeEx maps it (GetDataInfoEx answers the same type).
  bool GetDataEx(std::string_view name, void* buffer, int32_t bufSize, TRegDataTypeEx& dataType);
  bool GetDataExW(std::u16string_view name, void* buffer, int32_t bufSize,
                  TRegDataTypeEx& dataType);
  bool GetDataInfoEx(std::string_view name, TRegDataInfoEx& value);
  bool GetDataInfoExW(std::u16string_view name, TRegDataInfoEx& value);
  int32_t GetDataSizeEx(std::string_view name);
  int32_t GetDataSizeExW(std::u16string_view name);
  TRegDataTypeEx GetDataTypeEx(std::string_view name);

 private:
  //! Opens key for access; with closedCurrent, a key of the root is opened closing the current
  //! key once it opens (closedCurrent tells whether it was closed so).
  bool OpenWith(std::string_view key, uint32_t access, bool& relative, std::string_view& path,
                HKEY& result, bool* closedCurrent = nullptr);
  //! OpenKeyReadOnly's tries from the one numbered firstTry (0: the access mask plus read rights).
  [[gnu::noinline]] bool OpenKeyReadOnlyFrom(std::string_view key, int firstTry);
};

// ---- One-call helpers ------------------------------------------------------------------------

bool ReadRegistryBool(std::string_view keyPath, std::string_view valueName, HKEY root, bool use64,
                      bool defaultValue);
int32_t ReadRegistryInteger(std::string_view keyPath, std::string_view valueName, HKEY root,
                            bool use64, int32_t defaultValue);
void ReadRegistryString(std::string_view keyPath, std::string_view valueName, HKEY root,
                        std::string& result, bool use64, std::string_view defaultValue);
//! The value when it is binary and 8 bytes long (a TDateTime), else defaultValue.
TDateTime ReadRegistryDateTime(std::string_view keyPath, std::string_view valueName, HKEY root,
                               bool use64, TDateTime defaultValue);
bool RegistryKeyExists(HKEY root, std::string_view keyPath, bool use64);
bool RegistryValueExists(HKEY root, std::string_view keyPath, std::string_view valueName,
                         bool use64);
bool RegCreateKeyPath(HKEY root, std::string_view parentPath, std::string_view keyName, bool use64);
//! Renames the key parentPath\oldName to parentPath\newName with everything below it: true when
//! the key goes by the new name. An existing key of the new name is never overwritten nor merged
//! into, and a new name below the key itself is refused (both fail, changing nothing); a new name
//! that differs only in letter case takes the new spelling.
bool RenameRegistryKey(HKEY root, std::string_view parentPath, std::string_view oldName, bool use64,
                       std::string_view newName);
//! Renames a value, keeping its type and data: true when the old name is gone and the new one
//! holds the data. A value of the new name is never overwritten (the rename then fails); a new
//! name that differs only in letter case takes the new spelling.
bool RenameRegistryValue(HKEY root, std::string_view keyPath, std::string_view oldName, bool use64,
                         std::string_view newName);
bool WriteRegistryInteger(std::string_view keyPath, std::string_view valueName, int32_t value,
                          bool use64, HKEY root);
bool WriteRegistryBool(std::string_view keyPath, std::string_view valueName, bool value, bool use64,
                       HKEY root);
bool WriteRegistryString(std::string_view keyPath, std::string_view valueName,
                         std::string_view value, bool use64, HKEY root);
bool WriteRegistryBinary(std::string_view keyPath, std::string_view valueName, const void* data,
                         bool use64, int32_t size, HKEY root);
bool WriteRegistryDateTime(std::string_view keyPath, std::string_view valueName, HKEY root,
                           bool use64, TDateTime value);
bool WriteRegistryValueData(std::string_view keyPath, std::string_view valueName, const void* data,
                            bool use64, HKEY root, uint32_t dataType, uint32_t dataLength);
bool DeleteRegistryValue(HKEY root, std::string_view keyPath, std::string_view valueName,
                         bool use64);
bool DeleteRegistryKey(HKEY root, std::string_view keyPath, bool use64);
//! "HKEY_USERS", "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG" (any case)
//! give their root; anything else HKEY_CURRENT_USER.
HKEY RootKeyFromName(std::string_view name);
//! Deletes every subkey depth first, then the key (default view, full access).
bool DeleteRegistryKeyTree(std::string_view rootName, std::string_view keyPath);

//! The long root-key names indexed from HKEY_CLASSES_ROOT to HKEY_DYN_DATA.
extern const char* const RootKeyNames[7];

// ---- The elevated registry service -------------------------------------------------------------

//! What a failing status of the service raises.
class EOleSysError : public std::runtime_error {
 public:
  EOleSysError(const std::string& message, int32_t errorCode)
      : std::runtime_error(message), ErrorCode(errorCode) {}
  int32_t ErrorCode;
};

//! IServiceRegistryAccess ({0D209159-C208-44F6-A749-7644146A620F}) of the background service's
//! class {40310869-27A4-42B1-8AAD-E4CEFB3BE286}. Each call returns an HRESULT (negative: failed).
class IServiceRegistryAccess {
 public:
  virtual ~IServiceRegistryAccess() = default;
  //! data carries the value's bytes packed two to a UTF-16 unit (dataSize bytes).
  virtual int32_t SetValue(HKEY root, const std::u16string& keyPath,
                           const std::u16string& valueName, uint32_t dataType, uint32_t dataSize,
                           const std::u16string& data, bool use64, bool& result) = 0;
  virtual int32_t DeleteKey(HKEY root, const std::u16string& keyPath, bool use64, bool& result) = 0;
  virtual int32_t DeleteValue(HKEY root, const std::u16string& keyPath,
                              const std::u16string& valueName, bool use64, bool& result) = 0;
};

//! Creates the service object; nullptr when the class cannot be created.
using ServiceRegistryAccessFactory = std::function<std::shared_ptr<IServiceRegistryAccess>()>;
//! Installs the factory (nullptr: no service, every fallback answers false).
void SetServiceRegistryAccessFactory(ServiceRegistryAccessFactory factory);

//! The bytes of a value packed for the service: ceil(size / 2) UTF-16 units, little-endian
//! pairs, an odd last byte padded with a zero byte.
std::u16string PackRegistryDataForService(const void* data, uint32_t size);

//! Writes a value through the elevated service; false when it is absent. A failing status
//! raises EOleSysError.
bool WriteRegistryValueElevated(HKEY root, std::string_view keyPath, std::string_view valueName,
                                uint32_t dataType, const void* data, uint32_t dataSize, bool use64);

// ---- Registry findings -------------------------------------------------------------------------

class TRegistryItem {
 public:
  TRegistryItem(HKEY aRootKey, std::string aKeyName, std::string aValueName,
                std::string aValueData);
  TRegistryItem(HKEY aRootKey, std::string aKeyName, std::string aValueName, int32_t aValues,
                int32_t aKeys, int32_t stage);

  HKEY RootKey() const { return fRootKey; }
  const std::string& KeyName() const { return fKeyName; }
  const std::string& ValueName() const { return fValueName; }
  const std::string& ValueData() const { return fValueData; }
  void SetValueData(std::string data) { fValueData = std::move(data); }
  int32_t ValuesNumber() const { return fValues; }
  int32_t KeysNumber() const { return fKeys; }
  uint64_t TimeStampRaw() const { return fTimeStamp; }
  void SetTimeStampRaw(uint64_t fileTime) { fTimeStamp = fileTime; }
  int32_t Stage() const { return fStage; }
  void SetStage(int32_t stage) { fStage = stage; }
  bool DefExists() const { return fDefExists; }
  void SetDefExists(bool value) { fDefExists = value; }

  //! A key finding without subkeys whose only value, if any, is an empty default value.
  bool IsKeyEmpy() const;
  //! Opening the key with KEY_ALL_ACCESS in the 64-bit view is refused as access denied.
  bool ReadOnly() const;
  //! On 64-bit Windows: the key path holds "WOW6432NODE".
  bool Redirected() const;
  //! The last-write time (UTC, as it is) in the user's short date format, two blanks and the
  //! long time format; empty for a zero time.
  std::string TimeStamp() const;

 private:
  HKEY fRootKey = 0;
  std::string fKeyName;
  std::string fValueName;
  std::string fValueData;
  int32_t fValues = 0;
  int32_t fKeys = 0;
  uint64_t fTimeStamp = 0;
  int32_t fStage = 0;
  bool fDefExists = false;
};

//! An owning list of findings in insertion order.
class TRegItems {
 public:
  void AddItem(std::unique_ptr<TRegistryItem> item) { items_.push_back(std::move(item)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TRegistryItem* operator[](int32_t index) const {
    return items_.at(static_cast<size_t>(index)).get();
  }
  void Clear() { items_.clear(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<TRegistryItem>> items_;
};

//! Formats a time with a Delphi-style date or time format ("M/d/yyyy", "h:mm:ss AMPM", "tt").
std::string FormatRegistryTime(const TDateTimeParts& t, std::string_view format);

}  // namespace nimbrel
