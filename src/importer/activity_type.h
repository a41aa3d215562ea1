// The activity type of a FIT file: the type key Garmin Connect gives the file's sport and sub
// sport, for the common ones, else the FIT profile's name of the sport.
//
// The table (FIT sport / sub_sport -> type key):
//   running / generic, street                 running
//   running / trail                           trail_running
//   running / treadmill, indoor_running       treadmill_running
//   running / track                           track_running
//   cycling / generic                         cycling
//   cycling / road                            road_biking
//   cycling / mountain                        mountain_biking
//   cycling / spin, indoor_cycling            indoor_cycling
//   cycling / gravel_cycling                  gravel_cycling
//   cycling / cyclocross                      cyclocross
//   cycling / virtual_activity                virtual_ride
//   swimming / lap_swimming                   lap_swimming
//   swimming / open_water                     open_water_swimming
//   walking / generic, casual, speed          walking, casual_walking, speed_walking
//   hiking / any                              hiking
//   training / strength_training              strength_training
//   training / cardio_training                indoor_cardio
//   training / yoga, pilates                  yoga, pilates
//   fitness_equipment / elliptical            elliptical
//   fitness_equipment / stair_climbing        stair_climbing
//   fitness_equipment / indoor_rowing         indoor_rowing
//   rowing / any                              rowing
//   multisport / any                          multi_sport
//   any other sport (and sub sport)           the sport's profile name ("swimming",
//                                             "tennis", "sport_99" for a number it lacks,
//                                             "unknown" when the file names no sport)
//
// Constant data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace trevolo {

// sport and sub_sport as the FIT session message stores them (0xFF: not given).
std::string ActivityTypeKey(uint8_t sport, uint8_t sub_sport);

}  // namespace trevolo
