// ImportedActivities: what a sync asks of the activities imported from files (trevolo-import,
// IMPORT_DIR), so that it never stores one activity twice and can import a folder itself. The
// sync service calls it from inside its runs, one run at a time.
#pragma once

#include <cstdint>
#include <span>

#include "store/activity.h"
#include "util/line_sink.h"
#include "util/result.h"

namespace trevolo {

class ImportedActivities {
 public:
  virtual ~ImportedActivities() = default;

  // At the start of a run, before the sign-in: imports what is new in the import folder, if
  // one is set, and prints "Imported N activities from PATH" when it imported some, "Error
  // importing PATH: REASON" for each file it refused and "Error importing from PATH: REASON"
  // when the folder cannot be read. Answers how many it imported.
  virtual int64_t ImportFolder(LineSink& out) = 0;

  // Stores a downloaded activity (record, its file already written; data its bytes) when the
  // store keeps file identities: an imported row with the file's identity takes the record's
  // activity id and file (and the import's own copy is removed), else the record is inserted
  // with its identity. Answers false, storing nothing, when nothing was ever imported into the
  // store: the caller inserts the record itself. Fails with the store's error.
  virtual Result<bool> StoreDownloaded(const Activity& record, std::span<const uint8_t> data) = 0;
};

}  // namespace trevolo
