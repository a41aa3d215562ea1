/*
 * Checks the JSON that GET /sync/status gives before, during and after sync runs. Requests go
 * straight into a Router with no socket, and the bodies are compared as text, so the order of the
 * members counts as well as their values. Two tests write to a SyncStatus by hand or leave it as
 * built. The third takes the status object of a real SyncService and holds its run inside the
 * listing, to show that the route answers while the run is still going on.
 */
#include "web/sync_status_handler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "garmin/activity_source.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "tests/support/test_support.h"
#include "util/timestamp.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using trevolo::testing::CaptureSink;
using trevolo::testing::ManualClock;
using trevolo::testing::TempDir;
using TimePoint = std::chrono::system_clock::time_point;

// Gives a UTC date and time as a time point by counting seconds from 1970-01-01, so no time zone
// setting of the machine can change the expected strings.
TimePoint At(int64_t y, int mo, int d, int h, int mi, int s) {
  return TimePoint(std::chrono::seconds(DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s));
}

// Target and path are given the same text and no query is split off, so this helper suits only
// paths without a '?'.
Response Get(Router& router, const std::string& path) {
  Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  r.remote_addr = "127.0.0.1";
  return router.Serve(r);
}

// The schedule and the session are optional: a test that leaves them out passes empty functions,
// which the route must accept and show as a null "next_scheduled" and the session "signed_out".
SyncStatusSources Sources(std::shared_ptr<SyncStatus> status,
                          std::function<std::optional<TimePoint>()> next_scheduled = {},
                          std::function<SessionState()> session = {}) {
  SyncStatusSources sources;
  sources.status = std::move(status);
  sources.next_scheduled = std::move(next_scheduled);
  sources.session = std::move(session);
  return sources;
}

struct QuietRouter {
  QuietRouter() {
    RouterOptions options;
    options.out = &out;
    options.err = &err;
    options.debug = false;
    router = std::make_unique<Router>(options);
  }
  // The router's options hold the addresses of these sinks. Members are destroyed in reverse
  // order, so declaring the sinks before the router keeps them alive for as long as it is.
  CaptureSink out, err;
  std::unique_ptr<Router> router;
};

// Members without a value are written as null, or as 0 or an empty list, and are not left out, so
// a client can read each one without first testing that it is there.
TEST(SyncStatusRouteTest, BeforeAnyRunEveryMemberIsThereInOrder) {
  QuietRouter q;
  RegisterSyncStatusRoute(*q.router, Sources(std::make_shared<SyncStatus>()));
  Response r = Get(*q.router, "/sync/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "application/json; charset=utf-8"}}));
  EXPECT_EQ(r.body,
            R"({"running":false,"last_started":null,"last_finished":null,"last_result":null,)"
            R"("last_error":null,"last_found":0,"last_imported":0,"last_failed":0,)"
            R"("next_scheduled":null,"history":null,"backoff_until":null,"session":"signed_out",)"
            R"("progress":null,"failures":[],"imported_from_folder":0})");
}

TEST(SyncStatusRouteTest, ShowsTheLastRunTheScheduleHistoryBackoffAndSession) {
  auto status = std::make_shared<SyncStatus>();
  status->RunStarted(At(2026, 12, 21, 10, 0, 0));
  // The extra 250 ms show that times are written in whole seconds: 10:00:07.250 comes out as
  // 10:00:07Z. The angle brackets in the message are there to be escaped.
  status->RunFinished(At(2026, 12, 21, 10, 0, 7) + 250ms,
                      Error("rate limited by the service (status 429); next attempt after "
                            "2026/12/21 10:15:07 <now>"),
                      SyncRunCounts{.found = 100, .imported = 3, .failed = 1});
  status->SetHistory(HistoryProgress{.complete = false, .next_start = 300});
  status->SetBackoffUntil(At(2026, 12, 21, 10, 15, 7));

  QuietRouter q;
  RegisterSyncStatusRoute(*q.router,
                          Sources(
                              status, [] { return std::optional(At(2026, 12, 21, 11, 0, 0)); },
                              [] { return SessionState::kRestored; }));
  Response r = Get(*q.router, "/sync/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"running":false,"last_started":"2026-12-21T10:00:00Z",)"
                    R"("last_finished":"2026-12-21T10:00:07Z","last_result":"error",)"
                    R"("last_error":"rate limited by the service (status 429); next attempt after )"
                    R"(2026/12/21 10:15:07 \u003cnow\u003e","last_found":100,"last_imported":3,)"
                    R"("last_failed":1,"next_scheduled":"2026-12-21T11:00:00Z",)"
                    R"("history":{"complete":false,"next_start":300},)"
                    R"("backoff_until":"2026-12-21T10:15:07Z","session":"restored",)"
                    R"("progress":null,"failures":[],"imported_from_folder":0})");

  // A later successful run clears the error; the session names follow the client.
  status->RunStarted(At(2026, 12, 21, 11, 0, 0));
  // Only found is given, so imported and failed are 0. The body below must show these counts in
  // place of the 3 and 1 of the failed run, not added to them.
  status->RunFinished(At(2026, 12, 21, 11, 0, 2), OkStatus(), SyncRunCounts{.found = 100});
  status->SetHistory(HistoryProgress{.complete = true, .next_start = 350});
  status->SetBackoffUntil(std::nullopt);
  // The sources are handed over at registration, so another session and an absent schedule need a
  // second router. Both routers read the same status object.
  QuietRouter again;
  RegisterSyncStatusRoute(*again.router,
                          Sources(status, {}, [] { return SessionState::kSignedIn; }));
  r = Get(*again.router, "/sync/status");
  EXPECT_THAT(r.body, HasSubstr(R"("last_result":"ok","last_error":null,"last_found":100,)"
                                R"("last_imported":0,"last_failed":0,"next_scheduled":null,)"
                                R"("history":{"complete":true,"next_start":350},)"
                                R"("backoff_until":null,"session":"signed_in",)"
                                R"("progress":null,"failures":[],"imported_from_folder":0})"));
}

// A listing that blocks until the test lets it go.
class BlockedSource final : public ActivitySource {
 public:
  // Reports that the run has arrived, then waits. The predicate reads released_, which stays true
  // once set, so a Release that comes before this call is not lost and later calls do not block.
  // The empty list then lets the run end with success.
  Result<std::vector<GarminActivity>> GetActivities(int64_t, int64_t) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return std::vector<GarminActivity>{};
  }
  Result<std::string> DownloadActivity(int64_t, std::string_view) override {
    return Error("no export", ErrorKind::kStatus);
  }
  // The limit of 10 seconds turns a run that never reaches the listing into a false result instead
  // of a test that hangs.
  bool AwaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;   // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST(SyncStatusRouteTest, AnswersWhileARunHoldsTheRunLock) {
  TempDir dir;
  Result<std::shared_ptr<SQLiteDB>> db = initDatabase(StoreLocation{dir.str() + "/garmin.db", ""});
  ASSERT_OK(db);
  auto source = std::make_shared<BlockedSource>();
  CaptureSink sync_out;
  std::shared_ptr<SyncService> service =
      NewSyncService(source, *db, dir.str(), sync_out, std::make_shared<ManualClock>());
  QuietRouter q;
  // The route gets only the status object, not the service, so what it reads is what the run
  // itself writes there.
  RegisterSyncStatusRoute(*q.router, Sources(service->status()));

  std::thread run([&] { (void)service->Sync(std::stop_token{}); });
  ASSERT_TRUE(source->AwaitEntered());
  // The request runs on a thread of its own so that the wait for its answer can be given a limit.
  auto answer = std::async(std::launch::async, [&] { return Get(*q.router, "/sync/status"); });
  // The result is kept and asserted only after the release and the join. Leaving the test before
  // that would destroy a joinable thread, which ends the process, and the future of std::async
  // waits in its destructor for the request to finish.
  const bool answered = answer.wait_for(10s) == std::future_status::ready;
  source->Release();
  run.join();
  ASSERT_TRUE(answered) << "the status waited for the run";
  // The answer was ready before the listing was released, so it must describe a run under way:
  // started, with no finish time and no result.
  EXPECT_THAT(answer.get().body,
              HasSubstr(R"({"running":true,"last_started":"1970-01-01T00:00:00Z",)"
                        R"("last_finished":null,"last_result":null,)"));
  // The join has made sure that the run is over, so the same route now shows it as finished. Start
  // and finish are equal because nothing advances the manual clock.
  EXPECT_THAT(Get(*q.router, "/sync/status").body,
              HasSubstr(R"("running":false,"last_started":"1970-01-01T00:00:00Z",)"
                        R"("last_finished":"1970-01-01T00:00:00Z","last_result":"ok",)"));
}

}  // namespace
}  // namespace trevolo
