#include "app/listen_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "util/ascii.h"
#include "util/decimal_int.h"

namespace trevolo {
namespace {

// "0".."65535" in decimal digits only (no sign, no white space).
bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.size() > 5) return false;
  const std::optional<uint64_t> value = ParseDigits(text, 65535);
  if (!value) return false;
  *port = static_cast<uint16_t>(*value);
  return true;
}

bool IsIpv4(const std::string& host) {
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool IsIpv6(const std::string& host) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

// A DNS name: dot-separated labels of letters, digits and inner hyphens, 1 to 63 characters
// each, 253 in all. One made only of digits and dots is an IPv4 address or nothing.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (std::all_of(host.begin(), host.end(), [](char c) { return IsAsciiDigit(c) || c == '.'; })) {
    return false;
  }
  size_t start = 0;
  while (true) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return IsAsciiAlnum(c) || c == '-'; })) {
      return false;
    }
    if (dot == host.size()) return true;
    start = dot + 1;
  }
}

// text in double quotes, with quotes, backslashes and control characters escaped, so that the
// value shows whole on one log line.
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const Error invalid("invalid LISTEN_ADDRESS value " + Quote(text), ErrorKind::kInvalidArgument);
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  ListenAddress address;
  if (!ParsePort(text.substr(colon + 1), &address.port)) return invalid;

  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return invalid;
    address.host = std::string(host.substr(1, host.size() - 2));
    if (!IsIpv6(address.host)) return invalid;
    return address;
  }
  address.host = std::string(host);
  if (!address.host.empty() && !IsIpv4(address.host) && !IsHostName(address.host)) {
    return invalid;
  }
  return address;
}

}  // namespace trevolo
