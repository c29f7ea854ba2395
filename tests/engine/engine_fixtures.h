#pragma once
// Small fixtures shared by the engine tests: traits, roaster profiles and generated roasts.

#include "core/signals.h"
#include "roasters/device_traits.h"
#include "roasters/roaster_profile.h"

#include <QString>
#include <vector>

namespace kt::test {

// The class traits of a semi-hot-air roaster (the session's default).
DeviceTraits semi_hot_air_traits();

// Stands in for the built-in simulator preset until it ships in data/presets: simulator driver,
// semi-hot-air traits, 1,000 g, heat/air/drum written by the application, baseline 55/50/50 and 200 °C.
ProfileData simulator_profile_data();
RoasterProfile simulator_profile();

// One sample with BT and ET (ET = BT + 40).
Sample bt_sample(double t, double bt);

// A generated roast at 1 s: preheat at 200 °C until charge_s, fall to a turning point at 90 °C 60 s
// later, rise to 208 °C at total_s and a fast fall of 20 °C over 4 s at the end.
std::vector<Sample> generated_roast(int total_s, double charge_s = 30.0);

} // namespace kt::test
