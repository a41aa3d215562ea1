// The built service, started as a user would start it, against the fake Garmin service over
// HTTPS. Each run of the service listens on a port the system picks, which its start-up line
// names, so the tests may run side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/fake_garmin.h"
#include "testing/fit_writer.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using testing::DescribeStatus;
using ::testing::ElementsAre;
using testing::ExitedWith;
using ::testing::HasSubstr;
using testing::HttpCall;
using ::testing::Not;
using testing::ServiceProcess;
using ::testing::StartsWith;
using testing::TempDir;

// The activity id follows this prefix directly. The held handler and the request lookup of the
// long-sync test must build the same path, or the test would wait for a download it never sees.
constexpr char kExportPath[] = "/modern/proxy/download-service/export/fit/activity/";

// A pattern that matches text exactly, except that each "<TIME>" stands for an RFC 3339 UTC
// time with whole seconds.
std::regex ExactWithTimes(const std::string& text) {
  // Escapes every character with a meaning in a regular expression, so that JSON braces, brackets
  // and dots match only themselves: "[" becomes "\[". The replacement's "$&" stands for the
  // matched character. The expression is static, so it is compiled once.
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern = std::regex_replace(text, kSpecial, R"(\$&)");
  // The marker holds no character escaped above, so it is still intact in the pattern. The loop
  // ends because the text put in its place does not contain the marker.
  const std::string marker = "<TIME>";
  for (size_t at; (at = pattern.find(marker)) != std::string::npos;) {
    pattern.replace(at, marker.size(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  }
  // Meant for std::regex_match, which must cover the whole text; a search would also accept a body
  // with something extra around the expected part.
  return std::regex(pattern);
}

// Standard output without the access-log lines.
std::string WithoutAccessLog(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Looking backwards from position 0 can match only at the start of the line, so "[HTTP] "
    // further along does not drop it. getline removes the newline, which is put back; a last line
    // without one gains it.
    if (line.rfind("[HTTP] ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// The start-up line for every local address on port.
std::string StartingOnEveryAddress(uint16_t port) {
  return "Server starting on http://localhost:" + std::to_string(port);
}

// GoogleTest makes a new fixture object for each test, so each has its own empty directory, which
// is also the service's working directory: relative paths such as data/garmin.db land there. The
// service handle is a local of the test body and so goes before dir_ is removed.
class E2eTest : public ::testing::Test {
 protected:
  // The environment of a user's shell, plus the given entries.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    return testing::UserEnvironment(dir_.path(), extra);
  }

  std::unique_ptr<ServiceProcess> Launch(const std::vector<std::string>& env,
                                         const testing::ServiceOptions& options = {}) {
    return ServiceProcess::Start(TREVOLO_BINARY, dir_.path(), env, options);
  }

  // Ends the service with sig and gives its exit status.
  std::optional<int> StopWith(ServiceProcess& service, int sig) {
    // The 15 seconds leave room for the five-second grace that a shutdown gives to a busy request.
    service.Signal(sig);
    return service.Wait(15s);
  }

  TempDir dir_;
};

TEST_F(E2eTest, WithoutEnvFileServesHealthCreatesStoreAndStopsOnSigterm) {
  auto service = Launch(Env());
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();

  auto health = HttpCall(service->port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK");
  EXPECT_THAT(health->head, HasSubstr("Content-Type: text/plain; charset=utf-8"));

  // The store: data/garmin.db with its tables, indexes and the one configuration row.
  const std::string db_path = (dir_.path() / "data" / "garmin.db").string();
  sqlite3* db = nullptr;
  // Read-only mode never creates a file, so a missing database is an error here and not an empty
  // store. The service is still running and has the same file open.
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> objects;
  // SQLite calls the lambda once per row, and the vector reaches it through the void pointer
  // because a lambda with captures cannot become a C callback. Returning anything but 0 would
  // abort the query. The filter leaves out SQLite's internal objects.
  sqlite3_exec(
      db,
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &objects, nullptr);
  std::string config_rows;
  // COUNT gives one row even when nothing matches, so a missing configuration row reads "0", while
  // an empty string means that the query itself failed, for example for want of the table.
  sqlite3_exec(
      db, "SELECT COUNT(*) FROM daemon_config WHERE id = 1",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &config_rows, nullptr);
  sqlite3_close(db);
  // The rows are sorted by name and not by kind: the tables come first only because "activities"
  // and "daemon_config" sort before "idx_". A new table or index must be added at its place in
  // that order.
  EXPECT_THAT(objects,
              ElementsAre("table activities", "table daemon_config",
                          "index idx_activities_activity_id", "index idx_activities_activity_type",
                          "index idx_activities_downloaded", "index idx_activities_start_time"));
  EXPECT_EQ(config_rows, "1");

  std::optional<int> status = StopWith(*service, SIGTERM);
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  // Read after the process has ended, so the log is complete. ElementsAre allows no further line,
  // which makes any unexpected warning a failure.
  EXPECT_THAT(service->LogMessages(),
              ElementsAre("No .env file found, using system environment variables",
                          StartingOnEveryAddress(service->port()), "Shutting down...",
                          "Shutdown complete"));
}

TEST_F(E2eTest, EnvFileInTheWorkingDirectoryIsApplied) {
  // One line covers three rules of the reader: an "export" before the name, a value without
  // quotes, and a comment after it that is not part of the value. The relative path is taken from
  // the working directory.
  testing::WriteFile(dir_.path() / ".env", "export DATA_DIR=from-file  # the store goes here\n");
  auto service = Launch(Env());
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  std::optional<int> status = StopWith(*service, SIGTERM);
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  // The line about a missing .env file must be absent here, since the file was read.
  EXPECT_THAT(service->LogMessages(), ElementsAre(StartingOnEveryAddress(service->port()),
                                                  "Shutting down...", "Shutdown complete"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "from-file" / "garmin.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
}

TEST_F(E2eTest, MalformedEnvFileAppliesNothing) {
  // The valid assignment stands before the bad name on purpose: a reader that applied assignments
  // as it went would already have set DATA_DIR by the time it met the error.
  testing::WriteFile(dir_.path() / ".env", "DATA_DIR=elsewhere\nBAD-NAME=1\n");
  auto service = Launch(Env());
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  std::optional<int> status = StopWith(*service, SIGTERM);
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  // A file that cannot be parsed leads to the same message as a file that is not there.
  EXPECT_THAT(service->LogMessages(),
              Contains("No .env file found, using system environment variables"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "garmin.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
}

// One way for the start to fail. The prefix also decides how many log lines are expected, so a new
// case whose text names its file has to be matched by names_file in the loop.
struct StartupFailure {
  const char* what;
  std::string env_entry;
  std::string message_prefix;  // after "Failed to initialize app:"
};

TEST_F(E2eTest, StoreThatCannotOpenEndsWithStatusOne) {
  const std::filesystem::path plain_file = dir_.path() / "plain";
  testing::WriteFile(plain_file, "just text\n");
  const std::filesystem::path foreign = dir_.path() / "foreign.db";
  // The content must not be empty: SQLite takes an empty file for a new database, whereas 4096
  // bytes without its header are refused. The bytes are kept to show afterwards that the file was
  // left alone.
  const std::string foreign_bytes(4096, 'x');
  testing::WriteFile(foreign, foreign_bytes);

  const StartupFailure cases[] = {
      {"DB_PATH in a missing directory", "DB_PATH=" + (dir_.path() / "missing" / "g.db").string(),
       "database ping failed: "},
      {"DATA_DIR is a regular file", "DATA_DIR=" + plain_file.string(),
       "failed to create data directory: "},
      {"DB_PATH is not a database", "DB_PATH=" + foreign.string(),
       "database ping failed: file is not a database"},
  };
  for (const StartupFailure& c : cases) {
    SCOPED_TRACE(c.what);
    auto service = Launch(Env({c.env_entry}));
    ASSERT_TRUE(service);
    // No signal is sent: the process has to end by itself.
    std::optional<int> status = service->Wait(15s);
    EXPECT_TRUE(ExitedWith(status, 1)) << DescribeStatus(status);
    std::vector<std::string> messages = service->LogMessages();
    // A text that names no file is followed by a line that does.
    const bool names_file = c.message_prefix.starts_with("failed to create data directory");
    // Two lines are the .env notice and the failure; the third is the "database file: " line. For
    // the data directory case the count also shows that this third line is not added.
    ASSERT_EQ(messages.size(), names_file ? 2u : 3u) << service->Stderr();
    EXPECT_EQ(messages[0], "No .env file found, using system environment variables");
    // The prefix follows the colon without a space, as the service prints it.
    EXPECT_THAT(messages[1], StartsWith("Failed to initialize app:" + c.message_prefix));
    if (!names_file) {
      EXPECT_THAT(messages[2], StartsWith("database file: "));
    }
    EXPECT_EQ(service->Stdout(), "");
  }
  EXPECT_EQ(testing::ReadFile(foreign), foreign_bytes) << "a foreign file was changed";
  EXPECT_EQ(testing::ReadFile(plain_file), "just text\n");
}

TEST_F(E2eTest, TakenPortIsLoggedAndTheServiceStaysUp) {
  // Close-on-exec keeps the service from inheriting this socket; otherwise it would itself hold
  // the port that the test wants taken by somebody else.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  int on = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The zeroed sin_port asks the kernel for a free port, which getsockname reads back below, so
  // that tests running side by side do not collide over a fixed number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Binding alone may not be enough: Linux lets two sockets with SO_REUSEADDR share a port as long
  // as neither listens. Listening makes the service's attempt fail for certain.
  ASSERT_EQ(::listen(blocker, 4), 0);
  socklen_t addr_size = sizeof addr;
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &addr_size), 0);
  const uint16_t taken = ntohs(addr.sin_port);

  // On every local address, as by default, on the port the blocker holds.
  auto service = Launch(Env(), {.listen_address = ":" + std::to_string(taken)});
  ASSERT_TRUE(service);
  // AwaitHealthy cannot be used, since this service never answers HTTP; the error line is the sign
  // that it has got past its attempt to listen.
  ASSERT_TRUE(service->AwaitStderr("Server error: ", 10s)) << service->Stderr();
  // Still running without HTTP: the store stays open and only a signal ends it.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(service->Running());
  std::optional<int> status = StopWith(*service, SIGTERM);
  ::close(blocker);
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);

  std::vector<std::string> messages = service->LogMessages();
  ASSERT_EQ(messages.size(), 5u) << service->Stderr();
  // The start-up line comes before the error, so it announces the attempt and does not prove that
  // the port was obtained.
  EXPECT_EQ(messages[1], StartingOnEveryAddress(taken));
  EXPECT_THAT(messages[2],
              AllOf(StartsWith("Server error: "), HasSubstr("address already in use")));
  EXPECT_EQ(messages[3], "Shutting down...");
  EXPECT_EQ(messages[4], "Shutdown complete");
}

TEST_F(E2eTest, TwoQuickSigintsRunTheStopSequenceOnce) {
  auto service = Launch(Env());
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  // The second signal follows without a wait. A standard signal that is already pending is not
  // queued again, so the service may see one or two; the log must be the same either way.
  service->Signal(SIGINT);
  service->Signal(SIGINT);
  std::optional<int> status = service->Wait(15s);
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  EXPECT_THAT(service->LogMessages(),
              ElementsAre("No .env file found, using system environment variables",
                          StartingOnEveryAddress(service->port()), "Shutting down...",
                          "Shutdown complete"));
}

// Tests against the fake Garmin service.
class E2eSyncTest : public E2eTest {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use fake_
  // without checking it.
  void SetUp() override {
    E2eTest::SetUp();
    auto fake = fakes::FakeGarmin::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
  }

  // Points the service at the fake one and at the CA that signed its certificate, without which
  // the HTTPS connection would not verify. The parameter is a copy, so the caller's list is left
  // unchanged.
  std::vector<std::string> FakeEnv(std::vector<std::string> extra = {}) const {
    extra.push_back("GARMIN_BASE_URL=" + fake_->BaseUrl());
    extra.push_back("SSL_CERT_FILE=" + fake_->CaFile());
    return Env(std::move(extra));
  }

  std::unique_ptr<fakes::FakeGarmin> fake_;
};

// The distance and the power are parameters so that the files differ and their values can be found
// again in the API's answers. The five records do not set the duration: the JSON below expects
// 3600 seconds, which comes from the session summary.
std::string ActivityFile(uint32_t distance_cm, uint16_t avg_power) {
  testing::ActivityFileSpec spec;
  spec.record_seconds = 5;
  spec.sessions[0].total_distance = distance_cm;
  spec.sessions[0].avg_power = avg_power;
  return testing::BuildActivityFile(spec);
}

TEST_F(E2eSyncTest, SyncImportsActivitiesAndTheApiShowsThem) {
  fakes::StandardAccount account;
  // The second start time carries a fraction on purpose: "17:05:09.5" is expected back as
  // 17:05:09Z, cut to the whole second.
  account.listing = fakes::ListingJson({
      {1001, "Morning run", "2026-03-01 07:30:00", "running"},
      {1002, "Evening ride", "2026-03-02 17:05:09.5", "road_biking"},
  });
  // Centimetres and watts, returned by the API unconverted: 1000000 is 10 km and 4250050 is
  // 42.5005 km.
  account.exports[1001] = ActivityFile(1000000, 210);
  account.exports[1002] = ActivityFile(4250050, 187);
  fake_->InstallStandardAccount(account);
  // The credentials come from the .env file.
  testing::WriteFile(dir_.path() / ".env",
                     "# account of the fake service\n"
                     "export GARMIN_EMAIL=runner@example.com\n"
                     "GARMIN_PASSWORD=\"correct horse\"  # quoted: it holds a space\n");

  auto service = Launch(FakeEnv());
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();

  auto empty = HttpCall(service->port(), "GET", "/activities");
  ASSERT_TRUE(empty);
  // An empty store gives JSON null and not an empty array; clients have to cope with both forms of
  // list.
  EXPECT_EQ(empty->body, "null");

  auto synced = HttpCall(service->port(), "POST", "/sync");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->status, 200);
  EXPECT_EQ(synced->body, "");
  // The sync runs within the request, so its complete output can be compared once the answer is
  // here. Access-log lines are taken out first because they vary from run to run; the two checks
  // below look only for their fixed parts.
  EXPECT_EQ(WithoutAccessLog(service->Stdout()),
            "Starting full sync...\nFound 2 activities\n"
            "Processing activity 1001...\nSynced activity 1001\n"
            "Processing activity 1002...\nSynced activity 1002\nSync completed\n");
  EXPECT_THAT(service->Stdout(), HasSubstr(" | 200 | "));
  EXPECT_THAT(service->Stdout(), HasSubstr(R"(| POST     "/sync")"));
  EXPECT_EQ(testing::ReadFile(dir_.path() / "data" / "activities" / "1001.fit"),
            account.exports[1001]);
  EXPECT_EQ(testing::ReadFile(dir_.path() / "data" / "activities" / "1002.fit"),
            account.exports[1002]);

  auto stats = HttpCall(service->port(), "GET", "/");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->body, R"({"total":2,"downloaded":2,"missing":0})");
  EXPECT_THAT(stats->head, HasSubstr("Content-Type: application/json; charset=utf-8"));

  // Compared as text, so the order of the keys counts as well as their values. The id is the
  // store's own and follows the order of import, while activity_id is the one from the listing.
  // Only the two times of storing are left open by the marker.
  const std::string run =
      R"({"id":1,"activity_id":1001,"start_time":"2026-03-01T07:30:00Z","activity_type":"running",)"
      R"("duration":3600,"distance":1000000,"max_heart_rate":175,"avg_heart_rate":140,)"
      R"("avg_power":210,"calories":700,"steps":0,"elevation_gain":320,"start_latitude":0,)"
      R"("start_longitude":0,"filename":"data/activities/1001.fit","file_type":"fit",)"
      R"("file_size":0,"downloaded":true,"created_at":"<TIME>","last_sync":"<TIME>"})";
  const std::string ride =
      R"({"id":2,"activity_id":1002,"start_time":"2026-03-02T17:05:09Z",)"
      R"("activity_type":"road_biking","duration":3600,"distance":4250050,"max_heart_rate":175,)"
      R"("avg_heart_rate":140,"avg_power":187,"calories":700,"steps":0,"elevation_gain":320,)"
      R"("start_latitude":0,"start_longitude":0,"filename":"data/activities/1002.fit",)"
      R"("file_type":"fit","file_size":0,"downloaded":true,"created_at":"<TIME>","last_sync":"<TIME>"})";

  auto list = HttpCall(service->port(), "GET", "/activities");
  ASSERT_TRUE(list);
  // The list runs from the newest start time to the oldest, so the ride of 2 March precedes the
  // run of 1 March although it was imported second.
  EXPECT_TRUE(std::regex_match(list->body, ExactWithTimes("[" + ride + "," + run + "]")))
      << list->body;
  // An offset of 1 skips the ride and a limit of 1 leaves just the run, which ties paging to that
  // same order.
  auto page = HttpCall(service->port(), "GET", "/activities?limit=1&offset=1");
  ASSERT_TRUE(page);
  EXPECT_TRUE(std::regex_match(page->body, ExactWithTimes("[" + run + "]"))) << page->body;

  auto one = HttpCall(service->port(), "GET", "/activities/1002");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_TRUE(std::regex_match(one->body, ExactWithTimes(ride))) << one->body;
  auto unknown = HttpCall(service->port(), "GET", "/activities/999");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "");

  std::optional<int> status = StopWith(*service, SIGINT);
  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  EXPECT_THAT(service->LogMessages(), ElementsAre(StartingOnEveryAddress(service->port()),
                                                  "Shutting down...", "Shutdown complete"));
  // The password was read from .env, and it must turn up in neither stream, even after a full
  // login and sync.
  EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("correct horse")));
}

TEST_F(E2eSyncTest, SigintDuringALongSyncWaitsFiveSecondsThenStops) {
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{2001, "Long export", "2026-03-01 07:30:00", "running"}});
  fake_->InstallStandardAccount(account);
  // The export is held until the service has ended: far longer than the 5-second grace.
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on by more than one request, which a
  // plain future would not allow.
  std::shared_future<void> released = release.get_future().share();
  const std::string fit = ActivityFile(1000, 1);
  // Set after the standard account, which has no export for 2001 here. The handler blocks its
  // request until the promise is fulfilled, and it owns copies of all it uses, so it does not
  // depend on the locals of the test.
  fake_->On("GET", std::string(kExportPath) + "2001",
            [released, fit](const fakes::RecordedRequest&) {
              released.wait();
              return fakes::FakeResponse::WithStatus(200, fit);
            });
  // A destructor does the release so that an ASSERT which leaves the body early also frees the
  // handler. Nothing else may fulfil the promise: a second set_value throws, and a throw from this
  // destructor would end the test program.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }  // before the fake service goes, whatever happens
  } release_at_end{release};

  auto service =
      Launch(FakeEnv({"GARMIN_EMAIL=" + account.email, "GARMIN_PASSWORD=" + account.password}));
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  // The POST blocks for as long as the sync does, so it needs a thread of its own. Its result is
  // dropped, because the service ends before the sync can answer.
  std::jthread request([port = service->port()] { (void)HttpCall(port, "POST", "/sync"); });

  // Wait until the sync is inside the download, then ask the service to stop.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls until the fake service has recorded the download. The loop also ends at the deadline, so
  // the assertion after it tells the two outcomes apart.
  while (fake_->Requests("GET", std::string(kExportPath) + "2001").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(fake_->Requests("GET", std::string(kExportPath) + "2001").empty())
      << service->Stdout() << service->Stderr();
  // Taken before the signal is sent, so the measured time cannot miss any part of the shutdown.
  const auto signalled = std::chrono::steady_clock::now();
  service->Signal(SIGINT);
  // Further stop signals while the shutdown waits for the request neither cut it short nor
  // end the process.
  ASSERT_TRUE(service->AwaitStderr("Shutting down...", 5s)) << service->Stderr();
  // Sent only after the log shows that the shutdown has begun, so these three cannot merge with
  // the first signal while that is still pending.
  service->Signal(SIGINT);
  service->Signal(SIGTERM);
  service->Signal(SIGINT);
  std::optional<int> status = service->Wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  // The end of the service closes the connection, which lets the blocked call return although the
  // export is still held.
  request.join();

  EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
  // Half a second below the five-second grace, as slack for timing. A shutdown that dropped the
  // request at once, or was cut short by the later signals, would finish far sooner.
  EXPECT_GE(took, 4500ms) << "the shutdown did not wait for the busy request";
  std::vector<std::string> messages = service->LogMessages();
  // Has to be fatal: with fewer than three messages, end() - 3 below would point before the start
  // of the vector.
  ASSERT_GE(messages.size(), 3u) << service->Stderr();
  // Only the last three lines are fixed, in contrast to the other tests, which compare the whole
  // log.
  EXPECT_THAT(std::vector<std::string>(messages.end() - 3, messages.end()),
              ElementsAre("Shutting down...", "Server shutdown error: context deadline exceeded",
                          "Shutdown complete"));
  // Four stop signals were sent in all, yet the stop sequence may begin only once.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Shutting down..."), 1);
}

}  // namespace
}  // namespace trevolo
