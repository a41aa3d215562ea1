/*
 * Lets equal large bodies share one buffer by looking through weak references to recent ones,
 * which never keep a buffer alive by themselves.
 */
#include "http/internal/shared_bodies.h"

#include <cstring>

namespace trevolo {

std::shared_ptr<const std::string> SharedBodies::Share(std::string body) {
  if (body.size() < kMinShared) return std::make_shared<const std::string>(std::move(body));
  std::vector<std::shared_ptr<const std::string>> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : recent_) {
      auto held = weak.lock();
      if (held && held->size() == body.size()) candidates.push_back(std::move(held));
    }
  }
  // Compared outside the lock: the buffers are immutable and kept alive by candidates.
  for (auto& held : candidates) {
    if (std::memcmp(held->data(), body.data(), body.size()) == 0) return held;
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mu_);
  std::erase_if(recent_, [](const auto& weak) { return weak.expired(); });
  // Expired entries are already gone, so the oldest live one makes room here; its holders keep
  // their buffer, but later bodies no longer match it.
  if (recent_.size() >= kSlots) recent_.erase(recent_.begin());
  recent_.push_back(shared);
  return shared;
}

}  // namespace trevolo
