// Small helpers shared by the tests: Result matchers, a capturing line sink, a manual clock,
// and the temporary directory of testing/temp_dir.h.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "util/clock.h"
#include "util/line_sink.h"
#include "util/result.h"
#include "util/timestamp.h"

namespace trevolo::testing {

// EXPECT_OK(result) / ASSERT_OK(result): the result is a success; prints the error otherwise.
#define EXPECT_OK(expr)                                                        \
  do {                                                                         \
    const auto& trevolo_r_ = (expr);                                           \
    EXPECT_TRUE(trevolo_r_.ok()) << "error: " << trevolo_r_.error().message(); \
  } while (0)
#define ASSERT_OK(expr)                                                        \
  do {                                                                         \
    const auto& trevolo_r_ = (expr);                                           \
    ASSERT_TRUE(trevolo_r_.ok()) << "error: " << trevolo_r_.error().message(); \
  } while (0)

// Matches a failed Result whose error text satisfies the inner matcher:
//   EXPECT_THAT(r, IsError(HasSubstr("not found")));
MATCHER_P(IsError, text_matcher, "") {
  if (arg.ok()) {
    *result_listener << "is a success";
    return false;
  }
  return ::testing::ExplainMatchResult(text_matcher, arg.error().message(), result_listener);
}

// Matches a failed Result whose error chain carries the given kind.
MATCHER_P(HasErrorKind, kind, "") {
  if (arg.ok()) {
    *result_listener << "is a success";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return arg.error().Is(kind);
}

// Records every text written, in order.
class CaptureSink final : public LineSink {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(text);
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // All writes concatenated.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// A clock that stands still until told to move. Sleep() records the duration and advances the
// clock at once; SleepUntil() jumps to the deadline unless stop was requested.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(
      std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{})
      : now_(start) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  bool SleepUntil(std::chrono::system_clock::time_point deadline, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (now_ < deadline) now_ = deadline;
    return true;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// A point in time whose wall-clock reading in a zone utc_offset seconds east of UTC is the
// given date and time (any year, also before 0 or after 9999).
Timestamp WallTimeAt(int64_t year, int month, int day, int hour, int minute, int second,
                     int32_t nanos = 0, int32_t utc_offset = 0);

// The shared fixtures folder (../shared/fixtures beside the repository, or $TREVOLO_FIXTURES),
// or an empty path when it is not there.
std::filesystem::path FixturesDir();

}  // namespace trevolo::testing
