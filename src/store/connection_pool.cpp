#include "store/connection_pool.h"

#include <fmt/format.h>
#include <cstring>

namespace trevolo {

Error SqliteError(sqlite3* db, int rc) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xff;
  if (db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    if (const int sys = sqlite3_system_errno(db); sys != 0) {
      message += ": ";
      message += std::strerror(sys);
    }
  }
  ErrorKind kind = ErrorKind::kOther;
  if (primary == SQLITE_CONSTRAINT) kind = ErrorKind::kConstraint;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) kind = ErrorKind::kBusy;
  return Error(std::move(message), kind);
}

ScopedStatement::~ScopedStatement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& filename, int flags,
                                                     const StoreOptions& options) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Error(sqlite3_errstr(rc));
    return SqliteError(db.get(), rc);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  std::unique_ptr<Connection> conn(new Connection(std::move(db)));
  if (int brc =
          sqlite3_busy_timeout(conn->handle(), static_cast<int>(options.busy_timeout.count()));
      brc != SQLITE_OK) {
    return SqliteError(conn->handle(), brc);
  }
  // Setting the synchronous mode reads the file's header, so a file that is not a database is
  // refused here, before anything is written to it.
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA locking_mode = NORMAL",
                             "PRAGMA synchronous = NORMAL"}) {
    if (Status s = conn->Exec(pragma); !s.ok()) return s.error();
  }
  return conn;
}

Connection::~Connection() { statements_.clear(); }

Result<sqlite3_stmt*> Connection::Prepare(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  StatementHandle stmt(raw);
  if (rc != SQLITE_OK) return SqliteError(db_.get(), rc);
  sqlite3_stmt* kept = stmt.get();
  statements_.emplace(sql, std::move(stmt));
  return kept;
}

Status Connection::Exec(const char* sql) {
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db_.get(), rc);
  return OkStatus();
}

Status Connection::Close() {
  statements_.clear();
  sqlite3* raw = db_.release();
  const int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(raw, rc);
    sqlite3_close_v2(raw);  // frees the handle once whatever still holds it is gone
    return err;
  }
  return OkStatus();
}

ConnectionPool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->Release(std::move(conn_));
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::Open(std::string_view db_path,
                                                             const StoreOptions& options) {
  if (sqlite3_threadsafe() == 0) {
    return Error("sqlite3: the SQLite library was built without thread safety");
  }
  std::string connection = std::string(db_path) + "?_foreign_keys=on";
  if (!connection.starts_with("file:")) connection.resize(connection.find('?'));
  return std::make_shared<ConnectionPool>(std::move(connection), options);
}

ConnectionPool::~ConnectionPool() { (void)Close(); }

Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("sql: database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  // Opening does file I/O; other threads keep using the pool meanwhile.
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  Result<std::unique_ptr<Connection>> conn = Connection::Open(filename_, kFlags, options_);
  if (!conn.ok()) return conn.error();
  return Lease(this, std::move(*conn));
}

void ConnectionPool::Release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  (void)conn->Close();
}

Status ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  Status first;
  for (auto& conn : idle) {
    if (Status s = conn->Close(); !s.ok() && first.ok()) first = s;
  }
  return first;
}

}  // namespace trevolo
