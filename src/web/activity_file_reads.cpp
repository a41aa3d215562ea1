/*
 * Reads a file whole while counting its size against a shared allowance. ReadActivityFile opens
 * and checks the file, then obtains a Share from Enter before it allocates the buffer. The Share
 * travels with the bytes, and its destructor calls Leave, which makes room and wakes the waiting
 * reads. The counters change only under mu_.
 */
#include "web/activity_file_reads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/file_descriptor.h"
#include "util/small_file.h"

namespace trevolo {

ActivityFileReads::ActivityFileReads(size_t bytes_at_once, size_t reads_at_once,
                                     std::chrono::milliseconds wait)
    : bytes_at_once_(bytes_at_once), reads_at_once_(reads_at_once), wait_(wait) {}

// The source loses its owner, so only one of the two shares gives the bytes back.
ActivityFileReads::Share::Share(Share&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}

ActivityFileReads::Share& ActivityFileReads::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The part already held is given back before the other is taken over; the self-check above
    // keeps a share from releasing itself.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

ActivityFileReads::Share::~Share() { Release(); }

void ActivityFileReads::Share::Release() {
  // owner_ is cleared before Leave runs, so a second Release does nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Leave(bytes_);
}

ActivityFileReads::Share ActivityFileReads::Enter(size_t bytes) {
  std::unique_lock lock(mu_);
  const bool fits = room_.wait_for(lock, wait_, [&] {
    // Subtracting cannot wrap, since bytes_held_ never passes bytes_at_once_, whereas adding bytes
    // to it could. With 256 MiB allowed and 200 held, a read of 56 enters and one of 57 waits.
    return reads_ < reads_at_once_ && bytes <= bytes_at_once_ - bytes_held_;
  });
  if (!fits) return Share();
  ++reads_;
  bytes_held_ += bytes;
  return Share(this, bytes);
}

void ActivityFileReads::Leave(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    --reads_;
    bytes_held_ -= bytes;
  }
  // Wakes all waiters, because they want different sizes: a single one woken might still not fit
  // while another would.
  room_.notify_all();
}

ActivityFileRead ReadActivityFile(const std::string& path, ActivityFileReads& reads) {
  ActivityFileRead out;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the request in open().
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // errno is saved at once, before another call can change it.
    const int err = errno;
    out.outcome =
        (err == ENOENT || err == ENOTDIR) ? ActivityFileRead::kMissing : ActivityFileRead::kFailed;
    out.error = std::strerror(err);
    return out;
  }
  struct stat st {};
  // From here on, a return that sets no outcome reports the default, kFailed.
  if (::fstat(fd.get(), &st) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
    return out;
  }
  const auto size = static_cast<size_t>(st.st_size);
  // Such a file could never fit, so it is refused without waiting; this also meets Enter's
  // precondition.
  if (size > reads.bytes_at_once()) {
    out.outcome = ActivityFileRead::kTooLarge;
    out.error = fmt::format("the file has {} bytes, more than the {} read for an answer", size,
                            reads.bytes_at_once());
    return out;
  }
  // Taken before the buffer is sized, so waiting reads hold no file memory. A file that grows
  // later is still read only up to size.
  out.share = reads.Enter(size);
  if (!out.share.held()) {
    out.outcome = ActivityFileRead::kBusy;
    out.error = "too many activity files are being read at once";
    return out;
  }
  out.bytes.resize(size);
  const Result<size_t> done = ReadFully(fd.get(), out.bytes.data(), size);
  if (!done.ok()) {
    out.error = done.error().message();
    out.bytes.clear();
    out.share = {};
    return out;
  }
  out.bytes.resize(*done);  // fewer when the file shrank meanwhile
  out.outcome = ActivityFileRead::kOk;
  return out;
}

}  // namespace trevolo
