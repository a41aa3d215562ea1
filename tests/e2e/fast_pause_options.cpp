// trevolo-fast-pause: the service exactly as built, except that its pauses (2 seconds after
// each listing and download) last a hundredth of that, so that end-to-end tests can sync
// hundreds of activities, and that no hourly sync is registered (see unscheduled_options.cpp).
// Built for the tests only; no setting of the service does this.
#include <chrono>
#include <memory>

#include "app/main_options.h"

namespace trevolo {
namespace {

class FastPauseClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return real_->Now(); }
  void Sleep(std::chrono::nanoseconds d) override { real_->Sleep(d / 100); }
  bool SleepUntil(std::chrono::system_clock::time_point deadline, std::stop_token stop) override {
    return real_->SleepUntil(deadline, std::move(stop));
  }

 private:
  const std::shared_ptr<Clock> real_ = RealClock();
};

}  // namespace

AppOptions MainAppOptions() {
  AppOptions options;
  options.clock = std::make_shared<FastPauseClock>();
  options.hourly_sync = false;
  return options;
}

}  // namespace trevolo
