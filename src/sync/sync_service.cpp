#include "sync/sync_service.h"

#include <algorithm>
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
#include "sync/file_writer.h"
#include "sync/mapped_file.h"
#include "sync/start_time.h"
#include "util/path.h"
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
  std::lock_guard run(run_mu_);

  if (backoff_) {
    // Asked to wait: nothing is sent until the wait is over.
    if (std::optional<Backoff::TimePoint> until = backoff_->WaitingUntil()) {
      return Error("rate limited until " + FormatLogTime(*until), ErrorKind::kRateLimited);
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
  if (Status visited = ImportListed(ctx, activities, counts); !visited.ok()) return visited;

  if (history_path_) {
    Status history = RunHistory(ctx, activities.size(), counts);
    if (!history.ok()) {
      if (history.error().Is(ErrorKind::kCanceled) || RefusedInThisRun()) return history;
      out_.Write(fmt::format("Error syncing history: {}\n", history.error().message()));
    }
  }
  return OkStatus();
}

Status SyncService::ImportListed(const std::stop_token& ctx,
                                 const std::vector<GarminActivity>& activities,
                                 SyncRunCounts& counts,
                                 const std::function<void(const GarminActivity&)>& failed) {
  for (const GarminActivity& activity : activities) {
    if (ctx.stop_requested()) return Error("context canceled", ErrorKind::kCanceled);
    out_.Write(fmt::format("Processing activity {}...\n", activity.ActivityID));
    Result<bool> imported = syncActivity(activity);
    if (!imported.ok()) {
      ++counts.failed;
      out_.Write(fmt::format("Error syncing activity: {}\n", imported.error().message()));
      if (failed) failed(activity);
      // Refused for load: no further request in this run.
      if (RefusedInThisRun()) return RateLimitedError();
    } else if (*imported) {
      ++counts.imported;
    }
  }
  return OkStatus();
}

void SyncService::EnableImports(std::shared_ptr<ImportedActivities> imports) {
  std::lock_guard run(run_mu_);
  imports_ = std::move(imports);
}

void SyncService::EnableBackoff(std::shared_ptr<Backoff> backoff) {
  std::lock_guard run(run_mu_);
  backoff_ = std::move(backoff);
}

bool SyncService::RefusedInThisRun() const {
  return backoff_ && backoff_->Count() > refusals_before_run_;
}

Error SyncService::RateLimitedError() const {
  const std::optional<Backoff::Refusal> last = backoff_->Last();
  return Error(fmt::format("rate limited by the service (status {}); next attempt after {}",
                           last->status, FormatLogTime(last->until)),
               ErrorKind::kStatus);
}

void SyncService::EnableHistory(std::string progress_path, HistoryState state) {
  std::lock_guard run(run_mu_);
  history_path_ = std::move(progress_path);
  history_ = std::move(state);
  status_->SetHistory(history_.progress);
}

Status SyncService::SaveHistory() {
  status_->SetHistory(history_.progress);
  return SaveHistoryState(*history_path_, history_, files_);
}

Status SyncService::RunHistory(const std::stop_token& ctx, size_t latest, SyncRunCounts& counts) {
  HistoryProgress& progress = history_.progress;
  const auto remember_failure = [this](const GarminActivity& activity) {
    for (const GarminActivity& known : history_.retry) {
      if (known.ActivityID == activity.ActivityID) return;
    }
    history_.retry.push_back(activity);
  };

  // Older activities whose import failed on an earlier run: they are on no page listed now.
  if (!history_.retry.empty()) {
    const std::vector<GarminActivity> retry = std::move(history_.retry);
    history_.retry.clear();
    Status visited = ImportListed(ctx, retry, counts, remember_failure);
    if (!visited.ok()) {
      // Not reached yet: kept for the next run.
      for (const GarminActivity& a : retry) remember_failure(a);
      return visited;
    }
    if (Status saved = SaveHistory(); !saved.ok()) return saved;
  }
  if (progress.complete) return OkStatus();
  if (latest < static_cast<size_t>(kHistoryPageSize)) {
    // The page of the latest was the whole history.
    progress = HistoryProgress{.complete = true, .next_start = static_cast<int64_t>(latest)};
    return SaveHistory();
  }

  // A resumed walk first lists the last page it had finished again: activities removed
  // remotely since have moved later ones back onto it. The page at 0 was listed just now.
  int64_t start = progress.next_start;
  if (start > kHistoryPageSize) start -= kHistoryPageSize;
  while (true) {
    Result<std::vector<GarminActivity>> page =
        garmin_client_->GetActivities(start, kHistoryPageSize);
    if (!page.ok()) return RefusedInThisRun() ? RateLimitedError() : page.error();
    out_.Write(fmt::format("Found {} activities from {}\n", page->size(), start));
    counts.found += static_cast<int64_t>(page->size());
    if (Status visited = ImportListed(ctx, *page, counts, remember_failure); !visited.ok()) {
      return visited;
    }
    if (page->size() < static_cast<size_t>(kHistoryPageSize)) {
      progress = HistoryProgress{.complete = true,
                                 .next_start = start + static_cast<int64_t>(page->size())};
      return SaveHistory();
    }
    start += kHistoryPageSize;
    progress.next_start = std::max(progress.next_start, start);
    if (Status saved = SaveHistory(); !saved.ok()) return saved;
  }
}

Result<bool> SyncService::syncActivity(const GarminActivity& activity) {
  // A failed check counts as "not stored": the insert below refuses a duplicate anyway.
  Result<bool> exists = db_->ActivityExists(activity.ActivityID);
  if (exists.ok() && *exists) return false;

  // The export goes into its file as it arrives, so that it is never held whole in memory; the
  // folder is made with its first bytes.
  const std::string dir = JoinPath(data_dir_, "activities");
  const std::string path = JoinPath(dir, fmt::format("{}.fit", activity.ActivityID));
  ExportFile file(dir, path, kDirectoryMode, kFileMode, files_);
  const Status downloaded = garmin_client_->DownloadActivityTo(activity.ActivityID, "fit", file);
  if (!file.failure() && !downloaded.ok()) {
    return Error::Wrap("download failed", downloaded.error());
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
  if (!metrics.ok()) return Error::Wrap("parsing failed", metrics.error());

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
