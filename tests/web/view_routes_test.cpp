// The routes for looking at the data: GET /summary/weekly, GET /activities/:id/series and
// GET /metrics, over a real store and real FIT files in a temporary folder.
#include "web/view_routes.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "garmin/activity_source.h"
#include "http/router.h"
#include "store/sqlite_db.h"
#include "sync/sync_service.h"
#include "testing/fit_writer.h"
#include "tests/support/test_support.h"
#include "util/version.h"
#include "web/metrics_handler.h"
#include "web/request_metrics.h"
#include "web/series_handler.h"
#include "web/summary_handler.h"
#include "web/web_handler.h"

namespace trevolo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using trevolo::testing::CaptureSink;
using trevolo::testing::ManualClock;
using trevolo::testing::TempDir;
using namespace trevolo::testing::fit_base;

constexpr char kJson[] = "application/json; charset=utf-8";

// A remote service whose listing gives nothing, or fails.
class ListingSource final : public ActivitySource {
 public:
  // Set between runs to choose how the next listing ends.
  bool fail = false;
  // An empty list lets a run succeed without importing anything, so the stored activities are just
  // those a test adds itself.
  Result<std::vector<GarminActivity>> GetActivities(int64_t, int64_t) override {
    if (fail) return Error("connection refused", ErrorKind::kTransport);
    return std::vector<GarminActivity>{};
  }
  Result<std::string> DownloadActivity(int64_t, std::string_view) override {
    return Error("export unavailable", ErrorKind::kStatus);
  }
};

// The process's zone set to UTC for the test, so that "today" is the clock's UTC date.
class UtcZone {
 public:
  UtcZone() {
    // The value is copied into a string because the setenv below may make the pointer from getenv
    // invalid.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it has worked out, so a changed TZ is read again here and once
    // more after it is restored.
    tzset();
  }
  ~UtcZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was absent is removed again, not left set, so that later tests find the
      // environment as it was.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Noon is the default hour, which keeps the date well clear of both midnights.
std::chrono::system_clock::time_point UtcTime(int y, int m, int d, int h = 12) {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(DaysFromCivil(y, m, d) * 86400 + h * 3600));
}

// Builds a start time from the date and time as written, without any zone conversion, and leaves
// the two further fields at zero. The weekly tests depend on this to place an activity on the
// exact second where a week begins or ends.
Timestamp Wall(int y, int m, int d, int h = 12, int mi = 0, int s = 0) {
  return Timestamp{DaysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + s, 0, 0};
}

// Gives each test its own folder, database, sync service and router, all sharing one manual clock.
// Tests add rows with Store, send requests with Get and move the date by advancing clock_, so
// "today" changes only when a test says so.
class ViewRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<SQLiteDB>> db =
        initDatabase(StoreLocation{dir_.str() + "/garmin.db", ""});
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    // Wednesday 2025-01-08: the current week began on Monday 2025-01-06.
    clock_ = std::make_shared<ManualClock>(UtcTime(2025, 1, 8));
    source_ = std::make_shared<ListingSource>();
    syncer_ = NewSyncService(source_, db_, dir_.str(), sync_out_, clock_);
    requests_ = std::make_shared<RequestMetrics>();
    RouterOptions options;
    options.out = &log_;
    options.err = &err_;
    options.debug = false;
    options.clock = clock_;
    // The same RequestMetrics object is the router's observer and, below, the source for /metrics.
    // With two different objects the requests served here would not show up in the counts.
    options.observer = requests_;
    router_ = std::make_unique<Router>(options);
    router_->GET("/health", Health);
    handler_ = NewWebHandler(db_, syncer_);
    handler_->RegisterRoutes(*router_);
    // The view routes get the same store, sync service and clock as the rest of the fixture, so a
    // row added through db_ or a run of syncer_ is seen by the next request.
    RegisterViewRoutes(*router_, ViewRouteDeps{db_, syncer_, requests_, clock_});
  }

  Response Get(std::string_view target) {
    Request r;
    r.method = "GET";
    r.target = std::string(target);
    // Without a '?' the position is npos, and substr then takes the whole target as the path.
    // "/summary/weekly?weeks=1" gives the path "/summary/weekly" and the query "weeks=1". The
    // query stays percent-encoded, as the name raw_query asks.
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    r.remote_addr = "127.0.0.1";
    return router_->Serve(r);
  }

  // Stores activity `id` with its FIT file holding `file` (none when nullopt).
  void Store(int64_t id, Timestamp start, std::string type, double distance_cm = 100000,
             int64_t duration = 600, std::optional<std::string> file = std::nullopt) {
    Activity a;
    a.ActivityID = id;
    a.StartTime = start;
    a.ActivityType = std::move(type);
    a.Duration = duration;
    // Distances are stored in centimetres, so the default of 100000 is the 1000 metres that the
    // summary shows.
    a.Distance = distance_cm;
    // The name is recorded even when no file is written, which is how a test gets a row whose file
    // is missing.
    a.Filename = (dir_.path() / (std::to_string(id) + ".fit")).string();
    a.FileType = "fit";
    a.Downloaded = true;
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the row that names them exists. Binary mode keeps line end bytes in the FIT data
    // unchanged.
    if (file) std::ofstream(a.Filename, std::ios::binary) << *file;
    ASSERT_OK(db_->CreateActivity(a));
  }

  // Declared first, so the zone is set before the other members are built and put back only after
  // they are gone. The sinks likewise stand before the service and the router that write to them.
  UtcZone zone_;
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  CaptureSink log_, err_, sync_out_;
  std::shared_ptr<SQLiteDB> db_;
  std::shared_ptr<ListingSource> source_;
  std::shared_ptr<SyncService> syncer_;
  std::shared_ptr<RequestMetrics> requests_;
  std::shared_ptr<WebHandler> handler_;
  std::unique_ptr<Router> router_;
};

// Requires the one shape that JSON errors share: the status, a single Content-Type header and an
// object with nothing in it but a non-empty "error" string.
void ExpectJsonError(const Response& r, int status, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}})) << what;
  // With exceptions turned off, a body that is not JSON gives a discarded value, for which
  // is_object is false. The check then fails with its message instead of throwing.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  // The order of the tests matters: && stops at the first false one, so "error" is looked up only
  // in an object that has it, and read as a string only when it is one.
  EXPECT_TRUE(j.is_object() && j.size() == 1 && j.contains("error") && j["error"].is_string() &&
              !j["error"].get<std::string>().empty())
      << what << ": " << r.body;
}

// ---- GET /summary/weekly -----------------------------------------------------------------

TEST_F(ViewRoutesTest, SummaryWeeksParameter) {
  struct Case {
    const char* query;
    int status;
  };
  // The accepted range is 1 to 520. An empty value counts as no value, and 052 is plain decimal
  // 52. A sign is refused even when encoded (%2B5 is "+5"), as are a space (%205), trailing
  // letters, fractions and a number too long for 64 bits.
  const Case cases[] = {
      {"", 200},
      {"?weeks=", 200},
      {"?weeks=1", 200},
      {"?weeks=520", 200},
      {"?weeks=052", 200},
      {"?weeks=0", 400},
      {"?weeks=521", 400},
      {"?weeks=-1", 400},
      {"?weeks=%2B5", 400},
      {"?weeks=abc", 400},
      {"?weeks=5x", 400},
      {"?weeks=%205", 400},
      {"?weeks=1.5", 400},
      {"?weeks=99999999999999999999999", 400},
  };
  for (const Case& c : cases) {
    const std::string target = std::string("/summary/weekly") + c.query;
    Response r = Get(target);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << target;
      EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}})) << target;
      // The store is empty here, so an accepted value gives an empty list and not null or an
      // error.
      EXPECT_EQ(r.body, "[]") << target;
    } else {
      ExpectJsonError(r, c.status, target);
    }
  }
}

// The current week counts as the first one, so the start lies weeks - 1 weeks before this week's
// Monday. For 2025-01-08 and 52 weeks that is 51 * 7 = 357 days before 2025-01-06, which is
// 2024-01-15. On 1970-01-01, a Thursday and day 0, the Monday is day -3, so negative day numbers
// must work too.
TEST_F(ViewRoutesTest, FirstSummaryDayIsTheMondayWeeksBack) {
  struct Case {
    int y, m, d;
    int64_t weeks;
    const char* first;
  };
  const Case cases[] = {
      {2025, 1, 8, 1, "2025-01-06"},   // Wednesday: its own Monday
      {2025, 1, 6, 1, "2025-01-06"},   // Monday
      {2025, 1, 12, 1, "2025-01-06"},  // Sunday belongs to the week before it
      {2025, 1, 8, 2, "2024-12-30"},   // across the year end
      {2025, 1, 8, 52, "2024-01-15"},  // the default
      {1970, 1, 1, 1, "1969-12-29"},   // days before 1970
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstSummaryDay(DaysFromCivil(c.y, c.m, c.d), c.weeks), c.first)
        << c.y << "-" << c.m << "-" << c.d << " weeks " << c.weeks;
  }
}

// Weeks are named by their Monday, even across a new year: the rides of 30 December and 1 January
// form one row with 3600 + 1200 = 4800 seconds and 30000 + 10000 = 40000 metres. Activity 2 shows
// that fractions survive, since 250050 cm is 2500.5 m.
TEST_F(ViewRoutesTest, SummaryBucketsByMondayWeeksInMetres) {
  Store(1, Wall(2024, 1, 14, 23, 59, 59), "running");             // the Sunday before the 52 weeks
  Store(2, Wall(2024, 1, 15, 0, 0, 0), "running", 250050, 1800);  // their first second
  Store(3, Wall(2024, 12, 29, 21, 0, 0), "cycling", 4294967295.0, 4294967);  // Sunday evening
  Store(4, Wall(2024, 12, 30, 6, 0, 0), "cycling", 3000000, 3600);
  Store(5, Wall(2025, 1, 1, 6, 0, 0), "cycling", 1000000, 1200);
  Store(6, Wall(2025, 1, 5, 23, 30, 0), "<b>swim</b>", 150000, 2400);  // Sunday, new year
  Response r = Get("/summary/weekly");
  ASSERT_EQ(r.status, 200);
  // The very large distance and duration of activity 3 add 0 to the sums, yet the activity is
  // still counted. Rows are ordered by week and then by type, and '<' sorts before 'c'. The type
  // is text from outside, so its angle brackets are escaped.
  EXPECT_EQ(
      r.body,
      R"([{"week":"2024-01-15","activity_type":"running","count":1,"duration":1800,"distance":2500.5},)"
      R"({"week":"2024-12-23","activity_type":"cycling","count":1,"duration":0,"distance":0},)"
      R"({"week":"2024-12-30","activity_type":"\u003cb\u003eswim\u003c/b\u003e","count":1,"duration":2400,"distance":1500},)"
      R"({"week":"2024-12-30","activity_type":"cycling","count":2,"duration":4800,"distance":40000}])");

  r = Get("/summary/weekly?weeks=1");  // the current week only: nothing since Monday 6 January
  EXPECT_EQ(r.body, "[]");
  r = Get("/summary/weekly?weeks=2");
  EXPECT_THAT(r.body, ::testing::StartsWith(R"([{"week":"2024-12-30")"));
}

// Start times after today (a device whose clock was set wrong) are in no week of the window,
// which ends with the current one, also when the same window start is asked for a week later.
TEST_F(ViewRoutesTest, SummaryEndsWithTheCurrentWeek) {
  Store(1, Wall(2025, 1, 7, 6), "running", 100000, 600);  // Tuesday of the current week
  Store(2, Wall(2025, 1, 12, 23, 59, 59), "running");     // its last second
  Store(3, Wall(2025, 1, 13, 0, 0, 0), "running");        // next week's first second
  Store(4, Wall(2031, 5, 5), "cycling");                  // years ahead
  const std::string current =
      R"({"week":"2025-01-06","activity_type":"running","count":2,"duration":1200,"distance":2000})";
  // The three windows start on different Mondays but end together, so each holds just activities 1
  // and 2: 600 + 600 seconds and 1000 + 1000 metres.
  EXPECT_EQ(Get("/summary/weekly?weeks=1").body, "[" + current + "]");
  EXPECT_EQ(Get("/summary/weekly?weeks=2").body, "[" + current + "]");
  EXPECT_EQ(Get("/summary/weekly").body, "[" + current + "]");

  // A week later the window of three weeks starts on the same Monday as that of two before.
  clock_->Advance(std::chrono::hours(24 * 7));
  // Both windows start on 2024-12-30, but they end a week apart. An answer kept under its start
  // day alone would still lack activity 3, whose week is now the current one. Activity 4 stays
  // out.
  EXPECT_EQ(
      Get("/summary/weekly?weeks=3").body,
      "[" + current +
          R"(,{"week":"2025-01-13","activity_type":"running","count":1,"duration":600,"distance":1000}])");
}

// ---- GET /activities/:id/series ------------------------------------------------------------

std::string RecordsOnlyFile(const std::vector<testing::FitFieldDef>& fields,
                            const std::vector<std::vector<testing::FitValue>>& records) {
  // Writes the smallest file these tests need: a first message, the given records and a closing
  // summary. Each Define fixes the fields of the Data rows that carry the same first number, so it
  // has to come before them.
  testing::FitWriter w;
  w.Define(0, 0, {{0, 1, kEnum}, {1, 2, kUint16}});
  w.Data(0, {4, 1});
  w.Define(1, 20, fields);
  // A row needs one value for each entry of fields, in the same order and of the matching width,
  // because the bytes are read back by that definition alone.
  for (const auto& r : records) w.Data(1, r);
  w.Define(2, 18, {{253, 4, kUint32}, {8, 4, kUint32}});
  w.Data(2, {1000000100u, 100000u});
  return w.Finish();
}

TEST_F(ViewRoutesTest, SeriesOfAFourHourFileIsBoundedTo2000Points) {
  testing::ActivityFileSpec spec;
  // One record a second for four hours makes 14400 records, about seven for each of the 2000
  // points allowed.
  spec.record_seconds = 4 * 3600;
  Store(7, Wall(2025, 1, 6), "cycling", 100000, 14400, testing::BuildActivityFile(spec));
  Response r = Get("/activities/7/series");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}}));
  nlohmann::json j = nlohmann::json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("t", "lat", "lon", "altitude", "heart_rate",
                                                    "speed", "power"));
  // The lists must be equally long, since a reader pairs them by index: entry i of each belongs to
  // the time t[i].
  for (auto& [key, value] : j.items()) EXPECT_EQ(value.size(), 2000u) << key;
  // Times count from the first record. Thinning keeps both ends, so the last of the 14400 records
  // is still there at 14399.
  EXPECT_EQ(j["t"].front(), 0);
  EXPECT_EQ(j["t"].back(), 14399);
  // The writer starts at 56.6e7 semicircles of latitude (about 47.44 degrees).
  EXPECT_NEAR(j["lat"].front().get<double>(), 566000090 * 180.0 / 2147483648.0, 1e-6);
  EXPECT_EQ(j["heart_rate"].front(), 120);
  EXPECT_EQ(j["speed"].front(), 3);  // 3000 mm/s
}

TEST_F(ViewRoutesTest, SeriesLeavesOutFieldsTheFileLacks) {
  // An indoor ride: power and speed, no positions, no heart rate, no altitude; the second
  // record lacks its speed.
  Store(8, Wall(2025, 1, 6), "indoor_cycling", 0, 60,
        RecordsOnlyFile({{253, 4, kUint32}, {6, 2, kUint16}, {7, 2, kUint16}},
                        {{1000000000u, uint16_t{5000}, uint16_t{200}},
                         {1000000001u, uint16_t{0xFFFF}, uint16_t{210}}}));
  Response r = Get("/activities/8/series");
  ASSERT_EQ(r.status, 200) << r.body;
  // 0xFFFF is how FIT marks a 16-bit value as absent. The second speed becomes null and keeps its
  // place, so the lists stay in step, while a field that no record has gets no list. Speed is
  // stored in mm/s, so 5000 reads as 5.
  EXPECT_EQ(r.body, R"({"t":[0,1],"speed":[5,null],"power":[200,210]})");
}

TEST_F(ViewRoutesTest, SeriesErrors) {
  Store(10, Wall(2025, 1, 6), "running");  // its file was never written
  std::string broken = testing::BuildActivityFile({});
  // One flipped bit in the middle leaves the header and the length as they were, so the file still
  // looks like FIT and it is the checksum that refuses it.
  broken[broken.size() / 2] ^= 0x01;
  Store(11, Wall(2025, 1, 6), "running", 100, 60, broken);
  Store(12, Wall(2025, 1, 6), "running", 100, 60, "<html>not a FIT file</html>");

  // An unknown id and a known activity without its file both answer 404. A file that is there but
  // cannot be read as FIT answers 422.
  ExpectJsonError(Get("/activities/999/series"), 404, "unknown activity");
  ExpectJsonError(Get("/activities/10/series"), 404, "file missing");
  Response r = Get("/activities/11/series");
  ExpectJsonError(r, 422, "checksum");
  EXPECT_THAT(r.body, HasSubstr("file checksum failed"));
  ExpectJsonError(Get("/activities/12/series"), 422, "not FIT");
  // Ids that are not whole numbers, or that do not fit in 64 bits, are refused with 400 and an
  // empty body, unlike the JSON errors above.
  for (const char* bad : {"/activities/abc/series", "/activities/12x/series",
                          "/activities/99999999999999999999/series"}) {
    Response b = Get(bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.body, "") << bad;
  }
  // The file of an existing row: +11 and 011 name activity 11, as for GET /activities/:id.
  EXPECT_EQ(Get("/activities/+11/series").status, 422);
}

// What reads of activity files may hold together is bounded: a file larger than the whole
// allowance is refused with a clear error, and a read that finds no room in time answers 503.
TEST_F(ViewRoutesTest, SeriesReadsStayWithinTheFileAllowance) {
  testing::ActivityFileSpec spec;
  spec.record_seconds = 600;
  const std::string file = testing::BuildActivityFile(spec);
  Store(20, Wall(2025, 1, 6), "running", 100, 600, file);
  // The handler is called directly, without the router, so that each call can be given an
  // allowance chosen for the case. The id that the route pattern would supply is therefore passed
  // by hand.
  Request request;
  request.method = "GET";
  request.path = "/activities/20/series";
  auto series = [&](std::shared_ptr<ActivityFileReads> reads) {
    RouteContext c(request, {{"id", "20"}});
    return SeriesHandler(db_, std::move(reads)).Series(c);
  };
  const size_t size = file.size();
  using std::chrono::milliseconds;

  // The allowance is one byte short of the file. No amount of waiting could make room, so the
  // answer is a 422 that names the size, not a 503 that invites another try.
  Response r = series(std::make_shared<ActivityFileReads>(size - 1, 4, milliseconds(0)));
  ExpectJsonError(r, 422, "larger than the allowance");
  EXPECT_THAT(r.body, HasSubstr("too large"));
  EXPECT_THAT(r.body, HasSubstr(std::to_string(size) + " bytes"));

  // One read at a time and no waiting. The other read takes a single byte, which leaves room
  // enough for the file, so the refusal below can only come from the number of reads.
  auto reads = std::make_shared<ActivityFileReads>(size + size / 2, 1, milliseconds(0));
  {
    ActivityFileReads::Share other = reads->Enter(1);  // another read under way: none at once
    // If this share were not held, nothing would be in the way and the 503 below would prove
    // nothing.
    ASSERT_TRUE(other.held());
    r = series(reads);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", kJson}, {"Retry-After", "1"}}));
    EXPECT_EQ(r.body,
              R"({"error":"too many activity files are being read at once; try again shortly"})");
  }
  // The share was given back at the end of the block, so the same allowance now lets the read
  // through. The refused request has not kept a place either.
  EXPECT_EQ(series(reads).status, 200);

  reads = std::make_shared<ActivityFileReads>(size + size / 2, 4, milliseconds(0));
  {
    // This time four reads may run together, but the other one holds size of the size * 1.5 bytes.
    // The half that is left is too small, so the refusal comes from the bytes.
    ActivityFileReads::Share other = reads->Enter(size);  // too few bytes left for this file
    EXPECT_EQ(series(reads).status, 503);
  }
  EXPECT_EQ(series(reads).status, 200);
}

// ---- GET /metrics --------------------------------------------------------------------------

// A strict reader of the Prometheus text format 0.0.4: every line is a HELP, a TYPE or a
// sample; a family has at most one HELP and exactly one TYPE, given before its samples, and
// its samples stand together; no sample repeats; values parse as floats.
struct Exposition {
  std::map<std::string, std::string> types;                          // family -> type
  std::map<std::string, double> samples;                             // name{labels} -> value
  std::map<std::string, std::map<std::string, std::string>> labels;  // name{labels} -> labels
};

bool IsMetricName(const std::string& s) {
  static const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  return std::regex_match(s, kName);
}

// Gives nullopt for text that is not a number. The pattern is tested before strtod because strtod
// alone would also take hexadecimal, leading spaces or a number followed by other text. "1e3"
// gives 1000 and "one" gives nullopt.
std::optional<double> ParseValue(const std::string& s) {
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  static const std::regex kNumber(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
  if (!std::regex_match(s, kNumber)) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

// The family of a sample name (histogram and summary suffixes are not used here).
std::string FamilyOf(const std::string& name) { return name; }

::testing::AssertionResult ReadExposition(const std::string& text, Exposition* out) {
  // The loop below reads only up to each line end, so without this check a last line that is cut
  // off would be passed over in silence.
  if (text.empty() || text.back() != '\n') {
    return ::testing::AssertionFailure() << "text does not end with a line end";
  }
  // A family enters finished once another family's HELP or TYPE line appears, and may not come
  // back after that.
  std::set<std::string> helped, finished;
  std::string current;  // family whose samples come now
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    auto fail = [&](const std::string& why) {
      return ::testing::AssertionFailure() << why << " in line \"" << line << "\"";
    };
    if (line.empty()) return fail("empty line");
    if (line[0] == '#') {
      static const std::regex kMeta(R"(# (HELP|TYPE) (\S+) (.*))");
      std::smatch m;
      // The whole line has to match, so any other comment is an error here, although the format
      // itself allows free comments.
      if (!std::regex_match(line, m, kMeta)) return fail("comment that is neither HELP nor TYPE");
      const std::string family = m[2];
      if (!IsMetricName(family)) return fail("bad metric name");
      if (finished.count(family)) return fail("family given twice");
      if (m[1] == "HELP") {
        // insert reports false for a name that is already there, which makes the set both the
        // record and the test for a repeat. The emplace for the types below works the same way.
        if (!helped.insert(family).second) return fail("second HELP");
      } else {
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                     "untyped"};
        if (!kTypes.count(m[3])) return fail("unknown type");
        if (!out->types.emplace(family, m[3]).second) return fail("second TYPE");
      }
      // The HELP and TYPE lines of one family follow each other without closing it. Only a
      // different name moves the previous family to finished.
      if (current != family && !current.empty()) finished.insert(current);
      current = family;
      continue;
    }
    static const std::regex kSample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([^}]*)\})? (\S+)( -?\d+)?)");
    std::smatch m;
    if (!std::regex_match(line, m, kSample)) return fail("malformed sample");
    const std::string name = m[1];
    const std::string family = FamilyOf(name);
    if (!out->types.count(family)) return fail("sample before its TYPE line");
    // After the lines for a_total and then for b, current is b, so a further sample of a_total is
    // refused here even though its type is known.
    if (family != current) return fail("samples of a family not together");
    std::map<std::string, std::string> labels;
    const std::string label_text = m[3];
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the delimiter re. Inside a value a backslash may stand only before a
    // backslash, a quote or an n.
    static const std::regex kLabel(R"re(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\[\\"n])*)"(,|$))re");
    for (auto it = std::sregex_iterator(label_text.begin(), label_text.end(), kLabel);
         it != std::sregex_iterator(); ++it) {
      if (!labels.emplace((*it)[1], (*it)[2]).second) return fail("label repeated");
    }
    // The iterator skips text that does not match, so bad labels would go unnoticed. Joining the
    // matches and comparing them with the original shows any gap: {x=1} has no match, and ""
    // differs from "x=1".
    std::string rebuilt;
    for (auto it = std::sregex_iterator(label_text.begin(), label_text.end(), kLabel);
         it != std::sregex_iterator(); ++it) {
      rebuilt += it->str();
    }
    if (rebuilt != label_text) return fail("malformed labels");
    const std::optional<double> value = ParseValue(m[4]);
    if (!value) return fail("value does not parse");
    // The braces are added even without labels, so a plain sample is found as "name{}". The labels
    // stand in the key as they were written, escapes and order included.
    const std::string key = name + "{" + label_text + "}";
    if (!out->samples.emplace(key, *value).second) return fail("sample repeated");
    out->labels[key] = labels;
  }
  // The naming rule is checked both ways, after the whole text has been read: counters end in
  // _total and nothing else does.
  for (const auto& [family, type] : out->types) {
    if (type == "counter" && !family.ends_with("_total")) {
      return ::testing::AssertionFailure() << "counter " << family << " does not end in _total";
    }
    if (type != "counter" && family.ends_with("_total")) {
      return ::testing::AssertionFailure() << family << " ends in _total but is a " << type;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(MetricsReader, RefusesTextsThatBreakTheFormat) {
  const char* bad[] = {
      "# TYPE a gauge\na 1",                                                  // no final line end
      "a 1\n",                                                                // sample before TYPE
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",                                // two TYPE lines
      "# TYPE a_total counter\na_total 1\n# TYPE b gauge\nb 1\na_total 2\n",  // apart
      "# TYPE a counter\na 1\n",                 // counter without _total
      "# TYPE a gauge\na one\n",                 // value
      "# TYPE a gauge\na{x=\"1\",x=\"2\"} 1\n",  // label twice
      "# TYPE a gauge\na{x=1} 1\n",              // unquoted label
      "# TYPE a gauge\na 1\na 2\n",              // sample twice
      "# TYPE a gauge\n\na 1\n",                 // empty line
      "# TYPE a widget\na 1\n",                  // unknown type
  };
  for (const char* text : bad) {
    // Each text gets a new Exposition, because the reader only adds to it and the family names
    // repeat from case to case.
    Exposition e;
    EXPECT_FALSE(ReadExposition(text, &e)) << text;
  }
  Exposition e;
  // One text in good order shows that the reader does not simply refuse everything.
  EXPECT_TRUE(
      ReadExposition("# HELP a_total x\n# TYPE a_total counter\na_total{k=\"v\"} 1e3\n", &e));
}

TEST_F(ViewRoutesTest, MetricsReadByAStrictParser) {
  Store(1, Wall(2025, 1, 6), "running");
  Store(2, Wall(2025, 1, 7), "cycling");
  // The first run succeeds and the second fails, which gives one run for each result. The time of
  // the last success must stay that of the first run.
  ASSERT_OK(syncer_->Sync(std::stop_token{}));
  source_->fail = true;
  EXPECT_FALSE(syncer_->Sync(std::stop_token{}).ok());
  Get("/health");
  Get("/health");
  Get("/activities/1");
  Get("/activities/2");
  Get("/activities/3");            // 404 under its pattern
  Get("/no/such/path/1");          // unmatched
  Get("/no/such/path/2");          // unmatched: the same label, not a new one
  Get("/summary/weekly?weeks=0");  // 400

  Response r = Get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}));
  Exposition e;
  ASSERT_TRUE(ReadExposition(r.body, &e)) << r.body;

  const std::map<std::string, std::string> want_types = {
      {"trevolo_activities_stored", "gauge"},
      {"trevolo_activities_downloaded", "gauge"},
      {"trevolo_sync_runs_total", "counter"},
      {"trevolo_sync_activities_imported_total", "counter"},
      {"trevolo_sync_activities_failed_total", "counter"},
      {"trevolo_sync_last_success_timestamp_seconds", "gauge"},
      {"trevolo_sync_running", "gauge"},
      {"trevolo_http_requests_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"trevolo_build_info", "gauge"},
  };
  EXPECT_EQ(e.types, want_types);
  // Indexing adds a sample that is not there with the value 0, so the label text in a key must
  // match the output exactly for a nonzero figure to be found.
  EXPECT_EQ(e.samples["trevolo_build_info{version=\"" + std::string(BuildVersion()) + "\"}"], 1);
  EXPECT_EQ(e.samples["trevolo_activities_stored{}"], 2);
  EXPECT_EQ(e.samples["trevolo_activities_downloaded{}"], 2);
  EXPECT_EQ(e.samples[R"(trevolo_sync_runs_total{result="ok"})"], 1);
  EXPECT_EQ(e.samples[R"(trevolo_sync_runs_total{result="error"})"], 1);
  EXPECT_EQ(e.samples["trevolo_sync_running{}"], 0);
  // The runs take their time from the manual clock, which stands at noon UTC on 2025-01-08.
  EXPECT_EQ(e.samples["trevolo_sync_last_success_timestamp_seconds{}"],
            static_cast<double>(DaysFromCivil(2025, 1, 8) * 86400 + 12 * 3600));
  EXPECT_EQ(e.samples[R"(trevolo_http_requests_total{route="/health",code="200"})"], 2);
  EXPECT_EQ(e.samples[R"(trevolo_http_requests_total{route="/activities/:id",code="200"})"], 2);
  EXPECT_EQ(e.samples[R"(trevolo_http_requests_total{route="/activities/:id",code="404"})"], 1);
  // Two different unknown paths share one label value. Labels name the route pattern, so the
  // number of series does not grow with the paths that clients make up.
  EXPECT_EQ(e.samples[R"(trevolo_http_requests_total{route="unmatched",code="404"})"], 2);
  EXPECT_EQ(e.samples[R"(trevolo_http_requests_total{route="/summary/weekly",code="400"})"], 1);
  for (const auto& [key, value] : e.samples) {
    EXPECT_THAT(key, ::testing::Not(HasSubstr("/no/such"))) << "client path became a label";
  }
  // The true figure differs from run to run, so one mebibyte serves only as a low bound that a
  // working reading must pass.
  EXPECT_GT(e.samples["process_resident_memory_bytes{}"], 1 << 20);
  // The start time belongs to the real process and not to the manual clock, so it is compared with
  // the system time. The extra second allows for rounding.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(e.samples["process_start_time_seconds{}"], now - 24 * 3600);
  EXPECT_LE(e.samples["process_start_time_seconds{}"], now + 1);
}

TEST_F(ViewRoutesTest, MetricsTextOfAFreshServiceAndALabelThatNeedsEscapes) {
  MetricsInput in;
  // The route holds a quote, a backslash and a line end. Written as they are, the quote would
  // close the label value early and the line end would split the sample in two, so the output must
  // carry each one as an escape.
  in.requests[{"/a\"b\\c\nd", 200}] = 3;
  const std::string text = FormatMetrics(in);
  Exposition e;
  ASSERT_TRUE(ReadExposition(text, &e)) << text;
  // No store figures when the store could not be read; the rest is there.
  EXPECT_EQ(e.types.count("trevolo_activities_stored"), 0u);
  EXPECT_EQ(e.samples["trevolo_sync_last_success_timestamp_seconds{}"], 0);
  EXPECT_THAT(text, HasSubstr(R"(route="/a\"b\\c\nd",code="200"} 3)"));
}

}  // namespace
}  // namespace trevolo

namespace trevolo {
namespace {

// ---- GET /dashboard ------------------------------------------------------------------------

TEST_F(ViewRoutesTest, DashboardFilesComeFromThisOriginUnderAStrictPolicy) {
  struct Case {
    const char* path;
    const char* type;
    const char* holds;
  };
  const Case cases[] = {
      {"/dashboard", "text/html; charset=utf-8", "<script src=\"/dashboard/app.js\""},
      {"/dashboard/app.js", "text/javascript; charset=utf-8", "textContent"},
      {"/dashboard/app.css", "text/css; charset=utf-8", "font-family"},
      {"/dashboard/icon.svg", "image/svg+xml", "<svg"},
  };
  for (const Case& c : cases) {
    Response r = Get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    // A map lets the headers be checked in whatever order they come. A missing one reads as empty
    // text and fails its check.
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["Content-Type"], c.type) << c.path;
    EXPECT_THAT(headers["Content-Security-Policy"], HasSubstr("default-src 'none'")) << c.path;
    // The semicolon is part of the check: with it directly after 'self', no further script source
    // can be listed.
    EXPECT_THAT(headers["Content-Security-Policy"], HasSubstr("script-src 'self';")) << c.path;
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff") << c.path;
    // Each file is known by a piece of its own text, so two routes that gave each other's body
    // would be noticed.
    EXPECT_THAT(r.body, HasSubstr(c.holds)) << c.path;
  }
  // Nothing from another origin, no inline script or style, no markup built from text.
  const std::string page = Get("/dashboard").body + Get("/dashboard/app.js").body;
  for (const char* banned : {"http://", "https://", "<script>", "<style", "innerHTML", "outerHTML",
                             "insertAdjacentHTML", "document.write", "eval("}) {
    if (std::string_view(banned) == "http://") {
      // The SVG namespace is a name, not a request.
      std::string without =
          std::regex_replace(page, std::regex("http://www\\.w3\\.org/2000/svg"), "");
      EXPECT_THAT(without, ::testing::Not(HasSubstr(banned)));
      continue;
    }
    EXPECT_THAT(page, ::testing::Not(HasSubstr(banned))) << banned;
  }
}

}  // namespace
}  // namespace trevolo

namespace trevolo {
namespace {

TEST_F(ViewRoutesTest, SummaryFollowsTheStoreAndTheCalendar) {
  Store(1, Wall(2025, 1, 6), "running", 100000, 600);
  EXPECT_THAT(Get("/summary/weekly?weeks=1").body, HasSubstr("\"count\":1,"));
  // A kept answer is not given once the store has changed.
  Store(2, Wall(2025, 1, 7), "running", 100000, 600);
  EXPECT_THAT(Get("/summary/weekly?weeks=1").body, HasSubstr("\"count\":2,"));
  // Nor once a new week has begun.
  clock_->Advance(std::chrono::hours(24 * 7));
  // The window of one week now starts on 2025-01-13, so both activities have fallen out of it
  // although the store has not changed since the last request.
  EXPECT_EQ(Get("/summary/weekly?weeks=1").body, "[]");
}

}  // namespace
}  // namespace trevolo
