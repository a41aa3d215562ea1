#include "http/json_writer.h"

#include <cfloat>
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

// A point in time whose wall-clock reading in a zone utc_offset seconds east of UTC is the
// given date and time.
Timestamp At(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanos = 0,
             int32_t utc_offset = 0) {
  const int64_t wall = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Timestamp{wall - utc_offset, nanos, utc_offset};
}

std::string Double(double v) {
  std::string out;
  Status s = AppendJsonDouble(out, v);
  return s.ok() ? out : "error: " + s.error().message();
}

std::string Text(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string Time(const Timestamp& t) {
  std::string out;
  Status s = AppendJsonTime(out, t);
  return s.ok() ? out : "error: " + s.error().message();
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100, "100"},
      {10, "10"},
      {-2.25, "-2.25"},
      {1.0 / 3, "0.3333333333333333"},
      {42.195, "42.195"},
      {320, "320"},
      {-5, "-5"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {1e15 + 0.5, "1000000000000000.5"},
      {12345678901234567168.0, "12345678901234567000"},  // shortest digits, padded with zeros
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789012345678901234.0, "1.2345678901234569e+23"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {-0.0000015, "-0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {DBL_MIN, "2.2250738585072014e-308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Double(c.value), c.want) << "value " << c.want;
  }
}

TEST(JsonWriterTest, NonFiniteDoublesAreErrorsAndWriteNothing) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    Status s = AppendJsonDouble(out, v);
    EXPECT_THAT(s, HasErrorKind(ErrorKind::kInvalidArgument));
    EXPECT_THAT(s, IsError(HasSubstr("unsupported value")));
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonWriterTest, Integers) {
  struct Case {
    int64_t value;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1234567, "1234567"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonInt(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, Texts) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"running", R"("running")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"\x7f ~", "\"\x7f ~\""},  // DEL is not escaped
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // neighbours of the separators stay as they are
      {"\u00e9\u20ac\U0001F600\U0010FFFF", "\"\u00e9\u20ac\U0001F600\U0010FFFF\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is valid text
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},                            // stray continuation byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xc1\xbf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, 4 bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+DFFF
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},                      // lead byte never used
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // cut short before ASCII
      {"\xf0\x9f\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},     // cut short before an escape
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // a separator cut short
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\ufffd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.in), c.want) << "input of " << c.in.size() << " bytes: " << c.want;
  }
}

TEST(JsonWriterTest, Times) {
  struct Case {
    Timestamp time;
    const char* want;
  };
  const Case cases[] = {
      {Timestamp{0, 0, 0}, R"("1970-01-01T00:00:00Z")"},
      {Timestamp{1709622489, 0, 0}, R"("2024-03-05T07:08:09Z")"},
      {At(2024, 3, 5, 7, 8, 9, 750'000'000), R"("2024-03-05T07:08:09.75Z")"},
      {At(2024, 3, 5, 7, 8, 9, 1), R"("2024-03-05T07:08:09.000000001Z")"},
      {At(2024, 3, 5, 7, 8, 9, 123'456'789), R"("2024-03-05T07:08:09.123456789Z")"},
      {At(2024, 3, 5, 7, 8, 9, 500'000'000, 7200), R"("2024-03-05T07:08:09.5+02:00")"},
      {At(2024, 2, 29, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)), R"("2024-02-29T23:59:59-05:30")"},
      {At(2024, 12, 31, 1, 2, 3, 0, 5 * 3600 + 45 * 60), R"("2024-12-31T01:02:03+05:45")"},
      {At(2024, 1, 1, 0, 0, 0, 0, 23 * 3600 + 59 * 60), R"("2024-01-01T00:00:00+23:59")"},
      {At(0, 1, 1, 0, 0, 0), R"("0000-01-01T00:00:00Z")"},
      {At(9999, 12, 31, 23, 59, 59, 999'999'999), R"("9999-12-31T23:59:59.999999999Z")"},
      // The year counts in the point's own zone.
      {At(9999, 12, 31, 23, 30, 0, 0, -3600), R"("9999-12-31T23:30:00-01:00")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Time(c.time), c.want);
  }
}

TEST(JsonWriterTest, TimesThatCannotBeWritten) {
  const Timestamp cases[] = {
      At(10000, 1, 1, 0, 0, 0),
      At(-1, 12, 31, 23, 59, 59),
      // 9999-12-31T23:30Z is 10000-01-01 in a zone one hour east.
      Timestamp{At(9999, 12, 31, 23, 30, 0).unix_seconds, 0, 3600},
      // 0000-01-01T00:30Z is the year -1 one hour west.
      Timestamp{At(0, 1, 1, 0, 30, 0).unix_seconds, 0, -3600},
      Timestamp{0, 0, 24 * 3600},
      Timestamp{0, 0, -24 * 3600},
  };
  for (const Timestamp& t : cases) {
    std::string out = "x";
    Status s = AppendJsonTime(out, t);
    EXPECT_THAT(s, HasErrorKind(ErrorKind::kInvalidArgument))
        << t.unix_seconds << " offset " << t.utc_offset;
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonWriterTest, BuilderPlacesSeparators) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.Double(2.5);
  w.BeginObject();
  w.Key("b");
  w.Null();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("c<");
  w.Bool(true);
  w.Key("d");
  w.Bool(false);
  w.Key("e");
  w.BeginObject();
  w.EndObject();
  w.Key("f");
  w.String("x");
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"a":[1,2.5,{"b":null},[]],"c\u003c":true,"d":false,"e":{},"f":"x"})");
}

TEST(JsonWriterTest, BuilderReturnsTheFirstError) {
  JsonWriter w;
  w.BeginArray();
  w.Double(1);
  w.Time(At(10000, 1, 1, 0, 0, 0));
  w.Double(std::nan(""));
  w.EndArray();
  EXPECT_THAT(std::move(w).Finish(), IsError(HasSubstr("year outside of range [0,9999]")));
}

Activity FullActivity() {
  Activity a;
  a.ID = 12;
  a.ActivityID = 9876543210;
  a.StartTime = At(2024, 3, 5, 7, 8, 9);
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
  a.CreatedAt = At(2024, 3, 6, 10, 0, 1);
  a.LastSync = At(2024, 3, 6, 10, 0, 2);
  return a;
}

constexpr char kFullActivityJson[] =
    R"({"id":12,"activity_id":9876543210,"start_time":"2024-03-05T07:08:09Z",)"
    R"("activity_type":"trail_running","duration":3725,"distance":10543.21,)"
    R"("max_heart_rate":181,"avg_heart_rate":152,"avg_power":245.5,"calories":812,)"
    R"("steps":9876,"elevation_gain":320,"start_latitude":47.3769,"start_longitude":-8.5417,)"
    R"("filename":"data/activities/9876543210.fit","file_type":"fit","file_size":123456,)"
    R"("downloaded":true,"created_at":"2024-03-06T10:00:01Z","last_sync":"2024-03-06T10:00:02Z"})";

TEST(JsonWriterTest, Stats) {
  Result<std::string> text = EncodeStats(Stats{3, 2, 1});
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"total":3,"downloaded":2,"missing":1})");
  text = EncodeStats(Stats{});
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"total":0,"downloaded":0,"missing":0})");
}

TEST(JsonWriterTest, ActivityHasEveryMemberInFieldOrder) {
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

TEST(JsonWriterTest, ActivityList) {
  Result<std::string> text = EncodeActivities({});
  ASSERT_OK(text);
  EXPECT_EQ(*text, "null");

  Activity second = FullActivity();
  second.ID = 13;
  text = EncodeActivities({FullActivity(), second});
  ASSERT_OK(text);
  std::string second_json = kFullActivityJson;
  second_json.replace(0, std::string(R"({"id":12)").size(), R"({"id":13)");
  EXPECT_EQ(*text, "[" + std::string(kFullActivityJson) + "," + second_json + "]");
}

TEST(JsonWriterTest, RecordsThatCannotBeEncoded) {
  Activity nan_distance = FullActivity();
  nan_distance.Distance = std::nan("");
  Activity inf_latitude = FullActivity();
  inf_latitude.StartLatitude = std::numeric_limits<double>::infinity();
  Activity far_start = FullActivity();
  far_start.StartTime = At(10000, 1, 1, 0, 0, 0);
  Activity early_sync = FullActivity();
  early_sync.LastSync = At(-1, 6, 1, 0, 0, 0);

  for (const Activity& a : {nan_distance, inf_latitude, far_start, early_sync}) {
    EXPECT_THAT(EncodeActivity(a), HasErrorKind(ErrorKind::kInvalidArgument));
    // One bad record spoils the whole list.
    EXPECT_THAT(EncodeActivities({FullActivity(), a}), HasErrorKind(ErrorKind::kInvalidArgument));
  }
}

// A list moved out in parts (after any number of records, also none) joins to the whole text;
// an encoding error is reported by the next move, and by Finish.
TEST(JsonWriterTest, ActivityListInParts) {
  std::vector<Activity> list;
  for (int64_t id = 1; id <= 5; ++id) {
    list.push_back(FullActivity());
    list.back().ID = id;
  }
  const Result<std::string> whole = EncodeActivities(list);
  ASSERT_OK(whole);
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
  ASSERT_OK(spoiled.MoveWrittenTo(moved));
  spoiled.Add(bad);
  EXPECT_THAT(spoiled.MoveWrittenTo(moved), HasErrorKind(ErrorKind::kInvalidArgument));
  EXPECT_EQ(moved, "[" + std::string(kFullActivityJson));
  EXPECT_THAT(std::move(spoiled).Finish(), HasErrorKind(ErrorKind::kInvalidArgument));
}

}  // namespace
}  // namespace trevolo
