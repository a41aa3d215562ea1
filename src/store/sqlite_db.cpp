/*
 * Stores activities in a SQLite file: creates the schema, inserts rows, reads them back singly, in
 * pages or in resumable pieces, and counts them. initDatabase is the way in: it settles the path,
 * opens the pool, tries one connection and creates the tables. After that each query leases a
 * connection, borrows a cached statement, binds and steps it, and RowReader and ReadRow turn
 * result columns into an Activity. CreateActivity also passes the new row to the shared
 * DailyTotals, together with the change stamps from before and after its commit. Column order is a
 * contract between the SQL texts, BindActivityInsert and ReadRow.
 */
#include "store/sqlite_db.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "store/activity_insert.h"
#include "store/connection_pool.h"
#include "store/daily_totals.h"
#include "store/transaction.h"
#include "util/file_writer.h"
#include "util/path.h"
#include "util/time_text.h"

namespace trevolo {

namespace {

// The bits of each folder made for the store (before the file-creation mask).
constexpr mode_t kDataDirMode = 0755;

// Runs on every start, so each statement does nothing where its object exists already. The CHECK
// and the closing INSERT OR IGNORE keep daemon_config at one row, id 1, without resetting its
// values. The UNIQUE on activity_id is also what lets file_identities reference that column.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS activities (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  activity_id INTEGER UNIQUE NOT NULL,
  start_time DATETIME NOT NULL,
  activity_type TEXT,
  duration INTEGER,
  distance REAL,
  max_heart_rate INTEGER,
  avg_heart_rate INTEGER,
  avg_power REAL,
  calories INTEGER,
  steps INTEGER,
  elevation_gain REAL,
  start_latitude REAL,
  start_longitude REAL,
  filename TEXT UNIQUE,
  file_type TEXT,
  file_size INTEGER,
  downloaded BOOLEAN DEFAULT FALSE,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  last_sync DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_activities_activity_id ON activities(activity_id);
CREATE INDEX IF NOT EXISTS idx_activities_start_time ON activities(start_time);
CREATE INDEX IF NOT EXISTS idx_activities_activity_type ON activities(activity_type);
CREATE INDEX IF NOT EXISTS idx_activities_downloaded ON activities(downloaded);
CREATE TABLE IF NOT EXISTS daemon_config (
  id INTEGER PRIMARY KEY DEFAULT 1,
  enabled BOOLEAN DEFAULT TRUE,
  schedule_cron TEXT DEFAULT '0 * * * *',
  last_run TEXT,
  status TEXT DEFAULT 'stopped',
  CONSTRAINT single_config CHECK (id = 1)
);
INSERT OR IGNORE INTO daemon_config (id) VALUES (1);
)sql";

// ReadRow reads these columns by position, 0 for id to 19 for last_sync, so a change of order or
// number here must be made there too.
#define TREVOLO_ACTIVITY_COLUMNS                                                     \
  "id, activity_id, start_time, activity_type, duration, distance, max_heart_rate, " \
  "avg_heart_rate, avg_power, calories, steps, elevation_gain, start_latitude, "     \
  "start_longitude, filename, file_type, file_size, downloaded, created_at, last_sync"

}  // namespace

// The 17 placeholders are filled by position in BindActivityInsert. The columns left out (id,
// created_at, last_sync) get their values from SQLite. Stands outside the unnamed namespaces
// because file_identities.cpp uses it as well.
const std::string kInsertActivity =
    "INSERT INTO activities (activity_id, start_time, activity_type, duration, distance, "
    "max_heart_rate, avg_heart_rate, avg_power, calories, steps, elevation_gain, "
    "start_latitude, start_longitude, filename, file_type, file_size, downloaded) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

namespace {

const std::string kCountByActivityId = "SELECT COUNT(*) FROM activities WHERE activity_id = ?";
const std::string kSelectOne =
    "SELECT " TREVOLO_ACTIVITY_COLUMNS " FROM activities WHERE activity_id = ?";
const std::string kSelectPage =
    "SELECT " TREVOLO_ACTIVITY_COLUMNS " FROM activities ORDER BY start_time DESC LIMIT ? OFFSET ?";
// The listing's order with its ties made explicit: the start_time index keeps equal start
// times in id order, so a scan of it backwards (kSelectPage's plan) gives the same order.
const std::string kSelectFirstPiece = "SELECT " TREVOLO_ACTIVITY_COLUMNS
                                      " FROM activities ORDER BY start_time DESC, id DESC "
                                      "LIMIT ? OFFSET ?";
// Continues after a known row instead of counting an offset. After a row with start time T and id
// 7, the row value test admits rows of time T with an id below 7 and rows with an earlier time, so
// rows inserted meanwhile do not shift the place.
const std::string kSelectNextPiece = "SELECT " TREVOLO_ACTIVITY_COLUMNS
                                     " FROM activities WHERE (start_time, id) < (?, ?) "
                                     "ORDER BY start_time DESC, id DESC LIMIT ?";
const std::string kCountAll = "SELECT COUNT(*) FROM activities";
const std::string kCountDownloaded = "SELECT COUNT(*) FROM activities WHERE downloaded = TRUE";

#undef TREVOLO_ACTIVITY_COLUMNS

const char* TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "NULL";
  }
}

// Reads the columns of one result row by position, failing on NULL or a value of the wrong
// storage class. Each column is fetched once, as SQLite's value, and read from that: one call
// into the statement per column. The values are "unprotected" (no connection mutex held while
// they are read), which is safe because a connection is used by one thread at a time.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // Checks the stored class before taking the value, because SQLite would otherwise convert
  // silently and read NULL or a non-numeric text as 0.
  Status Int(int col, int64_t* out) {
    sqlite3_value* v = sqlite3_column_value(stmt_, col);
    if (const int type = sqlite3_value_type(v); type != SQLITE_INTEGER) {
      return Mismatch(col, "integer", type);
    }
    *out = sqlite3_value_int64(v);
    return OkStatus();
  }

  Status Real(int col, double* out) {
    sqlite3_value* v = sqlite3_column_value(stmt_, col);
    const int type = sqlite3_value_type(v);
    // An integer is accepted as well, since a whole number may be stored as one: 5 is read as 5.0.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return Mismatch(col, "real", type);
    *out = sqlite3_value_double(v);
    return OkStatus();
  }

  // REQUIRES: col is read only once per row (the text points into SQLite's row buffer).
  Status Text(int col, std::string_view* out) {
    sqlite3_value* v = sqlite3_column_value(stmt_, col);
    const int type = sqlite3_value_type(v);
    // A blob passes as text, its bytes taken as they are. VisitActivityPiece has to remember which
    // of the two start_time was.
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) return Mismatch(col, "text", type);
    const auto* data = static_cast<const char*>(sqlite3_value_blob(v));
    // Asked for after the blob call, so the size belongs to the bytes that data points to. A
    // zero-length blob gives a null pointer, which becomes an empty view.
    const int size = sqlite3_value_bytes(v);
    *out = data != nullptr ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
    return OkStatus();
  }

  // Copies the text into out, which keeps its room: a string read row after row allocates only
  // when a longer text comes.
  Status Text(int col, std::string* out) {
    std::string_view text;
    if (Status s = Text(col, &text); !s.ok()) return s;
    out->assign(text);
    return OkStatus();
  }

  Status Bool(int col, bool* out) {
    int64_t value = 0;
    if (Status s = Int(col, &value); !s.ok()) return s;
    *out = value > 0;
    return OkStatus();
  }

 private:
  // For a NULL duration the message reads: scan error on column index 4, name "duration": cannot
  // read NULL as integer.
  Error Mismatch(int col, const char* want, int got) {
    return Error(fmt::format("scan error on column index {}, name \"{}\": cannot read {} as {}",
                             col, sqlite3_column_name(stmt_, col), TypeName(got), want),
                 ErrorKind::kDecode);
  }

  sqlite3_stmt* stmt_;
};

// Reads the current row of a statement over the twenty activity columns into a. On failure a
// may hold part of the row.
Status ReadRow(sqlite3_stmt* stmt, Activity* a) {
  RowReader row(stmt);
  std::string_view start_time, created_at, last_sync;
  // The list is built in full before the loop starts, so all twenty columns are read, in order,
  // and the error returned is that of the lowest failing column.
  for (Status s : {row.Int(0, &a->ID),
                   row.Int(1, &a->ActivityID),
                   row.Text(2, &start_time),
                   row.Text(3, &a->ActivityType),
                   row.Int(4, &a->Duration),
                   row.Real(5, &a->Distance),
                   row.Int(6, &a->MaxHeartRate),
                   row.Int(7, &a->AvgHeartRate),
                   row.Real(8, &a->AvgPower),
                   row.Int(9, &a->Calories),
                   row.Int(10, &a->Steps),
                   row.Real(11, &a->ElevationGain),
                   row.Real(12, &a->StartLatitude),
                   row.Real(13, &a->StartLongitude),
                   row.Text(14, &a->Filename),
                   row.Text(15, &a->FileType),
                   row.Int(16, &a->FileSize),
                   row.Bool(17, &a->Downloaded),
                   row.Text(18, &created_at),
                   row.Text(19, &last_sync)}) {
    if (!s.ok()) return s;
  }
  // The three views point into SQLite's row buffer, so they are parsed here, before the statement
  // is stepped again.
  for (auto [text, field] :
       {std::pair{start_time, &a->StartTime}, std::pair{created_at, &a->CreatedAt},
        std::pair{last_sync, &a->LastSync}}) {
    Result<Timestamp> t = ParseTimestampText(text);
    if (!t.ok()) return t.error();
    *field = *t;
  }
  return OkStatus();
}

// The text is copied by SQLite (SQLITE_TRANSIENT), so it may change or go away before the step.
Status BindText(sqlite3* db, sqlite3_stmt* stmt, int index, const std::string& text) {
  // data() is never null, so an empty text binds as an empty text, not as NULL.
  const int rc =
      sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  return OkStatus();
}

// What an inserted row adds to its day, as the weekly summary's query sums it: 4294967 seconds
// and 4294967295 centimetres are what a file without total_timer_time or total_distance leaves
// in the row, and count as 0; SQLite stores a NaN as NULL, which its sum leaves out. Exact when
// both figures are whole numbers from 0 to 2^53 (DaySums::exact).
DaySums DaySumsOf(const Activity& a) {
  // A row of 3600 seconds and 1000.5 centimetres gives {1, 3600, 1000.5, false}: the half makes
  // the distance inexact, and DailyTotals::Added then drops its totals if they are current and
  // reach back to that day. A negative figure is inexact as well.
  const double duration = a.Duration == 4294967 ? 0.0 : static_cast<double>(a.Duration);
  const double distance = std::isnan(a.Distance) || a.Distance == 4294967295.0 ? 0.0 : a.Distance;
  return DaySums{1, duration, distance, IsExactFigure(duration) && IsExactFigure(distance)};
}

// Runs a single-row COUNT(*) statement on conn with its parameters already bound.
Result<int64_t> StepCount(sqlite3* db, sqlite3_stmt* stmt) {
  // The caller's ScopedStatement does the reset. A COUNT(*) has one row, so SQLITE_DONE here is an
  // error too.
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return SqliteError(db, rc);
  int64_t count = 0;
  if (Status s = RowReader(stmt).Int(0, &count); !s.ok()) return s.error();
  return count;
}

// For counts without parameters. The statement is reset before this returns, so no read of it
// stays open in the caller's transaction.
Result<int64_t> Count(SqliteConnection& conn, const std::string& sql) {
  Result<sqlite3_stmt*> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  ScopedStatement scoped(*stmt);
  return StepCount(conn.handle(), scoped.get());
}

}  // namespace

SQLiteDB::SQLiteDB(std::shared_ptr<ConnectionPool> db)
    : db_(std::move(db)), daily_totals_(std::make_unique<DailyTotals>()) {}

// Defaulted here, where daily_totals.h is included, because deleting the DailyTotals needs its
// full definition.
SQLiteDB::~SQLiteDB() = default;

std::shared_ptr<SQLiteDB> NewSQLiteDBFromDB(std::shared_ptr<ConnectionPool> db) {
  return std::make_shared<SQLiteDB>(std::move(db));
}

Status SQLiteDB::CreateTables() {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(kSchema);
}

Status SQLiteDB::Close() { return db_->Close(); }

// Binds everything kInsertActivity needs; stmt must be reset, and db must be the connection it
// belongs to. The start time comes as text because CreateActivity also cuts the day out of it, so
// the row and the daily totals agree on the day.
Status BindActivityInsert(sqlite3* db, sqlite3_stmt* stmt, const Activity& a,
                          const std::string& start_time) {
  const auto bind_int = [&](int index, int64_t v) -> Status {
    if (int rc = sqlite3_bind_int64(stmt, index, v); rc != SQLITE_OK) return SqliteError(db, rc);
    return OkStatus();
  };
  const auto bind_real = [&](int index, double v) -> Status {
    if (int rc = sqlite3_bind_double(stmt, index, v); rc != SQLITE_OK) return SqliteError(db, rc);
    return OkStatus();
  };
  // The order of this list does not matter, the index numbers do: each must match the column's
  // place in kInsertActivity. All 17 binds run before the first result is checked, and the lowest
  // failing index is reported.
  for (Status s :
       {bind_int(1, a.ActivityID), BindText(db, stmt, 2, start_time),
        BindText(db, stmt, 3, a.ActivityType), bind_int(4, a.Duration), bind_real(5, a.Distance),
        bind_int(6, a.MaxHeartRate), bind_int(7, a.AvgHeartRate), bind_real(8, a.AvgPower),
        bind_int(9, a.Calories), bind_int(10, a.Steps), bind_real(11, a.ElevationGain),
        bind_real(12, a.StartLatitude), bind_real(13, a.StartLongitude),
        BindText(db, stmt, 14, a.Filename), BindText(db, stmt, 15, a.FileType),
        bind_int(16, a.FileSize), bind_int(17, a.Downloaded ? 1 : 0)}) {
    if (!s.ok()) return s;
  }
  return OkStatus();
}

// Inserts the row in a transaction of its own, then tries to carry the kept daily totals forward.
// Only the insert decides the result: when the stamps tell nothing, the row is stored all the same
// and the next weekly summary cannot use the kept totals.
Status SQLiteDB::CreateActivity(const Activity& a) {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  sqlite3* db = (*conn)->handle();
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kInsertActivity);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  sqlite3_stmt* stmt = scoped.get();
  const std::string start_time = FormatTimestampText(a.StartTime);
  if (Status s = BindActivityInsert(db, stmt, a, start_time); !s.ok()) return s;
  std::optional<ChangeStamp> before;
  // Must run outside a transaction: the step then includes the commit, and the stamp is noted just
  // ahead of it.
  const int rc = (*conn)->StepNotingStampBeforeCommit(stmt, &before);
  if (rc != SQLITE_DONE) return SqliteError(db, rc);
  // Read after the commit without a lock, so another commit may have slipped in. With a counter of
  // 41 before, 42 means this insert alone; 43 means someone else's commit too, and Added then
  // leaves the totals stale. The same happens when two threads insert and report in the opposite
  // order of their commits.
  if (std::optional<ChangeStamp> after = (*conn)->ReadChangeStamp(); before && after) {
    // The first ten characters of the stored text are the day, "YYYY-MM-DD", the form DailySums is
    // keyed by.
    daily_totals_->Added(*before, *after, start_time.substr(0, 10), a.ActivityType, DaySumsOf(a));
  }
  return OkStatus();
}

Result<bool> SQLiteDB::ActivityExists(int64_t activityID) {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kCountByActivityId);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  sqlite3_bind_int64(scoped.get(), 1, activityID);
  Result<int64_t> count = StepCount((*conn)->handle(), scoped.get());
  if (!count.ok()) return count.error();
  return *count > 0;
}

Result<Activity> SQLiteDB::GetActivity(int64_t activityID) {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kSelectOne);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  sqlite3_bind_int64(scoped.get(), 1, activityID);
  const int rc = sqlite3_step(scoped.get());
  // activity_id is UNIQUE, so a first step without a row settles that there is none. It gets a
  // kind of its own, so callers can tell it from a database error.
  if (rc == SQLITE_DONE) return Error("activity not found", ErrorKind::kNotFound);
  if (rc != SQLITE_ROW) return SqliteError((*conn)->handle(), rc);
  Activity row;
  if (Status s = ReadRow(scoped.get(), &row); !s.ok()) return s.error();
  return row;
}

// The lease and the open select last until the final row, so a slow visit keeps a connection and a
// read on the file busy. The Activity passed to visit is overwritten by the next row; copy what
// must outlast the call. A negative limit means no limit to SQLite.
Status SQLiteDB::VisitActivities(int64_t limit, int64_t offset,
                                 const std::function<Status(const Activity&)>& visit) {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kSelectPage);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  sqlite3_stmt* stmt = scoped.get();
  sqlite3_bind_int64(stmt, 1, limit);
  sqlite3_bind_int64(stmt, 2, offset);
  Activity row;  // every row is read into this one, its texts keeping their room
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return OkStatus();
    if (rc != SQLITE_ROW) return SqliteError((*conn)->handle(), rc);
    if (Status s = ReadRow(stmt, &row); !s.ok()) return s;
    // An error from visit ends the walk and is returned unchanged, so a caller can stop early with
    // one.
    if (Status s = visit(row); !s.ok()) return s;
  }
}

// Reads up to max_rows of a listing and leaves in cursor where to go on. Each piece has its own
// lease and select, so nothing stays locked between pieces; a row inserted above the cursor's
// place in the meantime is not visited, and no row already passed comes again.
Status SQLiteDB::VisitActivityPiece(ListingCursor& cursor, int64_t max_rows,
                                    const std::function<Status(const Activity&)>& visit) {
  if (cursor.done()) return OkStatus();
  // A negative left_ stands for no limit. With left_ at 250 and max_rows at 100, full pieces ask
  // for 100, 100 and then 50 rows.
  const int64_t rows = cursor.left_ < 0 ? max_rows : std::min(cursor.left_, max_rows);
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  // The offset counts only until the first row has been visited; from then on the last row's start
  // time and id mark the place.
  Result<sqlite3_stmt*> prepared =
      (*conn)->Prepare(cursor.started_ ? kSelectNextPiece : kSelectFirstPiece);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement scoped(*prepared);
  sqlite3_stmt* stmt = scoped.get();
  if (cursor.started_) {
    const std::string& after = cursor.last_start_time_;
    // SQLite sorts every blob after every text, so the value must be bound in the class it was
    // stored in, or the comparison would skip or repeat rows.
    if (cursor.last_start_time_blob_) {
      sqlite3_bind_blob(stmt, 1, after.data(), static_cast<int>(after.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(stmt, 1, after.data(), static_cast<int>(after.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(stmt, 2, cursor.last_id_);
    sqlite3_bind_int64(stmt, 3, rows);
  } else {
    sqlite3_bind_int64(stmt, 1, rows);
    sqlite3_bind_int64(stmt, 2, cursor.offset_);
  }
  Activity row;
  int64_t visited = 0;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError((*conn)->handle(), rc);
    // start_time as stored (ReadRow takes text or a blob) finds the row again.
    const bool start_time_blob = sqlite3_column_type(stmt, 2) == SQLITE_BLOB;
    // ReadRow checks the row before visit sees it, so visit is not handed a half-read activity.
    if (Status s = ReadRow(stmt, &row); !s.ok()) return s;
    if (Status s = visit(row); !s.ok()) return s;
    // The place moves only after visit has accepted the row. When visit fails, it stays at the row
    // before, and the next piece would start with the refused row again.
    sqlite3_value* start_time = sqlite3_column_value(stmt, 2);
    cursor.last_start_time_blob_ = start_time_blob;
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(start_time));
    // The stored bytes are kept rather than the parsed time, because formatting that anew might
    // not give the same text, and the comparison is by bytes.
    cursor.last_start_time_.assign(bytes != nullptr ? bytes : "",
                                   static_cast<size_t>(sqlite3_value_bytes(start_time)));
    cursor.last_id_ = row.ID;
    cursor.started_ = true;
    ++visited;
  }
  // Leaves a negative left_ alone, so an unlimited listing stays unlimited.
  if (cursor.left_ > 0) cursor.left_ -= visited;
  // Fewer rows than asked for means the listing is at its end. An unlimited listing of 200 rows
  // read 100 at a time is found to be over only by a third, empty piece.
  if (visited < rows) cursor.ended_ = true;
  return OkStatus();
}

Result<std::vector<Activity>> SQLiteDB::GetActivities(int64_t limit, int64_t offset) {
  std::vector<Activity> activities;
  Status s = VisitActivities(limit, offset, [&](const Activity& row) {
    // A copy is needed, since VisitActivities reuses one Activity for all its rows.
    activities.push_back(row);
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  return activities;
}

Result<Stats> SQLiteDB::GetStats() {
  Result<ConnectionLease> conn = db_->Acquire();
  if (!conn.ok()) return conn.error();
  // Both counts come from one read transaction, so a row inserted between them cannot make
  // Missing negative.
  Result<Transaction> txn = Transaction::Begin(*conn);
  if (!txn.ok()) return txn.error();
  Result<int64_t> total = Count(**conn, kCountAll);
  if (!total.ok()) return total.error();
  Result<int64_t> downloaded = Count(**conn, kCountDownloaded);
  if (!downloaded.ok()) return downloaded.error();
  if (Status s = txn->Commit(); !s.ok()) return s.error();
  // With 120 rows of which 100 are downloaded, this gives {120, 100, 20}.
  return Stats{*total, *downloaded, *total - *downloaded};
}

Result<uint64_t> SQLiteDB::Generation() { return db_->Generation(); }

void SQLiteDB::ReleaseMemory() { db_->ReleaseIdle(1); }

// Works out the path without creating anything. It has to follow the same choice as initDatabase:
// db_path if given, otherwise the fixed file name in the data directory.
std::string DatabasePath(const StoreLocation& location) {
  if (!location.db_path.empty()) return location.db_path;
  return JoinPath(DataDirOrDefault(location.data_dir), "garmin.db");
}

Result<std::shared_ptr<SQLiteDB>> initDatabase(const StoreLocation& location) {
  return initDatabase(location, StoreOptions{});
}

// Each step needs the one before it: folder, pool, a first connection, tables. Once the pool is
// open, a later failure closes it and returns the error that caused it; the result of that Close
// is dropped so as not to hide the cause.
Result<std::shared_ptr<SQLiteDB>> initDatabase(const StoreLocation& location,
                                               const StoreOptions& options) {
  std::string path = location.db_path;
  // Folders are made only for a path derived from data_dir. With an explicit db_path the folder
  // must exist already, because SQLite creates the file but not its directories.
  if (path.empty()) {
    const std::string dir = DataDirOrDefault(location.data_dir);
    // The cleaned path: "missing/../data" makes "data" alone.
    if (Status s = CreateDirectories(CleanPath(dir), kDataDirMode); !s.ok()) {
      return Error::Wrap("failed to create data directory", s.error());
    }
    path = JoinPath(dir, "garmin.db");
  }
  Result<std::shared_ptr<ConnectionPool>> pool = ConnectionPool::Open(path, options);
  if (!pool.ok()) return Error::Wrap("failed to open database", pool.error());
  {
    // Leasing a connection brings out an unusable file under its own message. The block returns
    // the lease before CreateTables asks the pool for one.
    Result<ConnectionLease> ping = (*pool)->Acquire();
    if (!ping.ok()) {
      (void)(*pool)->Close();
      return Error::Wrap("database ping failed", ping.error());
    }
  }
  std::shared_ptr<SQLiteDB> db = NewSQLiteDBFromDB(*pool);
  if (Status s = db->CreateTables(); !s.ok()) {
    (void)db->Close();
    return Error::Wrap("failed to create tables", s.error());
  }
  return db;
}

}  // namespace trevolo
