/*
 * Runs the whole application against a temporary data folder, captured output and real loopback
 * sockets. A typical test sets environment variables, constructs the app, then calls init, start
 * and stop in that order, and waits for the server to listen before using its port. The log lines
 * are compared in order, which also checks the order of the shutdown. The hourly run is driven by
 * a stepped clock and a fake remote service, so no test waits for a real hour. The last test calls
 * the scheduled run directly, with a source that always fails.
 */
#include "app/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "testing/fake_garmin.h"
#include "testing/fit_writer.h"
#include "tests/app/test_clock.h"
#include "tests/support/environment.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::CaptureSink;
using testing::EnvGuard;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

// The log lines written so far, without their date and time prefix.
std::vector<std::string> Messages(const CaptureSink& sink) {
  std::vector<std::string> messages;
  // Besides the prefix, the final newline is dropped, hence 21. "2026/06/01 10:00:00 Shutdown
  // complete" plus newline has 38 characters, so 17 are kept from position 20. A line of 20
  // characters or fewer is kept whole.
  for (const std::string& line : sink.Writes()) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    messages.push_back(line.size() > 20 ? line.substr(20, line.size() - 21) : line);
  }
  return messages;
}

// Gives each test its own data folder, environment and sinks. The logger writes to log_, so log_
// has to be declared before it. An app receives pointers to these members and must not outlive the
// fixture; the tests keep it as a local variable.
class AppTest : public ::testing::Test {
 protected:
  AppTest() : logger_(log_, std::make_shared<testing::ManualClock>()) {
    // Settings from the shell that runs the tests would otherwise change which account, store or
    // address the app uses.
    for (const char* name :
         {"GARMIN_EMAIL", "GARMIN_PASSWORD", "DB_PATH", "GARMIN_BASE_URL", "LISTEN_ADDRESS"}) {
      env_.Unset(name);
    }
    env_.Set("DATA_DIR", (dir_.path() / "data").string());
    env_.Set("ROUTER_MODE", "release");
  }

  // An empty address leaves the choice to LISTEN_ADDRESS; a given one takes precedence over it.
  AppOptions Options(std::string address) {
    AppOptions options;
    options.address = std::move(address);
    options.logger = &logger_;
    options.out = &out_;
    options.err = &err_;
    return options;
  }

  TempDir dir_;
  EnvGuard env_;
  CaptureSink log_, out_, err_;
  Logger logger_;
};

TEST_F(AppTest, StoreThatCannotOpenFailsInitAndBuildsNothingElse) {
  // The parent folder "missing" is never created, so the database file cannot be opened there.
  env_.Set("DB_PATH", (dir_.path() / "missing" / "garmin.db").string());
  App app(NewSignalQueue(), Options("127.0.0.1:0"));
  Status ready = app.init();
  ASSERT_FALSE(ready.ok());
  EXPECT_THAT(ready.error().message(), StartsWith("database ping failed: "));
  // The store comes first in init, so its failure must leave the later parts unset.
  EXPECT_EQ(app.db, nullptr);
  EXPECT_EQ(app.garmin, nullptr);
  EXPECT_EQ(app.syncService, nullptr);
  EXPECT_EQ(app.cron, nullptr);
  EXPECT_EQ(app.server, nullptr);
}

TEST_F(AppTest, ServesHealthAndApiThenStopsInOrder) {
  App app(NewSignalQueue(), Options("127.0.0.1:0"));
  ASSERT_OK(app.init());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "garmin.db"));
  app.start();
  // start returns before the socket is necessarily bound; this call waits for the outcome and
  // gives the port the system picked for 0.
  Result<uint16_t> port = app.server->WaitUntilListening();
  ASSERT_OK(port);

  auto health = testing::HttpCall(*port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "OK");
  auto index = testing::HttpCall(*port, "GET", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, R"({"total":0,"downloaded":0,"missing":0})");

  app.stop();
  // An address given by the caller moves the socket but not the start-up line, which therefore
  // names 8888 here.
  EXPECT_THAT(Messages(log_), ::testing::ElementsAre("Server starting on http://localhost:8888",
                                                     "Shutting down...", "Shutdown complete"));
  // Both the socket and the store must be closed once stop has returned: the call gets no
  // response, and the query returns an error.
  EXPECT_FALSE(testing::HttpCall(*port, "GET", "/health")) << "still listening after stop";
  EXPECT_THAT(app.db->GetStats(), testing::IsError(::testing::_)) << "store still open";
}

TEST_F(AppTest, PortInUseIsLoggedAndShutdownFindsNothingToClose) {
  // Occupies a port for the length of the test. The zeroed sin_port makes the system pick one, and
  // getsockname reads back which, so no fixed number can clash with other programs.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  App app(NewSignalQueue(), Options("127.0.0.1:" + std::to_string(port)));
  ASSERT_OK(app.init());
  app.start();
  EXPECT_FALSE(app.server->WaitUntilListening().ok());
  // The serving thread logs the failure right after it; wait for the line.
  for (int i = 0; i < 1000 && log_.Text().find("Server error: ") == std::string::npos; ++i) {
    // At most 1000 waits of 5 ms, about five seconds. If the line never comes, the message count
    // below fails the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  app.stop();
  ::close(blocker);

  std::vector<std::string> messages = Messages(log_);
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "Server starting on http://localhost:8888");
  EXPECT_THAT(messages[1], StartsWith("Server error: "));
  EXPECT_THAT(messages[1], HasSubstr("address already in use"));
  EXPECT_EQ(messages[2], "Shutting down...");
  EXPECT_EQ(messages[3], "Shutdown complete");
}

// A port that nothing on the loopback address listens on right now.
int FreeLoopbackPort() {
  // Binds to port 0 to have the system pick a number, reads it back and closes the socket so that
  // the app can bind the same port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(AppTest, ListenAddressSettingPicksTheSocketAndTheStartupLine) {
  const std::string port = std::to_string(FreeLoopbackPort());
  env_.Set("LISTEN_ADDRESS", "127.0.0.1:" + port);
  // With no address from the caller, the setting decides both the socket and the start-up line,
  // unlike in the tests that pass an address.
  App app(NewSignalQueue(), Options(""));
  ASSERT_OK(app.init());
  app.start();
  Result<uint16_t> bound = app.server->WaitUntilListening();
  ASSERT_OK(bound);
  EXPECT_EQ(std::to_string(*bound), port);
  auto health = testing::HttpCall(*bound, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK");
  app.stop();
  EXPECT_THAT(Messages(log_), ::testing::ElementsAre("Server starting on http://127.0.0.1:" + port,
                                                     "Shutting down...", "Shutdown complete"));
}

// Port 0: the system picks a free port, and the start-up line names it once it is known.
TEST_F(AppTest, PortZeroNamesThePickedPortInTheStartupLine) {
  struct Case {
    const char* setting;
    const char* origin;
  };
  // The second case has no host part, for which the line shows localhost.
  for (const Case& c :
       {Case{"127.0.0.1:0", "http://127.0.0.1:"}, Case{":0", "http://localhost:"}}) {
    SCOPED_TRACE(c.setting);
    // Both rounds write to the same log, so the lines already there are skipped: 0 in the first
    // round, 3 in the second.
    const size_t before = Messages(log_).size();
    env_.Set("LISTEN_ADDRESS", c.setting);
    App app(NewSignalQueue(), Options(""));
    ASSERT_OK(app.init());
    app.start();
    Result<uint16_t> bound = app.server->WaitUntilListening();
    ASSERT_OK(bound);
    EXPECT_NE(*bound, 0);
    auto health = testing::HttpCall(*bound, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "OK");
    app.stop();
    const std::vector<std::string> messages = Messages(log_);
    EXPECT_THAT(
        std::vector<std::string>(messages.begin() + static_cast<ptrdiff_t>(before), messages.end()),
        ::testing::ElementsAre(
            "Server starting on " + std::string(c.origin) + std::to_string(*bound),
            "Shutting down...", "Shutdown complete"));
  }
}

TEST_F(AppTest, AddressGivenByTheCallerWinsOverTheSetting) {
  // Port 1 is only a marker here: had the setting won, the bound port would be 1 or binding would
  // have failed.
  env_.Set("LISTEN_ADDRESS", "127.0.0.1:1");
  App app(NewSignalQueue(), Options("127.0.0.1:0"));
  ASSERT_OK(app.init());
  app.start();
  Result<uint16_t> bound = app.server->WaitUntilListening();
  ASSERT_OK(bound);
  EXPECT_NE(*bound, 1);
  app.stop();
  EXPECT_THAT(Messages(log_), ::testing::Contains("Server starting on http://localhost:8888"));
}

TEST_F(AppTest, MalformedListenAddressFailsInitBeforeAnythingIsOpened) {
  // The setting is checked even when the caller's address would make it irrelevant, so both rounds
  // expect the same error.
  for (const char* given : {"", "127.0.0.1:0"}) {
    SCOPED_TRACE(given);
    env_.Set("LISTEN_ADDRESS", "::1:8888");
    App app(NewSignalQueue(), Options(given));
    Status ready = app.init();
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ(ready.error().message(), "invalid LISTEN_ADDRESS value \"::1:8888\"");
    EXPECT_EQ(app.db, nullptr);
    EXPECT_EQ(app.server, nullptr);
    // The folder is normally created on the way to opening the store, so its absence shows that
    // the check ran before that.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data")) << "the data folder was created";
  }
}

// Waits until the sink's text holds needle; false after ten seconds.
bool AwaitText(const CaptureSink& sink, std::string_view needle) {
  // 2000 polls of 5 ms make the ten seconds. The text is searched as a whole, so needle may span
  // several lines.
  for (int i = 0; i < 2000; ++i) {
    if (sink.Text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(AppTest, HourlyRunSyncsAtTheFullHourAndStopDoesNotWaitForIt) {
  // Pins the local zone to UTC, so that a full hour of local time matches the UTC instants used
  // below.
  testing::ScopedTimeZone tz("UTC0");
  auto fake = fakes::FakeGarmin::Start();
  ASSERT_OK(fake);
  fakes::StandardAccount account;
  account.listing = fakes::ListingJson({{501, "Run", "2026-06-01 06:00:00", "running"}});
  (*fake)->InstallStandardAccount(account);
  // The export is held until the test lets it go, so the run is under way during stop.
  std::promise<void> release;
  // Shared, because the handler is copied and may be called more than once; every copy waits on
  // the same promise. Setting the value once releases them all.
  std::shared_future<void> released = release.get_future().share();
  const std::string fit = testing::BuildActivityFile(testing::ActivityFileSpec{});
  (*fake)->On("GET", "/modern/proxy/download-service/export/fit/activity/501",
              [released, fit](const fakes::RecordedRequest&) {
                released.wait();
                return fakes::FakeResponse::WithStatus(200, fit);
              });
  env_.Set("GARMIN_BASE_URL", (*fake)->BaseUrl());
  env_.Set("SSL_CERT_FILE", (*fake)->CaFile());
  env_.Set("GARMIN_EMAIL", account.email);
  env_.Set("GARMIN_PASSWORD", account.password);

  // Starts 30 seconds before the hour, so the first sleep must end at exactly 10:00:00.
  auto clock = std::make_shared<testing::SteppedClock>(testing::Utc(2026, 6, 1, 9, 59, 30));
  AppOptions options = Options("127.0.0.1:0");
  options.clock = clock;
  App app(NewSignalQueue(), options);
  ASSERT_OK(app.init());
  app.start();
  // Waits until the scheduler has gone to sleep and returns the time it wants to wake. Moving the
  // clock before that would leave the computed due time uncertain.
  auto due = clock->AwaitSleep(1);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, testing::Utc(2026, 6, 1, 10, 0, 0));
  EXPECT_EQ(out_.Text().find("Starting full sync..."), std::string::npos) << "synced at start-up";

  // Reaching the due time wakes the scheduler; no real time has to pass.
  clock->Set(*due);
  ASSERT_TRUE(AwaitText(log_, "Starting scheduled sync..."));
  for (int i = 0;
       i < 2000 &&
       (*fake)->Requests("GET", "/modern/proxy/download-service/export/fit/activity/501").empty();
       ++i) {
    // Once the export request has arrived, the run is known to be blocked inside the download,
    // which is the state stop must cope with.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop runs on a thread of its own so that a stop that did wait for the run would show as a
  // timeout here instead of hanging the test.
  auto stopped = std::async(std::launch::async, [&] { app.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "stop waited for the scheduled run";
  EXPECT_THAT(Messages(log_), ::testing::Contains("Shutdown complete"));
  // The run had not finished when stop returned, so stop cannot have waited for it.
  EXPECT_EQ(out_.Text().find("Sync completed"), std::string::npos);

  // The run goes on after stop; the store is closed by then, so its insert fails.
  release.set_value();
  stopped.wait();
  // The completion line still appears because one activity's failed insert is reported in the
  // output and does not abort the run. The check on the log below confirms that no failure of the
  // whole run was recorded.
  ASSERT_TRUE(AwaitText(out_, "Sync completed"));
  EXPECT_THAT(out_.Text(),
              HasSubstr("Processing activity 501...\nError syncing activity: database error: "));
  EXPECT_THAT(Messages(log_), Not(::testing::Contains(StartsWith("Sync failed"))));
}

// A remote service that fails or throws on every listing.
class BrokenSource final : public ActivitySource {
 public:
  explicit BrokenSource(bool throws) : throws_(throws) {}
  // Covers the two ways a listing can go wrong: an error returned as a result and an exception.
  // The download is not reached in either case.
  Result<std::vector<GarminActivity>> GetActivities(int64_t, int64_t) override {
    if (throws_) throw std::runtime_error("boom");
    return Error("connection refused", ErrorKind::kTransport);
  }
  Result<std::string> DownloadActivity(int64_t, std::string_view) override {
    return Error("unused");
  }

 private:
  const bool throws_;
};

TEST_F(AppTest, ScheduledSyncLogsItsFailure) {
  // One store serves both rounds. The listing fails before anything could be saved, so the rounds
  // do not affect each other.
  auto store = initDatabase(StoreLocation{"", (dir_.path() / "data").string()});
  ASSERT_OK(store);
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    // A fresh log for each round lets the indexes below start at 0.
    CaptureSink log;
    Logger logger(log, std::make_shared<testing::ManualClock>());
    auto service = NewSyncService(std::make_shared<BrokenSource>(throws), *store,
                                  (dir_.path() / "data").string(), out_,
                                  std::make_shared<testing::ManualClock>());
    RunScheduledSync(*service, logger);
    std::vector<std::string> messages = Messages(log);
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "Starting scheduled sync...");
    // A returned error gains the service's "failed to get activities" prefix, while an exception
    // is logged with its bare text. The exception must not leave RunScheduledSync, or this test
    // would fail at the call above.
    EXPECT_EQ(messages[1], throws ? "Sync failed: boom"
                                  : "Sync failed: failed to get activities: connection refused");
  }
  (void)(*store)->Close();
}

}  // namespace
}  // namespace trevolo
