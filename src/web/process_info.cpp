/*
 * Works out this process's memory use and start time from the text files under /proc. Both
 * functions return nullopt as soon as a figure they need is missing or unusable.
 */
#include "web/process_info.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace trevolo {

std::optional<int64_t> ResidentMemoryBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size_pages = 0, resident_pages = 0;
  // Both sizes count pages; the first is read only to get to the second.
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident_pages * page;
}

std::optional<double> ProcessStartTimeSeconds() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks: count from after it.
  const size_t close = stat.rfind(')');
  // The last parenthesis is the one sought, since the name may itself contain one. An unreadable
  // file leaves stat empty and ends here too.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; field 22 (starttime) the 20th.
  for (int i = 3; i < 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return std::nullopt;

  std::ifstream proc_stat("/proc/stat");
  long long boot_time = -1;
  for (std::string line; std::getline(proc_stat, line);) {
    if (line.rfind("btime ", 0) == 0) {
      // Skips the six characters of "btime ", which the test above found at the start of the line.
      boot_time = std::strtoll(line.c_str() + 6, nullptr, 10);
      break;
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (boot_time < 0 || ticks <= 0) return std::nullopt;
  // Ticks count from boot: boot at 1000 and 250 ticks at 100 a second give 1002.5.
  return static_cast<double>(boot_time) +
         static_cast<double>(start_ticks) / static_cast<double>(ticks);
}

}  // namespace trevolo
