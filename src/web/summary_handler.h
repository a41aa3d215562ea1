// GET /summary/weekly?weeks=N: the store's totals per week and activity type over the last N
// weeks (1 to 520, default 52), the current week included and the last: activities that start
// after it (a clock gone wrong) are left out; weeks start on Monday of the service's local
// calendar.
//
//   200 [{"week":"2026-12-14","activity_type":"running","count":3,"duration":5400,
//         "distance":15000.5}, ...]   oldest week first; [] when nothing is stored
//   400 {"error":"..."}               weeks is not a whole number from 1 to 520
//   500                               the store could not be read
//
// An answer is kept for the store generation it was read at (see AnswerCache), so repeated
// requests cost no query until the database changes or the day changes.
//
// Thread safety: may run on many threads at once. What it keeps between requests is the answer
// cache, which is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "util/clock.h"
#include "web/answer_cache.h"

namespace trevolo {

inline constexpr int64_t kDefaultSummaryWeeks = 52;
inline constexpr int64_t kMaxSummaryWeeks = 520;

// The weeks parameter: empty gives the default; nullopt for anything but 1..520 in digits.
std::optional<int64_t> ParseSummaryWeeks(std::string_view text);

// The Monday ("YYYY-MM-DD") of the week `weeks - 1` weeks before the one holding `today_days`
// (days since 1970-01-01).
std::string FirstSummaryDay(int64_t today_days, int64_t weeks);

class SummaryHandler {
 public:
  SummaryHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<Clock> clock);

  Response Weekly(RouteContext& c);

 private:
  const std::shared_ptr<SQLiteDB> db_;  // constant after construction
  const std::shared_ptr<Clock> clock_;  // constant after construction
  AnswerCache answers_;                 // keyed by the first and the last week of the window
};

}  // namespace trevolo
