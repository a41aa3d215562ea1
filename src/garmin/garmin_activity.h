// GarminActivity: one activity as the remote listing describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trevolo {

struct GarminActivity {
  int64_t ActivityID = 0;      // "activityId"
  std::string ActivityName;    // "activityName"
  std::string StartTimeLocal;  // "startTimeLocal"
  // "activityType": a JSON object of arbitrary members; absent when missing or null.
  std::optional<nlohmann::json> ActivityType;
  double Distance = 0;        // "distance"
  double Duration = 0;        // "duration"
  int64_t MaxHR = 0;          // "maxHR"
  int64_t AvgHR = 0;          // "avgHR"
  double AvgPower = 0;        // "avgPower"
  int64_t Calories = 0;       // "calories"
  double StartLatitude = 0;   // "startLatitude"
  double StartLongitude = 0;  // "startLongitude"
  int64_t Steps = 0;          // "steps"
  double ElevationGain = 0;   // "elevationGain"
  double ElevationLoss = 0;   // "elevationLoss"
  double AvgTemperature = 0;  // "avgTemperature"
  double MinTemperature = 0;  // "minTemperature"
  double MaxTemperature = 0;  // "maxTemperature"
};

// The envelope of the listing response.
struct responseStruct {
  std::vector<GarminActivity> ActivityList;  // "activityList"
};

}  // namespace trevolo
