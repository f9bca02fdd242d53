// The data of the value types programs read and write most: texts (REG_SZ, REG_EXPAND_SZ),
// lists of texts (REG_MULTI_SZ) and DWORDs, between RegValue's bytes and their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_types.h"

namespace nimbrel::platform {

//! The UTF-8 text of a value's UTF-16LE bytes, its trailing nulls dropped (any type).
std::string regValueText(const RegValue& value);
//! The strings of a multi-string value, up to the empty string that ends the list.
std::vector<std::string> regValueStrings(const RegValue& value);
//! The number of a REG_DWORD of four bytes; nullopt for anything else.
std::optional<uint32_t> regValueDword(const RegValue& value);

//! A text value (REG_SZ or REG_EXPAND_SZ): UTF-16LE with its terminating null.
RegValue regTextValue(std::string_view text, uint32_t type = regtype::Sz);
//! A REG_MULTI_SZ of the strings (empty ones left out: they would end the list), then one more
//! null.
RegValue regStringsValue(const std::vector<std::string>& strings);
RegValue regDwordValue(uint32_t number);

}  // namespace nimbrel::platform
