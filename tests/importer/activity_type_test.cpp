/*
 * Checks how ActivityTypeKey turns a sport and sub sport number into a text key. Known pairs have
 * their own key, an unlisted sub sport falls back to its sport, and an unlisted sport yields its
 * number, as in sport_200. The pair 0xFF, 0xFF gives "unknown".
 */
#include "importer/activity_type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace trevolo {
namespace {

TEST(ActivityTypeKeyTest, GarminTypeKeysForCommonSportsElseTheSportName) {
  struct Case {
    uint8_t sport;
    uint8_t sub_sport;
    const char* key;
  };
  for (const Case& c : {
           Case{1, 0, "running"},
           Case{1, 3, "trail_running"},
           Case{1, 1, "treadmill_running"},
           Case{1, 99, "running"},  // a sub sport the table lacks: the sport's key
           Case{2, 0, "cycling"},
           Case{2, 6, "indoor_cycling"},
           Case{2, 7, "road_biking"},
           Case{5, 17, "lap_swimming"},
           Case{5, 18, "open_water_swimming"},
           Case{5, 0, "swimming"},
           Case{11, 0, "walking"},
           Case{17, 0, "hiking"},
           Case{17, 3, "hiking"},
           Case{10, 20, "strength_training"},
           Case{8, 0, "tennis"},
           Case{48, 0, "floor_climbing"},
           Case{62, 0, "hiit"},
           Case{200, 0, "sport_200"},
           Case{0xFF, 0xFF, "unknown"},
       }) {
    // The braces to int make a failure print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(ActivityTypeKey(c.sport, c.sub_sport), c.key)
        << "sport " << int{c.sport} << " sub sport " << int{c.sub_sport};
  }
}

}  // namespace
}  // namespace trevolo
