#include "sync/sync_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace trevolo {
namespace {

using TimePoint = SyncStatusSnapshot::TimePoint;

// GET /sync/status reads the record on a connection thread while a run writes it on its own
// thread: every snapshot must be one whole state (under ThreadSanitizer this is also the test
// that no field is read while it is written). Odd runs fail, even runs import 2 and fail 1.
TEST(SyncStatusTest, SnapshotsTakenDuringRunsAreWholeStates) {
  constexpr int kRuns = 2000;
  SyncStatus status;
  std::atomic<bool> done{false};
  std::string broken;

  std::thread reader([&] {
    int64_t seen_runs = 0;
    while (!done.load() && broken.empty()) {
      const SyncStatusSnapshot s = status.Snapshot();
      const int64_t runs = s.runs_ok_total + s.runs_error_total;
      if (runs < seen_runs) broken = "the run count went down";
      seen_runs = runs;
      // The totals of ok runs follow from the count of ok runs.
      if (s.imported_total != 2 * s.runs_ok_total || s.failed_total != s.runs_ok_total) {
        broken = "totals disagree with the run count";
      }
      if (s.last_ok.has_value() && *s.last_ok == s.last_error.has_value()) {
        broken = "result and error text disagree";
      }
      if (s.last_ok == true && s.last.imported != 2) broken = "counts of another run";
    }
  });

  const TimePoint start{std::chrono::seconds(1748781296)};
  for (int i = 0; i < kRuns; ++i) {
    const TimePoint now = start + std::chrono::seconds(i);
    status.RunStarted(now);
    if (i % 2 == 0) {
      status.RunFinished(now, OkStatus(), SyncRunCounts{.found = 3, .imported = 2, .failed = 1});
    } else {
      status.RunFinished(now, Error("failed to get activities: status 503"), SyncRunCounts{});
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(broken, "");

  const SyncStatusSnapshot end = status.Snapshot();
  EXPECT_FALSE(end.running);
  EXPECT_EQ(end.runs_ok_total, kRuns / 2);
  EXPECT_EQ(end.runs_error_total, kRuns / 2);
  EXPECT_EQ(end.last_error, "failed to get activities: status 503");
}

}  // namespace
}  // namespace trevolo
