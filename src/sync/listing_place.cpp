#include "sync/listing_place.h"

#include <optional>
#include <string>
#include <string_view>

#include "sync/start_time.h"

namespace trevolo {
namespace {

// The date and time of a start time, comparable as text; nullopt when it does not read.
std::optional<std::string_view> Comparable(const std::string& start_time_local) {
  if (!ParseStartTimeLocal(start_time_local)) return std::nullopt;
  return std::string_view(start_time_local).substr(0, 19);
}

}  // namespace

MarkPlace PlaceMark(const std::vector<GarminActivity>& page, const ListingMark& mark,
                    MarkPlace unknown) {
  for (const GarminActivity& a : page) {
    if (a.ActivityID == mark.activity_id) return MarkPlace::kOnPage;
  }
  const std::optional<std::string_view> marked = Comparable(mark.start_time_local);
  if (page.empty() || !marked) return unknown;
  const std::optional<std::string_view> newest = Comparable(page.front().StartTimeLocal);
  const std::optional<std::string_view> oldest = Comparable(page.back().StartTimeLocal);
  if (!newest || !oldest) return unknown;
  if (*oldest > *marked) return MarkPlace::kAbove;
  if (*newest < *marked) return MarkPlace::kBelow;
  return MarkPlace::kOnPage;  // the mark is gone; its place is among these
}

ListingMark MarkOf(const GarminActivity& activity) {
  return ListingMark{.activity_id = activity.ActivityID,
                     .start_time_local = activity.StartTimeLocal};
}

}  // namespace trevolo
