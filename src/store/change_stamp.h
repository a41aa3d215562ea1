// ChangeStamp: bytes 24..39 of an SQLite database file's header (change counter, page count and
// free-list fields), which every commit in rollback-journal mode changes; how they are read is
// SqliteConnection::ReadChangeStamp.
#pragma once

#include <array>
#include <cstdint>

namespace trevolo {

using ChangeStamp = std::array<unsigned char, 16>;

// The file change counter: the stamp's first four bytes, big-endian. Each commit of a write
// transaction adds one to it.
inline uint32_t ChangeCounter(const ChangeStamp& stamp) {
  return uint32_t{stamp[0]} << 24 | uint32_t{stamp[1]} << 16 | uint32_t{stamp[2]} << 8 |
         uint32_t{stamp[3]};
}

}  // namespace trevolo
