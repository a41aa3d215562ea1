/*
 * Runs posted tasks on threads that wait on one queue. Post wakes a thread for each task; Join
 * sets a flag that lets the threads empty the queue and then leave.
 */
#include "http/internal/worker_pool.h"

#include <utility>

namespace trevolo {

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!joining_) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
  }
  // Runs after the lock is released, so a task that posts another one from here does not deadlock.
  try {
    task();
  } catch (...) {
  }
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    joining_ = true;
    wake_.notify_all();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      // The flag and the queue are checked under mu_, so no wake-up is lost.
      wake_.wait(lock, [&] { return joining_ || !queue_.empty(); });
      if (queue_.empty()) return;  // joining, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The router answers every failure itself; this only keeps the thread.
    }
  }
}

}  // namespace trevolo
