// UTF-8 well-formedness, one definition for every writer and decoder of outside text (the JSON
// writer, the listing decoder, the access log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trevolo {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at text[i], or 0 when the
// byte there starts none: a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF, or a sequence cut short by the end of text. REQUIRES: i < text.size().
inline size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= text.size()) return false;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The code point of the well-formed sequence of length len (from Utf8SequenceLength) at
// text[i].
inline uint32_t Utf8CodePoint(std::string_view text, size_t i, size_t len) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t r = static_cast<unsigned char>(text[i]) & kLeadBits[len];
  for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return r;
}

}  // namespace trevolo
