#include "store/timestamp_text.h"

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

}  // namespace
}  // namespace trevolo
