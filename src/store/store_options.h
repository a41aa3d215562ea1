// Settings of the store's connections that callers may change (tests shorten the busy timeout).
#pragma once

#include <chrono>
#include <cstddef>

namespace trevolo {

struct StoreOptions {
  // How long a statement that finds the file locked keeps retrying before "database is locked".
  std::chrono::milliseconds busy_timeout{5000};
  // How many connections the pool keeps open while idle; connections handed back beyond that
  // are closed. Above the number of threads that read at once in normal service (one per CPU),
  // so that steady load reuses connections and only a burst beyond it closes some.
  size_t max_idle_connections = 16;
};

}  // namespace trevolo
