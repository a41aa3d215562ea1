// Opening the store: where the file lies, the connection settings, the schema, closing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/connection_pool.h"
#include "tests/store/store_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"

namespace trevolo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using trevolo::testing::IsError;
using trevolo::testing::RawSqlite;
using trevolo::testing::ReadFile;
using trevolo::testing::SampleActivity;
using trevolo::testing::StoreTest;
using trevolo::testing::TempDir;

// Both locations are given, and the first field wins: the database appears under exactly that
// name, and the data directory is not even created.
TEST(InitDatabaseTest, DbPathIsUsedVerbatimAndNoDirectoryIsCreated) {
  TempDir tmp;
  const fs::path db_path = tmp.path() / "elsewhere.db";
  const fs::path data_dir = tmp.path() / "data";
  auto db = initDatabase({db_path.string(), data_dir.string()});
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE(fs::is_regular_file(db_path));
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_OK((*db)->Close());
}

// A directory is created only for the data directory setting. With an explicit path a missing
// parent stays missing, and the error comes out of the ping step with the system's reason
// appended.
TEST(InitDatabaseTest, DbPathInAMissingDirectoryFailsThePing) {
  TempDir tmp;
  const fs::path db_path = tmp.path() / "missing" / "garmin.db";
  auto db = initDatabase({db_path.string(), ""});
  EXPECT_THAT(db, IsError("database ping failed: unable to open database file: "
                          "No such file or directory"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(InitDatabaseTest, DataDirIsCreatedWithParentsAndJoinedCleanly) {
  TempDir tmp;
  const mode_t old_mask = umask(0);  // the mode is 0755 before the mask; show it without one
  auto db = initDatabase({"", (tmp.path() / "a" / "." / "b//c/").string()});
  // The mask belongs to the whole process, so it is put back before the first ASSERT, which could
  // return early and leave later tests running with a zero mask.
  umask(old_mask);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "a/b/c/garmin.db"));
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat((tmp.path() / dir).c_str(), &st), 0);
    // The mask 07777 strips the file type bits from st_mode and keeps the permission, set-id and
    // sticky bits. Checking all three levels shows that parents get the same mode as the last
    // directory.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_OK((*db)->Close());
}

// The database path is the cleaned join, so the directory made is the cleaned one too: a ".."
// past a directory that does not exist names no directory to create on the way.
TEST(InitDatabaseTest, DataDirWithDotDotPastAMissingDirectory) {
  TempDir tmp;
  // The path cleans to "data" directly under the temporary directory. Left uncleaned, the system
  // would have to walk through "missing", which does not exist, and the lookup would fail.
  auto db = initDatabase({"", (tmp.path() / "missing" / ".." / "data").string()});
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "data" / "garmin.db"));
  EXPECT_OK((*db)->Close());
}

TEST(InitDatabaseTest, EmptyDataDirMeansDotSlashData) {
  TempDir tmp;
  // The default location is relative, so the test moves into the temporary directory first;
  // otherwise a "data" directory would appear wherever the tests were started. Being declared
  // after tmp, the guard is also destroyed before it.
  testing::ScopedWorkingDirectory cwd(tmp.path());
  auto db = initDatabase({"", ""});
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "data" / "garmin.db"));
  EXPECT_OK((*db)->Close());
}

TEST(InitDatabaseTest, DataDirNamingARegularFileFails) {
  TempDir tmp;
  const fs::path file = tmp.path() / "plain";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before initDatabase looks at it.
  std::ofstream(file) << "x";
  EXPECT_THAT(initDatabase({"", file.string()}),
              IsError(StartsWith("failed to create data directory: ")));
  // The first call names the file itself as the data directory, this one a directory below it.
  // Both must fail with the same prefix, and the file must keep its content.
  EXPECT_THAT(initDatabase({"", (file / "sub").string()}),
              IsError(StartsWith("failed to create data directory: ")));
  EXPECT_EQ(ReadFile(file), "x");
}

TEST(InitDatabaseTest, ConnectionStringOptionIsNotPartOfTheFileName) {
  TempDir tmp;
  // A plain path: everything from the first "?" on is options, not file name.
  auto plain = initDatabase({(tmp.path() / "plain.db").string() + "?cache=private", ""});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // A "file:" path goes to SQLite whole as a URI; it ignores the option it does not know.
  auto uri = initDatabase({"file:" + (tmp.path() / "uri.db").string(), ""});
  ASSERT_TRUE(uri.ok()) << uri.error().message();
  // Listing the directory catches what a check for the expected names would miss, such as an extra
  // file called "plain.db?cache=private".
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator yields entries in no specified order, while ElementsAre compares position
  // by position.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("plain.db", "uri.db"));
  EXPECT_OK((*plain)->Close());
  EXPECT_OK((*uri)->Close());
}

TEST(InitDatabaseTest, ForeignFileIsRefusedAndLeftAsItWas) {
  TempDir tmp;
  const fs::path path = tmp.path() / "notes.db";
  // About 8 KB of text that does not start with the SQLite header. SQLite opens files lazily, so
  // the mismatch shows up only when the file is first read, which here is the ping.
  std::string content;
  for (int i = 0; i < 200; ++i)
    content += "this is not an SQLite database, line " + std::to_string(i) + "\n";
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_THAT(initDatabase({path.string(), ""}),
              IsError("database ping failed: file is not a database"));
  EXPECT_EQ(ReadFile(path), content);
  // In rollback journal mode SQLite puts a "-journal" file next to the database while it writes,
  // so one left here would mean that a write to the foreign file had begun.
  EXPECT_FALSE(fs::exists(path.string() + "-journal"));
}

TEST(InitDatabaseTest, SchemaScriptStopsAtTheFirstFailingStatement) {
  TempDir tmp;
  const fs::path path = tmp.path() / "garmin.db";
  {
    // Another program's table of the same name is kept as it is; the first index then fails.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE activities (x INTEGER)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the store opens the file, so the failure below can only come from the schema
    // and not from a lock.
    sqlite3_close(raw);
  }
  EXPECT_THAT(initDatabase({path.string(), ""}),
              IsError("failed to create tables: no such column: activity_id"));
  RawSqlite raw(path.string());
  // group_concat joins the names of all schema objects with commas. A lone "activities" therefore
  // shows that no index and no daemon_config table was left behind by the failed start.
  EXPECT_EQ(raw.Value("SELECT group_concat(name) FROM sqlite_master"), "activities");
}

// The schema as SQLite reports it: every column's declared type, NOT NULL, default and key.
TEST_F(StoreTest, SchemaMatchesTheFileFormat) {
  RawSqlite raw(path_);
  using Row = std::vector<std::string>;
  // cid, name, type, notnull, dflt_value, pk
  EXPECT_THAT(raw.Query("PRAGMA table_info(activities)"),
              ElementsAre(Row{"0", "id", "INTEGER", "0", "NULL", "1"},
                          Row{"1", "activity_id", "INTEGER", "1", "NULL", "0"},
                          Row{"2", "start_time", "DATETIME", "1", "NULL", "0"},
                          Row{"3", "activity_type", "TEXT", "0", "NULL", "0"},
                          Row{"4", "duration", "INTEGER", "0", "NULL", "0"},
                          Row{"5", "distance", "REAL", "0", "NULL", "0"},
                          Row{"6", "max_heart_rate", "INTEGER", "0", "NULL", "0"},
                          Row{"7", "avg_heart_rate", "INTEGER", "0", "NULL", "0"},
                          Row{"8", "avg_power", "REAL", "0", "NULL", "0"},
                          Row{"9", "calories", "INTEGER", "0", "NULL", "0"},
                          Row{"10", "steps", "INTEGER", "0", "NULL", "0"},
                          Row{"11", "elevation_gain", "REAL", "0", "NULL", "0"},
                          Row{"12", "start_latitude", "REAL", "0", "NULL", "0"},
                          Row{"13", "start_longitude", "REAL", "0", "NULL", "0"},
                          Row{"14", "filename", "TEXT", "0", "NULL", "0"},
                          Row{"15", "file_type", "TEXT", "0", "NULL", "0"},
                          Row{"16", "file_size", "INTEGER", "0", "NULL", "0"},
                          Row{"17", "downloaded", "BOOLEAN", "0", "FALSE", "0"},
                          Row{"18", "created_at", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"},
                          Row{"19", "last_sync", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"}));
  // SQLite reports a default as the SQL text of its expression, so text defaults keep their quotes
  // here: '0 * * * *' and 'stopped'. The stored values, without quotes, are checked in
  // DaemonConfigHoldsOnlyTheSeededRow.
  EXPECT_THAT(raw.Query("PRAGMA table_info(daemon_config)"),
              ElementsAre(Row{"0", "id", "INTEGER", "0", "1", "1"},
                          Row{"1", "enabled", "BOOLEAN", "0", "TRUE", "0"},
                          Row{"2", "schedule_cron", "TEXT", "0", "'0 * * * *'", "0"},
                          Row{"3", "last_run", "TEXT", "0", "NULL", "0"},
                          Row{"4", "status", "TEXT", "0", "'stopped'", "0"}));
  // Named indexes and the two UNIQUE constraints; sqlite_sequence shows AUTOINCREMENT.
  EXPECT_THAT(raw.Query("SELECT type, name, tbl_name FROM sqlite_master ORDER BY type, name"),
              ElementsAre(Row{"index", "idx_activities_activity_id", "activities"},
                          Row{"index", "idx_activities_activity_type", "activities"},
                          Row{"index", "idx_activities_downloaded", "activities"},
                          Row{"index", "idx_activities_start_time", "activities"},
                          Row{"index", "sqlite_autoindex_activities_1", "activities"},
                          Row{"index", "sqlite_autoindex_activities_2", "activities"},
                          Row{"table", "activities", "activities"},
                          Row{"table", "daemon_config", "daemon_config"},
                          Row{"table", "sqlite_sequence", "sqlite_sequence"}));
  // sqlite_master keeps the statement's text much as it was written, so even a change of spacing
  // inside the column list would break this comparison. LIKE matches from the start of the name,
  // which leaves out the sqlite_autoindex entries.
  EXPECT_THAT(
      raw.Query("SELECT name, sql FROM sqlite_master WHERE name LIKE 'idx_%' ORDER BY name"),
      ElementsAre(Row{"idx_activities_activity_id",
                      "CREATE INDEX idx_activities_activity_id ON activities(activity_id)"},
                  Row{"idx_activities_activity_type",
                      "CREATE INDEX idx_activities_activity_type ON activities(activity_type)"},
                  Row{"idx_activities_downloaded",
                      "CREATE INDEX idx_activities_downloaded ON activities(downloaded)"},
                  Row{"idx_activities_start_time",
                      "CREATE INDEX idx_activities_start_time ON activities(start_time)"}));
  EXPECT_THAT(raw.Query("SELECT il.name, ii.name FROM pragma_index_list('activities') il, "
                        "pragma_index_info(il.name) ii WHERE il.\"unique\" = 1 ORDER BY ii.name"),
              ElementsAre(Row{"sqlite_autoindex_activities_1", "activity_id"},
                          Row{"sqlite_autoindex_activities_2", "filename"}));
  EXPECT_THAT(raw.Value("SELECT sql FROM sqlite_master WHERE name = 'activities'"),
              HasSubstr("id INTEGER PRIMARY KEY AUTOINCREMENT"));
  EXPECT_THAT(raw.Value("SELECT sql FROM sqlite_master WHERE name = 'daemon_config'"),
              HasSubstr("CONSTRAINT single_config CHECK (id = 1)"));
}

TEST_F(StoreTest, DaemonConfigHoldsOnlyTheSeededRow) {
  RawSqlite raw(path_);
  using Row = std::vector<std::string>;
  // Query prints a missing value as "NULL", which a stored text 'NULL' would print too. The typeof
  // column tells them apart: "null" means a real SQL NULL.
  EXPECT_THAT(raw.Query("SELECT id, enabled, schedule_cron, last_run, status, typeof(last_run) "
                        "FROM daemon_config"),
              ElementsAre(Row{"1", "1", "0 * * * *", "NULL", "stopped", "null"}));
  // The CHECK (id = 1) constraint together with the primary key limits the table to a single row:
  // id 2 breaks the first, and a second id 1 would break the other.
  EXPECT_THAT(raw.Exec("INSERT INTO daemon_config (id) VALUES (2)"),
              HasSubstr("CHECK constraint failed"));
}

// Startup runs the schema script each time, so it has to be repeatable. The test takes a snapshot
// of schema and rows, runs the script again on the open store and once more through a fresh
// initDatabase, and then compares.
TEST_F(StoreTest, StartingAgainChangesNothing) {
  ASSERT_OK(db_->CreateActivity(SampleActivity(7)));
  const std::string dump_sql = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  const std::string rows_sql = "SELECT * FROM activities";
  std::vector<std::vector<std::string>> schema, rows;
  {
    RawSqlite raw(path_);
    // Each value differs from the seeded one (1, '0 * * * *', NULL, 'stopped'), so a second
    // seeding that overwrote the row would be noticed.
    ASSERT_EQ(raw.Exec("UPDATE daemon_config SET enabled = 0, schedule_cron = '*/5 * * * *', "
                       "last_run = '2024-01-01 00:00:00', status = 'running'"),
              "");
    schema = raw.Query(dump_sql);
    rows = raw.Query(rows_sql);
  }
  ASSERT_OK(db_->CreateTables());
  // TearDown closes db_ once more after this and ignores the result.
  ASSERT_OK(db_->Close());
  auto again = initDatabase({path_, ""});
  ASSERT_TRUE(again.ok()) << again.error().message();
  RawSqlite raw(path_);
  EXPECT_EQ(raw.Query(dump_sql), schema);
  EXPECT_EQ(raw.Query(rows_sql), rows);
  EXPECT_THAT(raw.Query("SELECT * FROM daemon_config"),
              ElementsAre(std::vector<std::string>{"1", "0", "*/5 * * * *", "2024-01-01 00:00:00",
                                                   "running"}));
  EXPECT_OK((*again)->Close());
}

// SQLite keeps settings such as busy_timeout, foreign_keys and synchronous per connection, not in
// the database file. Each connection the pool opens therefore needs them applied anew, and
// checking only the first would not prove that.
TEST(ConnectionPoolTest, EveryConnectionCarriesTheSettings) {
  TempDir tmp;
  auto pool = ConnectionPool::Open((tmp.path() / "garmin.db").string());
  ASSERT_TRUE(pool.ok());
  // Hold two connections at once, so the second is a newly opened one.
  auto first = (*pool)->Acquire();
  auto second = (*pool)->Acquire();
  ASSERT_TRUE(first.ok() && second.ok());
  for (auto* lease : {&*first, &*second}) {
    sqlite3* db = (*lease)->handle();
    const auto pragma = [db](const char* name) {
      sqlite3_stmt* stmt = nullptr;
      std::string value = "?";
      if (sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &stmt, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        // The text belongs to the statement and is freed by sqlite3_finalize, so it is copied into
        // the string first.
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
      return value;
    };
    // No StoreOptions were passed to Open, so this is the default of five seconds; StoreTest asks
    // for 100 ms instead.
    EXPECT_EQ(pragma("busy_timeout"), "5000");
    EXPECT_EQ(pragma("foreign_keys"), "1");
    EXPECT_EQ(pragma("locking_mode"), "normal");
    // SQLite reports the level as a number, and 1 stands for NORMAL.
    EXPECT_EQ(pragma("synchronous"), "1");
    EXPECT_EQ(pragma("journal_mode"), "delete");
  }
  // Two leases held at the same time must never share a connection. This also confirms that the
  // loop above looked at two different ones.
  EXPECT_NE((*first)->handle(), (*second)->handle());
}

TEST(ConnectionPoolTest, ConnectionsAreReused) {
  TempDir tmp;
  auto pool = ConnectionPool::Open((tmp.path() / "garmin.db").string());
  ASSERT_TRUE(pool.ok());
  // Declared outside the block so that it outlives the lease. The first lease ends with the block
  // and gives its connection back; the next Acquire must return the same handle rather than open a
  // new one.
  sqlite3* handle = nullptr;
  {
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.ok());
    handle = (*lease)->handle();
  }
  auto again = (*pool)->Acquire();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->handle(), handle);
}

// A closed store must report an error everywhere. ActivityExists may not answer false, nor
// GetActivities an empty list, since a caller would take either for a real result.
TEST_F(StoreTest, EveryOperationFailsAfterClose) {
  ASSERT_OK(db_->CreateActivity(SampleActivity(1)));
  ASSERT_OK(db_->Close());
  // One matcher serves both the plain Status of CreateActivity and the Result types of the reading
  // calls.
  const auto closed = IsError("sql: database is closed");
  EXPECT_THAT(db_->CreateActivity(SampleActivity(2)), closed);
  EXPECT_THAT(db_->ActivityExists(1), closed);
  EXPECT_THAT(db_->GetActivity(1), closed);
  EXPECT_THAT(db_->GetActivities(10, 0), closed);
  EXPECT_THAT(db_->GetStats(), closed);
  EXPECT_THAT(db_->CreateTables(), closed);
}

}  // namespace
}  // namespace trevolo
