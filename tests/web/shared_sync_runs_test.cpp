#include "web/shared_sync_runs.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using Clock = SharedSyncRuns::Clock;
using namespace std::chrono_literals;

// Runs that each end when the test lets them; run n (from 1) ends with the error "run n", so
// that a waiter can tell which run answered it.
class HeldRuns {
 public:
  Status Run() {
    std::unique_lock lock(mu_);
    const int n = ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= n; });
    return Error("run " + std::to_string(n));
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int released_ = 0;
};

const auto kStays = [] { return false; };

std::string Text(const std::optional<Status>& s) {
  if (!s) return "gone";
  return s->ok() ? "ok" : s->error().message();
}

TEST(SharedSyncRunsTest, RequestsOneAfterAnotherEachGetARunOfTheirOwn) {
  int runs = 0;
  SharedSyncRuns shared([&] { return ++runs == 2 ? Error("second") : OkStatus(); });
  EXPECT_EQ(Text(shared.Await(Clock::now(), kStays)), "ok");
  EXPECT_EQ(Text(shared.Await(Clock::now(), kStays)), "second");
  EXPECT_EQ(Text(shared.Await(Clock::now(), kStays)), "ok");
  EXPECT_EQ(shared.runs_started(), 3u);
}

// Every request that arrives while a run is under way waits for the next run and gets its
// result; the burst costs that one run, whatever its size.
TEST(SharedSyncRunsTest, ABurstDuringARunSharesTheNextRun) {
  HeldRuns held;
  SharedSyncRuns shared([&] { return held.Run(); }, 1ms);
  std::string first;
  std::thread starter([&] { first = Text(shared.Await(Clock::now(), kStays)); });
  held.WaitStarted(1);
  const Clock::time_point arrived = Clock::now();  // after run 1 began
  std::vector<std::string> answers(50);
  std::vector<std::thread> burst;
  for (std::string& answer : answers) {
    burst.emplace_back([&] { answer = Text(shared.Await(arrived, kStays)); });
  }
  held.Release(1);
  held.WaitStarted(2);
  held.Release(2);
  for (std::thread& t : burst) t.join();
  starter.join();
  EXPECT_EQ(first, "run 1");
  for (const std::string& answer : answers) EXPECT_EQ(answer, "run 2");
  EXPECT_EQ(shared.runs_started(), 2u);
}

// A request that waited (for a worker, say) until after a run that began after it arrived had
// ended takes that run's result at once.
TEST(SharedSyncRunsTest, ALateHandledRequestTakesTheRunThatStartedAfterItArrived) {
  int runs = 0;
  SharedSyncRuns shared([&] {
    ++runs;
    return OkStatus();
  });
  const Clock::time_point arrived = Clock::now();
  EXPECT_EQ(Text(shared.Await(Clock::now(), kStays)), "ok");
  EXPECT_EQ(Text(shared.Await(arrived, kStays)), "ok");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Text(shared.Await(Clock::now(), kStays)), "ok");  // arrived after it: a new run
  EXPECT_EQ(runs, 2);
}

TEST(SharedSyncRunsTest, NoRunStartsForClientsThatHaveGone) {
  HeldRuns held;
  SharedSyncRuns shared([&] { return held.Run(); }, 1ms);
  EXPECT_EQ(Text(shared.Await(Clock::now(), [] { return true; })), "gone");
  EXPECT_EQ(shared.runs_started(), 0u);

  std::thread starter([&] { (void)shared.Await(Clock::now(), kStays); });
  held.WaitStarted(1);
  // Waiting for the next run, the client goes: the waiter stops and starts nothing.
  std::atomic<bool> gone = false;
  std::string answer;
  std::thread waiter(
      [&] { answer = Text(shared.Await(Clock::now(), [&] { return gone.load(); })); });
  gone = true;
  waiter.join();
  EXPECT_EQ(answer, "gone");
  held.Release(1);
  starter.join();
  EXPECT_EQ(shared.runs_started(), 1u);
}

// A run that throws leaves no run marked as under way: the next request runs again.
TEST(SharedSyncRunsTest, AThrowingRunLetsTheNextRequestRun) {
  int runs = 0;
  SharedSyncRuns shared([&]() -> Status {
    if (++runs == 1) throw std::runtime_error("crash inside the run");
    return OkStatus();
  });
  EXPECT_THROW((void)shared.Await(Clock::now(), kStays), std::runtime_error);
  EXPECT_EQ(Text(shared.Await(Clock::now(), kStays)), "ok");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace trevolo
