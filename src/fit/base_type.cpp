/*
 * Gives the width and class of a base type byte: the low five bits choose a row of a constant
 * table, and the whole byte must then equal the one in that row.
 */
#include "fit/base_type.h"

#include <array>

namespace trevolo::fit {

namespace {

struct Entry {
  uint8_t byte;
  BaseTypeInfo info;
};

// Indexed by the type number (low five bits); `byte` is the only valid full byte for it.
constexpr std::array<Entry, 17> kBaseTypes = {{
    {base_type::kEnum, {1, BaseClass::kUnsigned}},
    {base_type::kSint8, {1, BaseClass::kSigned}},
    {base_type::kUint8, {1, BaseClass::kUnsigned}},
    {base_type::kSint16, {2, BaseClass::kSigned}},
    {base_type::kUint16, {2, BaseClass::kUnsigned}},
    {base_type::kSint32, {4, BaseClass::kSigned}},
    {base_type::kUint32, {4, BaseClass::kUnsigned}},
    {base_type::kString, {1, BaseClass::kString}},
    {base_type::kFloat32, {4, BaseClass::kFloat}},
    {base_type::kFloat64, {8, BaseClass::kFloat}},
    {base_type::kUint8z, {1, BaseClass::kUnsigned}},
    {base_type::kUint16z, {2, BaseClass::kUnsigned}},
    {base_type::kUint32z, {4, BaseClass::kUnsigned}},
    {base_type::kByte, {1, BaseClass::kUnsigned}},
    {base_type::kSint64, {8, BaseClass::kSigned}},
    {base_type::kUint64, {8, BaseClass::kUnsigned}},
    {base_type::kUint64z, {8, BaseClass::kUnsigned}},
}};

}  // namespace

const BaseTypeInfo* LookupBaseType(uint8_t byte) {
  const unsigned number = byte & 0x1F;
  // Five bits reach 31, but the table ends at 16.
  if (number >= kBaseTypes.size()) return nullptr;
  const Entry& entry = kBaseTypes[number];
  // 0x03 finds the row of 0x83 and fails here, as its endian flag is missing. A returned pointer
  // leads into the constant table, so it stays valid.
  return entry.byte == byte ? &entry.info : nullptr;
}

}  // namespace trevolo::fit
