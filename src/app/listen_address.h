// ListenAddress: the TCP address the HTTP server listens on, as the LISTEN_ADDRESS setting
// gives it: "HOST:PORT" (an IPv4 address or a host name), "[V6]:PORT" (an IPv6 address in
// brackets) or ":PORT" (every local address).
//
// ParseListenAddress is a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace trevolo {

struct ListenAddress {
  std::string host;   // without brackets; empty for every local address
  uint16_t port = 0;  // 1..65535

  // The form the HTTP server takes: ":8888", "127.0.0.1:8888", "[::1]:8888".
  std::string ServerAddress() const;
  // The service's origin for a person to open: "http://localhost:8888" for every local
  // address, else "http://127.0.0.1:8888", "http://[::1]:8888", "http://box.lan:8888".
  std::string Url() const;
};

// Checks text as a whole. Fails (kInvalidArgument, "invalid LISTEN_ADDRESS value \"X\"", with
// control characters, quotes and backslashes of X escaped) when it has no port, a port outside
// 1..65535 or not in decimal digits, an IPv6 address without brackets, a host that is neither
// an IPv4 address nor a host name, or white space anywhere.
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace trevolo
