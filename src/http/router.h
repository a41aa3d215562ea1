// Router: maps a request to its route's handler by exact method and path, with the request log
// (access log) and crash recovery run around every handler, the 404 answer and the
// trailing-slash redirect.
//
// Routes are added before serving starts and never change afterwards; Serve() may then be
// called from many threads at once.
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

  // Records an error text for the access log ("Error #01: ...").
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  const Request& request_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> errors_;
};

using HandlerFunc = std::function<Response(RouteContext&)>;

struct RouterOptions {
  LineSink* out = &StdoutSink();  // access log, route and redirect lines
  LineSink* err = &StderrSink();  // crash-recovery reports
  bool debug = true;              // ROUTER_MODE: "debug" (default) or "release"
  // False (ACCESS_LOG=off): no access-log line for a request that recorded no error; a request
  // with errors still gets its line and the "Error #NN" lines after it.
  bool access_log = true;
  std::shared_ptr<Clock> clock = RealClock();
  // Told of every answer that gets an access-log line; none by default.
  std::shared_ptr<RequestObserver> observer;
};

class Router {
 public:
  explicit Router(RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. pattern is an absolute path whose segments may be ":name" parameters, each
  // matching exactly one non-empty segment. In debug mode prints one line for the route.
  void Handle(std::string method, const std::string& pattern, HandlerFunc handler);
  void GET(const std::string& pattern, HandlerFunc handler) {
    Handle("GET", pattern, std::move(handler));
  }
  void POST(const std::string& pattern, HandlerFunc handler) {
    Handle("POST", pattern, std::move(handler));
  }

  // Answers one request: route, 404 or trailing-slash redirect, with the access log line and
  // crash recovery. Never throws.
  Response Serve(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trevolo
