// The best efforts of one activity file, measured over its record messages (not its laps):
//   runs   the fastest time over 1 km, 5 km, 10 km, the half marathon and the marathon: a
//          window sliding over the recorded distance, its start placed between two records by
//          linear interpolation, so that a steady pace gives the distance's exact time;
//   rides  the best average power over 5 s, 1 min, 5 min, 20 min and 60 min: each record's
//          power holds until the next record (at most kPowerHoldSeconds; longer gaps count as
//          0 W), and a window of whole seconds slides over that.
// An effort is there only when the activity is long enough for it and the records carry what
// it needs (distance and time, or power and time).
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fit/decoder.h"
#include "store/best_effort.h"
#include "util/result.h"

namespace trevolo {

enum class EffortSport : uint8_t { kNone, kRun, kRide };

// A power reading stands for at most this long when the next record comes later.
inline constexpr int64_t kPowerHoldSeconds = 10;

// The records the service keeps, in the order /records gives them.
const std::vector<EffortKey>& RecordKeys();

// The sport an activity's efforts are measured for: from its type's key ("running",
// "trail_running", "road_biking", "indoor_cycling", ...) and, when that tells nothing, the
// file's first session's sport (1 running, 2 cycling).
EffortSport SportOf(std::string_view activity_type, uint8_t session_sport);

// The efforts of a decoded file (decoded with records), for `activity_id`.
std::vector<BestEffort> FindBestEfforts(const fit::FitFile& file, EffortSport sport,
                                        int64_t activity_id);

// Decodes `data` (a complete FIT file) and finds its efforts.
// Errors: "failed to decode FIT file: %w" (kind kDecode).
Result<std::vector<BestEffort>> FindBestEfforts(std::span<const uint8_t> data,
                                                std::string_view activity_type,
                                                int64_t activity_id);

}  // namespace trevolo
