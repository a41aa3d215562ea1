// NullSink: a line sink that drops what it is given, for benchmarks and fuzz targets that run
// the service's parts without their output. Safe from any thread.
#pragma once

#include <string_view>

#include "util/line_sink.h"

namespace trevolo::testing {

class NullSink final : public LineSink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace trevolo::testing
