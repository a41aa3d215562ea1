// Clock: the one seam through which the service reads the time and sleeps, so that tests can
// run the 2-second pauses and the hourly schedule without waiting.
//
// Implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace trevolo {

class Clock {
 public:
  virtual ~Clock() = default;

  // The current instant.
  virtual std::chrono::system_clock::time_point Now() = 0;

  // Blocks the calling thread for d; cannot be cut short.
  virtual void Sleep(std::chrono::nanoseconds d) = 0;

  // Blocks until Now() >= deadline or until stop is requested. Returns false when woken by
  // stop, true when the deadline was reached. A real clock may wake late (suspend).
  virtual bool SleepUntil(std::chrono::system_clock::time_point deadline, std::stop_token stop) = 0;
};

// The system clock; shared, never null.
std::shared_ptr<Clock> RealClock();

}  // namespace trevolo
