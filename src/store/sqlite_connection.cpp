/*
 * Opens and configures one SQLite connection, caches its prepared statements by SQL text and turns
 * SQLite result codes into the store's errors. Callers borrow a statement from Prepare, wrap it in
 * ScopedStatement, bind and step it. The rest tells whether the database changed, either through
 * SQLite's own counters or by reading the file header directly. Statements have to be finalized
 * before the handle closes, which both Close and the destructor see to.
 */
#include "store/sqlite_connection.h"

#include <cstring>

namespace trevolo {

Error SqliteError(sqlite3* db, int rc) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Extended result codes keep the primary code in the low byte: 2067 (a UNIQUE violation) & 0xff
  // is 19, SQLITE_CONSTRAINT.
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

// The reset ends the statement's run, and with it any read it held open. It leaves bindings in
// place, so they are cleared separately, or the next borrower could step with old values.
ScopedStatement::~ScopedStatement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::Open(const std::string& filename,
                                                                 const StoreOptions& options) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &raw, kOpenFlags, nullptr);
  // SQLite can hand back a handle even when opening fails, and that handle must be closed too, so
  // it gets its owner before rc is looked at. It is null when SQLite could not allocate one.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return Error(sqlite3_errstr(rc));
    return SqliteError(db.get(), rc);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(std::move(db)));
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

SqliteConnection::~SqliteConnection() { statements_.clear(); }

// The cache keeps ownership, and the same text gives the same statement, so one SQL text must not
// be borrowed twice at once on a connection. The pointer holds until Close or destruction. A text
// that fails to compile is not cached.
Result<sqlite3_stmt*> SqliteConnection::Prepare(const std::string& sql) {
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

Status SqliteConnection::Exec(const char* sql) {
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db_.get(), rc);
  return OkStatus();
}

Result<bool> SqliteConnection::ChangedSinceLastLook() {
  static const std::string kDataVersion = "PRAGMA data_version";
  Result<sqlite3_stmt*> prepared = Prepare(kDataVersion);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement stmt(*prepared);
  if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_ROW) return SqliteError(handle(), rc);
  // data_version does not move for this connection's own commits; its count of changed rows
  // does.
  const int64_t data_version = sqlite3_column_int64(stmt.get(), 0);
  const int64_t total_changes = sqlite3_total_changes64(handle());
  // seen_data_version_ starts at -1, which no real data_version equals, so the first call answers
  // true.
  const bool changed = data_version != seen_data_version_ || total_changes != seen_total_changes_;
  seen_data_version_ = data_version;
  seen_total_changes_ = total_changes;
  return changed;
}

namespace {

std::optional<ChangeStamp> ReadStampOf(sqlite3_file* file) {
  if (file == nullptr || file->pMethods == nullptr) return std::nullopt;
  unsigned char header[kChangeStampHeaderBytes];
  // A file shorter than the header makes xRead report a short read, which is not SQLITE_OK, so a
  // new, empty file gives nullopt.
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
  return ChangeStampOfHeader(header);
}

sqlite3_file* MainFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) {
    return nullptr;
  }
  return file;
}

}  // namespace

std::optional<ChangeStamp> SqliteConnection::ReadChangeStamp() {
  return ReadStampOf(MainFile(handle()));
}

int SqliteConnection::StepNotingStampBeforeCommit(sqlite3_stmt* stmt,
                                                  std::optional<ChangeStamp>* before) {
  struct Noting {
    sqlite3_file* file;
    std::optional<ChangeStamp>* before;
  } noting{MainFile(handle()), before};
  // The hook does not run when nothing is committed, so an old value must not be left standing.
  before->reset();
  // The commit hook runs before SQLite writes anything of the commit to the file, with the
  // write lock held; it reads the file through the VFS only and lets the commit go on (0).
  sqlite3_commit_hook(
      handle(),
      [](void* arg) {
        auto* n = static_cast<Noting*>(arg);
        *n->before = ReadStampOf(n->file);
        // A nonzero return would turn the commit into a rollback.
        return 0;
      },
      &noting);
  const int rc = sqlite3_step(stmt);
  // The hook points at noting on this stack frame, so it must be removed before returning.
  sqlite3_commit_hook(handle(), nullptr, nullptr);
  // The hook may have run before the commit itself failed; the stamp then belongs to no commit.
  if (rc != SQLITE_DONE) before->reset();
  return rc;
}

Status SqliteConnection::Close() {
  // sqlite3_close refuses with SQLITE_BUSY while a statement is not finalized.
  statements_.clear();
  // Released so that DbHandle does not close the handle a second time. After an earlier Close this
  // is null, which sqlite3_close accepts as a no-op.
  sqlite3* raw = db_.release();
  const int rc = sqlite3_close(raw);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(raw, rc);
    sqlite3_close_v2(raw);  // frees the handle once whatever still holds it is gone
    return err;
  }
  return OkStatus();
}

}  // namespace trevolo
