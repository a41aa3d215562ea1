// GET /activities/:id/laps: the lap messages of a stored activity's FIT file, in file order.
//
//   200 [{"lap":1,"start_time":"2021-09-08T01:46:40Z","duration":300,"distance":1000,
//         "avg_speed":3.333,"max_speed":4.1,"avg_heart_rate":150,"max_heart_rate":171,
//         "avg_power":250,"avg_cadence":88,"ascent":12,"calories":80}, ...]
//       duration in seconds of timer time, distance and ascent in metres, speeds in m/s; null
//       where the file holds no valid value. For a pool swim (a lap with a length count or a
//       stroke) every lap also has "lengths" and "stroke" ("freestyle", "backstroke",
//       "breaststroke", "butterfly", "drill", "mixed", "im"). A file without laps gives [].
//   400, 404 {"error"}, 422 {"error"}, 500, 503 {"error"}  as activity_file.h says
//   422 {"error"}  the file does not decode as FIT
//
// Thread safety: keeps no state between requests; may run on many threads at once.
#pragma once

#include <memory>
#include <string>

#include "fit/activity_laps.h"
#include "http/http_message.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "util/result.h"
#include "web/activity_file_reads.h"

namespace trevolo {

// The JSON text of the laps.
Result<std::string> EncodeLaps(const ActivityLaps& laps);

class LapsHandler {
 public:
  // file_reads: the allowance shared with the other routes that read activity files.
  explicit LapsHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<ActivityFileReads> file_reads =
                                                         std::make_shared<ActivityFileReads>());

  Response Laps(RouteContext& c);

 private:
  const std::shared_ptr<SQLiteDB> db_;                   // constant after construction
  const std::shared_ptr<ActivityFileReads> file_reads_;  // constant after construction
};

}  // namespace trevolo
