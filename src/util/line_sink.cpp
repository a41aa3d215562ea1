#include "util/line_sink.h"

#include <unistd.h>
#include <cerrno>
#include <mutex>

namespace trevolo {
namespace {

// Writes through write(2) under a lock, so that a long text that the kernel takes in several
// pieces still reaches the descriptor without another thread's text in between.
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd), tty_(isatty(fd) == 1) {}

  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to report a console failure
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  bool IsTerminal() const override { return tty_; }

 private:
  const int fd_;
  const bool tty_;
  std::mutex mu_;  // serialises writers
};

}  // namespace

LineSink& StdoutSink() {
  static FdSink* sink = new FdSink(STDOUT_FILENO);  // never destroyed: used until exit
  return *sink;
}

LineSink& StderrSink() {
  static FdSink* sink = new FdSink(STDERR_FILENO);
  return *sink;
}

}  // namespace trevolo
