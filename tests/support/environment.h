// Changes to the process's environment variables, time zone, working directory and file-creation
// mask for one test, undone when the guard goes out of scope.
//
//   EnvGuard env;
//   env.Set("DATA_DIR", dir.str());
//   env.Unset("DB_PATH");
//   ScopedTimeZone zone("Asia/Kolkata");
//   ScopedWorkingDirectory cwd(dir.path());
//   ScopedUmask mask(077);
//
// tzset() runs after every change of a variable, so a change of TZ reaches localtime_r at once.
// Not thread-safe: all of this is the process's; use these only while no other thread of the
// test reads it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevolo::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // Puts every variable back as it was, the latest change undone first.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    ::tzset();
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    ::tzset();
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
    ::tzset();
  }

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Puts the process into the named time zone (a TZ value) for one scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz) { env_.Set("TZ", tz); }

 private:
  EnvGuard env_;
};

// Switches the working directory for one scope.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& dir)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(old_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace trevolo::testing
