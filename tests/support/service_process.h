// ServiceProcess: a built program of this repository (the service, or the stand-in remote
// service) run as one child process, as a user would start it from a shell: in a working
// directory of the test's choosing, with exactly the environment given, standard input from
// /dev/null, standard output and standard error in files.
//
//   auto service = ServiceProcess::Start(TREVOLO_BINARY, dir, UserEnvironment(dir, {...}));
//   ASSERT_TRUE(service);
//   ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
//   auto answer = HttpCall(service->port(), "GET", "/activities");
//   EXPECT_EQ(service->Stop(15s), ...);
//
// The service listens on a port the system picks (LISTEN_ADDRESS=:0 unless the test says
// otherwise, see ServiceOptions::listen_address), which port() reads from its start-up line:
// tests so started run side by side and never meet another program on the service's default
// port.
//
// The destructor kills the process with SIGKILL if it still runs and reaps it, on every path
// out of a test (an ASSERT included). The child also gets SIGKILL when the thread that started
// it ends, so it never outlives a crashed test run.
//
// Not thread-safe: one test thread drives one process.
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

// Members have initializers so that designated initializers may name any of them alone.
struct ServiceOptions {
  // Arguments after the program's name.
  std::vector<std::string> args = {};
  // Where standard output and standard error go (created or truncated before the child
  // starts); empty: stdout.txt and stderr.txt in the working directory.
  std::filesystem::path stdout_file = {};
  std::filesystem::path stderr_file = {};
  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored, so that a write past the limit fails with
  // EFBIG instead of ending the process.
  std::optional<uint64_t> file_size_limit = std::nullopt;
  // Added to env as LISTEN_ADDRESS (env must not set it then): by default every local address
  // on a port the system picks, so that the start-up line reads
  // "Server starting on http://localhost:PORT". Empty: env goes as it stands, for a test that
  // sets LISTEN_ADDRESS itself (in env or a .env file) and for programs other than the service.
  std::string listen_address = ":0";
};

class ServiceProcess {
 public:
  // Starts binary in dir with env ("NAME=value" entries). Fails the calling test (and gives
  // null) when it cannot: env sets LISTEN_ADDRESS beside listen_address, or fork fails.
  static std::unique_ptr<ServiceProcess> Start(const std::string& binary,
                                               const std::filesystem::path& dir,
                                               const std::vector<std::string>& env,
                                               const ServiceOptions& options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The port the service's start-up line names, "Server starting on http://HOST:PORT" (0 until
  // that line is written whole; AwaitHealthy() waits for it).
  uint16_t port() const;
  // The origin that line names ("http://localhost:PORT", "http://127.0.0.1:PORT"); empty until
  // then.
  std::string origin() const;
  // Sends sig while the process has not been reaped.
  void Signal(int sig) const;
  // SIGKILL and reap; gives the wait status.
  int KillNow();
  // Waits for the process to end; its wait status (also when it was reaped before), or
  // nullopt at the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then Wait(timeout).
  std::optional<int> Stop(std::chrono::milliseconds timeout);
  bool Running();

  // Wait until standard output or standard error holds text; false at the timeout.
  bool AwaitStdout(std::string_view text, std::chrono::milliseconds timeout) const;
  bool AwaitStderr(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until GET /health on port() answers 200 and the listening socket there is this
  // process's; false at the timeout, when the process ended first, or when the service said it
  // could not listen (a failure of the calling test).
  bool AwaitHealthy(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // Standard error's lines without their "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> LogMessages() const;
  // The peak resident size (VmHWM) in bytes while the process runs; 0 when unknown.
  uint64_t PeakResidentBytes() const;

 private:
  ServiceProcess(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  // Reads origin_ and port_ from the start-up line once it is whole.
  void ReadStartupLine() const;

  pid_t pid_;
  std::optional<int> status_;  // the wait status once reaped
  std::filesystem::path out_;
  std::filesystem::path err_;
  // From the start-up line, once read.
  mutable std::string origin_;
  mutable uint16_t port_ = 0;
};

// The environment of a user's shell in home (PATH, HOME, TZ=UTC, ROUTER_MODE=release), then
// the extra entries.
std::vector<std::string> UserEnvironment(const std::filesystem::path& home,
                                         const std::vector<std::string>& extra = {});

// Whether the wait status says the process exited with code.
bool ExitedWith(std::optional<int> status, int code);
// "exit 0", "killed by signal 15", "still running".
std::string DescribeStatus(std::optional<int> status);

}  // namespace trevolo::testing
