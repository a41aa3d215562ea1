// The run with the polite back-off (SYNC_BACKOFF=on): a refusal for load stops it at once, and
// runs during the wait send nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "garmin/backoff.h"
#include "store/sqlite_db.h"
#include "sync/history_progress.h"
#include "sync/sync_service.h"
#include "testing/fit_writer.h"
#include "tests/support/environment.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using testing::CaptureSink;
using ::testing::ElementsAre;
using testing::HasErrorKind;
using ::testing::IsEmpty;
using testing::IsError;
using testing::ManualClock;

// 2026-12-21 10:00:00 UTC.
constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1797847200)};

// Lists activities 1..n (newest first, in pages); refuses the calls the test names, as the
// client does: the refusal goes to the back-off and the call fails with its status.
class RefusingSource final : public ActivitySource {
 public:
  RefusingSource(std::shared_ptr<Backoff> backoff, int n) : backoff_(std::move(backoff)), n_(n) {}

  Result<std::vector<GarminActivity>> GetActivities(int64_t start, int64_t limit) override {
    std::lock_guard lock(mu_);
    calls_.push_back("list " + std::to_string(start));
    if (refused_pages_.count(start) != 0) {
      // The back-off hears of the refusal before the call fails, because the returned error
      // carries just its text and kind, not the wait. No wait is named here, so Backoff picks its
      // own.
      backoff_->Refused(429, std::nullopt);
      return Error("failed to get activities: status 429", ErrorKind::kStatus);
    }
    std::vector<GarminActivity> page;
    for (int64_t i = start; i < start + limit && i < n_; ++i) {
      GarminActivity a;
      // Offset 0 is the newest activity: with n = 3 the page reads 3, 2, 1. A start at or past n
      // gives an empty page.
      a.ActivityID = n_ - i;
      a.StartTimeLocal = "2026-01-01 10:00:00";
      page.push_back(a);
    }
    return page;
  }
  Result<std::string> DownloadActivity(int64_t id, std::string_view) override {
    std::lock_guard lock(mu_);
    calls_.push_back("download " + std::to_string(id));
    if (refused_downloads_.count(id) != 0) {
      // The text 600 is a wait in seconds, so a refusal at 10:00 holds until 10:10.
      backoff_->Refused(429, "600");
      return Error("failed to download activity " + std::to_string(id) + ": status 429",
                   ErrorKind::kStatus);
    }
    return fit_;
  }

  void RefusePage(int64_t start) {
    std::lock_guard lock(mu_);
    // Assignment replaces the earlier choice, so one page offset at most is refused at a time.
    refused_pages_ = {start};
  }
  void RefuseDownload(int64_t id) {
    std::lock_guard lock(mu_);
    refused_downloads_ = {id};
  }
  void RefuseNothing() {
    std::lock_guard lock(mu_);
    refused_pages_.clear();
    refused_downloads_.clear();
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    // Empties the log, so each check sees just the requests made since the one before.
    return std::exchange(calls_, {});
  }

 private:
  // Must be the same object the service gets through EnableBackoff; with two, the service would
  // not learn of the refusals.
  const std::shared_ptr<Backoff> backoff_;
  const int64_t n_;
  const std::string fit_ = testing::BuildActivityFile(testing::ActivityFileSpec{});
  std::mutex mu_;
  std::set<int64_t> refused_pages_, refused_downloads_;  // guarded by mu_
  std::vector<std::string> calls_;                       // guarded by mu_
};

// Gives each test its own database, clock and back-off. clock_ is declared before backoff_ because
// the initializer of backoff_ uses it, and tmp_ before db_ so that the fixture lets go of the
// database before the folder goes.
class BackoffSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{.db_path = tmp_.str() + "/garmin.db", .data_dir = ""});
    ASSERT_OK(db);
    db_ = *db;
  }

  std::shared_ptr<SyncService> Service(int n) {
    // source_ is null until this call, so a test calls Service() before it names what to refuse.
    source_ = std::make_shared<RefusingSource>(backoff_, n);
    auto service = NewSyncService(source_, db_, tmp_.str() + "/data", out_, clock_);
    service->EnableBackoff(backoff_);
    return service;
  }

  testing::ScopedTimeZone tz_{"UTC0"};
  testing::TempDir tmp_;
  std::shared_ptr<SQLiteDB> db_;
  CaptureSink out_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
  std::shared_ptr<Backoff> backoff_ = std::make_shared<Backoff>(clock_);
  std::shared_ptr<RefusingSource> source_;
};

TEST_F(BackoffSyncTest, ARefusedDownloadStopsTheRunAndTheWaitHoldsLaterRunsBack) {
  auto service = Service(3);
  source_->RefuseDownload(2);
  Status s = service->Sync(std::stop_token());
  EXPECT_THAT(s, IsError("rate limited by the service (status 429); next attempt after "
                         "2026-12-21T10:10:00Z"));
  // Activity 1 is not asked for: the refusal of 2 ends the run.
  EXPECT_THAT(source_->TakeCalls(), ElementsAre("list 0", "download 3", "download 2"));
  EXPECT_THAT(
      out_.Writes(),
      ElementsAre("Starting full sync...\n", "Found 3 activities\n", "Processing activity 3...\n",
                  "Synced activity 3\n", "Processing activity 2...\n",
                  "Error syncing activity: download failed: failed to download "
                  "activity 2: status 429\n",
                  "Sync completed\n"));
  SyncStatusSnapshot status = service->status()->Snapshot();
  EXPECT_EQ(status.last_ok, false);
  EXPECT_EQ(status.last_error,
            "rate limited by the service (status 429); next attempt after 2026-12-21T10:10:00Z");
  EXPECT_EQ(status.backoff_until, kNow + 10min);

  // During the wait: nothing is sent, nothing printed, and the run is not counted.
  source_->RefuseNothing();
  // 10:09, one minute before the wait ends.
  clock_->Advance(9min);
  Status skipped = service->Sync(std::stop_token());
  EXPECT_THAT(skipped, IsError("rate limited until 2026-12-21T10:10:00Z"));
  EXPECT_THAT(skipped, HasErrorKind(ErrorKind::kRateLimited));
  EXPECT_THAT(source_->TakeCalls(), IsEmpty());
  EXPECT_EQ(out_.Writes().size(), 7u);
  EXPECT_EQ(service->status()->Snapshot().runs_error_total, 1);

  // Over: the next run goes on where the last one stopped, and resets the doubling.
  clock_->Advance(1min);
  // The clock now reads exactly 10:10:00, so the wait is over at its deadline, not after it.
  // Activity 3 is already stored and is not downloaded again.
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_THAT(source_->TakeCalls(), ElementsAre("list 0", "download 2", "download 1"));
  EXPECT_EQ(service->status()->Snapshot().backoff_until, std::nullopt);
  // A refusal that names no wait gets 15 minutes after a success: 10:10 plus 15 is 10:25.
  source_->RefusePage(0);
  EXPECT_THAT(service->Sync(std::stop_token()),
              IsError("rate limited by the service (status 429); next attempt after "
                      "2026-12-21T10:25:00Z"));
}

TEST_F(BackoffSyncTest, ARefusedHistoryPageStopsTheRunInsteadOfEndingOnlyTheBackfill) {
  auto service = Service(250);
  // A default HistoryState starts the walk at offset 100, so 250 activities mean pages at 0, 100
  // and 200, the last holding 50.
  service->EnableHistory(tmp_.str() + "/" + kHistoryProgressFileName, HistoryState{});
  source_->RefusePage(200);
  Status s = service->Sync(std::stop_token());
  EXPECT_THAT(s, IsError("rate limited by the service (status 429); next attempt after "
                         "2026-12-21T10:15:00Z"));
  std::vector<std::string> calls = source_->TakeCalls();
  ASSERT_FALSE(calls.empty());
  // Downloads fill the log between the listings, so just the last request is compared.
  EXPECT_EQ(calls.back(), "list 200") << "a request after the refusal";
  // A history page that fails with status 500 prints this line and lets the run succeed; a refusal
  // for load must not end that way.
  EXPECT_EQ(out_.Text().find("Error syncing history"), std::string::npos);
}

}  // namespace
}  // namespace trevolo
