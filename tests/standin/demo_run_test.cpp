// The stand-in and the built service run together as `make demo` runs them: trevolo-standin
// as its own process on a free port, build/trevolo in a temporary working directory pointed at
// it. The service listens on a port the system picks, so these tests may run beside others.
//
// A sync paces itself for real (2 s after the listing and after each download), so the runs
// are kept to a few activities.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "fit/decoder.h"
#include "garmin/client.h"
#include "garmin/http_transport.h"
#include "tests/support/files.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"
#include "tools/standin/demo_activities.h"
#include "tools/standin/standin_service.h"

namespace trevolo::standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using trevolo::testing::ReadFile;
using trevolo::testing::ServiceProcess;
using trevolo::testing::TempDir;

constexpr char kNewestDate[] = "2026-03-10";

// Polls until `done` holds or the time is up.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds timeout) {
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout,
  // and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The stand-in and the service, started as the demo starts them.
class StandinDemoRunTest : public ::testing::Test {
 protected:
  void StartBoth(std::vector<std::string> standin_args) {
    const fs::path ca = dir_.path() / "ca.pem";
    testing::ServiceOptions standin_options;
    standin_options.args = {"--port", "0", "--ca-file", ca.string(), "--newest-date", kNewestDate};
    // The caller's arguments follow the defaults. A test that passes --newest-date itself
    // therefore puts the flag on the command line twice, its own value last.
    standin_options.args.insert(standin_options.args.end(), standin_args.begin(),
                                standin_args.end());
    standin_options.stdout_file = dir_.path() / "standin.out";
    standin_options.stderr_file = dir_.path() / "standin.err";
    standin_options.listen_address = "";  // not the service: --port 0 gives it a port
    std::vector<std::string> env;
    // Added only when set: getenv returns null for a missing variable, and appending null to a
    // string is undefined.
    if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
    standin_ = ServiceProcess::Start(STANDIN_BINARY, dir_.path(), env, standin_options);
    ASSERT_TRUE(standin_);
    ASSERT_TRUE(WaitFor(
        [&] {
          return standin_->Stdout().find("\nServing") != std::string::npos || !standin_->Running();
        },
        20s));
    const std::string banner = standin_->Stdout();
    ASSERT_THAT(banner, HasSubstr("\nServing")) << standin_->Stderr();
    const size_t at = banner.find("GARMIN_BASE_URL=");
    ASSERT_NE(at, std::string::npos);
    // The name with its equals sign is 16 characters long, and the value ends before the newline.
    // With the name found at 40 and the newline at 79, the value starts at 56 and has 79 - 40 - 16
    // = 23 characters.
    base_url_ = banner.substr(at + 16, banner.find('\n', at) - at - 16);
    ca_file_ = ca.string();

    // The service gets a working directory of its own because it writes to the relative path
    // data/. DataDir repeats this directory name, so the two must change together.
    const fs::path work = dir_.path() / "service";
    fs::create_directories(work);
    testing::ServiceOptions service_options;
    service_options.stdout_file = dir_.path() / "service.out";
    service_options.stderr_file = dir_.path() / "service.err";
    service_ = ServiceProcess::Start(TREVOLO_BINARY, work,
                                     {"GARMIN_BASE_URL=" + base_url_, "SSL_CERT_FILE=" + ca_file_,
                                      std::string("GARMIN_EMAIL=") + kDemoEmail,
                                      std::string("GARMIN_PASSWORD=") + kDemoPassword},
                                     service_options);
    ASSERT_TRUE(service_);
    // Healthy only when the answer came from this service, not from another program that took
    // the port in the meantime.
    ASSERT_TRUE(service_->AwaitHealthy(20s)) << service_->Stdout() << service_->Stderr();
  }

  // Both stop on SIGTERM with status 0.
  void StopBoth() {
    auto service_status = service_->Stop(10s);
    ASSERT_TRUE(service_status.has_value()) << "trevolo did not stop";
    EXPECT_TRUE(WIFEXITED(*service_status) && WEXITSTATUS(*service_status) == 0) << *service_status;
    auto standin_status = standin_->Stop(10s);
    ASSERT_TRUE(standin_status.has_value()) << "the stand-in did not stop";
    EXPECT_TRUE(WIFEXITED(*standin_status) && WEXITSTATUS(*standin_status) == 0) << *standin_status;
    // Read after Stop, since the line is printed only during shutdown.
    EXPECT_THAT(standin_->Stdout(), HasSubstr("trevolo-standin: stopped (SIGTERM)\n"));
  }

  fs::path DataDir() const { return dir_.path() / "service" / "data"; }

  // The service's answer to method and path, asked on the loopback address.
  Result<HttpResponse> Api(const std::string& method, const std::string& path) const {
    TransportSettings settings;
    // POST /sync answers when the sync is over, pauses included: with 3 activities these alone
    // take 2 + 3 * 2 = 8 s. A short timeout would cut it off.
    settings.timeout = 60s;
    HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(service_->port()) + path;
    if (method == "POST") request.body = "";
    return HttpTransport(settings).Do(request);
  }

  // Members are destroyed in reverse order, so both process objects go before the directory their
  // processes work in.
  TempDir dir_;
  std::unique_ptr<ServiceProcess> standin_;
  std::unique_ptr<ServiceProcess> service_;
  std::string base_url_;
  std::string ca_file_;
};

TEST_F(StandinDemoRunTest, EveryServedActivityArrivesWithTheFiguresOfItsFile) {
  ASSERT_NO_FATAL_FAILURE(StartBoth({"--activities", "3"}));

  auto synced = Api("POST", "/sync");
  ASSERT_OK(synced);
  EXPECT_EQ(synced->status, 200) << service_->Stdout();

  // What the stand-in serves, fetched as the service fetches it.
  ClientConfig config;
  config.base_url = base_url_;
  config.email = kDemoEmail;
  config.password = kDemoPassword;
  // The test's own client need not pace itself, so it adds no waiting to that of the sync.
  config.pause = std::chrono::nanoseconds{0};
  config.ca_file = ca_file_;
  auto remote = NewClient(config);
  auto listed = remote->GetActivities(0, 100);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 3u);

  auto list = Api("GET", "/activities");
  ASSERT_OK(list);
  ASSERT_EQ(list->status, 200);
  const auto rows = nlohmann::json::parse(list->body);
  ASSERT_TRUE(rows.is_array()) << list->body;
  // Both sizes are asserted because the loop below pairs the listing and the rows by index.
  ASSERT_EQ(rows.size(), 3u);

  std::vector<std::string> types;
  for (size_t i = 0; i < listed->size(); ++i) {
    const GarminActivity& a = (*listed)[i];
    SCOPED_TRACE(a.ActivityID);
    auto exported = remote->DownloadActivity(a.ActivityID, "fit");
    ASSERT_OK(exported);
    auto file = fit::Decode({reinterpret_cast<const uint8_t*>(exported->data()), exported->size()});
    ASSERT_OK(file);
    ASSERT_FALSE(file->sessions.empty());
    const fit::SessionMessage& s = file->sessions[0];

    // Newest first, in the listing's order.
    const nlohmann::json& row = rows[i];
    SCOPED_TRACE(row.dump());
    std::string start = a.StartTimeLocal;
    // Position 10 is the space between date and time: "2026-03-10 07:30:00" becomes
    // "2026-03-10T07:30:00", and the Z is appended in the comparison. The service thus shows the
    // local reading labelled as UTC, not a converted time.
    start[10] = 'T';
    const std::string type = (*a.ActivityType)["typeKey"].get<std::string>();
    types.push_back(type);
    EXPECT_EQ(row["activity_id"], a.ActivityID);
    EXPECT_EQ(row["start_time"], start + "Z");
    EXPECT_EQ(row["activity_type"], type);
    // The session counts timer time in milliseconds and the row counts seconds: 1800000 becomes
    // 1800. The distance below is compared as decoded, without scaling.
    EXPECT_EQ(row["duration"], s.total_timer_time / 1000);
    EXPECT_EQ(row["distance"], s.total_distance);
    EXPECT_EQ(row["max_heart_rate"], s.max_heart_rate);
    EXPECT_EQ(row["avg_heart_rate"], s.avg_heart_rate);
    EXPECT_EQ(row["avg_power"], s.avg_power);
    EXPECT_EQ(row["calories"], s.total_calories);
    EXPECT_EQ(row["elevation_gain"], s.total_ascent);
    EXPECT_EQ(row["steps"], 0);
    const std::string filename = "data/activities/" + std::to_string(a.ActivityID) + ".fit";
    EXPECT_EQ(row["filename"], filename);
    EXPECT_EQ(row["file_type"], "fit");
    EXPECT_EQ(row["downloaded"], true);
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message instead of two
    // binary files.
    EXPECT_TRUE(ReadFile(dir_.path() / "service" / filename) == *exported)
        << "file bytes differ from the export";

    auto one = Api("GET", "/activities/" + std::to_string(a.ActivityID));
    ASSERT_OK(one);
    EXPECT_EQ(one->status, 200);
    // Parsed JSON is compared, so the order of the keys does not matter here, unlike in the check
    // of the stats body below, which is made on the text.
    EXPECT_EQ(nlohmann::json::parse(one->body), row);
  }
  EXPECT_THAT(types, ::testing::ElementsAre("running", "cycling", "lap_swimming"));

  auto stats = Api("GET", "/");
  ASSERT_OK(stats);
  EXPECT_EQ(stats->body, R"({"total":3,"downloaded":3,"missing":0})");
  const std::string out = service_->Stdout();
  EXPECT_THAT(out, HasSubstr("Found 3 activities\n"));
  for (const GarminActivity& a : *listed) {
    EXPECT_THAT(out, HasSubstr("Synced activity " + std::to_string(a.ActivityID) + "\n"));
  }
  StopBoth();
}

TEST_F(StandinDemoRunTest, FaultsOfTheStandinShowInTheSync) {
  DemoPlan plan;
  plan.count = 1;
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(kNewestDate, "%d-%u-%u", &y, &m, &d);
  plan.newest_day = std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d};
  const int64_t only_id = MakeDemoActivities(plan)[0].id;

  struct Case {
    const char* name;
    std::vector<std::string> args;
    long sync_status;
    std::string service_prints;  // on standard output, in this order
    std::string standin_logs;
    int stored;
  };
  // A refused sign-in or a failed listing makes the whole sync answer 500, while a failure of one
  // activity is only printed and the answer stays 200. "Sync completed" is printed in all three
  // cases, so it is no sign of success.
  const Case cases[] = {
      {"sign-in refused",
       {"--fail-signin"},
       500,
       "Starting full sync...\nSync completed\n",
       "POST /signin -> 401\n",
       0},
      {"listing fails",
       {"--fail-listing"},
       500,
       "Starting full sync...\nSync completed\n",
       "/search/activities?start=0&limit=100 -> 500\n",
       0},
      {"broken export",
       {"--activities", "1", "--broken-export", std::to_string(only_id)},
       200,
       "Processing activity " + std::to_string(only_id) +
           "...\nError syncing activity: parsing failed: failed to decode FIT file: error decoding "
           "header: invalid format: illegal header size\nSync completed\n",
       "/export/fit/activity/" + std::to_string(only_id) + " -> 200\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartBoth(c.args));
    auto synced = Api("POST", "/sync");
    ASSERT_OK(synced);
    EXPECT_EQ(synced->status, c.sync_status);
    EXPECT_THAT(service_->Stdout(), HasSubstr(c.service_prints));
    // Without a listing there is no count to print. The broken export does get a listing, so it is
    // left out of this check.
    if (c.sync_status != 200) {
      EXPECT_THAT(service_->Stdout(), Not(HasSubstr("Found")));
    }
    EXPECT_THAT(standin_->Stdout(), HasSubstr(c.standin_logs));
    auto stats = Api("GET", "/");
    ASSERT_OK(stats);
    // With stored at 0 the three counts are 0: an activity whose export fails leaves no row, so it
    // does not show up as missing either.
    EXPECT_EQ(stats->body, "{\"total\":" + std::to_string(c.stored) +
                               ",\"downloaded\":" + std::to_string(c.stored) + ",\"missing\":0}");
    if (c.sync_status == 200) {
      // The broken export, an HTML page, is not kept under the activity's file name.
      EXPECT_FALSE(fs::exists(DataDir() / "activities" / (std::to_string(only_id) + ".fit")));
    }
    StopBoth();
    // All cases share the fixture's one directory, so rows of one case would be counted in the
    // next. Removal waits until the service has stopped using the data.
    fs::remove_all(DataDir());
  }
}

}  // namespace
}  // namespace trevolo::standin

namespace trevolo::standin {

// Defined in readme_samples_test.cpp. It must be declared outside the unnamed namespace to link,
// which is why that namespace is closed above and opened again below.
void CompareReadmeSamples(const std::string& readme_path, const std::string& newest_id,
                          uint16_t port);

namespace {

// The demo as it is: 4 activities, the newest yesterday, one sync; then the README's samples.
TEST_F(StandinDemoRunTest, TheReadmeSamplesAreTheDemosAnswers) {
  const std::chrono::year_month_day day = Yesterday();
  char newest[16];
  // Zero padding gives the same form as kNewestDate: year 2026, month 3, day 9 becomes
  // "2026-03-09", 10 characters and the terminator.
  std::snprintf(newest, sizeof newest, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  ASSERT_NO_FATAL_FAILURE(StartBoth({"--activities", "4", "--newest-date", newest}));
  auto synced = Api("POST", "/sync");
  ASSERT_OK(synced);
  ASSERT_EQ(synced->status, 200) << service_->Stdout();
  auto newest_page = Api("GET", "/activities?limit=1");
  ASSERT_OK(newest_page);
  const nlohmann::json page = nlohmann::json::parse(newest_page->body);
  // The demo's ids change with the date, so the id written in the README's URLs is replaced by
  // this one. On an empty page at(0) throws and the test fails.
  const std::string newest_id = std::to_string(page.at(0).at("activity_id").get<int64_t>());
  // Not wrapped in ASSERT_NO_FATAL_FAILURE: a fatal failure inside is recorded, and StopBoth still
  // runs.
  CompareReadmeSamples(std::string(TREVOLO_SOURCE_DIR) + "/README.md", newest_id, service_->port());
  StopBoth();
}

}  // namespace
}  // namespace trevolo::standin
