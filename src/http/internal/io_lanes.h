// IoLanes: the server's fixed set of event loops ("lanes"), one Asio io_context each, run by
// one thread each. A connection lives on one lane for its whole life and only its own
// completion handlers touch it, so lanes share nothing on the hot path. Handlers of kind
// HandlerKind::kInline run on the lane's thread; those that may block run on the worker pool
// (worker_pool.h), so a lane's thread never waits.
//
// Internal to the HTTP server (brings in Asio). Thread safety: Start(), Release() and Join()
// are called by the server's owner; context() may be called from any thread once
// constructed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace trevolo {

// The number of CPUs this process may run on (its affinity mask), at least 1.
size_t UsableCpuCount();

class IoLanes {
 public:
  // count lanes (at least 1). Nothing runs until Start().
  explicit IoLanes(size_t count);
  // Release() and Join().
  ~IoLanes();
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;

  size_t size() const { return lanes_.size(); }
  boost::asio::io_context& context(size_t lane) { return lanes_[lane]->ioc; }

  // Starts one thread per lane. An exception out of a completion handler is dropped and the
  // lane runs on. Call once.
  void Start();

  // From now on a lane's thread ends when its io_context runs out of work (no connection, no
  // pending operation, no answer still to come from a worker). Idempotent.
  void Release();

  // Waits until every lane thread has ended (call after Release()). Idempotent.
  void Join();

 private:
  struct Lane {
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };

  static void Run(Lane& lane);

  std::vector<std::unique_ptr<Lane>> lanes_;  // constant after construction
};

}  // namespace trevolo
