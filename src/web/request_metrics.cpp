/*
 * Counts requests in a map behind a mutex; Snapshot returns a copy, so callers can read it without
 * the lock.
 */
#include "web/request_metrics.h"

namespace trevolo {

void RequestMetrics::Observe(std::string_view route, int status) {
  // Built before locking, to keep the string copy outside the lock.
  std::pair<std::string, int> key(route.empty() ? kUnmatched : route, status);
  MutexLock lock(mu_);
  ++counts_[std::move(key)];
}

RequestMetrics::Counts RequestMetrics::Snapshot() const {
  MutexLock lock(mu_);
  return counts_;
}

}  // namespace trevolo
