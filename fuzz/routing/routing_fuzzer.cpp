// Input: method, target, X-Forwarded-Prefix and X-Forwarded-For, separated by "\n".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/access_log.h"
#include "http/path_match.h"
#include "http/router.h"

namespace {

// Turns each input into one request and serves it through a router that is built once and shared
// by all inputs. ParseRequestTarget must accept the target first, as it fills the path and query
// used for routing; a refused target ends the input early. The routes share a handler that echoes
// a parameter and a query value, so both lookups meet fuzzed text.
class NullSink final : public trevolo::LineSink {
 public:
  void Write(std::string_view) override {}
};

trevolo::Router& TheRouter() {
  static NullSink sink;
  static trevolo::Router* router = [] {
    trevolo::RouterOptions options;
    options.out = &sink;
    options.err = &sink;
    options.debug = true;
    auto* r = new trevolo::Router(options);
    auto ok = [](trevolo::RouteContext& c) {
      trevolo::Response res;
      res.body = std::string(c.Param("id")) + c.Query("limit");
      return res;
    };
    r->GET("/", ok);
    r->GET("/health", ok);
    r->GET("/activities", ok);
    r->GET("/activities/:id", ok);
    r->POST("/sync", ok);
    // Overlaps "/activities/:id": "/activities/7" fits both patterns, so the router has to choose.
    r->GET("/:a/:b", ok);
    return r;
  }();
  return *router;
}

std::string_view Next(std::string_view* rest) {
  size_t nl = rest->find('\n');
  std::string_view part = rest->substr(0, nl);
  // Without a line feed the rest is used up, and later calls return empty parts: "GET\n/x" yields
  // "GET", "/x", "" and "".
  rest->remove_prefix(nl == std::string_view::npos ? rest->size() : nl + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  trevolo::Request request;
  request.method = std::string(Next(&rest));
  request.target = std::string(Next(&rest));
  request.headers.emplace_back("X-Forwarded-Prefix", std::string(Next(&rest)));
  request.headers.emplace_back("X-Forwarded-For", std::string(Next(&rest)));
  request.remote_addr = "127.0.0.1";
  if (!trevolo::ParseRequestTarget(request.target, &request.path, &request.raw_query).ok())
    return 0;

  trevolo::Response res = TheRouter().Serve(request);
  for (const auto& [name, value] : res.headers) {
    if (value.find_first_of("\r\n") != std::string::npos) std::abort();
    // Another host ("//host") or a scheme ("x:") would make the redirect leave this server.
    if (name == "Location" && (value.rfind("//", 0) == 0 || value.find(':') < value.find('/'))) {
      std::abort();
    }
  }
  (void)trevolo::QuoteText(request.target);
  return 0;
}
