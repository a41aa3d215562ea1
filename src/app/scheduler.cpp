#include "app/scheduler.h"

#include <system_error>

#include "util/mutex.h"
#include "util/timestamp.h"

namespace trevolo {

using std::chrono::system_clock;

namespace {

constexpr int64_t kHour = 3600;

int64_t FloorSeconds(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t FloorMod(int64_t a, int64_t m) { return ((a % m) + m) % m; }

}  // namespace

system_clock::time_point NextFullHour(system_clock::time_point t) {
  // Local full hours are whole seconds u with (u + offset(u)) a multiple of an hour. Between
  // two changes of the offset the solutions are evenly spaced, so take the first one for the
  // offset in force at the search start; if the offset is different there, a change lies in
  // between: move the search start to that change and try again.
  int64_t start = FloorSeconds(t) + 1;  // the first whole second strictly after t
  for (int guard = 0; guard < 16; ++guard) {
    const int32_t offset = LocalUtcOffset(start);
    const int64_t candidate = start + FloorMod(-(start + offset), kHour);
    if (LocalUtcOffset(candidate) == offset) {
      return system_clock::time_point(std::chrono::seconds(candidate));
    }
    // The first second after start whose offset differs.
    int64_t lo = start;      // offset(lo) == offset
    int64_t hi = candidate;  // offset(hi) != offset
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (LocalUtcOffset(mid) == offset) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    start = hi;
  }
  // Unreachable with real zone data (offsets change at most a few times a year); fall back
  // to an hour after t.
  return system_clock::time_point(std::chrono::seconds(FloorSeconds(t) + kHour));
}

struct RunsInProgress::State {
  Mutex mu;
  CondVar idle;
  int count GUARDED_BY(mu) = 0;
};

void RunsInProgress::Wait() const {
  MutexLock lock(state_->mu);
  while (state_->count != 0) state_->idle.Wait(state_->mu);
}

bool RunsInProgress::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(state_->mu);
  while (state_->count != 0) {
    if (!state_->idle.WaitUntil(state_->mu, deadline)) return state_->count == 0;
  }
  return true;
}

int RunsInProgress::Count() const {
  MutexLock lock(state_->mu);
  return state_->count;
}

Scheduler::Scheduler(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), runs_(std::make_shared<RunsInProgress::State>()) {}

Scheduler::~Scheduler() {
  (void)Stop();
  // The loop has ended: nothing adds to the list any more.
  for (RunThread& run : run_threads_) run.thread.join();
}

Result<int> Scheduler::AddFunc(std::string_view descriptor, Job job) {
  if (descriptor != "@hourly") {
    return Error("unsupported schedule descriptor: " + std::string(descriptor),
                 ErrorKind::kInvalidArgument);
  }
  entries_.push_back(Entry{std::move(job), {}});
  return static_cast<int>(entries_.size());
}

void Scheduler::Start() {
  if (loop_.joinable()) return;
  if (!entries_.empty()) {
    // Known at once, so that a status read right after start-up shows it; the loop keeps it.
    MutexLock lock(next_mu_);
    next_due_ = NextFullHour(clock_->Now());
  }
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

RunsInProgress Scheduler::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  MutexLock lock(next_mu_);
  next_due_.reset();
  return RunsInProgress(runs_);
}

std::optional<system_clock::time_point> Scheduler::NextDue() const {
  MutexLock lock(next_mu_);
  return next_due_;
}

void Scheduler::Loop(std::stop_token stop) {
  const system_clock::time_point started = clock_->Now();
  for (Entry& entry : entries_) entry.next = NextFullHour(started);
  while (!stop.stop_requested()) {
    system_clock::time_point due = system_clock::time_point::max();
    for (const Entry& entry : entries_) due = std::min(due, entry.next);
    {
      MutexLock lock(next_mu_);
      next_due_ = entries_.empty() ? std::nullopt : std::optional(due);
    }
    if (!clock_->SleepUntil(due, stop)) return;
    if (stop.stop_requested()) return;
    const system_clock::time_point woke = clock_->Now();
    for (Entry& entry : entries_) {
      if (entry.next > woke) continue;
      Launch(entry.job);
      entry.next = NextFullHour(woke);
    }
  }
}

void Scheduler::Launch(const Job& job) {
  // Runs that have ended leave the list (their threads return right after setting the flag).
  std::erase_if(run_threads_, [](RunThread& run) {
    if (!run.ended->load()) return false;
    run.thread.join();
    return true;
  });
  {
    MutexLock lock(runs_->mu);
    ++runs_->count;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto finished = [runs = runs_, ended] {
    MutexLock lock(runs->mu);
    ended->store(true);
    if (--runs->count == 0) runs->idle.SignalAll();
  };
  try {
    std::thread thread([job, finished] {
      job();
      finished();
    });
    run_threads_.push_back(RunThread{std::move(thread), std::move(ended)});
  } catch (const std::system_error&) {
    // No thread could be created: this run is skipped; the next due time is kept.
    finished();
  }
}

}  // namespace trevolo
