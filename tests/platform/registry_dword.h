// A REG_DWORD of the current machine's registry, as the suites check what a change left.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/registry/registry.h"

namespace nimbrel::test {

//! A REG_DWORD of the current machine (64-bit view); nullopt when missing or not a DWORD.
inline std::optional<uint32_t> RegistryDword(platform::HKEY root, std::string_view key,
                                             std::string_view name) {
  platform::RegKeyHandle handle;
  if (platform::regOpenKey(root, key, 0,
                           platform::keyaccess::QueryValue | platform::keyaccess::Wow64_64Key,
                           handle.put()) != platform::regerr::Success) {
    return std::nullopt;
  }
  platform::RegValue v;
  if (platform::regQueryValue(handle.get(), name, v) != platform::regerr::Success ||
      v.type != platform::regtype::Dword || v.data.size() != 4) {
    return std::nullopt;
  }
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i)
    n |= static_cast<uint32_t>(static_cast<uint8_t>(v.data[i])) << (8 * i);
  return n;
}

}  // namespace nimbrel::test
