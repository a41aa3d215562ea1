// The store's generation: it stays while nothing is written and moves on for every write,
// whoever makes it.
#include <functional>

#include "store/connection_pool.h"
#include "tests/store/store_fixture.h"

namespace trevolo {
namespace {

using trevolo::testing::RawSqlite;
using trevolo::testing::SampleActivity;
using trevolo::testing::StoreTest;

class GenerationTest : public StoreTest {
 protected:
  uint64_t Generation() {
    Result<uint64_t> g = db_->Generation();
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.ok() ? *g : 0;
  }
};

TEST_F(GenerationTest, StaysWhileNothingIsWritten) {
  ASSERT_OK(db_->CreateActivity(SampleActivity(1)));
  const uint64_t g = Generation();
  // Reads, on one connection or on several at once, change nothing.
  EXPECT_OK(db_->GetStats());
  EXPECT_OK(db_->GetActivities(10, 0));
  EXPECT_EQ(Generation(), g);
  EXPECT_EQ(Generation(), g);
}

TEST_F(GenerationTest, MovesOnForEveryWriter) {
  const std::string sql =
      "INSERT INTO activities (activity_id, start_time) VALUES (abs(random() % 1000000) + 10, "
      "'2024-03-01 12:00:00')";
  struct Case {
    const char* writer;
    std::function<void()> write;
  };
  int next_id = 100;
  const Case cases[] = {
      {"this store", [&] { ASSERT_OK(db_->CreateActivity(SampleActivity(++next_id))); }},
      {"another connection", [&] { ASSERT_EQ(RawSqlite(path_).Exec(sql), ""); }},
      {"another process", [&] { ASSERT_TRUE(trevolo::testing::ExecInAnotherProcess(path_, sql)); }},
      {"another program's change of nothing but a setting row",
       [&] { ASSERT_EQ(RawSqlite(path_).Exec("UPDATE daemon_config SET status = 'x'"), ""); }},
      // In WAL mode commits leave the file's header as it was; the store must notice anyway.
      {"another program switching the file to WAL",
       [&] { ASSERT_EQ(RawSqlite(path_).Value("PRAGMA journal_mode = WAL"), "wal"); }},
      {"another program writing in WAL mode", [&] { ASSERT_EQ(RawSqlite(path_).Exec(sql), ""); }},
      {"this store writing in WAL mode",
       [&] { ASSERT_OK(db_->CreateActivity(SampleActivity(++next_id))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    const uint64_t before = Generation();
    ASSERT_EQ(Generation(), before);
    c.write();
    const uint64_t after = Generation();
    EXPECT_GT(after, before);
    EXPECT_EQ(Generation(), after);
  }
}

// In rollback-journal mode the number comes from the file's header, read without taking a
// connection from the pool; a file named by a URI is read through a connection as before.
TEST_F(GenerationTest, ARollbackJournalFileIsReadWithoutAConnectionAndAUriThroughOne) {
  const std::string insert =
      "INSERT INTO activities (activity_id, start_time) VALUES (77, '2024-03-01 12:00:00')";
  struct Case {
    std::string name;
    size_t connections_opened;
  };
  const Case cases[] = {{path_, 0}, {"file:" + path_, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RawSqlite(path_).Exec("DELETE FROM activities WHERE activity_id = 77"), "");
    auto pool = ConnectionPool::Open(c.name);
    ASSERT_TRUE(pool.ok());
    const Result<uint64_t> before = (*pool)->Generation();
    ASSERT_TRUE(before.ok()) << before.error().message();
    ASSERT_EQ(RawSqlite(path_).Exec(insert), "");
    const Result<uint64_t> after = (*pool)->Generation();
    ASSERT_TRUE(after.ok());
    EXPECT_GT(*after, *before);
    EXPECT_EQ((*pool)->idle_count(), c.connections_opened);
    ASSERT_OK((*pool)->Close());
    const Result<uint64_t> closed = (*pool)->Generation();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "sql: database is closed");
  }
}

// Each pooled connection sees a write at its own first look after it; the number moves on at
// the first of those looks and is not held back by connections that have not looked yet.
TEST_F(GenerationTest, AWriteIsSeenWhicheverConnectionLooksFirst) {
  auto pool = ConnectionPool::Open(path_);
  ASSERT_TRUE(pool.ok());
  std::shared_ptr<SQLiteDB> db = NewSQLiteDBFromDB(*pool);
  // Three connections, each having looked once.
  {
    auto a = (*pool)->Acquire();
    auto b = (*pool)->Acquire();
    auto c = (*pool)->Acquire();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    for (auto* lease : {&*a, &*b, &*c}) ASSERT_TRUE((*lease)->ChangedSinceLastLook().ok());
  }
  auto g = db->Generation();
  ASSERT_TRUE(g.ok());
  ASSERT_OK(db->CreateActivity(SampleActivity(1)));
  for (int look = 0; look < 3; ++look) {
    // Hold all but one connection so that each look runs on a different one.
    std::vector<ConnectionLease> held;
    for (int k = 0; k < look; ++k) held.push_back(std::move(*(*pool)->Acquire()));
    auto now = db->Generation();
    ASSERT_TRUE(now.ok());
    EXPECT_GT(*now, *g) << "look " << look;
  }
  EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace trevolo
