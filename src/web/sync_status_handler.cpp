/*
 * Turns a snapshot of the synchronisation's state into one JSON object and serves it on a route.
 * For each request the route's handler takes a snapshot, asks the optional sources for the
 * back-off end, the next due time and the session, and passes all three with the snapshot to the
 * encoder. The encoder does no look-ups of its own, so its text depends on its arguments alone.
 */
#include "web/sync_status_handler.h"

#include <utility>

#include "http/json_response.h"
#include "util/json_writer.h"
#include "util/timestamp.h"

namespace trevolo {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The API's time form: UTC, whole seconds.
void TimeOrNull(JsonWriter& w, const std::optional<TimePoint>& t) {
  if (!t) {
    w.Null();
    return;
  }
  // floor rounds towards the past, so 12.9 s is written as 12 s and a time is not shown before it
  // is reached.
  w.Time(Timestamp::FromTimePoint(std::chrono::floor<std::chrono::seconds>(*t)));
}

}  // namespace

Result<std::string> EncodeSyncStatus(const SyncStatusSnapshot& status,
                                     std::optional<TimePoint> next_scheduled,
                                     SessionState session) {
  JsonWriter w;
  w.BeginObject();
  w.Key("running");
  w.Bool(status.running);
  w.Key("last_started");
  TimeOrNull(w, status.last_started);
  w.Key("last_finished");
  TimeOrNull(w, status.last_finished);
  w.Key("last_result");
  // last_ok has three states: empty gives null, and only a value is turned into "ok" or "error".
  if (status.last_ok) {
    w.String(*status.last_ok ? "ok" : "error");
  } else {
    w.Null();
  }
  w.Key("last_error");
  if (status.last_error) {
    w.String(*status.last_error);
  } else {
    w.Null();
  }
  w.Key("last_found");
  w.Int(status.last.found);
  w.Key("last_imported");
  w.Int(status.last.imported);
  w.Key("last_failed");
  w.Int(status.last.failed);
  w.Key("next_scheduled");
  TimeOrNull(w, next_scheduled);
  w.Key("history");
  if (status.history) {
    w.BeginObject();
    w.Key("complete");
    w.Bool(status.history->complete);
    w.Key("next_start");
    w.Int(status.history->next_start);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("backoff_until");
  TimeOrNull(w, status.backoff_until);
  w.Key("session");
  w.String(SessionStateName(session));
  w.Key("progress");
  if (status.progress) {
    const SyncProgress& p = *status.progress;
    w.BeginObject();
    w.Key("found");
    w.Int(p.found);
    w.Key("done");
    w.Int(p.done);
    w.Key("imported");
    w.Int(p.imported);
    w.Key("failed");
    w.Int(p.failed);
    w.Key("page_start");
    if (p.page_start) {
      w.Int(*p.page_start);
    } else {
      w.Null();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("failures");
  w.BeginArray();
  for (const ActivityFailure& f : status.failures) {
    w.BeginObject();
    w.Key("activity_id");
    w.Int(f.activity_id);
    w.Key("error");
    w.String(f.error);
    w.EndObject();
  }
  w.EndArray();
  // Taken from the same last run as the three counts above, though it is written after the
  // failures.
  w.Key("imported_from_folder");
  w.Int(status.last.imported_from_folder);
  w.EndObject();
  return std::move(w).Finish();
}

void RegisterSyncStatusRoute(Router& router, SyncStatusSources sources) {
  router.GET("/sync/status", [sources = std::move(sources)](RouteContext& c) {
    SyncStatusSnapshot snapshot = sources.status->Snapshot();
    // A source that is set replaces the snapshot's own value even when it returns nullopt. The
    // change touches this request's local snapshot only.
    if (sources.backoff_until) snapshot.backoff_until = sources.backoff_until();
    const std::optional<TimePoint> next =
        sources.next_scheduled ? sources.next_scheduled() : std::nullopt;
    // Each function is tested before the call, since calling an empty std::function throws.
    const SessionState session = sources.session ? sources.session() : SessionState::kSignedOut;
    return JsonBody(c, EncodeSyncStatus(snapshot, next, session));
  });
}

}  // namespace trevolo
