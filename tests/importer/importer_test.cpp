/*
 * Runs the importer over files, folders and zips built in a temporary directory, then checks three
 * results against each other: the lines reported, the rows in the SQLite store and the copies in
 * the activities folder. The fixture's Run does one whole import: open, import each path, finish,
 * and return the lines. The store handle is opened on first use and shared by later calls, so
 * tests drop it before they delete the data folder, read the database as bytes or fork. Other
 * cases hold the database lock from a second connection or limit the file size to see that a
 * refused file leaves neither row nor copy.
 */
#include "importer/importer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fit/parser.h"
#include "importer/file_identity.h"
#include "store/file_identities.h"
#include "sync/activity_record.h"
#include "testing/fit_writer.h"
#include "testing/import_inputs.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/test_support.h"
#include "util/time_text.h"

namespace trevolo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using trevolo::testing::ActivityFileSpec;
using trevolo::testing::BuildActivityFile;
using trevolo::testing::DataExportZip;
using trevolo::testing::NumberedActivity;
using trevolo::testing::ReadFile;
using trevolo::testing::ScopedTimeZone;
using trevolo::testing::TempDir;
using trevolo::testing::WriteFile;
using trevolo::testing::WriteWatchStorage;

ImportOptions DryRun() {
  ImportOptions options;
  options.dry_run = true;
  return options;
}

// With no patience, a locked store leads to a refusal instead of a longer wait.
ImportOptions NoPatience() {
  ImportOptions options;
  options.busy_patience = std::chrono::milliseconds(0);
  return options;
}

// Turns each callback into one line of text, kept in the order of the calls. Tests match these
// lines whole or cut ids out of them, so the wording here and the expectations below must change
// together.
class LineReport final : public ImportReport {
 public:
  void Imported(const std::string& name, const Activity& row) override {
    lines.push_back(fmt::format("Imported {} as activity {} ({}, {})", name, row.ActivityID,
                                row.ActivityType, FormatTimestampText(row.StartTime)));
  }
  void Skipped(const std::string& name, const std::string& reason) override {
    lines.push_back(fmt::format("Skipped {}: {}", name, reason));
  }
  void Refused(const std::string& name, const std::string& reason) override {
    lines.push_back(fmt::format("Refused {}: {}", name, reason));
  }
  std::vector<std::string> lines;
};

class ImporterTest : public ::testing::Test {
 protected:
  // Lies inside the temporary directory but is not created here, so a test can tell whether an
  // import created it.
  std::string data_dir() const { return (dir_.path() / "data").string(); }
  std::string db_path() const { return data_dir() + "/garmin.db"; }
  std::string activities_dir() const { return data_dir() + "/activities"; }

  // The busy timeout counts only for the call that opens the database; later calls return the
  // cached handle whatever they pass. A test that wants a short timeout must therefore call this
  // before Run or Rows.
  std::shared_ptr<SQLiteDB> Store(
      std::chrono::milliseconds busy = std::chrono::milliseconds(5000)) {
    if (!db_) {
      Result<std::shared_ptr<SQLiteDB>> db =
          initDatabase(StoreLocation{"", data_dir()}, StoreOptions{.busy_timeout = busy});
      EXPECT_OK(db);
      db_ = *db;
    }
    return db_;
  }

  // Runs one import over paths; returns its lines.
  std::vector<std::string> Run(const std::vector<std::string>& paths, ImportOptions options = {},
                               ImportCounts* counts = nullptr) {
    options.data_dir = data_dir();
    LineReport report;
    // A dry run without a database gets a null store, because calling Store() would create the
    // very database that a dry run must not write.
    Importer importer(options.dry_run && !std::filesystem::exists(db_path()) ? nullptr : Store(),
                      options, report);
    EXPECT_OK(importer.Open());
    for (const std::string& p : paths) importer.Import(p);
    importer.Finish();
    if (counts) *counts = importer.counts();
    return report.lines;
  }

  // Goes through Store(), so it opens the database again if a test has dropped the handle.
  std::vector<Activity> Rows() {
    Result<std::vector<Activity>> rows = Store()->GetActivities(-1, 0);
    EXPECT_OK(rows);
    return rows.ok() ? *rows : std::vector<Activity>{};
  }

  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> names;
    // Before the first import the folder may not exist; that counts as no files.
    if (!std::filesystem::exists(activities_dir())) return names;
    for (const auto& e : std::filesystem::directory_iterator(activities_dir())) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make results comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: db_ lets go of the store before dir_ is destroyed, so
  // keep dir_ declared first.
  TempDir dir_;
  std::shared_ptr<SQLiteDB> db_;
};

TEST_F(ImporterTest, WatchStorageGivesOneRowAndOneCopyPerActivityAsASyncWritesThem) {
  // Fixes the zone so that the printed start times do not depend on the machine's setting.
  ScopedTimeZone tz("UTC");
  const auto files = WriteWatchStorage(dir_.path() / "watch", 2);
  const std::string w = (dir_.path() / "watch").string();
  ImportCounts counts;
  const std::vector<std::string> lines = Run({w}, {}, &counts);

  const std::string fit0 = ReadFile(files[0]);
  // The span only points into the string, so the string must outlive whatever reads it.
  const auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  Result<fit::FitFile> decoded = fit::Decode(bytes(fit0));
  ASSERT_OK(decoded);
  // The id is derived from the file's identity alone, so the test can work it out without asking
  // the store.
  const int64_t id0 = LocalActivityId(FileIdentity(*decoded, bytes(fit0)));
  EXPECT_LT(id0, 0);
  // Below 2^53 a double holds every integer exactly, so the id survives readers that keep numbers
  // as doubles.
  EXPECT_LT(-id0, int64_t{1} << 53);

  // ElementsAre checks the order too: files come in path order, Activity, GarminDevice.xml,
  // Monitor, Settings. Ids are matched only as negative numbers here.
  EXPECT_THAT(
      lines,
      ElementsAre(
          MatchesRegex("Imported " + w +
                       "/GARMIN/Activity/A0000000.FIT as activity -[0-9]+ \\(running, 2021-09-08 "
                       "01:46:40\\)"),
          MatchesRegex("Imported " + w +
                       "/GARMIN/Activity/A0000001.FIT as activity -[0-9]+ \\(running, 2021-09-09 "
                       "01:46:40\\)"),
          "Skipped " + w + "/GARMIN/GarminDevice.xml: not FIT",
          "Skipped " + w + "/GARMIN/Monitor/M0000001.FIT: not an activity (MonitoringB file)",
          "Skipped " + w + "/GARMIN/Monitor/M0000002.FIT: not an activity (MonitoringB file)",
          "Skipped " + w + "/GARMIN/Settings/SETTINGS.FIT: not an activity (Settings file)"));
  EXPECT_EQ(counts.imported, 2);
  EXPECT_EQ(counts.skipped, 4);
  EXPECT_EQ(counts.refused, 0);

  // The row a sync would have written for this file, with the local id and the file's start.
  Result<ActivityMetrics> metrics = Parser{}.ParseData(bytes(fit0));
  ASSERT_OK(metrics);
  // The file name carries the id without its sign: an id of -42 would give import-42.fit.
  const std::string path = activities_dir() + "/import-" + std::to_string(-id0) + ".fit";
  Activity want = NewActivityRecord(id0, metrics->StartTime, "running", *metrics, path);
  Result<Activity> row = Store()->GetActivity(id0);
  ASSERT_OK(row);
  // These three values are taken from the stored row, so the comparison below tests the remaining
  // fields.
  want.ID = row->ID;
  want.CreatedAt = row->CreatedAt;
  want.LastSync = row->LastSync;
  EXPECT_EQ(*row, want);
  EXPECT_EQ(row->Duration, 3600);
  EXPECT_EQ(ReadFile(path), fit0);
  EXPECT_EQ(StoredFiles().size(), 2u);

  // Again: nothing changes.
  const std::vector<std::string> again = Run({w});
  // The second run finds the same id from the same bytes and so reports the row stored by the
  // first.
  EXPECT_EQ(again[0],
            fmt::format("Skipped {}: already stored as activity {}", files[0].string(), id0));
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(StoredFiles().size(), 2u);
}

// With a serial number, the file_id values decide whether two files are the same activity,
// whatever the other bytes. Without one, the whole content decides, so even a longer recording of
// the same start counts as another activity.
TEST_F(ImporterTest, SameActivityIsStoredOnceByItsIdentity) {
  ActivityFileSpec base;
  ActivityFileSpec longer = base;
  longer.record_seconds = 90;  // other bytes, same file_id
  ActivityFileSpec other_serial = base;
  other_serial.serial_number = 1234;
  ActivityFileSpec no_serial = base;
  no_serial.serial_number = std::nullopt;
  ActivityFileSpec no_serial_longer = no_serial;
  no_serial_longer.record_seconds = 90;
  struct Case {
    const char* what;
    ActivityFileSpec first, second;
    bool same;
  };
  for (const Case& c : {Case{"same file_id, other bytes", base, longer, true},
                        Case{"other serial number", base, other_serial, false},
                        Case{"no serial: same bytes", no_serial, no_serial, true},
                        Case{"no serial: other bytes", no_serial, no_serial_longer, false}}) {
    SCOPED_TRACE(c.what);
    TempDir in;
    WriteFile(in.path() / "1.fit", BuildActivityFile(c.first));
    WriteFile(in.path() / "2.fit", BuildActivityFile(c.second));
    ImportCounts counts;
    const std::vector<std::string> lines = Run({in.str()}, {}, &counts);
    ASSERT_EQ(lines.size(), 2u);
    if (c.same) {
      // The text " as activity " is 13 characters long, so the cut starts at the id. From "... as
      // activity -42 (running, ...)" this leaves "-42 (running, ...)", and the cut at the first
      // space below leaves "-42".
      const std::string id = lines[0].substr(lines[0].find(" as activity ") + 13);
      EXPECT_EQ(lines[1], "Skipped " + in.str() + "/2.fit: already stored as activity " +
                              id.substr(0, id.find(' ')));
    } else {
      EXPECT_THAT(lines[1], StartsWith("Imported " + in.str() + "/2.fit as activity -"));
    }
    // Each case needs an empty store, or the second one would find the base activity already
    // there. The handle goes first, so that the next Run opens a new database and not the deleted
    // one.
    db_.reset();
    std::filesystem::remove_all(data_dir());
  }
}

TEST_F(ImporterTest, DataExportZipIsImportedFromTheInnerZip) {
  const std::string zip = (dir_.path() / "export.zip").string();
  // The third activity repeats the first, so it must be recognised within the same import, under
  // its own entry name activity_2.fit.
  WriteFile(zip, DataExportZip({NumberedActivity(0), NumberedActivity(1), NumberedActivity(0)}));
  ImportCounts counts;
  const std::vector<std::string> lines = Run({zip}, {}, &counts);
  // Each zip level adds a "!" and the entry's path, so a line names the outer zip, the inner zip
  // and the file in it.
  const std::string inner =
      zip + "!DI_CONNECT/DI-Connect-Uploaded-Files/UploadedFiles_0-_Part1.zip";
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[2], StartsWith("Imported " + inner + "!activity_0.fit as activity -"));
  EXPECT_THAT(lines[3], StartsWith("Imported " + inner + "!activity_1.fit as activity -"));
  EXPECT_THAT(lines[4],
              StartsWith("Skipped " + inner + "!activity_2.fit: already stored as activity -"));
  EXPECT_EQ(counts.imported, 2);
  EXPECT_EQ(Rows().size(), 2u);
}

// A file whose head names a stored activity is skipped from the head; any other is decoded
// whole and says what it says today.
TEST_F(ImporterTest, StoredIdentityInTheHeadSkipsTheRestOfTheFile) {
  const std::string stored = NumberedActivity(0, 600);
  // Without a serial number the head cannot identify the activity, so these files show the path
  // where everything is decoded.
  ActivityFileSpec no_serial_spec;
  no_serial_spec.serial_number = std::nullopt;
  no_serial_spec.record_seconds = 600;
  const std::string no_serial = BuildActivityFile(no_serial_spec);
  no_serial_spec.record_seconds = 601;
  const std::string no_serial_other = BuildActivityFile(no_serial_spec);
  // Takes the file by value and flips one bit in its middle byte. Length and head stay as they
  // were, and the caller's string is untouched.
  const auto damaged = [](std::string file) {
    file[file.size() / 2] = static_cast<char>(file[file.size() / 2] ^ 0x10);
    return file;
  };
  std::string bad_header = stored;
  // In a 14-byte FIT header, byte 12 is the first of the two checksum bytes. Flipping it makes the
  // header check fail, although the file_id behind it still names a stored activity.
  bad_header[12] = static_cast<char>(bad_header[12] ^ 0x01);
  // A settings file with the very file_id values of the stored activity.
  const std::string settings = trevolo::testing::NumberedFitOfType(2, 0);
  const auto bytes = [](const std::string& f) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size());
  };
  Result<fit::FitFile> stored_file = fit::Decode(bytes(stored));
  Result<fit::FitFile> settings_file = fit::Decode(bytes(settings));
  ASSERT_OK(stored_file);
  ASSERT_OK(settings_file);
  // Makes sure the settings file really shares the stored identity. Otherwise its case would pass
  // without showing that the file type is checked before the identity is trusted to decide.
  ASSERT_EQ(FileIdIdentity(settings_file->file_id), FileIdIdentity(stored_file->file_id));

  TempDir first;
  WriteFile(first.path() / "stored.fit", stored);
  WriteFile(first.path() / "no-serial.fit", no_serial);
  // This is the only run here that writes. The cases below are dry runs, so they all meet the same
  // two stored activities.
  ASSERT_EQ(Run({first.str()}).size(), 2u);
  const int64_t id = LocalActivityId(FileIdentity(*stored_file, bytes(stored)));
  const std::string already = fmt::format(": already stored as activity {}", id);

  struct Case {
    const char* what;
    std::string file;
    // Appended directly to the path, so it begins with its own ": " or space.
    std::string line;  // after the path
    // For the zip's copy, read after the file: the same line unless the file was new.
    std::string zip_line = "";
  };
  const Case cases[] = {
      {"the same file", stored, already},
      {"the same head, a damaged rest: the head decides", damaged(stored), already},
      {"the same head, the rest cut off", stored.substr(0, stored.size() / 2), already},
      {"the same head, then nothing", stored.substr(0, 60), already},
      {"a damaged header", bad_header,
       ": failed to decode FIT file: error decoding header: integrity error: header checksum "
       "failed"},
      {"another type with the same file_id", settings, ": not an activity (Settings file)"},
      {"no serial, the same bytes", no_serial,
       fmt::format(
           ": already stored as activity {}",
           LocalActivityId(FileIdentity(*fit::Decode(bytes(no_serial)), bytes(no_serial))))},
      {"no serial, damaged: decoded whole", damaged(no_serial),
       ": failed to decode FIT file: integrity error: file checksum failed"},
      {"no serial, other bytes", no_serial_other, " as activity -",
       ": already stored as activity -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir in;
    WriteFile(in.path() / "x.fit", c.file);
    const std::string zip = (in.path() / "x.zip").string();
    WriteFile(zip, trevolo::testing::ZipBuilder().File("x.fit", c.file).Finish());
    // The plain file must come before the zip. For a new activity the first line says it is
    // imported, and the zip's copy is then already known, although a dry run has stored nothing:
    // identities seen earlier in the run count too.
    const std::vector<std::string> lines = Run({in.str() + "/x.fit", zip}, DryRun());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(in.str() + "/x.fit" + c.line));
    EXPECT_THAT(lines[1], HasSubstr(zip + "!x.fit" + (c.zip_line.empty() ? c.line : c.zip_line)));
  }
}

TEST_F(ImporterTest, DryRunPrintsTheSameLinesAndWritesNothing) {
  WriteWatchStorage(dir_.path() / "watch", 2);
  const std::string w = (dir_.path() / "watch").string();
  const std::vector<std::string> dry = Run({w}, DryRun());
  // Not even the data folder may appear, which holds only because Run passes no store when there
  // is no database.
  EXPECT_FALSE(std::filesystem::exists(data_dir()));

  // On an existing store without imports: the schema stays as it is.
  Store();
  // Closes the connection before the file's bytes are taken as the reference.
  db_.reset();
  const std::string before = ReadFile(db_path());
  EXPECT_EQ(Run({w}, DryRun()), dry);
  EXPECT_EQ(ReadFile(db_path()), before);
  Result<bool> table = FileIdentities(Store()).TableExists();
  ASSERT_OK(table);
  EXPECT_FALSE(*table);
  EXPECT_THAT(StoredFiles(), IsEmpty());

  // The real import gives the same lines, ids included, because ids come from the files and not
  // from a counter in the store.
  EXPECT_EQ(Run({w}), dry);
}

TEST_F(ImporterTest, SyncedRowsAreKnownByTheirFiles) {
  // A row as a sync stores it, before anything was imported.
  const std::string fit = NumberedActivity(3);
  std::filesystem::create_directories(activities_dir());
  WriteFile(activities_dir() + "/123.fit", fit);
  Result<ActivityMetrics> metrics = Parser{}.ParseData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fit.data()), fit.size()));
  ASSERT_OK(metrics);
  // The row is written straight to the store, with no identity recorded by an import. The importer
  // can know the activity only from the file that the row names.
  ASSERT_OK(Store()->CreateActivity(NewActivityRecord(123, metrics->StartTime, "running", *metrics,
                                                      activities_dir() + "/123.fit")));

  std::filesystem::create_directories(dir_.path() / "in");
  WriteFile(dir_.path() / "in" / "copy.fit", fit);
  const std::string in = (dir_.path() / "in").string();
  // The dry run goes first, while no real import has had a chance to record anything about the
  // row.
  EXPECT_THAT(Run({in}, DryRun()),
              ElementsAre("Skipped " + in + "/copy.fit: already stored as activity 123"));
  EXPECT_THAT(Run({in}),
              ElementsAre("Skipped " + in + "/copy.fit: already stored as activity 123"));
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(ImporterTest, StartIsTheFilesOwnLocalTimeElseTheProgramsZone) {
  ScopedTimeZone tz("America/New_York");
  ActivityFileSpec with_local;
  with_local.local_offset = 2 * 3600;
  // Sport 2 with sub-sport 6 is the pair that the lines below show as indoor_cycling.
  with_local.sport = 2;
  with_local.sub_sport = 6;
  ActivityFileSpec without = with_local;
  without.local_offset = std::nullopt;
  without.start_time += 86400;
  // The session has a start of its own, which must move along with the file's, here to 2021-09-09
  // 01:46:40 UTC.
  without.sessions.front().start_time = without.start_time;
  std::filesystem::create_directories(dir_.path() / "in");
  WriteFile(dir_.path() / "in" / "a.fit", BuildActivityFile(with_local));
  WriteFile(dir_.path() / "in" / "b.fit", BuildActivityFile(without));
  const std::vector<std::string> lines = Run({(dir_.path() / "in").string()});
  ASSERT_EQ(lines.size(), 2u);
  // Session start 2021-09-08 01:46:40 UTC.
  EXPECT_THAT(lines[0], HasSubstr("(indoor_cycling, 2021-09-08 03:46:40)"));
  EXPECT_THAT(lines[1], HasSubstr("(indoor_cycling, 2021-09-08 21:46:40)"));  // EDT, a day later
}

TEST_F(ImporterTest, StoreThatStaysLockedKeepsNoFileWithoutItsRow) {
  WriteWatchStorage(dir_.path() / "watch", 2);
  // Opens the store with a short timeout before Run does, so each attempt on the locked database
  // gives up after about 20 ms.
  Store(std::chrono::milliseconds(20));
  // Another program holds the write lock for the whole import.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  // The identities table first, so that only the rows' transaction meets the lock.
  ASSERT_OK(FileIdentities(Store()).CreateTable());
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, and still
  // lets other connections read.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ImportCounts counts;
  const std::vector<std::string> lines =
      Run({(dir_.path() / "watch").string()}, NoPatience(), &counts);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_EQ(counts.refused, 2);
  EXPECT_THAT(lines[0], HasSubstr(": database error: database is locked"));
  // The copy and the row stand or fall together: when the row cannot be written, no copy of the
  // file may remain.
  EXPECT_THAT(StoredFiles(), IsEmpty());
  EXPECT_THAT(Rows(), IsEmpty());
}

TEST_F(ImporterTest, BusyStoreIsWaitedFor) {
  WriteWatchStorage(dir_.path() / "watch", 3);
  Store(std::chrono::milliseconds(20));
  ASSERT_OK(FileIdentities(Store()).CreateTable());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock is held for 300 ms, far longer than the store's 20 ms timeout. The import succeeds
  // only if the importer itself keeps trying, which the default patience allows.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  });
  ImportCounts counts;
  Run({(dir_.path() / "watch").string()}, {}, &counts);
  // The thread still uses the other connection until it ends, so it is joined before that
  // connection is closed.
  release.join();
  sqlite3_close(other);
  EXPECT_EQ(counts.imported, 3);
  EXPECT_EQ(counts.refused, 0);
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(ImporterTest, FullDiskRefusesTheFileAndStoresNoRow) {
  WriteWatchStorage(dir_.path() / "watch", 1, 3000);  // an 87 KB activity
  Store();
  // An open SQLite connection must not be carried across a fork, so parent and child each open
  // their own.
  db_.reset();
  // The file-size limit stands in for a full disk: writes past it fail with EFBIG.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process at the first write past the limit. Ignored, it lets
    // the write return an error that the importer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is 65536 bytes for any file the child writes, so the 87 KB copy cannot be
    // completed. The parent keeps its own limits.
    rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::vector<std::string> lines = Run({(dir_.path() / "watch").string()});
    // The child hands its verdict to the parent as an exit code. Leaving through _exit skips the
    // destructors, so the child does not tear down the directory that the parent examines next.
    const bool refused = !lines.empty() &&
                         lines[0].find(": file write failed: write ") != std::string::npos &&
                         lines[0].find("File too large") != std::string::npos;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write was not refused as too large";
  // Checked in the parent: the part of the copy written before the limit was reached must be gone
  // as well.
  EXPECT_THAT(StoredFiles(), IsEmpty());
  EXPECT_THAT(Rows(), IsEmpty());
}

}  // namespace
}  // namespace trevolo

namespace trevolo {
namespace {

TEST_F(ImporterTest, EachStoredActivityIsToldWithItsFilesName) {
  ActivityFileSpec other = ActivityFileSpec{};
  other.serial_number = 1234;
  TempDir in;
  WriteFile(in.path() / "Morning Run.fit", BuildActivityFile(ActivityFileSpec{}));
  WriteFile(in.path() / "ride.FIT", BuildActivityFile(other));
  struct Told {
    int64_t id;
    std::string name;
    size_t bytes;
  };
  std::vector<Told> told;
  ImportOptions options;
  options.stored = [&](const StoredActivity& a) {
    // Keeps its own copy of the name and only the size of the data, so nothing here refers to the
    // importer's buffers after the call.
    told.push_back({a.activity_id, std::string(a.name), a.fit.size()});
  };
  ImportCounts counts;
  Run({in.str()}, options, &counts);
  EXPECT_EQ(counts.imported, 2);
  ASSERT_EQ(told.size(), 2u);
  // Sorted because the test does not depend on which activity is told first. The names come
  // without their extension, for .fit and .FIT alike.
  std::vector<std::string> names = {told[0].name, told[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("Morning Run", "ride"));
  for (const Told& t : told) {
    EXPECT_LT(t.id, 0);
    // The two files differ only in the value of the serial number, so one size fits both.
    EXPECT_EQ(t.bytes, BuildActivityFile(ActivityFileSpec{}).size());
  }

  // A dry run tells nothing.
  told.clear();
  // With the old store in place both files would be skipped as already stored, and the silence
  // would say nothing about dry runs.
  db_.reset();
  std::filesystem::remove_all(data_dir());
  options.dry_run = true;
  Run({in.str()}, options);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace trevolo
