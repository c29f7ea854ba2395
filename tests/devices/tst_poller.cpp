// Device poller on virtual time with a scripted fake driver: read schedule, failure tolerance and
// reconnect backoff, write coalescing and pacing, discarded commands, stop while a call hangs.

#include "device_fixtures.h"
#include "devices/device_poller.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QtTest/QTest>
#include <future>
#include <cmath>

using namespace kt;
using namespace kt::test;

namespace {

// The poller's texts for writes that were accepted but not sent, compared word for word: replaced
// by a newer value for the same control, and dropped because the connection or the grant changed.
const QString REPLACED = QStringLiteral("더 최근의 조작값으로 대체된 대기 쓰기입니다");
const QString DROPPED = QStringLiteral("연결/허용 변경으로 대기 쓰기를 폐기했습니다");

using OptionalError = std::optional<QString>;

// Everything the callbacks reported, in order; filled from the poller thread and the test thread.
struct Reports {
    // Mutable because get() is const and still has to lock.
    mutable std::mutex mutex;
    std::vector<std::pair<PollerState, QString>> states;
    std::vector<Sample> samples;
    // Number of lost reads so far with the text of the last one; a recovery is reported as 0 with
    // an empty text.
    std::vector<std::pair<int, QString>> health;
    // Requested percent and the error, which is empty when the write was delivered.
    std::vector<std::tuple<Control, double, OptionalError>> deliveries;
    std::vector<WriteTicket> tickets;   // of each delivery report
    // Raw value sent and the error. The value is NaN when nothing was sent, either because the
    // write was refused or because the device already held the value.
    std::vector<std::tuple<Control, double, OptionalError>> writes;

    // Returns a copy made under the lock, so a test can go through it while the poller thread
    // keeps appending.
    template <typename T>
    T get(T Reports::*member) const
    {
        std::lock_guard<std::mutex> l(mutex);
        return this->*member;
    }
};


// A poller on virtual time with its fake driver, script and recorded reports. These are held by
// shared_ptr because a poller thread stuck in a driver call can outlive the poller, and still
// needs them when it is released.
struct PollerRig {
    std::shared_ptr<VirtualWaiter> waiter = std::make_shared<VirtualWaiter>(0.0);
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    std::shared_ptr<FakeDriver> driver;
    std::unique_ptr<DevicePoller> poller;

    // The driver name matters: a revoke treats "simulator" differently from a real roaster. delay
    // is how long a write waits for newer values, spacing the minimum time between two sends of
    // one control.
    explicit PollerRig(const std::string& name = "modbus", double delay = 0.0, double spacing = 0.0,
                       double interval = 1.0)
    {
        script->waiter = waiter.get();
        const auto conn = make_connection(name, {Control::HEAT, Control::AIR});
        driver = std::make_shared<FakeDriver>(conn, script, waiter->clock(), std::set<DeviceAction>{}, delay, spacing);
        driver->bind_profile(make_profile(conn));
        PollerCallbacks cb;
        // The callbacks hold the reports themselves, not the rig, so a call arriving late still
        // writes to live memory.
        auto r = reports;
        cb.on_state = [r](PollerState s, const QString& m) {
            std::lock_guard<std::mutex> l(r->mutex);
            r->states.emplace_back(s, m);
        };
        cb.on_sample = [r](const Sample& s) {
            std::lock_guard<std::mutex> l(r->mutex);
            r->samples.push_back(s);
        };
        cb.on_health = [r](int n, const QString& m) {
            std::lock_guard<std::mutex> l(r->mutex);
            r->health.emplace_back(n, m);
        };
        cb.on_delivery = [r](Control c, double pct, const OptionalError& e, WriteTicket t) {
            std::lock_guard<std::mutex> l(r->mutex);
            r->deliveries.emplace_back(c, pct, e);
            // Appended under the same lock as the delivery, which keeps both vectors in step:
            // tickets[i] belongs to deliveries[i].
            r->tickets.push_back(t);
        };
        cb.on_write = [r](Control c, double raw, const OptionalError& e) {
            std::lock_guard<std::mutex> l(r->mutex);
            r->writes.emplace_back(c, raw, e);
        };
        PollerOptions options;
        options.waiter = waiter;
        poller = std::make_unique<DevicePoller>(driver, interval, std::move(cb), options);
    }
    ~PollerRig()
    {
        // Released first, since a thread hanging in a scripted call could not end and stop would
        // use up its five seconds.
        script->release();
        // Tests of the destructor have already reset the poller.
        if (poller) (void)poller->stop(5.0);
    }
    // A copy of one script field taken under the script's lock, as the poller thread fills these
    // lists while the test looks at them.
    template <typename T>
    T scripted(T FakeScript::*member)
    {
        std::lock_guard<std::mutex> l(script->mutex);
        return script.get()->*member;
    }
    // One entry per read, in order: an empty optional is a good read, a text is a failure with
    // that message. Reads after the end of the list succeed.
    void script_reads(std::initializer_list<std::optional<QString>> reads)
    {
        std::lock_guard<std::mutex> l(script->mutex);
        script->reads = reads;
    }
    void script_connects(std::initializer_list<std::optional<QString>> connects)
    {
        std::lock_guard<std::mutex> l(script->mutex);
        script->connects = connects;
    }
};

} // namespace

class PollerScheduleTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fixedRate_data()
    {
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("first");
        QTest::addColumn<double>("until");
        QTest::addColumn<QList<double>>("readStarts");
        QTest::newRow("short reads") << 0.3 << 0.3 << 3.5 << QList<double>{0, 1, 2, 3};
        // The first read lasts 1.5 s and overruns the slot at 1. The next read starts at once, and
        // the schedule counts on from there: 1.5, 2.5, 3.5. Missed slots are not caught up.
        QTest::newRow("slow read re-bases") << 0.0 << 1.5 << 3.6 << QList<double>{0, 1.5, 2.5, 3.5};
    }
    void fixedRate()
    {
        QFETCH(double, duration);
        QFETCH(double, first);
        QFETCH(double, until);
        QFETCH(QList<double>, readStarts);
        PollerRig rig;
        // The duration of all reads except those listed in durations. Both are set without the
        // lock because the poller thread does not run yet.
        rig.script->read_duration = duration;
        rig.script->durations = {first};
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(until));
        const auto starts = rig.scripted(&FakeScript::read_times);
        QCOMPARE(QList<double>(starts.begin(), starts.end()), readStarts);
        // Samples are stamped when the read returned, relative to the time origin.
        const auto samples = rig.reports->get(&Reports::samples);
        QCOMPARE(samples.size(), std::size_t(readStarts.size()));
        QCOMPARE(samples[0].t(), first);
        // With short reads the second sample is stamped 1 + 0.3 = 1.3; after the slow read it is
        // 1.5 + 0 = 1.5.
        QCOMPARE(samples[1].t(), readStarts[1] + duration);
        QCOMPARE(*samples[0].bt(), 100.0);
    }

    void timeScaleAndOrigin()
    {
        PollerRig rig;
        // The clock stands at 50 when the poller starts with origin 48, so time has already passed
        // at the first sample: (50 - 48) * 10 = 20.
        rig.waiter->set_time(50.0);
        PollerCallbacks cb;
        auto samples = std::make_shared<std::vector<Sample>>();
        auto m = std::make_shared<std::mutex>();
        cb.on_sample = [samples, m](const Sample& s) {
            std::lock_guard<std::mutex> l(*m);
            samples->push_back(s);
        };
        PollerOptions options;
        options.waiter = rig.waiter;
        options.time_scale = 10.0;
        // A second poller on the rig's driver and clock; the rig's own one is not started. The
        // interval is in clock time and is not scaled: reads come at 50, 50.1 and 50.2, which
        // makes three samples by 50.25.
        DevicePoller poller(rig.driver, 0.1, cb, options);
        poller.start(48.0);
        QCOMPARE(poller.time_origin(), 48.0);
        QVERIFY(rig.waiter->run_until(50.25));
        // The thread must be stopped before m is locked: on_sample takes the same mutex, so a
        // thread waiting for it could not end.
        QVERIFY(poller.stop());
        std::lock_guard<std::mutex> l(*m);
        QCOMPARE(samples->size(), std::size_t(3));
        QCOMPARE(samples->at(0).t(), 20.0);
        // (50.2 - 48) * 10 is 22, but the tenths are not exact in binary, hence the tolerance.
        QVERIFY(std::fabs(samples->at(2).t() - 22.0) < 1e-9);
    }

    void invalidArguments_data()
    {
        QTest::addColumn<double>("interval");
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("tolerance");
        QTest::addColumn<double>("delay");
        QTest::addColumn<double>("maxDelay");
        QTest::addColumn<QString>("error");
        QTest::newRow("interval") << 0.0 << 1.0 << 3 << 2.0 << 10.0 << QStringLiteral("interval은 0보다 큰 유한한 값이어야 합니다");
        // NaN makes every ordered comparison false, so a check for values of zero or less alone
        // would let it through.
        QTest::newRow("scale") << 1.0 << std::nan("") << 3 << 2.0 << 10.0 << QStringLiteral("time_scale은 0보다 큰 유한한 값이어야 합니다");
        QTest::newRow("tolerance") << 1.0 << 1.0 << 0 << 2.0 << 10.0 << QStringLiteral("failure_tolerance는 양의 정수여야 합니다");
        // The first reconnect delay of 12 lies above the maximum of 10; each row breaks one
        // argument and keeps the others valid.
        QTest::newRow("backoff") << 1.0 << 1.0 << 3 << 12.0 << 10.0 << QStringLiteral("재연결 백오프 범위 오류");
    }
    void invalidArguments()
    {
        QFETCH(double, interval);
        QFETCH(double, scale);
        QFETCH(int, tolerance);
        QFETCH(double, delay);
        QFETCH(double, maxDelay);
        QFETCH(QString, error);
        PollerRig rig;
        PollerOptions o;
        o.time_scale = scale;
        o.failure_tolerance = tolerance;
        o.reconnect_delay = delay;
        o.max_reconnect_delay = maxDelay;
        try {
            // The constructor itself has to refuse the arguments, so the poller is never started.
            DevicePoller p(rig.driver, interval, {}, o);
            QFAIL("accepted");
        } catch (const std::invalid_argument& e) {
            QCOMPARE(QString::fromUtf8(e.what()), error);
        }
    }
};
KT_TEST_CLASS(PollerScheduleTest)

class PollerFailureTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void toleranceThenErrorAndBackoff()
    {
        PollerRig rig;
        const QString m = QStringLiteral("응답 없음");
        rig.script_reads({m, m, m});
        // The first connect succeeds and the next four fail. The sixth, past the end of the list,
        // succeeds again.
        rig.script_connects({std::nullopt, QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("x")});
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(36.5));
        // Reads fail at 0, 1 and 2, and the third ends the connection. The wait then starts at 2 s
        // and doubles up to a limit of 10: 2 + 2 = 4, 4 + 4 = 8, 8 + 8 = 16, 16 + 10 = 26, 26 + 10
        // = 36.
        QCOMPARE(rig.scripted(&FakeScript::connect_times), (std::vector<double>{0, 4, 8, 16, 26, 36}));
        const auto health = rig.reports->get(&Reports::health);
        // Health counts reads alone: the four failed connects add nothing, and the good read at 36
        // reports 0 once.
        QCOMPARE(health, (std::vector<std::pair<int, QString>>{{1, m}, {2, m}, {3, m}, {0, QString()}}));
        const auto samples = rig.reports->get(&Reports::samples);
        // Two NaN samples below the tolerance, none at it; then the good read at 36.
        QCOMPARE(samples.size(), std::size_t(3));
        // The signal is present with a NaN value, which marks a lost reading and is not the same
        // as a missing signal.
        QVERIFY(samples[0].has(Signal::BT) && std::isnan(*samples[0].raw(Signal::BT)));
        QVERIFY(samples[1].has(Signal::ET) && std::isnan(*samples[1].raw(Signal::ET)));
        QCOMPARE(*samples[2].bt(), 100.0);
        const auto states = rig.reports->get(&Reports::states);
        QCOMPARE(states[0].first, PollerState::CONNECTING);
        // The first connection never read: it was never reported connected.
        QCOMPARE(states[1], std::make_pair(PollerState::ERROR, m));
        QCOMPARE(states.back().first, PollerState::CONNECTED);
        // CONNECTED appears once, as the last state; none of the attempts before the good read
        // reported it.
        for (std::size_t i = 0; i + 1 < states.size(); ++i) QVERIFY(states[i].first != PollerState::CONNECTED);
        // The driver is closed at the failed read that reaches the tolerance, not at the reconnect
        // two seconds later.
        QCOMPARE(rig.scripted(&FakeScript::close_times).front(), 2.0);
        // The good read put both the delay and the failure count back to their starting values.
        QCOMPARE(rig.poller->backoff(), 2.0);
        QCOMPARE(rig.poller->failures(), 0);
    }

    void failureCountSurvivesReconnect()
    {
        // The count is not reset by a new connection: its first failed read ends it at once, and the
        // backoff keeps growing because no read succeeded.
        PollerRig rig;
        const QString m = QStringLiteral("응답 없음");
        // Three failures use up the tolerance on the first connection; the other two are the
        // single reads of the second and third.
        rig.script_reads({m, m, m, m, m});
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(9.0));
        // The connection ends at 2, 4 and 8. The waits are 2, 4 and then 8 seconds, so the next
        // attempt would come at 16, after the end of the run.
        QCOMPARE(rig.scripted(&FakeScript::connect_times), (std::vector<double>{0, 4, 8}));
        QCOMPARE(rig.scripted(&FakeScript::read_times), (std::vector<double>{0, 1, 2, 4, 8}));
        int errors = 0;
        for (const auto& [s, text] : rig.reports->get(&Reports::states)) errors += s == PollerState::ERROR;
        QCOMPARE(errors, 3);
        // The reads at 0 and 1 gave NaN samples. Those at 2, 4 and 8 found the count at the
        // tolerance or above it and gave none.
        QCOMPARE(rig.reports->get(&Reports::samples).size(), std::size_t(2));
    }

    // A busy answer is a lost read on a working link: it never ends the connection, however many come,
    // and it clears the count of unanswered reads that does.
    void busyAnswersKeepTheConnection_data()
    {
        QTest::addColumn<QString>("script");   // per read: B busy answer, T no answer, . good
        QTest::addColumn<std::vector<double>>("connects");
        QTest::addColumn<int>("nanSamples");
        QTest::newRow("five busy") << QStringLiteral("BBBBB.") << std::vector<double>{0} << 5;
        // Two silent reads, then a busy answer that clears the count, then two more: the silent
        // run never reaches three.
        QTest::newRow("busy between silent") << QStringLiteral("TTBTT.") << std::vector<double>{0} << 5;
        // The busy answer at 0 does not count. The silent reads at 1, 2 and 3 reach the tolerance,
        // so the link ends at 3 and comes back after 2 s, at 5. The busy read and the first two
        // silent ones gave NaN samples.
        QTest::newRow("silent at tolerance") << QStringLiteral("BTTT.") << std::vector<double>{0, 5} << 3;
        QTest::newRow("a good read ends the silent run") << QStringLiteral("TT.TT.") << std::vector<double>{0} << 4;
    }
    void busyAnswersKeepTheConnection()
    {
        QFETCH(QString, script);
        QFETCH(std::vector<double>, connects);
        QFETCH(int, nanSamples);
        PollerRig rig;
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            for (QChar c : script)
                if (c == 'B') rig.script->reads.emplace_back(QStringLiteral("busy: 장치 사용 중"));
                else if (c == 'T') rig.script->reads.emplace_back(QStringLiteral("응답 없음"));
                else rig.script->reads.emplace_back(std::nullopt);
        }
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(8.5));
        QCOMPARE(rig.scripted(&FakeScript::connect_times), connects);
        int nan = 0, errors = 0;
        for (const Sample& s : rig.reports->get(&Reports::samples)) nan += s.has(Signal::BT) && std::isnan(*s.raw(Signal::BT));
        for (const auto& [s, text] : rig.reports->get(&Reports::states)) errors += s == PollerState::ERROR;
        QCOMPARE(nan, nanSamples);
        // Each connect after the first follows exactly one ERROR state.
        QCOMPARE(errors, int(connects.size()) - 1);
        QCOMPARE(rig.poller->state(), PollerState::CONNECTED);
        const auto health = rig.reports->get(&Reports::health);
        QCOMPARE(health.back(), std::make_pair(0, QString()));
        // Every lost read since the last good one was counted.
        const QString before_last = script.chopped(1);
        // The entry before the final recovery holds the count for the last lost read. For "TT.TT."
        // the chopped script has 5 characters and its last dot at 2, so 5 - 2 - 1 = 2; without a
        // dot the index is -1 and "BBBBB" gives 5. Busy answers count here although they do not
        // count towards ending the connection.
        QCOMPARE(health[health.size() - 2].first, int(before_last.size() - before_last.lastIndexOf('.')) - 1);
    }

    // Throws that are not std::exceptions: a failed connect and failed reads like any other, with a text,
    // a reconnect and the thread alive.
    void unknownErrorsAreReportedAndRetried()
    {
        PollerRig rig;
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->unknown_connects = 1;
            rig.script->unknown_reads = 3;
        }
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(9.0));
        // Such a throw carries no message, so the poller supplies a fixed text that tells
        // connecting from reading.
        const QString connect_text = QStringLiteral("장치 연결 중 예기치 않은 오류: 알 수 없는 오류");
        const QString read_text = QStringLiteral("장치 읽기 중 예기치 않은 오류: 알 수 없는 오류");
        const auto states = rig.reports->get(&Reports::states);
        QCOMPARE(states[1], std::make_pair(PollerState::ERROR, connect_text));
        // The connect at 0 fails and is retried after 2 s. The reads at 2, 3 and 4 fail and end
        // that connection. The delay was doubled by the failed connect, so the next attempt comes
        // at 4 + 4 = 8.
        QCOMPARE(rig.scripted(&FakeScript::connect_times), (std::vector<double>{0, 2, 8}));
        QCOMPARE(rig.reports->get(&Reports::health),
                 (std::vector<std::pair<int, QString>>{{1, read_text}, {2, read_text}, {3, read_text}, {0, QString()}}));
        int errors = 0;
        for (const auto& [s, text] : states) errors += s == PollerState::ERROR;
        // One for the failed connect and one for the third failed read; the two reads before it
        // stayed below the tolerance.
        QCOMPARE(errors, 2);
        QCOMPARE(rig.poller->state(), PollerState::CONNECTED);
        QVERIFY(rig.poller->running());
    }

    // A device that accepts the connection but does not answer is still connecting: "connected" comes with
    // the first good read, just before its sample, and only once per connection.
    void connectedOnlyWithTheFirstGoodRead()
    {
        PollerRig rig;
        // Both callbacks append to one list, since the order between states and samples is what is
        // tested.
        auto order = std::make_shared<std::vector<QString>>();
        auto m = std::make_shared<std::mutex>();
        PollerCallbacks cb;
        cb.on_state = [order, m](PollerState s, const QString&) {
            std::lock_guard<std::mutex> l(*m);
            order->push_back(QString::fromUtf8(std::string(to_string(s)).c_str()));
        };
        cb.on_sample = [order, m](const Sample& s) {
            std::lock_guard<std::mutex> l(*m);
            order->push_back(s.bt() && std::isfinite(*s.bt()) ? QStringLiteral("good") : QStringLiteral("empty"));
        };
        PollerOptions options;
        options.waiter = rig.waiter;
        DevicePoller poller(rig.driver, 1.0, cb, options);
        rig.script_reads({QStringLiteral("a"), QStringLiteral("b")});
        poller.start();
        QVERIFY(rig.waiter->run_until(4.5));
        // Stopping adds the last entry and has to come before the lock, which the callbacks need
        // as well.
        QVERIFY(poller.stop());
        std::lock_guard<std::mutex> l(*m);
        // The reads at 0 and 1 fail and give empty samples; those at 2, 3 and 4 are good.
        // "connected" stands before the first of them and is not repeated.
        QCOMPARE(*order,
                 (std::vector<QString>{"connecting", "empty", "empty", "connected", "good", "good", "good", "stopped"}));
    }

    void recoveryReportsHealthOnce()
    {
        PollerRig rig;
        rig.script_reads({QStringLiteral("a"), QStringLiteral("b")});
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(4.5));
        // Three good reads follow the two failures, yet the recovery is reported at the first of
        // them alone.
        QCOMPARE(rig.reports->get(&Reports::health),
                 (std::vector<std::pair<int, QString>>{{1, "a"}, {2, "b"}, {0, QString()}}));
        QCOMPARE(rig.reports->get(&Reports::samples).size(), std::size_t(5));
        QCOMPARE(rig.poller->state(), PollerState::CONNECTED);
    }

    void publishedRetryPolicyApplies()
    {
        PollerRig rig;
        // Tolerance 1, first delay 0.5 s, longest delay 1 s, in place of the values the poller was
        // built with.
        rig.poller->set_retry_policy(1, 0.5, 1.0);
        rig.script_reads({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(2.1));
        // With tolerance 1 each failed read ends its connection at once: 0 + 0.5 = 0.5, then the
        // doubled delay gives 0.5 + 1 = 1.5. The limit of 1 s puts the next attempt at 2.5, after
        // the end of the run.
        QCOMPARE(rig.scripted(&FakeScript::connect_times), (std::vector<double>{0, 0.5, 1.5}));
    }
};
KT_TEST_CLASS(PollerFailureTest)

class PollerWriteTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void coalescesWithinCollectionDelay()
    {
        PollerRig rig("modbus", 1.5, 0.0);
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(10.0));
        // Writes need a grant for the current connection, so it is given once the poller is
        // connected.
        rig.poller->allow_controls({Control::HEAT});
        const auto first = rig.poller->set_control(Control::HEAT, 30);
        QVERIFY(first);
        QVERIFY(rig.waiter->run_until(10.5));
        const auto second = rig.poller->set_control(Control::HEAT, 40);
        // A newer value for the same control gets a ticket of its own, although it takes the place
        // of the waiting one.
        QVERIFY(second && *second != *first);
        QVERIFY(rig.waiter->run_until(11.9));
        // The first value would have been due at 10 + 1.5 = 11.5. Nothing has gone out by 11.9, so
        // the newer value restarted the delay.
        QVERIFY(rig.scripted(&FakeScript::writes).empty());
        QVERIFY(rig.waiter->run_until(13.0));
        QCOMPARE(rig.scripted(&FakeScript::writes), (std::vector<std::pair<Control, double>>{{Control::HEAT, 40}}));
        // 10.5, when the second value was queued, plus the delay of 1.5.
        QCOMPARE(rig.scripted(&FakeScript::write_times), std::vector<double>{12.0});
        const auto d = rig.reports->get(&Reports::deliveries);
        QCOMPARE(d.size(), std::size_t(2));
        QCOMPARE(d[0], std::make_tuple(Control::HEAT, 30.0, OptionalError(REPLACED)));
        QCOMPARE(d[1], std::make_tuple(Control::HEAT, 40.0, OptionalError()));
        // Each report names the write it is about: the replaced one its own, not its replacement's.
        QCOMPARE(rig.reports->get(&Reports::tickets), (std::vector<WriteTicket>{*first, *second}));
        QCOMPARE(rig.reports->get(&Reports::writes).back(), std::make_tuple(Control::HEAT, 40.0, OptionalError()));
        // The replaced value is reported as a delivery with an error but not counted, as it never
        // reached the driver.
        QCOMPARE(rig.poller->writes_sent(), 1);
    }

    // A value the device already held goes out as nothing: delivered, but neither counted nor reported with a
    // raw value, so no one takes it for a write that reached the roaster.
    void aHeldValueIsNoSend()
    {
        PollerRig rig;
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(2.0));
        rig.poller->allow_controls({Control::HEAT});
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            // From here the fake driver answers a write as already in force, which the poller must
            // not take for a send.
            rig.script->writes_in_force = true;
        }
        QVERIFY(rig.poller->set_control(Control::HEAT, 40));
        QVERIFY(rig.waiter->run_until(3.0));
        QCOMPARE(rig.reports->get(&Reports::deliveries).back(), std::make_tuple(Control::HEAT, 40.0, OptionalError()));
        // The write callback still runs, with NaN in place of the raw value and without an error.
        const auto held = rig.reports->get(&Reports::writes).back();
        QCOMPARE(std::get<0>(held), Control::HEAT);
        QVERIFY(std::isnan(std::get<1>(held)));
        QCOMPARE(std::get<2>(held), OptionalError());
        QCOMPARE(rig.poller->writes_sent(), 0);
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->writes_in_force = false;
        }
        QVERIFY(rig.poller->set_control(Control::HEAT, 45));
        QVERIFY(rig.waiter->run_until(4.0));
        QCOMPARE(rig.reports->get(&Reports::writes).back(), std::make_tuple(Control::HEAT, 45.0, OptionalError()));
        QCOMPARE(rig.poller->writes_sent(), 1);
    }

    void minimumSpacingBetweenSends()
    {
        PollerRig rig("modbus", 0.0, 3.0);
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(10.0));
        rig.poller->allow_controls({Control::HEAT, Control::AIR});
        QVERIFY(rig.poller->set_control(Control::HEAT, 20));
        QVERIFY(rig.waiter->run_until(11.0));
        QVERIFY(rig.poller->set_control(Control::AIR, 60));   // never sent before: due now
        // Queued at 11, but the previous HEAT value went out at 10, so with a spacing of 3 it has
        // to wait until 13.
        QVERIFY(rig.poller->set_control(Control::HEAT, 25));
        QVERIFY(rig.waiter->run_until(14.0));
        QCOMPARE(rig.scripted(&FakeScript::writes),
                 (std::vector<std::pair<Control, double>>{{Control::HEAT, 20}, {Control::AIR, 60}, {Control::HEAT, 25}}));
        // Spacing is kept per control: AIR goes out at 11, one second after HEAT.
        QCOMPARE(rig.scripted(&FakeScript::write_times), (std::vector<double>{10.0, 11.0, 13.0}));
    }

    // A value waiting out its collection delay is dropped, with the poller's text, when the connection
    // ends in ERROR and when a new grant makes its token stale; it is never sent afterwards.
    void pendingWriteDroppedWithItsText_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::newRow("reads fail into ERROR") << "error";
        QTest::newRow("a new grant") << "grant";
    }
    void pendingWriteDroppedWithItsText()
    {
        QFETCH(QString, cause);
        // With a delay of 10 the value queued at 1 would go out at 11, which leaves time for
        // either cause to strike first.
        PollerRig rig("modbus", 10.0);
        // The reads at 0 and 1 are good and those at 2, 3 and 4 fail, so the poller enters ERROR
        // at 4 while the value is waiting.
        if (cause == "error") rig.script_reads({std::nullopt, std::nullopt, QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("x")});
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(1.0));
        rig.poller->allow_controls({Control::HEAT});
        const auto ticket = rig.poller->set_control(Control::HEAT, 55);
        QVERIFY(ticket);
        // The new grant covers HEAT as well, and the waiting value is dropped all the same: it
        // belongs to the earlier grant.
        if (cause == "grant") rig.poller->allow_controls({Control::HEAT, Control::AIR});
        QVERIFY(rig.waiter->run_until(5.0));
        const auto deliveries = rig.reports->get(&Reports::deliveries);
        QCOMPARE(deliveries.size(), std::size_t(1));
        QCOMPARE(deliveries[0], std::make_tuple(Control::HEAT, 55.0, OptionalError(DROPPED)));
        QCOMPARE(rig.reports->get(&Reports::tickets), std::vector<WriteTicket>{*ticket});
        if (cause == "error") QCOMPARE(rig.reports->get(&Reports::states).back().first, PollerState::ERROR);
        // Well past 11, when the value would have been due. In the error case the poller has had
        // time to reconnect by then, and the old value must not go out on the new connection.
        QVERIFY(rig.waiter->run_until(20.0));
        QVERIFY(rig.scripted(&FakeScript::writes).empty());
    }

    void refusedAtQueuingReportsOnlyWrite()
    {
        PollerRig rig;
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(1.0));
        // No grant was given, so the call returns no ticket.
        QVERIFY(!rig.poller->set_control(Control::HEAT, 50));
        // Looked at without moving the clock: the refusal is reported before set_control returns.
        const auto w = rig.reports->get(&Reports::writes);
        QCOMPARE(w.size(), std::size_t(1));
        QCOMPARE(std::get<0>(w[0]), Control::HEAT);
        QVERIFY(std::isnan(std::get<1>(w[0])));
        QCOMPARE(std::get<2>(w[0]), OptionalError(QStringLiteral("heat 원격 제어 잠김 · 읽기만 (연결마다 허용 필요)")));
        // Delivery reports belong to a ticket; a write that was never queued has none.
        QVERIFY(rig.reports->get(&Reports::deliveries).empty());
    }

    void revokeDropsRealButKeepsSimulatorWrites_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<bool>("sent");
        QTest::newRow("real roaster") << "modbus" << false;
        QTest::newRow("simulator") << "simulator" << true;
    }
    void revokeDropsRealButKeepsSimulatorWrites()
    {
        QFETCH(QString, driver);
        QFETCH(bool, sent);
        PollerRig rig(driver.toStdString(), 1.5);
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(10.0));
        rig.poller->allow_controls({Control::HEAT});
        QVERIFY(rig.poller->set_control(Control::HEAT, 35));
        // The value was queued at 10 and is due at 11.5, so the revoke finds it still waiting.
        rig.poller->revoke_controls();
        QVERIFY(rig.waiter->run_until(12.0));
        QCOMPARE(rig.scripted(&FakeScript::writes).size(), std::size_t(sent ? 1 : 0));
        const auto d = rig.reports->get(&Reports::deliveries);
        QCOMPARE(d.size(), std::size_t(1));
        QCOMPARE(std::get<2>(d[0]), sent ? OptionalError() : OptionalError(DROPPED));
    }

    void failedSendIsReportedAndThreadGoesOn()
    {
        PollerRig rig;
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(1.0));
        rig.poller->allow_controls({Control::HEAT, Control::AIR});
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->write_failure = QStringLiteral("쓰기 실패");
        }
        QVERIFY(rig.poller->set_control(Control::HEAT, 10));
        QVERIFY(rig.waiter->run_until(1.5));
        const auto d = rig.reports->get(&Reports::deliveries);
        QCOMPARE(d.back(), std::make_tuple(Control::HEAT, 10.0, OptionalError(QStringLiteral("쓰기 실패"))));
        QVERIFY(!rig.driver->can_write(Control::AIR));   // the failed transport write revoked everything
        QVERIFY(rig.waiter->run_until(3.5));
        // One sample each at 0, 1, 2 and 3: reading continues on schedule after the failed send.
        QCOMPARE(rig.reports->get(&Reports::samples).size(), std::size_t(4));
    }

    void writeGuardRefuses()
    {
        PollerRig rig;
        rig.poller->set_write_guard([](Control c) { return c != Control::HEAT; });
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(1.0));
        rig.poller->allow_controls({Control::HEAT, Control::AIR});
        // Queuing succeeds in spite of the guard, which is asked when the value is about to be
        // sent. The refusal therefore arrives as a delivery report.
        QVERIFY(rig.poller->set_control(Control::HEAT, 10));
        QVERIFY(rig.poller->set_control(Control::AIR, 20));
        QVERIFY(rig.waiter->run_until(1.5));
        // The refused HEAT value does not hold up the AIR value queued after it.
        QCOMPARE(rig.scripted(&FakeScript::writes), (std::vector<std::pair<Control, double>>{{Control::AIR, 20}}));
        const auto d = rig.reports->get(&Reports::deliveries);
        QCOMPARE(std::get<2>(d.front()), OptionalError(QStringLiteral("현재 운전 조건에서 원격 제어가 잠겼습니다")));
    }

    void discardDropsQueuedCommandsAndWrites()
    {
        PollerRig rig;
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(1.0));
        rig.poller->allow_controls({Control::HEAT});
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->hang_read = true;
        }
        rig.waiter->set_time(2.0);
        QVERIFY(rig.script->wait_hanging());   // the thread is inside the read at t=2
        // The thread is held inside the read, so neither this event nor the write can be handled
        // before the discard.
        rig.poller->notify_event(RoastEvent::CHARGE);
        QVERIFY(rig.poller->set_control(Control::HEAT, 55));
        rig.poller->discard_commands();
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            // Cleared before the release, so that the reads after this one do not hang again.
            rig.script->hang_read = false;
        }
        rig.script->release();
        QVERIFY(rig.waiter->run_until(3.5));
        QVERIFY(rig.scripted(&FakeScript::events).empty());
        QVERIFY(rig.scripted(&FakeScript::writes).empty());
        QCOMPARE(std::get<2>(rig.reports->get(&Reports::deliveries).back()), OptionalError(DROPPED));
        // Commands queued after the cancellation run again.
        rig.poller->notify_event(RoastEvent::DROP);
        QVERIFY(rig.waiter->run_until(3.6));
        // CHARGE stays gone. The discard covers what was queued at that moment, and DROP, queued
        // later, is handled as usual.
        QCOMPARE(rig.scripted(&FakeScript::events), std::vector<RoastEvent>{RoastEvent::DROP});
    }

    // A cancel or reconnect while a write hangs on the wire answers at once; the hanging write is not retried and
    // what was queued behind it never goes out.
    void discardDoesNotWaitForAHangingWrite()
    {
        PollerRig rig;
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(1.0));
        rig.poller->allow_controls({Control::HEAT, Control::AIR});
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->hang_write = true;
        }
        QVERIFY(rig.poller->set_control(Control::HEAT, 40));
        rig.waiter->set_time(1.5);
        QVERIFY(rig.script->wait_hanging());
        // Queued while the thread is stuck in the HEAT write, so it can only wait.
        QVERIFY(rig.poller->set_control(Control::AIR, 70));
        QElapsedTimer took;
        took.start();
        // The write hangs until it is released below: a discard that waited for it cannot answer before.
        auto discarded = std::async(std::launch::async, [&] { rig.poller->discard_commands(); });
        // A real-time limit. Running the discard on a thread of its own lets the test notice a
        // blocked call instead of blocking along with it.
        const bool answered = discarded.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        const qint64 ms = took.elapsed();
        // Released before the result is checked: a failing check returns from the function, and
        // the destructor of a future from std::async waits for its task.
        rig.script->release();
        discarded.wait();
        QVERIFY2(answered, qPrintable(QStringLiteral("discard waited %1 ms for the hanging write").arg(ms)));
        {
            std::lock_guard<std::mutex> l(rig.script->mutex);
            rig.script->hang_write = false;
        }
        QVERIFY(rig.waiter->run_until(5.0));
        // The HEAT write was already with the driver, so it completes after the release; a single
        // entry shows it was not sent a second time.
        QCOMPARE(rig.scripted(&FakeScript::writes), (std::vector<std::pair<Control, double>>{{Control::HEAT, 40}}));
        const auto d = rig.reports->get(&Reports::deliveries);
        // Searched in the whole list because the report of the hanging HEAT write may come after
        // this one.
        QVERIFY(std::find(d.begin(), d.end(), std::make_tuple(Control::AIR, 70.0, OptionalError(DROPPED))) != d.end());
    }
};
KT_TEST_CLASS(PollerWriteTest)

class PollerStopTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stopWhileConnectHangs()
    {
        PollerRig rig;
        rig.script->hang_connect = true;
        rig.poller->start();
        QVERIFY(rig.script->wait_hanging());
        // With no time to wait, stop returns false: the thread is still inside connect and cannot
        // be ended from outside.
        QVERIFY(!rig.poller->stop(0.0));
        QVERIFY(rig.poller->running());
        rig.poller->start();   // does nothing while the first thread lives
        rig.script->release();
        // The earlier stop request is still in force, so the thread ends as soon as connect
        // returns.
        QVERIFY(rig.poller->stop(10.0));
        QVERIFY(!rig.poller->running());
        // The second start made no thread of its own, which would have connected again.
        QCOMPARE(rig.scripted(&FakeScript::connect_times).size(), std::size_t(1));
        QCOMPARE(rig.poller->state(), PollerState::STOPPED);
        // The driver is closed even though the stop came before its connect had finished.
        QVERIFY(!rig.scripted(&FakeScript::close_times).empty());
        QCOMPARE(rig.reports->get(&Reports::states).back().first, PollerState::STOPPED);
    }

    // A healthy thread has closed its driver by the time the poller is gone, so the port is free at once.
    void destroyedHealthyClosesBeforeReturning()
    {
        PollerRig rig;
        rig.poller->start();
        QVERIFY(rig.waiter->run_until(2.5));
        // The connection is still open here, so the close seen below comes from destroying the
        // poller.
        QVERIFY(rig.scripted(&FakeScript::close_times).empty());
        rig.poller.reset();
        // Checked without waiting: the close must have happened by the time the destructor
        // returned.
        QVERIFY(!rig.scripted(&FakeScript::close_times).empty());
    }

    void destroyedWhileReadHangs()
    {
        // The owner goes away while the thread is stuck in a driver call: the thread is let go,
        // finishes on its own later, and reports nothing to the callbacks of the gone owner.
        PollerRig rig;
        rig.script->hang_read = true;
        rig.poller->start();
        QVERIFY(rig.script->wait_hanging());
        // Counted while the thread hangs, so a state reported after the poller is gone would
        // change the number.
        const auto reported = rig.reports->get(&Reports::states).size();
        // Must return although the thread is still stuck in the read; the release comes after it.
        rig.poller.reset();
        rig.script->release();
        {
            // The released thread closes the driver by itself, and the script's condition variable
            // tells when. The ten seconds are real time, not the virtual clock.
            std::unique_lock<std::mutex> l(rig.script->mutex);
            QVERIFY(rig.script->cv.wait_for(l, std::chrono::seconds(10), [&] { return !rig.script->close_times.empty(); }));
        }
        // Not even STOPPED is reported. The reports are still there to look at because the rig
        // shares them with the callbacks.
        QCOMPARE(rig.reports->get(&Reports::states).size(), reported);
    }
};
KT_TEST_CLASS(PollerStopTest)

#include "tst_poller.moc"
