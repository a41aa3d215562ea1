#include "records/effort_finder.h"

#include <algorithm>
#include <cmath>

#include "fit/activity_laps.h"

namespace trevolo {

namespace {

constexpr uint32_t kInvalid32 = 0xFFFFFFFF;
// A ride's seconds beyond this are not looked at (a file whose clock jumps by years must not
// make a window over every second in between); gaps are shortened first, see RidePower.
constexpr size_t kMaxRideSeconds = size_t{14} * 24 * 3600;

const double kRunDistances[] = {1000, 5000, 10000, 21097.5, 42195};
const double kRideSeconds[] = {5, 60, 300, 1200, 3600};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void RunEfforts(const std::vector<fit::RecordMessage>& records, int64_t activity_id,
                std::vector<BestEffort>* out) {
  // Points of time and distance, the distance never going back.
  std::vector<double> t, d;
  t.reserve(records.size());
  d.reserve(records.size());
  for (const fit::RecordMessage& r : records) {
    if (r.timestamp == kInvalid32 || r.distance == kInvalid32) continue;
    const double time = r.timestamp;
    const double dist = r.distance / 100.0;
    if (!t.empty() && (time < t.back() || dist < d.back())) continue;
    t.push_back(time);
    d.push_back(dist);
  }
  for (const double span : kRunDistances) {
    double best = INFINITY;
    double best_start = 0;
    size_t i = 0;
    for (size_t j = 1; j < t.size(); ++j) {
      if (d[j] - d[0] < span) continue;
      // The last start point at or before d[j] - span.
      while (i + 1 < j && d[j] - d[i + 1] >= span) ++i;
      const double target = d[j] - span;
      double start = t[i];
      if (d[i + 1] > d[i] && target > d[i]) {
        start += (t[i + 1] - t[i]) * (target - d[i]) / (d[i + 1] - d[i]);
      }
      if (t[j] - start < best) {
        best = t[j] - start;
        best_start = start;
      }
    }
    if (std::isfinite(best)) {
      out->push_back(BestEffort{"run", span, std::round(best * 10) / 10, activity_id,
                                kFitEpochUnixSeconds + static_cast<int64_t>(best_start)});
    }
  }
}

// The power of every second from the first record with power on; gaps longer than an hour
// (the longest window) are shortened to an hour of 0 W, which leaves every window's best the
// same.
std::vector<double> RidePower(const std::vector<fit::RecordMessage>& records, uint32_t* first) {
  std::vector<double> power;
  int64_t last_t = -1;
  double last_p = 0;
  const auto longest = static_cast<int64_t>(kRideSeconds[std::size(kRideSeconds) - 1]);
  for (const fit::RecordMessage& r : records) {
    if (r.timestamp == kInvalid32 || r.power == 0xFFFF) continue;
    if (last_t < 0) {
      *first = r.timestamp;
    } else {
      const int64_t gap = static_cast<int64_t>(r.timestamp) - last_t;
      if (gap <= 0) continue;  // not later than the record before
      const int64_t held = std::min(gap, kPowerHoldSeconds);
      power.insert(power.end(), static_cast<size_t>(held), last_p);
      power.insert(power.end(), static_cast<size_t>(std::min(gap - held, longest)), 0.0);
      if (power.size() > kMaxRideSeconds) break;
    }
    last_t = r.timestamp;
    last_p = r.power;
  }
  if (last_t >= 0) power.push_back(last_p);
  return power;
}

void RideEfforts(const std::vector<fit::RecordMessage>& records, int64_t activity_id,
                 std::vector<BestEffort>* out) {
  uint32_t first = 0;
  const std::vector<double> power = RidePower(records, &first);
  std::vector<double> sum(power.size() + 1, 0.0);
  for (size_t k = 0; k < power.size(); ++k) sum[k + 1] = sum[k] + power[k];
  for (const double span : kRideSeconds) {
    const auto w = static_cast<size_t>(span);
    if (power.size() < w) continue;
    double best = -1;
    size_t best_at = 0;
    for (size_t k = 0; k + w <= power.size(); ++k) {
      const double total = sum[k + w] - sum[k];
      if (total > best) {
        best = total;
        best_at = k;
      }
    }
    // best_at counts seconds of the shortened timeline; the start is noted as its offset from
    // the first record, which is exact unless a gap of more than an hour came before it.
    out->push_back(BestEffort{"ride", span, std::round(best / span * 10) / 10, activity_id,
                              kFitEpochUnixSeconds + first + static_cast<int64_t>(best_at)});
  }
}

}  // namespace

const std::vector<EffortKey>& RecordKeys() {
  static const std::vector<EffortKey> kKeys = [] {
    std::vector<EffortKey> k;
    for (const double d : kRunDistances) k.push_back(EffortKey{"run", d, true});
    for (const double s : kRideSeconds) k.push_back(EffortKey{"ride", s, false});
    return k;
  }();
  return kKeys;
}

EffortSport SportOf(std::string_view type, uint8_t session_sport) {
  if (Contains(type, "running") || type == "run" || Contains(type, "_run"))
    return EffortSport::kRun;
  if (Contains(type, "cycling") || Contains(type, "biking") || Contains(type, "ride")) {
    return EffortSport::kRide;
  }
  if (session_sport == 1) return EffortSport::kRun;
  if (session_sport == 2) return EffortSport::kRide;
  return EffortSport::kNone;
}

std::vector<BestEffort> FindBestEfforts(const fit::FitFile& file, EffortSport sport,
                                        int64_t activity_id) {
  std::vector<BestEffort> out;
  if (sport == EffortSport::kRun) RunEfforts(file.records, activity_id, &out);
  if (sport == EffortSport::kRide) RideEfforts(file.records, activity_id, &out);
  return out;
}

Result<std::vector<BestEffort>> FindBestEfforts(std::span<const uint8_t> data,
                                                std::string_view activity_type,
                                                int64_t activity_id) {
  Result<fit::FitFile> file = fit::Decode(data, fit::DecodeOptions{.records = true});
  if (!file.ok()) return Error::Wrap("failed to decode FIT file", file.error(), ErrorKind::kDecode);
  const uint8_t session_sport = file->sessions.empty() ? 0xFF : file->sessions.front().sport;
  return FindBestEfforts(*file, SportOf(activity_type, session_sport), activity_id);
}

}  // namespace trevolo
