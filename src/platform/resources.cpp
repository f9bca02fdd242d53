/*
 * Keeps one list, shared by the whole program, of pointers to resource tables. Tables are
 * registered first and then searched in registration order, so the earliest match wins. Just the
 * pointer is kept, so a registered table must outlive its last lookup.
 */
#include "platform/resources.h"

#include <mutex>

#include "platform/text.h"

namespace nimbrel::platform {

std::optional<std::string_view> ResourceTable::find(std::string_view type,
                                                    std::string_view name) const {
  for (const auto& e : entries_) {
    if (iequals(e.type, type) && iequals(e.name, name)) return e.bytes;
  }
  return std::nullopt;
}

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const ResourceTable*> tables;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void registerProgramResources(const ResourceTable& table) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto* t : r.tables) {
    // Registering a table twice leaves it at its first place.
    if (t == &table) return;
  }
  r.tables.push_back(&table);
}

std::optional<std::string_view> findProgramResource(std::string_view type, std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto* t : r.tables) {
    // The lock covers the search as well as the list.
    if (auto found = t->find(type, name)) return found;
  }
  return std::nullopt;
}

std::vector<const ResourceTable*> programResourceTables() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.tables;
}

}  // namespace nimbrel::platform
