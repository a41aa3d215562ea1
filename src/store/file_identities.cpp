/*
 * Records which file each stored activity came from, so that the same file arriving by an import
 * and by a sync ends up as one row. A caller creates the table, reads what is recorded and what is
 * still unidentified, and hands its findings to Record. New activities then go through
 * InsertImported or StoreDownloaded, which look up the identity and write both rows under one
 * write transaction. The methods share nothing but the pool behind db_, and each leases its own
 * connection. Rows inserted here bypass SQLiteDB::CreateActivity, so they do not carry the kept
 * daily totals forward.
 */
#include "store/file_identities.h"

#include "store/activity_insert.h"
#include "store/connection_pool.h"
#include "store/transaction.h"
#include "util/time_text.h"

namespace trevolo {
namespace {

// UNIQUE lets many rows hold NULL, so a file without an identity of its own can still be marked as
// looked at. The cascades work only on connections with foreign_keys on, which
// SqliteConnection::Open sets; StoreDownloaded relies on ON UPDATE CASCADE to carry an identity
// over to a new activity_id.
constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS file_identities (
  activity_id INTEGER PRIMARY KEY
    REFERENCES activities(activity_id) ON UPDATE CASCADE ON DELETE CASCADE,
  identity TEXT UNIQUE
);
)sql";

const std::string kTableExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'file_identities'";
const std::string kSelectAll =
    "SELECT activity_id, identity FROM file_identities WHERE identity IS NOT NULL";
// A row recorded with a NULL identity counts as looked at and is not listed again. The subquery
// yields a primary key, which is never NULL here; a single NULL in it would make NOT IN match
// nothing.
const std::string kSelectUnidentified =
    "SELECT activity_id, filename FROM activities WHERE activity_id NOT IN "
    "(SELECT activity_id FROM file_identities)";
// ?1 is bound once and used twice. OR IGNORE passes over a taken activity_id or identity but not
// over a foreign key violation, so the EXISTS test is what turns a removed activity into no insert
// instead of an error.
const std::string kInsertIdentity =
    "INSERT OR IGNORE INTO file_identities (activity_id, identity) "
    "SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM activities WHERE activity_id = ?1)";
const std::string kHolderOf = "SELECT activity_id FROM file_identities WHERE identity = ?";
const std::string kFilenameOf = "SELECT filename FROM activities WHERE activity_id = ?";
// Parameters in order: the new activity id, the new file name, the old activity id.
const std::string kAdopt =
    "UPDATE activities SET activity_id = ?, filename = ? WHERE activity_id = ?";

// Picks up the connection's latest error message, so call it before any other SQLite call on that
// connection.
Error Fail(SqliteConnection& conn, int rc) { return SqliteError(conn.handle(), rc); }

// Only nullopt becomes NULL; an empty string is bound as empty text. SQLITE_TRANSIENT makes SQLite
// copy the bytes, so text need not outlive the call.
Status BindTextOrNull(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  const int rc = text ? sqlite3_bind_text64(stmt, index, text->data(), text->size(),
                                            SQLITE_TRANSIENT, SQLITE_UTF8)
                      : sqlite3_bind_null(stmt, index);
  return rc == SQLITE_OK ? OkStatus() : SqliteError(sqlite3_db_handle(stmt), rc);
}

// Records one identity for activity_id: NULL when another row holds it already. Nothing when
// the row has one or no longer exists.
Status InsertIdentity(SqliteConnection& conn, int64_t activity_id,
                      const std::optional<std::string>& identity) {
  Result<sqlite3_stmt*> prepared = conn.Prepare(kInsertIdentity);
  if (!prepared.ok()) return prepared.error();
  // The first pass tries the identity, the second NULL. If row 7 brings an identity that row 3
  // holds, the first insert is ignored with 0 changes and the second stores (7, NULL). If row 7 is
  // recorded already or gone, both passes change nothing.
  for (const std::optional<std::string>& value : {identity, std::optional<std::string>()}) {
    // Lives for one pass, because a stepped statement must be reset before it can be bound again.
    ScopedStatement stmt(*prepared);
    sqlite3_bind_int64(stmt.get(), 1, activity_id);
    if (Status s = BindTextOrNull(stmt.get(), 2, value); !s.ok()) return s;
    if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) return Fail(conn, rc);
    if (sqlite3_changes(conn.handle()) > 0 || !value) break;
  }
  return OkStatus();
}

// The activity id that holds identity, if any.
Result<std::optional<int64_t>> HolderOf(SqliteConnection& conn, const std::string& identity) {
  Result<sqlite3_stmt*> prepared = conn.Prepare(kHolderOf);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement stmt(*prepared);
  if (Status s = BindTextOrNull(stmt.get(), 1, identity); !s.ok()) return s.error();
  const int rc = sqlite3_step(stmt.get());
  // No row is an answer here, not an error. The identity is UNIQUE, so there is at most one row to
  // read.
  if (rc == SQLITE_DONE) return std::optional<int64_t>();
  if (rc != SQLITE_ROW) return Fail(conn, rc);
  return std::optional<int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

Status InsertActivity(SqliteConnection& conn, const Activity& a) {
  Result<sqlite3_stmt*> prepared = conn.Prepare(kInsertActivity);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement stmt(*prepared);
  if (Status s = BindActivityInsert(conn.handle(), stmt.get(), a, FormatTimestampText(a.StartTime));
      !s.ok()) {
    return s;
  }
  if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) return Fail(conn, rc);
  return OkStatus();
}

// NULL gives an empty string. The length is SQLite's byte count, asked for after the text has been
// fetched, so a NUL byte inside the text does not cut it short.
std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return text == nullptr ? std::string() : std::string(text, sqlite3_column_bytes(stmt, col));
}

}  // namespace

Result<bool> FileIdentities::TableExists() {
  Result<ConnectionLease> conn = db_->db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kTableExists);
  if (!prepared.ok()) return prepared.error();
  // Declared after the lease and so destroyed before it: the cached statement is reset before the
  // connection is given back.
  ScopedStatement stmt(*prepared);
  // COUNT(*) yields one row even when nothing matches, so any other result is a failure.
  if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_ROW) return Fail(**conn, rc);
  return sqlite3_column_int64(stmt.get(), 0) > 0;
}

Status FileIdentities::CreateTable() {
  Result<ConnectionLease> conn = db_->db_->Acquire();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(kCreateTable);
}

Result<std::vector<StoredIdentity>> FileIdentities::All() {
  Result<ConnectionLease> conn = db_->db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kSelectAll);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement stmt(*prepared);
  std::vector<StoredIdentity> all;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return all;
    if (rc != SQLITE_ROW) return Fail(**conn, rc);
    all.push_back({sqlite3_column_int64(stmt.get(), 0), ColumnText(stmt.get(), 1)});
  }
}

Result<std::vector<UnidentifiedRow>> FileIdentities::Unidentified() {
  Result<ConnectionLease> conn = db_->db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<sqlite3_stmt*> prepared = (*conn)->Prepare(kSelectUnidentified);
  if (!prepared.ok()) return prepared.error();
  ScopedStatement stmt(*prepared);
  std::vector<UnidentifiedRow> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return Fail(**conn, rc);
    rows.push_back({sqlite3_column_int64(stmt.get(), 0), ColumnText(stmt.get(), 1)});
  }
}

Status FileIdentities::Record(const std::vector<FoundIdentity>& found) {
  // With nothing to record, no connection is leased and no write lock is taken.
  if (found.empty()) return OkStatus();
  Result<ConnectionLease> conn = db_->db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<Transaction> txn = Transaction::BeginImmediate(*conn);
  if (!txn.ok()) return txn.error();
  for (const FoundIdentity& f : found) {
    if (Status s = InsertIdentity(**conn, f.activity_id, f.identity); !s.ok()) return s;
  }
  return txn->Commit();
}

Result<std::vector<std::optional<int64_t>>> FileIdentities::InsertImported(
    const std::vector<ImportedRow>& rows) {
  std::vector<std::optional<int64_t>> held(rows.size());
  if (rows.empty()) return held;
  Result<ConnectionLease> conn = db_->db_->Acquire();
  if (!conn.ok()) return conn.error();
  Result<Transaction> txn = Transaction::BeginImmediate(*conn);
  if (!txn.ok()) return txn.error();
  // The lookup also sees rows inserted earlier in this loop: when two entries carry the same
  // identity, the first is inserted and the second gets the first one's ActivityID in its slot.
  for (size_t i = 0; i < rows.size(); ++i) {
    // Stored meanwhile (by a sync, or by another import) under this identity.
    Result<std::optional<int64_t>> holder = HolderOf(**conn, rows[i].identity);
    if (!holder.ok()) return holder.error();
    if (*holder) {
      held[i] = *holder;
      continue;
    }
    if (Status s = InsertActivity(**conn, rows[i].activity); !s.ok()) return s.error();
    // The activity has to go in first, since the identity is inserted only where its activities
    // row exists.
    if (Status s = InsertIdentity(**conn, rows[i].activity.ActivityID, rows[i].identity); !s.ok()) {
      return s.error();
    }
  }
  if (Status s = txn->Commit(); !s.ok()) return s.error();
  return held;
}

Result<std::optional<std::string>> FileIdentities::StoreDownloaded(const Activity& record,
                                                                   const std::string& identity) {
  Result<ConnectionLease> conn = db_->db_->Acquire();
  if (!conn.ok()) return conn.error();
  SqliteConnection& c = **conn;
  Result<Transaction> txn = Transaction::BeginImmediate(*conn);
  if (!txn.ok()) return txn.error();
  // Looked up with the write lock held, so no other writer can change the holder before this
  // transaction ends.
  Result<std::optional<int64_t>> holder = HolderOf(c, identity);
  if (!holder.ok()) return holder.error();
  std::optional<std::string> replaced;
  // A holder with id 0 or above is not taken over: record is then inserted as a row of its own,
  // and InsertIdentity stores NULL for it because the identity is taken.
  if (*holder && **holder < 0) {
    Result<sqlite3_stmt*> name = c.Prepare(kFilenameOf);
    if (!name.ok()) return name.error();
    {
      // The scope resets the select before the same row is updated; ColumnText has copied the name
      // by then.
      ScopedStatement stmt(*name);
      sqlite3_bind_int64(stmt.get(), 1, **holder);
      const int rc = sqlite3_step(stmt.get());
      if (rc != SQLITE_ROW) return Fail(c, rc == SQLITE_DONE ? SQLITE_NOTFOUND : rc);
      replaced = ColumnText(stmt.get(), 0);
    }
    Result<sqlite3_stmt*> adopt = c.Prepare(kAdopt);
    if (!adopt.ok()) return adopt.error();
    ScopedStatement stmt(*adopt);
    sqlite3_bind_int64(stmt.get(), 1, record.ActivityID);
    if (Status s = BindTextOrNull(stmt.get(), 2, record.Filename); !s.ok()) return s.error();
    sqlite3_bind_int64(stmt.get(), 3, **holder);
    // Only the id and the file name change; the other columns keep what the import stored. Both
    // are UNIQUE in activities, so the step fails when another row has either one.
    if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE) return Fail(c, rc);
  } else {
    if (Status s = InsertActivity(c, record); !s.ok()) return s.error();
    if (Status s = InsertIdentity(c, record.ActivityID, identity); !s.ok()) return s.error();
  }
  if (Status s = txn->Commit(); !s.ok()) return s.error();
  return replaced;
}

}  // namespace trevolo
