// The HTTP request and response as the router and the handlers see them, free of any server
// library, so that handlers are plain functions testable without a socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_source.h"

namespace trevolo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a handler may ask of the connection its request came on, while the handler runs.
// Implemented by the server; thread-safe.
class ConnectionProbe {
 public:
  virtual ~ConnectionProbe() = default;
  // The client has closed or reset the connection (see RouteContext::ClientGone).
  virtual bool ClientGone() const = 0;
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // as received: path and query, not decoded
  std::string path;         // percent-decoded path
  std::string raw_query;    // the text after "?", not decoded; empty when none
  HeaderList headers;       // in arrival order, names as sent
  std::string remote_addr;  // the peer's address ("127.0.0.1"; IPv4-mapped IPv6 unwrapped)
  std::string body;
  // Set by the server for handlers of kind HandlerKind::kMayBlock, valid while they run; null
  // otherwise.
  const ConnectionProbe* connection = nullptr;
  // When the server had the whole request (before it waited for a worker, say); the epoch of
  // steady_clock for a request that came without a server.
  std::chrono::steady_clock::time_point received{};
  // Set by the server: the answer may come as a Response::body_source. False for a request
  // that came without a server (a test calling Router::Serve), whose answer is whole.
  bool accepts_body_source = false;

  // The first value of the named header (case-insensitive), or "".
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;  // Content-Length is set by the server from body
  std::string body;
  // Instead of body (which then stays empty): a large body that stays unchanged and is shared
  // by many answers, sent as body would be, without a copy per answer.
  std::shared_ptr<const std::string> shared_body;
  // Instead of body (which then stays empty), only when the request accepts_body_source: a
  // body made while it is sent (see BodySource), without Content-Length.
  std::shared_ptr<BodySource> body_source;
  // Set by crash recovery when the peer is gone (broken pipe, reset): the server sends
  // nothing and closes the connection.
  bool close_without_answer = false;

  // The body's text, wherever it is held: shared_body when set, else body (empty for a
  // body_source).
  const std::string& BodyText() const { return shared_body ? *shared_body : body; }
};

// An answer of status alone: no body, no Content-Type.
Response BareResponse(int status);

}  // namespace trevolo
