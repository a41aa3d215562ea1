// StoredActivity: what the code that has just stored an activity (the sync, the import) tells
// those that keep something beside the row: its id, its type, its name and its FIT file.
// The views are valid only during the call they are passed to.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace trevolo {

struct StoredActivity {
  int64_t activity_id = 0;
  std::string_view activity_type;  // the row's activity_type
  std::string_view name;           // the listing's activityName, the file's name, or empty
  std::span<const uint8_t> fit;    // the whole FIT file
};

}  // namespace trevolo
