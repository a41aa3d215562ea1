// The FIT decoder: checks a complete FIT file held in memory from its header to its file CRC
// and hands on the file type and the session messages.
//
// The file is read in one forward pass over the caller's bytes (nothing is copied). Each
// definition message is resolved against the profile once; a data message then costs a bounds
// check, and for file_id and session messages the reading of the few fields kept.
//
// Stateless; Decode may run on any thread at the same time as any other call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "util/result.h"

namespace trevolo::fit {

// The kept fields of one session message (global 18) as stored, zero-extended; a field that
// the message does not carry holds its base type's invalid value.
struct SessionMessage {
  uint32_t start_time = 0xFFFFFFFF;        // field 2, seconds since 1989-12-31 00:00:00 UTC
  uint32_t total_timer_time = 0xFFFFFFFF;  // field 8, milliseconds
  uint32_t total_distance = 0xFFFFFFFF;    // field 9, centimetres
  uint16_t total_calories = 0xFFFF;        // field 11, kcal
  uint8_t avg_heart_rate = 0xFF;           // field 16, bpm
  uint8_t max_heart_rate = 0xFF;           // field 17, bpm
  uint16_t avg_power = 0xFFFF;             // field 20, W
  uint16_t total_ascent = 0xFFFF;          // field 22, m
  uint16_t total_descent = 0xFFFF;         // field 23, m
  uint8_t sport = 0xFF;                    // field 5, the profile's sport enum (1 running)
  uint8_t sub_sport = 0xFF;                // field 6, the profile's sub_sport enum
};

// The identifying fields of the file_id message (global 0) as stored.
struct FileIdMessage {
  uint16_t manufacturer = 0xFFFF;      // field 1
  uint16_t product = 0xFFFF;           // field 2
  uint32_t serial_number = 0;          // field 3, uint32z: 0 when missing
  uint32_t time_created = 0xFFFFFFFF;  // field 4, FIT seconds
};

// The first activity message (global 34): when it was written, in UTC and in the device's
// local time, both in FIT seconds.
struct ActivityMessage {
  uint32_t timestamp = 0xFFFFFFFF;        // field 253
  uint32_t local_timestamp = 0xFFFFFFFF;  // field 5
};

// The kept fields of one record message (global 20) as stored; a field that the message does
// not carry holds its base type's invalid value.
struct RecordMessage {
  uint32_t timestamp = 0xFFFFFFFF;          // field 253 or the compressed header's, FIT seconds
  int32_t position_lat = 0x7FFFFFFF;        // field 0, semicircles
  int32_t position_long = 0x7FFFFFFF;       // field 1, semicircles
  uint16_t altitude = 0xFFFF;               // field 2, (m + 500) * 5
  uint8_t heart_rate = 0xFF;                // field 3, bpm
  uint16_t speed = 0xFFFF;                  // field 6, mm/s
  uint16_t power = 0xFFFF;                  // field 7, W
  uint32_t enhanced_speed = 0xFFFFFFFF;     // field 73, mm/s
  uint32_t enhanced_altitude = 0xFFFFFFFF;  // field 78, (m + 500) * 5
  uint8_t cadence = 0xFF;                   // field 4, rpm (steps per minute per foot)
  uint32_t distance = 0xFFFFFFFF;           // field 5, centimetres from the start
};

// The kept fields of one lap message (global 19) as stored; a field that the message does not
// carry holds its base type's invalid value.
struct LapMessage {
  uint32_t start_time = 0xFFFFFFFF;          // field 2, FIT seconds
  uint32_t total_timer_time = 0xFFFFFFFF;    // field 8, milliseconds
  uint32_t total_distance = 0xFFFFFFFF;      // field 9, centimetres
  uint16_t total_calories = 0xFFFF;          // field 11, kcal
  uint16_t avg_speed = 0xFFFF;               // field 13, mm/s
  uint16_t max_speed = 0xFFFF;               // field 14, mm/s
  uint8_t avg_heart_rate = 0xFF;             // field 15, bpm
  uint8_t max_heart_rate = 0xFF;             // field 16, bpm
  uint8_t avg_cadence = 0xFF;                // field 17, rpm
  uint16_t avg_power = 0xFFFF;               // field 19, W
  uint16_t total_ascent = 0xFFFF;            // field 21, m
  uint16_t num_lengths = 0xFFFF;             // field 32, pool lengths
  uint8_t swim_stroke = 0xFF;                // field 38, the profile's swim_stroke enum
  uint16_t num_active_lengths = 0xFFFF;      // field 40, pool lengths swum
  uint32_t enhanced_avg_speed = 0xFFFFFFFF;  // field 110, mm/s
  uint32_t enhanced_max_speed = 0xFFFFFFFF;  // field 111, mm/s
};

struct FitFile {
  uint8_t file_type = 0xFF;                 // file_id.type: one of the types the decoder knows
  FileIdMessage file_id;                    // the first file_id message's other fields
  std::optional<ActivityMessage> activity;  // the first activity message, if any
  std::vector<SessionMessage> sessions;     // in file order
  std::vector<RecordMessage> records;       // in file order; filled only on request
  std::vector<LapMessage> laps;             // in file order; filled only on request
};

// Lap messages handed on at most: a lap message may be a single byte, and each one becomes
// a lap of the answer, hundreds of times larger. A file with more fails with
// "not supported: more than 100000 lap messages" when laps are asked for.
inline constexpr size_t kMaxLaps = 100000;

struct DecodeOptions {
  // Also hand on the record messages. Without it the decoder does no work for them beyond
  // the checks every message gets.
  bool records = false;
  // Also hand on the lap messages, likewise.
  bool laps = false;
  // With `records`: each record message is handed to this, in file order, as it is read,
  // instead of being kept in FitFile::records (which then stays empty), so that a pass over a
  // file of any length keeps no more than the caller does. Records of a file that turns out
  // to be defective further on have been handed on all the same.
  std::function<void(const RecordMessage&)> on_record = nullptr;
};

// The FIT file types the decoder accepts.
inline constexpr uint8_t kFileTypeActivity = 4;
bool IsKnownFileType(uint8_t type);

// Decodes `data`, a complete FIT file; bytes after the file CRC are not read.
// Errors (kind kDecode), by defect:
//   header              "error decoding header: " + reason (see header.h)
//   first two records   "error parsing file id message: " + reason
//   file type           "invalid format: unknown file type: <Name or FileType(N)>",
//                       "not supported: manufacturer specific file types",
//                       "invalid format: file type was set invalid"
//   records             "parsing definition message: ", "parsing data message: ",
//                       "parsing compressed timestamp message: ",
//                       "error parsing record header: " + reason; a record that runs past the
//                       data size gives "invalid format: fit file requested data beyond data
//                       size listed in header" as its reason, input ending early "unexpected EOF"
//   file CRC            "error parsing file CRC: unexpected EOF",
//                       "integrity error: file checksum failed"
// The checks and errors are the same whatever `options` asks for.
Result<FitFile> Decode(std::span<const uint8_t> data, DecodeOptions options = {});

// The file type and file_id of a FIT file from its first bytes `head` (any part of the file
// from its start): Decode's checks of the header, the first two records and the file type,
// nothing after them. Where it succeeds, Decode of the whole file gives the same file_type and
// file_id (or fails further on); it fails as Decode would there, or with "unexpected EOF" when
// head ends before the file_id message does. Sessions and activity stay empty.
Result<FitFile> DecodeHead(std::span<const uint8_t> head);

}  // namespace trevolo::fit
