// Where a marked activity stands against one page of the listing (newest first), so that a
// walk through the pages can tell whether the listing has moved past the mark since it set it.
//
// The mark is found by its id; when it is not on the page (removed remotely, or elsewhere),
// the start times tell whether the page lies wholly above (newer than) or below (older than)
// it, or around its place. Start times that do not read as "YYYY-MM-DD HH:MM:SS" tell nothing:
// the caller then says which answer is the safe one for it.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "garmin/garmin_activity.h"
#include "sync/history_progress.h"

namespace trevolo {

enum class MarkPlace {
  kOnPage,  // the mark, or its place, is on the page
  kAbove,   // every activity of the page is newer than the mark
  kBelow,   // every activity of the page is older than the mark
};

// unknown is the answer when the start times tell nothing.
MarkPlace PlaceMark(const std::vector<GarminActivity>& page, const ListingMark& mark,
                    MarkPlace unknown);

ListingMark MarkOf(const GarminActivity& activity);

}  // namespace trevolo
