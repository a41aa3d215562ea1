/*
 * Keeps the outcome of the last run and the export failures per activity in one JSON file, so that
 * they can be loaded again later. SaveLastRunState writes times as milliseconds since the epoch
 * and unset values as null; LoadLastRunState maps them back. Each top-level member is optional
 * when read, so "{}" loads as a default state, but a member of the wrong type fails the whole load
 * with a kDecode error. ReadMillis and ReadCount leave their target untouched when the member is
 * absent, which is how the defaults of LastRunState stay in force.
 */
#include "sync/last_run_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/file_writer.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

using nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

constexpr mode_t kLastRunFileMode = 0644;

Error Malformed(std::string_view why) { return Error(std::string(why), ErrorKind::kDecode); }

// Drops what is finer than a millisecond: a time 1.5009 seconds after the epoch is written as
// 1500. A time that was saved and loaded may therefore differ slightly from the one in memory.
json Millis(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// A time member: absent or null is none; anything but a whole number is malformed.
bool ReadMillis(const json& doc, const char* key, std::optional<TimePoint>* out) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  // A number with a fraction part, even 1500.0, is not an integer to the parser and is refused.
  // Negative values pass as times before the epoch.
  if (!it->is_number_integer()) return false;
  *out = TimePoint(std::chrono::milliseconds(it->get<int64_t>()));
  return true;
}

// Stricter than ReadMillis: null is refused, and so is a negative number. Only an absent member is
// passed over, with the target keeping its value.
bool ReadCount(const json& doc, const char* key, int64_t* out) {
  const auto it = doc.find(key);
  if (it == doc.end()) return true;
  if (!it->is_number_integer() || it->get<int64_t>() < 0) return false;
  *out = it->get<int64_t>();
  return true;
}

}  // namespace

Result<std::optional<LastRunState>> LoadLastRunState(const std::string& path) {
  Result<std::string> text = ReadSmallFile(path);
  if (!text.ok()) {
    // A missing file is a success without a state; any other read error goes to the caller.
    if (text.error().kind() == ErrorKind::kNotFound) return std::optional<LastRunState>();
    return text.error();
  }
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Malformed("not valid JSON");
  if (!doc.is_object()) return Malformed("not a JSON object");

  LastRunState state;
  SyncStatus::LastRun& last = state.last;
  // Pairs each key with the field it fills, so that the message can name the key that failed.
  for (auto [key, out] :
       {std::pair{"started_ms", &last.started}, std::pair{"finished_ms", &last.finished},
        std::pair{"success_ms", &last.success}}) {
    if (!ReadMillis(doc, key, out)) return Malformed(fmt::format("{} is not a whole number", key));
  }
  // The result has three states: "ok" gives true, "error" gives false, and null or absent leaves
  // last.ok unset. A value that is not text equals neither word and is refused as well.
  if (const auto result = doc.find("result"); result != doc.end() && !result->is_null()) {
    if (*result != "ok" && *result != "error")
      return Malformed("result is not \"ok\" or \"error\"");
    last.ok = *result == "ok";
  }
  if (const auto error = doc.find("error"); error != doc.end() && !error->is_null()) {
    if (!error->is_string()) return Malformed("error is not text");
    last.error = error->get<std::string>();
  }
  for (auto [key, out] :
       {std::pair{"found", &last.counts.found}, std::pair{"imported", &last.counts.imported},
        std::pair{"failed", &last.counts.failed},
        std::pair{"imported_from_folder", &last.counts.imported_from_folder}}) {
    if (!ReadCount(doc, key, out)) return Malformed(fmt::format("{} is not a count", key));
  }
  if (const auto failures = doc.find("failures"); failures != doc.end()) {
    if (!failures->is_array()) return Malformed("failures is not a list");
    for (const json& item : *failures) {
      const size_t n = last.failures.size() + 1;
      const auto id = item.is_object() ? item.find("activity_id") : item.end();
      const auto error = item.is_object() ? item.find("error") : item.end();
      if (!item.is_object() || id == item.end() || !id->is_number_integer() ||
          error == item.end() || !error->is_string()) {
        return Malformed(fmt::format("failures entry {} is not an activity_id and an error", n));
      }
      // Entries beyond kMaxKeptFailures are still checked but not kept, so a long list loads with
      // its first entries, while a malformed entry after them still fails the load.
      if (last.failures.size() < kMaxKeptFailures) {
        last.failures.push_back({id->get<int64_t>(), error->get<std::string>()});
      }
    }
  }
  if (const auto exports = doc.find("export_failures"); exports != doc.end()) {
    if (!exports->is_array()) return Malformed("export_failures is not a list");
    // Counted separately because the entries are stored by activity id: two entries with the same
    // id take one place, and the size would then give the wrong position.
    size_t n = 0;
    for (const json& item : *exports) {
      ++n;
      std::optional<TimePoint> when;
      int64_t runs = 0;
      const auto id = item.is_object() ? item.find("activity_id") : item.end();
      // ReadMillis accepts an absent or null last_ms, so the final test of when makes that member
      // required here. An absent runs counts as 0.
      if (!item.is_object() || id == item.end() || !id->is_number_integer() ||
          !ReadCount(item, "runs", &runs) || !ReadMillis(item, "last_ms", &when) || !when) {
        return Malformed(fmt::format("export_failures entry {} is malformed", n));
      }
      // When an id occurs twice, the later entry replaces the earlier one.
      state.export_failures[id->get<int64_t>()] = ExportFailures{runs, *when};
    }
  }
  return std::optional<LastRunState>(std::move(state));
}

Status SaveLastRunState(const std::string& path, const LastRunState& state, FileSystem& fs) {
  const SyncStatus::LastRun& last = state.last;
  json failures = json::array();
  for (const ActivityFailure& f : last.failures) {
    failures.push_back({{"activity_id", f.activity_id}, {"error", f.error}});
  }
  json exports = json::array();
  for (const auto& [id, e] : state.export_failures) {
    exports.push_back({{"activity_id", id}, {"runs", e.runs}, {"last_ms", Millis(e.last)}});
  }
  json doc = json::object();
  doc["started_ms"] = Millis(last.started);
  doc["finished_ms"] = Millis(last.finished);
  doc["success_ms"] = Millis(last.success);
  // Written as null when the run has no result, which the loader reads back as unset rather than
  // as "error".
  doc["result"] = last.ok ? json(*last.ok ? "ok" : "error") : json(nullptr);
  doc["error"] = last.error ? json(*last.error) : json(nullptr);
  doc["found"] = last.counts.found;
  doc["imported"] = last.counts.imported;
  doc["failed"] = last.counts.failed;
  // Only runs that imported from the import folder write it; without it the count is 0.
  if (last.counts.imported_from_folder > 0) {
    doc["imported_from_folder"] = last.counts.imported_from_folder;
  }
  doc["failures"] = std::move(failures);
  doc["export_failures"] = std::move(exports);
  // Error texts may quote a remote answer that is not UTF-8: written with U+FFFD.
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return WriteFileWhole(path, text, kLastRunFileMode, fs);
}

}  // namespace trevolo
