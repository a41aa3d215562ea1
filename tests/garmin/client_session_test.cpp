// The client's opt-in session rules against the fake service: a session restored from saved
// cookies, its renewal once per run after a 401 or 403, and refusals for load recorded with the
// back-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "garmin/backoff.h"
#include "garmin/client.h"
#include "testing/fake_garmin.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using fakes::FakeGarmin;
using fakes::FakeResponse;
using fakes::StandardAccount;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using trevolo::testing::IsError;
using trevolo::testing::ManualClock;

constexpr char kListingPath[] = "/modern/proxy/activitylist-service/activities/search/activities";
// Ends in 7, the activity that SetUp gives an export.
constexpr char kExportPath[] = "/modern/proxy/download-service/export/fit/activity/7";

// Builds a saved session cookie. The path "/" makes it apply to both the listing and the export
// path.
Cookie SessionCookie(std::string value) {
  Cookie c;
  c.name = "SESSIONID";
  c.value = std::move(value);
  c.path = "/";
  return c;
}

// Gives each test its own fake service and account. Config points a client at them and records the
// client's callbacks in saved_ and cleared_, while Requests shows what reached the service.
class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeGarmin::Start();
    ASSERT_OK(fake);
    fake_ = std::move(*fake);
    account_.exports[7] = "FIT";
    fake_->InstallStandardAccount(account_);
  }

  // Leaves restored_cookies, renew_refused_session and backoff unset, so each test turns on just
  // the rule it checks. The callbacks capture this, so a client must not outlive the fixture; the
  // tests keep theirs in local variables.
  ClientConfig Config() {
    ClientConfig c;
    c.base_url = fake_->BaseUrl();
    c.email = account_.email;
    c.password = account_.password;
    c.ca_file = fake_->CaFile();
    c.timeout = std::chrono::seconds(10);
    c.clock = clock_;
    // Adds one entry per sign-in, so the size of saved_ counts the sign-ins reported.
    c.on_signed_in = [this](const std::vector<Cookie>& cookies) { saved_.push_back(cookies); };
    c.on_session_cleared = [this] { ++cleared_; };
    return c;
  }

  // "METHOD path" of every request, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> seen;
    for (const auto& r : fake_->Requests()) seen.push_back(r.method + " " + r.path);
    return seen;
  }

  StandardAccount account_;
  std::unique_ptr<FakeGarmin> fake_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<std::vector<Cookie>> saved_;
  int cleared_ = 0;
};

TEST_F(ClientSessionTest, RestoredCookiesAreUsedWithoutSigningIn) {
  ClientConfig config = Config();
  // session-1 is the value the fake service accepts, so both calls succeed without a request to
  // /signin.
  config.restored_cookies = std::vector<Cookie>{SessionCookie("session-1")};
  auto client = NewClient(config);
  EXPECT_EQ(client->State(), SessionState::kRestored);
  ASSERT_OK(client->GetActivities(0, 100));
  ASSERT_OK(client->DownloadActivity(7, "fit"));
  EXPECT_THAT(Requests(),
              ElementsAre("GET " + std::string(kListingPath), "GET " + std::string(kExportPath)));
  EXPECT_EQ(fake_->Requests()[0].Header("Cookie"), "SESSIONID=session-1");
  EXPECT_EQ(client->State(), SessionState::kRestored);
  // The sign-in callback is not called for restored cookies, since the caller already has them.
  EXPECT_THAT(saved_, IsEmpty());
}

TEST_F(ClientSessionTest, ARefusedSessionIsRenewedOncePerRun) {
  for (int refused : {401, 403}) {
    SCOPED_TRACE(refused);
    // The fake service and the recorders are shared by both passes, so what the 401 pass left must
    // be cleared before the 403 pass counts again.
    fake_->ClearRequests();
    saved_.clear();
    cleared_ = 0;
    // The saved session has expired: the service refuses it with `refused`.
    fake_->On("GET", kListingPath, [&](const fakes::RecordedRequest& r) {
      // Searches the header instead of comparing it, because after a sign-in it can carry the CSRF
      // cookie too. A request without cookies counts as refused.
      if (r.Header("Cookie").value_or("").find("SESSIONID=session-1") == std::string::npos) {
        return FakeResponse::WithStatus(refused);
      }
      return FakeResponse::WithStatus(200, R"({"activityList": []})");
    });
    ClientConfig config = Config();
    config.restored_cookies = std::vector<Cookie>{SessionCookie("expired")};
    config.renew_refused_session = true;
    auto client = NewClient(config);
    // Starts the run in which one renewal is allowed.
    client->BeginRun();
    ASSERT_OK(client->GetActivities(0, 100));
    const std::string listing = "GET " + std::string(kListingPath);
    // The refused listing is sent again after the sign-in, so the caller sees only the success.
    EXPECT_THAT(Requests(), ElementsAre(listing, "GET /signin", "POST /signin", listing));
    EXPECT_EQ(cleared_, 1);
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(CookieHeader(saved_[0]), "GARMIN-SSO-CSRF=csrf-1; SESSIONID=session-1");
    EXPECT_EQ(client->State(), SessionState::kSignedIn);

    // The new session is refused too: within the same run that fails as without renewal.
    account_.session_cookie = "SESSIONID=session-2; Path=/";
    // This answer refuses whatever cookie is sent, so a further sign-in could not help. It also
    // replaces the handler above, which holds a reference to the loop variable.
    fake_->On("GET", kListingPath, FakeResponse::WithStatus(refused));
    fake_->ClearRequests();
    EXPECT_THAT(client->GetActivities(0, 100),
                IsError("failed to get activities: status " + std::to_string(refused)));
    // A single request: the run's one renewal is already used, so the refusal goes straight to the
    // caller.
    EXPECT_THAT(Requests(), ElementsAre(listing));
    // The next run may renew once more.
    client->BeginRun();
    fake_->ClearRequests();
    EXPECT_THAT(client->GetActivities(0, 100),
                IsError("failed to get activities: status " + std::to_string(refused)));
    // The repeated listing is refused as well and the call ends there, so a service that keeps
    // refusing cannot cause a loop of sign-ins.
    EXPECT_THAT(Requests(), ElementsAre(listing, "GET /signin", "POST /signin", listing));
    // Puts the account back to its defaults plus activity 7, so that the next pass signs in to
    // session-1 again, the value its handler and its saved_ check look for.
    fake_->InstallStandardAccount(account_ = StandardAccount{.exports = {{7, "FIT"}}});
  }
}

TEST_F(ClientSessionTest, WithoutRenewalARefusalKeepsTheSessionAsBefore) {
  ClientConfig config = Config();
  config.restored_cookies = std::vector<Cookie>{SessionCookie("expired")};
  auto client = NewClient(config);
  EXPECT_THAT(client->GetActivities(0, 100), IsError("failed to get activities: status 401"));
  EXPECT_THAT(client->DownloadActivity(7, "fit"),
              IsError("failed to download activity 7: status 401"));
  // Each call sends its one request. The first 401 does not keep the second call from being tried.
  EXPECT_THAT(Requests(),
              ElementsAre("GET " + std::string(kListingPath), "GET " + std::string(kExportPath)));
  EXPECT_EQ(cleared_, 0);
  EXPECT_EQ(client->State(), SessionState::kRestored);
}

TEST_F(ClientSessionTest, AFailedRenewalLeavesTheSessionSignedOut) {
  ClientConfig config = Config();
  config.restored_cookies = std::vector<Cookie>{SessionCookie("expired")};
  config.renew_refused_session = true;
  // The renewal reaches the sign-in form and is refused there, so the caller gets the login error
  // and not the download's 401.
  config.password = "wrong";
  auto client = NewClient(config);
  EXPECT_THAT(client->DownloadActivity(7, "fit"), IsError("login failed with status: 401"));
  // The old session is cleared even though no new one replaces it, so the expired cookies are not
  // kept. BeginRun was not called here, and one renewal is still allowed.
  EXPECT_EQ(cleared_, 1);
  EXPECT_EQ(client->State(), SessionState::kSignedOut);
  EXPECT_THAT(saved_, IsEmpty());
}

TEST_F(ClientSessionTest, RefusalsForLoadAreRecordedWithTheBackoff) {
  struct Case {
    const char* what;
    FakeResponse answer;
    bool refusal;
    // Compared only when refusal is true; the other cases hold 0.
    long status;
  };
  const Case cases[] = {
      {"429 with seconds", FakeResponse::WithStatus(429).Header("Retry-After", "120"), true, 429},
      {"429 without Retry-After", FakeResponse::WithStatus(429), true, 429},
      {"503 with a date",
       FakeResponse::WithStatus(503).Header("Retry-After", "Thu, 01 Jan 1970 01:00:00 GMT"), true,
       503},
      {"503 without Retry-After", FakeResponse::WithStatus(503), false, 0},
      {"500 with Retry-After", FakeResponse::WithStatus(500).Header("Retry-After", "5"), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Backoff and client for each case, so Count starts at zero and no earlier wait carries
    // over.
    auto backoff = std::make_shared<Backoff>(clock_);
    ClientConfig config = Config();
    config.backoff = backoff;
    auto client = NewClient(config);
    fake_->On("GET", kListingPath, c.answer);
    // The caller gets the same form of error whether or not the answer is recorded as a refusal
    // for load.
    EXPECT_THAT(client->GetActivities(0, 100),
                IsError("failed to get activities: status " + std::to_string(c.answer.status)));
    EXPECT_EQ(backoff->Count(), c.refusal ? 1u : 0u);
    if (c.refusal) {
      EXPECT_EQ(backoff->Last()->status, c.status);
    }
  }

  // A refused sign-in page stops the sign-in: the form is not posted.
  auto backoff = std::make_shared<Backoff>(clock_);
  ClientConfig config = Config();
  config.backoff = backoff;
  auto client = NewClient(config);
  // No cookies are restored, so the client has to fetch this page before it can ask for the
  // listing.
  fake_->On("GET", "/signin", FakeResponse::WithStatus(429).Header("Retry-After", "60"));
  fake_->ClearRequests();
  EXPECT_THAT(client->GetActivities(0, 100), IsError("login failed with status: 429"));
  // Neither the form nor the listing is requested after the 429, and the refusal still counts with
  // the back-off.
  EXPECT_THAT(Requests(), ElementsAre("GET /signin"));
  EXPECT_EQ(backoff->Count(), 1u);
}

}  // namespace
}  // namespace trevolo
