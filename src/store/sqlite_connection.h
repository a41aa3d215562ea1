// SqliteConnection: one open SQLite connection, set up for the store, with its cache of
// prepared statements.
//
// Store-internal: includes <sqlite3.h>; only src/store and its tests use it.
//
// Thread safety: none. Connections are opened in SQLite's multi-thread mode
// (SQLITE_OPEN_NOMUTEX): SQLite takes no lock of its own around the connection's calls, which is
// safe because the pool (connection_pool.h) leases each connection to one holder at a time and
// a lease is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "store/change_stamp.h"
#include "store/store_options.h"
#include "util/result.h"

namespace trevolo {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// SQLite's message for rc on db: kind kConstraint for constraint violations, kBusy for a locked
// file. When a file could not be opened, read or written and SQLite recorded the system's error
// number, ": " and the system's text for it follow.
Error SqliteError(sqlite3* db, int rc);

// A prepared statement borrowed from a connection's cache; resets it and clears its bindings
// when it goes out of scope.
class ScopedStatement {
 public:
  explicit ScopedStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ScopedStatement();
  ScopedStatement(const ScopedStatement&) = delete;
  ScopedStatement& operator=(const ScopedStatement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;  // owned by the connection's cache
};

class SqliteConnection {
 public:
  // The flags every store connection is opened with: read-write, created when missing,
  // multi-thread mode, URI file names accepted.
  static constexpr int kOpenFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;

  // Opens filename with kOpenFlags and applies the connection settings: busy timeout, foreign
  // keys on, locking mode NORMAL, synchronous NORMAL. Fails with SQLite's error; a file that is
  // not a database is refused here, before anything is written to it.
  static Result<std::unique_ptr<SqliteConnection>> Open(const std::string& filename,
                                                        const StoreOptions& options);

  sqlite3* handle() const { return db_.get(); }

  // The statement for sql, prepared on first use and kept for later calls.
  Result<sqlite3_stmt*> Prepare(const std::string& sql);

  // Runs a script of one or more statements (no parameters, rows ignored).
  Status Exec(const char* sql);

  // Whether the database may have changed since the last call on this connection: a commit by
  // any other connection or program (SQLite's data_version), or a row changed through this one.
  // The first call on a connection answers true. Runs one read of the file's header.
  Result<bool> ChangedSinceLastLook();

  // The part of the database file's header that SQLite itself compares to tell whether another
  // connection committed since it last looked (change counter, page count and free-list
  // fields: bytes 24..39). In rollback-journal mode every commit changes it, and writes page 1
  // before any other page, so once a commit is complete every read shows it, and a read that
  // sees the new bytes while the commit is still under way is followed by one that waits for
  // it. Read straight from the file through SQLite's file handle, without a lock: one read of
  // 40 bytes. Answers nullopt when that tells nothing: the file is in WAL mode (bytes 18-19),
  // holds no database header yet, or cannot be read.
  std::optional<ChangeStamp> ReadChangeStamp();

  // Steps stmt, a statement that changes rows, once outside any transaction, and sets *before
  // to the change stamp the file showed just before the statement's own commit, read while the
  // statement held the write lock, so no other commit can come between the two (nullopt when
  // ReadChangeStamp tells nothing or the statement committed nothing). Returns sqlite3_step's
  // code.
  int StepNotingStampBeforeCommit(sqlite3_stmt* stmt, std::optional<ChangeStamp>* before);

  // Finalizes the cached statements and closes the connection.
  Status Close();

  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

 private:
  explicit SqliteConnection(DbHandle db) : db_(std::move(db)) {}

  // The statements are finalized before the connection is closed (Close() and destructor).
  DbHandle db_;                                                  // null only after Close()
  std::unordered_map<std::string, StatementHandle> statements_;  // keyed by SQL text
  // What ChangedSinceLastLook() saw last; data_version is never negative.
  int64_t seen_data_version_ = -1;
  int64_t seen_total_changes_ = 0;
};

}  // namespace trevolo
