// The connection pool: the connection string it forms, how many connections it keeps, and that
// it never leases one connection to two holders at once.
#include "store/connection_pool.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tests/store/store_fixture.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;
using trevolo::testing::RawSqlite;
using trevolo::testing::SampleActivity;
using trevolo::testing::TempDir;

TEST(ConnectionPoolTest, OptionJoinsTheQueryOfAFileUri) {
  const struct {
    std::string path;
    std::string filename;
  } cases[] = {
      {"file:x.db", "file:x.db?_foreign_keys=on"},
      {"file:x.db?mode=ro", "file:x.db?mode=ro&_foreign_keys=on"},
      {"file:x.db?mode=ro&cache=shared", "file:x.db?mode=ro&cache=shared&_foreign_keys=on"},
      {"file:x.db#part", "file:x.db?_foreign_keys=on#part"},
      {"file:x.db?cache=shared#part", "file:x.db?cache=shared&_foreign_keys=on#part"},
      {"/data/x.db?cache=shared", "/data/x.db"},
      {"x.db", "x.db"},
  };
  for (const auto& c : cases) {
    auto pool = ConnectionPool::Open(c.path);
    ASSERT_TRUE(pool.ok());
    EXPECT_EQ((*pool)->filename(), c.filename) << c.path;
  }
}

TEST(ConnectionPoolTest, ReadOnlyFileUriReadsAndRefusesWrites) {
  TempDir tmp;
  const std::string path = (tmp.path() / "garmin.db").string();
  {
    auto db = initDatabase({path, ""});
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_OK((*db)->CreateActivity(SampleActivity(1)));
    ASSERT_OK((*db)->Close());
  }
  auto pool = ConnectionPool::Open("file:" + path + "?mode=ro");
  ASSERT_TRUE(pool.ok());
  std::shared_ptr<SQLiteDB> db = NewSQLiteDBFromDB(*pool);
  auto one = db->GetActivity(1);
  ASSERT_OK(one);
  EXPECT_EQ(one->ActivityID, 1);
  EXPECT_THAT(db->CreateActivity(SampleActivity(2)),
              IsError("attempt to write a readonly database"));
  EXPECT_OK(db->Close());
}

TEST(ConnectionPoolTest, SharedCacheFileUriSharesOneCacheBetweenConnections) {
  TempDir tmp;
  const std::string path = (tmp.path() / "garmin.db").string();
  auto db = initDatabase({"file:" + path + "?cache=shared", ""},
                         StoreOptions{std::chrono::milliseconds(50)});
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_OK((*db)->CreateActivity(SampleActivity(1)));

  // With a shared cache, a table that one connection is writing is locked for the others in
  // this process at once (with separate caches they would read the last committed rows).
  auto pool = ConnectionPool::Open("file:" + path + "?cache=shared",
                                   StoreOptions{std::chrono::milliseconds(50)});
  ASSERT_TRUE(pool.ok());
  auto writer = (*pool)->Acquire();
  auto reader = (*pool)->Acquire();
  ASSERT_TRUE(writer.ok() && reader.ok());
  ASSERT_OK((*writer)->Exec("BEGIN; UPDATE activities SET steps = 1;"));
  EXPECT_THAT((*reader)->Exec("SELECT COUNT(*) FROM activities"), HasErrorKind(ErrorKind::kBusy));
  ASSERT_OK((*writer)->Exec("ROLLBACK"));
  EXPECT_OK((*reader)->Exec("SELECT COUNT(*) FROM activities"));
  EXPECT_OK((*db)->Close());
}

TEST(ConnectionPoolTest, KeepsAtMostTheIdleCapAndClosesTheRest) {
  TempDir tmp;
  StoreOptions options;
  options.max_idle_connections = 2;
  auto pool = ConnectionPool::Open((tmp.path() / "garmin.db").string(), options);
  ASSERT_TRUE(pool.ok());
  std::set<sqlite3*> burst;
  {
    std::vector<ConnectionLease> leases;
    for (int i = 0; i < 5; ++i) {
      auto lease = (*pool)->Acquire();
      ASSERT_TRUE(lease.ok());
      burst.insert((*lease)->handle());
      leases.push_back(std::move(*lease));
    }
  }
  EXPECT_EQ(burst.size(), 5u);
  EXPECT_EQ((*pool)->idle_count(), 2u);
  // The kept connections are reused before anything new is opened.
  auto a = (*pool)->Acquire();
  auto b = (*pool)->Acquire();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(burst.count((*a)->handle()) && burst.count((*b)->handle()));
  EXPECT_EQ((*pool)->idle_count(), 0u);
}

// When quiet, the pool keeps only the connection opened first among the idle ones; those in
// use are not touched, and everything works on afterwards.
TEST(ConnectionPoolTest, ReleaseIdleKeepsTheOldestAndLeavesLeasesAlone) {
  TempDir tmp;
  auto pool = ConnectionPool::Open((tmp.path() / "garmin.db").string());
  ASSERT_TRUE(pool.ok());
  (*pool)->ReleaseIdle(1);  // nothing open yet
  EXPECT_EQ((*pool)->idle_count(), 0u);

  std::vector<sqlite3*> opened;
  std::optional<ConnectionLease> held;
  {
    std::vector<std::optional<ConnectionLease>> leases(4);
    for (auto& slot : leases) {
      auto lease = (*pool)->Acquire();
      ASSERT_TRUE(lease.ok());
      opened.push_back((*lease)->handle());
      slot.emplace(std::move(*lease));
    }
    held.emplace(std::move(*leases[3]));
    // Given back oldest first, so that the one to keep is not the most recently returned.
    for (int i = 0; i < 3; ++i) leases[i].reset();
  }
  ASSERT_EQ((*pool)->idle_count(), 3u);
  (*pool)->ReleaseIdle(1);
  EXPECT_EQ((*pool)->idle_count(), 1u);
  {
    auto kept = (*pool)->Acquire();
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ((*kept)->handle(), opened[0]);
    ASSERT_EQ(sqlite3_exec((*kept)->handle(), "CREATE TABLE t (x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // The lease held through the release still works and goes back to the pool.
  ASSERT_EQ(sqlite3_exec((*held)->handle(), "SELECT * FROM t", nullptr, nullptr, nullptr),
            SQLITE_OK);
  held.reset();
  EXPECT_EQ((*pool)->idle_count(), 2u);
  (*pool)->ReleaseIdle(0);
  EXPECT_EQ((*pool)->idle_count(), 0u);
  auto fresh = (*pool)->Acquire();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(sqlite3_exec((*fresh)->handle(), "SELECT * FROM t", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// The connections run in SQLite's multi-thread mode, which is safe only because a connection
// is never in two leases at once. Many threads take leases as fast as they can and each marks
// the connection it holds; a second holder would find the mark.
TEST(ConnectionPoolTest, NeverLeasesOneConnectionToTwoHoldersAtOnce) {
  TempDir tmp;
  auto db = initDatabase({(tmp.path() / "garmin.db").string(), ""});
  ASSERT_TRUE(db.ok());
  ASSERT_OK((*db)->CreateActivity(SampleActivity(1)));
  auto pool = ConnectionPool::Open((tmp.path() / "garmin.db").string());
  ASSERT_TRUE(pool.ok());

  constexpr int kThreads = 12;
  constexpr int kRounds = 400;
  std::mutex mu;
  std::map<sqlite3*, std::atomic<int>> holders;  // guarded by mu for insertion only
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        auto lease = (*pool)->Acquire();
        if (!lease.ok()) {
          ++failures;
          continue;
        }
        std::atomic<int>* mark;
        {
          std::lock_guard lock(mu);
          mark = &holders[(*lease)->handle()];
        }
        if (mark->fetch_add(1) != 0) ++overlaps;
        // Work on the connection while holding it, as an operation of the store does.
        if (!(*lease)->Exec("SELECT COUNT(*) FROM activities").ok()) ++failures;
        if (i % 3 == 0) std::this_thread::yield();
        mark->fetch_sub(1);
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(holders.size(), static_cast<size_t>(kThreads));
  EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace trevolo
