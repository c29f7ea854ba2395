#pragma once
// Lumped energy balance of a virtual ~1 kg semi-hot-air drum roaster: burner, drum metal, drum air
// and beans with their moisture, read through three lagging probes. Class defaults, not the
// calibration of any real machine. Units: °C, percent, seconds, kW, kJ/K, kg/s.

#include "core/signals.h"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace kt {

inline constexpr double CP_AIR_KJ_PER_KG_K = 1.005;
inline constexpr double WALL_LOSS_W_PER_K = 8.0;
inline constexpr double DRUM_HEAT_CAPACITY_KJ_PER_K = 18.0;
inline constexpr double BURNER_MAX_KW = 6.0;
inline constexpr double DRUM_AIR_CONDUCTANCE_KW_PER_K = 0.03;
inline constexpr double AIR_BEAN_CONDUCTANCE_KW_PER_K = 0.003;
inline constexpr double DRUM_BEAN_CONDUCTANCE_KW_PER_K = 0.004;
inline constexpr double BEAN_INITIAL_MOISTURE = 0.11;
inline constexpr double WATER_LATENT_KJ_PER_KG = 2257.0;
inline constexpr double MOISTURE_RELEASE_TIME_S = 220.0;
inline constexpr double MOISTURE_EVAPORATION_END_C = 200.0;
inline constexpr double CHARGE_CONTACT_FACTOR = 0.035;
inline constexpr double BEAN_COLD_CONTACT_FRACTION = 0.05;
inline constexpr double BEAN_CONTACT_RAMP_S = 55.0;
inline constexpr double BEAN_CONTACT_LOAD_EXPONENT = 0.3;
inline constexpr double BEAN_HOT_CONTACT_MULTIPLIER = 1.0;
inline constexpr double BEAN_LOAD_CONDUCTANCE_EXPONENT = 0.85;
inline constexpr double BT_AIR_FRACTION_NOMINAL = 0.06;
inline constexpr double BT_AIR_LOAD_EXPONENT = 0.35;
inline constexpr double BT_AIR_FRACTION_AT_CHARGE = 0.4;
// The empty drum's BT probe sits in the metal's radiation with little air around it: before charge and
// once a drop's swing has passed it reads mostly the metal and follows it quickly, so a BT at the charge
// temperature means a heat-soaked drum, from a cold start as after a batch. A drum heated from cold reaches
// the band with its air well above its metal; read at a larger share of air, the band came while the metal
// was still short of a batch's heat, and the first batch of the day ran late at every level.
inline constexpr double PRECHARGE_BT_DRUM_FRACTION = 0.9;
inline constexpr double EMPTY_DRUM_PROBE_TIME_CONSTANT_S = 6.0;
inline constexpr double BT_PROBE_BED_SETTLE_S = 30.0;
// First crack takes heat as the beans pass through it (the cells burst over a span of bean temperatures,
// most at its middle), and the beans give heat back from late in the crack on. The crack holds back a
// short development such as a light roast's; a roast carried further runs on the released heat.
inline constexpr double BEAN_CRACK_C = 195.0;
inline constexpr double BEAN_CRACK_SPAN_C = 12.0;
inline constexpr double BEAN_CRACK_KJ_PER_KG = 11.0;
inline constexpr double BEAN_EXOTHERM_START_C = 199.0;
inline constexpr double BEAN_EXOTHERM_KW_PER_KG = 0.13;
inline constexpr double ET_PROBE_TIME_CONSTANT_S = 20.0;
inline constexpr double DRUM_PROBE_TIME_CONSTANT_S = 5.0;
// The drum air's own lag behind burner, metal and beans: it does not jump with the burner (nor run ahead of
// the metal as far while a cold drum is heated at full burner).
inline constexpr double DRUM_AIR_TIME_CONSTANT_S = 40.0;

// Share of burner power that heats the drum metal directly; the rest heats the drum air.
double direct_fraction(std::string_view method);
// Air flow through the drum for a fan setting in percent, kg/s.
double air_flow_kg_s(double fan_pct);
// Heat the crack takes per kg of beans and °C at this bean temperature, kJ/(kg·K): a triangle over the
// crack's span whose area is the crack's heat.
double crack_heat_per_c(double bean_c);

class ThermalModel {
public:
    // Throws std::invalid_argument for a maximum load that is not positive. No seed: unseeded.
    explicit ThermalModel(double max_load_g = 1000.0, std::optional<std::uint64_t> seed = 1, double ambient_c = 26.0,
                          std::string method = "semi_hot_air", double burner_max_kw = BURNER_MAX_KW);

    void set_load(double grams);
    void charge();
    void drop();
    void reset_for_next_batch();
    // Advances in sub-steps of at most 0.25 s.
    void step(double dt);
    // BT, ET and DRUM_TEMP with normal noise of this deviation (drawn in that order, none at 0),
    // then the settings HEAT, AIR and DRUM_SPEED.
    std::map<Signal, double> readings(double noise = 0.0);

    double heat = 0.0, air = 45.0, drum = 55.0;   // settings as last written, percent
    double env, exhaust_probe, bean, probe, drum_core, drum_temp;
    bool charged = false, dropped = false;
    double charge_age = 0.0, drop_age = 0.0;
    double load = 0.5, load_frac = 0.5;           // kg, fraction of the maximum load
    double moisture = 0.0, initial_moisture = 0.0; // kg water

    double ambient() const { return _ambient; }
    double max_load_g() const { return _maxLoadG; }

private:
    void substep(double dt);

    double _maxLoadG;
    double _ambient;
    std::string _method;
    double _burnerMaxKw;
    std::mt19937_64 _rng;
};

} // namespace kt
