// Timestamp: a point in time together with the UTC offset of the zone it belongs to.
//
// Range: any year from 0 to 9999 and well beyond (seconds are 64-bit), unlike
// std::chrono::system_clock, whose nanosecond ticks end in 2262.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace trevolo {

// A calendar date and wall-clock time (proleptic Gregorian).
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
};

struct Timestamp {
  int64_t unix_seconds = 0;  // seconds since 1970-01-01 00:00:00 UTC
  int32_t nanos = 0;         // 0..999'999'999
  int32_t utc_offset = 0;    // seconds east of UTC of this point's zone (0 = UTC)

  // The wall-clock reading of this point in its own zone.
  CivilTime Wall() const;

  // The same instant in UTC.
  Timestamp InUtc() const { return Timestamp{unix_seconds, nanos, 0}; }

  static Timestamp FromTimePoint(std::chrono::system_clock::time_point tp, int32_t utc_offset = 0);

  // tp in the process's local time zone (TZ or the system setting).
  static Timestamp Local(std::chrono::system_clock::time_point tp);

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);

// Whether year-month-day names a real calendar day.
bool IsValidDate(int64_t year, int month, int day);

// Seconds east of UTC of the local time zone at the given instant.
int32_t LocalUtcOffset(int64_t unix_seconds);

// The Monday on or before the day `days` days after 1970-01-01, in the same count.
int64_t MondayOnOrBefore(int64_t days);

}  // namespace trevolo
