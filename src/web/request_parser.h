// ReadRequest: one HTTP/1.x request read from bytes held in memory, by the same parser, limits
// and target rules as the server applies to what arrives on a connection. For checking the
// server's reading of requests without a socket.
//
// A pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "web/http_message.h"

namespace trevolo {

struct RequestReading {
  enum Outcome {
    kRequest,  // request holds the whole request; the server hands it to the router
    kClosed,   // the bytes end before a request is complete: the server closes silently
    kRefused,  // the server answers refusal_status and closes the connection
  };
  Outcome outcome = kClosed;
  int refusal_status = 0;  // 400, 413 or 431 when refused
  // method, target, path, raw_query, headers and body; remote_addr is left empty.
  Request request;
  unsigned version = 11;    // 10 or 11
  bool keep_alive = false;  // whether the client asks to keep the connection open
  size_t consumed = 0;      // bytes of bytes that belong to this request
};

// Reads the request at the front of bytes, as if the peer had sent bytes and then closed its
// side of the connection. The bytes after `consumed` are the next request of a keep-alive
// connection.
RequestReading ReadRequest(std::string_view bytes);

}  // namespace trevolo
