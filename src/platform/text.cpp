#include "platform/text.h"

#include <algorithm>
#include <cstring>

namespace nimbrel::platform {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[pos], advancing pos; malformed input yields U+FFFD and
// consumes one byte.
char32_t decodeUtf8(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

template <typename Fn>
void forEachUtf16(std::u16string_view text, Fn&& fn) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      fn(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      fn(kReplacement);
    } else {
      fn(static_cast<char32_t>(u));
    }
  }
}

}  // namespace

std::string toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachUtf16(text, [&](char32_t c) { appendUtf8(out, c); });
  return out;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = decodeUtf8(text, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string utf16leToUtf8(const uint8_t* bytes, size_t size) {
  // ASCII units straight across; from the first other unit on, through UTF-16.
  const size_t count = size / 2;
  std::string out(count, '\0');
  size_t ascii = 0;
  for (; ascii < count && bytes[2 * ascii + 1] == 0 && bytes[2 * ascii] < 0x80; ++ascii)
    out[ascii] = static_cast<char>(bytes[2 * ascii]);
  if (ascii == count) return out;
  out.resize(ascii);
  std::u16string units(count - ascii, u'\0');
  for (size_t i = ascii; i < count; ++i) {
    units[i - ascii] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  out += toUtf8(units);
  return out;
}

std::string utf8ToUtf16le(std::string_view text) {
  std::u16string units = toUtf16(text);
  std::string out(units.size() * 2, '\0');
  for (size_t i = 0; i < units.size(); ++i) {
    out[2 * i] = static_cast<char>(units[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  return out;
}

namespace {

// Code points of bytes 0x80 to 0x9F in code page 1252; the five unassigned bytes map to the C1
// control of the same number, as Windows maps them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::string toAnsi(std::string_view text, uint32_t /*codePage*/) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = decodeUtf8(text, pos);
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char mapped = '?';
    for (size_t i = 0; i < 32; ++i) {
      if (kCp1252High[i] == c) {
        mapped = static_cast<char>(0x80 + i);
        break;
      }
    }
    out.push_back(mapped);
  }
  return out;
}

std::string fromAnsi(std::string_view bytes, uint32_t /*codePage*/) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      appendUtf8(out, kCp1252High[b - 0x80]);
    } else {
      appendUtf8(out, b);
    }
  }
  return out;
}

char32_t upperCodePoint(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs capital/small, with two shifted runs.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

std::string toUpper(std::string_view text) {
  // ASCII in place; from the first other byte on, code point by code point.
  std::string out(text);
  size_t ascii = 0;
  for (; ascii < out.size(); ++ascii) {
    const auto b = static_cast<unsigned char>(out[ascii]);
    if (b >= 0x80) break;
    if (b >= 'a' && b <= 'z') out[ascii] = static_cast<char>(b - 32);
  }
  if (ascii == out.size()) return out;
  out.resize(ascii);
  for (size_t pos = ascii; pos < text.size();) {
    size_t start = pos;
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b));
      ++pos;
      continue;
    }
    char32_t c = decodeUtf8(text, pos);
    if (c == kReplacement && pos == start + 1) {
      out.push_back(text[start]);  // keep malformed bytes as they are
    } else {
      appendUtf8(out, upperCodePoint(c));
    }
  }
  return out;
}

std::string_view trimText(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  size_t end = text.size();
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return text.substr(begin, end - begin);
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  return out;
}

namespace {

// Compares two UTF-8 texts code point by code point after upper-casing, with an ASCII fast path.
int compareFolded(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      int ua = (ca >= 'a' && ca <= 'z') ? ca - 32 : ca;
      int ub = (cb >= 'a' && cb <= 'z') ? cb - 32 : cb;
      if (ua != ub) return ua < ub ? -1 : 1;
      ++i, ++j;
      continue;
    }
    char32_t pa = upperCodePoint(decodeUtf8(a, i));
    char32_t pb = upperCodePoint(decodeUtf8(b, j));
    if (pa != pb) return pa < pb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    bool ascii = true;
    for (size_t i = 0; i < a.size(); ++i) {
      unsigned char ca = static_cast<unsigned char>(a[i]);
      unsigned char cb = static_cast<unsigned char>(b[i]);
      if (ca >= 0x80 || cb >= 0x80) {
        ascii = false;
        break;
      }
      if (ca != cb && ((ca | 0x20) != (cb | 0x20) || (ca | 0x20) < 'a' || (ca | 0x20) > 'z')) {
        return false;
      }
    }
    if (ascii) return true;
  }
  return compareFolded(a, b) == 0;
}

int icompare(std::string_view a, std::string_view b) { return compareFolded(a, b); }

bool istartsWith(std::string_view text, std::string_view prefix) {
  // ASCII upper-cases to ASCII byte for byte: up to the first other byte, a difference decides,
  // and so does the end of either text while the rest of the prefix is ASCII.
  const size_t n = std::min(text.size(), prefix.size());
  size_t i = 0;
  for (; i < n; ++i) {
    const auto ct = static_cast<unsigned char>(text[i]);
    const auto cp = static_cast<unsigned char>(prefix[i]);
    if (ct >= 0x80 || cp >= 0x80) break;
    if (ct != cp && ((ct | 0x20) != (cp | 0x20) || (ct | 0x20) < 'a' || (ct | 0x20) > 'z')) {
      return false;
    }
  }
  if (i == prefix.size()) return true;
  if (i == text.size() &&
      std::all_of(prefix.begin() + static_cast<std::ptrdiff_t>(i), prefix.end(),
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    return false;
  }
  std::string t = toUpper(text);
  std::string p = toUpper(prefix);
  return p.size() <= t.size() && t.compare(0, p.size(), p) == 0;
}

bool iendsWith(std::string_view text, std::string_view suffix) {
  std::string t = toUpper(text);
  std::string s = toUpper(suffix);
  return s.size() <= t.size() && t.compare(t.size() - s.size(), s.size(), s) == 0;
}

size_t ifind(std::string_view text, std::string_view needle, size_t from) {
  std::string hay = toUpper(text);
  std::string pin = toUpper(needle);
  return hay.find(pin, from);
}

namespace {

// The eight bytes of an all-ASCII word with 'a'..'z' upper-cased (no byte carries into the next:
// each is below 0x80).
uint64_t upperAsciiWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t fromA = w + (0x80 - 'a') * kOnes;      // high bit set for bytes >= 'a'
  const uint64_t pastZ = w + (0x80 - 'z' - 1) * kOnes;  // high bit set for bytes > 'z'
  return w - (((fromA & ~pastZ) & (0x80 * kOnes)) >> 2);
}

// A hash of text eight bytes at a time; with asciiUpper (all-ASCII text) of its upper-cased
// bytes, which gives what the same call gives for the upper-cased text itself.
size_t hashWords(std::string_view text, bool asciiUpper) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ text.size();
  auto mix = [&](uint64_t w) {
    if (asciiUpper) w = upperAsciiWord(w);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    mix(w);
  }
  if (i < text.size()) {
    uint64_t w = 0;
    std::memcpy(&w, text.data() + i, text.size() - i);
    mix(w);
  }
  h *= 0xC4CEB9FE1A85EC53ULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

size_t INameHash::operator()(std::string_view s) const {
  // Of the upper-cased text, so that names iequals finds equal hash alike; plain ASCII (nearly
  // every key and value name) is upper-cased a word at a time on the way.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  if ((high & 0x8080808080808080ULL) == 0) return hashWords(s, true);
  return hashWords(toUpper(s), false);
}
}  // namespace nimbrel::platform
