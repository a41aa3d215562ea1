/*
 * Turns lost-client events into at most one line per quiet period: text and count are settled
 * under mu_, and printing waits until it is released.
 */
#include "http/broken_connection_log.h"

#include <string>
#include <utility>

#include "util/log.h"

namespace trevolo {

BrokenConnectionLog::BrokenConnectionLog(LineSink& sink, std::shared_ptr<Clock> clock,
                                         std::chrono::seconds quiet)
    : sink_(sink), clock_(std::move(clock)), quiet_(quiet) {}

void BrokenConnectionLog::Note(std::string_view failure_text) {
  std::string message;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_->Now();
    // The first event prints whatever the clock says; with quiet at 60 s, one 59 s later is
    // counted, one at 60 s prints.
    if (printed_ && now - last_printed_ < quiet_) {
      ++unprinted_;
      return;
    }
    message = "A client went away before its answer was sent: ";
    message += failure_text;
    if (unprinted_ > 0) {
      message += " (and " + std::to_string(unprinted_) + " more since the last such line)";
    }
    printed_ = true;
    last_printed_ = now;
    unprinted_ = 0;
  }
  Logger(sink_, clock_).Print(message);
}

}  // namespace trevolo
