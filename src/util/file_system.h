// The file-system calls the file writer (file_writer.h) makes, behind one small interface, so
// that tests can see their order and make any one of them fail (a full disk, a failing flush)
// without a real fault.
//
// Each call mirrors its system call: it returns what the system call returns (-1 on failure)
// and leaves the error number in errno. The real file system holds no state and may be used
// from any thread; a test's file system says what it allows.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <string>

namespace trevolo {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Stat(const std::string& path, struct stat* st) = 0;
  virtual int MakeDirectory(const std::string& path, mode_t mode) = 0;
  // open(2): a descriptor, or -1.
  virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
  virtual int DataSync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // Flushes a directory's entries (names created, renamed or removed in it) to the device:
  // opens it, fsync(2), closes it. 0, or -1 with errno from whichever step failed.
  virtual int SyncDirectory(const std::string& dir) = 0;
};

// The process's real file system.
FileSystem& RealFileSystem();

}  // namespace trevolo
