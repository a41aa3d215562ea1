// ActivitySource: what the synchronisation engine needs of the remote service. Client is the
// real one; tests may substitute their own.
//
// Implementations are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "garmin/garmin_activity.h"
#include "util/result.h"

namespace trevolo {

class ActivitySource {
 public:
  virtual ~ActivitySource() = default;

  // A page of the account's activities, in the service's order.
  virtual Result<std::vector<GarminActivity>> GetActivities(int64_t start, int64_t limit) = 0;

  // The export of one activity, its bytes exactly as received; "" format means "fit".
  virtual Result<std::string> DownloadActivity(int64_t activityID, std::string_view format) = 0;

  // A synchronisation run begins: what is allowed once per run is allowed again.
  virtual void BeginRun() {}
};

}  // namespace trevolo
