/*
 * Answers the weekly totals request: the week count is checked, the window's first and last Monday
 * are worked out from the local date, and the store's rows are written as one JSON array. The two
 * Mondays form the cache key, and the store's generation decides whether a kept text may still be
 * sent. When the generation cannot be read, the cache is passed by and the query still runs.
 */
#include "web/summary_handler.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "http/http_message.h"
#include "http/json_response.h"
#include "util/decimal_int.h"
#include "util/json_writer.h"
#include "util/time_text.h"
#include "util/timestamp.h"

namespace trevolo {

std::optional<int64_t> ParseSummaryWeeks(std::string_view text) {
  if (text.empty()) return kDefaultSummaryWeeks;
  const std::optional<uint64_t> weeks = ParseDigits(text, kMaxSummaryWeeks);
  // The parse is given the upper bound; the lower one is checked here, so "0" is refused.
  if (!weeks || *weeks < 1) return std::nullopt;
  return static_cast<int64_t>(*weeks);
}

// With today Wednesday 2026-12-16 and weeks 3, the Monday is 2026-12-14 and 14 days come off it:
// 2026-11-30. With weeks 1 nothing comes off, which is how Weekly gets its last week.
std::string FirstSummaryDay(int64_t today_days, int64_t weeks) {
  return FormatDayText(MondayOnOrBefore(today_days) - 7 * (weeks - 1));
}

SummaryHandler::SummaryHandler(std::shared_ptr<SQLiteDB> db, std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

Response SummaryHandler::Weekly(RouteContext& c) {
  const std::optional<int64_t> weeks = ParseSummaryWeeks(c.Query("weeks"));
  if (!weeks) {
    return JsonError(400,
                     fmt::format("weeks must be a whole number from 1 to {}", kMaxSummaryWeeks));
  }
  const CivilTime today = Timestamp::Local(clock_->Now()).Wall();
  const int64_t today_days = DaysFromCivil(today.year, today.month, today.day);
  const std::string first_day = FirstSummaryDay(today_days, *weeks);
  // The window ends with the current week: start times in the future (a device clock gone
  // wrong) stay out of it.
  const std::string last_week = FirstSummaryDay(today_days, 1);
  const std::string key = first_day + " " + last_week;
  // The generation is read before the store, so a body kept under it was read after it.
  Result<uint64_t> generation = db_->Generation();
  if (generation.ok()) {
    if (auto kept = answers_.Get(key, *generation)) return JsonBody(c, *kept);
  }
  Result<std::vector<WeeklyTotal>> totals = db_->GetWeeklySummary(first_day);
  if (!totals.ok()) return BareResponse(500);
  JsonWriter w;
  w.Reserve(totals->size() * 96 + 2);
  w.BeginArray();
  for (const WeeklyTotal& t : *totals) {
    // Both are YYYY-MM-DD texts, so comparing them as strings compares the dates.
    if (t.week > last_week) continue;
    w.BeginObject();
    w.Key("week");
    w.String(t.week);
    w.Key("activity_type");
    w.String(t.ActivityType);
    w.Key("count");
    w.Int(t.count);
    w.Key("duration");
    w.Int(t.Duration);
    w.Key("distance");
    w.Double(t.Distance);
    w.EndObject();
  }
  w.EndArray();
  Result<std::string> body = std::move(w).Finish();
  // The kept text is a copy, because body itself is moved into the answer below.
  if (body.ok() && generation.ok())
    answers_.Put(key, *generation, std::make_shared<const std::string>(*body));
  return JsonBody(c, std::move(body));
}

}  // namespace trevolo
