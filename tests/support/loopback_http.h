// HttpCall: a minimal HTTP/1.1 client for the tests, loopback only. One request per connection
// ("Connection: close", "Content-Length: 0"), the answer read until the server closes or the
// time limit passes.
//
//   auto answer = HttpCall(service->port(), "GET", "/health");
//   ASSERT_TRUE(answer);  // nullopt: no connection, no whole answer head, or out of time
//   EXPECT_EQ(answer->status, 200);
//
// Thread-safe: it shares nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace trevolo::testing {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// Sends method and target to 127.0.0.1:port, with extra_headers ("Name: value\r\n" each) after
// Host. nullopt when the connection fails, is closed before a whole status line and headers
// arrived, or the time limit passes.
std::optional<HttpAnswer> HttpCall(uint16_t port, const std::string& method,
                                   const std::string& target, const std::string& extra_headers = "",
                                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace trevolo::testing
