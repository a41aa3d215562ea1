// ConnectionPool: the store's database handle, a pool of SQLite connections to one file.
//
// Store-internal: includes <sqlite3.h>; only src/store and its tests use it.
//
// Connections are opened on demand (one per operation running at the same time) and kept for
// reuse. Every connection is set up the same way before it is used: opened read-write, created
// when missing, serialized threading mode, URI file names accepted; busy timeout; foreign keys
// on; locking mode NORMAL; synchronous NORMAL. Each connection keeps its prepared statements
// for reuse.
//
// Thread safety: Acquire and Close may be called from any thread at the same time. A Lease is
// used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// One open, set-up connection with its statement cache.
class Connection {
 public:
  // Opens filename with flags and applies the connection settings.
  static Result<std::unique_ptr<Connection>> Open(const std::string& filename, int flags,
                                                  const StoreOptions& options);

  sqlite3* handle() const { return db_.get(); }

  // The statement for sql, prepared on first use and kept for later calls.
  Result<sqlite3_stmt*> Prepare(const std::string& sql);

  // Runs a script of one or more statements (no parameters, rows ignored).
  Status Exec(const char* sql);

  // Finalizes the cached statements and closes the connection.
  Status Close();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  explicit Connection(DbHandle db) : db_(std::move(db)) {}

  // The statements are finalized before the connection is closed (Close() and ~Connection).
  DbHandle db_;                                                  // null only after Close()
  std::unordered_map<std::string, StatementHandle> statements_;  // keyed by SQL text
};

class ConnectionPool {
 public:
  // A connection taken from the pool; goes back to it when the lease ends.
  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
        : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // A pool for the connection string db_path + "?_foreign_keys=on". The part before the first
  // "?" names the file, except for a path beginning with "file:", which SQLite receives whole
  // as a URI file name. Does no I/O; fails only when the SQLite library cannot run in
  // serialized mode.
  static Result<std::shared_ptr<ConnectionPool>> Open(std::string_view db_path,
                                                      const StoreOptions& options = {});

  ConnectionPool(std::string filename, StoreOptions options)
      : filename_(std::move(filename)), options_(options) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a newly opened one. Fails with "sql: database is closed" after
  // Close(), or with SQLite's error when a new connection cannot be opened or set up.
  Result<Lease> Acquire();

  // Closes every idle connection; connections in use are closed when their lease ends. Later
  // Acquire calls fail. Returns the first close error.
  Status Close();

  // What SQLite is given as the file name (for tests and diagnostics).
  const std::string& filename() const { return filename_; }

 private:
  void Release(std::unique_ptr<Connection> conn);

  const std::string filename_;  // constant after construction
  const StoreOptions options_;  // constant after construction
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
};

}  // namespace trevolo
