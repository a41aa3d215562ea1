#include "sync/sync_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fit/parser.h"
#include "store/activity.h"
#include "sync/activity_record.h"
#include "sync/export_file.h"
#include "sync/listing_place.h"
#include "sync/mapped_file.h"
#include "sync/start_time.h"
#include "util/file_writer.h"
#include "util/path.h"
#include "util/time_text.h"
#include "util/timestamp.h"

namespace trevolo {
namespace {

constexpr int64_t kListingStart = 0;
constexpr int64_t kListingLimit = 100;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

// Prints "Sync completed" when a run ends, however it ends: a returned error, a cancellation or
// an exception on its way through.
class CompletionLine {
 public:
  explicit CompletionLine(LineSink& out) : out_(out) {}
  ~CompletionLine() {
    try {
      out_.Write("Sync completed\n");
    } catch (...) {
      // A console that cannot be written to has nowhere to report to.
    }
  }
  CompletionLine(const CompletionLine&) = delete;
  CompletionLine& operator=(const CompletionLine&) = delete;

 private:
  LineSink& out_;
};

// Whether data begins with a FIT file header: a size of 12 or 14 and ".FIT" at byte 8. A body
// that does not (an HTML error page) is never kept under the activity's file name.
bool HasFitHeader(std::string_view data) {
  if (data.size() < 12) return false;
  const auto size = static_cast<unsigned char>(data[0]);
  return (size == 12 || size == 14) && data.size() >= size && data.substr(8, 4) == ".FIT";
}

constexpr auto kDailyRetry = std::chrono::hours(24);

}  // namespace

SyncService::SyncService(std::shared_ptr<ActivitySource> garminClient, std::shared_ptr<SQLiteDB> db,
                         std::string dataDir, LineSink& out, std::shared_ptr<Clock> clock,
                         FileSystem& files)
    : garmin_client_(std::move(garminClient)),
      db_(std::move(db)),
      data_dir_(std::move(dataDir)),
      out_(out),
      clock_(std::move(clock)),
      files_(files),
      status_(std::make_shared<SyncStatus>()) {}

Status SyncService::Sync(std::stop_token ctx) { return FullSync(std::move(ctx)); }

Status SyncService::FullSync(std::stop_token ctx) {
  // One run at a time: a second caller waits here, then finds what the first one stored.
  MutexLock run(run_mu_);

  if (backoff_) {
    // Asked to wait: nothing is sent until the wait is over.
    if (std::optional<Backoff::TimePoint> until = backoff_->WaitingUntil()) {
      return Error("rate limited until " + FormatUtcTime(*until), ErrorKind::kRateLimited);
    }
    refusals_before_run_ = backoff_->Count();
  }
  garmin_client_->BeginRun();

  status_->RunStarted(clock_->Now());
  SyncRunCounts counts;
  Status result = Error("sync ended by an exception");
  try {
    result = RunFullSync(std::move(ctx), counts);
  } catch (const std::exception& e) {
    status_->RunFinished(clock_->Now(), Error(e.what()), counts);
    throw;
  } catch (...) {
    status_->RunFinished(clock_->Now(), result, counts);
    throw;
  }
  if (backoff_) {
    if (result.ok() && !RefusedInThisRun()) backoff_->Completed();
    status_->SetBackoffUntil(backoff_->WaitingUntil());
  }
  status_->RunFinished(clock_->Now(), result, counts);
  SaveLastRun();
  return result;
}

Status SyncService::RunFullSync(std::stop_token ctx, SyncRunCounts& counts) {
  out_.Write("Starting full sync...\n");
  CompletionLine completed(out_);
  // What a crash in the middle of an earlier write left behind.
  RemoveAbandonedTempFiles(JoinPath(data_dir_, "activities"));
  if (imports_) counts.imported_from_folder = imports_->ImportFolder(out_);

  Result<std::vector<GarminActivity>> listed =
      garmin_client_->GetActivities(kListingStart, kListingLimit);
  if (!listed.ok()) {
    if (RefusedInThisRun()) return RateLimitedError();
    return Error::Wrap("failed to get activities", listed.error());
  }
  const std::vector<GarminActivity>& activities = *listed;
  out_.Write(fmt::format("Found {} activities\n", activities.size()));
  counts.found = static_cast<int64_t>(activities.size());
  status_->PageListed(counts.found);
  visited_in_run_.clear();
  Visited note;
  if (history_path_) {
    note = [this](const GarminActivity& a, bool stored) {
      run_mu_.AssertHeld();  // called only from within this run
      NoteVisit(a, stored);
    };
  }
  if (Status visited = ImportListed(ctx, activities, counts, note); !visited.ok()) return visited;

  if (history_path_) {
    Status history = RunHistory(ctx, activities, counts);
    if (!history.ok()) {
      if (history.error().Is(ErrorKind::kCanceled) || RefusedInThisRun()) return history;
      out_.Write(fmt::format("Error syncing history: {}\n", history.error().message()));
    }
  }
  return OkStatus();
}

Status SyncService::ImportListed(const std::stop_token& ctx,
                                 const std::vector<GarminActivity>& activities,
                                 SyncRunCounts& counts, const Visited& visited) {
  for (const GarminActivity& activity : activities) {
    if (ctx.stop_requested()) return Error("context canceled", ErrorKind::kCanceled);
    out_.Write(fmt::format("Processing activity {}...\n", activity.ActivityID));
    Result<bool> imported = syncActivity(activity);
    if (!imported.ok()) {
      ++counts.failed;
      status_->ActivityFailed(activity.ActivityID, imported.error().message());
      out_.Write(fmt::format("Error syncing activity: {}\n", imported.error().message()));
      if (visited) visited(activity, false);
      // Refused for load: no further request in this run.
      if (RefusedInThisRun()) return RateLimitedError();
    } else {
      if (*imported) {
        ++counts.imported;
        status_->ActivityImported();
      } else {
        status_->ActivityStored();
      }
      if (visited) visited(activity, true);
    }
  }
  return OkStatus();
}

void SyncService::EnableImports(std::shared_ptr<ImportedActivities> imports) {
  MutexLock run(run_mu_);
  imports_ = std::move(imports);
}

void SyncService::EnableBackoff(std::shared_ptr<Backoff> backoff) {
  MutexLock run(run_mu_);
  backoff_ = std::move(backoff);
}

bool SyncService::RefusedInThisRun() const {
  return backoff_ && backoff_->Count() > refusals_before_run_;
}

Error SyncService::RateLimitedError() const {
  const std::optional<Backoff::Refusal> last = backoff_->Last();
  return Error(fmt::format("rate limited by the service (status {}); next attempt after {}",
                           last->status, FormatUtcTime(last->until)),
               ErrorKind::kStatus);
}

void SyncService::EnableHistory(std::string progress_path, HistoryState state, bool replace_file) {
  MutexLock run(run_mu_);
  history_path_ = std::move(progress_path);
  history_ = std::move(state);
  history_file_refused_ = !replace_file;
  status_->SetHistory(history_.progress);
}

Status SyncService::SaveHistory() {
  status_->SetHistory(history_.progress);
  if (history_file_refused_) {
    struct stat st {};
    if (::lstat(history_path_->c_str(), &st) == 0 || errno != ENOENT) return OkStatus();
    history_file_refused_ = false;  // the name is free: from now on the walk is kept there
  }
  return SaveHistoryState(*history_path_, history_, files_);
}

void SyncService::NoteVisit(const GarminActivity& activity, bool stored) {
  visited_in_run_.insert(activity.ActivityID);
  std::vector<GarminActivity>& retry = history_.retry;
  const auto known = std::find_if(retry.begin(), retry.end(), [&](const GarminActivity& a) {
    return a.ActivityID == activity.ActivityID;
  });
  if (stored) {
    if (known != retry.end()) retry.erase(known);
    return;
  }
  if (known != retry.end()) return;
  GarminActivity entry = RetryEntryOf(activity);
  if (retry.size() < kMaxHistoryRetries && FitsRetryList(entry)) {
    retry.push_back(std::move(entry));
    return;
  }
  // The list is full: a walk over the whole listing, which visits it again, stands in for it.
  history_.walk_again = true;
}

Result<std::vector<GarminActivity>> SyncService::ListOlderPage(int64_t start,
                                                               SyncRunCounts& counts) {
  Result<std::vector<GarminActivity>> page = garmin_client_->GetActivities(start, kHistoryPageSize);
  if (!page.ok()) {
    if (RefusedInThisRun()) return RateLimitedError();
    return page.error();
  }
  out_.Write(fmt::format("Found {} activities from {}\n", page->size(), start));
  counts.found += static_cast<int64_t>(page->size());
  status_->PageListed(static_cast<int64_t>(page->size()), start);
  return page;
}

Status SyncService::FinishWalk(int64_t end) {
  history_.walked.reset();
  if (history_.walk_again) {
    // Some failed activities did not fit in the retry list: the next runs walk it all again.
    history_.walk_again = false;
    history_.progress = HistoryProgress{.complete = false, .next_start = kHistoryPageSize};
  } else {
    history_.progress = HistoryProgress{.complete = true, .next_start = end};
  }
  return SaveHistory();
}

Status SyncService::RunHistory(const std::stop_token& ctx,
                               const std::vector<GarminActivity>& latest, SyncRunCounts& counts) {
  HistoryProgress& progress = history_.progress;
  const Visited note = [this](const GarminActivity& a, bool stored) {
    run_mu_.AssertHeld();  // called only from within this run
    NoteVisit(a, stored);
  };
  const auto size_of = [](const std::vector<GarminActivity>& v) {
    return static_cast<int64_t>(v.size());
  };

  // Where the first activity of the last run's latest page stands now. When more than a page
  // has arrived since, it is further down: the pages above it are walked first.
  int64_t covered = size_of(latest);  // the top of the listing that this run has visited
  bool listing_ended = covered < kHistoryPageSize;
  if (history_.newest && !listing_ended) {
    MarkPlace at = PlaceMark(latest, *history_.newest, MarkPlace::kAbove);
    while (at == MarkPlace::kAbove && !listing_ended) {
      Result<std::vector<GarminActivity>> page = ListOlderPage(covered, counts);
      if (!page.ok()) return page.error();
      if (Status visited = ImportListed(ctx, *page, counts, note); !visited.ok()) return visited;
      at = PlaceMark(*page, *history_.newest, MarkPlace::kAbove);
      covered += size_of(*page);
      listing_ended = size_of(*page) < kHistoryPageSize;
    }
  }

  // Activities whose import failed before and that this run has not visited yet.
  std::vector<GarminActivity> retry;
  for (const GarminActivity& a : history_.retry) {
    if (visited_in_run_.count(a.ActivityID) == 0) retry.push_back(a);
  }
  status_->PageListed(static_cast<int64_t>(retry.size()));
  if (Status visited = ImportListed(ctx, retry, counts, note); !visited.ok()) return visited;

  // Everything from the top down to where the last run's latest page began has been visited.
  history_.newest.reset();
  if (!latest.empty()) history_.newest = MarkOf(latest.front());
  if (listing_ended) return FinishWalk(covered);
  if (progress.complete && !history_.walk_again) return SaveHistory();
  if (progress.complete) {
    history_.walk_again = false;
    history_.walked.reset();
    progress = HistoryProgress{.complete = false, .next_start = kHistoryPageSize};
  }
  if (Status saved = SaveHistory(); !saved.ok()) return saved;

  // A resumed walk first lists the last page it had finished again, and looks on it for the
  // last activity it had finished. Activities that arrived since have moved that one down:
  // walking on from here visits some activities twice (only checked) and skips none. Those
  // removed remotely have moved it up: when the page is wholly older than it, the walk steps
  // back a page at a time until it finds its place.
  int64_t start = std::max(covered, progress.next_start - kHistoryPageSize);
  bool located = !history_.walked;
  while (true) {
    Result<std::vector<GarminActivity>> page = ListOlderPage(start, counts);
    if (!page.ok()) return page.error();
    if (!located) {
      const MarkPlace at = PlaceMark(*page, *history_.walked, MarkPlace::kBelow);
      if (at == MarkPlace::kBelow && start > covered) {
        // Every activity here is older than the last one walked: the walk stood further up.
        start = std::max(covered, start - kHistoryPageSize);
        continue;
      }
      located = true;
    }
    if (Status visited = ImportListed(ctx, *page, counts, note); !visited.ok()) return visited;
    if (size_of(*page) < kHistoryPageSize) return FinishWalk(start + size_of(*page));
    history_.walked = MarkOf(page->back());
    start += kHistoryPageSize;
    progress.next_start = start;
    if (Status saved = SaveHistory(); !saved.ok()) return saved;
  }
}

Result<bool> SyncService::syncActivity(const GarminActivity& activity) {
  // A failed check counts as "not stored": the insert below refuses a duplicate anyway.
  Result<bool> exists = db_->ActivityExists(activity.ActivityID);
  if (exists.ok() && *exists) return false;

  if (std::optional<Error> held = ExportHeldBack(activity.ActivityID)) return *held;

  // The export goes into its file as it arrives, so that it is never held whole in memory; the
  // folder is made with its first bytes.
  const std::string dir = JoinPath(data_dir_, "activities");
  const std::string path = JoinPath(dir, fmt::format("{}.fit", activity.ActivityID));
  ExportFile file(dir, path, kDirectoryMode, kFileMode, files_);
  const Status downloaded = garmin_client_->DownloadActivityTo(activity.ActivityID, "fit", file);
  if (!file.failure() && !downloaded.ok()) {
    // A refusal for load says nothing of this export.
    if (!RefusedInThisRun()) NoteExport(activity.ActivityID, true);
    return Error::Wrap("download failed", downloaded.error());
  }
  if (!file.failure() && !HasFitHeader(file.head())) {
    // Not a FIT file at all (an error page): it is not put in place (the dropped file leaves no
    // temporary file), and the parser says what is wrong with its first bytes.
    NoteExport(activity.ActivityID, true);
    const auto* head = reinterpret_cast<const uint8_t*>(file.head().data());
    Result<ActivityMetrics> refused =
        Parser{}.ParseData(std::span<const uint8_t>(head, file.head().size()));
    if (!refused.ok()) return Error::Wrap("parsing failed", refused.error());
    return Error("parsing failed: not a FIT file", ErrorKind::kDecode);
  }
  if (Status finished = file.Finish(); !finished.ok()) {
    const bool folder = file.failure()->step == ExportFile::Step::kDirectory;
    return Error::Wrap(folder ? "directory creation failed" : "file write failed",
                       finished.error());
  }

  // Parsed from the file just written, through the page cache.
  Result<MappedFile> data = MappedFile::Open(path);
  if (!data.ok()) return Error::Wrap("parsing failed", data.error());
  Result<ActivityMetrics> metrics = Parser{}.ParseData(data->bytes());
  if (!metrics.ok()) {
    NoteExport(activity.ActivityID, true);
    return Error::Wrap("parsing failed", metrics.error());
  }
  NoteExport(activity.ActivityID, false);

  std::optional<Timestamp> start = ParseStartTimeLocal(activity.StartTimeLocal);
  Activity record =
      NewActivityRecord(activity.ActivityID, start ? *start : Timestamp::Local(clock_->Now()),
                        getActivityType(activity), *metrics, path);
  // Where files were imported, the row may be there already under a local id.
  Result<bool> stored = false;
  if (imports_) stored = imports_->StoreDownloaded(record, data->bytes());
  if (!stored.ok()) return Error::Wrap("database error", stored.error());
  if (!*stored) {
    if (Status inserted = db_->CreateActivity(record); !inserted.ok()) {
      return Error::Wrap("database error", inserted.error());
    }
  }

  if (stored_hook_) {
    stored_hook_(StoredActivity{activity.ActivityID, record.ActivityType, activity.ActivityName,
                                data->bytes()});
  }

  out_.Write(fmt::format("Synced activity {}\n", activity.ActivityID));
  return true;
}

void SyncService::EnableLastRunFile(std::string path, LastRunState state,
                                    std::function<void(const Error&)> save_failed) {
  MutexLock run(run_mu_);
  last_run_path_ = std::move(path);
  last_run_save_failed_ = std::move(save_failed);
  export_failures_ = std::move(state.export_failures);
  status_->Restore(state.last);
}

void SyncService::SaveLastRun() {
  if (!last_run_path_) return;
  LastRunState state{SyncStatus::LastRunOf(status_->Snapshot()), export_failures_};
  // The data folder is made by the store or the first import; with DB_PATH set it may be new.
  Status saved = CreateDirectories(CleanPath(data_dir_), kDirectoryMode, files_);
  if (saved.ok()) saved = SaveLastRunState(*last_run_path_, state, files_);
  if (!saved.ok() && last_run_save_failed_) last_run_save_failed_(saved.error());
}

std::optional<Error> SyncService::ExportHeldBack(int64_t activity_id) const {
  if (!backoff_) return std::nullopt;
  const auto it = export_failures_.find(activity_id);
  if (it == export_failures_.end() || it->second.runs < kExportFailuresBeforeDaily) {
    return std::nullopt;
  }
  const auto next = it->second.last + kDailyRetry;
  if (clock_->Now() >= next) return std::nullopt;
  return Error(fmt::format("export failed in {} runs in a row; next attempt after {}",
                           it->second.runs, FormatUtcTime(next)),
               ErrorKind::kRateLimited);
}

void SyncService::NoteExport(int64_t activity_id, bool failed) {
  if (!backoff_) return;
  if (!failed) {
    export_failures_.erase(activity_id);
    return;
  }
  ExportFailures& f = export_failures_[activity_id];
  ++f.runs;
  f.last = clock_->Now();
}

void SyncService::SetActivityStoredHook(std::function<void(const StoredActivity&)> stored) {
  stored_hook_ = std::move(stored);
}

std::string getActivityType(const GarminActivity& activity) {
  if (activity.ActivityType.has_value() && activity.ActivityType->is_object()) {
    auto it = activity.ActivityType->find("typeKey");
    if (it != activity.ActivityType->end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

std::shared_ptr<SyncService> NewSyncService(std::shared_ptr<ActivitySource> garminClient,
                                            std::shared_ptr<SQLiteDB> db, std::string dataDir,
                                            LineSink& out, std::shared_ptr<Clock> clock,
                                            FileSystem& files) {
  return std::make_shared<SyncService>(std::move(garminClient), std::move(db), std::move(dataDir),
                                       out, std::move(clock), files);
}

}  // namespace trevolo
