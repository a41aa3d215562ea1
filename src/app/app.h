// App: the application record. It owns every component of the service, builds them in init,
// starts the hourly sync and the HTTP server in start, and brings them down in stop.
//
//   init   checks SYNC_HISTORY and the listen address, opens the store (the only steps that
//          can fail), then builds the remote client, the synchronisation service (with its
//          imports, history and last-run file as the settings say), the records keeper, the
//          scheduler, the HTTP handlers, the router and the HTTP server record for ":8888" (or
//          LISTEN_ADDRESS).
//   start  adds the hourly sync under "@hourly", starts the scheduler, the records pass and
//          the serving thread, and returns at once. A server that cannot listen logs
//          "Server error: " and the reason, and the service goes on without HTTP.
//   stop   "Shutting down...", stops the scheduler (runs under way go on), shuts the server
//          down with a 5-second deadline ("Server shutdown error: " and the reason when it
//          fails), stops the records pass, closes the store,
//          "Shutdown complete". AllStopped() then tells whether anything still runs.
//
// Threads: init, start and stop are called once each, in this order, from the main thread.
// The fields are written only during init and read-only afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/scheduler.h"
#include "app/settings.h"
#include "app/stop_signals.h"
#include "garmin/client.h"
#include "http/http_server.h"
#include "http/router.h"
#include "records/records_keeper.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "util/clock.h"
#include "util/line_sink.h"
#include "util/log.h"
#include "web/sync_status_handler.h"
#include "web/web_handler.h"

namespace trevolo {

// Where the service listens, and the seams that tests replace. The defaults are the service's.
struct AppOptions {
  // Empty: the LISTEN_ADDRESS setting, or ":8888" when it is unset; with port 0 the start-up
  // line names the port the system picked ("http://127.0.0.1:PORT") once it is known. An
  // address given here (tests pass "127.0.0.1:0") is read the same way and wins over the
  // setting, and the start-up line then keeps its usual "http://localhost:8888".
  std::string address;
  Logger* logger = &DefaultLogger();  // log lines
  LineSink* out = &StdoutSink();      // sync progress, access log, router lines
  LineSink* err = &StderrSink();      // crash reports, broken connections
  std::shared_ptr<Clock> clock = RealClock();
  // False only in test builds that compare the console line for line: no hourly run then
  // adds its lines when a full hour comes round during a test.
  bool hourly_sync = true;
};

class App {
 public:
  explicit App(std::shared_ptr<SignalQueue> shutdown, AppOptions options = {});
  // Shuts the server down at once if stop did not and waits for the serving thread; then the
  // components go, each joining its threads (the server its loops and workers, the scheduler
  // its runs: a run or a request still under way is waited for).
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Reads the settings and builds the components. Fails with "invalid LISTEN_ADDRESS value
  // \"X\"" before anything is opened, or when the store cannot be opened, with initDatabase's
  // error; then no other component is built.
  Status init();

  // After init failed: one more line for the log that names the file the error is about, when
  // the error's own text names none ("database file: data/garmin.db"); else empty.
  const std::string& InitFailureNote() const { return init_failure_note_; }

  // REQUIRES: init succeeded.
  void start();

  void stop();

  // After stop: waits until the scheduled runs and the requests that were still in progress
  // have ended, at most until the stop's deadline (5 seconds after stop began). True when
  // they all have: nothing of the service runs any more and the App may be destroyed at once
  // (its destructor joins every thread). False when one still runs: destroying the App would
  // wait for it.
  bool AllStopped();

  // The router of the HTTP server: request log and crash recovery around every route,
  // GET /health, the routes of webHandler and GET /sync/status. The router keeps webHandler alive.
  std::shared_ptr<Router> setupRoutes(const std::shared_ptr<WebHandler>& webHandler);

  std::shared_ptr<SQLiteDB> db;
  std::shared_ptr<Scheduler> cron;
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<Client> garmin;
  const std::shared_ptr<SignalQueue> shutdown;
  std::shared_ptr<SyncService> syncService;

 private:
  // Reads the back-fill's progress file (a malformed one is logged and ignored) and switches
  // the back-fill on.
  void EnableHistoryBackfill(SyncService& service) const;
  // Reads the last-run file of the data folder (a malformed one is logged and ignored) into the
  // sync status and has the service rewrite it after each run.
  void KeepLastRunInFile(SyncService& service) const;
  // Reads the session file (a malformed one is logged and ignored) into config and has the
  // client save the session there after each sign-in and remove it when it is refused.
  void KeepSessionInFile(ClientConfig& config) const;
  // What GET /sync/status reads: the sync service, the scheduler and the client.
  SyncStatusSources StatusSources() const;

  const AppOptions options_;          // constant after construction
  Settings settings_;                 // read in init
  std::shared_ptr<Backoff> backoff_;  // SYNC_BACKOFF=on; built in init
  // The best efforts and names beside the activities: fed by the sync, its pass over the
  // activities stored before started by start() and stopped by stop(); built in init.
  std::shared_ptr<RecordsKeeper> records_;
  ListenAddress listen_;                  // set in init: where the server listens
  std::string server_url_;                // set in init: the origin the start-up line names
  std::string init_failure_note_;         // set when init fails
  bool announce_when_listening_ = false;  // set in init: port 0, named once bound
  std::thread serving_;                   // the serving thread, once started
  std::optional<RunsInProgress> runs_;    // the scheduled runs still going at stop
  std::chrono::steady_clock::time_point stop_deadline_;  // set by stop
};

// The hourly job: "Starting scheduled sync...", one full sync, "Sync failed: " and the error's
// text when it gives an error or fails in any other way (an exception is caught and logged with
// its text), or "Sync skipped: " and the reason when the back-off held the run back.
void RunScheduledSync(SyncService& service, Logger& logger);

}  // namespace trevolo
