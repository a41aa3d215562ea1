/*
 * Checks how DecodeListing turns the JSON of an activity listing into GarminActivity records, and
 * how ToValidUtf8 repairs broken text. Most of it is a table: Cases() pairs a body with whether it
 * must decode and with a check on the resulting list, and a single loop runs them all. The
 * accepted bodies show what is tolerated, such as unknown members, names in another case and text
 * after the first value. The refused ones show that a single value of the wrong type fails the
 * whole listing. Separate tests cover the error texts and the nesting limit.
 */
#include "garmin/listing_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;

using List = std::vector<GarminActivity>;

// One row of the table. check is called only for a body that is expected to decode and did;
// refused bodies leave it null, as their error kind is all there is to look at.
struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  std::function<void(const std::vector<GarminActivity>&)> check = nullptr;
};

void Count(const std::vector<GarminActivity>& list, size_t n) { ASSERT_EQ(list.size(), n); }

std::vector<DecodeCase> Cases() {
  // Opens the envelope and the list, so each case that uses it has to close both with "]}". The
  // "cut short" case leaves them open on purpose.
  const std::string q = "{\"activityList\":[";
  return {
      // Empty listings.
      {"empty array", R"({"activityList": []})", true, [](const List& l) { Count(l, 0); }},
      {"empty object", "{}", true, [](const List& l) { Count(l, 0); }},
      {"top-level null", "null", true, [](const List& l) { Count(l, 0); }},
      {"null then junk", " null,,junk", true, [](const List& l) { Count(l, 0); }},
      {"list null", R"({"activityList": null})", true, [](const List& l) { Count(l, 0); }},
      // Only the first value is read.
      {"trailing junk", q + R"({"activityId":1}]} not json)", true,
       [](const List& l) { Count(l, 1); }},
      {"second value", q + R"({"activityId":1}]} {"activityList":5})", true,
       [](const List& l) { Count(l, 1); }},
      {"null element", q + "null, {\"activityId\": 2}]}", true,
       [](const List& l) {
         // A null element still yields a record, with its fields at their defaults, so positions
         // in the list match those in the body.
         Count(l, 2);
         EXPECT_EQ(l[0].ActivityID, 0);
         EXPECT_FALSE(l[0].ActivityType.has_value());
         EXPECT_EQ(l[1].ActivityID, 2);
       }},
      {"all fields", q + R"({"activityId": 123, "activityName": "Morning Run",
          "startTimeLocal": "2024-01-15 07:30:00", "activityType": {"typeKey": "running"},
          "distance": 5000.5, "duration": 1800, "maxHR": 150, "avgHR": -3, "avgPower": 210.25,
          "calories": 9223372036854775807, "startLatitude": 52.5, "startLongitude": -13.4,
          "steps": -9223372036854775808, "elevationGain": 1.5e2, "elevationLoss": 0.5,
          "avgTemperature": -2, "minTemperature": 1E-3, "maxTemperature": 30}]})",
       true,
       [](const List& l) {
         Count(l, 1);
         const GarminActivity& a = l[0];
         EXPECT_EQ(a.ActivityID, 123);
         EXPECT_EQ(a.ActivityName, "Morning Run");
         EXPECT_EQ(a.StartTimeLocal, "2024-01-15 07:30:00");
         ASSERT_TRUE(a.ActivityType.has_value());
         EXPECT_EQ((*a.ActivityType)["typeKey"], "running");
         EXPECT_DOUBLE_EQ(a.Distance, 5000.5);
         EXPECT_DOUBLE_EQ(a.Duration, 1800);
         EXPECT_EQ(a.MaxHR, 150);
         EXPECT_EQ(a.AvgHR, -3);
         EXPECT_DOUBLE_EQ(a.AvgPower, 210.25);
         // The largest int64 would be rounded on a detour through double, so this fails if
         // integers are not read as integers. Steps does the same for the lowest value.
         EXPECT_EQ(a.Calories, INT64_MAX);
         EXPECT_DOUBLE_EQ(a.StartLatitude, 52.5);
         EXPECT_DOUBLE_EQ(a.StartLongitude, -13.4);
         EXPECT_EQ(a.Steps, INT64_MIN);
         // Exponents are fine for a double, 1.5e2 being 150; for the integer members the same
         // notation is refused further down.
         EXPECT_DOUBLE_EQ(a.ElevationGain, 150);
         EXPECT_DOUBLE_EQ(a.ElevationLoss, 0.5);
         EXPECT_DOUBLE_EQ(a.AvgTemperature, -2);
         EXPECT_DOUBLE_EQ(a.MinTemperature, 0.001);
         EXPECT_DOUBLE_EQ(a.MaxTemperature, 30);
       }},
      {"names regardless of case",
       R"({"ACTIVITYLIST":[{"ActivityID": 7, "activityname": "x",
          "MAXhr": 1, "Step)"
       "\xC5\xBF"
       R"(": 2}]})",
       true,
       [](const List& l) {
         Count(l, 1);
         EXPECT_EQ(l[0].ActivityID, 7);
         EXPECT_EQ(l[0].ActivityName, "x");
         EXPECT_EQ(l[0].MaxHR, 1);
         // This key ends in the bytes C5 BF, which are U+017F, the long s. It folds to a plain s,
         // so matching names regardless of case reaches beyond ASCII.
         EXPECT_EQ(l[0].Steps, 2);
       }},
      {"unknown members ignored",
       R"({"x": {"activityList": 5}, "activityList": [{"activityIds": "no",
          "deep": {"a": [1, "b", {"c": null}], "d": true}, "activityId": 3}], "y": [[], {}]})",
       true,
       [](const List& l) {
         // The activityList inside x is not taken for the real one, and activityIds does not match
         // activityId. Either mix-up would fail the listing, as the values there have the wrong
         // type.
         Count(l, 1);
         EXPECT_EQ(l[0].ActivityID, 3);
       }},
      {"null members leave fields empty", q + R"({"activityId": null, "activityName": null,
          "distance": null, "activityType": null}]})",
       true,
       [](const List& l) {
         // null has the same effect as leaving the member out, whatever type the field has.
         Count(l, 1);
         EXPECT_EQ(l[0].ActivityID, 0);
         EXPECT_EQ(l[0].ActivityName, "");
         EXPECT_EQ(l[0].Distance, 0);
         EXPECT_FALSE(l[0].ActivityType.has_value());
       }},
      {"empty activity type", q + R"({"activityType": {}}]})", true,
       [](const List& l) {
         Count(l, 1);
         // Unlike null, an empty object sets the optional, so callers can tell "no type" from "a
         // type without members".
         ASSERT_TRUE(l[0].ActivityType.has_value());
         EXPECT_TRUE(l[0].ActivityType->is_object());
         EXPECT_TRUE(l[0].ActivityType->empty());
       }},
      {"activity type keeps JSON values, numbers as doubles",
       q + R"({"activityType": {"typeKey": "cycling", "typeId": 2, "big": 18446744073709551615,
          "parent": {"ok": true, "list": [1, null, "s", {"n": -1}]}, "none": null}}]})",
       true,
       [](const List& l) {
         Count(l, 1);
         // Every number in the activity type becomes a double, at any depth. nlohmann::json would
         // by default keep 2 and 18446744073709551615 as integers, so the float checks fail if its
         // own parsing is used unchanged.
         const auto& t = *l[0].ActivityType;
         EXPECT_EQ(t["typeKey"], "cycling");
         EXPECT_TRUE(t["typeId"].is_number_float());
         EXPECT_DOUBLE_EQ(t["typeId"].get<double>(), 2.0);
         EXPECT_TRUE(t["big"].is_number_float());
         EXPECT_EQ(t["parent"]["ok"], true);
         EXPECT_TRUE(t["parent"]["list"][0].is_number_float());
         EXPECT_TRUE(t["parent"]["list"][1].is_null());
         EXPECT_EQ(t["parent"]["list"][2], "s");
         EXPECT_DOUBLE_EQ(t["parent"]["list"][3]["n"].get<double>(), -1.0);
         EXPECT_TRUE(t.contains("none") && t["none"].is_null());
       }},
      {"invalid UTF-8 becomes U+FFFD",
       q +
           "{\"activityName\": \"a\xff"
           "b\xe2\x82\"," +
           "\"startTimeLocal\": \"\xed\xa0\x80|\xc0\xaf|\xf4\x90\x80\x80\"}]}",
       true,
       [](const List& l) {
         Count(l, 1);
         // Each bad byte becomes one U+FFFD: one for FF and two for the unfinished E2 82. The
         // literals are split before the b because a hex escape would otherwise take it as another
         // digit.
         EXPECT_EQ(l[0].ActivityName,
                   "a\xEF\xBF\xBD"
                   "b\xEF\xBF\xBD\xEF\xBF\xBD");
         const std::string r = "\xEF\xBF\xBD";
         // ED A0 80 encodes a surrogate and gives three marks, C0 AF is an overlong form and gives
         // two, F4 90 80 80 lies above U+10FFFF and gives four.
         EXPECT_EQ(l[0].StartTimeLocal, r + r + r + "|" + r + r + "|" + r + r + r + r);
       }},
      {"escapes and surrogates", q + R"({"activityName": "\u00e9\ud83d\ude00\ud800x\udc00\"\\",
          "startTimeLocal": "\ud800\u0041"}]})",
       true,
       [](const List& l) {
         Count(l, 1);
         // The pair d83d de00 joins into one character of four bytes. The lone halves d800 and
         // dc00 become one U+FFFD each, not one per byte as with raw bad bytes.
         EXPECT_EQ(l[0].ActivityName, "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx\xEF\xBF\xBD\"\\");
         // The d800 is followed by an escape that is not its second half, so it alone is replaced
         // and the A after it is kept.
         EXPECT_EQ(l[0].StartTimeLocal,
                   "\xEF\xBF\xBD"
                   "A");
       }},
      {"huge numbers in ignored members",
       R"({"x": 1e400, "activityList": [{"y": -1E+999, "z": [2e308, {"w": 1e400}],
          "activityId": 5, "distance": 1e-400}], "v": 1e400})",
       true,
       [](const List& l) {
         Count(l, 1);
         EXPECT_EQ(l[0].ActivityID, 5);
         // Too small a number, 1e-400, rounds to 0 and is accepted, while 1e400 in the same field
         // is refused below. In members that are ignored even 1e400 does no harm.
         EXPECT_EQ(l[0].Distance, 0);
       }},
      {"valid multi-byte text kept",
       q + "{\"activityName\": \"Lauf am S\xC3\xBC"
           "dhang \xE2\x82\xAC\"}]}",
       true,
       [](const List& l) {
         // at() throws on an empty list, which covers the missing size check.
         EXPECT_EQ(l.at(0).ActivityName,
                   "Lauf am S\xC3\xBC"
                   "dhang \xE2\x82\xAC");
       }},

      // Syntax errors and wrong top-level values.
      {"empty body", "", false},
      {"white space only", " \n\t ", false},
      {"cut short", q + R"({"activityId": 1)", false},
      {"syntax error", q + R"({"activityId": 1,}]})", false},
      {"error after a good record", q + R"({"activityId": 1}, {"activityId" 2}]})", false},
      {"bare array", "[]", false},
      {"bare string", "\"x\"", false},
      {"bare number", "5", false},
      {"bare boolean", "true", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"invalid byte outside strings", "{\xff}", false},
      // Type mismatches fail the whole listing.
      {"list is an object", R"({"activityList": {}})", false},
      {"list is a string", R"({"activityList": "x"})", false},
      {"element is a number", q + "5]}", false},
      {"element is an array", q + "[]]}", false},
      {"integer with fraction", q + R"({"maxHR": 150.0}]})", false},
      {"integer with exponent", q + R"({"maxHR": 1.5e2}]})", false},
      {"integer with plain exponent", q + R"({"maxHR": 150e0}]})", false},
      {"integer above int64", q + R"({"activityId": 9223372036854775808}]})", false},
      {"integer below int64", q + R"({"activityId": -9223372036854775809}]})", false},
      {"integer far beyond uint64", q + R"({"steps": 123456789012345678901234567890}]})", false},
      {"id as string", q + R"({"activityId": "42"}]})", false},
      {"id as boolean", q + R"({"activityId": true}]})", false},
      {"text as number", q + R"({"activityName": 5}]})", false},
      {"text as object", q + R"({"startTimeLocal": {}}]})", false},
      {"double as string", q + R"({"distance": "1.0"}]})", false},
      {"double as boolean", q + R"({"distance": false}]})", false},
      {"double out of range", q + R"({"distance": 1e400}]})", false},
      {"integer far beyond double", q + R"({"activityId": 1e400}]})", false},
      {"double far beyond range after ignored ones", R"({"x": 1e400, "activityList": [{"y": 1e999,
          "maxTemperature": -1e400}]})",
       false},
      {"huge number in activity type", q + R"({"activityType": {"typeId": 1e400}}]})", false},
      {"huge number as text", q + R"({"activityName": 1e400}]})", false},
      {"huge number as element", q + "1e400]}", false},
      {"type as string", q + R"({"activityType": "running"}]})", false},
      {"type as array", q + R"({"activityType": []}]})", false},
      {"mismatch after good records", q + R"({"activityId": 1}, {"activityId": 2},
          {"activityId": 3, "avgHR": "high"}]})",
       false},
  };
}

TEST(DecodeListing, Table) {
  for (const DecodeCase& c : Cases()) {
    // Names the case in every failure message, including those raised inside its check.
    SCOPED_TRACE(c.name);
    auto r = DecodeListing(c.body);
    if (c.ok) {
      // Fatal, because after an error there is no list to pass to check. The remaining cases are
      // then not run.
      ASSERT_TRUE(r.ok()) << r.error().message();
      if (c.check) c.check(r->ActivityList);
    } else {
      // Syntax errors and type mismatches share one kind; only the message tells them apart.
      EXPECT_THAT(r, HasErrorKind(ErrorKind::kDecode));
    }
  }
}

TEST(DecodeListing, ErrorTextsSayWhatWentWrong) {
  auto fraction = DecodeListing(R"({"activityList":[{"maxHR": 150.0}]})");
  ASSERT_FALSE(fraction.ok());
  EXPECT_THAT(fraction.error().message(), HasSubstr("maxHR"));
  // The number is quoted as it was written, so 150.0 shows the reader the fraction that made it
  // unfit for an integer.
  EXPECT_THAT(fraction.error().message(), HasSubstr("150.0"));
  auto syntax = DecodeListing("{\"activityList\": [");
  ASSERT_FALSE(syntax.ok());
  EXPECT_THAT(syntax.error().message(), HasSubstr("parse error"));
  // Valid JSON of the wrong shape, so the message speaks of the missing object and not of a parse
  // error.
  auto top = DecodeListing("[]");
  ASSERT_FALSE(top.ok());
  EXPECT_THAT(top.error().message(), HasSubstr("must be an object"));
}

TEST(DecodeListing, NestingIsBoundedWhereverItIs) {
  // 200 000 levels used to be built into the activity type and copied on: a stack overflow.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* where;
    std::string body;
  };
  // The same brackets are placed where their value would be kept, in a member of a record that is
  // ignored, and outside the list altogether. All three bodies are valid JSON, so depth is the
  // only reason to refuse them.
  const Case cases[] = {
      {"in activityType",
       R"({"activityList":[{"activityId":1,"activityType":{"typeKey":)" + deep + "}}]}"},
      {"in an ignored member", R"({"activityList":[{"activityId":1,"other":)" + deep + "}]}"},
      {"in the envelope", R"({"other":)" + deep + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_THAT(DecodeListing(c.body),
                IsError("cannot decode activity listing: nesting deeper than 64 levels"));
  }
  // 64 levels in all still decode.
  const std::string nested = std::string(60, '[') + std::string(60, ']');
  // The envelope, the list, the record and the activity type make four levels, and the 60 arrays
  // bring the total to exactly 64.
  auto ok =
      DecodeListing(R"({"activityList":[{"activityId":1,"activityType":{"x":)" + nested + "}}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->ActivityList.at(0).ActivityID, 1);
}

// The rule from the table, tried on its own: whole sequences pass unchanged, a stray 80 becomes
// one U+FFFD, and the cut-off E2 82 becomes two, one for each byte.
TEST(ToValidUtf8, ReplacesEachBadByte) {
  EXPECT_EQ(ToValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(ToValidUtf8("\x80"), "\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace trevolo
