#include "util/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/decimal_int.h"

namespace trevolo {
namespace {

Error IoError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)),
               ErrorKind::kIo);
}

bool IsDirectory(FileSystem& fs, const std::string& path) {
  struct stat st {};
  return fs.Stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A file system that cannot flush (EINVAL, ENOSYS) has still taken the data.
bool FlushFailed(int result) { return result != 0 && errno != EINVAL && errno != ENOSYS; }

// The directory that holds path's entry: "." for a bare name, "/" for a name in the root.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::atomic<uint64_t> temp_counter{0};

}  // namespace

Status CreateDirectories(const std::string& dir, mode_t mode, FileSystem& fs) {
  struct stat st {};
  if (fs.Stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return IoError("mkdir", dir, ENOTDIR);
  }
  // Create the parent first; dir is a cleaned path, so its last "/" separates the parent.
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = CreateDirectories(dir.substr(0, slash), mode, fs);
    if (!parent.ok()) return parent;
  }
  if (fs.MakeDirectory(dir, mode) != 0) {
    const int err = errno;
    // Another thread or process may have created it in the meantime; it may not have flushed
    // the parent yet, so the flush below is done here too.
    if (!IsDirectory(fs, dir)) return IoError("mkdir", dir, err);
  }
  // The new entry lives in the parent: flush it, or a power loss can take the directory away
  // together with every file written into it since.
  const std::string parent = ParentOf(dir);
  if (FlushFailed(fs.SyncDirectory(parent))) return IoError("sync", parent, errno);
  return OkStatus();
}

FileReplacement::FileReplacement(std::string path, mode_t mode, FileSystem& fs)
    : path_(std::move(path)), mode_(mode), fs_(fs) {}

FileReplacement::~FileReplacement() { Discard(); }

void FileReplacement::Discard() {
  if (!temp_.empty()) fs_.Unlink(temp_);
  temp_.clear();
  if (fd_ >= 0) fs_.Close(fd_);
  fd_ = -1;
}

Status FileReplacement::OpenTemporary() {
  const size_t slash = path_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);

  // A hidden name that no other writer uses: the process id and a counter, created exclusively.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp =
        fmt::format("{}.{}.tmp-{}-{}", dir, base, ::getpid(), temp_counter.fetch_add(1));
    const int fd = fs_.Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = std::move(temp);
      return OkStatus();
    }
    if (errno != EEXIST) return IoError("open", path_, errno);
  }
  return IoError("open", path_, EEXIST);
}

Status FileReplacement::Append(std::string_view data) {
  if (finished_) return IoError("write", path_, EBADF);
  if (fd_ < 0) {
    if (Status opened = OpenTemporary(); !opened.ok()) return Fail(opened.error());
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = fs_.Write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(IoError("write", path_, errno));
    }
    if (n == 0) return Fail(IoError("write", path_, EIO));  // no progress: never from a file
    p += n;
    left -= static_cast<size_t>(n);
  }
  return OkStatus();
}

Status FileReplacement::Fail(Error error) {
  Discard();
  finished_ = true;
  return error;
}

Status FileReplacement::Commit(bool flush_directory) {
  if (finished_) return IoError("write", path_, EBADF);
  if (fd_ < 0) {
    if (Status opened = OpenTemporary(); !opened.ok()) return Fail(opened.error());
  }
  if (FlushFailed(fs_.DataSync(fd_))) return Fail(IoError("sync", path_, errno));
  const int fd = fd_;
  fd_ = -1;
  // A close interrupted by a signal has released the descriptor on Linux, and its data may be
  // lost: it is an error too.
  if (fs_.Close(fd) != 0) return Fail(IoError("close", path_, errno));
  if (fs_.Rename(temp_, path_) != 0) return Fail(IoError("rename", path_, errno));
  temp_.clear();
  finished_ = true;
  if (!flush_directory) return OkStatus();
  // The rename is an entry in the directory: only once that is flushed does a power loss keep
  // the file under its final name. The file stays when the flush fails; it is whole either way.
  const std::string parent = ParentOf(path_);
  if (FlushFailed(fs_.SyncDirectory(parent))) return IoError("sync", parent, errno);
  return OkStatus();
}

Status WriteFileWhole(const std::string& path, std::string_view data, mode_t mode, FileSystem& fs) {
  FileReplacement file(path, mode, fs);
  if (Status written = file.Append(data); !written.ok()) return written;
  return file.Commit();
}

Status WriteFileWholeDeferringDirectory(const std::string& path, std::string_view data, mode_t mode,
                                        FileSystem& fs) {
  FileReplacement file(path, mode, fs);
  if (Status written = file.Append(data); !written.ok()) return written;
  return file.Commit(/*flush_directory=*/false);
}

Status FlushDirectory(const std::string& dir, FileSystem& fs) {
  if (FlushFailed(fs.SyncDirectory(dir))) return IoError("sync", dir, errno);
  return OkStatus();
}

namespace {

// The process id in a temporary name ".<base>.tmp-<pid>-<n>", or -1 when name is not one.
pid_t TempFileOwner(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return -1;
  const size_t tag = name.rfind(".tmp-");
  if (tag == std::string_view::npos || tag == 0) return -1;
  std::string_view rest = name.substr(tag + 5);
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return -1;
  const std::string_view serial = rest.substr(dash + 1);
  const std::optional<uint64_t> pid = ParseDigits(rest.substr(0, dash), INT32_MAX);
  if (!pid || !std::all_of(serial.begin(), serial.end(), IsAsciiDigit)) return -1;
  return static_cast<pid_t>(*pid);
}

// Removes from dir the temporary files of processes that no longer run, with own_pid_too also
// those named with this process's id; with a base, only the temporary files of that file.
void RemoveTempFiles(const std::string& dir, std::string_view base, bool own_pid_too) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = base.empty() ? "" : fmt::format(".{}.tmp-", base);
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (!prefix.empty() && name.substr(0, prefix.size()) != prefix) continue;
    const pid_t owner = TempFileOwner(name);
    if (owner <= 0) continue;
    if (owner == ::getpid()) {
      if (!own_pid_too) continue;
    } else if (::kill(owner, 0) == 0 || errno != ESRCH) {
      continue;  // only a process that no longer exists has certainly given its file up
    }
    abandoned.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : abandoned) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    ::unlink(path.c_str());
  }
}

}  // namespace

void RemoveAbandonedTempFiles(const std::string& dir) {
  RemoveTempFiles(dir, {}, /*own_pid_too=*/false);
}

void RemoveTempFilesAtStart(const std::string& dir, std::string_view base) {
  RemoveTempFiles(dir, base, /*own_pid_too=*/true);
}

}  // namespace trevolo
