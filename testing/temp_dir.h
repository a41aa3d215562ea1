// TempDir: a fresh directory under the system's temporary folder, removed with everything in
// it when the object goes. For tests and benchmarks; not thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace trevolo::testing {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace trevolo::testing
