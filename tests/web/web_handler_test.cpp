#include "web/web_handler.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "garmin/activity_source.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "tests/support/test_support.h"
#include "util/time_text.h"

namespace trevolo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using trevolo::testing::CaptureSink;
using trevolo::testing::ManualClock;
using trevolo::testing::TempDir;

constexpr char kJson[] = "application/json; charset=utf-8";

// A remote service that lists what it is given, or fails the listing; downloads always fail.
class FakeSource final : public ActivitySource {
 public:
  explicit FakeSource(std::optional<std::vector<GarminActivity>> listing)
      : listing_(std::move(listing)) {}
  // Both arguments are ignored, so each call hands back a copy of the whole listing. An empty
  // vector is a successful listing of nothing, which differs from nullopt, the failed one.
  Result<std::vector<GarminActivity>> GetActivities(int64_t, int64_t) override {
    if (!listing_) return Error("connection refused", ErrorKind::kTransport);
    return *listing_;
  }
  // With downloads failing, a listed activity that needs its file makes the sync run take its
  // per-activity error path.
  Result<std::string> DownloadActivity(int64_t, std::string_view) override {
    return Error("export unavailable", ErrorKind::kStatus);
  }

 private:
  const std::optional<std::vector<GarminActivity>> listing_;
};

// Callers pass numbers well past 31, up to 301, and rely on a higher number giving a later start,
// because the lists are ordered by start time. The time of day adds 21600 + 1800 = 23400 seconds
// to midnight.
Timestamp Day(int day) {
  // 2024-01-<day> 06:30:00 UTC
  return Timestamp{DaysFromCivil(2024, 1, day) * 86400 + 6 * 3600 + 30 * 60, 0, 0};
}

// The fixed values here are repeated as literals in InsertRowSql, so a change to one needs the
// same change in the other. The other fields keep the defaults of Activity.
Activity Stored(int64_t activity_id, Timestamp start) {
  Activity a;
  a.ActivityID = activity_id;
  a.StartTime = start;
  a.ActivityType = "running";
  a.Duration = 1800;
  a.Distance = 5000.5;
  a.Filename = "data/activities/" + std::to_string(activity_id) + ".fit";
  a.FileType = "fit";
  a.Downloaded = true;
  return a;
}

// The API as the service serves it: a store in a temporary folder, the handlers and the health
// check on a router whose output is captured.
class WebHandlerTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, and GoogleTest then skips the test body, so the tests can
  // use db_ without checking it.
  void SetUp() override {
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{dir_.str() + "/garmin.db", ""});
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    Serve(std::nullopt);
  }

  // Rebuilds handlers and router with a sync service over a source with this listing
  // (nullopt: the listing fails).
  void Serve(std::optional<std::vector<GarminActivity>> listing) {
    // The old router goes first, so none is left holding the routes of a handler that is about to
    // be replaced. The store, the clock and the captured output carry over, so rows and log text
    // from before the call remain.
    router_.reset();
    syncer_ = NewSyncService(std::make_shared<FakeSource>(std::move(listing)), db_, dir_.str(),
                             sync_out_, clock_);
    handler_ = NewWebHandler(db_, syncer_);
    RouterOptions options;
    options.out = &log_;
    options.err = &err_;
    options.debug = false;
    options.clock = clock_;
    router_ = std::make_unique<Router>(options);
    router_->GET("/health", Health);
    handler_->RegisterRoutes(*router_);
  }

  // Splits the target at the first question mark: "/activities?limit=5" gives q = 11, path
  // "/activities" and raw query "limit=5". Without one, find returns npos, substr takes the whole
  // target and raw_query stays empty. Nothing is percent-decoded here. It changes no fixture
  // member itself, and the concurrency test calls it from several threads.
  Response Call(std::string method, std::string_view target) {
    Request r;
    r.method = std::move(method);
    r.target = std::string(target);
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    r.remote_addr = "127.0.0.1";
    return router_->Serve(r);
  }

  // A fatal assertion in a helper leaves only the helper: the test is marked failed but its body
  // carries on after the call.
  void Insert(const Activity& a) { ASSERT_TRUE(db_->CreateActivity(a).ok()) << a.ActivityID; }

  // Activities 1..n, activity k starting on day k, every third one not downloaded.
  void InsertNumbered(int n) {
    // The remainder rule gives the counts the tests expect: 60 rows make 20 missing and 40
    // downloaded, 300 rows make 100 and 200.
    for (int k = 1; k <= n; ++k) {
      Activity a = Stored(k, Day(k));
      a.Downloaded = k % 3 != 0;
      Insert(a);
    }
  }

  // Members are destroyed in reverse order, so the router goes before the handler, the store and
  // the output sinks it was given, and the folder with the database file goes last. Keep dir_
  // first.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  CaptureSink log_, err_, sync_out_;
  std::shared_ptr<SQLiteDB> db_;
  std::shared_ptr<SyncService> syncer_;
  std::shared_ptr<WebHandler> handler_;
  std::unique_ptr<Router> router_;
};

// The statement with which another program stores a complete row, as Stored() would give it.
std::string InsertRowSql(int64_t activity_id, const Timestamp& start, bool downloaded) {
  // The columns id, created_at and last_sync are not named, so the table itself has to supply
  // them. The start goes through FormatTimestampText because lists sort these rows together with
  // those written by the store.
  return "INSERT INTO activities (activity_id, start_time, activity_type, duration, distance, "
         "max_heart_rate, avg_heart_rate, avg_power, calories, steps, elevation_gain, "
         "start_latitude, start_longitude, filename, file_type, file_size, downloaded) VALUES (" +
         std::to_string(activity_id) + ", '" + FormatTimestampText(start) +
         "', 'running', 1800, 5000.5, 0, 0, 0, 0, 0, 0, 0, 0, 'data/activities/" +
         std::to_string(activity_id) + ".fit', 'fit', 0, " + (downloaded ? "1" : "0") + ")";
}

// A JSON answer: 200, exactly the JSON content type.
void ExpectJson(const Response& r, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what;
  // Compares the whole header list, so an extra header fails as well as a wrong content type.
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}})) << what;
}

// A bare answer: the status and nothing else.
void ExpectBare(const Response& r, int status, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_THAT(r.headers, IsEmpty()) << what;
  EXPECT_EQ(r.body, "") << what;
}

// The activity ids of a list body, in order; nullopt for the literal null.
std::optional<std::vector<int64_t>> ListedIds(const std::string& body) {
  // Malformed JSON or an item without an id throws. An empty array would give an empty vector, not
  // nullopt, so callers can tell "[]" from "null".
  nlohmann::json j = nlohmann::json::parse(body);
  if (j.is_null()) return std::nullopt;
  std::vector<int64_t> ids;
  for (const auto& item : j) ids.push_back(item.at("activity_id").get<int64_t>());
  return ids;
}

// Both ends are included: Descending(60, 11) holds 50 ids. If from is below to, the result is
// empty.
std::vector<int64_t> Descending(int64_t from, int64_t to) {
  std::vector<int64_t> ids;
  for (int64_t k = from; k >= to; --k) ids.push_back(k);
  return ids;
}

TEST_F(WebHandlerTest, Health) {
  Response r = Call("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(r.body, "OK");
}

TEST_F(WebHandlerTest, EmptyStore) {
  Response r = Call("GET", "/");
  ExpectJson(r, "stats");
  EXPECT_EQ(r.body, R"({"total":0,"downloaded":0,"missing":0})");

  r = Call("GET", "/activities");
  ExpectJson(r, "list");
  // A list with no rows is the literal null, not an empty array.
  EXPECT_EQ(r.body, "null");

  ExpectBare(Call("GET", "/activities/1"), 404, "detail");
}

TEST_F(WebHandlerTest, Stats) {
  InsertNumbered(60);
  Response r = Call("GET", "/");
  ExpectJson(r, "stats");
  EXPECT_EQ(r.body, R"({"total":60,"downloaded":40,"missing":20})");
}

TEST_F(WebHandlerTest, ListLimitsAndOffsets) {
  InsertNumbered(60);
  const std::optional<std::vector<int64_t>> no_page;
  struct Case {
    const char* target;
    std::optional<std::vector<int64_t>> want;
  };
  const Case cases[] = {
      // Anything but a positive limit gives the page of 50.
      {"/activities", Descending(60, 11)},
      {"/activities?limit=", Descending(60, 11)},
      {"/activities?limit=0", Descending(60, 11)},
      {"/activities?limit=-3", Descending(60, 11)},
      {"/activities?limit=abc", Descending(60, 11)},
      {"/activities?limit=5x", Descending(60, 11)},
      {"/activities?limit=%205", Descending(60, 11)},
      {"/activities?limit=0x5", Descending(60, 11)},
      {"/activities?limit=-99999999999999999999", Descending(60, 11)},
      {"/activities?limit=5", Descending(60, 56)},
      {"/activities?limit=%2B5", Descending(60, 56)},
      {"/activities?limit=005", Descending(60, 56)},
      {"/activities?limit=5&limit=9", Descending(60, 56)},
      {"/activities?limit=55", Descending(60, 6)},
      // Beyond the 64-bit range: the largest limit, so every row.
      {"/activities?limit=99999999999999999999", Descending(60, 1)},
      // Offsets.
      {"/activities?limit=5&offset=abc", Descending(60, 56)},
      {"/activities?limit=5&offset=-4", Descending(60, 56)},
      {"/activities?limit=5&offset=-99999999999999999999", Descending(60, 56)},
      {"/activities?limit=5&offset=10", Descending(50, 46)},
      {"/activities?offset=58", Descending(2, 1)},
      {"/activities?limit=5&offset=59", Descending(1, 1)},
      {"/activities?limit=5&offset=60", no_page},
      {"/activities?offset=99999999999999999999", no_page},
  };
  for (const Case& c : cases) {
    Response r = Call("GET", c.target);
    ExpectJson(r, c.target);
    // A kept page of many rows is shared by the answers, a short one copied into each.
    EXPECT_EQ(ListedIds(r.BodyText()), c.want) << c.target;
  }
}

TEST_F(WebHandlerTest, DetailIds) {
  Insert(Stored(7, Day(7)));
  Insert(Stored(std::numeric_limits<int64_t>::max(), Day(8)));
  Insert(Stored(std::numeric_limits<int64_t>::min(), Day(9)));
  struct Case {
    const char* path;
    int status;
    int64_t want_id;  // for 200
  };
  // Text that is no decimal 64-bit integer is a 400, while a well-formed id without a row is a
  // 404. A sign and leading zeros are accepted, spaces are not. Both ends of the range are valid
  // ids, and one step beyond either is a 400 rather than a wrapped or clamped number, unlike the
  // list's limit.
  const Case cases[] = {
      {"/activities/7", 200, 7},
      {"/activities/+7", 200, 7},
      {"/activities/007", 200, 7},
      {"/activities/9223372036854775807", 200, std::numeric_limits<int64_t>::max()},
      {"/activities/-9223372036854775808", 200, std::numeric_limits<int64_t>::min()},
      {"/activities/8", 404, 0},
      {"/activities/-7", 404, 0},
      {"/activities/0", 404, 0},
      {"/activities/abc", 400, 0},
      {"/activities/12x", 400, 0},
      {"/activities/+", 400, 0},
      {"/activities/-", 400, 0},
      {"/activities/7.0", 400, 0},
      {"/activities/1e3", 400, 0},
      {"/activities/0x7", 400, 0},
      {"/activities/ 7", 400, 0},
      {"/activities/--7", 400, 0},
      {"/activities/9223372036854775808", 400, 0},
      {"/activities/-9223372036854775809", 400, 0},
      {"/activities/99999999999999999999", 400, 0},
  };
  for (const Case& c : cases) {
    Response r = Call("GET", c.path);
    if (c.status != 200) {
      ExpectBare(r, c.status, c.path);
      continue;
    }
    ExpectJson(r, c.path);
    nlohmann::json j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j.at("activity_id").get<int64_t>(), c.want_id) << c.path;
  }
}

TEST_F(WebHandlerTest, DetailIsTheStoredRecord) {
  // 2024-03-05 07:08:09.75 in a zone two hours east of UTC.
  const int64_t wall = DaysFromCivil(2024, 3, 5) * 86400 + 7 * 3600 + 8 * 60 + 9;
  // Subtracting the 7200-second offset makes the instant 05:08:09 UTC, whose local reading is
  // 07:08:09. The answer must show 07:08:09Z, so the offset and the .75 second are both dropped.
  Activity a = Stored(4242, Timestamp{wall - 7200, 750'000'000, 7200});
  a.ActivityType = "<b>trail & road</b>";
  a.MaxHeartRate = 181;
  a.AvgPower = 245.5;
  a.StartLatitude = 47.3769;
  a.FileSize = 123456;
  Insert(a);

  Response r = Call("GET", "/activities/4242");
  ExpectJson(r, "detail");
  // The start time is kept as its wall-clock reading and read back as UTC, whole seconds.
  const std::regex utc_time(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  const std::string created = R"("created_at":)";
  const size_t at = r.body.find(created);
  ASSERT_NE(at, std::string::npos) << r.body;
  // A quoted time is 22 characters: 20 for the time itself and 2 for the quotes.
  const std::string created_at = r.body.substr(at + created.size(), 22);
  EXPECT_TRUE(std::regex_match(created_at, utc_time)) << created_at;
  // Takes the 22 characters before the closing brace, which works only while last_sync is the
  // final field of the record.
  const std::string last_sync = r.body.substr(r.body.size() - 23, 22);
  EXPECT_TRUE(std::regex_match(last_sync, utc_time)) << last_sync;

  nlohmann::json j = nlohmann::json::parse(r.body);
  const std::string want =
      R"({"id":)" + std::to_string(j.at("id").get<int64_t>()) +
      R"(,"activity_id":4242,"start_time":"2024-03-05T07:08:09Z",)"
      R"("activity_type":"\u003cb\u003etrail \u0026 road\u003c/b\u003e","duration":1800,)"
      R"("distance":5000.5,"max_heart_rate":181,"avg_heart_rate":0,"avg_power":245.5,)"
      R"("calories":0,"steps":0,"elevation_gain":0,"start_latitude":47.3769,"start_longitude":0,)"
      R"("filename":"data/activities/4242.fit","file_type":"fit","file_size":123456,)"
      R"("downloaded":true,"created_at":)" +
      created_at + R"(,"last_sync":)" + last_sync + "}";
  EXPECT_EQ(r.body, want);

  // The list writes the same record.
  r = Call("GET", "/activities");
  ExpectJson(r, "list");
  EXPECT_EQ(r.body, "[" + want + "]");
}

TEST_F(WebHandlerTest, RecordThatCannotBeEncodedIsA500WithTheErrorLogged) {
  Activity a = Stored(5, Day(5));
  // JSON has no form for infinity, so this row can be stored but not written out.
  a.Distance = std::numeric_limits<double>::infinity();
  Insert(a);
  Insert(Stored(6, Day(6)));

  // One such row spoils the whole list: the answer is an empty 500, not a partial array with
  // activity 6 in it.
  for (const char* target : {"/activities", "/activities/5"}) {
    ExpectBare(Call("GET", target), 500, target);
  }
  const std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("\"/activities\"\nError #01: json: unsupported value: +Inf\n"));
  EXPECT_THAT(log, HasSubstr("\"/activities/5\"\nError #01: json: unsupported value: +Inf\n"));

  // The page without it is fine.
  Response r = Call("GET", "/activities?limit=1");
  ExpectJson(r, "first page");
  EXPECT_EQ(ListedIds(r.body), std::vector<int64_t>{6});
}

// Answers are kept between requests, but never outlive a write: by this process's store, by
// another connection in this process, or by another program (a child process with its own
// file locks, as a second sqlite3 would be).
TEST_F(WebHandlerTest, KeptAnswersShowEveryWriteAtTheNextRequest) {
  const std::string path = dir_.str() + "/garmin.db";
  // Opens a fresh connection for each call, so its writes never pass through db_. Without the
  // create flag a wrong path fails instead of making a new, empty database. The close also runs
  // after a failed open, because SQLite can hand back a handle then too.
  const auto run_sql = [path](const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  };
  // Besides adding activity 2, this changes activity 1, so a kept detail answer has to be renewed
  // and not just the counts and the list.
  const std::string insert_sql =
      InsertRowSql(2, Day(9), false) +
      "; UPDATE activities SET activity_type = 'cycling' WHERE activity_id = 1;";
  struct Case {
    const char* writer;
    std::function<bool()> write;
    const char* type_after;  // activity 1's type after the write
  };
  const Case cases[] = {
      {"this store",
       [&] {
         Activity a = Stored(2, Day(9));
         a.Downloaded = false;
         return db_->CreateActivity(a).ok();
       },
       "running"},
      {"another connection", [&] { return run_sql(insert_sql); }, "cycling"},
      {"another process",
       [&] {
         const pid_t child = fork();
         // The child must leave through _exit: returning would run the rest of the tests a second
         // time, and a normal exit would run exit handlers inherited from the parent.
         if (child == 0) _exit(run_sql(insert_sql) ? 0 : 1);
         int status = -1;
         waitpid(child, &status, 0);
         // A failed fork gives -1 and is ruled out by the first test. The starting status of -1
         // does not read as a normal exit, so a failed wait counts as a failed write.
         return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
       },
       "cycling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    // This delete is itself a write from another connection. From the second case on, the answers
    // kept for the previous case must give way to it, or the counts below would still be 2.
    ASSERT_TRUE(run_sql("DELETE FROM activities"));
    Insert(Stored(1, Day(1)));
    // Twice each: the second answer comes from what the first kept.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Call("GET", "/").body, R"({"total":1,"downloaded":1,"missing":0})");
      EXPECT_EQ(ListedIds(Call("GET", "/activities").body), std::vector<int64_t>{1});
      EXPECT_THAT(Call("GET", "/activities/1").body, HasSubstr(R"("activity_type":"running")"));
      // The missing activity is asked for twice as well, so a remembered "not found" would show up
      // after the write.
      ExpectBare(Call("GET", "/activities/2"), 404, "not there yet");
    }
    ASSERT_TRUE(c.write());
    EXPECT_EQ(Call("GET", "/").body, R"({"total":2,"downloaded":1,"missing":1})");
    // Activity 2 starts on day 9 and activity 1 on day 1, so the new row comes first.
    EXPECT_EQ(ListedIds(Call("GET", "/activities").body), (std::vector<int64_t>{2, 1}));
    EXPECT_THAT(Call("GET", "/activities/1").body,
                HasSubstr(std::string(R"("activity_type":")") + c.type_after + "\""));
    ExpectJson(Call("GET", "/activities/2"), "written");
  }
}

// Many readers at once while rows are written one by one, by this process's store and by
// another connection in turn: an answer begun after a write finished always shows that write.
TEST_F(WebHandlerTest, ConcurrentReadersNeverSeeAnAnswerOlderThanAFinishedWrite) {
  constexpr int kWrites = 120;
  constexpr int kReaders = 4;
  sqlite3* other = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((dir_.str() + "/garmin.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  // The store's connection may hold the file lock when this one writes. SQLite then retries for up
  // to 5000 milliseconds instead of failing at once with a busy error.
  sqlite3_busy_timeout(other, 5000);
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, failed{0}, answers{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Must be read before the requests are sent. Read afterwards, it could count a write that
        // finished after the answer was made, and a correct answer would look stale.
        const int before = written.load();
        Response stats = Call("GET", "/");
        Response newest = Call("GET", "/activities?limit=1");
        // An error answer has an empty body, which would make the JSON parser throw, and an
        // exception that leaves a thread function ends the whole process.
        if (stats.status != 200 || newest.status != 200) {
          ++failed;
          continue;
        }
        const int64_t total = nlohmann::json::parse(stats.body).at("total").get<int64_t>();
        const std::optional<std::vector<int64_t>> ids = ListedIds(newest.body);
        const int64_t newest_id = ids && !ids->empty() ? ids->front() : 0;
        // Ids run from 1 without gaps and in start order, so the row count and the newest id both
        // equal the number of writes. With before = 10, a total of 10 or 12 is current enough and
        // 9 is stale. The null list of an empty store counts as id 0, which fits before = 0.
        if (total < before || newest_id < before) ++stale;
        ++answers;
      }
    });
  }
  for (int k = 1; k <= kWrites; ++k) {
    // Activity k starts k minutes after the first, so it is the newest when written.
    Activity a = Stored(k, Timestamp{Day(1).unix_seconds + k * 60, 0, 0});
    if (k % 2 == 0) {
      ASSERT_TRUE(db_->CreateActivity(a).ok());
    } else {
      const std::string sql = InsertRowSql(k, a.StartTime, true);
      ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(other);
    }
    // Published only once the insert has returned, so a reader that sees k may demand row k.
    written = k;
  }
  done = true;
  // The readers use the counters and the fixture, so they are joined before the results are
  // checked and the test returns.
  for (auto& t : readers) t.join();
  sqlite3_close(other);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Without this the test would also pass if no reader had completed a single round.
  EXPECT_GT(answers.load(), 0);
}

// A large kept page goes out shared, without a copy per answer; when the service falls quiet it
// is dropped, and the next answer reads the store again, current.
TEST_F(WebHandlerTest, LargeKeptPagesAreSharedAndDroppedWhenQuiet) {
  InsertNumbered(300);  // about 140 KB of JSON
  Response first = Call("GET", "/activities?limit=300");
  ExpectJson(first, "first");
  // A large answer arrives in shared_body and leaves body empty. A reader of such a response has
  // to look at both.
  ASSERT_NE(first.shared_body, nullptr);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(ListedIds(*first.shared_body), Descending(300, 1));
  Response kept = Call("GET", "/activities?limit=300");
  // Equal pointers, not just equal text, show that the second answer uses the same buffer.
  EXPECT_EQ(kept.shared_body.get(), first.shared_body.get());
  // Small answers still come as plain bodies.
  EXPECT_EQ(Call("GET", "/").shared_body, nullptr);

  handler_->ReleaseMemory();
  Response again = Call("GET", "/activities?limit=300");
  ASSERT_NE(again.shared_body, nullptr);
  // The first response still owns the old buffer, so its address cannot have been reused, and a
  // different pointer really means a newly built page.
  EXPECT_NE(again.shared_body.get(), first.shared_body.get());
  EXPECT_EQ(*again.shared_body, *first.shared_body);

  handler_->ReleaseMemory();
  // Stored marks the row as downloaded, so the counts go from 200 and 100 to 201 and 100. The page
  // of 300 now runs from 301 down to 2, pushing activity 1 off its end.
  Insert(Stored(301, Day(301)));
  Response written = Call("GET", "/activities?limit=300");
  ASSERT_NE(written.shared_body, nullptr);
  EXPECT_EQ(ListedIds(*written.shared_body), Descending(301, 2));
  EXPECT_EQ(Call("GET", "/").body, R"({"total":301,"downloaded":201,"missing":100})");
}

// A page of 50 is shared as well, and stays kept when the service falls quiet; the counts and
// one activity, a few hundred bytes, are copied into each answer.
TEST_F(WebHandlerTest, PagesOfFiftyAreSharedAndShortAnswersCopied) {
  InsertNumbered(60);
  const Response first = Call("GET", "/activities");
  ASSERT_NE(first.shared_body, nullptr);
  EXPECT_EQ(first.body, "");
  handler_->ReleaseMemory();
  EXPECT_EQ(Call("GET", "/activities").shared_body.get(), first.shared_body.get());
  for (const char* target : {"/", "/activities/7"}) {
    const Response r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.shared_body, nullptr) << target;
    EXPECT_NE(r.body, "") << target;
  }
}

// A page too large to be kept is answered whole each time, and shows writes at once.
TEST_F(WebHandlerTest, PagesTooLargeToKeepAreReadEachTime) {
  sqlite3* other = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((dir_.str() + "/garmin.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  // Writes the whole range in one transaction, which avoids a commit per row. Starts are one
  // minute apart, so a higher id is also a later start.
  const auto insert = [other](int from, int to) {
    std::string sql = "BEGIN;";
    for (int k = from; k <= to; ++k) {
      sql += InsertRowSql(k, Timestamp{Day(1).unix_seconds + k * 60, 0, 0}, true) + ";";
    }
    sql += "COMMIT;";
    return sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  constexpr int kRows = 3000;  // about 1.2 MiB of JSON
  ASSERT_TRUE(insert(1, kRows));
  for (int round = 0; round < 2; ++round) {
    // The limit lies above the row count, so the page holds all the rows, including the one added
    // later.
    Response r = Call("GET", "/activities?limit=5000");
    ExpectJson(r, "large page");
    // Checks the premise of the test: if rows became shorter or the bound larger, the page would
    // be kept and the rounds would prove something else. The text is in body, not in shared_body.
    EXPECT_GT(r.body.size(), AnswerCache::kMaxBodyBytes);
    EXPECT_EQ(ListedIds(r.body), Descending(kRows, 1));
  }
  ASSERT_TRUE(insert(kRows + 1, kRows + 1));
  // This row came from the other connection, and the very next answer must have it at the front.
  EXPECT_EQ(ListedIds(Call("GET", "/activities?limit=5000").body), Descending(kRows + 1, 1));
  sqlite3_close(other);
}

TEST_F(WebHandlerTest, StoreFailures) {
  InsertNumbered(3);
  ASSERT_TRUE(db_->Close().ok());
  ExpectBare(Call("GET", "/"), 500, "stats");
  ExpectBare(Call("GET", "/activities"), 500, "list");
  // Activity 1 was stored, yet the answer is 404: the detail route does not tell a failed lookup
  // from a missing row, while the other two routes report 500.
  ExpectBare(Call("GET", "/activities/1"), 404, "detail");
  // Store errors are not printed: only the access-log lines.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("Error #")));
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(WebHandlerTest, OnlyTheApiRoutesAreServed) {
  // A known path with another method gets the same 404 as an unknown path, not a 405, and HEAD is
  // not served by the GET route.
  for (auto [method, target] :
       std::vector<std::pair<const char*, const char*>>{{"POST", "/"},
                                                        {"POST", "/activities"},
                                                        {"GET", "/sync"},
                                                        {"PUT", "/health"},
                                                        {"HEAD", "/health"},
                                                        {"DELETE", "/activities/7"}}) {
    Response r = Call(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "404 page not found") << method << " " << target;
  }
}

TEST_F(WebHandlerTest, Sync) {
  GarminActivity broken;
  broken.ActivityID = 77;
  struct Case {
    const char* name;
    std::optional<std::vector<GarminActivity>> listing;
    int status;
  };
  // Only a failed listing makes the request fail. When activity 77 is listed but its download
  // fails, the run still completes and answers 200.
  const Case cases[] = {
      {"listing fails", std::nullopt, 500},
      {"nothing listed", std::vector<GarminActivity>{}, 200},
      {"one activity fails", std::vector<GarminActivity>{broken}, 200},
  };
  for (const Case& c : cases) {
    // Each case gets a new sync service over the same store and sinks, so the checks after the
    // loop see the output of all three runs together.
    Serve(c.listing);
    ExpectBare(Call("POST", "/sync"), c.status, c.name);
  }
  // The run prints its own lines; the handler prints nothing of the error.
  EXPECT_THAT(sync_out_.Text(), HasSubstr("Sync completed\n"));
  EXPECT_THAT(sync_out_.Text(), HasSubstr("Error syncing activity: download failed"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("Error #")));
  // This is the error text of FakeSource for the failed listing, which the first case turns into a
  // bare 500.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("connection refused")));
}

}  // namespace
}  // namespace trevolo
