// Component text: the line format in which forms and themes store their objects and properties
// ("object Name: TClass", "  Prop.Sub = value", "end"), read and written without any toolkit.
// Values are integers, floats, identifiers, strings ('text' with #nnn codes), sets ([a, b]) and
// lists ((v1 v2)). The reader checks every token against the bytes it has and limits nesting.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

//! The reader's error ("Line 3: ..."), raised for text that is no component text.
class EParserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TComponentValue {
  enum class Kind : uint8_t { Integer, Float, Ident, String, Set, List };
  Kind kind = Kind::Integer;
  int64_t integer = 0;
  std::string text;                   // Float: as written; Ident: the name; String: UTF-8
  std::vector<std::string> set;       // Set: the identifiers
  std::vector<TComponentValue> list;  // List: the items

  static TComponentValue Int(int64_t v) {
    TComponentValue x;
    x.integer = v;
    return x;
  }
  static TComponentValue Identifier(std::string name) {
    TComponentValue x;
    x.kind = Kind::Ident;
    x.text = std::move(name);
    return x;
  }
  static TComponentValue Str(std::string s) {
    TComponentValue x;
    x.kind = Kind::String;
    x.text = std::move(s);
    return x;
  }
  static TComponentValue SetOf(std::vector<std::string> items) {
    TComponentValue x;
    x.kind = Kind::Set;
    x.set = std::move(items);
    return x;
  }
};

struct TComponentText {
  std::string name;
  std::string className;
  std::vector<std::pair<std::string, TComponentValue>> properties;
  std::vector<TComponentText> children;
};

//! Reads one object; raises EParserError for anything else (trailing text included).
TComponentText ParseComponentText(std::string_view text);
//! Writes the object in the same format, nested by two spaces, lines ended by CR LF.
std::string WriteComponentText(const TComponentText& object);
//! A string value as component text writes it: quoted runs and #nnn codes.
std::string QuoteComponentString(std::string_view utf8);

}  // namespace nimbrel
