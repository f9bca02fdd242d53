/*
 * Converts between the text form of a component tree and TComponentText objects, in both
 * directions. Reading is recursive descent: parseObject calls itself for nested objects and value
 * for properties, and all parsing methods share one cursor and one line counter, each leaving the
 * cursor just past what it consumed. The first error throws EParserError, so no partial tree comes
 * back. Writing walks the tree and appends to one string, with CRLF line ends and two more spaces
 * per level.
 */
#include "components/talvoComponentText.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "platform/text.h"

namespace nimbrel {

namespace {

// Bounds the recursion of objects and values together. The root is depth 0, so objects may reach
// depth 32; a property there already fails, because its value is read at depth 33.
constexpr int kMaxDepth = 32;

using platform::appendUtf8;

// Decodes one UTF-8 sequence at i; malformed bytes count as their own code (Latin-1).
uint32_t decodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off at the end of the text counts as malformed
  // instead of reading past it.
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  // Starting at 0xC2 keeps out the overlong lead bytes 0xC0 and 0xC1. Bytes C3 A9 give (3 << 6) |
  // 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    const uint32_t cp = ((b0 & 0x1Fu) << 6) | bits(1);
    i += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    const uint32_t cp = ((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
    i += 3;
    return cp;
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    const uint32_t cp = ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    i += 4;
    return cp;
  }
  // Stepping a single byte guarantees progress for the caller's loop and lets the next byte start
  // a sequence of its own.
  ++i;
  return b0;
}

class Parser {
 public:
  // Only a view is kept, so the characters must outlive the parser.
  explicit Parser(std::string_view text) : s_(text) {}

  TComponentText parseRoot() {
    TComponentText obj = parseObject(0);
    skipSpace();
    if (pos_ < s_.size()) fail("text after the object's end");
    return obj;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw EParserError("Line " + std::to_string(line_) + ": " + what);
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // Lines are counted only here, which suffices because no token may contain a newline. Code
      // that moves pos_ back over blanks must restore line_ too.
      if (c == '\n') ++line_;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
        ++pos_;
        continue;
      }
      break;
    }
  }

  // Blanks are consumed even when the answer is false, so afterwards pos_ is at the next token or
  // at the end.
  bool peek(char c) {
    skipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  void expect(char c) {
    if (!peek(c)) fail(std::string("'") + c + "' expected");
    ++pos_;
  }

  static bool identStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
  }
  static bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  }

  std::string ident(bool dotted) {
    skipSpace();
    if (pos_ >= s_.size() || !identStart(s_[pos_])) fail("identifier expected");
    const size_t start = pos_;
    // A dot is taken only when an identifier start follows it, so "Font.Name" is one word while a
    // trailing dot stays unread.
    while (pos_ < s_.size() &&
           (identChar(s_[pos_]) ||
            (dotted && s_[pos_] == '.' && pos_ + 1 < s_.size() && identStart(s_[pos_ + 1]))))
      ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  static bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }

  TComponentText parseObject(int depth) {
    if (depth > kMaxDepth) fail("objects nested too deeply");
    const std::string keyword = ident(false);
    if (!iequal(keyword, "object") && !iequal(keyword, "inherited") && !iequal(keyword, "inline"))
      fail("'object' expected");
    TComponentText obj;
    // Whether this word is a name or a class is known only after looking for the colon: "object A:
    // TB" sets both, "object TB" leaves the name empty.
    std::string first = ident(false);
    if (peek(':')) {
      ++pos_;
      obj.name = std::move(first);
      obj.className = ident(false);
    } else {
      obj.className = std::move(first);
    }
    if (peek('[')) {  // a position index of inherited forms
      ++pos_;
      // The index is parsed for its syntax and then dropped, so it doesn't reach the tree.
      number();
      expect(']');
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) fail("'end' expected");
      // The recursive call reads the keyword itself, so the position before it is kept to return
      // to.
      const size_t save = pos_;
      const int saveLine = line_;
      const std::string word = ident(true);
      // The whole dotted word is compared, in any case: "END" closes the object, while "EndColor"
      // is a property name.
      if (iequal(word, "end")) break;
      if (iequal(word, "object") || iequal(word, "inherited") || iequal(word, "inline")) {
        pos_ = save;
        line_ = saveLine;
        obj.children.push_back(parseObject(depth + 1));
        continue;
      }
      if (!obj.children.empty()) fail("property after a nested object");
      expect('=');
      obj.properties.emplace_back(word, value(depth + 1));
    }
    return obj;
  }

  // The integer paths leave v.kind untouched and so rely on its default being Integer; only the
  // float path sets it.
  TComponentValue number() {
    skipSpace();
    const size_t start = pos_;
    TComponentValue v;
    bool negative = false;
    if (pos_ + 1 < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+') && s_[pos_ + 1] == '$') {
      negative = s_[pos_] == '-';
      ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '$') {
      ++pos_;
      uint64_t x = 0;
      size_t digits = 0;
      while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
        // Sixteen digits fill 64 bits exactly; one more would shift the top digit out.
        if (++digits > 16) fail("number too large");
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_])));
        x = x * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++pos_;
      }
      if (digits == 0) fail("hexadecimal digits expected");
      // Negating while unsigned wraps without signed overflow: -$10 becomes -16. Without a sign,
      // sixteen F digits become -1.
      if (negative) x = 0 - x;
      v.integer = static_cast<int64_t>(x);
      return v;
    }
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
    const size_t digitsStart = pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ == digitsStart) fail("number expected");
    bool isFloat = false;
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
      isFloat = true;
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // Looks ahead with a separate index, so an 'e' without digits after it stays unread and the
      // number ends before it.
      size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '-' || s_[p] == '+')) ++p;
      if (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
        isFloat = true;
        pos_ = p;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      }
    }
    const std::string_view tok = s_.substr(start, pos_ - start);
    if (isFloat) {
      v.kind = TComponentValue::Kind::Float;
      // Floats keep their source spelling, so writing them back involves no rounding.
      v.text = std::string(tok);
      return v;
    }
    std::string_view digitsTok = tok;
    // std::from_chars accepts a leading minus but not a plus.
    if (!digitsTok.empty() && digitsTok[0] == '+') digitsTok.remove_prefix(1);
    const auto r =
        std::from_chars(digitsTok.data(), digitsTok.data() + digitsTok.size(), v.integer);
    if (r.ec != std::errc() || r.ptr != digitsTok.data() + digitsTok.size())
      fail("number too large");
    return v;
  }

  std::string stringValue() {
    std::string out;
    bool any = false;
    skipSpace();
    while (true) {
      if (pos_ < s_.size() && s_[pos_] == '\'') {
        ++pos_;
        while (true) {
          if (pos_ >= s_.size() || s_[pos_] == '\n') fail("unterminated string");
          if (s_[pos_] == '\'') {
            // A doubled quote must be tested before the closing one: 'It''s' yields It's.
            if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\'') {
              out += '\'';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          out += s_[pos_++];
        }
        any = true;
      } else if (pos_ < s_.size() && s_[pos_] == '#') {
        ++pos_;
        uint32_t code = 0;
        size_t digits = 0;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
          // Seven digits stay below 10,000,000, so code can't overflow before the range check.
          if (++digits > 7) fail("character code too large");
          code = code * 10 + static_cast<uint32_t>(s_[pos_] - '0');
          ++pos_;
        }
        if (digits == 0 || code > 0x10FFFF) fail("character code expected");
        appendUtf8(out, code);
        any = true;
      } else {
        // Pieces touch each other; a '+' joins a piece on the next line.
        const size_t save = pos_;
        // Blanks are skipped only to look for a '+'. Without one, position and line both go back
        // to the end of the last piece, or a newline would be counted twice.
        const int saveLine = line_;
        skipSpace();
        if (any && pos_ < s_.size() && s_[pos_] == '+') {
          ++pos_;
          skipSpace();
          if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '#')) fail("string expected");
          continue;
        }
        pos_ = save;
        line_ = saveLine;
        break;
      }
    }
    return out;
  }

  TComponentValue value(int depth) {
    if (depth > kMaxDepth) fail("values nested too deeply");
    skipSpace();
    if (pos_ >= s_.size()) fail("value expected");
    const char c = s_[pos_];
    if (c == '\'' || c == '#') return TComponentValue::Str(stringValue());
    if (c == '-' || c == '+' || c == '$' || std::isdigit(static_cast<unsigned char>(c)))
      return number();
    if (c == '[') {
      ++pos_;
      std::vector<std::string> items;
      // "[]" is an empty set; after a comma another identifier is required.
      if (!peek(']')) {
        items.push_back(ident(false));
        while (peek(',')) {
          ++pos_;
          items.push_back(ident(false));
        }
      }
      expect(']');
      return TComponentValue::SetOf(std::move(items));
    }
    if (c == '(') {
      ++pos_;
      TComponentValue v;
      v.kind = TComponentValue::Kind::List;
      // List items are separated by blanks alone, and "()" gives an empty list.
      while (!peek(')')) {
        if (pos_ >= s_.size()) fail("')' expected");
        v.list.push_back(value(depth + 1));
      }
      ++pos_;
      return v;
    }
    if (identStart(c)) return TComponentValue::Identifier(ident(true));
    fail("value expected");
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

void writeValue(std::string& out, const TComponentValue& v, const std::string& indent) {
  switch (v.kind) {
    case TComponentValue::Kind::Integer:
      // Integers come out in decimal, so one read as $FF is written as 255.
      out += std::to_string(v.integer);
      break;
    case TComponentValue::Kind::Float:
    case TComponentValue::Kind::Ident:
      out += v.text;
      break;
    case TComponentValue::Kind::String:
      out += QuoteComponentString(v.text);
      break;
    case TComponentValue::Kind::Set: {
      out += '[';
      for (size_t i = 0; i < v.set.size(); ++i) {
        if (i) out += ", ";
        out += v.set[i];
      }
      out += ']';
      break;
    }
    case TComponentValue::Kind::List: {
      out += '(';
      for (const TComponentValue& item : v.list) {
        // Each item gets its own line, and the closing parenthesis follows the last one directly.
        out += "\r\n" + indent + "  ";
        writeValue(out, item, indent + "  ");
      }
      out += ')';
      break;
    }
  }
}

void writeObject(std::string& out, const TComponentText& o, const std::string& indent) {
  out += indent + "object ";
  if (!o.name.empty()) out += o.name + ": ";
  out += o.className + "\r\n";
  // Properties go before children because parseObject rejects a property after a nested object.
  for (const auto& [name, value] : o.properties) {
    out += indent + "  " + name + " = ";
    writeValue(out, value, indent + "  ");
    out += "\r\n";
  }
  for (const TComponentText& child : o.children) writeObject(out, child, indent + "  ");
  out += indent + "end\r\n";
}

}  // namespace

std::string QuoteComponentString(std::string_view utf8) {
  std::string out;
  bool inQuote = false;
  size_t i = 0;
  while (i < utf8.size()) {
    const uint32_t cp = decodeUtf8(utf8, i);
    // Only printable ASCII is quoted; other characters become decimal codes, so the output is pure
    // ASCII. "It's" plus a line feed gives 'It''s'#10. A digit after a code is quoted, so it can't
    // run into the code.
    if (cp >= 32 && cp < 127) {
      if (!inQuote) {
        out += '\'';
        inQuote = true;
      }
      if (cp == '\'') out += '\'';
      out += static_cast<char>(cp);
    } else {
      if (inQuote) {
        out += '\'';
        inQuote = false;
      }
      out += '#' + std::to_string(cp);
    }
  }
  if (inQuote) out += '\'';
  // An empty string still needs a token, since the parser demands a value after '='.
  if (out.empty()) out = "''";
  return out;
}

TComponentText ParseComponentText(std::string_view text) { return Parser(text).parseRoot(); }

std::string WriteComponentText(const TComponentText& object) {
  std::string out;
  writeObject(out, object, "");
  return out;
}

}  // namespace nimbrel
