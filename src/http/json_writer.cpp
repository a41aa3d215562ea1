/*
 * Encodes records as JSON by asking the writer for the most room a record can need, then writing
 * through a bare pointer with no check for each member. An activity's times and doubles are
 * checked before that, so a bad value fails the writer with nothing of the record written. Lists
 * go through ActivityListEncoder, which opens the array in Start() and closes it in Finish().
 */
#include "http/json_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "util/json_put.h"

namespace trevolo {

using json::CheckTime;
using json::DoubleError;
using json::kMaxDoubleLength;
using json::kMaxIntLength;
using json::kMaxTimeLength;
using json::PutDouble;
using json::PutInt;
using json::PutString;
using json::PutText;
using json::PutTime;
using json::StringRoom;

void WriteRecord(JsonWriter& w, const Stats& stats) {
  // The names and punctuation take 35 of the 48 bytes. The puts get only a pointer and cannot see
  // the end of the room, so a new member must be counted here.
  char* p = w.BeginRoom(48 + 3 * kMaxIntLength);
  p = PutText(p, "{\"total\":");
  p = PutInt(p, stats.Total);
  p = PutText(p, ",\"downloaded\":");
  p = PutInt(p, stats.Downloaded);
  p = PutText(p, ",\"missing\":");
  p = PutInt(p, stats.Missing);
  *p++ = '}';
  w.EndRoom(p);
}

// Written in one stretch of the output: the member names are fixed, so the room a record needs
// is known before it is written.
void WriteRecord(JsonWriter& w, const Activity& a) {
  // Computed once, for both the check and the writing. Index 0 is the start, 1 the creation and 2
  // the last sync, in walls, times and offsets alike; the PutTime calls below rely on that order.
  const CivilTime walls[] = {a.StartTime.Wall(), a.CreatedAt.Wall(), a.LastSync.Wall()};
  const Timestamp* times[] = {&a.StartTime, &a.CreatedAt, &a.LastSync};
  int32_t offsets[3];
  for (int k = 0; k < 3; ++k) {
    Result<int32_t> offset = CheckTime(*times[k], walls[k]);
    if (!offset.ok()) {
      w.Fail(offset.error());
      return;
    }
    offsets[k] = *offset;
  }
  // JSON has no form for NaN or infinity. A double added to the record belongs in this list too.
  for (double d : {a.Distance, a.AvgPower, a.ElevationGain, a.StartLatitude, a.StartLongitude}) {
    if (!std::isfinite(d)) {
      w.Fail(DoubleError(d).error());
      return;
    }
  }

  constexpr size_t kNamesRoom = 384;  // braces, member names, quotes, colons, commas: ~310
  // Must cover every put below: eight integers (nine are reserved), five doubles, three times, and
  // three strings whose room depends on their length. Raise the matching count when adding a
  // member.
  char* p = w.BeginRoom(kNamesRoom + 9 * kMaxIntLength + 5 * kMaxDoubleLength + 3 * kMaxTimeLength +
                        StringRoom(a.ActivityType.size()) + StringRoom(a.Filename.size()) +
                        StringRoom(a.FileType.size()));
  p = PutText(p, "{\"id\":");
  p = PutInt(p, a.ID);
  p = PutText(p, ",\"activity_id\":");
  p = PutInt(p, a.ActivityID);
  p = PutText(p, ",\"start_time\":");
  p = PutTime(p, a.StartTime, walls[0], offsets[0]);
  p = PutText(p, ",\"activity_type\":");
  p = PutString(p, a.ActivityType);
  p = PutText(p, ",\"duration\":");
  p = PutInt(p, a.Duration);
  p = PutText(p, ",\"distance\":");
  p = PutDouble(p, a.Distance);
  p = PutText(p, ",\"max_heart_rate\":");
  p = PutInt(p, a.MaxHeartRate);
  p = PutText(p, ",\"avg_heart_rate\":");
  p = PutInt(p, a.AvgHeartRate);
  p = PutText(p, ",\"avg_power\":");
  p = PutDouble(p, a.AvgPower);
  p = PutText(p, ",\"calories\":");
  p = PutInt(p, a.Calories);
  p = PutText(p, ",\"steps\":");
  p = PutInt(p, a.Steps);
  p = PutText(p, ",\"elevation_gain\":");
  p = PutDouble(p, a.ElevationGain);
  p = PutText(p, ",\"start_latitude\":");
  p = PutDouble(p, a.StartLatitude);
  p = PutText(p, ",\"start_longitude\":");
  p = PutDouble(p, a.StartLongitude);
  p = PutText(p, ",\"filename\":");
  p = PutString(p, a.Filename);
  p = PutText(p, ",\"file_type\":");
  p = PutString(p, a.FileType);
  p = PutText(p, ",\"file_size\":");
  p = PutInt(p, a.FileSize);
  p = PutText(p, a.Downloaded ? ",\"downloaded\":true" : ",\"downloaded\":false");
  p = PutText(p, ",\"created_at\":");
  p = PutTime(p, a.CreatedAt, walls[1], offsets[1]);
  p = PutText(p, ",\"last_sync\":");
  p = PutTime(p, a.LastSync, walls[2], offsets[2]);
  *p++ = '}';
  w.EndRoom(p);
}

Result<std::string> EncodeStats(const Stats& stats) {
  JsonWriter w;
  WriteRecord(w, stats);
  return std::move(w).Finish();
}

Result<std::string> EncodeActivity(const Activity& activity) {
  JsonWriter w;
  WriteRecord(w, activity);
  return std::move(w).Finish();
}

Result<std::string> EncodeActivities(const std::vector<Activity>& activities) {
  ActivityListEncoder list(activities.size());
  for (const Activity& a : activities) list.Add(a);
  return std::move(list).Finish();
}

void ActivityListEncoder::Start() {
  // Later calls do nothing, so the array is opened once.
  if (started_) return;
  started_ = true;
  // A record takes about 500 bytes; beyond a few thousand the text grows as it needs.
  constexpr size_t kRecordRoom = 512;
  constexpr size_t kMaxReserved = 4096;
  // Expecting 1000 records reserves 512,000 bytes; expecting 100,000 is held to 4096 records, 2
  // MiB. The cap also keeps the product from overflowing.
  writer_.Reserve(std::min(expected_, kMaxReserved) * kRecordRoom);
  writer_.BeginArray();
}

Result<std::string> ActivityListEncoder::Finish() && {
  if (started_) {
    writer_.EndArray();
  } else {
    // When Start() never ran, the result is null rather than an empty array.
    writer_.Null();
  }
  return std::move(writer_).Finish();
}

}  // namespace trevolo
