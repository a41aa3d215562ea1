#include "http/internal/io_lanes.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

namespace trevolo {

using namespace std::chrono_literals;

namespace {

constexpr auto kWatchInterval = 10ms;
constexpr int kQuietTicks = 100;  // a second without a handler
// How long the watcher waits for the lane threads to be replaced when the lanes fall quiet.
constexpr auto kReplaceWait = 200ms;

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
// Set by a handler posted to a lane: the lane thread that ran it retires.
thread_local bool retire_this_thread = false;

// Gives back the pages of the calling thread's stack below the current frame. A thread that
// takes over a lane may run on the stack of one that ended, whose deepest handlers touched
// pages that the new thread does not need until it runs as deep itself.
void ReleaseStackBelowHere() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char here = 0;
  // One page under this frame stays for the calls made from here on.
  char* below = &here - page;
  below -= reinterpret_cast<uintptr_t>(below) % page;
  char* bottom = static_cast<char*>(low);
  if (const size_t misalign = reinterpret_cast<uintptr_t>(bottom) % page; misalign != 0) {
    bottom += page - misalign;
  }
  if (below > bottom) {
    ::madvise(bottom, static_cast<size_t>(below - bottom), MADV_DONTNEED);
  }
}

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
      ReleaseStackBelowHere();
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
      // One handler at a time rather than run(), so that the thread can retire in between.
      while (!retire_this_thread && lane.ioc.run_one() > 0) {
      }
    } catch (...) {
      // A handler let an exception out; the connection it belonged to is gone, the lane is not.
      continue;
    }
    if (!retire_this_thread) break;  // the lane has nothing left to do
    retire_this_thread = false;
    if (Retire(lane, *runner, true)) return;
  }
  RemoveRunner(lane, *runner);
}

void IoLanes::RunExtra(Lane& lane, const std::shared_ptr<Runner>& runner) {
  while (true) {
    try {
      lane.ioc.run_one_for(200ms);
    } catch (...) {
    }
    if (retire_this_thread) {
      // An extra thread is not replaced: the lane's other threads go on.
      retire_this_thread = false;
      Retire(lane, *runner, false);
      return;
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

bool IoLanes::Retire(Lane& lane, const Runner& runner, bool replace) {
  std::lock_guard lock(mu_);
  if (retiring_ > 0) --retiring_;
  wake_.notify_all();
  if (replace && !SpawnLocked(lane, true)) return false;
  for (auto it = lane.runners.begin(); it != lane.runners.end(); ++it) {
    if (it->get() == &runner) {
      lane.runners.erase(it);
      break;
    }
  }
  --threads_;
  return true;
}

void IoLanes::ReplaceThreads(std::unique_lock<std::mutex>& lock) {
  if (released_) return;
  retiring_ = lanes_.size();
  for (auto& lane : lanes_) {
    boost::asio::post(lane->ioc, [] { retire_this_thread = true; });
  }
  wake_.wait_for(lock, kReplaceWait, [&] { return retiring_ == 0 || released_; });
  retiring_ = 0;
  // A retired thread hands its memory back as it ends, just after it left the lane.
  wake_.wait_for(lock, kWatchInterval, [&] { return released_; });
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
    if (served) {
      served = false;
      ReplaceThreads(lock);
      if (on_quiet_ && !released_) {
        lock.unlock();
        on_quiet_();
        lock.lock();
      }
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
