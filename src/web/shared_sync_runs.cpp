#include "web/shared_sync_runs.h"

#include <utility>

namespace trevolo {

SharedSyncRuns::SharedSyncRuns(std::function<Status()> run, std::chrono::milliseconds poll)
    : run_(std::move(run)), poll_(poll) {}

std::optional<Status> SharedSyncRuns::Await(Clock::time_point arrived,
                                            const std::function<bool()>& client_gone) {
  std::unique_lock lock(mu_);
  while (true) {
    // Started after the request arrived: its result answers the request.
    if (last_started_ && *last_started_ > arrived) return last_result_;
    if (!running_) {
      if (client_gone()) return std::nullopt;
      running_ = true;
      running_since_ = Clock::now();
      ++runs_started_;
      const Clock::time_point started = running_since_;
      lock.unlock();
      Status result = OkStatus();
      try {
        result = run_();
      } catch (...) {
        lock.lock();
        running_ = false;
        ended_.notify_all();
        throw;
      }
      lock.lock();
      running_ = false;
      last_started_ = started;
      last_result_ = result;
      ended_.notify_all();
      return result;
    }
    // A run is under way: wait for it to end, whether it is the one for this request (started
    // after it arrived) or the one before it.
    if (client_gone()) return std::nullopt;
    ended_.wait_for(lock, poll_);
  }
}

uint64_t SharedSyncRuns::runs_started() {
  std::lock_guard lock(mu_);
  return runs_started_;
}

}  // namespace trevolo
