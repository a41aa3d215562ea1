// Importer: brings activities from FIT files, folders and zip archives into the store and the
// data folder, as a sync stores a downloaded one.
//
// Each new activity (FIT file type activity, an identity not stored yet: file_identity.h)
// becomes one row of activities with the figures a sync decodes, its local id, the type key of
// its sport (activity_type.h) and its start as the local wall-clock time (from the file's own
// local time where it has one, else in the process's time zone); its bytes are copied to
// DATA_DIR/activities/import-N.fit as a sync writes an export (temporary file, flush, rename).
// Rows are inserted in batches, one transaction each, after the batch's files and their folder
// have been flushed: a row never exists without its file. A batch whose transaction fails
// removes its files again. The identities of rows that syncs stored are read from their files
// the first time an import runs on the store.
//
// A file whose head (header and file_id message) names an activity whose identity is stored
// already is skipped from the head alone, as "already stored", whatever its rest holds; the
// other files are read and decoded whole.
//
// What became of each file goes to the report, in the order the files are found; the lines
// of a batch are reported once its transaction has committed.
//
// Thread safety: one thread uses an importer. Other importers and the service may write the
// same store meanwhile: store writes that find the file locked are retried for
// ImportOptions::busy_patience before the error is reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "importer/input_walker.h"
#include "store/activity.h"
#include "store/file_identities.h"
#include "store/sqlite_db.h"
#include "store/stored_activity.h"
#include "util/result.h"

namespace trevolo {

class ImportReport {
 public:
  virtual ~ImportReport() = default;
  virtual void Imported(const std::string& name, const Activity& row) = 0;
  virtual void Skipped(const std::string& name, const std::string& reason) = 0;
  virtual void Refused(const std::string& name, const std::string& reason) = 0;
  // Bytes and files of the paths done so far (see InputVisitor::Progress).
  virtual void Progress(uint64_t /*bytes_done*/, uint64_t /*files_done*/) {}
};

inline constexpr uint64_t kMaxImportFileBytes = uint64_t{256} * 1024 * 1024;

struct ImportOptions {
  std::string data_dir;  // the data folder: copies go to its "activities" folder
  bool dry_run = false;  // decide and report everything, write nothing
  uint64_t max_file_bytes = kMaxImportFileBytes;
  size_t batch_rows = 200;                    // rows per transaction at most
  std::chrono::milliseconds batch_time{500};  // and a batch is committed after this long
  std::chrono::milliseconds busy_patience{120000};
  // Told of each activity once its row has been committed, with the name of the file it came
  // from (without its folder and ".fit"): what is kept beside the rows (its best efforts and
  // that name). Not called in a dry run. May be empty.
  std::function<void(const StoredActivity&)> stored;
};

struct ImportCounts {
  int64_t imported = 0;
  int64_t skipped = 0;
  int64_t refused = 0;
};

class Importer : private InputVisitor {
 public:
  // db may be null in a dry run over a store that does not exist yet (nothing is stored).
  // report must outlive the importer.
  Importer(std::shared_ptr<SQLiteDB> db, ImportOptions options, ImportReport& report);
  ~Importer() override;
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Reads what the store holds (creating the identities table unless in a dry run). Fails
  // with the store's error.
  Status Open();

  // Imports everything below path. REQUIRES: Open() succeeded.
  void Import(const std::string& path);

  // Commits what is still pending and reports it.
  void Finish();

  const ImportCounts& counts() const { return counts_; }

 private:
  struct Pending {
    ImportedRow row;
    std::string name;
    std::optional<int64_t> held_by;     // stored meanwhile under this id
    std::optional<std::string> failed;  // why it was not stored after all
  };

  // Tells options_.stored of an activity whose row was committed.
  void TellStored(const Pending& p) const;
  // Skips a file whose head is an activity's file_id that is stored already.
  bool SettledByHead(const std::string& name, std::string_view head) override;
  void File(const std::string& name, std::string bytes) override;
  void Skipped(const std::string& name, const std::string& reason) override;
  void Refused(const std::string& name, const std::string& reason) override;
  void Progress(uint64_t bytes_done, uint64_t files_done) override;

  // Reports now, or after the pending batch when there is one, to keep the order.
  void Emit(std::function<void()> line);
  void Flush();
  void CommitBatch();
  Result<std::vector<StoredIdentity>> ReadStoredIdentities();
  template <typename T>
  Result<T> RetryBusy(const std::function<Result<T>()>& write);

  const std::shared_ptr<SQLiteDB> db_;
  const ImportOptions options_;
  ImportReport& report_;
  const std::string folder_;  // DATA_DIR/activities
  std::optional<FileIdentities> identities_;
  InputWalker walker_;
  bool folder_made_ = false;
  std::unordered_map<std::string, int64_t> known_;  // identity -> activity id
  std::unordered_set<int64_t> ids_;                 // activity ids stored or pending
  std::vector<Pending> batch_;
  std::vector<std::function<void()>> queued_;  // lines after the first pending one
  std::chrono::steady_clock::time_point batch_started_;
  ImportCounts counts_;
};

}  // namespace trevolo
