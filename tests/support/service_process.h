// ServiceProcess: a built program of this repository (the service, or the stand-in remote
// service) run as one child process, as a user would start it from a shell: in a working
// directory of the test's choosing, with exactly the environment given, standard input from
// /dev/null, standard output and standard error in files.
//
//   auto service = ServiceProcess::Start(TREVOLO_BINARY, dir, UserEnvironment(dir, {...}));
//   ASSERT_TRUE(service);
//   ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
//   auto answer = HttpCall(kServicePort, "GET", "/activities");
//   EXPECT_EQ(service->Stop(15s), ...);
//
// The service listens on the fixed port 8888 unless the test asks for a free port
// (free_port): then it listens on 127.0.0.1 on a port the system picks, which port() reads
// from the start-up line, and tests so started may run side by side. For port 8888, unless
// told otherwise (holds_service_port), Start first takes the port lock (see HoldServicePort)
// and waits until the port is free, so that every test that starts the service there takes
// turns on the port, across test executables and build folders. The lock is held while the
// process object lives.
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

inline constexpr uint16_t kServicePort = 8888;

class ServicePortLock;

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
  // Starts the service with LISTEN_ADDRESS=127.0.0.1:0 added to env (which must not set it):
  // no port lock, the port is the one the start-up line names. Its start-up line then reads
  // "Server starting on " + origin().
  bool free_port = false;
  // Takes the port-8888 lock and waits for the port to be free before starting. False for
  // programs that do not listen there (the stand-in service). Not used with free_port.
  bool holds_service_port = true;
  // Waits until nothing listens on port 8888 before starting (only with holds_service_port).
  // False for a test that occupies the port itself on purpose.
  bool await_free_port = true;
};

class ServiceProcess {
 public:
  // Starts binary in dir with env ("NAME=value" entries). Fails the calling test (and gives
  // null) when it cannot: no port lock in time, the port stays taken, or fork fails.
  static std::unique_ptr<ServiceProcess> Start(const std::string& binary,
                                               const std::filesystem::path& dir,
                                               const std::vector<std::string>& env,
                                               const ServiceOptions& options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The port the service listens on: 8888, or with free_port the one its start-up line names
  // (0 until that line is written; AwaitHealthy() waits for it).
  uint16_t port() const;
  // "http://127.0.0.1:PORT" with free_port, else "http://localhost:8888".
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
  ServiceProcess(pid_t pid, std::filesystem::path out, std::filesystem::path err,
                 std::shared_ptr<ServicePortLock> port_lock, bool free_port)
      : pid_(pid),
        out_(std::move(out)),
        err_(std::move(err)),
        port_lock_(std::move(port_lock)),
        free_port_(free_port) {}

  pid_t pid_;
  std::optional<int> status_;  // the wait status once reaped
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::shared_ptr<ServicePortLock> port_lock_;  // released after the process is reaped
  const bool free_port_;
  mutable uint16_t port_ = 0;  // with free_port_: once read from the start-up line
};

// The environment of a user's shell in home (PATH, HOME, TZ=UTC, ROUTER_MODE=release), then
// the extra entries.
std::vector<std::string> UserEnvironment(const std::filesystem::path& home,
                                         const std::vector<std::string>& extra = {});

// Holds an exclusive lock, one per network namespace, for as long as it lives: tests that use
// port 8888 take turns on it, whatever executable or build folder they come from (CTest's
// resource lock only orders the tests of one run). A killed holder frees it.
class ServicePortLock {
 public:
  explicit ServicePortLock(std::chrono::milliseconds timeout);
  ~ServicePortLock();
  ServicePortLock(const ServicePortLock&) = delete;
  ServicePortLock& operator=(const ServicePortLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;  // the bound socket, open while held
  bool held_ = false;
};

// The port lock of this test process: the one already held (by a running ServiceProcess or an
// earlier call) or a new one, waited for up to timeout. Null when it was not had in time.
// Hold the result across a whole test to keep other tests off the port between two starts.
std::shared_ptr<ServicePortLock> HoldServicePort(
    std::chrono::milliseconds timeout = std::chrono::minutes(3));

// Waits until nothing listens on port 8888 any more (a previous test's process may still be
// ending); false when the port stays taken.
bool AwaitServicePortFree(std::chrono::milliseconds timeout);

// Whether the wait status says the process exited with code.
bool ExitedWith(std::optional<int> status, int code);
// "exit 0", "killed by signal 15", "still running".
std::string DescribeStatus(std::optional<int> status);

}  // namespace trevolo::testing
