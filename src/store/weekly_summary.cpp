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
// an inserted row. The last column counts the rows whose figures are not whole numbers from 0
// to 2^53, kExactBelow (NULL, which the sums leave out, is fine): a sum over those depends on the
// order of its terms, so a row added to it later might not give what SQLite's own sum gives.
#define TREVOLO_WHOLE(v)                                                          \
  "(" v " IS NULL OR (typeof(" v ") IN ('integer', 'real') AND " v " >= 0 AND " v \
  " < 9007199254740992 AND " v " = CAST(" v " AS INTEGER)))"
const std::string kDailySummary =
    "SELECT day, type, COUNT(*), TOTAL(d), TOTAL(x), "
    "SUM(NOT (" TREVOLO_WHOLE("d") " AND " TREVOLO_WHOLE("x") ")) FROM ("
    "SELECT substr(start_time, 1, 10) AS day, COALESCE(activity_type, '') AS type, "
    "CASE WHEN duration = 4294967 THEN 0 ELSE duration END AS d, "
    "CASE WHEN distance = 4294967295 THEN 0 ELSE distance END AS x "
    "FROM activities WHERE start_time >= ?) GROUP BY day, type";
#undef TREVOLO_WHOLE

// Whether an insert into activities could change other rows than its own: through a trigger,
// or through an ON CONFLICT REPLACE clause of a table that another program made. Then no
// insert can be carried forward.
const std::string kInsertsMayDoMore =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' OR "
    "(type = 'table' AND tbl_name = 'activities' COLLATE NOCASE AND upper(sql) LIKE '%REPLACE%')";

std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return text == nullptr ? std::string()
                         : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

Result<bool> InsertsMayDoMore(SqliteConnection& conn) {
  Result<sqlite3_stmt*> prepared = conn.Prepare(kInsertsMayDoMore);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  if (const int rc = sqlite3_step(scoped.get()); rc != SQLITE_ROW) {
    return SqliteError(conn.handle(), rc);
  }
  return sqlite3_column_int64(scoped.get(), 0) != 0;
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
      // A text and a blob of the same bytes are groups of their own in SQLite: add them up.
      DaySums& sums = days[{ColumnText(stmt, 0), ColumnText(stmt, 1)}];
      sums.count += sqlite3_column_int64(stmt, 2);
      sums.duration += sqlite3_column_double(stmt, 3);
      sums.distance_cm += sqlite3_column_double(stmt, 4);
      sums.exact = sums.exact && sqlite3_column_int64(stmt, 5) == 0 &&
                   sums.duration < kExactBelow && sums.distance_cm < kExactBelow;
    }
  }
  Result<bool> inserts_may_do_more = InsertsMayDoMore(**conn);
  if (!inserts_may_do_more.ok()) return inserts_may_do_more.error();
  const std::optional<ChangeStamp> read_at = (*conn)->ReadChangeStamp();
  if (Status s = txn->Commit(); !s.ok()) return s.error();
  std::vector<WeeklyTotal> totals = FoldIntoWeeks(days, first_day);
  if (read_at && !*inserts_may_do_more) daily_totals_->Keep(*read_at, first_day, std::move(days));
  return totals;
}

}  // namespace trevolo
