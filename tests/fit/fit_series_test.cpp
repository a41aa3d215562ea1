// Tests of ReadSeries and of the decoder's record mode, on files written by FitWriter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit/activity_series.h"
#include "fit/decoder.h"
#include "testing/fit_writer.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::ActivityFileSpec;
using testing::BuildActivityFile;
using ::testing::Each;
using testing::FitWriter;
using ::testing::HasSubstr;
using testing::IsError;
using ::testing::Optional;
using namespace testing::fit_base;

// Builds FIT files in memory and checks the series that ReadSeries makes of their records, then
// the decoder's record mode underneath it. Bytes only views the string, so the string has to live
// through the call that reads it. Some tests state the expected numbers outright; others decode
// the same file a second way and compare the two results. That second way covers byte order,
// records handed on against records kept, and the choice of points when a series is thinned.
std::span<const uint8_t> Bytes(const std::string& file) {
  return {reinterpret_cast<const uint8_t*>(file.data()), file.size()};
}

// A temporary string may be passed in, since it lives until the whole call expression has ended.
Result<ActivitySeries> Series(const std::string& file, size_t max_points = kMaxSeriesPoints) {
  return ReadSeries(Bytes(file), max_points);
}

// An activity file whose records carry only the given fields (local 1, global 20).
std::string RecordsFile(const std::vector<testing::FitFieldDef>& fields,
                        const std::vector<std::vector<testing::FitValue>>& records) {
  FitWriter w;
  // The decoder wants file_id as the first message, and its type 4 marks the file as an activity.
  w.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}});
  w.Data(0, {4, 1});
  // One definition serves all the records, so each row of values must follow the order of fields.
  w.Define(1, 20, fields);
  for (const auto& r : records) w.Data(1, r);
  // A closing session with a timestamp and a timer time of 100000 ms. It uses local type 5 and so
  // leaves the record definition at local 1 alone.
  w.Define(5, 18, {{253, 4, kUint32}, {8, 4, kUint32}});
  w.Data(5, {1000000100u, 100000u});
  return w.Finish();
}

TEST(FitSeries, ConvertsUnitsOfEveryField) {
  // timestamp, lat, lon, altitude, heart_rate, speed, power, enhanced_speed, enhanced_altitude
  const std::string file =
      RecordsFile({{253, 4, kUint32},
                   {0, 4, kSint32},
                   {1, 4, kSint32},
                   {2, 2, kUint16},
                   {3, 1, kUint8},
                   {6, 2, kUint16},
                   {7, 2, kUint16}},
                  {{1000000000u, int32_t{1073741824}, int32_t{-536870912}, uint16_t{3000},
                    uint8_t{150}, uint16_t{3250}, uint16_t{240}},
                   {1000000005u, int32_t{0x7FFFFFFF}, int32_t{0x7FFFFFFF}, uint16_t{0xFFFF},
                    uint8_t{0xFF}, uint16_t{0xFFFF}, uint16_t{0xFFFF}}});
  Result<ActivitySeries> s = Series(file);
  ASSERT_OK(s);
  ASSERT_EQ(s->size(), 2u);
  // Time is counted from the first record, so 1000000005 - 1000000000 gives 5 for the second.
  EXPECT_THAT(s->t.values[0], Optional(0.0));
  EXPECT_THAT(s->t.values[1], Optional(5.0));
  // 2^31 semicircles make 180 degrees, hence 1073741824 * 180 / 2^31 = 90.
  EXPECT_THAT(s->lat.values[0], Optional(90.0));        // 2^30 semicircles
  EXPECT_THAT(s->lon.values[0], Optional(-45.0));       // -2^29 semicircles
  EXPECT_THAT(s->altitude.values[0], Optional(100.0));  // 3000 / 5 - 500
  EXPECT_THAT(s->heart_rate.values[0], Optional(150.0));
  EXPECT_THAT(s->speed.values[0], Optional(3.25));  // mm/s
  EXPECT_THAT(s->power.values[0], Optional(240.0));
  // The second record holds every field at its invalid value: all missing.
  for (const auto* c : {&s->lat, &s->lon, &s->altitude, &s->heart_rate, &s->speed, &s->power}) {
    // A field counts as present once one record has a value for it; the gap in the other record is
    // a nullopt at its own index. The invalid mark of the signed positions is 0x7FFFFFFF, not all
    // one bits.
    EXPECT_TRUE(c->present);
    EXPECT_EQ(c->values[1], std::nullopt);
  }
}

// The one record carries both forms with different values. Had the short fields won, speed would
// be 1.0 and altitude 100.0 instead of 70.0 and 2000.0.
TEST(FitSeries, EnhancedFieldsWinOverTheShortOnes) {
  const std::string file = RecordsFile(
      {{253, 4, kUint32}, {2, 2, kUint16}, {6, 2, kUint16}, {73, 4, kUint32}, {78, 4, kUint32}},
      {{1000000000u, uint16_t{3000}, uint16_t{1000}, 70000u, 12500u}});
  Result<ActivitySeries> s = Series(file);
  ASSERT_OK(s);
  EXPECT_THAT(s->speed.values[0], Optional(70.0));       // 70000 mm/s, beyond 16 bits
  EXPECT_THAT(s->altitude.values[0], Optional(2000.0));  // 12500 / 5 - 500
}

TEST(FitSeries, FieldsNoRecordHasAreAbsent) {
  // An indoor ride: no positions, no heart rate, no altitude.
  const std::string file =
      RecordsFile({{253, 4, kUint32}, {7, 2, kUint16}},
                  {{1000000000u, uint16_t{200}}, {1000000001u, uint16_t{210}}});
  Result<ActivitySeries> s = Series(file);
  ASSERT_OK(s);
  EXPECT_TRUE(s->t.present);
  EXPECT_TRUE(s->power.present);
  for (const auto* c : {&s->lat, &s->lon, &s->altitude, &s->heart_rate, &s->speed}) {
    EXPECT_FALSE(c->present);
    // Each also holds for an empty list, so this line does not settle how long the list of an
    // absent field is.
    EXPECT_THAT(c->values, Each(std::nullopt));
  }
}

TEST(FitSeries, FileWithoutRecordsHasAnEmptySeries) {
  // Records are defined but none is written, which must give success with no points and not an
  // error.
  const std::string file = RecordsFile({{253, 4, kUint32}}, {});
  Result<ActivitySeries> s = Series(file);
  ASSERT_OK(s);
  EXPECT_EQ(s->size(), 0u);
}

TEST(FitSeries, FourHourFileIsThinnedEvenlyKeepingFirstAndLast) {
  ActivityFileSpec spec;
  // One record a second gives 14400 of them, with times 0 to 14399.
  spec.record_seconds = 4 * 3600;
  Result<ActivitySeries> s = Series(BuildActivityFile(spec));
  ASSERT_OK(s);
  ASSERT_EQ(s->size(), kMaxSeriesPoints);
  EXPECT_THAT(s->t.values.front(), Optional(0.0));
  EXPECT_THAT(s->t.values.back(), Optional(4.0 * 3600 - 1));
  // Evenly spaced: neighbouring points 7 or 8 seconds apart (14399 / 1999).
  for (size_t i = 1; i < s->size(); ++i) {
    // Whole-number division makes the steps uneven: point i is record i * 14399 / 1999, so points
    // 1 to 5 are records 7, 14, 21, 28 and 36.
    const double step = *s->t.values[i] - *s->t.values[i - 1];
    ASSERT_TRUE(step == 7 || step == 8) << "step " << step << " at point " << i;
  }
}

TEST(FitSeries, SmallBoundsAndShortFilesAreKeptWhole) {
  ActivityFileSpec spec;
  spec.record_seconds = 10;
  const std::string file = BuildActivityFile(spec);
  // A bound equal to the number of records must not drop any.
  Result<ActivitySeries> whole = Series(file, 10);
  ASSERT_OK(whole);
  EXPECT_EQ(whole->size(), 10u);
  // The smallest bound used here leaves just the two ends, seconds 0 and 9.
  Result<ActivitySeries> two = Series(file, 2);
  ASSERT_OK(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_THAT(two->t.values[1], Optional(9.0));
}

TEST(FitSeries, CompressedTimestampsCountFromTheLastFullOne) {
  ActivityFileSpec spec;
  spec.record_seconds = 100;  // crosses several 32-second rollovers of the 5-bit offset
  spec.compressed_timestamps = true;
  Result<ActivitySeries> s = Series(BuildActivityFile(spec));
  ASSERT_OK(s);
  ASSERT_EQ(s->size(), 100u);
  // Five bits repeat every 32 seconds, so second 32 has the same offset as second 0. Unless the
  // reader carries the rollover forward, the time would fall back instead of reaching 32.
  for (size_t i = 0; i < s->size(); ++i) {
    ASSERT_THAT(s->t.values[i], Optional(static_cast<double>(i))) << "record " << i;
  }
}

TEST(FitSeries, BigEndianAndDeveloperFieldsReadTheSame) {
  ActivityFileSpec plain;
  plain.record_seconds = 30;
  ActivityFileSpec other = plain;
  // Both settings change only how the bytes are laid out, so the values read must be equal, gaps
  // included.
  other.big_endian = true;
  other.developer_fields = true;
  Result<ActivitySeries> a = Series(BuildActivityFile(plain));
  Result<ActivitySeries> b = Series(BuildActivityFile(other));
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->lat.values, b->lat.values);
  EXPECT_EQ(a->speed.values, b->speed.values);
  EXPECT_EQ(a->power.values, b->power.values);
}

TEST(FitSeries, DefectiveFileFailsWithTheDecodersError) {
  ActivityFileSpec spec;
  std::string file = BuildActivityFile(spec);
  // One flipped bit changes the checksum. The exact text expected below also needs the flip to
  // fall where the message structure stays readable; in a definition the decoder could stop
  // earlier with another error.
  file[file.size() / 2] ^= 0x01;
  EXPECT_THAT(Series(file),
              IsError("failed to decode FIT file: integrity error: file checksum failed"));
  EXPECT_THAT(Series(""), IsError(HasSubstr("failed to decode FIT file: error decoding header")));
}

// The record mode changes what is handed on, never what is accepted.
TEST(FitDecoderRecordMode, RefusesAndAcceptsExactlyLikeTheSummaryMode) {
  ActivityFileSpec spec;
  spec.record_seconds = 40;
  spec.compressed_timestamps = true;
  const std::string good = BuildActivityFile(spec);
  // The cuts fall inside the 14-byte header and inside the two checksum bytes at the end.
  std::vector<std::string> files = {good, "", good.substr(0, 13), good.substr(0, good.size() - 1)};
  // Byte 20 lies in the first definition, right behind the header, and size - 3 is the last byte
  // before the file checksum.
  for (size_t at : {size_t{20}, good.size() / 3, good.size() - 3}) {
    std::string bad = good;
    bad[at] ^= 0x40;
    files.push_back(bad);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    Result<fit::FitFile> summary = fit::Decode(Bytes(files[i]));
    Result<fit::FitFile> records = fit::Decode(Bytes(files[i]), {.records = true});
    // Must agree before either result is opened; two refusals then need equal messages and have
    // nothing more to compare.
    ASSERT_EQ(summary.ok(), records.ok()) << "file " << i;
    if (!summary.ok()) {
      EXPECT_EQ(summary.error().message(), records.error().message()) << "file " << i;
      continue;
    }
    // Without the option the list stays empty even for a file that has records, while the sessions
    // come out the same in both modes.
    EXPECT_TRUE(summary->records.empty()) << "file " << i;
    EXPECT_EQ(records->records.size(), 40u) << "file " << i;
    ASSERT_EQ(summary->sessions.size(), records->sessions.size());
    EXPECT_EQ(summary->sessions[0].total_distance, records->sessions[0].total_distance);
  }
}

// Handed on one by one, the records are the same as those kept, and none is kept.
TEST(FitDecoderRecordMode, HandsRecordsOnInsteadOfKeepingThem) {
  ActivityFileSpec spec;
  spec.record_seconds = 100;
  spec.compressed_timestamps = true;
  const std::string file = BuildActivityFile(spec);
  Result<fit::FitFile> kept = fit::Decode(Bytes(file), {.records = true});
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  std::vector<fit::RecordMessage> handed;
  // The callback copies each message, so the list does not depend on how long the decoder keeps
  // its own.
  Result<fit::FitFile> passed = fit::Decode(
      Bytes(file),
      {.records = true, .on_record = [&](const fit::RecordMessage& r) { handed.push_back(r); }});
  ASSERT_TRUE(passed.ok()) << passed.error().message();
  // Setting on_record replaces keeping: the returned list is empty although records is true.
  EXPECT_TRUE(passed->records.empty());
  ASSERT_EQ(handed.size(), kept->records.size());
  // Comparing index by index checks the order of the calls as well as their content.
  for (size_t i = 0; i < handed.size(); ++i) {
    EXPECT_EQ(handed[i].timestamp, kept->records[i].timestamp) << i;
    EXPECT_EQ(handed[i].position_lat, kept->records[i].position_lat) << i;
    EXPECT_EQ(handed[i].heart_rate, kept->records[i].heart_rate) << i;
    EXPECT_EQ(handed[i].enhanced_speed, kept->records[i].enhanced_speed) << i;
  }
}

// Thinning in the second pass picks the same records as indexing the kept list would: the
// first, the last and evenly spaced ones between, for counts on either side of the bound.
TEST(FitSeries, ThinnedPointsAreTheEvenlySpacedRecords) {
  for (const int seconds : {2, 3, 10, 11, 97}) {
    ActivityFileSpec spec;
    spec.record_seconds = seconds;
    const std::string file = BuildActivityFile(spec);
    Result<fit::FitFile> kept = fit::Decode(Bytes(file), {.records = true});
    ASSERT_TRUE(kept.ok());
    const size_t n = kept->records.size();
    // The last two bounds equal and exceed the number of records, the cases in which nothing may
    // be dropped.
    for (const size_t max_points : {size_t{2}, size_t{3}, size_t{10}, n, n + 5}) {
      Result<ActivitySeries> s = Series(file, max_points);
      ASSERT_TRUE(s.ok()) << s.error().message();
      const size_t points = std::min(n, max_points);
      ASSERT_EQ(s->size(), points) << seconds << " " << max_points;
      for (size_t i = 0; i < points; ++i) {
        // With 11 records and 10 points, i * 10 / 9 gives 0 to 8 and then 10, so record 9 is left
        // out. The divisor cannot be zero, as both the record count and the bound are at least 2.
        const size_t index = points == n ? i : i * (n - 1) / (points - 1);
        EXPECT_EQ(s->t.values[i], std::optional<double>(kept->records[index].timestamp -
                                                        kept->records[0].timestamp))
            << seconds << " " << max_points << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace trevolo
