/*
 * Folds the events of a sync run into one snapshot that readers copy out, with one mutex guarding
 * every access to it. RunStarted opens a fresh progress record, the page and activity calls
 * advance it, and RunFinished settles the totals and removes it. Failures gather in a separate
 * list, so the snapshot keeps showing the previous run's failures until the current run ends.
 */
#include "sync/sync_status.h"

#include <algorithm>
#include <utility>

namespace trevolo {

void SyncStatus::RunStarted(SyncStatusSnapshot::TimePoint now) {
  MutexLock lock(mu_);
  state_.running = true;
  state_.last_started = now;
  state_.progress = SyncProgress{};
  run_failures_.clear();
}

void SyncStatus::PageListed(int64_t found, std::optional<int64_t> page_start) {
  MutexLock lock(mu_);
  // Without a run under way there is no progress record, so the page is dropped.
  if (!state_.progress) return;
  state_.progress->found += found;
  state_.progress->page_start = page_start;
}

void SyncStatus::ActivityStored() {
  MutexLock lock(mu_);
  if (state_.progress) ++state_.progress->done;
}

void SyncStatus::ActivityImported() {
  MutexLock lock(mu_);
  // Counted before the progress check, so the total moves even outside a run.
  ++state_.imported_total;
  if (!state_.progress) return;
  ++state_.progress->done;
  ++state_.progress->imported;
}

void SyncStatus::ActivityFailed(int64_t activity_id, const std::string& error) {
  MutexLock lock(mu_);
  ++state_.failed_total;
  // The 101st failure and later ones still count in the totals; only their id and text are
  // dropped.
  if (run_failures_.size() < kMaxKeptFailures) run_failures_.push_back({activity_id, error});
  if (!state_.progress) return;
  ++state_.progress->done;
  ++state_.progress->failed;
}

void SyncStatus::RunFinished(SyncStatusSnapshot::TimePoint now, const Status& result,
                             const SyncRunCounts& counts) {
  MutexLock lock(mu_);
  state_.running = false;
  state_.last_finished = now;
  state_.last_ok = result.ok();
  state_.last_error =
      result.ok() ? std::nullopt : std::optional<std::string>(result.error().message());
  state_.last = counts;
  if (result.ok()) {
    ++state_.runs_ok_total;
    state_.last_success = now;
  } else {
    ++state_.runs_error_total;
  }
  // What the run's activities have not added yet.
  const SyncProgress added = state_.progress.value_or(SyncProgress{});
  // With counts.imported 5 and 3 already added one by one, this adds 2; a smaller count adds 0, so
  // totals never go down here.
  state_.imported_total += std::max<int64_t>(0, counts.imported - added.imported);
  state_.failed_total += std::max<int64_t>(0, counts.failed - added.failed);
  state_.progress.reset();
  state_.failures = std::move(run_failures_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  run_failures_.clear();
}

void SyncStatus::Restore(const LastRun& last) {
  MutexLock lock(mu_);
  state_.last_started = last.started;
  state_.last_finished = last.finished;
  state_.last_success = last.success;
  state_.last_ok = last.ok;
  state_.last_error = last.error;
  state_.last = last.counts;
  state_.failures = last.failures;
  if (state_.failures.size() > kMaxKeptFailures) state_.failures.resize(kMaxKeptFailures);
}

SyncStatus::LastRun SyncStatus::LastRunOf(const SyncStatusSnapshot& s) {
  return LastRun{.started = s.last_started,
                 .finished = s.last_finished,
                 .success = s.last_success,
                 .ok = s.last_ok,
                 .error = s.last_error,
                 .counts = s.last,
                 .failures = s.failures};
}

void SyncStatus::SetHistory(const HistoryProgress& progress) {
  MutexLock lock(mu_);
  state_.history = progress;
}

void SyncStatus::SetBackoffUntil(std::optional<SyncStatusSnapshot::TimePoint> until) {
  MutexLock lock(mu_);
  state_.backoff_until = until;
}

SyncStatusSnapshot SyncStatus::Snapshot() const {
  MutexLock lock(mu_);
  // The copy is complete before the lock is released.
  return state_;
}

}  // namespace trevolo
