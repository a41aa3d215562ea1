/*
 * Runs the service under test as a child process and lets a test signal it, wait for it and read
 * its output. Start forks and executes the binary with its output sent to two files in the test's
 * directory; the reading methods load those files afresh, and the waiting methods poll them, the
 * port or waitpid until a steady-clock deadline. Wait and Running both collect the ended child and
 * note that in reaped_, which the destructor consults. Two helpers guard the fixed port: a lock
 * file shared between test processes and a trial bind.
 */
#include "service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"

namespace trevolo::testing {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::unique_ptr<ServiceProcess> ServiceProcess::Start(const std::string& binary,
                                                      const std::filesystem::path& dir,
                                                      const std::vector<std::string>& env) {
  // Everything the child needs is made before fork: between fork and exec it may only make
  // system calls (other threads of this process may hold locks).
  const std::string out_path = (dir / "stdout.txt").string();
  const std::string err_path = (dir / "stderr.txt").string();
  const std::string dir_path = dir.string();
  // argv and envp hold pointers into binary and env, so those strings must stay alive and
  // unchanged until execve. Both arrays need the closing nullptr, by which execve finds their end.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // The service must not outlive a test run that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after prctl. One that died between fork and prctl
    // shows here, since the child then has another parent.
    if (::getppid() != parent) ::_exit(127);
    // Started as from a shell: no signal blocked, SIGINT, SIGTERM and SIGPIPE at their
    // defaults.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // From here on relative paths count from the test's directory, a relative binary path
    // included.
    if (::chdir(dir_path.c_str()) != 0) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // A child that failed before or in execve is not noticed here: the caller gets an object, and
  // Wait later reports exit status 127.
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, dir));
}

ServiceProcess::~ServiceProcess() {
  // Once the child is reaped the system may give its pid to another process, so it must not be
  // signalled again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ServiceProcess::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// When the child has ended, this call reaps it and drops its status. A caller that needs the
// status must use Wait instead.
bool ServiceProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool ServiceProcess::AwaitStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool ServiceProcess::AwaitHealthy(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Another program on the port would answer in its place: our service then says so.
    if (Stderr().find("Server error: ") != std::string::npos) {
      ADD_FAILURE() << "the service could not listen on port 8888";
      return false;
    }
    // The probe's query names this process, and only this service's access log repeats it.
    const std::string probe = "/health?probe=" + std::to_string(pid_);
    auto answer = HttpCall(kServicePort, "GET", probe);
    if (answer && answer->status == 200) {
      if (Stdout().find(probe) != std::string::npos) return true;
      ADD_FAILURE() << "another program answers on port 8888";
      return false;
    }
    // No answer, or one other than 200, leads to another try. Checking the process too ends the
    // wait early when the service died at start-up.
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServiceProcess::Stdout() const { return ReadFile(dir_ / "stdout.txt"); }
std::string ServiceProcess::Stderr() const { return ReadFile(dir_ / "stderr.txt"); }

std::vector<std::string> ServiceProcess::LogMessages() const {
  std::vector<std::string> messages;
  std::istringstream lines(Stderr());
  for (std::string line; std::getline(lines, line);) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    messages.push_back(line.size() >= 20 && line[4] == '/' ? line.substr(20) : line);
  }
  return messages;
}

ServicePortLock::ServicePortLock(std::chrono::milliseconds timeout) {
  // O_CLOEXEC keeps the descriptor out of a service started later. An inherited one would share
  // the lock and hold it after this object closed its own.
  fd_ = ::open("/tmp/trevolo-e2e-port8888.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      // Keeps the destructor from closing the same descriptor number twice.
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  held_ = true;
}

ServicePortLock::~ServicePortLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

bool AwaitServicePortFree(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The service listens on every address, so one bind on the IPv4 wildcard tells.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without SO_REUSEADDR, connections left in TIME_WAIT would make the bind fail although
    // nothing listens any more.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServicePort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace trevolo::testing
