// The back-fill's progress file (SYNC_HISTORY=all): where the walk through the older pages of
// the listing stands, kept in the data directory so that it survives a stop, a crash and a
// restart.
//
//   {"next_start":300,"complete":false,"retry":[{"activityId":42,
//    "startTimeLocal":"2019-05-01 07:00:00","typeKey":"running"}]}
//
// next_start is the listing offset of the next older page (100, 200, ...); complete says that
// the oldest page has been seen; retry lists the activities of finished pages whose import
// failed, so that later runs try them again (they are no longer among the 100 latest).
//
// The file is written whole (temporary file and rename), so it holds either the earlier or the
// new state. Both functions may be called from any thread; the caller keeps one writer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "garmin/garmin_activity.h"
#include "sync/file_system.h"
#include "sync/sync_status.h"
#include "util/result.h"

namespace trevolo {

inline constexpr char kHistoryProgressFileName[] = "history-progress.json";
inline constexpr int64_t kHistoryPageSize = 100;

struct HistoryState {
  HistoryProgress progress;
  std::vector<GarminActivity> retry;  // ActivityID, StartTimeLocal and "typeKey" only
};

// The state in the file at path; nullopt when there is no file. A file that cannot be read or
// does not hold a well-formed state is an error (kIo or kDecode) whose text says why without
// quoting the file's content.
Result<std::optional<HistoryState>> LoadHistoryState(const std::string& path);

// Replaces the file at path by state (mode 0644). Errors as WriteFileWhole's.
Status SaveHistoryState(const std::string& path, const HistoryState& state,
                        FileSystem& fs = RealFileSystem());

}  // namespace trevolo
