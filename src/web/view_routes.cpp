/*
 * Builds the viewing handlers from the shared dependencies and adds their routes to the router.
 * Each lambda holds its handler by shared pointer, so the handlers live on with the routes after
 * the function returns.
 */
#include "web/view_routes.h"

#include "web/dashboard_handler.h"
#include "web/gpx_handler.h"
#include "web/laps_handler.h"
#include "web/metrics_handler.h"
#include "web/records_handler.h"
#include "web/series_handler.h"
#include "web/summary_handler.h"

namespace trevolo {

void RegisterViewRoutes(Router& router, const ViewRouteDeps& deps) {
  RegisterDashboardRoutes(router);
  auto summary = std::make_shared<SummaryHandler>(deps.db, deps.clock);
  router.GET("/summary/weekly", [summary](RouteContext& c) { return summary->Weekly(c); });
  // Chosen once and passed to the series, laps and gpx handlers, so the three draw on one
  // allowance; building a default in each would give three separate ones.
  auto file_reads = deps.file_reads ? deps.file_reads : std::make_shared<ActivityFileReads>();
  auto series = std::make_shared<SeriesHandler>(deps.db, file_reads);
  router.GET(
      "/activities/:id/series", [series](RouteContext& c) { return series->Series(c); },
      HandlerKind::kMayBlock);
  auto laps = std::make_shared<LapsHandler>(deps.db, file_reads);
  router.GET(
      "/activities/:id/laps", [laps](RouteContext& c) { return laps->Laps(c); },
      HandlerKind::kMayBlock);
  auto gpx = std::make_shared<GpxHandler>(deps.db, file_reads);
  router.GET(
      "/activities/:id/gpx", [gpx](RouteContext& c) { return gpx->Gpx(c); },
      HandlerKind::kMayBlock);
  // One handler serves both /records and /activity-names, so the two routes share whatever state
  // it holds.
  auto records = std::make_shared<RecordsHandler>(deps.db, deps.records);
  router.GET("/records", [records](RouteContext& c) { return records->Records(c); });
  router.GET("/activity-names", [records](RouteContext& c) { return records->Names(c); });
  auto metrics = std::make_shared<MetricsHandler>(deps.db, deps.syncer->status(), deps.requests);
  router.GET("/metrics", [metrics](RouteContext& c) { return metrics->Metrics(c); });
}

}  // namespace trevolo
