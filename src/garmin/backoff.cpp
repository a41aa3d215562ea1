/*
 * Keeps the state of the pause behind one mutex: the last refusal, the current streak and the
 * total count. Refused turns an answer into an end time, taking the wait from ParseRetryAfter or,
 * when that yields nothing, from the streak. WaitingUntil compares that end with the clock, so no
 * timer runs and an expired refusal stays readable through Last.
 */
#include "garmin/backoff.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "util/ascii.h"
#include "util/decimal_int.h"

namespace trevolo {

Backoff::Backoff(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

bool Backoff::IsRefusal(long status, bool has_retry_after) {
  return status == 429 || (status == 503 && has_retry_after);
}

void Backoff::Refused(long status, std::optional<std::string_view> retry_after) {
  const TimePoint now = clock_->Now();
  MutexLock lock(mu_);
  ++count_;
  // Counts even when the header sets the wait: if the next refusal then has no usable header, it
  // waits 30 minutes, not 15.
  ++streak_;
  std::chrono::seconds wait = kLongestWait;
  std::optional<std::chrono::seconds> asked;
  if (retry_after) asked = ParseRetryAfter(*retry_after, now);
  if (asked) {
    wait = *asked;
  } else if (streak_ <= 8) {  // 15 min · 2^7 is past 24 hours already
    wait = std::chrono::seconds(kFirstWait) * (1 << (streak_ - 1));
  }
  wait = std::min<std::chrono::seconds>(wait, kLongestWait);
  // ParseRetryAfter also measures dates from whole seconds, so an uncapped future date comes out
  // here exactly.
  last_ = Refusal{status, std::chrono::floor<std::chrono::seconds>(now) + wait};
}

void Backoff::Completed() {
  MutexLock lock(mu_);
  // Leaves last_ alone, so a wait in progress still runs to its end.
  streak_ = 0;
}

std::optional<Backoff::TimePoint> Backoff::WaitingUntil() const {
  const TimePoint now = clock_->Now();
  MutexLock lock(mu_);
  if (!last_ || last_->until <= now) return std::nullopt;
  return last_->until;
}

std::optional<Backoff::Refusal> Backoff::Last() const {
  MutexLock lock(mu_);
  return last_;
}

uint64_t Backoff::Count() const {
  MutexLock lock(mu_);
  return count_;
}

namespace {

// An HTTP date in one of its three forms, as seconds since 1970; all are in GMT.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  static constexpr std::array<const char*, 3> kForms = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  for (const char* form : kForms) {
    // Cleared for each form, so a failed attempt leaves no fields behind.
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), IsAsciiDigit)) {
    // Anything past a day is a day: more digits than that need not be read.
    if (value.size() > 9) return std::chrono::seconds(Backoff::kLongestWait);
    return std::chrono::seconds(static_cast<int64_t>(*ParseDigits(value, 999'999'999)));
  }
  std::optional<int64_t> date = ParseHttpDate(value);
  if (!date) return std::nullopt;
  const int64_t from =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A zero wait ends at once: WaitingUntil then gives nullopt.
  return std::chrono::seconds(std::max<int64_t>(0, *date - from));
}

}  // namespace trevolo
