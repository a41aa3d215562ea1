// Peak memory of GET /activities/:id/series for one very large activity file, asked for by one
// client and by many at once: what a request adds to the process's resident size, measured in
// a fresh child process per case (VmHWM minus the size before the requests).
//
//   build-<x>/bench/web/series_memory [file MiB, default 240] [clients at once, default 12]
//
// Bounded: one file in a temporary folder, two cases, each request answered once.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "store/sqlite_db.h"
#include "testing/fit_writer.h"
#include "testing/temp_dir.h"
#include "web/series_handler.h"

namespace trevolo {
namespace {

// A field of /proc/self/status in KiB ("VmHWM:", "VmRSS:").
long StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string name(field);
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) == 0) return std::atol(line.c_str() + name.size());
  }
  return -1;
}

// In a child: `clients` requests at once for the series of activity 1; prints the peak.
int RunCase(const std::string& db_path, int clients) {
  Result<std::shared_ptr<SQLiteDB>> db = initDatabase(StoreLocation{db_path, ""});
  if (!db.ok()) return 1;
  SeriesHandler handler(*db);
  const long before = StatusKib("VmRSS:");
  std::vector<std::thread> threads;
  std::vector<int> statuses(static_cast<size_t>(clients));
  Request request;
  request.method = "GET";
  request.path = "/activities/1/series";
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      RouteContext c(request, {{"id", "1"}});
      statuses[static_cast<size_t>(i)] = handler.Series(c).status;
    });
  }
  for (std::thread& t : threads) t.join();
  const long peak = StatusKib("VmHWM:");
  int ok = 0, busy = 0;
  for (int s : statuses) {
    ok += s == 200;
    busy += s == 503;
  }
  std::printf(
      "%2d at once: %d answered 200, %d 503; peak resident %ld MiB above the %ld MiB "
      "before\n",
      clients, ok, busy, (peak - before) / 1024, before / 1024);
  return 0;
}

int Main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 240;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 12;
  testing::TempDir dir;
  const std::string file = dir.str() + "/1.fit";
  const std::string db_path = dir.str() + "/garmin.db";
  std::fflush(stdout);
  if (fork() == 0) {  // the file is built apart, so that its builder's memory counts nowhere
    testing::ActivityFileSpec spec;
    spec.record_seconds = static_cast<int>(mib * (1 << 20) / 25);  // about 25 bytes a record
    std::ofstream(file, std::ios::binary) << testing::BuildActivityFile(spec);
    Result<std::shared_ptr<SQLiteDB>> db = initDatabase(StoreLocation{db_path, ""});
    Activity a;
    a.ActivityID = 1;
    a.ActivityType = "cycling";
    a.Filename = file;
    a.FileType = "fit";
    a.Downloaded = true;
    _exit(db.ok() && (*db)->CreateActivity(a).ok() ? 0 : 1);
  }
  int status = 0;
  wait(&status);
  if (status != 0) return 1;
  std::ifstream sized(file, std::ios::binary | std::ios::ate);
  std::printf("file: %lld MiB\n", static_cast<long long>(sized.tellg()) >> 20);
  for (int n : {1, clients}) {
    std::fflush(stdout);
    if (fork() == 0) {
      const int code = RunCase(db_path, n);
      std::fflush(stdout);
      _exit(code);
    }
    wait(&status);
  }
  return 0;
}

}  // namespace
}  // namespace trevolo

int main(int argc, char** argv) { return trevolo::Main(argc, argv); }
