// TRegistry: the class library's registry object over the RegXxx calls of registry.h. It keeps
// a root key, one current key with its path, and the access mask keys are opened with.
//
// Paths: a key text starting with "\" is taken from the root key; any other text is relative
// to the current key when one is open, else to the root key.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "platform/registry/registry.h"

namespace nimbrel::platform {

//! What the registry object raises ("Invalid data type for 'x'", "Failed to get data for 'x'",
//! "Failed to set data for 'x'").
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TRegDataType : uint8_t { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegKeyInfo {
  int32_t NumSubKeys = 0;
  int32_t MaxSubKeyLen = 0;
  int32_t NumValues = 0;
  int32_t MaxValueLen = 0;
  int32_t MaxDataLen = 0;
  uint64_t FileTime = 0;
};

struct TRegDataInfo {
  TRegDataType RegData = TRegDataType::rdUnknown;
  int32_t DataSize = 0;
};

class TRegistry {
 public:
  //! Full access (KEY_ALL_ACCESS), root HKEY_CURRENT_USER.
  TRegistry();
  explicit TRegistry(uint32_t access);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return rootKey_; }
  //! Closes the current key and sets the root.
  void SetRootKey(HKEY root);
  HKEY CurrentKey() const { return currentKey_; }
  const std::string& CurrentPath() const { return currentPath_; }
  uint32_t Access() const { return access_; }
  void SetAccess(uint32_t access) { access_ = access; }
  //! When false, closing a key commits its hive.
  bool LazyWrite = true;

  bool OpenKey(std::string_view key, bool canCreate);
  bool OpenKeyReadOnly(std::string_view key);
  void CloseKey();
  bool CreateKey(std::string_view key);
  //! Deletes the key with everything below it.
  bool DeleteKey(std::string_view key);
  bool DeleteValue(std::string_view name);
  bool KeyExists(std::string_view key);
  bool ValueExists(std::string_view name);
  bool HasSubKeys();
  void GetKeyNames(std::vector<std::string>& strings);
  void GetValueNames(std::vector<std::string>& strings);
  bool GetKeyInfo(TRegKeyInfo& info);
  bool GetDataInfo(std::string_view name, TRegDataInfo& info);
  //! Bytes of the value; -1 when it does not exist.
  int32_t GetDataSize(std::string_view name);
  TRegDataType GetDataType(std::string_view name);
  //! Copies a key (values and subkeys) to newName below the same parent; deletes the old one
  //! when del is true.
  void MoveKey(std::string_view oldName, std::string_view newName, bool del);
  void RenameValue(std::string_view oldName, std::string_view newName);

  std::string ReadString(std::string_view name);
  int32_t ReadInteger(std::string_view name);
  bool ReadBool(std::string_view name);
  double ReadFloat(std::string_view name);
  TDateTime ReadDateTime(std::string_view name);
  //! Copies at most bufSize bytes; the number of bytes of the value.
  int32_t ReadBinaryData(std::string_view name, void* buffer, int32_t bufSize);

  void WriteString(std::string_view name, std::string_view value);
  void WriteExpandString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int32_t value);
  void WriteBool(std::string_view name, bool value);
  void WriteFloat(std::string_view name, double value);
  void WriteDateTime(std::string_view name, TDateTime value);
  void WriteBinaryData(std::string_view name, const void* buffer, int32_t bufSize);

 protected:
  //! The key a path is taken from: the current key for a relative path when one is open.
  HKEY GetBaseKey(bool relative) const;
  //! Makes key (opened for path) the current key, closing the previous one.
  void ChangeKey(HKEY key, std::string path);
  //! ChangeKey for a key opened for sub: below the current key when belowCurrent, else from the
  //! root; the path is built in the current path's buffer (no allocation on a walk). With
  //! beforeClosed the open closed the previous key already.
  void ChangeKeyTo(HKEY key, std::string_view sub, bool belowCurrent, bool beforeClosed = false);
  //! ChangeKeyTo for a sub within the current path: from a copy of it.
  [[gnu::noinline]] void ChangeKeyToCopy(HKEY key, std::string_view sub, bool belowCurrent,
                                         bool beforeClosed);
  //! Closes key, written through first unless LazyWrite.
  void ReleaseKey(HKEY key) const;
  //! Sets currentKey_ without closing anything (a temporary switch of DeleteKey).
  void SetCurrentKeyRaw(HKEY key) { currentKey_ = key; }
  //! Opens key for the access mask (no current-key change); 0 when it does not open.
  HKEY GetKey(std::string_view key);
  //! Raw reads and writes of the current key; raise ERegistryException on failure.
  int32_t GetData(std::string_view name, void* buffer, uint32_t bufSize, uint32_t& type);
  void PutData(std::string_view name, const void* buffer, uint32_t bufSize, uint32_t type);
  static bool IsRelative(std::string_view key) { return key.empty() || key.front() != '\\'; }

  HKEY rootKey_ = HKEY_CURRENT_USER;
  HKEY currentKey_ = 0;
  std::string currentPath_;
  uint32_t access_ = keyaccess::AllAccess;
};

//! The Windows data type of a TRegDataType, and back (types other than 1, 2, 3, 4 are unknown).
TRegDataType DataTypeToRegData(uint32_t type);

}  // namespace nimbrel::platform
