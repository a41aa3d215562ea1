/*
 * Checks the limit on how much activity file content is held at once. Enter() takes a share of a
 * byte allowance and of a number of reads, waiting up to a set time for room, and the share gives
 * both back when it is replaced or destroyed. ReadActivityFile() hands its share to the caller
 * along with the bytes, so the room stays taken while they are in use.
 */
#include "web/activity_file_reads.h"

#include <sys/stat.h>

#include <thread>

#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using std::chrono::milliseconds;
using trevolo::testing::TempDir;

TEST(ActivityFileReadsTest, SharesAreBoundedInCountAndBytes) {
  ActivityFileReads reads(100, 2, milliseconds(0));
  ActivityFileReads::Share a = reads.Enter(60);
  ASSERT_TRUE(a.held());
  EXPECT_FALSE(reads.Enter(41).held());  // 101 bytes
  ActivityFileReads::Share b = reads.Enter(40);
  ASSERT_TRUE(b.held());
  EXPECT_FALSE(reads.Enter(0).held());  // a third read
  b = ActivityFileReads::Share();       // given back
  // This share is a temporary that ends with the statement, so its 40 bytes are free again for the
  // lines below.
  EXPECT_TRUE(reads.Enter(40).held());
  ActivityFileReads::Share moved = std::move(a);
  EXPECT_FALSE(a.held());  // NOLINT(bugprone-use-after-move): what a move leaves
  // The move handed the 60 bytes on without freeing them, so 41 more would make 101.
  EXPECT_FALSE(reads.Enter(41).held());
  moved = ActivityFileReads::Share();
  EXPECT_TRUE(reads.Enter(100).held());
}

TEST(ActivityFileReadsTest, AWaitingReadGetsTheRoomGivenBack) {
  ActivityFileReads reads(10, 1, std::chrono::minutes(1));
  ActivityFileReads::Share first = reads.Enter(10);
  bool held = false;
  // The waiter may ask before or after the first share is given back and must get its room either
  // way. The result is read only after join(), so the two threads never touch it at once.
  std::thread waiter([&] { held = reads.Enter(10).held(); });
  first = ActivityFileReads::Share();
  waiter.join();
  EXPECT_TRUE(held);
}

TEST(ActivityFileReadsTest, ReadsOnlyRegularFilesWithinTheAllowance) {
  TempDir dir;
  const std::string file = dir.str() + "/1.fit";
  testing::WriteFile(file, std::string(1000, 'f'));
  const std::string fifo = dir.str() + "/fifo.fit";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t allowance;
    ActivityFileRead::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {file, 1000, ActivityFileRead::kOk},
      {file, 999, ActivityFileRead::kTooLarge},
      {dir.str() + "/2.fit", 1000, ActivityFileRead::kMissing},
      {dir.str() + "/none/2.fit", 1000, ActivityFileRead::kMissing},
      {dir.str(), 1000, ActivityFileRead::kFailed},
      {fifo, 1000, ActivityFileRead::kFailed},  // not waited on for a writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ActivityFileReads reads(c.allowance, 1, milliseconds(0));
    ActivityFileRead read = ReadActivityFile(c.path, reads);
    EXPECT_EQ(read.outcome, c.outcome) << read.error;
    EXPECT_EQ(read.share.held(), c.outcome == ActivityFileRead::kOk);
    if (c.outcome == ActivityFileRead::kOk) {
      EXPECT_EQ(read.bytes, std::string(1000, 'f'));
      EXPECT_FALSE(reads.Enter(0).held());  // the read holds its share while its bytes live
    } else {
      EXPECT_FALSE(read.error.empty());
      EXPECT_TRUE(reads.Enter(0).held());
    }
  }
}

}  // namespace
}  // namespace trevolo
