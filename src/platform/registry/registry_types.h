// Registry vocabulary shared by the stores, the root-key layer and the wrappers: value types,
// Win32 status numbers, access rights, root keys and key security.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::platform {

//! A registry key handle: one of the predefined roots, or a handle opened by regOpenKey.
using HKEY = uint32_t;

constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;
constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

//! True for the seven predefined root handles.
constexpr bool isPredefinedKey(HKEY key) {
  return key >= HKEY_CLASSES_ROOT && key <= HKEY_DYN_DATA;
}

//! Value types as Windows numbers them.
namespace regtype {
constexpr uint32_t None = 0;
constexpr uint32_t Sz = 1;
constexpr uint32_t ExpandSz = 2;
constexpr uint32_t Binary = 3;
constexpr uint32_t Dword = 4;
constexpr uint32_t DwordBigEndian = 5;
constexpr uint32_t Link = 6;
constexpr uint32_t MultiSz = 7;
constexpr uint32_t ResourceList = 8;
constexpr uint32_t FullResourceDescriptor = 9;
constexpr uint32_t ResourceRequirementsList = 10;
constexpr uint32_t Qword = 11;
}  // namespace regtype

//! Win32 status numbers the registry calls answer.
namespace regerr {
constexpr long Success = 0;
constexpr long FileNotFound = 2;            // ERROR_FILE_NOT_FOUND: no such key or value
constexpr long AccessDenied = 5;            // ERROR_ACCESS_DENIED
constexpr long InvalidHandle = 6;           // ERROR_INVALID_HANDLE
constexpr long OutOfMemory = 14;            // ERROR_OUTOFMEMORY: no handle left
constexpr long WriteProtect = 19;           // ERROR_WRITE_PROTECT: the machine is read-only
constexpr long InvalidParameter = 87;       // ERROR_INVALID_PARAMETER
constexpr long MoreData = 234;              // ERROR_MORE_DATA
constexpr long NoMoreItems = 259;           // ERROR_NO_MORE_ITEMS
constexpr long BadDb = 1009;                // ERROR_BADDB: the hive file is damaged or unreadable
constexpr long BadKey = 1010;               // ERROR_BADKEY
constexpr long CantRead = 1012;             // ERROR_CANTREAD
constexpr long CantWrite = 1013;            // ERROR_CANTWRITE
constexpr long KeyDeleted = 1018;           // ERROR_KEY_DELETED
constexpr long ChildMustBeVolatile = 1021;  // ERROR_CHILD_MUST_BE_VOLATILE
}  // namespace regerr

//! Access rights of registry keys.
namespace keyaccess {
constexpr uint32_t QueryValue = 0x0001;
constexpr uint32_t SetValue = 0x0002;
constexpr uint32_t CreateSubKey = 0x0004;
constexpr uint32_t EnumerateSubKeys = 0x0008;
constexpr uint32_t Notify = 0x0010;
constexpr uint32_t CreateLink = 0x0020;
constexpr uint32_t Wow64_64Key = 0x0100;
constexpr uint32_t Wow64_32Key = 0x0200;
constexpr uint32_t Wow64Res = 0x0300;
constexpr uint32_t Delete = 0x00010000;
constexpr uint32_t ReadControl = 0x00020000;
constexpr uint32_t WriteDac = 0x00040000;
constexpr uint32_t WriteOwner = 0x00080000;
constexpr uint32_t Synchronize = 0x00100000;
constexpr uint32_t MaximumAllowed = 0x02000000;
constexpr uint32_t GenericAll = 0x10000000;
constexpr uint32_t GenericExecute = 0x20000000;
constexpr uint32_t GenericWrite = 0x40000000;
constexpr uint32_t GenericRead = 0x80000000;
constexpr uint32_t Read = 0x00020019;   // KEY_READ
constexpr uint32_t Write = 0x00020006;  // KEY_WRITE
constexpr uint32_t AllAccess = 0x000F003F;
}  // namespace keyaccess

//! Options of key creation.
namespace keyoption {
constexpr uint32_t NonVolatile = 0;
constexpr uint32_t Volatile = 1;
}  // namespace keyoption

//! A value: its Windows type and its bytes exactly as stored.
struct RegValue {
  uint32_t type = regtype::None;
  std::string data;
  bool operator==(const RegValue&) const = default;
};

//! RegQueryInfoKey's numbers (lengths in UTF-16 code units, data in bytes).
struct RegKeyInfo {
  uint32_t subKeys = 0;
  uint32_t maxSubKeyLen = 0;
  uint32_t maxClassLen = 0;
  uint32_t values = 0;
  uint32_t maxValueNameLen = 0;
  uint32_t maxValueLen = 0;
  uint64_t lastWriteTime = 0;  // FILETIME, UTC
};

//! ACE types and flags of a key's access list.
namespace acetype {
constexpr uint8_t Allow = 0;
constexpr uint8_t Deny = 1;
}  // namespace acetype
namespace aceflag {
constexpr uint8_t ObjectInherit = 0x01;
constexpr uint8_t ContainerInherit = 0x02;
constexpr uint8_t NoPropagateInherit = 0x04;
constexpr uint8_t InheritOnly = 0x08;
constexpr uint8_t Inherited = 0x10;
}  // namespace aceflag

//! Well-known SIDs the registry's default security uses.
namespace wellknownsid {
inline constexpr const char* Everyone = "S-1-1-0";
inline constexpr const char* CreatorOwner = "S-1-3-0";
inline constexpr const char* System = "S-1-5-18";
inline constexpr const char* Administrators = "S-1-5-32-544";
inline constexpr const char* Users = "S-1-5-32-545";
inline constexpr const char* Restricted = "S-1-5-12";
}  // namespace wellknownsid

struct RegAce {
  uint8_t type = acetype::Allow;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;
  bool operator==(const RegAce&) const = default;
};

//! A key's security descriptor: owner, group and the ordered access list.
struct RegKeySecurity {
  std::string owner;
  std::string group;
  std::vector<RegAce> dacl;
  bool operator==(const RegKeySecurity&) const = default;
};

}  // namespace nimbrel::platform
