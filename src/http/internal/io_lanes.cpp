#include "http/internal/io_lanes.h"

#include <sched.h>

namespace trevolo {

size_t UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

IoLanes::IoLanes(size_t count) {
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    auto lane = std::make_unique<Lane>();
    lane->work.emplace(lane->ioc.get_executor());
    lanes_.push_back(std::move(lane));
  }
}

IoLanes::~IoLanes() {
  Release();
  Join();
}

void IoLanes::Start() {
  for (auto& lane : lanes_) {
    lane->thread = std::thread([&lane = *lane] { Run(lane); });
  }
}

void IoLanes::Release() {
  // Reset from this thread while the lane thread runs: io_context's work count is atomic.
  for (auto& lane : lanes_) {
    if (lane->work) lane->work->reset();
  }
}

void IoLanes::Join() {
  for (auto& lane : lanes_) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

void IoLanes::Run(Lane& lane) {
  while (true) {
    try {
      lane.ioc.run();
      return;
    } catch (...) {
      // A handler let an exception out; the connection it belonged to is gone, the lane is not.
    }
  }
}

}  // namespace trevolo
