/*
 * Reads the front of a FIT file into a FileHeader. The size byte comes first because it decides
 * how many bytes must be present, and the later steps index the data relying on that. The first
 * failed check ends the call, so their order decides which error a header with two defects gives.
 */
#include "fit/header.h"

#include <string>

#include "fit/crc.h"
#include "fit/fit_error.h"

namespace trevolo::fit {

namespace {

std::string VersionText(int major, int minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

Result<FileHeader> DecodeHeader(std::span<const uint8_t> data) {
  if (data.empty()) return WrapDecode("read size", UnexpectedEof());
  const uint8_t size = data[0];
  if (size != 12 && size != 14) return FormatError("illegal header size");
  if (data.size() < size) return WrapDecode("read data", UnexpectedEof());

  FileHeader header;
  header.size = size;
  header.protocol_version = data[1];
  header.profile_version = static_cast<uint16_t>(data[2] | (data[3] << 8));
  header.data_size = static_cast<uint32_t>(data[4]) | (static_cast<uint32_t>(data[5]) << 8) |
                     (static_cast<uint32_t>(data[6]) << 16) |
                     (static_cast<uint32_t>(data[7]) << 24);

  // 0x20 gives major 2, minor 0. Only the major number is compared, so 0x21 is accepted too.
  const int major = header.protocol_version >> 4;
  const int minor = header.protocol_version & 0x0F;
  if (major > kProtocolMajor) {
    return NotSupportedError("protocol version " + VersionText(major, minor) +
                             " not supported by sdk protocol version " +
                             VersionText(kProtocolMajor, kProtocolMinor));
  }
  if (data[8] != '.' || data[9] != 'F' || data[10] != 'I' || data[11] != 'T') {
    return FormatError("header data type was not '.FIT'");
  }
  if (size == 14 && (data[12] != 0 || data[13] != 0)) {
    // The CRC runs over its own two stored bytes as well, which leaves 0 when they match bytes
    // 0-11.
    if (Crc16(0, data.first(14)) != 0) return IntegrityError("header checksum failed");
  }
  return header;
}

}  // namespace trevolo::fit
