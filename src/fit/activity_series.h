// ActivitySeries: the time series of an activity file's record messages, in the units people
// read (degrees, metres, bpm, m/s, watts), evenly thinned to a bounded number of points.
//
// Stateless; ReadSeries may run on any thread at the same time as any other call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/result.h"

namespace trevolo {

// One column of the series: a value per point, nullopt where that record lacks the field.
using SeriesColumn = std::vector<std::optional<double>>;

struct ActivitySeries {
  // Every column has one entry per point. `present` is false for a field that no record of
  // the file carries; such a column holds only nullopt.
  struct Column {
    SeriesColumn values;
    bool present = false;
  };
  Column t;           // seconds from the first record's timestamp
  Column lat;         // degrees
  Column lon;         // degrees
  Column altitude;    // metres (enhanced_altitude when present, else altitude)
  Column heart_rate;  // bpm
  Column speed;       // m/s (enhanced_speed when present, else speed)
  Column power;       // W

  size_t size() const { return t.values.size(); }
};

// The default bound on the number of points.
inline constexpr size_t kMaxSeriesPoints = 2000;

// Decodes `data`, a complete FIT file, and gives its record messages in file order; when
// there are more than max_points records, max_points of them evenly spaced, the first and
// the last always among them. REQUIRES: max_points >= 2. Memory: the result and no more,
// whatever the number of records (the file is read twice instead of kept decoded).
// Errors: "failed to decode FIT file: %w" around the decoder's refusal (kind kDecode).
Result<ActivitySeries> ReadSeries(std::span<const uint8_t> data,
                                  size_t max_points = kMaxSeriesPoints);

}  // namespace trevolo
