// LineSink: where whole console lines go (standard output, standard error, or a test's
// capture).
//
// Write() emits its text in one piece: texts written by different threads never interleave.
// Implementations are safe to call from any thread.
#pragma once

#include <string_view>

namespace trevolo {

class LineSink {
 public:
  virtual ~LineSink() = default;

  // Writes text (one or more complete lines) unbuffered, all of it or nothing more can be done.
  virtual void Write(std::string_view text) = 0;

  // Whether the destination is a terminal (for colour decisions).
  virtual bool IsTerminal() const { return false; }
};

// The process's standard output and standard error. Never null, live for the whole process.
LineSink& StdoutSink();
LineSink& StderrSink();

}  // namespace trevolo
