/*
 * Every operation first goes through Enter, which decides whether the call is to fail, logs its
 * line and runs the hook; the real file system is normally reached only when Enter gives true.
 * Open notes the shown path of each new descriptor, so that Write, DataSync and Close, which get a
 * bare number, can be logged by name. One mutex guards this shared state and is released before
 * the hook or the real file system runs.
 */
#include "tests/support/recording_file_system.h"

#include <cerrno>
#include <regex>
#include <utility>

namespace trevolo::testing {

RecordingFileSystem::RecordingFileSystem(std::string root) : root_(std::move(root)) {}

void RecordingFileSystem::Fail(const std::string& op, int err, int skip) {
  std::lock_guard lock(mu_);
  failures_[op] = Failure{err, skip};
}

void RecordingFileSystem::LimitWrites(size_t bytes) {
  std::lock_guard lock(mu_);
  write_limit_ = bytes;
}

void RecordingFileSystem::OnCall(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> RecordingFileSystem::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The root is compared with its slash, so that with root "/t/a" the path "/t/ab/x" is not taken
// for one inside it.
std::string RecordingFileSystem::Shown(const std::string& path) const {
  std::string shown = path;
  if (shown == root_) {
    shown = ".";
  } else if (shown.starts_with(root_ + "/")) {
    shown = shown.substr(root_.size() + 1);
  }
  static const std::regex kTempSuffix(R"(\.tmp-[0-9]+-[0-9]+$)");
  return std::regex_replace(shown, kTempSuffix, ".tmp");
}

// Takes mu_, which is not recursive, so a caller must not hold it. A descriptor not opened through
// this object shows as, say, "fd7".
std::string RecordingFileSystem::PathOf(int fd) const {
  std::lock_guard lock(mu_);
  auto it = open_files_.find(fd);
  return it == open_files_.end() ? "fd" + std::to_string(fd) : it->second;
}

bool RecordingFileSystem::Enter(const std::string& op, const std::string& args, bool record) {
  std::function<void(const std::string&)> hook;
  std::string line = op + " " + args;
  bool fail = false;
  int err = 0;
  {
    std::lock_guard lock(mu_);
    auto it = failures_.find(op);
    // The count is tested before it is lowered: with skip 1 the first call sees 1 and passes, the
    // second sees 0 and fails. Erasing the entry then lets later calls through.
    if (it != failures_.end() && it->second.skip-- == 0) {
      fail = true;
      err = it->second.err;
      failures_.erase(it);
      line += " FAILED";
    }
    if (record) calls_.push_back(line);
    // Copied so that the hook runs unlocked; a hook that calls Calls() or Fail() would otherwise
    // deadlock.
    hook = hook_;
  }
  if (hook && record) hook(line);
  // Set last, because the hook may change errno.
  if (fail) errno = err;
  return !fail;
}

int RecordingFileSystem::Stat(const std::string& path, struct stat* st) {
  if (!Enter("stat", Shown(path), /*record=*/false)) return -1;
  return real_.Stat(path, st);
}

int RecordingFileSystem::MakeDirectory(const std::string& path, mode_t mode) {
  if (!Enter("mkdir", Shown(path))) return -1;
  return real_.MakeDirectory(path, mode);
}

int RecordingFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  if (!Enter("open", Shown(path))) return -1;
  const int fd = real_.Open(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard lock(mu_);
    open_files_[fd] = Shown(path);
  }
  return fd;
}

ssize_t RecordingFileSystem::Write(int fd, const void* data, size_t size) {
  if (!Enter("write", PathOf(fd))) return -1;
  size_t limit = 0;
  {
    std::lock_guard lock(mu_);
    limit = write_limit_;
  }
  return real_.Write(fd, data, limit != 0 && size > limit ? limit : size);
}

int RecordingFileSystem::DataSync(int fd) {
  if (!Enter("datasync", PathOf(fd))) return -1;
  return real_.DataSync(fd);
}

int RecordingFileSystem::Close(int fd) {
  // The name is fetched and the entry dropped while the descriptor is still open. Once it is
  // closed, another thread's Open may get the same number, and a later erase would remove that new
  // entry.
  const std::string path = PathOf(fd);
  {
    std::lock_guard lock(mu_);
    open_files_.erase(fd);
  }
  // A failing close has still released the descriptor (as on Linux).
  if (!Enter("close", path)) {
    // The real close may overwrite errno, and the caller must see the chosen error.
    const int err = errno;
    real_.Close(fd);
    errno = err;
    return -1;
  }
  return real_.Close(fd);
}

int RecordingFileSystem::Rename(const std::string& from, const std::string& to) {
  if (!Enter("rename", Shown(from) + " " + Shown(to))) return -1;
  return real_.Rename(from, to);
}

int RecordingFileSystem::Unlink(const std::string& path) {
  if (!Enter("unlink", Shown(path))) return -1;
  return real_.Unlink(path);
}

int RecordingFileSystem::SyncDirectory(const std::string& dir) {
  if (!Enter("syncdir", Shown(dir))) return -1;
  return real_.SyncDirectory(dir);
}

}  // namespace trevolo::testing
