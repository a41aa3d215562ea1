/*
 * Decodes a FIT file and reduces it to the figures of its first session. ParseData runs the
 * decoder with default options, so no record or lap messages are kept, and passes the result to
 * MetricsOf, which refuses a file of another type or without sessions before it copies any field.
 */
#include "fit/parser.h"

#include "fit/decoder.h"
#include "fit/profile.h"

namespace trevolo {

namespace {

// 1989-12-31 00:00:00 UTC, the zero of FIT date_time values, in Unix seconds.
constexpr int64_t kFitEpochUnixSeconds = 631065600;
constexpr uint32_t kInvalidDateTime = 0xFFFFFFFF;

}  // namespace

Result<ActivityMetrics> Parser::ParseData(std::span<const uint8_t> data) const {
  Result<fit::FitFile> file = fit::Decode(data);
  if (!file.ok()) return Error::Wrap("failed to decode FIT file", file.error(), ErrorKind::kDecode);
  return MetricsOf(*file);
}

Result<ActivityMetrics> MetricsOf(const fit::FitFile& decoded) {
  const fit::FitFile* file = &decoded;
  if (file->file_type != fit::kFileTypeActivity) {
    Error wrong_type("fit file type is " + fit::FileTypeDisplayName(file->file_type) + ", not " +
                     fit::FileTypeDisplayName(fit::kFileTypeActivity));
    return Error::Wrap("failed to get activity from FIT", wrong_type);
  }
  if (file->sessions.empty()) return Error("no sessions found in FIT file");

  const fit::SessionMessage& session = file->sessions.front();
  ActivityMetrics metrics;
  metrics.StartTime = Timestamp{kFitEpochUnixSeconds, 0, 0};
  // Without a start time the result stays at the FIT epoch; a stored 86400 gives 1990-01-01
  // 00:00:00 UTC.
  if (session.start_time != kInvalidDateTime) metrics.StartTime.unix_seconds += session.start_time;
  metrics.Duration = std::chrono::milliseconds(session.total_timer_time);
  // Only the number's type changes; it stays in centimetres.
  metrics.Distance = static_cast<double>(session.total_distance);
  metrics.MaxHeartRate = session.max_heart_rate;
  metrics.AvgHeartRate = session.avg_heart_rate;
  metrics.AvgPower = session.avg_power;
  metrics.Calories = session.total_calories;
  metrics.ElevationGain = session.total_ascent;
  metrics.ElevationLoss = session.total_descent;
  return metrics;
}

}  // namespace trevolo
