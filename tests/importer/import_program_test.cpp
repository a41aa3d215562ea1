// The built trevolo-import, run as a person runs it: arguments, settings from the environment
// and .env, lines, exit status, and a kill -9 in the middle.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/import_inputs.h"
#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using trevolo::testing::TempDir;
using trevolo::testing::WriteFile;
using trevolo::testing::WriteWatchStorage;

// The defaults of -1 are what Start hands back when a pipe cannot be made. Whoever holds a Child
// closes both descriptors and waits for pid.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the program in dir with only the given environment (and PATH).
Child Start(const std::filesystem::path& dir, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
  // Index 0 of each pair is the read end, index 1 the write end. The parent closes its own write
  // ends after the fork, or ReadAll would never see the end of the output.
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // The folder is changed before execv so that relative names, such as "watch", .env and the
    // default "data", resolve inside the test's folder.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::clearenv();
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("TZ", "UTC", 1);
    // Set last and with overwriting on, so a test's value wins over the PATH and TZ above.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // execv wants mutable pointers ended by a null one. They point into bin and copies, so copies
    // is filled in full before the first pointer into it is taken, and neither may change
    // afterwards.
    std::vector<char*> argv;
    std::string bin = TREVOLO_IMPORT_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

// Reads until the last write end of the pipe is closed, which is no later than the exit of a child
// that shares it with nobody. Takes over fd and closes it. A read error ends the loop as the end
// of the output does.
std::string ReadAll(int fd) {
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// status is the exit status, or -1 after death by a signal, so a crash cannot pass for an expected
// 0, 1 or 2.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end. The pipes are drained before waitpid, because a child blocked on a
// full pipe would never exit.
Outcome RunImport(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
  Child c = Start(dir, args, env);
  Outcome o;
  // Standard error is small; standard output is read first to its end.
  o.out = ReadAll(c.out);
  o.err = ReadAll(c.err);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// Counts finished lines only: "a\nb" gives just "a", since text after the last newline is dropped.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(ImportProgramTest, UsageHelpAndUnknownOptions) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
  };
  // --dry-run alone names no path, so it is a usage error like an empty command line.
  for (const Case& c : {Case{{}, 2, false}, Case{{"--help"}, 0, true}, Case{{"-x", "a"}, 2, false},
                        Case{{"--dry-run"}, 2, false}}) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    const Outcome o = RunImport(dir.path(), c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_THAT(c.usage_on_stdout ? o.out : o.err,
                HasSubstr("usage: trevolo-import [--dry-run] PATH..."));
    if (!c.usage_on_stdout) {
      EXPECT_THAT(o.out, IsEmpty());
    }
  }
  // None of these runs may get as far as creating the default data folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

TEST(ImportProgramTest, LinesTotalsAndStatusWithSettingsFromDotenv) {
  TempDir dir;
  WriteWatchStorage(dir.path() / "watch", 2);
  // A relative DATA_DIR counts from the working folder, so the store must appear in "store".
  WriteFile(dir.path() / ".env", "DATA_DIR=store\n");
  const Outcome first = RunImport(dir.path(), {"watch"});
  EXPECT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> lines = Lines(first.out);
  // Two activities, four files that are not activities, and the line of totals.
  ASSERT_EQ(lines.size(), 7u) << first.out;
  EXPECT_THAT(lines[0],
              AllOf(StartsWith("Imported watch/GARMIN/Activity/A0000000.FIT as activity -"),
                    EndsWith(" (running, 2021-09-08 01:46:40)")));
  EXPECT_EQ(lines[6], "Imported 2, skipped 4, refused 0");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "store" / "garmin.db"));
  EXPECT_THAT(first.err, IsEmpty());  // not a terminal: no progress line

  // A damaged file is refused with the decoder's reason: status 1.
  std::string damaged = trevolo::testing::NumberedActivity(9);
  // One flipped bit in the middle spares the header, so the file still looks like FIT and fails on
  // its checksum.
  damaged[damaged.size() / 2] ^= 0x40;
  WriteFile(dir.path() / "damaged.fit", damaged);
  // The dry run still consults the store of the first run: two files already stored and four that
  // are not activities make the six skipped.
  const Outcome second = RunImport(dir.path(), {"--dry-run", "watch", "damaged.fit"});
  EXPECT_EQ(second.status, 1);
  const std::vector<std::string> again = Lines(second.out);
  ASSERT_EQ(again.size(), 8u) << second.out;
  EXPECT_THAT(
      again[0],
      StartsWith("Skipped watch/GARMIN/Activity/A0000000.FIT: already stored as activity -"));
  EXPECT_EQ(
      again[6],
      "Refused damaged.fit: failed to decode FIT file: integrity error: file checksum failed");
  EXPECT_EQ(again[7], "Imported 0, skipped 6, refused 1");
}

TEST(ImportProgramTest, SettingsErrorsStopItAsTheyStopTheService) {
  TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  for (const Case& c :
       {Case{{{"SYNC_HISTORY", "some"}},
             "Failed to initialize app:invalid SYNC_HISTORY value \"some\" (want: all)"},
        Case{{{"DB_PATH", "missing/garmin.db"}},
             "Failed to initialize app:database ping failed: "}}) {
    // No file called "anything" exists. The settings fail first, so not even a line about it
    // reaches standard output.
    const Outcome o = RunImport(dir.path(), {"anything"}, c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.out, IsEmpty());
  }
}

// Gives the first column of the first row, or -1 when there is none. A statement that fails to
// prepare stays null, which sqlite3_step answers with an error, so that case gives -1 too.
int64_t Count(const std::string& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(db.c_str(), &conn);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr);
  int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return n;
}

TEST(ImportProgramTest, KilledInTheMiddleTheNextRunImportsTheRestOnce) {
  TempDir dir;
  constexpr int kFiles = 400;
  WriteWatchStorage(dir.path() / "watch", kFiles, 600);
  Child c = Start(dir.path(), {"watch"}, {});
  // Killed once the first batch is in.
  std::string seen;
  char buf[4096];
  // End of output or a read error also ends the loop, so a program that dies early cannot hang the
  // test.
  while (seen.find('\n') == std::string::npos) {
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::kill(c.pid, SIGKILL);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  ::close(c.err);

  const Outcome rest = RunImport(dir.path(), {"watch"});
  EXPECT_EQ(rest.status, 0) << rest.err;
  const std::string db = (dir.path() / "data" / "garmin.db").string();
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM activities"), kFiles);
  EXPECT_EQ(Count(db, "SELECT COUNT(DISTINCT activity_id) FROM file_identities"), kFiles);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data" / "activities")) {
    // A leftover under another name fails here, and an extra one named import- fails the count
    // below.
    EXPECT_THAT(e.path().filename().string(), StartsWith("import-"));
    ++files;
  }
  EXPECT_EQ(files, static_cast<size_t>(kFiles));
  const std::vector<std::string> lines = Lines(rest.out);
  ASSERT_FALSE(lines.empty());
  // The other totals depend on when the kill struck: with 100 activities stored before it, this
  // run would import 300.
  EXPECT_THAT(lines.back(), EndsWith(", refused 0"));
}

}  // namespace
}  // namespace trevolo
