// The routes for looking at the stored data, beside the API of WebHandler:
//
//   GET /dashboard (and its files) the page, see dashboard_handler.h
//   GET /summary/weekly          SummaryHandler::Weekly
//   GET /activities/:id/series   SeriesHandler::Series
//   GET /activities/:id/laps     LapsHandler::Laps
//   GET /activities/:id/gpx      GpxHandler::Gpx
//   GET /records                 RecordsHandler::Records
//   GET /activity-names          RecordsHandler::Names
//   GET /metrics                 MetricsHandler::Metrics
//
// Called once during start-up, before serving; the routes keep what they use alive.
#pragma once

#include <memory>

#include "http/router.h"
#include "records/records_keeper.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "util/clock.h"
#include "web/activity_file_reads.h"
#include "web/request_metrics.h"

namespace trevolo {

struct ViewRouteDeps {
  std::shared_ptr<SQLiteDB> db;
  std::shared_ptr<SyncService> syncer;
  std::shared_ptr<RequestMetrics> requests;          // what the router's observer counts
  std::shared_ptr<Clock> clock;                      // "today" of the weekly summary
  std::shared_ptr<RecordsKeeper> records = nullptr;  // what /records reports as still to do
  // The allowance of the routes that read activity files; null: one with the defaults.
  std::shared_ptr<ActivityFileReads> file_reads = nullptr;
};

void RegisterViewRoutes(Router& router, const ViewRouteDeps& deps);

}  // namespace trevolo
