// SQLiteDB: the activity store, one SQLite database file.
//
// Thread safety: every method may be called from any thread at the same time as any other;
// the handle keeps a pool of connections, each set up the same way (busy timeout 5000 ms,
// foreign keys on, locking mode NORMAL, synchronous NORMAL). SQLite runs each connection in
// its multi-thread mode, taking no mutex of its own around a connection's calls: this is safe
// because the pool leases a connection to one operation, on one thread, at a time (a test
// holds the pool to that). After Close() every operation fails with an error.
//
// Errors: SQLite's own messages are passed on unchanged ("UNIQUE constraint failed:
// activities.activity_id" has kind kConstraint, "database is locked" kind kBusy);
// GetActivity answers "activity not found" (kind kNotFound) when no row matches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/activity.h"
#include "store/best_effort.h"
#include "store/store_options.h"
#include "store/weekly_total.h"
#include "util/result.h"

namespace trevolo {

class ConnectionPool;  // store-internal
class DailyTotals;     // store-internal

class SQLiteDB {
 public:
  explicit SQLiteDB(std::shared_ptr<ConnectionPool> db);
  ~SQLiteDB();
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;

  // Runs the schema script (two tables, four indexes, the daemon_config row) once.
  Status CreateTables();

  // Closes every connection; returns the first close error, if any.
  Status Close();

  // Frees what the store holds only to be faster (idle connections beyond one, page caches),
  // for when the service falls quiet. Operations in progress are not disturbed.
  void ReleaseMemory();

  // Inserts one row (17 columns; id, created_at and last_sync take their defaults).
  Status CreateActivity(const Activity& activity);

  // Whether a row with that activity_id exists; false together with an error on failure.
  Result<bool> ActivityExists(int64_t activityID);

  // The row with that activity_id, or "activity not found".
  Result<Activity> GetActivity(int64_t activityID);

  // Rows newest start_time first, at most limit (negative: no bound) after skipping offset
  // (negative: none). Any failed read fails the whole call.
  Result<std::vector<Activity>> GetActivities(int64_t limit, int64_t offset);

  // The rows GetActivities(limit, offset) returns, in the same order, handed to visit one at a
  // time, each read into the same record (so no row allocates anew); the reference is valid
  // only during that call. Stops at the first error, of the store or of visit, and returns it.
  // No other operation of this store may be called from inside visit.
  Status VisitActivities(int64_t limit, int64_t offset,
                         const std::function<Status(const Activity&)>& visit);

  // Where a read of GetActivities(limit, offset) in pieces stands (VisitActivityPiece). Each
  // piece is a query of its own and nothing is held between pieces (no connection, no lock):
  // a piece goes on after the last row visited, found again by its start_time and id. Without
  // writes in between, the pieces visit exactly the rows of GetActivities(limit, offset), in
  // its order; rows stored meanwhile never make a row repeat or go missing, and those older
  // than the last row visited are visited in their place.
  class ListingCursor {
   public:
    // limit and offset as GetActivities takes them.
    ListingCursor(int64_t limit, int64_t offset) : left_(limit), offset_(offset) {}
    // limit rows were visited, or the listing has ended.
    bool done() const { return ended_ || left_ == 0; }

   private:
    friend class SQLiteDB;
    int64_t left_;  // rows still to visit; negative: no bound
    int64_t offset_;
    bool started_ = false;         // a row was visited: the next piece goes on after it
    bool ended_ = false;           // a piece found fewer rows than it asked for
    std::string last_start_time_;  // of the last row visited, as stored (text, or a blob)
    bool last_start_time_blob_ = false;
    int64_t last_id_ = 0;
  };

  // Visits the next rows of cursor's listing, at most max_rows (> 0) of them, as
  // VisitActivities does, and moves the cursor past them. Stops at the first error, of the
  // store or of visit, and returns it (the cursor is then of no further use).
  Status VisitActivityPiece(ListingCursor& cursor, int64_t max_rows,
                            const std::function<Status(const Activity&)>& visit);

  // Counts over the table, read in one read transaction.
  Result<Stats> GetStats();

  // Totals per week (weeks start on Monday) and activity type of the activities that start
  // on first_day ("YYYY-MM-DD") or later, oldest week first, types in byte order within a
  // week. Only weeks and types that have activities appear. Distances are stored in
  // centimetres and come back in metres; the FIT invalid value counts as 0, and so does the
  // duration of an activity without a timer time.
  //
  // The days read are kept with the file's change stamp and this store's own inserts are added
  // to them (daily_totals.h), so the next call reads the table again only after a change made
  // by someone else, or for a window that reaches further back.
  Result<std::vector<WeeklyTotal>> GetWeeklySummary(const std::string& first_day);

  // How many GetWeeklySummary calls have read the table (for tests and diagnostics).
  uint64_t weekly_summary_reads() const { return weekly_summary_reads_.load(); }

  // A number that grows whenever the database may have changed, by a write of this process or
  // of any other program; an answer read after a call returned g stays current while calls
  // still return g. One read of the file's header on a pooled connection; fails with SQLite's
  // error (or after Close()).
  Result<uint64_t> Generation();

  // ---- beside the specified schema (best_efforts.cpp) ----------------------------------------
  // Tables of their own, created by the first write; until then reads answer as for empty ones.

  // The efforts of each activity, replacing what was kept for it, and the mark that its efforts
  // are computed (also for an activity without any), all in one transaction.
  struct ComputedEfforts {
    int64_t activity_id = 0;
    std::vector<BestEffort> efforts;
  };
  Status SaveBestEfforts(const std::vector<ComputedEfforts>& activities);

  // For each key, the best effort of all activities (ties: the earliest); keys no activity has
  // are left out. One index lookup per key.
  Result<std::vector<BestEffort>> GetBestEfforts(const std::vector<EffortKey>& keys);

  // Up to limit activities whose efforts are not marked computed, activity_id above after_id,
  // in activity_id order.
  Result<std::vector<EffortsToDo>> ActivitiesWithoutEfforts(int64_t after_id, int64_t limit);

  // How many activities are not marked computed (a count over the table).
  Result<int64_t> CountActivitiesWithoutEfforts();

  // The name of an activity (the listing's activityName), replacing an earlier one.
  Status SetActivityName(int64_t activityID, std::string_view name);

  // The name of each activity, nullopt for one without, in the order of the ids.
  Result<std::vector<std::optional<std::string>>> GetActivityNames(
      const std::vector<int64_t>& activity_ids);

 private:
  friend class FileIdentities;          // the identities of imported files share the pool
  std::shared_ptr<ConnectionPool> db_;  // constant after construction
  // What GetWeeklySummary read last, carried forward by CreateActivity; never null.
  const std::unique_ptr<DailyTotals> daily_totals_;
  std::atomic<uint64_t> weekly_summary_reads_{0};
};

// A store handle over an already created connection pool; does no I/O.
std::shared_ptr<SQLiteDB> NewSQLiteDBFromDB(std::shared_ptr<ConnectionPool> db);

// The folder of the store and the exports when neither DATA_DIR nor DB_PATH says otherwise.
inline constexpr char kDefaultDataDir[] = "./data";

// data_dir (DATA_DIR), or kDefaultDataDir when it is empty.
inline std::string DataDirOrDefault(const std::string& data_dir) {
  return data_dir.empty() ? kDefaultDataDir : data_dir;
}

// Where the store lives, as the environment gives it (empty = unset).
struct StoreLocation {
  std::string db_path;   // DB_PATH
  std::string data_dir;  // DATA_DIR
};

// The database file's path as initDatabase opens it: DB_PATH verbatim, else DATA_DIR (or
// "./data") joined with "garmin.db", cleaned. Creates nothing.
std::string DatabasePath(const StoreLocation& location);

// Opens the store: resolves the path (DB_PATH verbatim, else DATA_DIR or "./data" created
// with its parents at 0755 and joined with "garmin.db"), opens the first connection (the
// ping) and runs CreateTables. Errors wrap the cause's text after "failed to create data
// directory: ", "failed to open database: ", "database ping failed: " or "failed to create
// tables: ".
Result<std::shared_ptr<SQLiteDB>> initDatabase(const StoreLocation& location);

// The same with other connection settings (a shorter busy timeout in tests).
Result<std::shared_ptr<SQLiteDB>> initDatabase(const StoreLocation& location,
                                               const StoreOptions& options);

}  // namespace trevolo
