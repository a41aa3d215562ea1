// GetWeeklySummary: weeks from Monday, the lower bound, the FIT invalid values, the order.
#include <string>
#include <vector>

#include "tests/store/store_fixture.h"

namespace trevolo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using trevolo::testing::SampleActivity;
using trevolo::testing::StoreTest;

// The wall-clock instant y-m-d h:mi:s, stored as it reads.
Timestamp At(int y, int m, int d, int h = 12, int mi = 0, int s = 0) {
  // Days are turned into seconds and the time of day is added. The zone offset is zero, so the
  // stored reading equals the arguments: At(2025, 1, 5, 23, 59, 59) reads 2025-01-05 23:59:59.
  return Timestamp{DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s, 0, 0};
}

class WeeklySummaryTest : public StoreTest {
 protected:
  void Add(Timestamp start, std::string type, int64_t duration, double distance_cm) {
    // A new id for each call also gives a new file name, as SampleActivity builds one from the
    // other. Both columns are UNIQUE, so repeating an id would make the insert fail.
    Activity a = SampleActivity(++next_id_);
    a.StartTime = start;
    a.ActivityType = std::move(type);
    a.Duration = duration;
    a.Distance = distance_cm;
    // ASSERT_OK returns from Add only; the test that called it carries on with the failure
    // recorded.
    ASSERT_OK(db_->CreateActivity(a));
  }

  std::vector<WeeklyTotal> Summary(const std::string& first_day) {
    Result<std::vector<WeeklyTotal>> totals = db_->GetWeeklySummary(first_day);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // yields a value. On error the caller gets an empty list.
    EXPECT_OK(totals);
    return totals.ok() ? *totals : std::vector<WeeklyTotal>{};
  }

  int64_t next_id_ = 0;
};

TEST_F(WeeklySummaryTest, EmptyStoreHasNoWeeks) { EXPECT_THAT(Summary("2000-01-03"), IsEmpty()); }

TEST_F(WeeklySummaryTest, DaysFallIntoTheWeekOfTheirMonday) {
  struct Case {
    Timestamp start;
    const char* week;
    const char* what;
  };
  const Case cases[] = {
      {At(2024, 12, 30, 0, 0, 0), "2024-12-30", "Monday 00:00 opens its week"},
      {At(2025, 1, 1), "2024-12-30", "New Year's Day in a week that began in December"},
      {At(2025, 1, 5, 23, 59, 59), "2024-12-30", "Sunday evening closes the week"},
      {At(2025, 1, 6, 0, 0, 0), "2025-01-06", "the next Monday starts a new week"},
      {At(2020, 12, 31), "2020-12-28", "31 December of a leap year"},
      {At(2021, 1, 3, 21, 30, 0), "2020-12-28", "Sunday evening after New Year"},
      {At(2024, 2, 29), "2024-02-26", "29 February"},
  };
  // All cases share one type, so each week gives exactly one row in the summary.
  for (const Case& c : cases) Add(c.start, "running", 60, 100);
  const std::vector<WeeklyTotal> totals = Summary("2000-01-03");
  // This loop names the case whose week is missing; the exact comparison below then rules out
  // extra weeks and wrong counts (2 + 1 + 3 + 1 = 7 activities).
  for (const Case& c : cases) {
    bool found = false;
    for (const WeeklyTotal& t : totals) found = found || t.week == c.week;
    EXPECT_TRUE(found) << c.what << ": no week " << c.week;
  }
  std::vector<std::pair<std::string, int64_t>> weeks;
  for (const WeeklyTotal& t : totals) weeks.emplace_back(t.week, t.count);
  EXPECT_THAT(weeks, ElementsAre(std::pair<std::string, int64_t>{"2020-12-28", 2},
                                 std::pair<std::string, int64_t>{"2024-02-26", 1},
                                 std::pair<std::string, int64_t>{"2024-12-30", 3},
                                 std::pair<std::string, int64_t>{"2025-01-06", 1}));
}

TEST_F(WeeklySummaryTest, SumsPerTypeInMetresAndCountsInvalidFiguresAsZero) {
  Add(At(2025, 3, 3), "running", 1800, 500000);  // 5 km
  Add(At(2025, 3, 4), "running", 1200, 300050);  // 3.0005 km
  // A file without total_timer_time or total_distance leaves the FIT invalid values.
  Add(At(2025, 3, 5), "running", 4294967, 4294967295.0);
  Add(At(2025, 3, 9, 23, 0, 0), "cycling", 3600, 3000000);
  Add(At(2025, 3, 10), "cycling", 60, 100);
  // Distances go in as centimetres and come out as metres. Running adds up to 1800 + 1200 = 3000
  // seconds and 5000 + 3000.5 = 8000.5 metres. The record with invalid figures adds nothing to
  // either sum but still counts as the third activity.
  EXPECT_THAT(Summary("2025-03-03"),
              ElementsAre(WeeklyTotal{"2025-03-03", "cycling", 1, 3600, 30000},
                          WeeklyTotal{"2025-03-03", "running", 3, 3000, 8000.5},
                          WeeklyTotal{"2025-03-10", "cycling", 1, 60, 1}));
}

TEST_F(WeeklySummaryTest, StartsAtTheFirstDayInclusive) {
  Add(At(2025, 3, 2, 23, 59, 59), "running", 60, 100);  // Sunday before
  Add(At(2025, 3, 3, 0, 0, 0), "running", 60, 100);     // the first day's first second
  Add(At(2030, 1, 7), "running", 60, 100);              // later weeks have no upper bound
  // The Sunday activity, one second before the bound, must not appear, not even under its own week
  // of 2025-02-24.
  EXPECT_THAT(Summary("2025-03-03"), ElementsAre(WeeklyTotal{"2025-03-03", "running", 1, 60, 1},
                                                 WeeklyTotal{"2030-01-07", "running", 1, 60, 1}));
}

TEST_F(WeeklySummaryTest, TypesThatNeedQuotingAreKeptAsTheyAre) {
  Add(At(2025, 3, 3), "<img src=x onerror=alert(1)>", 60, 100);
  Add(At(2025, 3, 3), "it's", 60, 100);
  Add(At(2025, 3, 3), "", 60, 100);
  const std::vector<WeeklyTotal> totals = Summary("2025-03-03");
  // Fatal on purpose: the lines below index the vector and would read past its end if rows were
  // missing.
  ASSERT_EQ(totals.size(), 3u);
  // Types come back in byte order, not in the order they were added: the empty one first, then "<"
  // (0x3C), then "i" (0x69).
  EXPECT_EQ(totals[0].ActivityType, "");
  EXPECT_EQ(totals[1].ActivityType, "<img src=x onerror=alert(1)>");
  EXPECT_EQ(totals[2].ActivityType, "it's");
}

}  // namespace
}  // namespace trevolo
