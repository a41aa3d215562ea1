// Writing an imported export to the data directory.
//
// Both functions are safe to call from several threads at once. Errors have kind kIo and read
// "<operation> <path>: <system's text>", for example
// "write data/activities/42.fit: No space left on device".
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "util/result.h"

namespace trevolo {

// Creates dir and every missing ancestor with the given permission bits (before the process's
// file-creation mask). Directories that exist already are fine; an ancestor that exists but is
// not a directory is an error ("not a directory").
Status CreateDirectories(const std::string& dir, mode_t mode);

// Replaces the file at path by data, created with the given permission bits (before the
// file-creation mask). The bytes go to a new temporary file in the same directory, which is
// flushed to the device, closed and then renamed over path; so path holds either its earlier
// content or all of data, never a part of it, also after a full disk, a file-size limit or a
// crash. On failure the temporary file is removed and path is left as it was.
Status WriteFileWhole(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that WriteFileWhole calls of processes that no longer run (a
// crash or kill -9 in the middle of a write) from dir. Best effort: a folder that cannot be
// read, or a file that cannot be removed, is left as it is. Files of live processes and every
// other name are never touched.
void RemoveAbandonedTempFiles(const std::string& dir);

}  // namespace trevolo
