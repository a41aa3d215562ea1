// The .env parser on arbitrary text: no crash; the same text always gives the same outcome;
// a carriage-return/line-feed pair reads exactly as a line feed; an accepted file names each
// variable once, and only with letters, digits, "_", "." and inline white space inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/dotenv.h"

namespace {

// Inline white space: tab, VT, FF, CR, space, and U+0085 / U+00A0 in UTF-8.
size_t InlineSpaceLength(std::string_view s, size_t i) {
  switch (s[i]) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case '\xC2':
      return i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0') ? 2 : 0;
    default:
      return 0;
  }
}

bool IsNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// Letters, digits, "_", "." with inline white space only between them.
bool IsValidName(std::string_view name) {
  bool space_at_end = false;
  for (size_t i = 0; i < name.size();) {
    if (IsNameByte(name[i])) {
      space_at_end = false;
      ++i;
      continue;
    }
    const size_t n = InlineSpaceLength(name, i);
    if (n == 0 || i == 0) return false;
    space_at_end = true;
    i += n;
  }
  return !space_at_end;
}

std::string WithoutCrLf(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

bool SameOutcome(const trevolo::Result<trevolo::DotenvAssignments>& a,
                 const trevolo::Result<trevolo::DotenvAssignments>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().message() == b.error().message();
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = trevolo::ParseDotenv(text);
  if (!SameOutcome(parsed, trevolo::ParseDotenv(text))) std::abort();
  // The pairs are replaced in one pass, so "\r\r\n" leaves a pair behind: compare only when
  // none is left.
  const std::string normalized = WithoutCrLf(text);
  if (normalized.find("\r\n") == std::string::npos &&
      !SameOutcome(parsed, trevolo::ParseDotenv(normalized))) {
    std::abort();
  }
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  std::set<std::string_view> seen;
  for (const auto& [name, value] : *parsed) {
    if (!IsValidName(name)) std::abort();
    if (!seen.insert(name).second) std::abort();
  }
  return 0;
}
