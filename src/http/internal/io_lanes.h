// IoLanes: the server's fixed set of event loops ("lanes"), one Asio io_context each, run by
// one thread each, about one per CPU the process may use. A connection lives on one lane for
// its whole life and only its own completion handlers touch it, so lanes share nothing on the
// hot path.
//
// Handlers of requests are plain blocking functions and run on the lane's thread. So that one
// that blocks (POST /sync runs for minutes) holds up no other connection of its lane, a watcher
// thread looks at the lanes every 10 ms: a lane whose every thread has been inside the same
// handler since the last look gets one more thread, which leaves again as soon as another
// thread of the lane is free. Connections therefore never decide the number of threads; slow
// requests in progress do, one thread each at most.
//
// When the lanes fall quiet after having served, each lane's thread hands its lane to a fresh
// thread and ends: what the allocator kept for the old thread alone (glibc's per-thread cache
// of small blocks, Asio's recycled handler memory) goes back to the shared heap, where the
// quiet hook can give it back to the system.
//
// Internal to the HTTP server (brings in Asio). Thread safety: the constructor, Start() and
// Release() are called by the server's threads; context() may be called from any thread;
// HandlerScope is used on lane threads (elsewhere it does nothing).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace trevolo {

// The number of CPUs this process may run on (its affinity mask), at least 1.
size_t UsableCpuCount();

class IoLanes : public std::enable_shared_from_this<IoLanes> {
 public:
  // count lanes (at least 1). on_quiet runs on the watcher thread each time the lanes fall
  // quiet (no handler ran for a second) after having served, once the lane threads have been
  // replaced: the place to give memory back.
  IoLanes(size_t count, std::function<void()> on_quiet);
  ~IoLanes();
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;

  size_t size() const { return lanes_.size(); }
  boost::asio::io_context& context(size_t lane) { return lanes_[lane]->ioc; }

  // Starts the lane threads and the watcher. They are detached and keep this object alive;
  // they end after Release(), once their lane has nothing left to do. Call once.
  void Start();

  // From now on a lane's threads end when its io_context runs out of work (no connection, no
  // pending operation). Idempotent.
  void Release();

  // Marks the calling lane thread as running a request's handler for the scope's life.
  class HandlerScope {
   public:
    HandlerScope();
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
  };

  // The most threads the lanes run at once, the base threads included.
  static constexpr size_t kMaxThreads = 512;

  struct Runner;  // one thread running a lane (internal)

 private:
  struct Lane {
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::shared_ptr<Runner>> runners;  // guarded by mu_
  };

  void RunBase(Lane& lane, const std::shared_ptr<Runner>& runner);
  void RunExtra(Lane& lane, const std::shared_ptr<Runner>& runner);
  // The calling thread leaves its lane, a base thread only once a new base thread has taken
  // over (true: it has, or none was needed; false: none could be started).
  bool Retire(Lane& lane, const Runner& runner, bool replace);
  // Has each lane's thread replaced and waits until that is done (REQUIRES: lock holds mu_).
  void ReplaceThreads(std::unique_lock<std::mutex>& lock);
  bool SpawnLocked(Lane& lane, bool base);                             // REQUIRES: mu_ held
  bool AnotherRunnerFree(const Lane& lane, const Runner& self) const;  // REQUIRES: mu_ held
  void RemoveRunner(Lane& lane, const Runner& runner);
  void Watch();
  void WakeWatcher();

  std::vector<std::unique_ptr<Lane>> lanes_;  // constant after construction
  const std::function<void()> on_quiet_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the parked watcher waits here
  size_t threads_ = 0;            // guarded by mu_: lane threads running
  bool released_ = false;         // guarded by mu_
  size_t retiring_ = 0;           // guarded by mu_: lanes whose thread is yet to retire
  std::atomic<bool> watcher_parked_{false};
};

}  // namespace trevolo
