// The last-run file: the outcome of the last finished full sync, kept in the data folder so that
// GET /sync/status and GET /metrics tell it after a restart too, and (with SYNC_BACKOFF=on) the
// activities whose export keeps failing.
//
//   {"started_ms":1797862388000,"finished_ms":1797862396000,"success_ms":1797862396000,
//    "result":"ok","error":null,"found":3,"imported":2,"failed":1,
//    "failures":[{"activity_id":1003,"error":"parsing failed: ..."}],
//    "export_failures":[{"activity_id":1003,"runs":3,"last_ms":1797862396000}]}
//
// A run that imported activities from the import folder (IMPORT_DIR) also writes their count,
// "imported_from_folder":N; a file without it (every other run's, and those of
// older builds) reads as 0. Times are Unix milliseconds, null when unknown. The file is written
// whole (temporary file and rename), so it holds either the earlier or the new state. Both
// functions may be called from any thread; the caller keeps one writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sync/sync_status.h"
#include "util/file_system.h"
#include "util/result.h"

namespace trevolo {

inline constexpr char kLastRunFileName[] = "last-sync.json";

// An activity whose export (its download, or a body that was not a readable FIT file) failed in
// runs one after another.
struct ExportFailures {
  int64_t runs = 0;                                 // runs in a row that failed it
  std::chrono::system_clock::time_point last = {};  // when the last of them tried it

  friend bool operator==(const ExportFailures&, const ExportFailures&) = default;
};

struct LastRunState {
  SyncStatus::LastRun last;
  std::map<int64_t, ExportFailures> export_failures;  // by activity id
};

// The state in the file at path; nullopt when there is no file. A file that cannot be read or
// does not hold a well-formed state is an error (kIo or kDecode) that says why without quoting
// the file's content.
Result<std::optional<LastRunState>> LoadLastRunState(const std::string& path);

// Replaces the file at path by state (mode 0644). Errors as WriteFileWhole's.
Status SaveLastRunState(const std::string& path, const LastRunState& state,
                        FileSystem& fs = RealFileSystem());

}  // namespace trevolo
