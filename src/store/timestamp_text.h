// The text form of points in time in the database: "YYYY-MM-DD HH:MM:SS" (19 characters,
// 24-hour clock, no fraction, no zone), the form SQLite's CURRENT_TIMESTAMP writes.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"
#include "util/timestamp.h"

namespace trevolo {

// The wall-clock reading of t in its own zone; the fraction of a second is dropped.
std::string FormatTimestampText(const Timestamp& t);

// Parses the exact 19-character form as a UTC instant. Anything else (a date alone, a fraction,
// a zone, a day that is not in the calendar) fails with kind kDecode.
Result<Timestamp> ParseTimestampText(std::string_view text);

}  // namespace trevolo
