/*
 * Converts wall-clock readings to Timestamps for the tests and locates their fixtures folder.
 */
#include "tests/support/test_support.h"

#include <cstdlib>

namespace trevolo::testing {

Timestamp WallTimeAt(int64_t year, int month, int day, int hour, int minute, int second,
                     int32_t nanos, int32_t utc_offset) {
  const int64_t wall = DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                       int64_t{minute} * 60 + second;
  // Taking the offset off gives UTC: 12:00 at 7200 is stored as 10:00.
  return Timestamp{wall - utc_offset, nanos, utc_offset};
}

std::filesystem::path FixturesDir() {
  if (const char* env = std::getenv("TREVOLO_FIXTURES"); env != nullptr && *env != '\0') {
    // A set variable naming a missing folder gives an empty path, without trying the built-in one.
    return std::filesystem::exists(env) ? std::filesystem::path(env) : std::filesystem::path();
  }
  std::filesystem::path dir = TREVOLO_FIXTURES_DIR;
  return std::filesystem::exists(dir) ? dir : std::filesystem::path();
}

}  // namespace trevolo::testing
