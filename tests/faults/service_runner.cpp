/*
 * Starts a service binary as a child process with its output sent to two files, and lets a test
 * wait on it, signal it, probe it and stop it. Start forks and returns the object that owns the
 * child; the Await methods then poll the files or the health endpoint until a deadline. The flag
 * reaped_ ties the rest together: once waitpid has collected the child, its pid may belong to
 * another process, so signalling and waiting stop there. The exit status is handed out only by the
 * call that collects it.
 */
#include "service_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "local_http.h"

namespace trevolo::testing {

using namespace std::chrono_literals;

// A file that is missing or can't be opened reads as an empty string, so pollers can start before
// the child has created its output.
std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<ServiceRunner> ServiceRunner::Start(const std::string& binary,
                                                    const std::filesystem::path& work_dir,
                                                    const std::vector<std::string>& env,
                                                    const std::filesystem::path& out_file,
                                                    const std::filesystem::path& err_file,
                                                    const RunnerOptions& options) {
  // Everything the child uses is prepared before fork: between fork and exec it makes system
  // calls only (other threads of the test may hold locks).
  const std::string out_path = out_file.string();
  const std::string err_path = err_file.string();
  const std::string dir_path = work_dir.string();
  // The arrays borrow the characters of binary and env, which outlive the fork and are copied into
  // the child's memory with it. execve needs both arrays to end in a null pointer.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const bool limit_size = options.file_size_limit.has_value();
  rlimit size_limit{};
  // Soft and hard limits are set together, so an unprivileged child can't raise its limit again.
  if (limit_size) size_limit.rlim_cur = size_limit.rlim_max = *options.file_size_limit;

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Never outlive a test run that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // As started from a shell: no signal blocked, the stop signals at their defaults.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The directory changes before the files are opened and the binary is run, so relative paths
    // would resolve against work_dir here but against the test's own directory when the parent
    // reads them.
    if (::chdir(dir_path.c_str()) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    // Append mode puts each write at the current end of the file, so two descriptors on one file
    // don't overwrite each other.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (limit_size) {
      // An ignored SIGXFSZ stays ignored across exec: a write past the limit fails with EFBIG.
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(127);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // A non-null result means only that fork worked. A failed setup step or execve shows up later as
  // exit code 127.
  return std::unique_ptr<ServiceRunner>(new ServiceRunner(pid, out_file, err_file));
}

ServiceRunner::~ServiceRunner() {
  if (!reaped_) (void)KillNow();
}

void ServiceRunner::Signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

// Blocks until the child is collected and returns the raw wait status, or 0 if an earlier call
// already collected it.
int ServiceRunner::KillNow() {
  int status = 0;
  if (reaped_) return status;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

// Returns the raw wait status once. The result is nullopt on timeout and also when the child was
// collected earlier, by Running for example. The child is polled before the deadline is checked,
// so a zero timeout still looks once.
std::optional<int> ServiceRunner::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Collecting an ended child here discards its status; call Wait first when the exit code matters.
bool ServiceRunner::Running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

namespace {

// Rereads the whole file each round, so text written in several pieces is still found, and text
// already present matches at once.
bool AwaitText(const std::filesystem::path& file, std::string_view text,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReadWholeFile(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

bool ServiceRunner::AwaitStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return AwaitText(out_, text, timeout);
}

bool ServiceRunner::AwaitStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return AwaitText(err_, text, timeout);
}

namespace {

// The inodes of the sockets that listen on port 8888 (IPv4 and IPv6 tables).
std::vector<std::string> ListeningInodes() {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // State 0A is LISTEN; the port is the hex digits after the colon.
      const size_t colon = local.rfind(':');
      // A local field ending in ":22B8" matches, since hex 22B8 is 8888. The colon check must
      // precede substr.
      if (state == "0A" && colon != std::string::npos &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == kServicePort) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

// Whether pid holds the socket listening on port 8888 (and not some other program).
bool HoldsServicePort(pid_t pid) {
  const std::vector<std::string> inodes = ListeningInodes();
  std::error_code ec;
  // If the process is gone or its directory can't be opened, ec takes the error, the loop has no
  // entries and the result is false.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

// The deadline is checked only after a full round, and one request may take up to 2 s, so the
// return can come later than timeout.
bool ServiceRunner::AwaitHealthy(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (Stderr().find("Server error: ") != std::string::npos) {
      ADD_FAILURE() << "the service could not listen on port 8888 (another program holds it)";
      return false;
    }
    // Only an answer from this child counts: another program may hold the port for a moment.
    auto answer = LocalCall(kServicePort, "GET", "/health", "", 2s);
    if (answer && answer->status == 200 && HoldsServicePort(pid_)) return true;
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServiceRunner::Stdout() const { return ReadWholeFile(out_); }
std::string ServiceRunner::Stderr() const { return ReadWholeFile(err_); }

// Lines without the timestamp shape, such as "panic: x", are kept whole.
std::vector<std::string> ServiceRunner::LogMessages() const {
  std::vector<std::string> messages;
  std::istringstream lines(Stderr());
  for (std::string line; std::getline(lines, line);) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    messages.push_back(line.size() >= 20 && line[4] == '/' ? line.substr(20) : line);
  }
  return messages;
}

// Needs a child that hasn't ended, as the VmHWM line is gone afterwards and the result is then 0.
// "VmHWM: 2048 kB" gives 2097152; stoull skips the blanks and stops at the unit.
uint64_t ServiceRunner::PeakResidentBytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // kB
  }
  return 0;
}

// Takes the raw wait status, not an exit code: on Linux 768 reads as "exit 3", and 9 as "killed by
// signal 9".
std::string DescribeStatus(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

bool AwaitServicePortFree(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The service listens on every address: one bind on the IPv4 wildcard tells.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With SO_REUSEADDR, old connections in TIME_WAIT don't block the bind, while a listening
    // socket still does.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServicePort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace trevolo::testing
