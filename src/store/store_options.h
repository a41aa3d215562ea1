// Settings of the store's connections that callers may change (tests shorten the busy timeout).
#pragma once

#include <chrono>

namespace trevolo {

struct StoreOptions {
  // How long a statement that finds the file locked keeps retrying before "database is locked".
  std::chrono::milliseconds busy_timeout{5000};
};

}  // namespace trevolo
