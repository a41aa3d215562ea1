#include "util/line_sink.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace trevolo {
namespace {

// Writes through write(2). A text of at most PIPE_BUF bytes goes out in one write(2), which
// the kernel keeps whole on pipes, files and terminals, so such writers run side by side (the
// access log writes one line per request from every serving thread). A longer text, which
// the kernel may take in several pieces, is written alone: no other text can come between
// its pieces.
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd), tty_(isatty(fd) == 1) {}

  void Write(std::string_view text) override {
    if (text.size() <= PIPE_BUF) {
      std::shared_lock lock(mu_);
      WriteAll(text);
    } else {
      std::unique_lock lock(mu_);
      WriteAll(text);
    }
  }

  bool IsTerminal() const override { return tty_; }

 private:
  void WriteAll(std::string_view text) {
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

  const int fd_;
  const bool tty_;
  std::shared_mutex mu_;  // shared by short writes, exclusive for a long one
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
