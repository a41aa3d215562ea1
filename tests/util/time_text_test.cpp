#include "util/time_text.h"

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/environment.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;

int64_t UnixOf(int64_t y, int mo, int d, int h, int mi, int s) {
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(TimestampTextTest, WritesTheWallClockReadingInTheValuesOwnZone) {
  struct Case {
    Timestamp t;
    const char* text;
  };
  const Case cases[] = {
      // 07:08:09.75 at +02:00: the fraction is dropped, not rounded, and the zone is not kept.
      {{UnixOf(2024, 3, 5, 7, 8, 9) - 7200, 750'000'000, 7200}, "2024-03-05 07:08:09"},
      {{UnixOf(2024, 3, 5, 7, 8, 9), 999'999'999, 0}, "2024-03-05 07:08:09"},
      // A zone west of UTC moves the reading to the day before.
      {{UnixOf(2024, 1, 1, 1, 0, 0), 0, -5 * 3600}, "2023-12-31 20:00:00"},
      {{UnixOf(1969, 12, 31, 23, 59, 59), 500'000'000, 0}, "1969-12-31 23:59:59"},
      {{UnixOf(2024, 2, 29, 0, 0, 0), 0, 0}, "2024-02-29 00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimestampText(c.t), c.text);
}

TEST(TimestampTextTest, ReadsTheExactFormAsUtc) {
  Result<Timestamp> t = ParseTimestampText("2024-03-05 07:08:09");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (Timestamp{UnixOf(2024, 3, 5, 7, 8, 9), 0, 0}));
  Result<Timestamp> leap = ParseTimestampText("2000-02-29 23:59:59");
  ASSERT_TRUE(leap.ok());
  EXPECT_EQ(*leap, (Timestamp{UnixOf(2000, 2, 29, 23, 59, 59), 0, 0}));
}

TEST(TimestampTextTest, RefusesEveryOtherForm) {
  for (const char* text : {
           "2024-03-05",             // date only
           "2024-03-05 07:08",       // no seconds
           "2024-03-05 07:08:09.5",  // fraction
           "2024-03-05T07:08:09",    // ISO separator
           "2024-03-05 07:08:09Z",   // zone
           "2024-3-5 07:08:09  ",    // unpadded
           "2024-02-30 00:00:00",    // no such day
           "2023-02-29 00:00:00",    // not a leap year
           "2024-13-01 00:00:00",    // no such month
           "2024-00-10 00:00:00",    // month zero
           "2024-03-05 24:00:00",    // hour out of range
           "2024-03-05 07:60:00",    // minute out of range
           "2024-03-05 07:08:60",    // second out of range
           "+024-03-05 07:08:09",    // sign
           "",
       }) {
    Result<Timestamp> t = ParseTimestampText(text);
    EXPECT_THAT(t, IsError(HasSubstr("parsing time"))) << text;
    EXPECT_THAT(t, HasErrorKind(ErrorKind::kDecode)) << text;
  }
}

TEST(DayTextTest, WritesAndReadsTheDayAndFindsItsMonday) {
  struct Case {
    const char* day;
    const char* monday;
  };
  const Case cases[] = {
      {"1970-01-01", "1969-12-29"},  // a Thursday
      {"1970-01-05", "1970-01-05"},  // a Monday is its own
      {"2024-03-03", "2024-02-26"},  // a Sunday, across the end of a leap February
      {"2024-01-01", "2024-01-01"}, {"2023-01-01", "2022-12-26"},  // a Sunday, across the year
      {"0001-01-01", "0001-01-01"}, {"9999-12-31", "9999-12-27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.day);
    const std::optional<int64_t> days = ParseDayText(c.day);
    ASSERT_TRUE(days.has_value());
    EXPECT_EQ(FormatDayText(*days), c.day);
    EXPECT_EQ(FormatDayText(MondayOnOrBefore(*days)), c.monday);
  }
  EXPECT_EQ(ParseDayText("1970-01-02"), 1);
  EXPECT_EQ(ParseDayText("1969-12-31"), -1);
  for (const char* text : {"2024-02-30", "2023-02-29", "2024-13-01", "2024-00-01", "2024-1-01",
                           "2024-01-1 ", "2024/01/01", "2024-01-01 00:00:00", "+024-01-01", ""}) {
    EXPECT_EQ(ParseDayText(text), std::nullopt) << text;
  }
}

TEST(RouterTimeTest, EveryFieldZeroPadded) {
  std::string line = "[HTTP] ";
  AppendRouterTime(line, CivilTime{2024, 3, 5, 7, 8, 9, 500});
  EXPECT_EQ(line, "[HTTP] 2024/03/05 - 07:08:09");
  line.clear();
  AppendRouterTime(line, CivilTime{12, 12, 31, 23, 59, 59, 0});
  EXPECT_EQ(line, "0012/12/31 - 23:59:59");
}

TEST(LogAndUtcTimeTest, LocalAndUtcForms) {
  testing::ScopedTimeZone zone("UTC-2");  // two hours east of UTC
  const auto tp =
      std::chrono::system_clock::time_point(std::chrono::seconds(UnixOf(2024, 12, 31, 23, 30, 5))) +
      std::chrono::milliseconds(999);
  EXPECT_EQ(FormatLogTime(tp), "2025/01/01 01:30:05");
  EXPECT_EQ(FormatUtcTime(tp), "2024-12-31T23:30:05Z");
  std::string gpx = "<time>";
  AppendUtcTime(gpx, CivilTime{2024, 3, 5, 7, 8, 9, 0});
  EXPECT_EQ(gpx, "<time>2024-03-05T07:08:09Z");
}

}  // namespace
}  // namespace trevolo
