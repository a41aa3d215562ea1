// ListenAddress: the TCP address the HTTP server listens on, as its caller has parsed it (the
// service parses the LISTEN_ADDRESS setting into one, see app/listen_address.h).
//
// A plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace trevolo {

struct ListenAddress {
  // An IPv4 address, an IPv6 address (without brackets) or a host name; empty for every local
  // address (IPv6 and IPv4 on one dual-stack socket, IPv4 only where IPv6 is unavailable).
  std::string host;
  // 0: the system picks a free port (HttpServer::Port() tells which).
  uint16_t port = 0;

  // The address as the listen errors name it: ":8888", "127.0.0.1:8888", "[::1]:8888".
  std::string ServerAddress() const;
  // The service's origin for a person to open: "http://localhost:8888" for every local
  // address, else "http://127.0.0.1:8888", "http://[::1]:8888", "http://box.lan:8888".
  std::string Url() const;
};

}  // namespace trevolo
