// Set-Cookie parsing on arbitrary lines: no crash, a parsed cookie has a name, and the Cookie
// header written from it never breaks the header line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "garmin/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cookie = trevolo::ParseSetCookie(line);
  if (!cookie) return 0;
  if (cookie->name.empty()) std::abort();
  const std::string header = trevolo::CookieHeader({*cookie, *cookie});
  if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
  if (header.find("; ") == std::string::npos) std::abort();
  return 0;
}
