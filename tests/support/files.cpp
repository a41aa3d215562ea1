/*
 * Copies whole files to and from strings through binary streams, keeping no state between calls.
 */
#include "tests/support/files.h"

#include <fstream>
#include <sstream>

namespace trevolo::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // After a failed open the buffer yields no characters, so text stays empty.
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace trevolo::testing
