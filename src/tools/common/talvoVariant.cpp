/*
 * Turns a variant into text or a 64-bit integer by branching on the alternative it holds; Null
 * gives empty text or 0.
 */
#include "tools/common/talvoVariant.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace nimbrel {

std::string VarToStr(const TtalvoVariant& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      std::ostringstream s;
      // The classic locale keeps the decimal point a dot whatever the global locale is. The
      // stream's default of six significant digits applies, so 1234567.0 gives 1.23457e+06.
      s.imbue(std::locale::classic());
      s << d;
      return s.str();
    }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

int64_t VarToInt(const TtalvoVariant& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? -1 : 0;
  if (const auto* d = std::get_if<double>(&v)) {
    // NaN and the infinities have no integer value. Halves round away from zero: 2.5 gives 3 and
    // -2.5 gives -3.
    if (!std::isfinite(*d)) throw std::invalid_argument("Invalid variant type conversion");
    return static_cast<int64_t>(std::llround(*d));
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    int64_t out = 0;
    std::string_view text = *s;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // std::from_chars takes a minus sign but no plus, so " +42 " needs this to read as 42.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
      throw std::invalid_argument("'" + *s + "' is not a valid integer value");
    }
    return out;
  }
  return 0;
}

}  // namespace nimbrel
