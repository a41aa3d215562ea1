// Demo activities: realistic FIT activity files of running, cycling and pool swimming, with
// the listing entries the remote service shows for them.
//
// Each activity is a 1 Hz recording of 30 to 90 minutes (position, distance, speed, heart
// rate, cadence, power, altitude and temperature; a pool swim has no position, altitude or
// power), split into laps, closed by one session whose figures are computed from the records
// and an activity message. Everything follows from the plan alone: the same plan (in the same
// local time zone) gives the same bytes, so a test can rebuild what a running stand-in serves.
//
// Stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevolo::standin {

enum class Sport { kRunning, kCycling, kLapSwimming };

// The listing's activityType.typeKey of a sport: "running", "cycling", "lap_swimming".
const char* TypeKey(Sport sport);

// One 1 Hz record as written to the file (FIT units).
struct DemoSample {
  uint32_t timestamp = 0;                // FIT seconds (since 1989-12-31 00:00:00 UTC)
  std::optional<int32_t> position_lat;   // semicircles
  std::optional<int32_t> position_long;  // semicircles
  std::optional<uint16_t> altitude;      // (metres + 500) * 5
  uint8_t heart_rate = 0;                // bpm
  uint8_t cadence = 0;                   // rpm, strides or strokes per minute
  uint32_t distance = 0;                 // cm from the start
  uint16_t speed = 0;                    // mm/s
  std::optional<uint16_t> power;         // W
  std::optional<int8_t> temperature;     // °C
};

// The figures of the session message (FIT units); absent ones are left out of the message.
struct DemoSummary {
  uint32_t start_time = 0;          // FIT seconds
  uint32_t timestamp = 0;           // FIT seconds: the end
  uint32_t total_elapsed_time = 0;  // ms
  uint32_t total_timer_time = 0;    // ms
  uint32_t total_distance = 0;      // cm
  uint16_t total_calories = 0;      // kcal
  uint16_t avg_speed = 0;           // mm/s
  uint16_t max_speed = 0;           // mm/s
  uint8_t avg_heart_rate = 0;
  uint8_t max_heart_rate = 0;
  uint8_t avg_cadence = 0;
  uint8_t max_cadence = 0;
  std::optional<uint16_t> avg_power;      // W
  std::optional<uint16_t> max_power;      // W
  std::optional<uint16_t> total_ascent;   // m
  std::optional<uint16_t> total_descent;  // m
  std::optional<int32_t> start_position_lat;
  std::optional<int32_t> start_position_long;
  uint16_t num_laps = 0;
};

struct DemoActivity {
  int64_t id = 0;
  std::string name;  // "Morning Run"
  Sport sport = Sport::kRunning;
  std::string start_time_local;  // "YYYY-MM-DD HH:MM:SS", local wall clock
  std::string start_time_gmt;    // the same instant in UTC
  DemoSummary summary;
  std::vector<DemoSample> samples;
  std::string fit;  // the whole FIT file
};

struct DemoPlan {
  int count = 6;
  // The local day of the newest activity; one activity a day before it, going back.
  std::chrono::year_month_day newest_day{std::chrono::year{2026}, std::chrono::month{1},
                                         std::chrono::day{1}};
};

// The local day before today (the default newest day).
std::chrono::year_month_day Yesterday();

// The plan's activities, newest first: running, cycling and lap swimming in turn.
std::vector<DemoActivity> MakeDemoActivities(const DemoPlan& plan);

// The listing body {"activityList": [...]} for activities[start, start + limit), in order.
std::string ListingBody(const std::vector<DemoActivity>& activities, int64_t start, int64_t limit);

}  // namespace trevolo::standin
