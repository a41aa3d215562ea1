// The athlete's routes beside the series: GET /activities/:id/laps, GET /activities/:id/gpx,
// GET /records and GET /activity-names, over a real store and FIT files written by the test
// writer in a temporary folder; the GPX is read back by gpxpy (Debian's python3-gpxpy).
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fit/decoder.h"
#include "garmin/activity_source.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "testing/fit_writer.h"
#include "tests/support/test_support.h"
#include "web/request_metrics.h"
#include "web/view_routes.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using trevolo::testing::CaptureSink;
using trevolo::testing::FitFieldDef;
using trevolo::testing::FitValue;
using trevolo::testing::FitWriter;
using trevolo::testing::ManualClock;
using trevolo::testing::TempDir;
using namespace trevolo::testing::fit_base;

constexpr char kJson[] = "application/json; charset=utf-8";

class NoSource final : public ActivitySource {
 public:
  Result<std::vector<GarminActivity>> GetActivities(int64_t, int64_t) override {
    return std::vector<GarminActivity>{};
  }
  Result<std::string> DownloadActivity(int64_t, std::string_view) override {
    return Error("export unavailable", ErrorKind::kStatus);
  }
};

// A file_id, then `body`, then one session.
std::string FileWith(const std::function<void(FitWriter&)>& body) {
  // Define() ties a local number to a FIT message number and a list of fields, each given as
  // number, size in bytes and base type. Data() then writes one message under that local number,
  // its values in the order of those fields. Message 0 is file_id, 18 session, 19 lap and 20
  // record.
  FitWriter w;
  w.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}});
  w.Data(0, {4, 1});
  body(w);
  // The session takes local number 15, the highest that FIT allows, which keeps it apart from the
  // low numbers the bodies define.
  w.Define(15, 18, {{253, 4, kUint32}, {8, 4, kUint32}});
  w.Data(15, {1000000100u, 100000u});
  return w.Finish();
}

// Serves requests through a router with the real view routes, without a socket. SetUp() gives each
// test a fresh folder, store and router; tests put activities in with Store() and ask with Get().
class ActivityFileRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{dir_.str() + "/garmin.db", ""});
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    clock_ = std::make_shared<ManualClock>(std::chrono::system_clock::time_point{});
    syncer_ = NewSyncService(std::make_shared<NoSource>(), db_, dir_.str(), sync_out_, clock_);
    RouterOptions options;
    options.out = &log_;
    options.err = &err_;
    options.debug = false;
    options.clock = clock_;
    router_ = std::make_unique<Router>(options);
    RegisterViewRoutes(*router_,
                       ViewRouteDeps{db_, syncer_, std::make_shared<RequestMetrics>(), clock_});
  }

  // Splits the target itself, as no HTTP parser runs here: "/activity-names?ids=5" gives
  // "/activity-names" as path and "ids=5" as raw_query. Without a question mark the path is the
  // whole text.
  Response Get(const std::string& path) {
    Request r;
    r.method = "GET";
    r.target = path;
    const size_t q = path.find('?');
    r.path = path.substr(0, q);
    if (q != std::string::npos) r.raw_query = path.substr(q + 1);
    r.remote_addr = "127.0.0.1";
    return router_->Serve(r);
  }

  // Stores activity `id`; its file holds `file` (never written when nullopt).
  void Store(int64_t id, std::optional<std::string> file, std::string type = "running") {
    Activity a;
    a.ActivityID = id;
    // The same instant as FIT second 1000000000, since FIT counts from 631065600 in Unix time:
    // 2021-09-08T01:46:40Z.
    a.StartTime = Timestamp{1631065600, 0, 0};
    a.ActivityType = std::move(type);
    a.Filename = (dir_.path() / (std::to_string(id) + ".fit")).string();
    a.FileType = "fit";
    a.Downloaded = true;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the row that points to it exists. Without a file the row still names one.
    if (file) std::ofstream(a.Filename, std::ios::binary) << *file;
    ASSERT_OK(db_->CreateActivity(a));
  }

  // Members are destroyed from the last to the first, and this order relies on it: the router goes
  // before the sinks it points to, and the folder goes last, after the database that lies in it.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  CaptureSink log_, err_, sync_out_;
  std::shared_ptr<SQLiteDB> db_;
  std::shared_ptr<SyncService> syncer_;
  std::unique_ptr<Router> router_;
};

void ExpectJsonError(const Response& r, int status, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}})) << what;
  // Parsing without exceptions turns a body that is no JSON into a discarded value, which fails
  // is_object() instead of throwing. The checks run left to right, so the error text is read only
  // once it is known to be there.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.size() == 1 && j.contains("error") && j["error"].is_string() &&
              !j["error"].get<std::string>().empty())
      << what << ": " << r.body;
}

// ---- GET /activities/:id/laps ------------------------------------------------------------------

TEST_F(ActivityFileRoutesTest, LapsCarryTheirFiguresAndNullForInvalidValues) {
  Store(1, FileWith([](FitWriter& w) {
          // timestamp, start_time, total_timer_time, total_distance, total_calories,
          // avg_speed, max_speed, avg_heart_rate, max_heart_rate, avg_cadence, avg_power,
          // total_ascent
          const std::vector<FitFieldDef> fields = {
              {253, 4, kUint32}, {2, 4, kUint32},  {8, 4, kUint32},  {9, 4, kUint32},
              {11, 2, kUint16},  {13, 2, kUint16}, {14, 2, kUint16}, {15, 1, kUint8},
              {16, 1, kUint8},   {17, 1, kUint8},  {19, 2, kUint16}, {21, 2, kUint16}};
          w.Define(3, 19, fields);
          // The raw values are scaled in the answer: 300000 ms is 300 s, 100000 cm is 1000 m and
          // 3333 mm/s is 3.333 m/s. The first value, the message's own timestamp, does not appear
          // there.
          w.Data(3, {1000000300u, 1000000000u, 300000u, 100000u, 80, 3333, 4100, 150, 171, 88, 250,
                     12});
          // Every field at its invalid value.
          w.Data(3, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFFFF, 0xFFFF,
                     0xFF, 0xFF, 0xFF, 0xFFFF, 0xFFFF});
          // avg_power written in one byte (all bits set: invalid), the 32-bit speeds beside
          // the 16-bit ones, big-endian.
          w.Define(4, 19,
                   {{2, 4, kUint32},
                    {13, 2, kUint16},
                    {110, 4, kUint32},
                    {111, 4, kUint32},
                    {19, 1, kUint8}},
                   true);
          // 5250 in the 32-bit field wins over 3000 in the 16-bit one and gives 5.25; in the next
          // lap the 32-bit value is invalid and 3000 counts. The power byte 0xFF is judged by its
          // width as written, although 255 in two bytes would be a valid power.
          w.Data(4, {1000000600u, 3000, 5250u, 0xFFFFFFFFu, 0xFF});
          w.Data(4, {1000000900u, 3000, 0xFFFFFFFFu, 0xFFFFFFFFu, 201});
        }));
  Response r = Get("/activities/1/laps");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}}));
  // Comparing the text pins the order of the keys and the form of the numbers, such as 300 rather
  // than 300.0. The lap with nothing valid still takes number 2, so numbers follow the order in
  // the file.
  EXPECT_EQ(r.body,
            R"([{"lap":1,"start_time":"2021-09-08T01:46:40Z","duration":300,"distance":1000,)"
            R"("avg_speed":3.333,"max_speed":4.1,"avg_heart_rate":150,"max_heart_rate":171,)"
            R"("avg_power":250,"avg_cadence":88,"ascent":12,"calories":80},)"
            R"({"lap":2,"start_time":null,"duration":null,"distance":null,"avg_speed":null,)"
            R"("max_speed":null,"avg_heart_rate":null,"max_heart_rate":null,"avg_power":null,)"
            R"("avg_cadence":null,"ascent":null,"calories":null},)"
            R"({"lap":3,"start_time":"2021-09-08T01:56:40Z","duration":null,"distance":null,)"
            R"("avg_speed":5.25,"max_speed":null,"avg_heart_rate":null,"max_heart_rate":null,)"
            R"("avg_power":null,"avg_cadence":null,"ascent":null,"calories":null},)"
            R"({"lap":4,"start_time":"2021-09-08T02:01:40Z","duration":null,"distance":null,)"
            R"("avg_speed":3,"max_speed":null,"avg_heart_rate":null,"max_heart_rate":null,)"
            R"("avg_power":201,"avg_cadence":null,"ascent":null,"calories":null}])");
}

TEST_F(ActivityFileRoutesTest, PoolSwimLapsCarryLengthsAndStroke) {
  Store(
      2, FileWith([](FitWriter& w) {
        // start_time, total_timer_time, num_lengths, swim_stroke, num_active_lengths
        w.Define(
            3, 19,
            {{2, 4, kUint32}, {8, 4, kUint32}, {32, 2, kUint16}, {38, 1, kEnum}, {40, 2, kUint16}});
        w.Data(3, {1000000000u, 200000u, 8, 2, 6});          // 6 of 8 lengths swum, breaststroke
        w.Data(3, {1000000300u, 100000u, 4, 0xFF, 0xFFFF});  // no stroke; every length counts
        w.Data(3, {1000000500u, 60000u, 2, 6, 2});           // individual medley
      }),
      "lap_swimming");
  Response r = Get("/activities/2/laps");
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j.size(), 3u);
  // The active lengths come first, 6 of 8 here; the next lap has 0xFFFF there and falls back to
  // its total of 4.
  EXPECT_EQ(j[0]["lengths"], 6);
  EXPECT_EQ(j[0]["stroke"], "breaststroke");
  EXPECT_EQ(j[0]["duration"], 200);
  EXPECT_EQ(j[1]["lengths"], 4);
  EXPECT_TRUE(j[1]["stroke"].is_null());
  EXPECT_EQ(j[2]["stroke"], "im");

  // A file of laps without lengths or strokes has neither key.
  testing::ActivityFileSpec spec;
  spec.record_seconds = 600;
  spec.lap_seconds = 120;
  Store(3, testing::BuildActivityFile(spec));
  r = Get("/activities/3/laps");
  ASSERT_EQ(r.status, 200) << r.body;
  j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j.size(), 5u);
  for (const auto& lap : j) {
    EXPECT_FALSE(lap.contains("lengths")) << lap;
    EXPECT_FALSE(lap.contains("stroke")) << lap;
  }
  EXPECT_EQ(j[4]["lap"], 5);
  EXPECT_EQ(j[4]["duration"], 120);
}

TEST_F(ActivityFileRoutesTest, AFileWithoutLapsHasAnEmptyList) {
  // This file is whole but holds just file_id and session. For laps that is an empty answer and no
  // error, while the GPX route answers 404 when it finds no positions.
  Store(4, FileWith([](FitWriter&) {}));
  Response r = Get("/activities/4/laps");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

// ---- errors of both routes ---------------------------------------------------------------------

TEST_F(ActivityFileRoutesTest, ErrorsAsTheSeriesHasThem) {
  Store(10, std::nullopt);  // its file was never written
  std::string broken = testing::BuildActivityFile({});
  // One flipped bit in the middle leaves the length and the header as they were, so it takes the
  // checksum to notice the damage.
  broken[broken.size() / 2] ^= 0x01;
  Store(11, broken);
  Store(12, "<html>not a FIT file</html>");
  for (const char* route : {"laps", "gpx"}) {
    const std::string r = route;
    ExpectJsonError(Get("/activities/999/" + r), 404, r + ": unknown activity");
    ExpectJsonError(Get("/activities/10/" + r), 404, r + ": file missing");
    Response checksum = Get("/activities/11/" + r);
    ExpectJsonError(checksum, 422, r + ": checksum");
    EXPECT_THAT(checksum.body, HasSubstr("file checksum failed"));
    ExpectJsonError(Get("/activities/12/" + r), 422, r + ": not FIT");
    // No number, a number with a tail, and 20 digits, too many for 64 bits. These are refused with
    // an empty body, not with a JSON error, so ExpectJsonError() does not fit them.
    for (const char* bad : {"abc", "12x", "99999999999999999999"}) {
      Response b = Get("/activities/" + std::string(bad) + "/" + r);
      EXPECT_EQ(b.status, 400) << bad << " " << r;
      EXPECT_EQ(b.body, "") << bad << " " << r;
    }
  }
}

// A lap message may be a single byte and each becomes a lap of the answer some 200 bytes long:
// a file of 20 MB of them made a 4 GB answer. Past the bound the file is refused.
TEST_F(ActivityFileRoutesTest, FileWithTooManyLapsIsRefused) {
  for (const size_t laps : {fit::kMaxLaps, fit::kMaxLaps + 1}) {
    SCOPED_TRACE(laps);
    const auto id = static_cast<int64_t>(laps);
    Store(id, FileWith([laps](FitWriter& w) {
            // A definition without fields makes each lap a lone header byte, so 100,001 laps take
            // only about 100 KB.
            w.Define(1, 19, {});
            for (size_t i = 0; i < laps; ++i) w.Data(1, {});
          }));
    Response r = Get("/activities/" + std::to_string(id) + "/laps");
    if (laps == fit::kMaxLaps) {
      ASSERT_EQ(r.status, 200);
      EXPECT_THAT(r.body, HasSubstr("{\"lap\":100000,\"start_time\":null,"));
    } else {
      ExpectJsonError(r, 422, "too many laps");
      EXPECT_THAT(r.body, HasSubstr("not supported: more than 100000 lap messages"));
    }
  }
}

// ---- GET /activities/:id/gpx -------------------------------------------------------------------

// Runs gpx_read.py on the text; its JSON, or null when gpxpy refused it.
nlohmann::json ReadWithGpxpy(const TempDir& dir, const std::string& gpx) {
  const std::string path = dir.str() + "/track.gpx";
  std::ofstream(path, std::ios::binary) << gpx;
  // The script's error text is sent into the same pipe, so that it shows up in the failure message
  // below.
  const std::string command =
      std::string(TREVOLO_PYTHON) + " " + TREVOLO_GPX_READ + " " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string output;
  char buffer[4096];
  // Takes all output before pclose(), since a script still writing would lose its reader. fread()
  // may fill less than the buffer, so n bytes are added and not 4096.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  // pclose() gives a wait status, not an exit code. WEXITSTATUS() has a meaning only when
  // WIFEXITED() holds, so a script ended by a signal fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "gpx_read.py failed (is python3-gpxpy installed? scripts/install-deps): " << output;
  return nlohmann::json::parse(output, nullptr, false);
}

TEST_F(ActivityFileRoutesTest, GpxIsReadBackByARealReader) {
  testing::ActivityFileSpec spec;
  spec.record_seconds = 90;
  // The type holds characters that XML reserves, so the reader gives it back unchanged only if the
  // route has escaped them.
  Store(21, testing::BuildActivityFile(spec), "trail & <run>");
  Response r = Get("/activities/21/gpx");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "application/gpx+xml"},
                                   {"Content-Disposition", "attachment; filename=\"21.gpx\""}}));
  nlohmann::json j = ReadWithGpxpy(dir_, r.body);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["version"], "1.1");
  ASSERT_EQ(j["tracks"].size(), 1u);
  const nlohmann::json& track = j["tracks"][0];
  EXPECT_EQ(track["type"], "trail & <run>");
  const nlohmann::json& points = track["points"];
  ASSERT_EQ(points.size(), 90u);
  // The writer's first record: latitude 566000090 and longitude 154999940 semicircles,
  // altitude 2500 ((m + 500) * 5), heart rate 120, cadence 80, power 150, at FIT second 1e9.
  EXPECT_NEAR(points[0]["lat"].get<double>(), 566000090 * 180.0 / 2147483648.0, 1e-7);
  // A semicircle is 180 / 2^31 degrees, so 154999940 is about 12.9919 degrees. The tolerance is
  // little more than one semicircle, which is about 8.4e-8 degrees.
  EXPECT_NEAR(points[0]["lon"].get<double>(), 154999940 * 180.0 / 2147483648.0, 1e-7);
  // 2500 / 5 - 500 is 0, a real height that has to be written and not taken for a lack of data.
  EXPECT_EQ(points[0]["ele"], 0.0);
  EXPECT_EQ(points[0]["time"], "2021-09-08T01:46:40+00:00");
  EXPECT_EQ(points[0]["hr"], 120);
  EXPECT_EQ(points[0]["cad"], 80);
  EXPECT_EQ(points[0]["power"], 150);
  EXPECT_EQ(points[89]["time"], "2021-09-08T01:48:09+00:00");
  // 89 % 50 is 39, so the heart rate is 159. For the height, 89 * 13 is 1157, which leaves 357
  // modulo 400, and 2857 / 5 - 500 is 71.4 m.
  EXPECT_EQ(points[89]["hr"], 120 + 89 % 50);
  EXPECT_NEAR(points[89]["ele"].get<double>(), (2500 + (89 * 13) % 400) / 5.0 - 500, 1e-9);
}

// The type comes from the listing, whose JSON may hold any character: those XML 1.0 cannot
// hold (control bytes, U+FFFE and U+FFFF) are left out and the document stays readable.
TEST_F(ActivityFileRoutesTest, GpxLeavesOutCharactersXmlCannotHold) {
  testing::ActivityFileSpec spec;
  spec.record_seconds = 3;
  // The literals are split because a hex escape takes in every hex digit that follows: \x01b in
  // one piece would be the single byte 0x1B.
  Store(24, testing::BuildActivityFile(spec),
        "a\x01"
        "b\xEF\xBF\xBE"
        "c\xEF\xBF\xBF"
        "d\xC3\xA9");
  Response r = Get("/activities/24/gpx");
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json j = ReadWithGpxpy(dir_, r.body);
  ASSERT_TRUE(j.is_object()) << r.body.substr(0, 2000);
  EXPECT_EQ(j["tracks"][0]["type"], "abcd\u00e9");
}

TEST_F(ActivityFileRoutesTest, GpxLeavesOutWhatARecordLacks) {
  // Two positions: one with only a time, one with heart rate only and no time; a record
  // without a position in between is no point.
  Store(22, FileWith([](FitWriter& w) {
          w.Define(1, 20, {{253, 4, kUint32}, {0, 4, kSint32}, {1, 4, kSint32}, {3, 1, kUint8}});
          // Latitude and longitude 0 are a real position, so this record is a point; 0xFF is the
          // invalid heart rate.
          w.Data(1, {1000000000u, 0, 0, 0xFF});
          // 0x7FFFFFFF is the invalid value of a signed 32-bit field. Without a position the
          // record is dropped, and its valid heart rate with it.
          w.Data(1, {1000000001u, 0x7FFFFFFF, 0x7FFFFFFF, 130});
          // 1073741824 is 2^30, half of the 2^31 that stand for 180 degrees, which gives -90 and
          // 90. The invalid time does not cost the point its place.
          w.Data(1, {0xFFFFFFFFu, -1073741824, 1073741824, 140});
        }));
  Response r = Get("/activities/22/gpx");
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json j = ReadWithGpxpy(dir_, r.body);
  ASSERT_TRUE(j.is_object());
  const nlohmann::json& points = j["tracks"][0]["points"];
  ASSERT_EQ(points.size(), 2u);
  // Whole objects are compared, so an extra key fails too: the invalid heart rate must leave no
  // "hr" behind, while a height or time that is not there reads as null.
  EXPECT_EQ(
      points[0],
      (nlohmann::json{
          {"lat", 0.0}, {"lon", 0.0}, {"ele", nullptr}, {"time", "2021-09-08T01:46:40+00:00"}}));
  EXPECT_EQ(points[1],
            (nlohmann::json{
                {"lat", -90.0}, {"lon", 90.0}, {"ele", nullptr}, {"time", nullptr}, {"hr", 140}}));
}

TEST_F(ActivityFileRoutesTest, GpxOfAFileWithoutPositionsIsNotFound) {
  Store(23, FileWith([](FitWriter& w) {
          w.Define(1, 20, {{253, 4, kUint32}, {7, 2, kUint16}});
          w.Data(1, {1000000000u, 200});
        }),
        "indoor_cycling");
  Response r = Get("/activities/23/gpx");
  ExpectJsonError(r, 404, "no positions");
  EXPECT_THAT(r.body, HasSubstr("no positions"));
}

// ---- GET /records and GET /activity-names -------------------------------------------------------

TEST_F(ActivityFileRoutesTest, RecordsOfAStoreThatKeptNoneAndOfOneThatDid) {
  Response r = Get("/records");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}}));
  EXPECT_EQ(r.body, R"({"records":[],"still_to_do":0})");

  Store(1, std::nullopt);
  Store(2, std::nullopt, "cycling");
  Store(3, std::nullopt);
  // Having no file does not take an activity out of still_to_do: all three count until
  // SaveBestEfforts() has covered them.
  r = Get("/records");
  EXPECT_EQ(r.body, R"({"records":[],"still_to_do":3})");  // nothing computed yet

  // 1 km in 200 s by activity 1, then in 195.5 s by 3 (each 5 km only by 1); 20 minutes at
  // 250 W by activity 2; activity 3 also has a worse 5 km.
  ASSERT_OK(db_->SaveBestEfforts(
      {{1, {{"run", 1000, 200, 1, 1631065600}, {"run", 5000, 1100, 1, 1631065600}}},
       {2, {{"ride", 1200, 250.5, 2, 1631066000}}},
       {3, {{"run", 1000, 195.5, 3, 1631070000}, {"run", 5000, 1100, 3, 1631070000}}}}));
  // The shortest time wins a run: 195.5 beats 200. Both 5 km times are 1100, and activity 1, which
  // began first, is named. The start comes from the saved effort: the row of activity 2 begins at
  // 01:46:40, its record at 01:53:20.
  r = Get("/records");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"records":[)"
      R"({"kind":"run","distance":1000,"time":195.5,"activity_id":3,"start_time":"2021-09-08T03:00:00Z"},)"
      R"({"kind":"run","distance":5000,"time":1100,"activity_id":1,"start_time":"2021-09-08T01:46:40Z"},)"
      R"({"kind":"ride","seconds":1200,"watts":250.5,"activity_id":2,"start_time":"2021-09-08T01:53:20Z"}],)"
      R"("still_to_do":0})");
}

TEST_F(ActivityFileRoutesTest, NamesOfTheActivitiesAsked) {
  ASSERT_OK(db_->SetActivityName(5, "Morning <Run>"));
  ASSERT_OK(db_->SetActivityName(-7, "Imported"));
  Response r = Get("/activity-names?ids=5,6,-7");
  ASSERT_EQ(r.status, 200);
  // Id 6 has no name and is left out rather than given as null. The names need no stored activity,
  // and a negative id is as good as any other.
  EXPECT_EQ(r.body, R"({"5":"Morning \u003cRun\u003e","-7":"Imported"})");
  // 500 ids are the most that one request may name; the last of the bad queries below adds one
  // more.
  std::string many = "1";
  for (int i = 2; i <= 500; ++i) many += "," + std::to_string(i);
  EXPECT_EQ(Get("/activity-names?ids=" + many).status, 200);
  // One bad item refuses the whole request: in "?ids=5,,6" the good ids 5 and 6 get no answer
  // either.
  for (const std::string& bad :
       std::vector<std::string>{"", "?ids=", "?ids=5,", "?ids=,5", "?ids=5,,6", "?ids=5;6",
                                "?ids=abc", "?ids=99999999999999999999", "?ids=" + many + ",501"}) {
    ExpectJsonError(Get("/activity-names" + bad), 400, bad.substr(0, 40));
  }
}

}  // namespace
}  // namespace trevolo
