// Settings of the store's connections that callers may change (tests shorten the busy timeout).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace trevolo {

struct StoreOptions {
  // How long a statement that finds the file locked keeps retrying before "database is locked".
  std::chrono::milliseconds busy_timeout{5000};
  // How many connections the pool keeps open while idle; connections handed back beyond that
  // are closed. Above the number of threads that read at once in normal service (one per CPU),
  // so that steady load reuses its connections and only a burst beyond that closes some (a
  // newly opened connection also makes the kept HTTP answers be read again).
  size_t max_idle_connections =
      std::max<size_t>(16, size_t{2} * std::thread::hardware_concurrency());
};

}  // namespace trevolo
