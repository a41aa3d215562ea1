/*
 * Converts decimal text to integers and back, keeping no state between calls. The readers go left
 * to right, building value * 10 + digit, and fail at the first non-digit. The writer gets its
 * digits last first, so it buffers them and copies them out reversed.
 */
#include "util/decimal_int.h"

#include <limits>

#include "util/ascii.h"

namespace trevolo {

DecimalInt ParseDecimalInt(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // A lone sign is malformed, as is empty text.
  if (i == text.size()) return {};
  // The magnitude may reach 2^63 for a negative number.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (!IsAsciiDigit(c)) return {};
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, which could wrap. For "9223372036854775808", (limit - 8) / 10 is
    // 922337203685477579, below the magnitude 922337203685477580, so it overflows. The loop still
    // runs on, because a later non-digit makes the text malformed instead.
    if (!overflow && magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    return {DecimalInt::kOutOfRange,
            negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max()};
  }
  if (!negative) return {DecimalInt::kOk, static_cast<int64_t>(magnitude)};
  // -(2^63) has no positive counterpart; negate in unsigned arithmetic.
  return {DecimalInt::kOk, static_cast<int64_t>(~magnitude + 1)};
}

std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;  // value * 10 + digit > max
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> ParseFixedDigits(std::string_view text, size_t pos, size_t width) {
  // Subtracting after the pos check avoids pos + width, which could wrap.
  if (pos > text.size() || text.size() - pos < width) return std::nullopt;
  int64_t value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!IsAsciiDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void AppendZeroPadded(std::string& out, int64_t value, int width) {
  char digits[24];
  int n = 0;
  // Unsigned negation also handles the smallest int64_t, whose signed negation would overflow.
  uint64_t u = value < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(value)
                         : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (value < 0) out.push_back('-');
  // The sign is not counted in width: -5 with width 2 gives "-05".
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace trevolo
