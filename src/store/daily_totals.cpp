#include "store/daily_totals.h"

#include <string_view>

#include "util/time_text.h"
#include "util/timestamp.h"

namespace trevolo {

namespace {

// The Monday on or before a "YYYY-MM-DD" day, in the same form; nullopt for another text.
std::optional<std::string> MondayOf(std::string_view day) {
  const std::optional<int64_t> days = ParseDayText(day);
  if (!days) return std::nullopt;
  return FormatDayText(MondayOnOrBefore(*days));
}

}  // namespace

std::vector<WeeklyTotal> FoldIntoWeeks(const DailySums& days, const std::string& first_day) {
  std::map<std::pair<std::string, std::string>, DaySums> weeks;  // (Monday, type)
  std::string_view last_day;
  std::optional<std::string> last_monday;
  for (auto it = days.lower_bound({first_day, std::string()}); it != days.end(); ++it) {
    const auto& [key, sums] = *it;
    if (key.first != last_day) {
      last_day = key.first;
      last_monday = MondayOf(key.first);
    }
    if (!last_monday) continue;  // not a stored time: no week to count it in
    DaySums& week = weeks[{*last_monday, key.second}];
    week.count += sums.count;
    week.duration += sums.duration;
    week.distance_cm += sums.distance_cm;
  }
  std::vector<WeeklyTotal> totals;
  totals.reserve(weeks.size());
  for (auto& [key, sums] : weeks) {
    totals.push_back(WeeklyTotal{key.first, key.second, sums.count,
                                 static_cast<int64_t>(sums.duration), sums.distance_cm / 100.0});
  }
  return totals;
}

std::optional<std::vector<WeeklyTotal>> DailyTotals::Weekly(const ChangeStamp& now,
                                                            const std::string& first_day) const {
  MutexLock lock(mu_);
  if (stamp_ != now || first_day < first_day_) return std::nullopt;
  return FoldIntoWeeks(days_, first_day);
}

void DailyTotals::Keep(const ChangeStamp& stamp, std::string first_day, DailySums days) {
  MutexLock lock(mu_);
  stamp_ = stamp;
  first_day_ = std::move(first_day);
  days_ = std::move(days);
}

void DailyTotals::Added(const ChangeStamp& before, const ChangeStamp& after, const std::string& day,
                        const std::string& type, const DaySums& row) {
  MutexLock lock(mu_);
  if (stamp_ != before || ChangeCounter(after) != ChangeCounter(before) + 1) return;
  if (day < first_day_) {  // before the kept days: in no window they answer
    stamp_ = after;
    return;
  }
  DaySums sums = days_[{day, type}];
  sums.count += row.count;
  sums.duration += row.duration;
  sums.distance_cm += row.distance_cm;
  sums.exact =
      sums.exact && row.exact && sums.duration < kExactBelow && sums.distance_cm < kExactBelow;
  if (!sums.exact) {
    // SQLite's sum of this day could differ from this one in its last digit: read it anew.
    stamp_.reset();
    days_.clear();
    return;
  }
  days_[{day, type}] = sums;
  stamp_ = after;
}

}  // namespace trevolo
