// MappedFile: a file's bytes mapped read-only into memory, so that a large file is read from the
// page cache as it is used instead of being copied whole onto the heap.
//
// The file must not be shortened by anyone while it is mapped. Move-only; the bytes may be read
// from any thread while the MappedFile lives.
// Errors (kind kIo): "open <path>: <reason>", "read <path>: <reason>" (not a regular file, or
// the mapping failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace trevolo {

class MappedFile {
 public:
  static Result<MappedFile> Open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  const uint8_t* data_ = nullptr;  // null for an empty file
  size_t size_ = 0;
};

}  // namespace trevolo
