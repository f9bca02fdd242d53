// TDateTime: local date and time as days since 1899-12-30 00:00 (the fraction is the time of
// day), as stored in the program's settings, statistics and result files.
#pragma once

#include <cstdint>
#include <optional>

namespace nimbrel {

using TDateTime = double;

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
};

//! The current local time of this computer.
TDateTime Now();
//! Builds a date-time; nullopt for a date or time that does not exist.
std::optional<TDateTime> EncodeDateTime(const TDateTimeParts& parts);
//! Splits a date-time into its fields, rounded to the millisecond.
TDateTimeParts DecodeDateTime(TDateTime value);

//! Seconds since 1970-01-01 00:00 of the same clock (no time-zone conversion) and back.
int64_t DateTimeToUnix(TDateTime value);
TDateTime UnixToDateTime(int64_t seconds);

//! A Windows FILETIME (100 ns units since 1601-01-01 UTC) as a UTC date-time, and back.
TDateTime FileTimeToDateTime(uint64_t fileTime);
uint64_t DateTimeToFileTime(TDateTime value);

}  // namespace nimbrel
