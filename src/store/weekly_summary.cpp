// SQLiteDB::GetWeeklySummary: one aggregate query over the start_time index.
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "store/connection_pool.h"
#include "store/sqlite_db.h"
#include "util/timestamp.h"

namespace trevolo {

namespace {

// start_time is "YYYY-MM-DD HH:MM:SS", so the range condition compares texts and walks
// idx_activities_start_time. SQLite sums per day (its first ten characters: cheap, where its
// date functions cost a microsecond a row); the days are folded into weeks here, at most
// seven rows per week and type. 4294967 seconds and 4294967295 centimetres are what a file
// without total_timer_time or total_distance leaves in the row.
const std::string kDailySummary =
    "SELECT substr(start_time, 1, 10) AS day, COALESCE(activity_type, '') AS type, COUNT(*), "
    "TOTAL(CASE WHEN duration = 4294967 THEN 0 ELSE duration END), "
    "TOTAL(CASE WHEN distance = 4294967295 THEN 0 ELSE distance END) "
    "FROM activities WHERE start_time >= ? GROUP BY day, type";

// The Monday on or before a "YYYY-MM-DD" day, in the same form; nullopt for another text.
std::optional<std::string> MondayOf(std::string_view day) {
  int64_t year = 0;
  int month = 0, mday = 0;
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return std::nullopt;
  }
  auto digits = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (day[i] - '0');
    return v;
  };
  year = digits(0, 4);
  month = digits(5, 2);
  mday = digits(8, 2);
  if (!IsValidDate(year, month, mday)) return std::nullopt;
  const int64_t days = DaysFromCivil(year, month, mday);
  // 1970-01-01 was a Thursday: day 4 was a Monday.
  const int64_t monday = days - ((days - 4) % 7 + 7) % 7;
  CivilFromDays(monday, &year, &month, &mday);
  char text[11];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(year), month, mday);
  return std::string(text, 10);
}

std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return text == nullptr ? std::string()
                         : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

}  // namespace

Result<std::vector<WeeklyTotal>> SQLiteDB::GetWeeklySummary(const std::string& first_day) {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kDailySummary);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  sqlite3_stmt* stmt = scoped.get();
  if (int rc = sqlite3_bind_text64(stmt, 1, first_day.data(), first_day.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
      rc != SQLITE_OK) {
    return SqliteError((*conn)->handle(), rc);
  }
  struct Sums {
    int64_t count = 0;
    double duration = 0;
    double distance_cm = 0;
  };
  std::map<std::pair<std::string, std::string>, Sums> weeks;  // (Monday, type)
  std::string last_day, last_monday;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError((*conn)->handle(), rc);
    std::string day = ColumnText(stmt, 0);
    if (day != last_day) {
      std::optional<std::string> monday = MondayOf(day);
      if (!monday) continue;  // not a stored time: no week to count it in
      last_day = std::move(day);
      last_monday = std::move(*monday);
    }
    Sums& sums = weeks[{last_monday, ColumnText(stmt, 1)}];
    sums.count += sqlite3_column_int64(stmt, 2);
    sums.duration += sqlite3_column_double(stmt, 3);
    sums.distance_cm += sqlite3_column_double(stmt, 4);
  }
  std::vector<WeeklyTotal> totals;
  totals.reserve(weeks.size());
  for (auto& [key, sums] : weeks) {
    totals.push_back(WeeklyTotal{key.first, key.second, sums.count,
                                 static_cast<int64_t>(sums.duration), sums.distance_cm / 100.0});
  }
  return totals;
}

}  // namespace trevolo
