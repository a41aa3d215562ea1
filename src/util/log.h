// Log lines: "YYYY/MM/DD HH:MM:SS message\n" in local time on standard error, each line in
// one write. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/line_sink.h"

namespace trevolo {

class Logger {
 public:
  // sink and clock must outlive the logger.
  Logger(LineSink& sink, std::shared_ptr<Clock> clock);

  // Writes one log line; a line end is added only when message lacks one.
  void Print(std::string_view message);

  // The formatted line that Print writes, for tests.
  std::string Format(std::string_view message);

 private:
  LineSink& sink_;
  const std::shared_ptr<Clock> clock_;
};

// The process logger: standard error and the real clock.
Logger& DefaultLogger();

// Shorthands for DefaultLogger().
void Log(std::string_view message);

// Writes the log line, then ends the process at once with exit status 1, without clean-up.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace trevolo
