// ReadAhead: reads a stream of bytes on a thread of its own, a few blocks ahead of the one
// who uses them, so that making the bytes (inflating an archive's entry) and using them
// (reading the zip that the entry holds, which inflates again) run on two cores at once.
//
// The bytes come out whole and in the order the source gave them, its end or its failure in
// its place after them. The source runs on the reading thread only, from the constructor until
// the destructor has joined it; whatever it touches is the reading thread's meanwhile. Should
// no thread start, Next calls the source itself.
//
// Calls to Next must not overlap (one user at a time); the object is not otherwise shared.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace trevolo {

class ReadAhead {
 public:
  // Fills up to `size` bytes at `buffer`: the count (> 0), 0 at the stream's end, or < 0 on
  // a failure, with its text in *error.
  using Source = std::function<ptrdiff_t(char* buffer, size_t size, std::string* error)>;

  // Starts reading with blocks of block_size bytes, at most `blocks` of them held at once.
  ReadAhead(Source source, size_t block_size, size_t blocks);
  // Stops the reading (after the source call under way) and joins the thread.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  struct Chunk {
    const char* data = nullptr;  // valid until the next call
    ptrdiff_t size = 0;          // as the source returned it: > 0, 0 at the end, < 0 failed
    std::string error;           // the source's text when size < 0
  };
  // The next bytes, waiting for them; at the end or after a failure, that again.
  Chunk Next();

 private:
  struct Block {
    std::vector<char> bytes;
    ptrdiff_t size = 0;
    std::string error;
  };

  void Produce();
  // Fills `block` from the source.
  void Fill(Block& block);

  Source source_;
  // Each block is written by the reading thread while it counts as free and read by the user
  // while it counts as filled; the counts under mu_ hand it over.
  std::vector<Block> blocks_;
  Mutex mu_;
  CondVar filled_cv_;                  // a block was filled, or the stream ended
  CondVar freed_cv_;                   // a block was handed back, or stop_ was set
  size_t filled_ GUARDED_BY(mu_) = 0;  // blocks filled and not handed back, in ring order
  bool stop_ GUARDED_BY(mu_) = false;
  size_t next_ = 0;       // the user's next block (user side only)
  bool holding_ = false;  // the user holds blocks_[next_] (user side only)
  bool ended_ = false;    // without a thread: the source ended or failed (user side only)
  std::thread thread_;    // not joinable: no thread, Next reads itself
};

}  // namespace trevolo
