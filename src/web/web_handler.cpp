#include "web/web_handler.h"

#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "http/http_message.h"
#include "http/json_response.h"
#include "http/json_writer.h"
#include "util/decimal_int.h"
#include "web/activity_list_stream.h"

namespace trevolo {
namespace {

constexpr int64_t kDefaultPageSize = 50;
// Pages of up to this many rows are read in one query; larger ones in pieces, and sent as they
// are read once their text is too large to be kept.
constexpr int64_t kWholePageRows = 2048;

// A query parameter as a number: malformed counts as 0, out of range as the nearest end.
int64_t QueryInt(RouteContext& c, std::string_view name) {
  return ParseDecimalInt(c.Query(name)).value;
}

Response Json(std::string body) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", kJsonContentType);
  r.body = std::move(body);
  return r;
}

Response Json(std::shared_ptr<const std::string> kept) {
  if (kept->size() < AnswerCache::kSharedBodyBytes) return Json(*kept);
  Response r = Json(std::string());
  r.shared_body = std::move(kept);
  return r;
}

// 200 with the JSON text, or 500 when the record could not be encoded; the encoding error
// goes to the access log.
Response JsonAnswer(RouteContext& c, Result<std::string> body) {
  if (!body.ok()) {
    c.AddError(body.error().message());
    return BareResponse(500);
  }
  return Json(std::move(*body));
}

}  // namespace

WebHandler::WebHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<SyncService> syncer)
    : db(std::move(db)),
      syncer(std::move(syncer)),
      // The run goes on to its end even when its clients go away: its token is never cancelled.
      sync_runs_([this] { return this->syncer->Sync(std::stop_token{}); }) {}

std::shared_ptr<WebHandler> NewWebHandler(std::shared_ptr<SQLiteDB> db,
                                          std::shared_ptr<SyncService> syncer) {
  return std::make_shared<WebHandler>(std::move(db), std::move(syncer));
}

void WebHandler::RegisterRoutes(Router& router) {
  router.GET("/", [this](RouteContext& c) { return Index(c); });
  router.GET("/activities", [this](RouteContext& c) { return ActivityList(c); });
  router.GET("/activities/:id", [this](RouteContext& c) { return ActivityDetail(c); });
  router.POST(
      "/sync", [this](RouteContext& c) { return Sync(c); }, HandlerKind::kMayBlock);
}

std::optional<uint64_t> WebHandler::Generation() {
  Result<uint64_t> generation = db->Generation();
  if (!generation.ok()) return std::nullopt;
  return *generation;
}

std::shared_ptr<const std::string> WebHandler::Kept(const std::string& key,
                                                    std::optional<uint64_t> generation) {
  if (!generation) return nullptr;
  return answers_.Get(key, *generation);
}

Response WebHandler::Keep(RouteContext& c, const std::string& key,
                          std::optional<uint64_t> generation, Result<std::string> body) {
  // A body too large to be kept goes straight to the answer, without a copy.
  if (!body.ok() || !generation || body->size() > AnswerCache::kMaxBodyBytes) {
    return JsonAnswer(c, std::move(body));
  }
  auto kept = std::make_shared<const std::string>(std::move(*body));
  answers_.Put(key, *generation, kept);
  return Json(std::move(kept));
}

// The generation is read before the store, so a body kept under it was read after it.
Response WebHandler::Index(RouteContext& c) {
  static const std::string kKey = "/";
  const std::optional<uint64_t> generation = Generation();
  if (auto kept = Kept(kKey, generation)) return Json(std::move(kept));
  Result<Stats> stats = db->GetStats();
  if (!stats.ok()) return BareResponse(500);
  return Keep(c, kKey, generation, EncodeStats(*stats));
}

Response WebHandler::ActivityList(RouteContext& c) {
  int64_t limit = QueryInt(c, "limit");
  const int64_t offset = QueryInt(c, "offset");
  if (limit <= 0) limit = kDefaultPageSize;
  const std::string key = fmt::format("/activities?{},{}", limit, offset);
  const std::optional<uint64_t> generation = Generation();
  if (auto kept = Kept(key, generation)) return Json(std::move(kept));
  if (limit > kWholePageRows && c.request().accepts_body_source) {
    return LargeActivityList(c, key, generation, limit, offset);
  }
  // Each row goes into the text as it is read.
  ActivityListEncoder list(static_cast<size_t>(limit));
  Status read = db->VisitActivities(limit, offset, [&list](const Activity& a) {
    list.Add(a);
    return OkStatus();
  });
  if (!read.ok()) return BareResponse(500);
  return Keep(c, key, generation, std::move(list).Finish());
}

Response WebHandler::LargeActivityList(RouteContext& c, const std::string& key,
                                       std::optional<uint64_t> generation, int64_t limit,
                                       int64_t offset) {
  auto list = std::make_shared<ActivityListStream>(db, limit, offset);
  if (!list->ReadAhead(AnswerCache::kMaxBodyBytes).ok()) return BareResponse(500);
  if (list->ended()) return Keep(c, key, generation, list->TakeWhole());
  if (Status ahead = list->CheckAhead(); !ahead.ok()) return JsonAnswer(c, ahead.error());
  Response r = Json(std::string());
  r.body_source = std::move(list);
  return r;
}

Response WebHandler::ActivityDetail(RouteContext& c) {
  const DecimalInt id = ParseDecimalInt(c.Param("id"));
  if (id.outcome != DecimalInt::kOk) return BareResponse(400);
  const std::string key = fmt::format("/activities/{}", id.value);
  const std::optional<uint64_t> generation = Generation();
  if (auto kept = Kept(key, generation)) return Json(std::move(kept));
  // Not found or any other store failure: the activity cannot be shown.
  Result<Activity> activity = db->GetActivity(id.value);
  if (!activity.ok()) return BareResponse(404);
  return Keep(c, key, generation, EncodeActivity(*activity));
}

void WebHandler::ReleaseMemory() {
  answers_.DropLarge(AnswerCache::kLargeBodyBytes);
  db->ReleaseMemory();
}

Response WebHandler::Sync(RouteContext& c) {
  // A request handed over without a server has no arrival time of its own: it arrives now.
  const SharedSyncRuns::Clock::time_point arrived =
      c.request().received != SharedSyncRuns::Clock::time_point{} ? c.request().received
                                                                  : SharedSyncRuns::Clock::now();
  std::optional<Status> s = sync_runs_.Await(arrived, [&c] { return c.ClientGone(); });
  if (!s) {
    c.AddError("the client went away before a sync for it ended");
    Response gone = BareResponse(500);
    gone.close_without_answer = true;
    return gone;
  }
  return BareResponse(s->ok() ? 200 : 500);
}

Response Health(RouteContext&) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "OK";
  return r;
}

}  // namespace trevolo
