// What /proc tells about this process, for GET /metrics.
//
// Safe from any thread; each call reads /proc afresh.
#pragma once

#include <cstdint>
#include <optional>

namespace trevolo {

// The resident set size in bytes (/proc/self/statm), or nullopt when it cannot be read.
std::optional<int64_t> ResidentMemoryBytes();

// When the process started, in seconds since the Unix epoch (/proc/self/stat start time after
// boot plus /proc/stat btime), or nullopt when it cannot be read.
std::optional<double> ProcessStartTimeSeconds();

}  // namespace trevolo
