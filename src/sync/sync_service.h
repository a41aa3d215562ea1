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

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "garmin/activity_source.h"
#include "garmin/garmin_activity.h"
#include "store/sqlite_db.h"
#include "sync/file_system.h"
#include "sync/sync_status.h"
#include "util/clock.h"
#include "util/line_sink.h"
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

  // One full sync. Fails only with "failed to get activities: %w" or, when ctx is cancelled,
  // "context canceled" (kind kCanceled); failures of single activities are printed and
  // do not fail the run.
  Status FullSync(std::stop_token ctx);

  // The record of the runs since the service started; never null.
  const std::shared_ptr<SyncStatus>& status() const { return status_; }

 private:
  Status runFullSync(std::stop_token ctx, SyncRunCounts& counts);
  // True when the activity was imported, false when it was already stored.
  Result<bool> syncActivity(const GarminActivity& activity);

  const std::shared_ptr<ActivitySource> garminClient_;
  const std::shared_ptr<SQLiteDB> db_;
  const std::string dataDir_;
  LineSink& out_;
  const std::shared_ptr<Clock> clock_;
  FileSystem& files_;
  const std::shared_ptr<SyncStatus> status_;  // constant after construction
  std::mutex run_mu_;                         // held for the whole of one full sync
};

// The activity type of a listed activity: its "typeKey" text, else "unknown".
std::string getActivityType(const GarminActivity& activity);

std::shared_ptr<SyncService> NewSyncService(std::shared_ptr<ActivitySource> garminClient,
                                            std::shared_ptr<SQLiteDB> db, std::string dataDir,
                                            LineSink& out = StdoutSink(),
                                            std::shared_ptr<Clock> clock = RealClock(),
                                            FileSystem& files = RealFileSystem());

}  // namespace trevolo
