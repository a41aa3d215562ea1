// Reading a small state file of the service's own (the session file, the history progress
// file) without trusting what the name leads to.
//
// The file is opened without following a symbolic link and without blocking (a FIFO or a
// device never holds up the caller), and only a regular file of at most max_bytes is read.
//
// Thread safety: safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace trevolo {

// The whole content of the regular file at path. Errors: kNotFound when there is no such file;
// kIo "a symbolic link", "not a regular file" (a FIFO, a device, a socket), "larger than N
// bytes" or the system's text ("Permission denied", "Is a directory") when it is not a file to
// use.
Result<std::string> ReadStateFile(const std::string& path, size_t max_bytes = 1 << 20);

// Makes the regular file at path private (mode 0600) when others may read or write it; the
// same rules for opening it. Returns why that failed, or an empty text.
std::string MakeStateFilePrivate(const std::string& path);

}  // namespace trevolo
