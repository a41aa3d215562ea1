// Faults injected into the built service, run against the fake Garmin service: kill -9 in the
// middle of syncs, a full disk, a database locked by another process, a remote service that
// fails in every way, stop signals at every phase, and the security checks. Every test
// captures the service's standard output and error and checks that the account's password
// never shows in either.
//
// Each run of the service listens on a port the system picks, so these tests may run side by
// side.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/fake_garmin.h"
#include "testing/fit_writer.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"
#include "tests/support/service_process.h"
#include "tests/support/test_support.h"

namespace trevolo {
namespace {

using namespace std::chrono_literals;
using testing::DescribeStatus;
using ::testing::ElementsAre;
using testing::ExitedWith;
using ::testing::HasSubstr;
using testing::HttpCall;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ReadFile;
using testing::ServiceProcess;
using ::testing::StartsWith;

// Distinctive: a blank, a form-encoding special character, a non-ASCII letter and a plus.
constexpr char kPassword[] = "pa ss&wörd+1";
// The same as the sign-in form sends it.
constexpr char kPasswordFormEncoded[] = "pa+ss%26w%C3%B6rd%2B1";

constexpr char kListingPath[] = "/modern/proxy/activitylist-service/activities/search/activities";
// The trailing slash lets the id be appended as it stands, and lets the kill test count downloads
// by looking for this text at the start of a request's path.
constexpr char kExportPath[] = "/modern/proxy/download-service/export/fit/activity/";

std::string ExportPath(int64_t id) { return kExportPath + std::to_string(id); }

// A small activity file whose bytes differ by `n`.
std::string ActivityFile(uint32_t n, int record_seconds = 5) {
  // record_seconds sets the size: the default of 5 gives a small file, 20000 one above 256 KiB,
  // and 100000 about 2.6 MB. n goes into the total distance, so ActivityFile(1) has 100001 and
  // ActivityFile(2) has 100002, and a file stored under the wrong id shows up as a mismatch.
  testing::ActivityFileSpec spec;
  spec.record_seconds = record_seconds;
  spec.sessions[0].total_distance = 100000 + n;
  return testing::BuildActivityFile(spec);
}

// Lines of the service's standard output other than the access log.
std::string ProgressOf(const std::string& out) {
  // Access-log lines fall between the progress lines whenever a test polls /health or posts a
  // sync, so they are dropped before an exact comparison. Tests that run several syncs against one
  // process note the size of this text first and compare only what follows it.
  std::istringstream lines(out);
  std::string progress;
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 looks at the start of the line only, so a progress line that merely
    // contains "[HTTP]" further on is kept.
    if (line.rfind("[HTTP]", 0) == 0) continue;
    progress += line + "\n";
  }
  return progress;
}

// A raw connection to the service's database file, for the checks and for holding locks.
class Db {
 public:
  // SQLITE_OPEN_CREATE is needed by the start-up signal test, which opens the store before a
  // service has made it. SQLite creates the file but not its folder, so the folder must exist
  // first. On failure the handle is normally still set, which is why its error text can be read
  // and the destructor still closes it.
  explicit Db(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  // Closing rolls back a transaction that is still open, so a lock taken with BEGIN EXCLUSIVE ends
  // with this object at the latest.
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs sql; gives every row, columns joined by "|", or fails the test.
  std::vector<std::string> Rows(const std::string& sql) {
    // sqlite3_exec calls the lambda once per result row and hands it &rows as its first argument.
    // An SQL NULL becomes the text "NULL", so the row (7, NULL) gives "7|NULL". A failure is
    // recorded as non-fatal and the rows gathered so far are returned, so an empty result alone
    // does not prove that the statement worked.
    std::vector<std::string> rows;
    char* error = nullptr;
    const int rc = sqlite3_exec(
        db_, sql.c_str(),
        [](void* out, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) {
            if (i > 0) row += "|";
            row += values[i] != nullptr ? values[i] : "NULL";
          }
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          // Any value but 0 would make sqlite3_exec abort the query.
          return 0;
        },
        &rows, &error);
    if (rc != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
      // SQLite allocated the message, so it has to be released with SQLite's own function.
      sqlite3_free(error);
    }
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test its own folder, its own fake remote service and a numbered pair of output files
// per launch. Tests call Serve, then Launch, then PostSync, and read the database and the files
// through CheckConsistent once nothing is being written any more.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is started with work_ as its working directory, so the folder must be there
    // before the first Launch.
    std::filesystem::create_directories(work_);
    auto fake = fakes::FakeGarmin::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    // Env hands the service the same constant, so the fake's account and the service's sign-in
    // agree, and TearDown searches for exactly the password that was in use.
    account_.password = kPassword;
  }

  // Whatever the test did: the password was never written to any output of the service.
  void TearDown() override {
    // The output is read from the files rather than from the ServiceProcess objects, which are
    // gone by now. It covers runs 0 to runs_ - 1, including those that were killed. The encoded
    // form is searched for as well, because a logged sign-in body would hold the password only in
    // that form.
    for (int run = 0; run < runs_; ++run) {
      for (const char* stream : {"out", "err"}) {
        const std::string text =
            ReadFile(tmp_.path() / ("run-" + std::to_string(run) + "." + stream));
        EXPECT_THAT(text, Not(HasSubstr(kPassword))) << "run " << run << " std" << stream;
        EXPECT_THAT(text, Not(HasSubstr(kPasswordFormEncoded))) << "run " << run;
      }
    }
  }

  // SSL_CERT_FILE is what makes the service accept the fake's certificate. With trust_fake false
  // the variable is left out and the TLS handshake with the fake is expected to fail.
  std::vector<std::string> Env(bool trust_fake = true) const {
    std::vector<std::string> env = testing::UserEnvironment(
        tmp_.path(), {"GARMIN_BASE_URL=" + fake_->BaseUrl(), "GARMIN_EMAIL=" + account_.email,
                      std::string("GARMIN_PASSWORD=") + kPassword});
    if (trust_fake) env.push_back("SSL_CERT_FILE=" + fake_->CaFile());
    return env;
  }

  // Sets both output files and the listen address itself, whatever options held, so a caller
  // chooses only the rest, such as file_size_limit. The caller owns the result. Port, PostSync and
  // Healthy go through the unowned current_ pointer, so they may be called only while that result
  // is alive.
  std::unique_ptr<ServiceProcess> Launch(testing::ServiceOptions options = {},
                                         bool trust_fake = true) {
    // The number goes up even when the start fails. A second launch in one test therefore writes
    // to new files, and TearDown finds each run by the same "run-N" name.
    const int run = runs_++;
    options.stdout_file = tmp_.path() / ("run-" + std::to_string(run) + ".out");
    options.stderr_file = tmp_.path() / ("run-" + std::to_string(run) + ".err");
    options.listen_address = "127.0.0.1:0";
    auto service = ServiceProcess::Start(TREVOLO_BINARY, work_, Env(trust_fake), options);
    current_ = service.get();
    return service;
  }

  // The port of the service launched last (0 until its start-up line is written).
  uint16_t Port() const { return current_ != nullptr ? current_->port() : 0; }

  // POST /sync to the service launched last; the answer's status, or 0 when there was none.
  int PostSync() const {
    // The minute leaves room for downloads with their pauses: tests read the complete progress of
    // a run as soon as this returns. When the service is killed in the middle there is no answer
    // and the result is 0, which no HTTP status can be.
    auto answer = HttpCall(Port(), "POST", "/sync", "", 60s);
    return answer ? answer->status : 0;
  }

  bool Healthy() const {
    auto answer = HttpCall(Port(), "GET", "/health", "", 5s);
    return answer && answer->status == 200 && answer->body == "OK";
  }

  // Once the wait has succeeded the process is gone, so its output is complete and the database
  // and the activity files can be read without it writing to them.
  static void StopCleanly(ServiceProcess& service) {
    service.Signal(SIGTERM);
    std::optional<int> status = service.Wait(15s);
    EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status) << service.Stderr();
  }

  std::filesystem::path DbPath() const { return work_ / "data" / "garmin.db"; }
  std::filesystem::path ActivitiesDir() const { return work_ / "data" / "activities"; }

  void Serve(const std::vector<fakes::ListedActivity>& listed,
             const std::map<int64_t, std::string>& exports) {
    // Both parts replace what was served before, so a later call must name the earlier activities
    // again. The account is kept in account_, from where a test can install it once more after
    // overriding some of its answers.
    account_.listing = fakes::ListingJson(listed);
    account_.exports = exports;
    fake_->InstallStandardAccount(account_);
  }

  // What must hold after any fault: the database is sound, each activity has one row, every
  // row's file holds the export, and no file under a final name holds anything but a whole
  // export. Gives the stored activity ids; counts leftover temporary files.
  std::set<int64_t> CheckConsistent(const std::map<int64_t, std::string>& exports,
                                    int* temp_files = nullptr) {
    // Checks in two directions that are deliberately unequal. A row without its whole file is a
    // failure, but a whole file without a row is accepted, since a run may end after the file is
    // in place and before the insert. exports must name each id that may appear; ids that were not
    // stored may be in it too.
    std::set<int64_t> stored;
    // After a kill this may be the first connection to the file, and SQLite then recovers from
    // whatever journal the dead process left. That needs write access, which Db asks for.
    Db db(DbPath());
    EXPECT_THAT(db.Rows("PRAGMA integrity_check"), ElementsAre("ok"));
    EXPECT_THAT(db.Rows("SELECT activity_id FROM activities GROUP BY activity_id "
                        "HAVING COUNT(*) > 1"),
                IsEmpty());
    for (const std::string& row :
         db.Rows("SELECT activity_id, filename, downloaded FROM activities")) {
      // Takes apart what Rows joined: "2001|data/activities/2001.fit|1" gives the id, the path
      // relative to the working directory, and the downloaded flag. This works because none of the
      // three columns is expected to hold a "|".
      std::istringstream fields(row);
      std::string id_text, filename, downloaded;
      std::getline(fields, id_text, '|');
      std::getline(fields, filename, '|');
      std::getline(fields, downloaded, '|');
      const int64_t id = std::stoll(id_text);
      stored.insert(id);
      EXPECT_EQ(filename, "data/activities/" + id_text + ".fit");
      EXPECT_EQ(downloaded, "1");
      if (!exports.count(id)) {
        ADD_FAILURE() << "unknown activity " << id;
        // Without this, exports.at(id) below would throw and end the test before the remaining
        // rows were looked at.
        continue;
      }
      // Compared inside EXPECT_TRUE, so a mismatch prints the message below and not two binary
      // files that can be megabytes long.
      EXPECT_TRUE(ReadFile(work_ / filename) == exports.at(id))
          << "the file of stored activity " << id << " is not its export";
    }
    int temps = 0;
    // directory_iterator throws when the folder is missing, and a missing folder counts here as
    // one without files.
    if (std::filesystem::exists(ActivitiesDir())) {
      static const std::regex kFinalName(R"((\d+)\.fit)");
      for (const auto& entry : std::filesystem::directory_iterator(ActivitiesDir())) {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        // The whole name has to match, so "2001.fit" is a final name while ".2001.fit.tmp-12-3"
        // goes to the other branch.
        if (std::regex_match(name, m, kFinalName)) {
          const int64_t id = std::stoll(m[1]);
          if (!exports.count(id)) {
            ADD_FAILURE() << "unknown file " << name;
            continue;
          }
          EXPECT_TRUE(ReadFile(entry.path()) == exports.at(id))
              << name << " holds part of an export (" << entry.file_size() << " of "
              << exports.at(id).size() << " bytes)";
        } else {
          // A leftover temporary file is counted rather than refused, as a killed process cannot
          // tidy up. Each test decides what the count may be: the file-size test wants 0, the kill
          // test only reports it. A name of neither form is a failure.
          EXPECT_THAT(name, MatchesRegex(R"(\.[0-9]+\.fit\.tmp-[0-9]+-[0-9]+)")) << "stray file";
          ++temps;
        }
      }
    }
    if (temp_files != nullptr) *temp_files = temps;
    return stored;
  }

  ServiceProcess* current_ = nullptr;  // the service launched last, while the test holds it
  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  const std::filesystem::path work_ = tmp_.path() / "svc";
  std::unique_ptr<fakes::FakeGarmin> fake_;
  fakes::StandardAccount account_;
  int runs_ = 0;
};

// ---- kill -9 -------------------------------------------------------------------------------

uint32_t FaultSeed() {
  // An empty variable counts as unset. The text is read as decimal, so "42" gives 42, and text
  // that does not start with a number gives 0, which is still a repeatable seed.
  if (const char* text = std::getenv("TREVOLO_FAULT_SEED"); text != nullptr && *text != '\0') {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

// Each round lists two more activities on top of the earlier ones, starts the service, kills it
// during a sync and checks what is on disk. The store is carried from round to round, so later
// rounds also exercise starting on what a kill left behind.
TEST_F(FaultTest, KillNineDuringSyncsLosesNothing) {
  const uint32_t seed = FaultSeed();
  std::printf("kill -9 seed %u (TREVOLO_FAULT_SEED=%u repeats the run)\n", seed, seed);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kRounds = 5;
  constexpr int kNewPerRound = 2;

  std::vector<fakes::ListedActivity> listed;
  std::map<int64_t, std::string> exports;
  std::set<int64_t> stored;
  int leftover_temps = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    for (int k = 1; k <= kNewPerRound; ++k) {
      // Ids stay distinct across rounds: round 0 adds 1001 and 1002, round 2 adds 1021 and 1022.
      const int64_t id = 1000 + round * 10 + k;
      listed.push_back({id, "Run", "2026-03-01 07:30:00", "running"});
      // About 2.6 MB each: writing and flushing one takes long enough for a kill to land in it.
      exports[id] = ActivityFile(static_cast<uint32_t>(id), 100000);
    }
    Serve(listed, exports);
    // The download count below must see this round's requests only; those of earlier rounds would
    // end the wait at once.
    fake_->ClearRequests();
    // Activities that earlier kills left out are counted again. If round 0 stored one of its two,
    // round 1 lists four and has three pending.
    const int pending = static_cast<int>(listed.size() - stored.size());

    auto service = Launch();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
    // The answer comes only when the sync ends, so the request waits in its own thread while this
    // one chooses the moment of the kill.
    std::jthread sync([this] { (void)PostSync(); });

    // Half of the kills land anywhere in the run (the listing, a download, a pause); the
    // other half just after a download's pause, where the file is written and the row made.
    std::string where;
    // With nothing pending there is no download to wait for, so such a round always takes the
    // timed kill.
    if (rng() % 2 == 0 || pending == 0) {
      // Allows about 2 s to begin with, 2 s for each pending download and a little more: one
      // pending gives 4300 ms, two would give 6300 ms and are cut to 5000 ms.
      const int span = std::min(5000, 2000 + 2000 * pending + 300);
      const int delay = std::uniform_int_distribution<int>(0, span)(rng);
      where = "after " + std::to_string(delay) + " ms";
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    } else {
      // Aims at the first or second download of the round, and at the first when just one is
      // pending, because a second would never be requested.
      const int nth = std::uniform_int_distribution<int>(1, std::min(pending, 2))(rng);
      const int extra = std::uniform_int_distribution<int>(0, 80)(rng);
      where =
          "at the write of download " + std::to_string(nth) + " + " + std::to_string(extra) + " ms";
      // If the download is not requested within 20 s the kill still takes place, only at another
      // moment, and the checks after it hold all the same.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      auto downloads = [&] {
        int n = 0;
        // The comparison yields a bool, which adds 1 for a request under the export path and 0 for
        // the listing and sign-in requests.
        for (const auto& r : fake_->Requests()) n += r.path.rfind(kExportPath, 0) == 0;
        return n;
      };
      while (downloads() < nth && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      // The request is recorded before the service's 2-second pause, so waiting 2000 ms plus 0 to
      // 80 ms from here reaches the time when the file is being written.
      std::this_thread::sleep_for(2000ms + std::chrono::milliseconds(extra));
    }
    (void)service->KillNow();
    // The kill breaks the connection, so PostSync returns. The thread uses current_ and has to be
    // finished before service goes out of scope at the end of the round.
    sync.join();
    const std::string progress = ProgressOf(service->Stdout());
    std::printf("round %d: killed %s; %d pending; %zu lines of progress\n", round, where.c_str(),
                pending, static_cast<size_t>(std::count(progress.begin(), progress.end(), '\n')));

    int temps = 0;
    // Replaces the stored set, from which the next round works out its pending count.
    stored = CheckConsistent(exports, &temps);
    leftover_temps = std::max(leftover_temps, temps);
    // CheckConsistent records non-fatal failures. Stopping at the first damaged round keeps later
    // syncs from changing the evidence.
    ASSERT_FALSE(HasFailure()) << progress;
  }

  // A last full sync imports whatever the kills left out.
  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  EXPECT_EQ(PostSync(), 200);
  StopCleanly(*service);
  stored = CheckConsistent(exports);
  std::set<int64_t> all;
  // In the end the store must hold exactly the ids that were listed, so an activity lost to a kill
  // and one that was never listed would both show.
  for (const auto& a : listed) all.insert(a.id);
  EXPECT_EQ(stored, all) << ProgressOf(service->Stdout());
  std::printf("temporary files left by kills: up to %d at a time\n", leftover_temps);
  // The service did sign in with the password, so its absence from the output means something.
  ASSERT_FALSE(fake_->Requests("POST", "/signin").empty());
  // The sign-in body is form-encoded; FormValue gives the field decoded, so it is compared with
  // the plain password.
  EXPECT_EQ(fakes::FormValue(fake_->Requests("POST", "/signin").back().body, "password"),
            kPassword);
}

// ---- a full disk ---------------------------------------------------------------------------

TEST_F(FaultTest, FileSizeLimitFailsTheExportWritesAndTheRunGoesOn) {
  // The limit has to lie between two sizes: below the big export, so that its write fails, and
  // well above the database, so that inserts still succeed. The two size assertions in this test
  // check both sides before the limited run starts.
  constexpr uint64_t kLimit = 256 * 1024;
  const std::string small_a = ActivityFile(1);
  const std::string big = ActivityFile(2, 20000);
  const std::string small_d = ActivityFile(3);
  ASSERT_GT(big.size(), kLimit);

  // Earlier: one activity stored normally.
  Serve({{2001, "A", "2026-03-01 07:30:00", "running"}}, {{2001, small_a}});
  std::string row_before;
  {
    auto service = Launch();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
    ASSERT_EQ(PostSync(), 200);
    StopCleanly(*service);
    Db db(DbPath());
    // at(0) throws when the row is missing, which fails the test here rather than comparing with
    // an empty text later.
    row_before = db.Rows("SELECT * FROM activities WHERE activity_id = 2001").at(0);
  }
  ASSERT_LT(std::filesystem::file_size(DbPath()), kLimit / 2);

  const std::map<int64_t, std::string> exports = {{2001, small_a}, {2002, big}, {2003, small_d}};
  // The export that cannot be written stands between one that is already stored and one that is
  // new. The run must therefore skip 2001, fail on 2002 and still import 2003.
  Serve({{2001, "A", "2026-03-01 07:30:00", "running"},
         {2002, "B", "2026-03-02 07:30:00", "running"},
         {2003, "D", "2026-03-03 07:30:00", "running"}},
        exports);
  {
    auto service = Launch({.file_size_limit = kLimit});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
    // One failed import does not fail the request: the sync answers 200 and reports the error in
    // its progress lines only.
    EXPECT_EQ(PostSync(), 200);
    // Activity 2001 has no "Synced" line because its row exists already and it is not imported a
    // second time.
    EXPECT_EQ(ProgressOf(service->Stdout()),
              "Starting full sync...\nFound 3 activities\n"
              "Processing activity 2001...\n"
              "Processing activity 2002...\n"
              "Error syncing activity: file write failed: write data/activities/2002.fit: "
              "File too large\n"
              "Processing activity 2003...\nSynced activity 2003\n"
              "Sync completed\n");
    EXPECT_TRUE(Healthy());
    StopCleanly(*service);
  }
  int temps = -1;
  // exports still names 2002, which lets it be there without demanding it; the expected set is
  // what shows that it was not stored.
  EXPECT_EQ(CheckConsistent(exports, &temps), (std::set<int64_t>{2001, 2003}));
  EXPECT_EQ(temps, 0) << "the failed write left its temporary file";
  EXPECT_FALSE(std::filesystem::exists(ActivitiesDir() / "2002.fit"));
  {
    Db db(DbPath());
    EXPECT_EQ(db.Rows("SELECT * FROM activities WHERE activity_id = 2001").at(0), row_before);
  }

  // With room again, the next sync catches up.
  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  EXPECT_EQ(PostSync(), 200);
  StopCleanly(*service);
  EXPECT_EQ(CheckConsistent(exports), (std::set<int64_t>{2001, 2002, 2003}));
}

// Fills the database until its last page has no room for one more row, then limits files to
// exactly that size. The small export can still be written, but the insert needs a new page and is
// refused.
TEST_F(FaultTest, FileSizeLimitOnTheDatabaseFailsTheInsertAndDamagesNothing) {
  const std::string file = ActivityFile(1);
  std::map<int64_t, std::string> exports = {{7001, file}};
  Serve({{7001, "A", "2026-03-01 07:30:00", "running"}}, exports);
  {
    auto service = Launch();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
    ASSERT_EQ(PostSync(), 200);
    StopCleanly(*service);
  }

  // Rows like the one the next import makes (same values, ids of the same width) until one more
  // would need a new page: then a file-size limit at the database's size refuses that insert.
  const std::string copy_row =
      "INSERT INTO activities (activity_id, start_time, activity_type, duration, distance, "
      "max_heart_rate, avg_heart_rate, avg_power, calories, steps, elevation_gain, "
      "start_latitude, start_longitude, filename, file_type, file_size, downloaded) "
      "SELECT {id}, start_time, activity_type, duration, distance, max_heart_rate, "
      "avg_heart_rate, avg_power, calories, steps, elevation_gain, start_latitude, "
      "start_longitude, 'data/activities/{id}.fit', file_type, file_size, downloaded "
      "FROM activities WHERE activity_id = 7001";
  // Fills each {id} of the template in a copy of it. The loop ends because a number never contains
  // "{id}" itself. For 7002 both the selected id and the file name "data/activities/7002.fit" are
  // set, which gives the row the length of the one the service will insert.
  auto insert_copy = [&](Db& db, int64_t id) {
    std::string sql = copy_row;
    for (size_t at; (at = sql.find("{id}")) != std::string::npos;) {
      sql.replace(at, 4, std::to_string(id));
    }
    (void)db.Rows(sql);
  };
  const std::filesystem::path probe = tmp_.path() / "probe.db";
  bool full = false;
  // Each turn tries the insert of 7002 on a copy. If the page count grows there, the real database
  // is exactly full and stays as it is; otherwise one filler row goes into the real one and the
  // next turn tries again. Copying the plain file is enough because the service has stopped and no
  // Db object has it open.
  for (int64_t filler = 7100; filler < 7400 && !full; ++filler) {
    std::filesystem::copy_file(DbPath(), probe, std::filesystem::copy_options::overwrite_existing);
    {
      // The inner block closes the probe before the next turn copies over the same file.
      Db db(probe);
      const std::string pages = db.Rows("PRAGMA page_count").at(0);
      insert_copy(db, 7002);
      full = db.Rows("PRAGMA page_count").at(0) != pages;
    }
    if (!full) {
      Db db(DbPath());
      insert_copy(db, filler);
      // A filler row needs its export and its file on disk like any imported activity, or
      // CheckConsistent would report it as unknown or incomplete.
      exports[filler] = file;
      std::ofstream(ActivitiesDir() / (std::to_string(filler) + ".fit"), std::ios::binary) << file;
    }
  }
  ASSERT_TRUE(full) << "no page boundary found";
  // insert_copy ignores the returned rows, so a failed insert shows up only here.
  ASSERT_FALSE(HasFailure());
  // Pages that exist can still be rewritten under this limit, but the file cannot grow by even one
  // page.
  const uint64_t limit = std::filesystem::file_size(DbPath());
  std::vector<std::string> rows_before;
  {
    Db db(DbPath());
    rows_before = db.Rows("SELECT * FROM activities ORDER BY id");
  }

  exports[7002] = file;
  Serve({{7001, "A", "2026-03-01 07:30:00", "running"},
         {7002, "B", "2026-03-02 07:30:00", "running"}},
        exports);
  {
    auto service = Launch({.file_size_limit = limit});
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
    EXPECT_EQ(PostSync(), 200);
    EXPECT_THAT(ProgressOf(service->Stdout()),
                MatchesRegex("Starting full sync...\nFound 2 activities\n"
                             "Processing activity 7001...\nProcessing activity 7002...\n"
                             // SQLite reports EFBIG as an I/O error, ENOSPC as a full disk.
                             "Error syncing activity: database error: [^\n]*"
                             "(disk I/O error|database or disk is full)[^\n]*\n"
                             "Sync completed\n"));
    EXPECT_TRUE(Healthy());
    StopCleanly(*service);
  }
  {
    Db db(DbPath());
    // The refused insert must leave the table as it was, so the rows are compared in full and in a
    // fixed order rather than counted.
    EXPECT_EQ(db.Rows("SELECT * FROM activities ORDER BY id"), rows_before);
  }
  std::set<int64_t> stored_ids;
  for (const auto& [id, bytes] : exports) stored_ids.insert(id);
  // 7002 stays in exports although it has no row: its file may already be in place under the final
  // name, and CheckConsistent then compares it with the export.
  stored_ids.erase(7002);
  EXPECT_EQ(CheckConsistent(exports), stored_ids);

  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  EXPECT_EQ(PostSync(), 200);
  StopCleanly(*service);
  stored_ids.insert(7002);
  EXPECT_EQ(CheckConsistent(exports), stored_ids);
}

// ---- a locked database ---------------------------------------------------------------------

TEST_F(FaultTest, DatabaseLockedPastTheBusyTimeoutFailsTheImportAndTheNextSyncCatchesUp) {
  const std::map<int64_t, std::string> exports = {{3001, ActivityFile(1)}};
  Serve({{3001, "A", "2026-03-01 07:30:00", "running"}}, exports);
  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();

  // -1 means that the request has not returned yet. It differs from the 0 that PostSync gives when
  // there was no answer.
  std::atomic<int> first_status{-1};
  {
    // Another process holds the database until the import has given up on it.
    Db holder(DbPath());
    // Takes the lock before the sync begins. Rows gives an empty result on an error too, so the
    // HasFailure check after it is what proves that the lock is held.
    ASSERT_THAT(holder.Rows("BEGIN EXCLUSIVE"), IsEmpty());
    ASSERT_FALSE(HasFailure());
    // Declared after holder, so at the end of the block this thread is joined before the
    // connection is closed.
    std::jthread sync([&] { first_status = PostSync(); });
    // The lock is given up only after this line has appeared, so the import has run out its busy
    // timeout and not merely been delayed. The 30 s must therefore stay longer than that timeout.
    EXPECT_TRUE(service->AwaitStdout("Error syncing activity: ", 30s)) << service->Stdout();
    EXPECT_TRUE(Healthy()) << "the service stopped answering while the database was locked";
    (void)holder.Rows("COMMIT");
  }
  // The first sync ends by itself.
  ASSERT_TRUE(service->AwaitStdout("Sync completed\n", 20s)) << service->Stdout();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (first_status == -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(first_status, 200);
  const std::string progress = ProgressOf(service->Stdout());
  EXPECT_THAT(progress, MatchesRegex("Starting full sync...\nFound 1 activities\n"
                                     "Processing activity 3001...\n"
                                     "Error syncing activity: database error: [^\n]*"
                                     "database is locked\n"
                                     "Sync completed\n"));

  EXPECT_EQ(PostSync(), 200);
  // Cuts off the first run's text, so only the second sync's lines are compared. It processes 3001
  // as a new activity because the failed import left no row.
  EXPECT_THAT(ProgressOf(service->Stdout()).substr(progress.size()),
              "Starting full sync...\nFound 1 activities\n"
              "Processing activity 3001...\nSynced activity 3001\nSync completed\n");
  StopCleanly(*service);
  EXPECT_EQ(CheckConsistent(exports), (std::set<int64_t>{3001}));
}

// ---- the remote service failing -------------------------------------------------------------

struct RemoteCase {
  // One way for the remote service to fail. script runs after the standard account has been
  // installed and overrides single answers of it. Failures of the sign-in or the listing give the
  // sync status 500, while a failed export leaves it at 200.
  std::string what;
  std::function<void(fakes::FakeGarmin&)> script;
  int sync_status;
  std::string progress;  // pattern for the run's progress lines (MatchesRegex)
};

// The progress is the same for a failed sign-in and a failed listing: no "Found" line, yet the
// closing line is still printed.
constexpr char kListingFailed[] = "Starting full sync...\nSync completed\n";

// The result is used as a pattern that has to match the whole text, so error_pattern may hold
// regex parts such as "[^\n]+", and plain text in it must escape special characters where that
// matters.
std::string OneActivityRun(int64_t id, const std::string& error_pattern) {
  return "Starting full sync...\nFound 1 activities\nProcessing activity " + std::to_string(id) +
         "...\nError syncing activity: " + error_pattern + "\nSync completed\n";
}

// The fake's port differs from run to run and is matched as digits; the dots of the address are
// escaped to stand for themselves.
std::string ExportUrlPattern(int64_t id) {
  return R"(https://127\.0\.0\.1:[0-9]+/modern/proxy/download-service/export/fit/activity/)" +
         std::to_string(id);
}

void ListOne(fakes::FakeGarmin& fake, const fakes::StandardAccount& account, int64_t id) {
  // Works on a copy, so account_ keeps its own listing for the next case. Installing puts the
  // standard answers back, which is why the cases call this first and override the export's answer
  // afterwards.
  fakes::StandardAccount a = account;
  a.listing = fakes::ListingJson({{id, "One", "2026-03-01 07:30:00", "running"}});
  fake.InstallStandardAccount(a);
}

TEST_F(FaultTest, RemoteFailuresGiveTheirErrorsAndTheServiceGoesOn) {
  fake_->InstallStandardAccount(account_);
  // The case lambdas capture this, account and partial_body by reference, so they have to be
  // declared before the table and live as long as it.
  const std::string listing = std::string(kListingPath);
  const fakes::StandardAccount account = account_;
  const std::string partial_body(64 * 1024, 'x');

  const std::vector<RemoteCase> cases = {
      // First, while the session is not signed in yet; the next sync signs in again.
      {"sign-in 503",
       [&](fakes::FakeGarmin& f) { f.On("POST", "/signin", fakes::FakeResponse::WithStatus(503)); },
       500, kListingFailed},
      {"listing 503",
       [&](fakes::FakeGarmin& f) { f.On("GET", listing, fakes::FakeResponse::WithStatus(503)); },
       500, kListingFailed},
      {"listing that is not JSON",
       [&](fakes::FakeGarmin& f) {
         f.On("GET", listing, fakes::FakeResponse::WithStatus(200, "{\"activityList\": [{"));
       },
       500, kListingFailed},
      {"listing redirected to itself",
       [&](fakes::FakeGarmin& f) {
         // The target is the listing path again, so each redirect leads to the next, and the sync
         // must end with an error instead of following them for ever.
         f.On("GET", listing, fakes::FakeResponse::Redirect(302, listing + "?start=0&limit=100"));
       },
       500, kListingFailed},
      {"listing connection reset mid-body",
       [&](fakes::FakeGarmin& f) {
         fakes::FakeResponse r = fakes::FakeResponse::WithStatus(200, partial_body);
         r.reset_mid_body = true;
         f.On("GET", listing, r);
       },
       500, kListingFailed},
      {"export 500",
       [&](fakes::FakeGarmin& f) {
         ListOne(f, account, 4001);
         f.On("GET", ExportPath(4001), fakes::FakeResponse::WithStatus(500));
       },
       200, OneActivityRun(4001, "download failed: failed to download activity 4001: status 500")},
      {"export connection reset mid-body",
       [&](fakes::FakeGarmin& f) {
         ListOne(f, account, 4002);
         fakes::FakeResponse r = fakes::FakeResponse::WithStatus(200, partial_body);
         r.reset_mid_body = true;
         f.On("GET", ExportPath(4002), r);
       },
       200, OneActivityRun(4002, "download failed: GET " + ExportUrlPattern(4002) + ": [^\n]+")},
      {"export redirected to itself",
       [&](fakes::FakeGarmin& f) {
         ListOne(f, account, 4003);
         f.On("GET", ExportPath(4003), fakes::FakeResponse::Redirect(307, ExportPath(4003)));
       },
       200,
       OneActivityRun(4003, "download failed: GET " + ExportUrlPattern(4003) +
                                ": stopped after 10 redirects")},
      {"export that is not FIT",
       [&](fakes::FakeGarmin& f) {
         ListOne(f, account, 4004);
         f.On("GET", ExportPath(4004), fakes::FakeResponse::WithStatus(200, "hello"));
       },
       200, OneActivityRun(4004, "parsing failed: [^\n]+")},
  };

  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  for (const RemoteCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the overrides of the case before; otherwise a listing scripted to fail would keep
    // failing in the following cases.
    fake_->InstallStandardAccount(account_);
    c.script(*fake_);
    const size_t before = ProgressOf(service->Stdout()).size();
    EXPECT_EQ(PostSync(), c.sync_status);
    EXPECT_THAT(ProgressOf(service->Stdout()).substr(before), MatchesRegex(c.progress));
    EXPECT_TRUE(Healthy());
    ASSERT_TRUE(service->Running()) << service->Stderr();
  }
  // No case may leave a row. Just 4004 is named because its body arrived whole and may lie under
  // its final name even though it did not parse. A file of 4001, 4002 or 4003 would be reported as
  // unknown, since those downloads never completed.
  EXPECT_TRUE(CheckConsistent({{4004, "hello"}}).empty());
  StopCleanly(*service);
}

TEST_F(FaultTest, CookiesStayOffARedirectToAnotherHost) {
  fake_->InstallStandardAccount(account_);
  const std::string other = fake_->UrlFor("localhost");
  fake_->On("GET", kListingPath, [&](const fakes::RecordedRequest& r) {
    // The Host header tells the two visits apart. The redirected request gets an empty listing, so
    // the redirect is followed once and the sync succeeds.
    if (r.Header("Host").value_or("").rfind("localhost", 0) == 0) {
      return fakes::FakeResponse::WithStatus(200, fakes::ListingJson({}));
    }
    return fakes::FakeResponse::Redirect(302, other + r.target);
  });
  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  EXPECT_EQ(PostSync(), 200);
  EXPECT_EQ(ProgressOf(service->Stdout()),
            "Starting full sync...\nFound 0 activities\nSync completed\n");
  std::vector<fakes::RecordedRequest> listings = fake_->Requests("GET", kListingPath);
  // Exactly the redirected request and its follow-up; the indexes below depend on both being
  // there.
  ASSERT_EQ(listings.size(), 2u);
  // Without a cookie on the first request, its absence from the second would prove nothing.
  EXPECT_TRUE(listings[0].Header("Cookie").has_value()) << "the session cookie went nowhere";
  EXPECT_THAT(listings[1].Header("Host").value_or(""), StartsWith("localhost"));
  // The dereference in the message is evaluated only when the check fails, which is just when the
  // header has a value.
  EXPECT_FALSE(listings[1].Header("Cookie").has_value())
      << "cookie sent to another host: " << *listings[1].Header("Cookie");
  StopCleanly(*service);
}

TEST_F(FaultTest, NothingFollowsARedirectToPlainHttp) {
  // This server answers every request with a valid listing. Had the redirect been followed, the
  // sync would have ended with 200 and the request would be on record here, so either check would
  // show it.
  auto plain = fakes::FakeGarmin::Start({.tls = false});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  (*plain)->OnUnmatched([](const fakes::RecordedRequest&) {
    return fakes::FakeResponse::WithStatus(200, fakes::ListingJson({}));
  });
  fake_->InstallStandardAccount(account_);
  const std::string http_origin = (*plain)->BaseUrl();
  fake_->On("GET", kListingPath, [&](const fakes::RecordedRequest& r) {
    return fakes::FakeResponse::Redirect(302, http_origin + r.target);
  });
  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  EXPECT_EQ(PostSync(), 500);
  EXPECT_EQ(ProgressOf(service->Stdout()), kListingFailed);
  EXPECT_EQ(fake_->Requests("GET", kListingPath).size(), 1u);
  EXPECT_THAT((*plain)->Requests(), IsEmpty()) << "a request went out over plain HTTP";
  StopCleanly(*service);
}

TEST_F(FaultTest, UntrustedCertificateFailsTheSignIn) {
  fake_->InstallStandardAccount(account_);
  auto service = Launch({}, /*trust_fake=*/false);
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  EXPECT_EQ(PostSync(), 500);
  EXPECT_EQ(ProgressOf(service->Stdout()), kListingFailed);
  // Refused in the handshake: not one request, the sign-in form with the password least of all.
  EXPECT_THAT(fake_->Requests(), IsEmpty());
  EXPECT_TRUE(Healthy());
  StopCleanly(*service);
}

TEST_F(FaultTest, HugeListingAndHugeExportDoNotBreakTheService) {
  // One stored activity, then a listing of 100 000 entries that all name it: the whole listing
  // is decoded and walked, with no download.
  Serve({{4100, "Stored", "2026-03-01 07:30:00", "running"}}, {{4100, ActivityFile(1)}});
  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  // Stores 4100, so each of the entries that follow finds its activity present.
  ASSERT_EQ(PostSync(), 200);

  constexpr int kEntries = 100000;
  const std::string padding(200, 'n');
  std::vector<fakes::ListedActivity> many(
      kEntries, {4100, "Long name " + padding, "2026-03-01 07:30:00", "running"});
  account_.listing = fakes::ListingJson(many);
  // The padding alone comes to 100000 x 200 = 20,000,000 bytes, just short of the 20,971,520 asked
  // for here; the other fields of each entry make up the rest.
  ASSERT_GT(account_.listing.size(), 20u << 20);
  account_.exports = {{4100, ActivityFile(1)}};
  fake_->InstallStandardAccount(account_);
  size_t before = ProgressOf(service->Stdout()).size();
  EXPECT_EQ(PostSync(), 200);
  std::string expected = "Starting full sync...\nFound 100000 activities\n";
  for (int i = 0; i < kEntries; ++i) expected += "Processing activity 4100...\n";
  expected += "Sync completed\n";
  // A plain comparison in EXPECT_TRUE, because each text is about 2.8 MB (100000 lines of 28
  // bytes) and would be printed in full by EXPECT_EQ.
  EXPECT_TRUE(ProgressOf(service->Stdout()).substr(before) == expected)
      << "the huge listing's run printed something else";
  // The requests were not cleared since the first sync, so this single download is the one that
  // stored 4100.
  EXPECT_EQ(fake_->Requests("GET", ExportPath(4100)).size(), 1u);
  EXPECT_TRUE(Healthy());
  std::printf("huge listing: %zu bytes, %d entries\n", account_.listing.size(), kEntries);

  // An export of 300 MB behind a FIT file header, whose records are nonsense: written whole,
  // refused by the parser. (A body without the header is not kept at all.)
  constexpr size_t kHuge = 300u << 20;
  // Held through a shared pointer so that copies of the handler share one body; the handler makes
  // a copy of it only for the answer.
  auto huge = std::make_shared<const std::string>([] {
    std::string body(kHuge, '\x5a');
    const char header[14] = {14, 0x20, 0, 0, 0x10, 0, 0, 0, '.', 'F', 'I', 'T', 0, 0};
    body.replace(0, sizeof header, header, sizeof header);
    return body;
  }());
  ListOne(*fake_, account_, 4200);
  fake_->On("GET", ExportPath(4200), [huge](const fakes::RecordedRequest&) {
    return fakes::FakeResponse::WithStatus(200, *huge);
  });
  // The peak never falls, so this value already includes the huge listing. It is printed beside
  // the later one to show how much the export added.
  const uint64_t resident_before = service->PeakResidentBytes();
  before = ProgressOf(service->Stdout()).size();
  EXPECT_EQ(PostSync(), 200);
  EXPECT_THAT(ProgressOf(service->Stdout()).substr(before),
              MatchesRegex(OneActivityRun(4200, "parsing failed: [^\n]+")));
  // The file stays in full, 314,572,800 bytes, although its import failed.
  EXPECT_EQ(std::filesystem::file_size(ActivitiesDir() / "4200.fit"), kHuge);
  // Compared below with four times the export, 1200 MiB. Builds with TREVOLO_SANITIZED defined
  // skip that bound and only report the figure.
  const uint64_t peak = service->PeakResidentBytes();
  std::printf("huge export: %zu MiB; service peak resident %llu MiB (before %llu MiB)\n",
              kHuge >> 20, static_cast<unsigned long long>(peak >> 20),
              static_cast<unsigned long long>(resident_before >> 20));
  RecordProperty("huge_export_peak_rss_mib", std::to_string(peak >> 20));
  // The export is held whole (a few copies at most), not without bound.
#ifndef TREVOLO_SANITIZED
  EXPECT_LT(peak, 4 * kHuge);
#endif
  EXPECT_TRUE(Healthy());
  ASSERT_TRUE(service->Running());
  StopCleanly(*service);
}

// ---- stop signals --------------------------------------------------------------------------

struct SignalCase {
  // The signal numbers to send in order; second is 0 where a test sends just one.
  const char* what;
  int first;
  int second;
};

TEST_F(FaultTest, StopSignalDuringStartUpEndsTheProcessAtOnce) {
  // A store held locked keeps init waiting (the busy timeout) before the signals are registered.
  std::filesystem::create_directories(work_ / "data");
  for (const SignalCase& c : {SignalCase{"SIGTERM", SIGTERM, 0}, SignalCase{"SIGINT", SIGINT, 0}}) {
    SCOPED_TRACE(c.what);
    // Taken before the launch, so the service meets the lock the first time it opens its store. A
    // new connection for each signal keeps the two cases apart.
    Db holder(DbPath());
    (void)holder.Rows("CREATE TABLE IF NOT EXISTS held (x)");
    (void)holder.Rows("BEGIN EXCLUSIVE");
    auto service = Launch();
    ASSERT_TRUE(service);
    // Shows that the process has begun its start-up. The pause after it gives it time to reach the
    // locked store, and the next two checks confirm that it is still waiting there and not yet
    // serving.
    ASSERT_TRUE(service->AwaitStderr("No .env file found", 5s)) << service->Stderr();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(service->Running()) << service->Stderr();
    ASSERT_THAT(service->Stderr(), Not(HasSubstr("Server starting")));
    service->Signal(c.first);
    std::optional<int> status = service->Wait(3s);
    ASSERT_TRUE(status.has_value()) << "the signal did not end the starting process";
    // With no handler registered the signal's default action ends the process, so the status must
    // say "killed by this signal" and not give an exit code.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.first) << DescribeStatus(status);
    EXPECT_THAT(service->LogMessages(),
                ElementsAre("No .env file found, using system environment variables"));
    (void)holder.Rows("COMMIT");
  }
}

TEST_F(FaultTest, SecondSignalDuringTheStopSequenceIsAbsorbed) {
  fakes::StandardAccount account = account_;
  account.listing = fakes::ListingJson({{6001, "Slow", "2026-03-01 07:30:00", "running"}});
  fake_->InstallStandardAccount(account);
  // The export outlasts the 5-second grace of the shutdown.
  fakes::FakeResponse slow = fakes::FakeResponse::WithStatus(200, ActivityFile(1));
  slow.delay = 6s;
  fake_->On("GET", ExportPath(6001), slow);

  for (const SignalCase& c : {SignalCase{"SIGTERM, then SIGINT", SIGTERM, SIGINT},
                              SignalCase{"SIGINT, then SIGTERM", SIGINT, SIGTERM}}) {
    SCOPED_TRACE(c.what);
    // The second pass would otherwise find the first pass's download on record and send its signal
    // too early.
    fake_->ClearRequests();
    auto service = Launch();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
    std::jthread request([this] { (void)PostSync(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The signal must arrive while the export is in flight. This works in both passes because the
    // first process ends before the delayed export arrives, so 6001 is still not stored and is
    // requested again.
    while (fake_->Requests("GET", ExportPath(6001)).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(fake_->Requests("GET", ExportPath(6001)).empty()) << service->Stdout();

    const auto signalled = std::chrono::steady_clock::now();
    service->Signal(c.first);
    // Proves that the first signal was handled and the stop sequence is under way before the next
    // ones are sent.
    ASSERT_TRUE(service->AwaitStderr("Shutting down...", 5s));
    std::this_thread::sleep_for(1s);  // well inside the 5-second wait
    // Sent twice: if the first signal had put the default action back, either of these would kill
    // the process, and the exit status below would not be 0.
    service->Signal(c.second);
    service->Signal(c.second);
    std::optional<int> status = service->Wait(20s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    // The process has ended, so the open request fails and the thread returns.
    request.join();

    EXPECT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status);
    // The 5-second grace must run its full length, with half a second allowed for timing. A
    // process that stopped at the second signal would have taken little more than 1 s.
    EXPECT_GE(took, 4500ms) << "a second signal hurried the stop sequence";
    EXPECT_THAT(
        service->LogMessages(),
        ElementsAre("No .env file found, using system environment variables",
                    "Server starting on " + service->origin(), "Shutting down...",
                    "Server shutdown error: context deadline exceeded", "Shutdown complete"));
  }
}

// ---- security ------------------------------------------------------------------------------

TEST_F(FaultTest, OversizedRequestHeadersAreRefusedAndTheServiceGoesOn) {
  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  // The value is 1,048,576 + 1,024 = 1,049,600 bytes, just over 1 MiB. The 512 KiB header further
  // down must pass, so the test fixes the limit from both sides.
  const std::string big = "X-Big: " + std::string((1u << 20) + 1024, 'b') + "\r\n";
  auto refused = HttpCall(Port(), "GET", "/health", big, 20s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  const std::string fitting = "X-Big: " + std::string(512u << 10, 'b') + "\r\n";
  auto answered = HttpCall(Port(), "GET", "/health", fitting, 20s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_TRUE(Healthy());
  StopCleanly(*service);
}

// What an HTML attribute value must not hold raw, escaped as Go's html.EscapeString does.
std::string HtmlEscaped(const std::string& text) {
  // Goes through the input once, character by character, so the "&" of an inserted entity is not
  // escaped again: a quote followed by an ampersand becomes "&#34;&amp;".
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Gives the first header of that name, compared with its case, and "" when there is none. Lines
// end in "\r\n", so the "\r" left by getline is removed: "Location: /health\r" gives "/health".
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

TEST_F(FaultTest, JsonAndHtmlAnswersEscapeWhatTheyMust) {
  // The markup goes in as the activity's type in the listing, which the service stores and returns
  // as activity_type.
  Serve({{5001, "Sneaky", "2026-03-01 07:30:00", "<script>alert(\"x\")&'</script>"}},
        {{5001, ActivityFile(1)}});
  auto service = Launch();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->AwaitHealthy(10s)) << service->Stderr();
  ASSERT_EQ(PostSync(), 200);

  const std::string escaped =
      R"("activity_type":"\u003cscript\u003ealert(\"x\")\u0026'\u003c/script\u003e")";
  for (const char* target : {"/activities", "/activities/5001"}) {
    SCOPED_TRACE(target);
    auto answer = HttpCall(Port(), "GET", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_THAT(answer->body, HasSubstr(escaped));
    // Looks at the whole body, so another field that passed on a raw "<" or "&" would be found as
    // well.
    EXPECT_THAT(answer->body, Not(HasSubstr("<")));
    EXPECT_THAT(answer->body, Not(HasSubstr("&")));
  }

  // Trailing-slash redirects: the link in the body is the Location, escaped for HTML.
  for (const char* target :
       {"/activities/?limit=1&offset=0", "/health/?q=\"><script>x</script>&b='1'"}) {
    SCOPED_TRACE(target);
    auto answer = HttpCall(Port(), "GET", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 301);
    // The expected link is built from the Location actually sent, so header and body must agree,
    // whatever form the service gives the query in.
    const std::string location = HeaderValue(answer->head, "Location");
    ASSERT_THAT(location, StartsWith("/"));
    EXPECT_EQ(answer->body, "<a href=\"" + HtmlEscaped(location) + "\">Moved Permanently</a>.\n");
    EXPECT_THAT(answer->body, Not(HasSubstr("<script>")));
  }
  // A forwarded prefix cannot break out of the link or the header either.
  auto prefixed =
      HttpCall(Port(), "GET", "/health/", "X-Forwarded-Prefix: /a\"><script>x</script>\r\n");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->status, 301);
  const std::string location = HeaderValue(prefixed->head, "Location");
  EXPECT_EQ(prefixed->body, "<a href=\"" + HtmlEscaped(location) + "\">Moved Permanently</a>.\n");
  EXPECT_THAT(prefixed->body, Not(HasSubstr("<script>")));
  StopCleanly(*service);
}

}  // namespace
}  // namespace trevolo
