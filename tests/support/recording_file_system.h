// A file system for tests: passes every call on to the real one and records it, so that a test
// can check the order in which the export writer writes, renames and flushes; and fails a chosen
// call with a chosen error number, so that a full disk or a failing flush needs no real fault.
//
// Each recorded call is one line "<operation> <path>" ("rename <from> <to>"), with paths relative
// to the root given to the constructor ("." for the root itself) and the process id and counter
// of a temporary name left out (".42.fit.tmp"). Stat is passed on but not recorded: it changes
// nothing. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/file_system.h"

namespace trevolo::testing {

class RecordingFileSystem final : public FileSystem {
 public:
  explicit RecordingFileSystem(std::string root);

  // The call of op ("open", "write", "datasync", "close", "rename", "unlink", "mkdir",
  // "syncdir", "stat") that comes after `skip` more such calls fails with err, once; it does not
  // reach the file system and is recorded with " FAILED" at the end.
  void Fail(const std::string& op, int err, int skip = 0);
  // Each write passes on at most this many bytes (a short write, as on a disk that fills up).
  void LimitWrites(size_t bytes);
  // Runs at each recorded call, before it reaches the file system, with its line.
  void OnCall(std::function<void(const std::string& call)> hook);

  std::vector<std::string> Calls() const;

  int Stat(const std::string& path, struct stat* st) override;
  int MakeDirectory(const std::string& path, mode_t mode) override;
  int Open(const std::string& path, int flags, mode_t mode) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  int DataSync(int fd) override;
  int Close(int fd) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int SyncDirectory(const std::string& dir) override;

 private:
  struct Failure {
    int err;
    int skip;
  };
  // Records the call; false (with errno set) when it is to fail.
  bool Enter(const std::string& op, const std::string& args, bool record = true);
  std::string Shown(const std::string& path) const;
  std::string PathOf(int fd) const;

  const std::string root_;
  FileSystem& real_ = RealFileSystem();
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, Failure> failures_;
  std::map<int, std::string> open_files_;
  size_t write_limit_ = 0;  // 0: no limit
  std::function<void(const std::string&)> hook_;
};

}  // namespace trevolo::testing
