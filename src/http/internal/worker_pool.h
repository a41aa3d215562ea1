// WorkerPool: a fixed number of threads that run the handlers that may block (see
// HandlerKind::kMayBlock), one task at a time each, in the order they were posted. The
// threads are started by the constructor and joined by Join() or the destructor; none is
// ever added or detached.
//
// Internal to the HTTP server. Thread safety: Post() may be called from any thread; Join()
// and the destructor from the owner's thread, never from a task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trevolo {

class WorkerPool {
 public:
  // threads: at least 1.
  explicit WorkerPool(size_t threads);
  // Join().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues task; a free thread runs it. An exception out of task is dropped. After Join()
  // has begun the task is run all the same, on the calling thread.
  void Post(std::function<void()> task);

  // Runs what is queued, then ends and joins the threads. Waits for tasks under way however
  // long they take. Idempotent.
  void Join();

  size_t size() const { return threads_.size(); }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool joining_ = false;                     // guarded by mu_
  std::vector<std::thread> threads_;         // written by the constructor and Join() only
};

}  // namespace trevolo
