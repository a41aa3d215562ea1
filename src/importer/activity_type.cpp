/*
 * Turns a FIT sport and sub sport into a type key by trying less and less specific sources.
 * ActivityTypeKey() looks for a table row with the exact pair, then for a row that covers the
 * whole sport, then takes the sport's name from an array indexed by sport number, and last falls
 * back to a few fixed keys or a numbered one. Any two byte values thus give some key, and no state
 * is kept between calls.
 */
#include "importer/activity_type.h"

#include <array>
#include <string_view>

namespace trevolo {
namespace {

constexpr uint8_t kAnySubSport = 0xFE;  // in the table: every sub sport of the sport

struct TypeKey {
  uint8_t sport;
  uint8_t sub_sport;
  const char* key;
};

// FIT sport values: 1 running, 2 cycling, 4 fitness_equipment, 5 swimming, 10 training,
// 11 walking, 15 rowing, 17 hiking, 18 multisport. Sub sports as the profile numbers them.
constexpr std::array<TypeKey, 29> kTypeKeys = {{
    {1, 0, "running"},
    {1, 2, "running"},
    {1, 3, "trail_running"},
    {1, 1, "treadmill_running"},
    {1, 45, "treadmill_running"},
    {1, 4, "track_running"},
    {2, 0, "cycling"},
    {2, 7, "road_biking"},
    {2, 8, "mountain_biking"},
    {2, 5, "indoor_cycling"},
    {2, 6, "indoor_cycling"},
    {2, 46, "gravel_cycling"},
    {2, 11, "cyclocross"},
    {2, 58, "virtual_ride"},
    {5, 17, "lap_swimming"},
    {5, 18, "open_water_swimming"},
    {11, 0, "walking"},
    {11, 30, "casual_walking"},
    {11, 31, "speed_walking"},
    {17, kAnySubSport, "hiking"},
    {10, 20, "strength_training"},
    {10, 26, "indoor_cardio"},
    {10, 43, "yoga"},
    {10, 44, "pilates"},
    {4, 15, "elliptical"},
    {4, 16, "stair_climbing"},
    {4, 14, "indoor_rowing"},
    {15, kAnySubSport, "rowing"},
    {18, kAnySubSport, "multi_sport"},
}};

// The FIT profile's names of its sport values 0 to 48.
constexpr std::array<std::string_view, 49> kSportNames = {
    "generic",
    "running",
    "cycling",
    "transition",
    "fitness_equipment",
    "swimming",
    "basketball",
    "soccer",
    "tennis",
    "american_football",
    "training",
    "walking",
    "cross_country_skiing",
    "alpine_skiing",
    "snowboarding",
    "rowing",
    "mountaineering",
    "hiking",
    "multisport",
    "paddling",
    "flying",
    "e_biking",
    "motorcycling",
    "boating",
    "driving",
    "golf",
    "hang_gliding",
    "horseback_riding",
    "hunting",
    "fishing",
    "inline_skating",
    "rock_climbing",
    "sailing",
    "ice_skating",
    "sky_diving",
    "snowshoeing",
    "snowmobiling",
    "stand_up_paddleboarding",
    "surfing",
    "wakeboarding",
    "water_skiing",
    "kayaking",
    "rafting",
    "windsurfing",
    "kitesurfing",
    "tactical",
    "jumpmaster",
    "boxing",
    "floor_climbing",
};

}  // namespace

std::string ActivityTypeKey(uint8_t sport, uint8_t sub_sport) {
  for (const TypeKey& t : kTypeKeys) {
    if (t.sport == sport && t.sub_sport == sub_sport) return t.key;
  }
  // A second pass, so that an exact row wins wherever it stands in the table. It matters for sport
  // 18, which gets "multi_sport" here but would get "multisport" from kSportNames.
  for (const TypeKey& t : kTypeKeys) {
    if (t.sport == sport && t.sub_sport == kAnySubSport) return t.key;
  }
  // Also reached by a listed sport with an unlisted sub sport: 2 with 0xFF gives "cycling". The
  // bound keeps the index inside the array, as sport can be up to 255.
  if (sport < kSportNames.size()) return std::string(kSportNames[sport]);
  switch (sport) {
    case 53:
      return "diving";
    case 62:
      return "hiit";
    case 64:
      return "racket";
    case 0xFF:
      return "unknown";
    default:
      // std::to_string takes the byte as an int, so 99 gives "sport_99" and not a character.
      return "sport_" + std::to_string(sport);
  }
}

}  // namespace trevolo
