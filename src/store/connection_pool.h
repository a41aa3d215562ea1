// ConnectionPool: the store's database handle, a pool of SQLite connections to one file.
//
// Store-internal: includes <sqlite3.h>; only src/store and its tests use it.
//
// Connections are opened on demand (one per operation running at the same time), set up as
// SqliteConnection::Open describes, and kept for reuse with their prepared statements. At most
// StoreOptions::max_idle_connections stay open while idle; a connection handed back beyond that
// is closed, so a burst of concurrent operations does not keep its connections for ever.
//
// Each connection is leased to one holder at a time: a connection handed out by Acquire() is in
// no other lease until that lease ends. This is what makes SQLite's multi-thread mode safe here.
//
// Thread safety: Acquire and Close may be called from any thread at the same time. A
// ConnectionLease is used by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/change_stamp.h"
#include "store/sqlite_connection.h"
#include "store/store_options.h"
#include "util/mutex.h"
#include "util/result.h"

namespace trevolo {

class ConnectionPool;

// A connection taken from the pool; goes back to it when the lease ends, unless the lease
// was told to drop it or the connection is still inside a transaction.
class ConnectionLease {
 public:
  // opened: the connection's place in the order in which the pool opened its connections.
  ConnectionLease(ConnectionPool* pool, std::unique_ptr<SqliteConnection> conn, uint64_t opened)
      : pool_(pool), conn_(std::move(conn)), opened_(opened) {}
  ConnectionLease(ConnectionLease&&) = default;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ~ConnectionLease();

  SqliteConnection* operator->() const { return conn_.get(); }
  SqliteConnection& operator*() const { return *conn_; }

  // Closes the connection now instead of pooling it (it is in a state that must not be
  // reused). REQUIRES: nothing of the connection is used afterwards.
  void Drop();

 private:
  ConnectionPool* pool_;
  std::unique_ptr<SqliteConnection> conn_;  // null after Drop() or a move
  uint64_t opened_;
};

class ConnectionPool {
 public:
  // A pool for the connection string db_path + "?_foreign_keys=on". The part before the first
  // "?" names the file, except for a path beginning with "file:", which SQLite receives whole
  // as a URI file name (the option joined with "&" when the URI has a query of its own). Does
  // no I/O; fails only when the SQLite library was built without thread safety.
  static Result<std::shared_ptr<ConnectionPool>> Open(std::string_view db_path,
                                                      const StoreOptions& options = {});

  ConnectionPool(std::string filename, StoreOptions options)
      : filename_(std::move(filename)), options_(options) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a newly opened one. Fails with "sql: database is closed" after
  // Close(), or with SQLite's error when a new connection cannot be opened or set up.
  Result<ConnectionLease> Acquire();

  // Closes every idle connection; connections in use are closed when their lease ends. Later
  // Acquire calls fail. Returns the first close error.
  Status Close();

  // A number that grows whenever the database may have changed: a commit by any connection of
  // this process or by another program, seen through the file's change stamp (read from the
  // pool's own read-only descriptor of the file, or for a URI file name on a pooled connection:
  // SqliteConnection::ReadChangeStamp) or, where that tells nothing, through SQLite's own
  // record of it on a pooled connection (SqliteConnection::ChangedSinceLastLook). What was read in
  // a transaction begun after a call returned g is current for as long as calls still return g.
  // Fails with SQLite's error.
  Result<uint64_t> Generation();

  // What SQLite is given as the file name (for tests and diagnostics).
  const std::string& filename() const { return filename_; }

  // How many connections are open and idle (for tests and diagnostics).
  size_t idle_count();

  // For when the service falls quiet: closes the idle connections beyond the keep that have
  // been open longest (those a burst opened go: their memory was taken last) and has SQLite
  // free what the kept ones hold that it can read again (their page caches). Connections in
  // use are left alone. Close errors are ignored: a connection that fails to close is freed
  // once SQLite is done with it.
  void ReleaseIdle(size_t keep);

 private:
  friend class ConnectionLease;
  struct Idle {
    uint64_t opened;  // see ConnectionLease
    std::unique_ptr<SqliteConnection> conn;
  };
  void Release(std::unique_ptr<SqliteConnection> conn, uint64_t opened);
  // The change stamp read from stamp_fd_, without a connection; nullopt when that tells
  // nothing (no plain file name, not opened yet, WAL mode, no header).
  std::optional<ChangeStamp> ReadStampFile();
  uint64_t GenerationOfStamp(const ChangeStamp& stamp);

  const std::string filename_;  // constant after construction
  const StoreOptions options_;  // constant after construction
  Mutex mu_;
  // Most recently returned last; at most options_.max_idle_connections.
  std::vector<Idle> idle_ GUARDED_BY(mu_);
  // Set under mu_; read without it by Generation.
  std::atomic<bool> closed_{false};
  uint64_t opened_ GUARDED_BY(mu_) = 0;  // connections opened so far
  // Moves on, before the call that saw a change returns: at the first look at the file that
  // finds another change stamp than the last one, or, without stamps, at each connection's
  // first look after a change (before that connection can be leased again). So after a
  // commit, the next call returns a new number.
  std::atomic<uint64_t> generation_{0};
  Mutex stamp_mu_;
  std::optional<std::array<unsigned char, 16>> last_stamp_ GUARDED_BY(stamp_mu_);
  // The database file, opened read-only for its header, so that Generation reads the change
  // stamp without taking a connection from the pool (every kept answer asks for it, from every
  // loop): -1 until it could be opened, kNoStampFile when the file name is a URI or names no
  // file. Set once under stamp_mu_, read without it; closed only when the pool is destroyed
  // (closing a descriptor of a database file drops the process's locks on it).
  static constexpr int kNoStampFile = -2;
  std::atomic<int> stamp_fd_{-1};
};

}  // namespace trevolo
