// Operate screen timing: one batch on the simulated roaster (virtual clock), each sample handed to the
// operation as the link's feed would, the screen's redraw and paint included. Prints the main thread's CPU time
// per sample. With --shots DIR it also saves screenshots at minute 1 and minute 12 after CHARGE, at two
// sizes and in the three palettes. With --at N,M the batch is never dropped and the mean over the 100 samples
// up to sample N and up to sample M is printed with their ratio: the cost of a sample must not grow with the
// roast's length. With --rounds R the batch is run R times and each of the two means is the lowest of them.
// Usage: bench_operate [--samples N] [--speed S] [--shots DIR] [--at N,M [--rounds R]]

#include "core/clock.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/simulator/simulator_driver.h"
#include "engine/link_feed.h"
#include "engine/roast_operation.h"
#include "roasters/profile_file.h"
#include "catalog/startup_hooks.h"
#include "ui/kit/alarm_sound.h"
#include "ui/operate/operate_screen.h"
#include "ui/kit/theme.h"
#include "support/fixtures/catalog_fixtures.h"
#include "support/operate_probe.h"
#include "tool_cli.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QPixmap>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

using namespace kt;

namespace {

double thread_cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

using kt::tool::print_line;
using kt::tool::usage_error;


class SilentSink : public AlarmSink {
public:
    Status status() const override { return Status::Ready; }
    void play() override {}
    void stop() override {}
};

struct Shot {
    double elapsed_s;
    const char* name;
    bool done = false;
};

// One sample handed to the screen, then the coalesced redraw and its paint. Kept out of line so that a
// profiler can count this part alone (callgrind --toggle-collect='*measured_sample*').
[[gnu::noinline]] double measured_sample(OperateScreen& screen, const Sample& s)
{
    const double c0 = thread_cpu_s();
    screen.op.on_sample(s);
    // The first pass runs the coalesced redraw, which asks for a paint; the second paints, as the running
    // program does for every sample at one a second (one pass alone left every second sample unpainted).
    QApplication::processEvents();
    QApplication::processEvents();
    return thread_cpu_s() - c0;
}

void save_shots(OperateScreen& screen, QApplication& app, const QString& dir, const char* when)
{
    // The smallest size the layout allows (its minimum size hint), and the full-HD-like one.
    const QSize least = screen.minimumSizeHint();
    const std::pair<int, int> sizes[] = {{1600, 1000}, {least.width(), least.height()}};
    for (const char* palette : {"dark", "light", "high_contrast"}) {
        theme::apply(palette, &app);
        for (const auto& [w, h] : sizes) {
            screen.resize(w, h);
            screen.refresh_all();
            for (int i = 0; i < 5; ++i) QApplication::processEvents();
            const QString file = dir + QStringLiteral("/operate-") + language() + QLatin1Char('-') + QString::fromLatin1(when) + QLatin1Char('-')
                                 + QString::fromLatin1(palette) + QLatin1Char('-') + qs(std::to_string(w)) + QLatin1Char('x')
                                 + qs(std::to_string(h)) + QStringLiteral(".png");
            if (!screen.grab().save(file)) usage_error("cannot write " + u8(file));
            print_line("wrote " + u8(file));
        }
    }
    theme::apply("dark", &app);
    screen.resize(1600, 1000);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("CPU time of the operate screen per sample on the simulated roaster."));
    parser.addHelpOption();
    parser.addOption({"samples", "Samples to run.", "n", "1200"});
    parser.addOption({"speed", "Simulator speed factor.", "speed", "10"});
    parser.addOption({"shots", "Folder for screenshots at minute 1 and 12 after CHARGE.", "dir"});
    parser.addOption({"lang", "Interface language: ko or en.", "lang", "ko"});
    parser.addOption({"at", "Two sample counts N,M: never drop, print the mean over the 100 samples up to each and M over N.", "n,m"});
    parser.addOption({"rounds", "With --at: batches run, each window's mean the lowest of them.", "n", "1"});
    parser.process(app);
    bool ok = false;
    const int samples = parser.value("samples").toInt(&ok);
    if (!ok || samples < 10) usage_error("--samples must be an integer of at least 10");
    const double speed = parser.value("speed").toDouble(&ok);
    if (!ok || !(speed > 0) || speed > 1000) usage_error("--speed must be a positive number");
    const QString shots = parser.value("shots");
    if (!shots.isEmpty() && !QDir().mkpath(shots)) usage_error("cannot create " + u8(shots));

    std::vector<int> at;
    if (parser.isSet("at")) {
        for (const QString& part : parser.value("at").split(QLatin1Char(','))) {
            const int v = part.toInt(&ok);
            if (!ok || v < 100) usage_error("--at takes two sample counts of at least 100, such as 600,7200");
            at.push_back(v);
        }
        if (at.size() != 2 || at[0] >= at[1]) usage_error("--at takes two increasing sample counts, such as 600,7200");
    }
    const int run = at.empty() ? samples : at[1];
    const int rounds = parser.value("rounds").toInt(&ok);
    if (!ok || rounds < 1 || rounds > 20) usage_error("--rounds must be an integer from 1 to 20");
    if (rounds > 1 && at.empty()) usage_error("--rounds goes with --at");

    const QString lang = parser.value("lang");
    if (lang != QLatin1String("ko") && lang != QLatin1String("en")) usage_error("--lang must be ko or en");
    set_language(lang);
    install_startup_hooks();
    theme::Fonts::init();
    theme::apply("dark", &app);

    // One batch from a fresh screen: its CPU per sample and when it was charged.
    struct Batch {
        std::vector<double> per_sample;
        std::optional<double> charge_at;
    };
    const auto one_batch = [&](bool with_shots) {
        const RoasterProfile profile = test::tested_simulator(speed);
        ManualClock clock(0.0, 1.7e9);
        SimulatorDriver driver(profile.connection(), clock);
        driver.bind_profile(profile.share());
        const double load_g = 0.6 * profile.data().max_load_g;
        driver.prepare_batch(load_g);
        driver.connect();

        OperationOptions opts;
        opts.clock = [&clock] { return clock.now(); };
        opts.wall_clock = [&clock] { return clock.wall(); };
        opts.send_control_reason = [&driver](Control c, double pct, const QString& reason) -> SendResult {
            try {
                driver.write(c, pct, std::nullopt, reason);
            } catch (const UserError&) {
            }
            return true;
        };
        opts.notify_device = [&driver](RoastEvent e) { driver.notify_event(e); };
        RunSetup setup(profile);
        setup.load_g = load_g;
        setup.title = QStringLiteral("bench_operate");
        setup.simulator_speed = speed;
        setup.coffee_label = QStringLiteral("에티오피아 예가체프");
        RoastOperation op(setup, opts);
        op.start();

        OperateOptions so;
        so.clock = [&clock] { return clock.now(); };
        so.alarm_sound = new AlarmSound(std::make_unique<SilentSink>(), [] {});
        give_link_access(op, nullptr);   // no link: nothing is written, as a batch without one
        OperateScreen screen(op, nullptr, nullptr, nullptr, so);
        screen.resize(1600, 1000);
        screen.show();
        QApplication::processEvents();
        // Each sample is written to the roaster once the plan is running: a permission the simulator grants itself.
        op.set_write_policy([](Control) { return true; });

        std::vector<Shot> shot_plan = {{60.0, "minute01"}, {720.0, "minute12"}};
        const double interval = profile.data().sampling_interval;
        const double origin = clock.now();
        std::vector<double> per_sample;
        per_sample.reserve(std::size_t(samples));
        bool fc = false, dropped = false;
        std::optional<double> charge_at;
        for (int i = 1; i <= run && op.session.recording(); ++i) {
            clock.set(origin + double(i) * interval / speed);
            Sample s(double(i) * interval);
            for (const auto& [sig, v] : driver.read()) s = s.with(sig, v);

            per_sample.push_back(measured_sample(screen, s));

            ThermalModel& model = driver.model();
            if (!op.session.has_event(RoastEvent::CHARGE)) {
                if (op.ready_to_charge(op.last_update ? op.last_update->bt : std::nullopt) || i >= 240) {
                    probe(screen).press(RoastEvent::CHARGE);
                    charge_at = s.t();
                }
                continue;
            }
            const double elapsed = op.session.time_since_charge().value_or(0.0);
            if (!fc && model.bean >= op.plan.fc_bt) {
                fc = true;
                probe(screen).press(RoastEvent::FC_START);
            }
            if (with_shots)
                for (Shot& sh : shot_plan)
                    if (!sh.done && elapsed >= sh.elapsed_s) {
                        sh.done = true;
                        save_shots(screen, app, shots, sh.name);
                    }
            const bool hold = with_shots && !shot_plan.back().done;
            const auto target = op.predicted_drop_time();
            if (!dropped && !hold && at.empty() && target && elapsed >= *target) {
                dropped = true;
                probe(screen).press(RoastEvent::DROP);
            }
        }
        screen.shutdown();
        return Batch{std::move(per_sample), charge_at};
    };
    const Batch first = one_batch(!shots.isEmpty());
    const std::vector<double>& per_sample = first.per_sample;
    std::vector<double> sorted = per_sample;
    std::sort(sorted.begin(), sorted.end());
    double total = 0.0;
    for (double v : per_sample) total += v;
    const auto ms = [](double s) { return py_fixed(s * 1000.0, 3); };
    print_line("operate screen 1600x1000 offscreen, simulator speed " + py_g(speed) + ", " + std::to_string(per_sample.size())
        + " samples (CHARGE at " + (first.charge_at ? py_fixed(*first.charge_at, 0) + " s" : std::string("-")) + ")");
    print_line("main-thread CPU per sample: mean " + ms(total / double(per_sample.size())) + " ms  median "
        + ms(sorted[sorted.size() / 2]) + " ms  p95 " + ms(sorted[sorted.size() * 95 / 100]) + " ms  max "
        + ms(sorted.back()) + " ms (target under 3)");
    if (!at.empty()) {
        // A window of 100 samples is a fifth of a second of CPU, within which this machine's speed can swing by
        // half: each window's figure is the lowest of the rounds, each round a batch of its own.
        std::optional<double> a, b;
        for (int round = 1; round <= rounds; ++round) {
            const Batch batch = round == 1 ? Batch{} : one_batch(false);
            const std::vector<double>& times = round == 1 ? per_sample : batch.per_sample;
            if (int(times.size()) < at[1]) usage_error("the batch ended before sample " + std::to_string(at[1]));
            const auto window = [&](int upto) {
                double sum = 0.0;
                for (int k = upto - 100; k < upto; ++k) sum += times[std::size_t(k)];
                return sum / 100.0;
            };
            const double ra = window(at[0]), rb = window(at[1]);
            if (rounds > 1)
                print_line("  round " + std::to_string(round) + ": " + ms(ra) + " ms up to sample " + std::to_string(at[0]) + ", "
                           + ms(rb) + " ms up to sample " + std::to_string(at[1]) + ", ratio " + py_fixed(rb / ra, 3));
            a = std::min(a.value_or(ra), ra);
            b = std::min(b.value_or(rb), rb);
        }
        print_line("CPU per sample near sample " + std::to_string(at[0]) + ": mean " + ms(*a) + " ms; near sample "
                   + std::to_string(at[1]) + ": mean " + ms(*b) + " ms; growth " + py_fixed(*b / *a, 3) + " (target under 1.2"
                   + (rounds > 1 ? ", each the lowest of " + std::to_string(rounds) + " batches)" : std::string(")")));
    }
    return 0;
}
