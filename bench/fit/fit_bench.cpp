// FIT decoding throughput (MB/s) over a 4-hour 1 Hz activity file and over small files,
// beside the plain byte-wise CRC-16 pass over the same bytes, which is the floor any full
// decode has to pay.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fit/activity_series.h"
#include "fit/crc.h"
#include "fit/parser.h"
#include "testing/fit_writer.h"
#include "util/small_file.h"

namespace {

using trevolo::testing::ActivityFileSpec;
using trevolo::testing::BuildActivityFile;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string& LargeFile() {
  static const std::string kFile = [] {
    ActivityFileSpec spec;
    spec.record_seconds = 4 * 3600;
    spec.lap_seconds = 600;
    return BuildActivityFile(spec);
  }();
  return kFile;
}

// 64 small files: one to five minutes of records, one lap, one session.
const std::vector<std::string>& SmallFiles() {
  static const std::vector<std::string> kFiles = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      ActivityFileSpec spec;
      spec.record_seconds = 60 + (i % 5) * 60;
      spec.developer_fields = i % 4 == 0;
      spec.compressed_timestamps = i % 4 == 1;
      spec.big_endian = i % 4 == 2;
      out.push_back(BuildActivityFile(spec));
    }
    return out;
  }();
  return kFiles;
}

int64_t SmallBytes() {
  int64_t total = 0;
  for (const std::string& f : SmallFiles()) total += static_cast<int64_t>(f.size());
  return total;
}

// The plain byte-wise table CRC, written out here so that nothing but the loop is measured.
struct ByteTable {
  std::array<uint16_t, 256> t{};
  ByteTable() {
    for (int b = 0; b < 256; ++b) {
      uint16_t crc = static_cast<uint16_t>(b);
      for (int i = 0; i < 8; ++i)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
      t[b] = crc;
    }
  }
};
const ByteTable kTable;

uint16_t PlainCrc(std::span<const uint8_t> data) {
  uint16_t crc = 0;
  for (uint8_t b : data) crc = static_cast<uint16_t>((crc >> 8) ^ kTable.t[(crc ^ b) & 0xFF]);
  return crc;
}

void BM_DecodeLarge(benchmark::State& state) {
  const std::string& file = LargeFile();
  const trevolo::Parser parser;
  for (auto _ : state) {
    auto r = parser.ParseData(Bytes(file));
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_DecodeLarge);

// The same file with its record messages handed on and thinned to the 2 000 points of
// GET /activities/:id/series.
void BM_SeriesLarge(benchmark::State& state) {
  const std::string& file = LargeFile();
  for (auto _ : state) {
    auto r = trevolo::ReadSeries(Bytes(file));
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_SeriesLarge);

void BM_CrcLarge(benchmark::State& state) {
  const std::string& file = LargeFile();
  for (auto _ : state) benchmark::DoNotOptimize(PlainCrc(Bytes(file)));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_CrcLarge);

void BM_CrcNibblesLarge(benchmark::State& state) {
  const std::string& file = LargeFile();
  for (auto _ : state) benchmark::DoNotOptimize(trevolo::fit::Crc16Nibbles(0, Bytes(file)));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_CrcNibblesLarge);

void BM_DecodeSmall(benchmark::State& state) {
  const trevolo::Parser parser;
  for (auto _ : state) {
    for (const std::string& f : SmallFiles()) {
      auto r = parser.ParseData(Bytes(f));
      if (!r.ok()) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(state.iterations() * SmallBytes());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SmallFiles().size()));
}
BENCHMARK(BM_DecodeSmall);

void BM_CrcSmall(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& f : SmallFiles()) benchmark::DoNotOptimize(PlainCrc(Bytes(f)));
  }
  state.SetBytesProcessed(state.iterations() * SmallBytes());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SmallFiles().size()));
}
BENCHMARK(BM_CrcSmall);

// A file of the shared fixtures, or "" when they are not there.
std::string Fixture(const std::string& name) {
  trevolo::Result<std::string> file =
      trevolo::ReadSmallFile(std::string(TREVOLO_FIXTURES_DIR) + "/" + name, SIZE_MAX);
  return file.ok() ? std::move(*file) : std::string();
}

// A real device file, when the shared fixtures are there.
void BM_DecodeFixture(benchmark::State& state) {
  static const std::string kFile = Fixture("fit/2019-02-17-062644-ELEMNT-297E-195-0.fit");
  if (kFile.empty()) {
    state.SkipWithError("fixture not found");
    return;
  }
  const trevolo::Parser parser;
  for (auto _ : state) {
    auto r = parser.ParseData(Bytes(kFile));
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFile.size()));
}
BENCHMARK(BM_DecodeFixture);

// The 2.4 MB ride of the shared fixtures: the summary decode beside the byte-wise CRC pass
// over the same bytes (the ratio of the two is the figure bench/README tracks).
const std::string& Ride() {
  static const std::string kFile = Fixture("fit-unlabelled/big_activity.fit");
  return kFile;
}

void BM_DecodeRide(benchmark::State& state) {
  if (Ride().empty()) {
    state.SkipWithError("fixture not found");
    return;
  }
  const trevolo::Parser parser;
  for (auto _ : state) {
    auto r = parser.ParseData(Bytes(Ride()));
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Ride().size()));
}
BENCHMARK(BM_DecodeRide);

void BM_CrcRide(benchmark::State& state) {
  if (Ride().empty()) {
    state.SkipWithError("fixture not found");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(PlainCrc(Bytes(Ride())));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Ride().size()));
}
BENCHMARK(BM_CrcRide);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-large-file") == 0) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(LargeFile().data(), static_cast<std::streamsize>(LargeFile().size()));
    return out ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
