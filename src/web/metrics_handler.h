// GET /metrics: the service's figures in the Prometheus text exposition format, version 0.0.4
// ("text/plain; version=0.0.4; charset=utf-8").
//
//   trevolo_activities_stored                     gauge    rows in the store
//   trevolo_activities_downloaded                 gauge    rows whose file was downloaded
//   trevolo_sync_runs_total{result="ok|error"}    counter  finished full syncs since start
//   trevolo_sync_activities_imported_total        counter  activities stored by syncs
//   trevolo_sync_activities_failed_total          counter  activities whose import failed
//   trevolo_sync_last_success_timestamp_seconds   gauge    end of the last good run; 0: none
//   trevolo_sync_running                          gauge    1 while a sync runs
//   trevolo_http_requests_total{route,code}       counter  answers by route pattern and status
//   process_resident_memory_bytes                 gauge
//   process_start_time_seconds                    gauge
//   trevolo_build_info{version}                   gauge    always 1; the build's version
//
// The two store gauges are left out when the store cannot be read; everything else is always
// there. Counters start at the service's start.
//
// Thread safety: the handler keeps no state of its own; it may run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/http_message.h"
#include "http/router.h"
#include "store/activity.h"
#include "store/sqlite_db.h"
#include "sync/sync_status.h"
#include "web/request_metrics.h"

namespace trevolo {

// Everything one scrape shows.
struct MetricsInput {
  std::optional<Stats> stats;  // nullopt: the store could not be read
  SyncStatusSnapshot sync;
  RequestMetrics::Counts requests;
  std::optional<int64_t> resident_memory_bytes;
  std::optional<double> start_time_seconds;
  std::string version;  // the build's version (util/version.h)
};

// The exposition text: one HELP and one TYPE line per family, then its samples.
std::string FormatMetrics(const MetricsInput& input);

class MetricsHandler {
 public:
  MetricsHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<SyncStatus> sync,
                 std::shared_ptr<RequestMetrics> requests);

  Response Metrics(RouteContext& c);

 private:
  const std::shared_ptr<SQLiteDB> db_;              // constant after construction
  const std::shared_ptr<SyncStatus> sync_;          // constant after construction
  const std::shared_ptr<RequestMetrics> requests_;  // constant after construction
  const std::optional<double> start_time_seconds_;  // read once at construction
};

}  // namespace trevolo
