// FitWriter: writes FIT files for tests, benchmarks and stand-in services, including the
// defective forms a decoder must refuse.
//
//   FitWriter w;
//   w.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}});   // local 0 = file_id
//   w.Data(0, {4, 1});                                   // type activity, manufacturer Garmin
//   std::string file = w.Finish();                       // header + records + file CRC
//
// Or, for a realistic activity file:  BuildActivityFile(ActivityFileSpec{...}).
//
// The CRC here is computed bit by bit, independently of the decoder's table.
// Not thread-safe; one writer per file.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevolo::testing {

// Base type bytes as written in field definitions. Kept apart from src/fit/base_type.h on
// purpose: a wrong byte in a table shared with the decoder would pass unnoticed.
namespace fit_base {
inline constexpr uint8_t kEnum = 0x00;
inline constexpr uint8_t kSint8 = 0x01;
inline constexpr uint8_t kUint8 = 0x02;
inline constexpr uint8_t kSint16 = 0x83;
inline constexpr uint8_t kUint16 = 0x84;
inline constexpr uint8_t kSint32 = 0x85;
inline constexpr uint8_t kUint32 = 0x86;
inline constexpr uint8_t kString = 0x07;
inline constexpr uint8_t kFloat32 = 0x88;
inline constexpr uint8_t kFloat64 = 0x89;
inline constexpr uint8_t kUint8z = 0x0A;
inline constexpr uint8_t kUint16z = 0x8B;
inline constexpr uint8_t kUint32z = 0x8C;
inline constexpr uint8_t kByte = 0x0D;
inline constexpr uint8_t kSint64 = 0x8E;
inline constexpr uint8_t kUint64 = 0x8F;
inline constexpr uint8_t kUint64z = 0x90;
}  // namespace fit_base

// The FIT CRC-16 of `bytes`, continuing from `crc`.
uint16_t FitCrc(std::string_view bytes, uint16_t crc = 0);

struct FitFieldDef {
  uint8_t num;
  uint8_t size;
  uint8_t base_type;
};

struct FitDevFieldDef {
  uint8_t num;
  uint8_t size;
  uint8_t dev_index;
};

// One field's value in a data message: an integer written in the field's size and byte order,
// or bytes (a string or array) written as they are and padded with zeros to the field's size.
struct FitValue {
  template <std::integral T>
  FitValue(T v)
      : number(static_cast<uint64_t>(v)) {}  // NOLINT: implicit; negative as two's complement
  FitValue(const char* s) : bytes(s), is_bytes(true) {}             // NOLINT
  FitValue(std::string s) : bytes(std::move(s)), is_bytes(true) {}  // NOLINT
  uint64_t number = 0;
  std::string bytes;
  bool is_bytes = false;
};

struct FitHeaderOptions {
  uint8_t size = 14;                // 12 or 14 (other values for defective headers)
  uint8_t protocol_version = 0x20;  // 2.0
  uint16_t profile_version = 2132;
  bool header_crc = true;             // false: CRC bytes left zero (14-byte form)
  std::optional<uint32_t> data_size;  // default: the records' real length
  std::string data_type = ".FIT";
};

class FitWriter {
 public:
  FitWriter() = default;

  // A definition message for `local` (0-15). `big_endian` sets architecture 1. Developer
  // fields set bit 5 of the record header.
  FitWriter& Define(uint8_t local, uint16_t global, std::vector<FitFieldDef> fields,
                    bool big_endian = false, std::vector<FitDevFieldDef> dev_fields = {});

  // A data message for `local`, one value per field of its definition, then `dev_bytes` for
  // the developer fields (zero-padded to their total size).
  FitWriter& Data(uint8_t local, const std::vector<FitValue>& values,
                  std::string_view dev_bytes = {});

  // A compressed-timestamp data message for `local` (0-3) with a 5-bit time offset.
  FitWriter& CompressedData(uint8_t local, uint8_t time_offset,
                            const std::vector<FitValue>& values);

  // Bytes appended to the records as they are.
  FitWriter& Raw(std::string_view bytes);

  // Bytes of the records written so far.
  std::size_t RecordsSize() const { return records_.size(); }

  // Header + records + file CRC (little-endian).
  std::string Finish(const FitHeaderOptions& options = {}) const;

  // Header + records without the file CRC.
  std::string FinishWithoutCrc(const FitHeaderOptions& options = {}) const;

 private:
  struct Definition {
    bool big_endian = false;
    std::vector<FitFieldDef> fields;
    std::size_t dev_size = 0;
  };
  void WriteValues(const Definition& def, const std::vector<FitValue>& values,
                   std::string_view dev_bytes);

  std::string records_;
  std::map<uint8_t, Definition> defs_;
};

// The first session's summary fields; an unset field is left out of the session definition.
struct FitSessionValues {
  std::optional<uint32_t> start_time = 1000000000;     // FIT seconds (2021-09-08 01:46:40 UTC)
  std::optional<uint32_t> total_timer_time = 3600000;  // ms
  std::optional<uint32_t> total_distance = 1000000;    // cm
  std::optional<uint16_t> total_calories = 700;
  std::optional<uint8_t> avg_heart_rate = 140;
  std::optional<uint8_t> max_heart_rate = 175;
  std::optional<uint16_t> avg_power = 210;
  std::optional<uint16_t> total_ascent = 320;
  std::optional<uint16_t> total_descent = 310;

  // No summary field at all.
  static FitSessionValues None();
};

struct ActivityFileSpec {
  uint8_t file_type = 4;             // activity
  uint32_t start_time = 1000000000;  // FIT seconds of the first record
  int record_seconds = 60;           // one record message per second
  int lap_seconds = 0;               // a lap message every this many seconds (0: one lap)
  std::vector<FitSessionValues> sessions = {FitSessionValues{}};
  bool big_endian = false;             // every definition big-endian
  bool compressed_timestamps = false;  // records after the first use compressed headers
  bool developer_fields = false;       // records carry one developer field
  FitHeaderOptions header;
  // file_id.serial_number; nullopt leaves the field out of file_id.
  std::optional<uint32_t> serial_number = 3999999999u;
  uint8_t sport = 1;                 // session.sport (running)
  std::optional<uint8_t> sub_sport;  // session.sub_sport; left out when unset
  // activity.local_timestamp as seconds east of UTC of the activity's timestamp; left out
  // when unset.
  std::optional<int32_t> local_offset;
};

// A whole activity file: file_id, device_info, a start event, 1 Hz records (position,
// altitude, heart rate, cadence, distance, speed, power), laps, the sessions, an activity
// message.
std::string BuildActivityFile(const ActivityFileSpec& spec);

}  // namespace trevolo::testing
