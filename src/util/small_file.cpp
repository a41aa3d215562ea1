/*
 * Reads a file in pieces until end of file, giving up once more than max_bytes has arrived, so
 * memory use stays bounded whatever the file's length.
 */
#include "util/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace trevolo {
namespace {

Error SystemError(int err) {
  return Error(std::generic_category().message(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return SystemError(err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // Checked after appending, so content can exceed the limit by at most one buffer; exactly
    // max_bytes is accepted.
    if (content.size() > max_bytes) {
      ::close(fd);
      return Error("larger than " + std::to_string(max_bytes) + " bytes", ErrorKind::kIo);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace trevolo
