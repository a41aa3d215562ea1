// InputWalker: finds the files an import reads in the paths it is given, and reads them.
//
// A path may be a file, a folder (walked recursively in name order; symbolic links inside it
// are not followed) or a zip archive, including zips inside zips: the content decides, not
// the name. Archives are read as streams with libarchive: an entry is never extracted to disk,
// an inner zip is read from the outer one's stream, and only the entry being read is held in
// memory. A file whose content is neither a zip nor FIT (a FIT header's size byte, 12 or 14,
// or ".FIT" in bytes 8 to 11) is skipped as "not FIT".
//
// Before the rest of a FIT file or entry is read, the visitor sees its first kHeadBytes (a
// FIT header and file_id message need far fewer) and may settle it from them alone: its rest
// is then neither read into memory nor handed on. In an archive the rest is still inflated to
// find the next entry (a zip's entry sizes may follow its data), but not checked or copied.
//
// Names: a file by its path as found; an archive entry as ARCHIVE!ENTRY, an entry of an inner
// zip as ARCHIVE!INNER!ENTRY. Entry names are only ever printed, never used as paths; bytes
// that a terminal would act on are shown as \xNN.
//
// Not thread-safe: one walk at a time per walker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace trevolo {

// What the walker hands on, one call per file or entry, in the order they are found.
class InputVisitor {
 public:
  virtual ~InputVisitor() = default;
  // The first bytes of a file that looks like FIT (all of it when it is shorter than
  // kHeadBytes). True when the visitor has dealt with the file from them, reporting it as it
  // would after File: no File call follows. False (the default): the whole file is read.
  virtual bool SettledByHead(const std::string& /*name*/, std::string_view /*head*/) {
    return false;
  }
  // A FIT file's complete bytes (the visitor may keep them).
  virtual void File(const std::string& name, std::string bytes) = 0;
  virtual void Skipped(const std::string& name, const std::string& reason) = 0;
  virtual void Refused(const std::string& name, const std::string& reason) = 0;
  // Bytes of the paths read so far (an archive counts its compressed bytes as they are read)
  // and files of the paths finished so far; called often, cheap to ignore.
  virtual void Progress(uint64_t /*bytes_done*/, uint64_t /*files_done*/) {}
};

inline constexpr size_t kHeadBytes = 4096;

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
