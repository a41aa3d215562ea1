// The full sync over the real client against the fake remote service on loopback HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "garmin/client.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "testing/fake_garmin.h"
#include "testing/fit_writer.h"
#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::CaptureSink;
using ::testing::ElementsAre;
using testing::ManualClock;
using ::testing::Optional;
using testing::ReadFile;
using testing::TempDir;

namespace fs = std::filesystem;

// Builds an export whose first session lasts timer_ms milliseconds. Differing values give files
// with different bytes, so a mix-up between two activities shows when the stored files are
// compared.
std::string ActivityFile(uint32_t timer_ms) {
  testing::ActivityFileSpec spec;
  spec.record_seconds = 120;
  spec.sessions[0].total_timer_time = timer_ms;
  return testing::BuildActivityFile(spec);
}

TEST(SyncOverClientTest, SignsInListsDownloadsAndImports) {
  Result<std::unique_ptr<fakes::FakeGarmin>> started = fakes::FakeGarmin::Start();
  ASSERT_OK(started);
  fakes::FakeGarmin& garmin = **started;

  // The account holds both what the fake service accepts at sign-in and what it serves. The
  // client's configuration below takes its email and password from the same object, so the two
  // cannot drift apart.
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{201, "Morning run", "2024-03-05 07:08:09", "running"},
                                        {202, "Ride", "2024-03-06 18:00:00.5", "cycling"},
                                        {203, "Gone", "2024-03-07 06:00:00", "walking"}});
  account.exports[201] = ActivityFile(1800500);
  account.exports[202] = ActivityFile(5400000);  // 203 has no export: the service answers 404
  garmin.InstallStandardAccount(account);

  TempDir tmp;
  // The database lies beside the data folder, not in it, so the paths checked below come from the
  // folder given to the service and not from the store's location.
  Result<std::shared_ptr<SQLiteDB>> db =
      initDatabase(StoreLocation{.db_path = tmp.str() + "/garmin.db", .data_dir = ""});
  ASSERT_OK(db);

  // The client and the service share this clock, so the pauses add no real waiting and can be
  // counted afterwards.
  auto clock = std::make_shared<ManualClock>();
  ClientConfig config;
  config.base_url = garmin.BaseUrl();
  config.email = account.email;
  config.password = account.password;
  config.ca_file = garmin.CaFile();
  config.clock = clock;  // the 2-second pauses pass on the manual clock
  CaptureSink out;
  auto service = NewSyncService(NewClient(config), *db, tmp.str() + "/data", out, clock);

  // The run succeeds although 203 fails: a failed activity is printed and counted, and does not
  // become the result of the run.
  EXPECT_OK(service->Sync(std::stop_token()));
  EXPECT_THAT(
      out.Writes(),
      ElementsAre(
          "Starting full sync...\n", "Found 3 activities\n", "Processing activity 201...\n",
          "Synced activity 201\n", "Processing activity 202...\n", "Synced activity 202\n",
          "Processing activity 203...\n",
          "Error syncing activity: download failed: failed to download activity 203: status 404\n",
          "Sync completed\n"));
  // One pause after the listing and after each successful download.
  EXPECT_EQ(clock->Sleeps().size(), 3u);

  // The target includes the query, which pins down the range asked of the listing. The sign-in
  // page is fetched before the form is posted, and one sign-in serves the listing and the three
  // downloads.
  std::vector<fakes::RecordedRequest> requests = garmin.Requests();
  std::vector<std::string> seen;
  for (const auto& r : requests) seen.push_back(r.method + " " + r.target);
  EXPECT_THAT(
      seen,
      ElementsAre(
          "GET /signin", "POST /signin",
          "GET /modern/proxy/activitylist-service/activities/search/activities?start=0&limit=100",
          "GET /modern/proxy/download-service/export/fit/activity/201",
          "GET /modern/proxy/download-service/export/fit/activity/202",
          "GET /modern/proxy/download-service/export/fit/activity/203"));

  // The file must hold the served bytes unchanged, and the row must name that same path.
  for (int64_t id : {201, 202}) {
    const std::string path = tmp.str() + "/data/activities/" + std::to_string(id) + ".fit";
    EXPECT_EQ(ReadFile(path), account.exports[id]) << id;
    Result<Activity> got = (*db)->GetActivity(id);
    ASSERT_OK(got);
    EXPECT_EQ(got->Filename, path);
    EXPECT_EQ(got->FileType, "fit");
    EXPECT_TRUE(got->Downloaded);
  }
  Result<Activity> ride = (*db)->GetActivity(202);
  ASSERT_OK(ride);
  EXPECT_EQ(ride->ActivityType, "cycling");
  // 5400000 ms in the export give 5400 s in the row.
  EXPECT_EQ(ride->Duration, 5400);
  EXPECT_EQ(ride->StartTime,
            (Timestamp{1709748000, 0, 0}));  // 2024-03-06 18:00:00, fraction dropped

  // A second run finds 201 and 202 stored and fetches only the one still missing.
  garmin.ClearRequests();
  // The same service runs again, so its client is still signed in and no sign-in request appears.
  // Here the path is compared without its query.
  EXPECT_OK(service->Sync(std::stop_token()));
  seen.clear();
  for (const auto& r : garmin.Requests()) seen.push_back(r.method + " " + r.path);
  EXPECT_THAT(seen,
              ElementsAre("GET /modern/proxy/activitylist-service/activities/search/activities",
                          "GET /modern/proxy/download-service/export/fit/activity/203"));
  (void)(*db)->Close();
}

// Answers that break off or inflate past their limit store nothing and damage nothing: no
// temporary file is left, an earlier file of the activity keeps its bytes, and the next good
// answer is imported.
TEST(SyncOverClientTest, ExportsThatBreakOffOrInflateTooFarLeaveNoFile) {
  Result<std::unique_ptr<fakes::FakeGarmin>> started = fakes::FakeGarmin::Start();
  ASSERT_OK(started);
  fakes::FakeGarmin& garmin = **started;
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{301, "Bomb", "2024-03-05 07:08:09", "running"},
                                        {302, "Cut", "2024-03-06 07:08:09", "running"},
                                        {303, "Good", "2024-03-07 07:08:09", "running"}});
  account.exports[303] = ActivityFile(60000);
  garmin.InstallStandardAccount(account);
  // The answers for 301 and 302 are set one by one below, because the account can describe just
  // whole, plain exports. 303 stays an ordinary export and shows that the run recovers after two
  // broken answers.
  const std::string export_path = "/modern/proxy/download-service/export/fit/activity/";
  // 2 MB of gzip that inflate to 2 GiB of zeros.
  fakes::FakeResponse bomb = fakes::FakeResponse::WithStatus(200, fakes::GzipOfZeros(2ull << 30));
  // Marks the body as compressed, so that the client inflates it. The small transfer size alone
  // would not reveal the problem; the limit has to be applied to the inflated bytes.
  bomb.gzipped = true;
  garmin.On("GET", export_path + "301", bomb);
  fakes::FakeResponse cut = fakes::FakeResponse::WithStatus(200, ActivityFile(60000));
  // The status is 200 and the content is a valid export, so the early end of the body is the one
  // sign that something is wrong.
  cut.reset_mid_body = true;
  garmin.On("GET", export_path + "302", cut);

  TempDir tmp;
  Result<std::shared_ptr<SQLiteDB>> db =
      initDatabase(StoreLocation{.db_path = tmp.str() + "/garmin.db", .data_dir = ""});
  ASSERT_OK(db);
  const std::string dir = tmp.str() + "/data/activities";
  fs::create_directories(dir);
  // There is a file for 301 but no row. The row decides whether an activity is stored, so 301 is
  // still downloaded and the failing answer gets its chance to damage this file.
  testing::WriteFile(dir + "/301.fit", "earlier bytes");
  auto clock = std::make_shared<ManualClock>();
  ClientConfig config;
  config.base_url = garmin.BaseUrl();
  config.email = account.email;
  config.password = account.password;
  config.ca_file = garmin.CaFile();
  config.clock = clock;
  CaptureSink out;
  auto service = NewSyncService(NewClient(config), *db, tmp.str() + "/data", out, clock);

  EXPECT_OK(service->Sync(std::stop_token()));
  std::vector<std::string> lines = out.Writes();
  // Two lines open the run, each of the three activities adds two, and one line closes it. The
  // outcomes of 301, 302 and 303 are therefore at 3, 5 and 7.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[3], "Error syncing activity: download failed: GET " + garmin.BaseUrl() +
                          export_path +
                          "301: answer larger than 536870912 bytes after decompression\n");
  // The prefix ties the failure to the request for 302; the text after it is left open.
  EXPECT_THAT(lines[5], ::testing::StartsWith("Error syncing activity: download failed: GET " +
                                              garmin.BaseUrl() + export_path + "302: "));
  EXPECT_EQ(lines[7], "Synced activity 303\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared. A
  // leftover temporary file would appear here as a further name.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("301.fit", "303.fit"));
  EXPECT_EQ(ReadFile(dir + "/301.fit"), "earlier bytes");
  EXPECT_THAT((*db)->GetActivity(301), testing::HasErrorKind(ErrorKind::kNotFound));

  // A listing that inflates past its limit fails the run before any download.
  fakes::FakeResponse listing_bomb = bomb;
  // The copy keeps the compressed zeros and gains a JSON content type, so it is refused for its
  // size and not for its type. The limit for a listing, 64 MiB, is lower than the 512 MiB for an
  // export.
  listing_bomb.headers.push_back({"Content-Type", "application/json"});
  garmin.On("GET", "/modern/proxy/activitylist-service/activities/search/activities", listing_bomb);
  garmin.ClearRequests();
  EXPECT_THAT(service->Sync(std::stop_token()),
              testing::IsError("failed to get activities: GET " + garmin.BaseUrl() +
                               "/modern/proxy/activitylist-service/activities/search/"
                               "activities?start=0&limit=100: answer larger than 67108864 bytes "
                               "after decompression"));
  // The one request is the listing: the session from the first run still holds, and no download
  // follows.
  EXPECT_EQ(garmin.Requests().size(), 1u);
  (void)(*db)->Close();
}

}  // namespace
}  // namespace trevolo
