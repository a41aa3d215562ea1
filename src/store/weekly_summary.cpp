// SQLiteDB::GetWeeklySummary: the kept daily totals while the file is unchanged since (or
// changed only by this store's inserts), else one aggregate query over the start_time index.
#include <optional>
#include <string_view>

#include "store/connection_pool.h"
#include "store/daily_totals.h"
#include "store/sqlite_db.h"
#include "store/transaction.h"

namespace trevolo {

namespace {

// start_time is "YYYY-MM-DD HH:MM:SS", so the range condition compares texts and walks
// idx_activities_start_time. SQLite sums per day (its first ten characters: cheap, where its
// date functions cost a microsecond a row); the days are folded into weeks in C++, at most
// seven rows per week and type. The two CASE forms are what DaySumsOf (sqlite_db.cpp) does for
// an inserted row.
const std::string kDailySummary =
    "SELECT substr(start_time, 1, 10) AS day, COALESCE(activity_type, '') AS type, COUNT(*), "
    "TOTAL(CASE WHEN duration = 4294967 THEN 0 ELSE duration END), "
    "TOTAL(CASE WHEN distance = 4294967295 THEN 0 ELSE distance END) "
    "FROM activities WHERE start_time >= ? GROUP BY day, type";

std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return text == nullptr ? std::string()
                         : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

}  // namespace

Result<std::vector<WeeklyTotal>> SQLiteDB::GetWeeklySummary(const std::string& first_day) {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  if (std::optional<ChangeStamp> now = (*conn)->ReadChangeStamp()) {
    if (auto kept = daily_totals_->Weekly(*now, first_day)) return *std::move(kept);
  }
  weekly_summary_reads_.fetch_add(1);
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kDailySummary);
  if (!prepared.ok()) return prepared.error();
  // One read transaction: its shared lock, taken by the first step, is still held when the
  // stamp is read after the last row, so the stamp is that of exactly what was read.
  Result<Transaction> txn = Transaction::Begin(*conn);
  if (!txn.ok()) return txn.error();
  DailySums days;
  {
    ScopedStatement scoped(*prepared);
    sqlite3_stmt* stmt = scoped.get();
    if (int rc = sqlite3_bind_text64(stmt, 1, first_day.data(), first_day.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        rc != SQLITE_OK) {
      return SqliteError((*conn)->handle(), rc);
    }
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return SqliteError((*conn)->handle(), rc);
      days[{ColumnText(stmt, 0), ColumnText(stmt, 1)}] =
          DaySums{sqlite3_column_int64(stmt, 2), sqlite3_column_double(stmt, 3),
                  sqlite3_column_double(stmt, 4)};
    }
  }
  const std::optional<ChangeStamp> read_at = (*conn)->ReadChangeStamp();
  if (Status s = txn->Commit(); !s.ok()) return s.error();
  std::vector<WeeklyTotal> totals = FoldIntoWeeks(days, first_day);
  if (read_at) daily_totals_->Keep(*read_at, first_day, std::move(days));
  return totals;
}

}  // namespace trevolo
