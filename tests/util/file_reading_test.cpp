/*
 * Checks descriptor ownership and three bounded ways of reading, against real pipes and files
 * instead of mocks. The ownership test asks the kernel whether a descriptor number is still open,
 * so it sees actual closes and not just the wrapper's own state. The reading tests take their
 * input from a temporary directory or from pipes filled in advance, and probe each size limit at
 * its exact boundary.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/test_support.h"
#include "util/file_descriptor.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

using testing::HasErrorKind;
using testing::IsError;
using testing::TempDir;
using testing::WriteFile;

// F_GETFD fails on a closed number. Numbers are reused, so the answer is only meaningful while
// nothing else has opened a descriptor since the close.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end has been given these pieces, one write each, and then closed.
int PipeHolding(std::initializer_list<std::string> pieces) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  for (const std::string& piece : pieces) {
    // Nobody reads yet, so all pieces together must fit in the pipe's buffer; beyond that a
    // blocking write would hang the test.
    if (::write(ends[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
      return -1;
    }
  }
  ::close(ends[1]);
  return ends[0];
}

TEST(FileDescriptorTest, ClosesWhatItOwnsOnceAndKeepsErrno) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int read_end = ends[0];
  const int write_end = ends[1];
  {
    FileDescriptor first(write_end);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), write_end);
    FileDescriptor third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(write_end));
    // Set last, so that only the destructors at the closing brace run before the check.
    errno = ENOSPC;
  }
  // Must come before IsOpen, whose failing fcntl sets errno itself.
  EXPECT_EQ(errno, ENOSPC) << "closing changed the caller's error number";
  EXPECT_FALSE(IsOpen(write_end));

  FileDescriptor reader(read_end);
  const int given_up = reader.Release();
  EXPECT_EQ(given_up, read_end);
  EXPECT_FALSE(reader.valid());
  reader.Reset();
  EXPECT_TRUE(IsOpen(read_end)) << "a released descriptor was closed";
  // Takes the number back, so the next Reset really closes it.
  reader.Reset(read_end);
  reader.Reset();
  EXPECT_FALSE(IsOpen(read_end));
}

TEST(ReadSmallFileTest, WholeContentOrWhyNot) {
  TempDir dir;
  const std::string large(20000, 'x');  // more than one read's buffer
  // The explicit length keeps the embedded and trailing NUL bytes.
  const std::string small("a\0b\n\0", 5);
  WriteFile(dir.path() / "empty", "");
  WriteFile(dir.path() / "small", small);
  WriteFile(dir.path() / "large", large);
  std::filesystem::create_directory(dir.path() / "folder");

  struct Case {
    const char* name;
    size_t max_bytes;
    std::string content;  // when it reads
    // Empty marks a case that must succeed.
    std::string error;    // when it does not
    ErrorKind kind = ErrorKind::kIo;
  };
  const Case cases[] = {
      {"empty", 0, "", ""},
      {"small", 5, small, ""},
      {"large", 20000, large, ""},
      {"large", 19999, "", "larger than 19999 bytes"},
      {"missing", 10, "", "No such file or directory", ErrorKind::kNotFound},
      {"folder", 10, "", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.max_bytes));
    const Result<std::string> read = ReadSmallFile((dir.path() / c.name).string(), c.max_bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(*read, c.content);
    } else {
      EXPECT_THAT(read, IsError(c.error));
      EXPECT_THAT(read, HasErrorKind(c.kind));
    }
  }
}

TEST(ReadFullyTest, ReadsAcrossShortReadsUntilTheSizeOrTheEnd) {
  const FileDescriptor fd(PipeHolding({"abc", "def", "g"}));
  ASSERT_TRUE(fd.valid());
  char buffer[16];
  // Stops inside the second piece: "abc" plus "de", leaving "fg" for the next call.
  Result<size_t> got = ReadFully(fd.get(), buffer, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer, *got), "abcde");
  got = ReadFully(fd.get(), buffer, sizeof buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer, *got), "fg");
  // At the end, zero bytes is a success, not an error.
  got = ReadFully(fd.get(), buffer, sizeof buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);

  EXPECT_THAT(ReadFully(-1, buffer, 1), IsError("Bad file descriptor"));
}

TEST(ReadToEndTest, EverythingLeftWithinTheLimit) {
  const std::string piece(5000, 'p');
  {
    const FileDescriptor fd(PipeHolding({piece, "-", piece}));
    // 5000 + 1 + 5000 is exactly the limit, which is still allowed.
    const Result<std::string> all = ReadToEnd(fd.get(), 10001);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, piece + "-" + piece);
  }
  {
    const FileDescriptor fd(PipeHolding({piece, "-", piece}));
    EXPECT_THAT(ReadToEnd(fd.get(), 10000), IsError("larger than 10000 bytes"));
  }
}

}  // namespace
}  // namespace trevolo
