// The full sync over the real client against the fake remote service on loopback HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{201, "Morning run", "2024-03-05 07:08:09", "running"},
                                        {202, "Ride", "2024-03-06 18:00:00.5", "cycling"},
                                        {203, "Gone", "2024-03-07 06:00:00", "walking"}});
  account.exports[201] = ActivityFile(1800500);
  account.exports[202] = ActivityFile(5400000);  // 203 has no export: the service answers 404
  garmin.InstallStandardAccount(account);

  TempDir tmp;
  Result<std::shared_ptr<SQLiteDB>> db =
      initDatabase(StoreLocation{.db_path = tmp.str() + "/garmin.db", .data_dir = ""});
  ASSERT_OK(db);

  auto clock = std::make_shared<ManualClock>();
  ClientConfig config;
  config.base_url = garmin.BaseUrl();
  config.email = account.email;
  config.password = account.password;
  config.ca_file = garmin.CaFile();
  config.clock = clock;  // the 2-second pauses pass on the manual clock
  CaptureSink out;
  auto service = NewSyncService(NewClient(config), *db, tmp.str() + "/data", out, clock);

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
  EXPECT_EQ(ride->Duration, 5400);
  EXPECT_EQ(ride->StartTime,
            (Timestamp{1709748000, 0, 0}));  // 2024-03-06 18:00:00, fraction dropped

  // A second run finds 201 and 202 stored and fetches only the one still missing.
  garmin.ClearRequests();
  EXPECT_OK(service->Sync(std::stop_token()));
  seen.clear();
  for (const auto& r : garmin.Requests()) seen.push_back(r.method + " " + r.path);
  EXPECT_THAT(seen,
              ElementsAre("GET /modern/proxy/activitylist-service/activities/search/activities",
                          "GET /modern/proxy/download-service/export/fit/activity/203"));
  (void)(*db)->Close();
}

}  // namespace
}  // namespace trevolo
