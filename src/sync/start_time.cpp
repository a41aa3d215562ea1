/*
 * Parses a start time from left to right with one shared position that each helper moves forward
 * only on success. The fields are read by shape first and checked for range afterwards, and the
 * text must be used up in between.
 */
#include "sync/start_time.h"

#include <cstdint>

#include "util/decimal_int.h"

namespace trevolo {
namespace {

// Reads exactly `width` decimal digits at text[*pos], advancing *pos.
bool ReadDigits(std::string_view text, size_t* pos, size_t width, int64_t* value) {
  const std::optional<int64_t> v = ParseFixedDigits(text, *pos, width);
  if (!v) return false;
  *pos += width;
  *value = *v;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::optional<Timestamp> ParseStartTimeLocal(std::string_view text) {
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, &pos, 4, &year) || !Expect(text, &pos, '-') ||
      !ReadDigits(text, &pos, 2, &month) || !Expect(text, &pos, '-') ||
      !ReadDigits(text, &pos, 2, &day) || !Expect(text, &pos, ' ') ||
      !ReadDigits(text, &pos, 2, &hour) || !Expect(text, &pos, ':') ||
      !ReadDigits(text, &pos, 2, &minute) || !Expect(text, &pos, ':') ||
      !ReadDigits(text, &pos, 2, &second)) {
    return std::nullopt;
  }

  // Optional fraction: a separator directly followed by at least one digit. Digits past the
  // ninth are read and dropped.
  int32_t nanos = 0;
  // A separator without a digit after it is not consumed, so "07:00:00." fails the end-of-text
  // test below.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && text[pos + 1] >= '0' &&
      text[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Nine digits are at most 999999999, which fits in int32_t.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, and seven more tens
    // make 250000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (pos != text.size()) return std::nullopt;

  // Two digits can still read as 99, so ranges are tested here, before the date is turned into
  // days.
  if (!IsValidDate(year, static_cast<int>(month), static_cast<int>(day)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t days = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  return Timestamp{days * 86400 + hour * 3600 + minute * 60 + second, nanos, 0};
}

}  // namespace trevolo
