/*
 * Reads and writes whole files byte for byte; a failed read comes back as an empty string, so a
 * caller cannot tell it from an empty file.
 */
#include "tests/support/files.h"

#include <cstdint>
#include <fstream>
#include <utility>

#include "util/small_file.h"

namespace trevolo::testing {

std::string ReadFile(const std::filesystem::path& path) {
  Result<std::string> text = ReadSmallFile(path.string(), SIZE_MAX);
  return text.ok() ? std::move(*text) : std::string();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace trevolo::testing
