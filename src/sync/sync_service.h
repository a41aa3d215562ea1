// SyncService: brings the local copy up to date with the remote service.
//
// A full sync lists the 100 most recent activities and imports every one the store lacks:
// download, write <dataDir>/activities/<id>.fit, parse, insert. Progress lines go to the
// output sink (standard output), each written whole. The file is replaced whole: the bytes go
// to a temporary file beside it, which is flushed and renamed into place, so a full disk or a
// crash never leaves a part of an export under the final name; the folder is flushed before the
// row is inserted, so a power loss cannot keep a row whose file it took away.
//
// Thread safety: Sync and FullSync may be called from several threads at once; full syncs are
// serialised (a run that starts while another runs waits for it, then runs), so no activity is
// downloaded or written by two runs at the same time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "garmin/activity_source.h"
#include "garmin/backoff.h"
#include "garmin/garmin_activity.h"
#include "store/sqlite_db.h"
#include "store/stored_activity.h"
#include "sync/history_progress.h"
#include "sync/imported_activities.h"
#include "sync/last_run_file.h"
#include "sync/sync_status.h"
#include "util/clock.h"
#include "util/file_system.h"
#include "util/line_sink.h"
#include "util/mutex.h"
#include "util/result.h"

namespace trevolo {

class SyncService {
 public:
  // out and files must outlive the service; files is where the exports are written (tests
  // pass their own to see the order of the calls or to fail one).
  SyncService(std::shared_ptr<ActivitySource> garminClient, std::shared_ptr<SQLiteDB> db,
              std::string dataDir, LineSink& out, std::shared_ptr<Clock> clock,
              FileSystem& files = RealFileSystem());
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // Runs FullSync and returns its result unchanged.
  Status Sync(std::stop_token ctx);

  // One full sync. Fails only with the listing's error wrapped as "failed to get activities: "
  // + its text or, when ctx is cancelled, "context canceled" (kind kCanceled); failures of
  // single activities are printed and do not fail the run.
  Status FullSync(std::stop_token ctx);

  // Switches the back-fill of the older history on (SYNC_HISTORY=all). After the page of the
  // 100 latest, each run first makes sure that nothing arrived since the last run beyond that
  // page (when the first activity of the last run's latest page is not on it, the run lists the
  // following pages too until it shows up), then retries the activities whose import failed
  // before, wherever they are now, then lists the older pages (start 100, 200, ... with limit
  // 100, each "Found %d activities from %d") from where state stands, until a page of fewer
  // than 100 ends the history. The state is saved to progress_path after each finished page. A
  // resumed walk finds the last activity it had finished again (it lists that page once more)
  // and walks on from there, however far activities that arrived meanwhile have pushed it;
  // walking forward skips none of those that arrive while it runs. A page that cannot be listed
  // (or a state that cannot be saved) ends the back-fill of that run with
  // "Error syncing history: %v"; the run itself still succeeds.
  // With replace_file false, the file at progress_path is not one to replace (it did not read as
  // a progress file): the state is kept in memory until nothing is at that name any more.
  // REQUIRES: called before the first run, from the thread that built the service.
  void EnableHistory(std::string progress_path, HistoryState state, bool replace_file = true);

  // Switches the polite back-off on (SYNC_BACKOFF=on; the client records the refusals in the
  // same backoff). An activity whose export failed (its download, or a body that is not a
  // readable FIT file) in kExportFailuresBeforeDaily runs in a row is tried once a day from then
  // on; until then its import fails with "export failed in N runs in a row; next attempt after
  // YYYY-MM-DDTHH:MM:SSZ". A run that imports it resets its count. A listing or download refused
  // for load stops the run at once: it fails with "rate limited by the service (status %d); next
  // attempt after YYYY-MM-DDTHH:MM:SSZ" (UTC, as the API's times). Until the wait is over a run
  // sends nothing and fails at once with "rate limited until YYYY-MM-DDTHH:MM:SSZ" (kind
  // kRateLimited), printing nothing. A run that completes without a refusal resets the doubling
  // of the wait.
  // REQUIRES: called before the first run, from the thread that built the service.
  void EnableBackoff(std::shared_ptr<Backoff> backoff);

  // Keeps the outcome of each finished run in the last-run file at path (last_run_file.h),
  // written whole after every run, and starts from state, the file as an earlier process left
  // it: the status shows that run, and the back-off's count of failed exports goes on. A file
  // that cannot be written is told to save_failed (the run's result stays).
  // REQUIRES: called before the first run, from the thread that built the service.
  void EnableLastRunFile(std::string path, LastRunState state,
                         std::function<void(const Error&)> save_failed);

  // Tells `stored` of every activity the service stores, after its row is in, on the thread of
  // the run (the best efforts and the name kept beside the row). Its failures are its own: the
  // import stands either way. REQUIRES: called before the first run, from the thread that built
  // the service.
  void SetActivityStoredHook(std::function<void(const StoredActivity&)> stored);

  // Lets the runs meet activities imported from files: each run first imports the import
  // folder (before the listing, so before any sign-in), and a downloaded activity whose file
  // an imported row holds becomes that row instead of a second one.
  // REQUIRES: called before the first run, from the thread that built the service.
  void EnableImports(std::shared_ptr<ImportedActivities> imports);

  // The record of the runs since the service started; never null.
  const std::shared_ptr<SyncStatus>& status() const { return status_; }

 private:
  Status RunFullSync(std::stop_token ctx, SyncRunCounts& counts) REQUIRES(run_mu_);
  // Told of each visited activity: whether it is stored now (imported or found stored).
  using Visited = std::function<void(const GarminActivity&, bool stored)>;
  // Visits activities in order: "Processing activity %d...", the import and its error line.
  // Returns early only with the cancellation of ctx (or a refusal for load).
  Status ImportListed(const std::stop_token& ctx, const std::vector<GarminActivity>& activities,
                      SyncRunCounts& counts, const Visited& visited = {}) REQUIRES(run_mu_);
  // The back-fill part of a run; latest is what the page of the 100 latest held.
  Status RunHistory(const std::stop_token& ctx, const std::vector<GarminActivity>& latest,
                    SyncRunCounts& counts) REQUIRES(run_mu_);
  // One older page: "Found %d activities from %d" and its count, or the listing's error.
  Result<std::vector<GarminActivity>> ListOlderPage(int64_t start, SyncRunCounts& counts)
      REQUIRES(run_mu_);
  // The retry list's part of a visit: a stored activity leaves it, a failed one joins it.
  void NoteVisit(const GarminActivity& activity, bool stored) REQUIRES(run_mu_);
  // The walk has seen the end of the listing at offset end.
  Status FinishWalk(int64_t end) REQUIRES(run_mu_);
  Status SaveHistory() REQUIRES(run_mu_);
  // Whether the back-off recorded a refusal since this run began, and the error that says so.
  bool RefusedInThisRun() const REQUIRES(run_mu_);
  Error RateLimitedError() const;
  // True when the activity was imported, false when it was already stored.
  Result<bool> syncActivity(const GarminActivity& activity) REQUIRES(run_mu_);
  // With the back-off: the error that holds an activity back while its export failed too often
  // lately, or none. NoteExport records whether its export worked this time.
  std::optional<Error> ExportHeldBack(int64_t activity_id) const REQUIRES(run_mu_);
  void NoteExport(int64_t activity_id, bool failed) REQUIRES(run_mu_);
  void SaveLastRun() REQUIRES(run_mu_);

  const std::shared_ptr<ActivitySource> garmin_client_;
  const std::shared_ptr<SQLiteDB> db_;
  const std::string data_dir_;
  LineSink& out_;
  const std::shared_ptr<Clock> clock_;
  FileSystem& files_;
  const std::shared_ptr<SyncStatus> status_;  // constant after construction
  std::optional<std::string> history_path_;   // set before the first run, constant afterwards
  HistoryState history_ GUARDED_BY(run_mu_);
  bool history_file_refused_ GUARDED_BY(run_mu_) = false;
  std::set<int64_t> visited_in_run_ GUARDED_BY(run_mu_);  // ids this run has visited
  std::shared_ptr<Backoff> backoff_;  // set before the first run, constant afterwards
  std::function<void(const StoredActivity&)> stored_hook_;  // likewise; may be empty
  std::shared_ptr<ImportedActivities> imports_;             // likewise; may be null
  uint64_t refusals_before_run_ GUARDED_BY(run_mu_) = 0;
  std::optional<std::string> last_run_path_;  // set before the first run, constant afterwards
  std::function<void(const Error&)> last_run_save_failed_;  // likewise
  std::map<int64_t, ExportFailures> export_failures_ GUARDED_BY(run_mu_);
  Mutex run_mu_;  // held for the whole of one full sync
};

// The activity type of a listed activity: its "typeKey" text, else "unknown".
std::string getActivityType(const GarminActivity& activity);

// With SYNC_BACKOFF=on: an export that failed in this many runs in a row is tried once a day.
inline constexpr int64_t kExportFailuresBeforeDaily = 3;

std::shared_ptr<SyncService> NewSyncService(std::shared_ptr<ActivitySource> garminClient,
                                            std::shared_ptr<SQLiteDB> db, std::string dataDir,
                                            LineSink& out = StdoutSink(),
                                            std::shared_ptr<Clock> clock = RealClock(),
                                            FileSystem& files = RealFileSystem());

}  // namespace trevolo
