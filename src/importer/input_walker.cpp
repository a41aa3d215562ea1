#include "importer/input_walker.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "importer/read_ahead.h"
#include "util/file_descriptor.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

constexpr size_t kBlock = size_t{64} * 1024;
// Zips inside zips are read by recursion with a block on the stack at each level: a deeper
// nesting (a crafted one, or a zip that holds itself) is refused rather than read until the
// stack runs out. Garmin's data export nests two levels.
constexpr int kMaxZipNesting = 16;

std::string SystemText(int err) { return std::generic_category().message(err); }

std::string TooLarge(uint64_t max) {
  constexpr uint64_t kMiB = uint64_t{1024} * 1024;
  if (max % kMiB == 0) return fmt::format("too large (more than {} MiB)", max / kMiB);
  return fmt::format("too large (more than {} bytes)", max);
}

bool IsZipMagic(std::string_view head) {
  return head.size() >= 4 && head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

// A FIT header's size byte (12 or 14) or its ".FIT" mark: the decoder says what else is wrong.
bool LooksLikeFit(std::string_view data) {
  if (data.size() < 12) return false;
  return data[0] == 12 || data[0] == 14 || data.substr(8, 4) == ".FIT";
}

void Classify(const std::string& name, std::string data, InputVisitor& visitor) {
  if (!LooksLikeFit(data)) {
    visitor.Skipped(name, "not FIT");
    return;
  }
  visitor.File(name, std::move(data));
}

std::string ArchiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// A reader of zips only, as streams (entries in the order they lie in the file, the central
// directory never needed), so that an inner zip can be read from its outer one's stream and a
// truncated zip still gives the entries before the damage.
ArchivePtr NewZipReader() {
  ArchivePtr a(archive_read_new());
  if (a) archive_read_support_format_zip_streamable(a.get());
  return a;
}

// Blocks of an inner zip read ahead of its reader: 256 KiB per level of nesting.
constexpr size_t kReadAheadBlocks = 4;

// An inner zip's bytes: what was read of its entry to recognise it, then the rest of the
// entry from the outer archive's stream, inflated on a thread of its own while the inner zip's
// entries are inflated and read here. The outer archive is the read-ahead's until this ends.
// When the outer archive is the file on disk, its bytes read so far are kept in *outer_bytes
// for the progress line (the read-ahead's thread is the one that may ask the archive).
struct InnerSource {
  InnerSource(archive* outer, std::string head_bytes, std::atomic<uint64_t>* outer_bytes)
      : head(std::move(head_bytes)),
        ahead(
            [outer, outer_bytes](char* buffer, size_t size, std::string* error) -> ptrdiff_t {
              const la_ssize_t n = archive_read_data(outer, buffer, size);
              if (n < 0) *error = ArchiveText(outer);
              if (outer_bytes != nullptr) {
                outer_bytes->store(static_cast<uint64_t>(archive_filter_bytes(outer, -1)));
              }
              return n;
            },
            kBlock, kReadAheadBlocks) {}

  std::string head;
  bool head_given = false;
  bool outer_failed = false;
  ReadAhead ahead;
};

la_ssize_t ReadInnerBytes(archive* inner, void* client, const void** buffer) {
  auto* source = static_cast<InnerSource*>(client);
  if (!source->head_given) {
    source->head_given = true;
    *buffer = source->head.data();
    return static_cast<la_ssize_t>(source->head.size());
  }
  const ReadAhead::Chunk chunk = source->ahead.Next();
  if (chunk.size < 0) {
    source->outer_failed = true;
    archive_set_error(inner, EIO, "%s", chunk.error.c_str());
    return -1;
  }
  *buffer = chunk.data;
  return chunk.size;
}

class ArchiveReading {
 public:
  // progress is told the bytes of the archive on disk read so far.
  ArchiveReading(uint64_t max, InputVisitor& visitor, archive* top,
                 std::function<void(uint64_t)> progress)
      : max_(max), visitor_(visitor), top_(top), progress_(std::move(progress)) {}

  // Reads every entry of a; false when a could not be read to its end.
  bool Read(archive* a, const std::string& prefix) {
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) return true;
      if (r < ARCHIVE_WARN) {
        visitor_.Refused(prefix, "cannot read archive: " + ArchiveText(a));
        return false;
      }
      const char* raw = archive_entry_pathname_utf8(entry);
      if (raw == nullptr) raw = archive_entry_pathname(entry);
      const std::string name = prefix + "!" + PrintableName(raw != nullptr ? raw : "");
      const bool keep_going = ReadEntry(a, entry, name);
      // While a read-ahead reads the archive on disk, only it may ask that archive.
      progress_(nesting_ == 1 ? static_cast<uint64_t>(archive_filter_bytes(top_, -1))
                              : top_bytes_.load());
      if (!keep_going) return false;
    }
  }

 private:
  // False when the archive cannot be read further.
  bool ReadEntry(archive* a, archive_entry* entry, const std::string& name) {
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) return true;
    if (type != AE_IFREG) {
      visitor_.Skipped(name, "not a regular file");
      return true;
    }
    if (archive_entry_is_encrypted(entry)) {
      visitor_.Skipped(name, "encrypted");
      return true;
    }
    if (archive_entry_size_is_set(entry) &&
        static_cast<uint64_t>(archive_entry_size(entry)) > max_) {
      visitor_.Refused(name, TooLarge(max_));
      return true;
    }
    // The head first: it tells an inner zip, and may settle the entry without the rest.
    std::string data(kHeadBytes, '\0');
    const la_ssize_t got = archive_read_data(a, data.data(), data.size());
    if (got < 0) {
      visitor_.Refused(name, "cannot read archive entry: " + ArchiveText(a));
      return false;
    }
    data.resize(static_cast<size_t>(got));
    if (IsZipMagic(data)) return ReadInnerZip(a, std::move(data), name);
    // Past the bound, or settled: the next header skips what is left of the entry.
    if (data.size() > max_) {
      visitor_.Refused(name, TooLarge(max_));
      return true;
    }
    if (LooksLikeFit(data) && visitor_.SettledByHead(name, data)) return true;
    if (data.size() == kHeadBytes) {
      std::array<char, kBlock> block;
      for (;;) {
        const la_ssize_t n = archive_read_data(a, block.data(), block.size());
        if (n < 0) {
          visitor_.Refused(name, "cannot read archive entry: " + ArchiveText(a));
          return false;
        }
        if (n == 0) break;
        data.append(block.data(), static_cast<size_t>(n));
        if (data.size() > max_) {
          visitor_.Refused(name, TooLarge(max_));
          return true;
        }
      }
    }
    Classify(name, std::move(data), visitor_);
    return true;
  }

  bool ReadInnerZip(archive* outer, std::string head, const std::string& name) {
    if (nesting_ >= kMaxZipNesting) {
      // The next header skips what is left of the entry.
      visitor_.Refused(name,
                       fmt::format("zips nested too deep (more than {} levels)", kMaxZipNesting));
      return true;
    }
    auto source = std::make_unique<InnerSource>(outer, std::move(head),
                                                outer == top_ ? &top_bytes_ : nullptr);
    ArchivePtr inner = NewZipReader();
    if (!inner || archive_read_open(inner.get(), source.get(), nullptr, ReadInnerBytes, nullptr) !=
                      ARCHIVE_OK) {
      visitor_.Refused(name, "cannot read archive: " +
                                 (inner ? ArchiveText(inner.get()) : std::string("out of memory")));
      return !source->outer_failed;
    }
    ++nesting_;
    (void)Read(inner.get(), name);
    --nesting_;
    return !source->outer_failed;
  }

  const uint64_t max_;
  InputVisitor& visitor_;
  archive* const top_;
  std::function<void(uint64_t)> progress_;
  std::atomic<uint64_t> top_bytes_{0};  // see InnerSource
  int nesting_ = 1;  // levels of the archive being read, the file on disk being the first
};

}  // namespace

std::string PrintableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

void InputWalker::Walk(const std::string& path, InputVisitor& visitor) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    visitor.Refused(path, "cannot read file: " + SystemText(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    WalkFolder(path, visitor);
  } else {
    ReadDiskFile(path, /*top_level=*/true, visitor);
  }
}

namespace {

std::string ChildPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The names in dir, sorted; false with errno when it cannot be read.
bool ListFolder(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  std::sort(names->begin(), names->end());
  errno = err;
  return err == 0;
}

}  // namespace

void InputWalker::WalkFolder(const std::string& path, InputVisitor& visitor) {
  std::vector<std::string> names;
  if (!ListFolder(path, &names)) {
    visitor.Refused(path, "cannot read folder: " + SystemText(errno));
    return;
  }
  for (const std::string& name : names) {
    const std::string child = ChildPath(path, name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) {
      visitor.Refused(child, "cannot read file: " + SystemText(errno));
    } else if (S_ISLNK(st.st_mode)) {
      visitor.Skipped(child, "symbolic link, not followed");
    } else if (S_ISDIR(st.st_mode)) {
      WalkFolder(child, visitor);
    } else if (S_ISREG(st.st_mode)) {
      ReadDiskFile(child, /*top_level=*/false, visitor);
    } else {
      visitor.Skipped(child, "not a regular file");
    }
  }
}

void InputWalker::ReadDiskFile(const std::string& path, bool top_level, InputVisitor& visitor) {
  // Inside a folder a link that appeared since it was listed is not followed either.
  const FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (top_level ? 0 : O_NOFOLLOW)));
  const int fd = file.get();
  if (fd < 0) {
    visitor.Refused(path, "cannot read file: " + SystemText(errno));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    visitor.Refused(path, "cannot read file: " + SystemText(errno));
    return;
  }
  const auto finished = [&] {
    bytes_before_ += static_cast<uint64_t>(st.st_size);
    ++files_done_;
    visitor.Progress(bytes_before_, files_done_);
  };
  if (!S_ISREG(st.st_mode)) {
    visitor.Skipped(path, "not a regular file");
    return;
  }

  char head[4];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got < 0) {
    visitor.Refused(path, "cannot read file: " + SystemText(errno));
    return;
  }
  if (IsZipMagic(std::string_view(head, static_cast<size_t>(got)))) {
    ArchivePtr a = NewZipReader();
    if (!a || archive_read_open_fd(a.get(), fd, kBlock) != ARCHIVE_OK) {
      visitor.Refused(path, "cannot read archive: " +
                                (a ? ArchiveText(a.get()) : std::string("out of memory")));
    } else {
      archive* top = a.get();
      ArchiveReading reading(max_file_bytes_, visitor, top, [&](uint64_t top_bytes) {
        visitor.Progress(bytes_before_ + top_bytes, files_done_);
      });
      (void)reading.Read(top, path);
    }
    finished();
    return;
  }

  if (static_cast<uint64_t>(st.st_size) > max_file_bytes_) {
    visitor.Refused(path, TooLarge(max_file_bytes_));
    finished();
    return;
  }
  // The head first: it may settle the file without the rest.
  std::string data(std::min(static_cast<size_t>(st.st_size), kHeadBytes), '\0');
  Result<size_t> have = ReadFully(fd, data.data(), data.size());
  if (have.ok()) {
    data.resize(*have);  // shrank while being read: what is there is the file
    if (LooksLikeFit(data) && visitor.SettledByHead(path, data)) {
      finished();
      return;
    }
    const size_t had = data.size();
    data.resize(std::max(had, static_cast<size_t>(st.st_size)));
    have = ReadFully(fd, data.data() + had, data.size() - had);
    if (have.ok()) data.resize(had + *have);
  }
  if (!have.ok()) {
    visitor.Refused(path, "cannot read file: " + have.error().message());
    finished();
    return;
  }
  Classify(path, std::move(data), visitor);
  finished();
}

InputTotals InputWalker::Count(const std::string& path) {
  InputTotals totals;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return totals;
  if (!S_ISDIR(st.st_mode)) {
    totals.files = 1;
    totals.bytes = static_cast<uint64_t>(st.st_size);
    return totals;
  }
  std::vector<std::string> names;
  if (!ListFolder(path, &names)) return totals;
  for (const std::string& name : names) {
    const std::string child = ChildPath(path, name);
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const InputTotals below = Count(child);
      totals.files += below.files;
      totals.bytes += below.bytes;
    } else if (S_ISREG(st.st_mode)) {
      ++totals.files;
      totals.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  return totals;
}

}  // namespace trevolo
