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
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fit/parser.h"
#include "util/decimal_int.h"
#include "util/small_file.h"
#include "util/timestamp.h"
#include "util/version.h"

namespace {

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendInt(std::string& out, int64_t value) { out += std::to_string(value); }

// Shortest form that reads back as the same double: plain digits for magnitudes from 1e-6 to
// below 1e21 (so 1000000, not 1e+06), exponent form outside that range.
void AppendDouble(std::string& out, double value) {
  char buf[400];
  const double magnitude = value < 0 ? -value : value;
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof(buf), value);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  out.append(buf, end);
}

std::string Rfc3339(const trevolo::Timestamp& ts) {
  const trevolo::CivilTime t = ts.InUtc().Wall();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

void AppendKey(std::string& out, std::string_view key) {
  out += ',';
  AppendString(out, key);
  out += ':';
}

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
    std::string line = "{";
    AppendString(line, "file");
    line += ':';
    AppendString(line, name);

    // The system's reason when it cannot be read: "Is a directory", "No such file or directory".
    const trevolo::Result<std::string> file = trevolo::ReadSmallFile(name, SIZE_MAX);
    if (!file.ok()) {
      AppendKey(line, "error");
      AppendString(line, "cannot read file: " + file.error().message());
      status = 1;
    } else {
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()),
                                           file->size());
      trevolo::Result<trevolo::ActivityMetrics> result = parser.ParseData(bytes);
      for (long r = 1; r < repeat; ++r) result = parser.ParseData(bytes);
      if (!result.ok()) {
        AppendKey(line, "error");
        AppendString(line, result.error().message());
        status = 1;
      } else {
        const trevolo::ActivityMetrics& m = *result;
        AppendKey(line, "start_time");
        AppendString(line, Rfc3339(m.StartTime));
        AppendKey(line, "duration_ms");
        AppendInt(line, m.Duration.count());
        AppendKey(line, "distance");
        AppendDouble(line, m.Distance);
        AppendKey(line, "max_heart_rate");
        AppendInt(line, m.MaxHeartRate);
        AppendKey(line, "avg_heart_rate");
        AppendInt(line, m.AvgHeartRate);
        AppendKey(line, "avg_power");
        AppendInt(line, m.AvgPower);
        AppendKey(line, "calories");
        AppendInt(line, m.Calories);
        AppendKey(line, "elevation_gain");
        AppendDouble(line, m.ElevationGain);
        AppendKey(line, "elevation_loss");
        AppendDouble(line, m.ElevationLoss);
      }
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return status;
}
