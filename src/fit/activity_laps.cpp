/*
 * Turns the decoder's raw lap fields into units people read. ReadLaps decodes the bytes with laps
 * switched on, then passes each field together with its invalid value through Whole, Scaled or
 * Speed, so a missing value becomes nullopt before it is widened or divided.
 */
#include "fit/activity_laps.h"

#include "fit/decoder.h"

namespace trevolo {

namespace {

template <typename T>
std::optional<int64_t> Whole(T v, T invalid) {
  if (v == invalid) return std::nullopt;
  return static_cast<int64_t>(v);
}

// A scaled value of the profile (stored integer / scale).
template <typename T>
std::optional<double> Scaled(T v, T invalid, double scale) {
  if (v == invalid) return std::nullopt;
  return static_cast<double>(v) / scale;
}

// The enhanced field wins whenever it is valid; 2500 in either field gives 2.5.
std::optional<double> Speed(uint32_t enhanced, uint16_t plain) {
  if (enhanced != 0xFFFFFFFF) return enhanced / 1000.0;
  return Scaled<uint16_t>(plain, 0xFFFF, 1000.0);
}

}  // namespace

std::optional<std::string_view> SwimStrokeName(uint8_t stroke) {
  static constexpr std::string_view kNames[] = {
      "freestyle", "backstroke", "breaststroke", "butterfly", "drill", "mixed", "im"};
  // The stroke number is the index, so the order of kNames must not change; 7 and above give
  // nullopt.
  if (stroke < std::size(kNames)) return kNames[stroke];
  return std::nullopt;
}

Result<ActivityLaps> ReadLaps(std::span<const uint8_t> data) {
  Result<fit::FitFile> file = fit::Decode(data, fit::DecodeOptions{.laps = true});
  if (!file.ok()) return Error::Wrap("failed to decode FIT file", file.error(), ErrorKind::kDecode);
  ActivityLaps out;
  out.laps.reserve(file->laps.size());
  for (const fit::LapMessage& m : file->laps) {
    ActivityLap& lap = out.laps.emplace_back();
    // Read after emplace_back, so the first lap is 1.
    lap.lap = static_cast<int64_t>(out.laps.size());
    if (m.start_time != 0xFFFFFFFF) lap.start_unix = kFitEpochUnixSeconds + m.start_time;
    lap.duration = Scaled<uint32_t>(m.total_timer_time, 0xFFFFFFFF, 1000.0);
    lap.distance = Scaled<uint32_t>(m.total_distance, 0xFFFFFFFF, 100.0);
    lap.avg_speed = Speed(m.enhanced_avg_speed, m.avg_speed);
    lap.max_speed = Speed(m.enhanced_max_speed, m.max_speed);
    lap.avg_heart_rate = Whole<uint8_t>(m.avg_heart_rate, 0xFF);
    lap.max_heart_rate = Whole<uint8_t>(m.max_heart_rate, 0xFF);
    lap.avg_power = Whole<uint16_t>(m.avg_power, 0xFFFF);
    lap.avg_cadence = Whole<uint8_t>(m.avg_cadence, 0xFF);
    lap.ascent = Whole<uint16_t>(m.total_ascent, 0xFFFF);
    lap.calories = Whole<uint16_t>(m.total_calories, 0xFFFF);
    // An active count of 0 is valid and hides num_lengths.
    lap.lengths = m.num_active_lengths != 0xFFFF ? Whole<uint16_t>(m.num_active_lengths, 0xFFFF)
                                                 : Whole<uint16_t>(m.num_lengths, 0xFFFF);
    lap.stroke = SwimStrokeName(m.swim_stroke);
    // Tests presence, not value: a count of 0 also sets the flag.
    if (lap.lengths || lap.stroke) out.has_lengths = true;
  }
  return out;
}

}  // namespace trevolo
