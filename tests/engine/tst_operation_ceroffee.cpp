// The roast operation's CEROFFEE gating on the fake roaster: program start, PH01 takeover, mode events,
// heat and eject gates, device alerts, confirmation deadlines and the polling thread's write guard.

#include "devices/ceroffee_fixtures.h"
#include "core/strformat.h"
#include "core/text_util.h"
#include "engine/roast_operation.h"
#include "support/test_main.h"

#include <QtTest/QTest>
#include <thread>

using namespace kt;
using namespace kt::test;

#define JSON_EQ(a, b) QVERIFY2(Json(a) == Json(b), Json(a).dump().c_str())

namespace {

// An operation wired straight to the driver: actions and writes go out synchronously on this thread,
// statuses are handed over before each sample as the device link does.
struct GatedRun {
    CeroffeeBench b;
    std::unique_ptr<RoastOperation> op;
    std::vector<std::pair<DeviceAction, std::optional<QString>>> actions;
    double t = 0.0;

    explicit GatedRun(Json status = Json::object())
    {
        if (!status.empty()) b.set(status);
        b.driver->connect();
        (void)b.driver->read();
        OperationOptions o;
        auto d = b.driver;
        o.clock = [this] { return b.clock.now(); };
        o.can_write = [d](Control c) { return d->can_write(c); };
        o.can_action = [d](DeviceAction a) { return d->can_action(a); };
        o.send_control_reason = [d](Control c, double v, const QString& reason) -> SendResult {
            try {
                (void)d->write(c, v, std::nullopt, reason);
                return true;
            } catch (const DeviceError& e) {
                qWarning("heat write refused: %s", qPrintable(e.message()));
                return false;
            }
        };
        o.send_action = [this, d](DeviceAction a, const OperationActionValue& v, const QString& reason) {
            std::optional<QString> error;
            const bool program = std::holds_alternative<ProgramStart>(v);
            if (program) op->apply_program_result(Json{{"in_progress", true}});
            try {
                if (const auto* text = std::get_if<std::string>(&v)) d->request_action(a, *text, std::nullopt, reason);
                else d->request_action(a, std::get<ProgramStart>(v), std::nullopt, reason);
            } catch (const DeviceError& e) {
                error = e.message();
            }
            actions.emplace_back(a, error);
            return true;
        };
        RunSetup setup(*b.profile);
        setup.load_g = 500.0;
        op = std::make_unique<RoastOperation>(std::move(setup), std::move(o));
    }
    // What the link would report after the sender returned.
    void deliver()
    {
        for (const auto& [a, e] : actions) {
            if (a == DeviceAction::START) op->apply_program_result(b.driver->program_result());
            op->action_delivery(a, e);
        }
        actions.clear();
    }
    void start()
    {
        b.driver->grant_actions({DeviceAction::START, DeviceAction::EJECT});
        op->on_device_status(b.driver->device_status());
        op->start();
    }
    // One poll of the roaster: status first, then the sample of that poll.
    void poll(Json fields = Json::object(), std::optional<double> et = std::nullopt)
    {
        if (!fields.empty()) b.set(fields);
        const Readings r = b.driver->read(true);
        op->on_device_status(b.driver->device_status());
        Sample s(t);
        for (const auto& [sig, v] : r) s = s.with(sig, v);
        if (!r.count(Signal::BT)) s = s.with(Signal::BT, 150.0);
        s = s.with(Signal::ET, et.value_or(s.bt().value_or(150.0) + 20.0));
        (void)op->on_sample(s);
        t += 1.0;
    }
    bool said(const QString& text) const
    {
        return std::any_of(op->messages.begin(), op->messages.end(), [&](const OperationMessage& m) { return m.text == text; });
    }
    int count(const QString& text) const
    {
        return int(std::count_if(op->messages.begin(), op->messages.end(),
                                 [&](const OperationMessage& m) { return m.text == text; }));
    }
};

} // namespace

class CeroffeeGatingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!QFile::exists(QStringLiteral(KT_PYTHON))) QSKIP("/usr/bin/python3 is missing; the fake roaster cannot run");
    }

    void start_refusals_data()
    {
        QTest::addColumn<QString>("case_");
        QTest::newRow("not confirmed") << "unconfirmed";
        QTest::newRow("no START grant") << "ungranted";
        QTest::newRow("device error") << "error";
        QTest::newRow("start pending") << "pending";
        QTest::newRow("not waiting") << "mode";
        QTest::newRow("safety alert") << "alert";
    }
    void start_refusals()
    {
        QFETCH(QString, case_);
        GatedRun r(case_ == "error" ? Json{{"error", "3"}} : case_ == "mode" ? Json{{"mode", "02"}} : Json::object());
        r.start();
        if (case_ == "ungranted") r.b.driver->grant_actions({});
        if (case_ == "pending") {
            QVERIFY(r.op->request_program_start(std::string("01"), true));
            r.b.set(Json{{"mode", "51"}});
            (void)r.b.driver->read();
        }
        if (case_ == "alert") {
            r.poll(Json::object(), r.b.profile->traits().real("safety.max_et_c") + 10.0);
            QVERIFY(r.op->safety.active().count("overheat_et"));
            QVERIFY(r.op->can_action(DeviceAction::START));   // only the alert stands in the way
        }
        r.b.clear();
        QVERIFY(!r.op->request_program_start(ProgramStart{"CS", 185, true, 170}, case_ != "unconfirmed"));
        QCOMPARE(r.b.seq(), QString());
        if (case_ == "error") {
            // The error seen before the start survives the safety monitor's start.
            QVERIFY(r.op->safety.has_active_alerts());
            QVERIFY(r.op->safety_tick());
            QVERIFY(r.op->safety.active().count("ceroffee_error"));
        }
    }

    // From WAIT to DROP: the PH01 transaction, its value taken into the plan, the observed PH01, CHARGE
    // from the first segment, heat writes only while the program runs, and DROP from the eject.
    void program_run()
    {
        GatedRun r;
        r.start();
        r.b.clear();
        QVERIFY(r.op->request_program_start(ProgramStart{"CS", 185, true, 170}, true));
        QVERIFY(r.op->waiting_for_ph01());
        // A sample is recorded, so only the wait for PH01 refuses CHARGE.
        (void)r.op->on_sample(Sample(r.t).with(Signal::BT, 150.0).with(Signal::ET, 170.0));
        r.t += 1.0;
        QVERIFY(!r.op->session.timex().empty());
        QVERIFY(!r.op->press(RoastEvent::CHARGE));
        QVERIFY(!r.op->session.has_event(RoastEvent::CHARGE));
        r.deliver();
        QCOMPARE(r.b.seq(), QStringLiteral("RB W gB O O RB GB00"));
        QVERIFY(!r.op->waiting_for_ph01());
        QVERIFY(r.op->start_pending());
        QCOMPARE(r.op->plan.charge_temp, 185.0);
        JSON_EQ(r.op->maillard_settings["ph01"]["source"], Json("sent"));
        JSON_EQ(r.op->maillard_settings["source"], Json("sent"));
        r.poll();   // mode 01: confirmed
        QVERIFY(!r.op->start_pending());
        // Preheat over: the roaster shows 190 °C, 5 °C away from the batch's PH01.
        r.poll(Json{{"mode", "02"}, {"tempSensor1", "190"}});
        QVERIFY(r.said(QStringLiteral("관측 PH01 190°C · 배치 PH01 185°C와 3°C 이상 다릅니다")));
        QCOMPARE(r.op->plan.charge_temp, 190.0);
        JSON_EQ(r.op->maillard_settings["ph01"]["source"], Json("observed"));
        QVERIFY(!r.op->can_write(Control::HEAT));
        r.poll(Json{{"mode", "03"}, {"tempSensor1", "120"}});
        QVERIFY(r.op->session.has_event(RoastEvent::CHARGE));
        // A program result after CHARGE changes nothing.
        r.op->apply_program_result(Json{{"complete", true}, {"effective_ph01", 150}});
        QCOMPARE(r.op->plan.charge_temp, 190.0);
        r.b.driver->grant_writes({Control::HEAT});
        r.poll(Json{{"mode", "05"}});
        QVERIFY(r.op->can_write(Control::HEAT));
        r.b.clock.offset = r.b.clock.offset + 3.5;   // the poller's pacing between heat frames
        r.poll();
        r.b.clear();
        r.op->set_control(Control::HEAT, 40.0);
        QCOMPARE(r.b.seq(), QStringLiteral("P040"));
        // Two segments left: told once per count.
        r.poll(Json{{"mode", "37"}});
        r.poll(Json{{"mode", "38"}});
        QCOMPARE(r.count(QStringLiteral("세로피 남은 구간 2개 · 0개이면 화력 변경이 잠깁니다")), 1);
        QVERIFY(r.op->can_action(DeviceAction::EJECT));
        r.b.clear();
        QVERIFY(r.op->request_eject());
        QVERIFY(r.op->eject_pending());
        QVERIFY(!r.op->request_eject());
        r.deliver();
        QCOMPARE(r.b.seq(), QStringLiteral("Z00"));
        r.poll();   // mode 47
        QVERIFY(!r.op->eject_pending());
        QVERIFY(r.op->session.has_event(RoastEvent::DROP));
        const auto drop = *r.op->session.event_index(RoastEvent::DROP);
        r.poll(Json{{"mode", "48"}});
        QCOMPARE(*r.op->session.event_index(RoastEvent::DROP), drop);
        QVERIFY(!r.op->can_write(Control::HEAT));
        QVERIFY(r.b.violations().empty());
    }

    void device_error_alert()
    {
        GatedRun r(Json{{"mode", "10"}});
        r.start();
        r.b.driver->grant_writes({Control::HEAT});
        r.poll();
        QVERIFY(r.op->press(RoastEvent::CHARGE));
        r.poll();
        QVERIFY(r.op->can_write(Control::HEAT));
        const auto guard = r.op->write_guard();
        bool from_thread = false;
        std::thread([&] { from_thread = guard(Control::HEAT); }).join();
        QVERIFY(from_thread);
        r.poll(Json{{"error", "1"}});
        QVERIFY(r.said(QStringLiteral("세로피 장치 오류(코드 1) · OVER TEMP")));
        QVERIFY(r.op->safety.has_active_alerts());
        QVERIFY(!r.op->can_write(Control::HEAT));
        std::thread([&] { from_thread = guard(Control::HEAT); }).join();
        QVERIFY(!from_thread);   // the polling thread's guard sees the same published state
        QVERIFY(r.op->safety_tick());
        QVERIFY(r.op->safety.active().count("ceroffee_error"));
        r.op->safety.silence("ceroffee_error");
        r.b.clock.offset = r.b.clock.offset + 11.0;
        r.poll();
        QVERIFY(!r.op->safety_tick());   // silenced: the alarm no longer sounds for it
        r.poll(Json{{"error", "0"}});
        (void)r.op->safety_tick();
        QVERIFY(!r.op->safety.active().count("ceroffee_error"));
        QVERIFY(r.op->can_write(Control::HEAT));
    }

    // The operation's own heat gate, apart from the driver's (the write policy here only asks for the
    // grant): open on a CS program running after CHARGE, and each input alone closes it, for the main
    // thread and for the polling thread's guard alike.
    void heat_gate_data()
    {
        QTest::addColumn<QString>("flip");
        for (const char* f : {"program", "position", "error", "mode", "segments", "overheat alert", "not charged",
                              "dropped", "disconnected", "stale status"})
            QTest::newRow(f) << QString::fromLatin1(f);
    }
    void heat_gate()
    {
        QFETCH(QString, flip);
        GatedRun r(Json{{"mode", "10"}});
        r.start();
        r.b.driver->grant_writes({Control::HEAT});
        r.op->set_write_policy([](Control c) { return c == Control::HEAT; });
        r.poll();
        const bool charge = flip != "not charged";
        if (charge) QVERIFY(r.op->press(RoastEvent::CHARGE));
        r.poll();
        const auto guard = r.op->write_guard();
        QCOMPARE(r.op->can_write(Control::HEAT), charge);
        if (!charge) {
            // Nothing else was missing: CHARGE alone opens it.
            QVERIFY(r.op->press(RoastEvent::CHARGE));
            r.poll();
            QVERIFY(r.op->can_write(Control::HEAT) && guard(Control::HEAT));
            return;
        }
        QVERIFY(guard(Control::HEAT));
        if (flip == "program") {
            r.op->setup.extra["ceroffee_program"] = "P1";
            r.poll();
        } else if (flip == "position") {
            r.poll(Json{{"position", "A"}});
        } else if (flip == "error") {
            r.poll(Json{{"error", "1"}});
        } else if (flip == "mode") {
            r.poll(Json{{"mode", "02"}});
        } else if (flip == "segments") {
            r.poll(Json{{"mode", "41"}});   // the last segment: none left
            QCOMPARE(r.op->device_status->remaining_segments(), std::optional<int>(0));
        } else if (flip == "overheat alert") {
            r.poll(Json::object(), r.b.profile->traits().real("safety.max_et_c") + 10.0);
            QVERIFY(r.op->safety.active().count("overheat_et"));
        } else if (flip == "dropped") {
            r.op->on_device_event(RoastEvent::DROP);
            QVERIFY(r.op->session.has_event(RoastEvent::DROP));
        } else if (flip == "disconnected") {
            r.op->connection_changed(false);
        } else if (flip == "stale status") {
            r.b.clock.offset = r.b.clock.offset + r.b.profile->traits().real("safety.stale_data_s") + 1.0;
        }
        QVERIFY(!r.op->can_write(Control::HEAT));
        QVERIFY(!guard(Control::HEAT));
    }

    // An eject the roaster never shows is told once, by the operation alone.
    void unconfirmed_eject_told_once()
    {
        GatedRun r(Json{{"mode", "10"}});
        r.start();
        r.poll();
        QVERIFY(r.op->press(RoastEvent::CHARGE));
        r.poll();
        // The device ignores the eject; setting the mode back per poll would race the peer's own handling.
        r.b.fault(Json{{"no_eject", true}});
        QVERIFY(r.op->request_eject());
        r.deliver();
        const QString text = QStringLiteral("배출 명령이 확인되지 않았습니다. 기기에서 확인하세요");
        for (int i = 0; i < 8; ++i) {
            r.poll();
            r.b.clock.offset = r.b.clock.offset + 1.0;
            (void)r.op->safety_tick();
        }
        QStringList said;
        for (const auto& m : r.op->messages) said << m.text;
        QVERIFY2(r.count(text) == 1, qPrintable(said.join(QStringLiteral(" | "))));
        QVERIFY(!r.op->eject_pending());
        QVERIFY(!r.op->session.has_event(RoastEvent::DROP));
    }

    void failed_start_ends_the_wait()
    {
        GatedRun r(Json{{"mode", "50"}});
        r.start();
        const double planned = r.op->plan.charge_temp;
        QVERIFY(r.op->request_program_start(ProgramStart{"CS", 185, true, std::nullopt}, true));
        r.deliver();
        QVERIFY(!r.op->start_pending());
        QVERIFY(r.op->waiting_for_ph01());   // only a complete result ends the wait for PH01
        QVERIFY(std::any_of(r.op->messages.begin(), r.op->messages.end(), [](const OperationMessage& m) {
            return m.level == "warn" && m.text.contains(QStringLiteral("세로피 PH01 시작 취소 · WAIT"));
        }));
        JSON_EQ(r.op->maillard_settings["ph01"]["failure_stage"], Json("WAIT"));
        QCOMPARE(r.op->plan.charge_temp, planned);
    }

    // CHARGE pressed before the roaster's first segment: the plan's heat goes out once, when the segment starts
    // (the resend and the held-back decision must not make two frames, which the 3 s rule would refuse).
    void heat_resent_when_the_program_starts()
    {
        GatedRun r(Json{{"mode", "02"}});
        r.start();
        r.b.driver->grant_writes({Control::HEAT});
        r.poll();
        QVERIFY(r.op->press(RoastEvent::CHARGE));
        r.poll();
        r.b.clear();
        QVERIFY(!r.op->can_write(Control::HEAT));
        r.poll(Json{{"mode", "03"}});
        const QString frames = r.b.seq();
        QCOMPARE(frames.count(QLatin1Char('P')), 1);
        QVERIFY2(frames.startsWith(QStringLiteral("O P")), qPrintable(frames));
        const ControlChange& last = r.op->session.controls().back();
        QCOMPARE(last.delivery, std::string("submitted"));
        QVERIFY(!r.b.driver->permissions()->allowed.empty());
    }

    // DROP while an eject is allowed asks the roaster to eject; DROP is recorded at the sample of the poll
    // that reports the discharge, and heat writes stop there. Without the eject grant DROP is marked at once.
    void drop_asks_for_the_eject_data()
    {
        QTest::addColumn<bool>("eject_granted");
        QTest::newRow("eject allowed") << true;
        QTest::newRow("eject not granted") << false;
    }
    void drop_asks_for_the_eject()
    {
        QFETCH(bool, eject_granted);
        GatedRun r(Json{{"mode", "10"}});
        r.start();
        if (!eject_granted) r.b.driver->grant_actions({});
        r.b.driver->grant_writes({Control::HEAT});
        r.poll();
        QVERIFY(r.op->press(RoastEvent::CHARGE));
        r.poll();
        QVERIFY(r.op->can_write(Control::HEAT));
        r.b.clear();
        QCOMPARE(r.op->press(RoastEvent::DROP), !eject_granted);
        if (!eject_granted) {
            QCOMPARE(r.b.seq(), QString());   // nothing asked of the roaster
            QVERIFY(r.op->session.has_event(RoastEvent::DROP));
            return;
        }
        QVERIFY(r.op->eject_pending());
        QVERIFY(!r.op->session.has_event(RoastEvent::DROP));
        QVERIFY(!r.op->press(RoastEvent::DROP));   // waiting: no second request
        r.deliver();
        QCOMPARE(r.b.seq(), QStringLiteral("Z00"));
        QVERIFY(r.op->remote_write_sent);
        const std::size_t discharge = r.op->session.timex().size();
        r.poll();   // the fake reports mode 47
        QCOMPARE(r.op->session.event_index(RoastEvent::DROP), std::optional<std::int64_t>(std::int64_t(discharge)));
        QVERIFY(r.op->session.auto_events().count(RoastEvent::DROP));
        QVERIFY(!r.op->eject_pending());
        QVERIFY(!r.op->can_write(Control::HEAT));
    }

    // The observed PH01 is taken from 3 °C away from the batch's PH01 on; closer it is only logged.
    void observed_ph01_from_three_degrees_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<double>("charge");
        QTest::newRow("3 above") << "188" << 188.0;
        QTest::newRow("2 above") << "187" << 185.0;
        QTest::newRow("3 below") << "182" << 182.0;
        QTest::newRow("out of range") << "089" << 185.0;
    }
    void observed_ph01_from_three_degrees()
    {
        QFETCH(QString, shown);
        QFETCH(double, charge);
        GatedRun r(Json{{"mode", "01"}});
        r.start();
        r.op->apply_program_result(Json{{"complete", true}, {"effective_ph01", 185}, {"source", "device"}});
        QCOMPARE(r.op->plan.charge_temp, 185.0);
        r.poll();
        r.poll(Json{{"mode", "02"}, {"tempSensor1", u8(shown)}});
        QCOMPARE(r.op->plan.charge_temp, charge);
        const bool taken = charge != 185.0;
        QCOMPARE(r.said(format_named(QStringLiteral("관측 PH01 {observed:g}°C · 배치 PH01 185°C와 3°C 이상 다릅니다"),
                                     {{"observed", shown.toDouble()}})),
                 taken);
        JSON_EQ(r.op->maillard_settings["ph01"]["source"], Json(taken ? "observed" : "device"));
    }

    // A start the roaster never confirms is told once: 15 s for a PH01 start transaction, 5 s for a plain
    // program start.
    void start_confirmation_deadline_data()
    {
        QTest::addColumn<bool>("ph01_start");
        QTest::addColumn<double>("quiet_until");
        QTest::addColumn<double>("told_by");
        QTest::newRow("PH01 start") << true << 6.0 << 15.0;
        QTest::newRow("plain start") << false << 4.0 << 6.0;
    }
    void start_confirmation_deadline()
    {
        QFETCH(bool, ph01_start);
        QFETCH(double, quiet_until);
        QFETCH(double, told_by);
        GatedRun r(Json{{"mode", "51"}});
        r.start();
        // The sender hands the request over and nothing more: the transaction's result has not come back.
        r.op->set_device_callbacks({}, {}, {}, [](DeviceAction, const OperationActionValue&, const QString&) { return true; },
                                   [d = r.b.driver](DeviceAction a) { return d->can_action(a); });
        if (ph01_start) QVERIFY(r.op->request_program_start(ProgramStart{"CS", 185, true, 170}, true));
        else QVERIFY(r.op->request_program_start(std::string("01"), true));
        const double t0 = r.b.clock.now();   // the deadline was armed a moment before
        const QString text = QStringLiteral("예열 시작 명령이 확인되지 않았습니다. 기기에서 확인하세요");
        r.b.clock.offset = r.b.clock.offset + (t0 + quiet_until - r.b.clock.now());
        (void)r.op->safety_tick();
        QCOMPARE(r.count(text), 0);
        QVERIFY(r.op->start_pending());
        r.b.clock.offset = r.b.clock.offset + (t0 + told_by - r.b.clock.now());
        (void)r.op->safety_tick();
        (void)r.op->safety_tick();
        QCOMPARE(r.count(text), 1);
        QVERIFY(!r.op->start_pending());
    }

    // A CHARGE seen just before the connection is lost is not recorded.
    void lost_connection_drops_queued_charge()
    {
        GatedRun r(Json{{"mode", "02"}});
        r.start();
        r.poll();
        r.b.set(Json{{"mode", "03"}});
        (void)r.b.driver->read();
        r.op->on_device_status(r.b.driver->device_status());
        r.op->on_device_status(nullptr);
        r.poll();   // a new status of the same connection, but no transition was kept
        QVERIFY(!r.op->session.has_event(RoastEvent::CHARGE));
    }

    void status_records_for_the_log()
    {
        GatedRun r(Json{{"mode", "02"}});
        r.start();
        r.poll();
        r.poll();
        r.poll(Json{{"mode", "03"}});
        const RoastLog log = r.op->to_log();
        QVERIFY(log.device_status.is_array());
        QCOMPARE(log.device_status.size(), std::size_t(2));
        JSON_EQ(log.device_status[1]["fields"]["mode"], Json("03"));
        JSON_EQ(log.device_status[0]["connection_id"], Json(r.b.driver->session_id()));
    }
};

KT_TEST_CLASS(CeroffeeGatingTest)
KT_TEST_LABELS(CeroffeeGatingTest, peer)

#include "tst_operation_ceroffee.moc"
