/*
 * Checks dates held as a count of days from 1899-12-30, with the time of day as the fraction.
 * Known dates go through EncodeDateTime and back through DecodeDateTime, and the Unix and FILETIME
 * conversions are measured against day 25569, which is 1970-01-01.
 */
#include "platform/datetime.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(DateTime, KnownValues) {
  struct Case {
    TDateTimeParts parts;
    // Before day zero the fraction still counts forward in the day: 1899-12-29 06:00 is -1 with a
    // quarter added to its size, so -1.25 and not -0.75.
    double value;
  } cases[] = {
      {{1899, 12, 30, 0, 0, 0, 0}, 0.0},
      {{1899, 12, 29, 6, 0, 0, 0}, -1.25},
      {{1900, 1, 1, 12, 0, 0, 0}, 2.5},
      {{1970, 1, 1, 0, 0, 0, 0}, 25569.0},
      {{2026, 12, 15, 7, 4, 34, 0}, 46371.0 + (7 * 3600 + 4 * 60 + 34) / 86400.0},
      {{2000, 2, 29, 23, 59, 59, 999}, 36585.0 + 86399.999 / 86400.0},
  };
  for (const auto& c : cases) {
    auto encoded = EncodeDateTime(c.parts);
    ASSERT_TRUE(encoded);
    EXPECT_NEAR(*encoded, c.value, 1e-9);
    auto back = DecodeDateTime(*encoded);
    EXPECT_EQ(back.year, c.parts.year);
    EXPECT_EQ(back.month, c.parts.month);
    EXPECT_EQ(back.day, c.parts.day);
    EXPECT_EQ(back.hour, c.parts.hour);
    EXPECT_EQ(back.second, c.parts.second);
    EXPECT_EQ(back.millisecond, c.parts.millisecond);
  }
  // 2001 is no leap year, and the hours end at 23; both give no value instead of rolling over.
  EXPECT_FALSE(EncodeDateTime({2001, 2, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(EncodeDateTime({2001, 1, 1, 24, 0, 0, 0}));
}

TEST(DateTime, UnixSecondsAndFileTimes) {
  EXPECT_EQ(DateTimeToUnix(25569.0), 0);
  // One second before 1970 must be -1; cutting off towards zero too early would give 0.
  EXPECT_EQ(DateTimeToUnix(*EncodeDateTime({1969, 12, 31, 23, 59, 59, 0})), -1);
  EXPECT_NEAR(UnixToDateTime(86400 + 43200), 25570.5, 1e-9);
  EXPECT_DOUBLE_EQ(UnixToDateTime(-86400), 25568.0);
  // 1970-01-01 is 116444736000000000 in FILETIME units.
  EXPECT_DOUBLE_EQ(FileTimeToDateTime(116444736000000000ULL), 25569.0);
  EXPECT_EQ(DateTimeToFileTime(25569.0), 116444736000000000ULL);
  // Day -200000 lies before 1601, where FILETIME begins. The type is unsigned, so the result stops
  // at 0.
  EXPECT_EQ(DateTimeToFileTime(-200000.0), 0u);
}

}  // namespace
}  // namespace nimbrel
