#include "web/process_info.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/decimal_int.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

// The fields of text that white space (blanks, line ends) separates.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (true) {
    pos = text.find_first_not_of(" \t\n", pos);
    if (pos == std::string_view::npos) return fields;
    const size_t end = std::min(text.find_first_of(" \t\n", pos), text.size());
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

std::optional<int64_t> Count(std::string_view field) {
  const std::optional<uint64_t> n = ParseDigits(field, INT64_MAX);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

}  // namespace

std::optional<int64_t> ResidentMemoryBytes() {
  const Result<std::string> statm = ReadSmallFile("/proc/self/statm");
  if (!statm.ok()) return std::nullopt;
  // "size resident shared text lib data dt", in pages.
  const std::vector<std::string_view> fields = Fields(*statm);
  if (fields.size() < 2 || !Count(fields[0])) return std::nullopt;
  const std::optional<int64_t> resident_pages = Count(fields[1]);
  if (!resident_pages) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return *resident_pages * page;
}

std::optional<double> ProcessStartTimeSeconds() {
  const Result<std::string> stat = ReadSmallFile("/proc/self/stat");
  if (!stat.ok()) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks: count from after it.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field 3 (state) is the first after the name; field 22 (starttime) the 20th.
  const std::vector<std::string_view> fields = Fields(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  const std::optional<uint64_t> start_ticks = ParseDigits(fields[19], UINT64_MAX);
  if (!start_ticks) return std::nullopt;

  const Result<std::string> proc_stat = ReadSmallFile("/proc/stat");
  if (!proc_stat.ok()) return std::nullopt;
  // The line "btime SECONDS".
  const std::string_view text = *proc_stat;
  const size_t line = text.substr(0, 6) == "btime " ? 0 : text.find("\nbtime ");
  if (line == std::string_view::npos) return std::nullopt;
  const size_t from = line == 0 ? 6 : line + 7;
  const std::optional<int64_t> boot_time = Count(text.substr(from, text.find('\n', from) - from));
  const long ticks = sysconf(_SC_CLK_TCK);
  if (!boot_time || ticks <= 0) return std::nullopt;
  return static_cast<double>(*boot_time) +
         static_cast<double>(*start_ticks) / static_cast<double>(ticks);
}

}  // namespace trevolo
