/*
 * Answers registry calls from a tree of nodes in memory. A call that names a key walks from the
 * root one path component at a time, comparing names without regard to case, and works on the node
 * it reaches. Changes to keys and values stamp the touched key's last-write time. Security and
 * volatile marks are held apart from the nodes, under the key's path, so deleting a key has to
 * tell that table too.
 */
#include "platform/registry/memory_store.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"

namespace nimbrel::platform {

// FILETIME counts 100 ns steps from 1601, the system clock from 1970: the nanoseconds are divided
// by 100 and the distance between the two epochs is added. One second is 10,000,000 steps.
uint64_t currentFileTime() {
  using namespace std::chrono;
  auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<uint64_t>(since / 100) + 116444736000000000ULL;
}

namespace {
// Key information gives name lengths in UTF-16, while the tree holds names as byte strings, so
// each name is converted just to be measured.
uint32_t utf16Length(std::string_view text) { return static_cast<uint32_t>(toUtf16(text).size()); }
}  // namespace

MemoryRegistryStore::MemoryRegistryStore(std::string rootName) {
  root_.name = std::move(rootName);
  root_.lastWrite = currentFileTime();
}

// A path without components gives the root. The pointer stays good while other keys come and go,
// because parents own their children through unique_ptr; it dies with its own key.
MemoryRegistryStore::Node* MemoryRegistryStore::find(std::string_view path) {
  Node* node = &root_;
  for (std::string_view part : splitKeyPath(path)) {
    Node* next = nullptr;
    for (auto& c : node->children)
      if (iequals(c->name, part)) {
        next = c.get();
        break;
      }
    if (!next) return nullptr;
    node = next;
  }
  return node;
}

long MemoryRegistryStore::keyExists(std::string_view path) {
  return find(path) ? regerr::Success : regerr::FileNotFound;
}

long MemoryRegistryStore::keyName(std::string_view path, std::string& name) {
  Node* n = find(path);
  if (!n) return regerr::FileNotFound;
  name = n->name;
  return regerr::Success;
}

long MemoryRegistryStore::keyInfo(std::string_view path, RegKeyInfo& info) {
  Node* n = find(path);
  if (!n) return regerr::FileNotFound;
  info = {};
  info.subKeys = static_cast<uint32_t>(n->children.size());
  info.values = static_cast<uint32_t>(n->values.size());
  // Name lengths are of the UTF-16 form, without a terminator; the value length below is in bytes.
  // The maxima grow from what info holds, which is why it is reset first.
  for (auto& c : n->children) info.maxSubKeyLen = std::max(info.maxSubKeyLen, utf16Length(c->name));
  for (auto& [vn, v] : n->values) {
    info.maxValueNameLen = std::max(info.maxValueNameLen, utf16Length(vn));
    info.maxValueLen = std::max(info.maxValueLen, static_cast<uint32_t>(v.data.size()));
  }
  info.lastWriteTime = n->lastWrite;
  return regerr::Success;
}

long MemoryRegistryStore::subKeyNames(std::string_view path, std::vector<std::string>& names) {
  Node* n = find(path);
  if (!n) return regerr::FileNotFound;
  names.clear();
  for (auto& c : n->children) names.push_back(c->name);
  return regerr::Success;
}

long MemoryRegistryStore::valueNames(std::string_view path, std::vector<std::string>& names) {
  Node* n = find(path);
  if (!n) return regerr::FileNotFound;
  names.clear();
  for (auto& [vn, v] : n->values) names.push_back(vn);
  return regerr::Success;
}

// When key or value is missing, value is left as the caller passed it.
long MemoryRegistryStore::getValue(std::string_view path, std::string_view name, RegValue& value) {
  Node* n = find(path);
  if (!n) return regerr::FileNotFound;
  for (auto& [vn, v] : n->values)
    if (iequals(vn, name)) {
      value = v;
      return regerr::Success;
    }
  return regerr::FileNotFound;
}

// Makes every missing level of the path, not just the last. Once one level has been made, created
// is true; it stays false when the whole path was there already. Names are checked level by level,
// so a bad one ends the walk with the levels before it in place.
long MemoryRegistryStore::createKey(std::string_view path, bool* created) {
  if (created) *created = false;
  Node* node = &root_;
  for (std::string_view part : splitKeyPath(path)) {
    if (!validKeyName(part)) return regerr::InvalidParameter;
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const auto& c) { return iequals(c->name, part); });
    if (it != node->children.end()) {
      node = it->get();
      continue;
    }
    auto child = std::make_unique<Node>();
    child->name = std::string(part);
    child->lastWrite = currentFileTime();
    std::string upper = toUpper(part);
    // The new key goes before the first sibling whose upper-cased name is greater, which keeps the
    // children sorted: "Beta" put among "Alpha" and "gamma" lands between them, as "GAMMA" >
    // "BETA".
    auto pos = std::find_if(node->children.begin(), node->children.end(),
                            [&](const auto& c) { return toUpper(c->name) > upper; });
    // Parent and child get the same time. This has to read child before the next line moves it
    // into the list.
    node->lastWrite = child->lastWrite;
    node = node->children.insert(pos, std::move(child))->get();
    if (created) *created = true;
  }
  return regerr::Success;
}

long MemoryRegistryStore::setValue(std::string_view path, std::string_view name,
                                   const RegValue& value) {
  Node* n = find(path);
  if (!n) return regerr::FileNotFound;
  n->lastWrite = currentFileTime();
  // A value that exists keeps its place and the spelling of its name; only type and data are
  // replaced. A new one goes to the end.
  for (auto& [vn, v] : n->values)
    if (iequals(vn, name)) {
      v = value;
      return regerr::Success;
    }
  n->values.emplace_back(std::string(name), value);
  return regerr::Success;
}

long MemoryRegistryStore::deleteValue(std::string_view path, std::string_view name) {
  Node* n = find(path);
  if (!n) return regerr::FileNotFound;
  auto it = std::find_if(n->values.begin(), n->values.end(),
                         [&](const auto& p) { return iequals(p.first, name); });
  if (it == n->values.end()) return regerr::FileNotFound;
  n->values.erase(it);
  // Reached only when a value was really removed, so a failed delete leaves the time alone.
  n->lastWrite = currentFileTime();
  return regerr::Success;
}

long MemoryRegistryStore::deleteKey(std::string_view path) {
  // The root has no parent to be erased from, so it is refused before the parent is looked up.
  if (splitKeyPath(path).empty()) return regerr::AccessDenied;
  Node* parent = find(parentKeyPath(path));
  if (!parent) return regerr::FileNotFound;
  std::string_view name = lastKeyName(path);
  auto it = std::find_if(parent->children.begin(), parent->children.end(),
                         [&](const auto& c) { return iequals(c->name, name); });
  if (it == parent->children.end()) return regerr::FileNotFound;
  // Only a leaf can be deleted; a caller removing a whole tree works from the bottom up, as
  // deleteKeyTree does.
  if (!(*it)->children.empty()) return regerr::AccessDenied;
  parent->children.erase(it);
  parent->lastWrite = currentFileTime();
  meta_.keyDeleted(path);
  return regerr::Success;
}

std::optional<RegKeySecurity> MemoryRegistryStore::explicitSecurity(std::string_view path) {
  return meta_.security(path);
}

long MemoryRegistryStore::setSecurity(std::string_view path, const RegKeySecurity& security) {
  if (!find(path)) return regerr::FileNotFound;
  meta_.setSecurity(path, security);
  return regerr::Success;
}

bool MemoryRegistryStore::hasExplicitSecurity() { return !meta_.empty(); }

bool MemoryRegistryStore::isVolatile(std::string_view path) { return meta_.isVolatile(path); }

long MemoryRegistryStore::setVolatile(std::string_view path) {
  // The marks table does not know which keys exist, so the tree is asked first.
  if (!find(path)) return regerr::FileNotFound;
  meta_.setVolatile(path);
  return regerr::Success;
}

}  // namespace nimbrel::platform
