// GET /sync/status: how the synchronisation stands, as one JSON object, members in this order:
//
//   running         bool: a run is under way
//   last_started    time or null: start of the run under way or of the last one
//   last_finished   time or null
//   last_result     "ok", "error", or null before the first run has finished
//   last_error      text or null: the last finished run's error
//   last_found, last_imported, last_failed   integers of the last finished run (0 before one)
//   next_scheduled  time or null: when the hourly run is due next
//   history         null without the back-fill, else {"complete": bool, "next_start": int}
//   backoff_until   time or null: no run is sent before then
//   session         "signed_out", "signed_in" or "restored"
//   progress        null unless a run is under way, else {"found", "done", "imported",
//                   "failed", "page_start"}: activities listed so far, visited, imported and
//                   failed, and the listing offset of the history page under way (or null)
//   failures        the last finished run's failed activities, [{"activity_id", "error"}], at
//                   most 100
//
// Times are RFC 3339 texts in UTC with whole seconds, like the API's other times. Everything is
// read from memory: the answer never waits for a run. The last finished run comes from the
// data folder's last-run file after a restart.
//
// Thread safety: the handler may run on many threads at once; the sources must be safe to call
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "garmin/session_state.h"
#include "http/http_message.h"
#include "http/router.h"
#include "sync/sync_status.h"
#include "util/result.h"

namespace trevolo {

struct SyncStatusSources {
  std::shared_ptr<SyncStatus> status;  // REQUIRES: not null
  // The scheduler's next due time; an empty function reads as null.
  std::function<std::optional<std::chrono::system_clock::time_point>()> next_scheduled;
  // The client's session; an empty function reads as "signed_out".
  std::function<SessionState()> session;
  // The end of the back-off's wait while it lasts; an empty function leaves the status's own.
  std::function<std::optional<std::chrono::system_clock::time_point>()> backoff_until;
};

// The JSON text of the answer.
Result<std::string> EncodeSyncStatus(
    const SyncStatusSnapshot& status,
    std::optional<std::chrono::system_clock::time_point> next_scheduled, SessionState session);

// Adds GET /sync/status to router; the route keeps the sources.
void RegisterSyncStatusRoute(Router& router, SyncStatusSources sources);

}  // namespace trevolo
