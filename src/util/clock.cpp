#include "util/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace trevolo {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

  bool SleepUntil(std::chrono::system_clock::time_point deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Wake at least once a minute so that a jump of the wall clock (suspend, NTP step) is
    // noticed within a minute rather than at the original steady-clock deadline.
    while (!stop.stop_requested()) {
      auto now = std::chrono::system_clock::now();
      if (now >= deadline) return true;
      auto step =
          std::min<std::chrono::system_clock::duration>(deadline - now, std::chrono::minutes(1));
      cv.wait_for(lock, stop, step, [] { return false; });
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> kClock = std::make_shared<SystemClock>();
  return kClock;
}

}  // namespace trevolo
