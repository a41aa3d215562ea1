// trevolo-import [--dry-run] PATH...: brings activities from FIT files, folders (a watch's
// storage, a synced folder) and zip archives (Garmin's data export, zips inside zips) into the
// service's store and data folder, with the settings the service reads (.env, DB_PATH,
// DATA_DIR). Safe while the service runs on the same store.
//
// Standard output, one line per file, then the totals:
//   Imported PATH as activity ID (TYPE, START)
//   Skipped PATH: REASON
//   Refused PATH: REASON
//   Imported N, skipped M, refused K
// Exit status: 0 when nothing was refused, 1 when something was (or the store could not be
// opened or read), 2 for a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/dotenv.h"
#include "app/settings.h"
#include "importer/importer.h"
#include "progress_line.h"
#include "records/records_keeper.h"
#include "util/line_sink.h"
#include "util/log.h"
#include "util/path.h"
#include "util/time_text.h"

namespace {

constexpr char kUsage[] =
    "usage: trevolo-import [--dry-run] PATH...\n"
    "\n"
    "Imports the activities of FIT files, folders and zip archives (zips inside zips too, as in\n"
    "Garmin's data export) into the store and data folder named by DB_PATH and DATA_DIR (read\n"
    "from the environment and the .env file of the working directory, as the service reads\n"
    "them). Folders are walked recursively without following symbolic links; only FIT activity\n"
    "files are imported, each activity once.\n"
    "\n"
    "  --dry-run  print what would be imported, write nothing\n"
    "  --help     this text\n"
    "\n"
    "Exit status: 0 when nothing was refused, 1 when something was, 2 for a usage error.\n";

class ConsoleReport final : public trevolo::ImportReport {
 public:
  ConsoleReport(trevolo::LineSink& out, trevolo::ProgressLine& progress)
      : out_(out), progress_(progress) {}

  void Imported(const std::string& name, const trevolo::Activity& row) override {
    Line(fmt::format("Imported {} as activity {} ({}, {})\n", name, row.ActivityID,
                     row.ActivityType, trevolo::FormatTimestampText(row.StartTime)));
  }
  void Skipped(const std::string& name, const std::string& reason) override {
    Line(fmt::format("Skipped {}: {}\n", name, reason));
  }
  void Refused(const std::string& name, const std::string& reason) override {
    Line(fmt::format("Refused {}: {}\n", name, reason));
  }
  void Progress(uint64_t bytes_done, uint64_t files_done) override {
    progress_.Update(bytes_done, files_done);
  }

 private:
  void Line(const std::string& text) {
    progress_.Clear();
    out_.Write(text);
  }

  trevolo::LineSink& out_;
  trevolo::ProgressLine& progress_;
};

int UsageError(std::string_view problem) {
  std::fprintf(stderr, "trevolo-import: %.*s\n%s", static_cast<int>(problem.size()), problem.data(),
               kUsage);
  return 2;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A full disk or a file-size limit must fail a write, not end the program; a closed pipe
  // on standard output likewise.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  bool dry_run = false;
  bool options_done = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && (arg == "--help" || arg == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!options_done && arg == "--dry-run") {
      dry_run = true;
    } else if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return UsageError(fmt::format("unknown option {}", arg));
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) return UsageError("no PATH given");

  if (trevolo::Status dotenv = trevolo::ApplyDotenv(".env"); !dotenv.ok()) {
    trevolo::Log("No .env file found, using system environment variables");
    if (!dotenv.error().Is(trevolo::ErrorKind::kNotFound)) {
      trevolo::Log(".env refused: " + dotenv.error().message());
    }
  }
  const trevolo::Settings settings = trevolo::ReadSettings();
  if (trevolo::Status checked = settings.CheckSyncOptions(); !checked.ok()) {
    trevolo::LogFatal("Failed to initialize app:" + checked.error().message());
  }
  if (trevolo::Result<trevolo::ListenAddress> listen = settings.Listen(); !listen.ok()) {
    trevolo::LogFatal("Failed to initialize app:" + listen.error().message());
  }

  // A dry run over a store that does not exist yet creates nothing: it reads as empty.
  std::shared_ptr<trevolo::SQLiteDB> db;
  const std::string db_file = !settings.db_path.empty()
                                  ? settings.db_path
                                  : trevolo::JoinPath(settings.SyncDataDir(), "garmin.db");
  if (!dry_run || Exists(db_file)) {
    trevolo::Result<std::shared_ptr<trevolo::SQLiteDB>> opened =
        trevolo::initDatabase(trevolo::StoreLocation{settings.db_path, settings.data_dir});
    if (!opened.ok()) trevolo::LogFatal("Failed to initialize app:" + opened.error().message());
    db = *opened;
  }

  trevolo::InputTotals totals;
  if (::isatty(STDERR_FILENO) == 1) {
    for (const std::string& path : paths) {
      const trevolo::InputTotals t = trevolo::InputWalker::Count(path);
      totals.files += t.files;
      totals.bytes += t.bytes;
    }
  }
  trevolo::ProgressLine progress(totals.files, totals.bytes);
  ConsoleReport report(trevolo::StdoutSink(), progress);
  trevolo::ImportOptions options;
  options.data_dir = settings.SyncDataDir();
  options.dry_run = dry_run;
  // The best efforts and the name of each imported activity, kept as the service keeps them for
  // a synced one.
  std::shared_ptr<trevolo::RecordsKeeper> records;
  if (db) {
    records = std::make_shared<trevolo::RecordsKeeper>(db);
    options.stored = [records](const trevolo::StoredActivity& a) {
      (void)records->ActivityStored(a);  // a failure leaves it to the service's pass
    };
  }
  trevolo::Importer importer(db, options, report);
  if (trevolo::Status opened = importer.Open(); !opened.ok()) {
    progress.Clear();
    trevolo::Log("Failed to read the stored activities: " + opened.error().message());
    return 1;
  }
  for (const std::string& path : paths) importer.Import(path);
  importer.Finish();
  progress.Clear();

  const trevolo::ImportCounts& counts = importer.counts();
  trevolo::StdoutSink().Write(fmt::format("Imported {}, skipped {}, refused {}\n", counts.imported,
                                          counts.skipped, counts.refused));
  if (db) (void)db->Close();
  return counts.refused > 0 ? 1 : 0;
}
