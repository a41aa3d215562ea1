/*
 * Picks the fixtures folder: a non-empty TREVOLO_FIXTURES wins over the compiled-in
 * TREVOLO_FIXTURES_DIR even when its path is missing, which gives an empty path.
 */
#include "tests/support/test_support.h"

#include <cstdlib>

namespace trevolo::testing {

std::filesystem::path FixturesDir() {
  if (const char* env = std::getenv("TREVOLO_FIXTURES"); env != nullptr && *env != '\0') {
    return std::filesystem::exists(env) ? std::filesystem::path(env) : std::filesystem::path();
  }
  std::filesystem::path dir = TREVOLO_FIXTURES_DIR;
  return std::filesystem::exists(dir) ? dir : std::filesystem::path();
}

}  // namespace trevolo::testing
