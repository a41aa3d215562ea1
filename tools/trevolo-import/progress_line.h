// ProgressLine: one line on a terminal that says how far an import has come, rewritten in
// place at most ten times a second, and cleared before any other line is written to the same
// terminal. Does nothing when standard error is not a terminal.
//
// Not thread-safe: one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>

namespace trevolo {

class ProgressLine {
 public:
  ProgressLine(uint64_t total_files, uint64_t total_bytes);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Update(uint64_t bytes_done, uint64_t files_done);
  // Takes the line away (it is drawn again at the next update).
  void Clear();

 private:
  const bool enabled_;
  const uint64_t total_files_;
  const uint64_t total_bytes_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace trevolo
