/*
 * Reads a tab-separated cookie file into entries and prepares them for use with one host.
 * ParseCookieFile turns the text into entries and gives up at the first bad line, so a caller gets
 * the whole list or an error. HostOfBaseUrl reduces a URL to a bare lower-case host, the form
 * CookieGoesToHost expects, since that function lowers only the cookie's domain. SessionCookieOf
 * then converts an entry to the Cookie type. The functions share no state, and none compares an
 * expiry with the clock.
 */
#include "garmin/cookie_file.h"

#include <ctime>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/decimal_int.h"

namespace trevolo {
namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

// Callers pass fixed words or a field count as the reason, so no cookie content reaches the
// message.
Error LineError(size_t line, std::string_view why) {
  return Error(fmt::format("line {}: {}", line, why), ErrorKind::kDecode);
}

std::optional<bool> ReadFlag(std::string_view field) {
  if (field == "TRUE") return true;
  if (field == "FALSE") return false;
  return std::nullopt;
}

// Empty fields are kept: n tabs give n + 1 fields, so a cookie with an empty value still has seven
// if its last tab is there. The views point into the caller's text.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t begin = 0;
  while (true) {
    const size_t tab = line.find('\t', begin);
    fields.push_back(line.substr(begin, tab == std::string_view::npos ? tab : tab - begin));
    if (tab == std::string_view::npos) return fields;
    begin = tab + 1;
  }
}

bool IsIpAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  for (char c : host) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<CookieFileEntry>> ParseCookieFile(std::string_view text) {
  std::vector<CookieFileEntry> cookies;
  size_t number = 0;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    std::string_view line = text.substr(begin, end == std::string_view::npos ? end : end - begin);
    // A final newline leaves begin at text.size(), so no extra empty line is read or counted.
    begin = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    bool http_only = false;
    // Tested before the comment check, which would otherwise skip these lines for their leading
    // "#".
    if (line.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix) {
      http_only = true;
      line.remove_prefix(kHttpOnlyPrefix.size());
    } else if (line.empty() || line.front() == '#' ||
               line.find_first_not_of(" \t") == std::string_view::npos) {
      continue;
    }
    const std::vector<std::string_view> fields = SplitTabs(line);
    if (fields.size() != 7) {
      return LineError(number, fmt::format("{} fields, want 7 separated by tabs", fields.size()));
    }
    CookieFileEntry c;
    c.domain = std::string(fields[0]);
    c.path = std::string(fields[2]);
    c.name = std::string(fields[5]);
    c.value = std::string(fields[6]);
    c.http_only = http_only;
    const std::optional<bool> subdomains = ReadFlag(fields[1]);
    const std::optional<bool> secure = ReadFlag(fields[3]);
    if (!subdomains || !secure) return LineError(number, "a flag that is neither TRUE nor FALSE");
    c.include_subdomains = *subdomains;
    c.secure = *secure;
    const DecimalInt expiry = ParseDecimalInt(fields[4]);
    if (expiry.outcome != DecimalInt::kOk || expiry.value < 0) {
      return LineError(number, "an expiry that is not a whole number");
    }
    c.expiry = expiry.value;
    if (c.domain.empty() || c.name.empty()) return LineError(number, "no domain or no name");
    cookies.push_back(std::move(c));
  }
  return cookies;
}

std::optional<std::string> HostOfBaseUrl(std::string_view base_url) {
  const size_t scheme = base_url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = base_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path is already cut off, so an "@" there cannot be mistaken for the end of the user
  // information.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:8443" gives "::1".
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return ToAsciiLower(host);
}

bool CookieGoesToHost(const CookieFileEntry& cookie, std::string_view host) {
  std::string domain = ToAsciiLower(cookie.domain);
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  if (domain.empty()) return false;
  if (domain == host) return true;
  // A leading dot admits subdomains even when the flag is FALSE.
  if (!cookie.include_subdomains && cookie.domain.front() != '.') return false;
  // The length check keeps the index below from wrapping. For "connect.garmin.com" and
  // "garmin.com" it is 18 - 10 - 1 = 7, the dot; "notgarmin.com" has "t" there and is refused.
  if (IsIpAddress(host) || host.size() <= domain.size()) return false;
  return host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

Cookie SessionCookieOf(const CookieFileEntry& entry) {
  Cookie c;
  c.name = entry.name;
  c.value = entry.value;
  // The size check stops a lone quote from counting as both ends.
  if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"') {
    c.value = c.value.substr(1, c.value.size() - 2);
    c.quoted = true;
  }
  c.domain = entry.domain;
  c.path = entry.path;
  c.secure = entry.secure;
  c.http_only = entry.http_only;
  if (entry.expiry > 0) {
    const std::time_t t = static_cast<std::time_t>(entry.expiry);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) != nullptr) {
      char text[64];
      // strftime returns 0 when the text does not fit, leaving the buffer unspecified, so expires
      // then stays empty.
      if (std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm) > 0) {
        c.expires = text;
      }
    }
  }
  return c;
}

}  // namespace trevolo
