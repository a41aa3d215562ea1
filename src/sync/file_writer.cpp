#include "sync/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace trevolo {
namespace {

Error IoError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)),
               ErrorKind::kIo);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owns an open descriptor; Close() reports the close error, the destructor ignores it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor; returns 0 or the errno of close(2). A close interrupted by a signal
  // has released the descriptor on Linux, and its data may be lost: it is an error too.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Removes a temporary file unless it has been renamed into place.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

std::atomic<uint64_t> temp_counter{0};

}  // namespace

Status CreateDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return IoError("mkdir", dir, ENOTDIR);
  }
  // Create the parent first; dir is a cleaned path, so its last "/" separates the parent.
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Status parent = CreateDirectories(dir.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another thread or process may have created it in the meantime.
    if (IsDirectory(dir)) return OkStatus();
    return IoError("mkdir", dir, err);
  }
  return OkStatus();
}

Status WriteFileWhole(const std::string& path, std::string_view data, mode_t mode) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  // A hidden name that no other writer uses: the process id and a counter, created exclusively.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = fmt::format("{}.{}.tmp-{}-{}", dir, base, ::getpid(), temp_counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return IoError("open", path, errno);
  }
  if (fd < 0) return IoError("open", path, EEXIST);
  Fd file(fd);
  TempFileGuard guard(temp);

  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError("write", path, errno);
    }
    if (n == 0) return IoError("write", path, EIO);  // no progress: never expected of a file
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A file system that cannot flush (EINVAL, ENOSYS) has still taken the bytes.
  if (::fdatasync(file.get()) != 0 && errno != EINVAL && errno != ENOSYS) {
    return IoError("sync", path, errno);
  }
  if (const int err = file.Close(); err != 0) return IoError("close", path, err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return IoError("rename", path, errno);
  guard.Release();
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
  int64_t pid = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i == dash) continue;
    if (rest[i] < '0' || rest[i] > '9') return -1;
    if (i < dash) {
      pid = pid * 10 + (rest[i] - '0');
      if (pid > INT32_MAX) return -1;
    }
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

void RemoveAbandonedTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(d)) {
    const pid_t owner = TempFileOwner(entry->d_name);
    if (owner <= 0 || owner == ::getpid()) continue;
    // Only a process that no longer exists has certainly given its file up.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    abandoned.emplace_back(entry->d_name);
  }
  ::closedir(d);
  for (const std::string& name : abandoned) {
    const std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    ::unlink(path.c_str());
  }
}

}  // namespace trevolo
