/*
 * Open checks and maps a regular file, and the resulting object alone owns that mapping until it
 * is moved from or destroyed. A null pointer means there is nothing to unmap, as after a move.
 */
#include "sync/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/file_descriptor.h"

namespace trevolo {
namespace {

Error IoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)),
               ErrorKind::kIo);
}

}  // namespace

Result<MappedFile> MappedFile::Open(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check below
  // then turns it away.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return IoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError("read", path, errno);
  // fstat succeeded, so errno holds no reason and EINVAL is given instead.
  if (!S_ISREG(st.st_mode)) return IoError("read", path, EINVAL);
  const auto size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0 with EINVAL, so an empty file succeeds without a mapping.
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  fd.Reset();  // the mapping keeps the file; errno stays mmap's
  if (data == MAP_FAILED) return IoError("read", path, errno);
  ::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const uint8_t*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-move would unmap the bytes and keep pointing at them.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace trevolo
