// The listing read in pieces (SQLiteDB::VisitActivityPiece): the same rows as the whole
// listing, and what writes between pieces do.
#include <cstdint>
#include <set>
#include <vector>

#include "tests/store/store_fixture.h"

namespace trevolo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using trevolo::testing::IsError;
using trevolo::testing::RawSqlite;
using trevolo::testing::SampleActivity;
using trevolo::testing::StoreTest;

using ListingPiecesTest = StoreTest;

std::vector<int64_t> Ids(const std::vector<Activity>& list) {
  std::vector<int64_t> ids;
  for (const Activity& a : list) ids.push_back(a.ActivityID);
  return ids;
}

// Reads one piece of at most max_rows rows, appending the activity ids to ids.
Status ReadPiece(SQLiteDB& db, SQLiteDB::ListingCursor& cursor, int64_t max_rows,
                 std::vector<int64_t>& ids) {
  return db.VisitActivityPiece(cursor, max_rows, [&ids](const Activity& a) {
    ids.push_back(a.ActivityID);
    return OkStatus();
  });
}

// The activity ids of the listing, read piece by piece to its end.
std::vector<int64_t> ReadInPieces(SQLiteDB& db, int64_t limit, int64_t offset, int64_t piece) {
  SQLiteDB::ListingCursor cursor(limit, offset);
  std::vector<int64_t> ids;
  for (int round = 0; !cursor.done() && round < 10000; ++round) {
    Status s = ReadPiece(db, cursor, piece, ids);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) break;
  }
  return ids;
}

// 60 activities on 7 days, inserted out of order: many share a start time, so the order of
// ties is checked too.
void InsertWithTies(SQLiteDB& db) {
  for (int k = 0; k < 60; ++k) {
    const int64_t id = 1000 + (k * 37) % 60;
    ASSERT_OK(db.CreateActivity(SampleActivity(id, 1 + static_cast<int>(id % 7))));
  }
}

TEST_F(ListingPiecesTest, PiecesVisitTheRowsOfTheWholeListing) {
  InsertWithTies(*db_);
  struct Case {
    int64_t limit, offset, piece;
  };
  const Case cases[] = {
      {-1, 0, 1},  {-1, 0, 7},  {50, 0, 7},  {25, 10, 4}, {2, -1, 1}, {-7, -3, 5},
      {60, 0, 60}, {60, 0, 30}, {61, 0, 20}, {5, 60, 2},  {0, 0, 3},  {1000, 0, 1000},
  };
  for (const Case& c : cases) {
    auto whole = db_->GetActivities(c.limit, c.offset);
    ASSERT_OK(whole);
    EXPECT_THAT(ReadInPieces(*db_, c.limit, c.offset, c.piece), ElementsAreArray(Ids(*whole)))
        << "limit " << c.limit << " offset " << c.offset << " piece " << c.piece;
  }
}

// Start times stored as blobs by another program sort after every text; a piece goes on
// after such a row as well.
TEST_F(ListingPiecesTest, StartTimesStoredAsBlobsAreFoundAgain) {
  InsertWithTies(*db_);
  RawSqlite raw(path_);
  ASSERT_EQ(raw.Exec("UPDATE activities SET start_time = CAST(start_time AS BLOB) "
                     "WHERE activity_id % 5 = 0"),
            "");
  auto whole = db_->GetActivities(-1, 0);
  ASSERT_OK(whole);
  ASSERT_EQ(whole->size(), 60u);
  for (int64_t piece : {1, 3, 11}) {
    EXPECT_THAT(ReadInPieces(*db_, -1, 0, piece), ElementsAreArray(Ids(*whole))) << piece;
  }
}

// Rows stored between pieces: one newer than the last row visited is not visited (its place
// was passed), one older is visited in its place; no row repeats or goes missing.
TEST_F(ListingPiecesTest, RowsStoredBetweenPiecesNeitherRepeatNorShiftTheOthers) {
  for (int day = 10; day < 30; ++day) ASSERT_OK(db_->CreateActivity(SampleActivity(day, day)));
  SQLiteDB::ListingCursor cursor(-1, 0);
  std::vector<int64_t> ids;
  ASSERT_OK(ReadPiece(*db_, cursor, 5, ids));               // days 29 to 25
  ASSERT_OK(db_->CreateActivity(SampleActivity(31, 31)));   // newer than all
  ASSERT_OK(db_->CreateActivity(SampleActivity(127, 27)));  // a day passed already
  Activity tie = SampleActivity(125, 25);  // the same start time as the last row visited
  ASSERT_OK(db_->CreateActivity(tie));
  Activity older = SampleActivity(5, 5);
  ASSERT_OK(db_->CreateActivity(older));
  while (!cursor.done()) ASSERT_OK(ReadPiece(*db_, cursor, 5, ids));
  std::vector<int64_t> want;
  for (int day = 29; day >= 10; --day) want.push_back(day);
  want.push_back(5);
  EXPECT_THAT(ids, ElementsAreArray(want));
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
}

// A row that cannot be read fails the piece that reaches it, as it fails the whole listing;
// so does an error of the visitor.
TEST_F(ListingPiecesTest, ErrorsEndThePiece) {
  for (int day = 1; day <= 6; ++day) ASSERT_OK(db_->CreateActivity(SampleActivity(day, day)));
  RawSqlite raw(path_);
  ASSERT_EQ(raw.Exec("UPDATE activities SET duration = 'an hour' WHERE activity_id = 3"), "");
  SQLiteDB::ListingCursor cursor(-1, 0);
  std::vector<int64_t> ids;
  ASSERT_OK(ReadPiece(*db_, cursor, 2, ids));
  EXPECT_THAT(ReadPiece(*db_, cursor, 2, ids),
              IsError(HasSubstr("\"duration\": cannot read text as integer")));
  EXPECT_THAT(ids, ElementsAreArray({6, 5, 4}));

  SQLiteDB::ListingCursor again(-1, 0);
  EXPECT_THAT(
      db_->VisitActivityPiece(again, 2, [](const Activity&) { return Status(Error("full")); }),
      IsError("full"));
}

}  // namespace
}  // namespace trevolo
