/*
 * Runs every transaction statement through one prepare-and-step helper that turns SQLite's result
 * code into a Status. A Transaction is constructed only after its BEGIN has succeeded, and open_
 * then tells the destructor whether a rollback is still due.
 */
#include "store/transaction.h"

#include <string>

namespace trevolo {
namespace {

const std::string kBegin = "BEGIN";
const std::string kBeginImmediate = "BEGIN IMMEDIATE";
const std::string kCommit = "COMMIT";
const std::string kRollback = "ROLLBACK";

Status RunStep(SqliteConnection& conn, const std::string& sql) {
  Result<sqlite3_stmt*> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  ScopedStatement scoped(*stmt);
  const int rc = sqlite3_step(scoped.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return SqliteError(conn.handle(), rc);
  return OkStatus();
}

}  // namespace

Result<Transaction> Transaction::Begin(ConnectionLease& lease) {
  if (Status s = RunStep(*lease, kBegin); !s.ok()) return s.error();
  return Transaction(lease);
}

Result<Transaction> Transaction::BeginImmediate(ConnectionLease& lease) {
  if (Status s = RunStep(*lease, kBeginImmediate); !s.ok()) return s.error();
  return Transaction(lease);
}

Status Transaction::Commit() {
  // open_ stays true on this return, so a COMMIT refused with SQLITE_BUSY can be tried again, and
  // the destructor still rolls back otherwise.
  if (Status s = RunStep(**lease_, kCommit); !s.ok()) return s;
  open_ = false;
  return OkStatus();
}

Transaction::~Transaction() {
  if (!open_) return;
  SqliteConnection& conn = **lease_;
  // A failed ROLLBACK may still have ended the transaction; only a connection that stays
  // inside one is dropped.
  (void)RunStep(conn, kRollback);
  // Autocommit is 0 exactly while the connection is inside a transaction, so this flag decides,
  // not RunStep's result.
  if (sqlite3_get_autocommit(conn.handle()) == 0) lease_->Drop();
}

}  // namespace trevolo
