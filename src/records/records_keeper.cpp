/*
 * Computes the best efforts of activities and saves them through SQLiteDB, along two paths. An
 * activity just stored is handled at once in the caller's thread; older ones are paged through by
 * id in a background thread. Both paths end in SaveBestEfforts, which also marks the activity as
 * done, so that a later pass leaves it out. The two threads share stopping_ under mu_, while the
 * progress is kept in atomics.
 */
#include "records/records_keeper.h"

#include <limits>
#include <utility>

#include "records/effort_finder.h"
#include "util/small_file.h"

namespace trevolo {

namespace {

// Larger files are not read: no activity file comes near this.
constexpr size_t kMaxFileBytes = size_t{256} << 20;

// The efforts of one activity of the pass; none when its file cannot be read or decoded.
std::vector<BestEffort> EffortsOf(const EffortsToDo& a) {
  // An empty result is still saved by the pass, which marks the activity as done.
  if (a.filename.empty()) return {};
  Result<std::string> bytes = ReadSmallFile(a.filename, kMaxFileBytes);
  if (!bytes.ok()) return {};
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes->data()),
                                      bytes->size());
  Result<std::vector<BestEffort>> efforts = FindBestEfforts(data, a.activity_type, a.activity_id);
  return efforts.ok() ? std::move(*efforts) : std::vector<BestEffort>{};
}

}  // namespace

RecordsKeeper::RecordsKeeper(std::shared_ptr<SQLiteDB> db, RecordsKeeperOptions options)
    : db_(std::move(db)), options_(options) {}

RecordsKeeper::~RecordsKeeper() { Stop(); }

Status RecordsKeeper::ActivityStored(const StoredActivity& a) {
  Status named = OkStatus();
  if (!a.name.empty()) named = db_->SetActivityName(a.activity_id, a.name);
  Result<std::vector<BestEffort>> efforts = FindBestEfforts(a.fit, a.activity_type, a.activity_id);
  // Returning before the save leaves the activity without its done mark, which is how a later pass
  // finds it again.
  if (!efforts.ok()) return efforts.error();
  if (Status saved = db_->SaveBestEfforts({{a.activity_id, std::move(*efforts)}}); !saved.ok()) {
    return saved;
  }
  return named;
}

void RecordsKeeper::Start() {
  pass_ = std::thread([this] { RunPass(); });
}

void RecordsKeeper::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_, so that Pause cannot check the flag, miss the notification and then sleep its
    // full time.
    stopping_ = true;
  }
  wake_.notify_all();
  if (pass_.joinable()) pass_.join();
}

std::optional<int64_t> RecordsKeeper::still_to_do() const {
  const int64_t n = still_to_do_.load();
  if (n < 0) return std::nullopt;
  return n;
}

bool RecordsKeeper::Pause() {
  std::unique_lock<std::mutex> lock(mu_);
  return !wake_.wait_for(lock, options_.pause, [this] { return stopping_; });
}

void RecordsKeeper::RunPass() {
  Result<int64_t> count = db_->CountActivitiesWithoutEfforts();
  if (!count.ok()) {
    options_.logger->Print("Records not computed: " + count.error().message());
    return;
  }
  still_to_do_.store(*count);
  // Ids are compared with > after, so the smallest value lets negative ids in too.
  int64_t after = std::numeric_limits<int64_t>::min();
  for (;;) {
    Result<std::vector<EffortsToDo>> batch = db_->ActivitiesWithoutEfforts(after, options_.batch);
    if (!batch.ok()) {
      options_.logger->Print("Records not computed: " + batch.error().message());
      return;
    }
    if (batch->empty()) break;
    std::vector<SQLiteDB::ComputedEfforts> computed;
    for (const EffortsToDo& a : *batch) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
      }
      computed.push_back({a.activity_id, EffortsOf(a)});
      after = a.activity_id;
    }
    // After a stop in mid-batch, what was computed is still saved: stopped after 10 of 64, those
    // 10 are marked as done and 54 stay to do.
    if (Status saved = db_->SaveBestEfforts(computed); !saved.ok()) {
      options_.logger->Print("Records not computed: " + saved.error().message());
      return;
    }
    const int64_t left = still_to_do_.load() - static_cast<int64_t>(computed.size());
    // Activities stored after the count can turn up in a batch, so the number is held at 0 or
    // above.
    still_to_do_.store(left > 0 ? left : 0);
    if (computed.size() < batch->size() || !Pause()) return;
  }
  still_to_do_.store(0);
  finished_.store(true);
}

}  // namespace trevolo
