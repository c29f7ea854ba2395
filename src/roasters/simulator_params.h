#pragma once
// The simulated roaster's connection parameters with their ranges. Profile validation and the
// simulator driver read them through this one function, so an absurd value (an ambient of 5000 °C,
// a negative noise) is refused when the profile is validated, not when a batch has already run.

#include "core/json_text.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kt {

struct SimulatorParams {
    std::optional<std::uint64_t> seed = 1; // null: an unseeded generator
    double speed = 1.0;                    // model seconds per clock second
    double noise = 0.0;                    // °C, standard deviation
    double max_load_g = 1000.0;
    double ambient_c = 26.0;
    std::string method = "semi_hot_air";
    double burner_max_kw = 6.0;
};

// Missing or null members take their defaults. ProfileError
// "시뮬레이터 설정 {key} 값이 잘못됐습니다: {value}" for a wrong type or a value out of range.
SimulatorParams simulator_params(const Json& params);

} // namespace kt
