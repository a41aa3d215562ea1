// SQLiteDB's best efforts and activity names: tables of their own beside the specified schema,
// created by the first write, so that a store that never kept any has exactly that schema.
// Reads of a table that does not exist yet answer as for an empty one.
#include <string_view>

#include "store/connection_pool.h"
#include "store/sqlite_db.h"
#include "store/transaction.h"
#include "util/time_text.h"

namespace trevolo {

namespace {

// best_efforts holds at most one row for each activity, kind and span, as its primary key demands.
// best_efforts_done is separate because an activity may have no effort at all: without its own
// mark it would look the same as one not yet computed.
constexpr const char* kEffortTables = R"sql(
CREATE TABLE IF NOT EXISTS best_efforts (
  activity_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  span REAL NOT NULL,
  value REAL NOT NULL,
  start_time DATETIME NOT NULL,
  PRIMARY KEY (activity_id, kind, span)
);
CREATE INDEX IF NOT EXISTS idx_best_efforts_kind_span_value ON best_efforts(kind, span, value);
CREATE TABLE IF NOT EXISTS best_efforts_done (
  activity_id INTEGER PRIMARY KEY
);
)sql";

constexpr const char* kNameTable = R"sql(
CREATE TABLE IF NOT EXISTS activity_names (
  activity_id INTEGER PRIMARY KEY,
  name TEXT NOT NULL
);
)sql";

// Asked before a read, because preparing a SELECT that names a table not yet created fails in
// SQLite.
const std::string kTableExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
const std::string kDeleteEfforts = "DELETE FROM best_efforts WHERE activity_id = ?";
const std::string kInsertEffort =
    "INSERT INTO best_efforts (activity_id, kind, span, value, start_time) VALUES (?, ?, ?, ?, ?)";
const std::string kMarkDone = "INSERT OR IGNORE INTO best_efforts_done (activity_id) VALUES (?)";
// Equal values go to the earlier start, then to the lower activity id, so the answer does not
// depend on row order. The span is compared for exact equality: a key of 5000 finds rows saved
// with 5000.0 but none saved with 5000.5.
const std::string kBestLowest =
    "SELECT value, activity_id, start_time FROM best_efforts WHERE kind = ? AND span = ? "
    "ORDER BY value ASC, start_time ASC, activity_id ASC LIMIT 1";
const std::string kBestHighest =
    "SELECT value, activity_id, start_time FROM best_efforts WHERE kind = ? AND span = ? "
    "ORDER BY value DESC, start_time ASC, activity_id ASC LIMIT 1";
// Pages by id instead of by OFFSET, since marking a batch done removes it from the result. With
// ids 3, 7, 9 and 12 and a limit of 2, the first call (after 0) gives 3 and 7; once those are
// marked, an offset of 2 would skip 9 and 12, while "after 7" gives them.
const std::string kToDo =
    "SELECT activity_id, COALESCE(activity_type, ''), COALESCE(filename, '') FROM activities a "
    "WHERE a.activity_id > ? AND NOT EXISTS "
    "(SELECT 1 FROM best_efforts_done d WHERE d.activity_id = a.activity_id) "
    "ORDER BY a.activity_id LIMIT ?";
// Stands in for kToDo while best_efforts_done does not exist: no activity can be marked then, so
// all count as to do. Parameters and columns must stay in the same order as in kToDo, as one piece
// of code binds and reads both.
const std::string kAllFrom =
    "SELECT activity_id, COALESCE(activity_type, ''), COALESCE(filename, '') FROM activities "
    "WHERE activity_id > ? ORDER BY activity_id LIMIT ?";
const std::string kCountToDo =
    "SELECT COUNT(*) FROM activities a WHERE NOT EXISTS "
    "(SELECT 1 FROM best_efforts_done d WHERE d.activity_id = a.activity_id)";
const std::string kCountAll = "SELECT COUNT(*) FROM activities";
// A second name for the same activity replaces the first instead of failing on the primary key.
const std::string kSetName =
    "INSERT INTO activity_names (activity_id, name) VALUES (?, ?) "
    "ON CONFLICT (activity_id) DO UPDATE SET name = excluded.name";
const std::string kGetName = "SELECT name FROM activity_names WHERE activity_id = ?";

// SQL NULL gives an empty string. The text is fetched before its byte count, the order SQLite asks
// for, so that the count belongs to the UTF-8 form; using the count also keeps any zero bytes
// inside the text.
std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return text == nullptr ? std::string()
                         : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

Status Bind(sqlite3* db, int rc) { return rc == SQLITE_OK ? OkStatus() : SqliteError(db, rc); }

// The length is passed along, so text needs no terminating zero. SQLITE_TRANSIENT makes SQLite
// take its own copy, so the caller's buffer may go before the statement is stepped.
Status BindText(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  return Bind(db, sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                                    SQLITE_TRANSIENT));
}

Result<bool> TableExists(SqliteConnection& conn, std::string_view name) {
  Result<sqlite3_stmt*> prepared = conn.Prepare(kTableExists);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  if (Status s = BindText(conn.handle(), scoped.get(), 1, name); !s.ok()) return s.error();
  // COUNT(*) without GROUP BY gives one row even when nothing matches, so any code other than
  // SQLITE_ROW is an error, not a "no".
  if (const int rc = sqlite3_step(scoped.get()); rc != SQLITE_ROW) {
    return SqliteError(conn.handle(), rc);
  }
  return sqlite3_column_int64(scoped.get(), 0) != 0;
}

// Steps a statement that returns no rows.
Status StepDone(SqliteConnection& conn, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? OkStatus() : SqliteError(conn.handle(), rc);
}

// For statements without parameters, since nothing is bound here.
Result<int64_t> CountOf(SqliteConnection& conn, const std::string& sql) {
  Result<sqlite3_stmt*> prepared = conn.Prepare(sql);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  if (const int rc = sqlite3_step(scoped.get()); rc != SQLITE_ROW) {
    return SqliteError(conn.handle(), rc);
  }
  return sqlite3_column_int64(scoped.get(), 0);
}

}  // namespace

// Saves the whole list in one transaction, replacing what was kept for each activity; an error
// returns before Commit. An empty list returns at once and does not even create the tables.
Status SQLiteDB::SaveBestEfforts(const std::vector<ComputedEfforts>& activities) {
  if (activities.empty()) return OkStatus();
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  SqliteConnection& c = **conn;
  sqlite3* db = c.handle();
  // Declared after the lease, so on an early return it is destroyed first, while the connection is
  // still held.
  Result<Transaction> tx = Transaction::Begin(*conn);
  if (!tx.ok()) return tx.error();
  // Runs inside the transaction, so new tables and their first rows are committed together.
  if (Status s = c.Exec(kEffortTables); !s.ok()) return s;
  for (const ComputedEfforts& a : activities) {
    {
      // Old efforts go first: otherwise the inserts would collide with the primary key, and a span
      // no longer found would keep its old row.
      Result<sqlite3_stmt*> prepared = c.Prepare(kDeleteEfforts);
      if (!prepared.ok()) return prepared.error();
      ScopedStatement scoped(*prepared);
      if (Status s = Bind(db, sqlite3_bind_int64(scoped.get(), 1, a.activity_id)); !s.ok()) {
        return s;
      }
      if (Status s = StepDone(c, scoped.get()); !s.ok()) return s;
    }
    for (const BestEffort& e : a.efforts) {
      Result<sqlite3_stmt*> prepared = c.Prepare(kInsertEffort);
      if (!prepared.ok()) return prepared.error();
      ScopedStatement scoped(*prepared);
      sqlite3_stmt* stmt = scoped.get();
      const std::string start = FormatTimestampText(Timestamp{e.start_unix, 0, 0});
      // All five binds run before the loop looks at the first result; the first failure in
      // parameter order is returned. The id comes from the enclosing entry, not from
      // e.activity_id, so that the rows match the delete and the mark.
      for (Status s :
           {Bind(db, sqlite3_bind_int64(stmt, 1, a.activity_id)), BindText(db, stmt, 2, e.kind),
            Bind(db, sqlite3_bind_double(stmt, 3, e.span)),
            Bind(db, sqlite3_bind_double(stmt, 4, e.value)), BindText(db, stmt, 5, start)}) {
        if (!s.ok()) return s;
      }
      if (Status s = StepDone(c, stmt); !s.ok()) return s;
    }
    // Reached with an empty efforts list too, which keeps an activity without efforts from being
    // offered again. Saving an activity a second time leaves its existing mark alone.
    Result<sqlite3_stmt*> prepared = c.Prepare(kMarkDone);
    if (!prepared.ok()) return prepared.error();
    ScopedStatement scoped(*prepared);
    if (Status s = Bind(db, sqlite3_bind_int64(scoped.get(), 1, a.activity_id)); !s.ok()) return s;
    if (Status s = StepDone(c, scoped.get()); !s.ok()) return s;
  }
  return tx->Commit();
}

// Answers in the order of keys but leaves out a key without efforts, so the result may be shorter:
// match entries by kind and span, not by position.
Result<std::vector<BestEffort>> SQLiteDB::GetBestEfforts(const std::vector<EffortKey>& keys) {
  std::vector<BestEffort> out;
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  SqliteConnection& c = **conn;
  Result<bool> exists = TableExists(c, "best_efforts");
  if (!exists.ok()) return exists.error();
  if (!*exists) return out;
  for (const EffortKey& key : keys) {
    Result<sqlite3_stmt*> prepared = c.Prepare(key.lowest_is_best ? kBestLowest : kBestHighest);
    if (!prepared.ok()) return prepared.error();
    ScopedStatement scoped(*prepared);
    sqlite3_stmt* stmt = scoped.get();
    if (Status s = BindText(c.handle(), stmt, 1, key.kind); !s.ok()) return s.error();
    if (Status s = Bind(c.handle(), sqlite3_bind_double(stmt, 2, key.span)); !s.ok()) {
      return s.error();
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return SqliteError(c.handle(), rc);
    BestEffort& e = out.emplace_back();
    e.kind = key.kind;
    e.span = key.span;
    e.value = sqlite3_column_double(stmt, 0);
    e.activity_id = sqlite3_column_int64(stmt, 1);
    Result<Timestamp> start = ParseTimestampText(ColumnText(stmt, 2));
    // A start time that does not parse becomes 0 and does not fail the whole read.
    e.start_unix = start.ok() ? start->unix_seconds : 0;
  }
  return out;
}

// Gives up to limit activities with ids strictly above after_id, in ascending order; pass the last
// id received to get the next batch. An empty result means none is left above after_id.
Result<std::vector<EffortsToDo>> SQLiteDB::ActivitiesWithoutEfforts(int64_t after_id,
                                                                    int64_t limit) {
  std::vector<EffortsToDo> out;
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  SqliteConnection& c = **conn;
  Result<bool> exists = TableExists(c, "best_efforts_done");
  if (!exists.ok()) return exists.error();
  Result<sqlite3_stmt*> prepared = c.Prepare(*exists ? kToDo : kAllFrom);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  sqlite3_stmt* stmt = scoped.get();
  sqlite3_bind_int64(stmt, 1, after_id);
  sqlite3_bind_int64(stmt, 2, limit);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return SqliteError(c.handle(), rc);
    EffortsToDo& a = out.emplace_back();
    a.activity_id = sqlite3_column_int64(stmt, 0);
    a.activity_type = ColumnText(stmt, 1);
    a.filename = ColumnText(stmt, 2);
  }
}

// Counts over all ids, with no after_id, so activities already passed over but not marked are
// included.
Result<int64_t> SQLiteDB::CountActivitiesWithoutEfforts() {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  SqliteConnection& c = **conn;
  Result<bool> exists = TableExists(c, "best_efforts_done");
  if (!exists.ok()) return exists.error();
  return CountOf(c, *exists ? kCountToDo : kCountAll);
}

Status SQLiteDB::SetActivityName(int64_t activityID, std::string_view name) {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  SqliteConnection& c = **conn;
  // Must come before Prepare, which needs the table to exist. Once it does, this statement changes
  // nothing.
  if (Status s = c.Exec(kNameTable); !s.ok()) return s;
  Result<sqlite3_stmt*> prepared = c.Prepare(kSetName);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  if (Status s = Bind(c.handle(), sqlite3_bind_int64(scoped.get(), 1, activityID)); !s.ok()) {
    return s;
  }
  if (Status s = BindText(c.handle(), scoped.get(), 2, name); !s.ok()) return s;
  return StepDone(c, scoped.get());
}

// Unlike GetBestEfforts, the result has one entry for each requested id, at the same position; an
// id given twice is answered twice.
Result<std::vector<std::optional<std::string>>> SQLiteDB::GetActivityNames(
    const std::vector<int64_t>& activity_ids) {
  // Entries start as nullopt, which is what remains for an id without a row, or for all ids when
  // the table is missing. A stored empty name comes back as an empty string instead.
  std::vector<std::optional<std::string>> out(activity_ids.size());
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  SqliteConnection& c = **conn;
  Result<bool> exists = TableExists(c, "activity_names");
  if (!exists.ok()) return exists.error();
  if (!*exists) return out;
  for (size_t i = 0; i < activity_ids.size(); ++i) {
    Result<sqlite3_stmt*> prepared = c.Prepare(kGetName);
    if (!prepared.ok()) return prepared.error();
    ScopedStatement scoped(*prepared);
    sqlite3_bind_int64(scoped.get(), 1, activity_ids[i]);
    // activity_id is the primary key, so there is at most one row and a single step is enough.
    const int rc = sqlite3_step(scoped.get());
    if (rc == SQLITE_ROW) {
      out[i] = ColumnText(scoped.get(), 0);
    } else if (rc != SQLITE_DONE) {
      return SqliteError(c.handle(), rc);
    }
  }
  return out;
}

}  // namespace trevolo
