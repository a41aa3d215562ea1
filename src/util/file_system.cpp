/*
 * Passes file-system requests straight to POSIX calls, leaving results and errno for the caller to
 * interpret. Interrupted calls and short writes are not retried here, so callers must loop
 * themselves.
 */
#include "util/file_system.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "util/file_descriptor.h"

namespace trevolo {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  int Stat(const std::string& path, struct stat* st) override { return ::stat(path.c_str(), st); }
  int MakeDirectory(const std::string& path, mode_t mode) override {
    return ::mkdir(path.c_str(), mode);
  }
  int Open(const std::string& path, int flags, mode_t mode) override {
    return ::open(path.c_str(), flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int DataSync(int fd) override { return ::fdatasync(fd); }
  int Close(int fd) override { return ::close(fd); }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()); }
  int SyncDirectory(const std::string& dir) override {
    // fsync needs an open descriptor; O_DIRECTORY makes the open fail with ENOTDIR if dir names
    // something else.
    const FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    return ::fsync(fd.get());  // closing keeps fsync's errno
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  // Initialised once on the first call, even when threads race; callers share the object and must
  // not delete it.
  static PosixFileSystem real;
  return real;
}

}  // namespace trevolo
