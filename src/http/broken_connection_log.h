// BrokenConnectionLog: what is printed when a client goes away while its answer is made or
// written (a broken pipe, a reset). Such an event says nothing about the service, and a client
// can cause it at will, so it is one log line of the usual form ("YYYY/MM/DD HH:MM:SS ...") with
// the failure's text only, never anything of the request (its headers carry cookies and
// credentials); and within a minute of a printed line further events are only counted, the
// count going into the next line printed.
//
// Thread safety: Note may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "util/clock.h"
#include "util/line_sink.h"

namespace trevolo {

class BrokenConnectionLog {
 public:
  // sink must outlive the log.
  explicit BrokenConnectionLog(LineSink& sink, std::shared_ptr<Clock> clock = RealClock(),
                               std::chrono::seconds quiet = std::chrono::seconds(60));

  // One client went away; failure_text is the failure's own text ("write: Broken pipe").
  void Note(std::string_view failure_text);

 private:
  LineSink& sink_;
  const std::shared_ptr<Clock> clock_;
  const std::chrono::seconds quiet_;
  std::mutex mu_;
  bool printed_ = false;                                // guarded by mu_
  std::chrono::system_clock::time_point last_printed_;  // guarded by mu_
  uint64_t unprinted_ = 0;                              // guarded by mu_
};

}  // namespace trevolo
