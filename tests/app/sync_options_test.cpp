// The opt-in sync settings at start-up: SYNC_HISTORY, SYNC_BACKOFF and the back-fill's
// progress file.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/app.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using testing::CaptureSink;
using ::testing::ElementsAre;
using testing::EnvGuard;
using ::testing::HasSubstr;
using testing::TempDir;

// Gives each test a known environment, a temporary directory and sinks for the log and both output
// streams. The data directory is only named here, not created, so its absence after init shows
// that the store was not opened. Tests that put files into it must create it first.
class SyncOptionsTest : public ::testing::Test {
 protected:
  SyncOptionsTest() : logger_(log_, std::make_shared<testing::ManualClock>()) {
    for (const char* name : {"GARMIN_EMAIL", "GARMIN_PASSWORD", "DB_PATH", "GARMIN_BASE_URL",
                             "SYNC_HISTORY", "SYNC_BACKOFF", "GARMIN_SESSION_FILE", "ACCESS_LOG"}) {
      env_.Unset(name);
    }
    env_.Set("DATA_DIR", data_dir().string());
    env_.Set("ROUTER_MODE", "release");
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  AppOptions Options() {
    AppOptions options;
    // Port 0 lets the system pick a free port; the actual one comes from WaitUntilListening.
    options.address = "127.0.0.1:0";
    options.logger = &logger_;
    options.out = &out_;
    options.err = &err_;
    return options;
  }

  // The log lines without their date and time.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : log_.Writes()) {
      // Drops the 20 characters of date, time and space in front and the line end. "2025-06-01
      // 07:30:00 Shutdown complete" with its newline has 38 characters, so 38 - 21 = 17 are kept.
      // A line shorter than 20 characters would make substr throw.
      messages.push_back(line.substr(20, line.size() - 21));
    }
    return messages;
  }

  // Runs the app from start to stop around one request, so init must have succeeded before. A
  // failed port is reported with EXPECT and the call goes on with port 0, so that stop is still
  // reached; without an answer the result is an empty string.
  std::string Status(App& app) {
    app.start();
    Result<uint16_t> port = app.server->WaitUntilListening();
    EXPECT_OK(port);
    auto answer = testing::HttpCall(port.ok() ? *port : 0, "GET", "/sync/status");
    app.stop();
    return answer ? answer->body : "";
  }

  TempDir dir_;
  EnvGuard env_;
  // The order matters: logger_ is constructed from log_, so log_ has to be declared before it.
  CaptureSink log_, out_, err_;
  Logger logger_;
};

TEST_F(SyncOptionsTest, AnyOtherValueFailsStartUpBeforeTheStoreIsTouched) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  // Values are matched exactly: another case or a leading space is enough to be refused.
  const Case cases[] = {
      {"SYNC_HISTORY", "ALL", R"(invalid SYNC_HISTORY value "ALL" (want: all))"},
      {"SYNC_HISTORY", "yes", R"(invalid SYNC_HISTORY value "yes" (want: all))"},
      {"SYNC_HISTORY", " all", R"(invalid SYNC_HISTORY value " all" (want: all))"},
      {"SYNC_BACKOFF", "true", R"(invalid SYNC_BACKOFF value "true" (want: on))"},
      {"SYNC_BACKOFF", "On", R"(invalid SYNC_BACKOFF value "On" (want: on))"},
      {"ACCESS_LOG", "on", R"(invalid ACCESS_LOG value "on" (want: off))"},
      {"ACCESS_LOG", "OFF", R"(invalid ACCESS_LOG value "OFF" (want: off))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Scoped to one round, since a bad value left from the previous case could make init fail with
    // the wrong message.
    EnvGuard env;
    env.Set(c.name, c.value);
    App app(NewSignalQueue(), Options());
    EXPECT_THAT(app.init(), testing::IsError(c.error));
    EXPECT_EQ(app.db, nullptr);
    EXPECT_FALSE(std::filesystem::exists(data_dir())) << "the store was opened";
  }
}

// ACCESS_LOG=off for a monitoring that scrapes often: no access line; unset keeps the line for
// every request.
TEST_F(SyncOptionsTest, AccessLogOffWritesNoAccessLines) {
  for (const char* value : {"", "off"}) {
    SCOPED_TRACE(std::string("ACCESS_LOG=") + value);
    EnvGuard env;
    env.Set("ACCESS_LOG", value);
    // A new sink for each round keeps the lines of the first round out of the second count.
    CaptureSink out;
    AppOptions options = Options();
    options.out = &out;
    App app(NewSignalQueue(), options);
    ASSERT_OK(app.init());
    app.start();
    Result<uint16_t> port = app.server->WaitUntilListening();
    ASSERT_OK(port);
    for (const char* path : {"/health", "/metrics", "/no/such"}) {
      ASSERT_TRUE(testing::HttpCall(*port, "GET", path)) << path;
    }
    app.stop();
    size_t access_lines = 0;
    // The comparison adds 1 or 0. With logging on, the three requests give three lines, the
    // unknown path included.
    for (const std::string& line : out.Writes()) access_lines += line.starts_with("[HTTP] ");
    EXPECT_EQ(access_lines, std::string(value).empty() ? 3u : 0u) << out.Text();
  }
}

TEST_F(SyncOptionsTest, WithoutTheSettingsTheStatusHasNoHistoryAndNoFileIsWritten) {
  App app(NewSignalQueue(), Options());
  ASSERT_OK(app.init());
  EXPECT_THAT(Status(app), HasSubstr(R"("history":null,"backoff_until":null,)"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "history-progress.json"));
  // The logged URL shows the default port 8888, although Options made the server bind a port
  // chosen by the system.
  EXPECT_THAT(Messages(), ElementsAre("Server starting on http://localhost:8888",
                                      "Shutting down...", "Shutdown complete"));
}

TEST_F(SyncOptionsTest, HistoryProgressIsReadAtStartUp) {
  env_.Set("SYNC_HISTORY", "all");
  std::filesystem::create_directories(data_dir());
  const std::filesystem::path progress = data_dir() / "history-progress.json";
  testing::WriteFile(progress, R"({"next_start":400,"complete":false,"retry":[]})");
  App app(NewSignalQueue(), Options());
  ASSERT_OK(app.init());
  EXPECT_THAT(Status(app), HasSubstr(R"("history":{"complete":false,"next_start":400},)"));
}

TEST_F(SyncOptionsTest, MalformedHistoryProgressIsReportedAndLeftAlone) {
  env_.Set("SYNC_HISTORY", "all");
  std::filesystem::create_directories(data_dir());
  const std::filesystem::path progress = data_dir() / "history-progress.json";
  testing::WriteFile(progress, "{\"next_start\": 4");
  App app(NewSignalQueue(), Options());
  ASSERT_OK(app.init());
  // Checked before Status, because starting and stopping the app add log lines of their own.
  EXPECT_THAT(Messages(), ElementsAre("Ignoring history progress file " + progress.string() +
                                      ": not valid JSON"));
  // With the file ignored, the back-fill begins at 100, not at the 4 that the broken text seems to
  // hold.
  EXPECT_THAT(Status(app), HasSubstr(R"("history":{"complete":false,"next_start":100},)"));
  EXPECT_EQ(testing::ReadFile(progress), "{\"next_start\": 4");
}

TEST_F(SyncOptionsTest, TemporaryFilesOfAnEarlierRunAreRemovedAtStartWhateverTheirPid) {
  // This process stands for a service that is PID 1 in a container: the files a kill -9 left
  // carry the same pid as the process that starts now.
  const std::string own = std::to_string(::getpid());
  const std::filesystem::path activities = data_dir() / "activities";
  // Lies outside the data directory, so the clean-up has to follow GARMIN_SESSION_FILE to find it.
  const std::filesystem::path sessions = dir_.path() / "private";
  std::filesystem::create_directories(activities);
  std::filesystem::create_directories(sessions);
  env_.Set("GARMIN_SESSION_FILE", (sessions / "session.json").string());
  struct Case {
    std::filesystem::path path;
    bool removed;
  };
  // A temporary name is a dot, the target's name, ".tmp-", a pid and a number. A file goes when
  // its target is one the service writes this way and its pid is this process's own or belongs to
  // no process. The parent's pid stands for another live process, whose file may still be in use.
  const Case cases[] = {
      {activities / (".42.fit.tmp-" + own + "-0"), true},
      {activities / ".43.fit.tmp-2147483646-7", true},  // a pid that no process has
      {data_dir() / (".history-progress.json.tmp-" + own + "-3"), true},
      {sessions / (".session.json.tmp-" + own + "-1"), true},
      {sessions / (".notes.txt.tmp-" + own + "-1"), false},  // not a file of ours
      {data_dir() / ".garmin.db.tmp-1-1", false},
      {activities / "42.fit", false},
      {activities / (".44.fit.tmp-" + std::to_string(::getppid()) + "-0"), false},  // alive
  };
  for (const Case& c : cases) testing::WriteFile(c.path, "partial");

  App app(NewSignalQueue(), Options());
  // The app is not started: init alone has to do the removal.
  ASSERT_OK(app.init());
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
  }
}

}  // namespace
}  // namespace trevolo
