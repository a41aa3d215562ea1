// Whole-file reads and writes for the tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trevolo::testing {

// The file's bytes; "" when it is missing or unreadable.
std::string ReadFile(const std::filesystem::path& path);

// Creates or truncates the file and writes content (no error check: the test's next read
// shows a failure).
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace trevolo::testing
