/*
 * Runs the sync service against a scripted remote, a real SQLite file, a clock that moves only on
 * request and a sink that records the printed lines. A test scripts the listing and the exports,
 * starts a run, then compares lines, rows, files and the status snapshot. Within a run, control
 * goes from the listing to the activities in listed order: existence check, download, file, row.
 * Hooks in the scripted source run inside those calls, which lets a test stop the run, throw,
 * release a lock or take a snapshot at a known point. A second service over the same database
 * stands for a restarted process.
 */
#include "sync/sync_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "garmin/backoff.h"
#include "store/sqlite_db.h"
#include "sync/last_run_file.h"
#include "testing/fit_writer.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/recording_file_system.h"
#include "tests/support/test_support.h"
#include "util/path.h"
#include "util/time_text.h"
#include "util/timestamp.h"

namespace trevolo {
namespace {

using testing::ActivityFileSpec;
using testing::BuildActivityFile;
using testing::CaptureSink;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FitSessionValues;
using testing::HasErrorKind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsError;
using testing::ManualClock;
using testing::ReadFile;
using testing::RecordingFileSystem;
using testing::ScopedTimeZone;
using testing::ScopedUmask;
using ::testing::StartsWith;
using testing::TempDir;

namespace fs = std::filesystem;

// A small but complete activity file whose first session carries the given figures.
std::string FitBytes(const FitSessionValues& session) {
  ActivityFileSpec spec;
  spec.record_seconds = 10;
  spec.sessions = {session};
  return BuildActivityFile(spec);
}

// Passing std::nullopt as type leaves the activity type absent, which differs from a JSON value
// without a typeKey.
GarminActivity Listed(int64_t id, std::string start = "2024-03-05 07:08:09",
                      std::optional<nlohmann::json> type = nlohmann::json{{"typeKey", "running"}}) {
  GarminActivity a;
  a.ActivityID = id;
  a.ActivityName = "Run " + std::to_string(id);
  a.StartTimeLocal = std::move(start);
  a.ActivityType = std::move(type);
  return a;
}

// A remote service scripted by the test: a listing, one answer per download, hooks that run
// inside the calls, and a record of every call.
class ScriptedSource final : public ActivitySource {
 public:
  Result<std::vector<GarminActivity>> GetActivities(int64_t start, int64_t limit) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      listing_calls_.emplace_back(start, limit);
      hook = on_listing_;
    }
    // The hook runs on a copy and without mu_, so it may block, throw or call this object's other
    // methods; mu_ is not recursive. The answer is read only afterwards, so a listing set by the
    // hook already counts for this call.
    if (hook) hook();
    std::lock_guard lock(mu_);
    return listing_;
  }

  Result<std::string> DownloadActivity(int64_t activityID, std::string_view format) override {
    std::function<void(int64_t)> hook;
    {
      std::lock_guard lock(mu_);
      // Recorded before the hook and the lookup, so downloads that throw or fail are counted as
      // well.
      downloads_.push_back(activityID);
      formats_.emplace_back(format);
      hook = on_download_;
    }
    if (hook) hook(activityID);
    std::lock_guard lock(mu_);
    auto it = exports_.find(activityID);
    // An activity without a scripted export is a handy way to get a failed download; some tests
    // compare this text.
    if (it == exports_.end()) return Error("no export scripted", ErrorKind::kStatus);
    return it->second;
  }

  void SetListing(Result<std::vector<GarminActivity>> listing) {
    std::lock_guard lock(mu_);
    listing_ = std::move(listing);
  }
  void SetExport(int64_t id, Result<std::string> answer) {
    std::lock_guard lock(mu_);
    // Replaces an earlier answer for the same id. Answers are not used up: repeated downloads get
    // the same one until it is replaced.
    exports_.insert_or_assign(id, std::move(answer));
  }
  void OnListing(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_listing_ = std::move(hook);
  }
  void OnDownload(std::function<void(int64_t)> hook) {
    std::lock_guard lock(mu_);
    on_download_ = std::move(hook);
  }
  std::vector<std::pair<int64_t, int64_t>> ListingCalls() const {
    std::lock_guard lock(mu_);
    return listing_calls_;
  }
  std::vector<int64_t> Downloads() const {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  std::vector<std::string> Formats() const {
    std::lock_guard lock(mu_);
    return formats_;
  }

 private:
  mutable std::mutex mu_;
  // Starts as a success with no activities, so a test that scripts nothing gets an empty run.
  Result<std::vector<GarminActivity>> listing_ = std::vector<GarminActivity>{};
  std::map<int64_t, Result<std::string>> exports_;
  std::function<void()> on_listing_;
  std::function<void(int64_t)> on_download_;
  std::vector<std::pair<int64_t, int64_t>> listing_calls_;
  std::vector<int64_t> downloads_;
  std::vector<std::string> formats_;
};

// 2025-06-01 12:34:56 UTC, the "now" of the tests.
constexpr std::chrono::seconds kNow{1748781296};

// Fixture that gives each test its own folder, database, scripted source, sink and clock. The data
// directory is only named here, not created, so creating it is part of the run under test.
class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The short busy timeout keeps the test with a locked database quick: the blocked query gives
    // up after about 20 ms.
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{.db_path = db_path(), .data_dir = ""},
                     StoreOptions{.busy_timeout = std::chrono::milliseconds(20)});
    ASSERT_OK(db);
    db_ = *db;
    data_dir_ = tmp_.str() + "/data";
  }
  void TearDown() override {
    // db_ is still null when SetUp() failed early. Closing here comes before the members are
    // destroyed, so the database file is closed before its folder goes.
    if (db_) (void)db_->Close();
  }

  std::string db_path() const { return tmp_.str() + "/garmin.db"; }

  std::shared_ptr<SyncService> Service(std::string data_dir) {
    // Each call builds a separate service with its own status, over the same source, database,
    // sink and clock. Tests that look at the status after a run must therefore hold on to one
    // service.
    return NewSyncService(source_, db_, std::move(data_dir), out_, clock_);
  }
  std::shared_ptr<SyncService> Service() { return Service(data_dir_); }

  // A stored row for an activity, as an earlier run would have left it.
  void Store(int64_t id) {
    // Only the row is made; no file exists under the stored name. The runs that skip such an
    // activity thus go by the row alone.
    Activity a;
    a.ActivityID = id;
    a.Filename = "stored/" + std::to_string(id) + ".fit";
    a.FileType = "fit";
    a.Downloaded = true;
    ASSERT_OK(db_->CreateActivity(a));
  }

  int64_t RowCount() {
    Result<Stats> stats = db_->GetStats();
    EXPECT_OK(stats);
    // -1 can't equal a real count, so a failed query also fails the comparison in the caller.
    return stats.ok() ? stats->Total : -1;
  }

  // Declared first and so destroyed last: the folder outlives the database handle and the other
  // members.
  TempDir tmp_;
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
  std::shared_ptr<SQLiteDB> db_;
  std::string data_dir_;
  CaptureSink out_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::time_point(kNow));
};

// --- The run and its lines -------------------------------------------------------------------

TEST_F(SyncServiceTest, EmptyListingPrintsThreeLinesAndSucceeds) {
  EXPECT_OK(Service()->Sync(std::stop_token()));
  EXPECT_THAT(out_.Writes(),
              ElementsAre("Starting full sync...\n", "Found 0 activities\n", "Sync completed\n"));
  // A single request at offset 0 with a limit of 100; the empty answer leads to no second page.
  EXPECT_THAT(source_->ListingCalls(), ElementsAre(std::make_pair(int64_t{0}, int64_t{100})));
}

TEST_F(SyncServiceTest, StoredActivitiesAreVisitedButNotDownloaded) {
  Store(11);
  Store(12);
  Store(13);
  // The listed order 13, 11, 12 differs from the order of storing, so the expected lines show that
  // the run follows the listing.
  source_->SetListing(std::vector<GarminActivity>{Listed(13), Listed(11), Listed(12)});
  EXPECT_OK(Service()->FullSync(std::stop_token()));
  EXPECT_THAT(out_.Writes(),
              ElementsAre("Starting full sync...\n", "Found 3 activities\n",
                          "Processing activity 13...\n", "Processing activity 11...\n",
                          "Processing activity 12...\n", "Sync completed\n"));
  EXPECT_THAT(source_->Downloads(), IsEmpty());
  EXPECT_EQ(RowCount(), 3);
}

TEST_F(SyncServiceTest, FailingListingEndsTheRunWithTheWrappedError) {
  source_->SetListing(Error("failed to get activities: status 503", ErrorKind::kStatus));
  Status s = Service()->FullSync(std::stop_token());
  // The prefix stands twice because the run puts its own in front of a message that already begins
  // with the same words.
  EXPECT_THAT(s, IsError("failed to get activities: failed to get activities: status 503"));
  EXPECT_THAT(s, HasErrorKind(ErrorKind::kStatus));  // the inner error stays recognisable
  ASSERT_FALSE(s.ok());
  // Stops the test here if there is no inner error, as the next check dereferences the pointer.
  ASSERT_NE(s.error().Inner(), nullptr);
  EXPECT_EQ(s.error().Inner()->message(), "failed to get activities: status 503");
  // There is no "Found" line, as no count is known, yet the completion line is printed for a
  // failed run too.
  EXPECT_THAT(out_.Writes(), ElementsAre("Starting full sync...\n", "Sync completed\n"));
}

TEST_F(SyncServiceTest, OneFailingActivityIsPrintedAndTheRunGoesOn) {
  source_->SetListing(std::vector<GarminActivity>{Listed(1), Listed(2), Listed(3)});
  source_->SetExport(1, FitBytes({}));
  source_->SetExport(2, Error("failed to download activity 2: status 404", ErrorKind::kStatus));
  source_->SetExport(3, FitBytes({}));
  // A failed activity doesn't fail the run: the result is a success although activity 2 has no
  // row.
  EXPECT_OK(Service()->Sync(std::stop_token()));
  EXPECT_THAT(
      out_.Writes(),
      ElementsAre(
          "Starting full sync...\n", "Found 3 activities\n", "Processing activity 1...\n",
          "Synced activity 1\n", "Processing activity 2...\n",
          "Error syncing activity: download failed: failed to download activity 2: status 404\n",
          "Processing activity 3...\n", "Synced activity 3\n", "Sync completed\n"));
  EXPECT_THAT(source_->Formats(), ElementsAre("fit", "fit", "fit"));
  EXPECT_OK(db_->GetActivity(1));
  EXPECT_THAT(db_->GetActivity(2), HasErrorKind(ErrorKind::kNotFound));
  EXPECT_OK(db_->GetActivity(3));
  EXPECT_FALSE(fs::exists(data_dir_ + "/activities/2.fit"));
}

TEST_F(SyncServiceTest, StatusRecordsEachRunWithItsCountsAndResult) {
  auto service = Service();
  // Before the first run last_ok has no value, which keeps "not run yet" apart from both success
  // and failure.
  EXPECT_FALSE(service->status()->Snapshot().last_ok.has_value());

  Store(1);
  source_->SetListing(std::vector<GarminActivity>{Listed(1), Listed(2), Listed(3)});
  source_->SetExport(2, FitBytes({}));
  source_->SetExport(3, Error("failed to download activity 3: status 404", ErrorKind::kStatus));
  EXPECT_OK(service->Sync(std::stop_token()));
  SyncStatusSnapshot first = service->status()->Snapshot();
  EXPECT_FALSE(first.running);
  EXPECT_EQ(first.last_ok, true);
  EXPECT_FALSE(first.last_error.has_value());
  // Of the 3 found, one was already stored, one is imported and one fails. The stored one appears
  // in neither count, so imported and failed need not add up to found.
  EXPECT_EQ(first.last.found, 3);
  EXPECT_EQ(first.last.imported, 1);
  EXPECT_EQ(first.last.failed, 1);
  // The run counts as a success despite its failed activity, so it moves last_success.
  EXPECT_EQ(first.last_success, first.last_finished);

  source_->SetListing(Error("failed to get activities: status 503", ErrorKind::kStatus));
  EXPECT_FALSE(service->Sync(std::stop_token()).ok());
  SyncStatusSnapshot second = service->status()->Snapshot();
  EXPECT_EQ(second.last_ok, false);
  EXPECT_EQ(second.last_error, "failed to get activities: failed to get activities: status 503");
  // The counts in last belong to one run and start again at 0, while the totals below keep what
  // the first run added.
  EXPECT_EQ(second.last.found, 0);
  EXPECT_EQ(second.runs_ok_total, 1);
  EXPECT_EQ(second.runs_error_total, 1);
  EXPECT_EQ(second.imported_total, 1);
  EXPECT_EQ(second.failed_total, 1);
  EXPECT_EQ(second.last_success, first.last_success);
}

TEST_F(SyncServiceTest, StatusShowsARunUnderWay) {
  auto service = Service();
  std::optional<SyncStatusSnapshot> during;
  // The hook runs on the syncing thread in the middle of the run. Snapshot() must therefore not
  // need a lock that the run holds while it waits for the listing.
  source_->OnListing([&] { during = service->status()->Snapshot(); });
  EXPECT_OK(service->Sync(std::stop_token()));
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(during->running);
  EXPECT_TRUE(during->last_started.has_value());
  EXPECT_FALSE(service->status()->Snapshot().running);
}

// A body that is not a FIT file at all (an error page) is never kept under the activity's file
// name; a FIT file that fails to parse stays, as the import writes it before parsing. Either
// way the next run downloads it again.
TEST_F(SyncServiceTest, ParseFailureKeepsOnlyAFitFileAndTheNextRunFetchesItAgain) {
  source_->SetListing(std::vector<GarminActivity>{Listed(5)});
  source_->SetExport(5, std::string("<html>not a FIT file</html>"));
  auto service = Service();
  EXPECT_OK(service->Sync(std::stop_token()));
  std::vector<std::string> lines = out_.Writes();
  // Five lines are start, found, processing, error and completion, so index 3 is the error. The
  // size is asserted first because indexing a shorter vector would be undefined.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3],
            "Error syncing activity: parsing failed: failed to decode FIT file: error decoding "
            "header: invalid format: illegal header size\n");
  EXPECT_FALSE(fs::exists(data_dir_ + "/activities/5.fit"));
  EXPECT_EQ(RowCount(), 0);

  // The next run downloads it again; a damaged FIT file (its checksum broken) stays on disk.
  std::string damaged = FitBytes({});
  // XOR with a non-zero value is sure to change the byte, whatever it was.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5a);
  source_->SetExport(5, damaged);
  EXPECT_OK(service->Sync(std::stop_token()));
  // The failed import left no row, and the row is what makes a run skip an activity, so the second
  // run downloads it again.
  EXPECT_THAT(source_->Downloads(), ElementsAre(5, 5));
  EXPECT_THAT(out_.Text(), HasSubstr("Error syncing activity: parsing failed: "));
  EXPECT_EQ(ReadFile(data_dir_ + "/activities/5.fit"), damaged);

  // An error page then leaves the earlier file alone.
  source_->SetExport(5, std::string("x"));
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_EQ(ReadFile(data_dir_ + "/activities/5.fit"), damaged);

  // And once it parses, it is imported over the stale file.
  const std::string good = FitBytes({});
  source_->SetExport(5, good);
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_EQ(ReadFile(data_dir_ + "/activities/5.fit"), good);
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(SyncServiceTest, CancelledTokenStopsBeforeTheNextActivity) {
  std::stop_source stop;
  source_->SetListing(std::vector<GarminActivity>{Listed(1), Listed(2), Listed(3)});
  for (int64_t id : {1, 2, 3}) source_->SetExport(id, FitBytes({}));
  // The stop arrives during the first download. That activity is still finished and stored; the
  // token takes effect before activity 2, so just one download is seen.
  source_->OnDownload([&](int64_t) { stop.request_stop(); });
  Status s = Service()->FullSync(stop.get_token());
  EXPECT_THAT(s, IsError("context canceled"));
  EXPECT_THAT(s, HasErrorKind(ErrorKind::kCanceled));
  ASSERT_FALSE(s.ok());
  // Unlike a failed listing, a cancelled run returns its error without a prefix or an inner error.
  EXPECT_EQ(s.error().Inner(), nullptr);  // not wrapped
  EXPECT_THAT(out_.Writes(),
              ElementsAre("Starting full sync...\n", "Found 3 activities\n",
                          "Processing activity 1...\n", "Synced activity 1\n", "Sync completed\n"));
  EXPECT_THAT(source_->Downloads(), ElementsAre(1));
}

TEST_F(SyncServiceTest, TokenCancelledBeforeTheRunVisitsNothing) {
  std::stop_source stop;
  stop.request_stop();
  source_->SetListing(std::vector<GarminActivity>{Listed(1)});
  // The listing is still fetched and its count printed, even though the stop came earlier; no
  // "Processing" line follows, since the token is looked at before the first activity.
  EXPECT_THAT(Service()->Sync(stop.get_token()), HasErrorKind(ErrorKind::kCanceled));
  EXPECT_THAT(out_.Writes(),
              ElementsAre("Starting full sync...\n", "Found 1 activities\n", "Sync completed\n"));
}

TEST_F(SyncServiceTest, ExceptionPassingThroughStillEndsWithTheCompletionLine) {
  auto service = Service();
  source_->OnListing([] { throw std::runtime_error("listing exploded"); });
  EXPECT_THROW((void)service->FullSync(std::stop_token()), std::runtime_error);
  // The exception leaves from the listing, before a count is known, so just the first and last
  // lines appear.
  EXPECT_THAT(out_.Writes(), ElementsAre("Starting full sync...\n", "Sync completed\n"));

  // An empty function clears the hook, which the source tests for before calling. Otherwise the
  // next run would throw at the listing again and not reach the download.
  source_->OnListing(nullptr);
  source_->SetListing(std::vector<GarminActivity>{Listed(1)});
  source_->OnDownload([](int64_t) { throw std::runtime_error("download exploded"); });
  EXPECT_THROW((void)service->FullSync(std::stop_token()), std::runtime_error);
  EXPECT_EQ(out_.Writes().back(), "Sync completed\n");

  // The run's lock was released on the way out: the next run goes ahead.
  source_->OnDownload(nullptr);
  source_->SetExport(1, FitBytes({}));
  // With the lock still held this call could not go ahead, so its return is part of the check.
  EXPECT_OK(service->FullSync(std::stop_token()));
  EXPECT_EQ(RowCount(), 1);
}

// --- The import -------------------------------------------------------------------------------

TEST_F(SyncServiceTest, StoredRecordCarriesTheFileFiguresAndFixedFields) {
  // With no umask the permission bits checked at the end are exactly those the service asked for.
  ScopedUmask mask(0);
  GarminActivity listed =
      Listed(42, "2024-03-05 07:08:09", nlohmann::json{{"typeKey", "cycling"}, {"typeId", 2}});
  // The listing's own figures are not used.
  listed.Distance = 9999;
  // These figures differ from those in the FIT file, so a value taken from the wrong side shows up
  // in the comparison of the whole record.
  listed.Duration = 9999;
  listed.MaxHR = 99;
  listed.AvgPower = 99;
  listed.Calories = 99;
  listed.Steps = 99;
  listed.StartLatitude = 48.1;
  listed.StartLongitude = 11.5;
  listed.ElevationGain = 99;
  source_->SetListing(std::vector<GarminActivity>{listed});
  FitSessionValues figures;
  figures.total_timer_time = 3599999;  // 3599.999 s: the fraction is dropped
  figures.total_distance = 1234567;
  figures.max_heart_rate = 181;
  figures.avg_heart_rate = 152;
  figures.avg_power = 215;
  figures.total_calories = 733;
  figures.total_ascent = 321;
  const std::string bytes = FitBytes(figures);
  source_->SetExport(42, bytes);

  EXPECT_OK(Service()->Sync(std::stop_token()));
  Result<Activity> got = db_->GetActivity(42);
  ASSERT_OK(got);
  Activity want;
  // The row id and the two bookkeeping times are not known beforehand. Copying them from the
  // stored row leaves the other fields to be compared at once.
  want.ID = got->ID;
  want.ActivityID = 42;
  want.StartTime = Timestamp{1709622489, 0, 0};  // 2024-03-05 07:08:09 read back as UTC
  want.ActivityType = "cycling";
  want.Duration = 3599;
  want.Distance = 1234567;  // raw centimetres, as the parser gives them
  want.MaxHeartRate = 181;
  want.AvgHeartRate = 152;
  want.AvgPower = 215.0;
  want.Calories = 733;
  // Steps, position and file size stay 0 in the row, although the listing gave 99 steps and a
  // position.
  want.Steps = 0;
  want.ElevationGain = 321;
  want.StartLatitude = 0;
  want.StartLongitude = 0;
  want.Filename = data_dir_ + "/activities/42.fit";
  want.FileType = "fit";
  want.FileSize = 0;
  want.Downloaded = true;
  want.CreatedAt = got->CreatedAt;
  want.LastSync = got->LastSync;
  EXPECT_EQ(*got, want);

  const fs::path file = data_dir_ + "/activities/42.fit";
  EXPECT_EQ(ReadFile(file), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((data_dir_ + "/activities").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing but the export in the folder (no temporary file left behind).
  EXPECT_EQ(
      std::distance(fs::directory_iterator(data_dir_ + "/activities"), fs::directory_iterator()),
      1);
}

TEST_F(SyncServiceTest, DurationKeepsWholeSecondsOnly) {
  // The timer counts milliseconds and the row whole seconds, cut off and not rounded: 59900 ms
  // gives 59 and 999 ms gives 0. The largest 32-bit value is divided like the others, to 4294967.
  const struct {
    int64_t id;
    uint32_t timer_ms;
    int64_t want;
  } cases[] = {{1, 3599999, 3599}, {2, 59900, 59},     {3, 999, 0},
               {4, 0, 0},          {5, 3600000, 3600}, {6, 4294967295u, 4294967}};
  std::vector<GarminActivity> listing;
  for (const auto& c : cases) {
    listing.push_back(Listed(c.id));
    FitSessionValues f;
    f.total_timer_time = c.timer_ms;
    source_->SetExport(c.id, FitBytes(f));
  }
  source_->SetListing(listing);
  EXPECT_OK(Service()->Sync(std::stop_token()));
  for (const auto& c : cases) {
    Result<Activity> got = db_->GetActivity(c.id);
    ASSERT_OK(got);
    EXPECT_EQ(got->Duration, c.want) << c.timer_ms << " ms";
  }
}

TEST_F(SyncServiceTest, StartTimeIsTheListedReadingOrTheLocalTimeOfTheImport) {
  // POSIX zone strings count the offset westwards, hence the minus sign for a zone east of UTC.
  ScopedTimeZone tz("TRV-2");  // two hours east of UTC, no daylight saving
  // The local wall clock of the import (12:34:56 UTC = 14:34:56 here), read back as UTC.
  const Timestamp local_now{kNow.count() + 7200, 0, 0};
  // The first three texts are read as they stand, with any fraction dropped. The others have an
  // impossible date, no text, a "T" in place of the space or a zone suffix, and fall back to the
  // clock.
  const struct {
    std::string text;
    Timestamp want;
  } cases[] = {
      {"2024-03-05 07:08:09", Timestamp{1709622489, 0, 0}},
      {"2024-03-05 07:08:09.75", Timestamp{1709622489, 0, 0}},
      {"2024-03-05 07:08:09,999", Timestamp{1709622489, 0, 0}},
      {"2024-02-30 10:00:00", local_now},
      {"", local_now},
      {"2024-03-05T07:08:09", local_now},
      {"2024-03-05 07:08:09+02:00", local_now},
  };
  std::vector<GarminActivity> listing;
  int64_t id = 100;
  for (const auto& c : cases) {
    listing.push_back(Listed(id, c.text));
    source_->SetExport(id, FitBytes({}));
    ++id;
  }
  source_->SetListing(listing);
  EXPECT_OK(Service()->Sync(std::stop_token()));
  id = 100;
  for (const auto& c : cases) {
    // Ids were handed out from 100 in the order of the cases, so counting up again pairs each row
    // with its case.
    Result<Activity> got = db_->GetActivity(id++);
    ASSERT_OK(got);
    EXPECT_EQ(got->StartTime, c.want) << "startTimeLocal \"" << c.text << "\"";
  }
}

TEST(GetActivityTypeTest, TypeKeyTextOrUnknown) {
  // An empty string is still text and is kept. A missing type or key, or a value that is no
  // string, gives "unknown"; numbers and booleans are not turned into text.
  const struct {
    std::optional<nlohmann::json> type;
    std::string want;
  } cases[] = {
      {nlohmann::json{{"typeKey", "running"}, {"typeId", 1}}, "running"},
      {nlohmann::json{{"typeKey", "Trail Running / ü"}}, "Trail Running / ü"},
      {nlohmann::json{{"typeKey", ""}}, ""},
      {std::nullopt, "unknown"},
      {nlohmann::json::object(), "unknown"},
      {nlohmann::json{{"typeId", 1}}, "unknown"},
      {nlohmann::json{{"typeKey", 5}}, "unknown"},
      {nlohmann::json{{"typeKey", 5.5}}, "unknown"},
      {nlohmann::json{{"typeKey", nullptr}}, "unknown"},
      {nlohmann::json{{"typeKey", true}}, "unknown"},
      {nlohmann::json{{"typeKey", {{"key", "running"}}}}, "unknown"},
      {nlohmann::json{{"typeKey", nlohmann::json::array({"running"})}}, "unknown"},
      {nlohmann::json{{"TypeKey", "running"}}, "unknown"},  // member names match exactly
      {nlohmann::json("running"), "unknown"},               // not an object at all
  };
  for (const auto& c : cases) {
    GarminActivity a;
    a.ActivityType = c.type;
    // The absent case is handled apart, since dump() on an empty optional would be undefined.
    EXPECT_EQ(getActivityType(a), c.want) << (c.type ? c.type->dump() : "absent");
  }
}

TEST_F(SyncServiceTest, StoredTypeFollowsTheTypeKeyRules) {
  source_->SetListing(std::vector<GarminActivity>{
      Listed(1, "", nlohmann::json{{"typeKey", ""}}), Listed(2, "", std::nullopt),
      Listed(3, "", nlohmann::json{{"typeKey", nullptr}})});
  for (int64_t id : {1, 2, 3}) source_->SetExport(id, FitBytes({}));
  EXPECT_OK(Service()->Sync(std::stop_token()));
  // The empty type must come back from the database as an empty string, not as "unknown", so both
  // the import and the store have to keep the two apart.
  const std::pair<int64_t, std::string> want[] = {{1, ""}, {2, "unknown"}, {3, "unknown"}};
  for (const auto& [id, type] : want) {
    Result<Activity> got = db_->GetActivity(id);
    ASSERT_OK(got);
    EXPECT_EQ(got->ActivityType, type) << id;
  }
}

TEST_F(SyncServiceTest, FileNameIsTheCleanedJoinUnderTheDataDirectory) {
  // Several cases use a relative data directory; changing into the temporary folder keeps their
  // files inside it and lets ReadFile() find them by the stored name.
  testing::ScopedWorkingDirectory cwd(tmp_.path());
  // The join is tidied as text: doubled slashes and "." parts go, and "x/.." cancels out, so
  // "data//x/../y/." gives "data/y". An empty directory gives a relative path, not one starting
  // with a slash.
  const struct {
    std::string data_dir;
    int64_t id;
    std::string want;
  } cases[] = {
      {"./data", 42, "data/activities/42.fit"},
      {tmp_.str() + "/srv/fit/", 43, tmp_.str() + "/srv/fit/activities/43.fit"},
      {"data//x/../y/.", 44, "data/y/activities/44.fit"},
      {"", 45, "activities/45.fit"},
      {".", 46, "activities/46.fit"},
      {"./data", -7, "data/activities/-7.fit"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so each needs its own id; a repeated one would be found stored
    // and skipped.
    source_->SetListing(std::vector<GarminActivity>{Listed(c.id)});
    const std::string bytes = FitBytes({});
    source_->SetExport(c.id, bytes);
    EXPECT_OK(Service(c.data_dir)->Sync(std::stop_token()));
    Result<Activity> got = db_->GetActivity(c.id);
    // Written out in place of ASSERT_OK, which is a do-while block and can't take the data
    // directory as extra text.
    ASSERT_TRUE(got.ok()) << c.data_dir << ": " << got.error().message();
    EXPECT_EQ(got->Filename, c.want) << "data directory \"" << c.data_dir << "\"";
    EXPECT_EQ(ReadFile(c.want), bytes) << c.want;
  }
}

TEST_F(SyncServiceTest, FailedExistenceCheckImportsAgainAndTheInsertIsRefused) {
  Store(7);
  source_->SetListing(std::vector<GarminActivity>{Listed(7), Listed(8)});
  source_->SetExport(7, FitBytes({}));
  source_->SetExport(8, FitBytes({}));

  // Another connection holds the file locked while activity 7 is checked, so the check fails
  // with "database is locked"; the lock is gone by the time of the insert.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  source_->OnDownload([&](int64_t id) {
    // The download falls between the existence check and the insert, which makes this hook the
    // point to release the lock. The insert then gets through to the database and fails on the
    // duplicate id, not on the lock.
    if (id == 7) sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_OK(Service()->Sync(std::stop_token()));
  sqlite3_close(other);

  EXPECT_THAT(
      out_.Writes(),
      ElementsAre("Starting full sync...\n", "Found 2 activities\n", "Processing activity 7...\n",
                  "Error syncing activity: database error: UNIQUE constraint failed: "
                  "activities.activity_id\n",
                  "Processing activity 8...\n", "Synced activity 8\n", "Sync completed\n"));
  // Activity 7 is downloaded though its row exists: a check that fails is treated like "not
  // stored", and the unique constraint keeps the second row out.
  EXPECT_THAT(source_->Downloads(), ElementsAre(7, 8));
  EXPECT_TRUE(fs::exists(data_dir_ + "/activities/7.fit"));  // written before the refusal; stays
  // The row stored at the start for 7 and the new one for 8.
  EXPECT_EQ(RowCount(), 2);
}

TEST_F(SyncServiceTest, DirectoryCreationFailureIsReportedPerActivity) {
  std::ofstream(tmp_.path() / "plain") << "a regular file";
  source_->SetListing(std::vector<GarminActivity>{Listed(1)});
  source_->SetExport(1, FitBytes({}));
  EXPECT_OK(Service(tmp_.str() + "/plain/data")->Sync(std::stop_token()));
  std::vector<std::string> lines = out_.Writes();
  ASSERT_EQ(lines.size(), 5u);
  // The path in the message is the part that could not be made, the regular file, and not the full
  // directory that was asked for.
  EXPECT_EQ(lines[3], "Error syncing activity: directory creation failed: mkdir " + tmp_.str() +
                          "/plain: Not a directory\n");
  EXPECT_EQ(RowCount(), 0);
}

TEST_F(SyncServiceTest, FileWriteFailureIsReportedAndNothingIsStored) {
  // The data can still be written next to it, so the failure comes from the rename onto this
  // directory.
  fs::create_directories(data_dir_ + "/activities/1.fit");  // a directory where the file goes
  source_->SetListing(std::vector<GarminActivity>{Listed(1)});
  source_->SetExport(1, FitBytes({}));
  EXPECT_OK(Service()->Sync(std::stop_token()));
  std::vector<std::string> lines = out_.Writes();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "Error syncing activity: file write failed: rename " + data_dir_ +
                          "/activities/1.fit: Is a directory\n");
  EXPECT_EQ(RowCount(), 0);
  // The one entry is the directory made above; a leftover temporary file would make it 2.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(data_dir_ + "/activities"), fs::directory_iterator()),
      1);
}

// The directory entry of a new export reaches the device before the row that names it: a
// power loss can then leave a file without a row (imported again next time), never a row
// without its file.
TEST_F(SyncServiceTest, TheExportAndItsDirectoriesAreFlushedBeforeTheRowIsInserted) {
  source_->SetListing(std::vector<GarminActivity>{Listed(1)});
  source_->SetExport(1, FitBytes({}));
  RecordingFileSystem files(tmp_.str());
  std::vector<std::string> calls_seen_with_a_row;
  // Looks at the database at each recorded call. A call that already sees a row came after the
  // insert, so the list has to stay empty.
  files.OnCall([&](const std::string& call) {
    if (RowCount() != 0) calls_seen_with_a_row.push_back(call);
  });
  auto service = NewSyncService(source_, db_, data_dir_, out_, clock_, files);
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_EQ(RowCount(), 1);
  EXPECT_THAT(calls_seen_with_a_row, IsEmpty());
  // The order matters for a power loss. A new directory is followed by a sync of its parent, or
  // its entry could vanish. The data is flushed before the rename, or the final name could point
  // at incomplete content, and the last sync makes the rename itself durable.
  EXPECT_THAT(files.Calls(),
              ElementsAre("mkdir data", "syncdir .", "mkdir data/activities", "syncdir data",
                          "open data/activities/.1.fit.tmp", "write data/activities/.1.fit.tmp",
                          "datasync data/activities/.1.fit.tmp", "close data/activities/.1.fit.tmp",
                          "rename data/activities/.1.fit.tmp data/activities/1.fit",
                          "syncdir data/activities"));
}

TEST_F(SyncServiceTest, AFullDiskOrAFailedFlushStoresNoRowAndTheNextRunImports) {
  const struct {
    const char* op;
    int err;
    std::string line;
  } faults[] = {
      {"write", ENOSPC,
       "Error syncing activity: file write failed: write " + data_dir_ +
           "/activities/1.fit: No space left on device\n"},
      {"syncdir", EIO,
       "Error syncing activity: file write failed: sync " + data_dir_ +
           "/activities: Input/output error\n"},
  };
  // Made beforehand so that no directory has to be created. Otherwise the first "syncdir" would be
  // the one after a mkdir, and the fault would strike there and not after the rename.
  fs::create_directories(data_dir_ + "/activities");
  source_->SetListing(std::vector<GarminActivity>{Listed(1)});
  source_->SetExport(1, FitBytes({}));
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.op);
    // A new recorder for each fault, so that the write fault doesn't also hit the sync case; the
    // sink is new as well, which keeps the error at index 3.
    RecordingFileSystem files(tmp_.str());
    files.Fail(fault.op, fault.err);
    CaptureSink out;
    EXPECT_OK(NewSyncService(source_, db_, data_dir_, out, clock_, files)->Sync(std::stop_token()));
    std::vector<std::string> lines = out.Writes();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], fault.line);
    // Even with the failed sync, which comes after the rename, no row is stored, so the next run
    // won't skip the activity.
    EXPECT_EQ(RowCount(), 0);
  }
  EXPECT_OK(Service()->Sync(std::stop_token()));
  EXPECT_EQ(RowCount(), 1);
  // A newly built file can stand in for the scripted one, as FitBytes() gives the same bytes for
  // the same figures.
  EXPECT_EQ(ReadFile(data_dir_ + "/activities/1.fit"), FitBytes({}));
}

// --- Overlapping runs ---------------------------------------------------------------------------

TEST_F(SyncServiceTest, OverlappingSyncsRunOneAfterTheOther) {
  constexpr int kActivities = 5;
  std::vector<GarminActivity> listing;
  for (int64_t id = 1; id <= kActivities; ++id) {
    listing.push_back(Listed(id));
    source_->SetExport(id, FitBytes({}));
  }
  source_->SetListing(listing);

  // Each listing waits a little for a second one to arrive alongside it; with runs serialised
  // none ever does.
  std::mutex mu;
  std::condition_variable cv;
  int in_listing = 0;
  int most_in_listing = 0;
  // Counts the runs that are inside the listing at once. wait_for() releases mu while it waits, so
  // a second run could enter and raise the count to 2. When runs take turns, each listing waits
  // out the 100 ms and the highest count stays 1.
  source_->OnListing([&] {
    std::unique_lock lock(mu);
    ++in_listing;
    most_in_listing = std::max(most_in_listing, in_listing);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return in_listing >= 2; });
    --in_listing;
  });

  // Both threads use this one service, so the test covers overlapping calls on a shared object,
  // not two services side by side.
  auto service = Service();
  Status first, second;
  std::thread a([&] { first = service->Sync(std::stop_token()); });
  std::thread b([&] { second = service->Sync(std::stop_token()); });
  a.join();
  b.join();
  EXPECT_OK(first);
  EXPECT_OK(second);
  EXPECT_EQ(most_in_listing, 1);

  // Every activity downloaded once, one row each; the later run found them all stored.
  std::vector<int64_t> downloads = source_->Downloads();
  // Sorted because this check is about which activities were fetched and how often; the order is
  // covered by the printed lines.
  std::sort(downloads.begin(), downloads.end());
  EXPECT_THAT(downloads, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(RowCount(), kActivities);

  // The expected output is two whole runs in sequence. Lines of the two mixed together would fail,
  // whichever thread goes first. The second block has no "Synced" lines, as all five rows exist by
  // then.
  std::vector<std::string> want = {"Starting full sync...\n", "Found 5 activities\n"};
  for (int id = 1; id <= kActivities; ++id) {
    want.push_back("Processing activity " + std::to_string(id) + "...\n");
    want.push_back("Synced activity " + std::to_string(id) + "\n");
  }
  want.push_back("Sync completed\n");
  want.push_back("Starting full sync...\n");
  want.push_back("Found 5 activities\n");
  for (int id = 1; id <= kActivities; ++id)
    want.push_back("Processing activity " + std::to_string(id) + "...\n");
  want.push_back("Sync completed\n");
  EXPECT_THAT(out_.Writes(), ElementsAreArray(want));
}

}  // namespace
}  // namespace trevolo

namespace trevolo {
namespace {

// --- What a run shows while it runs, and what it leaves for a restart -------------------------

TEST_F(SyncServiceTest, ProgressAndTotalsMoveWithEachActivity) {
  Store(1);
  source_->SetListing(std::vector<GarminActivity>{Listed(1), Listed(2), Listed(3)});
  source_->SetExport(2, FitBytes({}));
  auto service = Service();
  std::map<int64_t, SyncStatusSnapshot> at_download;
  // Taken while the activity is still being downloaded, so it doesn't count itself yet: at 2 only
  // the stored activity 1 is done, at 3 activity 2 is done and imported as well.
  source_->OnDownload([&](int64_t id) { at_download[id] = service->status()->Snapshot(); });
  EXPECT_OK(service->Sync(std::stop_token()));

  // If the hook had not run for this id, operator[] would insert an empty snapshot, whose missing
  // progress fails here before it is dereferenced.
  ASSERT_TRUE(at_download[2].progress.has_value());
  EXPECT_EQ(*at_download[2].progress, (SyncProgress{.found = 3, .done = 1}));
  ASSERT_TRUE(at_download[3].progress.has_value());
  EXPECT_EQ(*at_download[3].progress, (SyncProgress{.found = 3, .done = 2, .imported = 1}));
  EXPECT_EQ(at_download[3].imported_total, 1) << "the total moves with each activity";

  const SyncStatusSnapshot after = service->status()->Snapshot();
  EXPECT_FALSE(after.progress.has_value());
  EXPECT_EQ(after.imported_total, 1);
  EXPECT_EQ(after.failed_total, 1);
  // Activity 3 has no scripted export, hence the source's own error text behind the prefix.
  EXPECT_EQ(after.failures,
            (std::vector<ActivityFailure>{{3, "download failed: no export scripted"}}));
}

TEST_F(SyncServiceTest, FailuresKeepTheFirstHundredOfTheLastRun) {
  std::vector<GarminActivity> listed;
  // None of these has an export, so all 150 fail. The scripted source ignores the limit it is
  // given, which lets more than 100 through in one listing.
  for (int64_t id = 1; id <= 150; ++id) listed.push_back(Listed(id));
  source_->SetListing(listed);
  auto service = Service();
  EXPECT_OK(service->Sync(std::stop_token()));
  SyncStatusSnapshot s = service->status()->Snapshot();
  // The count goes on beyond the limit of the list: 150 failures are counted, but only those of
  // activities 1 to 100 are kept.
  EXPECT_EQ(s.last.failed, 150);
  ASSERT_EQ(s.failures.size(), kMaxKeptFailures);
  EXPECT_EQ(s.failures.front().activity_id, 1);
  EXPECT_EQ(s.failures.back().activity_id, 100);

  // A run without failures clears them.
  source_->SetListing(std::vector<GarminActivity>{});
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_THAT(service->status()->Snapshot().failures, IsEmpty());
}

// The last run's outcome is kept in the data folder and read back by the next process; the
// totals since start begin again at 0.
TEST_F(SyncServiceTest, TheLastRunSurvivesARestart) {
  const std::string path = data_dir_ + "/" + kLastRunFileName;
  std::vector<std::string> save_errors;
  // Does what a process start does: reads the saved state, hands it to the service and has it save
  // there from now on. Before the first run there is no file, and an empty state is used.
  auto keep = [&](SyncService& service) {
    Result<std::optional<LastRunState>> loaded = LoadLastRunState(path);
    ASSERT_OK(loaded);
    service.EnableLastRunFile(path, loaded->value_or(LastRunState{}),
                              [&](const Error& e) { save_errors.push_back(e.message()); });
  };
  source_->SetListing(std::vector<GarminActivity>{Listed(2), Listed(3)});
  source_->SetExport(2, FitBytes({}));
  {
    auto first = Service();
    keep(*first);
    // Moves the clock off its starting value, so the restored times can't match merely because
    // they equal the start of the test.
    clock_->Advance(std::chrono::seconds(5));
    EXPECT_OK(first->Sync(std::stop_token()));
  }
  // The clock stands still during the run, so this one reading is both its start and its end.
  const SyncStatusSnapshot::TimePoint finished = clock_->Now();
  auto second = Service();
  keep(*second);
  const SyncStatusSnapshot s = second->status()->Snapshot();
  EXPECT_EQ(s.last_started, finished);
  EXPECT_EQ(s.last_finished, finished);
  EXPECT_EQ(s.last_success, finished);
  EXPECT_EQ(s.last_ok, true);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.last.found, 2);
  EXPECT_EQ(s.last.imported, 1);
  EXPECT_EQ(s.last.failed, 1);
  EXPECT_EQ(s.failures, (std::vector<ActivityFailure>{{3, "download failed: no export scripted"}}));
  // The totals are 0 although last.imported is 1: the file brings back the outcome of the last
  // run, not the counters.
  EXPECT_EQ(s.runs_ok_total, 0);
  EXPECT_EQ(s.imported_total, 0);

  // A failed run is kept the same way, error and all.
  source_->SetListing(Error("status 503", ErrorKind::kStatus));
  EXPECT_FALSE(second->Sync(std::stop_token()).ok());
  auto third = Service();
  keep(*third);
  EXPECT_EQ(third->status()->Snapshot().last_error, "failed to get activities: status 503");
  // The second service got this time from the file and wrote it back with its failed run, so the
  // last success outlives both a restart and a failure.
  EXPECT_EQ(third->status()->Snapshot().last_success, finished);
  // Save errors reach the callback and don't show in the result of a run, so they are collected
  // and checked here.
  EXPECT_THAT(save_errors, IsEmpty());
}

// The count of the import folder's activities is kept when there is one; files without it
// (other runs', older builds') read as 0.
TEST(LastRunFileTest, ImportedFromFolderIsKeptWhenThereIsOne) {
  TempDir dir;
  const std::string path = dir.str() + "/last-sync.json";
  for (const int64_t count : {int64_t{0}, int64_t{3}}) {
    SCOPED_TRACE(count);
    LastRunState state;
    state.last.ok = true;
    state.last.counts =
        SyncRunCounts{.found = 4, .imported = 1, .failed = 0, .imported_from_folder = count};
    ASSERT_OK(SaveLastRunState(path, state));
    // The key is left out at 0 and written at 3; the load below gives the right count in both
    // cases, so a missing key and 0 mean the same.
    EXPECT_EQ(testing::ReadFile(path).find("imported_from_folder") != std::string::npos, count > 0);
    Result<std::optional<LastRunState>> loaded = LoadLastRunState(path);
    ASSERT_OK(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->last.counts.imported_from_folder, count);
    EXPECT_EQ((*loaded)->last.counts.found, 4);
  }
  // As an older build wrote it.
  testing::WriteFile(path, R"({"started_ms":1797862388000,"finished_ms":1797862396000,)"
                           R"("success_ms":1797862396000,"result":"ok","error":null,"found":3,)"
                           R"("imported":2,"failed":0,"failures":[],"export_failures":[]})");
  Result<std::optional<LastRunState>> old = LoadLastRunState(path);
  ASSERT_OK(old);
  ASSERT_TRUE(old->has_value());
  EXPECT_EQ((*old)->last.counts.imported_from_folder, 0);
  EXPECT_EQ((*old)->last.counts.imported, 2);
}

TEST(LastRunFileTest, DamagedFilesAreRefusedWithTheReason) {
  TempDir dir;
  const std::string path = dir.str() + "/last-sync.json";
  // A missing file loads as a success with no value, which a first start relies on; the damaged
  // files below are errors.
  EXPECT_EQ(*LoadLastRunState(path), std::nullopt) << "a missing file is no error";
  struct Case {
    const char* text;
    const char* error;
  };
  // The texts go from broken JSON through a wrong top-level type to single bad fields. The message
  // names the field at fault, and list entries are counted from 1, so "entry 1" is the first
  // element.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"finished_ms":"soon"})", "finished_ms is not a whole number"},
      {R"({"result":"maybe"})", "result is not \"ok\" or \"error\""},
      {R"({"found":-1})", "found is not a count"},
      {R"({"imported_from_folder":"2"})", "imported_from_folder is not a count"},
      {R"({"failures":[{"activity_id":1}]})",
       "failures entry 1 is not an activity_id and an error"},
      {R"({"export_failures":[{"activity_id":1,"runs":3}]})",
       "export_failures entry 1 is malformed"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(path, c.text);
    EXPECT_THAT(LoadLastRunState(path), IsError(c.error)) << c.text;
  }
}

// With the back-off, an export that failed in three runs in a row is tried once a day, and the
// status says so; without it, every run tries again.
TEST_F(SyncServiceTest, WithTheBackoffAFailingExportIsTriedOnceADay) {
  ScopedTimeZone tz("UTC0");
  for (const bool backoff : {false, true}) {
    SCOPED_TRACE(backoff ? "SYNC_BACKOFF=on" : "unset");
    // Each pass gets its own folder, with its own database and last-run file, so the first pass
    // leaves no row or failure count to the second.
    TempDir data;
    const std::string path = data.str() + "/" + kLastRunFileName;
    // A store of this case's own.
    ASSERT_OK(db_->Close());
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{.db_path = data.str() + "/garmin.db", .data_dir = ""});
    ASSERT_OK(db);
    db_ = *db;
    source_ = std::make_shared<ScriptedSource>();
    source_->SetListing(std::vector<GarminActivity>{Listed(7)});
    // The download itself succeeds here and the import rejects the body, so the test shows that
    // this too counts as a failed export.
    source_->SetExport(7, std::string("<html>Service unavailable</html>"));
    // Stands for a process start. Both the service and the Backoff object are new, so a count of
    // earlier failures can only come from the last-run file.
    auto start = [&] {
      auto service = Service(data.str());
      if (backoff) service->EnableBackoff(std::make_shared<Backoff>(clock_));
      Result<std::optional<LastRunState>> loaded = LoadLastRunState(path);
      EXPECT_OK(loaded);
      service->EnableLastRunFile(
          path, loaded.ok() ? loaded->value_or(LastRunState{}) : LastRunState{}, {});
      return service;
    };
    auto service = start();
    for (int run = 0; run < 3; ++run) {
      clock_->Advance(std::chrono::hours(1));
      EXPECT_OK(service->Sync(std::stop_token()));
    }
    // The time of the third failure, from which the 24 hours are counted.
    const auto third = clock_->Now();
    EXPECT_EQ(source_->Downloads().size(), 3u);

    // The hour after the third failure, and after a restart: held back, and said so.
    clock_->Advance(std::chrono::hours(1));
    service = start();
    EXPECT_OK(service->Sync(std::stop_token()));
    if (backoff) {
      // Still 3: the run made no request for the activity, yet lists it as a failure with the time
      // of the next attempt.
      EXPECT_EQ(source_->Downloads().size(), 3u);
      const std::vector<ActivityFailure> failures = service->status()->Snapshot().failures;
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].error, "export failed in 3 runs in a row; next attempt after " +
                                       FormatUtcTime(third + std::chrono::hours(24)));
    } else {
      EXPECT_EQ(source_->Downloads().size(), 4u);
    }

    // A day after the last attempt it is tried again, and once it imports the count is gone.
    clock_->Advance(std::chrono::hours(23));
    source_->SetExport(7, FitBytes({}));
    EXPECT_OK(service->Sync(std::stop_token()));
    // Without the back-off there were 3 + 1 + 1 downloads; with it the middle one was held back,
    // which leaves 4.
    EXPECT_EQ(source_->Downloads().size(), backoff ? 4u : 5u);
    EXPECT_EQ(RowCount(), 1);
    if (backoff) {
      EXPECT_THAT(ReadFile(path), HasSubstr(R"("export_failures":[])"));
    }
  }
}

TEST_F(SyncServiceTest, EachStoredActivityIsToldToTheStoredHookOnce) {
  GarminActivity listed = Listed(42, "2024-03-05 07:08:09", nlohmann::json{{"typeKey", "running"}});
  listed.ActivityName = "Morning Run";
  GarminActivity unnamed = Listed(43, "2024-03-06 07:08:09", std::nullopt);
  unnamed.ActivityName.clear();
  GarminActivity failing = Listed(44, "2024-03-07 07:08:09", std::nullopt);
  source_->SetListing(std::vector<GarminActivity>{listed, unnamed, failing});
  const std::string bytes = FitBytes(FitSessionValues{});
  source_->SetExport(42, bytes);
  source_->SetExport(43, bytes);
  // This export can't be parsed, so activity 44 gets no row and the hook must not hear of it.
  source_->SetExport(44, std::string("not FIT"));

  struct Told {
    int64_t id;
    std::string type, name;
    bool same_bytes;
    int64_t rows;  // stored rows when told
  };
  std::vector<Told> told;
  std::shared_ptr<SyncService> service = Service();
  // Text is copied and the bytes are compared during the call, so nothing here depends on the
  // argument afterwards. RowCount() queries the database from inside the hook, which must
  // therefore be called when that is possible.
  service->SetActivityStoredHook([&](const StoredActivity& a) {
    told.push_back({a.activity_id, std::string(a.activity_type), std::string(a.name),
                    std::string(reinterpret_cast<const char*>(a.fit.data()), a.fit.size()) == bytes,
                    RowCount()});
  });
  EXPECT_OK(service->Sync(std::stop_token()));
  // Activities 42 and 43 are skipped as stored, and 44 fails again, so the list stays at 2
  // entries.
  EXPECT_OK(service->Sync(std::stop_token()));  // nothing new: told nothing more
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].id, 42);
  EXPECT_EQ(told[0].type, "running");
  EXPECT_EQ(told[0].name, "Morning Run");
  EXPECT_TRUE(told[0].same_bytes);
  EXPECT_EQ(told[0].rows, 1);  // after the row is in
  EXPECT_EQ(told[1].id, 43);
  // The hook gets the same type as the row, "unknown" for an absent one, while an empty name is
  // passed on empty.
  EXPECT_EQ(told[1].type, "unknown");
  EXPECT_EQ(told[1].name, "");
}

}  // namespace
}  // namespace trevolo
