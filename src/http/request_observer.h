// RequestObserver: told of every request the router answers through its handler chain (a
// route's handler or the 404 answer; trailing-slash redirects are not), after the answer is
// made. The metrics counter is one.
//
// Thread safety: Observe is called from the serving threads, many at once; implementations
// must be thread-safe and quick.
#pragma once

#include <string_view>

namespace trevolo {

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;

  // route: the matched route's pattern as registered ("/activities/:id"), or "" when no route
  // matched. status: the answer's status code.
  virtual void Observe(std::string_view route, int status) = 0;
};

}  // namespace trevolo
