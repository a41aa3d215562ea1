#include "test_support.h"

#include <cstdlib>
#include <stdexcept>

namespace trevolo::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trevolo-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path FixturesDir() {
  if (const char* env = std::getenv("TREVOLO_FIXTURES"); env != nullptr && *env != '\0') {
    return std::filesystem::exists(env) ? std::filesystem::path(env) : std::filesystem::path();
  }
  std::filesystem::path dir = TREVOLO_FIXTURES_DIR;
  return std::filesystem::exists(dir) ? dir : std::filesystem::path();
}

}  // namespace trevolo::testing
