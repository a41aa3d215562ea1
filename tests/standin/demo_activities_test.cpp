// The stand-in's demo activities: valid FIT files whose session matches their records, and
// listing entries that match the files and that the client decodes.
#include "tools/standin/demo_activities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <nlohmann/json.hpp>

#include "fit/decoder.h"
#include "garmin/listing_decoder.h"
#include "tests/support/test_support.h"

namespace trevolo::standin {
namespace {

using ::testing::ElementsAre;

// The span points into the string and copies nothing, so the string must outlive it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The newest day is fixed, so the activities do not depend on the day the tests run.
DemoPlan Plan(int count) {
  DemoPlan plan;
  plan.count = count;
  plan.newest_day = std::chrono::year{2026} / std::chrono::March / 10;
  return plan;
}

// The six activities are made once, before the first test of the suite, and deleted after the
// last. Tests reach them through All(), a const reference, so none can change what the next one
// sees.
class StandinDemoActivitiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    activities = new std::vector<DemoActivity>(MakeDemoActivities(Plan(6)));
  }
  static void TearDownTestSuite() { delete activities; }
  static const std::vector<DemoActivity>& All() { return *activities; }

 private:
  static std::vector<DemoActivity>* activities;
};
// Null until SetUpTestSuite has run, so All() may only be called from inside a test.
std::vector<DemoActivity>* StandinDemoActivitiesTest::activities = nullptr;

TEST_F(StandinDemoActivitiesTest, NewestFirstOnePerDayInTurnsOfTheThreeSports) {
  std::vector<std::string> types;
  for (const DemoActivity& a : All()) types.push_back(TypeKey(a.sport));
  EXPECT_THAT(types, ElementsAre("running", "cycling", "lap_swimming", "running", "cycling",
                                 "lap_swimming"));
  // One activity per day counts back from the newest day: index 0 falls on 10 March and index 5
  // five days earlier.
  EXPECT_EQ(All()[0].start_time_local.substr(0, 10), "2026-03-10");
  EXPECT_EQ(All()[5].start_time_local.substr(0, 10), "2026-03-05");
  for (size_t i = 1; i < All().size(); ++i) {
    EXPECT_GT(All()[i - 1].id, All()[i].id);
    // The local times are compared as text. That gives the order in time because they begin with
    // year, month and day at fixed width, and no two activities share a day.
    EXPECT_GT(All()[i - 1].start_time_local, All()[i].start_time_local);
    EXPECT_GT(All()[i - 1].summary.start_time, All()[i].summary.start_time);
  }
}

TEST_F(StandinDemoActivitiesTest, TheSamePlanGivesTheSameFiles) {
  const std::vector<DemoActivity> again = MakeDemoActivities(Plan(6));
  ASSERT_EQ(again.size(), All().size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].id, All()[i].id);
    // The complete bytes are compared, so anything that varies between two calls, such as a clock
    // reading or an unseeded random number, would show here.
    EXPECT_EQ(again[i].fit, All()[i].fit) << "activity " << i;
  }
  // Another day gives other activities.
  DemoPlan other = Plan(1);
  other.newest_day = std::chrono::year{2026} / std::chrono::March / 11;
  EXPECT_NE(MakeDemoActivities(other)[0].fit, All()[0].fit);
}

TEST_F(StandinDemoActivitiesTest, EachFileDecodesToItsSummary) {
  for (const DemoActivity& a : All()) {
    SCOPED_TRACE(a.name + " " + a.start_time_local);
    auto file = fit::Decode(Bytes(a.fit));
    ASSERT_OK(file);
    EXPECT_EQ(file->file_type, fit::kFileTypeActivity);
    ASSERT_EQ(file->sessions.size(), 1u);
    const fit::SessionMessage& s = file->sessions[0];
    const DemoSummary& want = a.summary;
    EXPECT_EQ(s.start_time, want.start_time);
    EXPECT_EQ(s.total_timer_time, want.total_timer_time);
    EXPECT_EQ(s.total_distance, want.total_distance);
    EXPECT_EQ(s.total_calories, want.total_calories);
    EXPECT_EQ(s.avg_heart_rate, want.avg_heart_rate);
    EXPECT_EQ(s.max_heart_rate, want.max_heart_rate);
    // A pool swim has no power and no altitude: those fields stay out of its session.
    EXPECT_EQ(s.avg_power, want.avg_power.value_or(0xFFFF));
    // 0xFFFF is FIT's invalid value for a 16-bit field, which the decoded session holds when the
    // field is absent. An empty optional in the summary must therefore meet 0xFFFF in the file.
    EXPECT_EQ(s.total_ascent, want.total_ascent.value_or(0xFFFF));
    EXPECT_EQ(s.total_descent, want.total_descent.value_or(0xFFFF));
    // Ties the empty value to the sport, so a run or ride that lost its power could not pass by
    // having it missing on both sides.
    EXPECT_EQ(want.avg_power.has_value(), a.sport != Sport::kLapSwimming);
  }
}

TEST_F(StandinDemoActivitiesTest, SessionFiguresFollowFromTheRecords) {
  for (const DemoActivity& a : All()) {
    SCOPED_TRACE(a.name + " " + a.start_time_local);
    const std::vector<DemoSample>& r = a.samples;
    const DemoSummary& s = a.summary;
    ASSERT_GE(r.size(), 30u * 60);
    // The bounds are 30 to 90 minutes at one record per second. The extra 1 is there because both
    // ends are recorded: 5400 seconds have 5401 records.
    ASSERT_LE(r.size(), 90u * 60 + 1);
    double hr_sum = 0, power_sum = 0, ascent = 0, descent = 0;
    uint8_t max_hr = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].timestamp, s.start_time + i) << "records at 1 Hz";
      EXPECT_EQ(r[i].position_lat.has_value(), a.sport != Sport::kLapSwimming);
      EXPECT_GT(r[i].heart_rate, 60);
      hr_sum += r[i].heart_rate;
      max_hr = std::max(max_hr, r[i].heart_rate);
      // A record without power adds 0. For a swim the sum stays 0 and is not compared, since its
      // summary has no average power.
      power_sum += r[i].power.value_or(0);
      if (i > 0) {
        EXPECT_GE(r[i].distance, r[i - 1].distance);
        if (r[i].altitude) {
          // FIT stores altitude in fifths of a metre with an offset, which cancels out in the
          // difference: 2510 to 2515 is a rise of 1 m. The cast keeps fractions, so a step of 2
          // counts as 0.4 and not 0. The previous record must have an altitude too.
          const double rise = (static_cast<double>(*r[i].altitude) - *r[i - 1].altitude) / 5;
          (rise > 0 ? ascent : descent) += std::abs(rise);
        }
      }
    }
    // Distance is a running total, so the last record holds that of the whole activity.
    EXPECT_EQ(s.total_distance, r.back().distance);
    // The timer, in milliseconds, ends at the last record or less than a second after it. For 1801
    // records it lies from 1800000 up to, but not including, 1801000.
    EXPECT_GE(s.total_timer_time, (r.size() - 1) * 1000);
    EXPECT_LT(s.total_timer_time, r.size() * 1000);
    EXPECT_EQ(s.max_heart_rate, max_hr);
    EXPECT_EQ(s.avg_heart_rate, std::lround(hr_sum / r.size()));
    if (s.avg_power) {
      EXPECT_EQ(*s.avg_power, std::lround(power_sum / r.size()));
    }
    if (s.total_ascent) {
      // Climbs are summed unrounded and rounded once at the end. Rounding each step would lose the
      // small ones, as 0.4 m would become 0.
      EXPECT_EQ(*s.total_ascent, std::lround(ascent));
    }
    if (s.total_descent) {
      EXPECT_EQ(*s.total_descent, std::lround(descent));
    }
    EXPECT_GE(s.num_laps, 2);
    // Plausible paces: 2.5-4 m/s running, 5-11 m/s cycling, 0.6-1.2 m/s swimming.
    const double speed = s.total_distance / 100.0 / (s.total_timer_time / 1000.0);
    const auto [lo, hi] = a.sport == Sport::kRunning   ? std::pair{2.5, 4.0}
                          : a.sport == Sport::kCycling ? std::pair{5.0, 11.0}
                                                       : std::pair{0.6, 1.2};
    // Centimetres and milliseconds are turned into metres per second: 900000 cm in 3000000 ms is
    // 9000 m in 3000 s, or 3 m/s, inside the running band.
    EXPECT_GT(speed, lo);
    EXPECT_LT(speed, hi);
  }
}

TEST_F(StandinDemoActivitiesTest, ListingEntriesMatchTheFilesAndDecode) {
  // The limit of 100 is above the six activities there are, so the body lists them all.
  const std::string body = ListingBody(All(), 0, 100);
  const auto json = nlohmann::json::parse(body);
  ASSERT_EQ(json["activityList"].size(), All().size());
  for (size_t i = 0; i < All().size(); ++i) {
    const DemoActivity& a = All()[i];
    const nlohmann::json& e = json["activityList"][i];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["activityId"], a.id);
    EXPECT_EQ(e["activityName"], a.name);
    EXPECT_EQ(e["startTimeLocal"], a.start_time_local);
    EXPECT_EQ(e["activityType"]["typeKey"], TypeKey(a.sport));
    // The listing gives metres and seconds where the summary holds centimetres and milliseconds,
    // hence the divisions by 100 and 1000.
    EXPECT_DOUBLE_EQ(e["distance"].get<double>(), a.summary.total_distance / 100.0);
    EXPECT_DOUBLE_EQ(e["duration"].get<double>(), a.summary.total_timer_time / 1000.0);
    EXPECT_EQ(e["averageHR"], a.summary.avg_heart_rate);
    EXPECT_EQ(e["maxHR"], a.summary.max_heart_rate);
    EXPECT_EQ(e["calories"], a.summary.total_calories);
  }
  // The client's decoder takes it whole (its integer members are written without fraction).
  auto decoded = DecodeListing(body);
  ASSERT_OK(decoded);
  ASSERT_EQ(decoded->ActivityList.size(), All().size());
  // Index 2 is the first swim, the sport whose summary has no power, so the decoder is checked on
  // that kind of entry as well.
  EXPECT_EQ(decoded->ActivityList[2].ActivityID, All()[2].id);
  EXPECT_EQ(decoded->ActivityList[2].MaxHR, All()[2].summary.max_heart_rate);
  EXPECT_EQ((*decoded->ActivityList[2].ActivityType)["typeKey"], "lap_swimming");
}

TEST_F(StandinDemoActivitiesTest, ListingHonoursStartAndLimit) {
  struct Case {
    int64_t start, limit;
    std::vector<size_t> want;  // indexes into All()
  };
  // The cases cover a window cut off by the end (start 4, limit 10 leaves only 4 and 5), a start
  // just past the last entry, a limit of zero and a negative limit. The last three give an empty
  // list, not an error.
  const Case cases[] = {
      {0, 100, {0, 1, 2, 3, 4, 5}},
      {0, 2, {0, 1}},
      {4, 10, {4, 5}},
      {6, 10, {}},
      {0, 0, {}},
      {2, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " limit " << c.limit);
    const auto json = nlohmann::json::parse(ListingBody(All(), c.start, c.limit));
    std::vector<int64_t> ids, want;
    for (const auto& e : json["activityList"]) ids.push_back(e["activityId"].get<int64_t>());
    // The expected indexes are turned into ids, so the comparison covers both which entries are
    // listed and their order.
    for (size_t i : c.want) want.push_back(All()[i].id);
    EXPECT_EQ(ids, want);
  }
}

}  // namespace
}  // namespace trevolo::standin
