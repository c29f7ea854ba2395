#pragma once
// Heat recommendations that bring the empty roaster's bean probe to the charge temperature and hold it
// there: a capped approach, then a PI hold on the projected BT with a learned feed-forward; step limits,
// back-off near the safety limits and probe-fault detection. Knows no devices or clocks: time comes in
// with every call. Main thread only.

#include "core/json_text.h"
#include "roasters/device_traits.h"

#include <QString>
#include <deque>
#include <optional>
#include <string>

namespace kt {

struct PreheatStatus {
    std::string control;            // mode word
    double target_c = 0.0;
    std::optional<double> start_bt;
    double start_s = 0.0;
    double elapsed_s = 0.0;
    std::optional<double> bt;
    double recommendation_pct = 0.0;
    std::optional<double> eta_s;
    std::string phase;              // "approach" | "hold"
};

struct PreheatOptions {
    std::optional<double> max_heat_pct;
    double initial_heat_pct = 0.0;
    double start_s = 0.0;
    std::optional<double> start_bt;
    std::optional<double> sampling_interval_s;
    bool record_only = false;
};

class PreheatController {
public:
    PreheatController(DeviceTraits traits, double target_c, const PreheatOptions& options = {});

    // Public state: the roast operation reads it and, when a queued batch takes over the previous
    // batch's preheat, sets it.
    DeviceTraits traits;
    double target_c;
    double max_heat_pct;
    double approach_max_heat_pct;
    bool record_only;
    std::string mode;               // "auto", "record_only", "manual", "safety_hold"
    std::string phase = "approach"; // "approach", "hold"
    double start_s;
    std::optional<double> start_bt;
    // A BT was read since start_s, in range or above it: the clock then runs from start_s, so a probe
    // that reads high until it cools into range does not restart it.
    bool bt_read = false;
    double max_bt_age_s;
    double recommendation_pct;
    std::optional<double> last_update_s;
    std::optional<double> last_bt;
    std::optional<double> last_s;
    std::optional<double> bt_missing_since;
    std::deque<std::pair<double, double>> samples;     // last 200 valid (time, BT)
    std::deque<double> stable_heat_samples;            // last 30
    std::optional<double> learned_feedforward_pct;
    // The heat in force when approach handed over to hold: the hold starts from it, so the feed-forward
    // never caps what the hold can reach.
    std::optional<double> seeded_feedforward_pct;
    // The feed-forward of the last hold update; a change moves the integral so the output stays continuous.
    std::optional<double> feedforward_in_use_pct;
    double integral = 0.0;                             // °C·s
    bool stopped = false;
    bool paused = false;
    std::optional<QString> sensor_fault;               // translated probe-fault text

    bool active() const;
    const std::string& control() const { return mode; }
    double update_s() const { return _updateS; }
    std::optional<double> eta_s(std::optional<double> bt = std::nullopt) const;

    // applied_pct: the heat the roaster has actually been given (the value last handed to the link, or
    // its feedback), never the last recommendation; NaN when nothing has been given yet. The approach-cap
    // and ET-BT gap watches judge only a known applied heat; the step limits work against it, or against the last
    // recommendation while it is unknown. Returns the new recommendation, or none when there is nothing
    // new to apply.
    std::optional<double> observe(double t, std::optional<double> bt, double applied_pct,
                                  std::optional<double> et = std::nullopt, bool force = false);
    void manual(std::optional<double> value = std::nullopt);
    void resume(std::optional<double> current_heat = std::nullopt);
    void retarget(double target, double t, std::optional<double> bt = std::nullopt);
    void stop() { stopped = true; }
    void pause() { paused = true; }
    void unpause();
    [[nodiscard]] bool enter_safety_hold();

    PreheatStatus status(double t, std::optional<double> bt = std::nullopt) const;
    Json to_dict(double t, std::optional<double> ambient_c = std::nullopt) const;

    bool valid_bt(std::optional<double> bt) const;
    bool valid_et(std::optional<double> et) const;
    double slope() const;   // °C per second
    // The bound of the integral: wide enough that Ki x integral spans the whole heat range.
    double integral_limit() const;

private:
    bool bt_stale(double t) const;
    [[nodiscard]] std::optional<QString> probe_fault(double t, std::optional<double> bt, double applied, std::optional<double> et);
    std::string auto_mode() const { return record_only ? "record_only" : "auto"; }

    double _updateS, _maxStep, _margin, _horizon, _deadband, _kp, _ki, _feedforward;
    double _safetyBt, _safetyEt;
    double _btMin, _btMax, _etMin, _etMax;
    std::optional<std::pair<double, double>> _capWatch;   // (start time, BT)
    std::optional<double> _gapWatch;
};

} // namespace kt
