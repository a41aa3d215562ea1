/*
 * Runs a program as a child process and lets a test watch it and end it. Start forks and executes
 * it with its output going to two files, and the waits, the log and the port are all worked out by
 * rereading those files. status_ steers the rest: while it is empty the child has not been reaped
 * and pid_ still belongs to it; Running and KillNow fill it, and afterwards neither signals nor
 * waits go to that pid. AwaitHealthy combines the start-up line, an HTTP request and /proc to make
 * sure that this very child answers.
 */
#include "tests/support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/loopback_http.h"
#include "util/decimal_int.h"

namespace trevolo::testing {

using namespace std::chrono_literals;

namespace {

// A file opened by the parent for the child's output; closed when the parent is done with it.
class OutputFile {
 public:
  // O_APPEND puts each write at the file's end, so standard output and standard error can share
  // one path without overwriting each other. O_CLOEXEC closes these descriptors at exec, while the
  // copies dup2 makes on 1 and 2 stay open.
  explicit OutputFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ServiceProcess> ServiceProcess::Start(const std::string& binary,
                                                      const std::filesystem::path& dir,
                                                      const std::vector<std::string>& env,
                                                      const ServiceOptions& options) {
  std::vector<std::string> child_env = env;
  if (!options.listen_address.empty()) {
    // With the same name twice in an environment, it would depend on the program which value
    // counts, so a clash fails the test instead.
    for (const std::string& entry : env) {
      if (entry.starts_with("LISTEN_ADDRESS=")) {
        ADD_FAILURE() << "env sets " << entry
                      << " and the options set LISTEN_ADDRESS=" << options.listen_address
                      << "; clear the options' listen_address";
        return nullptr;
      }
    }
    child_env.push_back("LISTEN_ADDRESS=" + options.listen_address);
  }

  // Everything the child needs is made before fork: between fork and exec it may only make
  // system calls (other threads of this process may hold locks). The output files are emptied
  // here, before the child exists, so that no reader sees an earlier run's output.
  const std::filesystem::path out_path =
      options.stdout_file.empty() ? dir / "stdout.txt" : options.stdout_file;
  const std::filesystem::path err_path =
      options.stderr_file.empty() ? dir / "stderr.txt" : options.stderr_file;
  const OutputFile out(out_path);
  const OutputFile err(err_path);
  if (out.get() < 0 || err.get() < 0) {
    ADD_FAILURE() << "cannot create " << out_path << " or " << err_path << ": "
                  << std::strerror(errno);
    return nullptr;
  }
  const std::string dir_path = dir.string();
  std::vector<std::string> arg_texts = {binary};
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into arg_texts, and those in envp into child_env. Both vectors must be
  // complete by now, since growing one could move its strings and leave the pointers dangling.
  for (std::string& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : child_env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const bool limit_size = options.file_size_limit.has_value();
  rlimit size_limit{};
  // The hard limit is set along with the soft one, so an unprivileged child cannot raise it again.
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
    // As started from a shell: no signal blocked, SIGINT, SIGTERM and SIGPIPE at their
    // defaults.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve runs after this, so a relative binary path is looked up from the new directory.
    if (::chdir(dir_path.c_str()) != 0) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) {
      ::_exit(127);
    }
    if (limit_size) {
      // An ignored SIGXFSZ stays ignored across exec: a write past the limit fails with EFBIG.
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Only the fork is known to have worked here. A binary that cannot be executed still yields an
  // object, and shows up later as exit status 127.
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, out_path, err_path));
}

ServiceProcess::~ServiceProcess() { (void)KillNow(); }

void ServiceProcess::Signal(int sig) const {
  // Once a child is reaped, the system may give its pid to an unrelated process, which must not
  // get the signal. Until then even an ended child keeps its pid.
  if (!status_) ::kill(pid_, sig);
}

int ServiceProcess::KillNow() {
  if (status_) return *status_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal handled in the test process can interrupt the wait; without the retry the child would
  // stay unreaped and status would be left at 0, which reads as a clean exit.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Running() is asked before the clock, so even a zero timeout reports a child that has already
  // ended.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

std::optional<int> ServiceProcess::Stop(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  // At the timeout the child is left running; KillNow or the destructor then ends it.
  return Wait(timeout);
}

bool ServiceProcess::Running() {
  if (status_) return false;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs. When it gives the pid the child has been
  // reaped, and its status can be had only this once, so it is stored.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

namespace {

bool AwaitText(const std::filesystem::path& file, std::string_view text,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is read again on every pass, and at least once. The process itself is not
  // watched, so if it ends without writing text, the wait lasts the full timeout.
  while (ReadFile(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The inodes of the sockets that listen on port (IPv4 and IPv6 tables).
std::vector<std::string> ListeningInodes(uint16_t port) {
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
      // A local field of "0100007F:1F90" gives 1F90, which is port 8080.
      if (state == "0A" && colon != std::string::npos &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

// Whether pid holds the socket listening on port (and not some other program).
bool HoldsListeningPort(pid_t pid, uint16_t port) {
  // The socket's inode joins the two views: the tables list it for each port, and a descriptor in
  // /proc/PID/fd links to "socket:[INODE]".
  const std::vector<std::string> inodes = ListeningInodes(port);
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed since it was listed gives an empty target, which matches no inode.
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

bool ServiceProcess::AwaitStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return AwaitText(out_, text, timeout);
}

bool ServiceProcess::AwaitStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return AwaitText(err_, text, timeout);
}

void ServiceProcess::ReadStartupLine() const {
  // Port 0 stands for "not read yet", so the files are parsed until a port is found and the result
  // is kept from then on.
  if (port_ != 0) return;
  static constexpr std::string_view kLine = "Server starting on ";
  const std::string err = Stderr();
  const size_t at = err.find(kLine);
  if (at == std::string::npos) return;
  const size_t start = at + kLine.size();
  const size_t end = err.find('\n', start);
  if (end == std::string::npos) return;  // not whole yet
  const std::string origin = err.substr(start, end - start);
  // "http://HOST:PORT", HOST possibly "[V6]": the port is what follows the last colon.
  const size_t colon = origin.rfind(':');
  if (!origin.starts_with("http://") || colon == std::string::npos) return;
  const std::optional<uint64_t> port =
      ParseDigits(std::string_view(origin).substr(colon + 1), UINT16_MAX);
  if (!port || *port == 0) return;
  // Both are set only after every check has passed, so an origin is never given without its port.
  origin_ = origin;
  port_ = static_cast<uint16_t>(*port);
}

uint16_t ServiceProcess::port() const {
  ReadStartupLine();
  return port_;
}

std::string ServiceProcess::origin() const {
  ReadStartupLine();
  return origin_;
}

bool ServiceProcess::AwaitHealthy(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (Stderr().find("Server error: ") != std::string::npos) {
      ADD_FAILURE() << "the service could not listen (another program holds its port)";
      return false;
    }
    // Only an answer from this process counts: another program may hold the port for a moment.
    if (const uint16_t listening = port(); listening != 0) {
      // The request has its own limit of 2 s, so the whole wait can overrun timeout by about that
      // much.
      auto answer = HttpCall(listening, "GET", "/health", "", 2s);
      if (answer && answer->status == 200 && HoldsListeningPort(pid_, listening)) return true;
    }
    // Tested after the request, so even a zero timeout allows one try.
    if (!Running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServiceProcess::Stdout() const { return ReadFile(out_); }
std::string ServiceProcess::Stderr() const { return ReadFile(err_); }

std::vector<std::string> ServiceProcess::LogMessages() const {
  std::vector<std::string> messages;
  std::istringstream lines(Stderr());
  // Lines that are shorter than 20 characters or lack the '/' at index 4 are kept whole. A last
  // line still without its newline is included too.
  for (std::string line; std::getline(lines, line);) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    messages.push_back(line.size() >= 20 && line[4] == '/' ? line.substr(20) : line);
  }
  return messages;
}

uint64_t ServiceProcess::PeakResidentBytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoull skips the blanks and stops before the unit: "VmHWM:  5120 kB" gives 5120 * 1024 =
    // 5242880.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // kB
  }
  return 0;
}

std::vector<std::string> UserEnvironment(const std::filesystem::path& home,
                                         const std::vector<std::string>& extra) {
  // Nothing is taken from the test run's own environment, so variables set there do not reach the
  // child through this list.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TZ=UTC",
                                  "ROUTER_MODE=release"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool ExitedWith(std::optional<int> status, int code) {
  // A missing status, as from a Wait that timed out, and a death by signal both give false,
  // whatever the code.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string DescribeStatus(std::optional<int> status) {
  if (!status) return "still running";
  // The exit code means something only if WIFEXITED holds, and the signal number only if
  // WIFSIGNALED does, hence the tests before each.
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

}  // namespace trevolo::testing
