// FileIdentities: what identifies the file of each stored activity, so that an activity
// imported from a file is stored once, whether it comes again from a file or from a sync.
//
// The identities live in a table of their own, file_identities, created by CreateTable the
// first time an import needs it; a store in which nothing was ever imported does not have it.
// Each row names an activities row (its activity_id, followed when that changes and removed
// with it) and the identity of its file, or NULL when the file could not be read or shares
// its identity with another row.
//
// Thread safety: every method may be called from any thread at the same time as any other and
// beside every operation of the store; the writes are transactions that take the file's write
// lock at once. Errors are SQLite's, unchanged ("database is locked" has kind kBusy).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/activity.h"
#include "store/sqlite_db.h"
#include "util/result.h"

namespace trevolo {

struct StoredIdentity {
  int64_t activity_id = 0;
  std::string identity;
};

// A row of activities that has no identity recorded yet, and the file it names.
struct UnidentifiedRow {
  int64_t activity_id = 0;
  std::string filename;
};

// An identity found for an activities row; nullopt when its file told none.
struct FoundIdentity {
  int64_t activity_id = 0;
  std::optional<std::string> identity;
};

// A new activity from a file and its file's identity.
struct ImportedRow {
  Activity activity;
  std::string identity;
};

class FileIdentities {
 public:
  explicit FileIdentities(std::shared_ptr<SQLiteDB> db) : db_(std::move(db)) {}

  // Whether the table exists.
  Result<bool> TableExists();

  // Creates the table when it does not exist.
  Status CreateTable();

  // Every recorded identity. REQUIRES: the table exists.
  Result<std::vector<StoredIdentity>> All();

  // The activities rows that have no identity recorded. REQUIRES: the table exists.
  Result<std::vector<UnidentifiedRow>> Unidentified();

  // Records what was found for rows that had no identity, in one transaction. An identity that
  // another row holds already is recorded as NULL for this one; rows recorded meanwhile, or
  // removed, are left alone.
  Status Record(const std::vector<FoundIdentity>& found);

  // Inserts the rows and their identities in one transaction: all of them or, on an error,
  // none. The answer has one slot per row: nullopt when it was inserted, else the activity id
  // of the row that holds its identity already (then nothing was written for it).
  Result<std::vector<std::optional<int64_t>>> InsertImported(const std::vector<ImportedRow>& rows);

  // What a sync does with a downloaded activity once the table exists, in one transaction:
  // when an imported row (negative activity id) holds the file's identity, that row takes
  // record's ActivityID and Filename and the answer is the file name it had; otherwise record
  // is inserted with its identity and the answer is nullopt. Fails as CreateActivity does
  // ("UNIQUE constraint failed: activities.activity_id" when the id is stored already).
  Result<std::optional<std::string>> StoreDownloaded(const Activity& record,
                                                     const std::string& identity);

 private:
  const std::shared_ptr<SQLiteDB> db_;
};

}  // namespace trevolo
