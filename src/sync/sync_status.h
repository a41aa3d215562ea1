// SyncStatus: what the service knows of its synchronisation runs: the run under way (with its
// progress, activity by activity), the last finished run (restored at start-up from the data
// folder's last-run file, see last_run_file.h) and totals since the service started.
// GET /sync/status and GET /metrics read it.
//
// Thread safety: every method may be called from any thread at the same time as any other;
// Snapshot() gives one consistent state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "util/result.h"

namespace trevolo {

// Where the back-fill of older activities stands (SYNC_HISTORY=all).
struct HistoryProgress {
  bool complete = false;     // the oldest page has been listed; later runs list the latest only
  int64_t next_start = 100;  // listing offset of the next older page to fetch

  friend bool operator==(const HistoryProgress&, const HistoryProgress&) = default;
};

// What one run did with the activities it listed.
struct SyncRunCounts {
  int64_t found = 0;                 // activities listed
  int64_t imported = 0;              // activities stored by this run
  int64_t failed = 0;                // activities whose import failed
  int64_t imported_from_folder = 0;  // activities imported from the import folder (IMPORT_DIR)
};

// How far the run under way has come.
struct SyncProgress {
  int64_t found = 0;     // activities listed so far (all pages)
  int64_t done = 0;      // of those, visited: stored already, imported or failed
  int64_t imported = 0;  // stored by this run
  int64_t failed = 0;    // whose import failed
  std::optional<int64_t> page_start = std::nullopt;  // offset of the history page under way

  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

// One activity whose import failed, with the error it was printed with.
struct ActivityFailure {
  int64_t activity_id = 0;
  std::string error;

  friend bool operator==(const ActivityFailure&, const ActivityFailure&) = default;
};

// A run keeps the first this many of its failed activities.
inline constexpr size_t kMaxKeptFailures = 100;

struct SyncStatusSnapshot {
  using TimePoint = std::chrono::system_clock::time_point;

  bool running = false;                   // a run is under way
  std::optional<TimePoint> last_started;  // start of the run under way or of the last one
  std::optional<TimePoint> last_finished;
  std::optional<bool> last_ok;            // result of the last finished run; none before one
  std::optional<std::string> last_error;  // its error text when it failed
  SyncRunCounts last;                     // counts of the last finished run
  std::vector<ActivityFailure> failures;  // the last finished run's, at most kMaxKeptFailures
  std::optional<SyncProgress> progress;   // while a run is under way

  // Totals since the service started.
  int64_t runs_ok_total = 0;
  int64_t runs_error_total = 0;
  int64_t imported_total = 0;
  int64_t failed_total = 0;
  std::optional<TimePoint> last_success;  // end of the last run that finished without error

  std::optional<HistoryProgress> history;  // none unless the back-fill is switched on
  std::optional<TimePoint> backoff_until;  // no run before this time (SYNC_BACKOFF=on)
};

class SyncStatus {
 public:
  SyncStatus() = default;
  SyncStatus(const SyncStatus&) = delete;
  SyncStatus& operator=(const SyncStatus&) = delete;

  void RunStarted(SyncStatusSnapshot::TimePoint now);
  // A page of the listing arrived during the run: found more activities; page_start is the
  // offset of a history page (none for the page of the latest).
  void PageListed(int64_t found, std::optional<int64_t> page_start = std::nullopt);
  // One listed activity has been visited: stored already (neither flag), imported, or failed
  // with error. The totals move at once.
  void ActivityImported();
  void ActivityStored();
  void ActivityFailed(int64_t activity_id, const std::string& error);
  // Ends the run. The totals take counts less what the activity calls above added already.
  void RunFinished(SyncStatusSnapshot::TimePoint now, const Status& result,
                   const SyncRunCounts& counts);

  // The last finished run as an earlier process left it (before any run of this one).
  struct LastRun {
    std::optional<SyncStatusSnapshot::TimePoint> started, finished, success;
    std::optional<bool> ok;
    std::optional<std::string> error;
    SyncRunCounts counts;
    std::vector<ActivityFailure> failures;
  };
  void Restore(const LastRun& last);
  // The last finished run of the snapshot, as Restore takes it.
  static LastRun LastRunOf(const SyncStatusSnapshot& snapshot);

  void SetHistory(const HistoryProgress& progress);
  void SetBackoffUntil(std::optional<SyncStatusSnapshot::TimePoint> until);

  SyncStatusSnapshot Snapshot() const;

 private:
  mutable Mutex mu_;
  SyncStatusSnapshot state_ GUARDED_BY(mu_);
  std::vector<ActivityFailure> run_failures_ GUARDED_BY(mu_);  // of the run under way
};

}  // namespace trevolo
