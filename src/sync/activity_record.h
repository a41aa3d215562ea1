// The activities row a new activity gets from its FIT file's figures: the same for an
// activity downloaded by a sync and for one imported from a file.
#pragma once

#include <cstdint>
#include <string>

#include "fit/activity_metrics.h"
#include "store/activity.h"
#include "util/timestamp.h"

namespace trevolo {

// The row for activity_id, its start time and type and its file at path (FileType "fit",
// Downloaded true, FileSize and the position 0), with the figures of metrics: the duration in
// whole seconds (the fraction dropped), the power as a double, the rest as they are.
Activity NewActivityRecord(int64_t activity_id, const Timestamp& start, std::string type,
                           const ActivityMetrics& metrics, std::string path);

}  // namespace trevolo
