#include "http/internal/slab_pool.h"

#include <sys/mman.h>

#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TREVOLO_SLABS_SANITIZED 1
#endif
#endif
#if !defined(TREVOLO_SLABS_SANITIZED) && defined(__SANITIZE_ADDRESS__)
#define TREVOLO_SLABS_SANITIZED 1
#endif

#ifdef TREVOLO_SLABS_SANITIZED
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace trevolo {

namespace {

// Under the address sanitizer, the leak checker is told that slabs hold pointers (it scans no
// mapping of ours on its own), and a block not handed out is poisoned.
#ifdef TREVOLO_SLABS_SANITIZED
void SlabMapped(void* slab) { __lsan_register_root_region(slab, SlabPool::kSlabBytes); }
void SlabUnmapping(void* slab) {
  __asan_unpoison_memory_region(slab, SlabPool::kSlabBytes);
  __lsan_unregister_root_region(slab, SlabPool::kSlabBytes);
}
void BlockOut(void* block, size_t size) { __asan_unpoison_memory_region(block, size); }
void BlockBack(void* block, size_t size) { __asan_poison_memory_region(block, size); }
#else
void SlabMapped(void*) {}
void SlabUnmapping(void*) {}
void BlockOut(void*, size_t) {}
void BlockBack(void*, size_t) {}
#endif

constexpr size_t kAlign = 16;

constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// kSlabBytes of fresh pages at an address that is a multiple of kSlabBytes, or null.
void* MapAlignedSlab() {
  const size_t span = 2 * SlabPool::kSlabBytes;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* raw = static_cast<char*>(mapped);
  const size_t misalign = reinterpret_cast<uintptr_t>(raw) % SlabPool::kSlabBytes;
  const size_t head = misalign == 0 ? 0 : SlabPool::kSlabBytes - misalign;
  char* aligned = raw + head;
  if (head > 0) ::munmap(raw, head);
  char* end = aligned + SlabPool::kSlabBytes;
  if (raw + span > end) ::munmap(end, static_cast<size_t>(raw + span - end));
  return aligned;
}

}  // namespace

// At the start of each slab; the blocks follow. Blocks never handed out lie above `carved`;
// those given back are on the free list.
struct SlabPool::Slab {
  Slab* prev = nullptr;  // in open_
  Slab* next = nullptr;
  void* free = nullptr;  // each free block holds the next one's address
  size_t carved = 0;     // bytes of blocks handed out at least once, from the first block on
  size_t used = 0;       // blocks handed out now
  bool open = false;     // linked into open_
};

SlabPool::SlabPool(size_t block_size)
    : block_size_(RoundUp(block_size == 0 ? 1 : block_size, kAlign)) {
  if (block_size_ > kSlabBytes / 4) throw std::bad_alloc();
}

SlabPool::~SlabPool() {
  while (open_ != nullptr) {
    Slab* slab = open_;
    Unlink(slab);
    SlabUnmapping(slab);
    ::munmap(slab, kSlabBytes);
  }
  // A full slab is not linked anywhere: blocks still out keep theirs (they must not exist).
}

void* SlabPool::Allocate(size_t bytes) {
  if (bytes > block_size_) throw std::bad_alloc();
  constexpr size_t kFirstBlock = RoundUp(sizeof(Slab), kAlign);
  std::lock_guard lock(mu_);
  Slab* slab = open_;
  if (slab == nullptr) {
    void* pages = MapAlignedSlab();
    if (pages == nullptr) throw std::bad_alloc();
    SlabMapped(pages);
    slab = new (pages) Slab;
    ++slabs_;
    slab->open = true;
    open_ = slab;
  }
  void* block = nullptr;
  if (slab->free != nullptr) {
    block = slab->free;
    BlockOut(block, block_size_);
    slab->free = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(slab) + kFirstBlock + slab->carved;
    slab->carved += block_size_;
  }
  ++slab->used;
  const bool more = slab->free != nullptr || kFirstBlock + slab->carved + block_size_ <= kSlabBytes;
  if (!more) Unlink(slab);
  return block;
}

void SlabPool::Deallocate(void* block) noexcept {
  if (block == nullptr) return;
  char* at = static_cast<char*>(block);
  auto* slab = reinterpret_cast<Slab*>(at - reinterpret_cast<uintptr_t>(at) % kSlabBytes);
  std::lock_guard lock(mu_);
  if (--slab->used == 0) {
    if (slab->open) Unlink(slab);
    --slabs_;
    SlabUnmapping(slab);
    ::munmap(slab, kSlabBytes);
    return;
  }
  *static_cast<void**>(block) = slab->free;
  slab->free = block;
  BlockBack(at + sizeof(void*), block_size_ - sizeof(void*));  // the link stays readable
  if (!slab->open) {
    slab->open = true;
    slab->prev = nullptr;
    slab->next = open_;
    if (open_ != nullptr) open_->prev = slab;
    open_ = slab;
  }
}

size_t SlabPool::slab_count() {
  std::lock_guard lock(mu_);
  return slabs_;
}

void SlabPool::Unlink(Slab* slab) {
  if (slab->prev != nullptr) {
    slab->prev->next = slab->next;
  } else {
    open_ = slab->next;
  }
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  slab->prev = slab->next = nullptr;
  slab->open = false;
}

}  // namespace trevolo
