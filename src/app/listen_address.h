// The LISTEN_ADDRESS setting read into the server's ListenAddress: "HOST:PORT" (an IPv4 address
// or a host name), "[V6]:PORT" (an IPv6 address in brackets) or ":PORT" (every local address);
// port 0 lets the system pick a free port.
//
// ParseListenAddress is a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/listen_address.h"
#include "util/result.h"

namespace trevolo {

// Checks text as a whole. Fails (kInvalidArgument, "invalid LISTEN_ADDRESS value \"X\"", with
// control characters, quotes and backslashes of X escaped) when it has no port, a port above
// 65535 or not in decimal digits, an IPv6 address without brackets, a host that is neither
// an IPv4 address nor a host name, or white space anywhere.
Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace trevolo
