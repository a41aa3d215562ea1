// Router: maps a request to its route's handler by exact method and path, with the request log
// (access log) and crash recovery run around every handler, the 404 answer and the
// trailing-slash redirect.
//
// The access log's lines are coloured when RouterOptions::out is a terminal and the TERM
// variable allows it ("dumb" does not): the constructor reads TERM, the one environment
// variable that the service reads outside src/app.
//
// Routes are added before serving starts and never change afterwards; Serve() and
// MayBlock() may then be called from many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_message.h"
#include "http/request_observer.h"
#include "util/clock.h"
#include "util/line_sink.h"

namespace trevolo {

// What a handler sees of one request.
class RouteContext {
 public:
  RouteContext(const Request& request, std::vector<std::pair<std::string, std::string>> params)
      : request_(request), params_(std::move(params)) {}

  const Request& request() const { return request_; }

  // The value of a path parameter (":id" gives "id"), or "".
  std::string_view Param(std::string_view name) const;

  // The first value of a query parameter, decoded, or "" when absent.
  std::string Query(std::string_view name) const;

  // True once the client of this request has gone (closed or reset its connection), so that a
  // handler that waits (for a run, say) may stop waiting. Always false for a handler
  // registered with HandlerKind::kInline and for a request that came without a connection (a
  // test calling Router::Serve). Cheap (one poll of the socket, no waiting); may be called
  // repeatedly from the handler's thread while it runs, never after it returned.
  bool ClientGone() const {
    return request_.connection != nullptr && request_.connection->ClientGone();
  }

  // Records an error text for the access log ("Error #01: ...").
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  const Request& request_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> errors_;
};

using HandlerFunc = std::function<Response(RouteContext&)>;

// Where the server runs a route's handler.
enum class HandlerKind {
  // On the event loop of the request's connection, between its reads and writes: the handler
  // must answer quickly and never wait (for a run, a lock held long, a large file).
  kInline,
  // On the server's small pool of worker threads; the answer goes back to the connection's
  // event loop. For handlers that may block: a sync run, waiting for one, reading a large file.
  // Such a handler may ask RouteContext::ClientGone() while it waits.
  kMayBlock,
};

struct RouterOptions {
  LineSink* out = &StdoutSink();  // access log, route and redirect lines
  LineSink* err = &StderrSink();  // crash-recovery reports
  bool debug = true;              // ROUTER_MODE: "debug" (default) or "release"
  std::shared_ptr<Clock> clock = RealClock();
  // Told of every answer that gets an access-log line; none by default.
  std::shared_ptr<RequestObserver> observer;
  // False (ACCESS_LOG=off): no access-log line for a request that recorded no error; a request
  // with errors still gets its line and the "Error #NN" lines after it.
  bool access_log = true;
};

class Router {
 public:
  explicit Router(RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. pattern is an absolute path whose segments may be ":name" parameters, each
  // matching exactly one non-empty segment. In debug mode prints one line for the route.
  // kind says where the server runs the handler (see HandlerKind).
  void Handle(std::string method, const std::string& pattern, HandlerFunc handler,
              HandlerKind kind = HandlerKind::kInline);
  void GET(const std::string& pattern, HandlerFunc handler,
           HandlerKind kind = HandlerKind::kInline) {
    Handle("GET", pattern, std::move(handler), kind);
  }
  void POST(const std::string& pattern, HandlerFunc handler,
            HandlerKind kind = HandlerKind::kInline) {
    Handle("POST", pattern, std::move(handler), kind);
  }

  // True when Serve(request) would run a handler registered as HandlerKind::kMayBlock. Matches
  // the route only when such a route exists for the request's method.
  bool MayBlock(const Request& request) const;

  // Answers one request: route, 404 or trailing-slash redirect, with the access log line and
  // crash recovery. Never throws.
  Response Serve(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trevolo
