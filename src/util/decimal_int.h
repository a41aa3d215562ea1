// Decimal numbers in text: the integers clients write in paths and queries (an optional sign),
// runs of digits only (ports, counts, process ids), and the fixed-width digit fields of dates
// and times. Each reads ASCII digits only: no white space, no locale. And one writer, for the
// fixed-width fields of the lines the service writes.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevolo {

struct DecimalInt {
  enum Outcome { kOk, kMalformed, kOutOfRange };
  Outcome outcome = kMalformed;
  int64_t value = 0;  // 0 when malformed, the nearest end of the range when out of range
};

// An optional sign and one or more decimal digits, nothing else, within the 64-bit signed range.
DecimalInt ParseDecimalInt(std::string_view text);

// One or more decimal digits and nothing else (no sign), as a number no greater than max;
// nullopt when text is empty, holds any other byte, or stands for more than max.
std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t max);

// The width (at most 18) decimal digits at text[pos]; nullopt when text ends before them or one
// of them is not a digit.
std::optional<int64_t> ParseFixedDigits(std::string_view text, size_t pos, size_t width);

// Appends value in decimal, zero-padded to width digits (a minus sign before them when it is
// negative). Cheaper than a format: the access log writes its fields with it.
void AppendZeroPadded(std::string& out, int64_t value, int width);

}  // namespace trevolo
