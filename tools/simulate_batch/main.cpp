// Runs one whole batch headless on the simulated roaster: a virtual clock, a synchronous link, and no
// button pressed. The simulated roaster reports its charge and its first crack; the beans are discharged
// when the plan's development target is met, and the drop detector finds the discharge. Writes the roast
// log and prints the key figures. Exit status 0 when the batch is complete and its log reads back equal,
// 1 when it is not, 2 for bad arguments.

#include "core/clock.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/simulator/simulator_driver.h"
#include "engine/roast_operation.h"
#include "logfile/ktlog.h"
#include "roasters/profile_file.h"
#include "catalog/startup_hooks.h"
#include "tool_cli.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace kt;

namespace {

using kt::tool::print_line;
using kt::tool::usage_error;

std::string f1(double v) { return std::isfinite(v) ? py_fixed(v, 1) : std::string("-"); }

// The shipped simulator preset, with this run's seed and speed in its connection. The simulator needs
// no grant; the stamp follows the changed parameters so the profile stays tested.
RoasterProfile simulator_profile(std::int64_t seed, double speed)
{
    for (const RoasterProfile& preset : builtin_presets()) {
        if (preset.data().id != "simulator") continue;
        ProfileData d = preset.data();
        d.connection.params["seed"] = seed;
        d.connection.params["speed"] = speed;
        d.connection_tested_fingerprint = recipe_fingerprint(d.connection);
        return RoasterProfile::create(d);
    }
    throw std::runtime_error("the built-in presets hold no simulator");
}

struct Delivery {
    Control control;
    double percent;
    std::optional<QString> error;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kt::install_startup_hooks();
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({"level", "Roast level: light, medium or dark.", "level", "medium"});
    parser.addOption({"load", "Load in percent of the roaster's maximum.", "percent", "80"});
    parser.addOption({"seed", "Simulator seed.", "seed", "1"});
    parser.addOption({"speed", "Simulator speed factor.", "speed", "20"});
    parser.addOption({"out", "Path of the roast log to write (.ktlog).", "path", "batch.ktlog"});
    parser.process(app);

    const auto level = level_from_string(u8(parser.value("level")));
    if (!level) usage_error("--level must be light, medium or dark");
    bool ok = false;
    const double load_pct = parser.value("load").toDouble(&ok);
    if (!ok || !std::isfinite(load_pct) || load_pct <= 0) usage_error("--load must be a positive number");
    const qlonglong seed = parser.value("seed").toLongLong(&ok);
    if (!ok) usage_error("--seed must be an integer");
    const double speed = parser.value("speed").toDouble(&ok);
    if (!ok || !std::isfinite(speed) || speed <= 0) usage_error("--speed must be a positive number");
    const std::filesystem::path out_path = to_path(parser.value("out"));

    try {
        const RoasterProfile profile = simulator_profile(seed, speed);
        ManualClock clock(0.0, 1.7e9);
        SimulatorDriver driver(profile.connection(), clock);
        driver.bind_profile(profile.share());
        const double load_g = load_pct / 100.0 * profile.data().max_load_g;
        driver.prepare_batch(load_g);
        driver.connect();

        std::vector<Delivery> deliveries;
        OperationOptions opts;
        opts.clock = [&clock] { return clock.now(); };
        opts.wall_clock = [&clock] { return clock.wall(); };
        opts.send_control_reason = [&](Control c, double pct, const QString& reason) -> SendResult {
            try {
                driver.write(c, pct, std::nullopt, reason);
                deliveries.push_back({c, pct, std::nullopt});
            } catch (const UserError& e) {
                deliveries.push_back({c, pct, e.message()});
            }
            return true;
        };
        opts.notify_device = [&driver](RoastEvent e) { driver.notify_event(e); };

        RunSetup setup(profile);
        setup.level = *level;
        setup.load_g = load_g;
        setup.title = QStringLiteral("simulate_batch");
        setup.simulator_speed = speed;
        RoastOperation op(setup, opts);

        bool prepared = false;
        op.add_listener([&](std::string_view kind) {
            // As the main window does: a batch without a queued successor gets its finish values at DROP.
            if (kind != "events" || prepared || !op.session.has_event(RoastEvent::DROP)) return;
            prepared = true;
            std::map<Control, double> finish;
            const PhaseSetting fs = op.plan.setting(PlanPhase::FINISH);
            for (Control c : CONTROLS) finish[c] = fs.get(c).value_or(0.0);
            op.prepare_after_drop(finish, PlanPhase::FINISH);
        });
        auto flush = [&] {
            while (!deliveries.empty()) {
                const Delivery d = deliveries.front();
                deliveries.erase(deliveries.begin());
                op.control_delivery(d.control, d.percent, d.error);
            }
        };

        op.start();
        flush();
        const double interval = profile.data().sampling_interval;
        const double origin = clock.now();
        double next_tick = 1.0;
        std::int64_t polls = 0;
        double ready_since = std::nan(""); // NaN: BT is not in the ready band
        std::optional<double> discharged_at;
        std::optional<double> drop_seen_at;
        bool fc_reported = false;
        const double preheat_limit_s = 3600.0, roast_limit_s = 1800.0;
        std::string failure;

        while (op.session.recording()) {
            // Whole poll counts keep sample times exact, as a file stores them (to the millisecond).
            ++polls;
            clock.set(origin + double(polls) * interval / speed);
            const double t = double(polls) * interval;
            Sample s(t);
            for (const auto& [sig, v] : driver.read()) s = s.with(sig, v);
            const auto up = op.on_sample(s);
            flush();
            if (clock.now() >= next_tick) {
                next_tick += 1.0;
                op.safety_tick();
                flush();
            }
            if (!up) break;
            ThermalModel& model = driver.model();
            if (!op.session.has_event(RoastEvent::CHARGE)) {
                // The operator charges once the roaster has held the charge temperature for ten minutes: the
                // preheat reaches it in about as long as full heat would, and the drum needs the soak.
                if (op.ready_to_charge(up->bt) && op.preheat.phase == "hold") {
                    if (std::isnan(ready_since)) ready_since = t;
                } else {
                    ready_since = std::nan("");
                }
                if (t - ready_since >= 600.0) {
                    model.charge();
                    op.on_device_event(RoastEvent::CHARGE);
                    flush();
                } else if (t > preheat_limit_s) {
                    failure = "the roaster never became ready to charge";
                    break;
                }
                continue;
            }
            const double elapsed = op.session.time_since_charge().value_or(0.0);
            if (!fc_reported && model.bean >= op.plan.fc_bt) {
                fc_reported = true;
                op.on_device_event(RoastEvent::FC_START);
                flush();
            }
            if (!discharged_at) {
                const auto target = op.predicted_drop_time();
                if ((target && elapsed >= *target) || elapsed >= roast_limit_s) {
                    model.drop();
                    discharged_at = t;
                }
            } else if (!op.session.has_event(RoastEvent::DROP)) {
                if (t - *discharged_at > 120.0) {
                    failure = "the drop detector did not find the discharge";
                    break;
                }
            } else {
                if (!drop_seen_at) drop_seen_at = t;
                if (t - *drop_seen_at >= 30.0) op.stop();
            }
        }
        if (op.session.recording()) op.stop();
        flush();

        const RoastLog log = op.to_log();
        write_log(out_path, log);
        const RoastLog back = read_log(out_path);
        const bool equal = back == log;
        if (!equal) {
            // Name what differs, so a failing round trip is found quickly.
            const Json a = to_alog(log), b = to_alog(back);
            if (!series_equal(log.timex, back.timex) || !series_equal(log.bt, back.bt) || !series_equal(log.et, back.et))
                std::fputs("simulate_batch: differs: a curve\n", stderr);
            for (const auto& [key, value] : a.items())
                if (!b.contains(key) || b[key] != value) std::fputs(("simulate_batch: differs: " + key + "\n").c_str(), stderr);
            if (a.contains(TVL_KEY) && b.contains(TVL_KEY))
                for (const auto& [key, value] : a[TVL_KEY].items())
                    if (!b[TVL_KEY].contains(key) || b[TVL_KEY][key] != value)
                        std::fputs(("simulate_batch: differs: torvela." + key + "\n").c_str(), stderr);
        }

        print_line("simulate_batch: level " + std::string(to_string(*level)) + ", load " + py_g(load_pct) + "% (" +
            py_g(load_g) + " g), seed " + std::to_string(seed) + ", speed " + py_g(speed));
        print_line("plan: charge " + f1(op.plan.charge_temp) + " °C, drop BT " + f1(op.plan.drop_bt) + " °C, DTR " +
            f1(op.plan.level.dtr) + " %, Maillard BT " + f1(op.maillard_bt_c) + " °C, FC BT " + f1(op.plan.fc_bt) + " °C");
        const Json& ph = log.preheat;
        print_line("preheat: " + f1(ph.value("duration_s", 0.0)) + " s from " +
            (ph.contains("start_bt") && ph["start_bt"].is_number() ? f1(ph["start_bt"].get<double>()) : std::string("-")) +
            " °C, control " + ph.value("control", std::string()));
        print_line("events (s from CHARGE, BT °C):");
        std::vector<std::pair<std::int64_t, RoastEvent>> ordered;
        for (const auto& [e, i] : log.events) ordered.emplace_back(i, e);
        std::sort(ordered.begin(), ordered.end());
        for (const auto& [i, e] : ordered) {
            const auto et = log.event_time(e);
            const auto eb = log.event_bt(e);
            std::string name(to_string(e));
            name.resize(8, ' ');
            print_line("  " + name + " " + f1(et.value_or(std::nan(""))) + " s  " + f1(eb.value_or(std::nan(""))) + "  " +
                (log.auto_events.count(e) ? "auto" : "manual"));
        }
        const auto total = log.total_time();
        const auto dev = log.development_time();
        const auto dtr = log.dtr();
        print_line("figures: total " + f1(total.value_or(std::nan(""))) + " s, development " + f1(dev.value_or(std::nan(""))) +
            " s, DTR " + f1(dtr.value_or(std::nan(""))) + " %, drop detection " + u8(log.drop_detection));
        int submitted = 0, failed = 0, fired = int(log.plan["fired_steps"].size());
        for (const ControlChange& c : log.controls) {
            if (c.delivery == "submitted") ++submitted;
            if (c.delivery == "failed") ++failed;
        }
        print_line("controls: " + std::to_string(log.controls.size()) + " records, " + std::to_string(submitted) +
            " submitted, " + std::to_string(failed) + " failed; fired rows " + std::to_string(fired));
        print_line("log: " + std::to_string(log.sample_count()) + " samples, " + path_text(out_path).toStdString() + ", " +
            (equal ? "validated and read back equal" : "READ BACK DIFFERS"));

        bool complete = true;
        for (RoastEvent e : {RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::DROP})
            if (!log.events.count(e)) complete = false;
        if (!failure.empty()) std::fputs(("simulate_batch: " + failure + "\n").c_str(), stderr);
        if (!complete) std::fputs("simulate_batch: the batch is missing an event\n", stderr);
        if (!log.auto_events.count(RoastEvent::DROP)) std::fputs("simulate_batch: DROP was not detected\n", stderr);
        return failure.empty() && complete && equal && log.auto_events.count(RoastEvent::DROP) ? 0 : 1;
    } catch (const UserError& e) {
        std::fputs(("simulate_batch: " + e.message().toStdString() + " " + e.cause() + "\n").c_str(), stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fputs(("simulate_batch: " + std::string(e.what()) + "\n").c_str(), stderr);
        return 1;
    }
}
