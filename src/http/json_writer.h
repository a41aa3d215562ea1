// The JSON forms of the store's records, as the HTTP interface answers with them: each an
// object with its members in field order, every member present, in the value forms of
// util/json_writer.h (which this header brings along). A record with a double that is not
// finite or a time that cannot be written is not encoded: the writer keeps the error
// (kInvalidArgument) and writes nothing of it.
//
// Thread safety: the free functions may be called from any thread; an ActivityListEncoder is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "store/activity.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace trevolo {

// One record as a value of w.
void WriteRecord(JsonWriter& w, const Stats& stats);
void WriteRecord(JsonWriter& w, const Activity& activity);

// The JSON forms of the store's records, members in field order, every member present.
Result<std::string> EncodeStats(const Stats& stats);
Result<std::string> EncodeActivity(const Activity& activity);
// An array of the records in list order; an empty list is the literal null.
Result<std::string> EncodeActivities(const std::vector<Activity>& activities);

// The same text as EncodeActivities, built one record at a time as a caller visits them.
//
//   ActivityListEncoder list(limit);
//   for (each record a) list.Add(a);
//   Result<std::string> text = std::move(list).Finish();
class ActivityListEncoder {
 public:
  // expected: about how many records will be added (room is made for them, within reason).
  explicit ActivityListEncoder(size_t expected) : expected_(expected) {}
  void Add(const Activity& activity) {
    Start();
    WriteRecord(writer_, activity);
  }
  // The array, the literal null when nothing was added, or the first encoding error. After
  // MoveWrittenTo, only what came after the part moved.
  Result<std::string> Finish() &&;

  // For a list sent in parts (see JsonWriter::MoveWrittenTo); written_bytes() tells how much
  // is waiting.
  Status MoveWrittenTo(std::string& out) { return writer_.MoveWrittenTo(out); }
  size_t written_bytes() const { return writer_.written_bytes(); }

 private:
  void Start();

  JsonWriter writer_;
  size_t expected_;
  bool started_ = false;  // the array is open
};

}  // namespace trevolo
