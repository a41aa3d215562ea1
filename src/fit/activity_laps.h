// ActivityLaps: the lap messages of an activity file in the units people read (seconds,
// metres, m/s, bpm, watts), with nullopt where the file holds no valid value.
//
// Stateless; ReadLaps may run on any thread at the same time as any other call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace trevolo {

struct ActivityLap {
  int64_t lap = 0;                         // 1 for the first lap of the file
  std::optional<int64_t> start_unix;       // start_time, seconds since 1970 (UTC)
  std::optional<double> duration;          // timer time, s
  std::optional<double> distance;          // m
  std::optional<double> avg_speed;         // m/s (enhanced field when present)
  std::optional<double> max_speed;         // m/s
  std::optional<int64_t> avg_heart_rate;   // bpm
  std::optional<int64_t> max_heart_rate;   // bpm
  std::optional<int64_t> avg_power;        // W
  std::optional<int64_t> avg_cadence;      // rpm
  std::optional<int64_t> ascent;           // m
  std::optional<int64_t> calories;         // kcal
  std::optional<int64_t> lengths;          // pool lengths swum (active, else all)
  std::optional<std::string_view> stroke;  // "freestyle", "backstroke", ...
};

struct ActivityLaps {
  std::vector<ActivityLap> laps;  // in file order
  // Whether any lap carries a length count or a stroke: a pool swim.
  bool has_lengths = false;
};

// The profile's name of a swim_stroke value ("freestyle", "im", ...), or nullopt.
std::optional<std::string_view> SwimStrokeName(uint8_t stroke);

// Seconds between the FIT epoch (1989-12-31 00:00:00 UTC) and the Unix epoch.
inline constexpr int64_t kFitEpochUnixSeconds = 631065600;

// Decodes `data`, a complete FIT file, and gives its lap messages.
// Errors: "failed to decode FIT file: %w" around the decoder's refusal (kind kDecode).
Result<ActivityLaps> ReadLaps(std::span<const uint8_t> data);

}  // namespace trevolo
