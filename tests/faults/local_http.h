// A minimal HTTP/1.1 client for the service on loopback: one request per connection
// ("Connection: close"), the answer read until the server closes or the time limit passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace trevolo::testing {

struct LocalAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// nullopt when the connection fails, is closed before a whole status line and headers
// arrived, or the time limit passes.
std::optional<LocalAnswer> LocalCall(uint16_t port, const std::string& method,
                                     const std::string& target,
                                     const std::string& extra_headers = "",
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace trevolo::testing
