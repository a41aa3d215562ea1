// The service's two informational arguments, run as a user would: they print and end with
// status 0 before anything is read or created; every other argument is still ignored.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"
#include "util/version.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ServiceProcess;
using ::testing::StartsWith;
using testing::TempDir;

std::set<std::string> Entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(std::filesystem::relative(entry.path(), dir).string());
  }
  return names;
}

TEST(CommandLineTest, HelpAndVersionPrintAndTouchNothing) {
  const std::string version = VersionLine("trevolo");
  struct Case {
    std::vector<std::string> args;
    bool help;  // else the version line
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"--version"}, false},
      {{"--version", "--help"}, false},  // the first of the two wins
      {{"serve", "--help"}, true},       // an ignored argument before it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    TempDir logs;
    // A .env that would make the service create a folder, were it read.
    testing::WriteFile(dir.path() / ".env", "DATA_DIR=./made-by-trevolo\n");
    const std::set<std::string> before = Entries(dir.path());
    auto program = ServiceProcess::Start(
        TREVOLO_BINARY, dir.path(), testing::UserEnvironment(dir.path()),
        {.args = c.args, .stdout_file = logs.path() / "out", .stderr_file = logs.path() / "err"});
    ASSERT_TRUE(program);
    const std::optional<int> status = program->Wait(10s);
    ASSERT_TRUE(testing::ExitedWith(status, 0)) << testing::DescribeStatus(status) << "\n"
                                                << program->Stderr();
    if (c.help) {
      EXPECT_THAT(program->Stdout(), StartsWith("usage: trevolo [--help | --version]\n"));
      for (const char* name : {"GARMIN_EMAIL", "GARMIN_PASSWORD", "DATA_DIR", "DB_PATH",
                               "GARMIN_BASE_URL", "LISTEN_ADDRESS", "ACCESS_LOG", "SYNC_HISTORY",
                               "GARMIN_SESSION_FILE", "SYNC_BACKOFF", "IMPORT_DIR"}) {
        EXPECT_THAT(program->Stdout(), HasSubstr(name));
      }
    } else {
      EXPECT_EQ(program->Stdout(), version);
    }
    EXPECT_EQ(program->Stderr(), "");  // not even the .env line
    EXPECT_EQ(Entries(dir.path()), before);
  }
}

// Any other argument is ignored: the service starts as without it.
TEST(CommandLineTest, OtherArgumentsAreIgnored) {
  TempDir dir;
  auto service =
      ServiceProcess::Start(TREVOLO_BINARY, dir.path(), testing::UserEnvironment(dir.path()),
                            {.args = {"-h", "--verbose", "version"}});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  const std::optional<int> status = service->Stop(15s);
  EXPECT_TRUE(testing::ExitedWith(status, 0)) << testing::DescribeStatus(status);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "garmin.db"));
}

}  // namespace
}  // namespace trevolo
