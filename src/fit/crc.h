// The FIT CRC-16: reflected polynomial 0x8005 (0xA001 reflected), initial value 0.
//
// The protocol defines it four bits at a time with a 16-entry table; Crc16 gives the same
// result sixteen bytes at a time with 256-entry tables derived from it. A block that ends with its
// own CRC (little-endian) checks to zero.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace trevolo::fit {

// The CRC of `data`, continuing from `crc` (0 for a fresh computation).
uint16_t Crc16(uint16_t crc, std::span<const uint8_t> data);

// The same CRC computed as the protocol writes it, one nibble at a time. Slower; kept as the
// reference the fast form is tested against.
uint16_t Crc16Nibbles(uint16_t crc, std::span<const uint8_t> data);

}  // namespace trevolo::fit
