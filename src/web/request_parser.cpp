/*
 * Feeds bytes held in memory to a BeastRequestParser and sorts the result into an outcome. The
 * loop stands in for the connection, with the end of the bytes as the peer's close. Afterwards the
 * limit errors and early ends are picked out first, because any error still left becomes a 400.
 */
#include "web/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "web/beast_request_parser.h"
#include "web/path_match.h"

namespace trevolo {

RequestReading ReadRequest(std::string_view bytes) {
  namespace http = boost::beast::http;
  RequestReading reading;
  BeastRequestParser parser;
  // Eager parsing lets one put run on from the header into the body.
  parser.eager(true);
  boost::system::error_code ec;
  size_t used_total = 0;
  while (!parser.is_done()) {
    const std::string_view rest = bytes.substr(used_total);
    size_t used = 0;
    if (!rest.empty()) {
      used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      used_total += used;
    } else {
      ec = http::error::need_more;
    }
    // If some bytes were used, the loop tries again with the rest; if none were, trying again
    // would change nothing.
    if (ec == http::error::need_more && (rest.empty() || used == 0)) {
      // Nothing more arrives: the end of the stream, as the connection would see it.
      ec = {};
      // put_eof is meant for a message that has begun, so input without any gets its own code.
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
      } else {
        parser.put_eof(ec);
      }
      // Without this, an unfinished message with no error would keep the loop turning on the same
      // input.
      if (!ec && !parser.is_done()) ec = http::error::partial_message;
    }
    if (ec == http::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) break;
  }
  reading.consumed = used_total;

  if (ec == http::error::header_limit) {
    reading.outcome = RequestReading::kRefused;
    reading.refusal_status = 431;
    return reading;
  }
  if (ec == http::error::body_limit) {
    reading.outcome = RequestReading::kRefused;
    reading.refusal_status = 413;
    return reading;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    reading.outcome = RequestReading::kClosed;
    return reading;
  }
  Request& request = parser.request;
  // ec is tested first, so the target is split only for a request that was read completely.
  if (ec || !ParseRequestTarget(request.target, &request.path, &request.raw_query).ok()) {
    reading.outcome = RequestReading::kRefused;
    reading.refusal_status = 400;
    return reading;
  }
  reading.outcome = RequestReading::kRequest;
  reading.version = parser.version;
  reading.keep_alive = parser.keep_alive();
  reading.request = std::move(request);
  return reading;
}

}  // namespace trevolo
