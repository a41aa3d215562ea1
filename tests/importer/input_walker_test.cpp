/*
 * Builds real folders and archives in temporary directories, runs InputWalker over them and
 * compares what it reports with the expected events. Walk passes a Recorder as the visitor, which
 * turns File, Skipped and Refused calls, and heads that settle a file, into one line of text each,
 * so the outcome and the order of the walk are checked together. An entry inside a zip is named by
 * the archive's path, "!" and the entry's name, and this repeats for a zip within a zip. Recorder
 * also keeps the bytes and heads it was given, for tests that look past the names.
 */
#include "importer/input_walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/import_inputs.h"
#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using trevolo::testing::DataExportZip;
using trevolo::testing::NumberedActivity;
using trevolo::testing::TempDir;
using trevolo::testing::WriteFile;
using trevolo::testing::ZipBuilder;

// What the walker handed on, one text per call.
class Recorder final : public InputVisitor {
 public:
  // Only this callback adds to both lists, so an index into files counts file events alone: after
  // two skipped entries, files[0] belongs to events[2].
  void File(const std::string& name, std::string bytes) override {
    events.push_back("file " + name);
    files.push_back(std::move(bytes));
  }
  void Skipped(const std::string& name, const std::string& reason) override {
    events.push_back("skipped " + name + ": " + reason);
  }
  void Refused(const std::string& name, const std::string& reason) override {
    events.push_back("refused " + name + ": " + reason);
  }
  // The head is copied into heads before the decision, because a string_view does not own its
  // bytes and because heads that settle nothing must be recorded too. Returning true stands in for
  // the File call: the file then appears as "settled" and its bytes never reach files.
  bool SettledByHead(const std::string& name, std::string_view head) override {
    heads.emplace_back(head);
    if (!settle || !settle(head)) return false;
    events.push_back("settled " + name);
    return true;
  }
  std::vector<std::string> events;
  std::vector<std::string> files;
  std::vector<std::string> heads;                // as offered, in order
  std::function<bool(std::string_view)> settle;  // which heads settle their file; none if unset
};

// 1048576 bytes, which the walker's refusal spells as "1 MiB".
constexpr uint64_t kLimit = 1 << 20;

// The events are returned by value, since without `into` the recorder dies with this call. Pass
// `into` to set settle beforehand or to look at files and heads afterwards.
std::vector<std::string> Walk(const std::string& path, uint64_t limit = kLimit,
                              Recorder* into = nullptr) {
  Recorder local;
  Recorder& r = into ? *into : local;
  InputWalker(limit).Walk(path, r);
  return r.events;
}

// The subfolder b takes its place among the files by name, between a.FIT and c.zip. ride.bin is
// accepted and notes.fit is not, so the extension decides in neither direction.
TEST(InputWalkerTest, FolderIsWalkedInNameOrderAndTheContentDecides) {
  TempDir dir;
  const std::string fit = NumberedActivity(0);
  std::filesystem::create_directories(dir.path() / "b");
  WriteFile(dir.path() / "b" / "ride.bin", fit);  // any name
  WriteFile(dir.path() / "a.FIT", fit);
  WriteFile(dir.path() / "notes.fit", "a text file, whatever its name says");
  WriteFile(dir.path() / "c.zip", ZipBuilder().File("x.fit", fit).Finish());
  Recorder r;
  EXPECT_THAT(Walk(dir.str(), kLimit, &r),
              ElementsAre("file " + dir.str() + "/a.FIT", "file " + dir.str() + "/b/ride.bin",
                          "file " + dir.str() + "/c.zip!x.fit",
                          "skipped " + dir.str() + "/notes.fit: not FIT"));
  for (const std::string& bytes : r.files) EXPECT_EQ(bytes, fit);
}

// Neither the outer nor the inner zip yields an event of its own; only their entries do, in
// archive order rather than name order, with the two JSON files first.
TEST(InputWalkerTest, DataExportIsReadThroughTheInnerZip) {
  TempDir dir;
  const std::string path = (dir.path() / "export.zip").string();
  WriteFile(path, DataExportZip({NumberedActivity(0), NumberedActivity(1)}));
  const std::string inner =
      path + "!DI_CONNECT/DI-Connect-Uploaded-Files/UploadedFiles_0-_Part1.zip";
  EXPECT_THAT(
      Walk(path),
      ElementsAre("skipped " + path + "!DI_CONNECT/DI-Connect-User/user_profile.json: not FIT",
                  "skipped " + path +
                      "!DI_CONNECT/DI-Connect-Fitness/someone_0_summarizedActivities.json: not FIT",
                  "file " + inner + "!activity_0.fit", "file " + inner + "!activity_1.fit"));
}

TEST(InputWalkerTest, AHeadThatSettlesItsFileLeavesTheRestUnread) {
  TempDir dir;
  const std::string settled = NumberedActivity(0, 600);  // longer than a head
  const std::string whole = NumberedActivity(1, 600);
  // Cut to 100 bytes, this is no complete activity, yet it still looks like FIT and is handed on:
  // the walker judges by the start of a file and leaves its completeness alone.
  const std::string tiny = NumberedActivity(2, 0).substr(0, 100);  // shorter than a head
  ASSERT_GT(settled.size(), kHeadBytes);
  std::filesystem::create_directories(dir.path() / "in");
  WriteFile(dir.path() / "in" / "a.fit", settled);
  WriteFile(dir.path() / "in" / "b.fit", whole);
  WriteFile(dir.path() / "in" / "c.fit", tiny);
  // Longer than 100 bytes but not FIT, so it is skipped without its head being offered. That is
  // why ten events below go with only seven heads.
  WriteFile(dir.path() / "in" / "d.txt", std::string(5000, 'x'));
  // The last entry is exactly kHeadBytes long, the boundary where the head is the whole file. It
  // must settle just as the longer activity_1.fit does.
  WriteFile(dir.path() / "in" / "e.zip",
            DataExportZip({whole, settled, tiny, settled.substr(0, kHeadBytes)}));
  const std::string in = dir.str() + "/in";
  const std::string inner =
      in + "/e.zip!DI_CONNECT/DI-Connect-Uploaded-Files/UploadedFiles_0-_Part1.zip";
  Recorder r;
  r.settle = [&](std::string_view head) { return head == settled.substr(0, kHeadBytes); };
  EXPECT_THAT(
      Walk(in, kLimit, &r),
      ElementsAre("settled " + in + "/a.fit", "file " + in + "/b.fit", "file " + in + "/c.fit",
                  "skipped " + in + "/d.txt: not FIT",
                  "skipped " + in + "/e.zip!DI_CONNECT/DI-Connect-User/user_profile.json: not FIT",
                  "skipped " + in +
                      "/e.zip!DI_CONNECT/DI-Connect-Fitness/someone_0_summarizedActivities.json: "
                      "not FIT",
                  "file " + inner + "!activity_0.fit", "settled " + inner + "!activity_1.fit",
                  "file " + inner + "!activity_2.fit", "settled " + inner + "!activity_3.fit"));
  // Of the seven FIT files three are settled, a.fit, activity_1.fit and activity_3.fit, and their
  // bytes must not turn up here.
  EXPECT_THAT(r.files, ElementsAre(whole, tiny, whole, tiny));
  // Offered: the first bytes of each file that looks like FIT, all of a shorter one.
  const std::string head = settled.substr(0, kHeadBytes);
  EXPECT_THAT(r.heads, ElementsAre(head, whole.substr(0, kHeadBytes), tiny,
                                   whole.substr(0, kHeadBytes), head, tiny, head));
}

// The link "loop" points to the parent of the folder it lies in, so following it would lead back
// into watch over and over. The file link b.fit would instead hand on the same activity twice.
TEST(InputWalkerTest, SymbolicLinksInsideFoldersAreNotFollowed) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "watch");
  WriteFile(dir.path() / "watch" / "a.fit", NumberedActivity(0));
  std::filesystem::create_directory_symlink("..", dir.path() / "watch" / "loop");
  std::filesystem::create_symlink("a.fit", dir.path() / "watch" / "b.fit");
  const std::string w = dir.str() + "/watch";
  EXPECT_THAT(Walk(w), ElementsAre("file " + w + "/a.fit",
                                   "skipped " + w + "/b.fit: symbolic link, not followed",
                                   "skipped " + w + "/loop: symbolic link, not followed"));
  // Named on purpose, a link is followed.
  EXPECT_THAT(Walk(w + "/b.fit"), ElementsAre("file " + w + "/b.fit"));
}

TEST(InputWalkerTest, MissingPathIsRefused) {
  TempDir dir;
  EXPECT_THAT(Walk(dir.str() + "/none"), ElementsAre("refused " + dir.str() +
                                                     "/none: cannot read file: No such file or "
                                                     "directory"));
}

TEST(InputWalkerTest, UnreadableFileAndFolderAreRefused) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  WriteFile(dir.path() / "locked.fit", NumberedActivity(0));
  std::filesystem::create_directories(dir.path() / "closed");
  ::chmod((dir.path() / "locked.fit").c_str(), 0);
  ::chmod((dir.path() / "closed").c_str(), 0);
  // Root reads everything: the walk runs as nobody in a child.
  int pipe_fds[2];
  // After the fork the child has its own copy of memory, so its events can reach the parent's
  // expectations only through this pipe.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group has to be dropped first: once setuid has given up root, setgid would fail. Run by
    // an ordinary user, the test skips this step, as mode 0 already locks the owner out. The child
    // leaves through _exit, so dir's destructor runs in the parent alone.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string text;
    for (const std::string& e : Walk(dir.str())) text += e + "\n";
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  // read returns 0 only when every write end is closed, so the parent had to close its own copy
  // first or this loop would wait forever. Reading before waitpid also keeps a child with more
  // output than the pipe holds from blocking while the parent waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod((dir.path() / "closed").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child could not drop to nobody";
  if (text.empty()) GTEST_SKIP() << "the temporary folder is not reachable as nobody";
  EXPECT_EQ(text, "refused " + dir.str() + "/closed: cannot read folder: Permission denied\n" +
                      "refused " + dir.str() +
                      "/locked.fit: cannot read file: Permission denied\n");
}

TEST(InputWalkerTest, BadArchiveInput) {
  const std::string fit = NumberedActivity(0);
  // A FIT header followed by more than the limit of zeros: inflates past it.
  const std::string bomb = fit.substr(0, 14) + std::string(kLimit + 100, '\0');
  // A zip holds each name in the entry's local header and again in the central directory, so the
  // loop patches every occurrence. Swapping X for a NUL keeps the length, so the offsets stay
  // valid; the walker is then expected to report the name only up to the NUL, as "a".
  std::string with_nul = ZipBuilder().File("aXb.fit", fit).Finish();
  for (size_t at = with_nul.find("aXb"); at != std::string::npos; at = with_nul.find("aXb", at)) {
    with_nul[at + 1] = '\0';
  }
  const std::string two =
      ZipBuilder().File("first.fit", fit).File("second.fit", NumberedActivity(1)).Finish();
  std::string corrupt = two;
  // The second entry's compressed bytes, well inside them.
  const size_t second = corrupt.find("second.fit") + 10 + 40;
  // The first match for the name is in the local header, so this range covers bytes 50 to 113
  // counted from the start of the name. XOR with a nonzero value changes every one of the 64
  // bytes.
  for (size_t i = second; i < second + 64; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);

  struct Case {
    const char* what;
    std::string zip;
    // Each text is a prefix of the event, so reasons that end in a library's own message are given
    // only up to the colon.
    std::vector<std::string> events;  // "Z" stands for the archive's path
  };
  // In the first case bomb is 14 + 1048676 = 1048690 bytes, 114 over kLimit, and ok.fit after it
  // is still handed on: refusing one entry does not end the archive. The truncated case has lost
  // its central directory as well, yet first.fit is read, since entries are taken as they come.
  const std::vector<Case> cases = {
      {"entry inflating past the limit",
       ZipBuilder().File("big.fit", bomb).File("ok.fit", fit).Finish(),
       {"refused Z!big.fit: too large (more than 1 MiB)", "file Z!ok.fit"}},
      {"names that would leave the folder",
       ZipBuilder().File("../../escape.fit", fit).File("/etc/abs.fit", fit).Finish(),
       {"file Z!../../escape.fit", "file Z!/etc/abs.fit"}},
      {"a NUL in a name", with_nul, {"file Z!a"}},
      {"a control byte in a name",
       ZipBuilder().File("a\x1b[2Jb.fit", fit).Finish(),
       {"file Z!a\\x1B[2Jb.fit"}},
      {"truncated",
       two.substr(0, two.find("second.fit") + 200),
       {"file Z!first.fit", "refused Z!second.fit: cannot read archive entry: "}},
      // Written as a stream, an encrypted entry's end is found only by decrypting it: the
      // archive cannot be read past it, and says so.
      {"encrypted entries",
       ZipBuilder().Encrypt("secret").File("locked.fit", fit).File("also.fit", fit).Finish(),
       {"skipped Z!locked.fit: encrypted", "refused Z: cannot read archive: "}},
      // Read as a stream, a link entry is a file holding its target: never followed.
      {"symbolic link entry",
       ZipBuilder().Link("link.fit", "/etc/passwd").File("a.fit", fit).Finish(),
       {"skipped Z!link.fit: not FIT", "file Z!a.fit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = (dir.path() / "in.zip").string();
    WriteFile(path, c.zip);
    std::vector<::testing::Matcher<std::string>> want;
    // Only the first Z is replaced, so it must be the placeholder. An event without one would make
    // replace throw, because find returns npos.
    for (std::string e : c.events) want.push_back(StartsWith(e.replace(e.find('Z'), 1, path)));
    EXPECT_THAT(Walk(path), ElementsAreArray(want));
    // Nothing was extracted anywhere.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }

  // A corrupt entry is refused with the reason; the entries before it were handed on.
  TempDir dir;
  const std::string path = (dir.path() / "in.zip").string();
  WriteFile(path, corrupt);
  const std::vector<std::string> events = Walk(path);
  // Guards the two lookups below. What follows the corrupt entry is left open, so the size is a
  // lower bound.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "file " + path + "!first.fit");
  EXPECT_THAT(events[1], HasSubstr("refused " + path + "!second.fit: "));
}

// The inner zip's bytes come from a thread that inflates the outer archive: where the outer
// archive breaks off, what came before is handed on and the break is refused, in its place.
TEST(InputWalkerTest, AnExportCutOffInsideItsInnerZipKeepsWhatCameBefore) {
  // Enough activities of enough size that half of the export ends inside the inner zip, with
  // several whole entries before the cut.
  std::vector<std::string> fits;
  for (int n = 0; n < 40; ++n) fits.push_back(NumberedActivity(n, 600));
  const std::string zip = DataExportZip(fits);
  TempDir dir;
  const std::string path = (dir.path() / "export.zip").string();
  WriteFile(path, zip.substr(0, zip.size() / 2));
  const std::string inner =
      path + "!DI_CONNECT/DI-Connect-Uploaded-Files/UploadedFiles_0-_Part1.zip";
  Recorder r;
  const std::vector<std::string> events = Walk(path, kLimit, &r);
  ASSERT_GE(events.size(), 5u);
  // With at least 5 events the subtraction cannot wrap around. Skipped entries add nothing to
  // r.files, so events[2 + i] and r.files[i] describe the same activity.
  const size_t files = events.size() - 3;  // after the two JSON files, before the refusal
  EXPECT_GT(files, 5u);
  EXPECT_LT(files, fits.size());
  for (size_t i = 0; i < files; ++i) {
    EXPECT_EQ(events[2 + i], "file " + inner + "!activity_" + std::to_string(i) + ".fit");
    EXPECT_EQ(r.files[i], fits[i]);
  }
  EXPECT_THAT(events.back(), StartsWith("refused " + inner));
  EXPECT_THAT(events.back(), HasSubstr("cannot read archive"));
}

// Zips inside zips are read to a bounded depth; a deeper nesting (a few hundred levels fit in
// tens of kilobytes, and a zip that holds itself has no end) is refused, not read until the
// stack runs out.
TEST(InputWalkerTest, ZipsNestedTooDeepAreRefused) {
  struct Case {
    int levels;  // zips, the one on disk included
    const char* event;
  };
  const Case cases[] = {
      {16, "file "},
      {17, "refused "},
      {400, "refused "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    std::string bytes = NumberedActivity(0);
    std::string name = "a.fit";
    std::string expected_name = "!a.fit";
    // Builds from the inside out. With 2 levels, the first round wraps a.fit and names the result
    // z2.zip, and the second wraps that; the outermost zip is stored as nested.zip, so its z1.zip
    // name is never used and the event ends in "!z2.zip!a.fit".
    for (int level = c.levels; level >= 1; --level) {
      bytes = ZipBuilder().File(name, bytes).Finish();
      name = "z" + std::to_string(level) + ".zip";
      if (level > 1) expected_name = "!" + name + expected_name;
    }
    TempDir dir;
    const std::string path = (dir.path() / "nested.zip").string();
    WriteFile(path, bytes);
    const std::vector<std::string> events = Walk(path);
    ASSERT_EQ(events.size(), 1u);
    if (c.levels <= 16) {
      EXPECT_EQ(events[0], c.event + path + expected_name);
    } else {
      // 17 and 400 levels must give the very same event: the descent stops at the seventeenth zip,
      // however many lie below it.
      EXPECT_EQ(events[0], c.event + path + "!z2.zip!z3.zip!z4.zip!z5.zip!z6.zip!z7.zip!z8.zip" +
                               "!z9.zip!z10.zip!z11.zip!z12.zip!z13.zip!z14.zip!z15.zip!z16.zip" +
                               "!z17.zip: zips nested too deep (more than 16 levels)");
    }
  }
}

TEST(InputWalkerTest, OversizedFileOnDiskIsRefusedUnread) {
  TempDir dir;
  WriteFile(dir.path() / "big.fit", NumberedActivity(0, 3000));  // about 87 KB
  // This limit is no whole number of MiB, and the expected reason gives it in bytes.
  EXPECT_THAT(Walk(dir.str() + "/big.fit", 64 * 1024),
              ElementsAre("refused " + dir.str() + "/big.fit: too large (more than 65536 bytes)"));
}

TEST(InputWalkerTest, CountsFilesAndBytesWithoutReading) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  WriteFile(dir.path() / "a" / "1.fit", "12345");
  WriteFile(dir.path() / "b.zip", "1234567");
  std::filesystem::create_symlink("b.zip", dir.path() / "link");
  // 5 + 7 = 12 bytes in two files. The archive counts as one file with its size on disk, though
  // its content is no zip; following the link would give 3 files and 19 bytes.
  const InputTotals totals = InputWalker::Count(dir.str());
  EXPECT_EQ(totals.files, 2u);
  EXPECT_EQ(totals.bytes, 12u);
}

}  // namespace
}  // namespace trevolo
