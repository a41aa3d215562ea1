#include "fit/activity_series.h"

#include <cmath>

#include "fit/decoder.h"

namespace trevolo {

namespace {

constexpr double kDegreesPerSemicircle = 180.0 / 2147483648.0;

// v rounded to `scale` steps per unit, so that the JSON text stays short (1e7: about 1 cm of
// latitude; 10: a decimetre).
double Round(double v, double scale) { return std::round(v * scale) / scale; }

void Put(ActivitySeries::Column& column, std::optional<double> value) {
  if (value) column.present = true;
  column.values.push_back(value);
}

std::optional<double> Degrees(int32_t semicircles) {
  if (semicircles == 0x7FFFFFFF) return std::nullopt;
  return Round(semicircles * kDegreesPerSemicircle, 1e7);
}

// Altitude and speed: the 32-bit "enhanced" field when the record has it, else the 16-bit
// one; both with the profile's scale (and offset for altitude).
std::optional<double> Altitude(const fit::RecordMessage& r) {
  if (r.enhanced_altitude != 0xFFFFFFFF) return Round(r.enhanced_altitude / 5.0 - 500.0, 10);
  if (r.altitude != 0xFFFF) return Round(r.altitude / 5.0 - 500.0, 10);
  return std::nullopt;
}

std::optional<double> Speed(const fit::RecordMessage& r) {
  if (r.enhanced_speed != 0xFFFFFFFF) return r.enhanced_speed / 1000.0;
  if (r.speed != 0xFFFF) return r.speed / 1000.0;
  return std::nullopt;
}

}  // namespace

Result<ActivitySeries> ReadSeries(std::span<const uint8_t> data, size_t max_points) {
  // Two passes over the bytes, neither keeping the records: the first checks the file, counts
  // its records and finds the first timestamp, the second keeps the evenly spaced ones. What
  // a request holds is then bounded by max_points, whatever the file's length.
  size_t n = 0;
  std::optional<uint32_t> start;
  Result<fit::FitFile> checked = fit::Decode(
      data, fit::DecodeOptions{.records = true, .on_record = [&](const fit::RecordMessage& r) {
                                 ++n;
                                 if (!start && r.timestamp != 0xFFFFFFFF) {
                                   start = r.timestamp;
                                 }
                               }});
  if (!checked.ok()) {
    return Error::Wrap("failed to decode FIT file", checked.error(), ErrorKind::kDecode);
  }

  const size_t points = n <= max_points ? n : max_points;
  ActivitySeries series;
  for (ActivitySeries::Column* c : {&series.t, &series.lat, &series.lon, &series.altitude,
                                    &series.heart_rate, &series.speed, &series.power}) {
    c->values.reserve(points);
  }
  // Evenly spaced indices from the first record to the last.
  auto index_of = [&](size_t i) { return points == n ? i : i * (n - 1) / (points - 1); };
  size_t seen = 0;  // records read so far in the second pass
  size_t next = 0;  // the next point to fill
  auto keep = [&](const fit::RecordMessage& r) {
    const size_t index = seen++;
    if (next >= points || index != index_of(next)) return;
    ++next;
    std::optional<double> t;
    if (r.timestamp != 0xFFFFFFFF && start) {
      t = static_cast<double>(static_cast<int64_t>(r.timestamp) - static_cast<int64_t>(*start));
    }
    Put(series.t, t);
    Put(series.lat, Degrees(r.position_lat));
    Put(series.lon, Degrees(r.position_long));
    Put(series.altitude, Altitude(r));
    Put(series.heart_rate,
        r.heart_rate != 0xFF ? std::optional<double>(r.heart_rate) : std::nullopt);
    Put(series.speed, Speed(r));
    Put(series.power, r.power != 0xFFFF ? std::optional<double>(r.power) : std::nullopt);
  };
  Result<fit::FitFile> picked =
      fit::Decode(data, fit::DecodeOptions{.records = true, .on_record = keep});
  // The bytes changed under the caller between the passes (or the decoder is not the same
  // twice): nothing half-read is given out.
  if (!picked.ok()) {
    return Error::Wrap("failed to decode FIT file", picked.error(), ErrorKind::kDecode);
  }
  if (next != points) {
    return Error("failed to decode FIT file: the records changed while they were read",
                 ErrorKind::kDecode);
  }
  return series;
}

}  // namespace trevolo
