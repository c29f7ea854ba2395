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
// equations (heat 100 %, air 30 % from ambient; CHARGE at the first reading of BT >= 180 °C, then
// heat 70 %, air 50 %, drum 60 %).
struct GoldenRow {
    int t;
    double bt, et, drum;
};
const GoldenRow GOLDEN[] = {
    {30, 102.763444, 109.104554, 33.188776},  {60, 117.766038, 132.633640, 41.540891},
    {90, 125.516131, 142.872831, 49.698558},  {120, 132.289401, 150.055537, 57.663546},
    {150, 138.811348, 156.446466, 65.440400}, {180, 145.168736, 162.548933, 73.033563},
    {210, 151.374752, 168.476866, 80.447376}, {240, 157.434042, 174.258062, 87.686073},
    {270, 163.350195, 179.901221, 94.753792}, {300, 169.126607, 185.410760, 101.654570},
    {330, 174.766578, 190.790090, 108.392351}, {360, 175.230542, 194.150952, 114.959063},
    {390, 85.572090, 167.060712, 118.583776}, {420, 68.238322, 160.113913, 121.331287},
    {450, 79.542288, 160.507442, 123.987362}, {480, 93.857192, 162.972248, 126.727395},
    {510, 100.337056, 165.254599, 129.457933}, {540, 101.913677, 167.202792, 132.096525},
    {570, 102.401543, 169.027244, 134.643957}, {600, 102.739670, 170.783365, 137.103804},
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
            if (charged_at < 0 && r.at(Signal::BT) >= 180.0) {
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
        QCOMPARE(charged_at, 359);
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
        ThermalModel idle;
        idle.drop();   // not charged: nothing happens
        QVERIFY(!idle.dropped);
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
