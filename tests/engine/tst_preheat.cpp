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
#include "support/test_main.h"

#include <QtTest>
#include <cmath>

using namespace kt;

namespace {

Json leaf(double v) { return Json{{"value", v}, {"source", "user_override"}}; }

DeviceTraits traits_with(double max_step, double approach_cap = 100.0)
{
    return resolve_traits("semi_hot_air",
                          Json{{"preheat", {{"max_step_pct", leaf(max_step)}, {"approach_max_heat_pct", leaf(approach_cap)}}}});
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
        QTest::newRow("2 above: learned feed-forward") << 200.0 << 202.0 << 60.0 << 55.92;
        QTest::newRow("4 above: twice the excess") << 200.0 << 204.0 << 60.0 << 52.0;
        QTest::newRow("12 above: at most 20") << 200.0 << 212.0 << 60.0 << 40.0;
        QTest::newRow("near safety limit: 20 down") << 216.0 << 220.0 << 60.0 << 40.0;
        QTest::newRow("near safety limit: no increase") << 230.0 << 220.0 << 40.0 << 40.0;
    }
    void step_limits()
    {
        QFETCH(double, target);
        QFETCH(double, bt);
        QFETCH(double, applied);
        QFETCH(double, expected);
        PreheatController pc(traits_with(5.0), target);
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
        QTest::newRow("ET 85 above for 60 s") << "gap" << 85.0 << 60.0 << NOT_RISING;
        QTest::newRow("ET 85 above for 59 s") << "gap" << 85.0 << 59.0 << "";
        QTest::newRow("ET 79 above for 60 s") << "gap" << 79.0 << 60.0 << "";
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
        PreheatController pc(traits, plan.charge_temp);
        const double band = traits.real("preheat.ready_tolerance_c");
        Run r;
        r.target = plan.charge_temp;
        for (; now <= duration_s; now += 1.0) {
            model.step(1.0);
            auto rd = model.readings(0.0);
            const double bt = stuck_bt.value_or(rd.at(Signal::BT));
            const double applied = ac.handed_value(Control::HEAT).value_or(0.0);
            if (auto rec = pc.observe(now, bt, applied, rd.at(Signal::ET))) {
                ac.set_value(Control::HEAT, *rec);
                if (ac.writable(Control::HEAT)) {
                    model.heat = *rec;
                    ac.note_handed(Control::HEAT, *rec);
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
