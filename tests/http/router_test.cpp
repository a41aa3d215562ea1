/*
 * Exercises Router without sockets: requests are built in memory, passed to Serve, and judged by
 * the returned Response and by what reached the captured output and error sinks. The fixture
 * registers one route set whose handlers answer with their own name, so a body tells which route
 * matched. On top of it the tests fix matching, trailing-slash redirects, query and parameter
 * lookup, access logging and recovery from throwing handlers. Time comes from a manual clock,
 * which makes latencies and timestamps exact. RoutePattern and ParseRequestTarget are also tested
 * directly.
 */
#include "http/router.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "http/path_match.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using trevolo::testing::CaptureSink;
using trevolo::testing::ManualClock;

// Splits the target with ParseRequestTarget, so path is decoded and raw_query is not. A target
// that fails to parse marks the test as failed but the request is still returned. The loopback
// remote_addr lets a test tell the peer's address from a forwarded one.
Request MakeRequest(std::string method, std::string target, HeaderList headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  Status parsed = ParseRequestTarget(r.target, &r.path, &r.raw_query);
  EXPECT_TRUE(parsed.ok()) << r.target;
  r.headers = std::move(headers);
  r.remote_addr = "127.0.0.1";
  return r;
}

std::string HeaderOf(const Response& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// The service's route set; each handler answers its name and its parameter.
class RouterTest : public ::testing::Test {
 protected:
  // The debug flag has to be set before the routes are added, because adding a route in debug mode
  // already prints a line.
  explicit RouterTest(bool debug = false) {
    RouterOptions options;
    options.out = &out_;
    options.err = &err_;
    options.debug = debug;
    options.clock = clock_;
    router_ = std::make_unique<Router>(options);
    // Builds a handler that answers "name|id". The name is captured by copy since the parameter is
    // gone before the handler runs; a route without :id leaves the part after the bar empty, as in
    // "health|".
    auto named = [](std::string name) {
      return [name](RouteContext& c) {
        Response r;
        r.body = name + "|" + std::string(c.Param("id"));
        return r;
      };
    };
    router_->GET("/", named("index"));
    router_->GET("/health", named("health"));
    router_->GET("/activities", named("list"));
    router_->GET("/activities/:id", named("detail"));
    router_->POST("/sync", named("sync"), HandlerKind::kMayBlock);
    router_->GET("/activities/:id/series", named("series"), HandlerKind::kMayBlock);
    // Present so that the 404 for CONNECT /tunnel/ cannot be put down to a missing route of that
    // method.
    router_->Handle("CONNECT", "/tunnel", named("tunnel"));
    // Gives "//evil.com" something to hit if the router ever collapsed leading slashes or
    // redirected such a path.
    router_->GET("/evil.com", named("evil"));
  }

  Response Serve(std::string method, std::string target, HeaderList headers = {}) {
    return router_->Serve(MakeRequest(std::move(method), std::move(target), std::move(headers)));
  }

  // The router holds plain pointers to both sinks, so they are declared before it and destroyed
  // after it.
  CaptureSink out_;
  CaptureSink err_;
  // Shared with the router, so a test that advances it moves the time the router sees.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, MatchesExactMethodAndDecodedPath) {
  struct Case {
    std::string method, target, body;
  };
  // Decoding comes before matching: "/activities%2F9" turns into "/activities/9" and reaches the
  // detail route with 9. A plus sign in a path stays a plus, and the absolute form loses its
  // scheme and host.
  const Case cases[] = {
      {"GET", "/", "index|"},
      {"GET", "/health", "health|"},
      {"GET", "/health?x=1", "health|"},
      {"GET", "/activities", "list|"},
      {"GET", "/activities/7", "detail|7"},
      {"GET", "/activities/%37", "detail|7"},
      {"GET", "/activities/a+b", "detail|a+b"},
      {"GET", "/activities/a%20b", "detail|a b"},
      {"GET", "/activities%2F9", "detail|9"},
      {"GET", "http://localhost:8888/activities/5?x", "detail|5"},
      {"POST", "/sync", "sync|"},
  };
  for (const Case& c : cases) {
    Response res = Serve(c.method, c.target);
    EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, AnswersNotFoundWithoutRepairOrMethodNotAllowed) {
  // A GET route does not answer HEAD, and a redirect needs a route of the same method: GET /sync/
  // gets nothing because /sync takes POST. The "//" row expects 404 although dropping one slash
  // would leave the "/" route, and CONNECT is not redirected at all.
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/Health"},
      {"GET", "//health"},
      {"GET", "/activities//7"},
      {"GET", "/activities/7/x"},
      {"GET", "/nothing"},
      {"POST", "/activities"},
      {"GET", "/sync"},
      {"PUT", "/health"},
      {"HEAD", "/health"},
      {"OPTIONS", "/health"},
      {"OPTIONS", "*"},
      {"DELETE", "/activities/7"},
      {"GET", "/health/x/"},
      {"GET", "/HEALTH/"},
      {"GET", "/health//"},
      {"PUT", "/health/"},
      {"HEAD", "/health/"},
      {"GET", "/sync/"},
      {"GET", "//"},
      {"GET", "/activities//"},
      {"CONNECT", "/tunnel/"},
      {"GET", "//evil.com/"},
      {"GET", "//evil.com"},
      {"GET", "/./health"},
  };
  for (const auto& [method, target] : cases) {
    Response res = Serve(method, target);
    EXPECT_EQ(res.status, 404) << method << " " << target;
    EXPECT_EQ(res.body, "404 page not found") << method << " " << target;
    // Comparing the whole list also proves that no Allow or Location header slips in.
    EXPECT_EQ(res.headers, (HeaderList{{"Content-Type", "text/plain"}})) << method << " " << target;
  }
}

TEST_F(RouterTest, RedirectsTrailingSlashOfTheSameMethod) {
  struct Case {
    std::string method, target;
    HeaderList headers;
    int status;
    std::string location;
  };
  // GET expects 301, while POST expects 307, which tells the client to repeat the same method and
  // body. The query is carried over as it was sent.
  const Case cases[] = {
      {"GET", "/activities/", {}, 301, "/activities"},
      {"GET", "/health/", {}, 301, "/health"},
      {"GET", "/activities/7/", {}, 301, "/activities/7"},
      {"POST", "/sync/", {}, 307, "/sync"},
      {"GET", "/activities/?limit=5&offset=2", {}, 301, "/activities?limit=5&offset=2"},
      {"POST", "/sync/?a=%22b", {}, 307, "/sync?a=%22b"},
      // The decoded path is escaped again: a line break in it cannot split the header.
      {"GET", "/activities/a%20b/", {}, 301, "/activities/a%20b"},
      {"GET",
       "/activities/x%0d%0aSet-Cookie:%20a=1/",
       {},
       301,
       "/activities/x%0D%0ASet-Cookie:%20a=1"},
      {"GET", "/activities/%3Cb%3E/", {}, 301, "/activities/%3Cb%3E"},
      // X-Forwarded-Prefix: cleaned, stripped to letters, digits, "/" and "-", slashes collapsed.
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/api"}}, 301, "/api/health"},
      {"GET", "/health/?q=1", {{"X-Forwarded-Prefix", "/api/v-1/"}}, 301, "/api/v-1/health?q=1"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/../x/./y"}}, 301, "/x/y/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/a b<script>\"'"}}, 301, "/abscript/health"},
      {"POST", "/sync/", {{"X-Forwarded-Prefix", "/p_q.r"}}, 307, "/pqr/sync"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", ""}}, 301, "/health"},
      // Hostile prefixes never give a reference to another host ("//host" or a scheme).
      {"GET", "/health/", {{"X-Forwarded-Prefix", "//evil.com"}}, 301, "/evilcom/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/"}}, 301, "/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/.."}}, 301, "/health"},
      {"GET",
       "/health/",
       {{"X-Forwarded-Prefix", "https://evil.com"}},
       301,
       "https/evilcom/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "\\\\evil.com\\"}}, 301, "evilcom/health"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/%2F%2Fevil"}}, 301, "/2F2Fevil/health"},
      {"GET",
       "/health/",
       {{"X-Forwarded-Prefix", "/x\r\nSet-Cookie: a"}},
       301,
       "/xSet-Cookiea/health"},
  };
  for (const Case& c : cases) {
    Response res = Serve(c.method, c.target, c.headers);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(HeaderOf(res, "Location"), c.location);
    // A Location that starts with two slashes is read by browsers as a host name, which would send
    // the client to another site.
    EXPECT_THAT(HeaderOf(res, "Location"), Not(StartsWith("//")));
    // The GET answer has a small HTML link as its body; the POST answer carries the Location
    // header and nothing else.
    if (c.method == "GET") {
      EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/html; charset=utf-8");
      EXPECT_THAT(res.body, StartsWith("<a href=\""));
      EXPECT_THAT(res.body, HasSubstr("\">Moved Permanently</a>.\n"));
    } else {
      EXPECT_EQ(res.headers.size(), 1u);
      EXPECT_THAT(res.body, IsEmpty());
    }
  }
  // Redirects are not request-logged.
  EXPECT_THAT(out_.Writes(), IsEmpty());
}

TEST_F(RouterTest, RedirectBodyEscapesTheLink) {
  Request r = MakeRequest("GET", "/activities/");
  // Set after parsing so that quotes and angle brackets reach the body unescaped by any client.
  // The link sits in a double-quoted href, where a raw quote would end the attribute; the Location
  // header is not checked here.
  r.raw_query = "q=\"<x>'&";
  Response res = router_->Serve(r);
  EXPECT_EQ(res.body,
            "<a href=\"/activities?q=&#34;&lt;x&gt;&#39;&amp;\">Moved Permanently</a>.\n");
}

TEST_F(RouterTest, RootIsNeverRedirected) {
  // Needs a router of its own because the fixture registers "/". With that route absent, dropping
  // the slash would leave an empty path, so the answer has to be 404 and not a redirect.
  RouterOptions options;
  options.out = &out_;
  options.debug = false;
  Router router(options);
  router.GET("/health", [](RouteContext&) { return Response{}; });
  EXPECT_EQ(router.Serve(MakeRequest("GET", "/")).status, 404);
}

TEST_F(RouterTest, QueryGivesFirstDecodedValue) {
  struct Case {
    std::string raw_query, name, want;
  };
  // Pairs with a malformed escape or a semicolon are skipped whole, so "a=%zz&a=2" gives 2 and
  // "a;b=1&a=4" gives 4. The split is at the first equals sign and comes before decoding:
  // "x%3Dy=1" has the name "x=y". An absent name and an empty value both give "".
  const Case cases[] = {
      {"limit=5&limit=9", "limit", "5"},
      {"a=1+2", "a", "1 2"},
      {"a=%41%2b", "a", "A+"},
      {"a", "a", ""},
      {"b=1", "a", ""},
      {"", "a", ""},
      {"a=%zz&a=2", "a", "2"},
      {"a=%4&a=3", "a", "3"},
      {"a;b=1&a=4", "a", "4"},
      {"x%3Dy=1", "x=y", "1"},
      {"&&a=1&", "a", "1"},
      {"a=1=2", "a", "1=2"},
      {"a+b=c", "a b", "c"},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest("GET", "/");
    // Replaces the empty query of "/" directly, so the raw text reaches Query without passing
    // through target parsing.
    r.raw_query = c.raw_query;
    RouteContext context(r, {});
    EXPECT_EQ(context.Query(c.name), c.want) << c.raw_query << " " << c.name;
  }
}

// Whether a request's handler may block follows its route, matched as Serve matches it.
TEST_F(RouterTest, MayBlockFollowsTheMatchedRoute) {
  struct Case {
    const char* method;
    const char* target;
    bool may_block;
  };
  // False stands for both a matched route with an ordinary handler and no matched route, so the
  // answer alone does not tell whether the request will be served.
  for (const Case& c : {
           Case{"POST", "/sync", true},
           Case{"POST", "/sync?x=1", true},
           Case{"GET", "/activities/7/series", true},
           Case{"GET", "/activities/7", false},
           Case{"GET", "/sync", false},                  // another method's route
           Case{"POST", "/sync/", false},                // the redirect, not the route
           Case{"GET", "/activities/7/series/", false},  // likewise
           Case{"GET", "/nothing", false},
           Case{"DELETE", "/sync", false},
       }) {
    EXPECT_EQ(router_->MayBlock(MakeRequest(c.method, c.target)), c.may_block)
        << c.method << " " << c.target;
  }
  // Deciding runs nothing and logs nothing.
  EXPECT_THAT(out_.Writes(), IsEmpty());
}

// Without a connection (a request served directly) a handler is never told its client went.
TEST_F(RouterTest, ClientGoneIsFalseWithoutAConnection) {
  // The options are filled by position, so moving or inserting a field among the first five of
  // RouterOptions changes what this line sets.
  Router router(RouterOptions{&out_, &err_, false, clock_, nullptr});
  router.GET(
      "/wait",
      [](RouteContext& c) {
        Response r;
        r.body = c.ClientGone() ? "gone" : "here";
        return r;
      },
      HandlerKind::kMayBlock);
  EXPECT_EQ(router.Serve(MakeRequest("GET", "/wait")).body, "here");
}

TEST_F(RouterTest, ParamsByName) {
  Request r = MakeRequest("GET", "/");
  // The parameters are handed in as a match would give them. An unknown name yields an empty
  // string rather than an error.
  RouteContext context(r, {{"id", "7"}, {"name", "x"}});
  EXPECT_EQ(context.Param("id"), "7");
  EXPECT_EQ(context.Param("name"), "x");
  EXPECT_EQ(context.Param("other"), "");
}

TEST(RoutePatternTest, SegmentsAndParameters) {
  struct Case {
    std::string pattern, path;
    bool match;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // A parameter needs at least one character and stops at the next slash, so "/a/:x" takes neither
  // "/a/" nor "/a/1/". A slash at the end of a pattern is literal: "/a/" and "/a" do not match
  // each other.
  const Case cases[] = {
      {"/", "/", true, {}},
      {"/", "", false, {}},
      {"/a/:x/b/:y", "/a/1/b/2", true, {{"x", "1"}, {"y", "2"}}},
      {"/a/:x/b/:y", "/a/1/b/", false, {}},
      {"/a/:x", "/a/", false, {}},
      {"/a/:x", "/a/1/", false, {}},
      {"/a/:x", "/a", false, {}},
      {"/a", "/ab", false, {}},
      {"/ab", "/a", false, {}},
      {"/a/", "/a/", true, {}},
      {"/a/", "/a", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> params;
    EXPECT_EQ(RoutePattern(c.pattern).Match(c.path, &params), c.match)
        << c.pattern << " " << c.path;
    // Checked after failed matches too: "/a/:x/b/:y" against "/a/1/b/" has a value for x before y
    // fails, yet the list must come out empty.
    EXPECT_EQ(params, c.params) << c.pattern << " " << c.path;
  }
}

TEST(ParseRequestTargetTest, Forms) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  // The first question mark ends the path, so "/h?a?b" has the query "a?b". An absolute target
  // without a path becomes "/", and "*" passes unchanged. A broken escape, an empty target or a
  // bare word is refused.
  const Case cases[] = {
      {"/a%2Fb?x=%41", true, "/a/b", "x=%41"},
      {"/a+b", true, "/a+b", ""},
      {"/?", true, "/", ""},
      {"/h?a?b", true, "/h", "a?b"},
      {"http://host:8/p?q=1", true, "/p", "q=1"},
      {"http://host", true, "/", ""},
      {"http://host?x", true, "/", "x"},
      {"*", true, "*", ""},
      {"/a%zz", false, "", ""},
      {"/a%4", false, "", ""},
      {"/a%", false, "", ""},
      {"abc", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, query;
    Status s = ParseRequestTarget(c.target, &path, &query);
    EXPECT_EQ(s.ok(), c.ok) << c.target;
    // After a failure the output strings are not looked at, so the tests promise nothing about
    // their content.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// The handler's errors come after the access-log line, all in one write.
TEST_F(RouterTest, HandlerErrorsFollowTheLineInOneWrite) {
  router_->GET("/errors", [](RouteContext& c) {
    c.AddError("first failure");
    c.AddError("second failure");
    return Response{};
  });
  Serve("GET", "/errors");
  // One write keeps the errors next to their own request line when several requests log to the
  // same sink.
  ASSERT_EQ(out_.Writes().size(), 1u);
  EXPECT_THAT(out_.Writes()[0],
              HasSubstr("\"/errors\"\nError #01: first failure\nError #02: second failure\n"));
}

TEST_F(RouterTest, LogsRoutedAndNotFoundRequests) {
  Serve("GET", "/health?x=1");
  Serve("HEAD", "/health");
  auto writes = out_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0], HasSubstr("| 200 |"));
  // The target is logged with its query. Method and padding fill nine columns, three letters and
  // six blanks for GET, four and five for HEAD, so the targets line up.
  EXPECT_THAT(writes[0], HasSubstr("| GET      \"/health?x=1\"\n"));
  EXPECT_THAT(writes[1], HasSubstr("| 404 |"));
  EXPECT_THAT(writes[1], HasSubstr("| HEAD     \"/health\"\n"));
}

TEST_F(RouterTest, LatencyComesFromTheClock) {
  router_->GET("/slow", [this](RouteContext&) {
    // Moves the time inside the handler instead of sleeping: 1,234,567 ns must be logged as
    // exactly 1.234567ms.
    clock_->Advance(std::chrono::nanoseconds(1'234'567));
    return Response{};
  });
  Serve("GET", "/slow", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  // The logged client is the first address in X-Forwarded-For, not the request's remote_addr of
  // 127.0.0.1.
  EXPECT_THAT(out_.Text(), HasSubstr("|    1.234567ms |     203.0.113.9 | GET "));
}

TEST_F(RouterTest, RecoversFromAThrowingHandler) {
  // The return type must be spelled out: a lambda that only throws would be deduced as returning
  // void and would not fit a handler that returns a Response.
  router_->GET("/boom", [](RouteContext&) -> Response {
    throw std::runtime_error("boom went the handler");
  });
  // An int has no what() text, which leads to the "unknown exception" report checked at the end.
  router_->GET("/int", [](RouteContext&) -> Response { throw 42; });
  Response res = Serve(
      "GET", "/boom?q=1",
      {{"Host", "x"}, {"Authorization", "Bearer secret-token"}, {"authorization", "Basic abc"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, IsEmpty());
  EXPECT_THAT(res.headers, IsEmpty());
  // The client is still there after an ordinary exception, so it has to receive the 500.
  EXPECT_FALSE(res.close_without_answer);
  std::string report = err_.Text();
  // The escape sequence switches a terminal to red.
  EXPECT_THAT(report, StartsWith("\n\n\x1b[31m"));
  EXPECT_THAT(report, HasSubstr("boom went the handler"));
  EXPECT_THAT(report, Not(HasSubstr("secret-token")));
  EXPECT_THAT(report, Not(HasSubstr("Basic abc")));
  // The report takes its time from the manual clock, which has not been advanced and stands at the
  // epoch.
  EXPECT_THAT(report, HasSubstr("1970/01/01 - 00:00:00"));
  EXPECT_THAT(out_.Text(), HasSubstr("| 500 |"));

  // Serving goes on, and a non-standard exception is caught as well.
  EXPECT_EQ(Serve("GET", "/health").status, 200);
  EXPECT_EQ(Serve("GET", "/int").status, 500);
  EXPECT_THAT(err_.Text(), HasSubstr("unknown exception"));
}

TEST_F(RouterTest, BrokenConnectionSendsNothing) {
  router_->GET("/gone", [](RouteContext&) -> Response {
    // EPIPE and ECONNRESET mean that the peer is gone, so unlike other exceptions they must end in
    // close_without_answer. The text "write" becomes the prefix of what(), giving "write: Broken
    // pipe".
    throw std::system_error(EPIPE, std::generic_category(), "write");
  });
  router_->GET("/reset", [](RouteContext&) -> Response {
    throw std::system_error(ECONNRESET, std::generic_category(), "read");
  });
  // The harmless Accept value is there to show that headers are left out altogether, not just
  // masked.
  Response res = Serve("GET", "/gone", {{"Authorization", "secret"}, {"Accept", "*/*"}});
  EXPECT_TRUE(res.close_without_answer);
  EXPECT_TRUE(Serve("GET", "/reset").close_without_answer);
  std::string report = err_.Text();
  EXPECT_THAT(report, HasSubstr("write: Broken pipe"));
  // Nothing of the request: no header, no value (cookies and credentials travel there).
  EXPECT_THAT(report, Not(HasSubstr("*/*")));
  EXPECT_THAT(report, Not(HasSubstr("Authorization")));
  EXPECT_THAT(report, Not(HasSubstr("secret")));
  EXPECT_THAT(report, Not(HasSubstr("GET /gone")));
  // The failure is also recorded as an error of the request, in the same form as one given to
  // AddError.
  EXPECT_THAT(out_.Text(), HasSubstr("Error #01: write: Broken pipe\n"));
}

class DebugRouterTest : public RouterTest {
 protected:
  DebugRouterTest() : RouterTest(true) {}
};

TEST_F(DebugRouterTest, PrintsRoutesRedirectsAndRequestDump) {
  // The route lines are already there, written while the fixture's constructor registered its
  // routes.
  std::string text = out_.Text();
  EXPECT_THAT(text, HasSubstr("[WARNING]"));
  EXPECT_THAT(text, HasSubstr("[ROUTER] GET     /activities/:id\n"));
  EXPECT_THAT(text, HasSubstr("[ROUTER] POST    /sync\n"));
  EXPECT_THAT(text, HasSubstr("[ROUTER] CONNECT /tunnel\n"));

  // Counting from here shows that a redirect adds a single debug line and no access-log line.
  size_t before = out_.Writes().size();
  Serve("GET", "/activities/?a=1");
  ASSERT_EQ(out_.Writes().size(), before + 1);
  EXPECT_EQ(out_.Writes().back(),
            "[ROUTER] redirecting request 301: \"/activities/\" --> \"/activities?a=1\"\n");

  router_->GET("/boom", [](RouteContext&) -> Response { throw std::runtime_error("boom"); });
  Serve("GET", "/boom?x=1", {{"Host", "localhost"}, {"Authorization", "Bearer t0ken"}});
  std::string report = err_.Text();
  // In debug mode the report includes the request line and the headers in the order given, with
  // the credential's value replaced by an asterisk.
  EXPECT_THAT(report,
              HasSubstr("GET /boom?x=1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: *\r\n"));
  EXPECT_THAT(report, Not(HasSubstr("t0ken")));
}

// The session cookie signs a client in as much as an Authorization header does.
TEST_F(DebugRouterTest, RecoveryReportHidesEveryCredential) {
  router_->GET("/boom", [](RouteContext&) -> Response { throw std::runtime_error("boom"); });
  Serve(
      "GET", "/boom",
      {{"Cookie", "SESSIONID=s3ssion"}, {"proxy-authorization", "Basic pr0xy"}, {"Accept", "*/*"}});
  const std::string report = err_.Text();
  // Credential names are matched without regard to case but printed as they were sent. The Accept
  // value stays readable, so masking is limited to credentials.
  EXPECT_THAT(report, HasSubstr("Cookie: *\r\nproxy-authorization: *\r\nAccept: */*\r\n"));
  EXPECT_THAT(report, Not(HasSubstr("s3ssion")));
  EXPECT_THAT(report, Not(HasSubstr("pr0xy")));
}

TEST_F(RouterTest, ReleaseModePrintsNoRouterLinesNorRequestDump) {
  // The fixture has registered its routes by now, so an empty sink proves that registration prints
  // nothing outside debug mode.
  EXPECT_THAT(out_.Writes(), IsEmpty());
  router_->GET("/boom", [](RouteContext&) -> Response { throw std::runtime_error("boom"); });
  Serve("GET", "/boom", {{"Host", "localhost"}});
  EXPECT_THAT(err_.Text(), Not(HasSubstr("GET /boom")));
  EXPECT_THAT(err_.Text(), HasSubstr("boom"));
}

}  // namespace
}  // namespace trevolo

namespace trevolo {
namespace {

// ACCESS_LOG=off: no line for a request, unless the request recorded errors, which are never
// dropped; the observer still counts every answer.
TEST(RouterAccessLogTest, OffLeavesOnlyRequestsWithErrors) {
  // Counts calls and ignores the arguments, since the test cares only that each answer is
  // observed.
  struct Counter : RequestObserver {
    void Observe(std::string_view, int) override { ++seen; }
    int seen = 0;
  };
  CaptureSink out;
  RouterOptions options;
  options.out = &out;
  options.debug = false;
  options.access_log = false;
  // Kept in a local pointer as well, so the test can read the count after handing the observer to
  // the router.
  auto counter = std::make_shared<Counter>();
  options.observer = counter;
  Router router(options);
  router.GET("/health", [](RouteContext&) { return Response{}; });
  router.GET("/errors", [](RouteContext& c) {
    c.AddError("encoding failed");
    return Response{};
  });
  router.Serve(MakeRequest("GET", "/health", {}));
  router.Serve(MakeRequest("GET", "/no/such", {}));
  // Neither the served request nor the 404 may leave a line.
  EXPECT_EQ(out.Text(), "");
  router.Serve(MakeRequest("GET", "/errors", {}));
  // An error brings back the full access line too, so the message can be tied to its request.
  EXPECT_THAT(out.Text(), HasSubstr("| GET      \"/errors\"\nError #01: encoding failed\n"));
  // One served, one not found and one with an error, whether logged or not.
  EXPECT_EQ(counter->seen, 3);
}

}  // namespace
}  // namespace trevolo
