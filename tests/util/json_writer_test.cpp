/*
 * Checks the exact text that the JSON writer produces, first through the free append functions for
 * doubles, integers, strings and times, then through the JsonWriter builder. Most value tests run
 * a table of inputs and expected texts, with small helpers turning an append into a returned
 * string. Refused values are tested apart, because there the output must also stay as it was. The
 * append functions for doubles and times report a failure at once, whereas the builder's calls are
 * made unchecked and the error comes out of Finish.
 */
#include "util/json_writer.h"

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
using trevolo::testing::WallTimeAt;

// Folds a failure into the returned text, so that a table row that fails unexpectedly shows its
// error message in the comparison. No expected text starts with "error: ", so a failure cannot
// pass for a match.
std::string Double(double v) {
  std::string out;
  Status s = AppendJsonDouble(out, v);
  return s.ok() ? out : "error: " + s.error().message();
}

// There is no error branch here: malformed bytes are expected to come out as replacement escapes,
// not as a failure.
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
  // The rows sit on both sides of each change of form. Plain digits run from 0.000001 up to just
  // below 1e21; 1e-7 and 1e21 already take an exponent, which has a plus sign when positive and no
  // padding zeros. Negative zero keeps its sign, and 1.0 / 3 stops at the sixteen digits that are
  // enough to read the same double back.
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
    // Starting with text in the buffer shows up both a stray append and a wrongful clear; an empty
    // buffer would hide the clear.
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
  // The minimum has no positive counterpart in int64_t, so its digits cannot be had by simply
  // negating the value first.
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
    // A std::string and not a char pointer, because one input begins with a NUL byte and needs its
    // length of 5 given explicitly.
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
  // The wall reading passed to WallTimeAt is in the given zone, whose offset is in seconds east of
  // UTC: -(5 * 3600 + 30 * 60) is -19800 and prints as -05:30, while offset 0 prints as Z.
  // Fractions lose their trailing zeros, so 750'000'000 ns becomes .75 and 0 leaves no point at
  // all.
  const Case cases[] = {
      {Timestamp{0, 0, 0}, R"("1970-01-01T00:00:00Z")"},
      {Timestamp{1709622489, 0, 0}, R"("2024-03-05T07:08:09Z")"},
      {WallTimeAt(2024, 3, 5, 7, 8, 9, 750'000'000), R"("2024-03-05T07:08:09.75Z")"},
      {WallTimeAt(2024, 3, 5, 7, 8, 9, 1), R"("2024-03-05T07:08:09.000000001Z")"},
      {WallTimeAt(2024, 3, 5, 7, 8, 9, 123'456'789), R"("2024-03-05T07:08:09.123456789Z")"},
      {WallTimeAt(2024, 3, 5, 7, 8, 9, 500'000'000, 7200), R"("2024-03-05T07:08:09.5+02:00")"},
      {WallTimeAt(2024, 2, 29, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)),
       R"("2024-02-29T23:59:59-05:30")"},
      {WallTimeAt(2024, 12, 31, 1, 2, 3, 0, 5 * 3600 + 45 * 60), R"("2024-12-31T01:02:03+05:45")"},
      {WallTimeAt(2024, 1, 1, 0, 0, 0, 0, 23 * 3600 + 59 * 60), R"("2024-01-01T00:00:00+23:59")"},
      {WallTimeAt(0, 1, 1, 0, 0, 0), R"("0000-01-01T00:00:00Z")"},
      {WallTimeAt(9999, 12, 31, 23, 59, 59, 999'999'999), R"("9999-12-31T23:59:59.999999999Z")"},
      // The year counts in the point's own zone.
      {WallTimeAt(9999, 12, 31, 23, 30, 0, 0, -3600), R"("9999-12-31T23:30:00-01:00")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Time(c.time), c.want);
  }
}

TEST(JsonWriterTest, TimesThatCannotBeWritten) {
  // Taking unix_seconds from a UTC reading and pairing it with another offset keeps the instant
  // and moves only the local year. In the last two rows the instant is ordinary and the offset
  // alone is refused: a full day is too much either way, though +23:59 is accepted above.
  const Timestamp cases[] = {
      WallTimeAt(10000, 1, 1, 0, 0, 0),
      WallTimeAt(-1, 12, 31, 23, 59, 59),
      // 9999-12-31T23:30Z is 10000-01-01 in a zone one hour east.
      Timestamp{WallTimeAt(9999, 12, 31, 23, 30, 0).unix_seconds, 0, 3600},
      // 0000-01-01T00:30Z is the year -1 one hour west.
      Timestamp{WallTimeAt(0, 1, 1, 0, 30, 0).unix_seconds, 0, -3600},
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

// The calls never mention commas or colons, so the builder has to derive them from what was
// written before at the same nesting level.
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
  // The object just closed counts as an element of the outer array, so a comma must precede this
  // empty array, yet none may appear inside it.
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
  // Finish is called on an rvalue, so w is spent here and must not be used afterwards.
  Result<std::string> text = std::move(w).Finish();
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"a":[1,2.5,{"b":null},[]],"c\u003c":true,"d":false,"e":{},"f":"x"})");
}

TEST(JsonWriterTest, BuilderReturnsTheFirstError) {
  JsonWriter w;
  w.BeginArray();
  w.Double(1);
  // Two calls fail in this test, this one on the year and the next on NaN. The expected message
  // belongs to the year, so a later error must not replace the first, and calls made after a
  // failure, EndArray included, must still be allowed.
  w.Time(WallTimeAt(10000, 1, 1, 0, 0, 0));
  w.Double(std::nan(""));
  w.EndArray();
  EXPECT_THAT(std::move(w).Finish(), IsError(HasSubstr("year outside of range [0,9999]")));
}

}  // namespace
}  // namespace trevolo
