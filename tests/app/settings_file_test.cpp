// The shipped settings file of the system service (contrib/trevolo.env.example) is read by
// systemd's EnvironmentFile=, whose rules are not the .env reader's. The file is written so that
// both read the same values, and it holds what the README recommends for a long run.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "app/dotenv.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using Values = std::map<std::string, std::string>;

// systemd's EnvironmentFile= rules (systemd.exec(5)): one assignment per line; empty lines and
// lines starting with "#" or ";" are comments; white space around the name and the value is
// dropped; single quotes are literal; in double quotes a backslash keeps the next of \ " ` $ and
// is kept before any other character; unquoted, a backslash keeps the character after it; no
// comment after a value and no variable expansion. Line continuations are not used here.
Values ReadAsSystemd(std::string_view text) {
  Values values;
  std::istringstream lines{std::string(text)};
  auto trim = [](std::string s) {
    const size_t begin = s.find_first_not_of(" \t\r");
    const size_t end = s.find_last_not_of(" \t\r");
    return begin == std::string::npos ? std::string() : s.substr(begin, end - begin + 1);
  };
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trim(line.substr(0, eq));
    const std::string raw = trim(line.substr(eq + 1));
    std::string value;
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = raw.substr(1, raw.size() - 2);
    } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      const std::string inner = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() &&
            std::string_view("\\\"`$").find(inner[i + 1]) != std::string_view::npos) {
          ++i;
        }
        value += inner[i];
      }
    } else {
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    }
    values[name] = value;
  }
  return values;
}

Values ReadAsDotenv(std::string_view text) {
  Result<DotenvAssignments> parsed = ParseDotenv(text);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().message());
  if (!parsed.ok()) return {};
  return Values(parsed->begin(), parsed->end());
}

// Where the two readers part: what the README warns of for the settings file.
TEST(SettingsFileTest, TheTwoReadersDifferWhereTheReadmeSays) {
  struct Case {
    const char* line;
    const char* systemd;
    const char* dotenv;
  };
  const Case cases[] = {
      {"A=x # note\n", "x # note", "x"},
      {"A='x' # note\n", "'x' # note", "x"},
      {"B=1\nA=${B}2\n", "${B}2", "12"},
      {"A=\"it's \\$5 \\\\ \\\"q\\\" end\"\n", "it's $5 \\ \"q\" end", "it's $5 \\ \"q\" end"},
      {"A='  spaced  '\n", "  spaced  ", "  spaced  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ReadAsSystemd(c.line)["A"], c.systemd);
    EXPECT_EQ(ReadAsDotenv(c.line)["A"], c.dotenv);
  }
}

TEST(SettingsFileTest, ShippedExampleReadsTheSameBothWays) {
  std::ifstream file(std::string(TREVOLO_SOURCE_DIR) + "/contrib/trevolo.env.example");
  ASSERT_TRUE(file) << "contrib/trevolo.env.example not found";
  std::stringstream text;
  text << file.rdbuf();
  const Values systemd = ReadAsSystemd(text.str());
  EXPECT_EQ(systemd, ReadAsDotenv(text.str()));
  EXPECT_EQ(systemd, (Values{{"GARMIN_EMAIL", "you@example.com"},
                             {"GARMIN_PASSWORD", "change-me"},
                             {"SYNC_BACKOFF", "on"},
                             {"GARMIN_SESSION_FILE", "/var/lib/trevolo/session.json"},
                             {"LISTEN_ADDRESS", "127.0.0.1:8888"}}));
}

}  // namespace
}  // namespace trevolo
