/*
 * Checks ParseStartTimeLocal by turning its result back into text and comparing that with a table
 * of readings and refusals. A second test looks at the raw fields, since the text alone would not
 * show an offset stored beside the right wall clock.
 */
#include "sync/start_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trevolo {
namespace {

struct StartTimeCase {
  std::string text;
  // Expected reading as "YYYY-MM-DD HH:MM:SS.nnnnnnnnn" in UTC, or "" when the text must not read.
  std::string want;
};

std::string Show(const std::optional<Timestamp>& t) {
  // A refusal becomes the empty string, so that one comparison serves both kinds of row.
  if (!t) return "";
  CivilTime c = t->Wall();
  char buf[64];
  // The nanoseconds are padded to nine digits: .75 is held as 750000000 and .5 as 500000000.
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%09d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanos);
  return buf;
}

TEST(ParseStartTimeLocalTest, ReadsTheListingFormAndRefusesEverythingElse) {
  // February 29 reads in 2024, a leap year, and is refused in 2023. A fraction may follow a point
  // or a comma and keeps nine digits. The last row gives its length, 20, because a string built
  // from the bare literal would end before the NUL and become the valid first row.
  const StartTimeCase cases[] = {
      {"2024-03-05 07:08:09", "2024-03-05 07:08:09.000000000"},
      {"2024-03-05 07:08:09.75", "2024-03-05 07:08:09.750000000"},
      {"2024-03-05 07:08:09,5", "2024-03-05 07:08:09.500000000"},
      {"2024-03-05 07:08:09.0", "2024-03-05 07:08:09.000000000"},
      {"2024-03-05 07:08:09.1234567891234", "2024-03-05 07:08:09.123456789"},
      {"2024-02-29 23:59:59", "2024-02-29 23:59:59.000000000"},
      {"0000-01-01 00:00:00", "0000-01-01 00:00:00.000000000"},
      {"9999-12-31 23:59:59", "9999-12-31 23:59:59.000000000"},
      {"1969-12-31 23:59:59", "1969-12-31 23:59:59.000000000"},
      // Out of range fields.
      {"2024-02-30 10:00:00", ""},
      {"2023-02-29 10:00:00", ""},
      {"2024-13-01 10:00:00", ""},
      {"2024-00-10 10:00:00", ""},
      {"2024-04-31 10:00:00", ""},
      {"2024-03-00 10:00:00", ""},
      {"2024-03-05 24:00:00", ""},
      {"2024-03-05 12:60:00", ""},
      {"2024-03-05 23:59:60", ""},
      // Other forms.
      {"", ""},
      {"2024-03-05T07:08:09", ""},
      {"2024-03-05 07:08:09Z", ""},
      {"2024-03-05 07:08:09 ", ""},
      {" 2024-03-05 07:08:09", ""},
      {"2024-03-05 07:08", ""},
      {"2024-03-05", ""},
      {"2024-03-05 07:08:09.", ""},
      {"2024-03-05 07:08:09.x", ""},
      {"2024-03-05 07:08:09.5x", ""},
      {"2024-3-05 07:08:09", ""},
      {"2024-03-5 07:08:09", ""},
      {"2024-03-05 7:08:09", ""},
      {"24-03-05 07:08:09", ""},
      {"+024-03-05 07:08:09", ""},
      {"2024/03/05 07:08:09", ""},
      {"2024-03-05  07:08:09", ""},
      {std::string("2024-03-05 07:08:09\0", 20), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(ParseStartTimeLocal(c.text)), c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(ParseStartTimeLocalTest, TakesTheReadingAsUtcWithoutConversion) {
  std::optional<Timestamp> t = ParseStartTimeLocal("2024-03-05 07:08:09");
  ASSERT_TRUE(t.has_value());
  // Midnight of 2024-03-05 UTC is 1709596800; 7 h 8 min 9 s add 25689.
  EXPECT_EQ(t->unix_seconds, 1709622489);
  EXPECT_EQ(t->utc_offset, 0);
  EXPECT_EQ(t->nanos, 0);
}

}  // namespace
}  // namespace trevolo
