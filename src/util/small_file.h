// Reading a small file (a settings or state file) whole.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace trevolo {

// The whole content of the file at path. Errors: kNotFound when there is no such file; kIo with
// the system's text ("Permission denied", "Is a directory") when it cannot be read, or "larger
// than N bytes" when it holds more than max_bytes. Safe from any thread.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes = 1 << 20);

}  // namespace trevolo
