/*
 * Measures what the router costs per request without a socket: requests are built by hand and
 * passed straight to Serve on one shared Router. Its log output goes to a sink that discards it,
 * so no terminal or disk time is counted. Formatting an access line is also timed alone.
 */
#include <benchmark/benchmark.h>

#include "http/access_log.h"
#include "http/path_match.h"
#include "http/router.h"

namespace trevolo {
namespace {

class NullSink final : public LineSink {
 public:
  // Handing the pointer to DoNotOptimize keeps the compiler from treating the text as unused.
  void Write(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
};

Router& ServiceRouter() {
  static NullSink sink;
  // Built once, even when eight threads arrive together, and never deleted. The sink is static
  // because the router keeps using its address.
  static Router* router = [] {
    RouterOptions options;
    options.out = &sink;
    options.err = &sink;
    options.debug = false;
    auto* r = new Router(options);
    auto ok = [](RouteContext& c) {
      Response res;
      res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      res.body = c.Query("limit");
      return res;
    };
    r->GET("/health", ok);
    r->GET("/", ok);
    r->GET("/activities", ok);
    r->GET("/activities/:id", ok);
    r->POST("/sync", ok);
    return r;
  }();
  return *router;
}

void ServeTarget(benchmark::State& state, const char* method, const char* target) {
  Request request;
  request.method = method;
  request.target = target;
  (void)ParseRequestTarget(request.target, &request.path, &request.raw_query);
  request.headers = {{"Host", "localhost:8888"}, {"User-Agent", "wrk"}, {"Accept", "*/*"}};
  request.remote_addr = "127.0.0.1";
  Router& router = ServiceRouter();
  for (auto _ : state) {
    Response res = router.Serve(request);
    benchmark::DoNotOptimize(res.status);
  }
}

void BM_Health(benchmark::State& state) { ServeTarget(state, "GET", "/health"); }
void BM_ActivityById(benchmark::State& state) {
  ServeTarget(state, "GET", "/activities/20000005000");
}
void BM_ListWithQuery(benchmark::State& state) {
  ServeTarget(state, "GET", "/activities?limit=50&offset=0");
}
// Has two segments like /activities/:id, but the first differs, so no registered route fits.
void BM_NotFound(benchmark::State& state) { ServeTarget(state, "GET", "/nothing/here"); }
void BM_Redirect(benchmark::State& state) { ServeTarget(state, "GET", "/activities/"); }

void BM_AccessLine(benchmark::State& state) {
  AccessLogEntry e;
  // Read once, which keeps the clock call out of the timing.
  e.end = std::chrono::system_clock::now();
  e.status = 200;
  e.latency = std::chrono::nanoseconds(12345);
  e.client_ip = "127.0.0.1";
  e.method = "GET";
  e.path = "/activities";
  e.raw_query = "limit=50";
  for (auto _ : state) benchmark::DoNotOptimize(FormatAccessLine(e, false));
}

BENCHMARK(BM_Health);
BENCHMARK(BM_ActivityById);
BENCHMARK(BM_ListWithQuery);
BENCHMARK(BM_NotFound);
BENCHMARK(BM_Redirect);
BENCHMARK(BM_AccessLine);
// Each thread builds its own Request; only the Router is shared.
BENCHMARK(BM_Health)->Threads(8)->Name("BM_Health/threads:8");

}  // namespace
}  // namespace trevolo

BENCHMARK_MAIN();
