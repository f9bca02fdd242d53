/*
 * Exercises the text helpers: conversion between UTF-8, UTF-16 and code page 1252, comparison and
 * search of names without regard to case, and trimming. Conversions run on fixed samples, partly
 * as round trips and partly against exact bytes. Comparison runs over tables of pairs that put
 * equality, ordering and hashing side by side, since the three have to agree. The tests share no
 * state and need no order.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace nimbrel::platform {
namespace {

TEST(Text, Utf16RoundTripKeepsEveryPlane) {
  // The last sample is U+1F600, above U+FFFF, so UTF-16 needs the surrogate pair D83D DE00 for it.
  const std::string samples[] = {"", "abc", "Grüße", "Привет", "日本語", "\xF0\x9F\x98\x80"};
  for (const auto& s : samples) {
    EXPECT_EQ(toUtf8(toUtf16(s)), s);
    std::string le = utf8ToUtf16le(s);
    EXPECT_EQ(utf16leToUtf8(reinterpret_cast<const uint8_t*>(le.data()), le.size()), s);
  }
}

TEST(Text, MalformedInputBecomesReplacementCharacter) {
  EXPECT_EQ(toUtf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
  EXPECT_EQ(toUtf8(std::u16string{0xD800}), "\xEF\xBF\xBD");
  // Three bytes hold one whole UTF-16 unit and half of the next; the half is dropped, not
  // replaced.
  const uint8_t odd[] = {'A', 0, 'B'};
  EXPECT_EQ(utf16leToUtf8(odd, 3), "A");
}

TEST(Text, AnsiCodePageRoundTripAndDefaultCharacter) {
  EXPECT_EQ(toAnsi("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 \x80");
  // 0x81 has no character in code page 1252 and comes back as U+0081, the bytes C2 81.
  EXPECT_EQ(fromAnsi("caf\xE9 \x80\x81"), "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81");
  EXPECT_EQ(toAnsi("\xD0\x96x"), "?x");  // Cyrillic is outside code page 1252
}

TEST(Text, NamesCompareWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"Software", "SOFTWARE", true},
               {"grüße", "GRÜSSE", false},
               {"ÄÖÜ", "äöü", true},
               {"Ключ", "КЛЮЧ", true},
               {"a[", "A{", false},
               {"", "", true},
               // past one word of eight bytes, letters next to the signs around them
               {"HKEY_LOCAL_MACHINE\\Software\\Classes\\az@[`{",
                "hkey_local_machine\\SOFTWARE\\classes\\AZ@[`{", true},
               {"Ärger-Ключ-Classes-Software", "äRGER-ключ-classes-SOFTWARE", true}};
  // '[' and '{' (0x5B and 0x7B) differ in the same bit as 'A' and 'a', so folding by that bit
  // alone would match "a[" with "A{".
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(icompare(c.a, c.b) == 0, c.equal);
    if (c.equal) {
      // Names that compare equal must hash equal, or a hashed container would miss them.
      EXPECT_EQ(INameHash{}(c.a), INameHash{}(c.b));
    }
  }
  // Only letters are folded: the signs beside them hash as themselves.
  EXPECT_NE(INameHash{}("abcdefgh`{"), INameHash{}("ABCDEFGH@["));
  // By raw bytes 'a' (0x61) sorts after 'A' (0x41); only with folding does the third letter
  // decide.
  EXPECT_LT(icompare("abc", "ABD"), 0);
  EXPECT_GT(icompare("abcd", "ABC"), 0);
  EXPECT_TRUE(istartsWith("HKEY_LOCAL_MACHINE\\Software", "hkey_local_machine"));
  struct Prefix {
    const char* text;
    const char* prefix;
    bool starts;
  } prefixes[] = {{"C:\\Temp\\a.tmp", "c:\\temp\\", true},
                  {"C:\\Temp\\", "c:\\temp\\Nimbrel\\", false},  // the text ends first
                  {"C:\\Tamp\\", "c:\\temp", false},
                  {"a[", "A{", false},
                  {"Grüße\\x", "GRÜSSE", false},
                  {"Ärger\\x", "äRGER", true},
                  {"straße", "STRASSE", false},
                  {"", "", true},
                  {"", "a", false}};
  for (const auto& c : prefixes) {
    EXPECT_EQ(istartsWith(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
  }
  EXPECT_TRUE(iendsWith("file.LNK", ".lnk"));
  EXPECT_EQ(ifind("C:\\Windows\\System32\\x", "system32"), 11u);
}

TEST(Text, TrimDropsBlanksAndControlCharactersAtBothEnds) {
  EXPECT_EQ(trimText(" \t\r\n a b \x01"), "a b");
  EXPECT_EQ(trimText("\x7F"), "\x7F");  // DEL is above the blank
  EXPECT_EQ(trimText("   "), "");
  EXPECT_EQ(trimText("g\xC3\xBCt "), "g\xC3\xBCt");  // UTF-8 bytes stay
}

}  // namespace
}  // namespace nimbrel::platform
