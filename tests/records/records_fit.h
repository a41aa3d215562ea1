// Activity files for the records tests: 1 Hz records of known pace or power.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/fit_writer.h"

namespace trevolo::testing {

inline constexpr uint32_t kRecordsStart = 1000000000;  // FIT seconds: 2021-09-08 01:46:40 UTC

// A run of 1 Hz records: for each (metres, m/s) split, records at that speed until the split's
// distance is covered (the speed must divide it into whole seconds for the distance to land on
// the split's end); distance in centimetres as the FIT record carries it. `sport` goes into the
// session.
inline std::string RunFile(const std::vector<std::pair<double, double>>& splits,
                           uint8_t sport = 1) {
  using namespace fit_base;
  FitWriter w;
  w.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}});
  w.Data(0, {4, 1});
  w.Define(1, 20, {{253, 4, kUint32}, {5, 4, kUint32}});
  uint32_t t = kRecordsStart;
  double cm = 0;
  w.Data(1, {t, uint32_t{0}});
  for (const auto& [metres, speed] : splits) {
    const double end = cm + metres * 100;
    while (cm + 0.5 < end) {
      cm += speed * 100;
      ++t;
      w.Data(1, {t, static_cast<uint32_t>(cm + 0.5)});
    }
  }
  w.Define(2, 18, {{253, 4, kUint32}, {5, 1, kEnum}});
  w.Data(2, {t, sport});
  return w.Finish();
}

// A ride: records at the given seconds from the start with their power.
inline std::string RideFile(const std::vector<std::pair<uint32_t, uint16_t>>& points,
                            uint8_t sport = 2) {
  using namespace fit_base;
  FitWriter w;
  w.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}});
  w.Data(0, {4, 1});
  w.Define(1, 20, {{253, 4, kUint32}, {7, 2, kUint16}});
  for (const auto& [s, watts] : points) w.Data(1, {kRecordsStart + s, watts});
  w.Define(2, 18, {{253, 4, kUint32}, {5, 1, kEnum}});
  w.Data(2, {kRecordsStart, sport});
  return w.Finish();
}

// Power held for `seconds` 1 Hz records each, one block after the other.
inline std::vector<std::pair<uint32_t, uint16_t>> PowerBlocks(
    const std::vector<std::pair<uint32_t, uint16_t>>& blocks) {
  std::vector<std::pair<uint32_t, uint16_t>> points;
  uint32_t s = 0;
  for (const auto& [seconds, watts] : blocks) {
    for (uint32_t i = 0; i < seconds; ++i) points.emplace_back(s++, watts);
  }
  return points;
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace trevolo::testing
