// Time helpers for the app tests: UTC instants from their parts and a clock whose sleeps the
// test ends by setting the time. The time-zone scope is in tests/support/environment.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/clock.h"
#include "util/timestamp.h"

namespace trevolo::testing {

using std::chrono::system_clock;
inline system_clock::time_point Utc(int64_t y, int mo, int d, int h, int mi, int s, int ms = 0) {
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return system_clock::time_point(std::chrono::seconds(secs) + std::chrono::milliseconds(ms));
}

// A clock that moves only when the test sets it; SleepUntil blocks until then, so the test
// can see every sleep of the scheduler's loop and decide when it wakes.
class SteppedClock final : public Clock {
 public:
  explicit SteppedClock(system_clock::time_point start) : now_(start) {}

  system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds) override {}
  bool SleepUntil(system_clock::time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    sleeping_ = deadline;
    cv_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    sleeping_.reset();
    cv_.notify_all();
    return reached;
  }

  void Set(system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
    cv_.notify_all();
  }

  // Waits until the n-th call of SleepUntil is sleeping; gives its deadline.
  std::optional<system_clock::time_point> AwaitSleep(int n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return sleeps_ == n && sleeping_.has_value(); })) {
      return std::nullopt;
    }
    return sleeping_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  system_clock::time_point now_;                      // guarded by mu_
  int sleeps_ = 0;                                    // guarded by mu_; SleepUntil calls so far
  std::optional<system_clock::time_point> sleeping_;  // guarded by mu_; deadline of the sleeper
};

}  // namespace trevolo::testing
