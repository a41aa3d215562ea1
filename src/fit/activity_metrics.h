// ActivityMetrics: the summary figures of one FIT activity file, from its first session.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/timestamp.h"

namespace trevolo {

struct ActivityMetrics {
  std::string ActivityType;               // never filled: empty
  Timestamp StartTime;                    // session start_time, UTC (FIT epoch when missing)
  std::chrono::milliseconds Duration{0};  // total_timer_time, raw milliseconds
  double Distance = 0;                    // total_distance, raw centimetres, unconverted
  int64_t MaxHeartRate = 0;               // max_heart_rate (255 when missing)
  int64_t AvgHeartRate = 0;               // avg_heart_rate (255 when missing)
  int64_t AvgPower = 0;                   // avg_power (65535 when missing)
  int64_t Calories = 0;                   // total_calories (65535 when missing)
  int64_t Steps = 0;                      // never read: 0
  double ElevationGain = 0;               // total_ascent (65535 when missing)
  double ElevationLoss = 0;               // total_descent (65535 when missing)
  double MinTemperature = 0;              // never filled: 0
  double MaxTemperature = 0;              // never filled: 0
  double AvgTemperature = 0;              // never filled: 0
};

}  // namespace trevolo
