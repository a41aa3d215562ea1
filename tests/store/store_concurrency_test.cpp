// The store shared by many threads at once, as overlapping syncs and HTTP handlers share it.
#include <atomic>
#include <map>
#include <thread>

#include "tests/store/store_fixture.h"

namespace trevolo {
namespace {

using trevolo::testing::SampleActivity;
using trevolo::testing::TempDir;

// Every writer tries all 40 ids, so each id should end with one winning insert and seven refusals.
// Readers poll until the last writer is done. Outcomes are only recorded while the threads run and
// are judged after all of them have been joined.
TEST(StoreConcurrencyTest, OverlappingInsertsLeaveOneRowPerActivityAndReadersNeverFail) {
  TempDir tmp;
  // The production busy timeout: writers queue behind each other's commits.
  auto opened = initDatabase({(tmp.path() / "garmin.db").string(), ""});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<SQLiteDB> db = *opened;

  constexpr int kWriters = 8;
  constexpr int kReaders = 3;
  constexpr int kActivities = 40;
  // Sized before the threads start, so the outer vector never reallocates, and each writer appends
  // only to its own inner one. That is why no mutex is needed; reader_errors follows the same
  // scheme.
  std::vector<std::vector<Status>> results(kWriters);
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> go{false};
  std::vector<std::string> reader_errors[kReaders];
  std::atomic<int> reads{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      while (!go) std::this_thread::yield();
      // Even writers walk upwards and odd ones downwards, each from its own offset: w = 1 goes 5,
      // 4, ..., 0, 39, 38 and so on. Adding 80 keeps the left side of % from going negative.
      for (int i = 0; i < kActivities; ++i) {
        // Each writer walks the ids in its own order; every attempt names its own file, so a
        // loser can only collide on the activity id.
        const int id = (i * (w % 2 == 0 ? 1 : -1) + w * 5 + kActivities * 2) % kActivities;
        Activity a = SampleActivity(id, 1 + id % 28);
        a.Filename = std::to_string(w);
        a.Filename.append("/").append(std::to_string(id)).append(".fit");
        a.Downloaded = id % 3 != 0;
        results[w].push_back(db->CreateActivity(a));
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (!go) std::this_thread::yield();
      std::vector<std::string>& errors = reader_errors[r];
      const auto note = [&](const auto& result) {
        if (!result.ok()) errors.push_back(result.error().message());
      };
      int64_t last_total = 0;
      while (writers_left > 0) {
        auto stats = db->GetStats();
        note(stats);
        if (stats.ok()) {
          // Nothing deletes rows here, so the total a reader sees may stand still or grow, but
          // never fall.
          if (stats->Missing < 0 || stats->Total != stats->Downloaded + stats->Missing ||
              stats->Total < last_total) {
            errors.push_back("inconsistent stats");
          }
          last_total = stats->Total;
        }
        note(db->GetActivities(50, 0));
        note(db->ActivityExists(r));
        auto one = db->GetActivity(r);
        // Ids 0 to 2 may not have been inserted yet, so "not found" is a legitimate answer.
        if (!one.ok() && !one.error().Is(ErrorKind::kNotFound))
          errors.push_back(one.error().message());
        ++reads;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();

  // The streamed [0] is evaluated only when the expectation fails, that is, when the vector has an
  // element.
  for (int r = 0; r < kReaders; ++r) EXPECT_TRUE(reader_errors[r].empty()) << reader_errors[r][0];
  EXPECT_GT(reads.load(), 0);

  std::map<int64_t, int> wins;
  int losers = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kActivities; ++i) {
      const Status& s = results[w][i];
      if (s.ok()) continue;
      ++losers;
      EXPECT_EQ(s.error().message(), "UNIQUE constraint failed: activities.activity_id");
      EXPECT_TRUE(s.error().Is(ErrorKind::kConstraint));
    }
  }
  // Seven refusals for each of 40 ids make 280.
  EXPECT_EQ(losers, (kWriters - 1) * kActivities);

  auto all = db->GetActivities(-1, 0);
  ASSERT_TRUE(all.ok()) << all.error().message();
  for (const Activity& a : *all) ++wins[a.ActivityID];
  EXPECT_EQ(wins.size(), static_cast<size_t>(kActivities));
  for (auto [id, n] : wins) EXPECT_EQ(n, 1) << id;
  auto stats = db->GetStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->Total, kActivities);
  // Ids divisible by 3 (0, 3, ..., 39) were stored as not downloaded: (40 + 2) / 3 = 14, which
  // leaves 26.
  EXPECT_EQ(stats->Downloaded, kActivities - (kActivities + 2) / 3);
  EXPECT_OK(db->Close());
}

}  // namespace
}  // namespace trevolo
