// Reading of the listing's local start time ("startTimeLocal").
#pragma once

#include <optional>
#include <string_view>

#include "util/timestamp.h"

namespace trevolo {

// Reads text of the form "YYYY-MM-DD HH:MM:SS" (24-hour clock, every field zero-padded to its
// width), optionally followed directly by a fractional second (a point or a comma and one or
// more digits), and returns that date and time as they stand, labelled UTC (no zone
// conversion). Returns nothing when the text has another form, names no real date or time
// (2024-02-30, 24:00:00, 12:60:00, 23:59:60) or has anything left over.
std::optional<Timestamp> ParseStartTimeLocal(std::string_view text);

}  // namespace trevolo
