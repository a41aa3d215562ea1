/*
 * Compares the JSON text made for Stats and Activity records, byte for byte, with expected
 * literals. One filled Activity and its literal serve as the shared sample; tests copy the sample
 * and alter single fields to get second records or ones that cannot be encoded. The same records
 * go through one-call encoders, through a JsonWriter that mixes them with other values, and
 * through an ActivityListEncoder whose text is taken out in parts. Finish is called on a moved
 * writer or encoder, so it comes last on each of them.
 */
#include "http/json_writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;
using trevolo::testing::WallTimeAt;

// Each field gets a value other than its default, so a member left out or swapped with another
// shows in the text. A change here needs the same change in kFullActivityJson.
Activity FullActivity() {
  Activity a;
  a.ID = 12;
  // Above 4294967295, so an id cut to 32 bits would not match the expected text.
  a.ActivityID = 9876543210;
  a.StartTime = WallTimeAt(2024, 3, 5, 7, 8, 9);
  a.ActivityType = "trail_running";
  a.Duration = 3725;
  a.Distance = 10543.21;
  a.MaxHeartRate = 181;
  a.AvgHeartRate = 152;
  a.AvgPower = 245.5;
  a.Calories = 812;
  a.Steps = 9876;
  a.ElevationGain = 320;
  a.StartLatitude = 47.3769;
  a.StartLongitude = -8.5417;
  a.Filename = "data/activities/9876543210.fit";
  a.FileType = "fit";
  a.FileSize = 123456;
  a.Downloaded = true;
  a.CreatedAt = WallTimeAt(2024, 3, 6, 10, 0, 1);
  a.LastSync = WallTimeAt(2024, 3, 6, 10, 0, 2);
  return a;
}

// Adjacent raw strings join into one line without spaces. The comparison is exact, so member order
// and number format count as well: 10543.21 and 245.5 must come out with just these digits.
constexpr char kFullActivityJson[] =
    R"({"id":12,"activity_id":9876543210,"start_time":"2024-03-05T07:08:09Z",)"
    R"("activity_type":"trail_running","duration":3725,"distance":10543.21,)"
    R"("max_heart_rate":181,"avg_heart_rate":152,"avg_power":245.5,"calories":812,)"
    R"("steps":9876,"elevation_gain":320,"start_latitude":47.3769,"start_longitude":-8.5417,)"
    R"("filename":"data/activities/9876543210.fit","file_type":"fit","file_size":123456,)"
    R"("downloaded":true,"created_at":"2024-03-06T10:00:01Z","last_sync":"2024-03-06T10:00:02Z"})";

TEST(RecordJsonTest, Stats) {
  Result<std::string> text = EncodeStats(Stats{3, 2, 1});
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"total":3,"downloaded":2,"missing":1})");
  text = EncodeStats(Stats{});
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"total":0,"downloaded":0,"missing":0})");
}

TEST(RecordJsonTest, ActivityHasEveryMemberInFieldOrder) {
  Result<std::string> text = EncodeActivity(FullActivity());
  ASSERT_OK(text);
  EXPECT_EQ(*text, kFullActivityJson);

  // Zero and empty values are written too.
  text = EncodeActivity(Activity{});
  ASSERT_OK(text);
  EXPECT_EQ(*text,
            R"({"id":0,"activity_id":0,"start_time":"1970-01-01T00:00:00Z","activity_type":"",)"
            R"("duration":0,"distance":0,"max_heart_rate":0,"avg_heart_rate":0,"avg_power":0,)"
            R"("calories":0,"steps":0,"elevation_gain":0,"start_latitude":0,"start_longitude":0,)"
            R"("filename":"","file_type":"","file_size":0,"downloaded":false,)"
            R"("created_at":"1970-01-01T00:00:00Z","last_sync":"1970-01-01T00:00:00Z"})");
}

TEST(RecordJsonTest, ActivityList) {
  // An empty list is written as null, not as [].
  Result<std::string> text = EncodeActivities({});
  ASSERT_OK(text);
  EXPECT_EQ(*text, "null");

  Activity second = FullActivity();
  second.ID = 13;
  text = EncodeActivities({FullActivity(), second});
  ASSERT_OK(text);
  std::string second_json = kFullActivityJson;
  // Swaps only the first 8 characters, {"id":12, for {"id":13. The activity_id further on also
  // starts with an id-like name but is left alone.
  second_json.replace(0, std::string(R"({"id":12)").size(), R"({"id":13)");
  EXPECT_EQ(*text, "[" + std::string(kFullActivityJson) + "," + second_json + "]");
}

// NaN and infinity have no form as a JSON number, and the years 10000 and -1 do not fit a
// four-digit year. Each case spoils one field of an otherwise good record, so the error can come
// from that field alone.
TEST(RecordJsonTest, RecordsThatCannotBeEncoded) {
  Activity nan_distance = FullActivity();
  nan_distance.Distance = std::nan("");
  Activity inf_latitude = FullActivity();
  inf_latitude.StartLatitude = std::numeric_limits<double>::infinity();
  Activity far_start = FullActivity();
  far_start.StartTime = WallTimeAt(10000, 1, 1, 0, 0, 0);
  Activity early_sync = FullActivity();
  early_sync.LastSync = WallTimeAt(-1, 6, 1, 0, 0, 0);

  for (const Activity& a : {nan_distance, inf_latitude, far_start, early_sync}) {
    EXPECT_THAT(EncodeActivity(a), HasErrorKind(ErrorKind::kInvalidArgument));
    // One bad record spoils the whole list.
    EXPECT_THAT(EncodeActivities({FullActivity(), a}), HasErrorKind(ErrorKind::kInvalidArgument));
  }
}

// WriteRecord fits wherever one value may stand: after a Key as the member's value, or inside an
// array, where the writer puts the comma between two records.
TEST(RecordJsonTest, ARecordIsOneValueAmongOthers) {
  JsonWriter w;
  w.BeginObject();
  w.Key("stats");
  WriteRecord(w, Stats{3, 2, 1});
  w.Key("list");
  w.BeginArray();
  WriteRecord(w, Stats{});
  WriteRecord(w, Stats{1, 1, 0});
  w.EndArray();
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  ASSERT_OK(text);
  EXPECT_EQ(*text,
            R"({"stats":{"total":3,"downloaded":2,"missing":1},"list":[)"
            R"({"total":0,"downloaded":0,"missing":0},{"total":1,"downloaded":1,"missing":0}]})");
}

// A list moved out in parts (after any number of records, also none) joins to the whole text;
// an encoding error is reported by the next move, and by Finish.
TEST(RecordJsonTest, ActivityListInParts) {
  std::vector<Activity> list;
  for (int64_t id = 1; id <= 5; ++id) {
    list.push_back(FullActivity());
    list.back().ID = id;
  }
  const Result<std::string> whole = EncodeActivities(list);
  ASSERT_OK(whole);
  // With five records, 1 moves after each; 2 moves after the second and fourth and leaves the
  // fifth to Finish; 5 moves right after the last record; 6 never moves within the loop, so Finish
  // returns the whole text.
  for (size_t every : {1, 2, 5, 6}) {
    ActivityListEncoder encoder(list.size());
    std::string joined;
    ASSERT_OK(encoder.MoveWrittenTo(joined));  // nothing yet
    for (size_t i = 0; i < list.size(); ++i) {
      encoder.Add(list[i]);
      if ((i + 1) % every == 0) {
        EXPECT_GT(encoder.written_bytes(), 0u);
        ASSERT_OK(encoder.MoveWrittenTo(joined));
        EXPECT_EQ(encoder.written_bytes(), 0u);
      }
    }
    Result<std::string> rest = std::move(encoder).Finish();
    ASSERT_OK(rest);
    EXPECT_EQ(joined + *rest, *whole) << "moved every " << every;
  }

  // With no record added, the early move must not hand out an opening bracket, since the whole
  // text has to be null.
  ActivityListEncoder empty(0);
  std::string nothing;
  ASSERT_OK(empty.MoveWrittenTo(nothing));
  const Result<std::string> null_text = std::move(empty).Finish();
  ASSERT_OK(null_text);
  EXPECT_EQ(nothing + *null_text, "null");

  Activity bad = FullActivity();
  bad.Distance = std::nan("");
  ActivityListEncoder spoiled(2);
  std::string moved;
  spoiled.Add(FullActivity());
  // Takes out the good record before the bad one is added, so the error arises when part of the
  // list has already left the encoder.
  ASSERT_OK(spoiled.MoveWrittenTo(moved));
  spoiled.Add(bad);
  EXPECT_THAT(spoiled.MoveWrittenTo(moved), HasErrorKind(ErrorKind::kInvalidArgument));
  // The failed move appends nothing, not even the comma before the second record. The error also
  // stays with the encoder, which is why Finish reports it again.
  EXPECT_EQ(moved, "[" + std::string(kFullActivityJson));
  EXPECT_THAT(std::move(spoiled).Finish(), HasErrorKind(ErrorKind::kInvalidArgument));
}

}  // namespace
}  // namespace trevolo
