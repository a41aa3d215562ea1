/*
 * Tests the hourly scheduler in two parts: NextFullHour as a plain function of an instant and the
 * local time zone, and the Scheduler loop driven by a SteppedClock instead of real time. A loop
 * test adds a job, starts the scheduler, waits with AwaitSleep until the loop sleeps, and then
 * moves the clock with Set to make it wake. That order keeps the two threads in step: a jump made
 * before the loop had worked out its next due time would make it count from the later time.
 * GatedJob reports when runs start and can hold them open, so overlap, Stop and destruction can be
 * checked while a run is in progress.
 */
#include "app/scheduler.h"

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <random>

#include "tests/app/test_clock.h"
#include "tests/support/environment.h"
#include "tests/support/test_support.h"
#include "util/timestamp.h"

namespace trevolo {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;
using testing::ScopedTimeZone;
using testing::SteppedClock;
using testing::Utc;

// Turns an instant into UTC text with milliseconds, so that a failed comparison can be read.
// Anything finer than a millisecond is rounded down and does not take part in comparisons made
// through it.
std::string Show(system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for instants before 1970 too, which plain division would not do. For ms = -1 this
  // gives secs = -1, and the next line gets 999 milliseconds; -1 / 1000 would give 0 and a
  // negative fraction.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  Timestamp ts{secs, static_cast<int32_t>((ms - secs * 1000) * 1000000), 0};
  CivilTime c = ts.Wall();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanos / 1000000);
  return buf;
}

// UTC0 is a POSIX zone rule, not the name of a data file, so it needs no lookup. Other names are
// checked because the C library commonly treats an unknown zone as UTC instead of reporting it,
// which would make the results misleading.
bool HaveZone(const std::string& zone) {
  return zone == "UTC0" || std::filesystem::exists("/usr/share/zoneinfo/" + zone);
}

// Both instants are given in UTC; zone decides which of them are full hours on the local clock.
struct NextDueCase {
  const char* zone;
  system_clock::time_point now;
  system_clock::time_point want;
  const char* what;
};

// The expected value is the next instant at which the local clock shows minute zero, which need
// not be a full hour in UTC. In the Lord Howe row for April, 14:30Z is 01:30 local. Half an hour
// later the clock goes back to 01:30, so 02:00 first shows at 15:30Z, a whole hour after the
// start.
TEST(NextFullHourTest, Table) {
  const NextDueCase cases[] = {
      {"UTC0", Utc(2026, 6, 1, 9, 59, 59, 500), Utc(2026, 6, 1, 10, 0, 0), "half a second before"},
      {"UTC0", Utc(2026, 6, 1, 10, 0, 0, 300), Utc(2026, 6, 1, 11, 0, 0), "just after a full hour"},
      {"UTC0", Utc(2026, 6, 1, 10, 0, 0), Utc(2026, 6, 1, 11, 0, 0), "exactly at a full hour"},
      {"UTC0", Utc(2026, 12, 31, 23, 30, 0), Utc(2027, 1, 1, 0, 0, 0), "across the year end"},
      // +05:30: local 09:59:59.5 and 10:00:00.3.
      {"Asia/Kolkata", Utc(2026, 6, 1, 4, 29, 59, 500), Utc(2026, 6, 1, 4, 30, 0), "+05:30 before"},
      {"Asia/Kolkata", Utc(2026, 6, 1, 4, 30, 0, 300), Utc(2026, 6, 1, 5, 30, 0), "+05:30 after"},
      // +05:45: local 10:20 -> 11:00.
      {"Asia/Kathmandu", Utc(2026, 6, 1, 4, 35, 0), Utc(2026, 6, 1, 5, 15, 0), "+05:45"},
      // -03:30 in winter; spring forward at 02:00 NST (05:30Z) to 03:00 NDT.
      {"America/St_Johns", Utc(2026, 1, 15, 13, 29, 59, 500), Utc(2026, 1, 15, 13, 30, 0),
       "-03:30"},
      {"America/St_Johns", Utc(2026, 3, 8, 5, 0, 0), Utc(2026, 3, 8, 5, 30, 0), "-03:30 gap"},
      // Adelaide: 03:00 ACDT -> 02:00 ACST at 16:30Z on 4 April; 02:00 ACST -> 03:00 ACDT at
      // 16:30Z on 3 October.
      {"Australia/Adelaide", Utc(2026, 4, 4, 16, 0, 0), Utc(2026, 4, 4, 16, 30, 0),
       "+10:30 fall back"},
      {"Australia/Adelaide", Utc(2026, 4, 4, 16, 30, 0), Utc(2026, 4, 4, 17, 30, 0),
       "repeated hour"},
      {"Australia/Adelaide", Utc(2026, 10, 3, 16, 0, 0), Utc(2026, 10, 3, 16, 30, 0), "+09:30 gap"},
      // Berlin: 02:00 CET -> 03:00 CEST at 01:00Z on 29 March; 03:00 CEST -> 02:00 CET at
      // 01:00Z on 25 October.
      {"Europe/Berlin", Utc(2026, 3, 29, 0, 30, 0), Utc(2026, 3, 29, 1, 0, 0), "spring forward"},
      {"Europe/Berlin", Utc(2026, 3, 29, 0, 59, 59, 500), Utc(2026, 3, 29, 1, 0, 0), "at the gap"},
      {"Europe/Berlin", Utc(2026, 10, 25, 0, 30, 0), Utc(2026, 10, 25, 1, 0, 0), "fall back"},
      {"Europe/Berlin", Utc(2026, 10, 25, 1, 0, 0), Utc(2026, 10, 25, 2, 0, 0), "after fall back"},
      // Lord Howe moves by half an hour: 02:00 +11 -> 01:30 +10:30 at 15:00Z on 4 April, so
      // 02:00 +11 never shows; 02:00 +10:30 -> 02:30 +11 at 15:30Z on 3 October.
      {"Australia/Lord_Howe", Utc(2026, 4, 4, 14, 30, 0), Utc(2026, 4, 4, 15, 30, 0),
       "half-hour back"},
      {"Australia/Lord_Howe", Utc(2026, 10, 3, 15, 15, 0), Utc(2026, 10, 3, 16, 0, 0),
       "half-hour gap"},
  };
  for (const NextDueCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ": " + c.what);
    // Missing zone data fails the test rather than skipping the row without notice, and the
    // remaining rows still run.
    if (!HaveZone(c.zone)) {
      ADD_FAILURE() << "time zone data missing for " << c.zone << " (package tzdata)";
      continue;
    }
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(Show(NextFullHour(c.now)), Show(c.want));
  }
}

// For instants spread over a year: the answer is a local full hour, strictly later, and no
// local full hour lies between (checked minute by minute; these zones' offsets are whole
// minutes).
TEST(NextFullHourTest, NoFullHourIsSkipped) {
  // The fixed seed and the plain remainder give the same instants on each run and platform, so a
  // failure can be repeated. The generator is shared by the zones and is not restarted for each
  // one.
  std::mt19937_64 rng(7);
  for (const char* zone :
       {"Europe/Berlin", "Australia/Lord_Howe", "America/St_Johns", "Asia/Kathmandu"}) {
    SCOPED_TRACE(zone);
    if (!HaveZone(zone)) {
      ADD_FAILURE() << "time zone data missing for " << zone;
      continue;
    }
    ScopedTimeZone tz(zone);
    const int64_t year_start = DaysFromCivil(2026, 1, 1) * 86400;
    for (int i = 0; i < 400; ++i) {
      // A random millisecond within 366 days from the start of 2026, a span that takes in both
      // clock changes of the zones that have them.
      const int64_t ms = year_start * 1000 + static_cast<int64_t>(rng() % (366ull * 86400 * 1000));
      const system_clock::time_point t{std::chrono::milliseconds(ms)};
      const system_clock::time_point next = NextFullHour(t);
      ASSERT_GT(next, t) << Show(t);
      const int64_t n =
          std::chrono::duration_cast<std::chrono::seconds>(next.time_since_epoch()).count();
      // Adding the offset valid at n gives local seconds. For Kathmandu, 05:15Z is 18900 seconds
      // into the day and the offset is 20700; the sum 39600 is 11 times 3600, so the local time is
      // 11:00.
      ASSERT_EQ((n + LocalUtcOffset(n)) % 3600, 0) << Show(t) << " -> " << Show(next);
      // The first whole minute strictly after t: 12:34:56 gives 12:35:00, and exactly 12:35:00
      // gives 12:36:00. Starting at t's own minute would report a false skip when t is itself a
      // full hour.
      const int64_t first_minute = (ms / 1000 / 60 + 1) * 60;
      // The offset is looked up again for each minute, because it can change between t and n.
      for (int64_t m = first_minute; m < n; m += 60) {
        ASSERT_NE((m + LocalUtcOffset(m)) % 3600, 0) << Show(t) << " skips " << m;
      }
    }
  }
}

// A job that counts its runs and, while closed, holds each run until opened.
class GatedJob {
 public:
  explicit GatedJob(bool open) : open_(open) {}

  // The returned function holds a pointer to this object, so the GatedJob must outlive the runs.
  // The tests declare it before the scheduler, which is therefore destroyed first.
  Scheduler::Job Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      // Waiting releases mu_, so a second run can enter and be counted while the first is still
      // held.
      cv_.wait(lock, [&] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  // Returns false if fewer than n runs have started after ten seconds, so a lost run fails the
  // test instead of hanging it. A start that happened before the call counts too, as the condition
  // is tested first.
  bool AwaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return started_ >= n; });
  }
  // Opens the gate for good: the runs held now go on, and later ones pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;         // guarded by mu_
  int started_ = 0;   // guarded by mu_
  int finished_ = 0;  // guarded by mu_
};

// Fixes the local zone to UTC, so that the full hours in these tests can be read directly from the
// Utc values.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : tz_("UTC0") {}

  ScopedTimeZone tz_;
};

// The refused descriptors come before the accepted one, so the expected id 1 also shows that a
// refusal uses up no id.
TEST_F(SchedulerTest, AcceptsOnlyHourly) {
  Scheduler scheduler(std::make_shared<SteppedClock>(Utc(2026, 6, 1, 9, 0, 0)));
  for (const char* descriptor : {"@daily", "0 * * * *", "@every 1h", ""}) {
    EXPECT_THAT(scheduler.AddFunc(descriptor, [] {}),
                testing::HasErrorKind(ErrorKind::kInvalidArgument))
        << descriptor;
  }
  Result<int> first = scheduler.AddFunc("@hourly", [] {});
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);
}

TEST_F(SchedulerTest, RunsAtEachFullHourFromTheMomentOfWaking) {
  auto clock = std::make_shared<SteppedClock>(Utc(2026, 6, 1, 9, 59, 59, 500));
  GatedJob job(/*open=*/true);
  Scheduler scheduler(clock);
  ASSERT_OK(scheduler.AddFunc("@hourly", job.Job()));
  scheduler.Start();

  auto first = clock->AwaitSleep(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(Show(*first), Show(Utc(2026, 6, 1, 10, 0, 0)));
  // The loop is asleep until 10:00, so a run seen here would have been started by Start itself.
  EXPECT_EQ(job.started(), 0);

  // Exactly the due time, not later: reaching it must be enough to wake the loop.
  clock->Set(Utc(2026, 6, 1, 10, 0, 0));
  ASSERT_TRUE(job.AwaitStarted(1));
  auto second = clock->AwaitSleep(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(Show(*second), Show(Utc(2026, 6, 1, 11, 0, 0)));

  // AwaitStarted shows only that the run began. Waiting for the runs in progress makes the
  // finished count final before it is read.
  scheduler.Stop().Wait();
  EXPECT_EQ(job.finished(), 1);
}

TEST_F(SchedulerTest, RunLongerThanAnHourOverlapsTheNext) {
  auto clock = std::make_shared<SteppedClock>(Utc(2026, 6, 1, 9, 30, 0));
  GatedJob job(/*open=*/false);
  Scheduler scheduler(clock);
  ASSERT_OK(scheduler.AddFunc("@hourly", job.Job()));
  scheduler.Start();

  ASSERT_TRUE(clock->AwaitSleep(1));
  clock->Set(Utc(2026, 6, 1, 10, 0, 0));
  ASSERT_TRUE(job.AwaitStarted(1));
  // The loop can reach its second sleep only if the held run does not block it, so jobs must run
  // off the loop's thread.
  ASSERT_TRUE(clock->AwaitSleep(2));
  clock->Set(Utc(2026, 6, 1, 11, 0, 0));
  ASSERT_TRUE(job.AwaitStarted(2));
  EXPECT_EQ(job.finished(), 0);  // both runs are going on at once

  RunsInProgress runs = scheduler.Stop();
  // Read while the gate is closed, when neither run can have ended.
  EXPECT_EQ(runs.Count(), 2);
  job.Open();
  runs.Wait();
  EXPECT_EQ(job.finished(), 2);
}

TEST_F(SchedulerTest, StopReturnsWithoutWaitingForARun) {
  auto clock = std::make_shared<SteppedClock>(Utc(2026, 6, 1, 9, 30, 0));
  GatedJob job(/*open=*/false);
  Scheduler scheduler(clock);
  ASSERT_OK(scheduler.AddFunc("@hourly", job.Job()));
  scheduler.Start();
  ASSERT_TRUE(clock->AwaitSleep(1));
  clock->Set(Utc(2026, 6, 1, 10, 0, 0));
  ASSERT_TRUE(job.AwaitStarted(1));
  ASSERT_TRUE(clock->AwaitSleep(2));

  // Stop is called on another thread so that its time can be limited. The async policy starts it
  // at once; a deferred call would never become ready in wait_for.
  auto stopped = std::async(std::launch::async, [&] { return scheduler.Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waited for the run";
  RunsInProgress runs = stopped.get();
  EXPECT_EQ(runs.Count(), 1);

  clock->Set(Utc(2026, 6, 1, 12, 0, 0));  // the loop has ended: no further run
  job.Open();
  runs.Wait();
  // The clock passed two more full hours after Stop, yet the count stays at the run that was
  // already going on.
  EXPECT_EQ(job.started(), 1);
}

// A stopped scheduler's runs can be waited for with a limit; its destruction joins them, and
// the runs of earlier hours that ended are joined while the loop goes on.
TEST_F(SchedulerTest, RunsAreOwnedAndJoined) {
  auto clock = std::make_shared<SteppedClock>(Utc(2026, 6, 1, 9, 30, 0));
  GatedJob quick(/*open=*/true);
  GatedJob held(/*open=*/false);
  auto scheduler = std::make_unique<Scheduler>(clock);
  ASSERT_OK(scheduler->AddFunc("@hourly", quick.Job()));
  scheduler->Start();
  for (int hour = 10; hour < 13; ++hour) {
    ASSERT_TRUE(clock->AwaitSleep(hour - 9));
    clock->Set(Utc(2026, 6, 1, hour, 0, 0));
    ASSERT_TRUE(quick.AwaitStarted(hour - 9));
  }
  // The fourth sleep shows that the loop has handled the 12:00 wake before the scheduler is
  // destroyed.
  ASSERT_TRUE(clock->AwaitSleep(4));
  scheduler.reset();  // three runs, all ended: nothing to wait for
  EXPECT_EQ(quick.finished(), 3);

  scheduler = std::make_unique<Scheduler>(clock);
  ASSERT_OK(scheduler->AddFunc("@hourly", held.Job()));
  scheduler->Start();
  // The clock counts sleeps across schedulers: the first one slept four times, so the new one's
  // first sleep is the fifth.
  ASSERT_TRUE(clock->AwaitSleep(5));
  clock->Set(Utc(2026, 6, 1, 14, 0, 0));
  ASSERT_TRUE(held.AwaitStarted(1));
  RunsInProgress runs = scheduler->Stop();
  EXPECT_FALSE(runs.WaitUntil(std::chrono::steady_clock::now() + 20ms));
  // Destruction has to wait for the held run, and this thread is the one that opens the gate, so
  // doing both here would block forever.
  auto destroyed = std::async(std::launch::async, [&] { scheduler.reset(); });
  EXPECT_EQ(destroyed.wait_for(20ms), std::future_status::timeout) << "the run was not waited for";
  held.Open();
  destroyed.get();
  EXPECT_EQ(held.finished(), 1);
  // The time limit has already been reached, so true means that nothing was left to wait for. It
  // also shows that runs can still be used once the scheduler is gone.
  EXPECT_TRUE(runs.WaitUntil(std::chrono::steady_clock::now()));
}

// The run due at 11:00 starts late, at 15:17:12, and the hours passed since then are not made up.
// The next due time is counted from the moment of waking, which gives 16:00 rather than 12:00.
TEST_F(SchedulerTest, WakeAfterLongSuspendGivesExactlyOneRun) {
  auto clock = std::make_shared<SteppedClock>(Utc(2026, 6, 1, 10, 30, 0));
  GatedJob job(/*open=*/true);
  Scheduler scheduler(clock);
  ASSERT_OK(scheduler.AddFunc("@hourly", job.Job()));
  scheduler.Start();
  ASSERT_TRUE(clock->AwaitSleep(1));

  clock->Set(Utc(2026, 6, 1, 15, 17, 12));  // the machine slept through four full hours
  auto next = clock->AwaitSleep(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(Show(*next), Show(Utc(2026, 6, 1, 16, 0, 0)));
  scheduler.Stop().Wait();
  EXPECT_EQ(job.started(), 1);
}

TEST_F(SchedulerTest, NextDueFollowsTheLoop) {
  auto clock = std::make_shared<SteppedClock>(Utc(2026, 6, 1, 9, 59, 59, 500));
  GatedJob job(/*open=*/true);
  Scheduler scheduler(clock);
  ASSERT_OK(scheduler.AddFunc("@hourly", job.Job()));
  EXPECT_EQ(scheduler.NextDue(), std::nullopt) << "not started";

  scheduler.Start();
  // Asked right after Start, without waiting for a sleep: the due time must be known by the time
  // Start returns.
  ASSERT_TRUE(scheduler.NextDue());
  EXPECT_EQ(Show(*scheduler.NextDue()), Show(Utc(2026, 6, 1, 10, 0, 0)));

  ASSERT_TRUE(clock->AwaitSleep(1));
  clock->Set(Utc(2026, 6, 1, 13, 20, 0));  // woke late: the next due time is computed anew
  ASSERT_TRUE(clock->AwaitSleep(2));
  ASSERT_TRUE(scheduler.NextDue());
  EXPECT_EQ(Show(*scheduler.NextDue()), Show(Utc(2026, 6, 1, 14, 0, 0)));

  scheduler.Stop().Wait();
  EXPECT_EQ(scheduler.NextDue(), std::nullopt) << "stopped: nothing is due any more";
}

TEST_F(SchedulerTest, FiresAtLocalFullHourInHalfHourZone) {
  if (!HaveZone("Asia/Kolkata")) GTEST_SKIP() << "no zone data";
  // Replaces the fixture's UTC zone within this test. The expected 04:30Z is 10:00 local; with UTC
  // still in force the loop would aim for 05:00Z.
  ScopedTimeZone tz("Asia/Kolkata");
  auto clock = std::make_shared<SteppedClock>(Utc(2026, 6, 1, 4, 10, 0));  // 09:40 local
  GatedJob job(/*open=*/true);
  Scheduler scheduler(clock);
  ASSERT_OK(scheduler.AddFunc("@hourly", job.Job()));
  scheduler.Start();
  auto due = clock->AwaitSleep(1);
  ASSERT_TRUE(due);
  EXPECT_EQ(Show(*due), Show(Utc(2026, 6, 1, 4, 30, 0)));
  clock->Set(*due);
  ASSERT_TRUE(job.AwaitStarted(1));
  scheduler.Stop().Wait();
}

}  // namespace
}  // namespace trevolo
