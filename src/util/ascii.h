// ASCII text helpers for protocol and configuration text (header names and values, schemes,
// cookie attributes, percent escapes, host names, variable names): character classes, case
// folding and trimming. Bytes outside ASCII belong to no class and are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace trevolo {

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s with its ASCII letters in lower case.
inline std::string ToAsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// Whether a and b are equal when ASCII letters are compared without regard to case.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsAsciiLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool IsAsciiAlpha(unsigned char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
inline bool IsAsciiAlnum(unsigned char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// HTTP's optional white space: SP and HTAB.
inline constexpr std::string_view kOptionalWhiteSpace = " \t";

// s without the bytes of `front` at its start and those of `back` at its end.
inline std::string_view TrimAscii(std::string_view s, std::string_view front,
                                  std::string_view back) {
  while (!s.empty() && front.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && back.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// s without the blanks and tabs at either end (HTTP's optional white space around a value).
inline std::string_view TrimBlanks(std::string_view s) {
  return TrimAscii(s, kOptionalWhiteSpace, kOptionalWhiteSpace);
}

// s without the blanks and tabs at its start, nor those and a line end (CR, LF) at its end: a
// header value as a line of a response gives it.
inline std::string_view TrimBlanksAndLineEnd(std::string_view s) {
  return TrimAscii(s, kOptionalWhiteSpace, " \t\r\n");
}

// The value of a hexadecimal digit (either case), or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved characters of a URI, never escaped: ASCII letters, digits and "-._~".
inline bool IsUriUnreserved(unsigned char c) {
  return IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Appends the percent escape of byte c: "%" and two upper-case hexadecimal digits.
inline void AppendPercentEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// s with every byte for which keep(byte) is false written as its percent escape.
template <class Keep>
std::string PercentEncode(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      AppendPercentEscape(out, c);
    }
  }
  return out;
}

}  // namespace trevolo
