// The weekly summary's kept daily totals: carried forward only by the store's own inserts, and
// never handed out once anyone else has changed the file.
#include "store/daily_totals.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "store/connection_pool.h"
#include "tests/store/store_fixture.h"

namespace trevolo {
namespace {

using ::testing::ElementsAre;
using trevolo::testing::ExecInAnotherProcess;
using trevolo::testing::RawSqlite;
using trevolo::testing::SampleActivity;
using trevolo::testing::StoreTest;

// Puts the counter into the first four bytes, highest byte first, and the page count into the
// eighth; the rest stay zero. Counter 8 with page count 3 starts 0,0,0,8,0,0,0,3.
ChangeStamp StampWithCounter(uint32_t counter, unsigned char page_count = 2) {
  ChangeStamp s{};
  s[0] = static_cast<unsigned char>(counter >> 24);
  s[1] = static_cast<unsigned char>(counter >> 16);
  s[2] = static_cast<unsigned char>(counter >> 8);
  s[3] = static_cast<unsigned char>(counter);
  s[7] = page_count;
  return s;
}

// Each case keeps totals under one stamp, reports an insert with the stamps seen before and after
// it, then asks which stamp still gets an answer. The insert counts only if its before equals the
// kept stamp and its after is one counter step on.
TEST(DailyTotalsTest, AnInsertIsAddedOnlyWhenItWasTheOnlyCommitSinceTheKeptStamp) {
  const DaySums row{1, 60, 1000};
  struct Case {
    const char* what;
    ChangeStamp kept, before, after;
    bool added;
  };
  const ChangeStamp at7 = StampWithCounter(7);
  // 7 to 8 is the insert's own commit, even though the page count grows from 2 to 3 with it. 7 to
  // 9 leaves one commit unaccounted for, and a kept 7 with an insert starting at 8 misses whatever
  // made 8. 0xffffffff to 0 is also one step, as the counter is 32-bit and unsigned.
  const Case cases[] = {
      {"the one commit after the kept stamp", at7, at7, StampWithCounter(8, 3), true},
      {"the counter wrapping around", StampWithCounter(0xffffffff), StampWithCounter(0xffffffff),
       StampWithCounter(0), true},
      {"kept totals older than the insert's start", at7, StampWithCounter(8), StampWithCounter(9),
       false},
      {"another commit right after the insert's", at7, at7, StampWithCounter(9), false},
      {"a stamp that did not move", at7, at7, at7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DailyTotals totals;
    DailySums days;
    days[{"2025-03-04", "running"}] = DaySums{2, 120, 2000};
    const ChangeStamp &kept = c.kept, &before = c.before, &after = c.after;
    totals.Keep(kept, "2025-03-03", days);
    totals.Added(before, after, "2025-03-05", "running", row);
    if (c.added) {
      if (kept != after) {
        EXPECT_EQ(totals.Weekly(kept, "2025-03-03"), std::nullopt);
      }
      // Both days fall in the week of Monday 2025-03-03: 2 + 1 = 3 activities, 120 + 60 = 180, and
      // (2000 + 1000) / 100 = 30, the weekly distance being a hundredth of the daily sum.
      EXPECT_EQ(totals.Weekly(after, "2025-03-03"),
                (std::vector<WeeklyTotal>{{"2025-03-03", "running", 3, 180, 30}}));
    } else {
      // When the stamp did not move, kept and after are equal, and this check would contradict the
      // one below.
      if (kept != after) {
        EXPECT_EQ(totals.Weekly(after, "2025-03-03"), std::nullopt);
      }
      EXPECT_EQ(totals.Weekly(kept, "2025-03-03"),
                (std::vector<WeeklyTotal>{{"2025-03-03", "running", 2, 120, 20}}));
    }
  }
}

// Doubles add whole numbers exactly while the sums stay below 2^53, so the order of the rows does
// not matter. With fractions or larger sums, adding a row last may round differently from a full
// read, so neither stamp may get an answer afterwards.
TEST(DailyTotalsTest, ARowThatCouldMakeTheSumDependOnItsOrderDropsTheTotals) {
  struct Case {
    const char* what;
    DaySums kept_day, row;
  };
  // The fourth member is false where the distance is not whole. In the last case 9007199254740990
  // is 2^53 - 2, so adding 2 lands exactly on the limit, which already counts as too large.
  const Case cases[] = {
      {"a distance that is not whole", {2, 120, 2000}, {1, 60, 0.5, false}},
      {"a kept day with such a distance", {2, 120, 2000.25, false}, {1, 60, 1000}},
      {"a sum reaching 2^53", {1, 60, 9007199254740990.0}, {1, 60, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DailyTotals totals;
    DailySums days;
    days[{"2025-03-04", "running"}] = c.kept_day;
    totals.Keep(StampWithCounter(7), "2025-03-03", days);
    totals.Added(StampWithCounter(7), StampWithCounter(8), "2025-03-04", "running", c.row);
    EXPECT_EQ(totals.Weekly(StampWithCounter(8), "2025-03-03"), std::nullopt);
    EXPECT_EQ(totals.Weekly(StampWithCounter(7), "2025-03-03"), std::nullopt);
  }
}

TEST(DailyTotalsTest, AnswersOnlyWindowsInsideTheKeptDays) {
  DailyTotals totals;
  EXPECT_EQ(totals.Weekly(StampWithCounter(1), "2025-03-03"), std::nullopt) << "nothing kept";
  DailySums days;
  days[{"2025-03-04", "running"}] = DaySums{1, 60, 100};
  days[{"2025-03-11", "cycling"}] = DaySums{1, 60, 100};
  totals.Keep(StampWithCounter(1), "2025-03-03", days);
  EXPECT_EQ(totals.Weekly(StampWithCounter(1), "2025-02-24"), std::nullopt) << "reaches further";
  // The later start leaves out the running day of 2025-03-04, though it is kept; cycling remains,
  // with 100 / 100 = 1.
  EXPECT_THAT(*totals.Weekly(StampWithCounter(1), "2025-03-10"),
              ElementsAre(WeeklyTotal{"2025-03-10", "cycling", 1, 60, 1}));
  // An insert before the kept days moves the stamp on and changes no kept day.
  totals.Added(StampWithCounter(1), StampWithCounter(2), "2025-01-01", "running", {1, 60, 100});
  EXPECT_EQ(totals.Weekly(StampWithCounter(2), "2025-03-03")->size(), 2u);
}

// The store's summary, checked against one read anew from the file by a store that keeps
// nothing yet.
class WeeklySummaryFollowsWritesTest : public StoreTest {
 protected:
  std::vector<WeeklyTotal> Summary(const std::string& first_day = "2024-12-30") {
    Result<std::vector<WeeklyTotal>> totals = db_->GetWeeklySummary(first_day);
    EXPECT_OK(totals);
    return totals.ok() ? *totals : std::vector<WeeklyTotal>{};
  }

  // A pool and store of its own make this read independent of what db_ has kept, and it does not
  // raise db_->weekly_summary_reads().
  std::vector<WeeklyTotal> ReadAnew(const std::string& first_day = "2024-12-30") {
    Result<std::shared_ptr<ConnectionPool>> pool = ConnectionPool::Open(path_);
    EXPECT_OK(pool);
    if (!pool.ok()) return {};
    std::shared_ptr<SQLiteDB> fresh = NewSQLiteDBFromDB(*pool);
    Result<std::vector<WeeklyTotal>> totals = fresh->GetWeeklySummary(first_day);
    EXPECT_OK(totals);
    (void)fresh->Close();
    return totals.ok() ? *totals : std::vector<WeeklyTotal>{};
  }

  Activity At(int y, int m, int d, int h, std::string type, int64_t duration, double distance) {
    Activity a = SampleActivity(++next_id_);
    a.StartTime = Timestamp{DaysFromCivil(y, m, d) * 86400 + h * 3600, 0, 0};
    a.ActivityType = std::move(type);
    a.Duration = duration;
    a.Distance = distance;
    return a;
  }

  // Ids handed out by At start at 1 and stay far below the 900 and up used by the raw SQL in these
  // tests, so the two do not collide.
  int64_t next_id_ = 0;
};

TEST_F(WeeklySummaryFollowsWritesTest, OwnInsertsAreCarriedForwardWithoutReadingTheTable) {
  ASSERT_OK(db_->CreateActivity(At(2025, 1, 2, 12, "running", 1800, 500000)));
  EXPECT_EQ(Summary(), ReadAnew());
  // Taken after the first summary, which had to read the table; from here on a rise means the
  // totals were not carried forward.
  const uint64_t reads = db_->weekly_summary_reads();
  const Activity rows[] = {
      At(2025, 1, 5, 23, "running", 1200, 300050),          // Sunday evening, same week
      At(2025, 1, 6, 0, "running", 60, 100),                // the next Monday
      At(2025, 1, 7, 9, "cycling", 4294967, 4294967295.0),  // no timer time, no distance
      At(2025, 1, 7, 10, "", 60, 100),                      // no type
      At(2024, 12, 29, 12, "running", 60, 100),             // before the window
      At(2031, 6, 2, 12, "walking", 60, std::nan("")),      // far ahead; NaN is stored as NULL
  };
  for (const Activity& a : rows) {
    SCOPED_TRACE(a.ActivityType + " " + std::to_string(a.ActivityID));
    ASSERT_OK(db_->CreateActivity(a));
    EXPECT_EQ(Summary(), ReadAnew());
  }
  // A refused insert changes nothing.
  EXPECT_FALSE(db_->CreateActivity(rows[0]).ok());
  EXPECT_EQ(Summary(), ReadAnew());
  // Equal totals alone would not prove this, because a fresh read gives them too; the unchanged
  // count shows that none of the summaries since then went to the table.
  EXPECT_EQ(db_->weekly_summary_reads(), reads);
  // A window that starts earlier than the kept days is read from the table.
  EXPECT_EQ(Summary("2024-12-23"), ReadAnew("2024-12-23"));
  EXPECT_EQ(db_->weekly_summary_reads(), reads + 1);
}

// The cases run in order on one file and build on each other: the trigger and WAL mode both stay
// in force for the cases after them. Each starts with a summary, so that the store has had the
// chance to keep totals which the write then makes stale.
TEST_F(WeeklySummaryFollowsWritesTest, EveryOtherWriterIsSeenAtTheNextSummary) {
  const std::string insert =
      "INSERT INTO activities (activity_id, start_time, activity_type, duration, distance) "
      "VALUES (abs(random() % 1000000) + 1000, '2025-01-03 08:00:00', 'rowing', 600, 20000)";
  struct Case {
    const char* writer;
    std::function<void()> write;
    bool changes_totals = true;
  };
  std::shared_ptr<SQLiteDB> other_store;
  const Case cases[] = {
      {"another connection inserting", [&] { ASSERT_EQ(RawSqlite(path_).Exec(insert), ""); }},
      {"another connection changing a distance",
       [&] {
         ASSERT_EQ(RawSqlite(path_).Exec("UPDATE activities SET distance = distance + 1"), "");
       }},
      {"another connection deleting",
       [&] { ASSERT_EQ(RawSqlite(path_).Exec("DELETE FROM activities WHERE id % 2 = 0"), ""); }},
      {"another process inserting", [&] { ASSERT_TRUE(ExecInAnotherProcess(path_, insert)); }},
      {"another store on the same file",
       [&] {
         Result<std::shared_ptr<ConnectionPool>> pool = ConnectionPool::Open(path_);
         ASSERT_OK(pool);
         other_store = NewSQLiteDBFromDB(*pool);
         ASSERT_OK(other_store->CreateActivity(At(2025, 1, 4, 7, "hiking", 60, 100)));
       }},
      {"another connection, then this store",
       [&] {
         // This commit falls between the kept stamp and the start of the store's own insert, so
         // adding that insert alone would lose the 'rowing' row.
         ASSERT_EQ(RawSqlite(path_).Exec(insert), "");
         ASSERT_OK(db_->CreateActivity(At(2025, 1, 4, 8, "running", 60, 100)));
       }},
      {"this store, then another connection",
       [&] {
         ASSERT_OK(db_->CreateActivity(At(2025, 1, 4, 9, "running", 60, 100)));
         ASSERT_EQ(RawSqlite(path_).Exec(insert), "");
       }},
      {"another connection storing a type as a blob",
       [&] {
         // SQLite never treats a BLOB as equal to TEXT, so this 'running' is a different value
         // from the text in other rows, despite having the same bytes.
         ASSERT_EQ(RawSqlite(path_).Exec("INSERT INTO activities (activity_id, start_time, "
                                         "activity_type, duration, distance) VALUES (900, "
                                         "'2025-01-02 13:00:00', CAST('running' AS BLOB), 60, "
                                         "100)"),
                   "");
       }},
      {"another connection storing distances that are not whole",
       [&] {
         // 0.1 and 0.3 have no exact double, so a sum with a third distance can depend on the
         // order. The next case adds 1 at 08:00, ahead of these two: 1 + 0.1 + 0.3 and 0.1 + 0.3 +
         // 1 can differ in the last bit.
         ASSERT_EQ(RawSqlite(path_).Exec("INSERT INTO activities (activity_id, start_time, "
                                         "activity_type, duration, distance) VALUES (901, "
                                         "'2025-01-06 10:00:00', 'paddling', 60, 0.1), (902, "
                                         "'2025-01-06 11:00:00', 'paddling', 60, 0.3)"),
                   "");
       }},
      {"this store adding a whole distance earlier on that day",
       [&] { ASSERT_OK(db_->CreateActivity(At(2025, 1, 6, 8, "paddling", 60, 1))); }},
      {"another connection adding a trigger",
       [&] {
         // A trigger's update belongs to the same commit as the insert that fires it, so the
         // change counter gives no sign of it. In the next case a row passed in with distance
         // 100000 is stored with 0; adding the passed value would put the week 1000 too high.
         ASSERT_EQ(RawSqlite(path_).Exec(
                       "CREATE TRIGGER zero AFTER INSERT ON activities BEGIN UPDATE activities "
                       "SET distance = 0 WHERE id = NEW.id; END"),
                   "");
       },
       false},
      {"this store inserting under that trigger",
       [&] { ASSERT_OK(db_->CreateActivity(At(2025, 1, 4, 11, "running", 60, 100000))); }},
      // In WAL mode the header tells nothing: every summary reads the table.
      {"another connection switching to WAL and inserting",
       [&] {
         ASSERT_EQ(RawSqlite(path_).Value("PRAGMA journal_mode = WAL"), "wal");
         ASSERT_EQ(RawSqlite(path_).Exec(insert), "");
       }},
      {"this store in WAL mode",
       [&] { ASSERT_OK(db_->CreateActivity(At(2025, 1, 4, 10, "running", 60, 100))); }},
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_OK(db_->CreateActivity(At(2025, 1, 2 + i, 12, "running", 60, 100 * (i + 1))));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    const std::vector<WeeklyTotal> before = Summary();
    ASSERT_EQ(before, ReadAnew());
    c.write();
    const std::vector<WeeklyTotal> after = Summary();
    // Makes sure the write was one that the summary can show; otherwise a stale answer could pass
    // as well.
    if (c.changes_totals) {
      EXPECT_NE(after, before);
    }
    EXPECT_EQ(after, ReadAnew());
    // The count is also checked with plain SQL, since Summary and ReadAnew both go through
    // GetWeeklySummary and could be wrong alike.
    int64_t count = 0;
    for (const WeeklyTotal& t : after) count += t.count;
    EXPECT_EQ(
        std::to_string(count),
        RawSqlite(path_).Value("SELECT COUNT(*) FROM activities WHERE start_time >= '2024-12-30'"));
  }
  if (other_store) (void)other_store->Close();
}

// Readers ask for summaries while writers insert through the same store, so that keeping, adding
// and answering overlap in time.
TEST_F(WeeklySummaryFollowsWritesTest, ConcurrentInsertsAndSummariesEndInTheTruth) {
  constexpr int kWriters = 4, kRowsEach = 25, kReaders = 4;
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  std::atomic<int> went_back{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // Rows are only added, so the count a reader sees never goes down.
      int64_t seen = 0;
      while (writing.load()) {
        Result<std::vector<WeeklyTotal>> totals = db_->GetWeeklySummary("2024-12-30");
        if (!totals.ok()) continue;  // "database is locked" under the short test timeout
        int64_t count = 0;
        for (const WeeklyTotal& t : *totals) count += t.count;
        if (count < seen) went_back.fetch_add(1);
        seen = count;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRowsEach; ++i) {
        // Writer w uses ids w * 25 + 1 to w * 25 + 25, so no two threads insert the same activity;
        // writer 3 ends at 100.
        Activity a = SampleActivity(1 + w * kRowsEach + i);
        a.Distance = 10000;  // whole centimetres, as a sync stores them: carried forward
        a.StartTime = Timestamp{DaysFromCivil(2025, 1, 1 + i % 28) * 86400 + w * 3600, 0, 0};
        a.ActivityType = w % 2 == 0 ? "running" : "cycling";
        // An insert can fail while another connection holds the lock, so each is tried up to 50
        // times. A row given up on is not reported here but leaves the final count short of 100.
        for (int attempt = 0; attempt < 50 && !db_->CreateActivity(a).ok(); ++attempt) {
        }
      }
    });
  }
  // Writers are joined before the flag is cleared, so that readers keep asking until the last
  // insert is done.
  for (std::thread& t : writers) t.join();
  writing = false;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(went_back.load(), 0);
  const std::vector<WeeklyTotal> truth = ReadAnew();
  int64_t count = 0;
  for (const WeeklyTotal& t : truth) count += t.count;
  EXPECT_EQ(count, kWriters * kRowsEach);
  EXPECT_EQ(Summary(), truth);
}

}  // namespace
}  // namespace trevolo
