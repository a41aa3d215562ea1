// The opt-in settings of a service left running for months, end to end: the built service
// against the fake Garmin service. trevolo-fast-pause is the same service with its 2-second
// pauses shortened (a test-only build), for the back-fill of hundreds of activities.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/fake_garmin.h"
#include "testing/fit_writer.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::HttpCall;
using ::testing::IsEmpty;
using testing::kServicePort;
using ::testing::Not;
using testing::ServiceProcess;
using testing::TempDir;

constexpr char kListingPath[] = "/modern/proxy/activitylist-service/activities/search/activities";
constexpr char kExportPrefix[] = "/modern/proxy/download-service/export/fit/activity/";

// Standard output without the access-log lines.
std::string SyncLines(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[HTTP] ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// "METHOD target" of each request and the headers the service chose to send.
std::vector<std::string> Described(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests) {
    std::string line = r.method + " " + r.target;
    for (const char* name : {"User-Agent", "Accept", "Content-Type", "Cookie"}) {
      if (auto v = r.Header(name)) line += fmt::format(" | {}: {}", name, *v);
    }
    out.push_back(line);
  }
  return out;
}

// An account of n activities (ids n..1, newest first), listed page by page as start and
// limit ask, every export a small FIT file.
class PagedAccount {
 public:
  PagedAccount(fakes::FakeGarmin& fake, int n) : fake_(fake) {
    for (int id = n; id >= 1; --id) ids_.push_back(id);
    fakes::StandardAccount account;
    fake.InstallStandardAccount(account);
    const std::string fit = testing::BuildActivityFile(testing::ActivityFileSpec{});
    fake.On("GET", kListingPath, [this](const RecordedRequest& r) {
      if (r.Header("Cookie").value_or("").find("SESSIONID=session-1") == std::string::npos) {
        return FakeResponse::WithStatus(401);
      }
      const int64_t start = std::stoll(r.QueryParam("start").value_or("0"));
      const int64_t limit = std::stoll(r.QueryParam("limit").value_or("0"));
      std::vector<fakes::ListedActivity> page;
      std::lock_guard lock(mu_);
      for (int64_t i = start; i < start + limit && i < static_cast<int64_t>(ids_.size()); ++i) {
        const int64_t id = ids_[static_cast<size_t>(i)];
        page.push_back({id, "Run", fmt::format("2020-01-01 00:00:00"), "running"});
      }
      FakeResponse answer = FakeResponse::WithStatus(200, fakes::ListingJson(page));
      answer.Header("Content-Type", "application/json");
      return answer;
    });
    fake.OnPrefix("GET", kExportPrefix,
                  [fit](const RecordedRequest&) { return FakeResponse::WithStatus(200, fit); });
  }
  void AddNewest(int n) {
    std::lock_guard lock(mu_);
    const int64_t next = *std::max_element(ids_.begin(), ids_.end()) + 1;
    for (int k = 0; k < n; ++k) ids_.insert(ids_.begin(), next + k);
  }
  std::set<int64_t> Ids() {
    std::lock_guard lock(mu_);
    return std::set<int64_t>(ids_.begin(), ids_.end());
  }
  // The start of every listing request, in order.
  std::vector<int64_t> ListedStarts() {
    std::vector<int64_t> starts;
    for (const RecordedRequest& r : fake_.Requests("GET", kListingPath)) {
      starts.push_back(std::stoll(r.QueryParam("start").value_or("-1")));
    }
    return starts;
  }

 private:
  fakes::FakeGarmin& fake_;
  std::mutex mu_;
  std::vector<int64_t> ids_;  // guarded by mu_
};

// The activity ids stored in the database file, each as often as it is stored.
std::multiset<int64_t> StoredIds(const std::filesystem::path& db_path) {
  std::multiset<int64_t> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return ids;
  }
  sqlite3_exec(
      db, "SELECT activity_id FROM activities",
      [](void* out, int, char** values, char**) {
        static_cast<std::multiset<int64_t>*>(out)->insert(std::stoll(values[0]));
        return 0;
      },
      &ids, nullptr);
  sqlite3_close(db);
  return ids;
}

class OpsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::HoldServicePort();
    ASSERT_TRUE(port_) << "port 8888 stayed taken";
    auto fake = fakes::FakeGarmin::Start();
    ASSERT_OK(fake);
    fake_ = std::move(*fake);
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.push_back("GARMIN_BASE_URL=" + fake_->BaseUrl());
    extra.push_back("SSL_CERT_FILE=" + fake_->CaFile());
    extra.push_back("GARMIN_EMAIL=runner@example.com");
    extra.push_back("GARMIN_PASSWORD=correct horse");
    return testing::UserEnvironment(dir_.path(), extra);
  }

  std::unique_ptr<ServiceProcess> Launch(const char* binary, std::vector<std::string> extra = {}) {
    auto service = ServiceProcess::Start(binary, dir_.path(), Env(std::move(extra)));
    if (service && !service->AwaitHealthy(10s)) {
      ADD_FAILURE() << service->Stderr();
      return nullptr;
    }
    return service;
  }

  std::shared_ptr<testing::ServicePortLock> port_;
  TempDir dir_;
  std::unique_ptr<fakes::FakeGarmin> fake_;
};

// Without any of the new settings a run sends exactly these requests and prints exactly these
// lines, as the service always has.
TEST_F(OpsE2eTest, WithoutTheSettingsARunIsTodays) {
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{11, "Run", "2026-03-01 07:30:00", "running"},
                                        {12, "Ride", "2026-03-02 08:00:00", "cycling"}});
  account.exports[11] = testing::BuildActivityFile(testing::ActivityFileSpec{});
  fake_->InstallStandardAccount(account);  // 12 has no export: 404
  auto service = Launch(TREVOLO_BINARY);
  ASSERT_TRUE(service);
  auto synced = HttpCall(kServicePort, "POST", "/sync");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, 200);
  EXPECT_EQ(service->Stop(15s).has_value(), true);

  const std::string cookie = "Cookie: GARMIN-SSO-CSRF=csrf-1; SESSIONID=session-1";
  EXPECT_THAT(
      Described(fake_->Requests()),
      ElementsAre(
          "GET /signin | User-Agent: Trevolo/1.0",
          "POST /signin | User-Agent: Trevolo/1.0 | Content-Type: "
          "application/x-www-form-urlencoded | Cookie: GARMIN-SSO-CSRF=csrf-1",
          "GET " + std::string(kListingPath) +
              "?start=0&limit=100 | User-Agent: Trevolo/1.0 | Accept: application/json | " + cookie,
          "GET " + std::string(kExportPrefix) + "11 | User-Agent: Trevolo/1.0 | " + cookie,
          "GET " + std::string(kExportPrefix) + "12 | User-Agent: Trevolo/1.0 | " + cookie));
  EXPECT_EQ(SyncLines(service->Stdout()),
            "Starting full sync...\nFound 2 activities\nProcessing activity 11...\n"
            "Synced activity 11\nProcessing activity 12...\n"
            "Error syncing activity: download failed: failed to download activity 12: status 404\n"
            "Sync completed\n");
  EXPECT_THAT(service->LogMessages(),
              ElementsAre("No .env file found, using system environment variables",
                          "Server starting on http://localhost:8888", "Shutting down...",
                          "Shutdown complete"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "history-progress.json"));
}

TEST_F(OpsE2eTest, ASavedSessionServesAfterARestartWithoutSigningIn) {
  fakes::StandardAccount account;
  fake_->InstallStandardAccount(account);
  const std::string session_file = (dir_.path() / "session.json").string();
  {
    auto service = Launch(TREVOLO_BINARY, {"GARMIN_SESSION_FILE=" + session_file});
    ASSERT_TRUE(service);
    ASSERT_EQ(HttpCall(kServicePort, "POST", "/sync")->status, 200);
    ASSERT_TRUE(service->Stop(15s));
    EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("session-1")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(fake_->Requests("POST", "/signin").size(), 1u);

  fake_->ClearRequests();
  auto service = Launch(TREVOLO_BINARY, {"GARMIN_SESSION_FILE=" + session_file});
  ASSERT_TRUE(service);
  EXPECT_THAT(HttpCall(kServicePort, "GET", "/sync/status")->body,
              HasSubstr(R"("session":"restored","imported_from_folder":0})"));
  ASSERT_EQ(HttpCall(kServicePort, "POST", "/sync")->status, 200);
  EXPECT_THAT(fake_->Requests("GET", "/signin"), IsEmpty());
  EXPECT_THAT(fake_->Requests("POST", "/signin"), IsEmpty());
  EXPECT_EQ(fake_->Requests("GET", kListingPath).size(), 1u);

  // The service stops accepting it: renewed once, and the run completes.
  account.session_cookie = "SESSIONID=session-2; Path=/";
  fake_->InstallStandardAccount(account);
  fake_->On("GET", kListingPath, [](const RecordedRequest& r) {
    if (r.Header("Cookie").value_or("").find("SESSIONID=session-2") == std::string::npos) {
      return FakeResponse::WithStatus(401);
    }
    return FakeResponse::WithStatus(200, R"({"activityList": []})");
  });
  fake_->ClearRequests();
  ASSERT_EQ(HttpCall(kServicePort, "POST", "/sync")->status, 200);
  EXPECT_EQ(fake_->Requests("POST", "/signin").size(), 1u);
  EXPECT_EQ(fake_->Requests("GET", kListingPath).size(), 2u);
  EXPECT_THAT(HttpCall(kServicePort, "GET", "/sync/status")->body,
              HasSubstr(R"("last_result":"ok")"));
  EXPECT_THAT(testing::ReadFile(session_file), HasSubstr("session-2"));

  // Refused again after the renewal in the same run: the run fails as it always has.
  fake_->On("GET", kListingPath, FakeResponse::WithStatus(401));
  ASSERT_EQ(HttpCall(kServicePort, "POST", "/sync")->status, 500);
  EXPECT_THAT(HttpCall(kServicePort, "GET", "/sync/status")->body,
              HasSubstr(R"("last_error":"failed to get activities: failed to get activities: )"
                        R"(status 401")"));
  EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("session-1")));
  EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("session-2")));
}

TEST_F(OpsE2eTest, ARefusalForLoadStopsTheRunAndTheWaitSendsNothing) {
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{21, "Run", "2026-03-01 07:30:00", "running"},
                                        {22, "Run", "2026-03-02 07:30:00", "running"}});
  fake_->InstallStandardAccount(account);
  fake_->On("GET", std::string(kExportPrefix) + "21",
            FakeResponse::WithStatus(429).Header("Retry-After", "3600"));
  auto service = Launch(TREVOLO_BINARY, {"SYNC_BACKOFF=on"});
  ASSERT_TRUE(service);
  ASSERT_EQ(HttpCall(kServicePort, "POST", "/sync")->status, 500);
  EXPECT_TRUE(fake_->Requests("GET", std::string(kExportPrefix) + "22").empty())
      << "a request after the refusal";
  EXPECT_THAT(HttpCall(kServicePort, "GET", "/sync/status")->body,
              HasSubstr(R"("last_error":"rate limited by the service (status 429); next )"
                        R"(attempt after )"));

  const size_t sent = fake_->Requests().size();
  ASSERT_EQ(HttpCall(kServicePort, "POST", "/sync")->status, 500);
  EXPECT_EQ(fake_->Requests().size(), sent) << "a request during the wait";
  auto status = HttpCall(kServicePort, "GET", "/sync/status");
  EXPECT_THAT(status->body, Not(HasSubstr(R"("backoff_until":null)")));
}

TEST_F(OpsE2eTest, TheWholeHistoryArrivesOnceThroughAKillAndNewActivities) {
  PagedAccount account(*fake_, 350);
  const std::filesystem::path db_path = dir_.path() / "data" / "garmin.db";
  {
    auto service = Launch(TREVOLO_FAST_BINARY, {"SYNC_HISTORY=all"});
    ASSERT_TRUE(service);
    std::jthread request([] { (void)HttpCall(kServicePort, "POST", "/sync"); });
    // Killed in the middle of the page at 200.
    ASSERT_TRUE(service->AwaitStdout("Processing activity 130...", 60s)) << service->Stdout();
    service->KillNow();
  }
  const std::vector<int64_t> before = account.ListedStarts();
  EXPECT_THAT(before, ElementsAre(0, 100, 200));
  account.AddNewest(30);  // shift every offset by 30

  auto service = Launch(TREVOLO_FAST_BINARY, {"SYNC_HISTORY=all"});
  ASSERT_TRUE(service);
  auto synced = HttpCall(kServicePort, "POST", "/sync");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, 200);
  std::vector<int64_t> after = account.ListedStarts();
  after.erase(after.begin(), after.begin() + static_cast<long>(before.size()));
  // Pages finished before the kill: 0 and 100; only 100 (the last one) is listed again.
  EXPECT_THAT(after, ElementsAre(0, 100, 200, 300));

  std::multiset<int64_t> stored = StoredIds(db_path);
  const std::set<int64_t> remote = account.Ids();
  EXPECT_EQ(stored.size(), remote.size()) << "missing or doubled activities";
  EXPECT_EQ(std::set<int64_t>(stored.begin(), stored.end()), remote);
  EXPECT_THAT(HttpCall(kServicePort, "GET", "/sync/status")->body,
              HasSubstr(R"("history":{"complete":true,"next_start":380})"));
  EXPECT_THAT(SyncLines(service->Stdout()), HasSubstr("Found 80 activities from 300\n"));
  EXPECT_EQ(testing::ReadFile(dir_.path() / "data" / "history-progress.json"),
            "{\"complete\":true,\"next_start\":380,\"retry\":[]}\n");

  // Complete: the next run lists the latest page only.
  ASSERT_EQ(HttpCall(kServicePort, "POST", "/sync")->status, 200);
  EXPECT_EQ(account.ListedStarts().back(), 0);
  EXPECT_EQ(account.ListedStarts().size(), before.size() + after.size() + 1);
}

}  // namespace
}  // namespace trevolo
