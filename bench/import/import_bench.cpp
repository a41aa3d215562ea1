// import_bench: trevolo-import over 2 000 activity files of about 100 KB each, from a folder and
// from a zip laid out as Garmin's data export (the FIT files in an inner zip), each into an
// empty store and then a second time over the same input. Prints wall time and the program's
// peak resident memory for each run.
//
//   import_bench [FILES]   (default 2000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/import_inputs.h"
#include "testing/temp_dir.h"

namespace {

using trevolo::testing::DataExportZip;
using trevolo::testing::NumberedActivity;

constexpr int kRecordSeconds = 3950;  // about 100 KB a file

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

Figures RunImport(const std::filesystem::path& cwd, const std::string& data_dir,
                  const std::string& input) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::setenv("DATA_DIR", data_dir.c_str(), 1);
    ::execl(TREVOLO_IMPORT_BIN, "trevolo-import", input.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.max_rss_kib = usage.ru_maxrss;
  f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

void Print(const char* what, const Figures& f) {
  std::printf("%-30s %7.2f s wall %7.2f s CPU %6.1f MiB peak RSS  exit %d\n", what, f.seconds,
              f.cpu_seconds, static_cast<double>(f.max_rss_kib) / 1024.0, f.status);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  trevolo::testing::TempDir dir;
  const std::filesystem::path folder = dir.path() / "watch";
  std::filesystem::create_directories(folder);
  const std::string zip_path = (dir.path() / "export.zip").string();
  // The inputs are made by a child of their own, so that the memory they take is not counted
  // in the peak of the imports (a child starts with its parent's resident pages).
  std::fflush(stdout);
  const pid_t maker = ::fork();
  if (maker == 0) {
    uint64_t bytes = 0;
    std::vector<std::string> all;
    all.reserve(static_cast<size_t>(files));
    for (int n = 0; n < files; ++n) {
      all.push_back(NumberedActivity(n, kRecordSeconds));
      bytes += all.back().size();
      std::ofstream(folder / ("A" + std::to_string(n) + ".FIT"), std::ios::binary) << all.back();
    }
    const std::string zip = DataExportZip(all);
    std::ofstream(zip_path, std::ios::binary) << zip;
    std::printf("%d files, %.1f MB of FIT; the export zip %.1f MB\n", files,
                static_cast<double>(bytes) / 1e6, static_cast<double>(zip.size()) / 1e6);
    std::fflush(stdout);
    ::_exit(0);
  }
  int made = 0;
  ::waitpid(maker, &made, 0);
  if (!WIFEXITED(made) || WEXITSTATUS(made) != 0) return 1;

  Print("folder, empty store", RunImport(dir.path(), "from-folder", folder.string()));
  Print("folder, everything stored", RunImport(dir.path(), "from-folder", folder.string()));
  Print("nested zip, empty store", RunImport(dir.path(), "from-zip", zip_path));
  Print("nested zip, everything stored", RunImport(dir.path(), "from-zip", zip_path));
  return 0;
}
