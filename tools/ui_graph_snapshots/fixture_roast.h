/*
 * Computes the same roast on every run from closed formulas and loads it into a graph. Bean
 * temperature has one source, fixture_bt, which the live and reference curves, both rates of rise
 * and the event marks sample, so they fit together. make_fixture fills the data and show_fixture
 * passes it on without changing it.
 */
#pragma once
// A made-up twenty-minute roast for the graph snapshots and the graph benchmark: n samples evenly spread
// over 0..1200 s from CHARGE, with a sensor dropout, events, control steps, a reference and power.

#include "ui/graph/roast_graph.h"

#include <cmath>
#include <limits>

namespace kt::fixture {

// Series that share an x series must have its length, because values are matched to times by
// index.
struct FixtureRoast {
    LiveCurves live;
    Series ref_xs, ref_bt, ref_ror;
    Series pre_xs, pre_bt, pre_et, pre_drum;
    Series heat_out, power;
    ControlSteps steps;
    EventMarks events;
    std::set<RoastEvent> autos;
};

// A fast falling term plus a slow rising one: 200 °C at 0 s, a low of about 116 near 76 s and
// about 220 at 780 s. After that it decays towards 35, starting from the value at 780 so that the
// curve has no jump.
inline double fixture_bt(double t) {
    constexpr double DROP = 780.0;
    auto roast = [](double s) { return 80.0 + 120.0 * std::exp(-s / 30.0) + 170.0 * (1.0 - std::exp(-s / 450.0)); };
    if (t <= DROP) return roast(t);
    return 35.0 + (roast(DROP) - 35.0) * std::exp(-(t - DROP) / 90.0);
}

inline FixtureRoast make_fixture(std::size_t n) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    FixtureRoast f;
    // The end point is left out: n = 1200 gives samples at 0 to 1199 s. With n = 0 the loop does
    // not run and the sampled series stay empty.
    const double dt = 1200.0 / double(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) * dt;
        const bool dropout = t >= 400.0 && t < 420.0;  // 20 s without a reading
        f.live.xs.push_back(t);
        // NaN keeps the dropout's place in the series, so the indexes still line up with xs.
        f.live.bt.push_back(dropout ? NaN : fixture_bt(t));
        f.live.et.push_back(dropout ? NaN : (t <= 780 ? 245.0 - 45.0 * std::exp(-t / 50.0) + 4.0 * std::sin(t / 90.0)
                                                      : 40.0 + 160.0 * std::exp(-(t - 780.0) / 60.0)));
        f.live.drum.push_back(dropout ? NaN : (t <= 780 ? 150.0 + 0.04 * t : 181.0 - 0.05 * (t - 780.0)));
        const double ror = (fixture_bt(t + 15.0) - fixture_bt(t - 15.0)) * 2.0;  // °C per minute over 30 s
        // Before 76 s the temperature is still falling. After 765 s the window's far end, t + 15,
        // would pass 780 and take in the cooling.
        f.live.ror.push_back(t < 76.0 || t > 765.0 || dropout ? NaN : ror);
        f.ref_xs.push_back(t);
        // The reference runs 3% slower and 2 °C cooler: at 780 s it takes the formula's value for
        // 756.6 s.
        f.ref_bt.push_back(fixture_bt(t * 0.97) - 2.0);
        const double rror = (fixture_bt((t + 15.0) * 0.97) - fixture_bt((t - 15.0) * 0.97)) * 2.0;
        f.ref_ror.push_back(t < 74.0 || t > 780.0 ? NaN : rror);
        // These times and levels repeat the HEAT steps below; change both together, or the curves
        // will not match the controls.
        const double heat = t < 120 ? 80 : t < 300 ? 70 : t < 480 ? 60 : t < 600 ? 45 : t < 780 ? 30 : 0;
        f.heat_out.push_back(heat * (0.92 + 0.05 * std::sin(t / 7.0)));
        f.power.push_back(heat * 18.0 + 40.0);
    }
    for (int i = -5; i <= 0; ++i) {
        f.pre_xs.push_back(i);
        f.pre_bt.push_back(201.0 - 0.2 * i);
        f.pre_et.push_back(203.0);
        f.pre_drum.push_back(150.0);
    }
    f.steps[Control::HEAT] = {{0, 80}, {120, 70}, {300, 60}, {480, 45}, {600, 30}, {780, 0}};
    f.steps[Control::AIR] = {{0, 30}, {300, 50}, {540, 70}, {780, 100}};
    f.steps[Control::DRUM] = {{0, 60}};
    f.events[RoastEvent::CHARGE] = {0.0, fixture_bt(0.0)};
    f.events[RoastEvent::TP] = {76.0, fixture_bt(76.0)};
    f.events[RoastEvent::DRY_END] = {300.0, fixture_bt(300.0)};
    f.events[RoastEvent::FC_START] = {620.0, fixture_bt(620.0)};
    f.events[RoastEvent::FC_END] = {700.0, fixture_bt(700.0)};
    f.events[RoastEvent::DROP] = {780.0, fixture_bt(780.0)};
    f.autos = {RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::DROP};
    return f;
}

// Feeds the whole fixture to the graph the way the operate screen does after CHARGE.
inline void show_fixture(RoastGraph& g, const FixtureRoast& f, bool reported_heat = false) {
    g.reset_ror_range();
    g.set_reference(f.ref_xs, f.ref_bt, f.ref_ror);
    g.set_precharge(f.pre_xs, f.pre_bt, f.pre_et, f.pre_drum, {});
    g.set_live(f.live);
    g.set_controls(f.steps, f.live.xs.empty() ? 0.0 : f.live.xs.back());
    if (reported_heat) g.set_reported_heat(f.live.xs, f.heat_out);
    g.set_pending_steps({205.0});
    const double last = f.live.xs.empty() ? 0.0 : f.live.xs.back();
    // At least 600 s wide; a fixture of 1200 samples ends at 1199 s and gets 0 to 1229.
    g.set_x_range(0.0, std::max(600.0, last + 30.0));
    g.ensure_visible(last, 216.0);
    g.set_events(f.events, last, f.autos);
}

} // namespace kt::fixture
