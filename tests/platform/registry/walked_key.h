// A key opened the way a walk of the registry opens it: each name from the handle of the key
// above it, so that its handle holds the cells of the keys above it.
#pragma once

#include <string_view>

#include "platform/registry/registry.h"

namespace nimbrel::test {

//! The handle of root\path opened name by name with sam; empty when a key on the way is missing.
inline platform::RegKeyHandle WalkedKey(platform::HKEY root, std::string_view path, uint32_t sam) {
  platform::RegKeyHandle at;
  platform::HKEY from = root;
  for (std::string_view name : platform::splitKeyPath(path)) {
    platform::RegKeyHandle next;
    if (platform::regOpenKey(from, name, 0, sam, next.put()) != platform::regerr::Success)
      return {};
    at = std::move(next);
    from = at.get();
  }
  return at;
}

}  // namespace nimbrel::test
