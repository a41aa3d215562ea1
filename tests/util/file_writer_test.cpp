#include "util/file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/recording_file_system.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::ElementsAre;
using testing::HasErrorKind;
using ::testing::HasSubstr;
using testing::IsError;
using testing::ReadFile;
using testing::RecordingFileSystem;
using testing::ScopedUmask;
using ::testing::StartsWith;
using testing::TempDir;

namespace fs = std::filesystem;

// The names in dir, for checking that no temporary file is left behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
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

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: report through the exit status only.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    Status s = WriteFileWhole(path.string(), std::string(100000, 'x'), 0644);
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
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

  const std::string mine = fmt::format(".43.fit.tmp-{}-0", getpid());
  const std::string dead = fmt::format(".42.fit.tmp-{}-7", gone);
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

// --- Order of the calls and injected faults, through the file-system seam --------------------

TEST(FileWriterOrderTest, TheFileIsFlushedRenamedAndThenItsDirectoryIsFlushed) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "activities");
  RecordingFileSystem files(tmp.str());
  ASSERT_OK(WriteFileWhole(tmp.str() + "/activities/42.fit", "data", 0644, files));
  EXPECT_THAT(files.Calls(),
              ElementsAre("open activities/.42.fit.tmp", "write activities/.42.fit.tmp",
                          "datasync activities/.42.fit.tmp", "close activities/.42.fit.tmp",
                          "rename activities/.42.fit.tmp activities/42.fit", "syncdir activities"));
  EXPECT_EQ(ReadFile(tmp.path() / "activities/42.fit"), "data");
}

TEST(FileWriterOrderTest, EachCreatedDirectoryIsFlushedInItsParent) {
  TempDir tmp;
  RecordingFileSystem files(tmp.str());
  ASSERT_OK(CreateDirectories(tmp.str() + "/data/activities", 0755, files));
  EXPECT_THAT(files.Calls(),
              ElementsAre("mkdir data", "syncdir .", "mkdir data/activities", "syncdir data"));
  // Directories that exist are neither created nor flushed again.
  ASSERT_OK(CreateDirectories(tmp.str() + "/data/activities", 0755, files));
  EXPECT_EQ(files.Calls().size(), 4u);
}

// Another writer created the directory between the look and the mkdir: it may not have flushed
// the parent yet, so this call does.
TEST(FileWriterOrderTest, ADirectoryCreatedMeanwhileIsFlushedToo) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "data");
  RecordingFileSystem files(tmp.str());
  files.Fail("stat", ENOENT);  // the look comes before the other writer's mkdir
  ASSERT_OK(CreateDirectories(tmp.str() + "/data", 0755, files));
  EXPECT_THAT(files.Calls(), ElementsAre("mkdir data", "syncdir ."));
}

TEST(FileWriterOrderTest, RelativeNamesFlushTheWorkingDirectory) {
  TempDir tmp;
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  RecordingFileSystem files(tmp.str());
  Status made = CreateDirectories("activities", 0755, files);
  Status written = WriteFileWhole("1.fit", "x", 0644, files);
  fs::current_path(old);
  ASSERT_OK(made);
  ASSERT_OK(written);
  EXPECT_THAT(files.Calls(),
              ElementsAre("mkdir activities", "syncdir .", "open .1.fit.tmp", "write .1.fit.tmp",
                          "datasync .1.fit.tmp", "close .1.fit.tmp", "rename .1.fit.tmp 1.fit",
                          "syncdir ."));
}

struct WriteFault {
  const char* op;
  int err;
  int skip;             // calls of op that pass before the failing one
  const char* message;  // "" when the write must succeed; "{file}" and "{dir}" are filled in
  bool replaced;        // the final name holds the new data afterwards
};

// An export written over an earlier one while a call fails: the error names the step, and the
// final name holds either the earlier content or the whole new one, never a part.
TEST(FileWriterFaultTest, AFailingCallLeavesTheEarlierFileOrTheWholeNewOne) {
  const WriteFault faults[] = {
      {"open", ENOSPC, 0, "open {file}: No space left on device", false},
      // A disk that fills part-way: the first write is short, the second fails.
      {"write", ENOSPC, 1, "write {file}: No space left on device", false},
      {"datasync", EIO, 0, "sync {file}: Input/output error", false},
      {"close", EIO, 0, "close {file}: Input/output error", false},
      {"rename", EXDEV, 0, "rename {file}: Invalid cross-device link", false},
      // Renamed, but the rename may not survive a power loss: the caller must hear of it.
      {"syncdir", EIO, 0, "sync {dir}: Input/output error", true},
      // File systems that cannot flush have still taken the data.
      {"datasync", EINVAL, 0, "", true},
      {"syncdir", EINVAL, 0, "", true},
      {"syncdir", ENOSYS, 0, "", true},
  };
  for (const WriteFault& fault : faults) {
    SCOPED_TRACE(fmt::format("{} fails with {}", fault.op, std::strerror(fault.err)));
    TempDir tmp;
    const std::string dir = tmp.str() + "/activities";
    const std::string file = dir + "/42.fit";
    fs::create_directory(dir);
    ASSERT_OK(WriteFileWhole(file, "earlier content", 0644));
    const std::string data(100, 'n');

    RecordingFileSystem files(tmp.str());
    files.LimitWrites(60);
    files.Fail(fault.op, fault.err, fault.skip);
    Status s = WriteFileWhole(file, data, 0644, files);

    if (*fault.message == '\0') {
      EXPECT_OK(s);
    } else {
      EXPECT_THAT(s, IsError(fmt::format(fmt::runtime(fault.message), fmt::arg("file", file),
                                         fmt::arg("dir", dir))));
      EXPECT_THAT(s, HasErrorKind(ErrorKind::kIo));
    }
    EXPECT_EQ(ReadFile(file), fault.replaced ? data : "earlier content");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"42.fit"});  // no temporary file left
  }
}

TEST(FileWriterFaultTest, AFailingDirectoryFlushFailsTheCreation) {
  TempDir tmp;
  RecordingFileSystem files(tmp.str());
  files.Fail("syncdir", EIO, 1);
  Status s = CreateDirectories(tmp.str() + "/data/activities", 0755, files);
  EXPECT_THAT(s, IsError("sync " + tmp.str() + "/data: Input/output error"));
  EXPECT_THAT(s, HasErrorKind(ErrorKind::kIo));

  files.Fail("mkdir", ENOSPC);
  EXPECT_THAT(CreateDirectories(tmp.str() + "/other", 0755, files),
              IsError("mkdir " + tmp.str() + "/other: No space left on device"));
}

}  // namespace
}  // namespace trevolo
