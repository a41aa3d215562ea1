/*
 * Reads Set-Cookie lines into Cookie values and writes a list of them back as one Cookie header.
 * Parsing takes the name and value before the first semicolon, then walks the attributes after it.
 * The header uses only name, value and the quoted flag: domain, path, expiry and the other
 * attributes are stored as text or flags and do not filter what is sent.
 */
#include "garmin/cookie.h"

#include "util/ascii.h"

#include <cctype>

namespace trevolo {
namespace {

// Bytes that would end or split a header line; they never reach a Cookie header.
bool HasLineBreakingByte(std::string_view s) {
  // Applied after trimming, so a line end at the edge is dropped while one inside a name or value
  // rejects the cookie.
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

}  // namespace

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  line = TrimBlanksAndLineEnd(line);
  std::string_view pair = line;
  std::string_view attributes;
  if (size_t semi = line.find(';'); semi != std::string_view::npos) {
    pair = line.substr(0, semi);
    attributes = line.substr(semi + 1);
  }
  // Splits at the first equals sign, so "a=b=c" gives the name "a" and the value "b=c".
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimBlanksAndLineEnd(pair.substr(0, eq));
  std::string_view value = TrimBlanksAndLineEnd(pair.substr(eq + 1));
  if (name.empty() || HasLineBreakingByte(name) || HasLineBreakingByte(value)) return std::nullopt;

  Cookie cookie;
  cookie.name = std::string(name);
  // The length test keeps a lone quote from counting as both ends. The quotes are removed here and
  // the flag lets CookieHeader put them back.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    cookie.quoted = true;
  }
  cookie.value = std::string(value);

  // Each round cuts off one attribute, and the last one empties the rest, which ends the loop. A
  // repeated attribute overwrites the earlier value; unknown ones are ignored.
  while (!attributes.empty()) {
    std::string_view attr = attributes;
    if (size_t semi = attributes.find(';'); semi != std::string_view::npos) {
      attr = attributes.substr(0, semi);
      attributes = attributes.substr(semi + 1);
    } else {
      attributes = {};
    }
    attr = TrimBlanksAndLineEnd(attr);
    if (attr.empty()) continue;
    std::string_view key = attr;
    std::string_view val;
    // Without an equals sign the value stays empty, which suits flags such as Secure.
    if (size_t aeq = attr.find('='); aeq != std::string_view::npos) {
      key = TrimBlanksAndLineEnd(attr.substr(0, aeq));
      val = TrimBlanksAndLineEnd(attr.substr(aeq + 1));
    }
    if (EqualsIgnoreCase(key, "domain")) {
      cookie.domain = std::string(val);
    } else if (EqualsIgnoreCase(key, "path")) {
      cookie.path = std::string(val);
    } else if (EqualsIgnoreCase(key, "expires")) {
      cookie.expires = std::string(val);
    } else if (EqualsIgnoreCase(key, "max-age")) {
      cookie.max_age = std::string(val);
    } else if (EqualsIgnoreCase(key, "secure")) {
      cookie.secure = true;
    } else if (EqualsIgnoreCase(key, "httponly")) {
      cookie.http_only = true;
    } else if (EqualsIgnoreCase(key, "samesite")) {
      cookie.same_site = std::string(val);
    }
  }
  return cookie;
}

std::string CookieHeader(const std::vector<Cookie>& cookies) {
  std::string header;
  for (const Cookie& c : cookies) {
    if (!header.empty()) header += "; ";
    header += c.name;
    header += '=';
    // A value with a space or comma is quoted even if it did not arrive so: the value "x y" of
    // cookie n becomes n="x y".
    const bool quote = c.quoted || c.value.find_first_of(" ,") != std::string::npos;
    if (quote) header += '"';
    header += c.value;
    if (quote) header += '"';
  }
  return header;
}

}  // namespace trevolo
