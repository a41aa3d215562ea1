// trevolo-fit FILE...: prints, for each FIT file, one JSON line with the summary the service
// reads from it, or the error that refuses it (a file that cannot be read among them).
//
//   {"file":"a.fit","start_time":"2019-02-17T06:26:44Z","duration_ms":13471000,...}
//   {"file":"b.fit","error":"failed to decode FIT file: ..."}
//   {"file":"c","error":"cannot read file: Is a directory"}
//
// Exit status: 0 when every file decoded, 1 when any was refused or could not be read, 2 for a
// usage error. --repeat N decodes each file N times (for timing) and prints once; --version
// prints "trevolo-fit VERSION".
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fit/parser.h"
#include "util/decimal_int.h"
#include "util/json_writer.h"
#include "util/small_file.h"
#include "util/timestamp.h"
#include "util/version.h"

namespace {

constexpr char kUsage[] =
    "usage: trevolo-fit [--repeat N] [--] FILE...\n"
    "Prints one JSON line per FIT file: the summary the service reads from its first session,\n"
    "or the error that refuses it. Exit status 0 when every file decoded, 1 when any was\n"
    "refused or could not be read, 2 for a usage error.\n"
    "  --repeat N  decode each file N times (for timing); prints once\n"
    "  --help      print this text\n"
    "  --version   print the version\n";

// A usage error: the reason, then the usage, on standard error; status 2.
int UsageError(const std::string& reason) {
  std::fprintf(stderr, "trevolo-fit: %s\n%s", reason.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long repeat = 1;
  std::vector<std::string> files;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      files.emplace_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "--repeat") {
      if (i + 1 >= argc) return UsageError("--repeat needs a number");
      const std::optional<uint64_t> n = trevolo::ParseDigits(argv[++i], LONG_MAX);
      if (!n || *n < 1) {
        return UsageError("--repeat needs a whole number of at least 1, not \"" +
                          std::string(argv[i]) + "\"");
      }
      repeat = static_cast<long>(*n);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::fputs(trevolo::VersionLine("trevolo-fit").c_str(), stdout);
      return 0;
    } else {
      return UsageError("unknown option " + std::string(arg) +
                        " (use -- before a file name that begins with -)");
    }
  }
  if (files.empty()) return UsageError("no FIT file given");

  int status = 0;
  const trevolo::Parser parser;
  for (const std::string& name : files) {
    trevolo::JsonWriter w;
    w.BeginObject();
    w.Key("file");
    w.String(name);
    // The system's reason when it cannot be read: "Is a directory", "No such file or directory".
    const trevolo::Result<std::string> file = trevolo::ReadSmallFile(name, SIZE_MAX);
    if (!file.ok()) {
      w.Key("error");
      w.String("cannot read file: " + file.error().message());
      status = 1;
    } else {
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()),
                                           file->size());
      trevolo::Result<trevolo::ActivityMetrics> result = parser.ParseData(bytes);
      for (long r = 1; r < repeat; ++r) result = parser.ParseData(bytes);
      if (!result.ok()) {
        w.Key("error");
        w.String(result.error().message());
        status = 1;
      } else {
        const trevolo::ActivityMetrics& m = *result;
        w.Key("start_time");
        w.Time(m.StartTime.InUtc());
        w.Key("duration_ms");
        w.Int(m.Duration.count());
        w.Key("distance");
        w.Double(m.Distance);
        w.Key("max_heart_rate");
        w.Int(m.MaxHeartRate);
        w.Key("avg_heart_rate");
        w.Int(m.AvgHeartRate);
        w.Key("avg_power");
        w.Int(m.AvgPower);
        w.Key("calories");
        w.Int(m.Calories);
        w.Key("elevation_gain");
        w.Double(m.ElevationGain);
        w.Key("elevation_loss");
        w.Double(m.ElevationLoss);
      }
    }
    w.EndObject();
    trevolo::Result<std::string> text = std::move(w).Finish();
    if (!text.ok()) {
      // A figure JSON cannot hold (a distance that is not a number): the line says so instead.
      trevolo::JsonWriter refusal;
      refusal.BeginObject();
      refusal.Key("file");
      refusal.String(name);
      refusal.Key("error");
      refusal.String(text.error().message());
      refusal.EndObject();
      text = std::move(refusal).Finish();
      status = 1;
    }
    std::string line = std::move(*text);  // texts alone are always written
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return status;
}
