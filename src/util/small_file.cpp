/*
 * Reads open files in blocks and turns errno into an Error. ReadSmallFile opens a path and hands
 * the descriptor to ReadToEnd, which collects blocks filled by ReadFully, so a block that is not
 * full means the end of the file.
 */
#include "util/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/file_descriptor.h"

namespace trevolo {
namespace {

Error SystemError(int err) {
  return Error(std::generic_category().message(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SystemError(errno);
  return ReadToEnd(fd.get(), max_bytes);
}

Result<size_t> ReadFully(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      // A signal came before any byte did: done is unchanged, so the same read is tried again.
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::string> ReadToEnd(int fd, size_t max_bytes) {
  std::string content;
  char buffer[8192];
  while (true) {
    const Result<size_t> n = ReadFully(fd, buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    content.append(buffer, *n);
    // Checked after each block, so content passes max_bytes by at most one buffer; exactly
    // max_bytes is accepted.
    if (content.size() > max_bytes) {
      return Error("larger than " + std::to_string(max_bytes) + " bytes", ErrorKind::kIo);
    }
    if (*n < sizeof buffer) return content;
  }
}

}  // namespace trevolo
