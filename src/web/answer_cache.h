// AnswerCache: encoded answer bodies of the read routes, kept for the store generation they
// were read at (SQLiteDB::Generation), so that repeated requests skip the queries and the JSON
// writing while the database has not changed.
//
// Only bodies of the newest generation put so far are kept: a Put with a newer generation
// drops every older body, and a Put with an older one is ignored. Get answers a body only for
// exactly the generation it was put with. Bodies are shared, never changed after Put.
//
// Bounded: a body above kMaxBodyBytes is not kept; when the kept bodies would exceed
// kMaxTotalBytes, the least recently used go first.
//
// Thread safety: every method may be called from any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/mutex.h"

namespace trevolo {

class AnswerCache {
 public:
  static constexpr size_t kMaxBodyBytes = size_t{1} << 20;
  static constexpr size_t kMaxTotalBytes = size_t{4} << 20;
  // A body from this size on is large: it is dropped when the service falls quiet
  // (DropLarge). A page of 50 activities (about 23 KB) stays below, the list of 1000 (about
  // 460 KB) lies above.
  static constexpr size_t kLargeBodyBytes = size_t{64} * 1024;
  // Answers share a kept body from this size on rather than copy it: a copy that large is a
  // heap block beyond the threads' own caches, taken under a lock that all serving threads
  // share, while a small copy costs less than the shared count's cache line going from thread
  // to thread. The counts (about 44 bytes) and one activity (about 470) are copied, a page of
  // 50 activities is shared.
  static constexpr size_t kSharedBodyBytes = 1024;

  // The body put under key for exactly this generation, or null.
  std::shared_ptr<const std::string> Get(std::string_view key, uint64_t generation);

  // Keeps body under key for generation (see above for what is dropped or ignored).
  void Put(std::string_view key, uint64_t generation, std::shared_ptr<const std::string> body);

  // Drops every kept body of at least min_bytes (when the service falls quiet: such bodies
  // hold memory that one read of the store gives back). Get answers null for them afterwards.
  void DropLarge(size_t min_bytes);

  // The number of bodies kept (for tests).
  size_t size();

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> body;
  };
  using Lru = std::list<Entry>;  // most recently used first

  void Clear() REQUIRES(mu_);

  Mutex mu_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // the generation of every kept body
  Lru lru_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, Lru::iterator> index_ GUARDED_BY(mu_);  // keys in lru_
  size_t total_bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace trevolo
