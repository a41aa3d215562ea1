/*
 * Walks a FIT file held in memory once, front to back, and fills a FitFile from the messages it
 * meets. Decode takes the header, the file_id message, the records and the file CRC in that order,
 * and the first failure ends the run; DecodeHead stops after the file type check. The steps share
 * one cursor into the caller's bytes and a table of definitions indexed by local message type: a
 * definition message fills an entry, and later data messages of that local type are read through
 * its picks. The CRC trails the cursor and is judged last, so on_record may already have received
 * records when the checksum fails.
 */
#include "fit/decoder.h"

#include <array>
#include <string>
#include <utility>

#include "fit/crc.h"
#include "fit/fit_error.h"
#include "fit/header.h"
#include "fit/profile.h"
#include "fit/record.h"

namespace trevolo::fit {

namespace {

// Also the default of FitFile::file_type, so a file_id message without a type field is refused
// just like one that stores 0xFF.
constexpr uint8_t kFileTypeInvalid = 0xFF;
// Both ends belong to the range: 247 to 254. 255 lies outside it and has its own error.
constexpr uint8_t kFileTypeMfgFirst = 0xF7;
constexpr uint8_t kFileTypeMfgLast = 0xFE;

// The CRC is brought up to date in blocks of about this many bytes, while they are still in
// the cache from being walked.
constexpr std::size_t kCrcBlock = 4096;

// One object serves one run: the cursor, the CRC and the definitions are never reset. It holds a
// view of the bytes, not a copy, so they must stay in place and unchanged until the run returns.
class Decoding {
 public:
  Decoding(std::span<const uint8_t> data, DecodeOptions options)
      : data_(data),
        picks_{.records = options.records, .laps = options.laps},
        on_record_(std::move(options.on_record)) {}

  Result<FitFile> Run();
  // The header and the file_id message only.
  Result<FitFile> RunHead();

 private:
  // The header, the file_id message and the checks of its file type.
  Status ReadHead(FitFile* file);
  Status ReadFileId(FitFile* file);
  Status ReadRecords(FitFile* file);
  Status ReadFileCrc();

  // The record loop; WithExtras: records or laps are wanted beside the summary. One loop per case,
  // so that the summary's loop carries no test for the other modes.
  template <bool WithExtras>
  Status ReadRecordsWith(FitFile* file);

  // Reads one data message of `def` at the cursor and hands on the fields it carries.
  // `time_offset` is the 5-bit offset of a compressed-timestamp header, or -1. The reason of a
  // failure is left in *error (the caller adds its context); false then.
  template <bool WithExtras>
  bool ReadDataMessage(const MessageDefinition& def, FitFile* file, int time_offset, Error* error);

  // Keeps the fields of a session message.
  static void ReadSession(const MessageDefinition& def, const uint8_t* message, FitFile* file);
  // Keeps the times of the first activity message.
  static void ReadActivity(const MessageDefinition& def, const uint8_t* message, FitFile* file);

  // Records mode: follows the timestamps and keeps the fields of a record message.
  void ReadTimedMessage(const MessageDefinition& def, const uint8_t* message, int time_offset,
                        FitFile* file);

  // Laps mode: keeps the fields of a lap message.
  static void ReadLap(const MessageDefinition& def, const uint8_t* message, LapMessage* lap);

  // Runs between records, so a block ends on a record boundary and can exceed kCrcBlock. With
  // crc_done_ at 0 and the cursor at 4090 nothing happens; after a 20-byte record the cursor is at
  // 4110 and all 4110 bytes are folded in.
  void UpdateCrc() {
    if (cursor_.pos - crc_done_ >= kCrcBlock) CatchUpCrc(cursor_.pos);
  }
  // REQUIRES: crc_done_ <= to <= data_.size(); the subtraction is unsigned and subspan does not
  // check its bounds. Calls must move forward without gaps, since the CRC depends on the byte
  // order.
  void CatchUpCrc(std::size_t to) {
    crc_ = Crc16(crc_, data_.subspan(crc_done_, to - crc_done_));
    crc_done_ = to;
  }

  std::span<const uint8_t> data_;
  Cursor cursor_;
  uint16_t crc_ = 0;
  std::size_t crc_done_ = 0;  // the CRC covers data_[0, crc_done_)
  // An entry means something only where defined_ holds true for the same index. A new definition
  // of a local type replaces the old one for the messages after it.
  std::array<MessageDefinition, kLocalTypeCount> defs_{};
  std::array<bool, kLocalTypeCount> defined_{};
  const DefinitionPicks picks_;
  uint32_t last_timestamp_ = 0xFFFFFFFF;  // the latest full timestamp; records mode only
  const std::function<void(const RecordMessage&)> on_record_;  // records mode: null keeps them
};

// The file is returned only when the last step has passed; on an error whatever was collected is
// dropped with the local FitFile.
Result<FitFile> Decoding::Run() {
  FitFile file;
  if (Status s = ReadHead(&file); !s.ok()) return s.error();
  if (Status s = ReadRecords(&file); !s.ok()) return s.error();
  if (Status s = ReadFileCrc(); !s.ok()) return s.error();
  return file;
}

// Leaves out the CRC, since the bytes given may end long before it.
Result<FitFile> Decoding::RunHead() {
  FitFile file;
  if (Status s = ReadHead(&file); !s.ok()) return s.error();
  return file;
}

Status Decoding::ReadHead(FitFile* file) {
  Result<FileHeader> header = DecodeHeader(data_);
  if (!header.ok()) return WrapDecode("error decoding header", header.error());

  // data_end is what the header announces, file_end what is really held; the first can exceed the
  // second when the input is cut short or is only a head. With a 14-byte header and a data size of
  // 1000, data_end is 1014 and the file CRC takes bytes 1014 and 1015.
  cursor_.data = data_.data();
  cursor_.pos = header->size;
  cursor_.data_end = std::size_t{header->size} + header->data_size;
  cursor_.file_end = data_.size();

  if (Status s = ReadFileId(file); !s.ok()) return s;

  if (file->file_type == kFileTypeInvalid) return FormatError("file type was set invalid");
  if (file->file_type >= kFileTypeMfgFirst && file->file_type <= kFileTypeMfgLast) {
    return NotSupportedError("manufacturer specific file types");
  }
  if (!IsKnownFileType(file->file_type)) {
    return FormatError("unknown file type: " + FileTypeDisplayName(file->file_type));
  }
  return OkStatus();
}

// Stricter than the record loop: the first record must define message 0 and the second must be a
// data message of the same local type. Leaves the cursor on the third record, where ReadRecords
// goes on.
Status Decoding::ReadFileId(FitFile* file) {
  constexpr std::string_view kContext = "error parsing file id message";
  if (!cursor_.CanRead(1)) return WrapDecode(kContext, cursor_.ReadError(1));
  const uint8_t def_header = cursor_.data[cursor_.pos];
  // Both bits are compared, not just the definition bit: with the compressed-timestamp bit set,
  // the other bit is part of the local type and does not mark a definition.
  if ((def_header & (kCompressedTimestampHeader | kDefinitionHeader)) != kDefinitionHeader) {
    return WrapDecode(kContext, FormatError("first record is not a definition message"));
  }
  cursor_.pos += 1;
  const int local = def_header & kLocalTypeMask;
  MessageDefinition def;
  if (Status s = DecodeDefinition(cursor_, (def_header & kDeveloperDataFlag) != 0, &def); !s.ok()) {
    return WrapDecode(kContext, WrapDecode("parsing definition message", s.error()));
  }
  if (def.global != kFileIdMessage) {
    return WrapDecode(kContext, FormatError("first definition is for message " +
                                            std::to_string(def.global) + ", not file_id (0)"));
  }
  // Kept for the record loop too, which may meet more messages of this local type without a new
  // definition.
  defs_[local] = def;
  defined_[local] = true;

  if (!cursor_.CanRead(1)) return WrapDecode(kContext, cursor_.ReadError(1));
  const uint8_t data_header = cursor_.data[cursor_.pos];
  if ((data_header & (kCompressedTimestampHeader | kDefinitionHeader)) != 0 ||
      (data_header & kLocalTypeMask) != local) {
    return WrapDecode(kContext, FormatError("second record is not a file_id data message"));
  }
  cursor_.pos += 1;
  if (!cursor_.CanRead(def.data_size)) {
    return WrapDecode(kContext,
                      WrapDecode("parsing data message", cursor_.ReadError(def.data_size)));
  }
  // The check of data_size above covers the whole message, so the fields are read without checks
  // of their own. A field with no pick leaves its member at the default, which stands for missing.
  const uint8_t* message = cursor_.data + cursor_.pos;
  for (uint8_t i = 0; i < def.pick_count; ++i) {
    const uint64_t v = ReadField(message, def.picks[i], def.big_endian);
    switch (def.picks[i].slot) {
      case FieldSlot::kFileType:
        file->file_type = static_cast<uint8_t>(v);
        break;
      case FieldSlot::kManufacturer:
        file->file_id.manufacturer = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kProduct:
        file->file_id.product = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kSerialNumber:
        file->file_id.serial_number = static_cast<uint32_t>(v);
        break;
      case FieldSlot::kTimeCreated:
        file->file_id.time_created = static_cast<uint32_t>(v);
        break;
      default:
        break;
    }
  }
  cursor_.pos += def.data_size;
  return OkStatus();
}

// Expects the cursor just past the record's header byte. On success it stands on the next record,
// moved by the full data_size however few fields were kept; on failure it has not moved.
template <bool WithExtras>
inline bool Decoding::ReadDataMessage(const MessageDefinition& def, FitFile* file, int time_offset,
                                      Error* error) {
  if (!cursor_.CanRead(def.data_size)) [[unlikely]] {
    *error = cursor_.ReadError(def.data_size);
    return false;
  }
  const uint8_t* message = cursor_.data + cursor_.pos;
  if constexpr (WithExtras) {
    // Called for every message, not just records: a timestamp in another message also becomes the
    // base for later compressed headers.
    if (picks_.records) ReadTimedMessage(def, message, time_offset, file);
    if (picks_.laps && def.global == kLapMessage) {
      // Tested before the lap is added, so exactly kMaxLaps laps pass and the next one fails.
      if (file->laps.size() >= kMaxLaps) [[unlikely]] {
        *error = NotSupportedError("more than " + std::to_string(kMaxLaps) + " lap messages");
        return false;
      }
      ReadLap(def, message, &file->laps.emplace_back());
    }
  }
  // Only session messages and the first activity message are handed on; a later file_id
  // message does not change what was read from the first one.
  if (def.global == kSessionMessage) [[unlikely]] {
    ReadSession(def, message, file);
  } else if (def.global == kActivityMessage && !file->activity) [[unlikely]] {
    ReadActivity(def, message, file);
  }
  cursor_.pos += def.data_size;
  return true;
}

// Adds one entry per session message, even when none of the kept fields is in it; such an entry
// holds only invalid values.
void Decoding::ReadSession(const MessageDefinition& def, const uint8_t* message, FitFile* file) {
  SessionMessage& s = file->sessions.emplace_back();
  for (uint8_t i = 0; i < def.pick_count; ++i) {
    const FieldPick& pick = def.picks[i];
    const uint64_t v = ReadField(message, pick, def.big_endian);
    switch (pick.slot) {
      case FieldSlot::kStartTime:
        s.start_time = static_cast<uint32_t>(v);
        break;
      case FieldSlot::kTotalTimerTime:
        s.total_timer_time = static_cast<uint32_t>(v);
        break;
      case FieldSlot::kTotalDistance:
        s.total_distance = static_cast<uint32_t>(v);
        break;
      case FieldSlot::kTotalCalories:
        s.total_calories = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kAvgHeartRate:
        s.avg_heart_rate = static_cast<uint8_t>(v);
        break;
      case FieldSlot::kMaxHeartRate:
        s.max_heart_rate = static_cast<uint8_t>(v);
        break;
      case FieldSlot::kAvgPower:
        s.avg_power = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kTotalAscent:
        s.total_ascent = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kTotalDescent:
        s.total_descent = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kSport:
        s.sport = static_cast<uint8_t>(v);
        break;
      case FieldSlot::kSubSport:
        s.sub_sport = static_cast<uint8_t>(v);
        break;
      default:
        break;
    }
  }
}

// emplace marks the activity as present even when the message carries neither time, so a later
// activity message is not looked at.
void Decoding::ReadActivity(const MessageDefinition& def, const uint8_t* message, FitFile* file) {
  ActivityMessage& a = file->activity.emplace();
  for (uint8_t i = 0; i < def.pick_count; ++i) {
    const FieldPick& pick = def.picks[i];
    if (pick.slot == FieldSlot::kTimestamp) {
      a.timestamp = static_cast<uint32_t>(ReadField(message, pick, def.big_endian));
    } else if (pick.slot == FieldSlot::kLocalTimestamp) {
      a.local_timestamp = static_cast<uint32_t>(ReadField(message, pick, def.big_endian));
    }
  }
}

void Decoding::ReadTimedMessage(const MessageDefinition& def, const uint8_t* message,
                                int time_offset, FitFile* file) {
  constexpr uint32_t kInvalid32 = 0xFFFFFFFF;
  uint32_t timestamp = kInvalid32;
  // Before any full timestamp has been seen there is nothing to complete the offset with; the
  // record then keeps the invalid timestamp unless it has a timestamp field.
  if (time_offset >= 0 && last_timestamp_ != kInvalid32) {
    // The offset replaces the low five bits of the last full timestamp, rolling over forward.
    const auto offset = static_cast<uint32_t>(time_offset);
    // After 1000, whose low five bits are 8, offset 10 gives 1002. Offset 3 first gives 995, which
    // lies in the past, so 32 is added: 1027. An equal offset repeats the same second.
    timestamp = (last_timestamp_ & ~uint32_t{0x1F}) | offset;
    if (offset < (last_timestamp_ & 0x1F)) timestamp += 0x20;
  }
  RecordMessage handed_on;  // the record when it goes to on_record_ instead of the file
  RecordMessage* r = nullptr;
  // r stays null for messages other than records: they only move last_timestamp_.
  if (def.global == kRecordMessage) r = on_record_ ? &handed_on : &file->records.emplace_back();
  for (uint8_t i = 0; i < def.pick_count; ++i) {
    const FieldPick& pick = def.picks[i];
    if (pick.slot == FieldSlot::kTimestamp) {
      // Replaces a time worked out from the header: the message's own field wins. It is read ahead
      // of the null test below so that messages other than records count too.
      timestamp = static_cast<uint32_t>(ReadField(message, pick, def.big_endian));
      continue;
    }
    if (r == nullptr) continue;
    const uint64_t v = ReadField(message, pick, def.big_endian);
    switch (pick.slot) {
      case FieldSlot::kPositionLat:
        // ReadField gives the bits zero-extended; going through uint32_t brings the sign back, so
        // 0xFFFFFFFF becomes -1 and not a large positive number.
        r->position_lat = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
      case FieldSlot::kPositionLong:
        r->position_long = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
      case FieldSlot::kAltitude:
        r->altitude = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kHeartRate:
        r->heart_rate = static_cast<uint8_t>(v);
        break;
      case FieldSlot::kSpeed:
        r->speed = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kPower:
        r->power = static_cast<uint16_t>(v);
        break;
      case FieldSlot::kEnhancedSpeed:
        r->enhanced_speed = static_cast<uint32_t>(v);
        break;
      case FieldSlot::kEnhancedAltitude:
        r->enhanced_altitude = static_cast<uint32_t>(v);
        break;
      case FieldSlot::kCadence:
        r->cadence = static_cast<uint8_t>(v);
        break;
      case FieldSlot::kDistance:
        r->distance = static_cast<uint32_t>(v);
        break;
      default:
        break;
    }
  }
  // Completed timestamps become the base as well, so offsets can roll over repeatedly. After 1000,
  // offset 3 gives 1027 and then offset 1 gives 1057; counted from 1000 again, it would give 1025,
  // a step back. An invalid timestamp leaves the base alone.
  if (timestamp != kInvalid32) last_timestamp_ = timestamp;
  if (r == nullptr) return;
  // Set after the loop because the timestamp field may stand anywhere in the message.
  r->timestamp = timestamp;
  // The reference points to a local of this call, so the callback must copy what it wants to keep.
  if (on_record_) on_record_(*r);
}

void Decoding::ReadLap(const MessageDefinition& def, const uint8_t* message, LapMessage* lap) {
  for (uint8_t i = 0; i < def.pick_count; ++i) {
    const FieldPick& pick = def.picks[i];
    // A one-byte 0xFF in the 16-bit total_calories would otherwise pass as 255 kcal; widened to
    // all ones, it becomes 0xFFFF, the invalid value. Eight-byte fields are left out because a
    // shift by 64 is undefined, and all ones needs no widening there.
    uint64_t v = ReadField(message, pick, def.big_endian);
    // A field written narrower than the profile's type is invalid when all its bits are set.
    if (pick.size < 8 && v == (uint64_t{1} << (8 * pick.size)) - 1) v = ~uint64_t{0};
    const auto u32 = static_cast<uint32_t>(v);
    const auto u16 = static_cast<uint16_t>(v);
    const auto u8 = static_cast<uint8_t>(v);
    switch (pick.slot) {
      case FieldSlot::kLapStartTime:
        lap->start_time = u32;
        break;
      case FieldSlot::kLapTotalTimerTime:
        lap->total_timer_time = u32;
        break;
      case FieldSlot::kLapTotalDistance:
        lap->total_distance = u32;
        break;
      case FieldSlot::kLapTotalCalories:
        lap->total_calories = u16;
        break;
      case FieldSlot::kLapAvgSpeed:
        lap->avg_speed = u16;
        break;
      case FieldSlot::kLapMaxSpeed:
        lap->max_speed = u16;
        break;
      case FieldSlot::kLapAvgHeartRate:
        lap->avg_heart_rate = u8;
        break;
      case FieldSlot::kLapMaxHeartRate:
        lap->max_heart_rate = u8;
        break;
      case FieldSlot::kLapAvgCadence:
        lap->avg_cadence = u8;
        break;
      case FieldSlot::kLapAvgPower:
        lap->avg_power = u16;
        break;
      case FieldSlot::kLapTotalAscent:
        lap->total_ascent = u16;
        break;
      case FieldSlot::kLapNumLengths:
        lap->num_lengths = u16;
        break;
      case FieldSlot::kLapSwimStroke:
        lap->swim_stroke = u8;
        break;
      case FieldSlot::kLapNumActiveLengths:
        lap->num_active_lengths = u16;
        break;
      case FieldSlot::kLapEnhancedAvgSpeed:
        lap->enhanced_avg_speed = u32;
        break;
      case FieldSlot::kLapEnhancedMaxSpeed:
        lap->enhanced_max_speed = u32;
        break;
      default:
        break;
    }
  }
}

// The choice holds for the whole run, since picks_ is const.
Status Decoding::ReadRecords(FitFile* file) {
  if (picks_.records || picks_.laps) return ReadRecordsWith<true>(file);
  return ReadRecordsWith<false>(file);
}

template <bool WithExtras>
Status Decoding::ReadRecordsWith(FitFile* file) {
  Error error("");
  while (cursor_.pos < cursor_.data_end) {
    // Comes before the next header byte is taken, so only whole records are folded in. What is
    // left at the end is picked up by ReadFileCrc.
    UpdateCrc();
    // The loop condition tests only the announced size. This test keeps the direct read of the
    // header byte inside the bytes held when the input is shorter than that.
    if (cursor_.pos >= cursor_.file_end) [[unlikely]] {
      return WrapDecode("error parsing record header", UnexpectedEof());
    }
    const uint8_t header = cursor_.data[cursor_.pos++];
    if ((header & (kCompressedTimestampHeader | kDefinitionHeader)) == 0) [[likely]] {
      // A data message with a normal header: by far the most records of a file.
      const int local = header & kLocalTypeMask;
      if (!defined_[local]) [[unlikely]] {
        return WrapDecode(
            "parsing data message",
            FormatError("local message type " + std::to_string(local) + " has no definition"));
      }
      if (!ReadDataMessage<WithExtras>(defs_[local], file, -1, &error)) [[unlikely]] {
        return WrapDecode("parsing data message", error);
      }
    } else if (header & kCompressedTimestampHeader) {
      // Only two bits are left for the local type, so these messages reach local types 0 to 3.
      // Header 0xA3 means local type 1 and offset 3; 0xC5 means local type 2 and offset 5,
      // although its bit 6 would mark a definition in a normal header.
      const int local = (header >> 5) & 0x03;
      if (!defined_[local]) {
        return WrapDecode(
            "parsing compressed timestamp message",
            FormatError("local message type " + std::to_string(local) + " has no definition"));
      }
      if (!ReadDataMessage<WithExtras>(defs_[local], file, header & 0x1F, &error)) {
        return WrapDecode("parsing compressed timestamp message", error);
      }
    } else {
      // Decoded straight into the table, over any earlier definition of this local type. If
      // decoding fails the run ends, so the entry is not used again. Passing picks_ lets the
      // definition pick record and lap fields when they are wanted.
      const int local = header & kLocalTypeMask;
      Status s =
          DecodeDefinition(cursor_, (header & kDeveloperDataFlag) != 0, &defs_[local], picks_);
      if (!s.ok()) return WrapDecode("parsing definition message", s.error());
      defined_[local] = true;
    }
  }
  return OkStatus();
}

// Needs the record loop to have finished. The sum runs from the first byte of the header through
// the two stored CRC bytes, and with those included an intact file comes to 0, so the stored value
// is never read out and compared.
Status Decoding::ReadFileCrc() {
  const std::size_t crc_end = cursor_.data_end + 2;
  if (crc_end > cursor_.file_end) return WrapDecode("error parsing file CRC", UnexpectedEof());
  CatchUpCrc(crc_end);
  if (crc_ != 0) return IntegrityError("file checksum failed");
  return OkStatus();
}

}  // namespace

// The accepted numbers have gaps: 0, 8, 12 and 13, for example, are refused. A number added here
// is accepted by Decode and DecodeHead alike.
bool IsKnownFileType(uint8_t type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
    case 14:
    case 15:
    case 20:
    case 28:
    case 32:
    case 34:
    case 35:
      return true;
    default:
      return false;
  }
}

// Each call builds a fresh Decoding, so two passes over the same bytes share no state. The FitFile
// returned owns its contents and does not point into data.
Result<FitFile> Decode(std::span<const uint8_t> data, DecodeOptions options) {
  return Decoding(data, std::move(options)).Run();
}

// Empty options are enough: the run ends before the record loop, where they would matter.
Result<FitFile> DecodeHead(std::span<const uint8_t> head) { return Decoding(head, {}).RunHead(); }

}  // namespace trevolo::fit
