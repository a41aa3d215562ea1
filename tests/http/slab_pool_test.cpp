// The pool of same-size blocks in slabs of their own: blocks are distinct and aligned, slabs are
// mapped as needed and unmapped as soon as every block of theirs is free.
#include "http/internal/slab_pool.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLAB_TEST_SANITIZED 1
#endif
#endif
#if !defined(SLAB_TEST_SANITIZED) && defined(__SANITIZE_ADDRESS__)
#define SLAB_TEST_SANITIZED 1
#endif
#ifdef SLAB_TEST_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace trevolo {
namespace {

TEST(SlabPoolTest, BlocksAreDistinctAlignedAndSlabsGoWhenEmpty) {
  SlabPool pool(1000);
  EXPECT_EQ(pool.block_size(), 1008u);
  const size_t per_slab = SlabPool::kSlabBytes / pool.block_size();
  std::vector<void*> blocks;
  for (size_t i = 0; i < 3 * per_slab; ++i) {
    void* b = pool.Allocate(1000);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    std::memset(b, static_cast<int>(i), 1000);  // writable all through, no overlap (below)
    blocks.push_back(b);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char*>(blocks[i])[999], static_cast<unsigned char>(i));
  }
  EXPECT_GE(pool.slab_count(), 3u);
  EXPECT_LE(pool.slab_count(), 4u);

  // Freed blocks are handed out again before a new slab is mapped.
  void* again = blocks.back();
  pool.Deallocate(again);
  blocks.pop_back();
  const size_t slabs = pool.slab_count();
  blocks.push_back(pool.Allocate(1));
  EXPECT_EQ(blocks.back(), again);
  EXPECT_EQ(pool.slab_count(), slabs);

  for (void* b : blocks) pool.Deallocate(b);
  EXPECT_EQ(pool.slab_count(), 0u);
}

TEST(SlabPoolTest, RefusesWhatDoesNotFit) {
  SlabPool pool(64);
  EXPECT_THROW(pool.Allocate(65), std::bad_alloc);
  EXPECT_THROW(SlabPool{SlabPool::kSlabBytes}, std::bad_alloc);
  SlabAllocator<uint64_t> alloc(std::make_shared<SlabPool>(64));
  EXPECT_THROW(alloc.allocate(9), std::bad_alloc);
  alloc.deallocate(alloc.allocate(8), 8);
}

// Objects made with allocate_shared on one thread and released on others, as the server's
// connections are; the pool lives until the last of them is gone.
TEST(SlabPoolTest, SharedObjectsAcrossThreadsKeepThePoolAlive) {
  auto pool = std::make_shared<SlabPool>(sizeof(std::string) + 64);
  std::weak_ptr<SlabPool> watch = pool;
  std::vector<std::shared_ptr<std::string>> made;
  for (int i = 0; i < 2000; ++i) {
    made.push_back(
        std::allocate_shared<std::string>(SlabAllocator<std::string>(pool), std::to_string(i)));
  }
  EXPECT_GT(pool->slab_count(), 1u);
  pool.reset();
  EXPECT_FALSE(watch.expired());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&made, t] {
      for (size_t i = static_cast<size_t>(t); i < made.size(); i += 4) {
        EXPECT_EQ(*made[i], std::to_string(i));
        made[i].reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(watch.expired());
}

// What a live block points to is not a leak: the leak checker scans the slabs.
TEST(SlabPoolTest, HeapBlocksHeldOnlyByASlabBlockAreNoLeak) {
#ifndef SLAB_TEST_SANITIZED
  GTEST_SKIP() << "needs the address sanitizer's leak checker";
#else
  SlabPool pool(64);
  void* block = pool.Allocate(64);
  // Made on a thread that has ended by the check: only the slab holds the address then.
  std::thread([block] {
    auto* held = new std::string(100, 'x');
    std::memcpy(block, &held, sizeof held);
  }).join();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  std::string* back = nullptr;
  std::memcpy(&back, block, sizeof back);
  delete back;
  pool.Deallocate(block);
#endif
}

}  // namespace
}  // namespace trevolo
