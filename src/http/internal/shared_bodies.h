// SharedBodies: identical large answer bodies that are being written at the same time share
// one buffer. Many clients asking for the same big page (a list of 1000 activities) would
// otherwise each hold a copy until their slow readers have taken it, and the server's memory
// would grow with the number of connections.
//
// Internal to the HTTP server. Share() may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevolo {

class SharedBodies {
 public:
  // Bodies below this size are not worth comparing and are never shared.
  static constexpr size_t kMinShared = size_t{64} * 1024;

  // The body as an immutable buffer: one that an answer still being written holds already when
  // it has exactly these bytes, else body itself.
  std::shared_ptr<const std::string> Share(std::string body);

 private:
  static constexpr size_t kSlots = 8;  // most recent large bodies remembered

  std::mutex mu_;
  std::vector<std::weak_ptr<const std::string>> recent_;  // guarded by mu_; newest last
};

}  // namespace trevolo
