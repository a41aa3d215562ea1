// SyncLink: the sync's side of imports (sync/imported_activities.h) over a store, a data
// folder and an optional import folder (IMPORT_DIR).
//
// Thread safety: called by the sync service, one run at a time; the store may be written by
// other programs meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "importer/importer.h"
#include "store/file_identities.h"
#include "store/sqlite_db.h"
#include "sync/imported_activities.h"

namespace trevolo {

class SyncLink final : public ImportedActivities {
 public:
  // import_dir empty: no folder is imported.
  SyncLink(std::shared_ptr<SQLiteDB> db, std::string data_dir, std::string import_dir,
           ImportOptions options = {});

  int64_t ImportFolder(LineSink& out) override;
  Result<bool> StoreDownloaded(const Activity& record, std::span<const uint8_t> data) override;

 private:
  const std::shared_ptr<SQLiteDB> db_;
  const std::string data_dir_;
  const std::string import_dir_;
  const ImportOptions options_;
  FileIdentities identities_;
  std::atomic<bool> table_seen_{false};  // the identities table exists (it is never dropped)
};

}  // namespace trevolo
