// Cookie files in the Netscape format that curl's cookie jar and browsers' cookie-export
// extensions write, and the choice of the cookies that belong to the remote service's host.
//
// One cookie a line, seven fields separated by tabs: domain, include-subdomains flag (TRUE or
// FALSE), path, secure flag, expiry (seconds since 1970, 0 for a cookie of the browser
// session), name, value. A line beginning "#HttpOnly_" is an HttpOnly cookie whose domain
// follows the prefix; other lines beginning "#" and blank lines are skipped; a line may end in
// "\r\n".
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "garmin/cookie.h"
#include "util/result.h"

namespace trevolo {

struct CookieFileEntry {
  std::string domain;  // as written, a leading "." included
  bool include_subdomains = false;
  std::string path;
  bool secure = false;
  bool http_only = false;
  int64_t expiry = 0;  // seconds since 1970; 0 for a session cookie
  std::string name;
  std::string value;
};

// Every cookie of the file. Errors (kDecode) name the first line that is not a cookie and why,
// never a value: "line 3: 5 fields, want 7 separated by tabs".
Result<std::vector<CookieFileEntry>> ParseCookieFile(std::string_view text);

// The host of a base URL such as "https://connect.garmin.com" or "https://127.0.0.1:8443",
// lower case; nullopt when it names none.
std::optional<std::string> HostOfBaseUrl(std::string_view base_url);

// Whether a browser would send the cookie to host: its domain (without the leading ".") is the
// host, or, when it includes subdomains, a parent domain of it ("garmin.com" for
// "connect.garmin.com"; never for an IP address).
bool CookieGoesToHost(const CookieFileEntry& cookie, std::string_view host);

// The cookie as the session keeps it; the expiry as an HTTP date ("Thu, 01 Jan 2026 00:00:00
// GMT"), empty for a session cookie.
Cookie SessionCookieOf(const CookieFileEntry& entry);

}  // namespace trevolo
