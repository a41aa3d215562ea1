// GET /activities for pages of many rows, as a server asks for them (the answer may be a body
// source): the same bytes as the whole answer, pieces of bounded size, what stays whole, and
// errors before and after the answer has begun.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/router.h"
#include "store/sqlite_db.h"
#include "tests/support/test_support.h"
#include "web/answer_cache.h"
#include "web/web_handler.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using trevolo::testing::CaptureSink;
using trevolo::testing::IsError;
using trevolo::testing::TempDir;

constexpr char kJson[] = "application/json; charset=utf-8";

// What a server sends of a streamed body: its pieces, or the error that cut it short.
struct Drained {
  std::vector<std::string> pieces;
  std::optional<Error> error;
  std::string Joined() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
};

Drained Drain(BodySource& source) {
  Drained d;
  for (int guard = 0; guard < 100000; ++guard) {
    std::string piece;
    if (Status s = source.Next(piece); !s.ok()) {
      d.error = s.error();
      return d;
    }
    if (piece.empty()) return d;
    d.pieces.push_back(std::move(piece));
  }
  ADD_FAILURE() << "the source never ended";
  return d;
}

size_t RowsIn(const std::string& text) {
  size_t rows = 0;
  for (size_t at = 0; (at = text.find("{\"id\":", at)) != std::string::npos; ++at) ++rows;
  return rows;
}

class ActivityListStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<SQLiteDB>> db = initDatabase(StoreLocation{path_, ""});
    ASSERT_OK(db);
    db_ = *db;
    // No sync runs here; the handler only needs one to exist.
    handler_ = NewWebHandler(db_, nullptr);
    RouterOptions options;
    options.out = &log_;
    options.err = &err_;
    options.debug = false;
    router_ = std::make_unique<Router>(options);
    handler_->RegisterRoutes(*router_);
  }

  // rows activities written by another program in one transaction: ids 1..rows, three to a
  // start time (ties), the newest id starting last.
  void InsertRows(int rows) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::string sql = "BEGIN;";
    for (int k = 1; k <= rows; ++k) {
      sql +=
          "INSERT INTO activities (activity_id, start_time, activity_type, duration, "
          "distance, max_heart_rate, avg_heart_rate, avg_power, calories, steps, "
          "elevation_gain, start_latitude, start_longitude, filename, file_type, file_size, "
          "downloaded, created_at, last_sync) VALUES (" +
          std::to_string(k) + ", datetime(1700000000 + " + std::to_string(k / 3) +
          " * 60, 'unixepoch'), 'running', 1800, 5000.5, 170, 140, 210.25, 700, 9000, 12.5, "
          "52.52, 13.405, 'data/activities/" +
          std::to_string(k) +
          ".fit', 'fit', 4096, 1, '2026-01-01 00:00:00', '2026-01-01 00:00:00');";
    }
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
  }

  // The store written behind the handler's back.
  void Exec(const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
  }

  // The answer to GET target; from_server: as a server asks (a body source is welcome).
  Response Call(const std::string& target, bool from_server) {
    Request r;
    r.method = "GET";
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.accepts_body_source = from_server;
    return router_->Serve(r);
  }

  TempDir dir_;
  const std::string path_ = dir_.str() + "/garmin.db";
  std::shared_ptr<SQLiteDB> db_;
  std::shared_ptr<WebHandler> handler_;
  CaptureSink log_;
  CaptureSink err_;
  std::unique_ptr<Router> router_;
};

// Streamed or not, the bytes are those of the whole answer; only pages whose text passes the
// largest kept body are streamed, and after the first every piece holds at most 256 rows.
TEST_F(ActivityListStreamTest, StreamedPagesHaveTheBytesOfTheWholeAnswer) {
  InsertRows(6000);  // about 2.7 MB of JSON in all, rows about 450 bytes
  struct Case {
    const char* target;
    bool streamed;
  };
  for (const Case& c :
       {Case{"/activities?limit=100000", true}, Case{"/activities?limit=6000", true},
        Case{"/activities?limit=5999&offset=1", true},
        Case{"/activities?limit=4000&offset=-7", true},
        Case{"/activities?limit=99999999999999999999&offset=3000", true},
        Case{"/activities?limit=2049", false}, Case{"/activities?limit=100000&offset=4000", false},
        Case{"/activities?limit=100000&offset=6000", false}}) {
    SCOPED_TRACE(c.target);
    const Response whole = Call(c.target, /*from_server=*/false);
    ASSERT_EQ(whole.status, 200);
    ASSERT_EQ(whole.body_source, nullptr);
    const std::string& whole_text = whole.BodyText();

    const Response r = Call(c.target, /*from_server=*/true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}}));
    ASSERT_EQ(r.body_source != nullptr, c.streamed);
    if (!c.streamed) {
      EXPECT_EQ(r.BodyText(), whole_text);
      continue;
    }
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.shared_body, nullptr);
    const Drained d = Drain(*r.body_source);
    ASSERT_FALSE(d.error) << d.error->message();
    EXPECT_EQ(d.Joined(), whole_text);
    ASSERT_GE(d.pieces.size(), 2u);
    EXPECT_GT(d.pieces.front().size(), AnswerCache::kMaxBodyBytes);
    for (size_t i = 1; i < d.pieces.size(); ++i) EXPECT_LE(RowsIn(d.pieces[i]), 256u) << i;
  }
  EXPECT_EQ(err_.Text(), "");
}

// A large limit over a short listing is answered whole and kept, as any small page.
TEST_F(ActivityListStreamTest, SmallAnswersOfLargeLimitsAreKept) {
  InsertRows(300);  // about 135 KB: kept, and shared with the answers
  const Response first = Call("/activities?limit=100000", true);
  ASSERT_EQ(first.body_source, nullptr);
  ASSERT_NE(first.shared_body, nullptr);
  EXPECT_EQ(RowsIn(*first.shared_body), 300u);
  const Response again = Call("/activities?limit=100000", true);
  EXPECT_EQ(again.shared_body.get(), first.shared_body.get());
}

// Before the answer has begun, failures answer as for a whole page: 500 with no body, an
// encoding error on the access log. After, the source fails and says why.
TEST_F(ActivityListStreamTest, FailuresBeforeAndAfterTheAnswerBegan) {
  InsertRows(6000);
  // The newest row cannot be encoded: the answer has not begun.
  Exec("UPDATE activities SET distance = 1e999 WHERE activity_id = 6000");
  for (bool from_server : {false, true}) {
    const Response r = Call("/activities?limit=100000", from_server);
    EXPECT_EQ(r.status, 500) << from_server;
    EXPECT_THAT(r.headers, IsEmpty());
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.body_source, nullptr);
  }
  EXPECT_THAT(log_.Text(), HasSubstr("Error #01: json: unsupported value: +Inf\n"));

  // The oldest row cannot be encoded: the source fails when it gets there.
  Exec(
      "UPDATE activities SET distance = 1 WHERE activity_id = 6000;"
      "UPDATE activities SET distance = 1e999 WHERE activity_id = 1");
  Response late = Call("/activities?limit=100000", true);
  ASSERT_NE(late.body_source, nullptr);
  const Drained late_pieces = Drain(*late.body_source);
  ASSERT_TRUE(late_pieces.error);
  EXPECT_EQ(late_pieces.error->message(), "json: unsupported value: +Inf");
  EXPECT_FALSE(late_pieces.pieces.empty());

  // The store fails after the first piece.
  Exec("UPDATE activities SET distance = 1 WHERE activity_id = 1");
  Response cut = Call("/activities?limit=100000", true);
  ASSERT_NE(cut.body_source, nullptr);
  std::string first;
  ASSERT_OK(cut.body_source->Next(first));
  EXPECT_GT(first.size(), AnswerCache::kMaxBodyBytes);
  ASSERT_OK(db_->Close());
  std::string next;
  EXPECT_THAT(cut.body_source->Next(next), IsError(HasSubstr("failed to read activities: ")));
  EXPECT_EQ(next, "");

  // A store that fails at once: 500.
  EXPECT_EQ(Call("/activities?limit=100000", true).status, 500);
}

}  // namespace
}  // namespace trevolo
