// The activity records and the five queries.
#include <chrono>

#include "tests/store/store_fixture.h"

namespace trevolo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using trevolo::testing::HasErrorKind;
using trevolo::testing::IsError;
using trevolo::testing::MarchNoon;
using trevolo::testing::RawSqlite;
using trevolo::testing::SampleActivity;
using trevolo::testing::StoreTest;

using ActivityQueriesTest = StoreTest;

// Checks the store's activity calls from two sides: records go in and come out through the store,
// while a second, plain SQLite connection to the same file looks at the stored values, plants ones
// the store would not write, or holds a lock. Tests that change rows through that connection
// insert them through the store first. Failures are checked by message and often by kind as well.
// On a table without rows the counts are 0 and a page is an empty list; only asking for a single
// record is an error.
TEST_F(ActivityQueriesTest, EmptyTable) {
  auto stats = db_->GetStats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(*stats, (Stats{0, 0, 0}));
  auto list = db_->GetActivities(50, 0);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  auto exists = db_->ActivityExists(1);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  auto one = db_->GetActivity(1);
  EXPECT_THAT(one, IsError("activity not found"));
  EXPECT_THAT(one, HasErrorKind(ErrorKind::kNotFound));
}

// Follows one record through the file and back. The input has a fraction of a second and a zone
// offset, the two things the stored text does not keep.
TEST_F(ActivityQueriesTest, RecordRoundTripsAndStartTimeIsStoredAsItsWallClockReading) {
  Activity in = SampleActivity(123456789012);
  // 2024-03-05 07:08:09.75 in a zone two hours east of UTC.
  const int64_t wall = DaysFromCivil(2024, 3, 5) * 86400 + 7 * 3600 + 8 * 60 + 9;
  // The instant is the wall reading less the offset: 07:08:09 two hours east of UTC is 05:08:09
  // UTC. Storing the instant instead of the reading would show up as 05:08:09 below.
  in.StartTime = Timestamp{wall - 7200, 750'000'000, 7200};
  const auto before = std::chrono::system_clock::now();
  ASSERT_OK(db_->CreateActivity(in));

  RawSqlite raw(path_);
  // The typeof columns show how SQLite holds each value, which a read through the store could hide
  // by converting.
  EXPECT_THAT(
      raw.Query("SELECT start_time, typeof(start_time), typeof(activity_id), "
                "typeof(distance), typeof(activity_type), downloaded FROM activities"),
      ElementsAre(ElementsAre("2024-03-05 07:08:09", "text", "integer", "real", "text", "1")));

  auto out = db_->GetActivity(in.ActivityID);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_GT(out->ID, 0);
  // Read back as the written reading, labelled UTC.
  EXPECT_EQ(out->StartTime, (Timestamp{wall, 0, 0}));
  // created_at and last_sync are SQLite's UTC time of the insert.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // The 5 s leave room for a slow insert and for both times being cut to whole seconds.
  EXPECT_NEAR(static_cast<double>(out->CreatedAt.unix_seconds), static_cast<double>(now), 5);
  EXPECT_EQ(out->CreatedAt.utc_offset, 0);
  EXPECT_EQ(out->LastSync, out->CreatedAt);

  // Starts from the input and replaces only what the database sets or the time format changes, so
  // a difference in another compared field fails the test.
  Activity expected = in;
  expected.ID = out->ID;
  expected.StartTime = Timestamp{wall, 0, 0};
  expected.CreatedAt = out->CreatedAt;
  expected.LastSync = out->LastSync;
  EXPECT_EQ(*out, expected);

  auto exists = db_->ActivityExists(in.ActivityID);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  auto list = db_->GetActivities(-1, 0);
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(*list, ElementsAre(expected));
}

TEST_F(ActivityQueriesTest, EmptyTextsAreStoredAsTextsAndAnEmptyFilenameIsAValue) {
  Activity a = SampleActivity(1);
  a.ActivityType = "";
  a.Filename = "";
  a.FileType = "";
  a.Downloaded = false;
  ASSERT_OK(db_->CreateActivity(a));
  RawSqlite raw(path_);
  // An empty text must not turn into NULL, which the store refuses to read back as text. The
  // length tells an empty name from a replaced one.
  EXPECT_THAT(raw.Query("SELECT typeof(activity_type), typeof(filename), typeof(file_type), "
                        "length(filename) FROM activities"),
              ElementsAre(ElementsAre("text", "text", "text", "0")));
  auto out = db_->GetActivity(1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->ActivityType, "");
  EXPECT_EQ(out->Filename, "");
  EXPECT_EQ(out->FileType, "");
  EXPECT_FALSE(out->Downloaded);

  // The copy differs only in its activity id, so the empty filename is what collides. SQLite lets
  // several NULLs into a UNIQUE column, so the refusal also shows that the name is a value.
  Activity b = a;
  b.ActivityID = 2;
  Status second = db_->CreateActivity(b);
  EXPECT_THAT(second, IsError("UNIQUE constraint failed: activities.filename"));
  EXPECT_THAT(second, HasErrorKind(ErrorKind::kConstraint));
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM activities"), "1");
}

TEST_F(ActivityQueriesTest, DuplicatesAreRefusedByColumn) {
  ASSERT_OK(db_->CreateActivity(SampleActivity(1)));
  Activity same_file = SampleActivity(2);
  // Each record repeats just one unique column of the stored row, so the error can name only that
  // column.
  same_file.Filename = SampleActivity(1).Filename;
  Activity same_id = SampleActivity(1);
  same_id.Filename = "other.fit";
  struct Case {
    const char* name;
    Activity activity;
    const char* message;
  };
  for (const Case& c : {Case{"filename already stored, new activity id", same_file,
                             "UNIQUE constraint failed: activities.filename"},
                        Case{"activity id already stored", same_id,
                             "UNIQUE constraint failed: activities.activity_id"}}) {
    Status s = db_->CreateActivity(c.activity);
    EXPECT_THAT(s, IsError(c.message)) << c.name;
    EXPECT_THAT(s, HasErrorKind(ErrorKind::kConstraint)) << c.name;
  }
  auto stats = db_->GetStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->Total, 1);
  // Id 2 came with the refused filename, so no part of that record may have been stored.
  auto exists = db_->ActivityExists(2);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
}

TEST_F(ActivityQueriesTest, PagesAreNewestFirstWithSqliteLimitAndOffsetRules) {
  // Inserted out of order, so the ordering must come from start_time.
  for (int day : {2, 4, 1, 3}) ASSERT_OK(db_->CreateActivity(SampleActivity(100 + day, day)));
  struct Case {
    int64_t limit, offset;
    std::vector<int> days;
  };
  // The order is days 4, 3, 2, 1. Limit 2 with offset 1 skips day 4 and gives 3 and 2. SQLite
  // takes a negative limit as no limit and a negative offset as 0, so -7 and -3 give all four
  // rows; an offset past the end gives an empty page, not an error.
  const Case cases[] = {
      {2, 1, {3, 2}},         {-1, 0, {4, 3, 2, 1}},
      {50, 0, {4, 3, 2, 1}},  {2, -1, {4, 3}},
      {-7, -3, {4, 3, 2, 1}}, {0, 0, {}},
      {-1, 3, {1}},           {5, 10, {}},
  };
  for (const Case& c : cases) {
    auto list = db_->GetActivities(c.limit, c.offset);
    ASSERT_TRUE(list.ok()) << list.error().message();
    std::vector<int64_t> got, want;
    for (const Activity& a : *list) got.push_back(a.ActivityID);
    for (int day : c.days) want.push_back(100 + day);
    EXPECT_THAT(got, ElementsAreArray(want)) << "limit " << c.limit << " offset " << c.offset;
  }
}

// A visit reads every row into the same record: no text may keep bytes of the row before it.
TEST_F(ActivityQueriesTest, VisitedRowsHoldOnlyTheirOwnTexts) {
  struct Row {
    const char* activity_type;
    const char* filename;
    const char* file_type;
  };
  // The lengths are chosen for the reuse: a long text is followed by a shorter one, then by an
  // empty one, then by a longer one again. Leftover bytes would show in the second or third row.
  const Row rows[] = {
      {"trail_running_in_the_mountains", "data/activities/a-rather-long-file-name.fit", "fit"},
      {"run", "b.fit", ""},
      {"", "", "tcx"},
      {"cycling", "data/activities/4.fit", "gpx"},
  };
  std::vector<Activity> want;
  for (int i = 0; i < 4; ++i) {
    Activity a = SampleActivity(i + 1, 4 - i);  // newest first in insertion order
    a.ActivityType = rows[i].activity_type;
    a.Filename = rows[i].filename;
    a.FileType = rows[i].file_type;
    ASSERT_OK(db_->CreateActivity(a));
    // The expected record is read back singly because the row id and the two database times are
    // not known beforehand.
    auto stored = db_->GetActivity(a.ActivityID);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    want.push_back(*stored);
  }
  std::vector<Activity> visited;
  // The push_back copies the record. Keeping a pointer or reference instead would leave every
  // entry looking at the one record that the visit overwrites.
  ASSERT_OK(db_->VisitActivities(-1, 0, [&visited](const Activity& a) {
    visited.push_back(a);
    return OkStatus();
  }));
  EXPECT_THAT(visited, ElementsAreArray(want));
}

TEST_F(ActivityQueriesTest, DownloadedIsTrueForAnyPositiveInteger) {
  ASSERT_OK(db_->CreateActivity(SampleActivity(1)));
  RawSqlite raw(path_);
  for (auto [stored, want] :
       {std::pair{"2", true}, std::pair{"0", false}, std::pair{"-1", false}}) {
    // Set through the plain connection, as the store's own bool cannot express 2 or -1. The rule
    // is greater than zero, not merely nonzero, so -1 reads as false. Exec returns an empty string
    // on success.
    ASSERT_EQ(raw.Exec(std::string("UPDATE activities SET downloaded = ") + stored), "");
    auto a = db_->GetActivity(1);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->Downloaded, want) << stored;
  }
}

TEST_F(ActivityQueriesTest, CountsAfterMixedInserts) {
  Activity done = SampleActivity(1);
  Activity pending = SampleActivity(2);
  pending.Downloaded = false;
  ASSERT_OK(db_->CreateActivity(done));
  ASSERT_OK(db_->CreateActivity(pending));
  // The refused duplicate must not be counted: the result stays at 2 in total, 1 downloaded and 1
  // missing.
  EXPECT_THAT(db_->CreateActivity(done), HasErrorKind(ErrorKind::kConstraint));
  auto stats = db_->GetStats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(*stats, (Stats{2, 1, 1}));
}

// A value written by another program that the record cannot hold fails every read that reaches
// it: GetActivity for that row, and every page that contains it.
struct BadValue {
  const char* column;
  // Pasted into the UPDATE as it stands, so a text value carries its own SQL quotes and NULL has
  // none.
  const char* value;
  const char* message;
};

// GoogleTest finds this by its name and prints the parameter with it in failure messages.
void PrintTo(const BadValue& v, std::ostream* os) { *os << v.column << " = " << v.value; }

class UnreadableRowTest : public StoreTest, public ::testing::WithParamInterface<BadValue> {};

TEST_P(UnreadableRowTest, FailsEveryReadThatReachesIt) {
  // Id and day are equal, so newest first is 4, 3, 2, 1 and the spoiled row 2 stands third.
  for (int day = 1; day <= 4; ++day) ASSERT_OK(db_->CreateActivity(SampleActivity(day, day)));
  RawSqlite raw(path_);
  ASSERT_EQ(raw.Exec(std::string("UPDATE activities SET ") + GetParam().column + " = " +
                     GetParam().value + " WHERE activity_id = 2"),
            "");
  EXPECT_THAT(db_->GetActivity(2), IsError(HasSubstr(GetParam().message)));
  // The three pages reach row 2 in different ways: among all rows, as the last of three, and alone
  // after skipping 4 and 3. One bad row fails the whole page; the good rows before it are not
  // returned.
  for (auto [limit, offset] : {std::pair{-1, 0}, std::pair{3, 0}, std::pair{1, 2}}) {
    EXPECT_THAT(db_->GetActivities(limit, offset), IsError(HasSubstr(GetParam().message)))
        << limit << " " << offset;
  }
  // Pages and rows without it still read, on the same pooled connection.
  auto page = db_->GetActivities(2, 0);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->size(), 2u);
  EXPECT_OK(db_->GetActivity(3));
  // Existence needs none of the spoiled columns, so the row still counts as present.
  auto exists = db_->ActivityExists(2);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
}

// SQLite keeps a value it cannot convert to the column's type, so 'an hour' stays text in an
// integer column and only the read fails. Of the planted times, one lacks the time of day and the
// other names a day that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Values, UnreadableRowTest,
    ::testing::Values(
        BadValue{"activity_type", "NULL", "\"activity_type\": cannot read NULL as text"},
        BadValue{"filename", "NULL", "\"filename\": cannot read NULL as text"},
        BadValue{"duration", "NULL", "\"duration\": cannot read NULL as integer"},
        BadValue{"duration", "'an hour'", "\"duration\": cannot read text as integer"},
        BadValue{"calories", "1.5", "\"calories\": cannot read real as integer"},
        BadValue{"distance", "'far'", "\"distance\": cannot read text as real"},
        BadValue{"downloaded", "NULL", "\"downloaded\": cannot read NULL as integer"},
        BadValue{"start_time", "'2024-03-02'", "parsing time \"2024-03-02\""},
        BadValue{"created_at", "20240302", "\"created_at\": cannot read integer as text"},
        BadValue{"created_at", "'2024-02-30 00:00:00'", "parsing time \"2024-02-30 00:00:00\""},
        BadValue{"last_sync", "NULL", "\"last_sync\": cannot read NULL as text"}),
    [](const auto& info) {
      // The index keeps names unique where a column occurs twice: duration gives duration_2 and
      // duration_3.
      return std::string(info.param.column) + "_" + std::to_string(info.index);
    });

TEST_F(ActivityQueriesTest, LockedFilePastTheBusyTimeoutIsReported) {
  ASSERT_OK(db_->CreateActivity(SampleActivity(1)));
  RawSqlite other(path_);
  // An exclusive lock shuts out readers as well as writers here, so the counts, the page and the
  // existence check are expected to fail just like the insert.
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), "");
  // This store's busy timeout is 100 ms.
  Status insert = db_->CreateActivity(SampleActivity(2));
  EXPECT_THAT(insert, IsError("database is locked"));
  EXPECT_THAT(insert, HasErrorKind(ErrorKind::kBusy));
  EXPECT_THAT(db_->GetStats(), IsError("database is locked"));
  EXPECT_THAT(db_->GetActivities(10, 0), IsError("database is locked"));
  EXPECT_THAT(db_->ActivityExists(1), HasErrorKind(ErrorKind::kBusy));
  ASSERT_EQ(other.Exec("COMMIT"), "");
  // Nothing was left half-done on the store's connections.
  EXPECT_OK(db_->CreateActivity(SampleActivity(2)));
  auto stats = db_->GetStats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  // The second insert of id 2 could succeed only because the blocked one left no row; otherwise
  // the UNIQUE rule would have refused it.
  EXPECT_EQ(*stats, (Stats{2, 2, 0}));
}

}  // namespace
}  // namespace trevolo
