/*
 * Writes and parses fixed-width date and time texts. The writers turn a point in time into a
 * CivilTime through Timestamp::Wall, and the zone is settled there: the shared field writer prints
 * the reading as it stands. The parsers check the length and separators first, then the digits,
 * then the calendar, and only then count days with DaysFromCivil.
 */
#include "util/time_text.h"

#include <fmt/format.h>

#include "util/decimal_int.h"

namespace trevolo {

namespace {

// Y<sep>M<sep>D<between>h:m:s of t, every field zero-padded to its width. Written field by
// field: the access log writes one per request, and a format costs more than the rest of its
// line.
void AppendDateAndTime(std::string& out, const CivilTime& t, char date_separator,
                       std::string_view between) {
  AppendZeroPadded(out, t.year, 4);
  out.push_back(date_separator);
  AppendZeroPadded(out, t.month, 2);
  out.push_back(date_separator);
  AppendZeroPadded(out, t.day, 2);
  out += between;
  AppendZeroPadded(out, t.hour, 2);
  out.push_back(':');
  AppendZeroPadded(out, t.minute, 2);
  out.push_back(':');
  AppendZeroPadded(out, t.second, 2);
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point tp) {
  std::string text;
  AppendDateAndTime(text, Timestamp::Local(tp).Wall(), '/', " ");
  return text;
}

void AppendRouterTime(std::string& out, const CivilTime& t) {
  AppendDateAndTime(out, t, '/', " - ");
}

std::string FormatUtcTime(std::chrono::system_clock::time_point tp) {
  std::string text;
  // floor rounds towards the past, so half a second before 1970 gives 1969-12-31T23:59:59Z.
  // FromTimePoint's default offset of 0 makes Wall read UTC.
  AppendUtcTime(text,
                Timestamp::FromTimePoint(std::chrono::floor<std::chrono::seconds>(tp)).Wall());
  return text;
}

void AppendUtcTime(std::string& out, const CivilTime& t) {
  // Nothing is converted here: the "Z" is true only if t was read at offset 0.
  AppendDateAndTime(out, t, '-', "T");
  out.push_back('Z');
}

std::string FormatTimestampText(const Timestamp& t) {
  std::string text;
  AppendDateAndTime(text, t.Wall(), '-', " ");
  return text;
}

namespace {

// The digits at text[pos, pos + n) as a number, or -1 when any of them is not a digit.
int Digits(std::string_view text, size_t pos, size_t n) {
  // Callers ask for at most 4 digits, so the value fits an int and -1 cannot be mistaken for a
  // field.
  return static_cast<int>(ParseFixedDigits(text, pos, n).value_or(-1));
}

}  // namespace

Result<Timestamp> ParseTimestampText(std::string_view text) {
  const auto fail = [&](std::string_view why) {
    return Error(fmt::format("parsing time \"{}\" as \"YYYY-MM-DD HH:MM:SS\": {}", text, why),
                 ErrorKind::kDecode);
  };
  // This check comes first because the fixed positions used below, up to text[18], exist only in a
  // text of this length.
  if (text.size() != 19) return fail("want 19 characters");
  if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return fail("separators out of place");
  }
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return fail("expected a digit");
  }
  if (!IsValidDate(year, month, day)) return fail("day out of range");
  // Second 60 is refused, so a leap second does not parse, and neither does 24:00:00.
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");
  const int64_t days = DaysFromCivil(year, month, day);
  // 1970-01-02 00:00:01 is day 1, giving 86400 + 1 = 86401. The zeros are the nanoseconds and the
  // UTC offset.
  return Timestamp{days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second, 0, 0};
}

std::string FormatDayText(int64_t days) {
  int64_t year = 0;
  int month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  // The width 4 is a minimum: a year past 9999 prints with more digits, and ParseDayText does not
  // read such a text back.
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::optional<int64_t> ParseDayText(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  // The signs are tested before DaysFromCivil, which does no checking of its own.
  if (year < 0 || month < 0 || day < 0 || !IsValidDate(year, month, day)) return std::nullopt;
  return DaysFromCivil(year, month, day);
}

}  // namespace trevolo
