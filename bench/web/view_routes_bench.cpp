// The data routes of the dashboard through the router, as a request sees them apart from the
// socket: GET /summary/weekly over 100 000 stored activities and GET /activities/:id/series of
// a 4-hour 1 Hz file (read from disk, decoded, thinned to 2 000 points, encoded).
//
//   build-<x>/bench/web/view_routes_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "http/router.h"
#include "store/sqlite_db.h"
#include "testing/fit_writer.h"
#include "tests/support/test_support.h"
#include "util/line_sink.h"
#include "util/time_text.h"
#include "web/series_handler.h"
#include "web/summary_handler.h"

namespace trevolo {
namespace {

// Times GET requests handed straight to a router, over stores built on disk before the measured
// loop starts. Build opens a store, lets Fill write rows into it when asked, and hangs the summary
// and series handlers on a router whose log output goes to a sink that drops it. Each benchmark
// keeps its services in function statics, because the library may call the function several times
// while it settles the iteration count. The fixed clock and the stored start times share one
// instant, so the weekly window covers the same rows on each run.
class NullSink final : public LineSink {
 public:
  void Write(std::string_view) override {}
};

// A clock standing at 2025-01-08 12:00 UTC.
class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1736337600));
  }
  // Returns at once, so code that sleeps on this clock does not stretch a measurement.
  void Sleep(std::chrono::nanoseconds) override {}
  bool SleepUntil(std::chrono::system_clock::time_point, std::stop_token) override { return true; }
};

// Fill indexes this with i % 5, so the divisor and the number of entries must change together.
const char* const kTypes[] = {"running", "cycling", "lap_swimming", "walking", "strength"};

// `rows` activities ending at 2025-01-08, spread evenly over `days` days, five types.
void Fill(const std::string& path, int64_t rows, int64_t days) {
  // A connection of its own, apart from the store's; the activities table must already exist, so
  // initDatabase has to run first.
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  // One transaction around all the inserts spares a commit to disk for each row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO activities (activity_id, start_time, activity_type, duration, "
                     "distance, max_heart_rate, avg_heart_rate, avg_power, calories, steps, "
                     "elevation_gain, start_latitude, start_longitude, filename, file_type, "
                     "file_size, downloaded) VALUES (?, ?, ?, 3600, 1000050, 181, 150, "
                     "245.5, 720, 0, 123.5, 0, 0, ?, 'fit', 0, 1)",
                     -1, &stmt, nullptr);
  // The same instant as FixedClock::Now; if the two drift apart, the rows move relative to the
  // summary's window.
  const int64_t end = 1736337600;
  const int64_t span = days * 86400;
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t slot = i;  // inserted in the order of their start
    // Multiplying before dividing keeps the spread even: with 100 000 rows over 3650 days, row 1
    // starts 3153 seconds after row 0. The last row starts just before end.
    const std::string start = FormatTimestampText(Timestamp{end - span + slot * span / rows, 0, 0});
    const std::string file = "data/activities/" + std::to_string(i + 1) + ".fit";
    sqlite3_bind_int64(stmt, 1, i + 1);
    // SQLITE_TRANSIENT makes SQLite copy the text, since start and file die with each pass; the
    // type names live as long as the program, so SQLITE_STATIC is enough for them.
    sqlite3_bind_text(stmt, 2, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, kTypes[i % 5], -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, file.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A service without a router has not been built yet; the benchmarks test for that before calling
// Build.
struct Service {
  std::shared_ptr<SQLiteDB> db;
  std::unique_ptr<Router> router;
};

// The router options hold plain pointers to this sink, so it has to outlive the routers kept in
// function statics.
NullSink null_sink;

Service Build(const std::filesystem::path& path, int64_t rows, int64_t days) {
  Service s;
  auto db = initDatabase(StoreLocation{path.string(), ""});
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    std::abort();
  }
  s.db = *db;
  // Runs after initDatabase has opened the store; with 0 rows the store is left for the caller to
  // fill.
  if (rows > 0) Fill(path.string(), rows, days);
  RouterOptions options;
  options.out = &null_sink;
  options.err = &null_sink;
  options.debug = false;
  s.router = std::make_unique<Router>(options);
  auto summary = std::make_shared<SummaryHandler>(s.db, std::make_shared<FixedClock>());
  // The lambda holds a shared_ptr, so the handler lives as long as the route does.
  s.router->GET("/summary/weekly", [summary](RouteContext& c) { return summary->Weekly(c); });
  auto series = std::make_shared<SeriesHandler>(s.db);
  s.router->GET("/activities/:id/series", [series](RouteContext& c) { return series->Series(c); });
  return s;
}

// Fills in the target as well as its parts: "/a" with "x=1" gives "/a?x=1", and an empty query
// adds no question mark.
Request Get(std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  r.path = path;
  r.raw_query = query;
  r.target = query.empty() ? path : path + "?" + query;
  r.remote_addr = "127.0.0.1";
  return r;
}

// 100 000 activities over `days` days: 10 years (about 10 000 in the last 52 weeks), or all
// of them inside the last year (the worst case for the default query).
void BM_SummaryWeekly(benchmark::State& state) {
  static testing::TempDir dir;
  const int64_t days = state.range(0);
  // Constructed after dir and therefore destroyed before it, so the stores are released first.
  static std::map<int64_t, Service> services;
  Service& s = services[days];
  if (!s.router) s = Build(dir.path() / ("summary-" + std::to_string(days) + ".db"), 100'000, days);
  const Request request = Get("/summary/weekly");
  size_t bytes = 0;
  for (auto _ : state) {
    Response r = s.router->Serve(request);
    if (r.status != 200) {
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      state.SkipWithError("GET /summary/weekly failed");
      break;
    }
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
// 364 days are exactly 52 weeks.
BENCHMARK(BM_SummaryWeekly)->ArgName("days")->Arg(3650)->Arg(364)->Unit(benchmark::kMillisecond);

// The first request after a change: the answer kept for the old generation no longer serves.
// After an insert by the service itself (what a sync does) the kept daily totals take the new
// row and are folded into weeks; after a write by another program the window is read anew.
enum class Writer { kThisStore, kAnotherProgram };

void SummaryAfterAWrite(benchmark::State& state, Writer writer) {
  static testing::TempDir dir;
  const int64_t days = state.range(0);
  static std::map<std::pair<int64_t, Writer>, Service> services;
  // Keyed by writer too, so rows inserted by one variant do not grow the other's database; each
  // pair also has its own file, such as after-364-own.db.
  Service& s = services[{days, writer}];
  const std::string name =
      "after-" + std::to_string(days) + (writer == Writer::kThisStore ? "-own" : "-other") + ".db";
  if (!s.router) s = Build(dir.path() / name, 100'000, days);
  sqlite3* other = nullptr;
  // Opened after Build, so the file and its tables exist; this second connection plays the other
  // program.
  if (sqlite3_open((dir.path() / name).c_str(), &other) != SQLITE_OK) std::abort();
  const Request request = Get("/summary/weekly");
  // Gives the service an answer to keep before the first write. If it fails, the loop body does
  // not run and the connection is still closed.
  if (s.router->Serve(request).status != 200) state.SkipWithError("GET /summary/weekly failed");
  // Static, so ids go on rising across repeated calls and both day ranges; they start above the 1
  // to 100 000 that Fill uses.
  static int64_t next_id = 1'000'000;
  for (auto _ : state) {
    // The write stays outside the timing; only the request that follows it is measured.
    state.PauseTiming();
    bool written = false;
    if (writer == Writer::kThisStore) {
      Activity a;
      a.ActivityID = ++next_id;
      a.StartTime = Timestamp{1736337600 - 86400, 0, 0};  // yesterday
      a.ActivityType = "running";
      a.Duration = 3600;
      a.Distance = 1000050;
      a.Filename = "data/activities/" + std::to_string(a.ActivityID) + ".fit";
      a.FileType = "fit";
      written = s.db->CreateActivity(a).ok();
    } else {
      written = sqlite3_exec(other, "UPDATE activities SET calories = calories + 1 WHERE id = 1",
                             nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    state.ResumeTiming();
    Response r = s.router->Serve(request);
    if (!written || r.status != 200) {
      state.SkipWithError("the write or GET /summary/weekly failed");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
  sqlite3_close(other);
}

void BM_SummaryWeeklyAfterOwnInsert(benchmark::State& state) {
  SummaryAfterAWrite(state, Writer::kThisStore);
}
BENCHMARK(BM_SummaryWeeklyAfterOwnInsert)
    ->ArgName("days")
    ->Arg(3650)
    ->Arg(364)
    ->Unit(benchmark::kMillisecond);

void BM_SummaryWeeklyAfterOtherWrite(benchmark::State& state) {
  SummaryAfterAWrite(state, Writer::kAnotherProgram);
}
BENCHMARK(BM_SummaryWeeklyAfterOtherWrite)
    ->ArgName("days")
    ->Arg(3650)
    ->Arg(364)
    ->Unit(benchmark::kMillisecond);

void BM_SeriesFourHours(benchmark::State& state) {
  static testing::TempDir dir;
  // Built once, by the first call; later calls reuse the store and the file.
  static Service s = [] {
    Service built = Build(dir.path() / "series.db", 0, 0);
    testing::ActivityFileSpec spec;
    // 14 400 seconds, which at 600 seconds a lap makes 24 laps' worth.
    spec.record_seconds = 4 * 3600;
    spec.lap_seconds = 600;
    const std::filesystem::path file = dir.path() / "1.fit";
    // The temporary stream is closed at the end of this statement, so the whole file is on hand
    // before a request reads it.
    std::ofstream(file, std::ios::binary) << testing::BuildActivityFile(spec);
    Activity a;
    a.ActivityID = 1;
    a.ActivityType = "cycling";
    a.Filename = file.string();
    a.FileType = "fit";
    a.Downloaded = true;
    if (!built.db->CreateActivity(a).ok()) std::abort();
    return built;
  }();
  const Request request = Get("/activities/1/series");
  size_t bytes = 0;
  for (auto _ : state) {
    Response r = s.router->Serve(request);
    if (r.status != 200) {
      state.SkipWithError("GET /activities/1/series failed");
      break;
    }
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SeriesFourHours)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trevolo

// Expands to main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
