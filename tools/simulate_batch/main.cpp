// Runs one whole batch headless on the simulated roaster: a virtual clock, a synchronous link, and no
// button pressed. As an operator who follows the program: the beans go in when the program says the
// roaster is ready (or a soak later), first crack is reported when BT reaches the plan's first-crack BT,
// the beans are discharged when BT reaches the plan's drop target, and the drop detector finds the
// discharge. With --queue, several batches of one queue follow on the same drum. Writes the roast logs
// and prints the key figures. With --table, runs every level at 25, 50, 75 and 100 % load, charged at
// the ready band and 180 s and 600 s later, each as a queue of 3, and prints each batch against its plan and
// each level's first batches' mean error. Exit status 0 when every batch is complete, its log reads back
// equal and (with --table) it keeps to its plan and the first batches keep to the card's times on average;
// 1 when not; 2 for bad arguments.

#include "core/clock.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/simulator/simulator_driver.h"
#include "engine/auto_plan.h"
#include "engine/link_feed.h"
#include "engine/roast_diagnostics.h"
#include "engine/roast_operation.h"
#include "logfile/ktlog.h"
#include "roasters/profile_file.h"
#include "catalog/startup_hooks.h"
#include "plan_card.h"
#include "tool_cli.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kt;

namespace {

using kt::tool::DROP_BT_TOLERANCE_C;
using kt::tool::FC_TOLERANCE_S;
using kt::tool::TOTAL_TOLERANCE_S;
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

struct BatchArgs {
    RoastLevel level = RoastLevel::MEDIUM;
    double load_pct = 80.0;
    std::int64_t seed = 1;
    double speed = 20.0;
    double soak_s = 0.0;
    int batches = 1;   // of one queue, on one roaster: the later ones start in the drum the earlier left
    std::filesystem::path out;
};

struct Batch {
    RoastLog log;
    RoastPlan plan;
    double load_g = 0.0;
    std::filesystem::path out;
    bool equal = false;
    std::string failure;
};

// Writes the log and reads it back, naming what differs so a failing round trip is found quickly.
bool round_trip(const RoastLog& log, const std::filesystem::path& out)
{
    write_log(out, log);
    const RoastLog back = read_log(out);
    if (back == log) return true;
    const Json x = to_alog(log), y = to_alog(back);
    if (!series_equal(log.timex, back.timex) || !series_equal(log.bt, back.bt) || !series_equal(log.et, back.et))
        std::fputs("simulate_batch: differs: a curve\n", stderr);
    for (const auto& [key, value] : x.items())
        if (!y.contains(key) || y[key] != value) std::fputs(("simulate_batch: differs: " + key + "\n").c_str(), stderr);
    if (x.contains(TVL_KEY) && y.contains(TVL_KEY))
        for (const auto& [key, value] : x[TVL_KEY].items())
            if (!y[TVL_KEY].contains(key) || y[TVL_KEY][key] != value)
                std::fputs(("simulate_batch: differs: torvela." + key + "\n").c_str(), stderr);
    return false;
}

// The queue's batches in order, each as the main window drives it: right after a DROP with a batch to
// follow, the roaster preheats for that batch; 30 s of roast time after the DROP the batch is saved and
// the next (the simulator waits 0 s between batches) takes over the preheat on the same drum. The log of
// batch n goes to `out` for the last batch and to `out` with "_n" before the extension for the others.
std::vector<Batch> run_queue(const BatchArgs& a)
{
    std::vector<Batch> done;
    const RoasterProfile profile = simulator_profile(a.seed, a.speed);
    ManualClock clock(0.0, 1.7e9);
    SimulatorDriver driver(profile.connection(), clock);
    driver.bind_profile(profile.share());
    const double load_g = a.load_pct / 100.0 * profile.data().max_load_g;
    driver.prepare_batch(load_g);
    driver.connect();

    std::vector<Delivery> deliveries;
    OperationOptions opts;
    opts.clock = [&clock] { return clock.now(); };
    // The log keeps whole seconds of a batch's start; later batches of the queue start within a second.
    opts.wall_clock = [&clock] { return std::floor(clock.wall()); };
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

    const double interval = profile.data().sampling_interval;
    const double origin = clock.now();
    std::int64_t polls = 0;
    double next_tick = 1.0;
    std::unique_ptr<RoastOperation> previous;

    for (int n = 1; n <= a.batches; ++n) {
        Batch b;
        b.load_g = load_g;
        RunSetup setup(profile);
        setup.level = a.level;
        setup.load_g = load_g;
        setup.title = QStringLiteral("simulate_batch");
        setup.simulator_speed = a.speed;
        setup.batch_number = n;
        auto op = std::make_unique<RoastOperation>(setup, opts);
        if (previous) op->inherit_preheat(*previous);
        const bool last = n == a.batches;

        op->add_listener([&, last, raw = op.get(), prepared = false](std::string_view kind) mutable {
            if (kind != "events" || prepared || !raw->session.has_event(RoastEvent::DROP)) return;
            prepared = true;
            if (!last) {
                // The next batch is planned alike (no inter-batch correction): preheat for it at once.
                const RoastPlan next = make_plan(profile, a.level, load_g);
                const PhaseSetting drying = next.setting(PlanPhase::DRYING);
                raw->prepare_next_preheat(next.charge_temp, drying.air, drying.drum);
                return;
            }
            // A batch without a queued successor gets its finish values at DROP.
            std::map<Control, double> finish;
            const PhaseSetting fs = raw->plan.setting(PlanPhase::FINISH);
            for (Control c : CONTROLS) finish[c] = fs.get(c).value_or(0.0);
            raw->prepare_after_drop(finish, PlanPhase::FINISH);
        });
        // The synchronous link's reports reach the operation as a device link's do.
        LinkFeed feed(*op);
        auto flush = [&] {
            while (!deliveries.empty()) {
                const Delivery d = deliveries.front();
                deliveries.erase(deliveries.begin());
                feed.delivery(d.control, d.percent, d.error);
            }
        };

        op->start();
        if (previous) driver.prepare_batch(load_g);
        flush();
        const double batch_start = double(polls) * interval;
        std::optional<double> ready_at;
        std::optional<double> discharged_at;
        std::optional<double> drop_seen_at;
        bool fc_reported = false;
        const double preheat_limit_s = 3600.0, roast_limit_s = 1800.0;

        while (op->session.recording()) {
            // Whole poll counts keep sample times exact, as a file stores them (to the millisecond).
            ++polls;
            clock.set(origin + double(polls) * interval / a.speed);
            const double t = double(polls) * interval;
            Sample s(t);
            for (const auto& [sig, v] : driver.read()) s = s.with(sig, v);
            const auto up = op->on_sample(s);
            flush();
            if (clock.now() >= next_tick) {
                next_tick += 1.0;
                op->safety_tick();
                flush();
            }
            if (!up) break;
            ThermalModel& model = driver.model();
            if (!op->session.has_event(RoastEvent::CHARGE)) {
                // The operator charges once the program says the roaster is ready, and waits out the soak.
                if (!ready_at && op->ready_to_charge(up->bt) && op->preheat.phase == "hold") ready_at = t;
                if (ready_at && t - *ready_at >= a.soak_s) {
                    model.charge();
                    op->on_device_event(RoastEvent::CHARGE);
                    flush();
                } else if (t - batch_start > preheat_limit_s) {
                    b.failure = "the roaster never became ready to charge";
                    break;
                }
                continue;
            }
            const double elapsed = op->session.time_since_charge().value_or(0.0);
            // First crack is the BT the plan expects it at, read as the operator reads it once the beans
            // warm again (the program's own prompt waits for the turning point too).
            if (!fc_reported && op->session.has_event(RoastEvent::TP) && up->bt && *up->bt >= op->plan.fc_bt) {
                fc_reported = true;
                op->on_device_event(RoastEvent::FC_START);
                flush();
            }
            if (!discharged_at) {
                if (fc_reported && up->bt && *up->bt >= op->plan.drop_bt) {
                    model.drop();
                    discharged_at = t;
                } else if (elapsed >= roast_limit_s) {
                    b.failure = "BT did not reach the drop target within 30 minutes of CHARGE";
                    break;
                }
            } else if (!op->session.has_event(RoastEvent::DROP)) {
                if (t - *discharged_at > 120.0) {
                    b.failure = "the drop detector did not find the discharge";
                    break;
                }
            } else {
                if (!drop_seen_at) drop_seen_at = t;
                if (t - *drop_seen_at >= 30.0) op->stop();
            }
        }
        if (op->session.recording()) op->stop();
        flush();

        b.log = op->to_log();
        b.plan = op->plan;
        b.out = last ? a.out : a.out.parent_path() / (a.out.stem().string() + "_" + std::to_string(n) + a.out.extension().string());
        b.equal = round_trip(b.log, b.out);
        const bool failed = !b.failure.empty();
        done.push_back(std::move(b));
        previous = std::move(op);
        if (failed) break;   // the queue stops with a batch that did not finish
    }
    return done;
}

// Empty when the batch has every event, a detected DROP and a log that reads back equal.
std::string incomplete(const Batch& b)
{
    if (!b.failure.empty()) return b.failure;
    for (RoastEvent e : {RoastEvent::CHARGE, RoastEvent::TP, RoastEvent::DRY_END, RoastEvent::FC_START, RoastEvent::DROP})
        if (!b.log.events.count(e)) return "the batch is missing an event";
    if (!b.log.auto_events.count(RoastEvent::DROP)) return "DROP was not detected";
    if (!b.equal) return "the log does not read back equal";
    return {};
}

void print_batch(const BatchArgs& a, const Batch& b, int n)
{
    const RoastLog& log = b.log;
    print_line("simulate_batch: level " + std::string(to_string(a.level)) + ", load " + py_g(a.load_pct) + "% (" +
        py_g(b.load_g) + " g), seed " + std::to_string(a.seed) + ", speed " + py_g(a.speed) +
        (a.batches > 1 ? ", batch " + std::to_string(n) + "/" + std::to_string(a.batches) : std::string()));
    print_line("plan: charge " + f1(b.plan.charge_temp) + " °C, drop BT " + f1(b.plan.drop_bt) + " °C, DTR " +
        f1(b.plan.level.dtr) + " %, Maillard BT " + f1(b.plan.maillard_bt) + " °C, FC BT " + f1(b.plan.fc_bt) +
        " °C, FC " + f1(b.plan.fc_s) + " s, total " + f1(b.plan.total_s) + " s");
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
    print_line("log: " + std::to_string(log.sample_count()) + " samples, " + path_text(b.out).toStdString() + ", " +
        (b.equal ? "validated and read back equal" : "READ BACK DIFFERS"));
}

std::string signed1(double v) { return std::isfinite(v) ? (v >= 0 ? "+" : "") + py_fixed(v, 1) : std::string("-"); }

// One row of the table: the batch against the plan card's first crack, total, DTR and drop target.
bool table_row(const BatchArgs& a, const Batch& b, int n)
{
    const RoastLog& log = b.log;
    const double fc = log.event_time(RoastEvent::FC_START).value_or(std::nan(""));
    const double total = log.total_time().value_or(std::nan(""));
    const double drop_bt = log.event_bt(RoastEvent::DROP).value_or(std::nan(""));
    const double dtr = log.dtr().value_or(std::nan(""));
    std::string alerts;
    for (const Diagnosis& d : diagnose_log(log).findings) alerts += (alerts.empty() ? "" : ",") + std::string(to_string(d.kind));
    std::string why = incomplete(b);
    if (why.empty()) why = kt::tool::plan_card_miss(log, b.plan);
    std::string level(to_string(a.level));
    level.resize(6, ' ');
    std::string load = py_g(a.load_pct) + "%";
    load.resize(4, ' ');
    std::string moment = "+" + py_g(a.soak_s) + " s";
    moment.resize(6, ' ');
    print_line(level + " " + load + "  ready " + moment + "  batch " + std::to_string(n) + "/" +
        std::to_string(a.batches) + "  charge " + f1(b.plan.charge_temp) + "  FC " + f1(fc) + " s (plan " +
        f1(b.plan.fc_s) + ", " + signed1(fc - b.plan.fc_s) + ")  total " + f1(total) + " s (plan " + f1(b.plan.total_s) +
        ", " + signed1(total - b.plan.total_s) + ")  drop BT " + f1(drop_bt) + " (target " + f1(b.plan.drop_bt) + ", " +
        signed1(drop_bt - b.plan.drop_bt) + ")  DTR " + f1(dtr) + " (target " + f1(b.plan.level.dtr) + ", " +
        signed1(dtr - b.plan.level.dtr) + ") " + u8(log.drop_detection) + "  alerts " +
        (alerts.empty() ? std::string("none") : alerts) + "  " + (why.empty() ? std::string("ok") : "FAIL: " + why));
    return why.empty();
}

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
    parser.addOption({"soak", "Seconds to wait after the program says ready before charging (with --table: only this "
                      "charge moment).", "seconds", "0"});
    parser.addOption({"queue", "Batches of one queue, run one after another on the same drum; the last batch's log "
                      "goes to --out, batch n's to --out with _n before the extension (with --table: only this count).",
                      "batches", "1"});
    parser.addOption({"out", "Path of the roast log to write (.ktlog); with --table, a folder for the logs.", "path",
                      "batch.ktlog"});
    parser.addOption({"table", "Run every level at 25, 50, 75 and 100 % load, charged when the program says ready and "
                      "180 s and 600 s later, each as a queue of 3 batches, and compare each batch with its plan."});
    parser.process(app);

    BatchArgs a;
    const auto level = level_from_string(u8(parser.value("level")));
    if (!level) usage_error("--level must be light, medium or dark");
    a.level = *level;
    bool ok = false;
    a.load_pct = parser.value("load").toDouble(&ok);
    if (!ok || !std::isfinite(a.load_pct) || a.load_pct <= 0) usage_error("--load must be a positive number");
    a.seed = parser.value("seed").toLongLong(&ok);
    if (!ok) usage_error("--seed must be an integer");
    a.speed = parser.value("speed").toDouble(&ok);
    if (!ok || !std::isfinite(a.speed) || a.speed <= 0) usage_error("--speed must be a positive number");
    a.soak_s = parser.value("soak").toDouble(&ok);
    if (!ok || !std::isfinite(a.soak_s) || a.soak_s < 0) usage_error("--soak must be a number of seconds, 0 or more");
    a.batches = parser.value("queue").toInt(&ok);
    if (!ok || a.batches < 1 || a.batches > 20) usage_error("--queue must be a number of batches from 1 to 20");
    a.out = to_path(parser.value("out"));

    try {
        if (!parser.isSet("table")) {
            const std::vector<Batch> queue = run_queue(a);
            std::string why;
            for (std::size_t i = 0; i < queue.size(); ++i) {
                print_batch(a, queue[i], int(i) + 1);
                if (why.empty()) why = incomplete(queue[i]);
            }
            if (why.empty() && int(queue.size()) < a.batches) why = "the queue stopped early";
            if (!why.empty()) std::fputs(("simulate_batch: " + why + "\n").c_str(), stderr);
            return why.empty() ? 0 : 1;
        }
        const std::filesystem::path dir = parser.isSet("out") ? a.out : std::filesystem::path(".");
        std::filesystem::create_directories(dir);
        const std::vector<double> moments = parser.isSet("soak") ? std::vector<double>{a.soak_s}
                                                                 : std::vector<double>{0.0, 180.0, 600.0};
        if (!parser.isSet("queue")) a.batches = 3;
        print_line("simulate_batch --table: seed " + std::to_string(a.seed) + ", speed " + py_g(a.speed) + ", " +
            std::to_string(a.batches) + " batches per queue; FC within " + py_g(FC_TOLERANCE_S) + " s, total within " +
            py_g(TOTAL_TOLERANCE_S) + " s, drop BT within " + py_g(DROP_BT_TOLERANCE_C) + " °C, DTR within " +
            py_g(DiagnosisParams{}.target_dtr_pct) + " pp");
        bool all = true;
        for (RoastLevel l : {RoastLevel::LIGHT, RoastLevel::MEDIUM, RoastLevel::DARK}) {
            std::map<double, std::vector<kt::tool::CardTimeError>> first;
            for (double load : {25.0, 50.0, 75.0, 100.0})
                for (double soak : moments) {
                    BatchArgs row = a;
                    row.level = l;
                    row.load_pct = load;
                    row.soak_s = soak;
                    row.out = dir / ("simulate_batch_" + std::string(to_string(l)) + "_" + py_g(load) + "_soak" +
                                     py_g(soak) + ".ktlog");
                    const std::vector<Batch> queue = run_queue(row);
                    for (std::size_t i = 0; i < queue.size(); ++i) all = table_row(row, queue[i], int(i) + 1) && all;
                    if (!queue.empty())
                        first[soak].push_back(kt::tool::card_time_error(queue.front().log, queue.front().plan));
                    if (int(queue.size()) < row.batches) {
                        print_line("  the queue stopped after batch " + std::to_string(queue.size()));
                        all = false;
                    }
                }
            // The first batch of the day as an operator runs it: charged when the program says ready. And all
            // of a level's first batches together, whenever they were charged.
            std::vector<std::pair<std::string, std::vector<kt::tool::CardTimeError>>> groups;
            if (first.count(0.0)) groups.emplace_back("charged when ready", first[0.0]);
            std::vector<kt::tool::CardTimeError> every;
            for (const auto& [soak, errors] : first) every.insert(every.end(), errors.begin(), errors.end());
            groups.emplace_back("every charge moment", every);
            for (const auto& [name, errors] : groups) {
                double fc = 0.0, total = 0.0;
                for (const auto& e : errors) {
                    fc += e.fc_s / double(errors.size());
                    total += e.total_s / double(errors.size());
                }
                const std::string why = kt::tool::first_batches_miss(errors);
                print_line(std::string(to_string(l)) + " first batches, " + name + ": mean FC " + signed1(fc) +
                    " s, mean total " + signed1(total) + " s (within " +
                    py_g(kt::tool::FIRST_BATCH_MEAN_TOLERANCE_S) + " s)  " +
                    (why.empty() ? std::string("ok") : "FAIL: " + why));
                all = why.empty() && all;
            }
        }
        return all ? 0 : 1;
    } catch (const UserError& e) {
        std::fputs(("simulate_batch: " + e.message().toStdString() + " " + e.cause() + "\n").c_str(), stderr);
        return 1;
    } catch (const std::exception& e) {
        std::fputs(("simulate_batch: " + std::string(e.what()) + "\n").c_str(), stderr);
        return 1;
    }
}
