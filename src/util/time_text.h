// The texts of points in time and of days that the service writes and reads, each form written
// (and, where it is read back, read) here alone:
//
//   "YYYY/MM/DD HH:MM:SS"    local time: the prefix of the log lines (FormatLogTime)
//   "YYYY/MM/DD - HH:MM:SS"  local time: the router's lines, access log and crash reports
//                            (AppendRouterTime)
//   "YYYY-MM-DD HH:MM:SS"    the database's times, as SQLite's CURRENT_TIMESTAMP writes them
//                            (FormatTimestampText, ParseTimestampText)
//   "YYYY-MM-DD"             a day, as the database's times begin (FormatDayText, ParseDayText)
//   "YYYY-MM-DDTHH:MM:SSZ"   UTC, the fraction dropped: the API's times where a status text names
//                            one, the points of a GPX track (FormatUtcTime, AppendUtcTime)
//
// Every field is zero-padded to its width, on a 24-hour clock. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/timestamp.h"

namespace trevolo {

// "YYYY/MM/DD HH:MM:SS" of tp in local time.
std::string FormatLogTime(std::chrono::system_clock::time_point tp);

// Appends "YYYY/MM/DD - HH:MM:SS" of the wall-clock reading t.
void AppendRouterTime(std::string& out, const CivilTime& t);

// "YYYY-MM-DDTHH:MM:SSZ" of tp in UTC, the fraction dropped.
std::string FormatUtcTime(std::chrono::system_clock::time_point tp);
// Appends the same form of the wall-clock reading t of a UTC time.
void AppendUtcTime(std::string& out, const CivilTime& t);

// "YYYY-MM-DD HH:MM:SS": the wall-clock reading of t in its own zone; the fraction of a second
// is dropped.
std::string FormatTimestampText(const Timestamp& t);

// Parses the exact 19-character form as a UTC instant. Anything else (a date alone, a fraction,
// a zone, a day that is not in the calendar) fails with kind kDecode.
Result<Timestamp> ParseTimestampText(std::string_view text);

// "YYYY-MM-DD" of the day `days` days after 1970-01-01.
std::string FormatDayText(int64_t days);

// The days since 1970-01-01 of the exact 10-character form; nullopt for any other text or a day
// that is not in the calendar.
std::optional<int64_t> ParseDayText(std::string_view text);

}  // namespace trevolo
