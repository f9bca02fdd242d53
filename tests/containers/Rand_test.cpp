/*
 * Checks the random generator, the hashes and the comparison functions against fixed values and
 * against each other. Hashes and comparisons come in matching rows, ordinal or locale, with or
 * without case. Within a row, two values that compare equal must also hash equal, or a lookup by
 * hash would miss them. The last test checks that the lookup functions return these same rows.
 */
#include "containers/Rand.h"

#include <gtest/gtest.h>

#include <climits>

namespace nimbrel {
namespace {

TEST(RandGen, ParkMillerSequence) {
  TRandGen g(1);
  EXPECT_EQ(g.Random32(), 16807u);
  EXPECT_EQ(g.Random32(), 282475249u);
  EXPECT_EQ(g.Random32(), 1622650073u);
  // Seed 0 has to act as seed 1: the generator only multiplies and takes a remainder, so a state
  // of 0 would stay 0 for good.
  TRandGen zero(0);
  EXPECT_EQ(zero.Random32(), 16807u);
  // The 10000th value of the minimal standard generator from seed 1.
  TRandGen h(1);
  uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = h.Random32();
  EXPECT_EQ(v, 1043618065u);
  EXPECT_LT(h.Random(10), 10u);
}

TEST(Hashing, FixedValues) {
  // No bytes at all is valid input, even with a null pointer, and has a fixed hash of its own.
  EXPECT_EQ(HashBytes(nullptr, 0), 0xF3733C6Eu);
  EXPECT_EQ(HashOrdinal(Variable::Integer(1)), 0xE6E478DDu);
  EXPECT_EQ(HashOrdinal(Variable::Integer(2)), 0xDA57B54Cu);
  EXPECT_EQ(HashOrdinal(Variable::Integer(3)), 0xCDC8F1BBu);
  // The tail bytes are one little-endian number.
  const uint8_t five[] = {1, 0, 0, 0, 2};
  // These are the first four bytes of the array above, so only the tail byte 2 and the length can
  // make the hashes differ.
  const uint8_t two[] = {1, 0, 0, 0};
  EXPECT_NE(HashBytes(five, 5), HashBytes(two, 4));
  // An integer has no letters to fold or collate, so the locale row gives the same number as the
  // ordinal one above.
  EXPECT_EQ(HashLocale(Variable::Integer(1)), 0xE6E478DDu);
}

TEST(Hashing, TextHashFollowsTheRow) {
  Variable a = Variable::String("Key");
  Variable b = Variable::String("KEY");
  EXPECT_EQ(CompareOrdinalNoCase(a, b), 0);
  EXPECT_EQ(HashOrdinalNoCase(a), HashOrdinalNoCase(b));
  EXPECT_EQ(CompareLocaleNoCase(a, b), 0);
  EXPECT_EQ(HashLocaleNoCase(a), HashLocaleNoCase(b));
  // Rows that respect case must tell "Key" from "KEY" in the comparison as well as in the hash.
  EXPECT_NE(CompareOrdinal(a, b), 0);
  EXPECT_NE(HashOrdinal(a), HashOrdinal(b));
  EXPECT_NE(CompareLocale(a, b), 0);
  // Short strings and null-terminated text ignore case in the same rows.
  EXPECT_EQ(HashOrdinalNoCase(Variable::PChar("ab")), HashOrdinalNoCase(Variable::PChar("AB")));
  EXPECT_EQ(CompareOrdinalNoCase(Variable::ShortString("ab"), Variable::ShortString("AB")), 0);
  // Ordinal case folding is ASCII only; the locale rows fold other letters too.
  Variable u = Variable::String("\xC3\xA4");  // ä
  Variable U = Variable::String("\xC3\x84");  // Ä
  EXPECT_NE(CompareOrdinalNoCase(u, U), 0);
  EXPECT_EQ(CompareLocaleNoCase(u, U), 0);
  EXPECT_EQ(HashLocaleNoCase(u), HashLocaleNoCase(U));
  // The string "abc" hashes as its UTF-16 units.
  const uint8_t abc[] = {'a', 0, 'b', 0, 'c', 0};
  EXPECT_EQ(HashOrdinal(Variable::String("abc")), HashBytes(abc, sizeof abc));
}

TEST(Comparison, ThreeWayWithoutOverflow) {
  // Plain subtraction would fail here: INT_MIN - 1 wraps to a positive number, and 0.25 - 0.75 cut
  // to an integer is 0, which would read as equal.
  struct Case {
    Variable a;
    Variable b;
    int sign;
  } cases[] = {
      {Variable::Integer(INT_MIN), Variable::Integer(1), -1},
      {Variable::Integer(INT_MAX), Variable::Integer(-1), 1},
      {Variable::Int64(INT64_MIN), Variable::Int64(INT64_MAX), -1},
      {Variable::Block({1, 2}), Variable::Block({1, 3}), -1},
      {Variable::Block({9}), Variable::Block({1, 0}), -1},  // size first
      {Variable::Block({5, 5}), Variable::Block({5, 5}), 0},
      {Variable::Extended(1.5L), Variable::Extended(2.5L), -1},
      {Variable::OfCurrency({-5}), Variable::OfCurrency({5}), -1},
      {Variable::Char('b'), Variable::Char('a'), 1},
      {Variable::WideChar(u'\x3A9'), Variable::WideChar(u'a'), 1},
      {Variable::OfVariant(Variant::OfDouble(0.25)), Variable::OfVariant(Variant::OfDouble(0.75)),
       -1},
      {Variable::OfVariant(Variant::OfInt64(INT64_MAX)), Variable::OfVariant(Variant::OfInt64(-1)),
       1},
      {Variable::String("a"), Variable::String("b"), -1},
      {Variable(), Variable(), 0},
  };
  for (auto& c : cases) {
    for (TCompareFunction f :
         {CompareOrdinal, CompareOrdinalNoCase, CompareLocale, CompareLocaleNoCase}) {
      // Only the sign of a result is promised, so it is reduced to -1, 0 or 1 first.
      int32_t r = f(c.a, c.b);
      EXPECT_EQ((r > 0) - (r < 0), c.sign)
          << VariableToString(c.a) << " / " << VariableToString(c.b);
      // Swapping the arguments must flip the sign; equal values stay at 0 both ways.
      int32_t back = f(c.b, c.a);
      EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
  }
}

TEST(Comparison, FunctionTableByAnsiAndCaseSensitive) {
  // The first argument picks locale over ordinal, the second picks the row that respects case.
  EXPECT_EQ(CompareFunctionFor(false, false), &CompareOrdinalNoCase);
  EXPECT_EQ(CompareFunctionFor(false, true), &CompareOrdinal);
  EXPECT_EQ(CompareFunctionFor(true, false), &CompareLocaleNoCase);
  EXPECT_EQ(HashFunctionFor(true, true), &HashLocale);
  // Ordinal order puts "B" before "a"; the locale order puts letters first, lower case first.
  EXPECT_LT(CompareOrdinal(Variable::String("B"), Variable::String("a")), 0);
  // By code unit "B" is 0x42 and "a" is 0x61, so the ordinal result above is negative; here the
  // letter decides and the sign turns.
  EXPECT_GT(CompareLocale(Variable::String("B"), Variable::String("a")), 0);
  EXPECT_LT(CompareLocale(Variable::String("a"), Variable::String("A")), 0);
}

}  // namespace
}  // namespace nimbrel
