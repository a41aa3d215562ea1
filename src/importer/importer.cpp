/*
 * Receives files from the walker, decides for each whether it is new, and stores the new ones in
 * batches. Open fills known_ and ids_ from the store; File adds each accepted activity to both at
 * once and to batch_, and Flush commits the batch and then runs the report lines waiting in
 * queued_. Open must come before Import, and Finish after the last Import, or the final batch
 * stays uncommitted and unreported.
 */
#include "importer/importer.h"

#include <unistd.h>

#include <cstdlib>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fit/decoder.h"
#include "fit/parser.h"
#include "fit/profile.h"
#include "importer/activity_type.h"
#include "importer/file_identity.h"
#include "sync/activity_record.h"
#include "util/file_writer.h"
#include "util/path.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr uint32_t kInvalid32 = 0xFFFFFFFF;
constexpr int64_t kMaxLocalOffset = int64_t{24} * 3600;
constexpr std::chrono::milliseconds kBusyPause{50};

std::span<const uint8_t> Bytes(const std::string& data) {
  return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
}

// The start as the local wall-clock time: the session's start in the zone that the file's
// activity message tells (its local_timestamp less its timestamp), else in the process's zone.
Timestamp LocalStart(const fit::FitFile& file, const Timestamp& start_utc) {
  if (file.activity && file.activity->timestamp != kInvalid32 &&
      file.activity->local_timestamp != kInvalid32) {
    // Widened to 64 bits so that the difference can be negative: timestamp 10000 with
    // local_timestamp 6400 gives -3600, one hour behind UTC. An offset of more than a day either
    // way is not believed, and the process's zone is used.
    const int64_t offset = int64_t{file.activity->local_timestamp} - file.activity->timestamp;
    if (offset >= -kMaxLocalOffset && offset <= kMaxLocalOffset) {
      return Timestamp{start_utc.unix_seconds, 0, static_cast<int32_t>(offset)};
    }
  }
  return Timestamp::Local(
      std::chrono::system_clock::time_point(std::chrono::seconds(start_utc.unix_seconds)));
}

// The identity of a stored activity's file, or nullopt when it cannot be read or decoded.
std::optional<std::string> IdentityOfStoredFile(const std::string& path, uint64_t max_bytes) {
  Result<std::string> data = ReadSmallFile(path, max_bytes);
  if (!data.ok()) return std::nullopt;
  Result<fit::FitFile> file = fit::Decode(Bytes(*data));
  if (!file.ok()) return std::nullopt;
  return FileIdentity(*file, Bytes(*data));
}

}  // namespace

Importer::Importer(std::shared_ptr<SQLiteDB> db, ImportOptions options, ImportReport& report)
    : db_(std::move(db)),
      options_(std::move(options)),
      report_(report),
      folder_(JoinPath(options_.data_dir, "activities")),
      walker_(options_.max_file_bytes) {
  // Without a store identities_ stays empty. Open then returns before using it, and CommitBatch
  // does so in a dry run.
  if (db_) identities_.emplace(db_);
}

Importer::~Importer() = default;

// Runs write at least once, however short the patience, and returns its last result, busy or not.
// As write may run several times, it must start afresh on each call and not build on what a failed
// try left.
template <typename T>
Result<T> Importer::RetryBusy(const std::function<Result<T>()>& write) {
  const auto give_up = std::chrono::steady_clock::now() + options_.busy_patience;
  for (;;) {
    Result<T> result = write();
    if (result.ok() || !result.error().Is(ErrorKind::kBusy) ||
        std::chrono::steady_clock::now() >= give_up) {
      return result;
    }
    std::this_thread::sleep_for(kBusyPause);
  }
}

Result<std::vector<StoredIdentity>> Importer::ReadStoredIdentities() {
  Result<bool> exists = RetryBusy<bool>([&] { return identities_->TableExists(); });
  if (!exists.ok()) return exists.error();
  if (!*exists && !options_.dry_run) {
    if (Status made = RetryBusy<void>([&] { return identities_->CreateTable(); }); !made.ok()) {
      return made.error();
    }
  }
  std::vector<StoredIdentity> stored;
  std::vector<UnidentifiedRow> unidentified;
  // True also when the table was created just above; only a dry run on a store without the table
  // takes the other branch.
  if (*exists || !options_.dry_run) {
    Result<std::vector<StoredIdentity>> all =
        RetryBusy<std::vector<StoredIdentity>>([&] { return identities_->All(); });
    if (!all.ok()) return all.error();
    stored = std::move(*all);
    Result<std::vector<UnidentifiedRow>> rows =
        RetryBusy<std::vector<UnidentifiedRow>>([&] { return identities_->Unidentified(); });
    if (!rows.ok()) return rows.error();
    unidentified = std::move(*rows);
  } else {
    // A dry run on a store that never imported: every row is one without an identity.
    Status listed = RetryBusy<void>([&] {
      // A retry visits the rows from the start, so what a broken-off visit collected must go or
      // rows would be listed twice.
      unidentified.clear();
      return db_->VisitActivities(-1, 0, [&](const Activity& row) {
        unidentified.push_back({row.ActivityID, row.Filename});
        return OkStatus();
      });
    });
    if (!listed.ok()) return listed.error();
  }

  // Rows that syncs stored: their files tell their identities, once.
  std::vector<FoundIdentity> found;
  found.reserve(unidentified.size());
  for (const UnidentifiedRow& row : unidentified) {
    // The id is taken even if the row's file can't be read, so that no new activity is given it.
    ids_.insert(row.activity_id);
    std::optional<std::string> identity =
        IdentityOfStoredFile(row.filename, options_.max_file_bytes);
    if (identity) stored.push_back({row.activity_id, *identity});
    // Rows whose file gave no identity are passed on too, with nullopt. The identity is moved
    // here, so the copy into stored has to come first.
    found.push_back({row.activity_id, std::move(identity)});
  }
  if (!options_.dry_run) {
    if (Status recorded = RetryBusy<void>([&] { return identities_->Record(found); });
        !recorded.ok()) {
      return recorded.error();
    }
  }
  return stored;
}

Status Importer::Open() {
  if (!db_) return OkStatus();
  Result<std::vector<StoredIdentity>> stored = ReadStoredIdentities();
  if (!stored.ok()) return stored.error();
  for (const StoredIdentity& s : *stored) {
    // If two rows share an identity, emplace keeps the first one's id.
    known_.emplace(s.identity, s.activity_id);
    ids_.insert(s.activity_id);
  }
  // What a crash in the middle of an earlier write left behind.
  if (!options_.dry_run) RemoveAbandonedTempFiles(folder_);
  return OkStatus();
}

void Importer::Import(const std::string& path) { walker_.Walk(path, *this); }

void Importer::Finish() { Flush(); }

void Importer::Emit(std::function<void()> line) {
  // Only a pending batch delays a line. With A pending and B skipped after it, B's line waits in
  // queued_ behind A's, so A is still reported first.
  if (batch_.empty()) {
    line();
  } else {
    queued_.push_back(std::move(line));
  }
}

void Importer::Skipped(const std::string& name, const std::string& reason) {
  // Captures copies, since the line may run long after the caller's strings are gone. The count
  // changes when the line runs, so counts() lags behind until the batch is flushed.
  Emit([this, name, reason] {
    ++counts_.skipped;
    report_.Skipped(name, reason);
  });
}

void Importer::Refused(const std::string& name, const std::string& reason) {
  Emit([this, name, reason] {
    ++counts_.refused;
    report_.Refused(name, reason);
  });
}

void Importer::Progress(uint64_t bytes_done, uint64_t files_done) {
  report_.Progress(bytes_done, files_done);
  // No timer runs: a batch's age is looked at only when the walker reports progress, so it can
  // stay open longer than batch_time while one large file is read.
  if (!batch_.empty() && std::chrono::steady_clock::now() - batch_started_ >= options_.batch_time) {
    Flush();
  }
}

// Returning false settles nothing and reports nothing: the walker goes on to read the whole file,
// and File judges it. known_ also holds pending activities, so a second copy within one batch is
// caught here too.
bool Importer::SettledByHead(const std::string& name, std::string_view head) {
  Result<fit::FitFile> file = fit::DecodeHead(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (!file.ok() || file->file_type != fit::kFileTypeActivity) return false;
  // Without a serial number or a creation time only the whole file's bytes tell.
  const std::optional<std::string> identity = FileIdIdentity(file->file_id);
  if (!identity) return false;
  const auto known = known_.find(*identity);
  if (known == known_.end()) return false;
  Skipped(name, fmt::format("already stored as activity {}", known->second));
  return true;
}

void Importer::File(const std::string& name, std::string bytes) {
  Result<fit::FitFile> file = fit::Decode(Bytes(bytes));
  if (!file.ok()) {
    Refused(name, "failed to decode FIT file: " + file.error().message());
    return;
  }
  if (file->file_type != fit::kFileTypeActivity) {
    Skipped(name, "not an activity (" + fit::FileTypeDisplayName(file->file_type) + " file)");
    return;
  }
  Result<ActivityMetrics> metrics = MetricsOf(*file);
  if (!metrics.ok()) {
    Refused(name, metrics.error().message());
    return;
  }
  std::string identity = FileIdentity(*file, Bytes(bytes));
  if (auto known = known_.find(identity); known != known_.end()) {
    Skipped(name, fmt::format("already stored as activity {}", known->second));
    return;
  }
  const int64_t id = LocalActivityId(identity);
  if (ids_.count(id) > 0) {
    // Two identities on one id: as good as never, but never a second row either.
    Refused(name, fmt::format("its local id {} belongs to another activity", id));
    return;
  }
  const fit::SessionMessage& session = file->sessions.front();
  const std::string path = JoinPath(folder_, LocalFileName(id));
  Activity record =
      NewActivityRecord(id, LocalStart(*file, metrics->StartTime),
                        ActivityTypeKey(session.sport, session.sub_sport), *metrics, path);

  // A dry run skips only the writing. It still registers the activity below, so a duplicate later
  // in the same run is reported as one.
  if (!options_.dry_run) {
    if (!folder_made_) {
      if (Status made = CreateDirectories(folder_, kDirectoryMode); !made.ok()) {
        Refused(name, "directory creation failed: " + made.error().message());
        return;
      }
      folder_made_ = true;
    }
    // The folder itself is flushed once per batch, in CommitBatch, instead of once per file.
    if (Status written = WriteFileWholeDeferringDirectory(path, bytes, kFileMode); !written.ok()) {
      Refused(name, "file write failed: " + written.error().message());
      return;
    }
  }
  // Registered before the row is committed, so that further copies in this batch are recognised;
  // CommitBatch takes the entries back if the batch fails. The identity is copied here because it
  // is moved into the batch below.
  known_.emplace(identity, id);
  ids_.insert(id);
  if (batch_.empty()) batch_started_ = std::chrono::steady_clock::now();
  const size_t index = batch_.size();
  batch_.push_back(Pending{ImportedRow{std::move(record), std::move(identity)}, name, {}, {}});
  // Holds an index, not a reference, because batch_ may reallocate as it grows. The outcome is
  // read when the line runs, after CommitBatch has set failed or held_by; a dry run sets neither
  // and so counts the file as imported.
  queued_.push_back([this, index] {
    const Pending& p = batch_[index];
    if (p.failed) {
      ++counts_.refused;
      report_.Refused(p.name, *p.failed);
    } else if (p.held_by) {
      ++counts_.skipped;
      report_.Skipped(p.name, fmt::format("already stored as activity {}", *p.held_by));
    } else {
      ++counts_.imported;
      report_.Imported(p.name, p.row.activity);
    }
  });
  if (batch_.size() >= options_.batch_rows) Flush();
}

// Reports nothing itself: it leaves each outcome in the Pending entry for the queued lines to
// read.
void Importer::CommitBatch() {
  if (options_.dry_run) return;
  // Undoes what File did for each entry, so a later copy of the same activity in this run is tried
  // again and not skipped as stored.
  const auto fail_all = [&](const std::string& reason) {
    for (Pending& p : batch_) {
      p.failed = reason;
      ::unlink(p.row.activity.Filename.c_str());
      known_.erase(p.row.identity);
      ids_.erase(p.row.activity.ActivityID);
    }
  };
  // The batch's names must last before any row names them.
  if (Status flushed = FlushDirectory(folder_); !flushed.ok()) {
    fail_all("file write failed: " + flushed.error().message());
    return;
  }
  std::vector<ImportedRow> rows;
  rows.reserve(batch_.size());
  for (const Pending& p : batch_) rows.push_back(p.row);
  // One entry per row, in the order of rows: nullopt where the row was inserted, else the id of
  // the activity that already holds the identity.
  Result<std::vector<std::optional<int64_t>>> held = RetryBusy<std::vector<std::optional<int64_t>>>(
      [&] { return identities_->InsertImported(rows); });
  if (!held.ok()) {
    fail_all("database error: " + held.error().message());
    return;
  }
  for (size_t i = 0; i < batch_.size(); ++i) {
    Pending& p = batch_[i];
    p.held_by = (*held)[i];
    if (!p.held_by) {
      TellStored(p);
      continue;
    }
    // Later copies are then reported with the id that really holds the identity. If our id is -42
    // and the holder is 1001, import-42.fit is removed; if the holder is -42 itself, that file is
    // the holder's own and stays.
    known_[p.row.identity] = *p.held_by;
    // Stored meanwhile by someone else: the copy made for it goes, unless it is that row's own.
    if (*p.held_by != p.row.activity.ActivityID) {
      ::unlink(p.row.activity.Filename.c_str());
      ids_.erase(p.row.activity.ActivityID);
    }
  }
}

// Reads the copy back from disk because the batch doesn't keep the files' bytes, which would
// otherwise add up to batch_rows whole files in memory.
void Importer::TellStored(const Pending& p) const {
  if (!options_.stored) return;
  // The copy just written and flushed; a copy that cannot be read back leaves the activity to
  // the service's pass over those without efforts.
  Result<std::string> bytes = ReadSmallFile(p.row.activity.Filename, options_.max_file_bytes);
  if (!bytes.ok()) return;
  std::string_view name = p.name;
  if (const size_t slash = name.find_last_of('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // Longer than the extension itself, so a file named just ".fit" keeps its name and doesn't end
  // up with an empty one. "/in/ride.fit" becomes "ride".
  if (name.size() > 4) {
    const std::string_view ext = name.substr(name.size() - 4);
    if (ext == ".fit" || ext == ".FIT" || ext == ".Fit") name.remove_suffix(4);
  }
  // The span points into the local bytes, so it is valid only until the callback returns.
  options_.stored(StoredActivity{
      p.row.activity.ActivityID, p.row.activity.ActivityType, name,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())});
}

void Importer::Flush() {
  // With no batch there are no waiting lines either, as Emit queues only behind a pending row.
  if (batch_.empty()) return;
  CommitBatch();
  std::vector<std::function<void()>> lines = std::move(queued_);
  queued_.clear();
  for (const std::function<void()>& line : lines) line();
  // Cleared only after the lines have run, since they look up their entries in batch_ by index.
  batch_.clear();
}

}  // namespace trevolo
