/*
 * Keeps the counts on one terminal row: each write starts with a carriage return and an
 * erase-to-end-of-line code and ends without a newline, so the next one overwrites it.
 */
#include "progress_line.h"

#include <unistd.h>

#include <string>

#include <fmt/format.h>

namespace trevolo {
namespace {

constexpr std::chrono::milliseconds kInterval{100};
constexpr char kEraseLine[] = "\r\x1b[K";

void WriteErr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // An error drops the rest of the text; a short write carries on from where it stopped.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Mebibytes(uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

ProgressLine::ProgressLine(uint64_t total_files, uint64_t total_bytes)
    : enabled_(::isatty(STDERR_FILENO) == 1),
      total_files_(total_files),
      total_bytes_(total_bytes) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(uint64_t bytes_done, uint64_t files_done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Calls that come too soon are dropped, not queued: after a draw at 0 ms, one at 99 ms shows
  // nothing and one at 100 ms draws.
  if (now - last_ < kInterval) return;
  last_ = now;
  shown_ = true;
  WriteErr(fmt::format("{}{} of {} files, {} of {} MiB", kEraseLine, files_done, total_files_,
                       Mebibytes(bytes_done), Mebibytes(total_bytes_)));
}

void ProgressLine::Clear() {
  if (!enabled_ || !shown_) return;
  shown_ = false;
  WriteErr(kEraseLine);
}

}  // namespace trevolo
