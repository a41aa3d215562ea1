// The back-fill of the older history (SYNC_HISTORY=all) over a scripted account: paging,
// completion, resuming after a stop, offsets shifted by activities added or removed between
// runs, failing pages and exports, and the progress file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "store/sqlite_db.h"
#include "sync/history_progress.h"
#include "sync/sync_service.h"
#include "testing/fit_writer.h"
#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::CaptureSink;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsError;
using testing::ManualClock;
using ::testing::Not;
using testing::TempDir;
using Call = std::pair<int64_t, int64_t>;

// An account whose listing is newest first: ids and start times fall with the offset. Its
// activities can be added at the front or removed between runs, a page or an export can fail,
// and a hook runs after each download.
class Account final : public ActivitySource {
 public:
  // Activities 1..n, n the newest.
  explicit Account(int n) {
    // 350 gives 350, 349 and so on down to 1, so the activity at offset i has id n - i until the
    // list changes.
    for (int id = n; id >= 1; --id) ids_.push_back(id);
    next_id_ = n + 1;
    fit_ = testing::BuildActivityFile(testing::ActivityFileSpec{});
  }

  Result<std::vector<GarminActivity>> GetActivities(int64_t start, int64_t limit) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(start, limit);
    if (failing_pages_.count(start) != 0) {
      return Error("failed to get activities: status 500", ErrorKind::kStatus);
    }
    std::vector<GarminActivity> page;
    // Pages are cut from the list as it stands at the call, so activities added or removed since
    // the last page shift what an offset means. An offset past the end gives an empty page.
    for (int64_t i = start; i < start + limit && i < static_cast<int64_t>(ids_.size()); ++i) {
      GarminActivity a;
      a.ActivityID = ids_[static_cast<size_t>(i)];
      a.StartTimeLocal = StartOf(a.ActivityID);
      a.ActivityType = nlohmann::json{{"typeKey", type_key_}, {"typeId", 1}};
      page.push_back(std::move(a));
    }
    return page;
  }

  Result<std::string> DownloadActivity(int64_t id, std::string_view) override {
    // The hook is copied under the lock and called after it is released: a hook may call
    // AddNewest(), which takes mu_ itself, and a std::mutex must not be locked twice by one
    // thread.
    std::function<void(int64_t)> hook;
    Result<std::string> answer = std::string();
    {
      std::lock_guard lock(mu_);
      // Logged before the outcome is known, so Downloads() counts attempts, failed ones included.
      downloads_.push_back(id);
      hook = after_download_;
      if (failing_exports_.count(id) != 0) {
        answer = Error(fmt::format("failed to download activity {}: status 404", id),
                       ErrorKind::kStatus);
      } else {
        answer = fit_;
      }
    }
    // The answer is already settled, so a stop requested in the hook comes while the service still
    // receives this activity's bytes.
    if (hook) hook(id);
    return answer;
  }

  // n new activities at the front (the newest), with the next ids.
  void AddNewest(int n) {
    std::lock_guard lock(mu_);
    for (int k = 0; k < n; ++k) ids_.insert(ids_.begin(), next_id_++);
  }
  void Remove(int64_t id) {
    std::lock_guard lock(mu_);
    // Older activities move to lower offsets; an unknown id changes nothing. next_id_ stays, so a
    // removed id is not given out again.
    ids_.erase(std::remove(ids_.begin(), ids_.end(), id), ids_.end());
  }
  // Keyed by offset, not by content: whatever activities stand at start when the call comes, the
  // page fails.
  void FailPage(int64_t start, bool fail) {
    std::lock_guard lock(mu_);
    if (fail) {
      failing_pages_.insert(start);
    } else {
      failing_pages_.erase(start);
    }
  }
  void SetTypeKey(std::string key) {
    std::lock_guard lock(mu_);
    type_key_ = std::move(key);
  }
  void FailExport(int64_t id, bool fail) {
    std::lock_guard lock(mu_);
    if (fail) {
      failing_exports_.insert(id);
    } else {
      failing_exports_.erase(id);
    }
  }
  void AfterDownload(std::function<void(int64_t)> hook) {
    std::lock_guard lock(mu_);
    after_download_ = std::move(hook);
  }
  std::vector<Call> TakeCalls() {
    std::lock_guard lock(mu_);
    // Takes the listing calls so far and clears them, so that each run is compared on its own;
    // Downloads() keeps its log across runs and restarts.
    return std::exchange(calls_, {});
  }
  std::vector<int64_t> Downloads() const {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  std::vector<int64_t> Ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  // Activity k started k minutes after 2020-01-01 00:00, so newer ids start later.
  static std::string StartOf(int64_t id) {
    // Minutes roll over into hours and days: 350 gives 2020-01-01 05:50:00 and 5200 gives
    // 2020-01-04 14:40:00. The day stays within January for ids below 44640.
    return fmt::format("2020-01-{:02d} {:02d}:{:02d}:00", 1 + id / 1440, id / 60 % 24, id % 60);
  }

  mutable std::mutex mu_;
  std::vector<int64_t> ids_;  // guarded by mu_; newest first
  int64_t next_id_;           // guarded by mu_
  std::string fit_;
  std::set<int64_t> failing_pages_, failing_exports_;  // guarded by mu_
  std::function<void(int64_t)> after_download_;        // guarded by mu_
  std::vector<Call> calls_;                            // guarded by mu_
  std::vector<int64_t> downloads_;                     // guarded by mu_
  std::string type_key_ = "running";                   // guarded by mu_
};

std::vector<Call> Pages(std::initializer_list<int64_t> starts) {
  std::vector<Call> calls;
  for (int64_t s : starts) calls.emplace_back(s, 100);
  return calls;
}

// A restart is a new Start(): the service object is new, and what carries over is the database and
// the progress file. The default account of 350 gives three full pages and a short one of 50. A
// test that wants another account sets account_ before Start().
class HistoryBackfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{.db_path = tmp_.str() + "/garmin.db", .data_dir = ""});
    ASSERT_OK(db);
    db_ = *db;
  }

  std::string ProgressPath() const { return tmp_.str() + "/data/" + kHistoryProgressFileName; }

  // A service as a fresh start makes it: the back-fill on, its state from the progress file.
  std::shared_ptr<SyncService> Start() {
    auto service = NewSyncService(account_, db_, tmp_.str() + "/data", out_, clock_);
    Result<std::optional<HistoryState>> loaded = LoadHistoryState(ProgressPath());
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // service cannot do.
    EXPECT_OK(loaded);
    HistoryState state;
    // With no file the default state stays, which begins the walk at offset 100.
    if (loaded.ok() && *loaded) state = **loaded;
    service->EnableHistory(ProgressPath(), std::move(state));
    return service;
  }

  // Reads the file rather than the service's status, so it shows what a restart would find;
  // nullopt stands for no file as well as for one that cannot be read.
  std::optional<HistoryProgress> Saved() {
    Result<std::optional<HistoryState>> loaded = LoadHistoryState(ProgressPath());
    EXPECT_OK(loaded);
    if (!loaded.ok() || !*loaded) return std::nullopt;
    return (*loaded)->progress;
  }

  std::set<int64_t> StoredIds() {
    // The limit is far above the largest account used here, so one call returns the whole table.
    Result<std::vector<Activity>> rows = db_->GetActivities(100000, 0);
    EXPECT_OK(rows);
    std::set<int64_t> ids;
    if (rows.ok()) {
      for (const Activity& a : *rows) ids.insert(a.ActivityID);
    }
    return ids;
  }
  std::set<int64_t> RemoteIds() {
    std::vector<int64_t> ids = account_->Ids();
    return std::set<int64_t>(ids.begin(), ids.end());
  }
  // Every download was of a different activity.
  void ExpectEachDownloadedOnce() {
    // Fits just the tests without failing exports, since a retry is a second attempt in the log.
    std::vector<int64_t> d = account_->Downloads();
    std::set<int64_t> unique(d.begin(), d.end());
    EXPECT_EQ(unique.size(), d.size()) << "an activity was downloaded twice";
  }

  TempDir tmp_;
  std::shared_ptr<Account> account_ = std::make_shared<Account>(350);
  std::shared_ptr<SQLiteDB> db_;
  CaptureSink out_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(HistoryBackfillTest, WalksEveryPageUntilAShortOneAndThenListsOnlyTheLatest) {
  auto service = Start();
  // Offset 100, not 0: a run lists the latest page anyway, so the back-fill begins behind it.
  EXPECT_EQ(service->status()->Snapshot().history, (HistoryProgress{false, 100}));
  EXPECT_OK(service->Sync(std::stop_token()));

  // The page at 300 holds 50 of the 100 asked for, and that short page marks the end of the
  // listing. The saved offset is then 300 + 50 = 350.
  EXPECT_EQ(account_->TakeCalls(), Pages({0, 100, 200, 300}));
  EXPECT_EQ(StoredIds(), RemoteIds());
  EXPECT_EQ(StoredIds().size(), 350u);
  ExpectEachDownloadedOnce();
  const std::string text = out_.Text();
  EXPECT_THAT(text, HasSubstr("Found 100 activities\nProcessing activity 350...\n"));
  EXPECT_THAT(text, HasSubstr("Synced activity 251\nFound 100 activities from 100\n"
                              "Processing activity 250...\n"));
  EXPECT_THAT(text, HasSubstr("Found 100 activities from 200\nProcessing activity 150...\n"));
  EXPECT_THAT(text, HasSubstr("Found 50 activities from 300\nProcessing activity 50...\n"));
  EXPECT_THAT(text, HasSubstr("Synced activity 1\nSync completed\n"));
  EXPECT_EQ(Saved(), (HistoryProgress{true, 350}));
  SyncStatusSnapshot status = service->status()->Snapshot();
  EXPECT_EQ(status.history, (HistoryProgress{true, 350}));
  EXPECT_EQ(status.last.found, 350);
  EXPECT_EQ(status.last.imported, 350);

  // Complete: later runs, also after a restart, list the latest page only.
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_EQ(account_->TakeCalls(), Pages({0}));
  EXPECT_OK(Start()->Sync(std::stop_token()));
  EXPECT_EQ(account_->TakeCalls(), Pages({0}));
}

TEST_F(HistoryBackfillTest, AnAccountOfFewerThanOneHundredIsCompleteAtOnce) {
  // The latest page itself is short, so no history page is asked for and next_start becomes 40.
  account_ = std::make_shared<Account>(40);
  EXPECT_OK(Start()->Sync(std::stop_token()));
  EXPECT_EQ(account_->TakeCalls(), Pages({0}));
  EXPECT_EQ(Saved(), (HistoryProgress{true, 40}));
  EXPECT_THAT(out_.Text(), Not(HasSubstr(" from ")));
}

TEST_F(HistoryBackfillTest, AStoppedWalkResumesListingAtMostOneFinishedPageAgain) {
  // Stopped in the middle of the page at 200, then started again.
  std::stop_source stop;
  // Id 130 stands at offset 220, inside the page at 200 (ids 150 to 51).
  account_->AfterDownload([&](int64_t id) {
    if (id == 130) stop.request_stop();
  });
  Status first = Start()->Sync(stop.get_token());
  EXPECT_THAT(first, IsError("context canceled"));
  EXPECT_EQ(account_->TakeCalls(), Pages({0, 100, 200}));
  // The offset moves on after a finished page: 0 and 100 are done, 200 is not.
  EXPECT_EQ(Saved(), (HistoryProgress{false, 200}));
  account_->AfterDownload(nullptr);

  // The walk resumes at 200 - 100 = 100. The overlap catches activities that removals moved below
  // the saved offset; stored ones are listed but not downloaded.
  EXPECT_OK(Start()->Sync(std::stop_token()));
  // The page at 100 was finished; it is the only one listed again.
  EXPECT_EQ(account_->TakeCalls(), Pages({0, 100, 200, 300}));
  EXPECT_EQ(StoredIds(), RemoteIds());
  ExpectEachDownloadedOnce();
  EXPECT_EQ(Saved(), (HistoryProgress{true, 350}));
}

TEST_F(HistoryBackfillTest, ActivitiesAddedOrRemovedBetweenRunsAreNeitherSkippedNorFetchedTwice) {
  struct Case {
    const char* what;
    int added;                     // new activities at the front
    std::vector<int64_t> removed;  // activities gone from the account
  };
  // The removed ids of the third case stood at offsets 10, 50, 90, 95 and 99. With those five
  // gone, id 150 moves from offset 200 to 195, below the saved offset. With 130 added it moves to
  // 330, and the new ids 380 to 351 lie beyond the latest page.
  const Case cases[] = {
      {"a few new ones", 30, {}},
      {"more than a page of new ones", 130, {}},
      {"some removed before the resume point", 0, {340, 300, 260, 255, 251}},
      {"added and removed", 20, {345, 290}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new database, or activities stored by the case before would not be
    // downloaded.
    TempDir dir;
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{.db_path = dir.str() + "/garmin.db", .data_dir = ""});
    ASSERT_OK(db);
    db_ = *db;
    account_ = std::make_shared<Account>(350);
    // The progress file lies in tmp_, shared by the cases; a leftover would mark the new account's
    // walk as complete already.
    std::filesystem::remove(ProgressPath());

    std::stop_source stop;
    account_->AfterDownload([&](int64_t id) {
      if (id == 120) stop.request_stop();  // in the page at 200
    });
    EXPECT_THAT(Start()->Sync(stop.get_token()), IsError("context canceled"));
    account_->AfterDownload(nullptr);
    account_->AddNewest(c.added);
    for (int64_t id : c.removed) account_->Remove(id);

    EXPECT_OK(Start()->Sync(std::stop_token()));
    std::set<int64_t> stored = StoredIds();
    // Checked one way: the removed activities were on the latest page of the first run and may
    // still be in the database, so the two sets need not be equal.
    for (int64_t id : RemoteIds()) EXPECT_EQ(stored.count(id), 1u) << "skipped " << id;
    ExpectEachDownloadedOnce();
    EXPECT_TRUE(Saved() && Saved()->complete);
  }
}

TEST_F(HistoryBackfillTest, AFailingPageEndsTheBackfillAndTheNextRunResumesThere) {
  account_->FailPage(200, true);
  auto service = Start();
  EXPECT_OK(service->Sync(std::stop_token()));  // a history page does not fail the run
  EXPECT_EQ(account_->TakeCalls(), Pages({0, 100, 200}));
  EXPECT_THAT(out_.Text(), HasSubstr("Synced activity 151\n"
                                     "Error syncing history: failed to get activities: status 500\n"
                                     "Sync completed\n"));
  // The failed page keeps the saved offset at 200, so it is asked for again.
  EXPECT_EQ(Saved(), (HistoryProgress{false, 200}));
  EXPECT_EQ(service->status()->Snapshot().last_ok, true);

  account_->FailPage(200, false);
  // The same service, not a new Start(): the state in memory steps back a page just as the saved
  // one does.
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_EQ(account_->TakeCalls(), Pages({0, 100, 200, 300}));
  EXPECT_EQ(StoredIds(), RemoteIds());
  ExpectEachDownloadedOnce();
}

TEST_F(HistoryBackfillTest, AFailedExportOfAnOlderActivityIsRetriedOnLaterRuns) {
  account_->FailExport(42, true);
  account_->FailExport(250, true);  // on the latest page's successor, retried from the list too
  auto service = Start();
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_THAT(out_.Text(), HasSubstr("Error syncing activity: download failed: failed to "
                                     "download activity 42: status 404\n"));
  EXPECT_EQ(StoredIds().count(42), 0u);
  // Two failed exports do not keep the walk open; they wait in the retry list while the progress
  // says complete.
  EXPECT_EQ(Saved(), (HistoryProgress{true, 350}));

  // Still failing after a restart: tried again, kept in the list.
  EXPECT_OK(Start()->Sync(std::stop_token()));
  std::vector<int64_t> d = account_->Downloads();
  EXPECT_EQ(std::count(d.begin(), d.end(), 42), 2);
  EXPECT_EQ(std::count(d.begin(), d.end(), 250), 2);

  account_->FailExport(42, false);
  account_->FailExport(250, false);
  EXPECT_OK(Start()->Sync(std::stop_token()));
  EXPECT_EQ(StoredIds(), RemoteIds());
  d = account_->Downloads();
  EXPECT_EQ(std::count(d.begin(), d.end(), 42), 3);
  // Imported: no longer retried.
  EXPECT_OK(Start()->Sync(std::stop_token()));
  EXPECT_EQ(account_->Downloads().size(), d.size());
  Result<std::optional<HistoryState>> state = LoadHistoryState(ProgressPath());
  ASSERT_OK(state);
  ASSERT_TRUE(*state);
  EXPECT_THAT((*state)->retry, IsEmpty());
}

TEST_F(HistoryBackfillTest, AFailedExportIsRetriedAfterNewActivitiesPushItOffTheLatestPage) {
  struct Case {
    const char* what;
    int added;  // new activities before the export works again
  };
  // Id 300 starts at offset 50. After 60 new activities it stands at 110, after 150 at 200, so the
  // latest page no longer shows it. In the second case 50 of the new ones lie beyond that page
  // too.
  const Case cases[] = {
      {"pushed onto the second page", 60},
      {"pushed past the second page by more than a page of new ones", 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{.db_path = dir.str() + "/garmin.db", .data_dir = ""});
    ASSERT_OK(db);
    db_ = *db;
    account_ = std::make_shared<Account>(350);
    std::filesystem::remove(ProgressPath());

    account_->FailExport(300, true);  // among the latest 100
    EXPECT_OK(Start()->Sync(std::stop_token()));
    EXPECT_EQ(StoredIds().count(300), 0u);
    ASSERT_TRUE(Saved() && Saved()->complete);

    account_->AddNewest(c.added);
    account_->FailExport(300, false);
    EXPECT_OK(Start()->Sync(std::stop_token()));
    EXPECT_EQ(StoredIds(), RemoteIds());
    Result<std::optional<HistoryState>> state = LoadHistoryState(ProgressPath());
    ASSERT_OK(state);
    ASSERT_TRUE(*state);
    EXPECT_THAT((*state)->retry, IsEmpty());
  }
}

TEST_F(HistoryBackfillTest, AListingThatGrowsBetweenAndDuringRunsLosesNothing) {
  struct Case {
    const char* what;
    int during;   // new activities after each download of the first run's older pages
    int between;  // new activities before each later run
  };
  // In the second case, three added after each of the 100 downloads at offset 100 make 300, which
  // moves id 150 from offset 200 to 500; the page at 200 then shows ids 450 to 351.
  const Case cases[] = {
      {"more than a page between runs", 0, 250},
      {"many during the walk", 3, 0},
      {"during the walk and more than a page between runs", 2, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{.db_path = dir.str() + "/garmin.db", .data_dir = ""});
    ASSERT_OK(db);
    db_ = *db;
    account_ = std::make_shared<Account>(350);
    std::filesystem::remove(ProgressPath());

    std::stop_source stop;
    account_->AfterDownload([&, during = c.during](int64_t id) {
      // New activities have ids above 350, so their own downloads add nothing and the listing
      // stops growing.
      if (id <= 250) account_->AddNewest(during);
      if (id == 120) stop.request_stop();  // in the page at 200 of the first listing
    });
    EXPECT_THAT(Start()->Sync(stop.get_token()), IsError("context canceled"));
    account_->AfterDownload(nullptr);

    // At most four further runs, so a walk that does not complete fails the check below instead of
    // looping for good.
    for (int run = 0; run < 4 && !(Saved() && Saved()->complete); ++run) {
      account_->AddNewest(c.between);
      EXPECT_OK(Start()->Sync(std::stop_token()));
    }
    EXPECT_TRUE(Saved() && Saved()->complete);
    // Growth after completion: with 250 new ones the latest page shows 100, and the other 150 must
    // still be found.
    account_->AddNewest(c.between);
    EXPECT_OK(Start()->Sync(std::stop_token()));
    const std::set<int64_t> stored = StoredIds();
    for (int64_t id : RemoteIds()) EXPECT_EQ(stored.count(id), 1u) << "skipped " << id;
    ExpectEachDownloadedOnce();
  }
}

TEST_F(HistoryBackfillTest, TheRetryListStaysReadableAndWhatDoesNotFitIsFoundByAnotherWalk) {
  // Entries of about 200 bytes: unbounded, 5 000 of them would outgrow what the reader takes.
  account_ = std::make_shared<Account>(5200);
  account_->SetTypeKey(std::string(150, 'k'));
  // Ids 5200 to 5001, the first two pages, import; the 5000 behind them fail, newest first.
  for (int64_t id = 1; id <= 5000; ++id) account_->FailExport(id, true);
  EXPECT_OK(Start()->Sync(std::stop_token()));

  Result<std::optional<HistoryState>> state = LoadHistoryState(ProgressPath());
  ASSERT_OK(state);  // what is written reads back
  ASSERT_TRUE(*state);
  EXPECT_EQ((*state)->retry.size(), kMaxHistoryRetries);
  // Failures that found no room would be lost with a complete progress, so the offset goes back to
  // 100.
  EXPECT_EQ((*state)->progress, (HistoryProgress{false, 100})) << "a walk over all of it again";
  EXPECT_EQ(getActivityType((*state)->retry.front()), std::string(150, 'k'));

  // The first 4 000 failures are in the list (5000 down to 1001); those after it are not, and
  // the next walk reaches them.
  for (int64_t id = 1; id <= 1000; ++id) account_->FailExport(id, false);
  // Ids 5000 to 1001 still fail and fill the list, so ids 1000 to 1 must come from the second
  // walk.
  EXPECT_OK(Start()->Sync(std::stop_token()));
  const std::set<int64_t> stored = StoredIds();
  for (int64_t id = 1; id <= 1000; ++id) EXPECT_EQ(stored.count(id), 1u) << "never retried " << id;
  state = LoadHistoryState(ProgressPath());
  ASSERT_OK(state);
  EXPECT_EQ((*state)->retry.size(), kMaxHistoryRetries);
}

TEST(HistoryProgressFileTest, SavedStateReadsBack) {
  TempDir dir;
  const std::string path = dir.str() + "/progress.json";
  // A missing file is a success without a value, not an error.
  EXPECT_EQ(*LoadHistoryState(path), std::nullopt) << "no file: a fresh back-fill";

  HistoryState state;
  state.progress = HistoryProgress{false, 700};
  GarminActivity a;
  a.ActivityID = 42;
  a.StartTimeLocal = "2019-05-01 07:00:00";
  a.ActivityType = nlohmann::json{{"typeKey", "running"}, {"typeId", 1}};
  // The second entry has neither start time nor type, which shows that an entry with just an id
  // survives; its type then reads as unknown.
  GarminActivity b;
  b.ActivityID = 43;
  state.retry = {a, b};
  ASSERT_OK(SaveHistoryState(path, state));

  Result<std::optional<HistoryState>> loaded = LoadHistoryState(path);
  ASSERT_OK(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->progress, state.progress);
  ASSERT_EQ((*loaded)->retry.size(), 2u);
  EXPECT_EQ((*loaded)->retry[0].ActivityID, 42);
  EXPECT_EQ((*loaded)->retry[0].StartTimeLocal, "2019-05-01 07:00:00");
  EXPECT_EQ(getActivityType((*loaded)->retry[0]), "running");
  EXPECT_EQ(getActivityType((*loaded)->retry[1]), "unknown");
}

TEST(HistoryProgressFileTest, MalformedFilesAreRefusedWithAReason) {
  TempDir dir;
  const std::string path = dir.str() + "/progress.json";
  struct Case {
    const char* content;
    const char* reason;
  };
  // The messages are compared whole. An empty file is refused, unlike a missing one. Retry entries
  // are counted from 1 in the messages. An offset below 100 is refused for an unfinished walk,
  // since those activities belong to the latest page; a complete one may hold less, such as 40.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"next_start\":200,", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"complete":false})", "next_start is not a whole number of 0 or more"},
      {R"({"next_start":"200","complete":false})", "next_start is not a whole number of 0 or more"},
      {R"({"next_start":-100,"complete":false})", "next_start is not a whole number of 0 or more"},
      {R"({"next_start":250.5,"complete":false})", "next_start is not a whole number of 0 or more"},
      {R"({"next_start":200})", "complete is not true or false"},
      {R"({"next_start":50,"complete":false})", "next_start is below 100 in an unfinished history"},
      {R"({"next_start":200,"complete":false,"retry":{}})", "retry is not a list"},
      {R"({"next_start":200,"complete":false,"retry":[7]})", "retry entry 1 is not an object"},
      {R"({"next_start":200,"complete":false,"retry":[{"activityId":1},{"id":2}]})",
       "retry entry 2 has no whole-number activityId"},
      {R"({"next_start":200,"complete":false,"retry":[{"activityId":1,"typeKey":3}]})",
       "retry entry 1 has a typeKey that is not text"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(path, c.content);
    Result<std::optional<HistoryState>> loaded = LoadHistoryState(path);
    EXPECT_THAT(loaded, IsError(c.reason)) << c.content;
    EXPECT_EQ(testing::ReadFile(path), c.content) << "reading never changes the file";
  }
  EXPECT_THAT(LoadHistoryState(dir.str()), IsError("Is a directory"));

  // The brackets balance, so this is well-formed JSON and just the depth limit refuses it. The
  // nesting sits under a key that the other entries here do not use, so the limit covers content
  // beyond the known fields.
  const std::string deep = R"({"next_start":200,"complete":false,"retry":[{"activityId":1,"x":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}]}";
  testing::WriteFile(path, deep);
  EXPECT_THAT(LoadHistoryState(path), IsError("nesting deeper than 64 levels"));
}

TEST(HistoryProgressFileTest, AFileOfTheEarlierFormReadsAsAWalkWithoutMarks) {
  TempDir dir;
  const std::string path = dir.str() + "/progress.json";
  testing::WriteFile(path, R"({"complete":false,"next_start":300,"retry":[{"activityId":42,)"
                           R"("startTimeLocal":"2019-05-01 07:00:00","typeKey":"running"}]})"
                           "\n");
  Result<std::optional<HistoryState>> loaded = LoadHistoryState(path);
  ASSERT_OK(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->progress, (HistoryProgress{false, 300}));
  ASSERT_EQ((*loaded)->retry.size(), 1u);
  // Absent marks read as no value and an absent walk_again as false, so a file without them loads
  // without error.
  EXPECT_EQ((*loaded)->newest, std::nullopt);
  EXPECT_EQ((*loaded)->walked, std::nullopt);
  EXPECT_FALSE((*loaded)->walk_again);

  // The same state with the marks set then makes the round trip, which shows that these three
  // fields are written as well as read.
  HistoryState state = **loaded;
  state.newest = ListingMark{.activity_id = 900, .start_time_local = "2024-01-02 03:04:05"};
  state.walked = ListingMark{.activity_id = 600, .start_time_local = "2023-01-02 03:04:05"};
  state.walk_again = true;
  ASSERT_OK(SaveHistoryState(path, state));
  loaded = LoadHistoryState(path);
  ASSERT_OK(loaded);
  EXPECT_EQ((*loaded)->newest, state.newest);
  EXPECT_EQ((*loaded)->walked, state.walked);
  EXPECT_TRUE((*loaded)->walk_again);
}

}  // namespace
}  // namespace trevolo
