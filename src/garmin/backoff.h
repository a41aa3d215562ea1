// Backoff: the polite pause after the remote service refused a request for its load
// (SYNC_BACKOFF=on). A refusal is a 429, or a 503 that carries Retry-After.
//
// The wait is the Retry-After (seconds, or an HTTP date) when the refusal gives one, otherwise
// 15 minutes, doubled after each further refusal; never more than 24 hours. A run that
// completes without a refusal resets the doubling.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "util/clock.h"
#include "util/mutex.h"

namespace trevolo {

class Backoff {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr std::chrono::minutes kFirstWait{15};
  static constexpr std::chrono::hours kLongestWait{24};

  explicit Backoff(std::shared_ptr<Clock> clock);
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // Whether an answer of this status with these Retry-After values is a refusal.
  static bool IsRefusal(long status, bool has_retry_after);

  // Records a refusal answered now; retry_after is the header's value when the answer had one.
  void Refused(long status, std::optional<std::string_view> retry_after);

  // A run completed without a refusal: the next refusal waits the first wait again.
  void Completed();

  // The end of the wait while it lasts; nullopt once it is over (or before any refusal).
  std::optional<TimePoint> WaitingUntil() const;

  struct Refusal {
    long status = 0;
    TimePoint until;
  };
  // The last refusal, and how many there were since the service started.
  std::optional<Refusal> Last() const;
  uint64_t Count() const;

 private:
  const std::shared_ptr<Clock> clock_;
  mutable Mutex mu_;
  std::optional<Refusal> last_ GUARDED_BY(mu_);
  int streak_ GUARDED_BY(mu_) = 0;  // refusals since the last completed run
  uint64_t count_ GUARDED_BY(mu_) = 0;
};

// The wait a Retry-After value asks for, measured from now: delta-seconds ("120") or an HTTP
// date ("Wed, 21 Oct 2026 07:28:00 GMT", also the obsolete RFC 850 and asctime forms). A date
// in the past gives 0; anything else nullopt.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace trevolo
