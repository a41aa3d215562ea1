// The built service against clients that misbehave on purpose: requests framed to smuggle a
// second one, heads without a host, bursts of POST /sync and clients that leave before their
// sync.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_garmin.h"
#include "tests/support/loopback_http.h"
#include "tests/support/raw_connection.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawConnection;
using testing::ServiceProcess;
using ::testing::StartsWith;
using testing::TempDir;

// How many answers (status lines) a stream of bytes from the server holds.
size_t CountAnswers(const std::string& bytes) {
  size_t n = 0;
  for (size_t at = bytes.find("HTTP/1."); at != std::string::npos;
       at = bytes.find("HTTP/1.", at + 1)) {
    ++n;
  }
  return n;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ =
        ServiceProcess::Start(TREVOLO_BINARY, dir_.path(), testing::UserEnvironment(dir_.path()));
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->AwaitHealthy(10s)) << service_->Stderr();
  }

  // What the service sends on one connection for bytes, until it closes it.
  std::string Exchange(const std::string& bytes) {
    RawConnection c(service_->port());
    EXPECT_TRUE(c.connected());
    c.Send(bytes);
    std::optional<std::string> all = c.ReadUntilClosed(10s);
    EXPECT_TRUE(all) << "the service kept the connection open";
    return all.value_or("");
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

// A body whose framing the service does not read as chunked is refused with the head, so the
// bytes behind it are never served as a request of their own.
TEST_F(HostileClientTest, UnreadableTransferCodingIsRefusedAndNothingBehindItIsServed) {
  const std::vector<std::string> codings = {"xchunked", "chunked, gzip", "gzip, chunked",
                                            "identity", "chunked;ext=1"};
  for (const std::string& coding : codings) {
    SCOPED_TRACE(coding);
    const std::string answer =
        Exchange("POST /activities HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                 "\r\n\r\nPOST /sync HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(CountAnswers(answer), 1u) << answer;
  }
  // The smuggled POST /sync never ran, and no refused request reached the routes.
  EXPECT_THAT(service_->Stdout(), Not(HasSubstr("Starting full sync")));
  EXPECT_THAT(service_->Stdout(), Not(HasSubstr("POST")));
  // A chunked body is read as one and the connection goes on.
  RawConnection c(service_->port());
  c.Send(
      "POST /activities HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string both = c.ReadUntilClosed(10s).value_or("");
  EXPECT_THAT(both, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(CountAnswers(both), 2u) << both;
  EXPECT_THAT(both, ::testing::EndsWith("\r\n\r\nOK"));
}

TEST_F(HostileClientTest, Http11WithoutHostIsRefusedHttp10IsServed) {
  EXPECT_THAT(Exchange("GET /health HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  const std::string old = Exchange("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(old, ::testing::EndsWith("\r\n\r\nOK"));
}

constexpr char kListingPath[] = "/modern/proxy/activitylist-service/activities/search/activities";

class SyncBurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeGarmin::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    fake_->InstallStandardAccount(account_);
  }

  std::unique_ptr<ServiceProcess> Launch() {
    auto service = ServiceProcess::Start(
        TREVOLO_BINARY, dir_.path(),
        testing::UserEnvironment(
            dir_.path(),
            {"GARMIN_BASE_URL=" + fake_->BaseUrl(), "SSL_CERT_FILE=" + fake_->CaFile(),
             "GARMIN_EMAIL=" + account_.email, "GARMIN_PASSWORD=" + account_.password}));
    EXPECT_TRUE(service);
    if (service) {
      EXPECT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
    }
    return service;
  }

  size_t Listings() const { return fake_->Requests("GET", kListingPath).size(); }

  TempDir dir_;
  fakes::StandardAccount account_;
  std::unique_ptr<fakes::FakeGarmin> fake_;
};

// 200 clients asking for a sync at once share runs instead of queueing 200 full listings at
// the remote service; each is answered 200.
TEST_F(SyncBurstTest, TwoHundredConcurrentSyncsShareAFewRuns) {
  auto service = Launch();
  ASSERT_TRUE(service);
  constexpr int kClients = 200;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [port = service->port()] {
      auto answer = testing::HttpCall(port, "POST", "/sync", "", 120s);
      return answer ? answer->status : 0;
    }));
  }
  int ok = 0;
  for (auto& a : answers) ok += a.get() == 200;
  EXPECT_EQ(ok, kClients);
  // The clients' requests come within a moment; runs take seconds (the pause after a
  // listing): the first run, the one they share, and at most one more for stragglers.
  EXPECT_GE(Listings(), 1u);
  EXPECT_LE(Listings(), 3u) << service->Stdout();
  std::cout << "listings for " << kClients << " concurrent POST /sync: " << Listings() << "\n";
}

// Clients that send POST /sync while a run is under way and hang up before it ends get no run
// of their own: nothing starts once that run is over.
TEST_F(SyncBurstTest, NoRunStartsForClientsThatHaveAllGone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string listing = account_.listing;
  fake_->On("GET", kListingPath, [released, listing](const fakes::RecordedRequest&) {
    released.wait();
    return fakes::FakeResponse::WithStatus(200, listing).Header("Content-Type", "application/json");
  });
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void Now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { Now(); }  // before the fake service goes, whatever happens
  } release_at_end{release};
  auto service = Launch();
  ASSERT_TRUE(service);

  std::thread first(
      [port = service->port()] { (void)testing::HttpCall(port, "POST", "/sync", "", 120s); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Listings() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(Listings(), 1u) << service->Stdout() << service->Stderr();

  constexpr int kLeaving = 8;
  for (int i = 0; i < kLeaving; ++i) {
    RawConnection c(service->port());
    c.Send("POST /sync HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // The request arrives, then the client is gone at once.
  }
  // Every one of them is seen to have gone (one access line each, naming why).
  const std::string gone = "the client went away before a sync for it ended";
  auto count_gone = [&] {
    size_t n = 0;
    const std::string out = service->Stdout();
    for (size_t at = out.find(gone); at != std::string::npos; at = out.find(gone, at + 1)) ++n;
    return n;
  };
  while (count_gone() < kLeaving && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count_gone(), static_cast<size_t>(kLeaving)) << service->Stdout();
  release_at_end.Now();
  first.join();
  EXPECT_EQ(Listings(), 1u) << service->Stdout();
}

}  // namespace
}  // namespace trevolo
