// FIT records: the record header byte, the bounded cursor that reads records, and the
// decoding of definition messages into the layout that data messages are then read with.
//
// Record header byte:
//   bit 7 set    compressed-timestamp data message: bits 5-6 local type (0-3), bits 0-4 the
//                time offset
//   bit 7 clear  normal header: bit 6 definition message, bit 5 developer fields follow the
//                field definitions (definitions only), bits 0-3 local type (0-15)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fit/fit_error.h"
#include "util/result.h"

namespace trevolo::fit {

inline constexpr uint8_t kCompressedTimestampHeader = 0x80;
inline constexpr uint8_t kDefinitionHeader = 0x40;
inline constexpr uint8_t kDeveloperDataFlag = 0x20;
inline constexpr uint8_t kLocalTypeMask = 0x0F;
inline constexpr int kLocalTypeCount = 16;

inline constexpr uint16_t kFileIdMessage = 0;
inline constexpr uint16_t kSessionMessage = 18;
inline constexpr uint16_t kLapMessage = 19;
inline constexpr uint16_t kRecordMessage = 20;
inline constexpr uint16_t kActivityMessage = 34;
inline constexpr uint8_t kTimestampField = 253;
inline constexpr uint16_t kInvalidGlobalMessage = 0xFFFF;

// Reads forward through the file with two limits: the end of the data records that the
// header announces (a hard bound: nothing past it belongs to a record) and the end of the
// bytes actually present.
struct Cursor {
  const uint8_t* data = nullptr;
  std::size_t pos = 0;
  std::size_t data_end = 0;  // header size + data size; may lie past file_end
  std::size_t file_end = 0;

  bool CanRead(std::size_t n) const { return n <= data_end - pos && n <= file_end - pos; }

  // Why n more bytes cannot be read: the data-size refusal when they would run past the
  // records' end, else "unexpected EOF". REQUIRES: !CanRead(n).
  Error ReadError(std::size_t n) const;
};

// The value of a data message field that the decoder hands on.
enum class FieldSlot : uint8_t {
  kFileType,        // file_id.type
  kStartTime,       // session.start_time
  kTotalTimerTime,  // session.total_timer_time
  kTotalDistance,   // session.total_distance
  kTotalCalories,   // session.total_calories
  kAvgHeartRate,    // session.avg_heart_rate
  kMaxHeartRate,    // session.max_heart_rate
  kAvgPower,        // session.avg_power
  kTotalAscent,     // session.total_ascent
  kTotalDescent,    // session.total_descent
  kManufacturer,    // file_id.manufacturer
  kProduct,         // file_id.product
  kSerialNumber,    // file_id.serial_number
  kTimeCreated,     // file_id.time_created
  kSport,           // session.sport
  kSubSport,        // session.sub_sport
  kLocalTimestamp,  // activity.local_timestamp (its timestamp is picked as kTimestamp)
  // Picked only when record messages are wanted (DefinitionPicks::kWithRecords):
  kTimestamp,         // field 253 of any message
  kPositionLat,       // record.position_lat
  kPositionLong,      // record.position_long
  kAltitude,          // record.altitude
  kHeartRate,         // record.heart_rate
  kSpeed,             // record.speed
  kPower,             // record.power
  kEnhancedSpeed,     // record.enhanced_speed
  kEnhancedAltitude,  // record.enhanced_altitude
  kCadence,           // record.cadence
  kDistance,          // record.distance
  // Picked only when lap messages are wanted (DefinitionPicks::laps):
  kLapStartTime,         // lap.start_time
  kLapTotalTimerTime,    // lap.total_timer_time
  kLapTotalDistance,     // lap.total_distance
  kLapTotalCalories,     // lap.total_calories
  kLapAvgSpeed,          // lap.avg_speed
  kLapMaxSpeed,          // lap.max_speed
  kLapAvgHeartRate,      // lap.avg_heart_rate
  kLapMaxHeartRate,      // lap.max_heart_rate
  kLapAvgCadence,        // lap.avg_cadence
  kLapAvgPower,          // lap.avg_power
  kLapTotalAscent,       // lap.total_ascent
  kLapNumLengths,        // lap.num_lengths
  kLapSwimStroke,        // lap.swim_stroke
  kLapNumActiveLengths,  // lap.num_active_lengths
  kLapEnhancedAvgSpeed,  // lap.enhanced_avg_speed
  kLapEnhancedMaxSpeed,  // lap.enhanced_max_speed
};
inline constexpr int kFieldSlotCount = 44;

// Which fields a definition picks beyond those of file_id and session (the summary): with
// `records`, the timestamps of every message and the fields of record messages; with `laps`,
// the fields of lap messages.
struct DefinitionPicks {
  bool records = false;
  bool laps = false;
};

// Where a wanted field lies inside a data message.
struct FieldPick {
  uint32_t offset = 0;
  uint8_t size = 0;
  FieldSlot slot = FieldSlot::kFileType;
};

// What a definition message tells about the data messages of its local type, resolved against
// the profile once, when the definition is read.
struct MessageDefinition {
  uint16_t global = 0;
  bool big_endian = false;
  uint32_t data_size = 0;  // bytes of one data message, developer fields included
  uint8_t pick_count = 0;  // picks[0 .. pick_count) are valid; one per slot at most
  std::array<FieldPick, kFieldSlotCount> picks{};
};

// Reads the definition message whose record header has just been consumed (the cursor stands
// on its reserved byte) and leaves the cursor after it. `developer_fields` is the header's
// bit 5. Checks the byte order, the global number, every field definition against the base
// types and, for fields the profile knows, against the profile's type. `picks` chooses the
// fields noted for reading; the checks are the same either way.
// Errors: the reason alone (the caller adds "parsing definition message: "), kind kDecode.
Status DecodeDefinition(Cursor& cursor, bool developer_fields, MessageDefinition* out,
                        DefinitionPicks picks = {});

// The stored integer of a picked field, zero-extended, in the definition's byte order.
uint64_t ReadField(const uint8_t* message, const FieldPick& pick, bool big_endian);

}  // namespace trevolo::fit
