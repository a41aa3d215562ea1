// The JSON values of the service's forms (util/json_writer.h) written straight into a caller's
// buffer, for a writer of records whose shape is fixed (the store's records in
// http/json_writer.cpp): it makes room for a whole record at once (JsonWriter::BeginRoom), so
// that each value costs no check of its own. Everyone else writes through JsonWriter.
//
// Each Put function writes at p and returns the end of what it wrote; the caller has made room
// for at most what the constants below say. Pure functions; safe from any thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/result.h"
#include "util/timestamp.h"

namespace trevolo::json {

// Room a value needs at most: "-9223372036854775808"; "-0.0000012345678901234567" or
// "-1.2345678901234567e-308"; "\"YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+HH:MM\""; and "\u00XX" for
// one byte of a text.
inline constexpr size_t kMaxIntLength = 20;
inline constexpr size_t kMaxDoubleLength = 32;
inline constexpr size_t kMaxTimeLength = 40;
inline constexpr size_t kMaxEscapePerByte = 6;

inline char* PutText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

inline char* PutInt(char* p, int64_t value) {
  return std::to_chars(p, p + kMaxIntLength, value).ptr;
}

// The room a text of length bytes needs at most: quotes, and each byte escaped.
constexpr size_t StringRoom(size_t length) { return 2 + kMaxEscapePerByte * length; }

// REQUIRES: room for StringRoom(text.size()) bytes at p.
char* PutString(char* p, std::string_view text);

// REQUIRES: value is finite (DoubleError tells why another cannot be written).
char* PutDouble(char* p, double value);
Status DoubleError(double value);

// The zone offset of time in whole minutes, or why time cannot be written; wall is
// time.Wall().
Result<int32_t> CheckTime(const Timestamp& time, const CivilTime& wall);
// REQUIRES: CheckTime(time, wall) gave offset_minutes; room for kMaxTimeLength bytes at p.
char* PutTime(char* p, const Timestamp& time, const CivilTime& wall, int32_t offset_minutes);

}  // namespace trevolo::json
