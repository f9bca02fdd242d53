/*
 * Reads and writes the text form of registry keys. On the way in, the bytes are decoded, split
 * into lines and parsed into a list of keys with their values, and that list is then applied to a
 * store in file order. On the way out, a key and everything below it is written depth first, with
 * hex used for data the plain forms cannot carry. The two directions share their escapes, line
 * continuations and byte order, so a change to one side needs the same change on the other.
 */
#include "platform/registry/reg_text.h"

#include <cstdio>

#include "platform/text.h"

namespace nimbrel::platform {

namespace {

// The lines and the place reached, for error messages. lineNo counts from 1, and for a value
// continued over several lines it is that of the first.
struct Parser {
  std::vector<std::string> lines;
  size_t lineNo = 0;
  std::string* error = nullptr;

  bool fail(const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  }
};

// A leading FF FE means UTF-16LE and is converted to UTF-8 without the mark. A UTF-8 mark is
// dropped, since the header line is compared exactly and would not match with it. Anything else is
// taken as it is.
std::string decodeText(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE)
    return utf16leToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xEF &&
      static_cast<uint8_t>(bytes[1]) == 0xBB && static_cast<uint8_t>(bytes[2]) == 0xBF)
    bytes.remove_prefix(3);
  return std::string(bytes);
}

// -1 marks a character that is no hex digit; callers test for it before they add the digit.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool readQuoted(std::string_view s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    // After a backslash, n, r and 0 stand for line feed, carriage return and NUL, and any other
    // character for itself, which covers \" and \\. A backslash that ends the text has nothing to
    // escape and is kept.
    if (c == '\\' && pos < s.size()) {
      char n = s[pos++];
      if (n == 'n')
        out += '\n';
      else if (n == 'r')
        out += '\r';
      else if (n == '0')
        out += '\0';
      else
        out += n;
      continue;
    }
    out += c;
  }
  // The text ended before a closing quote.
  return false;
}

// Bytes of one or two hex digits parted by commas, with blanks allowed around them: "0a, f" gives
// 0A 0F. Blank text is valid and means empty data.
bool parseHexBytes(std::string_view s, std::string& out) {
  out.clear();
  s = trimBlanks(s);
  if (s.empty()) return true;
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] != ',') ++pos;
    std::string_view byte = trimBlanks(s.substr(start, pos - start));
    // An empty piece, as between the commas of "1,,2", is refused here.
    if (byte.empty() || byte.size() > 2) return false;
    int v = 0;
    for (char c : byte) {
      int d = hexDigit(c);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
    if (pos < s.size()) {
      ++pos;  // the comma
      // A comma promises another byte, so one at the very end is an error.
      if (pos == s.size()) return false;
    }
  }
  return true;
}

// String values are stored as UTF-16LE with a two-byte terminator: "AB" becomes 41 00 42 00 00 00.
std::string stringData(std::string_view text) { return utf8ToUtf16le(text) + std::string(2, '\0'); }

// Tells the forms apart by how the text after '=' starts: a lone - deletes the value, a quote
// opens a string, then come dword:, hex: and hex(type):. False means none of them fits or the data
// is malformed.
bool parseData(std::string_view s, RegTextValue& v) {
  s = trimBlanks(s);
  if (s == "-") {
    v.remove = true;
    return true;
  }
  if (!s.empty() && s.front() == '"') {
    size_t pos = 0;
    std::string text;
    // Nothing but blanks may follow the closing quote.
    if (!readQuoted(s, pos, text) || !trimBlanks(s.substr(pos)).empty()) return false;
    v.value = {regtype::Sz, stringData(text)};
    return true;
  }
  if (istartsWith(s, "dword:")) {
    std::string_view digits = trimBlanks(s.substr(6));
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t n = 0;
    for (char c : digits) {
      int d = hexDigit(c);
      if (d < 0) return false;
      n = n * 16 + static_cast<uint32_t>(d);
    }
    std::string data(4, '\0');
    // Lowest byte first, as the registry stores it: dword:00000102 becomes 02 01 00 00.
    for (size_t i = 0; i < 4; ++i) data[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    v.value = {regtype::Dword, data};
    return true;
  }
  if (istartsWith(s, "hex:")) {
    v.value.type = regtype::Binary;
    return parseHexBytes(s.substr(4), v.value.data);
  }
  if (istartsWith(s, "hex(")) {
    size_t close = s.find(')');
    // "hex(" takes positions 0 to 3, so a bracket at 4 leaves no type digits and one at 12 leaves
    // eight, the most a 32-bit type needs. For "hex(7):" close is 5, and the bytes start at 7.
    if (close == std::string_view::npos || close == 4 || close > 12 || close + 1 >= s.size() ||
        s[close + 1] != ':')
      return false;
    uint64_t type = 0;
    for (char c : s.substr(4, close - 4)) {
      int d = hexDigit(c);
      if (d < 0) return false;
      type = type * 16 + static_cast<uint64_t>(d);
    }
    if (type > 0xFFFFFFFFu) return false;
    v.value.type = static_cast<uint32_t>(type);
    return parseHexBytes(s.substr(close + 2), v.value.data);
  }
  return false;
}

// Sets rest to the path below prefix, empty when the two are equal. The backslash test makes the
// match end on a whole name: HKEY_USERS2 is not under HKEY_USERS.
bool underPrefix(std::string_view path, std::string_view prefix, std::string& rest) {
  if (iequals(path, prefix)) {
    rest.clear();
    return true;
  }
  if (path.size() > prefix.size() && path[prefix.size()] == '\\' && istartsWith(path, prefix)) {
    rest = std::string(path.substr(prefix.size() + 1));
    return true;
  }
  return false;
}

void appendHex(std::string& out, std::string_view head, std::string_view data) {
  out += head;
  size_t col = head.size();
  for (size_t i = 0; i < data.size(); ++i) {
    char b[4];
    // Without the step through uint8_t, a byte above 7F would be sign-extended where char is
    // signed, and print as more than two digits.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(static_cast<uint8_t>(data[i])));
    out += b;
    col += 2;
    if (i + 1 < data.size()) {
      out += ',';
      ++col;
      // Breaks come only after a comma, so no byte is split. With an 8-character head the first
      // line takes 23 bytes (8 + 23 * 3 = 77), and a continued line, starting at column 2, takes
      // 25. parseRegText drops the backslash and the indent again.
      if (col > 76) {
        out += "\\\r\n  ";
        col = 2;
      }
    }
  }
  out += "\r\n";
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  // The escapes readQuoted understands, so that line breaks and NULs in a name read back.
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      // Quotes and backslashes get a backslash before them: C:\a is written as "C:\\a".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

// path is where the key lies in the store and display is what stands in the brackets; both grow by
// the same name at each level. A key comes before its subkeys.
void exportKey(RegistryStore& store, const std::string& path, const std::string& display,
               std::string& out) {
  out += "[" + display + "]\r\n";
  std::vector<std::string> names;
  if (store.valueNames(path, names) == regerr::Success) {
    for (const std::string& name : names) {
      RegValue v;
      if (store.getValue(path, name, v) != regerr::Success) continue;
      // The value with the empty name is the key's default value, written as @ without quotes.
      std::string head = name.empty() ? "@=" : quote(name) + "=";
      bool plain = false;
      // Quoted text carries no terminator, so only data of even length that ends in a UTF-16 NUL
      // may take this form; the reader adds the terminator back.
      if (v.type == regtype::Sz && v.data.size() >= 2 && v.data.size() % 2 == 0 &&
          v.data[v.data.size() - 1] == 0 && v.data[v.data.size() - 2] == 0) {
        std::string text =
            utf16leToUtf8(reinterpret_cast<const uint8_t*>(v.data.data()), v.data.size() - 2);
        // A NUL inside the string, or a conversion that does not come back to the same length,
        // sends the value to the hex form below, which keeps the exact bytes.
        plain =
            text.find('\0') == std::string::npos && utf8ToUtf16le(text).size() + 2 == v.data.size();
        if (plain) out += head + quote(text) + "\r\n";
      } else if (v.type == regtype::Dword && v.data.size() == 4) {
        uint32_t n = 0;
        for (size_t i = 0; i < 4; ++i)
          n |= static_cast<uint32_t>(static_cast<uint8_t>(v.data[i])) << (8 * i);
        char b[16];
        std::snprintf(b, sizeof b, "dword:%08x", n);
        out += head + b + "\r\n";
        plain = true;
      }
      if (plain) continue;
      if (v.type == regtype::Binary) {
        appendHex(out, head + "hex:", v.data);
      } else {
        // The type goes into the brackets in hex, as parseData reads it. Strings and dwords that
        // failed the tests above come here too, so a dword that is not four bytes long keeps both
        // type and data.
        char t[24];
        std::snprintf(t, sizeof t, "hex(%x):", v.type);
        appendHex(out, head + t, v.data);
      }
    }
  }
  out += "\r\n";
  std::vector<std::string> subkeys;
  if (store.subKeyNames(path, subkeys) != regerr::Success) return;
  for (const std::string& sub : subkeys)
    exportKey(store, joinKeyPath(path, sub), display + "\\" + sub, out);
}

}  // namespace

// Only the first name is replaced, without regard to case: hklm\Soft becomes
// HKEY_LOCAL_MACHINE\Soft. A path that starts with anything else comes back unchanged.
std::string expandRootName(std::string_view keyPath) {
  static const std::pair<const char*, const char*> shortNames[] = {{"HKLM", "HKEY_LOCAL_MACHINE"},
                                                                   {"HKCU", "HKEY_CURRENT_USER"},
                                                                   {"HKCR", "HKEY_CLASSES_ROOT"},
                                                                   {"HKU", "HKEY_USERS"},
                                                                   {"HKCC", "HKEY_CURRENT_CONFIG"}};
  size_t end = keyPath.find('\\');
  std::string_view first = keyPath.substr(0, end);
  for (const auto& [s, l] : shortNames)
    if (iequals(first, s))
      return std::string(l) + std::string(end == std::string_view::npos ? "" : keyPath.substr(end));
  return std::string(keyPath);
}

// Gives the keys in file order, or nullopt at the first malformed line, with the reason in error
// when the caller passed one.
std::optional<std::vector<RegTextKey>> parseRegText(std::string_view bytes, std::string* error) {
  std::string text = decodeText(bytes);
  Parser p;
  p.error = error;
  // Split into lines (CR LF, LF or CR).
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      p.lines.push_back(cur);
      cur.clear();
      // CR LF is one line end; counting it twice would put the line numbers of messages out.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // The last line may lack a line end.
  if (!cur.empty()) p.lines.push_back(cur);

  std::vector<RegTextKey> keys;
  bool header = false;
  for (size_t i = 0; i < p.lines.size(); ++i) {
    p.lineNo = i + 1;
    std::string_view line = trimBlanks(p.lines[i]);
    // Blank lines and comments are skipped before the header as well.
    if (line.empty() || line.front() == ';') continue;
    if (!header) {
      if (line != "Windows Registry Editor Version 5.00" && line != "REGEDIT4") {
        p.fail("not registry editor text");
        return std::nullopt;
      }
      header = true;
      continue;
    }
    if (line.front() == '[') {
      // The last bracket closes the name, so a key name may itself contain ].
      size_t close = line.rfind(']');
      if (close == std::string_view::npos || close < 1) {
        p.fail("unclosed key name");
        return std::nullopt;
      }
      RegTextKey key;
      std::string_view name = line.substr(1, close - 1);
      if (!name.empty() && name.front() == '-') {
        key.remove = true;
        name.remove_prefix(1);
      }
      key.path = expandRootName(trimBlanks(name));
      while (!key.path.empty() && key.path.back() == '\\') key.path.pop_back();
      if (key.path.empty()) {
        p.fail("empty key name");
        return std::nullopt;
      }
      keys.push_back(std::move(key));
      continue;
    }
    // A value line, perhaps continued by trailing backslashes.
    std::string full(line);
    // Moving i on here keeps the joined lines from being read again as lines of their own. A
    // string that ends in a backslash is not mistaken for a continuation, as its line ends with
    // the closing quote.
    while (!full.empty() && full.back() == '\\' && i + 1 < p.lines.size()) {
      full.pop_back();
      full += trimBlanks(p.lines[++i]);
    }
    // A value needs a key above it that is being created; under a [-key] line there is nothing to
    // hold it.
    if (keys.empty() || keys.back().remove) {
      p.fail("value outside a key");
      return std::nullopt;
    }
    RegTextValue v;
    size_t pos = 0;
    // For @ the name stays empty, which is the key's default value.
    if (full.front() == '@') {
      pos = 1;
    } else if (!readQuoted(full, pos, v.name)) {
      p.fail("malformed value name");
      return std::nullopt;
    }
    while (pos < full.size() && (full[pos] == ' ' || full[pos] == '\t')) ++pos;
    if (pos >= full.size() || full[pos] != '=') {
      p.fail("missing '='");
      return std::nullopt;
    }
    if (!parseData(std::string_view(full).substr(pos + 1), v)) {
      p.fail("malformed value data");
      return std::nullopt;
    }
    keys.back().values.push_back(std::move(v));
  }
  // Reached when the text holds nothing but blank lines and comments, or nothing at all.
  if (!header) {
    p.lineNo = p.lines.size();
    p.fail("not registry editor text");
    return std::nullopt;
  }
  return keys;
}

// Subkeys go first, because a store may refuse to delete a key that still has some. The names are
// a copy, so deleting does not disturb the loop, and a subkey already gone is no error.
long deleteKeyTree(RegistryStore& store, std::string_view path) {
  std::vector<std::string> subkeys;
  long status = store.subKeyNames(path, subkeys);
  if (status != regerr::Success) return status;
  for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it) {
    status = deleteKeyTree(store, joinKeyPath(path, *it));
    if (status != regerr::Success && status != regerr::FileNotFound) return status;
  }
  return store.deleteKey(path);
}

// Works through the keys in order and stops at the first failure; what was applied before it stays
// in the store. rootPrefix is the registry path that the store's root stands for, in long or short
// form.
long applyRegText(const std::vector<RegTextKey>& keys, RegistryStore& store,
                  std::string_view rootPrefix) {
  std::string prefix = expandRootName(rootPrefix);
  for (const RegTextKey& key : keys) {
    std::string rest;
    if (!underPrefix(key.path, prefix, rest)) return regerr::InvalidParameter;
    if (key.remove) {
      long s = deleteKeyTree(store, rest);
      // Deleting what is not there counts as done, for keys here and for values below, so the same
      // text can be applied twice.
      if (s != regerr::Success && s != regerr::FileNotFound) return s;
      continue;
    }
    long s = store.createKey(rest);
    if (s != regerr::Success) return s;
    for (const RegTextValue& v : key.values) {
      s = v.remove ? store.deleteValue(rest, v.name) : store.setValue(rest, v.name, v.value);
      if (s != regerr::Success && !(v.remove && s == regerr::FileNotFound)) return s;
    }
  }
  return regerr::Success;
}

long loadRegText(std::string_view text, RegistryStore& store, std::string_view rootPrefix,
                 std::string* error) {
  auto keys = parseRegText(text, error);
  // The whole text is parsed before the store is touched, so malformed text changes nothing. error
  // is filled for parse errors only; a failure while applying shows in the status alone.
  if (!keys) return regerr::InvalidParameter;
  return applyRegText(*keys, store, rootPrefix);
}

// displayPrefix names the store's root in the output: with HKEY_LOCAL_MACHINE and the store path
// Soft, the first key line is [HKEY_LOCAL_MACHINE\Soft]. The result has no byte order mark, and
// decodeText takes it as it is.
std::string exportRegText(RegistryStore& store, std::string_view storePath,
                          std::string_view displayPrefix) {
  std::string out = "Windows Registry Editor Version 5.00\r\n\r\n";
  std::string display(displayPrefix);
  if (!storePath.empty()) display += "\\" + std::string(storePath);
  exportKey(store, std::string(storePath), display, out);
  return out;
}

}  // namespace nimbrel::platform
