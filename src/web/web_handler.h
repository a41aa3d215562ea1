// WebHandler: the service's HTTP API over the activity store and the synchronisation service.
//
//   GET  /               Index           200 Stats as JSON; 500 on a store error
//   GET  /activities     ActivityList    200 list of Activity as JSON (null when empty); 500
//   GET  /activities/:id ActivityDetail  200 Activity as JSON; 400 bad id; 404 any store error
//   POST /sync           Sync            200 after a full sync; 500 when the run fails
//
// JSON answers carry "application/json; charset=utf-8". The other answers are bare: a status
// with no body and no Content-Type. A record that cannot be encoded as JSON is answered 500
// and its encoding error is recorded on the request for the access log. Store and sync errors
// are neither sent nor printed here.
//
// Thread safety: the handlers keep no state between requests and may run on many threads at
// once; Sync blocks its thread for the whole run.
#pragma once

#include <memory>

#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "web/http_message.h"
#include "web/router.h"

namespace trevolo {

class WebHandler {
 public:
  WebHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<SyncService> syncer);
  WebHandler(const WebHandler&) = delete;
  WebHandler& operator=(const WebHandler&) = delete;

  // Adds the four API routes to router. REQUIRES: this handler outlives router.
  void RegisterRoutes(Router& router);

  Response Index(RouteContext& c);
  Response ActivityList(RouteContext& c);
  Response ActivityDetail(RouteContext& c);
  Response Sync(RouteContext& c);

  const std::shared_ptr<SQLiteDB> db;         // constant after construction
  const std::shared_ptr<SyncService> syncer;  // constant after construction
};

std::shared_ptr<WebHandler> NewWebHandler(std::shared_ptr<SQLiteDB> db,
                                          std::shared_ptr<SyncService> syncer);

// GET /health: 200, "text/plain; charset=utf-8", body "OK". Touches nothing else.
Response Health(RouteContext& c);

}  // namespace trevolo
