// The read test: two reads on its own driver, checked, timed on a virtual clock, always closed; and the
// runner that reports only the newest test and never lets two tests hold one endpoint.

#include "setup_fixtures.h"
#include "support/test_main.h"

#include "core/clock.h"
#include "ui/setup/device_settings.h"
#include "ui/setup/read_probe.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest/QTest>

using namespace kt;
using namespace kt::test;

// Checks read_probe and ProbeRunner with scripted drivers in place of devices. A Script sets what
// reads return, how long the steps take on the ManualClock and whether connect fails, and its log
// counts connects, reads, writes and closes. The read_probe cases run on the calling thread and
// end in a returned probe or a DeviceError. Most runner cases shut a gate in the log to hold a
// read while a second run, a cancel or a destruction happens, then open it and look at the
// finished signal and the counts; the gate must be opened before waiting for the thread's end.
Q_DECLARE_METATYPE(kt::Readings)

namespace {

Readings temps(double bt, double et) { return {{Signal::BT, bt}, {Signal::ET, et}}; }

// The interval is patched into the profile's JSON and parsed back, so it takes the route through
// from_dict instead of being set on a finished profile.
RoasterProfile with_interval(double interval)
{
    return RoasterProfile::from_dict(patched_profile(modbus_profile(), Json{{"sampling_interval", interval}}));
}

// Waits on the event loop until the spy has `count` signals (QSignalSpy::wait turns the loop).
bool wait_for(QSignalSpy& spy, int count)
{
    // Gives up after about 10 s. More signals than asked for also count as success, so a caller
    // that needs exactly one must compare the count itself.
    for (int i = 0; i < 100 && spy.count() < count; ++i) spy.wait(100);
    return spy.count() >= count;
}

} // namespace

class ReadProbeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }

    // The time judged is the connect plus two reads: 2.5 + 2 × 4.0 = 10.5 s fails at a 1 s
    // interval, while 2.5 + 2 × 6.0 = 14.5 s passes at 5 s. The limit therefore grows with the
    // sampling interval.
    void time_limit_data()
    {
        QTest::addColumn<double>("interval");
        QTest::addColumn<double>("connect_s");
        QTest::addColumn<double>("read_s");
        QTest::addColumn<bool>("passes");
        QTest::newRow("1 s interval, 9.5 s in all") << 1.0 << 1.5 << 4.0 << true;
        QTest::newRow("1 s interval, 10.5 s in all") << 1.0 << 2.5 << 4.0 << false;
        // The limit itself still passes. 2.0 + 2 × 4.0 is exact in binary, so rounding cannot tip
        // this row over.
        QTest::newRow("1 s interval, exactly 10 s") << 1.0 << 2.0 << 4.0 << true;
        QTest::newRow("5 s interval, 14.5 s") << 5.0 << 2.5 << 6.0 << true;
        QTest::newRow("5 s interval, 15.5 s") << 5.0 << 3.5 << 6.0 << false;
    }
    void time_limit()
    {
        QFETCH(double, interval);
        QFETCH(double, connect_s);
        QFETCH(double, read_s);
        QFETCH(bool, passes);
        // Starting at 100 instead of 0 shows that elapsed_s is a difference: in the first row the
        // clock ends at 109.5 and elapsed_s must be 9.5.
        ManualClock clock(100.0);
        Script s;
        s.reads = {temps(150, 200)};
        s.clock = &clock;
        s.connect_s = connect_s;
        s.read_s = read_s;
        auto log = s.log;
        const RoasterProfile p = with_interval(interval);
        if (passes) {
            const ReadProbe probe = read_probe(p, scripted_factory(s), clock);
            QCOMPARE(probe.elapsed_s, connect_s + 2 * read_s);
            QCOMPARE(probe.received_at, clock.now());
            QCOMPARE(probe.responses, 2);
        } else {
            try {
                (void)read_probe(p, scripted_factory(s), clock);
                QFAIL("a slow test passed");
            } catch (const DeviceError& e) {
                QVERIFY2(e.message().startsWith(QStringLiteral("읽기 응답이 늦습니다 (")), qPrintable(e.message()));
                QVERIFY(e.message().endsWith(QStringLiteral("초). 연결과 샘플 간격을 확인하세요")));
            }
        }
        // In the failing rows the total passes the limit only with the second read, so both reads
        // are still made. The one close must happen even when an exception leaves read_probe.
        QCOMPARE(log->reads.load(), 2);
        QCOMPARE(log->closes.load(), 1);
        QCOMPARE(log->writes.load(), 0);
    }

    void readings_checked_data()
    {
        QTest::addColumn<Readings>("raw");
        // An empty error marks a row in which the probe must succeed.
        QTest::addColumn<QString>("error");
        QTest::newRow("no BT") << Readings{{Signal::ET, 200.0}}
                               << QStringLiteral("BT: 유한한 온도 응답이 없습니다. 주소·단위·센서를 확인하세요");
        QTest::newRow("BT at ten times")
            << temps(2000, 200)
            << QStringLiteral("BT 2000.0°C: 기기 범위(0–300°C)를 벗어났습니다. 배율(÷10)·주소·단위를 확인하세요");
        QTest::newRow("plausible") << temps(150, 200) << QString();
    }
    void readings_checked()
    {
        QFETCH(Readings, raw);
        QFETCH(QString, error);
        Script s;
        s.reads = {raw};
        auto log = s.log;
        ManualClock clock;
        try {
            const ReadProbe probe = read_probe(modbus_profile(), scripted_factory(s), clock);
            QVERIFY2(error.isEmpty(), "expected a failure");
            QCOMPARE(probe.value("BT"), std::optional<double>(150.0));
            QCOMPARE(probe.raw("BT"), std::optional<double>(150.0));
        } catch (const DeviceError& e) {
            // An unexpected error in the plausible row fails here too, since its text is compared
            // with the empty string.
            QCOMPARE(e.message(), error);
        }
        QCOMPARE(log->closes.load(), 1);
    }

    void offsets_and_warnings()
    {
        // AUX missing is a warning; offsets move the corrected values and the range check only.
        Json d = patched_profile(modbus_profile(), Json{{"sensor_offsets", {{"BT", 5.0}}}});
        // The extra channel is a copy of the first under another signal. The script never returns
        // AUX_TEMP, which is what brings the warning.
        Json aux = d["connection"]["channels"][0];
        aux["signal"] = "AUX_TEMP";
        d["connection"]["channels"].push_back(aux);
        d["field_defaults"] = Json::object();
        d["field_overrides"] = Json::object();
        const RoasterProfile p = RoasterProfile::from_dict(d);
        Script s;
        // The raw 297 would pass the 300°C limit; only with the offset, 297 + 5 = 302, does it
        // fail, so the range check must use the corrected value.
        s.reads = {temps(297, 200)};
        ManualClock clock;
        try {
            (void)read_probe(p, scripted_factory(s), clock);
            QFAIL("297 + 5 should be out of range");
        } catch (const DeviceError& e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("BT 302.0°C")), qPrintable(e.message()));
        }
        s.reads = {temps(150, 200)};
        const ReadProbe probe = read_probe(p, scripted_factory(s), clock);
        QCOMPARE(probe.value("BT"), std::optional<double>(150.0));
        // 150 + 5 = 155 appears only here; value() keeps the 150 the device sent.
        QCOMPARE(probe.corrected_values.front(), (std::pair<std::string, double>("BT", 155.0)));
        QCOMPARE(probe.warnings, QStringList{QStringLiteral("보조 온도 응답 없음")});
    }

    void blocking_test_gives_values()
    {
        Script s;
        s.reads = {temps(150, 200)};
        const SignalValues v = test_connection(modbus_profile(), scripted_factory(s));
        QCOMPARE(v, (SignalValues{{"BT", 150.0}, {"ET", 200.0}}));
        s.reads = {Readings{{Signal::ET, 200.0}}};
        QVERIFY_THROWS_EXCEPTION(DeviceError, (void)test_connection(modbus_profile(), scripted_factory(s)));
    }

    // A connect that throws must still be followed by one close, and no read may be tried on the
    // driver.
    void connect_failure_closes()
    {
        Script s;
        s.fail_connect = "연결 거부";
        auto log = s.log;
        ManualClock clock;
        QVERIFY_THROWS_EXCEPTION(DeviceError, (void)read_probe(modbus_profile(), scripted_factory(s), clock));
        QCOMPARE(log->reads.load(), 0);
        QCOMPARE(log->closes.load(), 1);
    }

    void freshness_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<int>("responses");
        QTest::addColumn<bool>("fresh");
        QTest::newRow("now") << 0.0 << 2 << true;
        // The 60 s limit is inclusive: a probe received at 1000 is fresh at 1060 and stale at
        // 1060.1.
        QTest::newRow("60 s") << 60.0 << 2 << true;
        QTest::newRow("60.1 s") << 60.1 << 2 << false;
        // A receive time later than now, as after a clock set back, must not count as fresh.
        QTest::newRow("future") << -0.5 << 2 << false;
        // Age alone is not enough: with a single response even a 1 s old probe is refused.
        QTest::newRow("one response") << 1.0 << 1 << false;
    }
    void freshness()
    {
        QFETCH(double, age);
        QFETCH(int, responses);
        QFETCH(bool, fresh);
        ReadProbe p;
        p.received_at = 1000.0;
        p.responses = responses;
        QCOMPARE(p.fresh(1000.0 + age), fresh);
    }

    void endpoint_keys_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        // Only the timeout differs, and it does not change which device is addressed, so the keys
        // must match.
        QTest::newRow("host and port") << R"({"host":"127.0.0.1","port":502,"timeout":1})"
                                       << R"({"host":"127.0.0.1","port":502,"timeout":2})" << true;
        QTest::newRow("other port") << R"({"host":"127.0.0.1","port":502})" << R"({"host":"127.0.0.1","port":503})"
                                    << false;
        // A serial port is one endpoint whatever its speed; if the baud rate were part of the key,
        // two tests could open the same line together.
        QTest::newRow("serial line") << R"({"mode":"rtu","port":"/dev/ttyUSB0","baudrate":9600})"
                                     << R"({"mode":"rtu","port":"/dev/ttyUSB0","baudrate":19200})" << true;
    }
    void endpoint_keys()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        ConnectionConfig x, y;
        x.driver = y.driver = "modbus";
        x.params = json_parse(a.toStdString());
        y.params = json_parse(b.toStdString());
        QCOMPARE(endpoint_key(x) == endpoint_key(y), same);
    }
};
KT_TEST_CLASS(ReadProbeTest)

class ProbeRunnerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { install_setup_hooks(); }

    void newest_test_reports_once()
    {
        Script s;
        s.reads = {temps(150, 200)};
        auto log = s.log;
        // Shut before the first run, so that its read cannot finish before the second run is
        // requested.
        log->shut();
        ProbeRunner runner("connection-test", nullptr, scripted_factory(s));
        QSignalSpy spy(&runner, &ProbeRunner::finished);
        runner.run(modbus_profile());
        // The first test holds the endpoint in its read; the second waits for it without blocking.
        runner.run(modbus_profile());
        QVERIFY(runner.busy());
        // Zero if the first thread has not connected yet, one if it has; two would mean that both
        // tests hold the endpoint.
        QCOMPARE(log->connects.load() <= 1, true);
        log->open();
        QVERIFY(wait_for(spy, 1));
        // Joining first makes sure that no thread can still post a report; processEvents then
        // delivers what is queued, so the count below is final.
        QVERIFY(runner.join(10.0));
        QCoreApplication::processEvents(); // any later report is queued by now
        QCOMPARE(spy.count(), 1);
        const auto probe = spy.at(0).at(0).value<std::shared_ptr<const ReadProbe>>();
        QVERIFY(probe);
        QVERIFY(spy.at(0).at(1).toString().isEmpty());
        // The superseded test still connects and closes its driver; only its report is dropped.
        QCOMPARE(log->connects.load(), 2);
        QCOMPARE(log->closes.load(), 2);
        QVERIFY(!runner.busy());
    }

    void two_runners_never_share_an_endpoint()
    {
        // One test holds the device; a test from another runner starts only after the first closed.
        Script s;
        s.reads = {temps(150, 200)};
        auto log = s.log;
        // Connections open at each read: connects so far less closes so far.
        auto most = std::make_shared<std::atomic<int>>(0);
        // Keeps the highest number of connections seen open at a read. Tests in turn give 1 - 0
        // and then 2 - 1, so the mark stays at 1; overlapping tests would reach 2 - 0 = 2.
        s.on_read = [log, most] {
            const int open = log->connects.load() - log->closes.load();
            if (open > most->load()) most->store(open);
        };
        log->shut();
        ProbeRunner a("connection-test", nullptr, scripted_factory(s));
        // Both runners test the same profile and so the same endpoint, which means the exclusion
        // has to work across runner objects and not just inside one.
        ProbeRunner b("catalog-read-test", nullptr, scripted_factory(s));
        QSignalSpy spa(&a, &ProbeRunner::finished), spb(&b, &ProbeRunner::finished);
        a.run(modbus_profile());
        b.run(modbus_profile());
        QCOMPARE(a.busy() && b.busy(), true);
        log->open();
        QVERIFY(wait_for(spa, 1));
        QVERIFY(wait_for(spb, 1));
        QCOMPARE(log->connects.load(), 2);
        QCOMPARE(most->load(), 1);
    }

    void cancelled_test_reports_nothing_and_closes()
    {
        Script s;
        s.reads = {temps(150, 200)};
        auto log = s.log;
        log->shut();
        ProbeRunner runner("connection-test", nullptr, scripted_factory(s));
        QSignalSpy spy(&runner, &ProbeRunner::finished);
        runner.run(modbus_profile());
        runner.cancel();
        // cancel frees the runner at once, although its thread is still held in the read until the
        // gate opens.
        QVERIFY(!runner.busy());
        log->open();
        QVERIFY(runner.join(10.0));
        QCoreApplication::processEvents();
        // A cancelled test must still close its driver, or the endpoint would stay taken for the
        // next one.
        QCOMPARE(log->closes.load(), 1);
        QCOMPARE(spy.count(), 0);
    }

    void report_to_gone_runner_is_dropped()
    {
        Script s;
        s.reads = {temps(150, 200)};
        auto log = s.log;
        log->shut();
        auto runner = std::make_unique<ProbeRunner>("connection-test", nullptr, scripted_factory(s));
        runner->run(modbus_profile());
        runner.reset(); // the thread keeps its profile and driver
        log->open();
        // With the runner gone there is nothing left to join, so the log's close count tells when
        // the thread is done.
        QVERIFY(log->wait_closes(1));
        QCoreApplication::processEvents();
        // Destroying the runner does not cut the test short: both reads are made before the close.
        QCOMPARE(log->reads.load(), 2);
    }

    void child_quitting_mid_test_exits_cleanly()
    {
#if defined(__SANITIZE_THREAD__)
        QSKIP("ThreadSanitizer cannot follow QProcess's fork; run probe_quit_child under it directly");
#endif
        QProcess child;
        // The quit is tried in a process of its own, so a crash or hang there shows up as a failed
        // check and does not take this test program down.
        child.start(QStringLiteral(KT_PROBE_QUIT_CHILD), QStringList{});
        QVERIFY(child.waitForFinished(30000));
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardOutput().contains("quit during the test"));
    }

    void failure_text_reported()
    {
        Script s;
        s.fail_connect = "연결 거부";
        ProbeRunner runner("connection-test", nullptr, scripted_factory(s));
        QSignalSpy spy(&runner, &ProbeRunner::finished);
        runner.run(modbus_profile());
        QVERIFY(wait_for(spy, 1));
        // A failure carries a null probe and the driver's own text; a success carries a probe and
        // an empty text.
        QVERIFY(!spy.at(0).at(0).value<std::shared_ptr<const ReadProbe>>());
        QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("연결 거부"));
    }
};
KT_TEST_CLASS(ProbeRunnerTest)

#include "tst_read_probe.moc"
