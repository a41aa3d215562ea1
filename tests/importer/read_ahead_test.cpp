/*
 * Checks ReadAhead, which runs a source on its own thread and hands its blocks to the caller
 * through Next. A positive size means data, 0 the end and -1 a failure with its error text.
 * Scripted sources count their calls, which shows how far the thread has read and when it stops.
 */
#include "importer/read_ahead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace trevolo {
namespace {

// A source handing out `pieces` in order, then ending or failing.
ReadAhead::Source PiecesThen(std::vector<std::string> pieces, bool fail, int* calls = nullptr) {
  // The position i lives inside the lambda, hence mutable. Pieces must not be empty, as returning
  // 0 means the end.
  return [pieces = std::move(pieces), fail, calls, i = size_t{0}](
             char* buffer, size_t size, std::string* error) mutable -> ptrdiff_t {
    if (calls) ++*calls;
    if (i == pieces.size()) {
      if (!fail) return 0;
      *error = "the disk went away";
      return -1;
    }
    const std::string& p = pieces[i++];
    EXPECT_LE(p.size(), size);
    std::memcpy(buffer, p.data(), p.size());
    return static_cast<ptrdiff_t>(p.size());
  };
}

// Handles 0 and -1 first, since -1 cast to size_t would be a huge length.
std::string Take(const ReadAhead::Chunk& c) {
  return c.size > 0 ? std::string(c.data, static_cast<size_t>(c.size)) : std::string();
}

TEST(ReadAheadTest, HandsOnEveryPieceInOrderThenItsEndOrFailureAgainAndAgain) {
  std::vector<std::string> pieces;
  // Lengths run from 1 to 7 and letters cycle, so neighbouring pieces differ: piece 8 is "ii".
  for (int i = 0; i < 50; ++i)
    pieces.push_back(std::string(static_cast<size_t>(i % 7 + 1), 'a' + i % 26));
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "ending");
    // A plain int is enough, as it is read only after ahead is destroyed. 50 pieces and one end
    // make 51 calls.
    int calls = 0;
    {
      ReadAhead ahead(PiecesThen(pieces, fail, &calls), 16, 3);
      for (const std::string& want : pieces) {
        const ReadAhead::Chunk c = ahead.Next();
        ASSERT_EQ(Take(c), want);
        // The bytes stay as they were while the thread reads on.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(Take(c), want);
      }
      for (int again = 0; again < 3; ++again) {
        const ReadAhead::Chunk c = ahead.Next();
        EXPECT_EQ(c.size, fail ? -1 : 0);
        EXPECT_EQ(c.error, fail ? "the disk went away" : "");
      }
    }
    EXPECT_EQ(calls, 51) << "the source is not asked again after its end";
  }
}

TEST(ReadAheadTest, ReadsOnlyAFewBlocksAheadAndStopsWhenDestroyed) {
  std::atomic<int> calls{0};
  {
    ReadAhead ahead(
        [&](char* buffer, size_t, std::string*) -> ptrdiff_t {
          ++calls;
          buffer[0] = 'x';
          return 1;  // never ends
        },
        8, 4);
    EXPECT_EQ(Take(ahead.Next()), "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The source never ends, so only the limit of 4 blocks holds the thread back.
    EXPECT_LE(calls.load(), 4);
  }
  const int at_end = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), at_end);
}

TEST(ReadAheadTest, AnEmptyStreamEndsAtOnce) {
  ReadAhead ahead(PiecesThen({}, false), 16, 2);
  EXPECT_EQ(ahead.Next().size, 0);
}

}  // namespace
}  // namespace trevolo
