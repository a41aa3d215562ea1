/*
 * Checks how a Retry-After value is turned into a wait and how Backoff turns a series of refusals
 * into growing waits. The test and the Backoff share one ManualClock, so advancing it ends a wait
 * without sleeping.
 */
#include "garmin/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using trevolo::testing::ManualClock;
using TimePoint = std::chrono::system_clock::time_point;

// 2026-12-21 10:00:00 UTC.
constexpr TimePoint kNow{std::chrono::seconds(1797847200)};

TEST(RetryAfterTest, SecondsAndHttpDates) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  };
  // kNow is 10:00:00, so 10:05:00 in each of the three HTTP date forms gives 300s. The number too
  // large for 64 bits is cut to one day, 86400s, and is not rejected.
  const Case cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"99999999999999999999", 86400s},
      {"Mon, 21 Dec 2026 10:05:00 GMT", 300s},
      {"Monday, 21-Dec-26 10:05:00 GMT", 300s},
      {"Mon Dec 21 10:05:00 2026", 300s},
      {"Mon, 21 Dec 2026 09:00:00 GMT", 0s},  // in the past: at once
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Mon, 21 Dec 2026 10:05:00 CET", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.wait) << c.value;
}

TEST(BackoffTest, WaitsDoubleUpToADayAndACompletedRunResetsThem) {
  auto clock = std::make_shared<ManualClock>(kNow);
  Backoff backoff(clock);
  EXPECT_EQ(backoff.WaitingUntil(), std::nullopt);
  EXPECT_FALSE(backoff.Last());

  // Doubling from 15 minutes reaches 16h at the seventh refusal. The eighth would be 32h and is
  // held at 24h.
  const std::chrono::seconds expected[] = {15min, 30min, 1h, 2h, 4h, 8h, 16h, 24h, 24h, 24h};
  for (std::chrono::seconds wait : expected) {
    backoff.Refused(429, std::nullopt);
    ASSERT_TRUE(backoff.WaitingUntil());
    EXPECT_EQ(*backoff.WaitingUntil() - clock->Now(), wait);
    // The wait is over at its exact end, but its passing does not reset the doubling.
    clock->Advance(wait);
    EXPECT_EQ(backoff.WaitingUntil(), std::nullopt) << "the wait is over";
  }
  EXPECT_EQ(backoff.Count(), 10u);

  backoff.Completed();
  // A header that cannot be parsed falls back to the doubling schedule, which Completed has put
  // back to its first step.
  backoff.Refused(503, "not a number");
  EXPECT_EQ(*backoff.WaitingUntil() - clock->Now(), 15min);
  EXPECT_EQ(backoff.Last()->status, 503);

  // The service's own wait counts, but never beyond a day.
  backoff.Refused(429, "90");
  EXPECT_EQ(*backoff.WaitingUntil() - clock->Now(), 90s);
  // 604800 seconds is seven days, cut to 24h.
  backoff.Refused(429, "604800");
  EXPECT_EQ(*backoff.WaitingUntil() - clock->Now(), 24h);
}

TEST(BackoffTest, RefusalsAreOnlyTooManyRequestsAndUnavailableWithRetryAfter) {
  EXPECT_TRUE(Backoff::IsRefusal(429, false));
  EXPECT_TRUE(Backoff::IsRefusal(429, true));
  EXPECT_TRUE(Backoff::IsRefusal(503, true));
  EXPECT_FALSE(Backoff::IsRefusal(503, false));
  EXPECT_FALSE(Backoff::IsRefusal(500, true));
  EXPECT_FALSE(Backoff::IsRefusal(401, true));
}

}  // namespace
}  // namespace trevolo
