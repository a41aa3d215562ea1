/*
 * Drives the client over real TLS connections to a scripted local server and checks both what it
 * returns and what reached the wire. The usual path is GET /signin, POST /signin with the form,
 * then the listing or export request carrying the cookies gathered by the first two. Three records
 * serve as evidence: the requests the server saw, the session snapshot, and the sleeps noted by
 * the manual clock. Routes have to be scripted before the call that uses them, and scripting a
 * route again replaces its answer for later calls.
 */
#include "garmin/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "testing/fake_garmin.h"
#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using fakes::FakeGarmin;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using fakes::StandardAccount;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;
using trevolo::testing::ManualClock;

constexpr char kListingPath[] = "/modern/proxy/activitylist-service/activities/search/activities";
constexpr char kEmail[] = "runner@example.com";
// Never printed: tests compare bodies without echoing them.
constexpr char kPassword[] = "pa ss&w+rd@\xC3\xA9";

// The pause expected after a successful listing or download. Signing in adds none, so a first call
// that also signs in still leaves one entry, and a failed call leaves none.
constexpr std::chrono::nanoseconds kPause{2'000'000'000};

// GoogleTest builds a new fixture for each test, so recorded requests and sleeps start empty. The
// client is left to the test body, because many tests change the configuration or the routes
// first.
class ClientTest : public ::testing::Test {
 protected:
  // The server has to be up before Config() is used, which reads its address and CA file. A fatal
  // assertion here makes GoogleTest skip the test body, so no test goes on with a null fake_.
  void SetUp() override {
    auto fake = FakeGarmin::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    clock_ = std::make_shared<ManualClock>();
  }

  // Base URL and CA file come from the same server, so certificate checks pass unless a test swaps
  // one of them. The clock is shared with the fixture, which is how pauses made inside the client
  // show up in clock_.
  ClientConfig Config(std::string email = kEmail, std::string password = kPassword) {
    ClientConfig c;
    c.base_url = fake_->BaseUrl();
    c.email = std::move(email);
    c.password = std::move(password);
    c.ca_file = fake_->CaFile();
    c.timeout = std::chrono::seconds(10);
    c.clock = clock_;
    return c;
  }

  std::shared_ptr<Client> NewTestClient() { return NewClient(Config()); }

  // GET /signin answers with these cookies and POST /signin with 200 and those.
  void SignIn(std::vector<std::string> page_cookies, std::vector<std::string> post_cookies,
              int page_status = 200, int post_status = 200) {
    FakeResponse page = FakeResponse::WithStatus(page_status, "<html>page</html>");
    for (auto& c : page_cookies) page.SetCookie(c);
    FakeResponse post = FakeResponse::WithStatus(post_status, "<html>post</html>");
    for (auto& c : post_cookies) post.SetCookie(c);
    fake_->On("GET", "/signin", page);
    fake_->On("POST", "/signin", post);
  }

  // Can be called again between two requests of one client to change the next answer, as the table
  // of listing outcomes does.
  void Listing(std::string body, int status = 200) {
    fake_->On("GET", kListingPath, FakeResponse::WithStatus(status, std::move(body)));
  }

  // Returns "name=value" pairs in session order, so that ElementsAre checks values, order and
  // duplicates at once.
  static std::vector<std::string> CookieNames(const Session& s) {
    std::vector<std::string> names;
    for (const auto& c : s.Cookies) names.push_back(c.name + "=" + c.value);
    return names;
  }

  std::unique_ptr<FakeGarmin> fake_;
  std::shared_ptr<ManualClock> clock_;
};

// One empty credential is enough to fail, and listing, download and explicit login all give the
// same error. The check comes before any traffic: the server and the clock are shared by the three
// clients, so the empty records at the end cover all nine calls.
TEST_F(ClientTest, MissingCredentialsSendNothing) {
  const char* want = "GARMIN_EMAIL and GARMIN_PASSWORD environment variables required";
  for (auto [email, password] :
       std::vector<std::pair<std::string, std::string>>{{kEmail, ""}, {"", kPassword}, {"", ""}}) {
    auto client = NewClient(Config(email, password));
    auto listing = client->GetActivities(0, 100);
    EXPECT_THAT(listing, IsError(std::string(want)));
    EXPECT_THAT(client->DownloadActivity(1, "fit"), IsError(std::string(want)));
    EXPECT_THAT(client->Login(), IsError(std::string(want)));
    EXPECT_FALSE(client->SessionSnapshot().Authenticated);
  }
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_TRUE(clock_->Sleeps().empty());
}

// The status of the post decides whether the sign-in worked, not that of the page. A 503 page
// still has its cookies stored and sent with the post. Attributes such as Path and HttpOnly stay
// out of the Cookie header: "pre=1; Path=/" goes back as "pre=1".
TEST_F(ClientTest, SignInPageFailingStatusIsNoFailure) {
  SignIn({"pre=1; Path=/"}, {"sess=2; HttpOnly"}, /*page_status=*/503);
  Listing("{}");
  auto client = NewTestClient();
  ASSERT_OK(client->GetActivities(0, 100));
  auto posts = fake_->Requests("POST", "/signin");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_THAT(posts[0].Header("Cookie"), Optional(std::string("pre=1")));
  auto listing = fake_->Requests("GET", kListingPath);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_THAT(listing[0].Header("Cookie"), Optional(std::string("pre=1; sess=2")));
  Session s = client->SessionSnapshot();
  EXPECT_TRUE(s.Authenticated);
  EXPECT_THAT(CookieNames(s), ElementsAre("pre=1", "sess=2"));
}

// The post's cookies go after the page's, a name that is already in the list included, and
// both are sent.
TEST_F(ClientTest, PostCookiesAppendedAfterPageCookiesEvenWithTheSameName) {
  // The name "s" comes from both answers with different values. Replacing by name would leave
  // three cookies; the list has to hold four.
  SignIn({"s=page", "a=1"}, {"s=post", "b=2"});
  Listing("{}");
  auto client = NewTestClient();
  ASSERT_OK(client->GetActivities(0, 100));
  EXPECT_THAT(CookieNames(client->SessionSnapshot()),
              ElementsAre("s=page", "a=1", "s=post", "b=2"));
  auto listing = fake_->Requests("GET", kListingPath);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_THAT(listing[0].Header("Cookie"), Optional(std::string("s=page; a=1; s=post; b=2")));
}

// Page cookies are stored before the post is sent, so a refused post leaves "old=1" behind but not
// its own "never=1". What makes the next call sign in again is the Authenticated flag, which stays
// false, and not an empty cookie list.
TEST_F(ClientTest, FailedPostFailsAndNextCallSignsInAgain) {
  SignIn({"old=1"}, {"never=1"}, 200, /*post_status=*/401);
  Listing("{}");
  auto client = NewTestClient();
  auto first = client->GetActivities(0, 100);
  EXPECT_THAT(first, IsError(std::string("login failed with status: 401")));
  EXPECT_THAT(first, HasErrorKind(ErrorKind::kStatus));
  Session after_failure = client->SessionSnapshot();
  EXPECT_FALSE(after_failure.Authenticated);
  EXPECT_THAT(CookieNames(after_failure), ElementsAre("old=1"));
  EXPECT_TRUE(fake_->Requests("GET", kListingPath).empty());
  EXPECT_TRUE(clock_->Sleeps().empty());

  // The page now sets no cookie: the list is emptied and the post carries no Cookie header.
  SignIn({}, {}, 200, 200);
  // No export route is scripted, so the server answers 404. That the error speaks of the download
  // and not of the login shows the second sign-in went through.
  EXPECT_THAT(client->DownloadActivity(5, "fit"),
              IsError(std::string("failed to download activity 5: status 404")));
  auto gets = fake_->Requests("GET", "/signin");
  auto posts = fake_->Requests("POST", "/signin");
  ASSERT_EQ(gets.size(), 2u);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(gets[1].Header("Cookie"), std::nullopt);  // the page GET never sends cookies
  EXPECT_EQ(posts[1].Header("Cookie"), std::nullopt);
  Session s = client->SessionSnapshot();
  // A session can be authenticated without holding a cookie: the flag follows the status of the
  // post and is not derived from the list.
  EXPECT_TRUE(s.Authenticated);
  EXPECT_TRUE(s.Cookies.empty());
}

// A 302 turns the post into a GET without a body, though the form's Content-Type is still sent.
// Cookies set on the redirect itself are dropped: "lost=1" is neither sent to the next address nor
// stored. "final=1" is missing from the followed request because it arrives with that request's
// answer.
TEST_F(ClientTest, PostRedirectFollowedWithGetAndOnlyFinalCookiesKept) {
  fake_->On("GET", "/signin", FakeResponse::WithStatus(200).SetCookie("page=1"));
  fake_->On("POST", "/signin", FakeResponse::Redirect(302, "/signin/welcome").SetCookie("lost=1"));
  fake_->On("GET", "/signin/welcome", FakeResponse::WithStatus(200).SetCookie("final=1"));
  Listing("{}");
  auto client = NewTestClient();
  ASSERT_OK(client->GetActivities(0, 100));
  auto follow = fake_->Requests("GET", "/signin/welcome");
  ASSERT_EQ(follow.size(), 1u);
  EXPECT_TRUE(follow[0].body.empty());
  EXPECT_THAT(follow[0].Header("Content-Type"),
              Optional(std::string("application/x-www-form-urlencoded")));
  EXPECT_THAT(follow[0].Header("Cookie"), Optional(std::string("page=1")));
  EXPECT_THAT(follow[0].Header("User-Agent"), Optional(std::string("Trevolo/1.0")));
  EXPECT_THAT(follow[0].Header("Referer"), Optional(fake_->BaseUrl() + "/signin"));
  Session s = client->SessionSnapshot();
  EXPECT_TRUE(s.Authenticated);
  EXPECT_THAT(CookieNames(s), ElementsAre("page=1", "final=1"));
}

TEST_F(ClientTest, FormBodyOrderAndEscaping) {
  SignIn({"c=\"quoted\""}, {});
  Listing("{}");
  auto client = NewClient(Config("me+tag@example.com", kPassword));
  ASSERT_OK(client->GetActivities(0, 100));
  auto posts = fake_->Requests("POST", "/signin");
  ASSERT_EQ(posts.size(), 1u);
  // Fields come out sorted by name. In the password the space becomes "+", "&" becomes %26, a
  // literal "+" becomes %2B so that it is not read as a space, "@" becomes %40, and the two UTF-8
  // bytes of the last letter become %C3%A9.
  const std::string want =
      "embed=true&password=pa+ss%26w%2Brd%40%C3%A9&username=me%2Btag%40example.com";
  // Compared without printing: the body holds the password.
  EXPECT_TRUE(posts[0].body == want) << "form body differs from the expected encoding";
  EXPECT_TRUE(posts[0].body.starts_with("embed=true&password="));
  EXPECT_THAT(posts[0].Header("Content-Type"),
              Optional(std::string("application/x-www-form-urlencoded")));
  // The quotes that came with the value go back with it.
  EXPECT_THAT(posts[0].Header("Cookie"), Optional(std::string("c=\"quoted\"")));
  for (const RecordedRequest& r : fake_->Requests()) {
    EXPECT_THAT(r.Header("User-Agent"), Optional(std::string("Trevolo/1.0"))) << r.path;
    if (r.path == "/signin") {
      EXPECT_EQ(r.HeaderCount("Accept"), 0u) << r.method;
    }
  }
}

TEST_F(ClientTest, LaterCallsSendStoredCookiesAndNeverSignInAgain) {
  StandardAccount account;
  account.email = kEmail;
  account.password = kPassword;
  // The length is given because the bytes hold a NUL, at which a plain C string would end after
  // three characters.
  account.exports = {{7, std::string("FIT\0\xff", 5)}};
  fake_->InstallStandardAccount(account);
  auto client = NewTestClient();
  ASSERT_OK(client->GetActivities(0, 100));
  ASSERT_OK(client->DownloadActivity(7, "fit"));
  // A later status error does not clear the session: no sign-in follows it.
  EXPECT_THAT(client->DownloadActivity(8, "fit"),
              IsError(std::string("failed to download activity 8: status 404")));
  ASSERT_OK(client->GetActivities(100, 100));
  EXPECT_EQ(fake_->Requests("GET", "/signin").size(), 1u);
  EXPECT_EQ(fake_->Requests("POST", "/signin").size(), 1u);
  int others = 0;
  // Sign-in requests are left out, since their cookies differ while the session is being built.
  // The four others are two listings and two downloads, the 404 among them, each with one Cookie
  // header holding the whole list.
  for (const RecordedRequest& r : fake_->Requests()) {
    if (r.path == "/signin") continue;
    ++others;
    EXPECT_THAT(r.Header("Cookie"),
                Optional(std::string("GARMIN-SSO-CSRF=csrf-1; SESSIONID=session-1")))
        << r.target;
    EXPECT_EQ(r.HeaderCount("Cookie"), 1u);
  }
  EXPECT_EQ(others, 4);
}

// The start offset goes into the query as given, even when negative: -1 gives
// "?start=-1&limit=100" and no argument error.
TEST_F(ClientTest, ListingRequestHeadersAndUrl) {
  SignIn({"a=1"}, {"b=2"});
  Listing("{}");
  auto client = NewTestClient();
  ASSERT_OK(client->GetActivities(-1, 100));
  auto listing = fake_->Requests("GET", kListingPath);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].target, std::string(kListingPath) + "?start=-1&limit=100");
  EXPECT_THAT(listing[0].Header("Accept"), Optional(std::string("application/json")));
  EXPECT_EQ(listing[0].HeaderCount("Accept"), 1u);
  EXPECT_THAT(listing[0].Header("User-Agent"), Optional(std::string("Trevolo/1.0")));
  EXPECT_THAT(listing[0].Header("Accept-Encoding"), Optional(std::string("gzip")));
}

TEST_F(ClientTest, ListingOutcomesAndPauses) {
  SignIn({}, {"s=1"});
  auto client = NewTestClient();
  struct Case {
    std::string body;
    int status;
    bool ok;
    size_t count;
  };
  // A missing list and a JSON null both count as an empty listing. A top-level array, a fractional
  // heart rate and an id given as a string are decode errors that fail the whole call. The last
  // two bodies would decode, so their failures come from the status alone.
  const std::vector<Case> cases = {
      {R"({"activityList": []})", 200, true, 0},
      {"{}", 200, true, 0},
      {"null", 200, true, 0},
      {R"({"activityList": [{"activityId": 1, "maxHR": 150}, {"activityId": 2}]})", 200, true, 2},
      {"[]", 200, false, 0},
      {R"({"activityList": [{"maxHR": 150.0}]})", 200, false, 0},
      {R"({"activityList": [{"activityId": "1"}]})", 200, false, 0},
      {"{}", 401, false, 0},
      {"{}", 500, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " / " + std::to_string(c.status));
    Listing(c.body, c.status);
    // One client runs through all cases and the clock keeps every sleep, so a case is judged by
    // the difference: one more entry after success, none after an error.
    const size_t sleeps_before = clock_->Sleeps().size();
    auto r = client->GetActivities(0, 100);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.count);
      ASSERT_EQ(clock_->Sleeps().size(), sleeps_before + 1);
      EXPECT_EQ(clock_->Sleeps().back(), kPause);
    } else {
      EXPECT_EQ(clock_->Sleeps().size(), sleeps_before);
      if (c.status != 200) {
        EXPECT_THAT(r, IsError("failed to get activities: status " + std::to_string(c.status)));
        EXPECT_THAT(r, HasErrorKind(ErrorKind::kStatus));
      } else {
        EXPECT_THAT(r, HasErrorKind(ErrorKind::kDecode));
      }
    }
  }
}

// An empty format asks for "fit", and a negative id goes into the path unchanged. The body is
// handed back whatever its content type, and only the status makes a download fail.
TEST_F(ClientTest, DownloadUrlsBytesAndErrors) {
  SignIn({}, {"s=1"});
  const std::string html = "<!doctype html><html><body>Sign in again</body></html>";
  fake_->On("GET", "/modern/proxy/download-service/export/fit/activity/42",
            FakeResponse::WithStatus(200, html).Header("Content-Type", "text/html"));
  fake_->On("GET", "/modern/proxy/download-service/export/tcx/activity/-3",
            FakeResponse::WithStatus(200, ""));
  auto client = NewTestClient();

  auto empty_format = client->DownloadActivity(42, "");
  ASSERT_OK(empty_format);
  EXPECT_EQ(*empty_format, html);  // returned as the export, unexamined
  auto tcx = client->DownloadActivity(-3, "tcx");
  ASSERT_OK(tcx);
  EXPECT_EQ(*tcx, "");  // an empty body is an empty export
  EXPECT_EQ(clock_->Sleeps(), (std::vector<std::chrono::nanoseconds>{kPause, kPause}));

  auto missing = client->DownloadActivity(43, "fit");
  EXPECT_THAT(missing, IsError(std::string("failed to download activity 43: status 404")));
  EXPECT_THAT(missing, HasErrorKind(ErrorKind::kStatus));
  // The same route now fails, to show that the empty format reports errors in the same way as a
  // named one.
  fake_->On("GET", "/modern/proxy/download-service/export/fit/activity/42",
            FakeResponse::WithStatus(404));
  EXPECT_THAT(client->DownloadActivity(42, ""),
              IsError(std::string("failed to download activity 42: status 404")));
  EXPECT_EQ(clock_->Sleeps().size(), 2u);  // no pause after failures

  std::vector<std::string> targets;
  for (const auto& r : fake_->Requests()) {
    if (r.path != "/signin") {
      targets.push_back(r.target);
      EXPECT_EQ(r.HeaderCount("Accept"), 0u) << r.target;
    }
  }
  // The first and last entries come from calls with an empty format; their path says "fit", not an
  // empty segment. Failed downloads appear once each, so nothing was retried.
  EXPECT_THAT(targets, ElementsAre("/modern/proxy/download-service/export/fit/activity/42",
                                   "/modern/proxy/download-service/export/tcx/activity/-3",
                                   "/modern/proxy/download-service/export/fit/activity/43",
                                   "/modern/proxy/download-service/export/fit/activity/42"));
}

TEST_F(ClientTest, GzipBodiesAreDecoded) {
  SignIn({}, {"s=1"});
  std::string fit(3000, '\0');
  // Multiplying by 7, which is odd, runs through all 256 byte values before repeating, for example
  // 36 gives 252 and 37 gives 259, kept as 3. NULs and high bytes are therefore part of what must
  // survive decompression.
  for (size_t i = 0; i < fit.size(); ++i) fit[i] = static_cast<char>(i * 7);
  fake_->On("GET", "/modern/proxy/download-service/export/fit/activity/1",
            [&](const RecordedRequest&) {
              FakeResponse r = FakeResponse::WithStatus(200, fit);
              r.gzip = true;
              return r;
            });
  fake_->On("GET", kListingPath, [](const RecordedRequest&) {
    FakeResponse r = FakeResponse::WithStatus(200, R"({"activityList": [{"activityId": 9}]})");
    r.gzip = true;
    return r;
  });
  auto client = NewTestClient();
  auto listing = client->GetActivities(0, 100);
  ASSERT_OK(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].ActivityID, 9);
  auto bytes = client->DownloadActivity(1, "fit");
  ASSERT_OK(bytes);
  EXPECT_TRUE(*bytes == fit) << "decoded export differs";
}

// The answer delay of 1500 ms is well past the 400 ms timeout and sits on the listing route alone,
// so the sign-in can finish first. The second route breaks the connection partway through 5000
// bytes; the part that arrived must come back as an error and not as a short export.
TEST_F(ClientTest, TransportFailuresAreReturnedWithoutPause) {
  SignIn({}, {"s=1"});
  FakeResponse slow = FakeResponse::WithStatus(200, "{}");
  slow.delay = std::chrono::milliseconds(1500);
  fake_->On("GET", kListingPath, slow);
  FakeResponse cut = FakeResponse::WithStatus(200, std::string(5000, 'x'));
  cut.reset_mid_body = true;
  fake_->On("GET", "/modern/proxy/download-service/export/fit/activity/1", cut);
  ClientConfig config = Config();
  config.timeout = std::chrono::milliseconds(400);
  auto client = NewClient(config);
  auto listing = client->GetActivities(0, 100);
  EXPECT_THAT(listing, HasErrorKind(ErrorKind::kTransport));
  EXPECT_THAT(listing, IsError(HasSubstr("timed out")));
  EXPECT_THAT(client->DownloadActivity(1, "fit"), HasErrorKind(ErrorKind::kTransport));
  EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(ClientTest, SignInTransportErrors) {
  // Endless redirects on the page: the sign-in fails and the session is not touched.
  fake_->On("GET", "/signin", FakeResponse::Redirect(302, "/signin").SetCookie("x=1"));
  auto client = NewTestClient();
  auto r = client->GetActivities(0, 100);
  EXPECT_THAT(r, HasErrorKind(ErrorKind::kTransport));
  EXPECT_THAT(r, IsError(HasSubstr("redirects")));
  // The first GET plus ten followed redirects make eleven requests; the next redirect is then
  // refused. The "x=1" that each of them set is not stored, because the page never gave a final
  // answer.
  EXPECT_EQ(fake_->Requests().size(), 11u);
  EXPECT_TRUE(client->SessionSnapshot().Cookies.empty());

  // The post going to plain HTTP is refused before the password leaves.
  auto plain = FakeGarmin::Start({.tls = false});
  ASSERT_OK(plain);
  fake_->On("GET", "/signin", FakeResponse::WithStatus(200).SetCookie("page=1"));
  fake_->On("POST", "/signin", FakeResponse::Redirect(307, (*plain)->BaseUrl() + "/signin"));
  auto refused = client->GetActivities(0, 100);
  EXPECT_THAT(refused, HasErrorKind(ErrorKind::kTransport));
  // The message is checked for the password in both spellings, as typed and as encoded in the
  // form, since an error text may end up in logs.
  EXPECT_THAT(refused, IsError(Not(HasSubstr("pa ss"))));
  EXPECT_THAT(refused, IsError(Not(HasSubstr("pa+ss"))));
  EXPECT_TRUE((*plain)->Requests().empty());
  Session s = client->SessionSnapshot();
  EXPECT_FALSE(s.Authenticated);
  EXPECT_THAT(CookieNames(s), ElementsAre("page=1"));
}

// The form post answered 307 or 308 toward another origin is not posted there: the form holds
// the password, and it goes only to the origin it was meant for. The other origins are real
// servers the client trusts, so that only the redirect rule stands between them and the form.
TEST_F(ClientTest, SignInRedirectToAnotherOriginEndsTheSignInAndSendsItNothing) {
  auto other_port = FakeGarmin::Start();
  ASSERT_OK(other_port);
  auto plain = FakeGarmin::Start({.tls = false});
  ASSERT_OK(plain);
  (*other_port)->OnUnmatched([](const RecordedRequest&) { return FakeResponse::WithStatus(200); });
  (*plain)->On("GET", "/signin", FakeResponse::WithStatus(200).SetCookie("page=1"));
  // This route would accept the form and set a cookie. Were a redirect followed, the sign-in would
  // succeed and the checks below would notice.
  fake_->On("POST", "/elsewhere", FakeResponse::WithStatus(200).SetCookie("s=1"));
  testing::TempDir dir;
  // One file with both CA certificates lets the client verify either TLS server. With one of them
  // missing, a certificate failure would also give kTransport and could hide whether the redirect
  // rule worked.
  const std::string bundle = dir.str() + "/bundle.pem";
  testing::WriteFile(
      bundle, testing::ReadFile(fake_->CaFile()) + testing::ReadFile((*other_port)->CaFile()));

  struct Case {
    const char* what;
    std::string base_url;  // where the sign-in begins
    std::string location;  // where the post is sent on
  };
  // Each row moves to a different origin. "localhost" reaches the same server as the base URL
  // under another host name, which is enough to be refused. The last row starts on plain HTTP and
  // is sent to HTTPS: an upgrade counts as a change of origin too.
  const Case kCases[] = {
      {"another port", fake_->BaseUrl(), (*other_port)->BaseUrl() + "/signin"},
      {"another host", fake_->BaseUrl(), fake_->UrlFor("localhost") + "/elsewhere"},
      {"another scheme", (*plain)->BaseUrl(), fake_->BaseUrl() + "/elsewhere"},
  };
  for (int status : {307, 308}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(status));
      fake_->ClearRequests();
      (*other_port)->ClearRequests();
      fake_->On("GET", "/signin", FakeResponse::WithStatus(200).SetCookie("page=1"));
      // The redirect is scripted on both possible starting servers, because the third case signs
      // in at the plain one.
      fake_->On("POST", "/signin", FakeResponse::Redirect(status, c.location));
      (*plain)->On("POST", "/signin", FakeResponse::Redirect(status, c.location));
      ClientConfig config = Config();
      config.base_url = c.base_url;
      config.ca_file = bundle;
      auto client = NewClient(config);

      Status signed_in = client->Login();
      EXPECT_THAT(signed_in, HasErrorKind(ErrorKind::kTransport));
      EXPECT_THAT(signed_in,
                  IsError(HasSubstr("refusing to send the request body to another origin (" +
                                    c.location + ")")));
      EXPECT_THAT(signed_in, IsError(Not(HasSubstr("pa+ss"))));
      // The refusal comes before a request goes out, so neither target has seen one. The page
      // cookie stays, since it was stored before the post.
      EXPECT_TRUE((*other_port)->Requests().empty());
      EXPECT_TRUE(fake_->Requests("POST", "/elsewhere").empty());
      EXPECT_FALSE(client->SessionSnapshot().Authenticated);
      EXPECT_THAT(CookieNames(client->SessionSnapshot()), ElementsAre("page=1"));
    }
  }
}

// Within the origin a 307 or 308 still carries the form on, however the Location spells it.
TEST_F(ClientTest, SignInRedirectWithinTheOriginPostsTheFormAgain) {
  // A bare path, a full URL, and a full URL with a "." segment. The last must arrive as
  // /signin/again, so the path is normalised before it is requested.
  const std::string kLocations[] = {
      "/signin/again", fake_->BaseUrl() + "/signin/again",
      "https://127.0.0.1:" + std::to_string(fake_->Port()) + "/signin/./again"};
  for (int status : {307, 308}) {
    for (const std::string& location : kLocations) {
      SCOPED_TRACE(location + " " + std::to_string(status));
      fake_->ClearRequests();
      fake_->On("GET", "/signin", FakeResponse::WithStatus(200).SetCookie("page=1"));
      fake_->On("POST", "/signin", FakeResponse::Redirect(status, location));
      fake_->On("POST", "/signin/again", FakeResponse::WithStatus(200).SetCookie("s=1"));
      auto client = NewTestClient();
      ASSERT_OK(client->Login());
      auto again = fake_->Requests("POST", "/signin/again");
      ASSERT_EQ(again.size(), 1u);
      // The decoded field shows that the repeated post carries the whole form, not just the
      // method.
      EXPECT_EQ(fakes::FormValue(again[0].body, "password"), kPassword);
      EXPECT_THAT(CookieNames(client->SessionSnapshot()), ElementsAre("page=1", "s=1"));
    }
  }
}

// Counts what it is given and keeps nothing.
class CountingSink final : public ExportSink {
 public:
  // Accepts whatever comes, so when a download into it fails, the error is from the client's limit
  // and not from the sink.
  Status Append(std::string_view bytes) override {
    bytes_ += bytes.size();
    return OkStatus();
  }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

// 2 MB of gzip that inflate to 2 GiB of zeros, as a listing and as an export: each call stops at
// its limit with an error, and nothing of it is held.
TEST_F(ClientTest, AnAnswerThatInflatesPastItsLimitFailsTheCall) {
  // The body is already compressed, hence the gzipped flag below and not the gzip flag that other
  // tests set on plain bodies.
  FakeResponse bomb = FakeResponse::WithStatus(200, fakes::GzipOfZeros(uint64_t{2} << 30));
  bomb.gzipped = true;
  // The compressed body is under 3 MiB, far below both limits, so the errors below can only come
  // from counting bytes after decompression.
  ASSERT_LT(bomb.body.size(), size_t{3} << 20);
  SignIn({"page=1"}, {"s=1"});
  fake_->On("GET", kListingPath, bomb);
  fake_->On("GET", "/modern/proxy/download-service/export/fit/activity/7", bomb);
  auto client = NewTestClient();

  // The listing limit is 64 MiB (64 * 1048576 = 67108864), while an export may reach 512 MiB
  // (536870912).
  auto listing = client->GetActivities(0, 100);
  EXPECT_THAT(listing, HasErrorKind(ErrorKind::kTransport));
  EXPECT_THAT(listing,
              IsError(HasSubstr(": answer larger than 67108864 bytes after decompression")));

  CountingSink sink;
  Status exported = client->DownloadActivityTo(7, "fit", sink);
  EXPECT_THAT(exported, HasErrorKind(ErrorKind::kTransport));
  EXPECT_THAT(exported,
              IsError(HasSubstr(": answer larger than 536870912 bytes after decompression")));
  // The sink may have received part of the export before the error, but never more than the limit.
  // A caller must not take bytes in the sink as a complete file unless the status is OK.
  EXPECT_LE(sink.bytes(), kDefaultMaxExportBytes);

  // The export held in memory has the same limit (a small one here).
  ClientConfig config = Config();
  // 1 << 20 is 1048576, the number in the message, so the configured value is the one applied.
  config.max_export_bytes = 1 << 20;
  EXPECT_THAT(NewClient(config)->DownloadActivity(7, "fit"),
              IsError(HasSubstr(": answer larger than 1048576 bytes after decompression")));
  EXPECT_TRUE(clock_->Sleeps().empty());  // failed calls do not pause
}

// The client is given the CA of a different server, so the handshake fails. The server it calls
// records no request, because HTTP starts only after the handshake.
TEST_F(ClientTest, UntrustedCertificateIsRefused) {
  auto other = FakeGarmin::Start();
  ASSERT_OK(other);
  ClientConfig config = Config();
  config.ca_file = (*other)->CaFile();
  auto client = NewClient(config);
  EXPECT_THAT(client->GetActivities(0, 100), HasErrorKind(ErrorKind::kTransport));
  EXPECT_TRUE(fake_->Requests().empty());
}

// Creating the client does not report the bad URL; the first call does, with an error kind that
// sets it apart from a network failure.
TEST_F(ClientTest, MalformedBaseUrlIsReturned) {
  ClientConfig config = Config();
  config.base_url = "not a url";
  auto client = NewClient(config);
  EXPECT_THAT(client->GetActivities(0, 100), HasErrorKind(ErrorKind::kInvalidArgument));
}

// Eight threads share one client: even numbers list, odd ones download ids 1, 3, 5 and 7. The
// thread that signs in must hold the rest back until the cookies are stored, or there would be a
// second sign-in or a request without them.
TEST_F(ClientTest, ConcurrentCallsSignInOnce) {
  FakeResponse page = FakeResponse::WithStatus(200).SetCookie("page=1");
  page.delay = std::chrono::milliseconds(100);  // keep the others waiting behind the sign-in
  fake_->On("GET", "/signin", page);
  fake_->On("POST", "/signin", FakeResponse::WithStatus(200).SetCookie("sess=1"));
  Listing(R"({"activityList": [{"activityId": 1}]})");
  fake_->OnPrefix("GET", "/modern/proxy/download-service/export/fit/activity/",
                  [](const RecordedRequest&) { return FakeResponse::WithStatus(200, "FIT"); });
  auto client = NewTestClient();
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The loop variable is captured by value since it changes while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before those objects go
    // away.
    threads.emplace_back([&, i] {
      const bool good =
          i % 2 == 0 ? client->GetActivities(0, 100).ok() : client->DownloadActivity(i, "fit").ok();
      if (good) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
  EXPECT_EQ(fake_->Requests("GET", "/signin").size(), 1u);
  EXPECT_EQ(fake_->Requests("POST", "/signin").size(), 1u);
  for (const RecordedRequest& r : fake_->Requests()) {
    if (r.path == "/signin") continue;
    EXPECT_THAT(r.Header("Cookie"), Optional(std::string("page=1; sess=1"))) << r.target;
  }
  // Each of the eight calls pauses for itself, and the shared sign-in adds no ninth entry.
  EXPECT_EQ(clock_->Sleeps().size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace trevolo
