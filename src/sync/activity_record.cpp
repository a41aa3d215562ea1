/*
 * Builds the row purely from its arguments, with no I/O and no check of the values, so whatever
 * the caller passes is what the row holds.
 */
#include "sync/activity_record.h"

#include <chrono>
#include <utility>

namespace trevolo {

Activity NewActivityRecord(int64_t activity_id, const Timestamp& start, std::string type,
                           const ActivityMetrics& metrics, std::string path) {
  Activity record;
  record.ActivityID = activity_id;
  record.StartTime = start;
  record.ActivityType = std::move(type);
  // duration_cast truncates toward zero: 3599.9 seconds becomes 3599, not 3600.
  record.Duration = std::chrono::duration_cast<std::chrono::seconds>(metrics.Duration).count();
  record.Distance = metrics.Distance;
  record.MaxHeartRate = metrics.MaxHeartRate;
  record.AvgHeartRate = metrics.AvgHeartRate;
  record.AvgPower = static_cast<double>(metrics.AvgPower);
  record.Calories = metrics.Calories;
  record.Steps = metrics.Steps;
  record.ElevationGain = metrics.ElevationGain;
  record.Filename = std::move(path);
  record.FileType = "fit";
  // The file at path is not looked at here, so its size is not known.
  record.FileSize = 0;
  record.Downloaded = true;
  return record;
}

}  // namespace trevolo
