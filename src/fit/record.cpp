/*
 * Turns a definition message into a MessageDefinition that later data messages are read by.
 * DecodeDefinition walks the field list once, checks each field's base type and size against the
 * profile, and adds up the sizes. For a field worth keeping it stores a pick: slot, offset and
 * size. ReadField then fetches a value straight from the message bytes through such a pick. The
 * Cursor carries the read position and the end of the data section, and each block is
 * bounds-checked before it is read.
 */
#include "fit/record.h"

#include <string>

#include "fit/base_type.h"
#include "fit/profile.h"

namespace trevolo::fit {

namespace {

// The high digit comes first: 140 gives "0x8C".
std::string Hex2(uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x";
  text += kDigits[value >> 4];
  text += kDigits[value & 0xF];
  return text;
}

// Floats count as signed, so a signed integer may stand in for a float in FitsProfile; the
// opposite case is refused there separately.
bool IsSignedClass(BaseClass cls) { return cls == BaseClass::kSigned || cls == BaseClass::kFloat; }

// Whether a field written with base type `file_type` and `size` bytes fits the profile's
// definition of that field.
bool FitsProfile(const ProfileField& profile, uint8_t file_byte, const BaseTypeInfo& file_type,
                 uint8_t size) {
  const BaseTypeInfo* profile_type = LookupBaseType(profile.base_type);
  if (profile_type == nullptr) return false;
  // A field the profile calls a string accepts whatever base type the file gives it.
  if (profile_type->cls == BaseClass::kString) return true;
  if (file_type.cls == BaseClass::kString) return false;
  if (profile.array) {
    // Arrays need the exact base type and whole elements: with a width of 2, size 6 is three
    // elements and size 5 is refused.
    return file_byte == profile.base_type && size % file_type.width == 0;
  }
  if (size != file_type.width) return false;  // a single value, not an array
  // A narrower type is accepted: a one-byte unsigned value fits a two-byte unsigned field, but a
  // four-byte one does not.
  if (file_type.width > profile_type->width) return false;
  if (IsSignedClass(file_type.cls) != IsSignedClass(profile_type->cls)) return false;
  if (file_type.cls == BaseClass::kFloat && profile_type->cls != BaseClass::kFloat) return false;
  return true;
}

// The slot a field of a record message feeds, if any.
bool RecordSlotOf(uint8_t field, FieldSlot* slot) {
  // On false *slot is left unset, so the caller must not read it.
  switch (field) {
    case 0:
      *slot = FieldSlot::kPositionLat;
      return true;
    case 1:
      *slot = FieldSlot::kPositionLong;
      return true;
    case 2:
      *slot = FieldSlot::kAltitude;
      return true;
    case 3:
      *slot = FieldSlot::kHeartRate;
      return true;
    case 6:
      *slot = FieldSlot::kSpeed;
      return true;
    case 7:
      *slot = FieldSlot::kPower;
      return true;
    case 73:
      *slot = FieldSlot::kEnhancedSpeed;
      return true;
    case 78:
      *slot = FieldSlot::kEnhancedAltitude;
      return true;
    case 4:
      *slot = FieldSlot::kCadence;
      return true;
    case 5:
      *slot = FieldSlot::kDistance;
      return true;
    default:
      return false;
  }
}

// The slot a field of a lap message feeds, if any.
bool LapSlotOf(uint8_t field, FieldSlot* slot) {
  // Lap numbers differ from session numbers for the same quantity, for example average heart rate
  // is 15 here and 16 in a session, so the two cannot share a switch.
  switch (field) {
    case 2:
      *slot = FieldSlot::kLapStartTime;
      return true;
    case 8:
      *slot = FieldSlot::kLapTotalTimerTime;
      return true;
    case 9:
      *slot = FieldSlot::kLapTotalDistance;
      return true;
    case 11:
      *slot = FieldSlot::kLapTotalCalories;
      return true;
    case 13:
      *slot = FieldSlot::kLapAvgSpeed;
      return true;
    case 14:
      *slot = FieldSlot::kLapMaxSpeed;
      return true;
    case 15:
      *slot = FieldSlot::kLapAvgHeartRate;
      return true;
    case 16:
      *slot = FieldSlot::kLapMaxHeartRate;
      return true;
    case 17:
      *slot = FieldSlot::kLapAvgCadence;
      return true;
    case 19:
      *slot = FieldSlot::kLapAvgPower;
      return true;
    case 21:
      *slot = FieldSlot::kLapTotalAscent;
      return true;
    case 32:
      *slot = FieldSlot::kLapNumLengths;
      return true;
    case 38:
      *slot = FieldSlot::kLapSwimStroke;
      return true;
    case 40:
      *slot = FieldSlot::kLapNumActiveLengths;
      return true;
    case 110:
      *slot = FieldSlot::kLapEnhancedAvgSpeed;
      return true;
    case 111:
      *slot = FieldSlot::kLapEnhancedMaxSpeed;
      return true;
    default:
      return false;
  }
}

// The slot a field of a file_id, session or activity message feeds, if any.
bool SlotOf(uint16_t global, uint8_t field, FieldSlot* slot) {
  // A field number has meaning only within its message: 5 is the local timestamp of an activity
  // but the sport of a session.
  if (global == kFileIdMessage) {
    switch (field) {
      case 0:
        *slot = FieldSlot::kFileType;
        return true;
      case 1:
        *slot = FieldSlot::kManufacturer;
        return true;
      case 2:
        *slot = FieldSlot::kProduct;
        return true;
      case 3:
        *slot = FieldSlot::kSerialNumber;
        return true;
      case 4:
        *slot = FieldSlot::kTimeCreated;
        return true;
      default:
        return false;
    }
  }
  if (global == kActivityMessage) {
    if (field == kTimestampField) {
      *slot = FieldSlot::kTimestamp;
      return true;
    }
    if (field == 5) {
      *slot = FieldSlot::kLocalTimestamp;
      return true;
    }
    return false;
  }
  if (global != kSessionMessage) return false;
  switch (field) {
    case 5:
      *slot = FieldSlot::kSport;
      return true;
    case 6:
      *slot = FieldSlot::kSubSport;
      return true;
    case 2:
      *slot = FieldSlot::kStartTime;
      return true;
    case 8:
      *slot = FieldSlot::kTotalTimerTime;
      return true;
    case 9:
      *slot = FieldSlot::kTotalDistance;
      return true;
    case 11:
      *slot = FieldSlot::kTotalCalories;
      return true;
    case 16:
      *slot = FieldSlot::kAvgHeartRate;
      return true;
    case 17:
      *slot = FieldSlot::kMaxHeartRate;
      return true;
    case 20:
      *slot = FieldSlot::kAvgPower;
      return true;
    case 22:
      *slot = FieldSlot::kTotalAscent;
      return true;
    case 23:
      *slot = FieldSlot::kTotalDescent;
      return true;
    default:
      return false;
  }
}

void AddPick(MessageDefinition* def, FieldSlot slot, uint32_t offset, uint8_t size) {
  // A field defined twice: the later definition is the one read.
  for (uint8_t i = 0; i < def->pick_count; ++i) {
    // Replacing in place keeps one pick per slot, which bounds pick_count. The fullest case is a
    // lap message with both records and laps asked for: 16 lap slots and the timestamp, 17 picks.
    if (def->picks[i].slot == slot) {
      def->picks[i] = FieldPick{offset, size, slot};
      return;
    }
  }
  def->picks[def->pick_count++] = FieldPick{offset, size, slot};
}

}  // namespace

// Meant for a read that CanRead has refused; pos must not be beyond data_end, or the unsigned
// difference wraps. With 10 bytes left in the data section, asking for 15 blames the header's
// size, while asking for 8 means the input itself ended early.
Error Cursor::ReadError(std::size_t n) const {
  if (n > data_end - pos) {
    return FormatError("fit file requested data beyond data size listed in header");
  }
  return UnexpectedEof();
}

Status DecodeDefinition(Cursor& cursor, bool developer_fields, MessageDefinition* out,
                        DefinitionPicks picks) {
  // reserved, architecture, global message number (2), number of fields
  if (!cursor.CanRead(5)) return cursor.ReadError(5);
  const uint8_t* fixed = cursor.data + cursor.pos;
  const uint8_t architecture = fixed[1];
  if (architecture > 1) {
    return FormatError("architecture " + std::to_string(architecture) +
                       " is neither little-endian (0) nor big-endian (1)");
  }
  const bool big_endian = architecture == 1;
  // Global number 18 is stored as 00 12 in big-endian order and as 12 00 in little-endian order.
  const uint16_t global = big_endian ? static_cast<uint16_t>((fixed[2] << 8) | fixed[3])
                                     : static_cast<uint16_t>(fixed[2] | (fixed[3] << 8));
  if (global == kInvalidGlobalMessage) return FormatError("global message number 65535 is invalid");
  const uint8_t field_count = fixed[4];
  cursor.pos += 5;

  // Filled locally and copied to *out only at the end, so a refused definition leaves *out
  // unchanged, though the cursor may already have moved.
  MessageDefinition def;
  def.global = global;
  def.big_endian = big_endian;

  // Three bytes per field, at most 765. Checking the whole list at once lets the loop read without
  // further checks.
  const std::size_t fields_size = std::size_t{3} * field_count;
  if (!cursor.CanRead(fields_size)) return cursor.ReadError(fields_size);
  // Null for a message the profile does not know. Its fields still have their base type and size
  // checked and still count towards the data size.
  const ProfileMessage* profile = FindProfileMessage(global);
  const uint8_t* field = cursor.data + cursor.pos;
  uint32_t offset = 0;
  for (int i = 0; i < field_count; ++i, field += 3) {
    const uint8_t num = field[0];
    const uint8_t size = field[1];
    const uint8_t base = field[2];
    const BaseTypeInfo* type = LookupBaseType(base);
    if (type == nullptr) {
      return FormatError("field " + std::to_string(num) + " of message " + std::to_string(global) +
                         ": base type " + Hex2(base) + " is not a FIT base type");
    }
    // Strings are exempt because their size is a length in bytes, not a multiple of a fixed value.
    if (type->cls != BaseClass::kString && size < type->width) {
      return FormatError("field " + std::to_string(num) + " of message " + std::to_string(global) +
                         ": size " + std::to_string(size) + " is narrower than its base type");
    }
    if (profile != nullptr) {
      if (const ProfileField* known = FindProfileField(*profile, num)) {
        // This comes before the requested picks are looked at, so the options never change which
        // definitions are refused.
        if (!FitsProfile(*known, base, *type, size)) {
          return FormatError("field " + std::to_string(num) + " of message " +
                             std::to_string(global) + ": base type " + Hex2(base) + " and size " +
                             std::to_string(size) + " do not fit the profile's type");
        }
        FieldSlot slot;
        if (SlotOf(global, num, &slot)) {
          // A timestamp is read only in its full four-byte form, as below.
          if (slot != FieldSlot::kTimestamp || (type->width == 4 && size == 4)) {
            // A timestamp of another size gets no pick, but the definition stays valid.
            AddPick(&def, slot, offset, size);
          }
        } else if ((picks.records && global == kRecordMessage && RecordSlotOf(num, &slot)) ||
                   (picks.laps && global == kLapMessage && LapSlotOf(num, &slot))) {
          AddPick(&def, slot, offset, size);
        } else if (picks.records && num == kTimestampField && type->width == 4 && size == 4) {
          // A timestamp of any message keeps the base of compressed timestamps current.
          AddPick(&def, FieldSlot::kTimestamp, offset, size);
        }
      }
    }
    // Every field counts, kept or not, since the offsets of later picks depend on it: after fields
    // of 4 and 2 bytes the next one starts at 6.
    offset += size;
  }
  cursor.pos += fields_size;

  if (developer_fields) {
    if (!cursor.CanRead(1)) return cursor.ReadError(1);
    const uint8_t dev_count = cursor.data[cursor.pos];
    cursor.pos += 1;
    const std::size_t dev_size = std::size_t{3} * dev_count;
    if (!cursor.CanRead(dev_size)) return cursor.ReadError(dev_size);
    const uint8_t* dev = cursor.data + cursor.pos;
    // The second byte of each developer entry is its size. These fields get no picks and only
    // lengthen the message. With 255 fields of 255 bytes in both lists the total is 130050, well
    // within uint32_t.
    for (int i = 0; i < dev_count; ++i) offset += dev[3 * i + 1];
    cursor.pos += dev_size;
  }

  def.data_size = offset;
  *out = def;
  return OkStatus();
}

// Builds the value from its most significant byte down, so the little-endian loop runs backwards:
// 34 12 gives 0x1234. The caller must have made sure that the message's bytes are present. The
// result is zero-extended, so a one-byte -1 comes back as 255 and any sign has to be restored by
// the caller.
uint64_t ReadField(const uint8_t* message, const FieldPick& pick, bool big_endian) {
  const uint8_t* p = message + pick.offset;
  uint64_t value = 0;
  // Eight bytes fill the result; of a longer field only the first eight are read.
  const int size = pick.size > 8 ? 8 : pick.size;
  if (big_endian) {
    for (int i = 0; i < size; ++i) value = (value << 8) | p[i];
  } else {
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | p[i];
  }
  return value;
}

}  // namespace trevolo::fit
