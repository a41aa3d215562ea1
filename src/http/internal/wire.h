// The bytes of answers on the wire: the Date field, the status line and header fields exactly
// as Beast's serializer writes them, the server's own plain-text refusals, and the texts the
// engine reports about sockets.
//
// Internal to the HTTP server (brings in Beast). Pure functions, safe from any thread
// (HttpDate keeps its text per thread).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http_message.h"

namespace trevolo::engine {

// "Mon, 21 Dec 2026 09:00:00 GMT", independent of the locale; formatted once a second per
// thread.
const std::string& HttpDate(std::time_t now);

// The system's text in the lower-case style of the listen error ("address already in use").
std::string ErrorText(const boost::system::error_code& ec);

// The peer's address ("127.0.0.1"; IPv4-mapped IPv6 unwrapped), or "" when unknown.
std::string PeerAddress(const boost::asio::ip::tcp::socket& socket);

// The peer is gone: broken pipe or reset.
bool IsBrokenPipe(const boost::system::error_code& ec);

// The answer on the wire for res; for one with a body_source only the head (see BodySource
// for its framing; such an answer to HTTP/1.0 is never kept alive). Throws std::length_error for a
// header field beyond what the serializer takes (64 KiB).
void BuildResponse(Response& res, unsigned version, bool keep_alive, bool head_only,
                   boost::beast::http::response<boost::beast::http::string_body>& out);

// The status line and header fields of out exactly as Beast's serializer writes them, in place
// of what head held (its room is kept: a connection writes every answer's head into the same
// string).
void SerializeHeader(boost::beast::http::response<boost::beast::http::string_body>& out,
                     std::string& head);

// A plain-text answer of the server itself (not the router), after which the connection ends.
std::string ErrorAnswer(unsigned status, std::string_view text);

// The reason phrase of the server's own refusals (400, 413, 431).
std::string_view ReasonFor(int status);

}  // namespace trevolo::engine
