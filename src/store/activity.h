// The records of the activity store: one stored activity, and counts over all of them.
#pragma once

#include <cstdint>
#include <string>

#include "util/timestamp.h"

namespace trevolo {

// One row of the activities table. Field order is the column order and the JSON member order.
struct Activity {
  int64_t ID = 0;             // id: the store's row id, filled on read
  int64_t ActivityID = 0;     // activity_id: the remote service's id, unique
  Timestamp StartTime;        // start_time
  std::string ActivityType;   // activity_type
  int64_t Duration = 0;       // duration, whole seconds
  double Distance = 0;        // distance
  int64_t MaxHeartRate = 0;   // max_heart_rate
  int64_t AvgHeartRate = 0;   // avg_heart_rate
  double AvgPower = 0;        // avg_power
  int64_t Calories = 0;       // calories
  int64_t Steps = 0;          // steps
  double ElevationGain = 0;   // elevation_gain
  double StartLatitude = 0;   // start_latitude
  double StartLongitude = 0;  // start_longitude
  std::string Filename;       // filename, unique
  std::string FileType;       // file_type
  int64_t FileSize = 0;       // file_size
  bool Downloaded = false;    // downloaded
  Timestamp CreatedAt;        // created_at, filled on read
  Timestamp LastSync;         // last_sync, filled on read

  friend bool operator==(const Activity&, const Activity&) = default;
};

// Counts over the activities table.
struct Stats {
  int64_t Total = 0;       // total
  int64_t Downloaded = 0;  // downloaded
  int64_t Missing = 0;     // missing = Total - Downloaded

  friend bool operator==(const Stats&, const Stats&) = default;
};

}  // namespace trevolo
