// Scheduler: runs jobs at the times their descriptors name, each run on a thread of its own.
//
// The one descriptor understood is "@hourly": due at minute 0, second 0 of every hour of the
// process's local time zone (TZ or the system setting). The loop computes the next due time as
// the first full hour strictly after the current moment and sleeps until then; on waking it
// starts the job when that time has come and computes the next due time from the moment of
// waking, so a due time missed while the machine slept gives one run, and missed hours are not
// made up. Runs are started without looking at earlier ones: a run that lasts past the next
// due time overlaps it. The scheduler writes nothing to the console and does not contain
// faults inside a job; a job must not throw.
//
// Threads: AddFunc, Start and Stop are called from one thread (the owner's); NextDue from any. The
// loop runs on its own thread, each run on a thread of its own that the scheduler owns: the
// loop joins the runs that have ended as it starts the next, the destructor joins the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/mutex.h"
#include "util/result.h"

namespace trevolo {

// The first full hour of local time strictly after t. Correct for zones whose offset is not a
// whole number of hours and across changes of the offset (daylight saving): in a gap the next
// full hour is the first one the local clock shows, in a repeated hour both full hours count.
std::chrono::system_clock::time_point NextFullHour(std::chrono::system_clock::time_point t);

// Lets the caller of Scheduler::Stop wait for the runs that were still going on.
class RunsInProgress {
 public:
  struct State;
  explicit RunsInProgress(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Blocks until no run is going on.
  void Wait() const;

  // Wait() for at most until deadline; true when no run is going on.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // The number of runs going on now.
  int Count() const;

 private:
  std::shared_ptr<State> state_;  // shared with the scheduler and its runs
};

class Scheduler {
 public:
  using Job = std::function<void()>;

  explicit Scheduler(std::shared_ptr<Clock> clock = RealClock());
  // Stops the loop and waits for the runs under way, however long they take (call
  // Stop().WaitUntil() first to bound that).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds job under descriptor; gives the entry's identifier (1, 2, ...). Only "@hourly" is
  // accepted; other descriptors fail with kInvalidArgument. REQUIRES: Start not yet called.
  Result<int> AddFunc(std::string_view descriptor, Job job);

  // Starts the loop on its own thread. Calling it again does nothing.
  void Start();

  // Ends the loop so that no further run starts and returns at once (only the loop's own
  // thread is joined, which wakes immediately); runs under way go on. Calling it again, or
  // without Start, does nothing more.
  RunsInProgress Stop();

  // The next time a job is due while the loop runs; nullopt before Start and after Stop.
  // May be called from any thread.
  std::optional<std::chrono::system_clock::time_point> NextDue() const;

 private:
  struct Entry {
    Job job;
    std::chrono::system_clock::time_point next;
  };

  // A run's thread; ended is set just before the thread returns.
  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void Loop(std::stop_token stop);
  void Launch(const Job& job);

  const std::shared_ptr<Clock> clock_;                 // constant after construction
  const std::shared_ptr<RunsInProgress::State> runs_;  // counts the runs going on
  std::vector<Entry> entries_;                         // owned by the loop once started
  mutable Mutex next_mu_;
  std::optional<std::chrono::system_clock::time_point> next_due_ GUARDED_BY(next_mu_);
  std::jthread loop_;  // the loop's thread, once started
  // Written by the loop while it runs, then by the destructor after it ended.
  std::vector<RunThread> run_threads_;
};

}  // namespace trevolo
