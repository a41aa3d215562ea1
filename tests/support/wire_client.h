// WireClient: one loopback TCP connection that reads answers one at a time and keeps what
// came past the answer it looked for: for answers whose end is not a Content-Length (chunked
// bodies, bodies ended by the close) and for requests sent back to back.
//
//   WireClient c(port);
//   c.Send("GET /activities?limit=100000 HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::string head = c.ReadHead();      // status line and fields, with the blank line
//   ChunkedBody body = c.ReadChunked();   // to the last chunk, or to the connection's end
//
// Reads wait at most 20 s each; a read that waits longer counts as the connection's end.
// Not thread-safe: one thread drives one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/chunked_body.h"

namespace trevolo::testing {

class WireClient {
 public:
  // Connects to 127.0.0.1:port. receive_buffer: a small kernel receive buffer, set before
  // connecting (0: the default), for a client that reads slowly.
  explicit WireClient(uint16_t port, int receive_buffer = 0);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return connected_; }

  // Sends all of data (as much as the peer takes before it goes away).
  void Send(std::string_view data);

  // The status line and header fields of the next answer, with the blank line after them; ""
  // when the connection ended first.
  std::string ReadHead();

  // A chunked body, read until its last chunk or until the connection ends (complete says
  // which).
  ChunkedBody ReadChunked();

  // Exactly n bytes (fewer when the connection ended first).
  std::string Read(size_t n);

  // Everything until the connection ends; reset() then tells whether it ended with a reset.
  std::string ReadToEnd();
  bool reset() const { return reset_; }

  // Closes with a reset (SO_LINGER 0), at once.
  void Abort();

 private:
  bool Fill();

  int fd_ = -1;
  bool connected_ = false;
  bool reset_ = false;
  std::string buffered_;  // received, not yet handed out
};

}  // namespace trevolo::testing
