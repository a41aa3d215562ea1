/*
 * Opens a state file by name and from then on works on the descriptor alone, so the type check,
 * the size check, the reading and the mode change all concern the same file, even if the name is
 * replaced meanwhile.
 */
#include "util/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/file_descriptor.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

Error SystemError(int err) {
  // With O_NOFOLLOW, open() gives ELOOP when the last element of path is a symbolic link.
  if (err == ELOOP) return Error("a symbolic link", ErrorKind::kIo);
  return Error(std::generic_category().message(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

// Never through a symbolic link, never waiting for a FIFO's writer or a device.
int OpenStateFile(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

Result<std::string> ReadStateFile(const std::string& path, size_t max_bytes) {
  const FileDescriptor fd(OpenStateFile(path));
  if (!fd.valid()) return SystemError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError(errno);
  // A directory opens read-only without an error, so it is refused here with the system's own
  // text.
  if (S_ISDIR(st.st_mode)) return SystemError(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file", ErrorKind::kIo);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Error("larger than " + std::to_string(max_bytes) + " bytes", ErrorKind::kIo);
  }
  return ReadToEnd(fd.get(), max_bytes);  // fails the same way when it grew while being read
}

std::string MakeStateFilePrivate(const std::string& path) {
  const FileDescriptor fd(OpenStateFile(path));
  if (!fd.valid()) return SystemError(errno).message();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError(errno).message();
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // 077 covers the bits of group and others: 0640 leaves 040 and becomes 0600, while 0400 leaves 0
  // and is not changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return SystemError(errno).message();
  }
  return "";
}

}  // namespace trevolo
