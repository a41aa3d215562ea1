// BodySource: an answer's body made piece by piece while it is sent, for bodies too large to
// hold whole (a listing of many thousand rows). The server asks for the next piece only once
// the previous one has been handed to the socket, so a client that reads slowly holds one
// piece, never the whole body.
//
// Such an answer has no Content-Length: it goes out in chunked transfer coding to an HTTP/1.1
// client, and to an HTTP/1.0 client as the bytes themselves, ended by closing the connection.
//
// Thread safety: used by one thread at a time, the event loop of the answer's connection (also
// for a handler registered HandlerKind::kMayBlock); it may be destroyed there at any point (the
// client went away).
#pragma once

#include <string>

#include "util/result.h"

namespace trevolo {

class BodySource {
 public:
  virtual ~BodySource() = default;

  // Appends the next piece of the body to out (which comes empty); appending nothing ends the
  // body. Runs on an event loop: a piece is a bounded amount of quick work. An error cuts the
  // answer short: the connection is reset without ending the body, so that the client cannot
  // take what it received for the whole body, and the error's text is logged.
  virtual Status Next(std::string& out) = 0;
};

}  // namespace trevolo
