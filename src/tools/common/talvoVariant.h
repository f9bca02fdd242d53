// The variant values of the result model: hosted-control values, statistics properties by name
// and the fields of stored result tables. Empty (std::monostate) stands for Null / Unassigned.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace nimbrel {

using TtalvoVariant = std::variant<std::monostate, bool, int64_t, double, std::string>;

inline bool VarIsNull(const TtalvoVariant& v) { return std::holds_alternative<std::monostate>(v); }
//! The value as text: booleans as "True"/"False", numbers in decimal, Null as "".
std::string VarToStr(const TtalvoVariant& v);
//! The value as an integer: numbers converted, text parsed as decimal (std::invalid_argument
//! when it is not a number), booleans 0/1 (true reads as -1 as the platform's variants do).
int64_t VarToInt(const TtalvoVariant& v);

}  // namespace nimbrel
