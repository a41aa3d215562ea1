// HandlerMemory: room for one pending asynchronous operation of a connection, owned by the
// connection, so that reading and writing take no block from the heap (Asio's allocation
// idiom). An operation that does not fit, or that comes while the room is taken, gets its
// block from the heap as before.
//
// BoundToMemory(memory, handler) gives the handler with an allocator over that room; Asio then
// places the operation that will call the handler there.
//
// Internal to the HTTP server. Not thread-safe: used by one connection's handlers, which run
// one at a time.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace trevolo::engine {

class HandlerMemory {
 public:
  // The request cycle's operations take up to 232 bytes here (g++ 12, Boost 1.74).
  static constexpr size_t kBytes = 256;

  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* Allocate(size_t size) {
    if (!in_use_ && size <= kBytes) {
      in_use_ = true;
      return storage_;
    }
    return ::operator new(size);
  }

  // Whether an operation holds the room now.
  bool in_use() const { return in_use_; }

  void Deallocate(void* pointer) {
    if (pointer == storage_) {
      in_use_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[kBytes];
  bool in_use_ = false;
};

template <class T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory()) {}

  T* allocate(size_t n) const { return static_cast<T*>(memory_->Allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, size_t) const { memory_->Deallocate(pointer); }

  HandlerMemory* memory() const { return memory_; }
  template <class U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory();
  }

 private:
  HandlerMemory* memory_;
};

// A completion handler whose operation Asio places in a HandlerMemory.
template <class Handler>
class MemoryBoundHandler {
 public:
  using allocator_type = HandlerAllocator<Handler>;

  MemoryBoundHandler(HandlerMemory& memory, Handler handler)
      : memory_(memory), handler_(std::move(handler)) {}

  allocator_type get_allocator() const noexcept { return allocator_type(memory_); }

  template <class... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  HandlerMemory& memory_;
  Handler handler_;
};

template <class Handler>
MemoryBoundHandler<Handler> BoundToMemory(HandlerMemory& memory, Handler handler) {
  return MemoryBoundHandler<Handler>(memory, std::move(handler));
}

}  // namespace trevolo::engine
