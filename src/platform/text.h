// Text in the program is UTF-8 in std::string. Windows data on disk (hive values, shell links,
// PE resources) is UTF-16LE; these helpers convert at those boundaries and compare names the way
// Windows does (case-insensitively, case kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::platform {

//! Appends the UTF-8 form of code point c.
void appendUtf8(std::string& out, char32_t c);
//! How many bytes the UTF-8 form of code point c takes.
constexpr size_t utf8EncodedLength(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}
//! UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view text);
//! UTF-8 to UTF-16 code units; malformed bytes become U+FFFD.
std::u16string toUtf16(std::string_view text);
//! UTF-16LE bytes (an odd last byte is dropped) to UTF-8.
std::string utf16leToUtf8(const uint8_t* bytes, size_t size);
//! UTF-8 to UTF-16LE bytes, without a terminating null.
std::string utf8ToUtf16le(std::string_view text);

//! UTF-8 text to bytes of a Windows ANSI code page; characters outside the code page become "?"
//! as Windows' default character. Code page 1252 (Western) is built in; other code pages are
//! treated as 1252.
std::string toAnsi(std::string_view text, uint32_t codePage = 1252);
//! Bytes of a Windows ANSI code page to UTF-8.
std::string fromAnsi(std::string_view bytes, uint32_t codePage = 1252);

//! Upper case of one code point as Windows' simple case mapping gives it for names (ASCII,
//! Latin-1, Latin Extended-A, Greek and Cyrillic); other code points are returned unchanged.
char32_t upperCodePoint(char32_t c);
//! Upper-cased copy of a UTF-8 text under upperCodePoint.
std::string toUpper(std::string_view text);
//! Lower-cased copy (ASCII letters only, as Delphi's LowerCase).
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

//! The text without the characters up to and including the blank (control characters and
//! blanks) at either end, as Delphi's Trim.
std::string_view trimText(std::string_view text);
//! The text without blanks and tabs at either end (line ends and other control characters stay).
std::string_view trimBlanks(std::string_view text);

//! Case-insensitive equality and ordering of names, as Windows compares registry and file names.
bool iequals(std::string_view a, std::string_view b);
int icompare(std::string_view a, std::string_view b);
bool istartsWith(std::string_view text, std::string_view prefix);
bool iendsWith(std::string_view text, std::string_view suffix);
//! Position of needle in text, compared case-insensitively; npos when absent.
size_t ifind(std::string_view text, std::string_view needle, size_t from = 0);

//! Hash and equality functors for unordered containers keyed by names.
struct INameHash {
  size_t operator()(std::string_view s) const;
};
struct INameEqual {
  bool operator()(std::string_view a, std::string_view b) const { return iequals(a, b); }
};
struct INameLess {
  bool operator()(std::string_view a, std::string_view b) const { return icompare(a, b) < 0; }
};

}  // namespace nimbrel::platform
