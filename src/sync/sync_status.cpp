#include "sync/sync_status.h"

namespace trevolo {

void SyncStatus::RunStarted(SyncStatusSnapshot::TimePoint now) {
  MutexLock lock(mu_);
  state_.running = true;
  state_.last_started = now;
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
  state_.imported_total += counts.imported;
  state_.failed_total += counts.failed;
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
  return state_;
}

}  // namespace trevolo
