// StreamedBody: the body of an answer that a BodySource makes, as it goes on the wire: each
// piece as one chunk of chunked transfer coding, then the last chunk ("0\r\n\r\n"); or, for an
// HTTP/1.0 client, the pieces as they are (the connection's close ends the body).
//
// Internal to the HTTP server. Used by one connection, on its event loop.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>

#include "http/body_source.h"
#include "util/result.h"

namespace trevolo::engine {

class StreamedBody {
 public:
  using Buffers = std::array<boost::asio::const_buffer, 3>;

  StreamedBody(std::shared_ptr<BodySource> source, bool chunked)
      : source_(std::move(source)), chunked_(chunked) {}

  // Takes the next piece from the source and gives the bytes to write for it (the last chunk
  // once the source has ended; nothing at all at the end of a body without chunks). They stay
  // valid until the next call. Fails with the source's error.
  Result<Buffers> Next();

  // The source has ended and the bytes that end the body were handed out.
  bool ended() const { return ended_; }

 private:
  const std::shared_ptr<BodySource> source_;
  const bool chunked_;
  bool ended_ = false;
  std::array<char, 24> size_line_{};  // the chunk's size in hex and CRLF
  std::string piece_;                 // what the source made last
};

}  // namespace trevolo::engine
