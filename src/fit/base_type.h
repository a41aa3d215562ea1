// The 17 FIT base types: their numbers as written in field definitions, widths and classes.
//
// A base type byte holds the type number in its low five bits and the endian flag 0x80, which
// is set exactly for the multi-byte types. Only the 17 exact byte values below are valid.
#pragma once

#include <cstdint>

namespace trevolo::fit {

namespace base_type {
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
}  // namespace base_type

enum class BaseClass : uint8_t {
  kUnsigned,  // enum, byte and the unsigned integers (with or without the z forms)
  kSigned,    // the signed integers
  kFloat,     // float32, float64
  kString,    // null-terminated UTF-8
};

struct BaseTypeInfo {
  uint8_t width;  // bytes per element
  BaseClass cls;
};

// The facts about a base type byte, or nullptr when the byte is not one of the 17 base types
// exactly (unknown number, reserved bits, or an endian flag that does not match the width).
const BaseTypeInfo* LookupBaseType(uint8_t byte);

}  // namespace trevolo::fit
