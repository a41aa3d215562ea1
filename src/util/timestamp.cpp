/*
 * Converts between day counts, calendar dates and points in time using integer arithmetic. Wall
 * adds the zone's offset to the UTC seconds and splits the sum into a day, which CivilFromDays
 * turns into a date, and a time of day. Times before 1970 are negative, so each division that
 * could meet one is adjusted to round down instead of towards zero.
 */
#include "util/timestamp.h"

#include <ctime>

namespace trevolo {

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: the month term gives 0 for March, 31 for April and 306 for January.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 lie between 0000-03-01 and 1970-01-01. For 1970-01-01,
  // era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days, so the last day of an era, 146096, gives year 399 and not
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = y + (m <= 2);
  *month = m;
  *day = d;
}

bool IsValidDate(int64_t year, int month, int day) {
  // The month must be in range before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) max = 29;
  return day <= max;
}

CivilTime Timestamp::Wall() const {
  int64_t local = unix_seconds + utc_offset;
  // Rounds down: local = -1 gives day -1 and secs 86399, that is 23:59:59 on 1969-12-31.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  CivilTime c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = nanos;
  return c;
}

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point tp, int32_t utc_offset) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Keeps nanos non-negative: -0.5 s becomes second -1 plus 500'000'000 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return Timestamp{secs, static_cast<int32_t>(rem), utc_offset};
}

Timestamp Timestamp::Local(std::chrono::system_clock::time_point tp) {
  Timestamp t = FromTimePoint(tp);
  // The offset is looked up for this very instant, as it can change with daylight saving time.
  t.utc_offset = LocalUtcOffset(t.unix_seconds);
  return t;
}

int32_t LocalUtcOffset(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The second % 7 keeps the step back within 0..6 for negative counts too: day 0 goes back 3, to
// day -3.
int64_t MondayOnOrBefore(int64_t days) {
  // 1970-01-01 was a Thursday: day 4 was a Monday.
  return days - ((days - 4) % 7 + 7) % 7;
}

}  // namespace trevolo
