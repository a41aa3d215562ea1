// RawConnection: one loopback TCP connection that sends exactly the bytes a test gives, for
// clients that misbehave on purpose (smuggled bodies, heads that never end, resets).
//
//   RawConnection c(service->port());
//   c.Send("POST /sync HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n");
//   std::optional<std::string> all = c.ReadUntilClosed(10s);  // every byte until the close
//
// Not thread-safe: one thread drives one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevolo::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // for socket options and reads of the test's own

  // Sends all of bytes; false when the connection failed or the peer has gone.
  bool Send(std::string_view bytes);

  // Every byte the peer sends until it closes the connection (a reset counts as a close);
  // nullopt when the limit passes first.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds limit);

  // Whether the peer has closed the connection within limit, reading and dropping what it sent.
  bool ClosedWithin(std::chrono::milliseconds limit) { return ReadUntilClosed(limit).has_value(); }

  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void Reset();

 private:
  int fd_ = -1;
};

}  // namespace trevolo::testing
