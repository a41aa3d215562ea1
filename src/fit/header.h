// The FIT file header: 12 or 14 bytes at the front of every file.
//
//   byte 0      header size (12 or 14)
//   byte 1      protocol version (major in the high four bits, minor in the low four)
//   bytes 2-3   profile version, little-endian
//   bytes 4-7   size of the data records that follow the header, little-endian
//   bytes 8-11  ".FIT"
//   bytes 12-13 CRC of bytes 0-11, little-endian; 0 means "not computed" (14-byte form only)
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace trevolo::fit {

// The newest protocol major version this decoder reads, and its minor number.
inline constexpr int kProtocolMajor = 2;
inline constexpr int kProtocolMinor = 0;

struct FileHeader {
  uint8_t size = 0;
  uint8_t protocol_version = 0;
  uint16_t profile_version = 0;
  uint32_t data_size = 0;
};

// Reads and checks the header at the front of `data`.
// Errors (kind kDecode): "read size: unexpected EOF", "invalid format: illegal header size",
// "read data: unexpected EOF", "not supported: protocol version M.m not supported by sdk
// protocol version 2.0", "invalid format: header data type was not '.FIT'",
// "integrity error: header checksum failed".
Result<FileHeader> DecodeHeader(std::span<const uint8_t> data);

}  // namespace trevolo::fit
