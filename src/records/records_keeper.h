// RecordsKeeper: keeps the best efforts (effort_finder.h) and the name of every stored
// activity in the store's tables beside the activities (SQLiteDB::SaveBestEfforts,
// SetActivityName).
//
//   - ActivityStored is the one call for code that has just stored an activity (the sync, the
//     import): it finds and saves the efforts of that activity and keeps its name.
//   - Start runs one pass in a thread of its own over the activities stored before, oldest id
//     first, in small batches with a pause between them, so that it never holds up the
//     service's answers for long; Stop ends it at the next activity and joins the thread.
//     An activity whose file is missing or does not decode is marked done without efforts.
//   - still_to_do says how many activities the pass has yet to look at.
//
// Thread safety: every method may be called from any thread at the same time, except that
// Start and Stop are called by the owner (Start once; Stop before destruction, or the
// destructor stops).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/sqlite_db.h"
#include "store/stored_activity.h"
#include "util/log.h"
#include "util/result.h"

namespace trevolo {

struct RecordsKeeperOptions {
  int64_t batch = 64;  // activities per transaction
  // Between batches. Each batch's commit changes the file, after which the answers the service
  // keeps (counts, pages, weekly totals) are read anew: one commit a second keeps the pass from
  // slowing the answers down (100 000 earlier activities take about half an hour).
  std::chrono::milliseconds pause{1000};
  Logger* logger = &DefaultLogger();  // the pass's failure, once
};

class RecordsKeeper {
 public:
  explicit RecordsKeeper(std::shared_ptr<SQLiteDB> db, RecordsKeeperOptions options = {});
  ~RecordsKeeper();
  RecordsKeeper(const RecordsKeeper&) = delete;
  RecordsKeeper& operator=(const RecordsKeeper&) = delete;

  // Saves the efforts of a newly stored activity (none when its file does not decode) and,
  // when it has one, its name. Errors: the store's, or "failed to decode FIT file: %w" (the
  // efforts are then found by the next pass).
  Status ActivityStored(const StoredActivity& activity);

  // Starts the pass over the activities stored before.
  void Start();

  // Ends the pass at the next activity and joins its thread. Safe to call more than once.
  void Stop();

  // How many activities the pass has yet to look at: nullopt before it has counted them, 0
  // once it has finished.
  std::optional<int64_t> still_to_do() const;

  // Whether the pass has finished (for tests).
  bool finished() const { return finished_.load(); }

 private:
  void RunPass();
  // Sleeps for the pause; false when Stop was called meanwhile.
  bool Pause();

  const std::shared_ptr<SQLiteDB> db_;    // constant after construction
  const RecordsKeeperOptions options_;    // constant after construction
  std::atomic<int64_t> still_to_do_{-1};  // -1: not counted yet
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread pass_;       // started by Start, joined by Stop
};

}  // namespace trevolo
