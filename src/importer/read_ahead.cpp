#include "importer/read_ahead.h"

#include <system_error>
#include <utility>

namespace trevolo {

ReadAhead::ReadAhead(Source source, size_t block_size, size_t blocks)
    : source_(std::move(source)), blocks_(blocks < 1 ? 1 : blocks) {
  for (Block& b : blocks_) b.bytes.resize(block_size);
  try {
    thread_ = std::thread([this] { Produce(); });
  } catch (const std::system_error&) {
    // No thread: Next reads for itself.
  }
}

ReadAhead::~ReadAhead() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  freed_cv_.SignalAll();
  thread_.join();
}

void ReadAhead::Fill(Block& block) {
  block.error.clear();
  block.size = source_(block.bytes.data(), block.bytes.size(), &block.error);
}

void ReadAhead::Produce() {
  for (size_t i = 0;; i = (i + 1) % blocks_.size()) {
    {
      MutexLock lock(mu_);
      while (filled_ == blocks_.size() && !stop_) freed_cv_.Wait(mu_);
      if (stop_) return;
    }
    Block& block = blocks_[i];
    Fill(block);
    {
      MutexLock lock(mu_);
      ++filled_;
    }
    filled_cv_.Signal();
    if (block.size <= 0) return;  // the end or a failure: nothing follows
  }
}

ReadAhead::Chunk ReadAhead::Next() {
  if (!thread_.joinable()) {
    Block& block = blocks_.front();
    // After the end or a failure the source is not called again.
    if (!ended_) {
      Fill(block);
      ended_ = block.size <= 0;
    }
    return Chunk{block.bytes.data(), block.size, block.error};
  }
  {
    MutexLock lock(mu_);
    if (holding_) {
      holding_ = false;
      --filled_;
      next_ = (next_ + 1) % blocks_.size();
      freed_cv_.Signal();
    }
    while (filled_ == 0) filled_cv_.Wait(mu_);
  }
  const Block& block = blocks_[next_];
  // The end and a failure stay where they are: every later call meets them again.
  if (block.size > 0) holding_ = true;
  return Chunk{block.bytes.data(), block.size, block.error};
}

}  // namespace trevolo
