// BestEffort: one best effort of one activity, as the store keeps it beside the activity's row
// (tables best_efforts and best_efforts_done, created by the first write): the fastest time
// over a distance of a run, or the best average power over a span of time of a ride.
#pragma once

#include <cstdint>
#include <string>

namespace trevolo {

struct BestEffort {
  std::string kind;  // "run" (span in metres, value in seconds) or "ride" (s, watts)
  double span = 0;   // the distance or the time the effort is measured over
  double value = 0;  // the time taken or the average power
  int64_t activity_id = 0;
  int64_t start_unix = 0;  // when the effort began, seconds since 1970 (UTC)
};

// What is asked for one record: the kind and span, and whether the lowest value is best.
struct EffortKey {
  std::string kind;
  double span = 0;
  bool lowest_is_best = true;
};

// One activity whose efforts have not been computed yet.
struct EffortsToDo {
  int64_t activity_id = 0;
  std::string activity_type;
  std::string filename;
};

}  // namespace trevolo
