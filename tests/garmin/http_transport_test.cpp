/*
 * Runs HttpTransport against FakeGarmin servers and checks both sides of each exchange: the result
 * Do() hands back and what the server saw. A typical test registers answers on fake_, sends one or
 * more requests, then reads the server's request log or its counts of connections and resumed TLS
 * sessions. Answers have to be registered before the request that needs them. Tests of redirects,
 * headers and time limits mostly build a new transport per request, while tests of reuse hold one
 * transport across requests, because open connections and TLS sessions belong to the transport
 * object.
 */
#include "garmin/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "garmin/client.h"
#include "testing/fake_garmin.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using fakes::FakeGarmin;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Optional;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;

// gtest builds a new fixture for each test, so each starts with its own server, an empty request
// log and counters at zero. The exact counts asserted below depend on that.
class TransportTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes gtest skip the test body, so the tests may use fake_ without
  // checking it for null.
  void SetUp() override {
    auto fake = FakeGarmin::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
  }

  // Returns a new transport on each call, so a test that writes Transport().Do(...) twice shares
  // no connection between the two requests. Tests about reuse keep the returned object in a local
  // variable instead.
  HttpTransport Transport(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    TransportSettings s;
    s.timeout = timeout;
    // The fake's certificate is signed by a throw-away CA, so the transport has to be told about
    // it before any https request can succeed.
    s.ca_file = fake_->CaFile();
    return HttpTransport(s);
  }

  // Leaves the method at the default of HttpRequest, which the server logs as GET. Tests that need
  // a POST, a sink or a body limit change the returned request before sending it.
  static HttpRequest Get(std::string url, std::vector<HttpHeader> headers = {}) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  }

  // Destroyed with the fixture, after the locals of the test body. Handlers that capture such
  // locals by reference rely on no request arriving once the body has returned.
  std::unique_ptr<FakeGarmin> fake_;
};

// A chain /hop/1 -> /hop/2 -> ... -> /hop/n, which answers 200.
void InstallChain(FakeGarmin& fake, int n) {
  // The number after the five characters of "/hop/" is the position i, and each i below n is sent
  // on to i + 1. With n = 11, starting at /hop/1 takes ten redirects and starting at /hop/0 takes
  // eleven, so one chain covers both sides of the limit. std::stoi throws on a path without a
  // number, so only numbered hops may be requested.
  fake.OnPrefix("GET", "/hop/", [n](const RecordedRequest& r) {
    const int i = std::stoi(r.path.substr(5));
    if (i >= n) return FakeResponse::WithStatus(200, "end");
    return FakeResponse::Redirect(302, "/hop/" + std::to_string(i + 1));
  });
}

TEST_F(TransportTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  InstallChain(*fake_, 11);  // /hop/i redirects to /hop/i+1 up to /hop/11, which answers 200
  auto ok = Transport().Do(Get(fake_->BaseUrl() + "/hop/1"));  // ten redirects
  ASSERT_OK(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "end");
  // One request each for /hop/1 to /hop/11.
  EXPECT_EQ(fake_->Requests().size(), 11u);

  // The log grows over the whole test; without clearing it the second count would be 22.
  fake_->ClearRequests();
  auto too_many = Transport().Do(Get(fake_->BaseUrl() + "/hop/0"));  // eleven redirects
  EXPECT_THAT(too_many, HasErrorKind(ErrorKind::kTransport));
  EXPECT_THAT(too_many, IsError(HasSubstr("stopped after 10 redirects")));
  // Requests go out for /hop/0 to /hop/10. The answer of /hop/10 is the eleventh redirect, so the
  // transport stops there and /hop/11 is not asked for.
  EXPECT_EQ(fake_->Requests().size(), 11u);
}

// For all three statuses the second request must be a GET without a body, while the caller's
// headers, the Content-Type among them, are still sent along.
TEST_F(TransportTest, SeeOtherTurnsPostIntoGetWithoutBody) {
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    fake_->ClearRequests();
    FakeResponse redirect = FakeResponse::Redirect(status, "/done?x=1");
    redirect.body = std::string(20000, 'm');  // a redirect's body is not read
    fake_->On("POST", "/form", redirect);
    fake_->On("GET", "/done", FakeResponse::WithStatus(200, "fine"));
    HttpRequest post;
    post.method = "POST";
    post.url = fake_->BaseUrl() + "/form";
    post.body = "a=1&b=2";
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                    {"User-Agent", "Trevolo/1.0"},
                    {"Cookie", "c=1"}};
    auto r = Transport().Do(post);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 200);
    // The result names the address that answered, not the one posted to, with the relative
    // Location resolved to a full URL and its query kept.
    EXPECT_EQ(r->url, fake_->BaseUrl() + "/done?x=1");
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/done?x=1");
    EXPECT_TRUE(reqs[1].body.empty());
    EXPECT_THAT(reqs[1].Header("Content-Type"),
                Optional(std::string("application/x-www-form-urlencoded")));
    // A missing Content-Length and an explicit 0 both pass, since either one says that the GET has
    // no body.
    EXPECT_EQ(reqs[1].Header("Content-Length").value_or("0"), "0");
    EXPECT_THAT(reqs[1].Header("User-Agent"), Optional(std::string("Trevolo/1.0")));
    EXPECT_THAT(reqs[1].Header("Cookie"), Optional(std::string("c=1")));
    // The caller set no Referer; the transport adds the address that answered with the redirect.
    EXPECT_THAT(reqs[1].Header("Referer"), Optional(fake_->BaseUrl() + "/form"));
  }
}

// 307 and 308 do not allow the method to change, so the POST goes out a second time with the same
// body. The transport therefore still needs the body after the first request is done.
TEST_F(TransportTest, TemporaryAndPermanentRedirectKeepMethodAndBody) {
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    fake_->ClearRequests();
    // The Location is an absolute URL here, where the test above uses a relative one.
    fake_->On("POST", "/form", FakeResponse::Redirect(status, fake_->BaseUrl() + "/again"));
    fake_->On("POST", "/again", FakeResponse::WithStatus(200));
    HttpRequest post;
    post.method = "POST";
    post.url = fake_->BaseUrl() + "/form";
    post.body = "embed=true";
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto r = Transport().Do(post);
    ASSERT_OK(r);
    auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, "embed=true");
    EXPECT_THAT(reqs[1].Header("Content-Type"),
                Optional(std::string("application/x-www-form-urlencoded")));
  }
}

// A 302 without a Location has nowhere to lead, and 300 and 304 are final even with one. All three
// come back as ordinary results and not as errors, so the caller has to look at the status.
TEST_F(TransportTest, ThreeHundredsThatAreFinal) {
  fake_->On("GET", "/no-location", FakeResponse::WithStatus(302, "stay"));
  fake_->On("GET", "/multiple", FakeResponse::Redirect(300, "/elsewhere"));
  fake_->On("GET", "/not-modified", FakeResponse::Redirect(304, "/elsewhere"));
  for (auto [path, status] : std::map<std::string, long>{
           {"/no-location", 302}, {"/multiple", 300}, {"/not-modified", 304}}) {
    auto r = Transport().Do(Get(fake_->BaseUrl() + path));
    ASSERT_OK(r);
    EXPECT_EQ(r->status, status) << path;
  }
  // The log shows that the Location of the 300 and the 304 was not tried.
  EXPECT_TRUE(fake_->Requests("GET", "/elsewhere").empty());
}

TEST_F(TransportTest, OnlyTheFinalResponsesHeadersCount) {
  fake_->On("GET", "/a", FakeResponse::Redirect(302, "/b").SetCookie("lost=1"));
  fake_->On("GET", "/b", FakeResponse::WithStatus(200).SetCookie("kept=1").SetCookie("kept=2"));
  auto r = Transport().Do(Get(fake_->BaseUrl() + "/a"));
  ASSERT_OK(r);
  // Both values of the repeated header come back in the order sent. The lost=1 of the redirect is
  // absent, so headers collected from an earlier answer must be dropped when the next one starts.
  EXPECT_EQ(r->Values("set-cookie"), (std::vector<std::string>{"kept=1", "kept=2"}));
  // No cookie store: the cookie of the redirect answer is not sent on.
  EXPECT_EQ(fake_->Requests("GET", "/b").at(0).Header("Cookie"), std::nullopt);
}

TEST_F(TransportTest, CookieLeftOffOnceARedirectLeavesTheHost) {
  // 127.0.0.1 -> localhost (another host) -> back to 127.0.0.1: Cookie stays off.
  fake_->On("GET", "/start", FakeResponse::Redirect(302, fake_->UrlFor("localhost") + "/away"));
  fake_->On("GET", "/away", FakeResponse::Redirect(302, fake_->BaseUrl() + "/back"));
  fake_->On("GET", "/back", FakeResponse::WithStatus(200));
  auto r = Transport().Do(
      Get(fake_->BaseUrl() + "/start",
          {{"Cookie", "s=1"}, {"User-Agent", "Trevolo/1.0"}, {"Accept", "application/json"}}));
  ASSERT_OK(r);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].Header("Cookie"), Optional(std::string("s=1")));
  EXPECT_EQ(reqs[1].Header("Cookie"), std::nullopt);
  EXPECT_EQ(reqs[2].Header("Cookie"), std::nullopt);
  // Both names lead to the same server, so the Host header is what proves that the middle request
  // went to localhost.
  EXPECT_THAT(reqs[1].Header("Host"), Optional(HasSubstr("localhost")));
  EXPECT_THAT(reqs[2].Header("User-Agent"), Optional(std::string("Trevolo/1.0")));
  EXPECT_THAT(reqs[2].Header("Accept"), Optional(std::string("application/json")));
  // The value alone would not reveal a second Accept header added on the way through the
  // redirects, so the number of headers is checked too.
  EXPECT_EQ(reqs[2].HeaderCount("Accept"), 1u);
  EXPECT_THAT(reqs[2].Header("Referer"), Optional(fake_->UrlFor("localhost") + "/away"));
}

// The chain runs from localhost to sub.localhost and then to localhost on another server's port. A
// name below the first host still counts as the same host, and the port is not compared, so the
// Cookie goes along on both hops.
TEST_F(TransportTest, CookieKeptOnSubdomainAndOtherPort) {
  auto other = FakeGarmin::Start();
  ASSERT_OK(other);
  (*other)->On("GET", "/port", FakeResponse::WithStatus(200));
  fake_->On("GET", "/start", FakeResponse::Redirect(302, fake_->UrlFor("sub.localhost") + "/sub"));
  fake_->On("GET", "/sub", FakeResponse::Redirect(307, (*other)->UrlFor("localhost") + "/port"));
  TransportSettings s;
  s.ca_file = fake_->CaFile();
  // Trust both throw-away CAs: a folder is not needed, one bundle file holds both.
  testing::TempDir dir;
  const std::string bundle = dir.str() + "/bundle.pem";
  {
    // PEM files can simply be written one after the other. The block closes the output stream and
    // so flushes the bundle before the transport reads it.
    std::ifstream a(fake_->CaFile()), b((*other)->CaFile());
    std::ofstream out(bundle);
    out << a.rdbuf() << b.rdbuf();
  }
  // Replaces the single CA set above; with that one alone the hop to the second server would fail
  // on its certificate.
  s.ca_file = bundle;
  auto r = HttpTransport(s).Do(Get(fake_->UrlFor("localhost") + "/start", {{"Cookie", "s=1"}}));
  ASSERT_OK(r);
  EXPECT_THAT(fake_->Requests("GET", "/sub").at(0).Header("Cookie"), Optional(std::string("s=1")));
  EXPECT_THAT((*other)->Requests("GET", "/port").at(0).Header("Cookie"),
              Optional(std::string("s=1")));
}

TEST_F(TransportTest, NeverFollowsHttpsToPlainHttp) {
  auto plain = FakeGarmin::Start({.tls = false});
  ASSERT_OK(plain);
  (*plain)->On("GET", "/insecure", FakeResponse::WithStatus(200));
  (*plain)->On("POST", "/insecure", FakeResponse::WithStatus(200));
  // Two redirects are tried because they would expose different things: the 302 would carry the
  // Cookie in clear text, the 307 the posted password.
  fake_->On("GET", "/start", FakeResponse::Redirect(302, (*plain)->BaseUrl() + "/insecure"));
  fake_->On("POST", "/start", FakeResponse::Redirect(307, (*plain)->BaseUrl() + "/insecure"));
  auto get = Transport().Do(Get(fake_->BaseUrl() + "/start", {{"Cookie", "s=1"}}));
  EXPECT_THAT(get, HasErrorKind(ErrorKind::kTransport));
  EXPECT_THAT(get, IsError(HasSubstr("refusing redirect from https to plain http")));
  HttpRequest post;
  post.method = "POST";
  post.url = fake_->BaseUrl() + "/start";
  post.body = "password=secret";
  auto posted = Transport().Do(post);
  EXPECT_THAT(posted, HasErrorKind(ErrorKind::kTransport));
  // The error text may say where the request was going but must not quote its body.
  EXPECT_THAT(posted.error().message(), ::testing::Not(HasSubstr("secret")));
  // The refusal has to come before the plain server is contacted, not after its answer.
  EXPECT_TRUE((*plain)->Requests().empty());
}

// Only the step from https down to http is refused; a chain that starts on plain http is followed.
// The Location is the bare name b, which resolves against /a to /b.
TEST_F(TransportTest, PlainHttpRedirectsStillWork) {
  auto plain = FakeGarmin::Start({.tls = false});
  ASSERT_OK(plain);
  (*plain)->On("GET", "/a", FakeResponse::Redirect(302, "b"));
  (*plain)->On("GET", "/b", FakeResponse::WithStatus(200, "plain"));
  auto r = Transport().Do(Get((*plain)->BaseUrl() + "/a"));
  ASSERT_OK(r);
  EXPECT_EQ(r->body, "plain");
}

TEST_F(TransportTest, RefusesRedirectsToOtherSchemes) {
  // libcurl can read file URLs by itself, so without this refusal the redirect could bring back
  // the contents of a local file as the body.
  fake_->On("GET", "/start", FakeResponse::Redirect(302, "file:///etc/passwd"));
  auto r = Transport().Do(Get(fake_->BaseUrl() + "/start"));
  EXPECT_THAT(r, HasErrorKind(ErrorKind::kTransport));
  EXPECT_THAT(r, IsError(HasSubstr("unsupported protocol scheme \"file\""))) << r.error().message();
}

TEST_F(TransportTest, NoAcceptUnlessAskedAndGzipAskedFor) {
  fake_->On("GET", "/x", FakeResponse::WithStatus(200));
  ASSERT_OK(Transport().Do(Get(fake_->BaseUrl() + "/x")));
  ASSERT_OK(Transport().Do(Get(fake_->BaseUrl() + "/x", {{"Accept", "application/json"}})));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].HeaderCount("Accept"), 0u);
  EXPECT_EQ(reqs[0].Header("Expect"), std::nullopt);
  // The transport asks for gzip by itself, without a header from the caller, and so also has to
  // decode what comes back, as the next test checks.
  EXPECT_THAT(reqs[0].Header("Accept-Encoding"), Optional(std::string("gzip")));
  EXPECT_EQ(reqs[1].HeaderCount("Accept"), 1u);
  EXPECT_THAT(reqs[1].Header("Accept"), Optional(std::string("application/json")));
}

TEST_F(TransportTest, GzipBodyIsDecoded) {
  std::string big(100000, 'x');
  fake_->On("GET", "/z", [&](const RecordedRequest&) {
    FakeResponse r = FakeResponse::WithStatus(200, big);
    r.gzip = true;
    return r;
  });
  auto r = Transport().Do(Get(fake_->BaseUrl() + "/z"));
  ASSERT_OK(r);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 100000
  // characters, as EXPECT_EQ would.
  EXPECT_TRUE(r->body == big) << "decoded body differs, size " << r->body.size();
}

// The three paths use up the time in different places: /slow before it answers, /stalls before its
// body, /hop1 over several redirects.
TEST_F(TransportTest, TimeLimitCoversWaitingRedirectsAndBody) {
  FakeResponse slow = FakeResponse::WithStatus(200, "late");
  slow.delay = std::chrono::milliseconds(1500);
  fake_->On("GET", "/slow", slow);
  FakeResponse stalls = FakeResponse::WithStatus(200, std::string(1000, 'b'));
  stalls.body_delay = std::chrono::milliseconds(1500);
  fake_->On("GET", "/stalls", stalls);
  FakeResponse hop = FakeResponse::Redirect(302, "/hop2");
  // Each hop takes 150 ms, well within the limit of 400 ms, so only a limit on the whole chain can
  // end it. That happens during the third request, which would finish at 450 ms. The cap of ten
  // redirects would take far longer to reach, so it cannot be what caused the error.
  hop.delay = std::chrono::milliseconds(150);
  fake_->On("GET", "/hop1", hop);
  hop.headers = {{"Location", "/hop3"}};
  fake_->On("GET", "/hop2", hop);
  fake_->On("GET", "/hop3", hop);  // to /hop3 again, each 150 ms

  for (const char* path : {"/slow", "/stalls", "/hop1"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto r = Transport(std::chrono::milliseconds(400)).Do(Get(fake_->BaseUrl() + path));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(r, HasErrorKind(ErrorKind::kTransport));
    // 1400 ms is less than the 1500 ms the slow answers take, so waiting for the server would fail
    // the test, yet it leaves a full second over the limit for a busy machine.
    EXPECT_LT(took, std::chrono::milliseconds(1400));
  }
}

TEST_F(TransportTest, ConnectionDroppedMidBodyIsATransportError) {
  // A body cut short must be an error even though the status 200 has already arrived; otherwise a
  // truncated download would look complete.
  FakeResponse cut = FakeResponse::WithStatus(200, std::string(4000, 'c'));
  cut.reset_mid_body = true;
  fake_->On("GET", "/cut", cut);
  EXPECT_THAT(Transport().Do(Get(fake_->BaseUrl() + "/cut")), HasErrorKind(ErrorKind::kTransport));
}

TEST_F(TransportTest, UnreadBodyIsNotWaitedFor) {
  FakeResponse stalls = FakeResponse::WithStatus(200, std::string(1000, 'b'));
  // The body comes after 3 seconds and the time limit is 1 second, so the request can succeed only
  // if Do() returns without waiting for the body.
  stalls.body_delay = std::chrono::seconds(3);
  stalls.headers.push_back({"Set-Cookie", "a=1"});
  fake_->On("GET", "/page", stalls);
  HttpRequest req = Get(fake_->BaseUrl() + "/page");
  req.read_body = false;
  auto r = Transport(std::chrono::milliseconds(1000)).Do(req);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Values("Set-Cookie"), std::vector<std::string>{"a=1"});
}

TEST_F(TransportTest, UntrustedCertificateIsRefused) {
  auto other = FakeGarmin::Start();
  ASSERT_OK(other);
  TransportSettings s;
  s.ca_file = (*other)->CaFile();  // a CA that did not sign this server's certificate
  auto r = HttpTransport(s).Do(Get(fake_->BaseUrl() + "/signin"));
  EXPECT_THAT(r, HasErrorKind(ErrorKind::kTransport));
  EXPECT_THAT(r, IsError(HasSubstr("certificate")));
  // The certificate is checked in the TLS handshake, before any part of the request is sent, so
  // the server has nothing to log.
  EXPECT_TRUE(fake_->Requests().empty());
}

// A bad URL from the caller gives kInvalidArgument, which sets it apart from a failure on the way.
// The same goes for a scheme that is not supported, whereas a redirect to such a scheme gives
// kTransport.
TEST_F(TransportTest, MalformedUrlCannotBeMadeIntoARequest) {
  for (const char* url : {"", "no scheme", "://x/y", "ftp://127.0.0.1/x"}) {
    EXPECT_THAT(Transport().Do(Get(url)), HasErrorKind(ErrorKind::kInvalidArgument)) << url;
  }
}

TEST(ProxySettings, ChoiceBySchemeAndLoopbackDirect) {
  // The scheme of the requested URL picks the proxy, not the scheme of the proxy's own address:
  // https requests get the second entry although that is an http URL.
  ProxySettings p{"http://hp:1", "http://sp:2", ""};
  EXPECT_EQ(p.For("https", "connect.garmin.com"), "http://sp:2");
  EXPECT_EQ(p.For("http", "connect.garmin.com"), "http://hp:1");
  for (const char* host :
       {"127.0.0.1", "127.1.2.3", "localhost", "sub.localhost", "[::1]", "LOCALHOST"}) {
    // Loopback hosts get neither proxy, whatever the spelling: other addresses in 127.x.x.x, names
    // below localhost, IPv6 in brackets, or capitals.
    EXPECT_EQ(p.For("https", host), "") << host;
  }
}

// The proxy really carries the requests: a plain fake stands in for it and refuses the tunnel.
TEST_F(TransportTest, ProxyFromSettingsIsUsed) {
  auto proxy = FakeGarmin::Start({.tls = false});
  ASSERT_OK(proxy);
  (*proxy)->OnUnmatched([](const RecordedRequest& r) {
    // For an https URL the client first asks the proxy for a tunnel with CONNECT. The 403 is the
    // proxy's answer and not the target's, so Do() must report a failure instead of returning it
    // as a response.
    if (r.method == "CONNECT") return FakeResponse::WithStatus(403);
    return FakeResponse::WithStatus(200, "via proxy");
  });
  TransportSettings s;
  s.proxy.https_proxy = (*proxy)->BaseUrl();
  s.proxy.http_proxy = (*proxy)->BaseUrl();
  HttpTransport transport(s);
  // Names under .invalid never resolve; with a proxy the client does not resolve them itself.
  auto tunneled = transport.Do(Get("https://garmin.invalid/x"));
  EXPECT_THAT(tunneled, HasErrorKind(ErrorKind::kTransport));
  auto forwarded = transport.Do(Get("http://garmin.invalid/y", {{"User-Agent", "Trevolo/1.0"}}));
  ASSERT_OK(forwarded);
  EXPECT_EQ(forwarded->body, "via proxy");
  auto seen = (*proxy)->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // CONNECT names the port even though the URL gave none, hence the 443. The plain http request
  // below carries the full URL as its target, which is how the proxy learns the host.
  EXPECT_EQ(seen[0].target, "garmin.invalid:443");
  EXPECT_EQ(seen[1].target, "http://garmin.invalid/y");
}

// Export bytes that name their activity, so that answers cannot be mixed up unseen.
std::string ExportFor(const std::string& id) { return "export of " + id + std::string(5000, '.'); }

// The id is what follows the eight characters of "/export/", so /export/3 answers "export of 3"
// and 5000 dots.
void InstallListingAndExports(FakeGarmin& fake) {
  fake.On("GET", "/list", FakeResponse::WithStatus(200, R"({"activityList": []})"));
  fake.OnPrefix("GET", "/export/", [](const RecordedRequest& r) {
    return FakeResponse::WithStatus(200, ExportFor(r.path.substr(8)));
  });
}

TEST_F(TransportTest, ListingAndDownloadsShareOneConnection) {
  InstallListingAndExports(*fake_);
  const HttpTransport transport = Transport();
  auto listing = transport.Do(Get(fake_->BaseUrl() + "/list", {{"Accept", "application/json"}}));
  ASSERT_OK(listing);
  EXPECT_EQ(listing->status, 200);
  for (int id = 1; id <= 5; ++id) {
    auto r = transport.Do(Get(fake_->BaseUrl() + "/export/" + std::to_string(id)));
    ASSERT_OK(r);
    EXPECT_EQ(r->body, ExportFor(std::to_string(id)));
  }
  // All six requests went over one connection. HTTP/1.1 can carry the next request only once the
  // previous body has been read to its end, so leaving a body unread would raise this count.
  EXPECT_EQ(fake_->AcceptedConnections(), 1u);

  // Headers are the request's own on a kept connection too: Accept only where asked for.
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_THAT(reqs[0].Header("Accept"), Optional(std::string("application/json")));
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].HeaderCount("Accept"), 0u) << reqs[i].target;
    EXPECT_EQ(reqs[i].HeaderCount("Cookie"), 0u) << reqs[i].target;
  }
}

// The client's whole road: the listing and every download after it go over one connection.
// (The sign-in reads neither body, so each of its two requests ends its connection; the next
// connection resumes the TLS session.)
TEST_F(TransportTest, ClientListsAndDownloadsOverOneConnection) {
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{1, "Run", "2024-03-05 07:08:09", "running"}});
  // Four exports stand behind a listing of one activity: DownloadActivity() goes by the id it is
  // given, and the activity need not have been listed.
  for (int64_t id = 1; id <= 4; ++id) account.exports[id] = ExportFor(std::to_string(id));
  fake_->InstallStandardAccount(account);
  ClientConfig config;
  config.base_url = fake_->BaseUrl();
  config.email = account.email;
  config.password = account.password;
  config.ca_file = fake_->CaFile();
  config.pause = std::chrono::nanoseconds(0);
  std::shared_ptr<Client> client = NewClient(config);

  auto listing = client->GetActivities(0, 100);  // signs in first
  ASSERT_OK(listing);
  EXPECT_EQ(listing->size(), 1u);
  const size_t after_listing = fake_->AcceptedConnections();
  // At most two connections for the sign-in and one for the listing.
  EXPECT_LE(after_listing, 3u);
  for (int64_t id = 1; id <= 4; ++id) {
    auto data = client->DownloadActivity(id, "fit");
    ASSERT_OK(data);
    EXPECT_EQ(*data, ExportFor(std::to_string(id)));
  }
  EXPECT_EQ(fake_->AcceptedConnections(), after_listing);
  // Each connection but the first resumes a session, hence the minus one: three connections make
  // two resumptions.
  EXPECT_EQ(fake_->ResumedTlsSessions(), after_listing - 1);
}

// Each round is a POST, its 303 and the GET that follows, so three rounds put six requests on the
// one connection.
TEST_F(TransportTest, RedirectsAndFormPostsStayOnTheConnection) {
  fake_->On("POST", "/form", FakeResponse::Redirect(303, "/done"));
  fake_->On("GET", "/done", FakeResponse::WithStatus(200, "fine"));
  const HttpTransport transport = Transport();
  for (int i = 0; i < 3; ++i) {
    HttpRequest post = Get(fake_->BaseUrl() + "/form");
    post.method = "POST";
    post.body = "a=" + std::to_string(i);
    auto r = transport.Do(post);
    ASSERT_OK(r);
    EXPECT_EQ(r->body, "fine");
  }
  EXPECT_EQ(fake_->AcceptedConnections(), 1u);
  // The last POST carries the last body, so nothing of an earlier round was sent again over the
  // kept connection.
  EXPECT_EQ(fake_->Requests("POST", "/form").back().body, "a=2");
}

TEST_F(TransportTest, NewConnectionResumesTheTlsSession) {
  // "Connection: close" forces the next request onto a new connection, where only the TLS session
  // can still be reused.
  fake_->On("GET", "/close", FakeResponse::WithStatus(200, "bye").Header("Connection", "close"));
  fake_->On("GET", "/x", FakeResponse::WithStatus(200, "x"));
  const HttpTransport transport = Transport();
  ASSERT_OK(transport.Do(Get(fake_->BaseUrl() + "/close")));
  ASSERT_OK(transport.Do(Get(fake_->BaseUrl() + "/x")));
  EXPECT_EQ(fake_->AcceptedConnections(), 2u);
  EXPECT_EQ(fake_->ResumedTlsSessions(), 1u);
}

// A request made while another is under way needs a second curl handle and connection; its
// handshake resumes the session that the other handle's connection left. (The request under
// way goes to another host name, so that it neither uses nor replaces that session.)
TEST_F(TransportTest, SecondHandleResumesTheSharedTlsSession) {
  fake_->On("GET", "/close", FakeResponse::WithStatus(200, "bye").Header("Connection", "close"));
  fake_->On("GET", "/x", FakeResponse::WithStatus(200, "x"));
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;
  fake_->On("GET", "/hold", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    // Tells the test that the request has reached the server. The wait below gives up the mutex,
    // so the test can then read holding and later set released.
    holding = true;
    cv.notify_all();
    // The wait is bounded so that a test that goes wrong ends after five seconds instead of
    // hanging.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    return FakeResponse::WithStatus(200, "held");
  });
  const HttpTransport transport = Transport();
  ASSERT_OK(transport.Do(Get(fake_->BaseUrl() + "/close")));  // leaves a session, no connection

  // Carries the thread's outcome back to the test, where it is checked after the join.
  std::atomic<bool> held_ok{false};
  std::thread holder([&] {
    auto r = transport.Do(Get(fake_->UrlFor("localhost") + "/hold"));
    held_ok = r.ok() && r->body == "held";
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return holding; });
  }
  // Reading the count before and after the request ties the resumption to /x and not to the
  // request being held.
  const size_t resumed_before = fake_->ResumedTlsSessions();
  auto second = transport.Do(Get(fake_->BaseUrl() + "/x"));  // the first handle is busy
  const size_t resumed_after = fake_->ResumedTlsSessions();
  {
    // Set under the mutex so that the handler cannot miss the change between testing released and
    // going to sleep.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  holder.join();

  // Checked only after the join: ASSERT_OK leaves the test on failure, and destroying a thread
  // that has not been joined ends the whole program.
  ASSERT_OK(second);
  EXPECT_TRUE(held_ok.load());
  // One connection each for /close, /hold and /x. The total of one resumption below shows that
  // /hold made a full handshake, having no session for its host name.
  EXPECT_EQ(fake_->AcceptedConnections(), 3u);
  EXPECT_EQ(resumed_after - resumed_before, 1u);
  EXPECT_EQ(fake_->ResumedTlsSessions(), 1u);
}

// A kept connection that broke, or whose request ran out of time, is not used again.
TEST_F(TransportTest, FailedExchangeDoesNotSpoilTheNext) {
  FakeResponse cut = FakeResponse::WithStatus(200, std::string(4000, 'c'));
  cut.reset_mid_body = true;
  fake_->On("GET", "/cut", cut);
  FakeResponse slow = FakeResponse::WithStatus(200, "late");
  slow.delay = std::chrono::milliseconds(800);
  fake_->On("GET", "/slow", slow);
  fake_->On("GET", "/x", FakeResponse::WithStatus(200, "x"));
  const HttpTransport transport = Transport(std::chrono::milliseconds(300));
  for (const char* path : {"/cut", "/slow"}) {
    SCOPED_TRACE(path);
    // Leaves a connection open, so that the failing request runs on a kept one. The answer of
    // /slow comes after 800 ms, past the limit of 300 ms; if that connection were used again, the
    // next request could read "late" in place of its own "x".
    ASSERT_OK(transport.Do(Get(fake_->BaseUrl() + "/x")));
    EXPECT_THAT(transport.Do(Get(fake_->BaseUrl() + path)), HasErrorKind(ErrorKind::kTransport));
    auto next = transport.Do(Get(fake_->BaseUrl() + "/x"));
    ASSERT_OK(next);
    EXPECT_EQ(next->body, "x");
  }
}

// Trust settings belong to the transport: a connection verified under one CA is never lent to a
// transport that trusts another, whatever the first one left open.
TEST_F(TransportTest, TransportsWithOtherTrustShareNothing) {
  fake_->On("GET", "/x", FakeResponse::WithStatus(200, "x"));
  const HttpTransport trusting = Transport();
  ASSERT_OK(trusting.Do(Get(fake_->BaseUrl() + "/x")));

  auto other = FakeGarmin::Start();
  ASSERT_OK(other);
  TransportSettings wrong_ca;
  wrong_ca.ca_file = (*other)->CaFile();
  const HttpTransport distrusting(wrong_ca);
  // Tried twice, so that the first refusal is also shown to leave nothing behind that lets the
  // second attempt through.
  for (int i = 0; i < 2; ++i) {
    auto r = distrusting.Do(Get(fake_->BaseUrl() + "/x"));
    EXPECT_THAT(r, IsError(HasSubstr("certificate")));
  }
  ASSERT_OK(trusting.Do(Get(fake_->BaseUrl() + "/x")));
  EXPECT_EQ(fake_->Requests().size(), 2u);  // only the trusting transport's
  // One connection for both requests of the trusting transport and one for each refused attempt,
  // which the server accepts before the client rejects its certificate.
  EXPECT_EQ(fake_->AcceptedConnections(), 3u);
}

TEST_F(TransportTest, ConcurrentRequestsKeepTheirOwnConnections) {
  InstallListingAndExports(*fake_);
  const HttpTransport transport = Transport();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // i stays below 100, so no two requests share an id: thread 2 at i = 7 asks for 207. An
        // answer delivered to the wrong thread therefore has the wrong body.
        const std::string id = std::to_string(t * 100 + i);
        auto r = transport.Do(Get(fake_->BaseUrl() + "/export/" + id));
        // r is read only after ok() has been tested. Failures are counted in an atomic and judged
        // once all threads are joined.
        if (!r.ok() || r->status != 200 || r->body != ExportFor(id)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fake_->Requests().size(), static_cast<size_t>(kThreads * kPerThread));
  // At most one connection per request under way at a time.
  EXPECT_LE(fake_->AcceptedConnections(), static_cast<size_t>(kThreads));
}

// The limit counts the body's bytes as decoded: exactly the limit is taken, one byte more fails
// the request, whether the answer came compressed or not.
TEST_F(TransportTest, BodyLimitCountsDecompressedBytes) {
  const std::string body(1000, 'x');
  FakeResponse plain = FakeResponse::WithStatus(200, body);
  FakeResponse compressed = plain;
  compressed.gzip = true;
  // A run of 1000 equal bytes compresses to far fewer, so a limit of 999 catches the gzip answer
  // only if decoded bytes are counted. A limit of 0 means none, as the last case shows.
  const struct {
    const char* what;
    FakeResponse response;
    size_t limit;
    bool taken;
  } kCases[] = {
      {"plain, at the limit", plain, 1000, true},
      {"plain, one byte over", plain, 999, false},
      {"gzip, at the limit", compressed, 1000, true},
      {"gzip, one byte over", compressed, 999, false},
      {"gzip, no limit", compressed, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Takes the place of the answer registered in the round before; the gzip cases would otherwise
    // run against the plain one.
    fake_->On("GET", "/body", c.response);
    HttpRequest request = Get(fake_->BaseUrl() + "/body");
    request.max_body_bytes = c.limit;
    auto r = Transport().Do(request);
    if (c.taken) {
      ASSERT_OK(r);
      EXPECT_EQ(r->body, body);
    } else {
      EXPECT_THAT(r, HasErrorKind(ErrorKind::kTransport));
      // Both failing cases have the limit 999, so the number can stand in the expected text. The
      // message also names the method and the URL.
      EXPECT_THAT(r, IsError("GET " + fake_->BaseUrl() +
                             "/body: answer larger than 999 bytes after decompression"));
    }
  }
}

// Takes the bodies of the statuses it is given and records what it was offered.
class RecordingSink final : public BodySink {
 public:
  // With a refusal set, Begin() still accepts the wanted status and Append() then fails on the
  // first bytes, like a disk that turns out to be full after the file was opened.
  explicit RecordingSink(long wanted, std::optional<Error> refusal = std::nullopt)
      : wanted_(wanted), refusal_(std::move(refusal)) {}
  // Called with the status before any of the body is handed over. Returning false leaves the body
  // to the transport, which then puts it into the response.
  bool Begin(long status) override {
    offered.push_back(status);
    return status == wanted_;
  }
  // Adds to what is already there, because a body may arrive in several pieces.
  Status Append(std::string_view bytes) override {
    if (refusal_) return *refusal_;
    taken.append(bytes);
    return OkStatus();
  }

  // Keeps every status in order, so the tests can also see offers that should not have been made.
  std::vector<long> offered;
  std::string taken;

 private:
  long wanted_;
  std::optional<Error> refusal_;
};

TEST_F(TransportTest, ASinkTakesOnlyTheFinalBodyItAccepts) {
  FakeResponse exported = FakeResponse::WithStatus(200, std::string(70000, 'e'));
  exported.gzip = true;
  fake_->On("GET", "/moved", FakeResponse::Redirect(302, "/export").Header("X", "y"));
  fake_->On("GET", "/export", exported);
  fake_->On("GET", "/missing", FakeResponse::WithStatus(404, "not here"));

  RecordingSink sink(200);
  HttpRequest request = Get(fake_->BaseUrl() + "/moved");
  // The request holds only a pointer, so the sink has to outlive the call to Do().
  request.body_sink = &sink;
  auto r = Transport().Do(request);
  ASSERT_OK(r);
  EXPECT_TRUE(r->body_sunk);
  EXPECT_TRUE(r->body.empty());
  // The sink receives the decoded bytes, not the gzip data that was sent.
  EXPECT_EQ(sink.taken, std::string(70000, 'e'));
  EXPECT_EQ(sink.offered, std::vector<long>{200});  // the redirect's answer is not offered

  RecordingSink other(200);
  request = Get(fake_->BaseUrl() + "/missing");
  request.body_sink = &other;
  r = Transport().Do(request);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 404);
  // The sink turned down the 404, so its body is in the response as usual, where the caller can
  // read the server's explanation.
  EXPECT_FALSE(r->body_sunk);
  EXPECT_EQ(r->body, "not here");
  EXPECT_TRUE(other.taken.empty());

  // A sink's own error ends the transfer and comes back unchanged.
  RecordingSink full(200, Error("write x.fit: No space left on device", ErrorKind::kIo));
  request = Get(fake_->BaseUrl() + "/export");
  request.body_sink = &full;
  r = Transport().Do(request);
  EXPECT_THAT(r, IsError("write x.fit: No space left on device"));
  // The kind stays kIo and does not become kTransport, so a caller can tell a failed local write
  // from a network problem.
  EXPECT_THAT(r, HasErrorKind(ErrorKind::kIo));
}

}  // namespace
}  // namespace trevolo
