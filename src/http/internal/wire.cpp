/*
 * Builds the head of an answer in two steps: BuildResponse fills a Beast message from a Response,
 * then SerializeHeader turns its status line and fields into bytes. The body stays out of those
 * bytes. ErrorAnswer takes the same path for a fixed text but returns head and body as one string.
 */
#include "http/internal/wire.h"

#include <cstdio>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

#include "util/ascii.h"

namespace trevolo::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

const std::string& HttpDate(std::time_t now) {
  // Kept per thread, so no lock is needed; the returned reference changes its text when the same
  // thread asks for another second.
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (now == last) return text;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  last = now;
  text = buf;
  return text;
}

std::string ErrorText(const error_code& ec) {
  std::string text = ec.message();
  // Lowers a lone leading capital only: "Connection refused" becomes "connection refused", while a
  // text that starts with two capitals, such as an acronym, keeps them.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = AsciiLower(text[0]);
  }
  return text;
}

std::string PeerAddress(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address addr = peer.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

bool IsBrokenPipe(const error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset;
}

void BuildResponse(Response& res, unsigned version, bool keep_alive, bool head_only,
                   http::response<http::string_body>& out) {
  out.version(version == 10 ? 10 : 11);
  // Beast throws for a status above 999, and a negative one would turn into a huge unsigned, so
  // anything outside 100 to 999 is sent as 500.
  out.result(res.status >= 100 && res.status <= 999 ? static_cast<unsigned>(res.status) : 500u);
  // insert() keeps repeated names as separate fields; set() below replaces, so one Date goes out
  // even if the handler gave its own.
  for (auto& [name, value] : res.headers) out.insert(name, value);
  out.set(http::field::date, HttpDate(std::time(nullptr)));
  if (res.body_source) {
    // The length is not known before the end: chunks for HTTP/1.1, the close for HTTP/1.0.
    out.keep_alive(keep_alive && version != 10);
    if (version != 10) out.chunked(true);
    return;
  }
  // Taken before the next line moves res.body away.
  const size_t body_size = res.BodyText().size();
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  // prepare_payload() counts only out.body(), where a shared body was never put, so the true
  // length is written over its result.
  if ((head_only || res.shared_body) && body_size > 0) out.content_length(body_size);
}

void SerializeHeader(http::response<http::string_body>& out, std::string& head) {
  head.clear();
  head.reserve(256);  // room for the usual head at once, instead of growing it step by step
  http::response_serializer<http::string_body> sr(out);
  // Makes the serializer hand out the header apart from the body, so the loop can stop before any
  // body byte.
  sr.split(true);
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        head.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // Without this the serializer would offer the same bytes again and the header would never be
      // done.
      sr.consume(n);
    });
  }
}

std::string ErrorAnswer(unsigned status, std::string_view text) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(status);
  out.set(http::field::content_type, "text/plain; charset=utf-8");
  out.set(http::field::connection, "close");
  out.body() = std::to_string(status) + " " + std::string(text);
  out.prepare_payload();
  std::string answer;
  SerializeHeader(out, answer);
  return answer + out.body();
}

std::string_view ReasonFor(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

}  // namespace trevolo::engine
