#include "records/effort_finder.h"

#include <string>
#include <vector>

#include "tests/records/records_fit.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::Bytes;
using testing::kRecordsStart;
using testing::PowerBlocks;
using testing::RideFile;
using testing::RunFile;

constexpr int64_t kFitEpoch = 631065600;

struct Expected {
  double span;
  double value;
  int64_t start_offset;  // seconds from the first record
};

void ExpectEfforts(const std::vector<BestEffort>& got, const std::string& kind,
                   const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, kind) << i;
    EXPECT_EQ(got[i].span, want[i].span) << i;
    EXPECT_EQ(got[i].value, want[i].value) << "span " << want[i].span;
    EXPECT_EQ(got[i].start_unix, kFitEpoch + kRecordsStart + want[i].start_offset)
        << "span " << want[i].span;
    EXPECT_EQ(got[i].activity_id, 77) << i;
  }
}

TEST(EffortFinder, RunOfKnownSplitsFindsTheFastestWindowNotALap) {
  // Kilometre splits of 250, 200, 250, 250, 250 and 400 s. The fastest 5 km is the first five
  // (1200 s); the second to the sixth take 1350 s.
  Result<std::vector<BestEffort>> efforts = FindBestEfforts(
      Bytes(RunFile({{1000, 4}, {1000, 5}, {3000, 4}, {1000, 2.5}})), "running", 77);
  ASSERT_OK(efforts);
  ExpectEfforts(*efforts, "run", {{1000, 200, 250}, {5000, 1200, 0}});
}

TEST(EffortFinder, ASteadyPaceGivesTheExactTimeBetweenRecords) {
  // 3 m/s: no record lands on a whole kilometre; 1 km takes 333.33 s, 5 km 1666.67 s.
  Result<std::vector<BestEffort>> efforts =
      FindBestEfforts(Bytes(RunFile({{10500, 3}})), "trail_running", 77);
  ASSERT_OK(efforts);
  ASSERT_EQ(efforts->size(), 3u);
  EXPECT_EQ((*efforts)[0].value, 333.3);
  EXPECT_EQ((*efforts)[1].value, 1666.7);
  EXPECT_EQ((*efforts)[2].span, 10000);
  EXPECT_EQ((*efforts)[2].value, 3333.3);
}

TEST(EffortFinder, RidePowerOverSlidingWindows) {
  // 600 s at 200 W, 300 s at 300 W, 10 s at 500 W, 3000 s at 100 W.
  Result<std::vector<BestEffort>> efforts = FindBestEfforts(
      Bytes(RideFile(PowerBlocks({{600, 200}, {300, 300}, {10, 500}, {3000, 100}}))), "road_biking",
      77);
  ASSERT_OK(efforts);
  ExpectEfforts(*efforts, "ride",
                {{5, 500, 900},
                 {60, 333.3, 850},    // (50 * 300 + 10 * 500) / 60
                 {300, 306.7, 610},   // (290 * 300 + 10 * 500) / 300
                 {1200, 203.3, 0},    // all of 200, 300 and 500 and 290 s at 100 W
                 {3600, 134.4, 0}});  // all but the last 310 s at 100 W
}

TEST(EffortFinder, PowerHoldsAcrossShortGapsAndNotAcrossLongOnes) {
  // Records every 5 s at 240 W for 400 s: held between them, so a steady 240 W. Then a pause
  // of 20 minutes and one record at 1000 W: it holds for a second, the pause counts as 0 W.
  std::vector<std::pair<uint32_t, uint16_t>> points;
  for (uint32_t s = 0; s <= 400; s += 5) points.emplace_back(s, 240);
  points.emplace_back(1600, 1000);
  Result<std::vector<BestEffort>> efforts = FindBestEfforts(Bytes(RideFile(points)), "cycling", 77);
  ASSERT_OK(efforts);
  ASSERT_EQ(efforts->size(), 4u);       // 1601 s: no hour
  EXPECT_EQ((*efforts)[0].value, 240);  // 5 s: the lone 1000 W second does not beat 5 s at 240
  EXPECT_EQ((*efforts)[1].value, 240);  // 1 min
  EXPECT_EQ((*efforts)[2].value, 240);  // 5 min
  // 20 min: 400 s at 240 W between the records and the last one held for 10 s; the 1000 W
  // second lies 1200 s after the pause began, out of that window.
  EXPECT_EQ((*efforts)[3].span, 1200);
  EXPECT_EQ((*efforts)[3].value, 410 * 240.0 / 1200);
}

TEST(EffortFinder, SportFromTheTypeThenTheFile) {
  struct Case {
    const char* type;
    uint8_t session_sport;
    EffortSport sport;
  };
  const Case cases[] = {
      {"running", 0xFF, EffortSport::kRun},
      {"treadmill_running", 2, EffortSport::kRun},  // the type wins over the file
      {"trail_running", 0xFF, EffortSport::kRun},
      {"road_biking", 1, EffortSport::kRide},
      {"indoor_cycling", 0xFF, EffortSport::kRide},
      {"virtual_ride", 0xFF, EffortSport::kRide},
      {"lap_swimming", 1, EffortSport::kRun},  // a word the type lacks: the file's sport
      {"unknown", 2, EffortSport::kRide},
      {"", 0xFF, EffortSport::kNone},
      {"walking", 11, EffortSport::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SportOf(c.type, c.session_sport), c.sport) << c.type;
  }
}

TEST(EffortFinder, WhatAFileLacksGivesNoEffort) {
  // A run without distances, a ride without power, a run shorter than a kilometre, a walk.
  Result<std::vector<BestEffort>> efforts =
      FindBestEfforts(Bytes(RideFile(PowerBlocks({{100, 300}}))), "running", 77);
  ASSERT_OK(efforts);
  EXPECT_TRUE(efforts->empty());
  efforts = FindBestEfforts(Bytes(RunFile({{5000, 5}})), "cycling", 77);
  ASSERT_OK(efforts);
  EXPECT_TRUE(efforts->empty());
  efforts = FindBestEfforts(Bytes(RunFile({{999, 3}})), "running", 77);
  ASSERT_OK(efforts);
  EXPECT_TRUE(efforts->empty());
  efforts = FindBestEfforts(Bytes(RunFile({{5000, 1}}, 11)), "walking", 77);
  ASSERT_OK(efforts);
  EXPECT_TRUE(efforts->empty());
  EXPECT_THAT(FindBestEfforts(Bytes(std::string("not FIT")), "running", 77),
              testing::IsError(::testing::HasSubstr("failed to decode FIT file")));
}

}  // namespace
}  // namespace trevolo
