// The built service answering activity pages of many rows: sent as they are read, in chunked
// transfer coding, with the bytes of the whole answer; the connection serves on after such an
// answer, and clients that read slowly or go away mid-answer harm nothing.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/loopback_http.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"
#include "tests/support/wire_client.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using testing::ChunkedBody;
using ::testing::HasSubstr;
using testing::HttpCall;
using ::testing::Not;
using testing::ServiceProcess;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WireClient;

constexpr int kRows = 5000;  // about 2.3 MB of JSON in all

std::string Get(const std::string& target, const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: x\r\n\r\n";
}

class LargePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ =
        ServiceProcess::Start(TREVOLO_BINARY, dir_.path(), testing::UserEnvironment(dir_.path()));
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->AwaitHealthy(10s)) << service_->Stderr();
    port_ = service_->port();
    // The rows, written by another program in one transaction.
    const std::string db_path = (dir_.path() / "data" / "garmin.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::string sql = "BEGIN;";
    for (int k = 1; k <= kRows; ++k) {
      sql +=
          "INSERT INTO activities (activity_id, start_time, activity_type, duration, "
          "distance, max_heart_rate, avg_heart_rate, avg_power, calories, steps, "
          "elevation_gain, start_latitude, start_longitude, filename, file_type, file_size, "
          "downloaded) VALUES (" +
          std::to_string(20000000000 + k) + ", datetime(1750000000 + " + std::to_string(k / 2) +
          " * 3600, 'unixepoch'), 'trail_running', 3600, 10000.5, 180, 150, 245.25, 720, "
          "9000, 123.5, 52.52, -13.405, 'data/activities/" +
          std::to_string(k) + ".fit', 'fit', 4096, 1);";
    }
    sql += "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // The list for limit and offset made of whole pages of 2 000 rows, each answered with its
  // Content-Length, their arrays joined into one.
  std::string JoinedSmallPages(int limit, int offset) {
    std::string joined;
    for (int at = offset; at < offset + limit; at += 2000) {
      const int rows = std::min(2000, offset + limit - at);
      auto page =
          HttpCall(port_, "GET",
                   "/activities?limit=" + std::to_string(rows) + "&offset=" + std::to_string(at));
      EXPECT_TRUE(page);
      if (!page) return "";
      EXPECT_THAT(page->head, HasSubstr("Content-Length: "));
      if (page->body == "null") break;
      joined += joined.empty() ? "[" : ",";
      joined += page->body.substr(1, page->body.size() - 2);
    }
    return joined.empty() ? "null" : joined + "]";
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
  uint16_t port_ = 0;
};

TEST_F(LargePageTest, LargePagesGoOutChunkedWithTheBytesOfTheWholeAnswer) {
  struct Case {
    int limit, offset;
  };
  for (const Case& c : {Case{100000, 0}, Case{4000, 700}}) {
    const std::string target =
        "/activities?limit=" + std::to_string(c.limit) + "&offset=" + std::to_string(c.offset);
    SCOPED_TRACE(target);
    const std::string expected = JoinedSmallPages(c.limit, c.offset);
    ASSERT_GT(expected.size(), size_t{1} << 20);

    WireClient client(port_);
    client.Send(Get(target));
    const std::string head = client.ReadHead();
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json; charset=utf-8\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nDate: "));
    EXPECT_THAT(head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    const ChunkedBody body = client.ReadChunked();
    EXPECT_TRUE(body.complete);
    EXPECT_FALSE(body.malformed);
    EXPECT_EQ(body.body, expected);

    // HTTP/1.0: the same bytes, ended by the close.
    WireClient old(port_);
    old.Send(Get(target, "HTTP/1.0"));
    EXPECT_THAT(old.ReadHead(), StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_EQ(old.ReadToEnd(), expected);
    EXPECT_FALSE(old.reset());
  }
  // Pages that stay small keep their length, whatever the limit.
  auto tail = HttpCall(port_, "GET", "/activities?limit=100000&offset=4990");
  ASSERT_TRUE(tail);
  EXPECT_THAT(tail->head, HasSubstr("Content-Length: "));
  EXPECT_THAT(tail->head, Not(HasSubstr("Transfer-Encoding")));
  // HEAD has no route, as before.
  auto head = HttpCall(port_, "HEAD", "/activities?limit=100000");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

TEST_F(LargePageTest, AfterALargePageTheConnectionServesOnAndSlowOrGoneClientsHarmNothing) {
  // A request sent right behind the large one is answered after it.
  WireClient pipelined(port_);
  pipelined.Send(Get("/activities?limit=100000") + Get("/health"));
  EXPECT_THAT(pipelined.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
  const ChunkedBody whole = pipelined.ReadChunked();
  ASSERT_TRUE(whole.complete);
  EXPECT_THAT(pipelined.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(pipelined.Read(2), "OK");

  // A client that pauses, with a small receive buffer, then reads on, gets the same bytes.
  WireClient slow(port_, /*receive_buffer=*/16 * 1024);
  slow.Send(Get("/activities?limit=100000"));
  EXPECT_THAT(slow.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(300ms);
  const ChunkedBody slow_body = slow.ReadChunked();
  EXPECT_TRUE(slow_body.complete);
  EXPECT_EQ(slow_body.body, whole.body);

  // Clients that go away mid-answer: the service serves on, and says nothing of their requests.
  for (int i = 0; i < 5; ++i) {
    WireClient gone(port_, /*receive_buffer=*/16 * 1024);
    gone.Send("GET /activities?limit=100000 HTTP/1.1\r\nHost: x\r\nCookie: secret=1\r\n\r\n");
    EXPECT_THAT(gone.ReadHead(), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(gone.Read(1000).size(), 1000u);
    gone.Abort();
  }
  auto health = HttpCall(port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "OK");
  EXPECT_THAT(service_->Stderr(), Not(HasSubstr("secret")));
  EXPECT_THAT(service_->Stderr(), Not(HasSubstr("cut short")));
}

}  // namespace
}  // namespace trevolo
