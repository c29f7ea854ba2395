// Safety monitor: alerts raised and cleared at their thresholds, the sound cadence and silence per key.

#include "core/i18n.h"
#include "core/text_util.h"
#include "engine/safety_monitor.h"
#include "engine_fixtures.h"
#include "support/test_main.h"
#include "support/test_support.h"

#include <QtTest>
#include <cmath>

using namespace kt;

namespace {

Sample temps(std::optional<double> bt, std::optional<double> et)
{
    Sample s(0.0);
    if (bt) s = s.with(Signal::BT, *bt);
    if (et) s = s.with(Signal::ET, *et);
    return s;
}

QString keys(const SafetyMonitor& m)
{
    QStringList out;
    for (const auto& [k, a] : m.active()) out << qs(k);
    return out.join(',');
}

} // namespace

class TestSafetyMonitor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Limits of the semi-hot-air class: BT 240 °C (valid up to 300), ET 320 °C (valid up to 450), stale after 5 s.
    void overheat_data()
    {
        QTest::addColumn<double>("bt");
        QTest::addColumn<double>("et");
        QTest::addColumn<bool>("bt_rejected");   // the input filter rejected BT as a spike
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("english");    // the text as an English screen shows it
        QTest::newRow("at the limit") << 240.0 << 320.0 << false << "" << "" << "";
        QTest::newRow("a hundredth above") << 240.01 << 200.0 << false << "overheat_bt"
                                           << "BT 안전 온도 초과 · 240.0°C (기준 240°C)"
                                           << "BT above the safety temperature · 240.0°C (limit 240°C)";
        QTest::newRow("ET above") << 200.0 << 325.5 << false << "overheat_et" << "ET 안전 온도 초과 · 325.5°C (기준 320°C)"
                                  << "ET above the safety temperature · 325.5°C (limit 320°C)";
        QTest::newRow("above valid max") << 350.0 << 200.0 << false << "overheat_bt"
                                         << "BT 센서 이상 또는 과열 · 350.0°C (기준 240°C)"
                                         << "BT sensor fault or overheating · 350.0°C (limit 240°C)";
        QTest::newRow("rejected spike still counts") << 260.0 << 200.0 << true << "overheat_bt"
                                                     << "BT 안전 온도 초과 · 260.0°C (기준 240°C)"
                                                     << "BT above the safety temperature · 260.0°C (limit 240°C)";
    }
    void overheat()
    {
        QFETCH(double, bt);
        QFETCH(double, et);
        QFETCH(bool, bt_rejected);
        QFETCH(QString, active);
        QFETCH(QString, text);
        QFETCH(QString, english);
        SafetyMonitor m(test::semi_hot_air_traits());
        m.start(0.0);
        const Sample raw = temps(bt, et);
        m.on_sample(raw, 1.0, bt_rejected ? std::optional<Sample>(temps(std::nullopt, et)) : std::nullopt);
        m.update(1.0);
        QCOMPARE(keys(m), active);
        if (text.isEmpty()) return;
        QCOMPARE(m.active().begin()->second.text, text);
        set_language(QStringLiteral("en"));
        const QString shown = _(m.active().begin()->second.text);
        set_language(QStringLiteral("ko"));
        QCOMPARE(shown, english);
    }

    void overheat_clears_only_with_a_valid_value()
    {
        SafetyMonitor m(test::semi_hot_air_traits());
        m.start(0.0);
        m.on_sample(temps(245.0, 200.0), 1.0);
        m.update(1.0);
        m.on_sample(temps(std::nullopt, 200.0), 2.0);          // BT missing
        m.on_sample(temps(qQNaN(), 200.0), 3.0);
        m.update(3.0);
        QCOMPARE(keys(m), QStringLiteral("overheat_bt"));
        test::LogCapture log;
        m.on_sample(temps(230.0, 200.0), 4.0);
        m.update(4.0);
        QCOMPARE(keys(m), QString());
        QVERIFY(log.contains(LogLevel::INFO, "안전 알람 해제: overheat_bt"));
    }

    void stale_data_data()
    {
        QTest::addColumn<bool>("with_sample");
        QTest::addColumn<double>("deferred_until");   // < 0: none
        QTest::addColumn<double>("quiet_at");
        QTest::addColumn<double>("stale_at");
        QTest::newRow("from start") << false << -1.0 << 4.9 << 5.0;
        QTest::newRow("from last data") << true << -1.0 << 7.9 << 8.0;
        QTest::newRow("deferred") << false << 8.0 << 7.9 << 8.0;
    }
    void stale_data()
    {
        QFETCH(bool, with_sample);
        QFETCH(double, deferred_until);
        QFETCH(double, quiet_at);
        QFETCH(double, stale_at);
        SafetyMonitor m(test::semi_hot_air_traits());
        m.start(0.0);
        if (deferred_until >= 0) m.stale_deferred_until = deferred_until;
        if (with_sample) m.on_sample(temps(100.0, 150.0), 3.0);
        m.on_sample(temps(std::nullopt, -5.0), 3.5);   // ET outside its valid range is no data
        m.update(quiet_at);
        QCOMPARE(keys(m), QString());
        m.update(stale_at);
        QCOMPARE(keys(m), QStringLiteral("stale"));
        QCOMPARE(m.active().at("stale").text, QStringLiteral("새 온도 데이터 없음 · 센서·통신을 확인하세요"));
        m.on_sample(temps(100.0, 150.0), stale_at + 1.0);
        m.update(stale_at + 1.0);
        QCOMPARE(keys(m), QString());
    }

    void sound_cadence_and_silence()
    {
        SafetyMonitor m(test::semi_hot_air_traits());
        m.start(0.0);
        double bt = 100.0;
        auto tick = [&](double t) {
            m.on_sample(temps(bt, 150.0), t);
            return m.update(t);
        };
        m.set_connected(false);
        QString pattern;
        for (double t = 0.0; t <= 20.0; t += 5.0) pattern += tick(t) ? 'x' : '.';
        QCOMPARE(pattern, QStringLiteral("x.x.x"));
        m.silence("disconnected");
        m.silence("stale");   // not active: ignored
        QVERIFY(m.silenced().count("disconnected") && !m.silenced().count("stale"));
        // A second alert sounds on its own while the first stays silenced.
        bt = 250.0;
        QVERIFY(tick(21.0));
        QVERIFY(!tick(25.0));
        m.silence("overheat_bt");
        QVERIFY(!tick(31.0));
        QVERIFY(!tick(45.0));
        // Cleared: no longer among the silenced keys (they are active keys only).
        m.set_connected(true);
        QVERIFY(!tick(46.0));
        QVERIFY(!m.silenced().count("disconnected"));
    }

    // A connection that opens and drops again is one fault: the operator's silence holds through returns
    // within 30 s of the clear; a later return is a new alert that sounds at once.
    void silence_through_a_flap_data()
    {
        QTest::addColumn<QList<double>>("flaps");   // seconds connected before each loss
        QTest::addColumn<QString>("sounds");        // per return: x sounded, . silent
        QTest::newRow("short flaps") << QList<double>{2.0, 6.0, 10.0, 29.0} << "....";
        QTest::newRow("a long connection ends the silence") << QList<double>{3.0, 31.0, 2.0} << ".x.";
    }
    void silence_through_a_flap()
    {
        QFETCH(QList<double>, flaps);
        QFETCH(QString, sounds);
        SafetyMonitor m(test::semi_hot_air_traits());
        m.start(0.0);
        auto eval = [&m](double at) {
            m.on_sample(temps(100.0, 150.0), at);   // fresh data: only the connection alert is in play
            return m.update(at);
        };
        double t = 0.0;
        m.set_connected(false);
        QVERIFY(eval(t));
        m.silence("disconnected");
        QString pattern;
        for (double up : flaps) {
            m.set_connected(true);
            t += 1.0;
            QVERIFY(!eval(t));
            QVERIFY(!m.active().count("disconnected"));
            t += up;
            QVERIFY(!eval(t));
            m.set_connected(false);
            t += 0.5;
            const bool sounded = eval(t);
            QVERIFY(m.active().count("disconnected"));
            QCOMPARE(m.silenced().count("disconnected") == 1, !sounded);
            pattern += sounded ? 'x' : '.';
            // One that came back silenced stays silent while it lasts; a sounding one repeats.
            t += 10.0;
            QCOMPARE(eval(t), sounded);
            if (sounded) m.silence("disconnected");
        }
        QCOMPARE(pattern, sounds);
    }

    void external_alerts()
    {
        SafetyMonitor m(test::semi_hot_air_traits());
        m.start(0.0);
        for (const char* bad : {"", "stale", "overheat_bt", "overheat_et", "disconnected"})
            QVERIFY_THROWS_EXCEPTION(SafetyKeyError, m.set_external_alert(bad, QStringLiteral("x")));
        QVERIFY(!m.has_active_alerts());
        m.set_external_alert("preheat_probe", QStringLiteral("BT가 오르지 않습니다 · 프로브를 확인하세요"));
        QVERIFY(m.has_active_alerts());
        QVERIFY(m.active().empty());
        m.on_sample(temps(100.0, 150.0), 1.0);
        QVERIFY(m.update(1.0));
        QCOMPARE(keys(m), QStringLiteral("preheat_probe"));
        m.clear_external_alert("preheat_probe");
        QVERIFY(m.has_active_alerts());   // until the next evaluation
        QVERIFY(!m.update(2.0));
        QVERIFY(!m.has_active_alerts());
    }

    // The band and the hold message lead with the first alert that arose, whatever its key.
    void alerts_in_the_order_they_arose_data()
    {
        QTest::addColumn<QStringList>("steps");   // one evaluation per step, 1 s apart
        QTest::addColumn<QString>("active");
        QTest::newRow("stale before overheat") << QStringList{"quiet", "probe"} << "stale,overheat_bt";
        QTest::newRow("external before disconnected") << QStringList{"ext:preheat_probe", "down"}
                                                      << "preheat_probe,disconnected";
        QTest::newRow("two externals as reported") << QStringList{"ext:preheat_probe+ext:ceroffee_error"}
                                                   << "preheat_probe,ceroffee_error";
        QTest::newRow("cleared and back goes last") << QStringList{"hot", "down", "cool", "hot"}
                                                    << "disconnected,overheat_bt";
        QTest::newRow("same evaluation: overheat first") << QStringList{"down+hot"} << "overheat_bt,disconnected";
    }
    void alerts_in_the_order_they_arose()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, active);
        SafetyMonitor m(test::semi_hot_air_traits());
        m.start(0.0);
        double t = 0.0;
        for (const QString& step : steps) {
            t += step == QLatin1String("quiet") ? 6.0 : 1.0;
            for (const QString& part : step.split('+')) {
                if (part == QLatin1String("hot")) m.on_sample(temps(250.0, 200.0), t);
                if (part == QLatin1String("cool")) m.on_sample(temps(200.0, 200.0), t);
                // Above the valid range: an overheat, but no valid data, so the stale alert stays.
                if (part == QLatin1String("probe")) m.on_sample(temps(350.0, std::nullopt), t);
                if (part == QLatin1String("down")) m.set_connected(false);
                if (part.startsWith(QLatin1String("ext:"))) m.set_external_alert(u8(part.mid(4)), QStringLiteral("x"));
            }
            (void)m.update(t);
        }
        QCOMPARE(keys(m), active);
    }

    void stop_forgets_everything()
    {
        SafetyMonitor m(test::semi_hot_air_traits());
        m.start(0.0);
        m.set_connected(false);
        m.set_external_alert("ceroffee_error", QStringLiteral("세로피 장치 오류(코드 7)"));
        QVERIFY(m.update(1.0));
        m.stop();
        QVERIFY(!m.update(2.0));
        QVERIFY(m.active().empty());
        QVERIFY(!m.has_active_alerts());
        QVERIFY(!m.connected());   // the connection flag is the link's, not the run's
        // Not running: samples are still taken, evaluations report nothing.
        m.on_sample(temps(260.0, 200.0), 3.0);
        QVERIFY(!m.update(3.0));
        m.start(4.0);
        m.set_connected(true);
        QVERIFY(!m.update(4.0));   // start forgot the kept 260 °C
    }
};
KT_TEST_CLASS(TestSafetyMonitor)

#include "tst_safety.moc"
