// RequestMetrics: HTTP requests counted by route pattern and status code, for GET /metrics.
//
// The label set stays bounded: a route is counted under its registered pattern
// ("/activities/:id"), never under the client's path, and every request that matched no route
// under "unmatched".
//
// Thread safety: Observe and Snapshot may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "http/request_observer.h"
#include "util/mutex.h"

namespace trevolo {

class RequestMetrics final : public RequestObserver {
 public:
  // The route label of requests that matched no route.
  static constexpr std::string_view kUnmatched = "unmatched";

  using Counts = std::map<std::pair<std::string, int>, uint64_t>;  // (route, status) -> count

  void Observe(std::string_view route, int status) override;

  // Every (route, status) seen so far with its count, sorted.
  Counts Snapshot() const;

 private:
  mutable Mutex mu_;
  Counts counts_ GUARDED_BY(mu_);
};

}  // namespace trevolo
