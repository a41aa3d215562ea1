/*
 * Exercises directory creation, whole-file replacement and the removal of leftover temporary files
 * in a real directory. WriteFileWhole is observed from outside: through the final content, the
 * permission bits, the error text and the sorted list of names, which shows whether a temporary
 * file stayed behind. Tests that check permission bits first pin the process-wide umask, since the
 * result depends on it.
 */
#include "sync/file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "environment.h"
#include "files.h"
#include "test_support.h"

namespace trevolo {
namespace {

using testing::HasErrorKind;
using ::testing::HasSubstr;
using testing::IsError;
using testing::ReadFile;
using testing::ScopedUmask;
using ::testing::StartsWith;
using testing::TempDir;

namespace fs = std::filesystem;

// The names in dir, for checking that no temporary file is left behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator promises no order, so sorting is what makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}

TEST(CreateDirectoriesTest, CreatesEveryMissingAncestorWithTheGivenBits) {
  TempDir tmp;
  ScopedUmask mask(0);
  const std::string dir = tmp.str() + "/a/b/c";
  ASSERT_OK(CreateDirectories(dir, 0755));
  EXPECT_EQ(Mode(tmp.path() / "a"), 0755u);
  EXPECT_EQ(Mode(tmp.path() / "a/b/c"), 0755u);
  EXPECT_OK(CreateDirectories(dir, 0755));  // existing: fine
}

TEST(CreateDirectoriesTest, HonoursTheFileCreationMask) {
  TempDir tmp;
  ScopedUmask mask(077);
  ASSERT_OK(CreateDirectories(tmp.str() + "/x", 0755));
  // 0755 without the bits of 077 leaves 0700; in the same way 0644 becomes 0600 below.
  EXPECT_EQ(Mode(tmp.path() / "x"), 0700u);
  // The file that replaces another gets the bits less the mask too, not a fixed mode.
  const fs::path file = tmp.path() / "x" / "1.fit";
  ASSERT_OK(WriteFileWhole(file.string(), "first", 0644));
  ASSERT_OK(WriteFileWhole(file.string(), "second", 0644));
  EXPECT_EQ(Mode(file), 0600u);
}

TEST(CreateDirectoriesTest, FailsBelowARegularFile) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  Status s = CreateDirectories(tmp.str() + "/file/data/activities", 0755);
  EXPECT_THAT(s, IsError(StartsWith("mkdir " + tmp.str() + "/file")));
  EXPECT_THAT(s, IsError(HasSubstr("Not a directory")));
  EXPECT_THAT(s, HasErrorKind(ErrorKind::kIo));
}

TEST(WriteFileWholeTest, CreatesAndReplacesWithExactBytesAndMode) {
  TempDir tmp;
  ScopedUmask mask(0);
  const fs::path path = tmp.path() / "42.fit";
  std::string data(100000, '\0');
  // Since 7 and 256 share no factor, the pattern runs through all 256 byte values, so a writer
  // that stops at a zero byte or changes line ends would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_OK(WriteFileWhole(path.string(), data, 0644));
  EXPECT_EQ(ReadFile(path), data);
  EXPECT_EQ(Mode(path), 0644u);

  ASSERT_OK(WriteFileWhole(path.string(), "short", 0644));
  EXPECT_EQ(ReadFile(path), "short");  // no tail of the longer earlier content

  ASSERT_OK(WriteFileWhole(path.string(), "", 0644));
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"42.fit"});
}

TEST(WriteFileWholeTest, FailsWhenThePathIsADirectoryAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "42.fit");
  Status s = WriteFileWhole((tmp.path() / "42.fit").string(), "data", 0644);
  // The directory is only hit at the final rename, after the data was written elsewhere. The
  // message names the target path, not the temporary one.
  EXPECT_THAT(s, IsError(StartsWith("rename " + (tmp.path() / "42.fit").string() + ": ")));
  EXPECT_THAT(s, IsError(HasSubstr("Is a directory")));
  EXPECT_THAT(s, HasErrorKind(ErrorKind::kIo));
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"42.fit"});
}

TEST(WriteFileWholeTest, FailsInAMissingDirectory) {
  TempDir tmp;
  Status s = WriteFileWhole((tmp.path() / "none/42.fit").string(), "data", 0644);
  EXPECT_THAT(s, IsError(StartsWith("open " + (tmp.path() / "none/42.fit").string() + ": ")));
  EXPECT_THAT(s, IsError(HasSubstr("No such file or directory")));
}

// A file-size limit makes the kernel stop a write part-way (then EFBIG), as a full disk does
// with ENOSPC. The earlier file must survive whole and no partial file may be left.
TEST(WriteFileWholeTest, AFileSizeLimitLeavesTheEarlierFileWhole) {
  TempDir tmp;
  const fs::path path = tmp.path() / "42.fit";
  ASSERT_OK(WriteFileWhole(path.string(), "earlier content", 0644));

  // The limit can't be raised again by an ordinary process and would hit later tests too, so it is
  // set in a child process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: report through the exit status only.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    Status s = WriteFileWhole(path.string(), std::string(100000, 'x'), 0644);
    // _exit() skips the exit handlers and stream buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    if (s.ok()) ::_exit(11);
    if (s.error().message() != "write " + path.string() + ": File too large") ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: setrlimit failed, 11: write succeeded, 12: wrong error text";
  EXPECT_EQ(ReadFile(path), "earlier content");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"42.fit"});
}

TEST(RemoveAbandonedTempFilesTest, RemovesOnlyTheFilesOfProcessesThatAreGone) {
  TempDir dir;
  // A process id that surely no longer runs: a child that has exited and been reaped.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // Until it is reaped, an exited child still occupies its process id.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

  const std::string mine = fmt::format(".43.fit.tmp-{}-0", getpid());
  const std::string dead = fmt::format(".42.fit.tmp-{}-7", gone);
  // Each name misses the pattern or the condition in one way: the process still runs, it is no
  // temporary name, the numbers are absent, the counter is absent, the leading dot is absent, or
  // the process id is not a number.
  const std::vector<std::string> kept_names = {mine,        "42.fit",        ".42.fit.tmp-",
                                               ".x.tmp-1-", "notes.tmp-1-2", ".42.fit.tmp-12a-1"};
  for (const auto& name : kept_names) std::ofstream(dir.path() / name) << "x";
  std::ofstream(dir.path() / dead) << "half an export";

  RemoveAbandonedTempFiles(dir.str());

  std::vector<std::string> want = kept_names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
  RemoveAbandonedTempFiles((dir.path() / "missing").string());  // no folder: nothing happens
}

}  // namespace
}  // namespace trevolo
