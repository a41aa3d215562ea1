// A full sync of 100 new activities of about 100 KB each, over loopback HTTPS against the fake
// remote service with the client's pause set to zero, into a fresh store and data directory
// each iteration; and the four steps of one import on their own.
//
//   build-<x>/bench/sync/sync_bench
//   TMPDIR=/dev/shm build-<x>/bench/sync/sync_bench   (store and files in memory)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fit/parser.h"
#include "garmin/client.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "testing/fake_garmin.h"
#include "testing/fit_writer.h"
#include "testing/null_sink.h"
#include "testing/temp_dir.h"
#include "util/file_writer.h"

namespace trevolo {
namespace {

constexpr int kActivities = 100;
constexpr size_t kTargetFileSize = 100 * 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::abort();
}

// An activity file of about kTargetFileSize bytes (1 Hz records, laps, one session).
std::string ActivityFile() {
  testing::ActivityFileSpec spec;
  spec.record_seconds = 1000;
  const size_t per_thousand = testing::BuildActivityFile(spec).size();
  spec.record_seconds = static_cast<int>(1000 * kTargetFileSize / per_thousand);
  spec.lap_seconds = 600;
  return testing::BuildActivityFile(spec);
}

// The fake service with an account listing kActivities activities, started once.
struct Remote {
  std::unique_ptr<fakes::FakeGarmin> garmin;
  fakes::StandardAccount account;
  std::string file;

  static Remote& Get() {
    static Remote* remote = [] {
      auto* r = new Remote;
      Result<std::unique_ptr<fakes::FakeGarmin>> started = fakes::FakeGarmin::Start();
      if (!started.ok()) Die(started.error().message());
      r->garmin = std::move(*started);
      r->file = ActivityFile();
      std::vector<fakes::ListedActivity> listed;
      for (int64_t id = 1; id <= kActivities; ++id) {
        listed.push_back({id, "Run", "2024-03-05 07:08:09", "running"});
        r->account.exports[id] = r->file;
      }
      r->account.listing = fakes::ListingJson(listed);
      r->garmin->InstallStandardAccount(r->account);
      return r;
    }();
    return *remote;
  }

  std::shared_ptr<Client> NewSignedOutClient() const {
    ClientConfig config;
    config.base_url = garmin->BaseUrl();
    config.email = account.email;
    config.password = account.password;
    config.ca_file = garmin->CaFile();
    config.pause = std::chrono::nanoseconds(0);
    return NewClient(config);
  }
};

std::shared_ptr<SQLiteDB> FreshStore(const testing::TempDir& dir) {
  Result<std::shared_ptr<SQLiteDB>> db =
      initDatabase(StoreLocation{.db_path = dir.str() + "/garmin.db", .data_dir = ""});
  if (!db.ok()) Die(db.error().message());
  return *db;
}

// Items are imported activities: the reported rate, inverted, is the time per activity.
void PerActivity(benchmark::State& state, int64_t per_iteration) {
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.counters["per_activity"] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_iteration),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The whole run: sign-in, listing, then for each activity the check, download, write, parse
// and insert. A new client each iteration, so the sign-in is part of every run.
void BM_FullSync(benchmark::State& state) {
  Remote& remote = Remote::Get();
  testing::NullSink out;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testing::TempDir>();
    std::shared_ptr<SQLiteDB> db = FreshStore(*dir);
    auto service = NewSyncService(remote.NewSignedOutClient(), db, dir->str() + "/data", out);
    state.ResumeTiming();

    Status s = service->Sync(std::stop_token());

    state.PauseTiming();
    if (!s.ok()) Die(s.error().message());
    Result<Stats> stats = db->GetStats();
    if (!stats.ok() || stats->Total != kActivities) Die("not every activity was imported");
    (void)db->Close();
    service.reset();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  PerActivity(state, kActivities);
  state.counters["file_bytes"] = static_cast<double>(remote.file.size());
}
BENCHMARK(BM_FullSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// An ActivitySource that answers from memory: the same listing and exports with no network.
class MemorySource final : public ActivitySource {
 public:
  explicit MemorySource(const std::string* file) : file_(file) {
    for (int64_t id = 1; id <= kActivities; ++id) {
      GarminActivity a;
      a.ActivityID = id;
      a.StartTimeLocal = "2024-03-05 07:08:09";
      a.ActivityType = nlohmann::json{{"typeKey", "running"}};
      listing_.push_back(std::move(a));
    }
  }
  Result<std::vector<GarminActivity>> GetActivities(int64_t, int64_t) override { return listing_; }
  Result<std::string> DownloadActivity(int64_t, std::string_view) override { return *file_; }

 private:
  const std::string* file_;
  std::vector<GarminActivity> listing_;
};

// The engine's own share of a run: the same full sync over an in-memory source, so that what
// remains is the check, the write, the parse and the insert of each activity.
void BM_FullSyncMemorySource(benchmark::State& state) {
  Remote& remote = Remote::Get();
  testing::NullSink out;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testing::TempDir>();
    std::shared_ptr<SQLiteDB> db = FreshStore(*dir);
    auto service =
        NewSyncService(std::make_shared<MemorySource>(&remote.file), db, dir->str() + "/data", out);
    state.ResumeTiming();

    Status s = service->Sync(std::stop_token());

    state.PauseTiming();
    if (!s.ok()) Die(s.error().message());
    Result<Stats> stats = db->GetStats();
    if (!stats.ok() || stats->Total != kActivities) Die("not every activity was imported");
    (void)db->Close();
    service.reset();
    db.reset();
    dir.reset();
    state.ResumeTiming();
  }
  PerActivity(state, kActivities);
}
BENCHMARK(BM_FullSyncMemorySource)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One download over the signed-in client.
void BM_Download(benchmark::State& state) {
  Remote& remote = Remote::Get();
  std::shared_ptr<Client> client = remote.NewSignedOutClient();
  if (Status s = client->Login(); !s.ok()) Die(s.error().message());
  int64_t id = 0;
  for (auto _ : state) {
    Result<std::string> data = client->DownloadActivity(id % kActivities + 1, "fit");
    if (!data.ok()) Die(data.error().message());
    benchmark::DoNotOptimize(data->data());
    ++id;
  }
  PerActivity(state, 1);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The file written whole (temporary file, flushed to the device, renamed into place).
void BM_WriteFile(benchmark::State& state) {
  Remote& remote = Remote::Get();
  testing::TempDir dir;
  int64_t id = 0;
  for (auto _ : state) {
    Status s = WriteFileWhole(dir.str() + "/" + std::to_string(id % kActivities + 1) + ".fit",
                              remote.file, 0644);
    if (!s.ok()) Die(s.error().message());
    ++id;
  }
  PerActivity(state, 1);
}
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Parse(benchmark::State& state) {
  Remote& remote = Remote::Get();
  const auto* bytes = reinterpret_cast<const uint8_t*>(remote.file.data());
  for (auto _ : state) {
    Result<ActivityMetrics> m =
        Parser{}.ParseData(std::span<const uint8_t>(bytes, remote.file.size()));
    if (!m.ok()) Die(m.error().message());
    benchmark::DoNotOptimize(m->Duration);
  }
  PerActivity(state, 1);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

// The existence check and the insert of one new row.
void BM_CheckAndInsert(benchmark::State& state) {
  testing::TempDir dir;
  std::shared_ptr<SQLiteDB> db = FreshStore(dir);
  int64_t id = 0;
  for (auto _ : state) {
    ++id;
    Result<bool> exists = db->ActivityExists(id);
    if (!exists.ok() || *exists) Die("existence check");
    Activity a;
    a.ActivityID = id;
    a.ActivityType = "running";
    a.Filename = dir.str() + "/data/activities/" + std::to_string(id) + ".fit";
    a.FileType = "fit";
    a.Downloaded = true;
    if (Status s = db->CreateActivity(a); !s.ok()) Die(s.error().message());
  }
  (void)db->Close();
  PerActivity(state, 1);
}
BENCHMARK(BM_CheckAndInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace trevolo

BENCHMARK_MAIN();
