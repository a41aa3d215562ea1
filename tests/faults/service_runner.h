// ServiceRunner: the built trevolo binary as one child process, for fault tests.
//
// The child runs in a working directory of the test's choosing with exactly the environment
// given, standard output and standard error going to files named by the caller. Options put a
// file-size limit on it (with SIGXFSZ ignored, so that a write past the limit fails with
// EFBIG instead of ending the process).
//
// The destructor kills the child with SIGKILL if it still runs and reaps it, on every path out
// of a test (an ASSERT included), so that port 8888 is free again afterwards.
//
// Not thread-safe: one test thread drives one runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevolo::testing {

inline constexpr uint16_t kServicePort = 8888;

struct RunnerOptions {
  std::optional<uint64_t> file_size_limit;  // RLIMIT_FSIZE in bytes
};

class ServiceRunner {
 public:
  // Starts binary in work_dir; output goes to out_file and err_file (created or truncated).
  // Fails the calling test and gives null when fork fails.
  static std::unique_ptr<ServiceRunner> Start(const std::string& binary,
                                              const std::filesystem::path& work_dir,
                                              const std::vector<std::string>& env,
                                              const std::filesystem::path& out_file,
                                              const std::filesystem::path& err_file,
                                              const RunnerOptions& options = {});
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // SIGKILL and reap; gives the wait status.
  int KillNow();
  // Waits for the child to end; its wait status, or nullopt at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  bool AwaitStdout(std::string_view text, std::chrono::milliseconds timeout);
  bool AwaitStderr(std::string_view text, std::chrono::milliseconds timeout);
  // Until GET /health answers 200 and the socket on port 8888 is this child's; false at the
  // timeout or when the child ended first.
  bool AwaitHealthy(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error's lines without their "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> LogMessages() const;
  // The peak resident size (VmHWM) in bytes while the child runs; 0 when unknown.
  uint64_t PeakResidentBytes() const;

 private:
  ServiceRunner(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  pid_t pid_;
  bool reaped_ = false;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// "exit 0", "killed by signal 15", "still running".
std::string DescribeStatus(std::optional<int> status);

// Until nothing listens on port 8888; false when it stays taken.
bool AwaitServicePortFree(std::chrono::milliseconds timeout);

std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace trevolo::testing
