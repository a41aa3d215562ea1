// SlabPool: blocks of one size carved from slabs of pages of their own (64 KiB, mapped from the
// system), for objects that come and go in bursts, such as the server's connections. Kept apart
// from the heap, they neither end up between the heap's long-lived blocks nor keep the pages of
// those blocks resident once they are freed: a slab whose every block is free goes back to the
// system at once.
//
// SlabAllocator<T> hands such blocks to standard containers and std::allocate_shared; it shares
// the pool, so that the pool lives as long as any block it handed out.
//
// Internal to the HTTP server. Thread safety: Allocate and Deallocate may be called from any
// thread at the same time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>

namespace trevolo {

class SlabPool {
 public:
  static constexpr size_t kSlabBytes = size_t{64} * 1024;

  // block_size: the size of every block (rounded up to 16 bytes); at most a quarter of a slab.
  explicit SlabPool(size_t block_size);
  ~SlabPool();  // unmaps every slab: no block may be in use any more
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  size_t block_size() const { return block_size_; }

  // A block of block_size() bytes aligned to 16. Throws std::bad_alloc when bytes is larger
  // than a block or no slab can be mapped.
  void* Allocate(size_t bytes);

  // Gives a block of this pool back.
  void Deallocate(void* block) noexcept;

  // Slabs mapped now (for tests and diagnostics).
  size_t slab_count();

 private:
  struct Slab;

  void Unlink(Slab* slab);  // REQUIRES: mu_ held

  const size_t block_size_;
  std::mutex mu_;
  Slab* open_ = nullptr;  // guarded by mu_: slabs with a free block, the most recent first
  size_t slabs_ = 0;      // guarded by mu_
};

template <class T>
class SlabAllocator {
 public:
  using value_type = T;

  explicit SlabAllocator(std::shared_ptr<SlabPool> pool) : pool_(std::move(pool)) {}
  template <class U>
  SlabAllocator(const SlabAllocator<U>& other) : pool_(other.pool()) {}

  T* allocate(size_t n) {
    if (n > pool_->block_size() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(pool_->Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { pool_->Deallocate(p); }

  const std::shared_ptr<SlabPool>& pool() const { return pool_; }
  template <class U>
  bool operator==(const SlabAllocator<U>& other) const {
    return pool_ == other.pool();
  }

 private:
  std::shared_ptr<SlabPool> pool_;
};

}  // namespace trevolo
