/*
 * Builds each log line completely, time first, and passes it to the sink in a single Write, so
 * that lines from several threads stay whole.
 */
#include "util/log.h"

#include <unistd.h>

#include "util/time_text.h"

namespace trevolo {

Logger::Logger(LineSink& sink, std::shared_ptr<Clock> clock)
    : sink_(sink), clock_(std::move(clock)) {}

std::string Logger::Format(std::string_view message) {
  std::string line = FormatLogTime(clock_->Now());
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Print(std::string_view message) { sink_.Write(Format(message)); }

Logger& DefaultLogger() {
  static Logger* logger = new Logger(StderrSink(), RealClock());  // used until exit
  return *logger;
}

void Log(std::string_view message) { DefaultLogger().Print(message); }

void LogFatal(std::string_view message) {
  // Printed first, because _exit runs no exit handlers or static destructors that could still
  // write it.
  DefaultLogger().Print(message);
  ::_exit(1);
}

}  // namespace trevolo
