#include "sync/history_progress.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sync/file_writer.h"
#include "util/small_file.h"

namespace trevolo {
namespace {

using nlohmann::json;

constexpr mode_t kProgressFileMode = 0644;

Error Malformed(std::string_view why) { return Error(std::string(why), ErrorKind::kDecode); }

}  // namespace

Result<std::optional<HistoryState>> LoadHistoryState(const std::string& path) {
  Result<std::string> text = ReadSmallFile(path);
  if (!text.ok()) {
    if (text.error().kind() == ErrorKind::kNotFound) return std::optional<HistoryState>();
    return text.error();
  }
  const json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Malformed("not valid JSON");
  if (!doc.is_object()) return Malformed("not a JSON object");

  HistoryState state;
  const auto next = doc.find("next_start");
  if (next == doc.end() || !next->is_number_integer() || next->get<int64_t>() < 0) {
    return Malformed("next_start is not a whole number of 0 or more");
  }
  state.progress.next_start = next->get<int64_t>();
  const auto complete = doc.find("complete");
  if (complete == doc.end() || !complete->is_boolean()) {
    return Malformed("complete is not true or false");
  }
  state.progress.complete = complete->get<bool>();
  if (!state.progress.complete && state.progress.next_start < kHistoryPageSize) {
    return Malformed("next_start is below 100 in an unfinished history");
  }

  if (const auto retry = doc.find("retry"); retry != doc.end()) {
    if (!retry->is_array()) return Malformed("retry is not a list");
    for (const json& item : *retry) {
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
  return std::optional<HistoryState>(std::move(state));
}

Status SaveHistoryState(const std::string& path, const HistoryState& state, FileSystem& fs) {
  json retry = json::array();
  for (const GarminActivity& a : state.retry) {
    json item = {{"activityId", a.ActivityID}, {"startTimeLocal", a.StartTimeLocal}};
    if (a.ActivityType && a.ActivityType->is_object()) {
      const auto type = a.ActivityType->find("typeKey");
      if (type != a.ActivityType->end() && type->is_string()) item["typeKey"] = *type;
    }
    retry.push_back(std::move(item));
  }
  const json doc = {{"next_start", state.progress.next_start},
                    {"complete", state.progress.complete},
                    {"retry", std::move(retry)}};
  // Texts that are not UTF-8 (a listing may hold such) are written with U+FFFD.
  const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return WriteFileWhole(path, text, kProgressFileMode, fs);
}

}  // namespace trevolo
