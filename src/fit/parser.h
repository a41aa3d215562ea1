// Parser: turns a complete FIT activity file held in memory into ActivityMetrics.
//
// Stateless; ParseData may run on any thread at the same time as any other call.
// Errors: "failed to decode FIT file: %w" around the decoder's refusal (kind kDecode),
// "failed to get activity from FIT: %w" around "fit file type is %v, not Activity",
// "no sessions found in FIT file".
#pragma once

#include <cstdint>
#include <span>

#include "fit/activity_metrics.h"
#include "util/result.h"

namespace trevolo {

class Parser {
 public:
  Result<ActivityMetrics> ParseData(std::span<const uint8_t> data) const;
};

}  // namespace trevolo
