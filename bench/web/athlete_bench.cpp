// The athlete's routes and the records' cost per activity, as a request or a sync sees them
// apart from the socket:
//   GET /activities/:id/laps of a 4-hour 1 Hz file (read from disk, decoded, encoded);
//   GET /records over 100 000 stored activities with their efforts;
//   the efforts of one new 4-hour activity: found in its file and saved (what the sync adds per
//   activity), and found alone, for a run and for a ride.
//
//   build-<x>/bench/web/athlete_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/router.h"
#include "records/effort_finder.h"
#include "records/records_keeper.h"
#include "store/sqlite_db.h"
#include "testing/fit_writer.h"
#include "tests/support/test_support.h"
#include "util/line_sink.h"
#include "util/time_text.h"
#include "web/laps_handler.h"
#include "web/records_handler.h"

namespace trevolo {
namespace {

class NullSink final : public LineSink {
 public:
  void Write(std::string_view) override {}
};
NullSink null_sink;

std::unique_ptr<Router> QuietRouter() {
  RouterOptions options;
  options.out = &null_sink;
  options.err = &null_sink;
  options.debug = false;
  return std::make_unique<Router>(options);
}

Request Get(std::string path) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  r.remote_addr = "127.0.0.1";
  return r;
}

std::shared_ptr<SQLiteDB> OpenStore(const std::filesystem::path& path) {
  auto db = initDatabase(StoreLocation{path.string(), ""});
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    std::abort();
  }
  return *db;
}

// 4 hours of 1 Hz records with positions, heart rate, cadence, distance, speed and power, in
// laps of 5 minutes (48 laps).
std::string FourHourFile() {
  testing::ActivityFileSpec spec;
  spec.record_seconds = 4 * 3600;
  spec.lap_seconds = 300;
  return testing::BuildActivityFile(spec);
}

void BM_LapsOfAFourHourFile(benchmark::State& state) {
  static testing::TempDir dir;
  static std::shared_ptr<SQLiteDB> db;
  static std::unique_ptr<Router> router;
  if (!router) {
    db = OpenStore(dir.path() / "laps.db");
    Activity a;
    a.ActivityID = 1;
    a.ActivityType = "running";
    a.Filename = (dir.path() / "1.fit").string();
    std::ofstream(a.Filename, std::ios::binary) << FourHourFile();
    if (!db->CreateActivity(a).ok()) std::abort();
    router = QuietRouter();
    auto laps = std::make_shared<LapsHandler>(db);
    router->GET("/activities/:id/laps", [laps](RouteContext& c) { return laps->Laps(c); });
  }
  const Request request = Get("/activities/1/laps");
  for (auto _ : state) {
    Response r = router->Serve(request);
    if (r.status != 200) {
      state.SkipWithError("GET /activities/1/laps failed");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_LapsOfAFourHourFile)->Unit(benchmark::kMillisecond);

// 100 000 activities, each with the efforts a run (five distances) or a ride (five powers) of
// its kind has, all marked computed.
void FillWithEfforts(const std::filesystem::path& path, SQLiteDB& db, int64_t rows) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) std::abort();
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO activities (activity_id, start_time, activity_type, duration, "
                     "distance, filename, file_type, downloaded) VALUES (?, ?, ?, 3600, 1000000, "
                     "?, 'fit', 1)",
                     -1, &stmt, nullptr);
  for (int64_t i = 0; i < rows; ++i) {
    const std::string start = FormatTimestampText(Timestamp{1600000000 + i * 3000, 0, 0});
    const std::string file = "data/activities/" + std::to_string(i + 1) + ".fit";
    sqlite3_bind_int64(stmt, 1, i + 1);
    sqlite3_bind_text(stmt, 2, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, i % 2 ? "cycling" : "running", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, file.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  std::vector<SQLiteDB::ComputedEfforts> batch;
  for (int64_t i = 0; i < rows; ++i) {
    SQLiteDB::ComputedEfforts& a = batch.emplace_back();
    a.activity_id = i + 1;
    const int64_t start = 1600000000 + i * 3000;
    for (const EffortKey& key : RecordKeys()) {
      if ((key.kind == "run") != (i % 2 == 0)) continue;
      const double value = key.kind == "run"
                               ? key.span / 3.0 + static_cast<double>(i % 997)
                               : 400.0 - key.span / 20 - static_cast<double>(i % 991) / 10;
      a.efforts.push_back(BestEffort{key.kind, key.span, value, i + 1, start});
    }
    if (batch.size() == 5000 || i + 1 == rows) {
      if (!db.SaveBestEfforts(batch).ok()) std::abort();
      batch.clear();
    }
  }
}

struct RecordsStore {
  std::shared_ptr<SQLiteDB> db;
  std::shared_ptr<RecordsKeeper> keeper;
  std::unique_ptr<Router> router;
};

RecordsStore& Records() {
  static testing::TempDir dir;
  static RecordsStore s;
  if (!s.router) {
    s.db = OpenStore(dir.path() / "records.db");
    FillWithEfforts(dir.path() / "records.db", *s.db, 100'000);
    // The keeper's pass finds nothing to do and holds the count at 0, as in a running service.
    s.keeper = std::make_shared<RecordsKeeper>(
        s.db, RecordsKeeperOptions{.pause = std::chrono::milliseconds(0)});
    s.keeper->Start();
    s.keeper->Stop();
    s.router = QuietRouter();
    auto records = std::make_shared<RecordsHandler>(s.db, s.keeper);
    s.router->GET("/records", [records](RouteContext& c) { return records->Records(c); });
  }
  return s;
}

void BM_RecordsOf100000Activities(benchmark::State& state) {
  RecordsStore& s = Records();
  const Request request = Get("/records");
  size_t bytes = 0;
  for (auto _ : state) {
    Response r = s.router->Serve(request);
    if (r.status != 200) {
      state.SkipWithError("GET /records failed");
      break;
    }
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecordsOf100000Activities)->Unit(benchmark::kMillisecond);

// What the sync adds for one new activity: its efforts found in its 4-hour file and saved
// beside the 100 000 others (the same activity each time: its efforts are replaced).
void BM_RecordsOfANewFourHourActivity(benchmark::State& state) {
  RecordsStore& s = Records();
  static const std::string file = FourHourFile();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  const char* type = state.range(0) ? "cycling" : "running";
  for (auto _ : state) {
    Status stored = s.keeper->ActivityStored(StoredActivity{1, type, "Long one", bytes});
    if (!stored.ok()) {
      state.SkipWithError(stored.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RecordsOfANewFourHourActivity)
    ->ArgName("ride")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The finding alone (decode with records, the five windows).
void BM_FindBestEffortsOfAFourHourFile(benchmark::State& state) {
  static const std::string file = FourHourFile();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  const char* type = state.range(0) ? "cycling" : "running";
  for (auto _ : state) {
    Result<std::vector<BestEffort>> efforts = FindBestEfforts(bytes, type, 1);
    if (!efforts.ok() || efforts->size() != 5) {
      state.SkipWithError("no five efforts");
      break;
    }
    benchmark::DoNotOptimize(efforts->data());
  }
}
BENCHMARK(BM_FindBestEffortsOfAFourHourFile)
    ->ArgName("ride")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevolo

BENCHMARK_MAIN();
