/*
 * Integrates the heat flows of a drum roaster in short explicit steps and derives lagging probe
 * values from them. Settings and batch state are plain members that the next substep reads. Within
 * a substep the drum air moves first, then the drum metal, the beans and the probes. A batch runs
 * set_load, charge, step repeatedly and drop, with reset_for_next_batch before the next one; the
 * drum stays hot in between. Beans exchange heat only between charge and drop.
 */
#include "devices/simulator/thermal_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kt {

double direct_fraction(std::string_view method)
{
    if (method == "direct") return 0.5;
    if (method == "hot_air") return 0.1;
    if (method == "radiant") return 0.5;
    return 0.35;   // semi_hot_air and anything unknown
}

double air_flow_kg_s(double fan_pct)
{
    const double f = std::clamp(fan_pct, 0.0, 100.0);
    if (f <= 30.0) return 0.008;
    // The pieces meet at their borders: 0.008 at 30 %, 0.01 at 50 %, 0.0165 at 65 %, and the last
    // one ends at 0.04 at 100 %. A fan at 45 % gives 0.0095.
    if (f <= 50.0) return 0.008 + 0.002 * (f - 30.0) / 20.0;
    if (f <= 65.0) return 0.01 + 0.0065 * (f - 50.0) / 15.0;
    return 0.0165 + 0.0235 * std::pow((f - 65.0) / 35.0, 1.5);
}

double crack_heat_per_c(double bean_c)
{
    const double half = BEAN_CRACK_SPAN_C / 2.0;
    // With a 12 °C span the half width is 6, so the share is 1 at 195 °C, 0.5 at 198 °C and 0 from
    // 201 °C up or 189 °C down. The peak is 11 / 6, about 1.83.
    const double share = std::max(0.0, 1.0 - std::fabs(bean_c - BEAN_CRACK_C) / half);
    return BEAN_CRACK_KJ_PER_KG * share / half;
}

ThermalModel::ThermalModel(double max_load_g, std::optional<std::uint64_t> seed, double ambient_c, std::string method,
                           double burner_max_kw)
    : env(ambient_c), exhaust_probe(ambient_c), bean(ambient_c), probe(ambient_c), drum_core(ambient_c),
      drum_temp(ambient_c), _maxLoadG(max_load_g), _ambient(ambient_c), _method(std::move(method)),
      _burnerMaxKw(burner_max_kw), _rng(seed ? *seed : std::random_device{}())
{
    if (!(max_load_g > 0) || !std::isfinite(max_load_g)) throw std::invalid_argument("max_load_g must be positive");
}

void ThermalModel::set_load(double grams)
{
    load = std::max(0.0, grams / 1000.0);
    // Only the fraction has an upper bound; the load in kg keeps its full value. 500 g of a 1000 g
    // maximum gives 0.5 for both.
    load_frac = std::clamp(grams / _maxLoadG, 0.05, 1.2);
}

void ThermalModel::charge()
{
    charged = true;
    dropped = false;
    charge_age = 0.0;
    drop_age = 0.0;
    // The water is taken from the load at this moment, so set_load has to come before charge; a
    // later set_load leaves the moisture as it was. 0.5 kg holds 0.055 kg.
    moisture = initial_moisture = load * BEAN_INITIAL_MOISTURE;
    // The beans start slightly warmed by the metal: a drum at 200 °C and an ambient of 26 °C give
    // 26 + 0.035 * 174, about 32 °C. The gain stops at 12 °C.
    bean = _ambient + std::min(12.0, CHARGE_CONTACT_FACTOR * std::max(0.0, drum_core - _ambient));
}

void ThermalModel::drop()
{
    // An empty drum has nothing more to discharge: a second report must not start the swing again.
    if (!charged || dropped) return;
    dropped = true;
    drop_age = 0.0;
}

void ThermalModel::reset_for_next_batch()
{
    // Drum, air and probe temperatures are left alone, so the next batch starts with the heat of
    // the last one.
    charged = dropped = false;
    charge_age = drop_age = 0.0;
    bean = _ambient;
}

void ThermalModel::step(double dt)
{
    while (dt > 0) {
        // 0.6 s runs as 0.25, 0.25 and 0.1. The short step keeps the explicit updates small
        // against the time constants, the shortest of which is 4 s.
        const double h = std::min(dt, 0.25);
        substep(h);
        dt -= h;
    }
}

void ThermalModel::substep(double dt)
{
    const bool roasting = charged && !dropped;
    if (roasting) charge_age += dt;

    const double burner = _burnerMaxKw * std::clamp(heat, 0.0, 100.0) / 100.0;
    const double direct = burner * direct_fraction(_method);
    const double hot_air = burner - direct;
    const double flow = air_flow_kg_s(air) * CP_AIR_KJ_PER_KG_K;

    // Conductance grows more slowly than the load: 0.5 kg scales by 1, 1 kg by about 1.8, and 2.0
    // is the ceiling. The contact ramp lengthens too, from 55 s at 0.5 kg to about 68 s at 1 kg.
    const double load_scale = std::clamp(std::pow(std::max(load, 0.05) / 0.5, BEAN_LOAD_CONDUCTANCE_EXPONENT), 0.45, 2.0);
    const double ramp = BEAN_CONTACT_RAMP_S * std::pow(std::max(1.0, load / 0.5), BEAN_CONTACT_LOAD_EXPONENT);
    const double spread = roasting ? std::clamp(charge_age / ramp, 0.0, 1.0) : 0.0;
    const double contact = (BEAN_COLD_CONTACT_FRACTION + (1.0 - BEAN_COLD_CONTACT_FRACTION) * spread)
                           * (1.0 + (BEAN_HOT_CONTACT_MULTIPLIER - 1.0) * spread);
    const double k_air_bean = roasting ? AIR_BEAN_CONDUCTANCE_KW_PER_K * load_scale * contact : 0.0;
    const double k_drum_bean = roasting ? DRUM_BEAN_CONDUCTANCE_KW_PER_K * load_scale * contact : 0.0;

    // The temperature at which the air's gains and losses would balance: burner heat plus an
    // average of drum, beans and fresh air weighted by their conductances. With the burner off, no
    // beans, the fan at 45 % and metal at 200 °C it is about 158 °C. The air then closes part of
    // the gap.
    const double env_settled = (hot_air + DRUM_AIR_CONDUCTANCE_KW_PER_K * drum_core + k_air_bean * bean + flow * _ambient)
                               / (DRUM_AIR_CONDUCTANCE_KW_PER_K + k_air_bean + flow);
    env += (env_settled - env) * std::min(1.0, dt / DRUM_AIR_TIME_CONSTANT_S);

    // Both bean flows are fixed before the metal or the beans move, so the heat taken from the
    // drum below is the same amount the beans receive.
    const double air_to_beans = roasting ? k_air_bean * (env - bean) : 0.0;
    const double drum_to_beans = roasting ? k_drum_bean * (drum_core - bean) : 0.0;
    const double wall_loss = WALL_LOSS_W_PER_K / 1000.0 * (drum_core - _ambient);
    const double air_to_drum = DRUM_AIR_CONDUCTANCE_KW_PER_K * (env - drum_core);

    drum_core += (direct + air_to_drum - wall_loss - drum_to_beans) / DRUM_HEAT_CAPACITY_KJ_PER_K * dt;
    drum_temp += (drum_core - drum_temp) / DRUM_PROBE_TIME_CONSTANT_S * dt;

    if (roasting) {
        const double before = bean;
        double sensible = air_to_beans + drum_to_beans;
        if (before >= 95.0 && before <= MOISTURE_EVAPORATION_END_C && moisture > 0) {
            const double phase = before <= 165.0 ? 1.0
                                                 : std::max(0.0, (MOISTURE_EVAPORATION_END_C - before)
                                                                     / (MOISTURE_EVAPORATION_END_C - 165.0));
            const double wanted = moisture / MOISTURE_RELEASE_TIME_S * phase;
            // Evaporation is limited to the heat flowing in, so it can stall the beans but not
            // cool them. 0.055 kg of water asks for about 0.56 kW at full phase; at 182.5 °C the
            // phase is 0.5 and the demand halves.
            const double latent = std::min(std::max(0.0, sensible), wanted * WATER_LATENT_KJ_PER_KG);
            moisture = std::max(0.0, moisture - latent * dt / WATER_LATENT_KJ_PER_KG);
            sensible -= latent;
        }
        const double cp = 1.3 + 0.5 * std::clamp((before - 20.0) / 180.0, 0.0, 1.0) + crack_heat_per_c(before);
        // The floor keeps the division below valid for an empty load.
        const double capacity = std::max(0.01, load * cp);
        const double exotherm = before >= BEAN_EXOTHERM_START_C ? load * BEAN_EXOTHERM_KW_PER_KG : 0.0;
        bean += (sensible + exotherm) / capacity * dt;
    }

    exhaust_probe += (env - exhaust_probe) / ET_PROBE_TIME_CONSTANT_S * dt;

    // Before charge and once the drop's swing has passed, the probe reads the empty drum.
    double target = env * (1.0 - PRECHARGE_BT_DRUM_FRACTION) + drum_core * PRECHARGE_BT_DRUM_FRACTION;
    double tau = EMPTY_DRUM_PROBE_TIME_CONSTANT_S;
    if (roasting) {
        // With these constants the lower bound of 0.10 decides the settled share. The air's part
        // in the reading falls from 0.4 at charge through 0.25 at 15 s to 0.10 at 30 s, as the bed
        // settles round the probe.
        const double settled = std::clamp(BT_AIR_FRACTION_NOMINAL / std::pow(std::max(0.6, load_frac), BT_AIR_LOAD_EXPONENT),
                                          0.10, 0.15);
        const double settling = std::clamp(charge_age / BT_PROBE_BED_SETTLE_S, 0.0, 1.0);
        const double share = settled + (BT_AIR_FRACTION_AT_CHARGE - settled) * (1.0 - settling);
        target = bean * (1.0 - share) + env * share;
        tau = 20.0;
    } else if (dropped) {
        drop_age += dt;
        // For 4 s after the drop the probe is pulled towards ambient plus 80 °C; then the empty
        // drum values set above apply again.
        if (drop_age <= 4.0) {
            target = _ambient + 80.0;
            tau = 4.0;
        }
    }
    probe += (target - probe) / tau * dt;
}

std::map<Signal, double> ThermalModel::readings(double noise)
{
    auto noisy = [&](double v) {
        // Returning here leaves the generator untouched and avoids a distribution of zero width,
        // which the standard library does not allow.
        if (noise == 0.0) return v;
        std::normal_distribution<double> dist(0.0, noise);
        return v + dist(_rng);
    };
    std::map<Signal, double> out;
    out[Signal::BT] = noisy(probe);
    out[Signal::ET] = noisy(exhaust_probe);
    out[Signal::DRUM_TEMP] = noisy(drum_temp);
    out[Signal::HEAT] = heat;
    out[Signal::AIR] = air;
    out[Signal::DRUM_SPEED] = drum;
    return out;
}

} // namespace kt
