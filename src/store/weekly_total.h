// WeeklyTotal: what the activities of one activity type add up to in one week.
#pragma once

#include <cstdint>
#include <string>

namespace trevolo {

struct WeeklyTotal {
  std::string week;          // the week's Monday, "YYYY-MM-DD", by the stored start time
  std::string ActivityType;  // as stored
  int64_t count = 0;         // activities
  int64_t Duration = 0;      // seconds; an activity without a timer time adds 0
  double Distance = 0;       // metres; an activity without a distance adds 0

  friend bool operator==(const WeeklyTotal&, const WeeklyTotal&) = default;
};

}  // namespace trevolo
