// A sync and the imports of files on one store: one row per activity in either order, and the
// import folder of IMPORT_DIR imported by each run before the listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "garmin/activity_source.h"
#include "importer/importer.h"
#include "importer/sync_link.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "testing/import_inputs.h"
#include "tests/support/files.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using trevolo::testing::CaptureSink;
using trevolo::testing::NumberedActivity;
using trevolo::testing::ReadFile;
using trevolo::testing::TempDir;
using trevolo::testing::WriteFile;

// Lists the activities it was given and downloads their files; counts the listings.
class FilesSource final : public ActivitySource {
 public:
  Result<std::vector<GarminActivity>> GetActivities(int64_t /*start*/, int64_t /*limit*/) override {
    ++listings;
    // The refusal comes back as an error from the listing, so a run with refuse set fails there
    // whatever it did before asking for the list.
    if (refuse) return Error("sign-in refused");
    std::vector<GarminActivity> list;
    // Each call returns the whole map, in ascending id order, and ignores start and limit. The
    // entries differ only in their id, so nothing else in the listing tells two activities apart.
    for (const auto& [id, bytes] : files) {
      GarminActivity a;
      a.ActivityID = id;
      a.StartTimeLocal = "2021-09-08 03:46:40";
      a.ActivityType = nlohmann::json{{"typeKey", "running"}};
      list.push_back(a);
    }
    return list;
  }
  Result<std::string> DownloadActivity(int64_t id, std::string_view /*format*/) override {
    // at() throws for an id that is not in the map, so a download only works for an id the listing
    // has offered.
    return files.at(id);
  }
  std::map<int64_t, std::string> files;
  bool refuse = false;
  int listings = 0;
};

// Turns each outcome of an import into one line of text, in the order of the calls, so a test can
// compare the complete list and notice an extra or missing outcome.
class NoReport final : public ImportReport {
 public:
  void Imported(const std::string& name, const Activity& row) override {
    lines.push_back(fmt::format("Imported {} as activity {}", name, row.ActivityID));
  }
  void Skipped(const std::string& name, const std::string& reason) override {
    lines.push_back(fmt::format("Skipped {}: {}", name, reason));
  }
  void Refused(const std::string& name, const std::string& reason) override {
    lines.push_back(fmt::format("Refused {}: {}", name, reason));
  }
  std::vector<std::string> lines;
};

// Holds one store in a temporary directory and one source. Service() and Import() build a new
// object on each call, so whatever a later run knows of an earlier one must have come through db_
// and the files under data_dir().
class SyncMeetsImportTest : public ::testing::Test {
 protected:
  SyncMeetsImportTest() {
    Result<std::shared_ptr<SQLiteDB>> db = initDatabase(StoreLocation{"", data_dir()});
    EXPECT_OK(db);
    db_ = *db;
    source_ = std::make_shared<FilesSource>();
  }

  std::string data_dir() const { return (dir_.path() / "data").string(); }

  // Each call gives a new service with its own SyncLink, but they share source_, db_ and out_. A
  // test that wants the text of a single run must pass its own sink.
  std::shared_ptr<SyncService> Service(const std::string& import_dir = "") {
    auto service = NewSyncService(source_, db_, data_dir(), out_);
    service->EnableImports(std::make_shared<SyncLink>(db_, data_dir(), import_dir));
    return service;
  }

  // Runs one complete import of a path, in the order Open, Import, Finish, and returns what was
  // reported.
  std::vector<std::string> Import(const std::string& path) {
    NoReport report;
    ImportOptions options;
    options.data_dir = data_dir();
    // The report is declared before the importer and so outlives it, which matters because the
    // importer reports through it.
    Importer importer(db_, options, report);
    EXPECT_OK(importer.Open());
    importer.Import(path);
    importer.Finish();
    return report.lines;
  }

  std::vector<Activity> Rows() {
    Result<std::vector<Activity>> rows = db_->GetActivities(-1, 0);
    EXPECT_OK(rows);
    // A failed read is recorded as a test failure and gives an empty list, so the error is never
    // dereferenced.
    return rows.ok() ? *rows : std::vector<Activity>{};
  }

  // Members are destroyed in reverse order, so the directory goes last, after the fixture has let
  // go of the store. It must also come first because the constructor calls data_dir().
  TempDir dir_;
  CaptureSink out_;
  std::shared_ptr<SQLiteDB> db_;
  std::shared_ptr<FilesSource> source_;
};

TEST_F(SyncMeetsImportTest, ImportThenSyncLeavesOneRowWithGarminsIdAndFile) {
  const std::string fit = NumberedActivity(0);
  WriteFile(dir_.path() / "ride.fit", fit);
  const std::vector<std::string> imported = Import((dir_.path() / "ride.fit").string());
  ASSERT_EQ(Rows().size(), 1u);
  const Activity local = Rows()[0];
  // An activity imported from a file has a negative ActivityID until a sync gives it Garmin's.
  ASSERT_LT(local.ActivityID, 0);
  ASSERT_EQ(ReadFile(local.Filename), fit);

  // The listing offers the same bytes under an id the store has not seen, so the match has to come
  // from the activity itself and not from its id.
  source_->files[1002] = fit;
  ASSERT_OK(Service()->Sync(std::stop_token{}));
  EXPECT_THAT(out_.Text(), HasSubstr("Synced activity 1002\n"));
  const std::vector<Activity> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // An unchanged ID shows that the imported row was updated in place: 1002 replaces the negative
  // ActivityID, and no second row is inserted.
  EXPECT_EQ(rows[0].ID, local.ID);
  EXPECT_EQ(rows[0].ActivityID, 1002);
  EXPECT_EQ(rows[0].Filename, data_dir() + "/activities/1002.fit");
  EXPECT_EQ(ReadFile(rows[0].Filename), fit);
  // The text after << is printed only on failure and names what went wrong then. After the sync
  // just the copy named after Garmin's id may remain.
  EXPECT_FALSE(std::filesystem::exists(local.Filename)) << "the import's own copy stays";

  // The file again: known under Garmin's id now.
  EXPECT_THAT(Import((dir_.path() / "ride.fit").string()),
              ElementsAre((dir_.path() / "ride.fit").string().insert(0, "Skipped ") +
                          ": already stored as activity 1002"));
}

TEST_F(SyncMeetsImportTest, SyncThenImportSaysAlreadyStored) {
  const std::string fit = NumberedActivity(1);
  source_->files[1003] = fit;
  // A store that never imported: the sync inserts as always and no table appears.
  ASSERT_OK(Service()->Sync(std::stop_token{}));
  ASSERT_EQ(Rows().size(), 1u);
  WriteFile(dir_.path() / "copy.fit", fit);
  // The file has a name the store never saw, so the match does not depend on file names.
  EXPECT_THAT(Import((dir_.path() / "copy.fit").string()),
              ElementsAre("Skipped " + (dir_.path() / "copy.fit").string() +
                          ": already stored as activity 1003"));
  EXPECT_EQ(Rows().size(), 1u);

  // Once the table exists, a sync records the identities of what it stores itself.
  source_->files[1004] = NumberedActivity(2);
  ASSERT_OK(Service()->Sync(std::stop_token{}));
  WriteFile(dir_.path() / "other.fit", source_->files[1004]);
  EXPECT_THAT(Import((dir_.path() / "other.fit").string()),
              ElementsAre("Skipped " + (dir_.path() / "other.fit").string() +
                          ": already stored as activity 1004"));
  // The second sync listed both 1003 and 1004, but 1003 was stored already. One new row makes two,
  // and the import of other.fit adds none.
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(SyncMeetsImportTest, ImportFolderIsImportedBeforeTheListingAndNeverChanged) {
  const std::filesystem::path folder = dir_.path() / "watch";
  std::filesystem::create_directories(folder);
  WriteFile(folder / "a.fit", NumberedActivity(0));
  WriteFile(folder / "b.fit", NumberedActivity(1));
  std::string broken = NumberedActivity(2);
  // XOR with 0x40 flips one bit of the middle byte, so the file keeps its length but no longer
  // matches its checksum.
  broken[broken.size() / 2] ^= 0x40;
  WriteFile(folder / "c.fit", broken);
  source_->refuse = true;  // the sign-in is refused: the folder is imported all the same

  auto service = Service(folder.string());
  // The run as a whole reports failure because of the refused listing, yet the two good files have
  // been stored by then, as the checks below show.
  EXPECT_FALSE(service->Sync(std::stop_token{}).ok());
  const std::string text = out_.Text();
  EXPECT_THAT(text,
              HasSubstr("Error importing " + (folder / "c.fit").string() +
                        ": failed to decode FIT file: integrity error: file checksum failed\n"));
  EXPECT_THAT(text, HasSubstr("Imported 2 activities from " + folder.string() + "\n"));
  EXPECT_LT(text.find("Imported 2 activities"), text.find("Sync completed"));
  EXPECT_EQ(Rows().size(), 2u);
  // The status counts the files imported, not the files found: 2 of the 3, as c.fit was refused.
  EXPECT_EQ(service->status()->Snapshot().last.imported_from_folder, 2);
  EXPECT_EQ(ReadFile(folder / "c.fit"), broken);
  // A default-constructed directory_iterator is the end, so this counts the entries. Three means
  // that nothing was moved, deleted or added, not even for the broken file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 3);

  // The next run finds nothing new and says nothing of the folder.
  ASSERT_EQ(Service(folder.string())->Sync(std::stop_token{}).ok(), false);
  EXPECT_EQ(Rows().size(), 2u);

  // A folder that is not there (a watch not plugged in): said, and the run goes on.
  CaptureSink out;
  // This run gets its own sink, because out_ already holds the text of the two runs above.
  auto missing = NewSyncService(source_, db_, data_dir(), out);
  missing->EnableImports(
      std::make_shared<SyncLink>(db_, data_dir(), (dir_.path() / "unplugged").string()));
  // The source now answers with an empty listing, so the missing folder is the only trouble left
  // in this run, and the sync must still succeed.
  source_->refuse = false;
  EXPECT_OK(missing->Sync(std::stop_token{}));
  EXPECT_THAT(out.Text(), HasSubstr("Error importing from " + (dir_.path() / "unplugged").string() +
                                    ": No such file or directory\n"));
  EXPECT_THAT(out.Text(), HasSubstr("Sync completed"));
}

TEST_F(SyncMeetsImportTest, WithoutImportsTheStoreKeepsItsSchema) {
  source_->files[1005] = NumberedActivity(5);
  ASSERT_OK(Service()->Sync(std::stop_token{}));
  // The second run meets an activity that is already stored. It must neither add a row nor create
  // the identities table.
  ASSERT_OK(Service()->Sync(std::stop_token{}));
  EXPECT_EQ(Rows().size(), 1u);
  // Service() enables imports here too, but with nothing imported the output must not mention
  // them.
  EXPECT_THAT(out_.Text(), Not(HasSubstr("import")));
  Result<bool> table = FileIdentities(db_).TableExists();
  ASSERT_OK(table);
  EXPECT_FALSE(*table);
}

}  // namespace
}  // namespace trevolo
