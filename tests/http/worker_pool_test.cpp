#include "http/internal/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

// Every task runs once, on the pool's own threads, and as many at once as there are threads.
TEST(WorkerPoolTest, RunsEveryTaskOnItsThreadsSideBySide) {
  constexpr int kThreads = 3;
  WorkerPool pool(kThreads);
  EXPECT_EQ(pool.size(), 3u);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kThreads; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++inside;
      ids.insert(std::this_thread::get_id());
      cv.notify_all();
      // Ends only once all of them are inside at the same time.
      cv.wait(lock, [&] { return inside == kThreads; });
    });
  }
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) pool.Post([&] { ++ran; });
  pool.Join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.count(std::this_thread::get_id()));
}

// Join runs what is still queued; a task posted afterwards runs on the caller; a throwing
// task takes no thread down.
TEST(WorkerPoolTest, JoinFinishesTheQueueAndLaterTasksRunOnTheCaller) {
  WorkerPool pool(1);
  std::atomic<int> ran{0};
  pool.Post([] { throw std::runtime_error("dropped"); });
  for (int i = 0; i < 10; ++i) pool.Post([&] { ++ran; });
  pool.Join();
  EXPECT_EQ(ran.load(), 10);
  std::thread::id where;
  pool.Post([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
  pool.Join();  // again: nothing to do
}

}  // namespace
}  // namespace trevolo
