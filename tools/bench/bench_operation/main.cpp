// Cost of one sample through the whole roast operation (offsets, session, safety monitor, dry-end
// estimate, step controller, preheat controller, control path, listeners) near sample 100 (preheat)
// and near sample 2,500 of a long batch: the per-sample path must stay flat as the batch grows.

#include "core/clock.h"
#include "engine/roast_operation.h"
#include "catalog/startup_hooks.h"
#include "tool_cli.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace {

kt::RoasterProfile profile()
{
    kt::ProfileData d;
    d.id = "simulator";
    d.name = QStringLiteral("시뮬레이터");
    d.method = kt::Method::SEMI_HOT_AIR;
    d.max_load_g = 1000.0;
    d.connection.driver = "simulator";
    d.connection.params = kt::Json{{"seed", 1}};
    for (const char* s : {"BT", "ET"}) {
        kt::ChannelSpec ch;
        ch.signal = s;
        ch.address = kt::Json{{"signal", s}};
        d.connection.channels.push_back(ch);
    }
    for (kt::Control c : {kt::Control::HEAT, kt::Control::AIR, kt::Control::DRUM}) {
        kt::ControlSpec spec;
        spec.control = c;
        spec.command = kt::Json{{"control", std::string(kt::to_string(c))}};
        d.connection.controls.push_back(spec);
    }
    d.connection_tested_fingerprint = kt::recipe_fingerprint(d.connection);
    return kt::RoasterProfile::create(d);
}

// Preheat rising to 200 °C, CHARGE at 150 s, then a slow roast that stays below the drop detector's
// arming temperature, so every sample runs the full roasting path.
double bt_at(int i)
{
    const double t = i;
    if (t <= 150) return 120.0 + 80.0 * t / 150.0;
    if (t <= 210) return 200.0 - 110.0 * (t - 150.0) / 60.0;
    return 90.0 + 95.0 * std::sqrt((t - 210.0) / 2800.0) + ((i % 2) ? 0.2 : -0.2);
}

} // namespace

int main(int argc, char** argv)
{
    kt::tool::plain_arguments(argc, argv,
                              "usage: bench_operation\n"
                              "  Times one sample through the whole roast operation near sample 100 (preheat) and near\n"
                              "  sample 2,500 of a long batch.\n");
    kt::install_startup_hooks();
    constexpr int SAMPLES = 3000, ROUNDS = 15, HALF = 50;
    const kt::RoasterProfile p = profile();
    double best_early = 1e30, best_late = 1e30;
    for (int r = 0; r < ROUNDS; ++r) {
        kt::ManualClock clock;
        kt::RunSetup setup(p);
        setup.load_g = 800.0;
        kt::OperationOptions o;
        o.clock = [&clock] { return clock.now(); };
        o.send_control_reason = [](kt::Control, double, const QString&) -> kt::SendResult { return true; };
        kt::RoastOperation op(setup, o);
        long listened = 0;
        op.add_listener([&listened](std::string_view) { ++listened; });
        op.add_listener([&op](std::string_view kind) {
            if (kind == "sample") (void)op.readouts();   // what the operate screen reads per sample
        });
        op.start();
        double early = 0.0, late = 0.0;
        for (int i = 0; i < SAMPLES; ++i) {
            clock.set(double(i));
            const kt::Sample s = kt::Sample(double(i)).with(kt::Signal::BT, bt_at(i)).with(kt::Signal::ET, bt_at(i) + 30.0)
                                     .with(kt::Signal::HEAT, 60.0);
            const auto t0 = std::chrono::steady_clock::now();
            op.on_sample(s);
            const auto t1 = std::chrono::steady_clock::now();
            const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
            if (i >= 100 - HALF && i < 100 + HALF) early += us;
            if (i >= 2500 - HALF && i < 2500 + HALF) late += us;
            if (i == 150 && !op.press(kt::RoastEvent::CHARGE)) return 1;   // a bench of an uncharged batch measures nothing
            if (i % 10 == 0) op.safety_tick();
        }
        best_early = std::min(best_early, early / (2 * HALF));
        best_late = std::min(best_late, late / (2 * HALF));
        if (r == 0 && (op.session.has_event(kt::RoastEvent::DROP) || !op.session.has_event(kt::RoastEvent::DRY_END)))
            fmt::print("warning: the batch did not run its full roasting path\n");
    }
    fmt::print("bench_operation: {} samples, best of {} rounds\n", SAMPLES, ROUNDS);
    fmt::print("  us per sample near sample 100:   {:.2f}\n", best_early);
    fmt::print("  us per sample near sample 2,500: {:.2f}\n", best_late);
    return 0;
}
