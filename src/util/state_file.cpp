/*
 * Opens a state file once and then checks, reads or changes it through the descriptor, not the
 * name, so the file that fstat examined is the one used even if the name is replaced meanwhile.
 * Both public functions open through OpenStateFile and leave closing to FdCloser.
 */
#include "util/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace trevolo {
namespace {

Error SystemError(int err) {
  // open with O_NOFOLLOW fails with ELOOP when the last path element is a symbolic link; links
  // among the directories before it are still followed.
  if (err == ELOOP) return Error("a symbolic link", ErrorKind::kIo);
  return Error(std::generic_category().message(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

// Owns one open descriptor and closes it on every return path; a copy would close the same number
// twice.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Never through a symbolic link, never waiting for a FIFO's writer or a device.
int OpenStateFile(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

Result<std::string> ReadStateFile(const std::string& path, size_t max_bytes) {
  const int fd = OpenStateFile(path);
  if (fd < 0) return SystemError(errno);
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError(errno);
  // Comes before the regular-file test so that a directory gets the system's own text.
  if (S_ISDIR(st.st_mode)) return SystemError(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file", ErrorKind::kIo);
  const Error too_large("larger than " + std::to_string(max_bytes) + " bytes", ErrorKind::kIo);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large;

  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > max_bytes) return too_large;  // it grew while being read
  }
  return text;
}

std::string MakeStateFilePrivate(const std::string& path) {
  const int fd = OpenStateFile(path);
  if (fd < 0) return SystemError(errno).message();
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError(errno).message();
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // 077 selects the group and other bits: 0644 leaves 044 and is changed to 0600, while 0400
  // leaves 0 and stays as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return SystemError(errno).message();
  return "";
}

}  // namespace trevolo
