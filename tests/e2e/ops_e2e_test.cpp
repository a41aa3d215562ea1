// The opt-in settings of a service left running for months, end to end: the built service
// against the fake Garmin service. trevolo-fast-pause is the same service with its 2-second
// pauses shortened (a test-only build), for the back-fill of hundreds of activities.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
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
#include "testing/import_inputs.h"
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
using ::testing::Not;
using testing::ServiceProcess;
using testing::TempDir;

// The fake matches this path without the query string, so one handler and one Requests() call
// cover every page. The export prefix below is completed by an activity id, as in kExportPrefix +
// "11".
constexpr char kListingPath[] = "/modern/proxy/activitylist-service/activities/search/activities";
constexpr char kExportPrefix[] = "/modern/proxy/download-service/export/fit/activity/";

// Standard output without the access-log lines.
std::string SyncLines(const std::string& out) {
  // getline drops the newline and the loop adds it back, so a last line that was cut short still
  // ends in one. Empty output gives an empty string.
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // With position 0, rfind can only match at the start of the line, so a line that merely
    // contains "[HTTP] " further on is kept.
    if (line.rfind("[HTTP] ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// "METHOD target" of each request and the headers the service chose to send.
std::vector<std::string> Described(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests) {
    std::string line = r.method + " " + r.target;
    // The order of this list fixes the order in the text, whatever order the headers arrived in.
    // An absent header adds nothing, so an exact comparison notices one of these four appearing or
    // vanishing; other headers are not compared.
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
  // The listing and export handlers are set after the standard account is installed so that they
  // take the place of its own. The listing handler captures this, so the object must outlive every
  // listing request; tests declare it before the service.
  PagedAccount(fakes::FakeGarmin& fake, int n) : fake_(fake) {
    // Position in ids_ is the offset a listing request asks for: with n = 350, offset 0 is id 350
    // and offset 349 is id 1.
    for (int id = n; id >= 1; --id) ids_.push_back(id);
    fakes::StandardAccount account;
    fake.InstallStandardAccount(account);
    const std::string fit = testing::BuildActivityFile(testing::ActivityFileSpec{});
    fake.On("GET", kListingPath, [this](const RecordedRequest& r) {
      // A listing needs the session cookie that signing in hands out, so a run that skips the
      // sign-in gets 401 here instead of a page.
      if (r.Header("Cookie").value_or("").find("SESSIONID=session-1") == std::string::npos) {
        return FakeResponse::WithStatus(401);
      }
      // A missing start or limit counts as 0, and a limit of 0 gives an empty page.
      const int64_t start = std::stoll(r.QueryParam("start").value_or("0"));
      const int64_t limit = std::stoll(r.QueryParam("limit").value_or("0"));
      std::vector<fakes::ListedActivity> page;
      std::lock_guard lock(mu_);
      // The page is cut at the end of the list: with 380 ids, start=300 and limit=100 give the 80
      // entries at offsets 300 to 379. A start past the end gives an empty list, not an error.
      for (int64_t i = start; i < start + limit && i < static_cast<int64_t>(ids_.size()); ++i) {
        const int64_t id = ids_[static_cast<size_t>(i)];
        // All activities share one start time, so only the id tells them apart.
        page.push_back({id, "Run", fmt::format("2020-01-01 00:00:00"), "running"});
      }
      FakeResponse answer = FakeResponse::WithStatus(200, fakes::ListingJson(page));
      answer.Header("Content-Type", "application/json");
      return answer;
    });
    fake.OnPrefix("GET", kExportPrefix,
                  [fit](const RecordedRequest&) { return FakeResponse::WithStatus(200, fit); });
  }
  // Puts n new ids at the front, which moves every older activity n offsets further back. After
  // 350 ids, AddNewest(30) adds 351 to 380 one by one, leaving 380 at offset 0. The list must not
  // be empty, since the next id is taken from the largest one.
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
    // Reads the requests the fake recorded rather than ids_, so it needs no lock. Refused listings
    // count too, and a request without a start shows as -1, which cannot be mistaken for the first
    // page.
    std::vector<int64_t> starts;
    for (const RecordedRequest& r : fake_.Requests("GET", kListingPath)) {
      starts.push_back(std::stoll(r.QueryParam("start").value_or("-1")));
    }
    return starts;
  }

 private:
  fakes::FakeGarmin& fake_;
  // The listing handler reads ids_ while a test may be changing it through AddNewest, so each
  // access after construction takes this lock.
  std::mutex mu_;
  std::vector<int64_t> ids_;  // guarded by mu_
};

// The activity ids stored in the database file, each as often as it is stored.
std::multiset<int64_t> StoredIds(const std::filesystem::path& db_path) {
  // A multiset keeps an id that was stored twice, which a set would hide. If the file cannot be
  // opened or the query fails, the result is empty, and a comparison with the account's ids then
  // fails.
  std::multiset<int64_t> ids;
  sqlite3* db = nullptr;
  // Read-only, so looking at the database neither creates a missing file nor changes one the
  // service still has open.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed; closing
    // a null handle does nothing.
    sqlite3_close(db);
    return ids;
  }
  sqlite3_exec(
      db, "SELECT activity_id FROM activities",
      [](void* out, int, char** values, char**) {
        static_cast<std::multiset<int64_t>*>(out)->insert(std::stoll(values[0]));
        // Zero tells sqlite3_exec to go on with the next row; any other value would end the query
        // early.
        return 0;
      },
      &ids, nullptr);
  sqlite3_close(db);
  return ids;
}

// Gives each test its own fake Garmin and its own folder. Services launched one after another in a
// test share that folder, which is how the restart tests find the data, session and progress files
// the earlier process left.
class OpsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use fake_
    // without checking it.
    auto fake = fakes::FakeGarmin::Start();
    ASSERT_OK(fake);
    fake_ = std::move(*fake);
  }

  // Takes extra by value and appends the fixed settings to that copy. The service and
  // trevolo-session both get their environment from here, so they agree on the host, the CA file
  // and the account.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.push_back("GARMIN_BASE_URL=" + fake_->BaseUrl());
    extra.push_back("SSL_CERT_FILE=" + fake_->CaFile());
    extra.push_back("GARMIN_EMAIL=runner@example.com");
    extra.push_back("GARMIN_PASSWORD=correct horse");
    return testing::UserEnvironment(dir_.path(), extra);
  }

  // Returns null when the service does not start or is not healthy within 10 seconds, so callers
  // must assert the result before using it. In the second case its standard error is added to the
  // failure, because the process is gone once null is returned.
  std::unique_ptr<ServiceProcess> Launch(const char* binary, std::vector<std::string> extra = {}) {
    auto service = ServiceProcess::Start(binary, dir_.path(), Env(std::move(extra)));
    if (service && !service->AwaitHealthy(10s)) {
      ADD_FAILURE() << service->Stderr();
      return nullptr;
    }
    return service;
  }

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
  auto synced = HttpCall(service->port(), "POST", "/sync");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, 200);
  // Stopping comes before the output is compared, since the last two log lines expected below are
  // written during shutdown.
  EXPECT_EQ(service->Stop(15s).has_value(), true);

  const std::string cookie = "Cookie: GARMIN-SSO-CSRF=csrf-1; SESSIONID=session-1";
  // ElementsAre fixes both order and number, so one additional request fails the test. The cookies
  // show the sign-in at work: none on the first GET, the CSRF cookie on the POST, and both cookies
  // from the listing on.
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
  // One failed download does not fail the run: activity 12 gets its error line, the run still ends
  // with "Sync completed", and POST /sync answered 200 above.
  EXPECT_EQ(SyncLines(service->Stdout()),
            "Starting full sync...\nFound 2 activities\nProcessing activity 11...\n"
            "Synced activity 11\nProcessing activity 12...\n"
            "Error syncing activity: download failed: failed to download activity 12: status 404\n"
            "Sync completed\n");
  EXPECT_THAT(service->LogMessages(),
              ElementsAre("No .env file found, using system environment variables",
                          "Server starting on http://localhost:" + std::to_string(service->port()),
                          "Shutting down...", "Shutdown complete"));
  // The progress file belongs to SYNC_HISTORY, so a run without that setting must not leave one
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "history-progress.json"));
}

// The last run's outcome is kept in the data folder: after a restart GET /sync/status and
// GET /metrics still tell it, so an alert on the last success does not fire for a restart.
TEST_F(OpsE2eTest, TheLastRunIsToldAfterARestart) {
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{11, "Run", "2026-03-01 07:30:00", "running"},
                                        {12, "Ride", "2026-03-02 08:00:00", "cycling"}});
  account.exports[11] = testing::BuildActivityFile(testing::ActivityFileSpec{});
  fake_->InstallStandardAccount(account);  // 12 has no export: 404
  std::string before;
  {
    auto service = Launch(TREVOLO_BINARY);
    ASSERT_TRUE(service);
    // The answer to POST /sync comes once the run is over, so the status read next already
    // describes this run.
    ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
    before = HttpCall(service->port(), "GET", "/sync/status")->body;
    // The first process must have ended, and with status 0, before the second one starts on the
    // same data folder.
    ASSERT_TRUE(testing::ExitedWith(service->Stop(15s), 0));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "last-sync.json"));
  auto service = Launch(TREVOLO_BINARY);
  ASSERT_TRUE(service);
  const std::string after = HttpCall(service->port(), "GET", "/sync/status")->body;
  // Two activities are listed; 11 is imported and 12 fails with 404, yet the result is "ok" and
  // last_error stays null. The single failure is told in the failures list instead.
  const std::string last_run = R"("last_result":"ok","last_error":null,"last_found":2,)"
                               R"("last_imported":1,"last_failed":1,)";
  EXPECT_THAT(before, HasSubstr(last_run));
  EXPECT_THAT(after, HasSubstr(last_run));
  const std::string failures =
      R"("failures":[{"activity_id":12,"error":"download failed: failed to download )"
      R"(activity 12: status 404"}])";
  EXPECT_THAT(before, HasSubstr(failures));
  EXPECT_THAT(after, HasSubstr(failures));
  // The times of the last run read the same.
  EXPECT_EQ(before.substr(0, before.find(",\"last_result\"")).substr(16),
            after.substr(0, after.find(",\"last_result\"")).substr(16));
  const std::string metrics = HttpCall(service->port(), "GET", "/metrics")->body;
  // The newline in the pattern pins the whole value, so only a timestamp of exactly 0 would match.
  // An alert on the age of the last success would fire on that 0 after each restart.
  EXPECT_THAT(metrics, Not(HasSubstr("trevolo_sync_last_success_timestamp_seconds 0\n")));
  // Unlike the timestamp, the run counter belongs to the process: the run before the restart is
  // not counted, so it reads 0 here.
  EXPECT_THAT(metrics, HasSubstr("trevolo_sync_runs_total{result=\"ok\"} 0\n"));
}

// What the last run imported from the import folder is told after a restart as well.
TEST_F(OpsE2eTest, TheImportFolderCountIsToldAfterARestart) {
  fakes::StandardAccount account;
  // With nothing listed remotely, the two files in the folder are the only source of imports.
  account.listing = fakes::ListingJson({});
  fake_->InstallStandardAccount(account);
  const std::filesystem::path folder = dir_.path() / "watch";
  std::filesystem::create_directories(folder);
  testing::WriteFile(folder / "A1.FIT", testing::NumberedActivity(1));
  testing::WriteFile(folder / "A2.FIT", testing::NumberedActivity(2));
  const std::string import_dir = "IMPORT_DIR=" + folder.string();
  {
    auto service = Launch(TREVOLO_BINARY, {import_dir});
    ASSERT_TRUE(service);
    ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
    // The closing brace in the pattern pins the number, so 2 cannot match 20, and also pins the
    // field as the last one in the object.
    EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
                HasSubstr(R"("imported_from_folder":2})"));
    ASSERT_TRUE(testing::ExitedWith(service->Stop(15s), 0));
  }
  EXPECT_THAT(testing::ReadFile(dir_.path() / "data" / "last-sync.json"),
              HasSubstr(R"("imported_from_folder":2)"));
  auto service = Launch(TREVOLO_BINARY, {import_dir});
  ASSERT_TRUE(service);
  EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
              HasSubstr(R"("imported_from_folder":2})"));
  // The next run finds nothing new in the folder: 0, and the file says so by leaving it out.
  ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
  EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
              HasSubstr(R"("imported_from_folder":0})"));
  ASSERT_TRUE(testing::ExitedWith(service->Stop(15s), 0));
  EXPECT_THAT(testing::ReadFile(dir_.path() / "data" / "last-sync.json"),
              Not(HasSubstr("imported_from_folder")));
}

// Takes one saved session through its life: a sign-in writes the file, a restart uses it without
// signing in, a 401 renews it once and rewrites the file, and a second 401 after a renewal fails
// the run. Cookie values must not show up in the output at any point.
TEST_F(OpsE2eTest, ASavedSessionServesAfterARestartWithoutSigningIn) {
  fakes::StandardAccount account;
  fake_->InstallStandardAccount(account);
  const std::string session_file = (dir_.path() / "session.json").string();
  {
    auto service = Launch(TREVOLO_BINARY, {"GARMIN_SESSION_FILE=" + session_file});
    ASSERT_TRUE(service);
    ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
    ASSERT_TRUE(service->Stop(15s));
    EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("session-1")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else may do anything.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(fake_->Requests("POST", "/signin").size(), 1u);

  // Clears only the record of requests, not the handlers, so the counts below cover just the
  // restarted service.
  fake_->ClearRequests();
  auto service = Launch(TREVOLO_BINARY, {"GARMIN_SESSION_FILE=" + session_file});
  ASSERT_TRUE(service);
  EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
              HasSubstr(R"("session":"restored",)"));
  ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
  EXPECT_THAT(fake_->Requests("GET", "/signin"), IsEmpty());
  EXPECT_THAT(fake_->Requests("POST", "/signin"), IsEmpty());
  EXPECT_EQ(fake_->Requests("GET", kListingPath).size(), 1u);

  // The service stops accepting it: renewed once, and the run completes.
  account.session_cookie = "SESSIONID=session-2; Path=/";
  fake_->InstallStandardAccount(account);
  // Accepts only the new cookie. The running service still holds session-1, so its next listing is
  // refused and it has to sign in again to get session-2.
  fake_->On("GET", kListingPath, [](const RecordedRequest& r) {
    if (r.Header("Cookie").value_or("").find("SESSIONID=session-2") == std::string::npos) {
      return FakeResponse::WithStatus(401);
    }
    return FakeResponse::WithStatus(200, R"({"activityList": []})");
  });
  fake_->ClearRequests();
  ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
  EXPECT_EQ(fake_->Requests("POST", "/signin").size(), 1u);
  // One listing refused with session-1 and one repeated with session-2 after the sign-in.
  EXPECT_EQ(fake_->Requests("GET", kListingPath).size(), 2u);
  EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
              HasSubstr(R"("last_result":"ok")"));
  // The renewed session has to reach the file as well, or the next restart would begin with the
  // cookie that was just refused.
  EXPECT_THAT(testing::ReadFile(session_file), HasSubstr("session-2"));

  // Refused again after the renewal in the same run: the run fails as it always has.
  fake_->On("GET", kListingPath, FakeResponse::WithStatus(401));
  // Now the listing refuses any cookie, so signing in again cannot help, and the run must end with
  // an error rather than renew over and over.
  ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 500);
  EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
              HasSubstr(R"("last_error":"failed to get activities: failed to get activities: )"
                        R"(status 401")"));
  EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("session-1")));
  EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("session-2")));
}

// With SYNC_BACKOFF=on a 429 is treated unlike a 404: it ends the whole run instead of counting as
// one failed activity, and later runs send nothing until the wait is over.
TEST_F(OpsE2eTest, ARefusalForLoadStopsTheRunAndTheWaitSendsNothing) {
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{21, "Run", "2026-03-01 07:30:00", "running"},
                                        {22, "Run", "2026-03-02 07:30:00", "running"}});
  fake_->InstallStandardAccount(account);
  // 3600 seconds is an hour, far longer than the test takes, so the second sync below surely falls
  // within the wait.
  fake_->On("GET", std::string(kExportPrefix) + "21",
            FakeResponse::WithStatus(429).Header("Retry-After", "3600"));
  auto service = Launch(TREVOLO_BINARY, {"SYNC_BACKOFF=on"});
  ASSERT_TRUE(service);
  ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 500);
  // Activity 22 was listed after 21, so a run that carried on past the refusal would have asked
  // for its export.
  EXPECT_TRUE(fake_->Requests("GET", std::string(kExportPrefix) + "22").empty())
      << "a request after the refusal";
  // The pattern stops before the time of the next attempt, which depends on the clock.
  EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
              HasSubstr(R"("last_error":"rate limited by the service (status 429); next )"
                        R"(attempt after )"));

  // Counts all requests, sign-ins and listings included, so the comparison after the second sync
  // catches any kind of traffic during the wait.
  const size_t sent = fake_->Requests().size();
  ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 500);
  EXPECT_EQ(fake_->Requests().size(), sent) << "a request during the wait";
  auto status = HttpCall(service->port(), "GET", "/sync/status");
  EXPECT_THAT(status->body, Not(HasSubstr(R"("backoff_until":null)")));
}

TEST_F(OpsE2eTest, TheWholeHistoryArrivesOnceThroughAKillAndNewActivities) {
  // 350 activities make four pages of up to 100, at starts 0, 100, 200 and 300, the last one half
  // full.
  PagedAccount account(*fake_, 350);
  const std::filesystem::path db_path = dir_.path() / "data" / "garmin.db";
  {
    auto service = Launch(TREVOLO_FAST_BINARY, {"SYNC_HISTORY=all"});
    ASSERT_TRUE(service);
    // POST /sync does not answer until the run ends, so it is sent from a thread of its own while
    // the test watches the output. The reply is ignored because the kill breaks the connection,
    // and the jthread is joined at the end of the block.
    std::jthread request([port = service->port()] { (void)HttpCall(port, "POST", "/sync"); });
    // Killed in the middle of the page at 200.
    ASSERT_TRUE(service->AwaitStdout("Processing activity 130...", 60s)) << service->Stdout();
    service->KillNow();
  }
  // Taken before the restart; its length later separates the listings of the killed run from those
  // of the new one.
  const std::vector<int64_t> before = account.ListedStarts();
  EXPECT_THAT(before, ElementsAre(0, 100, 200));
  account.AddNewest(30);  // shift every offset by 30

  auto service = Launch(TREVOLO_FAST_BINARY, {"SYNC_HISTORY=all"});
  ASSERT_TRUE(service);
  auto synced = HttpCall(service->port(), "POST", "/sync");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, 200);
  std::vector<int64_t> after = account.ListedStarts();
  after.erase(after.begin(), after.begin() + static_cast<long>(before.size()));
  // Pages finished before the kill: 0 and 100; only 100 (the last one) is listed again.
  EXPECT_THAT(after, ElementsAre(0, 100, 200, 300));

  std::multiset<int64_t> stored = StoredIds(db_path);
  const std::set<int64_t> remote = account.Ids();
  // The size catches an id stored twice and the set comparison below catches one that is missing
  // or foreign; neither check is enough alone.
  EXPECT_EQ(stored.size(), remote.size()) << "missing or doubled activities";
  EXPECT_EQ(std::set<int64_t>(stored.begin(), stored.end()), remote);
  EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
              HasSubstr(R"("history":{"complete":true,"next_start":380})"));
  // 380 activities less the 300 before this page leave 80.
  EXPECT_THAT(SyncLines(service->Stdout()), HasSubstr("Found 80 activities from 300\n"));
  EXPECT_EQ(testing::ReadFile(dir_.path() / "data" / "history-progress.json"),
            "{\"complete\":true,\"newest\":{\"activityId\":380,\"startTimeLocal\":"
            "\"2020-01-01 00:00:00\"},\"next_start\":380,\"retry\":[]}\n");

  // Complete: the next run lists the latest page only.
  ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
  EXPECT_EQ(account.ListedStarts().back(), 0);
  // Three listings before the kill, four after it and one for this last run make eight; a second
  // back-fill would add more.
  EXPECT_EQ(account.ListedStarts().size(), before.size() + after.size() + 1);
}

// GARMIN_SESSION_FILE naming something that is not a session file of ours: it is opened without
// following a link or waiting, left exactly as it is after a sign-in, and the service says so.
TEST_F(OpsE2eTest, ASessionFileNameThatIsNotOursIsNeverReplaced) {
  fake_->InstallStandardAccount(fakes::StandardAccount{});
  const std::filesystem::path target = dir_.path() / "cookies-elsewhere.json";
  testing::WriteFile(target, R"({"cookies":[]})");
  struct Case {
    const char* what;
    std::function<bool(const std::filesystem::path&)> make;  // false: cannot be made here
    const char* reason;
  };
  const Case cases[] = {
      {"the .env file",
       [](const std::filesystem::path& p) {
         testing::WriteFile(p, "GARMIN_EMAIL=runner@example.com\nGARMIN_PASSWORD=secret\n");
         return true;
       },
       "not valid JSON"},
      {"a file of 2 MiB",
       [](const std::filesystem::path& p) {
         // 2 << 20 is 2097152 bytes, twice the limit of 1048576 that the expected reason names.
         testing::WriteFile(p, std::string(2 << 20, ' '));
         return true;
       },
       "larger than 1048576 bytes"},
      {"a FIFO", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "not a regular file"},
      {"a device",
       [](const std::filesystem::path& p) {
         // Creating a device node usually takes root privileges. Without them mknod fails, make
         // returns false and the case is passed over.
         return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // as /dev/null
       },
       "not a regular file"},
      {"a symbolic link",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_symlink(target, p);
         return true;
       },
       "a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path path = dir_.path() / "session-target";
    // The cases share one name, so the entry of the previous case goes first. remove deletes a
    // symbolic link itself, not the file it points to, and a missing entry is no error.
    std::filesystem::remove(path);
    if (!c.make(path)) {
      // GTEST_SKIP would return from the test and drop the remaining cases, so only a line is
      // printed here.
      std::cout << "[  SKIPPED ] " << c.what << ": cannot be made here\n";
      continue;
    }
    struct stat before {};
    // lstat describes a link itself, where stat would follow it to the target and hide a replaced
    // link.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    // Only a regular file is read, since opening a FIFO that has no writer would block the test.
    const std::string content = S_ISREG(before.st_mode) ? testing::ReadFile(path) : "";
    {
      auto service = Launch(TREVOLO_BINARY, {"GARMIN_SESSION_FILE=" + path.string()});
      ASSERT_TRUE(service);
      ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
      ASSERT_TRUE(service->Stop(15s));
      EXPECT_THAT(service->Stderr(),
                  HasSubstr("Ignoring session file " + path.string() + ": " + c.reason +
                            " (left as it is; the session is kept in memory)\n"));
      EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("session-1")));
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // A new file renamed over the path could carry the same mode and content but would have
    // another inode number.
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(testing::ReadFile(path), content);
    }
    // Checked in each case, though it matters most for the link: writing through it would change
    // this file while the link itself stayed the same.
    EXPECT_EQ(testing::ReadFile(target), R"({"cookies":[]})") << "written through the link";
  }
}

// A session file of ours that others may read is made private when it is read.
TEST_F(OpsE2eTest, ASessionFileOpenToOthersIsMadePrivate) {
  fakes::StandardAccount account;
  fake_->InstallStandardAccount(account);
  const std::string session_file = (dir_.path() / "session.json").string();
  testing::WriteFile(session_file, R"({"cookies":[{"name":"SESSIONID","value":"session-1"}]})");
  // The mode is set explicitly because the one a new file gets depends on the umask of whoever
  // runs the test.
  ASSERT_EQ(::chmod(session_file.c_str(), 0644), 0);
  auto service = Launch(TREVOLO_BINARY, {"GARMIN_SESSION_FILE=" + session_file});
  ASSERT_TRUE(service);
  struct stat st {};
  // Checked before any sync, so the tightened mode comes from reading the file at startup and not
  // from saving a session later.
  ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
              HasSubstr(R"("session":"restored",)"));
  ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
  // Tightening the mode must not cost the session: the cookie from the file is still used and no
  // sign-in is sent.
  EXPECT_THAT(fake_->Requests("POST", "/signin"), IsEmpty());
}

// What one run of trevolo-session printed and its exit status.
struct ToolRun {
  // Stays -1 when the tool could not be forked or was ended by a signal; 127 means the child
  // failed before or at execve.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs trevolo-session in dir with exactly env, as a person would from that folder.
ToolRun RunSessionTool(const std::filesystem::path& dir, const std::vector<std::string>& env,
                       const std::vector<std::string>& args) {
  // Output goes to files rather than pipes, so the tool cannot block on a full pipe while the
  // parent waits for it. Each run truncates them.
  const std::filesystem::path out_path = dir / ".tool-stdout";
  const std::filesystem::path err_path = dir / ".tool-stderr";
  std::vector<std::string> argv_text = {TREVOLO_SESSION_TOOL};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These arrays only point into argv_text and env_text, so both vectors must stay unchanged until
  // execve. Each array ends in a null pointer, as execve requires.
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // All strings and arrays are built before the fork. The child then makes only plain system
  // calls, as POSIX asks of a child forked from a process with several threads.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // test process, which would print their contents twice.
    if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ToolRun run;
  int status = 0;
  // Only a normal exit sets the status; WEXITSTATUS has no meaning for a process that a signal
  // ended.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = testing::ReadFile(out_path);
  run.err = testing::ReadFile(err_path);
  return run;
}

// Seven tab-separated fields a line, the last three being expiry, name and value. The "#HttpOnly_"
// line is a cookie despite its "#", the second cookie ends in CRLF, and the third belongs to
// another host and must not be taken over. Expiry 0 means a session cookie; 1893456000 is 1
// January 2030, 00:00 UTC.
constexpr char kBrowserCookies[] =
    "# Netscape HTTP Cookie File\n"
    "\n"
    "#HttpOnly_127.0.0.1\tFALSE\t/\tTRUE\t0\tSESSIONID\tsession-1\n"
    "127.0.0.1\tFALSE\t/\tTRUE\t1893456000\tGARMIN-SSO-CSRF\tcsrf-1\r\n"
    ".example.com\tTRUE\t/\tFALSE\t0\tOTHER\ttopsecret-other\n";

// A session a browser signed in, handed over with trevolo-session: the service starts with it
// and its first sync sends no sign-in.
TEST_F(OpsE2eTest, ASessionImportedFromABrowserServesWithoutASignIn) {
  fakes::StandardAccount account;
  fake_->InstallStandardAccount(account);
  const std::filesystem::path cookies = dir_.path() / "cookies.txt";
  const std::filesystem::path session_file = dir_.path() / "session.json";
  testing::WriteFile(cookies, kBrowserCookies);
  // The setting comes from the .env file of the working folder, as the service reads it.
  testing::WriteFile(dir_.path() / ".env", "GARMIN_SESSION_FILE=" + session_file.string() + "\n");
  // Built without GARMIN_SESSION_FILE, so the tool and the service can learn the path only from
  // the .env file written above.
  const std::vector<std::string> env = Env();

  ToolRun imported = RunSessionTool(dir_.path(), env, {"import", cookies.string()});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "Imported 2 cookies for 127.0.0.1: SESSIONID, GARMIN-SSO-CSRF\n");
  struct stat st {};
  ASSERT_EQ(::stat(session_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(testing::ReadFile(session_file), Not(HasSubstr("topsecret-other")));

  ToolRun shown = RunSessionTool(dir_.path(), env, {"show"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "SESSIONID domain=127.0.0.1 expires=session\n"
            "GARMIN-SSO-CSRF domain=127.0.0.1 expires=Tue, 01 Jan 2030 00:00:00 GMT\n");
  for (const ToolRun& run : {imported, shown}) {
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("session-1")));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("csrf-1")));
  }

  {
    auto service = Launch(TREVOLO_BINARY);
    ASSERT_TRUE(service);
    EXPECT_THAT(HttpCall(service->port(), "GET", "/sync/status")->body,
                HasSubstr(R"("session":"restored",)"));
    ASSERT_EQ(HttpCall(service->port(), "POST", "/sync")->status, 200);
    EXPECT_THAT(fake_->Requests("GET", "/signin"), IsEmpty());
    EXPECT_THAT(fake_->Requests("POST", "/signin"), IsEmpty());
    const std::vector<RecordedRequest> listed = fake_->Requests("GET", kListingPath);
    ASSERT_EQ(listed.size(), 1u);
    // Both cookies go out in the order of the browser's file, and the carriage return after csrf-1
    // is not part of the value.
    EXPECT_EQ(listed[0].Header("Cookie"), "SESSIONID=session-1; GARMIN-SSO-CSRF=csrf-1");
    ASSERT_TRUE(service->Stop(15s));
  }

  ToolRun cleared = RunSessionTool(dir_.path(), env, {"clear"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Removed session file " + session_file.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(session_file));
}

// Runs a table of command lines and checks exit status and message for each: 0 for help, 2 for a
// wrong command line, 1 for a proper command that cannot be carried out. No case may print a
// cookie value or change a file that is not a session file.
TEST_F(OpsE2eTest, TheSessionToolRefusesWhatItCannotDoWithAClearLine) {
  const std::filesystem::path cookies = dir_.path() / "cookies.txt";
  const std::filesystem::path other = dir_.path() / "other-cookies.txt";
  const std::filesystem::path session = dir_.path() / "session.json";
  testing::WriteFile(cookies, kBrowserCookies);
  testing::WriteFile(other, ".example.com\tTRUE\t/\tFALSE\t0\tOTHER\ttopsecret\n");
  testing::WriteFile(dir_.path() / "not-ours", "GARMIN_PASSWORD=topsecret\n");
  const std::string with_file = "GARMIN_SESSION_FILE=" + session.string();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;
    // Empty for the help case, which matches anything, so standard error is not really checked
    // there.
    std::string err;  // a part of standard error
  };
  // This test writes no .env file, so rows with an empty env have no session file setting at all.
  // "no command" still reports the wrong command line rather than the missing setting.
  const Case cases[] = {
      {"help", {}, {"--help"}, 0, ""},
      {"no command", {}, {}, 2, "no command given"},
      {"unknown command", {with_file}, {"export"}, 2, "unknown command \"export\""},
      {"import without a file", {with_file}, {"import"}, 2, "import takes one cookie file"},
      {"show with an argument", {with_file}, {"show", "x"}, 2, "show takes no argument"},
      {"no session file setting",
       {},
       {"import", cookies.string()},
       1,
       "GARMIN_SESSION_FILE is not set"},
      {"no cookie for the host",
       {with_file},
       {"import", other.string()},
       1,
       "No cookie in " + other.string() + " is for 127.0.0.1"},
      {"a cookie file that is not one",
       {with_file},
       {"import", (dir_.path() / "not-ours").string()},
       1,
       "line 1: 1 fields, want 7 separated by tabs"},
      {"a session file name that is not ours",
       {"GARMIN_SESSION_FILE=" + (dir_.path() / "not-ours").string()},
       {"import", cookies.string()},
       1,
       "Refusing to replace " + (dir_.path() / "not-ours").string() + ": not valid JSON"},
      {"nothing to show", {with_file}, {"show"}, 1, "No session file at " + session.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the settings differ from row to row; the folder is shared, so an earlier row that wrote
    // session.json would make "nothing to show" at the end fail.
    ToolRun run = RunSessionTool(dir_.path(), Env(c.env), c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("topsecret")));
    if (c.status == 0) {
      // Help that was asked for goes to standard output, while the usage text after a wrong
      // command line goes to standard error.
      EXPECT_THAT(run.out, HasSubstr("Usage: trevolo-session import COOKIES"));
    } else if (c.status == 2) {
      EXPECT_THAT(run.err, HasSubstr("Usage: trevolo-session"));
    }
  }
  // The table uses this file once as a cookie file and once as the session file, and neither may
  // alter it.
  EXPECT_EQ(testing::ReadFile(dir_.path() / "not-ours"), "GARMIN_PASSWORD=topsecret\n");
  // None of the failed imports may leave a session file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(session));
}

}  // namespace
}  // namespace trevolo
