// Conformance over the shared FIT fixtures: every labelled file against its expected outcome,
// and every unlabelled file decoded or refused cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit/parser.h"
#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

namespace fs = std::filesystem;

// Holds Parser::ParseData to the outcomes recorded for a shared set of FIT files. One test walks
// the manifest, a JSON object per line with a file name, a size and an expectation, and lets Check
// turn any mismatch into text. The other walks a folder with no expectations and accepts either
// success or one of three known refusal messages. Both skip when their fixtures are not there, yet
// fail when the place exists and holds nothing to test.
constexpr int64_t kFitEpoch = 631065600;

// The conversion from char to uint8_t works modulo 256, so a byte above 0x7F comes out right even
// where char is signed: -1 becomes 255.
std::vector<uint8_t> ReadAll(const fs::path& path) {
  const std::string bytes = testing::ReadFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The manifest's value for a session field, with null meaning the invalid value.
int64_t Raw(const nlohmann::json& session, const char* key, int64_t invalid) {
  // at() throws when the key is missing, so the manifest must name each field it is asked for,
  // with null for one the file lacks.
  const nlohmann::json& v = session.at(key);
  return v.is_null() ? invalid : v.get<int64_t>();
}

// "" when the outcome matches the manifest line, else what differs.
std::string Check(const nlohmann::json& entry, const Result<ActivityMetrics>& r) {
  const std::string expect = entry.at("expect").get<std::string>();
  const std::string got = r.ok() ? "ok" : r.error().message();
  if (expect == "ok") {
    if (!r.ok()) return "expected ok, got: " + got;
    const nlohmann::json& s = entry.at("session0");
    // Differences are gathered, not returned at the first, so that one run shows each field that
    // is off, as in "avg_power 210 != 99; ".
    std::string diff;
    auto cmp = [&](const char* name, int64_t have, int64_t want) {
      if (have != want)
        diff +=
            std::string(name) + " " + std::to_string(have) + " != " + std::to_string(want) + "; ";
    };
    // A null start time is expected as the epoch itself, the same as a raw value of 0; a raw
    // 1000000000 becomes 1631065600.
    const int64_t start = s.at("start_time_raw").is_null()
                              ? kFitEpoch
                              : kFitEpoch + s.at("start_time_raw").get<int64_t>();
    cmp("start_time", r->StartTime.unix_seconds, start);
    cmp("utc_offset", r->StartTime.utc_offset, 0);
    cmp("total_timer_time", r->Duration.count(), Raw(s, "total_timer_time_raw", 4294967295));
    cmp("total_distance", static_cast<int64_t>(r->Distance),
        Raw(s, "total_distance_raw", 4294967295));
    cmp("avg_heart_rate", r->AvgHeartRate, Raw(s, "avg_heart_rate", 255));
    cmp("max_heart_rate", r->MaxHeartRate, Raw(s, "max_heart_rate", 255));
    cmp("avg_power", r->AvgPower, Raw(s, "avg_power", 65535));
    cmp("total_calories", r->Calories, Raw(s, "total_calories", 65535));
    cmp("total_ascent", static_cast<int64_t>(r->ElevationGain), Raw(s, "total_ascent", 65535));
    cmp("total_descent", static_cast<int64_t>(r->ElevationLoss), Raw(s, "total_descent", 65535));
    return diff;
  }
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix is 11
  // characters long: "wrong_type:Course" leaves "Course" for the message.
  if (expect.rfind("wrong_type:", 0) == 0) {
    const std::string want =
        "failed to get activity from FIT: fit file type is " + expect.substr(11) + ", not Activity";
    return got == want ? "" : "expected \"" + want + "\", got: " + got;
  }
  if (expect == "no_sessions") {
    return got == "no sessions found in FIT file" ? "" : "expected no sessions, got: " + got;
  }
  // The manifest fixes only part of a decoder message. What follows the 13-character prefix may
  // stand anywhere after the general "failed to decode" text, and the error kind must fit as well.
  if (expect.rfind("decode_error:", 0) == 0) {
    const std::string text = expect.substr(13);
    const std::string prefix = "failed to decode FIT file: ";
    if (got.rfind(prefix, 0) != 0) return "expected a decode error, got: " + got;
    if (!r.error().Is(ErrorKind::kDecode)) return "decode error without kind kDecode: " + got;
    return got.find(text, prefix.size()) != std::string::npos
               ? ""
               : "expected \"" + text + "\" in: " + got;
  }
  // An expectation with an unknown word yields text, so a misspelt manifest line fails instead of
  // passing unnoticed.
  return "unknown expectation " + expect;
}

TEST(FitConformance, ManifestFiles) {
  const fs::path dir = testing::FixturesDir() / "fit";
  const fs::path manifest = dir / "manifest.jsonl";
  if (testing::FixturesDir().empty() || !fs::exists(manifest)) {
    GTEST_SKIP() << "shared FIT fixtures not found (fit/manifest.jsonl under the fixtures folder)";
  }
  std::ifstream in(manifest);
  std::string line;
  int total = 0, passed = 0;
  while (std::getline(in, line)) {
    // json::parse throws on an empty string, so blank lines must be passed over first.
    if (line.empty()) continue;
    const nlohmann::json entry = nlohmann::json::parse(line);
    const std::string name = entry.at("file").get<std::string>();
    const std::vector<uint8_t> bytes = ReadAll(dir / name);
    ++total;
    // A size that differs means manifest and file do not belong together, so the test ends here; a
    // wrong outcome further down is reported and the loop goes on.
    ASSERT_EQ(bytes.size(), entry.at("size").get<std::size_t>()) << name;
    const std::string diff = Check(entry, Parser().ParseData(bytes));
    if (diff.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << name << ": " << diff;
    }
  }
  EXPECT_GT(total, 0);
  std::cout << "[ conformance ] " << passed << " of " << total << " fixture files as expected\n";
}

TEST(FitConformance, UnlabelledFilesDecodeOrAreRefusedCleanly) {
  const fs::path dir = testing::FixturesDir() / "fit-unlabelled";
  if (testing::FixturesDir().empty() || !fs::is_directory(dir)) {
    GTEST_SKIP()
        << "shared unlabelled FIT fixtures not found (fit-unlabelled under the fixtures folder)";
  }
  int files = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".fit") continue;
    ++files;
    const std::vector<uint8_t> bytes = ReadAll(e.path());
    Result<ActivityMetrics> r = Parser().ParseData(bytes);
    // A file that decodes is not checked further, since there are no figures to compare it with.
    if (!r.ok()) {
      const std::string& text = r.error().message();
      EXPECT_THAT(text, ::testing::AnyOf(::testing::StartsWith("failed to decode FIT file: "),
                                         ::testing::StartsWith("failed to get activity from FIT: "),
                                         ::testing::Eq("no sessions found in FIT file")))
          << e.path().filename();
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace trevolo
