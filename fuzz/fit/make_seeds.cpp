// Writes the fuzzer's seed corpus: small FIT files that reach every kind of record.
//
//   fuzz_fit_seeds DIR
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testing/fit_writer.h"

using namespace trevolo::testing;
using namespace trevolo::testing::fit_base;

namespace {

// Builds each seed in memory and writes it whole into the given folder, replacing a file of the
// same name. Most seeds start from Small and change a setting or two, so each steers the parser to
// a different branch; the last is put together record by record with FitWriter. The folder must
// exist already, since opening a stream does not create it.
void Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Six seconds at three a lap give two laps, while the file stays small enough to mutate quickly.
ActivityFileSpec Small() {
  ActivityFileSpec spec;
  spec.record_seconds = 6;
  spec.lap_seconds = 3;
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_fit_seeds DIR\n";
    return 2;
  }
  const std::string dir = argv[1];

  Write(dir, "activity.fit", BuildActivityFile(Small()));

  ActivityFileSpec be = Small();
  be.big_endian = true;
  Write(dir, "big-endian.fit", BuildActivityFile(be));

  ActivityFileSpec compressed = Small();
  compressed.compressed_timestamps = true;
  Write(dir, "compressed-timestamps.fit", BuildActivityFile(compressed));

  ActivityFileSpec dev = Small();
  dev.developer_fields = true;
  Write(dir, "developer-fields.fit", BuildActivityFile(dev));

  ActivityFileSpec twelve = Small();
  twelve.header.size = 12;
  Write(dir, "header-12.fit", BuildActivityFile(twelve));

  ActivityFileSpec no_crc = Small();
  no_crc.header.header_crc = false;
  no_crc.sessions = {FitSessionValues::None(), FitSessionValues{}};
  Write(dir, "header-crc-zero-two-sessions.fit", BuildActivityFile(no_crc));

  ActivityFileSpec settings = Small();
  settings.file_type = 2;
  settings.sessions.clear();
  Write(dir, "settings.fit", BuildActivityFile(settings));

  FitWriter odd;
  odd.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}});
  odd.Data(0, {4, 1});
  // Field 1 declares 3 bytes for a two-byte type and field 2 declares none; the data below matches
  // these sizes with 3, 0 and 8 bytes.
  odd.Define(3, 0xFF00, {{1, 3, kUint16}, {2, 0, kString}, {3, 8, kFloat64}});
  odd.Data(3, {"abc", "", "01234567"});
  odd.Define(1, 18, {{9, 2, kUint16}, {16, 1, kUint8}}, true, {{0, 2, 0}});
  odd.Data(1, {150, 140}, "ab");
  // A compressed header has two bits for the local type and five for the time offset, so 1 and 7
  // both fit.
  odd.CompressedData(1, 7, {151, 141});
  Write(dir, "unknown-message-narrow-fields.fit", odd.Finish());
  return 0;
}
