#include "tools/registry/talvoRegistryEnumeration.h"

#include <cstring>
#include <stdexcept>

#include "helpers/talvoSystemInfo.h"
#include "helpers/talvologgingtools.h"
#include "platform/main_loop.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace nimbrel {

namespace regerr = platform::regerr;
namespace regtype = platform::regtype;

bool RegistryCleanerUses64BitView() { return IsWindows64Bit() && IsWin7OrLater(); }

// ---- Exclusions --------------------------------------------------------------------------------

void TRegExclusions::AddExclusion(std::string_view keyName, bool recursive,
                                  std::string_view valName, bool partialMatch) {
  std::string key(keyName);
  if (!valName.empty()) {
    if (key.empty() || key.back() != '\\') key += '\\';
    key += valName;
  }
  if (key.empty()) {
    Assert(false, "Exclusion key can not be empty");
    return;
  }
  entries_.insert_or_assign(platform::toUpper(key), TRegExclusionValue{recursive, partialMatch});
}

bool TRegExclusions::Find(std::string_view fullPath, TRegExclusionValue& value) const {
  auto it = entries_.find(fullPath);
  if (it == entries_.end()) return false;
  value = it->second;
  return true;
}

bool TRegExclusions::Contains(std::string_view fullPath) const {
  return entries_.find(fullPath) != entries_.end();
}

TRegExclusions& GlobalExclusions() {
  static TRegExclusions exclusions;
  return exclusions;
}

// ---- The walker --------------------------------------------------------------------------------

namespace {

// KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | READ_CONTROL.
constexpr uint32_t kWalkAccess = 0x20009;
// The one data buffer of a value read; larger values are skipped, not read again.
constexpr uint32_t kDataBufferSize = 2049;

// The text of string data up to its first NUL, never beyond the returned bytes.
std::string StringData(const uint8_t* data, uint32_t size) {
  uint32_t end = 0;
  while (end + 1 < size && (data[end] != 0 || data[end + 1] != 0)) end += 2;
  return platform::utf16leToUtf8(data, end);
}

std::string ValueText(uint32_t type, const uint8_t* data, uint32_t size) {
  switch (type) {
    case regtype::Sz:
    case regtype::ExpandSz:
      return StringData(data, size);
    case regtype::Dword: {
      uint32_t v = 0;
      std::memcpy(&v, data, size < 4 ? size : 4);
      return std::to_string(static_cast<int32_t>(v));
    }
    case regtype::Qword: {
      uint64_t v = 0;
      std::memcpy(&v, data, size < 8 ? size : 8);
      return std::to_string(static_cast<int64_t>(v));
    }
    case regtype::Binary:
      return "<Binary>";
    case regtype::MultiSz:
      return "<Multi string>";
    default:
      return {};
  }
}

// A walk that meets a hive it cannot read ends the test, and the check with it: counting what
// it could read would report a damaged hive as one without problems.
void ThrowIfUnreadable(long status, HKEY key, std::string_view subKey) {
  if (status != regerr::BadDb) return;
  std::string why = platform::unreadableRegistryHive(key, subKey);
  if (why.empty()) why = "the registry cannot be read below " + platform::rootKeyName(key);
  throw std::runtime_error(why);
}

}  // namespace

// What stays the same through one walk: its arguments and the reused buffers.
struct TRegistryEnumeration::Walk {
  bool enumSubKeys = false;
  bool enumValues = false;
  TRegItems* items = nullptr;
  int32_t stage = 0;
  std::string rootName;
  uint8_t data[kDataBufferSize];
};

TRegistryEnumeration::TRegistryEnumeration()
    : FAccess(kWalkAccess | (RegistryCleanerUses64BitView() ? KEY_WOW64_64KEY : 0)) {}

TRegistryEnumeration::TRegistryEnumeration(TCheckExclusion checkExclusion,
                                           TEnumProgressProc onEnumProgress)
    : TRegistryEnumeration() {
  CheckExclusion = std::move(checkExclusion);
  OnEnumProgress = std::move(onEnumProgress);
}

void TRegistryEnumeration::DoEnumProgress() {
  if (OnEnumProgress) OnEnumProgress(FCanceled);
}

void TRegistryEnumeration::EnumAllKeys(HKEY root, std::string_view currentPath, bool enumSubKeys,
                                       bool enumValues, TRegItems& items, int32_t stage) {
  if (FCanceled) return;
  std::string_view path = currentPath;
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  platform::RegKeyHandle key;
  const long opened = platform::regOpenKey(root, path, 0, FAccess, key.put());
  ThrowIfUnreadable(opened, root, path);
  if (opened != regerr::Success) return;
  Walk walk;
  walk.enumSubKeys = enumSubKeys;
  walk.enumValues = enumValues;
  walk.items = &items;
  walk.stage = stage;
  walk.rootName = platform::rootKeyName(root) + "\\";
  EnumOpenKey(root, key.get(), std::string(path), walk);
}

void TRegistryEnumeration::EnumOpenKey(HKEY root, HKEY key, const std::string& keyPath, Walk& walk,
                                       const platform::RegKeyInfo* knownInfo) {
  DoEnumProgress();
  platform::RegKeyInfo info;
  if (knownInfo != nullptr)
    info = *knownInfo;
  else if (const long status = platform::regQueryInfoKey(key, info); status != regerr::Success) {
    ThrowIfUnreadable(status, key, {});
    return;
  }

  std::string fullPath;
  if (walk.enumValues && info.values > 0) {
    std::vector<std::string> names;
    ThrowIfUnreadable(platform::regEnumValues(key, names), key, {});
    for (const std::string& name : names) {
      uint32_t type = 0;
      uint32_t size = kDataBufferSize;
      const long read = platform::regQueryValue(key, name, &type, walk.data, &size);
      ThrowIfUnreadable(read, key, {});
      if (read != regerr::Success) continue;
      fullPath.assign(walk.rootName).append(keyPath).append("\\").append(name);
      TRegExclusionValue flags;
      if (CheckExclusion && CheckExclusion(fullPath, flags)) continue;
      auto item = std::make_unique<TRegistryItem>(root, keyPath, name, 0, 0, walk.stage);
      item->SetValueData(ValueText(type, walk.data, size));
      walk.items->AddItem(std::move(item));
    }
  }
  if (info.subKeys == 0) return;

  std::vector<std::string> subKeys;
  ThrowIfUnreadable(platform::regEnumKeys(key, subKeys), key, {});
  std::string subPath;
  for (const std::string& name : subKeys) {
    if (FCanceled) return;
    subPath.assign(keyPath);
    if (!subPath.empty()) subPath += '\\';
    subPath += name;
    platform::RegKeyHandle sub;
    const long opened = platform::regOpenKey(key, name, 0, FAccess, sub.put());
    ThrowIfUnreadable(opened, key, name);
    if (opened == regerr::Success) {
      fullPath.assign(walk.rootName).append(subPath);
      TRegExclusionValue flags;
      const bool excluded = CheckExclusion && CheckExclusion(fullPath, flags);
      if (!excluded) {
        platform::RegKeyInfo subInfo;
        const bool known = platform::regQueryInfoKey(sub.get(), subInfo) == regerr::Success;
        if (!known) subInfo = {};
        auto item = std::make_unique<TRegistryItem>(
            root, subPath, std::string(), static_cast<int32_t>(subInfo.values),
            static_cast<int32_t>(subInfo.subKeys), walk.stage);
        item->SetTimeStampRaw(subInfo.lastWriteTime);
        uint32_t type = 0;
        uint32_t size = kDataBufferSize;
        if (platform::regQueryValue(sub.get(), "", &type, walk.data, &size) == regerr::Success &&
            (type == regtype::Sz || type == regtype::ExpandSz)) {
          item->SetValueData(StringData(walk.data, size));
          item->SetDefExists(true);
        }
        walk.items->AddItem(std::move(item));
        if (walk.enumSubKeys && !FCanceled)
          EnumOpenKey(root, sub.get(), subPath, walk, known ? &subInfo : nullptr);
      } else if (walk.enumSubKeys && !flags.Recursive && !FCanceled) {
        EnumOpenKey(root, sub.get(), subPath, walk);
      }
    }
    sub.reset();
    ProcessRegistryPendingMessages();
  }
}

void ProcessRegistryPendingMessages() {
  // processPending stops at a quit request and leaves it in force, so the quit reaches the
  // main loop's own run afterwards instead of being dropped here.
  platform::mainLoop().processPending();
}

// ---- The user's exclusion list
// -------------------------------------------------------------------

void TExclusionItem::Assign(const TtalvoItemFound& source) {
  if (const auto* other = dynamic_cast<const TExclusionItem*>(&source)) {
    KeyName = other->KeyName;
    Recursive = other->Recursive;
    ValueName = other->ValueName;
    PartialMatching = other->PartialMatching;
    return;
  }
  TtalvoExtendedItem::Assign(source);
}

std::string TExclusionItem::GetTextData(int32_t column) {
  if (column == 0) return KeyName;
  if (column == 1) return ValueName;
  return {};
}

int32_t TExclusionItem::GetImageIndex(int32_t column, int32_t imageListNo) {
  if (imageListNo != 0) return -1;
  if (column == 0) return KeyName.empty() ? 0 : (Recursive ? 2 : 1);
  if (column == 1) return ValueName.empty() ? 0 : (PartialMatching ? 4 : 3);
  return -1;
}

void TExclusionItem::CustomizeFont(IItemCanvas& canvas, int32_t /*column*/) {
  canvas.Font().Name = "Tahoma";
  canvas.Font().Size = 8;
  canvas.Font().Style = 0;
}

int32_t TExclusions::GetIndex(std::string_view keyName, std::string_view valName) {
  const std::string key = platform::toUpper(keyName);
  const std::string value = platform::toUpper(valName);
  for (int32_t i = 0; i < Count(); ++i) {
    TExclusionItem* row = Items(i);
    if (platform::toUpper(row->KeyName) == key && platform::toUpper(row->ValueName) == value)
      return i;
  }
  return -1;
}

TExclusionItem* TExclusions::AddExclusion(std::string_view keyName, bool recursive,
                                          std::string_view valName, bool partialMatch) {
  const int32_t existing = GetIndex(keyName, valName);
  if (existing >= 0) return Items(existing);
  TExclusionItem* row = Add();
  row->KeyName = std::string(keyName);
  row->Recursive = recursive;
  row->ValueName = std::string(valName);
  row->PartialMatching = partialMatch;
  return row;
}

void TExclusions::Assign(TExclusions* source) {
  if (source == nullptr) return;
  BeginUpdate();
  Clear();
  for (int32_t i = 0; i < source->Count(); ++i) Add()->Assign(*source->Items(i));
  EndUpdate();
}

std::string TExclusions::GetColumnName(int32_t column) {
  if (column == 0) return "Key Name";
  if (column == 1) return "Value Name";
  return {};
}

}  // namespace nimbrel
