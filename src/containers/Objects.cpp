/*
 * Provides class information with a registry by name, the default behaviour of persistent objects,
 * a string list and an in-process clipboard. The StaticClass functions form a chain of parent
 * pointers that inheritance tests and hook lookups walk. The registry, the format table and the
 * clipboard are function-local statics, built on first use, so they also work when called during
 * static initialisation. Each has its own mutex, held for the length of one operation.
 */
#include "containers/Objects.h"

#include <map>

#include "containers/Variables.h"
#include "platform/text.h"

namespace nimbrel {

std::string ClassMessage(std::string_view className, std::string_view text) {
  std::string message(className);
  message += ": ";
  message += text;
  return message;
}

// Compares addresses, not names, so a class must have a single TClassInfo object. A class counts
// as inheriting from itself.
bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->parent) {
    if (c == &other) return true;
  }
  return false;
}

// The nearest hook replaces those of its ancestors; they are not chained. A class that also wants
// its parent's extra data written must arrange that in its own hook.
TStreamHook TClassInfo::FindSaveExtra() const {
  for (const TClassInfo* c = this; c != nullptr; c = c->parent) {
    if (c->mapSaveExtra != nullptr) return c->mapSaveExtra;
  }
  return nullptr;
}

TStreamHook TClassInfo::FindLoadExtra() const {
  for (const TClassInfo* c = this; c != nullptr; c = c->parent) {
    if (c->mapLoadExtra != nullptr) return c->mapLoadExtra;
  }
  return nullptr;
}

const TClassInfo& TObject::StaticClass() {
  static const TClassInfo info{
      "TObject", nullptr, [] { return std::shared_ptr<TObject>(std::make_shared<TObject>()); }};
  return info;
}

namespace {

struct Registry {
  // Guards classes, whose key order ignores case. The map stores bare pointers, so a registered
  // TClassInfo must live as long as lookups can happen.
  std::mutex mutex;
  std::map<std::string, const TClassInfo*, platform::INameLess> classes;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterClass(const TClassInfo& cls) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Registering a name again replaces the earlier entry, including when the names differ only in
  // case.
  r.classes[cls.name] = &cls;
}

const TClassInfo* FindClass(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.classes.find(std::string(name));
  return it == r.classes.end() ? nullptr : it->second;
}

// ---- TPersistent, TComponent ----

const TClassInfo& TPersistent::StaticClass() {
  static const TClassInfo info{"TPersistent", &TObject::StaticClass(), [] {
                                 return std::shared_ptr<TObject>(std::make_shared<TPersistent>());
                               }};
  return info;
}

// The source is asked to do the copying, so a class can support a new target by overriding
// AssignTo. Assigning a TComponent to a TStringList ends in the default: "Cannot assign a
// TComponent to a TStringList".
void TPersistent::Assign(const TPersistent& source) { source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& dest) const {
  throw EConvertError("Cannot assign a " + ClassName() + " to a " + dest.ClassName());
}

void TPersistent::DefineProperties(TFiler& /*filer*/) {}

const TClassInfo& TComponent::StaticClass() {
  static const TClassInfo info{"TComponent", &TPersistent::StaticClass(), [] {
                                 return std::shared_ptr<TObject>(std::make_shared<TComponent>());
                               }};
  return info;
}

// ---- TStringList ----

struct TStringList::Item {
  // Item is defined here because the header only declares Variable. The list's constructor and
  // destructor are defined below for the same reason: unique_ptr needs the complete type.
  std::string text;
  Variable object;
};

const TClassInfo& TStringList::StaticClass() {
  static const TClassInfo info{"TStringList", &TPersistent::StaticClass(), [] {
                                 return std::shared_ptr<TObject>(std::make_shared<TStringList>());
                               }};
  return info;
}

TStringList::TStringList() = default;
TStringList::~TStringList() = default;
void TStringList::Clear() { items_.clear(); }
size_t TStringList::Count() const { return items_.size(); }
void TStringList::Add(std::string text) { AddObject(std::move(text), Variable()); }
void TStringList::AddObject(std::string text, const Variable& object) {
  items_.push_back(std::make_unique<Item>(Item{std::move(text), object}));
}
// An index past the end throws std::out_of_range. The reference stays valid while strings are
// added, since items are allocated one by one, but not after Clear.
const std::string& TStringList::Strings(size_t index) const { return items_.at(index)->text; }
const Variable& TStringList::Objects(size_t index) const { return items_.at(index)->object; }

// ---- TClipboard ----

namespace {

struct FormatTable {
  std::mutex mutex;
  std::vector<std::string> names;  // format number = 0xC000 + index, as registered formats are
};

FormatTable& formats() {
  static FormatTable t;
  return t;
}

constexpr uint32_t kFirstRegisteredFormat = 0xC000;

}  // namespace

const TClassInfo& TClipboard::StaticClass() {
  // The factory is null, so code that creates objects through class information must test create
  // before calling it.
  static const TClassInfo info{"TClipboard", &TPersistent::StaticClass(), nullptr};
  return info;
}

uint32_t TClipboard::RegisterFormat(std::string_view name) {
  FormatTable& t = formats();
  // The lock covers both the search and the append; otherwise two threads could give the same name
  // two numbers.
  std::lock_guard lock(t.mutex);
  for (size_t i = 0; i < t.names.size(); ++i) {
    if (platform::iequals(t.names[i], name))
      return kFirstRegisteredFormat + static_cast<uint32_t>(i);
  }
  // Names are only appended, so a number stays valid. The first name gets 0xC000, the second
  // 0xC001.
  t.names.emplace_back(name);
  return kFirstRegisteredFormat + static_cast<uint32_t>(t.names.size() - 1);
}

std::optional<std::string> TClipboard::FormatName(uint32_t format) {
  FormatTable& t = formats();
  std::lock_guard lock(t.mutex);
  // The lower bound is tested first because the unsigned subtraction would wrap for smaller
  // numbers.
  if (format < kFirstRegisteredFormat || format - kFirstRegisteredFormat >= t.names.size()) {
    return std::nullopt;
  }
  return t.names[format - kFirstRegisteredFormat];
}

void TClipboard::Clear() {
  std::lock_guard lock(mutex_);
  data_.clear();
}

bool TClipboard::HasFormat(uint32_t format) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : data_) {
    if (entry.first == format) return true;
  }
  return false;
}

void TClipboard::SetAsHandle(uint32_t format, std::string bytes) {
  // Clearing and storing under one lock keeps other threads from seeing the clipboard empty in
  // between.
  std::lock_guard lock(mutex_);
  data_.clear();
  data_.emplace_back(format, std::move(bytes));
}

std::optional<std::string> TClipboard::GetAsHandle(uint32_t format) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : data_) {
    // The bytes are copied while the lock is held, so the result is unaffected by a later Clear or
    // SetAsHandle.
    if (entry.first == format) return entry.second;
  }
  return std::nullopt;
}

TClipboard& Clipboard() {
  static TClipboard clipboard;
  return clipboard;
}

}  // namespace nimbrel
