// SharedSyncRuns: POST /sync requests that come close together share full syncs instead of
// each running one (the remote service answers a burst of listings with 429 and may lock the
// account). A request is answered with the result of a run that started after the request
// arrived: when such a run has already ended (the request waited for a worker meanwhile), at
// once; when one is under way, when it ends; otherwise the request starts the next run itself,
// once the run under way (which started before it arrived) has ended. So every request that
// arrives while a run is in progress waits for the next run and shares it, and a burst of any
// size costs two runs.
//
// A run is started only for a client that is still there: a request whose client has gone
// (asked while it waits, and just before it would start a run) stops waiting and starts
// nothing, so no run starts for clients that have all gone. A run under way is never stopped.
//
// Thread safety: Await may be called from any number of threads at once; the run function is
// called by one of them at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "util/result.h"

namespace trevolo {

class SharedSyncRuns {
 public:
  using Clock = std::chrono::steady_clock;

  // run: one full sync. poll: how often a waiting request asks whether its client has gone.
  explicit SharedSyncRuns(std::function<Status()> run,
                          std::chrono::milliseconds poll = std::chrono::milliseconds(200));

  // The result of a run that started after `arrived`, running one when needed (see above);
  // nullopt when client_gone() said the client had gone before such a run ended. A run that
  // throws ends with its exception on the thread that ran it and no result for the others,
  // which then start the next run.
  std::optional<Status> Await(Clock::time_point arrived, const std::function<bool()>& client_gone);

  // How many runs have been started (for tests and diagnostics).
  uint64_t runs_started();

 private:
  const std::function<Status()> run_;
  const std::chrono::milliseconds poll_;
  std::mutex mu_;
  std::condition_variable ended_;    // notified when a run ends
  bool running_ = false;             // guarded by mu_
  Clock::time_point running_since_;  // guarded by mu_; valid while running_
  // The latest run that ended with a result, and when it started; guarded by mu_.
  std::optional<Clock::time_point> last_started_;
  Status last_result_ = OkStatus();  // guarded by mu_
  uint64_t runs_started_ = 0;        // guarded by mu_
};

}  // namespace trevolo
