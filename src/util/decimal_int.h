// The decimal integers clients write in paths and queries: an optional sign and one or more
// decimal digits, nothing else, within the 64-bit signed range.
//
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace trevolo {

struct DecimalInt {
  enum Outcome { kOk, kMalformed, kOutOfRange };
  Outcome outcome = kMalformed;
  int64_t value = 0;  // 0 when malformed, the nearest end of the range when out of range
};

DecimalInt ParseDecimalInt(std::string_view text);

}  // namespace trevolo
