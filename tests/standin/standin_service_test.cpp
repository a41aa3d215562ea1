// The stand-in's answers and faults, through the service's own client (pauses cut to zero).
#include "tools/standin/standin_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fit/parser.h"
#include "garmin/client.h"
#include "garmin/cookie.h"
#include "garmin/http_transport.h"
#include "tests/support/test_support.h"

namespace trevolo::standin {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using trevolo::testing::CaptureSink;
using trevolo::testing::IsError;

std::vector<DemoActivity> Activities(int count) {
  DemoPlan plan;
  plan.count = count;
  plan.newest_day = std::chrono::year{2026} / std::chrono::March / 10;
  return MakeDemoActivities(plan);
}

class StandinServiceTest : public ::testing::Test {
 protected:
  void Start(StandinOptions options = {}) {
    auto service = StandinService::Start(std::move(options), activities_, log_);
    ASSERT_OK(service);
    service_ = std::move(*service);
  }
  // Needs a started service, as it uses service_ without a check. The new client has no session
  // yet; its first request signs in.
  std::shared_ptr<Client> NewDemoClient(std::string password = kDemoPassword) {
    ClientConfig config;
    config.base_url = service_->BaseUrl();
    config.email = kDemoEmail;
    config.password = std::move(password);
    config.pause = std::chrono::nanoseconds{0};
    config.ca_file = service_->CaFile();
    return NewClient(std::move(config));
  }
  // One request without the client's sign-in (no cookies).
  Result<HttpResponse> Get(const std::string& path) {
    TransportSettings settings;
    settings.ca_file = service_->CaFile();
    HttpRequest request;
    request.url = service_->BaseUrl() + path;
    return HttpTransport(settings).Do(request);
  }

  const std::vector<DemoActivity> activities_ = Activities(3);
  // Declared before service_ and so destroyed after it, because the service writes its request
  // lines here while it runs.
  CaptureSink log_;
  std::unique_ptr<StandinService> service_;
};

TEST_F(StandinServiceTest, ServesTheListingAndEveryExportToASignedInClient) {
  Start();
  auto client = NewDemoClient();
  auto listed = client->GetActivities(0, 100);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*listed)[i].ActivityID, activities_[i].id);
    EXPECT_EQ((*listed)[i].StartTimeLocal, activities_[i].start_time_local);
    auto data = client->DownloadActivity(activities_[i].id, "fit");
    ASSERT_OK(data);
    EXPECT_EQ(*data, activities_[i].fit);
  }
  auto page = client->GetActivities(1, 1);
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].ActivityID, activities_[1].id);

  EXPECT_THAT(client->DownloadActivity(42, "fit"),
              IsError("failed to download activity 42: status 404"));
  // A known id does not help when the format is not served: tcx gets the same 404 as the missing
  // activity above.
  EXPECT_THAT(client->DownloadActivity(activities_[0].id, "tcx"), IsError(HasSubstr("status 404")));

  // One line per request, with the query; the password and the cookies are never written.
  const std::string log = log_.Text();
  EXPECT_THAT(log, AllOf(HasSubstr("GET /signin -> 200\n"), HasSubstr("POST /signin -> 200\n"),
                         HasSubstr("/activities/search/activities?start=1&limit=1 -> 200\n"),
                         HasSubstr("/export/fit/activity/42 -> 404\n"),
                         Not(HasSubstr(kDemoPassword)), Not(HasSubstr("SESSIONID"))));
}

TEST_F(StandinServiceTest, RefusesRequestsWithoutASession) {
  Start();
  const std::string paths[] = {
      "/modern/proxy/activitylist-service/activities/search/activities?start=0&limit=10",
      "/modern/proxy/download-service/export/fit/activity/" + std::to_string(activities_[0].id)};
  for (const std::string& path : paths) {
    auto response = Get(path);
    ASSERT_OK(response);
    EXPECT_EQ(response->status, 401) << path;
  }
  auto page = Get("/signin");
  ASSERT_OK(page);
  EXPECT_EQ(page->status, 200);
  // The sign-in page has to be open without a session, and it already sets a cookie, exactly one.
  EXPECT_EQ(page->Values("Set-Cookie").size(), 1u);
}

TEST_F(StandinServiceTest, WrongPasswordIsRefused) {
  Start();
  EXPECT_THAT(NewDemoClient("not the password")->GetActivities(0, 100),
              IsError("login failed with status: 401"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("not the password")));
}

TEST_F(StandinServiceTest, FaultOptions) {
  struct Case {
    const char* name;
    StandinOptions options;
    const char* listing_error;  // nullptr: the listing succeeds
  };
  StandinOptions signin;
  signin.fail_signin = true;
  StandinOptions listing;
  listing.fail_listing = true;
  const Case cases[] = {
      {"sign-in refused", signin, "login failed with status: 401"},
      {"listing fails", listing, "failed to get activities: status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old service is destroyed before the next one starts, so the cases never run side by
    // side.
    service_.reset();
    Start(c.options);
    EXPECT_THAT(NewDemoClient()->GetActivities(0, 100), IsError(c.listing_error));
  }
}

TEST_F(StandinServiceTest, BrokenExportIsAPageThatDoesNotParse) {
  StandinOptions options;
  // Only the middle activity is broken, so the first one can show that the fault is tied to the
  // id.
  options.broken_exports = {activities_[1].id};
  Start(options);
  auto client = NewDemoClient();
  auto broken = client->DownloadActivity(activities_[1].id, "fit");
  ASSERT_OK(broken);
  EXPECT_THAT(*broken, HasSubstr("<html>"));
  // A view of the string held by broken, not a copy, so broken has to live until the parse is
  // done.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(broken->data()),
                                       broken->size());
  // A FIT file begins with a byte that gives its header size. The page's first character is no
  // valid size, so parsing ends there.
  EXPECT_THAT(
      Parser().ParseData(bytes),
      IsError(
          "failed to decode FIT file: error decoding header: invalid format: illegal header size"));
  // The others are served as they are.
  auto good = client->DownloadActivity(activities_[0].id, "fit");
  ASSERT_OK(good);
  EXPECT_EQ(*good, activities_[0].fit);
}

// The client takes start as a number, so the bad value goes out in a bare request that borrows the
// client's cookies. A 400 then means that the session was accepted and the parameter refused;
// without the cookies the answer would be 401.
TEST_F(StandinServiceTest, ListingRefusesANonNumericStart) {
  Start();
  auto client = NewDemoClient();
  ASSERT_OK(client->GetActivities(0, 1));  // signs in
  auto session = client->SessionSnapshot();
  const std::string cookies = CookieHeader(session.Cookies);
  TransportSettings settings;
  settings.ca_file = service_->CaFile();
  HttpRequest request;
  request.url = service_->BaseUrl() +
                "/modern/proxy/activitylist-service/activities/search/activities?start=x&limit=1";
  request.headers = {{"Cookie", cookies}};
  auto response = HttpTransport(settings).Do(request);
  ASSERT_OK(response);
  EXPECT_EQ(response->status, 400);
}

}  // namespace
}  // namespace trevolo::standin

namespace trevolo::standin {
namespace {

// --rate-limit: the first export is refused with 429, the second with 503, both saying how
// long to wait; later ones are served.
TEST_F(StandinServiceTest, RateLimitRefusesTwoExportsWithRetryAfter) {
  StandinOptions options;
  options.rate_limit_seconds = 30;
  Start(options);
  auto client = NewDemoClient();
  ASSERT_OK(client->GetActivities(0, 1));  // signs in; the listing is not limited
  const std::string cookies = CookieHeader(client->SessionSnapshot().Cookies);
  TransportSettings settings;
  settings.ca_file = service_->CaFile();
  HttpTransport transport(settings);
  // Sends the export request directly, so the status and the Retry-After header can be read as
  // they arrive.
  auto download = [&](int64_t id) {
    HttpRequest request;
    request.url = service_->BaseUrl() + "/modern/proxy/download-service/export/fit/activity/" +
                  std::to_string(id);
    request.headers.push_back({"Cookie", cookies});
    return transport.Do(request);
  };
  struct Want {
    long status;
    std::vector<std::string> retry_after;
  };
  // Four downloads over three activities: indexes 0, 1, 2 and then 3 % 3 = 0 again. The two
  // refusals fall on different ids, so requests are counted and not activities, and the last
  // download gets the file that was refused at first. An empty list means no Retry-After header.
  const Want wants[] = {{429, {"30"}}, {503, {"30"}}, {200, {}}, {200, {}}};
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(i);
    Result<HttpResponse> r = download(activities_[i % activities_.size()].id);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, wants[i].status);
    EXPECT_EQ(r->Values("Retry-After"), wants[i].retry_after);
  }
}

}  // namespace
}  // namespace trevolo::standin
