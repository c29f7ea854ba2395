// Simulated roaster: thermal model edge cases, time advance by the speed factor, and a golden trace.

#include "device_fixtures.h"
#include "devices/simulator/simulator_driver.h"
#include "support/test_main.h"

#include <QtTest/QTest>
#include <cmath>

using namespace kt;
using namespace kt::test;

namespace {

ConnectionConfig sim_connection(Json params = Json{{"seed", 1}, {"noise", 0.0}, {"speed", 10.0}})
{
    ConnectionConfig c = make_connection("simulator", {Control::HEAT, Control::AIR, Control::DRUM}, std::move(params));
    ChannelSpec drum;
    drum.signal = "DRUM_TEMP";
    c.channels.push_back(drum);
    return c;
}

// BT, ET and drum probe every 30 s of model time, from an independent transcription of the model
// equations (heat 100 %, air 30 % from ambient; CHARGE at the first reading of BT >= 130 °C, then
// heat 70 %, air 50 %, drum 60 %).
struct GoldenRow {
    int t;
    double bt, et, drum;
};
const GoldenRow GOLDEN[] = {
    {30, 34.144770, 55.259754, 30.014384},  {60, 43.059903, 90.476366, 36.369651},
    {90, 51.263376, 113.967722, 43.485426},  {120, 59.045626, 128.905770, 50.849803},
    {150, 66.545965, 139.196596, 58.233717},  {180, 73.829510, 147.155069, 65.535606},
    {210, 80.927729, 153.950915, 72.711555},  {240, 87.856814, 160.141704, 79.743685},
    {270, 94.626006, 165.987221, 86.625853},  {300, 101.241354, 171.607878, 93.357183},
    {330, 107.707424, 177.059980, 99.939140},  {360, 114.028068, 182.370561, 106.374207},
    {390, 120.206776, 187.553332, 112.665285},  {420, 126.246834, 192.615930, 118.815425},
    {450, 111.316998, 195.209955, 124.530615},  {480, 71.876539, 184.789603, 128.372416},
    {510, 74.399008, 175.475184, 131.257220},  {540, 89.525627, 170.984169, 133.818918},
    {570, 99.569802, 170.010746, 136.267588},  {600, 101.966374, 170.575552, 138.598718},
};

} // namespace

class SimulatorTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void goldenTraceAtSpeedTen()
    {
        const auto conn = sim_connection();
        ManualClock clock(0.0);
        SimulatorDriver sim(conn, clock);
        sim.bind_profile(make_profile(conn));
        sim.connect();
        sim.write(Control::HEAT, 100);
        sim.write(Control::AIR, 30);
        std::vector<double> bt;
        int charged_at = -1;
        std::size_t row = 0;
        for (int k = 1; k <= 600; ++k) {
            clock.set(k / 10.0);   // 0.1 s of clock time is 1 s of model time at speed 10
            const Readings r = sim.read();
            bt.push_back(r.at(Signal::BT));
            if (charged_at < 0 && r.at(Signal::BT) >= 130.0) {
                sim.notify_event(RoastEvent::CHARGE);
                sim.write(Control::HEAT, 70);
                sim.write(Control::AIR, 50);
                sim.write(Control::DRUM, 60);
                charged_at = k;
            }
            if (row < std::size(GOLDEN) && GOLDEN[row].t == k) {
                QVERIFY(std::fabs(r.at(Signal::BT) - GOLDEN[row].bt) < 1e-5);
                QVERIFY(std::fabs(r.at(Signal::ET) - GOLDEN[row].et) < 1e-5);
                QVERIFY(std::fabs(r.at(Signal::DRUM_TEMP) - GOLDEN[row].drum) < 1e-5);
                ++row;
            }
        }
        QCOMPARE(row, std::size(GOLDEN));
        QCOMPARE(charged_at, 439);
        // After CHARGE: a turning point (lowest BT) and a rising BT from there on.
        const auto tp = std::min_element(bt.begin() + charged_at, bt.end());
        QVERIFY(tp < bt.end() - 60);
        QVERIFY(*tp < 100.0);
        for (auto it = tp + 1; it != bt.end(); ++it) QVERIFY(*it > *(it - 1));
    }

    void zeroNoiseRepeatsAndSeedRepeats()
    {
        auto run = [](Json params) {
            ManualClock clock;
            SimulatorDriver sim(sim_connection(std::move(params)), clock);
            sim.connect();
            std::vector<double> out;
            for (int k = 1; k <= 20; ++k) {
                clock.set(k * 0.1);
                out.push_back(sim.read().at(Signal::BT));
            }
            return out;
        };
        const Json quiet{{"seed", 1}, {"noise", 0.0}};
        QCOMPARE(run(quiet), run(quiet));
        const Json noisy{{"seed", 7}, {"noise", 0.5}};
        QCOMPARE(run(noisy), run(noisy));
        QVERIFY(run(noisy) != run(Json{{"seed", 8}, {"noise", 0.5}}));
        QVERIFY(run(noisy) != run(quiet));
    }

    void advanceFollowsClockTimesSpeed()
    {
        ManualClock clock(5.0);
        SimulatorDriver sim(sim_connection(Json{{"speed", 4.0}, {"ambient_c", 20.0}}), clock);
        sim.write(Control::HEAT, 100);   // advances nothing yet, but from now on time counts
        ManualClock clock2(5.0);
        SimulatorDriver fresh(sim_connection(Json{{"speed", 4.0}}), clock2);
        clock2.set(100.0);
        QCOMPARE(fresh.read().at(Signal::BT), 26.0);   // reads before connect do not advance
        fresh.connect();
        fresh.notify_event(RoastEvent::CHARGE);
        clock2.set(101.0);
        (void)fresh.read();
        QCOMPARE(fresh.model().charge_age, 4.0);
        clock2.set(100.5);   // backwards: no advance
        (void)fresh.read();
        QCOMPARE(fresh.model().charge_age, 4.0);
        clock2.set(101.0);
        (void)fresh.read();
        QCOMPARE(fresh.model().charge_age, 6.0);
        clock.set(6.0);
        QVERIFY(sim.read().at(Signal::ET) > 20.0);   // 4 s of burner at full heat
    }

    void idleAtAmbientStays()
    {
        ThermalModel m;
        m.step(600);
        for (double v : {m.probe, m.exhaust_probe, m.drum_temp, m.drum_core, m.env, m.bean}) QCOMPARE(v, 26.0);
    }

    void chargeWarmsBeansByDrumContact_data()
    {
        QTest::addColumn<double>("core");
        QTest::addColumn<double>("bean");
        QTest::newRow("226") << 226.0 << 33.0;
        QTest::newRow("426 capped") << 426.0 << 38.0;
        QTest::newRow("cold drum") << 20.0 << 26.0;
    }
    void chargeWarmsBeansByDrumContact()
    {
        QFETCH(double, core);
        QFETCH(double, bean);
        ThermalModel m;
        m.drum_core = core;
        m.charge();
        QCOMPARE(m.bean, bean);
        QCOMPARE(m.moisture, 0.5 * 0.11);
    }

    void loads_data()
    {
        QTest::addColumn<double>("grams");
        QTest::addColumn<double>("load");
        QTest::addColumn<double>("fraction");
        QTest::newRow("half") << 500.0 << 0.5 << 0.5;
        QTest::newRow("over") << 2000.0 << 2.0 << 1.2;
        QTest::newRow("tiny") << 20.0 << 0.02 << 0.05;
    }
    void loads()
    {
        QFETCH(double, grams);
        QFETCH(double, load);
        QFETCH(double, fraction);
        ManualClock clock;
        SimulatorDriver sim(sim_connection(), clock);
        sim.prepare_batch(grams);
        QCOMPARE(sim.model().load, load);
        QCOMPARE(sim.model().load_frac, fraction);
    }

    void evaporationWindowAndPower()
    {
        ThermalModel m;
        m.drum_core = 250;
        m.charge();
        m.bean = 90.0;   // below the window: no moisture leaves
        m.step(0.25);
        QCOMPARE(m.moisture, m.initial_moisture);
        m.bean = 150.0;
        const double before = m.bean;
        m.step(0.25);
        QVERIFY(m.moisture < m.initial_moisture);
        QVERIFY(m.bean >= before);   // evaporation never turns the sensible power negative
        ThermalModel hot;
        hot.drum_core = 250;
        hot.charge();
        hot.bean = 205.0;
        hot.step(1.0);
        QCOMPARE(hot.moisture, hot.initial_moisture);
    }

    void dropSwingsTowardsAmbientPlusEighty()
    {
        ThermalModel m;
        m.drum_core = 200;
        m.charge();
        m.probe = 200.0;
        m.drop();
        m.step(0.25);
        // First sub-step after the drop heads for 106 °C with a 4 s lag.
        QVERIFY(std::fabs(m.probe - (200.0 + (106.0 - 200.0) / 4.0 * 0.25)) < 1e-9);
        m.step(10.0);
        QVERIFY(m.probe < 200.0);
        // A second discharge report (the drop detector after the discharge itself) leaves the swing running.
        ThermalModel twice = m;
        twice.drop();
        m.step(5.0);
        twice.step(5.0);
        QCOMPARE(twice.probe, m.probe);
        ThermalModel idle;
        idle.drop();   // not charged: nothing happens
        QVERIFY(!idle.dropped);
    }

    // The empty drum's probe reads mostly the metal, before charge and again once the drop's swing has
    // passed; the drum air follows the burner over its lag, not at once.
    void emptyDrumReadsItsMetal()
    {
        ThermalModel m;
        m.heat = 100;
        m.air = 25;
        m.step(1.0);
        const double settled = (BURNER_MAX_KW * (1 - direct_fraction("semi_hot_air")) + DRUM_AIR_CONDUCTANCE_KW_PER_K * 26.0 +
                                air_flow_kg_s(25) * CP_AIR_KJ_PER_KG_K * 26.0) /
                               (DRUM_AIR_CONDUCTANCE_KW_PER_K + air_flow_kg_s(25) * CP_AIR_KJ_PER_KG_K);
        QVERIFY(m.env - 26.0 < 0.2 * (settled - 26.0));
        m.heat = 60;
        m.step(3600);
        QVERIFY(m.env - m.drum_core > 5.0);
        QVERIFY(std::fabs(m.probe - m.drum_core) < std::fabs(m.probe - m.env));
        m.charge();
        m.step(300);
        m.drop();
        m.step(120);
        const double empty = m.env * (1 - PRECHARGE_BT_DRUM_FRACTION) + m.drum_core * PRECHARGE_BT_DRUM_FRACTION;
        QVERIFY2(std::fabs(m.probe - empty) < 1.0, qPrintable(QString::number(m.probe - empty)));
    }

    // First crack takes its heat over its span of bean temperatures and nothing outside it, so a light
    // roast's few degrees after the crack last as long as its card's DTR asks.
    void crackTakesItsHeatOverItsSpan()
    {
        const double from = BEAN_CRACK_C - BEAN_CRACK_SPAN_C / 2, to = BEAN_CRACK_C + BEAN_CRACK_SPAN_C / 2;
        QCOMPARE(crack_heat_per_c(from - 0.1), 0.0);
        QCOMPARE(crack_heat_per_c(to + 0.1), 0.0);
        QVERIFY(crack_heat_per_c(BEAN_CRACK_C) > crack_heat_per_c(from + 1.0));
        double taken = 0.0;
        for (double t = 150.0; t < 250.0; t += 0.01) taken += crack_heat_per_c(t + 0.005) * 0.01;
        QVERIFY2(std::fabs(taken - BEAN_CRACK_KJ_PER_KG) < 1e-3, qPrintable(QString::number(taken)));
        QVERIFY(BEAN_CRACK_KJ_PER_KG >= 5.0);   // a crack worth some seconds of development

        // The same beans heated through the crack warm more slowly than the same power gives below it.
        auto rise_time = [](double start) {
            ThermalModel m;
            m.drum_core = 240;
            m.env = 240;
            m.charge();
            m.moisture = 0;
            m.charge_age = 600;
            m.bean = start;
            double t = 0;
            while (m.bean < start + 4.0 && t < 600) {
                m.step(0.25);
                t += 0.25;
            }
            return t;
        };
        QVERIFY(rise_time(BEAN_CRACK_C - 2.0) > 2.0 * rise_time(BEAN_CRACK_C - 16.0));
    }

    void airFlowCurve()
    {
        QCOMPARE(air_flow_kg_s(0), 0.008);
        QCOMPARE(air_flow_kg_s(30), 0.008);
        QVERIFY(std::fabs(air_flow_kg_s(50) - 0.010) < 1e-12);
        QVERIFY(std::fabs(air_flow_kg_s(65) - 0.0165) < 1e-12);
        QVERIFY(std::fabs(air_flow_kg_s(100) - 0.040) < 1e-12);
        QCOMPARE(air_flow_kg_s(150), air_flow_kg_s(100));
        QCOMPARE(direct_fraction("hot_air"), 0.1);
        QCOMPARE(direct_fraction("mystery"), 0.35);
    }
};
KT_TEST_CLASS(SimulatorTest)

#include "tst_simulator.moc"
