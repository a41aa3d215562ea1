// DailyTotals: what the activities of each day and activity type add up to, from one day on,
// kept between weekly summaries and carried forward by the store's own inserts, so that the
// summary after a sync stored something costs no query over the table.
//
// The totals are labelled with the change stamp of the database file they were read at and are
// used only while the file still shows that stamp. An insert of this store moves them on to the
// stamp after its commit, and only when that commit was the sole one in between: the stamp
// before it was read while the insert held the file's write lock, no commit by anyone can come
// between that read and its own, and the change counter moved by exactly one. Any other change
// (another program or connection, WAL mode, an unreadable header) leaves the totals at a stamp
// the file never shows again, so the next summary reads the days anew.
//
// Thread safety: every method may be called from any thread at the same time (one mutex).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/change_stamp.h"
#include "store/weekly_total.h"
#include "util/mutex.h"

namespace trevolo {

struct DaySums {
  int64_t count = 0;
  double duration = 0;     // seconds, the FIT invalid value counted as 0
  double distance_cm = 0;  // the FIT invalid value counted as 0
  // Every figure summed is a whole number from 0 to 2^53, and so are the sums: then a sum is
  // the same in whatever order its terms are added, and a row can be added to it later.
  bool exact = true;
};

// Sums of whole numbers from 0 to this bound (2^53) are exact in any order.
inline constexpr double kExactBelow = 9007199254740992.0;

// Whether a figure may be part of an exact sum (DaySums::exact).
inline bool IsExactFigure(double v) {
  return v >= 0 && v < kExactBelow && v == static_cast<double>(static_cast<int64_t>(v));
}

// Keyed by (day "YYYY-MM-DD" as the stored start time begins, activity type or "" for none).
using DailySums = std::map<std::pair<std::string, std::string>, DaySums>;

// The days from first_day on folded into weeks starting on Monday, oldest first, types in byte
// order within a week; a day that is not a calendar date belongs to no week and is left out.
std::vector<WeeklyTotal> FoldIntoWeeks(const DailySums& days, const std::string& first_day);

class DailyTotals {
 public:
  // The weekly totals from first_day on, when totals are kept for `now` and reach back that
  // far; nullopt otherwise.
  std::optional<std::vector<WeeklyTotal>> Weekly(const ChangeStamp& now,
                                                 const std::string& first_day) const;

  // Keeps `days` (every day from first_day on) as read while the file showed `stamp`.
  void Keep(const ChangeStamp& stamp, std::string first_day, DailySums days);

  // One row was inserted by a commit that moved the file from `before` (read under the write
  // lock) to `after` (read once the commit was complete). Adds it when the kept totals are those
  // of `before`, nothing else was committed in between and the sums stay exact; otherwise the
  // kept totals are dropped (where they are not already stale for ever).
  void Added(const ChangeStamp& before, const ChangeStamp& after, const std::string& day,
             const std::string& type, const DaySums& row);

 private:
  mutable Mutex mu_;
  std::optional<ChangeStamp> stamp_ GUARDED_BY(mu_);  // nullopt until the first Keep
  std::string first_day_ GUARDED_BY(mu_);
  DailySums days_ GUARDED_BY(mu_);
};

}  // namespace trevolo
