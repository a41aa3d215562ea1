/*
 * Simulates runs, rides and pool swims second by second from a seeded generator, then encodes them
 * as FIT bytes and describes them in a JSON listing. The samples are made first, next the lap
 * boundaries, and then the messages, because lap and session figures are summed while the records
 * are written. Session figures are kept in the summary, which feeds both the session message and
 * the listing, so the two agree. Activities share no state. Their content depends on index, day
 * and local time zone, and on the order of the random draws, so an added or moved draw changes
 * what follows it.
 */
#include "tools/standin/demo_activities.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "testing/fit_writer.h"
#include "util/time_text.h"

namespace trevolo::standin {
namespace {

using namespace trevolo::testing::fit_base;
using trevolo::testing::FitFieldDef;
using trevolo::testing::FitValue;
using trevolo::testing::FitWriter;

// Seconds from the Unix epoch to the FIT epoch (1989-12-31 00:00:00 UTC).
constexpr int64_t kFitEpoch = 631065600;
// FIT stores angles as signed 32-bit semicircles, where 2^31 units make 180 degrees.
constexpr double kSemicirclesPerDegree = 2147483648.0 / 180.0;
// Length of one degree of latitude. A degree of longitude is shorter by the cosine of the
// latitude, which the route step applies itself.
constexpr double kMetresPerDegree = 111320.0;
constexpr double kPi = std::numbers::pi;

// FIT profile numbers.
constexpr uint8_t kFileActivity = 4;
constexpr uint16_t kManufacturerDevelopment = 255;
constexpr uint8_t kEventTimer = 0;
constexpr uint8_t kEventSession = 8;
constexpr uint8_t kEventLap = 9;
constexpr uint8_t kEventActivity = 26;
constexpr uint8_t kEventTypeStart = 0;
constexpr uint8_t kEventTypeStop = 1;
constexpr uint8_t kEventTypeStopAll = 4;

// A small deterministic generator (SplitMix64): the same seed gives the same activity.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi).
  double Uniform(double lo, double hi) {
    // The shift keeps the top 53 bits, as many as a double holds exactly, and the divisor is 2^53.
    // The fraction therefore stays below 1.
    return lo + (hi - lo) * static_cast<double>(Next() >> 11) / 9007199254740992.0;
  }
  int Int(int lo, int hi) {
    // Both ends are included, so Int(0, 59) can give 59. Needs hi >= lo, since the span is the
    // divisor of the remainder.
    return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // Roughly normal noise with the given spread (sum of uniforms).
  double Noise(double spread) {
    // Three uniforms on [-1, 1) add up to a standard deviation of 1, so the result has about 0.59
    // of the spread and stays within 1.77 times it. That bound keeps wild outliers out of the
    // samples. Each call uses three draws.
    return spread * (Uniform(-1, 1) + Uniform(-1, 1) + Uniform(-1, 1)) / 1.7;
  }

 private:
  uint64_t state_;
};

// How each sport moves.
struct SportModel {
  Sport sport;
  uint8_t fit_sport;
  uint8_t fit_sub_sport;
  int start_hour;                // earliest local start hour
  int start_window_minutes;      // starts fall within this many minutes after it
  int min_minutes, max_minutes;  // duration
  double min_speed, max_speed;   // m/s, the base pace of the day
  double lap_metres;             // auto-lap distance
  bool outdoor;                  // position, altitude and power recorded
  std::array<const char*, 4> names;
};

// The order matters: MakeActivity picks the row with index % 3 and the name with index / 3. Index
// 7 gives row 1, cycling, and name 2, "Coffee Ride". Reordering rows changes what existing plans
// produce.
constexpr SportModel kModels[] = {
    {Sport::kRunning,
     1,
     0,
     6,
     75,
     30,
     60,
     2.7,
     3.4,
     1000,
     true,
     {"Morning Run", "Tempo Run", "Easy Run", "Long Run"}},
    {Sport::kCycling,
     2,
     7,
     17,
     90,
     60,
     90,
     7.0,
     8.6,
     5000,
     true,
     {"Evening Ride", "Hill Ride", "Coffee Ride", "Gravel Loop"}},
    {Sport::kLapSwimming,
     5,
     17,
     12,
     45,
     30,
     45,
     0.8,
     1.0,
     100,
     false,
     {"Pool Swim", "Lunch Swim", "Technique Swim", "Pool Swim"}},
};

// The home of the demo athlete (Aarhus harbour front).
constexpr double kHomeLat = 56.1535;
constexpr double kHomeLon = 10.2145;

// Stops at 254 because FIT reserves 255 in an unsigned byte for "no value". The 16-bit version
// stops at 65534 for the same reason. Negative input becomes 0.
uint8_t ClampU8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 254L)); }
uint16_t ClampU16(double v) {
  return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65534L));
}
// Needs degrees below 180, because 180 itself would be 2^31, one more than int32_t holds. The home
// latitude 56.1535 gives about 669,937,350.
int32_t Semicircles(double degrees) {
  return static_cast<int32_t>(std::lround(degrees * kSemicirclesPerDegree));
}

// Sums over a run of samples, for laps and the session.
struct Totals {
  double hr_sum = 0, cadence_sum = 0, power_sum = 0;
  // Cadence has its own count because zeros are left out of its average, while heart rate and
  // power are averaged over the full sample count.
  int count = 0, cadence_count = 0;
  uint8_t max_hr = 0, max_cadence = 0;
  uint16_t max_speed = 0, max_power = 0;
  double ascent = 0, descent = 0;
  double calories = 0;

  // The previous sample is null just for the first one of the activity. At the start of a later
  // lap it is the last sample of the lap before, so the climb between the two is credited to the
  // new lap and none is lost.
  void Add(const DemoSample& s, const DemoSample* previous, double kcal) {
    ++count;
    hr_sum += s.heart_rate;
    max_hr = std::max(max_hr, s.heart_rate);
    // A coasting rider has cadence 0. Counting those seconds would pull the average below the
    // cadence actually pedalled.
    if (s.cadence > 0) {
      cadence_sum += s.cadence;
      ++cadence_count;
    }
    max_cadence = std::max(max_cadence, s.cadence);
    max_speed = std::max(max_speed, s.speed);
    if (s.power) {
      power_sum += *s.power;
      max_power = std::max(max_power, *s.power);
    }
    if (previous != nullptr && s.altitude && previous->altitude) {
      // Altitude is stored in fifths of a metre, so a step from 2700 to 2705 is 1 m of ascent. The
      // cast to double keeps the fraction, so small rises still add up.
      const double rise = (static_cast<double>(*s.altitude) - *previous->altitude) / 5.0;
      (rise > 0 ? ascent : descent) += std::abs(rise);
    }
    calories += kcal;
  }
  // The divisor is at least 1, so an empty run averages to 0 instead of dividing by zero. The same
  // holds for cadence when no sample had any.
  uint8_t AvgHr() const { return ClampU8(hr_sum / std::max(count, 1)); }
  uint8_t AvgCadence() const { return ClampU8(cadence_sum / std::max(cadence_count, 1)); }
  uint16_t AvgPower() const { return ClampU16(power_sum / std::max(count, 1)); }
};

uint16_t AverageSpeed(uint32_t distance_cm, uint32_t timer_ms) {
  // Centimetres times 10 are millimetres, and milliseconds over 1000 are seconds, hence the factor
  // 10000. 100,000 cm in 333,000 ms gives 3003 mm/s. The factor is a double, so the product can't
  // overflow 32 bits. Zero time can occur in a last lap of one sample.
  return timer_ms == 0 ? 0 : ClampU16(distance_cm * 10000.0 / timer_ms);
}

// The writer's values for a message whose fields are only partly present.
class Message {
 public:
  template <class T>
  Message& Add(uint8_t num, uint8_t size, uint8_t base, T value) {
    // The two lists grow together: entry i of the definition describes value i of the data. The
    // size has to fit the base type given with it.
    fields_.push_back({num, size, base});
    values_.emplace_back(value);
    return *this;
  }
  template <class T>
  Message& AddIf(uint8_t num, uint8_t size, uint8_t base, const std::optional<T>& value) {
    if (value) Add(num, size, base, *value);
    return *this;
  }
  // The definition is written once per local number, and later messages under that number reuse
  // it. They must therefore have the same fields in the same order. That holds for records and
  // laps because presence of the optional fields depends on the sport, which is fixed within an
  // activity.
  void Write(FitWriter& w, uint8_t local, bool& defined) const {
    if (!defined) {
      w.Define(local, global_, fields_);
      defined = true;
    }
    w.Data(local, values_);
  }
  explicit Message(uint16_t global) : global_(global) {}

 private:
  uint16_t global_;
  std::vector<FitFieldDef> fields_;
  std::vector<FitValue> values_;
};

// Values are already in FIT units, so they go out unscaled. A pool swim has no position, altitude
// or power, and AddIf then leaves those fields out of the definition as well.
Message RecordMessage(const DemoSample& s) {
  Message m(20);
  m.Add(253, 4, kUint32, s.timestamp)
      .AddIf(0, 4, kSint32, s.position_lat)
      .AddIf(1, 4, kSint32, s.position_long)
      .AddIf(2, 2, kUint16, s.altitude)
      .Add(3, 1, kUint8, s.heart_rate)
      .Add(4, 1, kUint8, s.cadence)
      .Add(5, 4, kUint32, s.distance)
      .Add(6, 2, kUint16, s.speed)
      .AddIf(7, 2, kUint16, s.power)
      .AddIf(13, 1, kSint8, s.temperature);
  return m;
}

DemoActivity MakeActivity(int index, std::chrono::sys_days day) {
  const SportModel& model = kModels[index % 3];
  const int64_t day_number = day.time_since_epoch().count();
  // Mixing both day and index into the seed gives neighbouring activities different random
  // streams, and a repeated call the same one.
  Random rng(0x7E57A11D5EEDULL + static_cast<uint64_t>(day_number) * 7919 +
             static_cast<uint64_t>(index));

  // When: a local wall-clock start on that day.
  const std::chrono::year_month_day ymd{day};
  struct tm local {};
  local.tm_year = static_cast<int>(ymd.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // Counted in minutes so that the window can cross an hour: 17:00 plus 90 minutes is 1110, which
  // splits into 18:30.
  const int start_minute = model.start_hour * 60 + rng.Int(0, model.start_window_minutes);
  local.tm_hour = start_minute / 60;
  local.tm_min = start_minute % 60;
  local.tm_sec = rng.Int(0, 59);
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  const time_t unix_start = mktime(&local);  // normalises `local` too, and sets its offset

  DemoActivity a;
  a.sport = model.sport;
  // Start minutes lie between 360 and 1110, less than 1000 apart, so ids of different days can't
  // collide and they grow with the date. Day 20454 (2026-01-01) with a start at minute 400 gives
  // 18000454400.
  a.id = 18'000'000'000 + (day_number - 20'000) * 1000 + start_minute;
  a.name = model.names[static_cast<size_t>(index / 3) % model.names.size()];
  a.start_time_local =
      FormatTimestampText(Timestamp{unix_start, 0, static_cast<int32_t>(local.tm_gmtoff)});
  a.start_time_gmt = FormatTimestampText(Timestamp{unix_start, 0, 0});

  const uint32_t t0 = static_cast<uint32_t>(unix_start - kFitEpoch);
  // One record per second, the first at second 0 and the last at second n - 1. The timer runs up
  // to 999 ms past the last record: 1800 records and 250 extra milliseconds make 1,799,250 ms.
  const int n = rng.Int(model.min_minutes * 60, model.max_minutes * 60);  // records
  const uint32_t extra_ms = static_cast<uint32_t>(rng.Int(0, 999));
  const uint32_t timer_ms = static_cast<uint32_t>(n - 1) * 1000 + extra_ms;

  // The day's form and route.
  const double base_speed = rng.Uniform(model.min_speed, model.max_speed);
  const double phase = rng.Uniform(0, 2 * kPi);
  const double heading0 = rng.Uniform(0, 2 * kPi);
  // An estimate of the distance, made before the simulation. The heading turns once around over
  // this length, so the loop closes nearly but not exactly.
  const double route_metres = base_speed * n;
  const double alt_base = model.sport == Sport::kCycling ? 80 : 40;
  const double alt_a1 = model.sport == Sport::kCycling ? 55 : 12;
  const double alt_l1 = model.sport == Sport::kCycling ? 4000 : 900;
  const double alt_a2 = model.sport == Sport::kCycling ? 14 : 4;
  const double alt_l2 = model.sport == Sport::kCycling ? 900 : 210;
  // Two sine waves over distance, a long one for hills and a short one for bumps. The grade
  // function below is the derivative of this one, so a change to one needs the same change in the
  // other, or effort and altitude no longer match.
  auto altitude_at = [&](double d) {
    return alt_base + alt_a1 * std::sin(d / alt_l1 + phase) +
           alt_a2 * std::sin(d / alt_l2 + 2 * phase);
  };
  auto grade_at = [&](double d) {
    return alt_a1 / alt_l1 * std::cos(d / alt_l1 + phase) +
           alt_a2 / alt_l2 * std::cos(d / alt_l2 + 2 * phase);
  };

  double lat = kHomeLat + rng.Uniform(-0.01, 0.01);
  double lon = kHomeLon + rng.Uniform(-0.01, 0.01);
  double dist = 0;
  double hr = rng.Uniform(85, 100);
  const double temperature0 = model.sport == Sport::kLapSwimming ? 27 : rng.Uniform(4, 14);
  a.samples.reserve(static_cast<size_t>(n));
  // Energy burnt in each second. It has no field in a sample, so it is kept alongside under the
  // same index until the totals are summed.
  std::vector<double> kcal(static_cast<size_t>(n));
  for (int s = 0; s < n; ++s) {
    DemoSample sample;
    sample.timestamp = t0 + static_cast<uint32_t>(s);
    const double grade = model.outdoor ? grade_at(dist) : 0;
    // The pace rises from 80% to 100% over the first three minutes; at second 90 the factor is
    // 0.9.
    const double warm_up = std::min(1.0, 0.8 + 0.2 * s / 180.0);
    double v = base_speed * warm_up *
               (1 + 0.06 * std::sin(2 * kPi * s / 480 + phase) + 0.03 * std::sin(2 * kPi * s / 97));
    v *= 1 - (model.sport == Sport::kCycling ? 9 : 4) * grade;
    // The floor keeps the athlete moving, so the distance grows with every sample and the lap
    // search below can rely on that order.
    v = std::max(0.3, v + rng.Noise(base_speed * 0.015));

    double power = 0;
    double hr_target = 0;
    double cadence = 0;
    switch (model.sport) {
      case Sport::kRunning:
        // Climbing against gravity plus a flat cost per metre, for a mass of 72 kg. The grade
        // stays within about 3%, so downhill the sum remains positive.
        power = 72 * 9.81 * v * grade + 72 * 1.02 * v;
        hr_target = 100 + 52 * v / base_speed + 900 * grade;
        cadence = 84 + 6 * (v - base_speed) / base_speed + rng.Noise(1.2);
        kcal[static_cast<size_t>(s)] = 72 * 1.036 * v / 1000;
        break;
      case Sport::kCycling:
        // Rolling resistance, air drag and climbing for a mass of 80 kg. At 8 m/s on the flat this
        // is about 31 + 129 = 160 W.
        power = (0.005 * 80 * 9.81 + 0.5 * 1.2 * 0.42 * v * v) * v + 80 * 9.81 * grade * v;
        // Downhill the climbing term can make the sum negative. The floor has to come before heart
        // rate, cadence and energy, which are derived from this value.
        power = std::max(0.0, power + rng.Noise(12));
        hr_target = 98 + 0.24 * power;
        // Below 40 W the rider coasts. The noise isn't drawn in that case, so the later random
        // numbers depend on the terrain too.
        cadence = power < 40 ? 0 : 87 + 5 * std::sin(2 * kPi * s / 300) + rng.Noise(2);
        // Joules to kilocalories, divided by a muscular efficiency of 24%. 200 W gives about 0.2
        // kcal per second.
        kcal[static_cast<size_t>(s)] = power / 4184.0 / 0.24;
        break;
      case Sport::kLapSwimming:
        hr_target = 112 + 38 * v / base_speed;
        cadence = 30 + 3 * (v - base_speed) / base_speed + rng.Noise(0.8);
        // Uses the heart rate of the second before, since it is updated after the switch.
        kcal[static_cast<size_t>(s)] = 0.125 + (hr - 110) * 0.0012;
        break;
    }
    // The heart rate closes 3% of its gap to the target each second, so it lags behind effort.
    // From 90 towards 152 the first step is about 1.9 bpm. The target itself drifts up by nearly 8
    // bpm towards the end.
    hr += (hr_target + 8.0 * s / n - hr) * 0.03 + rng.Noise(0.4);

    sample.heart_rate = ClampU8(hr);
    sample.cadence = ClampU8(cadence);
    // The distance before this second's move, so the first record stands at 0.
    sample.distance = static_cast<uint32_t>(std::lround(dist * 100));
    sample.speed = ClampU16(v * 1000);
    sample.temperature = static_cast<int8_t>(std::lround(temperature0 + 2.0 * s / n));
    if (model.outdoor) {
      sample.position_lat = Semicircles(lat);
      sample.position_long = Semicircles(lon);
      sample.altitude = ClampU16((altitude_at(dist) + 500) * 5);
      sample.power = ClampU16(power);
    }
    a.samples.push_back(sample);

    // Move on: a loop that comes back near the start.
    const double heading = heading0 + 2 * kPi * dist / route_metres + 0.4 * std::sin(dist / 300);
    // One second at v metres per second is v metres. Longitude is divided by the cosine as well:
    // near 56 degrees north one degree is about 62 km wide instead of 111 km.
    lat += v * std::cos(heading) / kMetresPerDegree;
    lon += v * std::sin(heading) / (kMetresPerDegree * std::cos(lat * kPi / 180));
    // Advanced last, so that grade, altitude, position and distance of a sample belong to the same
    // point.
    dist += v;
  }

  // Laps: a new one each time the distance passes the auto-lap mark; the last ends with the
  // timer. Lap k holds the samples [lap_starts[k], lap_starts[k + 1]).
  std::vector<int> lap_starts = {0};
  for (int s = 1; s < n; ++s) {
    // The number of laps opened so far gives the next mark. With one lap open, a run's mark is
    // 100,000 cm, then 200,000 cm. Marks count from the start of the activity, so overshoot
    // doesn't build up from lap to lap.
    const double mark = model.lap_metres * 100 * static_cast<double>(lap_starts.size());
    if (a.samples[static_cast<size_t>(s)].distance >= mark) lap_starts.push_back(s);
  }
  // A closing entry, so that the last lap has an end like the others. It is not a lap, which is
  // why counts below subtract one.
  lap_starts.push_back(n);

  FitWriter w;
  // One flag per local message number, 0 to 6, each telling whether its definition is written. The
  // file_id message comes next because a FIT file has to begin with it.
  bool defined[7] = {};
  // file_id: type, manufacturer, product, serial number, time created.
  Message(0)
      .Add(0, 1, kEnum, kFileActivity)
      .Add(1, 2, kUint16, kManufacturerDevelopment)
      .Add(2, 2, kUint16, 1)
      .Add(3, 4, kUint32z, 3'141'592'653u)
      .Add(4, 4, kUint32, t0)
      .Write(w, 0, defined[0]);
  // device_info: timestamp, device index (creator), manufacturer, product, software version.
  Message(23)
      .Add(253, 4, kUint32, t0)
      .Add(0, 1, kUint8, 0)
      .Add(2, 2, kUint16, kManufacturerDevelopment)
      .Add(4, 2, kUint16, 1)
      .Add(5, 2, kUint16, 100)
      .Write(w, 1, defined[1]);
  auto event = [&](uint32_t t, uint8_t ev, uint8_t type) {
    Message(21)
        .Add(253, 4, kUint32, t)
        .Add(0, 1, kEnum, ev)
        .Add(1, 1, kEnum, type)
        .Write(w, 2, defined[2]);
  };
  event(t0, kEventTimer, kEventTypeStart);

  // Fed from the same samples as the laps rather than from their rounded figures, so lap calories
  // can add up to a slightly different number.
  Totals session;
  for (size_t k = 0; k + 1 < lap_starts.size(); ++k) {
    const int first = lap_starts[k];
    const int end = lap_starts[k + 1];
    Totals lap;
    for (int s = first; s < end; ++s) {
      const DemoSample& sample = a.samples[static_cast<size_t>(s)];
      const DemoSample* previous = s > 0 ? &a.samples[static_cast<size_t>(s) - 1] : nullptr;
      RecordMessage(sample).Write(w, 3, defined[3]);
      lap.Add(sample, previous, kcal[static_cast<size_t>(s)]);
      session.Add(sample, previous, kcal[static_cast<size_t>(s)]);
    }
    const bool last = end == n;
    const DemoSample& begin = a.samples[static_cast<size_t>(first)];
    // A lap ends where the next one begins, at that lap's first sample, so lap times and distances
    // add up to the session's without gaps. The last lap has no successor and takes the final
    // sample and the timer instead.
    const DemoSample& finish = a.samples[static_cast<size_t>(last ? n - 1 : end)];
    const uint32_t lap_start_ms = (begin.timestamp - t0) * 1000;
    const uint32_t lap_end_ms = last ? timer_ms : (finish.timestamp - t0) * 1000;
    const uint32_t lap_ms = lap_end_ms - lap_start_ms;
    const uint32_t lap_cm = finish.distance - begin.distance;
    // Lap and session messages number similar fields differently: average speed is field 13 here
    // and 14 in the session. Field numbers can't be copied from one to the other.
    Message m(19);
    // Rounded up to whole seconds, so the end isn't earlier than the time it closes: 1,799,250 ms
    // becomes 1800 s.
    m.Add(253, 4, kUint32, t0 + (lap_end_ms + 999) / 1000)
        .Add(0, 1, kEnum, kEventLap)
        .Add(1, 1, kEnum, kEventTypeStop)
        .Add(2, 4, kUint32, begin.timestamp)
        .AddIf(3, 4, kSint32, begin.position_lat)
        .AddIf(4, 4, kSint32, begin.position_long)
        .AddIf(5, 4, kSint32, finish.position_lat)
        .AddIf(6, 4, kSint32, finish.position_long)
        .Add(7, 4, kUint32, lap_ms)
        .Add(8, 4, kUint32, lap_ms)
        .Add(9, 4, kUint32, lap_cm)
        .Add(11, 2, kUint16, ClampU16(lap.calories))
        .Add(13, 2, kUint16, AverageSpeed(lap_cm, lap_ms))
        .Add(14, 2, kUint16, lap.max_speed)
        .Add(15, 1, kUint8, lap.AvgHr())
        .Add(16, 1, kUint8, lap.max_hr)
        .Add(17, 1, kUint8, lap.AvgCadence())
        .Add(18, 1, kUint8, lap.max_cadence);
    if (model.outdoor) {
      m.Add(19, 2, kUint16, lap.AvgPower())
          .Add(20, 2, kUint16, lap.max_power)
          .Add(21, 2, kUint16, ClampU16(lap.ascent))
          .Add(22, 2, kUint16, ClampU16(lap.descent));
    }
    m.Add(254, 2, kUint16, static_cast<uint16_t>(k)).Add(25, 1, kEnum, model.fit_sport);
    m.Write(w, 4, defined[4]);
  }

  const DemoSample& first_sample = a.samples.front();
  DemoSummary& sum = a.summary;
  sum.start_time = t0;
  // The same rounding as in the last lap, so that lap, the stop event, the session and the
  // activity message share one end time.
  sum.timestamp = t0 + (timer_ms + 999) / 1000;
  sum.total_elapsed_time = timer_ms;
  sum.total_timer_time = timer_ms;
  sum.total_distance = a.samples.back().distance;
  sum.total_calories = ClampU16(session.calories);
  sum.avg_speed = AverageSpeed(sum.total_distance, timer_ms);
  sum.max_speed = session.max_speed;
  sum.avg_heart_rate = session.AvgHr();
  sum.max_heart_rate = session.max_hr;
  sum.avg_cadence = session.AvgCadence();
  sum.max_cadence = session.max_cadence;
  // For a pool swim these stay empty, and both the session message and the listing then leave them
  // out.
  if (model.outdoor) {
    sum.avg_power = session.AvgPower();
    sum.max_power = session.max_power;
    sum.total_ascent = ClampU16(session.ascent);
    sum.total_descent = ClampU16(session.descent);
    sum.start_position_lat = first_sample.position_lat;
    sum.start_position_long = first_sample.position_long;
  }
  sum.num_laps = static_cast<uint16_t>(lap_starts.size() - 1);

  event(sum.timestamp, kEventTimer, kEventTypeStopAll);
  Message(18)
      .Add(253, 4, kUint32, sum.timestamp)
      .Add(0, 1, kEnum, kEventSession)
      .Add(1, 1, kEnum, kEventTypeStop)
      .Add(2, 4, kUint32, sum.start_time)
      .AddIf(3, 4, kSint32, sum.start_position_lat)
      .AddIf(4, 4, kSint32, sum.start_position_long)
      .Add(5, 1, kEnum, model.fit_sport)
      .Add(6, 1, kEnum, model.fit_sub_sport)
      .Add(7, 4, kUint32, sum.total_elapsed_time)
      .Add(8, 4, kUint32, sum.total_timer_time)
      .Add(9, 4, kUint32, sum.total_distance)
      .Add(11, 2, kUint16, sum.total_calories)
      .Add(14, 2, kUint16, sum.avg_speed)
      .Add(15, 2, kUint16, sum.max_speed)
      .Add(16, 1, kUint8, sum.avg_heart_rate)
      .Add(17, 1, kUint8, sum.max_heart_rate)
      .Add(18, 1, kUint8, sum.avg_cadence)
      .Add(19, 1, kUint8, sum.max_cadence)
      .AddIf(20, 2, kUint16, sum.avg_power)
      .AddIf(21, 2, kUint16, sum.max_power)
      .AddIf(22, 2, kUint16, sum.total_ascent)
      .AddIf(23, 2, kUint16, sum.total_descent)
      .Add(25, 2, kUint16, 0)
      .Add(26, 2, kUint16, sum.num_laps)
      .Add(254, 2, kUint16, 0)
      .Write(w, 5, defined[5]);
  // activity: timestamp, total timer time, one session, manual, activity stop, local time.
  Message(34)
      .Add(253, 4, kUint32, sum.timestamp)
      .Add(0, 4, kUint32, timer_ms)
      .Add(1, 2, kUint16, 1)
      .Add(2, 1, kEnum, 0)
      .Add(3, 1, kEnum, kEventActivity)
      .Add(4, 1, kEnum, kEventTypeStop)
      .Add(5, 4, kUint32, static_cast<uint32_t>(sum.timestamp + local.tm_gmtoff))
      .Write(w, 6, defined[6]);
  // Comes after the last message, as the result is taken as the complete file.
  a.fit = w.Finish();
  return a;
}

double Degrees(int32_t semicircles) { return semicircles / kSemicirclesPerDegree; }

// Rounded to the given number of decimals, as the service's listing shows figures.
double Round(double v, int decimals) {
  // Scales, rounds to a whole number and scales back: 8.76543 with two decimals becomes 877 and
  // then 8.77.
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

// Built from the summary, not the samples. The ordered JSON type keeps keys in the order they are
// set here, so the text stays the same from run to run.
nlohmann::ordered_json ListingEntry(const DemoActivity& a) {
  struct TypeInfo {
    int id, parent;
  };
  const TypeInfo type = a.sport == Sport::kRunning   ? TypeInfo{1, 17}
                        : a.sport == Sport::kCycling ? TypeInfo{2, 17}
                                                     : TypeInfo{27, 26};
  const DemoSummary& s = a.summary;
  nlohmann::ordered_json e;
  e["activityId"] = a.id;
  e["activityName"] = a.name;
  e["startTimeLocal"] = a.start_time_local;
  e["startTimeGMT"] = a.start_time_gmt;
  e["activityType"] = {{"typeId", type.id},           {"typeKey", TypeKey(a.sport)},
                       {"parentTypeId", type.parent}, {"isHidden", false},
                       {"restricted", false},         {"trimmable", true}};
  e["eventType"] = {{"typeId", 9}, {"typeKey", "uncategorized"}, {"sortOrder", 10}};
  e["distance"] = Round(s.total_distance / 100.0, 2);
  e["duration"] = s.total_timer_time / 1000.0;
  e["elapsedDuration"] = s.total_elapsed_time / 1000.0;
  // The integer division comes before the cast and drops the fraction: 1,799,250 ms gives 1799.0
  // here but 1799.25 as the duration.
  e["movingDuration"] = static_cast<double>(s.total_timer_time / 1000);
  if (s.total_ascent) e["elevationGain"] = static_cast<double>(*s.total_ascent);
  if (s.total_descent) e["elevationLoss"] = static_cast<double>(*s.total_descent);
  e["averageSpeed"] = s.avg_speed / 1000.0;
  e["maxSpeed"] = s.max_speed / 1000.0;
  if (s.start_position_lat && s.start_position_long) {
    e["startLatitude"] = Round(Degrees(*s.start_position_lat), 7);
    e["startLongitude"] = Round(Degrees(*s.start_position_long), 7);
  }
  e["calories"] = s.total_calories;
  e["averageHR"] = s.avg_heart_rate;
  e["maxHR"] = s.max_heart_rate;
  if (s.avg_power) e["avgPower"] = static_cast<double>(*s.avg_power);
  if (s.max_power) e["maxPower"] = static_cast<double>(*s.max_power);
  switch (a.sport) {
    case Sport::kRunning:
      // Running cadence is recorded as strides, and one stride is two steps, so 84 becomes 168.
      e["averageRunningCadenceInStepsPerMinute"] = 2.0 * s.avg_cadence;
      e["maxRunningCadenceInStepsPerMinute"] = 2.0 * s.max_cadence;
      // Steps per minute times minutes: 168 over 1,800,000 ms is 5040 steps.
      e["steps"] =
          static_cast<int64_t>(std::lround(2.0 * s.avg_cadence * s.total_timer_time / 60000.0));
      break;
    case Sport::kCycling:
      e["averageBikingCadenceInRevPerMinute"] = static_cast<double>(s.avg_cadence);
      e["maxBikingCadenceInRevPerMinute"] = static_cast<double>(s.max_cadence);
      break;
    case Sport::kLapSwimming:
      e["averageSwimCadenceInStrokesPerMinute"] = static_cast<double>(s.avg_cadence);
      e["poolLength"] = 25.0;
      e["unitOfPoolLength"] = {{"unitId", 1}, {"unitKey", "meter"}, {"factor", 100.0}};
      break;
  }
  e["lapCount"] = s.num_laps;
  // Widened to 64 bits first, because Unix time in milliseconds doesn't fit in 32.
  e["beginTimestamp"] = (static_cast<int64_t>(s.start_time) + kFitEpoch) * 1000;
  // For running and cycling the two ids coincide. Swimming is listed as type 27 but sport 5.
  e["sportTypeId"] = a.sport == Sport::kLapSwimming ? 5 : static_cast<int>(type.id);
  e["hasPolyline"] = s.start_position_lat.has_value();
  e["manufacturer"] = "DEVELOPMENT";
  return e;
}

}  // namespace

const char* TypeKey(Sport sport) {
  switch (sport) {
    case Sport::kRunning:
      return "running";
    case Sport::kCycling:
      return "cycling";
    case Sport::kLapSwimming:
      return "lap_swimming";
  }
  return "other";
}

std::chrono::year_month_day Yesterday() {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  const std::chrono::year_month_day today{std::chrono::year{t.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(t.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(t.tm_mday)}};
  // Subtracts a calendar day rather than 86,400 seconds, as a day with a clock change has 23 or 25
  // hours. Going through sys_days also handles month and year ends: 2026-01-01 gives 2025-12-31.
  return std::chrono::year_month_day{std::chrono::sys_days{today} - std::chrono::days{1}};
}

std::vector<DemoActivity> MakeDemoActivities(const DemoPlan& plan) {
  std::vector<DemoActivity> out;
  // The loop index sets both the day and the sport. Moving the newest day by one therefore gives a
  // calendar day a different activity. A count of 0 gives an empty list.
  const std::chrono::sys_days newest{plan.newest_day};
  for (int i = 0; i < plan.count; ++i)
    out.push_back(MakeActivity(i, newest - std::chrono::days{i}));
  return out;
}

std::string ListingBody(const std::vector<DemoActivity>& activities, int64_t start, int64_t limit) {
  // Made an array explicitly, so that an empty page is written as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const int64_t size = static_cast<int64_t>(activities.size());
  // A negative start counts as 0. Comparing the difference with the limit avoids start + limit,
  // which could overflow for a huge limit. With six activities, start 4 and limit 20 give the last
  // two.
  for (int64_t i = std::max<int64_t>(start, 0); i < size && i - std::max<int64_t>(start, 0) < limit;
       ++i) {
    list.push_back(ListingEntry(activities[static_cast<size_t>(i)]));
  }
  nlohmann::ordered_json body;
  body["activityList"] = std::move(list);
  return body.dump();
}

}  // namespace trevolo::standin
