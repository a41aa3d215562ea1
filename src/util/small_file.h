// Reading a whole file: a small file (a settings or state file) by its path, or the rest of a
// file already open.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace trevolo {

// The whole content of the file at path. Errors: kNotFound when there is no such file; kIo with
// the system's text ("Permission denied", "Is a directory") when it cannot be read, or "larger
// than N bytes" when it holds more than max_bytes. Safe from any thread.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes = 1 << 20);

// Reads from the open file fd into data until size bytes have come or the file ends, and
// returns how many came (fewer than size only at the end of the file). Errors: kIo with the
// system's text.
Result<size_t> ReadFully(int fd, char* data, size_t size);

// What is left to read of the open file fd, up to its end (the descriptor stays open). Errors:
// kIo with the system's text, or "larger than N bytes" when more than max_bytes arrive.
Result<std::string> ReadToEnd(int fd, size_t max_bytes);

}  // namespace trevolo
