#include "web/request_metrics.h"

namespace trevolo {

void RequestMetrics::Observe(std::string_view route, int status) {
  std::pair<std::string, int> key(route.empty() ? kUnmatched : route, status);
  std::lock_guard lock(mu_);
  ++counts_[std::move(key)];
}

RequestMetrics::Counts RequestMetrics::Snapshot() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace trevolo
