// GET /activities/:id/gpx: the track of a stored activity's FIT file as GPX 1.1.
//
//   200  application/gpx+xml, Content-Disposition: attachment; filename="<id>.gpx"
//        one trk with one trkseg; a trkpt per record message that has a position, with ele
//        and time where the record has them, and in its extensions heart rate and cadence
//        (gpxtpx:hr, gpxtpx:cad, Garmin's TrackPointExtension v1) and power
//        (pwr:PowerInWatts, Garmin's PowerExtension v1: TrackPointExtension has no power)
//   400, 404 {"error"}, 422 {"error"}, 500, 503 {"error"}  as activity_file.h says; also 404
//       for a file without positions
//   422 {"error"}  the file does not decode as FIT
//
// Thread safety: keeps no state between requests; may run on many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/http_message.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "util/result.h"
#include "web/activity_file_reads.h"

namespace trevolo {

struct GpxTrackInfo {
  std::string name;  // the trk's name; none when empty
  std::string type;  // the trk's type (the activity type); none when empty
};

// The GPX text of `data`, a complete FIT file; nullopt when no record has a position.
// Errors: "failed to decode FIT file: %w" (kind kDecode).
Result<std::optional<std::string>> EncodeGpx(std::span<const uint8_t> data,
                                             const GpxTrackInfo& info);

class GpxHandler {
 public:
  // file_reads: the allowance shared with the other routes that read activity files.
  explicit GpxHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<ActivityFileReads> file_reads =
                                                        std::make_shared<ActivityFileReads>());

  Response Gpx(RouteContext& c);

 private:
  const std::shared_ptr<SQLiteDB> db_;                   // constant after construction
  const std::shared_ptr<ActivityFileReads> file_reads_;  // constant after construction
};

}  // namespace trevolo
