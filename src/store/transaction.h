// Transaction: one SQLite transaction on a leased connection.
//
// Begin() runs BEGIN; the transaction ends with Commit() or, when it goes out of scope without
// one, with ROLLBACK. A connection whose transaction cannot be ended (ROLLBACK fails as well)
// is dropped from the pool instead of being reused: left open inside its transaction it would
// keep its lock on the file and make every writer wait out the busy timeout.
//
// Store-internal. Thread safety: as the lease it runs on, one thread at a time.
#pragma once

#include "store/connection_pool.h"
#include "util/result.h"

namespace trevolo {

class Transaction {
 public:
  // Runs BEGIN (deferred) on the lease's connection; fails with SQLite's error.
  // REQUIRES: lease outlives the transaction.
  static Result<Transaction> Begin(ConnectionLease& lease);
  // Runs BEGIN IMMEDIATE: takes the file's write lock at once (waiting out the busy timeout),
  // so that a transaction that reads and then writes is never refused half-way for a lock.
  static Result<Transaction> BeginImmediate(ConnectionLease& lease);

  Transaction(Transaction&& other) noexcept : lease_(other.lease_), open_(other.open_) {
    other.open_ = false;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // Runs COMMIT. On failure the transaction is still open and is rolled back when it goes
  // out of scope.
  Status Commit();

 private:
  explicit Transaction(ConnectionLease& lease) : lease_(&lease), open_(true) {}

  ConnectionLease* lease_;
  bool open_;  // BEGIN ran and neither COMMIT nor ROLLBACK has succeeded
};

}  // namespace trevolo
