// ChangeStamp: bytes 24..39 of an SQLite database file's header (change counter, page count and
// free-list fields), which every commit in rollback-journal mode changes; how they are read is
// SqliteConnection::ReadChangeStamp.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace trevolo {

using ChangeStamp = std::array<unsigned char, 16>;

// The file change counter: the stamp's first four bytes, big-endian. Each commit of a write
// transaction adds one to it.
inline uint32_t ChangeCounter(const ChangeStamp& stamp) {
  return uint32_t{stamp[0]} << 24 | uint32_t{stamp[1]} << 16 | uint32_t{stamp[2]} << 8 |
         uint32_t{stamp[3]};
}

// The first bytes of a database file that tell its change stamp.
inline constexpr size_t kChangeStampHeaderBytes = 40;

// The stamp of a file whose first kChangeStampHeaderBytes are header; nullopt when they tell
// nothing: no database header, or the file is in WAL mode (bytes 18-19).
inline std::optional<ChangeStamp> ChangeStampOfHeader(
    const unsigned char (&header)[kChangeStampHeaderBytes]) {
  static constexpr char kMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  if (header[18] == 2 || header[19] == 2) return std::nullopt;  // WAL
  ChangeStamp stamp;
  std::memcpy(stamp.data(), header + 24, stamp.size());
  return stamp;
}

}  // namespace trevolo
