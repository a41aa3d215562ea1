/*
 * Serves the laps of one stored activity as a JSON array, in the order the decoder gives them. A
 * request loads the file, decodes it and encodes the result; a failed load or decode ends it early
 * with its own answer.
 */
#include "web/laps_handler.h"

#include <utility>

#include "http/json_response.h"
#include "util/json_writer.h"
#include "web/activity_file.h"

namespace trevolo {

namespace {

void Value(JsonWriter& w, double v) { w.Double(v); }
void Value(JsonWriter& w, int64_t v) { w.Int(v); }
void Value(JsonWriter& w, std::string_view v) { w.String(v); }

// The key is written even when v is empty, with null as its value, so the set of keys does not
// depend on what a lap lacks. T selects the Value overload.
template <typename T>
void Member(JsonWriter& w, const char* key, const std::optional<T>& v) {
  w.Key(key);
  if (v) {
    Value(w, *v);
  } else {
    w.Null();
  }
}

}  // namespace

Result<std::string> EncodeLaps(const ActivityLaps& laps) {
  JsonWriter w;
  w.Reserve(laps.laps.size() * 256 + 2);
  w.BeginArray();
  for (const ActivityLap& lap : laps.laps) {
    w.BeginObject();
    w.Key("lap");
    w.Int(lap.lap);
    w.Key("start_time");
    // Tests for presence, not for zero: a start_unix of 0 is still written as a time.
    if (lap.start_unix) {
      w.Time(Timestamp{*lap.start_unix, 0, 0});
    } else {
      w.Null();
    }
    Member(w, "duration", lap.duration);
    Member(w, "distance", lap.distance);
    Member(w, "avg_speed", lap.avg_speed);
    Member(w, "max_speed", lap.max_speed);
    Member(w, "avg_heart_rate", lap.avg_heart_rate);
    Member(w, "max_heart_rate", lap.max_heart_rate);
    Member(w, "avg_power", lap.avg_power);
    Member(w, "avg_cadence", lap.avg_cadence);
    Member(w, "ascent", lap.ascent);
    Member(w, "calories", lap.calories);
    // One flag for the whole file, so a lap without a stroke still carries the key, as null, when
    // the flag is set.
    if (laps.has_lengths) {
      Member(w, "lengths", lap.lengths);
      Member(w, "stroke", lap.stroke);
    }
    w.EndObject();
  }
  w.EndArray();
  return std::move(w).Finish();
}

LapsHandler::LapsHandler(std::shared_ptr<SQLiteDB> db,
                         std::shared_ptr<ActivityFileReads> file_reads)
    : db_(std::move(db)), file_reads_(std::move(file_reads)) {}

Response LapsHandler::Laps(RouteContext& c) {
  ActivityFile file = LoadActivityFile(c, *db_, *file_reads_);
  // Must return before file.data() is decoded: a set answer already settles the request.
  if (file.answer) return std::move(*file.answer);
  Result<ActivityLaps> laps = ReadLaps(file.data());
  if (!laps.ok()) return JsonError(422, laps.error().message());
  return JsonBody(c, EncodeLaps(*laps));
}

}  // namespace trevolo
