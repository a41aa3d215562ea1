// The dashboard in a real browser: the built service over a store of a few hundred activities
// written with the test FIT writer, the fake Garmin service behind "Sync now", and Debian's
// chromium, headless, driven by browser_check.py (Python's selenium from Debian).
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/sqlite_db.h"
#include "testing/fake_garmin.h"
#include "testing/fit_writer.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;
using testing::TempDir;

constexpr int kStored = 300;
constexpr int64_t kXssId = 900001;
constexpr int64_t kMissingId = 900002;
constexpr int64_t kWallId = 900003;
const char kXssType[] = "<img src=x onerror=alert(1)>";
const char* const kTypes[] = {"running", "cycling", "lap_swimming"};

// A small activity file: `seconds` of 1 Hz records with positions, heart rate, speed,
// altitude and power.
std::string ActivityFile(int seconds) {
  testing::ActivityFileSpec spec;
  spec.record_seconds = seconds;
  spec.lap_seconds = 120;
  return testing::BuildActivityFile(spec);
}

std::string Text(const Timestamp& t) {
  const CivilTime c = t.Wall();
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return text;
}

// Runs a command line; its exit status, its output in *output.
int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DashboardBrowserTest, ShowsTheStoreChartsAnActivityAndSyncs) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto files = data / "activities";
  std::filesystem::create_directories(files);

  // The store: activities over the last 300 days, three types, newest first in the list: the
  // markup type, one whose file lacked every summary field, one at a known wall-clock time.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t today_6_30 = now / 86400 * 86400 + 6 * 3600 + 30 * 60;
  {
    auto db = initDatabase(StoreLocation{(data / "garmin.db").string(), ""});
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto add = [&](int64_t id, int64_t start, std::string type, int seconds) {
      Activity a;
      a.ActivityID = id;
      a.StartTime = Timestamp{start, 0, 0};
      a.ActivityType = std::move(type);
      a.Duration = seconds;
      a.Distance = seconds * 350.0;  // 3.5 m/s, in centimetres
      a.MaxHeartRate = 170;
      a.AvgHeartRate = 140;
      a.AvgPower = 210;
      a.Calories = 500;
      a.ElevationGain = 120;
      a.Filename = (files / (std::to_string(id) + ".fit")).string();
      a.FileType = "fit";
      a.Downloaded = true;
      testing::WriteFile(a.Filename, ActivityFile(seconds));
      return a;
    };
    for (int k = 0; k < kStored - 3; ++k) {
      Activity a = add(1000 + k, today_6_30 - (k + 2) * 86400 + k * 37, kTypes[k % 3], 60 + k % 7);
      ASSERT_OK((*db)->CreateActivity(a));
    }
    Activity wall = add(kWallId, today_6_30 - 86400 + 1, "running", 600);
    ASSERT_OK((*db)->CreateActivity(wall));
    Activity missing = add(kMissingId, today_6_30 - 86400 + 2, "cycling", 60);
    missing.Duration = 4294967;
    missing.Distance = 4294967295.0;
    missing.MaxHeartRate = missing.AvgHeartRate = 255;
    missing.AvgPower = 65535;
    missing.Calories = 65535;
    missing.ElevationGain = 65535;
    ASSERT_OK((*db)->CreateActivity(missing));
    Activity xss = add(kXssId, today_6_30 - 86400 + 3, kXssType, 60);
    ASSERT_OK((*db)->CreateActivity(xss));
    ASSERT_OK((*db)->Close());
  }

  // The fake Garmin service lists two activities the store lacks, for "Sync now".
  auto fake = fakes::FakeGarmin::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{5001, "Run", "2025-06-01 07:30:00", "running"},
                                        {5002, "Ride", "2025-06-02 17:05:00", "cycling"},
                                        {5003, "Swim", "2025-06-03 06:00:00", "lap_swimming"}});
  account.exports[5001] = ActivityFile(30);
  account.exports[5002] = ActivityFile(30);
  // 5003 has no export (404): the sync's one failure, which the page lists.
  (*fake)->InstallStandardAccount(account);

  auto service = ServiceProcess::Start(
      TREVOLO_BINARY, dir.path(),
      testing::UserEnvironment(
          dir.path(), {"DATA_DIR=" + data.string(), "GARMIN_BASE_URL=" + (*fake)->BaseUrl(),
                       "SSL_CERT_FILE=" + (*fake)->CaFile(), "GARMIN_EMAIL=" + account.email,
                       "GARMIN_PASSWORD=" + account.password}));
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(20s)) << service->Stderr();

  nlohmann::json want = {
      {"url", "http://127.0.0.1:" + std::to_string(service->port()) + "/dashboard"},
      {"total", kStored},
      {"after_sync_total", kStored + 2},
      {"failed_id", 5003},
      {"types", {"running", "cycling", "lap_swimming", kXssType}},
      {"xss_id", kXssId},
      {"xss_type", kXssType},
      {"missing_id", kMissingId},
      {"wall_id", kWallId},
      {"wall_text", Text(Timestamp{today_6_30 - 86400 + 1, 0, 0})},
      {"wall_laps", 5},  // 600 s in laps of 120 s
      {"synced_named_id", 5001},
      {"synced_name", "Run"},
  };
  const auto expected = dir.path() / "expected.json";
  testing::WriteFile(expected, want.dump());

  std::string output;
  const int status = RunCommand(
      std::string(TREVOLO_PYTHON) + " " + TREVOLO_BROWSER_CHECK + " " + expected.string(), &output);
  EXPECT_EQ(status, 0) << output << "\nservice stderr:\n" << service->Stderr();
  EXPECT_TRUE(service->Stop(15s).has_value());
}

}  // namespace
}  // namespace trevolo
