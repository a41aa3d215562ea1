// The back-fill's progress file (SYNC_HISTORY=all): where the walk through the older pages of
// the listing stands, kept in the data directory so that it survives a stop, a crash and a
// restart.
//
//   {"next_start":300,"complete":false,"retry":[{"activityId":42,
//    "startTimeLocal":"2019-05-01 07:00:00","typeKey":"running"}],
//    "newest":{"activityId":1350,"startTimeLocal":"2024-05-01 07:00:00"},
//    "walked":{"activityId":1050,"startTimeLocal":"2023-11-02 18:30:00"}}
//
// next_start is the listing offset of the next older page (100, 200, ...); complete says that
// the oldest page has been seen; retry lists the activities whose import failed, so that later
// runs try them again wherever they have moved in the listing. newest is the first activity of
// the latest page as the last run listed it: a run that does not find it on its own latest page
// walks on from the top until it does, so that no activity that arrived since is skipped.
// walked is the last activity of the last finished older page: a resumed walk looks for it to
// find where it stands, however far new arrivals have pushed it. walk_again (written only when
// true) says that the retry list was full, so that the walk starts over once it has ended.
// A file without newest, walked or walk_again (written by an earlier version) reads as a walk
// that has not yet marked where it stands. The file stays below the 1 MiB that the reader takes:
// at most kMaxHistoryRetries entries, each of at most kMaxHistoryRetryBytes.
//
// The file is written whole (temporary file and rename), so it holds either the earlier or the
// new state. Both functions may be called from any thread; the caller keeps one writer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "garmin/garmin_activity.h"
#include "sync/sync_status.h"
#include "util/file_system.h"
#include "util/result.h"

namespace trevolo {

inline constexpr char kHistoryProgressFileName[] = "history-progress.json";
inline constexpr int64_t kHistoryPageSize = 100;
inline constexpr size_t kMaxHistoryRetries = 4000;
inline constexpr size_t kMaxHistoryRetryBytes = 256;  // one entry of retry, as written

// One activity that marks a place in the listing.
struct ListingMark {
  int64_t activity_id = 0;
  std::string start_time_local;

  friend bool operator==(const ListingMark&, const ListingMark&) = default;
};

struct HistoryState {
  HistoryProgress progress;
  std::vector<GarminActivity> retry;  // ActivityID, StartTimeLocal and "typeKey" only
  std::optional<ListingMark> newest;
  std::optional<ListingMark> walked;
  bool walk_again = false;
};

// What of activity a retry needs: its id, start time and a "typeKey" text, nothing else of the
// listing's JSON.
GarminActivity RetryEntryOf(const GarminActivity& activity);

// Whether the entry fits in the file (at most kMaxHistoryRetryBytes as written).
bool FitsRetryList(const GarminActivity& entry);

// The state in the file at path; nullopt when there is no file. A file that cannot be read or
// does not hold a well-formed state is an error (kIo or kDecode) whose text says why without
// quoting the file's content.
Result<std::optional<HistoryState>> LoadHistoryState(const std::string& path);

// Replaces the file at path by state (mode 0644). Errors as WriteFileWhole's.
Status SaveHistoryState(const std::string& path, const HistoryState& state,
                        FileSystem& fs = RealFileSystem());

}  // namespace trevolo
