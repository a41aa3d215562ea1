// SyncStatus: what the service knows of its synchronisation runs since it started, held in
// memory only (a restart starts empty). GET /sync/status and GET /metrics read it.
//
// Thread safety: every method may be called from any thread at the same time as any other;
// Snapshot() gives one consistent state.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

struct SyncStatusSnapshot {
  using TimePoint = std::chrono::system_clock::time_point;

  bool running = false;                   // a run is under way
  std::optional<TimePoint> last_started;  // start of the run under way or of the last one
  std::optional<TimePoint> last_finished;
  std::optional<bool> last_ok;            // result of the last finished run; none before one
  std::optional<std::string> last_error;  // its error text when it failed
  SyncRunCounts last;                     // counts of the last finished run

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
  void RunFinished(SyncStatusSnapshot::TimePoint now, const Status& result,
                   const SyncRunCounts& counts);

  void SetHistory(const HistoryProgress& progress);
  void SetBackoffUntil(std::optional<SyncStatusSnapshot::TimePoint> until);

  SyncStatusSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  SyncStatusSnapshot state_;  // guarded by mu_
};

}  // namespace trevolo
