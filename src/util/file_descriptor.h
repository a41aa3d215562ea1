// FileDescriptor: the owner of one open file descriptor, which it closes when destroyed.
//
// Closing leaves errno as it was, so that a caller may still report the error number of the
// call that failed after the descriptor is gone. A plain value, used by one thread at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace trevolo {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes fd over; a negative fd (a failed open) holds nothing.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // The descriptor, or -1 when none is held.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; -1 when none was held.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes fd over.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved_errno = errno;
      ::close(fd_);
      errno = saved_errno;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace trevolo
