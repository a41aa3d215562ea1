// Parser: turns a complete FIT activity file held in memory into ActivityMetrics.
//
// Stateless; ParseData may run on any thread at the same time as any other call.
// Errors: the decoder's refusal wrapped as "failed to decode FIT file: " + its text (kind
// kDecode); "failed to get activity from FIT: fit file type is Settings, not Activity" (with the
// file's own type); "no sessions found in FIT file".
#pragma once

#include <cstdint>
#include <span>

#include "fit/activity_metrics.h"
#include "fit/decoder.h"
#include "util/result.h"

namespace trevolo {

class Parser {
 public:
  Result<ActivityMetrics> ParseData(std::span<const uint8_t> data) const;
};

// The second half of ParseData, for a caller that has decoded the file itself: the figures of
// a decoded file's first session, or ParseData's errors for a file of another type or without
// a session.
Result<ActivityMetrics> MetricsOf(const fit::FitFile& file);

}  // namespace trevolo
