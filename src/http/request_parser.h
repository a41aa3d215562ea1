// Reading HTTP/1.x requests: RequestReader takes the bytes of a connection as they arrive and
// decides, in one place, whether they make a request for the router, end the connection
// silently, or are refused with 400, 413 or 431. The server feeds it from the socket;
// ReadRequest() feeds it bytes held in memory (for tests and the fuzz target).
//
// A RequestReader belongs to one connection and one thread at a time; ReadRequest() is a pure
// function, safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/http_message.h"

namespace trevolo {

// Request headers up to 1 MiB (larger: 431), bodies up to 1 MiB (larger: 413). Refused with
// 400 besides malformed requests: a Transfer-Encoding other than the single coding "chunked"
// (the body's end would be in doubt: no smuggled second request), and an HTTP/1.1 request
// without a Host field (HTTP/1.0 needs none).
inline constexpr size_t kRequestHeaderLimit = size_t{1} << 20;
inline constexpr size_t kRequestBodyLimit = size_t{1} << 20;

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

class BeastRequestParser;

// Reads one request from bytes delivered piece by piece.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Parses what it can of bytes, which start with the first byte not yet used; gives how many
  // bytes it used. The bytes it did not use must be passed again, with more behind them (an
  // incomplete header is only parsed once it is whole). Nothing is used once Done().
  size_t Put(std::string_view bytes);

  // The peer closed its side: nothing more arrives. Done() afterwards.
  void PutEof();

  // Whether the outcome is decided.
  bool Done() const { return done_; }

  // Whether any byte of the request has arrived.
  bool Started() const { return started_; }

  // Whether the request's head (request line and fields) is complete.
  bool HeadDone() const { return header_done_ || done_; }

  // What the request read so far holds: the bytes taken, and the room kept for the body its
  // head announced.
  size_t BytesHeld() const;

  // True once, when the header is complete and the client (HTTP/1.1, "Expect: 100-continue")
  // waits for an interim "100 Continue" before it sends the body.
  bool TakeContinueWanted();

  // The outcome, once Done(); consumed counts every byte that Put() used.
  RequestReading Take();

 private:
  void Finish(int status_or_zero, bool closed);

  std::unique_ptr<BeastRequestParser> parser_;
  RequestReading reading_;
  bool done_ = false;
  bool started_ = false;
  bool header_done_ = false;
  bool continue_wanted_ = false;
};

// Reads the request at the front of bytes, as if the peer had sent bytes and then closed its
// side of the connection. The bytes after `consumed` are the next request of a keep-alive
// connection.
RequestReading ReadRequest(std::string_view bytes);

}  // namespace trevolo
