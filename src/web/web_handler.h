// WebHandler: the service's HTTP API over the activity store and the synchronisation service.
//
//   GET  /               Index           200 Stats as JSON; 500 on a store error
//   GET  /activities     ActivityList    200 list of Activity as JSON (null when empty); 500
//   GET  /activities/:id ActivityDetail  200 Activity as JSON; 400 bad id; 404 any store error
//   POST /sync           Sync            200 after a full sync; 500 when the run fails
//
// POST /sync requests that arrive while a run is in progress share the next run (see
// SharedSyncRuns): each is answered with the result of a run that started after it arrived,
// and no run starts for a client that has gone (its connection is closed without an answer).
//
// The JSON bodies of Index, ActivityList and ActivityDetail are kept in an AnswerCache for
// the store's generation they were read at, and served from it while SQLiteDB::Generation()
// still answers that generation, i.e. until this process or another program writes the
// database file. Failures are never kept.
//
// A page of more than 2048 rows is read in pieces of 256 rows; once its text passes the largest
// kept body (1 MiB), it is sent as it is read (see ActivityListStream), in chunked transfer
// coding, with the same bytes as a whole answer. A failure after the answer has begun cuts it
// short (the server resets the connection and logs why). Requests that come without a server
// are answered whole.
//
// JSON answers carry "application/json; charset=utf-8". The other answers are bare: a status
// with no body and no Content-Type. A record that cannot be encoded as JSON is answered 500
// and its encoding error is recorded on the request for the access log. Store and sync errors
// are neither sent nor printed here.
//
// Thread safety: the handlers may run on many threads at once; what they keep between requests
// is the answer cache and the shared sync runs, both thread-safe. Sync blocks its thread (a
// worker of the HTTP server: the route is registered HandlerKind::kMayBlock) for the whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/http_message.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "web/answer_cache.h"
#include "web/shared_sync_runs.h"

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

  // Drops the large kept answers (see AnswerCache::DropLarge) and has the store free what it
  // holds only to be faster; for when the service falls quiet. Any thread.
  void ReleaseMemory();

  const std::shared_ptr<SQLiteDB> db;         // constant after construction
  const std::shared_ptr<SyncService> syncer;  // constant after construction

 private:
  // The store's generation, or nullopt when it cannot be read (nothing is cached then).
  std::optional<uint64_t> Generation();
  // The kept body for key at generation, or null.
  std::shared_ptr<const std::string> Kept(const std::string& key,
                                          std::optional<uint64_t> generation);
  // Answers with a freshly encoded body (500 when it could not be encoded) and keeps it.
  Response Keep(RouteContext& c, const std::string& key, std::optional<uint64_t> generation,
                Result<std::string> body);
  // ActivityList for a page of many rows: read in pieces; answered whole (and kept) when its
  // text stays small, else sent as it is read (ActivityListStream).
  Response LargeActivityList(RouteContext& c, const std::string& key,
                             std::optional<uint64_t> generation, int64_t limit, int64_t offset);

  AnswerCache answers_;
  SharedSyncRuns sync_runs_;  // runs syncer->Sync for the POST /sync requests
};

std::shared_ptr<WebHandler> NewWebHandler(std::shared_ptr<SQLiteDB> db,
                                          std::shared_ptr<SyncService> syncer);

// GET /health: 200, "text/plain; charset=utf-8", body "OK". Touches nothing else.
Response Health(RouteContext& c);

}  // namespace trevolo
