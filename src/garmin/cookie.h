// Cookies as one Set-Cookie header line describes them, and the Cookie header written from a
// list of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevolo {

struct Cookie {
  std::string name;
  std::string value;    // without surrounding quotes
  bool quoted = false;  // the value arrived in double quotes
  // Attributes, kept but never used to choose where the cookie goes.
  std::string domain;
  std::string path;
  std::string expires;
  std::string max_age;
  bool secure = false;
  bool http_only = false;
  std::string same_site;
};

// One Set-Cookie header value; nullopt when it does not parse as a cookie.
std::optional<Cookie> ParseSetCookie(std::string_view line);

// "name=value; name=value" for every cookie in order; a value is written in double quotes when
// it arrived quoted or holds a space or a comma. Empty for an empty list.
std::string CookieHeader(const std::vector<Cookie>& cookies);

}  // namespace trevolo
