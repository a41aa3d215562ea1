// A store in a fresh temporary directory, and sample records.
#pragma once

#include <memory>
#include <string>

#include "store/sqlite_db.h"
#include "tests/store/raw_sqlite.h"
#include "tests/support/test_support.h"

namespace trevolo::testing {

// 12:00:00 UTC on the given day of March 2024.
inline Timestamp MarchNoon(int day) {
  return Timestamp{DaysFromCivil(2024, 3, day) * 86400 + 12 * 3600, 0, 0};
}

// A complete record whose values differ from every default.
inline Activity SampleActivity(int64_t activity_id, int day = 1) {
  Activity a;
  a.ActivityID = activity_id;
  a.StartTime = MarchNoon(day);
  a.ActivityType = "running";
  a.Duration = 3600;
  a.Distance = 10000.5;
  a.MaxHeartRate = 181;
  a.AvgHeartRate = 150;
  a.AvgPower = 245.25;
  a.Calories = 720;
  a.Steps = 9000;
  a.ElevationGain = 123.5;
  a.StartLatitude = 52.52;
  a.StartLongitude = -13.405;
  a.Filename = "data/activities/" + std::to_string(activity_id) + ".fit";
  a.FileType = "fit";
  a.FileSize = 4096;
  a.Downloaded = true;
  return a;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_.path() / "garmin.db").string();
    auto db = initDatabase(StoreLocation{path_, ""}, StoreOptions{std::chrono::milliseconds(100)});
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<SQLiteDB> db_;
};

}  // namespace trevolo::testing
