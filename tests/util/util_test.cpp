/*
 * Pins down the helpers for parsing, text, time, paths, errors and logging, mostly with tables of
 * inputs and the result expected for each. The loops name the current row in the failure output,
 * so a broken case can be found in its table. The tests share no state and need no order among
 * themselves. The logger test brings its own clock, time zone and sink, so that whole lines can be
 * compared as fixed text.
 */
#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/test_support.h"
#include "util/ascii.h"
#include "util/decimal_int.h"
#include "util/error.h"
#include "util/json_nesting.h"
#include "util/log.h"
#include "util/path.h"
#include "util/result.h"
#include "util/timestamp.h"
#include "util/utf8.h"
#include "util/version.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using trevolo::testing::CaptureSink;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;
using trevolo::testing::ManualClock;

TEST(JsonNestingTest, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    int max_depth;
    bool ok;
  };
  const Case cases[] = {
      {"1", 1, true},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a":[{"b":{}}]})", 4, true},
      {R"({"a":[{"b":{}}]})", 3, false},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      {"]]]][[", 2, true},  // not JSON at all: left to the decoder
      {std::string(200000, '[') + std::string(200000, ']'), kMaxJsonNesting, false},
  };
  for (const Case& c : cases) {
    // The last text is 400,000 brackets long, so only its start goes into the trace.
    SCOPED_TRACE(c.text.substr(0, 40));
    Status checked = CheckJsonNesting(c.text, c.max_depth);
    EXPECT_EQ(checked.ok(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(checked, IsError(JsonNestingError(c.max_depth)));
      EXPECT_THAT(checked, HasErrorKind(ErrorKind::kDecode));
    }
  }
}

TEST(ErrorTest, WrapPutsContextFirstAndKeepsInnerKind) {
  Error inner("UNIQUE constraint failed: activities.activity_id", ErrorKind::kConstraint);
  Error outer = Error::Wrap("database error", inner);
  EXPECT_EQ(outer.message(), "database error: UNIQUE constraint failed: activities.activity_id");
  EXPECT_TRUE(outer.Is(ErrorKind::kConstraint));
  EXPECT_FALSE(outer.Is(ErrorKind::kNotFound));
  ASSERT_NE(outer.Inner(), nullptr);
  EXPECT_EQ(outer.Inner()->message(), inner.message());

  // WrapRaw joins the two texts as they are, where Wrap puts a colon and a space between them.
  Error raw = Error::WrapRaw("Failed to initialize app:", Error("boom"));
  EXPECT_EQ(raw.message(), "Failed to initialize app:boom");
}

TEST(ResultTest, CarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("no", ErrorKind::kNotFound);
  EXPECT_THAT(bad, IsError("no"));
  EXPECT_THAT(bad, HasErrorKind(ErrorKind::kNotFound));
  Status s = OkStatus();
  EXPECT_TRUE(s.ok());
}

TEST(PathTest, CleanAndJoin) {
  // In a//b/./c/.. the empty element and the dot go, and .. takes c away, which leaves a/b. A ..
  // with nothing left to take away stays in a relative path (a/../.. gives ..) but is dropped at
  // the root.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"./data", "data"},
      {"/srv/fit/", "/srv/fit"},
      {"a//b/./c/..", "a/b"},
      {"../x", "../x"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"/", "/"},
      {"data/activities/42.fit", "data/activities/42.fit"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("./data", "garmin.db"), "data/garmin.db");
  EXPECT_EQ(JoinPath("/srv/fit/", "activities"), "/srv/fit/activities");
}

TEST(TimestampTest, WallClockInOwnZone) {
  // 2024-03-05 05:08:09.75 UTC, in a zone two hours east: 07:08:09.75 on the wall.
  int64_t secs = DaysFromCivil(2024, 3, 5) * 86400 + 5 * 3600 + 8 * 60 + 9;
  // The seconds stay in UTC; the third member is the zone's offset in seconds, which Wall() adds:
  // 05:08:09 plus 7200 s is 07:08:09.
  Timestamp t{secs, 750'000'000, 7200};
  CivilTime c = t.Wall();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 5);
  EXPECT_EQ(c.hour, 7);
  EXPECT_EQ(c.minute, 8);
  EXPECT_EQ(c.second, 9);
  // Dates far outside the range of system_clock still work.
  Timestamp old{DaysFromCivil(1, 1, 1) * 86400 - 1, 0, 0};
  // One second before 0001-01-01 is 23:59:59 on the last day of year 0. The count of seconds is
  // negative here, so the day has to be rounded down; rounding towards zero would give the wrong
  // day.
  EXPECT_EQ(old.Wall().year, 0);
  EXPECT_EQ(old.Wall().hour, 23);
  EXPECT_FALSE(IsValidDate(2024, 2, 30));
  EXPECT_TRUE(IsValidDate(2024, 2, 29));
  EXPECT_FALSE(IsValidDate(2023, 2, 29));
}

TEST(LoggerTest, OneLineEndAddedOnlyWhenMissing) {
  // The expected stamps are 1709622489 in UTC, so the zone is fixed before the logger writes and
  // the machine's own zone cannot shift them.
  testing::ScopedTimeZone tz("UTC");
  CaptureSink sink;
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::from_time_t(1709622489));
  Logger logger(sink, clock);
  logger.Print("Shutting down...");
  logger.Print("Found 3 activities\n");
  auto writes = sink.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "2024/03/05 07:08:09 Shutting down...\n");
  EXPECT_EQ(writes[1], "2024/03/05 07:08:09 Found 3 activities\n");
}

// The one well-formedness rule of the JSON writer, the listing decoder and the access log.
TEST(Utf8Test, SequenceLengthAndCodePoint) {
  // The code point is put together from the payload bits: E2 82 AC carries 2, 02 and 2C, and
  // 0x2000 + 0x80 + 0x2C is 0x20AC.
  struct Case {
    std::string_view bytes;
    size_t length;  // 0: not well-formed at its first byte
    uint32_t code_point;
  };
  const Case cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xC0\xAF", 0, 0},          // overlong "/"
      {"\xE0\x80\xAF", 0, 0},      // overlong, three bytes
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\xF5\x80\x80\x80", 0, 0},  // no such lead byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const size_t length = Utf8SequenceLength(c.bytes, 0);
    EXPECT_EQ(length, c.length);
    // A length of 0 leaves no sequence to decode, so Utf8CodePoint is called for well-formed bytes
    // only.
    if (length != 0) {
      EXPECT_EQ(Utf8CodePoint(c.bytes, 0, length), c.code_point);
    }
  }
}

TEST(AsciiTest, LowerTrimHexAndPercentEscape) {
  // Bytes above 0x7F pass unchanged: C3 89 is a capital letter in UTF-8 and stays one.
  EXPECT_EQ(ToAsciiLower("HTTPS://Ex\xC3\x89"), "https://ex\xC3\x89");
  EXPECT_EQ(TrimBlanks(" \tvalue \t"), "value");
  EXPECT_EQ(TrimAscii(" v \r\n", kOptionalWhiteSpace, " \t\r\n"), "v");
  EXPECT_EQ(TrimBlanks("\r\nv"), "\r\nv");
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('b'), 11);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  std::string out;
  for (unsigned char c : {0x00, 0x20, 0x7F, 0xFF}) AppendPercentEscape(out, c);
  EXPECT_EQ(out, "%00%20%7F%FF");
  EXPECT_TRUE(IsUriUnreserved('~'));
  EXPECT_FALSE(IsUriUnreserved('/'));
  EXPECT_EQ(TrimBlanksAndLineEnd(" \tv a\t\r\n"), "v a");
  EXPECT_EQ(TrimBlanksAndLineEnd("\r\nv"), "\r\nv");  // a line end is trimmed at the end only
}

TEST(AsciiTest, ClassesHoldAsciiOnly) {
  // Runs through all 256 byte values, which shows that the bytes from 0x80 up belong to none of
  // the classes.
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<unsigned char>(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(IsAsciiDigit(c), i >= '0' && i <= '9');
    EXPECT_EQ(IsAsciiUpper(c), i >= 'A' && i <= 'Z');
    EXPECT_EQ(IsAsciiLower(c), i >= 'a' && i <= 'z');
    EXPECT_EQ(IsAsciiAlpha(c), IsAsciiUpper(c) || IsAsciiLower(c));
    EXPECT_EQ(IsAsciiAlnum(c), IsAsciiAlpha(c) || IsAsciiDigit(c));
  }
}

TEST(DecimalTest, DigitsOnlyUpToTheirLimit) {
  // The maximum is inclusive and leading zeros are allowed. 18446744073709551616 is 2^64, which
  // would wrap to 0 and then pass as below the maximum, so overflow has to be noticed while the
  // digits are added up.
  struct Case {
    std::string_view text;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"007", 10, 7},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // wraps past 2^64
      {"99999999999999999999999", 100, std::nullopt},
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1.0", 10, std::nullopt},
      {"\xD9\xA1", 10, std::nullopt},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseDigits(c.text, c.max), c.want);
  }
}

TEST(DecimalTest, FixedWidthFields) {
  // The numbers after the text are start and width. A width of 0 gives 0 as long as the start is
  // not past the end: 4 works in a text of 4 characters, 5 does not. The 18 digits of the last
  // case stay below the signed 64-bit limit of about 9.2e18.
  EXPECT_EQ(ParseFixedDigits("2026-12-21", 0, 4), 2026);
  EXPECT_EQ(ParseFixedDigits("2026-12-21", 5, 2), 12);
  EXPECT_EQ(ParseFixedDigits("2026-12-21", 8, 2), 21);
  EXPECT_EQ(ParseFixedDigits("2026-12-21", 3, 2), std::nullopt);  // "6-"
  EXPECT_EQ(ParseFixedDigits("2026-12-21", 9, 2), std::nullopt);  // past the end
  EXPECT_EQ(ParseFixedDigits("2026", 5, 0), std::nullopt);        // starts past the end
  EXPECT_EQ(ParseFixedDigits("2026", 4, 0), 0);
  EXPECT_EQ(ParseFixedDigits("999999999999999999", 0, 18), 999999999999999999);
}

TEST(DecimalTest, SignedIntegersWithinSixtyFourBits) {
  // A number outside the range is clamped to the nearer limit, and malformed text gives 0.
  // INT64_MAX comes with both kOk and kOutOfRange, so the value means nothing until the outcome
  // has been looked at.
  struct Case {
    std::string_view text;
    DecimalInt::Outcome outcome;
    int64_t value;
  };
  const Case cases[] = {
      {"42", DecimalInt::kOk, 42},
      {"+42", DecimalInt::kOk, 42},
      {"-42", DecimalInt::kOk, -42},
      {"9223372036854775807", DecimalInt::kOk, INT64_MAX},
      {"-9223372036854775808", DecimalInt::kOk, INT64_MIN},
      {"9223372036854775808", DecimalInt::kOutOfRange, INT64_MAX},
      {"-9223372036854775809", DecimalInt::kOutOfRange, INT64_MIN},
      {"", DecimalInt::kMalformed, 0},
      {"-", DecimalInt::kMalformed, 0},
      {"1e3", DecimalInt::kMalformed, 0},
      {" 1", DecimalInt::kMalformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const DecimalInt got = ParseDecimalInt(c.text);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.value, c.value);
  }
}

}  // namespace
}  // namespace trevolo

namespace trevolo {
namespace {

// The project's version, then "+" and the git description when the tree is a git checkout.
TEST(VersionTest, ProjectVersionThenGitDescription) {
  const std::string version(BuildVersion());
  const std::string project = TREVOLO_PROJECT_VERSION;
  ASSERT_THAT(version, ::testing::StartsWith(project));
  // A longer text means there is a suffix, and it also makes the index of the plus sign valid.
  // Without a suffix the version is the project's alone.
  if (version.size() > project.size()) {
    EXPECT_EQ(version[project.size()], '+') << version;
    EXPECT_THAT(version, ::testing::MatchesRegex("[0-9.]+\\+[A-Za-z0-9._+-]+"));
  }
  EXPECT_EQ(VersionLine("trevolo-x"), "trevolo-x " + version + "\n");
}

}  // namespace
}  // namespace trevolo
