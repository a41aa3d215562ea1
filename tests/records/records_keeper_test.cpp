/*
 * Checks how a store's best efforts get filled and read back, on an SQLite file in a temporary
 * directory. Efforts arrive by two routes: a pass begun with Start() works through stored
 * activities that have none yet, and ActivityStored() takes one activity with its bytes directly.
 * The pass runs in the background, so a test waits for finished() before it reads results, except
 * where it stops the pass early. Results are read through the store, while the list of tables
 * comes from a separate connection, which shows that the extra tables appear only once something
 * is kept.
 */
#include "records/records_keeper.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "records/effort_finder.h"
#include "tests/records/records_fit.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::Bytes;
using testing::PowerBlocks;
using testing::RideFile;
using testing::RunFile;
using testing::TempDir;

class RecordsKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{dir_.str() + "/garmin.db", ""});
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null db_.
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
  }

  // Stores an activity whose file holds `file` (none when empty).
  void Store(int64_t id, const std::string& type, const std::string& file) {
    Activity a;
    a.ActivityID = id;
    // The base is kRecordsStart in Unix time (1000000000 + 631065600). Adding the id gives each
    // activity its own start second.
    a.StartTime = Timestamp{1631065600 + id, 0, 0};
    a.ActivityType = type;
    a.Filename = dir_.str() + "/" + std::to_string(id) + ".fit";
    // Filename is set even when nothing is written, which leaves a row pointing at a missing file.
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // row exists.
    if (!file.empty()) std::ofstream(a.Filename, std::ios::binary) << file;
    ASSERT_OK(db_->CreateActivity(a));
  }

  // The names of the store's tables, in order.
  std::string Tables() {
    sqlite3* raw = nullptr;
    std::string names;
    // A read-only connection of its own sees what is in the database file and cannot create a
    // table itself.
    sqlite3_open_v2((dir_.str() + "/garmin.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // group_concat folds the names into a single row, so the callback runs once. With no tables
    // that value is NULL, which becomes an empty string.
    sqlite3_exec(
        raw,
        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
        "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] ? values[0] : "";
          return 0;
        },
        &names, nullptr);
    sqlite3_close(raw);
    return names;
  }

  // Waits (bounded) for the pass to finish.
  static void AwaitPass(const RecordsKeeper& keeper) {
    // Gives up after 1000 waits of 10 ms, about ten seconds, so a stuck pass fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000 && !keeper.finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(keeper.finished());
  }

  TempDir dir_;
  std::shared_ptr<SQLiteDB> db_;
};

TEST_F(RecordsKeeperTest, PassOverEarlierActivitiesKeepsTheBestOfEach) {
  Store(1, "running", RunFile({{5000, 4}}));                 // 1 km in 250 s, 5 km in 1250 s
  Store(2, "running", RunFile({{1000, 4}, {1000, 5}}));      // 1 km in 200 s
  Store(3, "cycling", RideFile(PowerBlocks({{400, 250}})));  // 5 min at 250 W
  Store(4, "running", "");                                   // its file is gone
  Store(5, "running", "<html>not FIT</html>");
  EXPECT_EQ(*db_->CountActivitiesWithoutEfforts(), 5);

  // With a batch of 2 the five activities need more than one batch, so the pass has to carry on
  // from where the last one ended.
  RecordsKeeper keeper(db_,
                       RecordsKeeperOptions{.batch = 2, .pause = std::chrono::milliseconds(0)});
  keeper.Start();
  AwaitPass(keeper);
  keeper.Stop();
  EXPECT_EQ(keeper.still_to_do(), 0);
  // Activities 4 and 5 give no efforts but count as done all the same. Otherwise each later pass
  // would try them again.
  EXPECT_EQ(*db_->CountActivitiesWithoutEfforts(), 0);

  Result<std::vector<BestEffort>> best = db_->GetBestEfforts(RecordKeys());
  ASSERT_OK(best);
  std::vector<std::string> got;
  for (const BestEffort& e : *best) {
    got.push_back(e.kind + " " + std::to_string(static_cast<int>(e.span)) + " " +
                  std::to_string(e.value) + " #" + std::to_string(e.activity_id));
  }
  // For runs the lower time wins: 200 s of #2 beats 250 s of #1, and only #1 is long enough for 5
  // km. The ride lasts 400 s, so it fills the windows of 5, 60 and 300 s but not 1200.
  EXPECT_THAT(got, ::testing::ElementsAre("run 1000 200.000000 #2", "run 5000 1250.000000 #1",
                                          "ride 5 250.000000 #3", "ride 60 250.000000 #3",
                                          "ride 300 250.000000 #3"));

  // A second keeper finds nothing left to do.
  RecordsKeeper again(db_, RecordsKeeperOptions{.pause = std::chrono::milliseconds(0)});
  again.Start();
  AwaitPass(again);
  EXPECT_EQ(again.still_to_do(), 0);
}

TEST_F(RecordsKeeperTest, AStoreThatNeverKeptAnyHasOnlyItsOwnTables) {
  EXPECT_EQ(Tables(), "activities daemon_config");
  {
    RecordsKeeper keeper(db_, RecordsKeeperOptions{.pause = std::chrono::milliseconds(0)});
    keeper.Start();
    AwaitPass(keeper);
  }
  // Reading must work without the effort tables: it gives an empty list, not an error, and does
  // not create them.
  Result<std::vector<BestEffort>> best = db_->GetBestEfforts(RecordKeys());
  ASSERT_OK(best);
  EXPECT_TRUE(best->empty());
  Result<std::vector<std::optional<std::string>>> names = db_->GetActivityNames({1, 2});
  ASSERT_OK(names);
  // The answer has one entry for each id asked for, even though neither activity exists.
  EXPECT_EQ(names->size(), 2u);
  EXPECT_EQ(Tables(), "activities daemon_config");
}

TEST_F(RecordsKeeperTest, ActivityStoredKeepsEffortsAndName) {
  const std::string file = RunFile({{1000, 5}});
  Store(9, "running", file);
  RecordsKeeper keeper(db_);
  // No pass is started here: ActivityStored() does its work without Start().
  ASSERT_OK(keeper.ActivityStored(StoredActivity{9, "running", "Morning & <Run>", Bytes(file)}));
  EXPECT_EQ(*db_->CountActivitiesWithoutEfforts(), 0);
  Result<std::vector<BestEffort>> best = db_->GetBestEfforts(RecordKeys());
  ASSERT_OK(best);
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ((*best)[0].value, 200);

  // The name replaces an earlier one; an empty name keeps it.
  ASSERT_OK(keeper.ActivityStored(StoredActivity{9, "running", "Renamed", Bytes(file)}));
  ASSERT_OK(keeper.ActivityStored(StoredActivity{9, "running", "", Bytes(file)}));
  Result<std::vector<std::optional<std::string>>> names = db_->GetActivityNames({8, 9});
  ASSERT_OK(names);
  // Names come back in the order of the ids asked for, with nullopt for 8, which has no name.
  EXPECT_EQ((*names)[0], std::nullopt);
  EXPECT_EQ((*names)[1], "Renamed");
  EXPECT_EQ(Tables(), "activities activity_names best_efforts best_efforts_done daemon_config");

  // A file that does not decode: the name is kept, the error told, the activity left to the
  // next pass.
  Store(10, "running", "");
  EXPECT_THAT(keeper.ActivityStored(StoredActivity{10, "running", "Broken", Bytes("nope")}),
              testing::IsError(::testing::HasSubstr("failed to decode FIT file")));
  // Activity 9 is done, so the one left is 10. The pass, by contrast, counts a file that does not
  // decode as done.
  EXPECT_EQ(*db_->CountActivitiesWithoutEfforts(), 1);
  EXPECT_EQ((*db_->GetActivityNames({10}))[0], "Broken");
}

TEST_F(RecordsKeeperTest, StopEndsThePassEarly) {
  for (int64_t id = 1; id <= 40; ++id) Store(id, "running", RunFile({{1000, 5}}));
  RecordsKeeper keeper(db_, RecordsKeeperOptions{.batch = 4, .pause = std::chrono::hours(1)});
  keeper.Start();
  keeper.Stop();  // returns without waiting the hour
  EXPECT_FALSE(keeper.finished());
  Result<int64_t> left = db_->CountActivitiesWithoutEfforts();
  ASSERT_OK(left);
  // With an hour's pause after a batch of 4, at most one batch can be done before Stop() takes
  // effect: 40 - 4 = 36. More are left if the stop comes sooner.
  EXPECT_GE(*left, 36);
}

}  // namespace
}  // namespace trevolo
