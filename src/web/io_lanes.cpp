#include "web/io_lanes.h"

#include <sched.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace trevolo {

using namespace std::chrono_literals;

namespace {

constexpr auto kWatchInterval = 10ms;
constexpr int kQuietTicks = 100;  // a second without a handler

}  // namespace

// One thread running a lane. seq is odd while the thread is inside a handler; it changes only
// on that thread. seen is the watcher's last look at seq (watcher only).
struct IoLanes::Runner {
  explicit Runner(IoLanes* o) : owner(o) {}
  IoLanes* const owner;
  std::atomic<uint64_t> seq{0};
  uint64_t seen = 0;
};

namespace {
thread_local IoLanes::Runner* current_runner = nullptr;
}  // namespace

size_t UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

IoLanes::IoLanes(size_t count, std::function<void()> on_quiet) : on_quiet_(std::move(on_quiet)) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    auto lane = std::make_unique<Lane>();
    lane->work.emplace(lane->ioc.get_executor());
    lanes_.push_back(std::move(lane));
  }
}

IoLanes::~IoLanes() = default;

IoLanes::HandlerScope::HandlerScope() {
  Runner* r = current_runner;
  if (r == nullptr) return;
  r->seq.store(r->seq.load(std::memory_order_relaxed) + 1);
  if (r->owner->watcher_parked_.load()) r->owner->WakeWatcher();
}

IoLanes::HandlerScope::~HandlerScope() {
  Runner* r = current_runner;
  if (r == nullptr) return;
  r->seq.store(r->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void IoLanes::Start() {
  std::lock_guard lock(mu_);
  for (auto& lane : lanes_) SpawnLocked(*lane, true);
  auto self = shared_from_this();
  try {
    std::thread([self] { self->Watch(); }).detach();
  } catch (const std::system_error&) {
    // Without a watcher a blocked handler holds up its lane, but everything else works.
  }
}

void IoLanes::Release() {
  std::lock_guard lock(mu_);
  if (released_) return;
  released_ = true;
  for (auto& lane : lanes_) lane->work.reset();
  watcher_parked_ = false;
  wake_.notify_all();
}

bool IoLanes::SpawnLocked(Lane& lane, bool base) {
  auto runner = std::make_shared<Runner>(this);
  lane.runners.push_back(runner);
  ++threads_;
  auto self = shared_from_this();
  try {
    std::thread([self, &lane, runner, base] {
      current_runner = runner.get();
      if (base) {
        self->RunBase(lane, runner);
      } else {
        self->RunExtra(lane, runner);
      }
      current_runner = nullptr;
    }).detach();
    return true;
  } catch (const std::system_error&) {
    lane.runners.pop_back();
    --threads_;
    return false;
  }
}

void IoLanes::RunBase(Lane& lane, const std::shared_ptr<Runner>& runner) {
  while (true) {
    try {
      lane.ioc.run();
      break;
    } catch (...) {
      // A handler let an exception out; the connection it belonged to is gone, the lane is not.
    }
  }
  RemoveRunner(lane, *runner);
}

void IoLanes::RunExtra(Lane& lane, const std::shared_ptr<Runner>& runner) {
  while (true) {
    try {
      lane.ioc.run_one_for(200ms);
    } catch (...) {
    }
    if (lane.ioc.stopped()) break;
    std::lock_guard lock(mu_);
    if (AnotherRunnerFree(lane, *runner)) break;
  }
  RemoveRunner(lane, *runner);
}

bool IoLanes::AnotherRunnerFree(const Lane& lane, const Runner& self) const {
  for (const auto& r : lane.runners) {
    if (r.get() != &self && (r->seq.load(std::memory_order_acquire) & 1) == 0) return true;
  }
  return false;
}

void IoLanes::RemoveRunner(Lane& lane, const Runner& runner) {
  std::lock_guard lock(mu_);
  for (auto it = lane.runners.begin(); it != lane.runners.end(); ++it) {
    if (it->get() == &runner) {
      lane.runners.erase(it);
      break;
    }
  }
  --threads_;
  if (released_ && threads_ == 0) wake_.notify_all();
}

void IoLanes::WakeWatcher() {
  std::lock_guard lock(mu_);
  watcher_parked_ = false;
  wake_.notify_all();
}

void IoLanes::Watch() {
  std::unique_lock lock(mu_);
  int quiet_ticks = 0;
  bool served = false;  // a handler ran since the last call of on_quiet_
  auto finished = [&] { return released_ && threads_ == 0; };
  while (!finished()) {
    if (watcher_parked_) {
      wake_.wait(lock, [&] { return !watcher_parked_ || finished(); });
      continue;
    }
    wake_.wait_for(lock, kWatchInterval, finished);
    if (finished()) break;

    bool active = false;
    for (auto& lane : lanes_) {
      bool all_stuck = !lane->runners.empty();
      for (auto& r : lane->runners) {
        const uint64_t seq = r->seq.load();
        const bool in_handler = (seq & 1) != 0;
        if (seq != r->seen || in_handler) active = true;
        if (!in_handler || seq != r->seen) all_stuck = false;
        r->seen = seq;
      }
      if (all_stuck && threads_ < kMaxThreads) SpawnLocked(*lane, false);
    }
    if (active) {
      quiet_ticks = 0;
      served = true;
      continue;
    }
    if (++quiet_ticks < kQuietTicks) continue;
    quiet_ticks = 0;
    if (served && on_quiet_) {
      served = false;
      lock.unlock();
      on_quiet_();
      lock.lock();
    }
    // Park until a handler starts. A handler that started during this look is seen by the
    // second look below, or sees the flag and wakes the watcher: both sides write, then read.
    watcher_parked_ = true;
    for (auto& lane : lanes_) {
      for (auto& r : lane->runners) {
        if (r->seq.load() & 1) watcher_parked_ = false;
      }
    }
  }
}

}  // namespace trevolo
