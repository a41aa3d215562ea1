/*
 * Turns a decoded file into an identity string, and that string into an activity id and a file
 * name. The file_id fields come first, so two files that share them count as one activity even
 * where their other bytes differ; the hash of the whole file is the fallback.
 */
#include "importer/file_identity.h"

#include <openssl/sha.h>

#include <array>

#include <fmt/format.h>

namespace trevolo {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(const void* data, size_t size) {
  Digest digest{};
  SHA256(static_cast<const unsigned char*>(data), size, digest.data());
  return digest;
}

constexpr uint32_t kNoSerial = 0;  // uint32z's invalid value
constexpr uint32_t kInvalid32 = 0xFFFFFFFF;

}  // namespace

std::optional<std::string> FileIdIdentity(const fit::FileIdMessage& id) {
  // A serial written as a plain uint32 carries that type's invalid value instead.
  const bool has_serial = id.serial_number != kNoSerial && id.serial_number != kInvalid32;
  if (!has_serial || id.time_created == kInvalid32) return std::nullopt;
  return fmt::format("fit:{}:{}:{}:{}", id.manufacturer, id.product, id.serial_number,
                     id.time_created);
}

std::string FileIdentity(const fit::FitFile& file, std::span<const uint8_t> bytes) {
  if (std::optional<std::string> by_file_id = FileIdIdentity(file.file_id)) return *by_file_id;
  const Digest digest = Sha256(bytes.data(), bytes.size());
  std::string text = "sha256:";
  for (unsigned char c : digest) text += fmt::format("{:02x}", c);
  return text;
}

int64_t LocalActivityId(const std::string& identity) {
  const Digest digest = Sha256(identity.data(), identity.size());
  uint64_t bits = 0;
  // Puts the bytes together most significant first, so the number doesn't depend on the machine's
  // byte order: a digest starting 01 02 gives 0x0102 as the top 16 bits.
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | digest[static_cast<size_t>(i)];
  const uint64_t magnitude = bits >> 11;  // the first 53 bits: below 2^53
  return magnitude == 0 ? -1 : -static_cast<int64_t>(magnitude);
}

std::string LocalFileName(int64_t local_id) {
  // Negates in unsigned arithmetic, which is defined even for the smallest int64_t: -5 becomes 5
  // and gives import-5.fit.
  const uint64_t magnitude =
      local_id < 0 ? 0 - static_cast<uint64_t>(local_id) : static_cast<uint64_t>(local_id);
  return fmt::format("import-{}.fit", magnitude);
}

}  // namespace trevolo
