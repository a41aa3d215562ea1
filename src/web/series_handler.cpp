/*
 * Serves one activity's time series as a JSON object of parallel arrays, one per measured
 * quantity. The file is loaded, decoded and encoded in turn, and a failed load or decode returns
 * its own answer at once.
 */
#include "web/series_handler.h"

#include <utility>

#include "http/json_response.h"
#include "util/json_writer.h"
#include "web/activity_file.h"

namespace trevolo {

namespace {

void WriteColumn(JsonWriter& w, const char* key, const ActivitySeries::Column& column,
                 bool always) {
  // Without always, a column not marked present loses its key altogether; t passes true, so its
  // array is there even when empty.
  if (!column.present && !always) return;
  w.Key(key);
  w.BeginArray();
  for (const std::optional<double>& v : column.values) {
    if (v) {
      w.Double(*v);
    } else {
      // The null holds the missing value's place, so later values keep their index and still line
      // up with t.
      w.Null();
    }
  }
  w.EndArray();
}

}  // namespace

Result<std::string> EncodeSeries(const ActivitySeries& s) {
  JsonWriter w;
  // Room for 64 bytes per point plus 64: 2000 points reserve 128064 bytes.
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
  ActivityFile file = LoadActivityFile(c, *db_, *file_reads_);
  if (file.answer) return std::move(*file.answer);
  Result<ActivitySeries> series = ReadSeries(file.data());
  if (!series.ok()) return JsonError(422, series.error().message());
  return JsonBody(c, EncodeSeries(*series));
}

}  // namespace trevolo
