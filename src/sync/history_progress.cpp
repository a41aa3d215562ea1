/*
 * Turns a HistoryState into one line of JSON and back. Saving goes through RetryJson and MarkJson
 * to Dump, which gives the text that WriteFileWhole puts in place. Loading reads the text, parses
 * it without exceptions and checks the type of each member it uses before converting it, so the
 * first bad member ends the load with an error and no partial state gets out. RetryEntryOf and
 * FitsRetryList work on single entries before they are saved; SaveHistoryState itself checks
 * neither the number of entries nor their size.
 */
#include "sync/history_progress.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/file_writer.h"
#include "util/json_nesting.h"
#include "util/state_file.h"

namespace trevolo {
namespace {

using nlohmann::json;

constexpr mode_t kProgressFileMode = 0644;

Error Malformed(std::string_view why) { return Error(std::string(why), ErrorKind::kDecode); }

// Texts that are not UTF-8 (a listing may hold such) are written with U+FFFD.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes typeKey only when it is text, because LoadHistoryState refuses the whole file over a
// typeKey of another type. An activity without a usable type still gets an entry, with its id and
// start time alone.
json RetryJson(const GarminActivity& a) {
  json item = {{"activityId", a.ActivityID}, {"startTimeLocal", a.StartTimeLocal}};
  if (a.ActivityType && a.ActivityType->is_object()) {
    const auto type = a.ActivityType->find("typeKey");
    if (type != a.ActivityType->end() && type->is_string()) item["typeKey"] = *type;
  }
  return item;
}

json MarkJson(const ListingMark& mark) {
  return {{"activityId", mark.activity_id}, {"startTimeLocal", mark.start_time_local}};
}

Result<std::optional<ListingMark>> ReadMark(const json& doc, const char* name) {
  const auto it = doc.find(name);
  // An absent mark and a null one both read as no mark, which is a success and not an error.
  if (it == doc.end() || it->is_null()) return std::optional<ListingMark>();
  // For a value that is not an object, id is only a placeholder; the next condition tests
  // is_object first, so id is not dereferenced then.
  const auto id = it->is_object() ? it->find("activityId") : it->end();
  if (!it->is_object() || id == it->end() || !id->is_number_integer()) {
    return Malformed(fmt::format("{} has no whole-number activityId", name));
  }
  // The id is required, the start time is not: a mark without startTimeLocal is accepted with an
  // empty text.
  ListingMark mark{.activity_id = id->get<int64_t>(), .start_time_local = ""};
  if (const auto start = it->find("startTimeLocal"); start != it->end()) {
    if (!start->is_string()) {
      return Malformed(fmt::format("{} has a startTimeLocal that is not text", name));
    }
    mark.start_time_local = start->get<std::string>();
  }
  return std::optional<ListingMark>(std::move(mark));
}

}  // namespace

// Copies exactly the parts that RetryJson writes, so the entry and the full activity give the same
// JSON. A type without a text typeKey leaves ActivityType unset.
GarminActivity RetryEntryOf(const GarminActivity& activity) {
  GarminActivity entry;
  entry.ActivityID = activity.ActivityID;
  entry.StartTimeLocal = activity.StartTimeLocal;
  if (activity.ActivityType && activity.ActivityType->is_object()) {
    const auto type = activity.ActivityType->find("typeKey");
    if (type != activity.ActivityType->end() && type->is_string()) {
      entry.ActivityType = json{{"typeKey", *type}};
    }
  }
  return entry;
}

// Measures the dumped text, so escapes and U+FFFD replacements count at their written length. The
// entry for activity 42 in the header's example takes 76 bytes. At the limits, 4000 entries of 256
// bytes and their commas come to about 1,028,000 bytes, which leaves some 20,000 below 1 MiB for
// the other members.
bool FitsRetryList(const GarminActivity& entry) {
  return Dump(RetryJson(entry)).size() <= kMaxHistoryRetryBytes;
}

Result<std::optional<HistoryState>> LoadHistoryState(const std::string& path) {
  Result<std::string> text = ReadStateFile(path);
  if (!text.ok()) {
    // Only a missing file means that there is no state yet; other read errors are passed on, so
    // that the caller can tell the two apart.
    if (text.error().kind() == ErrorKind::kNotFound) return std::optional<HistoryState>();
    return text.error();
  }
  if (Status nesting = CheckJsonNesting(*text); !nesting.ok()) return nesting.error();
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Malformed("not valid JSON");
  if (!doc.is_object()) return Malformed("not a JSON object");

  HistoryState state;
  const auto next = doc.find("next_start");
  // next_start and complete are the two required members: "{}" is refused here, while a file with
  // just these two loads.
  if (next == doc.end() || !next->is_number_integer() || next->get<int64_t>() < 0) {
    return Malformed("next_start is not a whole number of 0 or more");
  }
  state.progress.next_start = next->get<int64_t>();
  const auto complete = doc.find("complete");
  if (complete == doc.end() || !complete->is_boolean()) {
    return Malformed("complete is not true or false");
  }
  state.progress.complete = complete->get<bool>();
  // An unfinished walk has its next older page at offset 100 or later: 99 with complete false is
  // refused, 100 is accepted, and a complete history may hold 0.
  if (!state.progress.complete && state.progress.next_start < kHistoryPageSize) {
    return Malformed("next_start is below 100 in an unfinished history");
  }

  if (const auto retry = doc.find("retry"); retry != doc.end()) {
    if (!retry->is_array()) return Malformed("retry is not a list");
    for (const json& item : *retry) {
      // Entries are numbered from 1 in the messages. Each earlier entry was either kept or ended
      // the load, so the size of the list plus one is the position.
      const size_t n = state.retry.size() + 1;
      if (!item.is_object()) return Malformed(fmt::format("retry entry {} is not an object", n));
      const auto id = item.find("activityId");
      if (id == item.end() || !id->is_number_integer()) {
        return Malformed(fmt::format("retry entry {} has no whole-number activityId", n));
      }
      GarminActivity a;
      a.ActivityID = id->get<int64_t>();
      if (const auto start = item.find("startTimeLocal"); start != item.end()) {
        if (!start->is_string()) {
          return Malformed(fmt::format("retry entry {} has a startTimeLocal that is not text", n));
        }
        a.StartTimeLocal = start->get<std::string>();
      }
      if (const auto type = item.find("typeKey"); type != item.end()) {
        if (!type->is_string()) {
          return Malformed(fmt::format("retry entry {} has a typeKey that is not text", n));
        }
        a.ActivityType = json{{"typeKey", type->get<std::string>()}};
      }
      state.retry.push_back(std::move(a));
    }
  }
  Result<std::optional<ListingMark>> newest = ReadMark(doc, "newest");
  if (!newest.ok()) return newest.error();
  state.newest = std::move(*newest);
  Result<std::optional<ListingMark>> walked = ReadMark(doc, "walked");
  if (!walked.ok()) return walked.error();
  state.walked = std::move(*walked);
  if (const auto again = doc.find("walk_again"); again != doc.end()) {
    // Unlike the marks, a null walk_again is refused; only an absent one keeps the default false.
    if (!again->is_boolean()) return Malformed("walk_again is not true or false");
    state.walk_again = again->get<bool>();
  }
  return std::optional<HistoryState>(std::move(state));
}

Status SaveHistoryState(const std::string& path, const HistoryState& state, FileSystem& fs) {
  json retry = json::array();
  for (const GarminActivity& a : state.retry) retry.push_back(RetryJson(a));
  json doc = {{"next_start", state.progress.next_start},
              {"complete", state.progress.complete},
              {"retry", std::move(retry)}};
  // Members left out here read back as their defaults, so a state without marks survives a save
  // and a load unchanged.
  if (state.newest) doc["newest"] = MarkJson(*state.newest);
  if (state.walked) doc["walked"] = MarkJson(*state.walked);
  if (state.walk_again) doc["walk_again"] = true;
  return WriteFileWhole(path, Dump(doc) + "\n", kProgressFileMode, fs);
}

}  // namespace trevolo
