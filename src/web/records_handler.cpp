/*
 * Answers requests for best efforts and for activity names from the store, as JSON. Records pairs
 * the efforts with a count of activities still to be computed, while Names checks the whole id
 * list before its single query, so a malformed or overlong list costs no store access. A failed
 * store read gives a bare 500 in both.
 */
#include "web/records_handler.h"

#include <string_view>
#include <utility>

#include "http/http_message.h"
#include "http/json_response.h"
#include "records/effort_finder.h"
#include "util/decimal_int.h"
#include "util/json_writer.h"

namespace trevolo {

Result<std::string> EncodeRecords(const std::vector<BestEffort>& records, int64_t still_to_do) {
  JsonWriter w;
  w.Reserve(records.size() * 128 + 64);
  w.BeginObject();
  w.Key("records");
  w.BeginArray();
  for (const BestEffort& e : records) {
    // The kind picks both key names: a run with span 5000 and value 1234.5 gives "distance":5000
    // and "time":1234.5. Any other kind gets the ride keys.
    const bool run = e.kind == "run";
    w.BeginObject();
    w.Key("kind");
    w.String(e.kind);
    w.Key(run ? "distance" : "seconds");
    w.Double(e.span);
    w.Key(run ? "time" : "watts");
    w.Double(e.value);
    w.Key("activity_id");
    w.Int(e.activity_id);
    w.Key("start_time");
    w.Time(Timestamp{e.start_unix, 0, 0});
    w.EndObject();
  }
  w.EndArray();
  w.Key("still_to_do");
  w.Int(still_to_do);
  w.EndObject();
  return std::move(w).Finish();
}

RecordsHandler::RecordsHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<RecordsKeeper> keeper)
    : db_(std::move(db)), keeper_(std::move(keeper)) {}

Response RecordsHandler::Records(RouteContext& c) {
  Result<std::vector<BestEffort>> records = db_->GetBestEfforts(RecordKeys());
  if (!records.ok()) return BareResponse(500);
  std::optional<int64_t> still_to_do = keeper_ ? keeper_->still_to_do() : std::nullopt;
  // Reached without a keeper or when the keeper gives no count. A count of 0 is kept, since only
  // presence is tested.
  if (!still_to_do) {
    Result<int64_t> counted = db_->CountActivitiesWithoutEfforts();
    if (!counted.ok()) return BareResponse(500);
    still_to_do = *counted;
  }
  return JsonBody(c, EncodeRecords(*records, *still_to_do));
}

Response RecordsHandler::Names(RouteContext& c) {
  const std::string ids_text = c.Query("ids");
  if (ids_text.empty()) return JsonError(400, "ids: a list of activity ids is needed");
  std::vector<int64_t> ids;
  std::string_view rest = ids_text;
  for (;;) {
    const size_t comma = rest.find(',');
    const DecimalInt id = ParseDecimalInt(rest.substr(0, comma));
    if (id.outcome != DecimalInt::kOk) {
      return JsonError(400, "ids: not a comma-separated list of activity ids");
    }
    ids.push_back(id.value);
    // Checked after the push, so 500 ids pass and the 501st ends the parsing.
    if (ids.size() > kMaxNamesPerRequest) {
      return JsonError(400,
                       "ids: at most " + std::to_string(kMaxNamesPerRequest) + " ids at a time");
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and read the
    // last id again.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  Result<std::vector<std::optional<std::string>>> names = db_->GetActivityNames(ids);
  if (!names.ok()) return BareResponse(500);
  JsonWriter w;
  w.BeginObject();
  for (size_t i = 0; i < ids.size(); ++i) {
    // Names are matched to ids by index: for ids 1,2,3 with no name for 2, only "1" and "3" are
    // written.
    if (!(*names)[i]) continue;
    w.Key(std::to_string(ids[i]));
    w.String(*(*names)[i]);
  }
  w.EndObject();
  return JsonBody(c, std::move(w).Finish());
}

}  // namespace trevolo
