/*
 * Keeps bodies in a recency list with a hash index into it, under one mutex together with their
 * byte total. Get moves a hit to the front, and Put makes room from the back. The index keys are
 * views of the strings inside the list entries, so an entry must leave the index before it leaves
 * the list.
 */
#include "web/answer_cache.h"

namespace trevolo {

std::shared_ptr<const std::string> AnswerCache::Get(std::string_view key, uint64_t generation) {
  MutexLock lock(mu_);
  if (generation != generation_) return nullptr;
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Relinks the node without copying it, so the iterator in index_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->body;
}

void AnswerCache::Put(std::string_view key, uint64_t generation,
                      std::shared_ptr<const std::string> body) {
  // A body that passes is at most 1 MiB, so evicting towards the 4 MiB total can always make room.
  if (body == nullptr || body->size() > kMaxBodyBytes) return;
  MutexLock lock(mu_);
  if (generation < generation_) return;
  if (generation > generation_) {
    Clear();
    generation_ = generation;
  }
  if (auto it = index_.find(key); it != index_.end()) {
    const Lru::iterator entry = it->second;
    total_bytes_ -= entry->body->size();
    index_.erase(it);  // before its key goes with the entry
    lru_.erase(entry);
  }
  while (!lru_.empty() && total_bytes_ + body->size() > kMaxTotalBytes) {
    total_bytes_ -= lru_.back().body->size();
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  total_bytes_ += body->size();
  lru_.push_front(Entry{std::string(key), std::move(body)});
  // The view must be of the stored key, as the caller's may end after this call.
  index_.emplace(lru_.front().key, lru_.begin());
}

void AnswerCache::DropLarge(size_t min_bytes) {
  MutexLock lock(mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (it->body->size() < min_bytes) {
      ++it;
      continue;
    }
    total_bytes_ -= it->body->size();
    index_.erase(it->key);
    it = lru_.erase(it);
  }
}

size_t AnswerCache::size() {
  MutexLock lock(mu_);
  return lru_.size();
}

void AnswerCache::Clear() {
  index_.clear();
  lru_.clear();
  total_bytes_ = 0;
}

}  // namespace trevolo
