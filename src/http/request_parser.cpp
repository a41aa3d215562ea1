#include "http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/internal/beast_request_parser.h"
#include "http/path_match.h"
#include "util/ascii.h"

namespace trevolo {

namespace http = boost::beast::http;

namespace {

// Whether an HTTP/1.1 client waits for "100 Continue" before it sends the body.
bool ExpectsContinue(const Request& request, unsigned version) {
  return version >= 11 && EqualsIgnoreCase(TrimBlanks(request.Header("Expect")), "100-continue");
}

// Whether the Transfer-Encoding fields, taken together, name exactly one coding, "chunked".
// Any other list (an unknown coding, "chunked" not last or twice, a coding before it) leaves
// the body's length unknown to us while another reader may see it otherwise, so the request is
// refused instead of being read as one without a body.
bool TransferCodingsAcceptable(const Request& request) {
  size_t codings = 0;
  bool chunked = false;
  for (const auto& [name, value] : request.headers) {
    if (!EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view coding = TrimBlanks(rest.substr(0, comma));
      if (!coding.empty()) {
        ++codings;
        chunked = EqualsIgnoreCase(coding, "chunked");
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

bool HasHeader(const Request& request, std::string_view name) {
  for (const auto& field : request.headers) {
    if (EqualsIgnoreCase(field.first, name)) return true;
  }
  return false;
}

// RFC 9112: an HTTP/1.1 request names its host; HTTP/1.0 needs not.
bool HostAcceptable(const Request& request, unsigned version) {
  return version < 11 || HasHeader(request, "Host");
}

}  // namespace

RequestReader::RequestReader() : parser_(std::make_unique<BeastRequestParser>()) {}

RequestReader::~RequestReader() = default;

size_t RequestReader::Put(std::string_view bytes) {
  size_t used_total = 0;
  while (!done_ && used_total < bytes.size()) {
    started_ = true;
    const std::string_view rest = bytes.substr(used_total);
    boost::system::error_code ec;
    const size_t used = parser_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    used_total += used;
    reading_.consumed += used;
    if (ec == http::error::need_more) {
      if (used == 0) break;  // an incomplete header: wait for the rest of it
      continue;
    }
    if (ec == http::error::header_limit) return Finish(431, false), used_total;
    if (ec == http::error::body_limit) return Finish(413, false), used_total;
    if (ec) return Finish(400, false), used_total;
    if (!header_done_ && parser_->is_header_done()) {
      // The header is parsed on its own first, so that a client waiting for "100 Continue"
      // is told to go on even when part of its body came along already.
      header_done_ = true;
      // Framing we would read otherwise than another reader on the path is refused at once:
      // what follows the head could be taken for a request of its own.
      if (!TransferCodingsAcceptable(parser_->request)) return Finish(400, false), used_total;
      parser_->eager(true);
      continue_wanted_ = !parser_->is_done() && ExpectsContinue(parser_->request, parser_->version);
    }
    if (parser_->is_done()) Finish(0, false);
  }
  return used_total;
}

void RequestReader::PutEof() {
  if (done_) return;
  // Before any byte, the connection simply ended; after some, the request was cut short.
  // Either way the connection closes without an answer.
  if (parser_->got_some()) {
    boost::system::error_code ec;
    parser_->put_eof(ec);
    if (!ec && parser_->is_done()) return Finish(0, false);
  }
  Finish(0, true);
}

size_t RequestReader::BytesHeld() const {
  const std::string& body = parser_->request.body;
  return reading_.consumed + (body.capacity() - body.size());
}

bool RequestReader::TakeContinueWanted() {
  const bool wanted = continue_wanted_;
  continue_wanted_ = false;
  return wanted;
}

void RequestReader::Finish(int status, bool closed) {
  done_ = true;
  if (closed) {
    reading_.outcome = RequestReading::kClosed;
    return;
  }
  if (status != 0) {
    reading_.outcome = RequestReading::kRefused;
    reading_.refusal_status = status;
    return;
  }
  Request& request = parser_->request;
  if (!HostAcceptable(request, parser_->version) ||
      !ParseRequestTarget(request.target, &request.path, &request.raw_query).ok()) {
    reading_.outcome = RequestReading::kRefused;
    reading_.refusal_status = 400;
    return;
  }
  reading_.outcome = RequestReading::kRequest;
  reading_.version = parser_->version;
  reading_.keep_alive = parser_->keep_alive();
  reading_.request = std::move(request);
}

RequestReading RequestReader::Take() { return std::move(reading_); }

RequestReading ReadRequest(std::string_view bytes) {
  RequestReader reader;
  reader.Put(bytes);
  if (!reader.Done()) reader.PutEof();
  return reader.Take();
}

}  // namespace trevolo
