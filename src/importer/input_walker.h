// InputWalker: finds the files an import reads in the paths it is given, and reads them.
//
// A path may be a file, a folder (walked recursively in name order; symbolic links inside it
// are not followed) or a zip archive, including zips inside zips: the content decides, not
// the name. Archives are read as streams with libarchive: an entry is never extracted to disk,
// an inner zip is read from the outer one's stream, and only the entry being read is held in
// memory. A file whose content is neither a zip nor FIT (a FIT header's size byte, 12 or 14,
// or ".FIT" in bytes 8 to 11) is skipped as "not FIT".
//
// Names: a file by its path as found; an archive entry as ARCHIVE!ENTRY, an entry of an inner
// zip as ARCHIVE!INNER!ENTRY. Entry names are only ever printed, never used as paths; bytes
// that a terminal would act on are shown as \xNN.
//
// Not thread-safe: one walk at a time per walker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace trevolo {

// What the walker hands on, one call per file or entry, in the order they are found.
class InputVisitor {
 public:
  virtual ~InputVisitor() = default;
  // A FIT file's complete bytes (the visitor may keep them).
  virtual void File(const std::string& name, std::string bytes) = 0;
  virtual void Skipped(const std::string& name, const std::string& reason) = 0;
  virtual void Refused(const std::string& name, const std::string& reason) = 0;
  // Bytes of the paths read so far (an archive counts its compressed bytes as they are read)
  // and files of the paths finished so far; called often, cheap to ignore.
  virtual void Progress(uint64_t /*bytes_done*/, uint64_t /*files_done*/) {}
};

struct InputTotals {
  uint64_t files = 0;  // files found on disk, an archive counting as one
  uint64_t bytes = 0;
};

class InputWalker {
 public:
  // Files and entries larger than max_file_bytes are refused as "too large"; reading one
  // stops as soon as it passes the bound.
  explicit InputWalker(uint64_t max_file_bytes) : max_file_bytes_(max_file_bytes) {}

  // Reads everything below path and hands it to visitor. A path that is a symbolic link
  // itself is followed (it was named on purpose); links found inside folders are not.
  void Walk(const std::string& path, InputVisitor& visitor);

  // What Walk(path) will read, counted without reading any file (for a progress line).
  static InputTotals Count(const std::string& path);

 private:
  void WalkFolder(const std::string& path, InputVisitor& visitor);
  void ReadDiskFile(const std::string& path, bool top_level, InputVisitor& visitor);

  const uint64_t max_file_bytes_;
  uint64_t bytes_before_ = 0;  // bytes of the paths finished so far
  uint64_t files_done_ = 0;
};

// The name as it is printed: bytes below 0x20 and 0x7F as \xNN, the rest as they are.
std::string PrintableName(std::string_view name);

}  // namespace trevolo
