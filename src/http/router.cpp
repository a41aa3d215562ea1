/*
 * Answers a request with the first route, in registration order, that matches its method and path,
 * and builds the redirect, 404, log and recovery output around that. Handle fills a table that
 * Serve and MayBlock read without a lock, so registration must be over before requests arrive.
 * Serve relies on Dispatch, which picks the route, runs the handler, turns its exception into a
 * 500, then writes the access line and tells the observer. A redirect returns before those last
 * steps.
 */
#include "http/router.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "http/access_log.h"
#include "http/broken_connection_log.h"
#include "http/path_match.h"
#include "http/recovery.h"
#include "util/ascii.h"
#include "util/path.h"

namespace trevolo {
namespace {

struct Route {
  RoutePattern pattern;
  HandlerFunc handler;
  HandlerKind kind = HandlerKind::kInline;
};

struct MethodRoutes {
  std::string method;
  std::vector<Route> routes;
  bool any_may_block = false;  // some route has HandlerKind::kMayBlock
};

bool KeepInPrefix(char c) {
  return IsAsciiAlnum(static_cast<unsigned char>(c)) || c == '/' || c == '-';
}

// Keeps the first slash of each run: "/a//b///c" becomes "/a/b/c".
void CollapseSlashes(std::string* s) {
  std::string out;
  out.reserve(s->size());
  for (char c : *s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  *s = std::move(out);
}

// The X-Forwarded-Prefix value as it may stand before a redirect target: cleaned as a path,
// only letters, digits, "/" and "-" kept, runs of "/" made one. "" when there is none.
std::string SafePrefix(std::string_view header) {
  std::string cleaned = CleanPath(header);
  if (cleaned == ".") return "";
  std::string out;
  for (char c : cleaned) {
    if (KeepInPrefix(c)) out.push_back(c);
  }
  // Must follow the filter, because dropping characters can bring slashes together: "/a/%/b" loses
  // its "%" and would be left as "/a//b".
  CollapseSlashes(&out);
  return out;
}

// A decoded path written back in escaped form for a Location header: unreserved characters and
// the path's sub-delimiters stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path) {
  // The predicate says which bytes stay. "%" and "?" are not among them, so a decoded "?" goes out
  // as "%3F" and cannot start a query, and a decoded "%" goes out as "%25".
  return PercentEncode(path, [](unsigned char c) {
    if (IsUriUnreserved(c)) return true;
    switch (c) {
      case '$':
      case '&':
      case '+':
      case ',':
      case '/':
      case ':':
      case ';':
      case '=':
      case '@':
        return true;
      default:
        return false;
    }
  });
}

// The raw query as received; bytes that can never stand in a request target (controls, blank)
// are escaped so that a header value stays one line whatever the caller passed.
std::string SafeQuery(std::string_view query) {
  // "%" stays as it is, so escapes the client already wrote are not encoded a second time.
  return PercentEncode(query, [](unsigned char c) { return c > 0x20 && c != 0x7F; });
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Response NotFound() {
  Response res;
  res.status = 404;
  res.headers.emplace_back("Content-Type", "text/plain");
  res.body = "404 page not found";
  return res;
}

}  // namespace

std::string_view RouteContext::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    // With a repeated name the first capture wins. The view points into params_, so it must not
    // outlive the context.
    if (key == name) return value;
  }
  return {};
}

std::string RouteContext::Query(std::string_view name) const {
  std::optional<std::string> value = FirstQueryValue(request_.raw_query, name);
  // A parameter that is present but empty looks the same to the handler as an absent one.
  return value ? std::move(*value) : std::string();
}

struct Router::Impl {
  // Members are initialised in declaration order: options comes first, and the other two read it,
  // not the moved-from opts. Keep that order when adding members.
  explicit Impl(RouterOptions opts)
      : options(std::move(opts)),
        color(UseColor(*options.out, std::getenv("TERM"))),
        broken_connections(*options.err, options.clock) {}

  // Compares the method exactly, case included. The pointer leads into the methods vector, so
  // adding a method could invalidate it.
  const MethodRoutes* Find(std::string_view method) const {
    for (const MethodRoutes& m : methods) {
      if (m.method == method) return &m;
    }
    return nullptr;
  }

  // Stripped path "/health" with prefix "/api" and query "a=1" gives "/api/health?a=1". The query
  // is appended after slashes are collapsed, so a "//" inside it survives.
  Response Redirect(const Request& request, std::string_view target_path) const {
    std::string location = SafePrefix(request.Header("X-Forwarded-Prefix"));
    location += EscapePath(target_path);
    // A prefix of "/" would otherwise give "//health": a reference to another host.
    CollapseSlashes(&location);
    if (!request.raw_query.empty()) {
      location.push_back('?');
      location += SafeQuery(request.raw_query);
    }
    Response res;
    bool is_get = request.method == "GET";
    // 307 makes the client repeat the same method and body; after a 301 many clients would turn a
    // POST into a GET.
    res.status = is_get ? 301 : 307;
    res.headers.emplace_back("Location", location);
    if (is_get) {
      res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      res.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n";
    }
    if (options.debug) {
      char status[8];
      std::snprintf(status, sizeof status, "%d", res.status);
      options.out->Write("[ROUTER] redirecting request " + std::string(status) + ": " +
                         QuoteText(request.path) + " --> " + QuoteText(location) + "\n");
    }
    return res;
  }

  Response Dispatch(const Request& request) const {
    const MethodRoutes* routes = Find(request.method);
    std::vector<std::pair<std::string, std::string>> params;
    const Route* found = nullptr;
    if (routes != nullptr) {
      for (const Route& route : routes->routes) {
        // Match appends captures only when it succeeds, so routes tried before the hit leave
        // nothing in params.
        if (route.pattern.Match(request.path, &params)) {
          found = &route;
          break;
        }
      }
      const std::string& path = request.path;
      // Reached only when no route took the path as sent. The size test keeps "/" from being
      // stripped to nothing. The repair works one way: "/health/" can lead to "/health", but a
      // missing slash is not added.
      if (found == nullptr && request.method != "CONNECT" && path.size() > 1 &&
          path.back() == '/') {
        std::string_view stripped(path.data(), path.size() - 1);
        // "//" and "/x//" keep a repeated slash after stripping: not repaired.
        if (stripped.back() != '/') {
          for (const Route& route : routes->routes) {
            if (route.pattern.Match(stripped, nullptr)) return Redirect(request, stripped);
          }
        }
      }
    }

    // Request logging, then crash recovery, then the route's handler or the 404 answer.
    const auto start = options.clock->Now();
    // The context refers to the request without copying it, so the request must outlive the
    // handler call.
    RouteContext context(request, std::move(params));
    Response res;
    std::string failure;
    if (found == nullptr) {
      res = NotFound();
    } else {
      try {
        res = found->handler(context);
      } catch (...) {
        std::exception_ptr ep = std::current_exception();
        failure = FailureText(ep);
        res = BareResponse(500);
        if (IsBrokenConnection(ep)) {
          broken_connections.Note(failure);
          // A recorded error forces the access line below even when access_log is off. The entry
          // and the observer still see status 500, although the connection is to be closed without
          // an answer.
          context.AddError(failure);
          res.close_without_answer = true;
        } else {
          // This failure is not added to the context's errors, so its text goes to the err sink
          // and not to the access log.
          options.err->Write(
              FormatRecoveryReport(options.clock->Now(), request, failure, options.debug));
        }
      }
    }
    // Taken after recovery, so the latency of a failed request includes writing its report.
    const auto end = options.clock->Now();

    AccessLogEntry entry;
    entry.end = end;
    entry.status = res.status;
    entry.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    entry.client_ip = ClientAddress(request);
    entry.method = request.method;
    entry.path = request.path;
    entry.raw_query = request.raw_query;
    entry.errors = context.errors();
    if (options.access_log || !entry.errors.empty()) {
      options.out->Write(FormatAccessLine(entry, color));
    }
    if (options.observer) {
      // The observer gets the registered pattern, not the requested path, so "/activities/7" and
      // "/activities/8" count under one route.
      options.observer->Observe(found != nullptr ? found->pattern.text() : std::string_view(),
                                res.status);
    }
    return res;
  }

  const RouterOptions options;                     // constant after construction
  const bool color;                                // constant after construction
  // Mutable because Dispatch is const yet notes broken connections here.
  mutable BrokenConnectionLog broken_connections;  // thread-safe; counts what it printed
  std::vector<MethodRoutes> methods;  // written by Handle() before serving, read-only after
};

Router::Router(RouterOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.debug) {
    impl_->options.out->Write(
        "[ROUTER] [WARNING] Running in \"debug\" mode. Set ROUTER_MODE=release in production.\n");
  }
}

Router::~Router() = default;

void Router::Handle(std::string method, const std::string& pattern, HandlerFunc handler,
                    HandlerKind kind) {
  if (impl_->options.debug) {
    std::string line = "[ROUTER] " + method;
    // Pads the method to a column of eight: "GET" gets five blanks, "OPTIONS" one; longer names
    // get a single blank.
    line.append(method.size() < 7 ? 8 - method.size() : 1, ' ');
    impl_->options.out->Write(line + pattern + "\n");
  }
  MethodRoutes* routes = nullptr;
  for (MethodRoutes& m : impl_->methods) {
    if (m.method == method) routes = &m;
  }
  if (routes == nullptr) {
    // May reallocate the vector, so pointers from Find do not survive a registration; routes
    // itself is used only within this call.
    routes = &impl_->methods.emplace_back();
    routes->method = std::move(method);
  }
  // A repeated pattern is accepted, but the earlier entry keeps winning, since the search stops at
  // the first match.
  routes->routes.push_back(Route{RoutePattern(pattern), std::move(handler), kind});
  if (kind == HandlerKind::kMayBlock) routes->any_may_block = true;
}

// Searches in the same order as Dispatch, so the kind belongs to the handler Serve would run.
// Requests that end in a 404 or a redirect give false.
bool Router::MayBlock(const Request& request) const {
  const MethodRoutes* routes = impl_->Find(request.method);
  if (routes == nullptr || !routes->any_may_block) return false;
  for (const Route& route : routes->routes) {
    if (route.pattern.Match(request.path, nullptr)) return route.kind == HandlerKind::kMayBlock;
  }
  return false;
}

Response Router::Serve(const Request& request) {
  try {
    return impl_->Dispatch(request);
  } catch (...) {
    // Only the router's own formatting can get here (out of memory): answer all the same.
    return BareResponse(500);
  }
}

}  // namespace trevolo
