// Read paths of the activity store over tables of 1 000, 100 000 and 1 000 000 rows, from one
// thread and from eight: the page the HTTP list answers with (as records, and visited one
// by one), the list's JSON text encoded from the store, one activity by id, the counts, and the
// look for a change that every kept answer costs.
//
//   build-<x>/bench/store/store_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/json_writer.h"
#include "store/sqlite_db.h"
#include "testing/temp_dir.h"
#include "util/time_text.h"

namespace trevolo {
namespace {

// Fills the table with rows activity ids 1..rows, start times spread over years in scrambled
// order, two rows of three downloaded. One transaction, so this takes seconds, not hours.
void Fill(const std::string& path, int64_t rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO activities (activity_id, start_time, activity_type, duration, "
                     "distance, max_heart_rate, avg_heart_rate, avg_power, calories, steps, "
                     "elevation_gain, start_latitude, start_longitude, filename, file_type, "
                     "file_size, downloaded) VALUES (?, ?, 'running', 3600, 10000.5, 181, 150, "
                     "245.5, 720, 9000, 123.5, 52.52, 13.40, ?, 'fit', 4096, ?)",
                     -1, &stmt, nullptr);
  const int64_t base = 1'420'070'400;  // 2015-01-01
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t slot = (i * 7'919) % rows;  // 7919 is prime and divides no size used here
    const std::string start = FormatTimestampText(Timestamp{base + slot * 613, 0, 0});
    const std::string file = "data/activities/" + std::to_string(i + 1) + ".fit";
    sqlite3_bind_int64(stmt, 1, i + 1);
    sqlite3_bind_text(stmt, 2, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 4, i % 3 != 0);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The store over a table of the given size, built on first use and shared by every benchmark.
SQLiteDB& Store(int64_t rows) {
  static testing::TempDir dir;  // one database per size; removed at exit
  static std::mutex mu;
  static std::map<int64_t, std::shared_ptr<SQLiteDB>> stores;
  std::lock_guard lock(mu);
  auto& store = stores[rows];
  if (!store) {
    const std::string path = (dir.path() / ("rows-" + std::to_string(rows) + ".db")).string();
    auto db = initDatabase(StoreLocation{path, ""});
    if (!db.ok()) {
      std::fprintf(stderr, "%s\n", db.error().message().c_str());
      std::abort();
    }
    Fill(path, rows);
    store = *db;
  }
  return *store;
}

void BM_GetActivitiesPage(benchmark::State& state) {
  SQLiteDB& db = Store(state.range(0));
  for (auto _ : state) {
    auto page = db.GetActivities(50, 0);
    if (!page.ok() || page->size() != 50) {
      state.SkipWithError("GetActivities failed");
      break;
    }
    benchmark::DoNotOptimize(page->data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The page as the HTTP list reads it: each row visited in the one record the visit reuses.
void BM_VisitActivitiesPage(benchmark::State& state) {
  SQLiteDB& db = Store(state.range(0));
  for (auto _ : state) {
    int64_t rows = 0;
    Status s = db.VisitActivities(50, 0, [&rows](const Activity& a) {
      benchmark::DoNotOptimize(a.Filename.data());
      ++rows;
      return OkStatus();
    });
    if (!s.ok() || rows != 50) {
      state.SkipWithError("VisitActivities failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The text of GET /activities?limit=N, read and encoded as the route does when no kept answer
// is current: each row read into the one record the visit reuses, and encoded from there.
void BM_ListTextVisited(benchmark::State& state) {
  SQLiteDB& db = Store(state.range(0));
  const int64_t limit = state.range(1);
  for (auto _ : state) {
    ActivityListEncoder list(static_cast<size_t>(limit));
    Status s = db.VisitActivities(limit, 0, [&list](const Activity& a) {
      list.Add(a);
      return OkStatus();
    });
    Result<std::string> text = std::move(list).Finish();
    if (!s.ok() || !text.ok()) {
      state.SkipWithError("encoding the list failed");
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
  state.SetItemsProcessed(state.iterations() * limit);
}

// The same text from the page read as a vector of records (one allocation per record's file
// name), then encoded.
void BM_ListTextFromRecords(benchmark::State& state) {
  SQLiteDB& db = Store(state.range(0));
  const int64_t limit = state.range(1);
  for (auto _ : state) {
    Result<std::vector<Activity>> page = db.GetActivities(limit, 0);
    if (!page.ok()) {
      state.SkipWithError("GetActivities failed");
      break;
    }
    Result<std::string> text = EncodeActivities(*page);
    if (!text.ok()) {
      state.SkipWithError("encoding the list failed");
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
  state.SetItemsProcessed(state.iterations() * limit);
}

// What every cached answer costs in the store: the look for a change.
void BM_Generation(benchmark::State& state) {
  SQLiteDB& db = Store(state.range(0));
  for (auto _ : state) {
    auto g = db.Generation();
    if (!g.ok()) {
      state.SkipWithError("Generation failed");
      break;
    }
    benchmark::DoNotOptimize(*g);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetActivity(benchmark::State& state) {
  const int64_t rows = state.range(0);
  SQLiteDB& db = Store(rows);
  int64_t next = 1 + state.thread_index() * 104'729 % rows;
  for (auto _ : state) {
    auto a = db.GetActivity(next);
    if (!a.ok()) {
      state.SkipWithError("GetActivity failed");
      break;
    }
    benchmark::DoNotOptimize(a->ID);
    next = 1 + (next * 48'271) % rows;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetStats(benchmark::State& state) {
  SQLiteDB& db = Store(state.range(0));
  for (auto _ : state) {
    auto stats = db.GetStats();
    if (!stats.ok() || stats->Total != state.range(0)) {
      state.SkipWithError("GetStats failed");
      break;
    }
    benchmark::DoNotOptimize(stats->Missing);
  }
  state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("rows")->Arg(1'000)->Arg(100'000)->Arg(1'000'000);
  b->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// The list's pages: the default 50 and the largest a client asks for, 1 000, from 100 000 rows.
void ListPages(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "limit"})->Args({100'000, 50})->Args({100'000, 1'000});
  b->Threads(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_GetActivitiesPage)->Apply(Sizes);
BENCHMARK(BM_VisitActivitiesPage)->Apply(Sizes);
BENCHMARK(BM_ListTextVisited)->Apply(ListPages);
BENCHMARK(BM_ListTextFromRecords)->Apply(ListPages);
BENCHMARK(BM_Generation)->Apply(Sizes);
BENCHMARK(BM_GetActivity)->Apply(Sizes);
BENCHMARK(BM_GetStats)->Apply(Sizes);

}  // namespace
}  // namespace trevolo

BENCHMARK_MAIN();
