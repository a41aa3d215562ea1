#include "app/connection_cap.h"

#include <sys/resource.h>

#include <algorithm>

namespace trevolo {

namespace {
constexpr size_t kMinimumCap = 4;
constexpr size_t kSyncReserve = 32;  // remote connections, FIT files, the data directory
}  // namespace

size_t DescriptorReserve(size_t loop_threads, size_t worker_threads) {
  const size_t fixed = 3 + 1;                   // standard streams, listening socket
  const size_t loops = 3 * (loop_threads + 1);  // epoll, eventfd and timerfd per event loop
  const size_t store = 3 * (loop_threads + worker_threads);  // database, journal, shared memory
  return fixed + loops + store + kSyncReserve;
}

size_t ConnectionCap(uint64_t fd_limit, size_t loop_threads, size_t worker_threads) {
  const uint64_t reserve = DescriptorReserve(loop_threads, worker_threads);
  if (fd_limit <= reserve + kMinimumCap) return kMinimumCap;
  return static_cast<size_t>(std::min<uint64_t>(fd_limit - reserve, SIZE_MAX));
}

size_t ConnectionCapForThisProcess(size_t loop_threads, size_t worker_threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return ConnectionCap(1u << 20, loop_threads, worker_threads);
  }
  return ConnectionCap(limit.rlim_cur, loop_threads, worker_threads);
}

}  // namespace trevolo
