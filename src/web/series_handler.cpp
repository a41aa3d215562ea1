#include "web/series_handler.h"

#include <cstdint>
#include <span>
#include <utility>

#include "http/json_response.h"
#include "http/json_writer.h"
#include "util/decimal_int.h"

namespace trevolo {

namespace {

void WriteColumn(JsonWriter& w, const char* key, const ActivitySeries::Column& column,
                 bool always) {
  if (!column.present && !always) return;
  w.Key(key);
  w.BeginArray();
  for (const std::optional<double>& v : column.values) {
    if (v) {
      w.Double(*v);
    } else {
      w.Null();
    }
  }
  w.EndArray();
}

}  // namespace

Result<std::string> EncodeSeries(const ActivitySeries& s) {
  JsonWriter w;
  w.Reserve(s.size() * 64 + 64);
  w.BeginObject();
  WriteColumn(w, "t", s.t, true);
  WriteColumn(w, "lat", s.lat, false);
  WriteColumn(w, "lon", s.lon, false);
  WriteColumn(w, "altitude", s.altitude, false);
  WriteColumn(w, "heart_rate", s.heart_rate, false);
  WriteColumn(w, "speed", s.speed, false);
  WriteColumn(w, "power", s.power, false);
  w.EndObject();
  return std::move(w).Finish();
}

SeriesHandler::SeriesHandler(std::shared_ptr<SQLiteDB> db,
                             std::shared_ptr<ActivityFileReads> file_reads)
    : db_(std::move(db)), file_reads_(std::move(file_reads)) {}

Response SeriesHandler::Series(RouteContext& c) {
  const DecimalInt id = ParseDecimalInt(c.Param("id"));
  if (id.outcome != DecimalInt::kOk) {
    Response r;
    r.status = 400;
    return r;
  }
  Result<Activity> activity = db_->GetActivity(id.value);
  if (!activity.ok()) {
    if (activity.error().Is(ErrorKind::kNotFound)) return JsonError(404, "activity not found");
    Response r;
    r.status = 500;
    return r;
  }
  if (activity->Filename.empty()) return JsonError(404, "activity has no file");
  ActivityFileRead file = ReadActivityFile(activity->Filename, *file_reads_);
  switch (file.outcome) {
    case ActivityFileRead::kOk:
      break;
    case ActivityFileRead::kMissing:
      return JsonError(404, "activity file not found");
    case ActivityFileRead::kTooLarge:
      return JsonError(422, "activity file too large: " + file.error);
    case ActivityFileRead::kBusy: {
      Response r = JsonError(503, file.error + "; try again shortly");
      r.headers.emplace_back("Retry-After", "1");
      return r;
    }
    case ActivityFileRead::kFailed:
      c.AddError("reading " + activity->Filename + ": " + file.error);
      return JsonError(500, "activity file could not be read: " + file.error);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.bytes.data());
  Result<ActivitySeries> series = ReadSeries(std::span<const uint8_t>(bytes, file.bytes.size()));
  if (!series.ok()) return JsonError(422, series.error().message());
  return JsonBody(c, EncodeSeries(*series));
}

}  // namespace trevolo
