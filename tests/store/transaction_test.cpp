// Transactions on pooled connections: how they end, and what happens to a connection whose
// transaction cannot be ended.
#include "store/transaction.h"

#include <cstring>

#include "store/connection_pool.h"
#include "tests/store/store_fixture.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using trevolo::testing::IsError;
using trevolo::testing::RawSqlite;
using trevolo::testing::SampleActivity;
using trevolo::testing::TempDir;

// Refuses to prepare COMMIT and ROLLBACK on the connection it is installed on, the way a
// failing disk or a broken connection makes them fail: BEGIN works, nothing can end the
// transaction afterwards.
int DenyEndOfTransaction(void*, int action, const char* arg1, const char*, const char*,
                         const char*) {
  if (action == SQLITE_TRANSACTION && arg1 != nullptr &&
      (std::strcmp(arg1, "COMMIT") == 0 || std::strcmp(arg1, "ROLLBACK") == 0)) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "garmin.db").string();
    auto pool = ConnectionPool::Open(path_, StoreOptions{std::chrono::milliseconds(50)});
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
    db_ = NewSQLiteDBFromDB(pool_);
    ASSERT_OK(db_->CreateTables());
  }

  // Makes the pool's one idle connection unable to end a transaction.
  void BreakTheIdleConnection() {
    ASSERT_EQ(pool_->idle_count(), 1u);
    auto lease = pool_->Acquire();
    ASSERT_TRUE(lease.ok());
    sqlite3_set_authorizer((*lease)->handle(), DenyEndOfTransaction, nullptr);
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<SQLiteDB> db_;
};

TEST_F(TransactionTest, StatsThatCannotEndTheirReadDoNotBlockWriters) {
  ASSERT_OK(db_->CreateActivity(SampleActivity(1)));
  BreakTheIdleConnection();

  EXPECT_THAT(db_->GetStats(), IsError(HasSubstr("not authorized")));

  // The connection left inside its read transaction is gone, and its lock on the file with
  // it: another program and the store itself can write at once.
  EXPECT_EQ(pool_->idle_count(), 0u);
  RawSqlite other(path_);
  EXPECT_EQ(other.Exec("UPDATE activities SET steps = 1"), "");
  EXPECT_OK(db_->CreateActivity(SampleActivity(2)));
  auto stats = db_->GetStats();
  ASSERT_OK(stats);
  EXPECT_EQ(stats->Total, 2);
}

TEST_F(TransactionTest, EndsAsToldAndKeepsTheConnection) {
  const struct {
    const char* name;
    bool commit;
    const char* rows_after;
  } cases[] = {
      {"committed", true, "1"},
      {"left without commit", false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSqlite(path_).Exec("DELETE FROM activities");
    sqlite3* handle = nullptr;
    {
      auto lease = pool_->Acquire();
      ASSERT_TRUE(lease.ok());
      handle = (*lease)->handle();
      auto txn = Transaction::Begin(*lease);
      ASSERT_OK(txn);
      EXPECT_EQ(sqlite3_get_autocommit(handle), 0);
      ASSERT_OK((*lease)->Exec(
          "INSERT INTO activities (activity_id, start_time) VALUES (7, '2024-03-01 12:00:00')"));
      if (c.commit) ASSERT_OK(txn->Commit());
    }
    EXPECT_EQ(RawSqlite(path_).Value("SELECT COUNT(*) FROM activities"), c.rows_after);
    auto again = pool_->Acquire();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->handle(), handle) << "the connection was not pooled again";
    EXPECT_NE(sqlite3_get_autocommit(handle), 0);
  }
}

TEST_F(TransactionTest, AFailedCommitIsRolledBackOrTheConnectionDropped) {
  BreakTheIdleConnection();
  {
    auto lease = pool_->Acquire();
    ASSERT_TRUE(lease.ok());
    auto txn = Transaction::Begin(*lease);
    ASSERT_OK(txn);
    ASSERT_OK((*lease)->Exec(
        "INSERT INTO activities (activity_id, start_time) VALUES (7, '2024-03-01 12:00:00')"));
    EXPECT_THAT(txn->Commit(), IsError(HasSubstr("not authorized")));
  }
  EXPECT_EQ(pool_->idle_count(), 0u);
  // Closing the connection ended its transaction: the insert is gone and the file is free.
  RawSqlite other(path_);
  EXPECT_EQ(other.Value("SELECT COUNT(*) FROM activities"), "0");
  EXPECT_EQ(other.Exec("DELETE FROM activities"), "");
}

TEST_F(TransactionTest, AConnectionHandedBackInsideATransactionIsClosed) {
  {
    auto lease = pool_->Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_OK((*lease)->Exec("BEGIN; SELECT COUNT(*) FROM activities;"));
  }
  EXPECT_EQ(pool_->idle_count(), 0u);
  EXPECT_EQ(RawSqlite(path_).Exec("DELETE FROM activities"), "");
}

}  // namespace
}  // namespace trevolo
