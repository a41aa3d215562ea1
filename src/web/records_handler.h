// The athlete's records and the activities' names:
//
// GET /records: the best efforts over all stored activities.
//   200 {"records":[{"kind":"run","distance":5000,"time":1234.5,"activity_id":7,
//                    "start_time":"2021-09-08T01:50:00Z"},
//                   {"kind":"ride","seconds":300,"watts":281.2,"activity_id":9,
//                    "start_time":"..."}, ...],
//        "still_to_do":0}
//       runs: the fastest time (s) over 1000, 5000, 10000, 21097.5 and 42195 m; rides: the
//       best average power (W) over 5, 60, 300, 1200 and 3600 s; a record no activity holds
//       is left out; start_time is when the effort began (UTC). still_to_do counts the
//       activities stored before whose efforts are still being computed in the background.
//   500            the store could not be read
//
// GET /activity-names?ids=1,2,3: the names the listing gave those activities.
//   200 {"1":"Morning Run","3":"Intervals"}  an activity without a name is left out
//   400 {"error"}  ids is missing, holds something other than decimal ids separated by
//                  commas, or more than kMaxNamesPerRequest of them
//   500            the store could not be read
//
// Thread safety: keeps no state between requests; may run on many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/http_message.h"
#include "http/router.h"
#include "records/records_keeper.h"
#include "store/best_effort.h"
#include "store/sqlite_db.h"
#include "util/result.h"

namespace trevolo {

inline constexpr size_t kMaxNamesPerRequest = 500;

// The JSON text of GET /records.
Result<std::string> EncodeRecords(const std::vector<BestEffort>& records, int64_t still_to_do);

class RecordsHandler {
 public:
  // keeper: the background computation whose count is reported; may be null (the count is
  // then read from the store).
  RecordsHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<RecordsKeeper> keeper);

  Response Records(RouteContext& c);
  Response Names(RouteContext& c);

 private:
  const std::shared_ptr<SQLiteDB> db_;           // constant after construction
  const std::shared_ptr<RecordsKeeper> keeper_;  // constant after construction; may be null
};

}  // namespace trevolo
