// GET /activities/:id/series: the time series of a stored activity's FIT file.
//
//   200 {"t":[0,1,...],"lat":[...],"lon":[...],"altitude":[...],"heart_rate":[...],
//        "speed":[...],"power":[...]}
//       t in seconds from the first record, positions in degrees, altitude in metres, heart
//       rate in bpm, speed in m/s, power in watts; null where a record lacks the field; a
//       field that no record has is left out (t is always there). At most 2 000 points,
//       evenly spaced over the activity.
//   400            the id is not a decimal 64-bit integer (as GET /activities/:id)
//   404 {"error"}  no such activity, or its file is not there
//   422 {"error"}  the file does not decode as FIT, or is larger than kActivityFileBytesAtOnce
//   500            the store or the file could not be read
//   503 {"error"}  too many activity files are being read at once (Retry-After: 1)
//
// The file is the one the row's filename names, read whole for each request within the
// allowance of ActivityFileReads (shared with every route that reads activity files), and
// decoded without keeping more records than the answer shows.
//
// Thread safety: keeps no state between requests; may run on many threads at once.
#pragma once

#include <memory>
#include <string>

#include "fit/activity_series.h"
#include "http/http_message.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "util/result.h"
#include "web/activity_file_reads.h"

namespace trevolo {

// The JSON text of a series.
Result<std::string> EncodeSeries(const ActivitySeries& series);

class SeriesHandler {
 public:
  // file_reads: the allowance shared with the other routes that read activity files.
  explicit SeriesHandler(
      std::shared_ptr<SQLiteDB> db,
      std::shared_ptr<ActivityFileReads> file_reads = std::make_shared<ActivityFileReads>());

  Response Series(RouteContext& c);

 private:
  const std::shared_ptr<SQLiteDB> db_;                   // constant after construction
  const std::shared_ptr<ActivityFileReads> file_reads_;  // constant after construction
};

}  // namespace trevolo
