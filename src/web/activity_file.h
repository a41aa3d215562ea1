// The FIT file of a stored activity, as the routes that read one find it: the id from the
// path, the row, then the file the row's filename names, read whole within the allowance that
// all such reads share (ActivityFileReads).
//
// The answers on the way are the same for every such route:
//   400            the id is not a decimal 64-bit integer (as GET /activities/:id)
//   404 {"error"}  no such activity, or its file is not there
//   422 {"error"}  the file is larger than the whole allowance (kActivityFileBytesAtOnce)
//   500            the store could not be read (no body), or the file ({"error"})
//   503 {"error"}  too many activity files are being read at once (Retry-After: 1)
//
// Thread safety: keeps no state; may run on many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "http/http_message.h"
#include "http/router.h"
#include "store/activity.h"
#include "store/sqlite_db.h"
#include "web/activity_file_reads.h"

namespace trevolo {

struct ActivityFile {
  // Set when the request ends here, with the answer to give; the rest is then unset.
  std::optional<Response> answer;
  Activity activity;
  std::string bytes;               // the whole file
  ActivityFileReads::Share share;  // the bytes' part of the allowance, held while they are

  std::span<const uint8_t> data() const {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  }
};

// Looks up the activity named by the path parameter "id" and reads its file. A file that
// cannot be read is noted in the access log.
ActivityFile LoadActivityFile(RouteContext& c, SQLiteDB& db, ActivityFileReads& reads);

}  // namespace trevolo
