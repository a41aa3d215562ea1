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

// Slicing by eight: table k gives the register after byte b followed by k zero bytes, so
// eight bytes are folded in with eight independent lookups instead of a chain of eight.
using SliceTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr SliceTables MakeSliceTables() {
  SliceTables t{};
  t[0] = MakeByteTable();
  for (int k = 1; k < 8; ++k) {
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
  while (end - p >= 8) {
    crc = static_cast<uint16_t>(kSlices[7][p[0] ^ (crc & 0xFF)] ^ kSlices[6][p[1] ^ (crc >> 8)] ^
                                kSlices[5][p[2]] ^ kSlices[4][p[3]] ^ kSlices[3][p[4]] ^
                                kSlices[2][p[5]] ^ kSlices[1][p[6]] ^ kSlices[0][p[7]]);
    p += 8;
  }
  while (p != end) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kSlices[0][(crc ^ *p++) & 0xFF]);
  }
  return crc;
}

uint16_t Crc16Nibbles(uint16_t crc, std::span<const uint8_t> data) {
  for (uint8_t b : data) crc = NibbleStep(crc, b);
  return crc;
}

}  // namespace trevolo::fit
