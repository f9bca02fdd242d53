/*
 * Converts between day-count date-times, calendar fields, Unix seconds and FILETIME values. Two
 * integer routines turn a civil date into a day number and back, and fixed offsets move that
 * number between the epochs. The fraction of a date-time counts away from zero, so a negative
 * value cannot be treated as a plain sum; FILETIME conversions therefore pass through a linear
 * millisecond count, and Unix conversions through the calendar fields. Only Now applies a time
 * zone, and the functions share no state.
 */
#include "platform/datetime.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace nimbrel {

namespace {

constexpr double kMsPerDay = 86400000.0;
constexpr int64_t kUnixEpochDays = 25569;        // 1970-01-01 as a TDateTime
constexpr int64_t kFileTimeEpochDays = -109205;  // 1601-01-01 as a TDateTime

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its very end; January and February
  // thus belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, so yoe stays within 0 to
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The factor 153 is the length of five months from March on. For 1 May this gives (153 * 2 + 2)
  // / 5 = 61, the days of March and April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, so
  // 1970-01-01 comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same years starting in March.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365; otherwise the last days of a long cycle would
  // fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the following calendar year, so m must be set before this
  // line.
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// A day number and the milliseconds of that day as a TDateTime: the time is counted away from
// day 0, so 1899-12-29 06:00 is -1.25.
TDateTime compose(int64_t days, int64_t msOfDay) {
  double time = static_cast<double>(msOfDay) / kMsPerDay;
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

// Milliseconds on a linear clock whose zero is 1899-12-30 00:00.
int64_t toLinearMs(TDateTime value) {
  // For -1.25 the day is -1 and the time 21600000 ms, which gives -64800000: 18 hours before the
  // zero point.
  double whole = std::trunc(value);
  auto days = static_cast<int64_t>(whole);
  int64_t ms = std::llround(std::fabs(value - whole) * kMsPerDay);
  return days * 86400000 + ms;
}

TDateTime fromLinearMs(int64_t ms) {
  // Rounds down for negative input, so that the rest is a time within the day: -64800000 gives day
  // -1 and 21600000 ms, which compose turns back into -1.25.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86400000 - 1) / 86400000);
  return compose(days, ms - days * 86400000);
}

}  // namespace

TDateTime Now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int ms =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000);
  TDateTimeParts parts{local.tm_year + 1900,
                       local.tm_mon + 1,
                       local.tm_mday,
                       local.tm_hour,
                       local.tm_min,
                       local.tm_sec,
                       ms};
  return EncodeDateTime(parts).value_or(0.0);
}

std::optional<TDateTime> EncodeDateTime(const TDateTimeParts& p) {
  // The month is tested before daysInMonth uses it as an index, so the order of these conditions
  // matters.
  if (p.year < 1 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > daysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 ||
      p.minute > 59 || p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999) {
    return std::nullopt;
  }
  int64_t days =
      daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) +
      kUnixEpochDays;
  int64_t ms = ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  return compose(days, ms);
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  double whole = std::trunc(value);
  int64_t days = static_cast<int64_t>(whole);
  // A double seldom holds a time of day exactly; cutting instead of rounding could turn
  // 12:00:00.000 into 11:59:59.999.
  int64_t ms = std::llround(std::fabs(value - whole) * kMsPerDay);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += value >= 0 ? 1 : -1;
  }
  TDateTimeParts p;
  civilFromDays(days - kUnixEpochDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

// Milliseconds are dropped, not rounded.
int64_t DateTimeToUnix(TDateTime value) {
  auto p = DecodeDateTime(value);
  int64_t days =
      daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  return days * 86400 + (p.hour * 60 + p.minute) * 60 + p.second;
}

TDateTime UnixToDateTime(int64_t seconds) {
  // Rounds down as well: -1 gives day -1 with 86399 seconds left, which is 1969-12-31 23:59:59.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  int y = 0, m = 0, d = 0;
  civilFromDays(days, y, m, d);
  TDateTimeParts p{y,
                   m,
                   d,
                   static_cast<int>(rest / 3600),
                   static_cast<int>(rest / 60 % 60),
                   static_cast<int>(rest % 60),
                   0};
  return EncodeDateTime(p).value_or(0.0);
}

TDateTime FileTimeToDateTime(uint64_t fileTime) {
  // A millisecond has 10000 units of 100 ns; what is finer is lost.
  auto ms = static_cast<int64_t>(fileTime / 10000);
  return fromLinearMs(kFileTimeEpochDays * 86400000 + ms);
}

uint64_t DateTimeToFileTime(TDateTime value) {
  int64_t ms = toLinearMs(value) - kFileTimeEpochDays * 86400000;
  // The result is unsigned, so a date before 1601 answers 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms) * 10000;
}

}  // namespace nimbrel
