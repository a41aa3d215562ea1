// What the built service says at start-up about its .env file and its listen address, read
// from its log as a person would read it.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServiceProcess;
using testing::TempDir;

constexpr char kNoEnvFile[] = "No .env file found, using system environment variables";

// The start-up line for every local address on port.
std::string StartingOnEveryAddress(uint16_t port) {
  return "Server starting on http://localhost:" + std::to_string(port);
}

class StartupMessagesTest : public ::testing::Test {
 protected:
  // On every local address and a port the system picks, unless extra or a .env file sets
  // LISTEN_ADDRESS (then listen_address is empty).
  std::unique_ptr<ServiceProcess> Launch(const TempDir& dir, std::vector<std::string> extra,
                                         std::string listen_address = ":0") {
    return ServiceProcess::Start(TREVOLO_BINARY, dir.path(),
                                 testing::UserEnvironment(dir.path(), extra),
                                 {.listen_address = std::move(listen_address)});
  }

  // Once it answers on its port: SIGTERM, and the clean stop with status 0.
  static void AwaitHealthyThenStop(ServiceProcess& service) {
    ASSERT_TRUE(service.AwaitHealthy(10s)) << service.Stderr();
    std::optional<int> status = service.Stop(15s);
    ASSERT_TRUE(testing::ExitedWith(status, 0)) << testing::DescribeStatus(status);
  }
};

// A .env file that is there but unusable is named as such, right after the usual line, with
// the line of the first broken rule and never a value of the file.
TEST_F(StartupMessagesTest, RefusedEnvFileSaysWhy) {
  struct Case {
    const char* what;
    const char* content;                 // nullptr: no file; "/" makes .env a directory
    std::vector<std::string> env_lines;  // the lines before the start-up line
  };
  const Case cases[] = {
      {"no file", nullptr, {kNoEnvFile}},
      {"hyphen in a name",
       "GARMIN_PASSWORD=pa55word\nDATA-DIR=/srv/trevolo\n",
       {kNoEnvFile, ".env refused: line 2: unexpected character '-' in variable name"}},
      {"unclosed quote",
       "# account\nGARMIN_EMAIL=me@example.com\nGARMIN_PASSWORD=\"pa55word\n",
       {kNoEnvFile, ".env refused: line 3: unclosed double quote"}},
      {"byte-order mark",
       "\xEF\xBB\xBFGARMIN_PASSWORD=pa55word\n",
       {kNoEnvFile, ".env refused: line 1: UTF-8 byte-order mark at the start of the file"}},
      {"a directory", "/", {kNoEnvFile, ".env refused: cannot read it: Is a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.content != nullptr && std::string(c.content) == "/") {
      std::filesystem::create_directory(dir.path() / ".env");
    } else if (c.content != nullptr) {
      testing::WriteFile(dir.path() / ".env", c.content);
    }
    auto service = Launch(dir, {});
    ASSERT_TRUE(service);
    ASSERT_NO_FATAL_FAILURE(AwaitHealthyThenStop(*service));
    std::vector<std::string> first_lines = c.env_lines;
    first_lines.push_back(StartingOnEveryAddress(service->port()));
    std::vector<std::string> messages = service->LogMessages();
    ASSERT_GE(messages.size(), first_lines.size()) << service->Stderr();
    messages.resize(first_lines.size());
    EXPECT_THAT(messages, ElementsAreArray(first_lines));
    EXPECT_THAT(service->Stderr() + service->Stdout(), Not(HasSubstr("pa55word")));
    // Nothing of a refused file is used: the store goes to the default place.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "garmin.db"));
  }
}

TEST_F(StartupMessagesTest, ListenAddressNamesTheSocketOrStopsStartUp) {
  {
    SCOPED_TRACE("loopback only, from the .env file");
    TempDir dir;
    // Port 0: the line names the port the system picked, which AwaitHealthy finds the service
    // listening on.
    testing::WriteFile(dir.path() / ".env", "LISTEN_ADDRESS=127.0.0.1:0\n");
    auto service = Launch(dir, {}, /*listen_address=*/"");
    ASSERT_TRUE(service);
    ASSERT_NO_FATAL_FAILURE(AwaitHealthyThenStop(*service));
    EXPECT_THAT(service->LogMessages(),
                ElementsAreArray(std::vector<std::string>{
                    "Server starting on http://127.0.0.1:" + std::to_string(service->port()),
                    "Shutting down...", "Shutdown complete"}));
  }
  for (const char* malformed : {"127.0.0.1", ":80a", ":70000", "::1:8888", "localhost:http"}) {
    SCOPED_TRACE(malformed);
    TempDir dir;
    auto service = Launch(dir, {std::string("LISTEN_ADDRESS=") + malformed}, /*listen_address=*/"");
    ASSERT_TRUE(service);
    std::optional<int> status = service->Wait(15s);
    ASSERT_TRUE(testing::ExitedWith(status, 1)) << testing::DescribeStatus(status) << "\n"
                                                << service->Stderr();
    EXPECT_THAT(service->LogMessages(),
                ElementsAreArray({std::string(kNoEnvFile),
                                  std::string("Failed to initialize app:invalid LISTEN_ADDRESS "
                                              "value \"") +
                                      malformed + "\""}));
    EXPECT_EQ(service->Stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data")) << "created the data folder";
  }
}

// A store that cannot be opened: the specified line, and when its text names no file, one more
// line right after it that does; exit status 1 either way.
TEST_F(StartupMessagesTest, StoreFailureNamesTheFile) {
  struct Case {
    const char* what;
    std::vector<std::string> env;  // relative paths are below the test's folder
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"DB_PATH in a folder that does not exist",
       {"DB_PATH=missing/garmin.db"},
       {"Failed to initialize app:database ping failed: unable to open database file: No such "
        "file or directory",
        "database file: missing/garmin.db (DB_PATH)"}},
      {"not a database",
       {"DATA_DIR=notdb"},
       {"Failed to initialize app:database ping failed: file is not a database",
        "database file: notdb/garmin.db"}},
      {"DATA_DIR names a file: the text names it already",
       {"DATA_DIR=afile"},
       {"Failed to initialize app:failed to create data directory: mkdir afile: Not a "
        "directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "notdb");
    testing::WriteFile(dir.path() / "notdb" / "garmin.db", std::string(4096, 'x'));
    testing::WriteFile(dir.path() / "afile", "x");
    auto service = Launch(dir, c.env);
    ASSERT_TRUE(service);
    std::optional<int> status = service->Wait(15s);
    ASSERT_TRUE(testing::ExitedWith(status, 1)) << testing::DescribeStatus(status);
    std::vector<std::string> want = {kNoEnvFile};
    want.insert(want.end(), c.messages.begin(), c.messages.end());
    EXPECT_THAT(service->LogMessages(), ElementsAreArray(want));
  }
}

// The README's .env example, as printed there, on a machine where its folder does not exist
// yet (the folder is moved below the test's own).
TEST_F(StartupMessagesTest, ReadmeEnvExampleStartsOnAFreshMachine) {
  std::ifstream readme(std::string(TREVOLO_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme) << "README.md not found";
  std::string example;
  bool in_block = false;
  for (std::string line; std::getline(readme, line);) {
    if (line == "    # Garmin account") in_block = true;
    if (in_block && !line.starts_with("    ")) break;
    if (in_block) example += line.substr(4) + "\n";
  }
  ASSERT_THAT(example, HasSubstr("DATA_DIR=/srv/trevolo")) << "the README's example changed";
  TempDir dir;
  const std::string srv = (dir.path() / "fresh" / "srv" / "trevolo").string();
  size_t at = 0;
  while ((at = example.find("/srv/trevolo", at)) != std::string::npos) {
    example.replace(at, 12, srv);
    at += srv.size();
  }
  testing::WriteFile(dir.path() / ".env", example);
  auto service = Launch(dir, {});
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr() << "\n.env:\n" << example;
  std::optional<int> status = service->Stop(15s);
  ASSERT_TRUE(testing::ExitedWith(status, 0)) << testing::DescribeStatus(status);
  EXPECT_TRUE(std::filesystem::exists(srv + "/garmin.db")) << service->Stderr();
  EXPECT_THAT(service->LogMessages(), Not(::testing::Contains(kNoEnvFile)));
}

}  // namespace
}  // namespace trevolo
