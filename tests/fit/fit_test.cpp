// Tests of the FIT decoder and of Parser::ParseData, on files written by FitWriter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fit/crc.h"
#include "fit/decoder.h"
#include "fit/parser.h"
#include "fit/profile.h"
#include "testing/fit_writer.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::ActivityFileSpec;
using testing::BuildActivityFile;
using testing::FitHeaderOptions;
using testing::FitSessionValues;
using testing::FitWriter;
using testing::HasErrorKind;
using ::testing::HasSubstr;
using testing::IsError;
using ::testing::StartsWith;
using namespace testing::fit_base;

// Builds FIT files in memory, many of them wrong in one chosen way, and checks what the decoding
// code makes of them. Most tests go through Parse or Decoded, which run the whole path from
// header, records and checksum to the summary of the first session; others call fit::Decode,
// fit::DecodeHead, the CRC functions or the profile lookups directly. Error texts are compared to
// the word or by prefix, because the prefix tells which stage refused the file: "failed to decode
// FIT file" comes from decoding, "failed to get activity from FIT" and "no sessions found" from
// the steps after it. The tests share no mutable state and can run in any order.
constexpr int64_t kFitEpoch = 631065600;  // 1989-12-31 00:00:00 UTC in Unix seconds

// Views the string's bytes without copying them, so the string has to outlive the call. The length
// is passed explicitly, which keeps zero bytes inside a file from ending it early.
Result<ActivityMetrics> Parse(const std::string& file) {
  return Parser().ParseData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
}

// Folds success and failure into one string, so a single comparison covers both. A result of "no
// sessions found in FIT file" also proves that decoding itself succeeded, since that text lacks
// the decoder's prefix; several tests below rely on this.
std::string Decoded(const std::string& file) {
  Result<ActivityMetrics> r = Parse(file);
  return r.ok() ? "ok" : r.error().message();
}

// file_id (type) at local 0 followed by whatever the caller adds.
FitWriter FileIdWriter(uint8_t type = 4) {
  FitWriter w;
  // This definition takes 12 bytes (6 fixed and 3 for each of two fields) and the data message
  // after it 4 (a header byte, one byte for the enum, two for the uint16). Tests that compute byte
  // offsets depend on these sizes. Local type 0 stays bound to file_id, so callers use other local
  // numbers for their own messages.
  w.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}});
  w.Data(0, {type, 1});
  return w;
}

// A session with only the given fields (local 5).
void AddSession(FitWriter& w, std::vector<testing::FitFieldDef> fields,
                std::vector<testing::FitValue> values, bool big_endian = false) {
  // Global message 18 is the session. The values must come in the order of the fields, because a
  // data message carries no field numbers of its own and is read purely by its definition.
  w.Define(5, 18, std::move(fields), big_endian);
  w.Data(5, values);
}

// ---- CRC -------------------------------------------------------------------------------------

TEST(FitCrc, ByteTableMatchesProtocolNibbleTable) {
  // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(4099);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  // The lengths sit on and beside multiples of 16 and include the empty input, so that an
  // implementation working in blocks is also tested on its leftovers; 4099 is 256 blocks of 16
  // plus 3 bytes.
  for (std::size_t len : {0u, 1u, 2u, 13u, 15u, 16u, 17u, 31u, 33u, 4099u}) {
    std::span<const uint8_t> part(bytes.data(), len);
    EXPECT_EQ(fit::Crc16(0, part), fit::Crc16Nibbles(0, part)) << len;
    // A nonzero start value checks that a CRC can be continued from an earlier part, which a start
    // of 0 alone would not show.
    EXPECT_EQ(fit::Crc16(0x1234, part), fit::Crc16Nibbles(0x1234, part)) << len;
  }
  // Comparing two implementations would miss an error common to both, so a published check value
  // pins the result. The writer's own FitCrc is held to it as well, since otherwise the files it
  // builds could agree with a wrong decoder.
  const std::string check = "123456789";
  const std::span<const uint8_t> check_bytes(reinterpret_cast<const uint8_t*>(check.data()),
                                             check.size());
  EXPECT_EQ(fit::Crc16(0, check_bytes), 0xBB3D);  // CRC-16/ARC check value
  EXPECT_EQ(testing::FitCrc(check), 0xBB3D);
}

// ---- Summary of the first session ------------------------------------------------------------

TEST(ParseData, RealisticActivityGivesFirstSessionFigures) {
  // The file holds 600 seconds of records, yet the expected duration is 3600000 ms. The figures
  // must therefore come from the session message and not from counting or summing records or laps.
  ActivityFileSpec spec;
  spec.record_seconds = 600;
  spec.lap_seconds = 120;
  Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
  ASSERT_OK(r);
  EXPECT_EQ(r->StartTime, (Timestamp{kFitEpoch + 1000000000, 0, 0}));
  EXPECT_EQ(r->Duration, std::chrono::milliseconds(3600000));
  EXPECT_EQ(r->Distance, 1000000);
  EXPECT_EQ(r->MaxHeartRate, 175);
  EXPECT_EQ(r->AvgHeartRate, 140);
  EXPECT_EQ(r->AvgPower, 210);
  EXPECT_EQ(r->Calories, 700);
  EXPECT_EQ(r->ElevationGain, 320);
  EXPECT_EQ(r->ElevationLoss, 310);
  // These members are expected to stay zero or empty even when the session is fully filled in.
  EXPECT_EQ(r->Steps, 0);
  EXPECT_EQ(r->ActivityType, "");
  EXPECT_EQ(r->MinTemperature, 0);
  EXPECT_EQ(r->MaxTemperature, 0);
  EXPECT_EQ(r->AvgTemperature, 0);
}

// The two sessions differ in both checked fields, so taking the last one (222) or adding them up
// (333) would fail as clearly as mixing fields from both.
TEST(ParseData, FirstOfTwoSessionsWins) {
  ActivityFileSpec spec;
  FitSessionValues first, second;
  first.total_distance = 111;
  first.avg_power = 99;
  second.total_distance = 222;
  second.avg_power = 300;
  spec.sessions = {first, second};
  Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
  ASSERT_OK(r);
  EXPECT_EQ(r->Distance, 111);
  EXPECT_EQ(r->AvgPower, 99);
}

// The stored integer is taken as milliseconds and distance keeps its raw number: 3600500 becomes
// one hour and 500 ms, and 150 stays 150 with no scaling to another unit.
TEST(ParseData, RawIntegersWithoutConversion) {
  ActivityFileSpec spec;
  FitSessionValues v;
  v.total_timer_time = 3600500;
  v.total_distance = 150;
  spec.sessions = {v};
  Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
  ASSERT_OK(r);
  EXPECT_EQ(r->Duration, std::chrono::hours(1) + std::chrono::milliseconds(500));
  EXPECT_EQ(r->Distance, 150);
}

// A field absent from the session reads as the all-ones value of its profile width: 0xFFFFFFFF for
// 32 bits, 0xFFFF for 16, 0xFF for 8. Callers thus see 255 or 65535, not 0, for a missing reading.
// The start time is the exception: it falls back to the FIT epoch itself.
TEST(ParseData, MissingFieldsGiveInvalidValues) {
  ActivityFileSpec spec;
  spec.sessions = {FitSessionValues::None()};
  Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
  ASSERT_OK(r);
  EXPECT_EQ(r->StartTime, (Timestamp{kFitEpoch, 0, 0}));
  EXPECT_EQ(r->Duration.count(), 4294967295);
  EXPECT_EQ(r->Distance, 4294967295.0);
  EXPECT_EQ(r->MaxHeartRate, 255);
  EXPECT_EQ(r->AvgHeartRate, 255);
  EXPECT_EQ(r->AvgPower, 65535);
  EXPECT_EQ(r->Calories, 65535);
  EXPECT_EQ(r->ElevationGain, 65535);
  EXPECT_EQ(r->ElevationLoss, 65535);
}

// Absence is handled per field: dropping four of them must not disturb their neighbours, which a
// shifted read of the data message would do.
TEST(ParseData, MissingHeartRatePowerAndStartTimeOnly) {
  ActivityFileSpec spec;
  FitSessionValues v;
  v.avg_heart_rate.reset();
  v.max_heart_rate.reset();
  v.avg_power.reset();
  v.start_time.reset();
  spec.sessions = {v};
  Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
  ASSERT_OK(r);
  EXPECT_EQ(r->AvgHeartRate, 255);
  EXPECT_EQ(r->MaxHeartRate, 255);
  EXPECT_EQ(r->AvgPower, 65535);
  EXPECT_EQ(r->StartTime, (Timestamp{kFitEpoch, 0, 0}));
  EXPECT_EQ(r->Calories, 700);  // the other fields stay as written
}

// Only 0xFFFFFFFF is special, giving the epoch and not the epoch plus 4294967295 seconds. Other
// values are added as they are, small ones included: 1000 gives 631066600. As a result, a stored 0
// and a missing time cannot be told apart in the summary.
TEST(ParseData, StartTimeInvalidAndDeviceRelative) {
  struct Case {
    uint32_t raw;
    int64_t unix_seconds;
  } cases[] = {{0xFFFFFFFF, kFitEpoch},
               {1000, kFitEpoch + 1000},
               {0, kFitEpoch},
               {268435456, kFitEpoch + 268435456}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    ActivityFileSpec spec;
    FitSessionValues v;
    v.start_time = c.raw;
    spec.sessions = {v};
    Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
    ASSERT_OK(r);
    EXPECT_EQ(r->StartTime, (Timestamp{c.unix_seconds, 0, 0}));
  }
}

// A field that is present but holds the all-ones value gives the same result as an absent one, so
// the summary does not distinguish the two cases.
TEST(ParseData, StoredInvalidValuesAreTakenAsStored) {
  FitWriter w = FileIdWriter();
  AddSession(w, {{8, 4, kUint32}, {16, 1, kUint8}, {20, 2, kUint16}}, {0xFFFFFFFFu, 0xFF, 0xFFFF});
  Result<ActivityMetrics> r = Parse(w.Finish());
  ASSERT_OK(r);
  EXPECT_EQ(r->Duration.count(), 4294967295);
  EXPECT_EQ(r->AvgHeartRate, 255);
  EXPECT_EQ(r->AvgPower, 65535);
}

// A field may be stored narrower than the profile says. Its value is widened with zeros, so 0xFF
// in a one-byte distance means 255; it is not turned into the 32-bit invalid value 0xFFFFFFFF. The
// enum base type is likewise accepted for the one-byte heart rate.
TEST(ParseData, NarrowerUnsignedFieldsAreZeroExtended) {
  FitWriter w = FileIdWriter();
  // total_timer_time as uint16, total_distance as uint8z, total_calories as uint8: all fit.
  AddSession(w, {{8, 2, kUint16}, {9, 1, kUint8z}, {11, 1, kUint8}, {16, 1, kEnum}},
             {0xFFFE, 0xFF, 200, 140});
  Result<ActivityMetrics> r = Parse(w.Finish());
  ASSERT_OK(r);
  EXPECT_EQ(r->Duration.count(), 0xFFFE);
  EXPECT_EQ(r->Distance, 255);
  EXPECT_EQ(r->Calories, 200);
  EXPECT_EQ(r->AvgHeartRate, 140);
}

TEST(ParseData, BigEndianDefinitionsReadTheSame) {
  ActivityFileSpec spec;
  spec.big_endian = true;
  FitSessionValues v;
  // Four different bytes make a wrong byte order visible: read the other way round, this would be
  // 0x04030201.
  v.total_timer_time = 0x01020304;
  v.total_calories = 0x0A0B;
  spec.sessions = {v};
  Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
  ASSERT_OK(r);
  EXPECT_EQ(r->Duration.count(), 0x01020304);
  EXPECT_EQ(r->Calories, 0x0A0B);
  EXPECT_EQ(r->StartTime, (Timestamp{kFitEpoch + 1000000000, 0, 0}));

  // A narrower big-endian field is still read in its own byte order.
  FitWriter w = FileIdWriter();
  // The profile width of this field is 4 bytes but only 2 are stored. Swapping must follow the
  // stored width; reversing after widening would move 0x1234 into the wrong half.
  AddSession(w, {{8, 2, kUint16}}, {0x1234}, /*big_endian=*/true);
  Result<ActivityMetrics> narrow = Parse(w.Finish());
  ASSERT_OK(narrow);
  EXPECT_EQ(narrow->Duration.count(), 0x1234);
}

// Runs the four combinations of the two features, since both change how many bytes a record
// occupies or how its header is read. The session is only found if the records around it are
// measured correctly.
TEST(ParseData, CompressedTimestampsAndDeveloperFields) {
  for (bool compressed : {false, true}) {
    for (bool developer : {false, true}) {
      SCOPED_TRACE(std::to_string(compressed) + std::to_string(developer));
      ActivityFileSpec spec;
      spec.record_seconds = 100;
      spec.compressed_timestamps = compressed;
      spec.developer_fields = developer;
      Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
      ASSERT_OK(r);
      EXPECT_EQ(r->AvgPower, 210);
    }
  }
}

// A compressed header has room for the local types 0 to 3 only, hence local 1 here in place of the
// 5 used by AddSession. The message is still looked up by its definition, so a session arriving
// this way counts like one with a normal header.
TEST(ParseData, SessionInCompressedTimestampRecord) {
  FitWriter w = FileIdWriter();
  w.Define(1, 18, {{9, 4, kUint32}});
  w.CompressedData(1, 3, {4242u});
  Result<ActivityMetrics> r = Parse(w.Finish());
  ASSERT_OK(r);
  EXPECT_EQ(r->Distance, 4242);
}

TEST(ParseData, UnknownMessagesAndFieldsAreSkipped) {
  FitWriter w = FileIdWriter();
  // A message the profile does not know, with fields of odd sizes.
  w.Define(3, 0xFF00, {{1, 3, kUint16}, {2, 5, kByte}, {3, 0, kString}, {4, 16, kFloat64}});
  // The data matches the declared sizes of 3, 5, 0 and 16 bytes. Skipping has to go by these sizes
  // and not by the base types: 3 is no multiple of a uint16, and consuming 2 or 4 bytes would make
  // the next record header come from the wrong place.
  w.Data(3, {"abc", "defgh", "", "0123456789abcdef"});
  // An unknown field inside the session, and a developer field with a zero size.
  w.Define(5, 18, {{240, 3, kUint16}, {9, 4, kUint32}}, false, {{0, 0, 0}, {1, 7, 0}});
  // The unknown field stands before the distance, so 77 is only read when exactly 3 bytes are
  // skipped. The 7 developer bytes follow the normal fields and must be consumed too, or the file
  // would not end where its data size says.
  w.Data(5, {"xyz", 77u}, "1234567");
  Result<ActivityMetrics> r = Parse(w.Finish());
  ASSERT_OK(r);
  EXPECT_EQ(r->Distance, 77);
}

// Local type 1 first means a record and then a session. A decoder that kept the first definition
// would read 133 as a record's heart rate and find no session.
TEST(ParseData, RedefinedLocalTypeUsesNewDefinition) {
  FitWriter w = FileIdWriter();
  w.Define(1, 20, {{3, 1, kUint8}});
  w.Data(1, {100});
  w.Define(1, 18, {{16, 1, kUint8}});
  w.Data(1, {133});
  Result<ActivityMetrics> r = Parse(w.Finish());
  ASSERT_OK(r);
  EXPECT_EQ(r->AvgHeartRate, 133);
}

// Decoding stops after the file CRC. What follows is neither checked nor merged, even when it is a
// complete second FIT file. The one-byte tail needs its explicit length, because a string made
// from the bare literal would be empty.
TEST(ParseData, TrailingBytesAreIgnored) {
  const std::string file = BuildActivityFile({});
  for (const std::string& tail :
       {std::string("\x00", 1), std::string("garbage after the end"), BuildActivityFile({})}) {
    Result<ActivityMetrics> r = Parse(file + tail);
    ASSERT_OK(r);
    EXPECT_EQ(r->AvgPower, 210);
  }
}

// ---- ParseData's own refusals ----------------------------------------------------------------

TEST(ParseData, OtherFileTypesAreRefusedByName) {
  struct Case {
    uint8_t type;
    const char* name;
  } cases[] = {
      {1, "Device"},           {2, "Settings"},       {3, "Sport"},        {5, "Workout"},
      {6, "Course"},           {7, "Schedules"},      {9, "Weight"},       {10, "Totals"},
      {11, "Goals"},           {14, "BloodPressure"}, {15, "MonitoringA"}, {20, "ActivitySummary"},
      {28, "MonitoringDaily"}, {32, "MonitoringB"},   {34, "Segment"},     {35, "SegmentList"}};
  for (const Case& c : cases) {
    ActivityFileSpec spec;
    spec.file_type = c.type;
    spec.record_seconds = 5;
    Result<ActivityMetrics> r = Parse(BuildActivityFile(spec));
    EXPECT_THAT(r, IsError(std::string("failed to get activity from FIT: fit file type is ") +
                           c.name + ", not Activity"));
  }
}

// Laps do not stand in for a missing session: the first file has records and laps, the second only
// a file_id, and both get the same refusal.
TEST(ParseData, NoSessionIsRefused) {
  ActivityFileSpec spec;
  spec.lap_seconds = 10;
  spec.sessions.clear();
  EXPECT_THAT(Parse(BuildActivityFile(spec)), IsError("no sessions found in FIT file"));
  EXPECT_THAT(Parse(FileIdWriter().Finish()), IsError("no sessions found in FIT file"));
}

// ---- Header ----------------------------------------------------------------------------------

TEST(Decoder, HeaderRefusals) {
  const std::string good = BuildActivityFile({});
  // Wraps a small valid file in the given header, so that the header option is the only thing that
  // can cause a refusal.
  auto with = [](FitHeaderOptions o) {
    FitWriter w = FileIdWriter();
    AddSession(w, {{9, 4, kUint32}}, {1u});
    return w.Finish(o);
  };
  FitHeaderOptions size13;
  size13.size = 13;
  FitHeaderOptions v3;
  v3.protocol_version = 0x30;
  FitHeaderOptions v15;
  v15.protocol_version = 0xF1;
  FitHeaderOptions dot_fix;
  dot_fix.data_type = ".FIX";
  std::string bad_crc = good;
  // Bytes 12 and 13 of a 14-byte header hold its own CRC. Changing one of them leaves the other
  // header fields readable, so the failure has to come from the checksum.
  bad_crc[12] ^= 0x01;
  const std::string prefix = "failed to decode FIT file: error decoding header: ";
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {"", prefix + "read size: unexpected EOF"},
      {good.substr(0, 1), prefix + "read data: unexpected EOF"},
      {good.substr(0, 13), prefix + "read data: unexpected EOF"},
      {std::string("PK\x03\x04", 4) + std::string(40, 'x'),
       prefix + "invalid format: illegal header size"},
      {"<!DOCTYPE html><html></html>", prefix + "invalid format: illegal header size"},
      {with(size13), prefix + "invalid format: illegal header size"},
      {with(v3),
       prefix + "not supported: protocol version 3.0 not supported by sdk protocol version 2.0"},
      {with(v15),
       prefix + "not supported: protocol version 15.1 not supported by sdk protocol version 2.0"},
      {with(dot_fix), prefix + "invalid format: header data type was not '.FIT'"},
      {bad_crc, prefix + "integrity error: header checksum failed"},
  };
  // The order of checks matters for inputs wrong in several ways. The first byte is the header
  // size, so a ZIP file ('P' is 80) or an HTML page ('<' is 60) is refused for its size before its
  // type is looked at, while a valid size with too few bytes gives an end-of-file error.
  for (const Case& c : cases) {
    Result<ActivityMetrics> r = Parse(c.file);
    EXPECT_THAT(r, IsError(c.error));
    EXPECT_THAT(r, HasErrorKind(ErrorKind::kDecode));
  }
}

// The protocol version keeps its major number in the high four bits, and only that part decides:
// 0x2F is version 2.15 and passes, although the decoder reports its own version as 2.0, while 0x30
// in the test above does not.
TEST(Decoder, HeaderFormsAccepted) {
  auto with = [](FitHeaderOptions o) {
    FitWriter w = FileIdWriter();
    AddSession(w, {{9, 4, kUint32}}, {1u});
    return w.Finish(o);
  };
  FitHeaderOptions twelve;
  twelve.size = 12;
  FitHeaderOptions no_crc;
  no_crc.header_crc = false;
  FitHeaderOptions v2_15;
  v2_15.protocol_version = 0x2F;
  FitHeaderOptions v1;
  v1.protocol_version = 0x10;
  for (const FitHeaderOptions& o : {twelve, no_crc, v2_15, v1}) EXPECT_EQ(Decoded(with(o)), "ok");
}

// ---- Records and file CRC --------------------------------------------------------------------

TEST(Decoder, FlippedDataByteFailsFileChecksum) {
  FitWriter w = FileIdWriter();
  w.Define(1, 20, {{3, 1, kUint8}});
  w.Data(1, {120});
  AddSession(w, {{9, 4, kUint32}}, {1u});
  std::string file = w.Finish();
  // Makes sure that the file is valid before the flip, so the failure below can only come from the
  // changed byte.
  ASSERT_EQ(Decoded(file), "ok");
  // The heart-rate byte of the record: after the 14-byte header, the file_id definition (12) and
  // data (4), the record definition (9) and its header byte.
  file[14 + 12 + 4 + 9 + 1] ^= 0x10;
  // The flip turns heart rate 120 into 104, which is as plausible as before. The record structure
  // stays intact, so nothing but the file checksum can notice it.
  EXPECT_EQ(Decoded(file), "failed to decode FIT file: integrity error: file checksum failed");

  // Finish builds the file again from the same records, which gives an undamaged copy; this time
  // only the last byte of the stored CRC is changed.
  std::string crc_wrong = w.Finish();
  crc_wrong[crc_wrong.size() - 1] ^= 0x80;
  EXPECT_EQ(Decoded(crc_wrong), "failed to decode FIT file: integrity error: file checksum failed");
}

TEST(Decoder, EndsAndBounds) {
  FitWriter w = FileIdWriter();
  w.Define(1, 20, {{253, 4, kUint32}, {3, 1, kUint8}});
  w.Data(1, {1000u, 120});
  w.Data(1, {1001u, 121});
  const std::string file = w.Finish();
  // The last two bytes are the file CRC and each record takes 6 bytes (header, 4 for the
  // timestamp, 1 for the heart rate). Cutting 6 bytes before this point therefore ends exactly
  // between two records, and cutting 2 ends inside the second, which is why the two cases report
  // different stages.
  const std::size_t records_end = file.size() - 2;
  FitHeaderOptions short_size;
  // Three bytes less than the records need puts the limit in the middle of the last one. The bytes
  // are present in the file, so the error names the data size and not the end of the file.
  short_size.data_size = static_cast<uint32_t>(w.RecordsSize() - 3);
  FitHeaderOptions zero_size;
  // With no data allowed, even the first record header lies beyond the limit, so the failure is
  // reported for the file_id message.
  zero_size.data_size = 0;
  FitHeaderOptions long_size;
  long_size.data_size = static_cast<uint32_t>(w.RecordsSize() + 1000);
  const std::string d = "failed to decode FIT file: ";
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  } cases[] = {
      {"mid record", file.substr(0, records_end - 2), d + "parsing data message: unexpected EOF"},
      {"record boundary", file.substr(0, records_end - 6),
       d + "error parsing record header: unexpected EOF"},
      {"crc missing", file.substr(0, records_end), d + "error parsing file CRC: unexpected EOF"},
      {"crc half", file.substr(0, records_end + 1), d + "error parsing file CRC: unexpected EOF"},
      {"data size short", w.Finish(short_size),
       d + "parsing data message: invalid format: fit file requested data beyond data size listed "
           "in header"},
      {"data size zero", w.Finish(zero_size),
       d + "error parsing file id message: invalid format: fit file requested data beyond data "
           "size listed in header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decoded(c.file), c.error);
  }
  // The file CRC is then read as records, and the file ends before the data size is reached.
  EXPECT_THAT(Decoded(w.Finish(long_size)),
              ::testing::AllOf(StartsWith(d), HasSubstr("unexpected EOF")));
}

// The file must open with a file_id definition directly followed by its data message under a
// normal header. Each writer breaks one part of this: data without a definition, another message
// first, a second definition in between (even one of file_id), a compressed header, and a
// definition that is itself invalid because one byte is too narrow for its base type.
TEST(Decoder, FileIdMustComeFirst) {
  const std::string prefix = "failed to decode FIT file: error parsing file id message: ";
  FitWriter data_first;
  data_first.Raw(std::string("\x00", 1));
  FitWriter not_file_id;
  not_file_id.Define(0, 20, {{3, 1, kUint8}}).Data(0, {100});
  FitWriter def_then_def;
  def_then_def.Define(0, 0, {{0, 1, kEnum}}).Define(1, 20, {{3, 1, kUint8}});
  FitWriter other_local;
  other_local.Define(0, 0, {{0, 1, kEnum}}).Define(1, 0, {{0, 1, kEnum}});
  other_local.Raw(std::string("\x01\x04", 2));
  FitWriter compressed;
  compressed.Define(0, 0, {{0, 1, kEnum}}).CompressedData(0, 1, {4});
  FitWriter bad_def;
  bad_def.Define(0, 0, {{0, 1, 0x84}});
  for (FitWriter* w :
       {&data_first, &not_file_id, &def_then_def, &other_local, &compressed, &bad_def}) {
    EXPECT_THAT(Decoded(w->Finish()), StartsWith(prefix));
  }
  // The reason for a bad definition is nested inside the file_id prefix, so both the stage and the
  // cause remain visible.
  EXPECT_THAT(Decoded(bad_def.Finish()), StartsWith(prefix + "parsing definition message: "));
  EXPECT_THAT(Parse(data_first.Finish()), HasErrorKind(ErrorKind::kDecode));
}

// Covers the edges of the ranges: 247 to 254 are manufacturer types and give "not supported", 255
// is the invalid value, and 246 just below is merely unknown. Type 40 has a display name but is
// refused all the same, so having a name does not mean being accepted.
TEST(Decoder, FileTypeRefusals) {
  const std::string d = "failed to decode FIT file: ";
  struct Case {
    int type;
    std::string error;
  } cases[] = {
      {0, d + "invalid format: unknown file type: FileType(0)"},
      {8, d + "invalid format: unknown file type: FileType(8)"},
      {36, d + "invalid format: unknown file type: FileType(36)"},
      {40, d + "invalid format: unknown file type: ExdConfiguration"},
      {246, d + "invalid format: unknown file type: FileType(246)"},
      {247, d + "not supported: manufacturer specific file types"},
      {254, d + "not supported: manufacturer specific file types"},
      {255, d + "invalid format: file type was set invalid"},
  };
  for (const Case& c : cases) {
    FitWriter w = FileIdWriter(static_cast<uint8_t>(c.type));
    AddSession(w, {{9, 4, kUint32}}, {1u});
    EXPECT_EQ(Decoded(w.Finish()), c.error);
  }
  // A file_id without its type field is a file of type invalid.
  FitWriter no_type;
  no_type.Define(0, 0, {{1, 2, kUint16}}).Data(0, {1});
  EXPECT_EQ(Decoded(no_type.Finish()), d + "invalid format: file type was set invalid");
}

TEST(Decoder, UndefinedLocalTypes) {
  const std::string d = "failed to decode FIT file: ";
  FitWriter data = FileIdWriter();
  data.Raw(std::string("\x07", 1));
  EXPECT_THAT(Decoded(data.Finish()), StartsWith(d + "parsing data message: "));
  FitWriter compressed = FileIdWriter();
  // In 0xE1 the top bit marks a compressed header, the next two bits give local type 3 and the low
  // five bits a time offset of 1.
  compressed.Raw(std::string("\xE1", 1));  // local 3
  EXPECT_THAT(Decoded(compressed.Finish()),
              StartsWith(d + "parsing compressed timestamp message: "));
  // Local 0 holds file_id: a compressed record of local 0 is a valid file_id data message.
  FitWriter compressed_file_id = FileIdWriter();
  // The compressed form is refused only for the opening file_id message; once that has been read,
  // a repeated one is accepted. The "no sessions" answer shows that decoding ran to the end.
  compressed_file_id.CompressedData(0, 5, {4, 1});
  EXPECT_THAT(Decoded(compressed_file_id.Finish()), "no sessions found in FIT file");
}

// Definitions are judged before any data is read. Messages or fields outside the profile need only
// a valid base type and a size not below one element, with the empty string allowed. For known
// fields the stored type must also fit: the same kind and signedness, no wider than the profile,
// and more than one element only where the profile has an array.
TEST(Decoder, DefinitionRefusals) {
  struct Case {
    std::string name;
    uint16_t global;
    testing::FitFieldDef field;
    bool refused;
  } cases[] = {
      // Base types: the 17 exact bytes only.
      {"unknown base type", 20, {3, 1, 0x11}, true},
      {"reserved bits", 0xFF00, {3, 1, 0x22}, true},
      {"uint16 without endian bit", 0xFF00, {3, 2, 0x04}, true},
      {"uint8 with endian bit", 0xFF00, {3, 1, 0x82}, true},
      {"field narrower than base", 0xFF00, {3, 1, kUint16}, true},
      {"uint64z width", 0xFF00, {3, 4, kUint64z}, true},
      {"odd size unknown field", 0xFF00, {3, 3, kUint16}, false},
      {"empty string", 0xFF00, {3, 0, kString}, false},
      // Fields the profile knows: session (18) and record (20).
      {"float where integer", 18, {9, 4, kFloat32}, true},
      {"signed where unsigned", 18, {20, 2, kSint16}, true},
      {"string where integer", 18, {9, 4, kString}, true},
      {"wider than profile", 18, {11, 4, kUint32}, true},
      {"array for single value", 18, {16, 2, kUint8}, true},
      {"narrower unsigned", 18, {9, 2, kUint16}, false},
      {"z form of unsigned", 18, {9, 4, kUint32z}, false},
      {"signed where signed", 20, {0, 4, kSint32}, false},
      {"narrower signed", 20, {0, 2, kSint16}, false},
      {"unsigned where signed", 20, {0, 4, kUint32}, true},
      {"string where string", 18, {110, 12, kString}, false},
      {"array whole elements", 20, {17, 3, kUint8}, false},  // record.speed_1s: uint8[]
      {"byte array", 20, {8, 3, kByte}, false},              // record.compressed_speed_distance
      {"array of other base type", 20, {17, 4, kUint16}, true},
      {"session unknown field number", 18, {201, 7, kByte}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FitWriter w = FileIdWriter();
    w.Define(2, c.global, {c.field});
    if (c.refused) {
      // No data message is written for a refused definition, so the error cannot come from reading
      // values.
      EXPECT_THAT(Decoded(w.Finish()),
                  StartsWith("failed to decode FIT file: parsing definition message: "));
    } else {
      // The value is a string of exactly the declared size, so that the data message fits its
      // definition whatever the base type is.
      std::vector<testing::FitValue> values = {std::string(c.field.size, '\x01')};
      w.Data(2, values);
      // Which of the two answers appears depends on the message: a definition of message 18 yields
      // a session and "ok", while the others leave the file without one. Both mean that the
      // definition was accepted.
      EXPECT_THAT(Decoded(w.Finish()), ::testing::AnyOf("ok", "no sessions found in FIT file"));
    }
  }
}

TEST(Decoder, DefinitionHeaderRefusals) {
  const std::string prefix = "failed to decode FIT file: parsing definition message: ";
  FitWriter arch = FileIdWriter();
  // Written byte by byte: a definition header for local type 1, the reserved byte, architecture 2,
  // global message 20 in little-endian order and no fields. Only 0 and 1 are valid architectures.
  arch.Raw(std::string("\x41\x00\x02\x14\x00\x00", 6));
  EXPECT_THAT(Decoded(arch.Finish()), StartsWith(prefix));
  FitWriter global = FileIdWriter();
  global.Define(1, 65535, {{0, 1, kUint8}});
  EXPECT_THAT(Decoded(global.Finish()), StartsWith(prefix));
  FitWriter global_be = FileIdWriter();
  // 65535 has the same two bytes in either order, so it has to be refused for both architectures.
  global_be.Define(1, 65535, {{0, 1, kUint8}}, /*big_endian=*/true);
  EXPECT_THAT(Decoded(global_be.Finish()), StartsWith(prefix));
  // A definition cut off by the data size.
  FitWriter cut = FileIdWriter();
  const std::size_t before = cut.RecordsSize();
  cut.Define(1, 20, {{3, 1, kUint8}, {4, 1, kUint8}});
  FitHeaderOptions o;
  // The definition takes 12 bytes. A limit 7 bytes into it leaves the 6 fixed bytes and one byte
  // of the first field entry, so reading breaks off inside the field list.
  o.data_size = static_cast<uint32_t>(before + 7);
  EXPECT_EQ(Decoded(cut.Finish(o)),
            prefix + "invalid format: fit file requested data beyond data size listed in header");
}

// fit::Decode keeps every session, in file order and with raw values; narrowing down to the first
// one happens in ParseData. The third session shows that a missing field already has its invalid
// value at this level.
TEST(Decoder, DecodeGivesAllSessionsInOrder) {
  ActivityFileSpec spec;
  FitSessionValues a, b, c;
  a.avg_power = 1;
  b.avg_power = 2;
  c = FitSessionValues::None();
  spec.sessions = {a, b, c};
  const std::string file = BuildActivityFile(spec);
  Result<fit::FitFile> r = fit::Decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  ASSERT_OK(r);
  EXPECT_EQ(r->file_type, 4);
  ASSERT_EQ(r->sessions.size(), 3u);
  EXPECT_EQ(r->sessions[0].avg_power, 1);
  EXPECT_EQ(r->sessions[1].avg_power, 2);
  EXPECT_EQ(r->sessions[2].avg_power, 0xFFFF);
}

// ---- The head of a file -----------------------------------------------------------------------

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Anyone reading a growing head of a file can rely on two rules tested here: too few bytes give an
// "unexpected EOF" error and no other, and once a length decodes, longer ones do too, with the
// same file_id. The settings file belongs here because its type is refused by ParseData only, not
// by fit::Decode.
TEST(DecodeHead, EveryPrefixEitherFailsOrAgreesWithTheWholeFile) {
  ActivityFileSpec big_endian;
  big_endian.big_endian = true;
  ActivityFileSpec twelve;
  twelve.header.size = 12;
  ActivityFileSpec no_serial;
  no_serial.serial_number = std::nullopt;
  ActivityFileSpec settings;
  settings.file_type = 2;
  for (const ActivityFileSpec& spec :
       {ActivityFileSpec{}, big_endian, twelve, no_serial, settings}) {
    const std::string file = BuildActivityFile(spec);
    Result<fit::FitFile> whole = fit::Decode(AsBytes(file));
    ASSERT_OK(whole);
    size_t first_ok = 0;
    // Lengths beyond the end of a short file are harmless, since substr stops at the end of the
    // view.
    for (size_t n = 0; n <= 256; ++n) {
      Result<fit::FitFile> head = fit::DecodeHead(AsBytes(std::string_view(file).substr(0, n)));
      if (!head.ok()) {
        EXPECT_EQ(first_ok, 0u) << "a longer head failed after a shorter one decoded";
        EXPECT_THAT(head.error().message(), HasSubstr("unexpected EOF"));
        continue;
      }
      // Zero means that no length has decoded yet, so a failure after a success is caught by the
      // check above.
      if (first_ok == 0) first_ok = n;
      EXPECT_EQ(head->file_type, whole->file_type);
      EXPECT_EQ(head->file_id.manufacturer, whole->file_id.manufacturer);
      EXPECT_EQ(head->file_id.product, whole->file_id.product);
      EXPECT_EQ(head->file_id.serial_number, whole->file_id.serial_number);
      EXPECT_EQ(head->file_id.time_created, whole->file_id.time_created);
      // Sessions and the activity message come after the file_id, so a head leaves them unset even
      // when the given bytes reach that far.
      EXPECT_TRUE(head->sessions.empty());
      EXPECT_FALSE(head->activity);
    }
    EXPECT_GT(first_ok, 0u) << "the file_id message ends within the first 256 bytes";
  }
}

// Both functions must give the same message for faults in the header or the file_id, so that a
// file refused by its head is refused for the same reason as by a full decode. The list includes
// type 0 as an unknown type and 250 as a manufacturer type.
TEST(DecodeHead, FailsAsDecodeDoesOnTheHeaderAndFileId) {
  FitHeaderOptions bad_size;
  bad_size.size = 13;
  FitHeaderOptions v3;
  v3.protocol_version = 0x30;
  std::string bad_crc = BuildActivityFile({});
  bad_crc[12] ^= 0x01;
  FitWriter not_file_id;
  not_file_id.Define(0, 20, {{3, 1, kUint8}}).Data(0, {100});
  FitWriter no_type;
  no_type.Define(0, 0, {{1, 2, kUint16}}).Data(0, {1});
  const std::string files[] = {
      std::string("PK\x03\x04", 4) + std::string(40, 'x'),
      FileIdWriter().Finish(bad_size),
      FileIdWriter().Finish(v3),
      bad_crc,
      not_file_id.Finish(),
      no_type.Finish(),
      FileIdWriter(0).Finish(),
      FileIdWriter(250).Finish(),
  };
  for (const std::string& file : files) {
    Result<fit::FitFile> whole = fit::Decode(AsBytes(file));
    // Guards the comparison below, which needs an error to read and would say nothing if the full
    // decode accepted the file.
    ASSERT_FALSE(whole.ok());
    EXPECT_THAT(fit::DecodeHead(AsBytes(file)), IsError(whole.error().message()));
  }
}

// A changed byte in the middle makes the full decode fail but goes unnoticed by DecodeHead. A good
// head is therefore no proof that the rest of the file is intact.
TEST(DecodeHead, ReadsNothingAfterTheFileId) {
  std::string file = BuildActivityFile({});
  file[file.size() / 2] ^= 0x10;
  ASSERT_FALSE(fit::Decode(AsBytes(file)).ok());
  Result<fit::FitFile> head = fit::DecodeHead(AsBytes(file));
  ASSERT_OK(head);
  EXPECT_EQ(head->file_type, fit::kFileTypeActivity);
  // This serial number is above 2147483647, so it also shows that the value is kept as an unsigned
  // 32-bit number.
  EXPECT_EQ(head->file_id.serial_number, 3999999999u);
}

TEST(Profile, Lookups) {
  const fit::ProfileMessage* session = fit::FindProfileMessage(18);
  ASSERT_NE(session, nullptr);
  const fit::ProfileField* timer = fit::FindProfileField(*session, 8);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->base_type, kUint32);
  EXPECT_FALSE(timer->array);
  EXPECT_EQ(fit::FindProfileMessage(0xFF00), nullptr);
  EXPECT_EQ(fit::FileTypeDisplayName(4), "Activity");
  EXPECT_EQ(fit::FileTypeDisplayName(15), "MonitoringA");
  // A number without a name yields a text with the number in it, the same form that appears in the
  // unknown file type errors.
  EXPECT_EQ(fit::FileTypeDisplayName(8), "FileType(8)");
}

}  // namespace
}  // namespace trevolo
