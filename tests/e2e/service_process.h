// ServiceProcess: the built trevolo binary, started as a user would start it: in a working
// directory of the test's choosing, with exactly the environment given, standard output and
// standard error captured in files of that directory.
//
// The destructor kills the process if it still runs and reaps it, so port 8888 is free again
// when a test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevolo::testing {

inline constexpr uint16_t kServicePort = 8888;

class ServiceProcess {
 public:
  // Starts binary in dir with env ("NAME=value" entries). Fails the calling test (and gives
  // null) when it cannot.
  static std::unique_ptr<ServiceProcess> Start(const std::string& binary,
                                               const std::filesystem::path& dir,
                                               const std::vector<std::string>& env);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // Waits for the process to end; gives its wait status, or nullopt at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Waits until standard error holds text; false at the timeout.
  bool AwaitStderr(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until this service answers GET /health on port 8888; false at the timeout, when
  // the process ended first, or when another program answers there.
  bool AwaitHealthy(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error's lines without their "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> LogMessages() const;

 private:
  ServiceProcess(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}

  pid_t pid_;
  bool reaped_ = false;
  std::filesystem::path dir_;
};

// Holds an exclusive lock on a file under /tmp for as long as it lives, so that end-to-end
// tests of different build folders (each with its own CTest resource lock) still take turns
// with port 8888.
class ServicePortLock {
 public:
  explicit ServicePortLock(std::chrono::milliseconds timeout);
  ~ServicePortLock();
  ServicePortLock(const ServicePortLock&) = delete;
  ServicePortLock& operator=(const ServicePortLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;  // the lock file, open while held
  bool held_ = false;
};

// Waits until nothing listens on port 8888 any more (a previous test's process may still be
// ending); false when the port stays taken.
bool AwaitServicePortFree(std::chrono::milliseconds timeout);

// Reads a whole file ("" when missing).
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view content);

}  // namespace trevolo::testing
