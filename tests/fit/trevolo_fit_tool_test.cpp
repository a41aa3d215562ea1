// The trevolo-fit command: one JSON line per file, in the order given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fit_writer.h"
#include "test_support.h"

namespace trevolo {
namespace {

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(TrevoloFitTool, PrintsSummaryOrErrorPerFile) {
  testing::TempDir dir;
  const std::string good = dir.str() + "/good.fit";
  const std::string empty = dir.str() + "/empty.fit";
  const std::string settings = dir.str() + "/settings \"x\".fit";
  testing::ActivityFileSpec spec;
  spec.record_seconds = 30;
  WriteFile(good, testing::BuildActivityFile(spec));
  WriteFile(empty, "");
  spec.file_type = 2;
  WriteFile(settings, testing::BuildActivityFile(spec));

  const std::string out = RunCommand(std::string("'") + TREVOLO_FIT_TOOL + "' --repeat 3 '" + good +
                                     "' '" + empty + "' '" + settings + "'");
  EXPECT_EQ(
      out, "{\"file\":\"" + good +
               "\",\"start_time\":\"2021-09-08T01:46:40Z\",\"duration_ms\":3600000,"
               "\"distance\":1000000,\"max_heart_rate\":175,\"avg_heart_rate\":140,"
               "\"avg_power\":210,\"calories\":700,\"elevation_gain\":320,\"elevation_loss\":310}\n"
               "{\"file\":\"" +
               empty +
               "\",\"error\":\"failed to decode FIT file: error decoding header: read size: "
               "unexpected EOF\"}\n"
               "{\"file\":\"" +
               dir.str() +
               "/settings \\\"x\\\".fit\",\"error\":\"failed to get activity from FIT: fit file "
               "type is Settings, not Activity\"}\n");
}

}  // namespace
}  // namespace trevolo
