#include "sync/start_time.h"

#include <cstdint>

#include "util/time_text.h"

namespace trevolo {

std::optional<Timestamp> ParseStartTimeLocal(std::string_view text) {
  constexpr size_t kDateTimeLength = 19;  // "YYYY-MM-DD HH:MM:SS"
  if (text.size() < kDateTimeLength) return std::nullopt;
  Result<Timestamp> time = ParseTimestampText(text.substr(0, kDateTimeLength));
  if (!time.ok()) return std::nullopt;

  // Optional fraction: a separator directly followed by at least one digit. Digits past the
  // ninth are read and dropped.
  size_t pos = kDateTimeLength;
  int32_t nanos = 0;
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && text[pos + 1] >= '0' &&
      text[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (pos != text.size()) return std::nullopt;
  time->nanos = nanos;
  return *time;
}

}  // namespace trevolo
