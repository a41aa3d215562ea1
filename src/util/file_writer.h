// Writing whole files so that they survive a crash or a power loss: the downloaded exports, the
// imported files and the service's own state files.
//
// Every function is safe to call from several threads at once (given a file system that is).
// Errors have kind kIo and read "<operation> <path>: <system's text>", for example
// "write data/activities/42.fit: No space left on device" or
// "sync data/activities: Input/output error" (a directory that could not be flushed).
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "util/file_system.h"
#include "util/result.h"

namespace trevolo {

// Creates dir and every missing ancestor with the given permission bits (before the process's
// file-creation mask). Directories that exist already are fine; an ancestor that exists but is
// not a directory is an error ("not a directory"). The parent of each directory created is
// flushed before the call returns, so the new directory survives a power loss.
Status CreateDirectories(const std::string& dir, mode_t mode, FileSystem& fs = RealFileSystem());

// Replaces the file at path by data, created with the given permission bits (before the
// file-creation mask). The bytes go to a new temporary file in the same directory, which is
// flushed to the device, closed and then renamed over path; so path holds either its earlier
// content or all of data, never a part of it, also after a full disk, a file-size limit or a
// crash. After the rename the directory is flushed too, so that once the call has returned
// the file survives a power loss under its final name. On failure before the rename the
// temporary file is removed and path is left as it was; when only the directory flush fails,
// path already holds all of data, but the error says that this may not last.
Status WriteFileWhole(const std::string& path, std::string_view data, mode_t mode,
                      FileSystem& fs = RealFileSystem());

// The same without the directory flush after the rename, for a caller that writes many files
// into one directory and then calls FlushDirectory once, before it relies on any of them.
Status WriteFileWholeDeferringDirectory(const std::string& path, std::string_view data, mode_t mode,
                                        FileSystem& fs = RealFileSystem());

// Flushes dir's entries (names created, renamed or removed in it) to the device.
Status FlushDirectory(const std::string& dir, FileSystem& fs = RealFileSystem());

// The same replacement with the bytes given piece by piece (an export as it arrives): the
// temporary file is created by the first Append (by Commit when nothing was appended), Commit
// flushes it, closes it, renames it over path and flushes the directory, in WriteFileWhole's
// order and with its errors. A replacement destroyed before its Commit succeeded removes its
// temporary file and leaves path as it was; after a failed Append nothing more is written.
// Used by one thread at a time.
class FileReplacement {
 public:
  FileReplacement(std::string path, mode_t mode, FileSystem& fs = RealFileSystem());
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  Status Append(std::string_view data);
  // flush_directory false leaves the directory flush to the caller (FlushDirectory).
  Status Commit(bool flush_directory = true);

 private:
  Status OpenTemporary();
  void Discard();            // removes and closes the temporary file, if any
  Status Fail(Error error);  // discards, and refuses every later call

  const std::string path_;
  const mode_t mode_;
  FileSystem& fs_;
  std::string temp_;  // "" until created, and again once renamed or removed
  int fd_ = -1;
  bool finished_ = false;  // a step failed, or the file is in place: no more writes
};

// Removes the temporary files that WriteFileWhole and FileReplacement of processes that no longer
// run (a crash or kill -9 in the middle of a write) from dir. Best effort: a folder that cannot be
// read, or a file that cannot be removed, is left as it is. Files of live processes and every
// other name are never touched.
void RemoveAbandonedTempFiles(const std::string& dir);

// The same at start, before this process has written anything: a file named with this
// process's own id is abandoned too (a service that is PID 1 in a container has the same id at
// every start). With a base, only the temporary files of the file named base are looked at
// (".<base>.tmp-<pid>-<n>"), so that a folder shared with other programs keeps theirs. Files of
// other live processes (a second program writing into the same folder) are left alone.
void RemoveTempFilesAtStart(const std::string& dir, std::string_view base = {});

}  // namespace trevolo
