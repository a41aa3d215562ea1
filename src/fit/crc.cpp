#include "fit/crc.h"

#include <array>

namespace trevolo::fit {

namespace {

constexpr std::array<uint16_t, 16> kNibbleTable = {
    0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
    0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4400,
};

constexpr uint16_t NibbleStep(uint16_t crc, uint8_t byte) {
  uint16_t tmp = kNibbleTable[crc & 0xF];
  crc = (crc >> 4) & 0x0FFF;
  crc = crc ^ tmp ^ kNibbleTable[byte & 0xF];
  tmp = kNibbleTable[crc & 0xF];
  crc = (crc >> 4) & 0x0FFF;
  crc = crc ^ tmp ^ kNibbleTable[(byte >> 4) & 0xF];
  return crc;
}

// Entry b is the CRC register, starting from 0, after the byte b: the low byte of the register
// and the input byte combine by XOR, so one lookup per byte does the work of two nibble steps.
constexpr std::array<uint16_t, 256> MakeByteTable() {
  std::array<uint16_t, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = NibbleStep(0, static_cast<uint8_t>(b));
  return table;
}

// Slicing by sixteen: table k gives the register after byte b followed by k zero bytes, so
// sixteen bytes are folded in with sixteen independent lookups instead of a chain of sixteen.
// The tables take 8 KiB, which stays in the first-level cache through a whole file.
constexpr int kSliceCount = 16;
using SliceTables = std::array<std::array<uint16_t, 256>, kSliceCount>;

constexpr SliceTables MakeSliceTables() {
  SliceTables t{};
  t[0] = MakeByteTable();
  for (int k = 1; k < kSliceCount; ++k) {
    for (int b = 0; b < 256; ++b) {
      const uint16_t prev = t[k - 1][b];
      t[k][b] = static_cast<uint16_t>((prev >> 8) ^ t[0][prev & 0xFF]);
    }
  }
  return t;
}

constexpr SliceTables kSlices = MakeSliceTables();

}  // namespace

uint16_t Crc16(uint16_t crc, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  const uint8_t* end = p + data.size();
  const SliceTables& t = kSlices;
  // Byte loads measured faster here than two 64-bit loads taken apart by shifts.
  while (end - p >= kSliceCount) {
    const uint16_t head = t[15][p[0] ^ (crc & 0xFF)] ^ t[14][p[1] ^ (crc >> 8)] ^ t[13][p[2]] ^
                          t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]];
    const uint16_t tail = t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^
                          t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    crc = static_cast<uint16_t>(head ^ tail);
    p += kSliceCount;
  }
  while (p != end) {
    crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF]);
  }
  return crc;
}

uint16_t Crc16Nibbles(uint16_t crc, std::span<const uint8_t> data) {
  for (uint8_t b : data) crc = NibbleStep(crc, b);
  return crc;
}

}  // namespace trevolo::fit
