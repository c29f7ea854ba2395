// Preheat controller (unit cases and the closed loop on the simulator's thermal model) and the
// preheat alarm.

#include "core/i18n.h"
#include "core/json_text.h"
#include "core/pyformat.h"
#include "core/text_util.h"
#include "devices/simulator/thermal_model.h"
#include "engine/auto_controller.h"
#include "engine/auto_plan.h"
#include "engine/preheat_alarm.h"
#include "engine/preheat_controller.h"
#include "engine_fixtures.h"
#include "devices/simulator/simulator_driver.h"
#include "catalog/startup_hooks.h"
#include "engine/roast_operation.h"
#include "roasters/profile_file.h"
#include "core/clock.h"
#include "support/test_main.h"

#include <QtTest>
#include <algorithm>
#include <cmath>
#include <map>

using namespace kt;

namespace {

Json leaf(double v) { return Json{{"value", v}, {"source", "user_override"}}; }

// The unit cases pin the hold's gains, so they check the arithmetic and not the shipped tuning.
DeviceTraits traits_with(double max_step, double approach_cap = 100.0)
{
    return resolve_traits("semi_hot_air",
                          Json{{"preheat", {{"max_step_pct", leaf(max_step)},
                                            {"approach_max_heat_pct", leaf(approach_cap)},
                                            {"max_heat_pct", leaf(80.0)},
                                            {"approach_margin_c", leaf(15.0)},
                                            {"hold_kp_pct_per_c", leaf(2.0)},
                                            {"hold_ki_pct_per_c_s", leaf(0.02)},
                                            {"hold_feedforward_pct", leaf(30.0)}}}});
}

// The shipped simulator preset, as the application and simulate_batch use it.
RoasterProfile shipped_simulator()
{
    install_startup_hooks();
    for (const RoasterProfile& p : builtin_presets())
        if (p.data().id == "simulator") return p;
    throw std::runtime_error("no simulator preset");
}

const QString NOT_RISING = QStringLiteral("BT가 오르지 않습니다 · 프로브를 확인하세요");
const QString NO_DATA = QStringLiteral("BT 데이터 없음 · 프로브를 확인하세요");

} // namespace

class TestPreheatController : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { set_language("ko"); }

    void approach_climbs_by_the_step_up_to_the_cap()
    {
        PreheatController pc(traits_with(10.0, 80.0), 200.0);
        QList<double> got;
        double applied = 0.0;
        for (int i = 0; i < 10; ++i) {
            auto r = pc.observe(2.0 * i, 60.0, applied);
            if (!r) break;
            got << *r;
            applied = *r;
        }
        QCOMPARE(got, (QList<double>{10, 20, 30, 40, 50, 60, 70, 80}));
        QCOMPARE(qs(pc.phase), QStringLiteral("approach"));
        // Within update_s nothing, unless forced; a recommendation the roaster has not taken up comes again.
        PreheatController q(traits_with(10.0, 80.0), 200.0);
        QCOMPARE(q.observe(0.0, 60.0, 0.0), std::optional<double>(10.0));
        QVERIFY(!q.observe(1.0, 60.0, 0.0));
        QCOMPARE(q.observe(1.5, 60.0, 0.0, std::nullopt, true), std::optional<double>(10.0));
    }

    // The time to a 200 °C target on BT traces of an empty drum heating up, sampled each second: the
    // estimate follows the slowing approach, waits for a whole minute of samples, and gives none where the
    // trace will not reach the target.
    void estimate_follows_the_approach_data()
    {
        QTest::addColumn<QString>("kind");   // "first-order": T = eq - (eq - 25) e^(-t/tau); "line": 100 + rate t
        QTest::addColumn<double>("a");       // eq, or rate in °C/s
        QTest::addColumn<double>("tau");
        QTest::addColumn<double>("now");     // seconds since the start of the trace
        QTest::addColumn<double>("left");    // the true time to the target; negative: no estimate
        // At 190 s BT is 107 °C and 521 s from the target; a line through the last minute says 5 min.
        QTest::newRow("slowing approach, far below") << "first-order" << 230.0 << 370.0 << 190.0 << 521.0;
        QTest::newRow("slowing approach, near") << "first-order" << 230.0 << 370.0 << 600.0 << 111.0;
        QTest::newRow("steady rise") << "line" << 0.25 << 0.0 << 200.0 << 200.0;
        QTest::newRow("half a minute of samples") << "first-order" << 230.0 << 370.0 << 40.0 << -1.0;
        QTest::newRow("equilibrium below the target") << "first-order" << 190.0 << 200.0 << 200.0 << -1.0;
        QTest::newRow("not rising") << "line" << 0.0 << 0.0 << 300.0 << -1.0;
    }
    void estimate_follows_the_approach()
    {
        QFETCH(QString, kind);
        QFETCH(double, a);
        QFETCH(double, tau);
        QFETCH(double, now);
        QFETCH(double, left);
        PreheatController c(resolve_traits("direct"), 200.0);
        c.samples.clear();
        for (double t = std::max(0.0, now - 119.0); t <= now; t += 1.0)
            c.samples.emplace_back(t, kind == QLatin1String("line") ? 100.0 + a * t : a - (a - 25.0) * std::exp(-t / tau));
        const double bt = c.samples.back().second;
        c.last_bt = bt;
        const std::optional<double> eta = c.eta_s(bt);
        if (left < 0) {
            QVERIFY2(!eta, qPrintable(qs(py_g(eta.value_or(0)))));
            return;
        }
        QVERIFY(eta);
        QVERIFY2(std::fabs(*eta - left) <= 0.1 * left, qPrintable(qs(py_g(*eta))));
    }

    void hold_switch_resets_the_integral()
    {
        PreheatController pc(traits_with(10.0), 200.0);
        pc.integral = 50.0;
        pc.observe(0.0, 185.0, 30.0);
        QCOMPARE(qs(pc.phase), QStringLiteral("hold"));
        QCOMPARE(pc.integral, 0.0);
    }

    void step_limits_data()
    {
        QTest::addColumn<double>("target");
        QTest::addColumn<double>("bt");
        QTest::addColumn<double>("applied");
        QTest::addColumn<double>("expected");
        QTest::addColumn<double>("max_heat");
        QTest::newRow("2 above: learned feed-forward") << 200.0 << 202.0 << 60.0 << 55.92 << 80.0;
        QTest::newRow("4 above: twice the excess") << 200.0 << 204.0 << 60.0 << 52.0 << 20.0;
        QTest::newRow("12 above: at most 20") << 200.0 << 212.0 << 60.0 << 40.0 << 20.0;
        // 2 above alone would allow 5 down; near the limit 20 (a low maximum makes the hold want 30).
        QTest::newRow("near safety limit: 20 down") << 218.0 << 220.0 << 60.0 << 40.0 << 30.0;
        QTest::newRow("near safety limit: no increase") << 230.0 << 220.0 << 40.0 << 40.0 << 80.0;
    }
    void step_limits()
    {
        QFETCH(double, target);
        QFETCH(double, bt);
        QFETCH(double, applied);
        QFETCH(double, expected);
        QFETCH(double, max_heat);
        PreheatController pc(traits_with(5.0), target, PreheatOptions{max_heat});
        auto r = pc.observe(0.0, bt, applied);
        QVERIFY(r);
        QCOMPARE(*r, expected);
    }

    void probe_faults_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("amount");
        QTest::addColumn<double>("at");
        QTest::addColumn<QString>("fault");
        QTest::newRow("cap 180 s, +1.5") << "cap" << 1.5 << 180.0 << NOT_RISING;
        QTest::newRow("cap 180 s, +2.0 restarts") << "cap" << 2.0 << 180.0 << "";
        QTest::newRow("cap 170 s, +0") << "cap" << 0.0 << 170.0 << "";
        // Refused writes: the recommendation sits at the cap, but the roaster never got it.
        QTest::newRow("cap 300 s, +0, heat never given") << "unknown" << 0.0 << 300.0 << "";
        QTest::newRow("ET 85 above for 60 s") << "gap" << 85.0 << 60.0 << NOT_RISING;
        QTest::newRow("ET 85 above for 59 s") << "gap" << 85.0 << 59.0 << "";
        QTest::newRow("ET 79 above for 60 s") << "gap" << 79.0 << 60.0 << "";
        QTest::newRow("ET 85 above for 60 s, heat never given") << "gap-unknown" << 85.0 << 60.0 << "";
        QTest::newRow("BT missing 10.5 s") << "missing" << 0.0 << 10.5 << NO_DATA;
        QTest::newRow("BT missing 10 s") << "missing" << 0.0 << 10.0 << "";
    }
    void probe_faults()
    {
        QFETCH(QString, kind);
        QFETCH(double, amount);
        QFETCH(double, at);
        QFETCH(QString, fault);
        PreheatController pc(traits_with(10.0, 80.0), 200.0);
        if (kind == "cap") {
            for (double t = 0.0; t < at; t += 10.0) pc.observe(t, 30.0 + amount * t / at, 80.0);
            pc.observe(at, 30.0 + amount, 80.0);
        } else if (kind == "unknown") {
            for (double t = 0.0; t <= at; t += 10.0) pc.observe(t, 30.0, std::nan(""));
            QCOMPARE(pc.recommendation_pct, 80.0);
        } else if (kind == "gap-unknown") {
            for (double t = 0.0; t <= at; t += 10.0) pc.observe(t, 100.0, std::nan(""), 100.0 + amount);
        } else if (kind == "gap") {
            for (double t = 0.0; t < at; t += 10.0) pc.observe(t, 100.0, 20.0, 100.0 + amount);
            pc.observe(at, 100.0, 20.0, 100.0 + amount);
        } else {
            pc.observe(0.0, 100.0, 20.0);
            pc.observe(5.0, std::nullopt, 20.0);
            pc.observe(at, std::nullopt, 20.0);
        }
        QCOMPARE(pc.sensor_fault.value_or(QString()), fault);
    }

    // Without a valid BT the fault says what was read: a reading outside the valid range (0–300 °C) is
    // shown on the readout, so calling it missing data would contradict it.
    void no_valid_bt_text_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("read");   // a sample carried BT at all
        QTest::addColumn<double>("bt_value");
        QTest::addColumn<QString>("fault");
        QTest::newRow("ko, missing") << "ko" << false << 0.0 << NO_DATA;
        QTest::newRow("ko, above the range")
            << "ko" << true << 324.0 << QString::fromUtf8("BT 324.0°C · 유효 범위 0–300°C 밖 · 프로브를 확인하세요");
        QTest::newRow("en, missing") << "en" << false << 0.0 << "No BT data · check the probe";
        QTest::newRow("en, above the range")
            << "en" << true << 324.0 << QString::fromUtf8("BT 324.0°C · outside the valid range 0–300°C · check the probe");
        QTest::newRow("en, below the range")
            << "en" << true << -4.0 << QString::fromUtf8("BT -4.0°C · outside the valid range 0–300°C · check the probe");
        QTest::newRow("en, not a number") << "en" << true << std::nan("") << "No BT data · check the probe";
    }
    void no_valid_bt_text()
    {
        QFETCH(QString, language);
        QFETCH(bool, read);
        QFETCH(double, bt_value);
        QFETCH(QString, fault);
        const std::optional<double> bt = read ? std::optional<double>(bt_value) : std::nullopt;
        set_language(language);
        PreheatController pc(traits_with(10.0), 200.0);
        pc.observe(0.0, 100.0, 20.0);
        pc.observe(5.0, bt, 20.0);
        pc.observe(10.5, bt, 20.0);
        const QString shown = pc.sensor_fault.value_or(QString());
        set_language(QStringLiteral("ko"));
        QCOMPARE(shown, fault);
    }

    // BT parked under the target (the plant needs more than the feed-forward): the hold climbs to the
    // full allowed heat instead of stopping where the integral bound used to cap it (about 61 %), or,
    // parked beyond the integral's band after a low feed-forward was learned (the roaster held 20 %
    // while BT stood at the target), where the proportional part alone would leave it.
    void hold_reaches_the_full_allowed_heat_data()
    {
        QTest::addColumn<double>("under");
        QTest::addColumn<bool>("learned_low");
        QTest::newRow("3 °C under") << 3.0 << false;
        QTest::newRow("3 °C under a low learned heat") << 3.0 << true;
        QTest::newRow("just outside the integral's band") << 10.5 << true;
        QTest::newRow("14 °C under") << 14.0 << true;
    }
    void hold_reaches_the_full_allowed_heat()
    {
        QFETCH(double, under);
        QFETCH(bool, learned_low);
        PreheatController pc(resolve_traits("semi_hot_air"), 200.0);
        double applied = 40.0;
        const double settled_until = learned_low ? 600.0 : 0.0;
        for (double t = 0.0; t <= 4200.0; t += 2.0) {
            if (learned_low && t == settled_until)
                QVERIFY2(pc.learned_feedforward_pct && *pc.learned_feedforward_pct == 20.0, "nothing learned");
            const double bt = t < settled_until ? 200.0 : 200.0 - under;
            const auto r = pc.observe(t, bt, t < settled_until ? 20.0 : applied);
            if (r && t >= settled_until) applied = *r;
        }
        QCOMPARE(qs(pc.phase), QStringLiteral("hold"));
        QCOMPARE(applied, pc.max_heat_pct);
        QVERIFY(pc.max_heat_pct > 61.0);
    }

    // At the maximum heat the integral stops growing, so heat comes down as soon as BT passes the target.
    void anti_windup_at_maximum_heat()
    {
        PreheatController pc(traits_with(10.0), 200.0);
        double applied = 80.0;
        for (double t = 0.0; t <= 1200.0; t += 2.0)
            if (auto r = pc.observe(t, 192.0, applied)) applied = *r;
        QCOMPARE(applied, 80.0);
        QCOMPARE(pc.integral, 0.0);
        // BT steps above the target: with no wound-up integral the very next update lowers heat.
        const auto r = pc.observe(1202.0, 202.0, applied);
        QVERIFY(r && *r < 80.0);
    }

    void modes()
    {
        PreheatController pc(traits_with(10.0), 200.0, PreheatOptions{std::nullopt, 30.0, 0.0, 26.25, std::nullopt, false});
        pc.manual(95.0);
        QCOMPARE(pc.recommendation_pct, 80.0);   // clamped to max_heat_pct
        QVERIFY(!pc.observe(10.0, 100.0, 80.0));
        pc.resume(20.0);
        QCOMPARE(qs(pc.control()), QStringLiteral("auto"));
        QVERIFY(pc.enter_safety_hold());
        QVERIFY(!pc.enter_safety_hold());
        QVERIFY(!pc.observe(20.0, 100.0, 0.0, std::nullopt, true));
        pc.retarget(210.0, 30.0, 120.0);
        QCOMPARE(qs(pc.control()), QStringLiteral("safety_hold"));
        QCOMPARE(qs(json_dumps(pc.to_dict(95.06, 26.25))),
                 QStringLiteral("{\"control\": \"safety_hold\", \"target_c\": 210.0, \"start_bt\": 120.0, \"duration_s\": 65.1, \"ambient_c\": 26.2}"));
        PreheatController fresh(traits_with(10.0), 200.0, PreheatOptions{std::nullopt, 0.0, 0.0, 26.25, std::nullopt, false});
        QCOMPARE(qs(json_dumps(fresh.to_dict(-1.0))),
                 QStringLiteral("{\"control\": \"auto\", \"target_c\": 200.0, \"start_bt\": 26.2, \"duration_s\": 0.0}"));
        fresh.pause();
        QVERIFY(!fresh.observe(0.0, 100.0, 0.0));
        fresh.unpause();
        QCOMPARE(fresh.observe(100.0, 26.5, 0.0), std::optional<double>(10.0));
    }
};
KT_TEST_CLASS(TestPreheatController)

// The empty simulated roaster heated from ambient by the controller, stepped directly at 1 s. The "link"
// accepts heat only after the grant; the controller is fed what was delivered, as the operation must.
class TestPreheatClosedLoop : public QObject {
    Q_OBJECT

    struct Run {
        double target = 0.0;
        double overshoot = 0.0;
        std::optional<double> reached;   // first time within the ready band
        std::optional<double> settled;   // from then on always within the band
        QString fault;
        double fault_at = -1.0;
    };

    Run run(double grant_at, std::optional<double> stuck_bt, double duration_s)
    {
        const RoasterProfile profile = test::simulator_profile();
        const DeviceTraits traits = profile.traits();
        const RoastPlan plan = make_plan(profile, RoastLevel::MEDIUM, 500.0);
        ThermalModel model(1000.0, 1, 26.0, "semi_hot_air");
        double now = 0.0;
        AutoController ac(plan, {Control::HEAT, Control::AIR, Control::DRUM}, {},
                          [&](Control) { return now >= grant_at; }, [&] { return now; });
        ControlPath path;
        ac.set_control_path(&path);
        PreheatController pc(traits, plan.charge_temp);
        const double band = traits.real("preheat.ready_tolerance_c");
        Run r;
        r.target = plan.charge_temp;
        for (; now <= duration_s; now += 1.0) {
            model.step(1.0);
            auto rd = model.readings(0.0);
            const double bt = stuck_bt.value_or(rd.at(Signal::BT));
            const double applied = ac.held_value(Control::HEAT).value_or(0.0);
            if (auto rec = pc.observe(now, bt, applied, rd.at(Signal::ET))) {
                ac.set_value(Control::HEAT, *rec);
                if (ac.writable(Control::HEAT)) {
                    model.heat = *rec;
                    path.handed(Control::HEAT, *rec, std::nullopt, false, now);
                    path.report(Control::HEAT, *rec, ControlPath::Outcome::TAKEN, now);
                }
            }
            if (pc.sensor_fault && r.fault.isEmpty()) {
                r.fault = *pc.sensor_fault;
                r.fault_at = now;
            }
            const bool in_band = std::fabs(bt - r.target) <= band;
            if (in_band && !r.reached) r.reached = now;
            if (r.reached) r.overshoot = std::max(r.overshoot, bt - r.target);
            if (in_band && !r.settled) r.settled = now;
            if (!in_band) r.settled.reset();
        }
        return r;
    }

private Q_SLOTS:
    void reaches_and_holds_the_charge_temperature_data()
    {
        QTest::addColumn<double>("grant_at");
        QTest::newRow("granted at start") << 0.0;
        QTest::newRow("granted after 4 min") << 240.0;
    }
    void reaches_and_holds_the_charge_temperature()
    {
        QFETCH(double, grant_at);
        const double duration = 4800.0;
        const Run r = run(grant_at, std::nullopt, duration);
        qInfo().noquote() << "target" << qs(py_fixed(r.target, 1)) << "°C, reached in band at"
                          << qs(r.reached ? py_fixed(*r.reached, 0) : "never") << "s, settled at"
                          << qs(r.settled ? py_fixed(*r.settled, 0) : "never") << "s, overshoot"
                          << qs(py_fixed(r.overshoot, 2)) << "°C";
        QVERIFY2(r.fault.isEmpty(), qPrintable(r.fault + " at " + qs(py_g(r.fault_at))));
        QVERIFY(r.reached && r.settled);
        // Holds within the ready band for at least the last 20 minutes.
        QVERIFY2(*r.settled <= duration - 1200.0, qPrintable(qs(py_g(*r.settled))));
    }

    void stuck_probe_is_a_probe_fault()
    {
        const Run r = run(0.0, 26.0, 600.0);
        QCOMPARE(r.fault, NOT_RISING);
    }
};
KT_TEST_CLASS(TestPreheatClosedLoop)

// The whole preheat path on the shipped simulator preset: the roast operation with its plan's pre-charge
// air and drum, the simulated roaster's thermal model, writes delivered at once, virtual time at 1 s.
class TestPreheatOnTheSimulator : public QObject {
    Q_OBJECT

    struct Row {
        double target = 0.0;
        double full_heat_s = 0.0;          // full heat alone, from the same start, to the target
        std::optional<double> settled_s;   // start of the final stretch within the ready band
        double overshoot = 0.0;
        double band = 0.0;
        int writes = 0;
        std::optional<double> last_write_s;
        std::optional<double> target_s;                         // first time BT reaches the target
        std::map<double, std::optional<double>> eta_at;         // the estimate each second, to the target
    };

    static Row run(RoastLevel level, double load_pct, double after_full_s, bool watch_eta = false)
    {
        const RoasterProfile profile = shipped_simulator();
        ManualClock clock(0.0, 1.7e9);
        SimulatorDriver driver(profile.connection(), clock);
        driver.bind_profile(profile.share());
        const double load_g = load_pct / 100.0 * profile.data().max_load_g;
        driver.prepare_batch(load_g);
        driver.connect();
        struct Delivery {
            Control control;
            double pct;
            std::optional<QString> error;
        };
        std::vector<Delivery> deliveries;
        Row r;
        double now = 0.0;
        OperationOptions opts;
        opts.clock = [&clock] { return clock.now(); };
        opts.wall_clock = [&clock] { return clock.wall(); };
        opts.send_control_reason = [&](Control c, double pct, const QString& reason) -> SendResult {
            try {
                driver.write(c, pct, std::nullopt, reason);
                deliveries.push_back({c, pct, std::nullopt});
                if (c == Control::HEAT) {
                    ++r.writes;
                    r.last_write_s = now;
                }
            } catch (const UserError& e) {
                deliveries.push_back({c, pct, e.message()});
            }
            return true;
        };
        RunSetup setup(profile);
        setup.level = level;
        setup.load_g = load_g;
        RoastOperation op(setup, opts);
        auto flush = [&] {
            for (std::size_t i = 0; i < deliveries.size(); ++i)
                op.control_delivery(deliveries[i].control, deliveries[i].pct, deliveries[i].error);
            deliveries.clear();
        };
        op.start();
        flush();
        r.target = op.plan.charge_temp;
        r.band = op.traits.real("preheat.ready_tolerance_c");

        ThermalModel full(profile.data().max_load_g, 1, driver.model().ambient(), "semi_hot_air");
        full.air = driver.model().air;
        full.drum = driver.model().drum;
        full.heat = 100.0;
        while (full.readings().at(Signal::BT) < r.target && r.full_heat_s < 7200.0) {
            full.step(1.0);
            r.full_heat_s += 1.0;
        }

        for (int i = 1; now < r.full_heat_s + after_full_s; ++i) {
            now = double(i);
            clock.set(now);
            Sample s(now);
            for (const auto& [sig, v] : driver.read()) s = s.with(sig, v);
            op.on_sample(s);
            flush();
            op.safety_tick();
            flush();
            const double bt = *s.bt();
            if (watch_eta && !r.target_s) r.eta_at[now] = op.preheat_status().eta_s;
            if (!r.target_s && bt >= r.target) r.target_s = now;
            r.overshoot = std::max(r.overshoot, bt - r.target);
            if (std::fabs(bt - r.target) <= r.band) {
                if (!r.settled_s) r.settled_s = now;
            } else {
                r.settled_s.reset();
            }
        }
        if (!op.safety.active().empty()) r.settled_s.reset();   // an alert would have held the heat at 0
        return r;
    }

private Q_SLOTS:
    void initTestCase() { set_language("ko"); }

    void reaches_the_ready_band_soon_after_full_heat_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<double>("load");
        for (RoastLevel level : {RoastLevel::LIGHT, RoastLevel::MEDIUM, RoastLevel::DARK})
            for (double load : {20.0, 50.0, 80.0, 100.0})
                QTest::newRow(qPrintable(qs(std::string(to_string(level)) + " " + py_g(load) + "%")))
                    << int(level) << load;
    }
    // From 26 °C: in the band no more than 5 min after full heat alone would reach the target, at most
    // 3 °C over it, and in the band from then on (30 min watched).
    void reaches_the_ready_band_soon_after_full_heat()
    {
        QFETCH(int, level);
        QFETCH(double, load);
        const Row r = run(RoastLevel(level), load, 1800.0);
        qInfo().noquote() << "target" << qs(py_fixed(r.target, 1)) << "°C | full heat" << qs(py_fixed(r.full_heat_s, 0))
                          << "s | in band from" << qs(r.settled_s ? py_fixed(*r.settled_s, 0) : std::string("never"))
                          << "s (+" << qs(r.settled_s ? py_fixed(*r.settled_s - r.full_heat_s, 0) : std::string("-"))
                          << "s) | overshoot" << qs(py_fixed(r.overshoot, 2)) << "°C | heat writes" << r.writes;
        QVERIFY2(r.settled_s, "never settled in the ready band");
        QVERIFY2(*r.settled_s <= r.full_heat_s + 300.0, qPrintable(qs(py_g(*r.settled_s - r.full_heat_s))));
        QVERIFY2(r.overshoot <= 3.0, qPrintable(qs(py_g(r.overshoot))));
    }

    // The time to the target that the preheat line shows, on a cold start: none while the heat-up is too
    // young to show how it slows, then the time the approach really takes, to within a minute or a quarter.
    // On this preset BT takes about 17 minutes to the target.
    void cold_start_estimate_data()
    {
        QTest::addColumn<double>("at");
        QTest::addColumn<bool>("known");
        QTest::newRow("0:10") << 10.0 << false;
        QTest::newRow("0:40") << 40.0 << false;
        QTest::newRow("4:00") << 240.0 << true;
        QTest::newRow("6:00") << 360.0 << true;
    }
    void cold_start_estimate()
    {
        QFETCH(double, at);
        QFETCH(bool, known);
        const Row r = run(RoastLevel::MEDIUM, 50.0, 300.0, true);
        QVERIFY(r.target_s && *r.target_s > at);
        const std::optional<double> eta = r.eta_at.at(at);
        const double left = *r.target_s - at;
        qInfo().noquote() << "at" << qs(py_fixed(at, 0)) << "s: estimate" << qs(eta ? py_fixed(*eta, 0) : std::string("—"))
                          << "s, at the target after" << qs(py_fixed(left, 0)) << "s";
        QCOMPARE(eta.has_value(), known);
        if (known) QVERIFY2(std::fabs(*eta - left) <= std::max(60.0, 0.25 * left), qPrintable(qs(py_g(*eta - left))));
    }

    // Whenever the line shows a time on the way up, not only at the rows above, it is that near: also in the
    // first seconds after the heat-up's fast start has settled enough for one, when a fit of the slowing
    // still reads an equilibrium just above the target.
    void cold_start_estimate_whenever_shown()
    {
        const Row r = run(RoastLevel::MEDIUM, 50.0, 300.0, true);
        QVERIFY(r.target_s);
        std::optional<double> first;
        int shown = 0;
        for (const auto& [at, eta] : r.eta_at) {
            if (!eta) continue;
            if (!first) first = at;
            ++shown;
            const double left = *r.target_s - at;
            QVERIFY2(std::fabs(*eta - left) <= std::max(60.0, 0.25 * left),
                     qPrintable(qs("at " + py_fixed(at, 0) + " s: estimate " + py_fixed(*eta, 0) + " s, left " +
                                   py_fixed(left, 0) + " s")));
        }
        qInfo().noquote() << "first estimate at" << qs(first ? py_fixed(*first, 0) : std::string("—")) << "s; shown"
                          << shown << "of" << r.eta_at.size() << "s; at the target at" << qs(py_fixed(*r.target_s, 0))
                          << "s";
        QVERIFY(first);
        QVERIFY2(double(shown) >= 0.8 * (*r.target_s - *first), "the estimate comes and goes");
    }

    // Once the roaster is heat-soaked the hold has nothing to change: no heat write for 5 minutes.
    void settled_hold_writes_nothing()
    {
        const Row r = run(RoastLevel::MEDIUM, 80.0, 3600.0);
        QVERIFY(r.settled_s && r.last_write_s);
        const double end = r.full_heat_s + 3600.0;
        qInfo().noquote() << "heat writes" << r.writes << "| last at" << qs(py_fixed(*r.last_write_s, 0)) << "s of"
                          << qs(py_fixed(end, 0)) << "s";
        QVERIFY2(*r.last_write_s <= end - 300.0, qPrintable(qs(py_g(end - *r.last_write_s))));
    }
};
KT_TEST_CLASS(TestPreheatOnTheSimulator)

class TestPreheatAlarm : public QObject {
    Q_OBJECT
    const Json ctx = Json::array({"preheat", "run-1"});

private Q_SLOTS:
    void rings_after_the_delay_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<double>("ready_for");
        QTest::addColumn<bool>("rings");
        QTest::newRow("exactly the delay") << 1 << 60.0 << true;
        QTest::newRow("one second less") << 1 << 59.0 << false;
        QTest::newRow("delay 0 never") << 0 << 600.0 << false;
    }
    void rings_after_the_delay()
    {
        QFETCH(int, minutes);
        QFETCH(double, ready_for);
        QFETCH(bool, rings);
        PreheatAlarm alarm(minutes);
        bool any = false;
        for (double t = 0.0; t <= ready_for; t += 1.0) any = alarm.update(100.0 + t, 203.0, 200.0, ctx) || any;
        QCOMPARE(any, rings);
        QCOMPARE(alarm.ringing(), rings);
    }

    void cadence_band_and_silence()
    {
        PreheatAlarm alarm(1);
        for (double t = 0.0; t < 60.0; t += 1.0) QVERIFY(!alarm.update(t, 197.0, 200.0, ctx));   // edge of the band
        QString pattern;
        for (double t = 60.0; t <= 80.0; t += 1.0) pattern += alarm.update(t, 200.0, 200.0, ctx) ? 'x' : '.';
        QCOMPARE(pattern, QStringLiteral("x.........x.........x"));
        QVERIFY(!alarm.update(81.0, 210.0, 200.0, ctx));   // left the band
        QVERIFY(!alarm.ringing());
        QCOMPARE(alarm.elapsed_s(), 0.0);
        QVERIFY(!alarm.update(82.0, 200.0, 200.0, ctx));   // delay starts again
        QVERIFY(alarm.update(142.0, 200.0, 200.0, ctx));
        alarm.silence();
        QVERIFY(!alarm.update(143.0, 210.0, 200.0, ctx));
        for (double t = 144.0; t < 300.0; t += 1.0) QVERIFY(!alarm.update(t, 200.0, 200.0, ctx));
        // A new context rings again after the delay.
        const Json next = Json::array({"next", 2, 205.0});
        QVERIFY(!alarm.update(300.0, 205.0, 205.0, next));
        QVERIFY(alarm.update(360.0, 205.0, 205.0, next));
    }

    void handoff_keeps_the_waiting_state()
    {
        PreheatAlarm alarm(1);
        const Json next = Json::array({"next", 2, 205.0});
        alarm.update(0.0, 205.0, 205.0, next);
        alarm.update(50.0, 205.0, 205.0, next);
        alarm.handoff(Json::array({"preheat", "run-2"}));
        QVERIFY(alarm.update(60.0, 205.0, 205.0, Json::array({"preheat", "run-2"})));
        alarm.silence();
        alarm.handoff(Json::array({"preheat", "run-3"}));
        QVERIFY(!alarm.update(70.0, 205.0, 205.0, Json::array({"preheat", "run-3"})));
        QVERIFY(alarm.silenced());
        // A tick without a context never rings and forgets the context.
        QVERIFY(!alarm.update(80.0, 205.0, 205.0));
        QVERIFY(alarm.context().is_null());
        QVERIFY(!alarm.silenced());
    }
};
KT_TEST_CLASS(TestPreheatAlarm)

#include "tst_preheat.moc"
