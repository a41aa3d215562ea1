// libFuzzer target: any bytes through Parser::ParseData. It must decode them or refuse them,
// never crash, leak or read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fit/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const trevolo::Parser parser;
  trevolo::Result<trevolo::ActivityMetrics> result =
      parser.ParseData(std::span<const uint8_t>(data, size));
  if (!result.ok() && result.error().message().empty()) __builtin_trap();
  return 0;
}
